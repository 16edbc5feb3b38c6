/*
 * Turns a recipe's YAML text into a Recipe in two passes. parse_document drives yaml-cpp's event
 * parser with TreeBuilder, which stores every node in one flat vector, links children by index,
 * points aliases at the anchored node's index and refuses repeated keys as each mapping closes.
 * Mapper then walks that tree from the root into the system settings, components, inputs and
 * polymer parameters, stopping at the first type or value error with its line and column.
 * Recipe::from_yaml adds reading the file, errors naming the path, and the cross-field checks of
 * check_recipe_values, which parse_recipe_yaml alone skips.
 */
#include "core/builder/config.hpp"

#include <cmath>  // INFINITY, NAN
#include <map>
#include <set>
#include <sstream>  // yaml-cpp's parser reads from an istream

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include "platform/io/textfile.hpp"
#include "platform/text/format.hpp"
#include "platform/text/numparse.hpp"

namespace hlcy {

namespace {

// tacticity_named and the mapper's `tacticity` field both read this table, so they accept the same
// spellings; its order is the order of the "expected one of" list in the error.
constexpr std::array<std::pair<std::string_view, Tacticity>, 3> kTacticitySpellings{{
    {"isotactic", Tacticity::Isotactic}, {"syndiotactic", Tacticity::Syndiotactic}, {"atactic", Tacticity::Atactic}}};

// Values the mapping accepts but no build could mean: a density that sizes no cell (0 is the
// "no density" of a recipe with a cell), and two different molecules under one name, of which
// the templates keyed by name would keep only one.
Result<void> check_recipe_values(const Recipe& r) {
  const double density = r.system.density;
  // Without a cell, every density goes to check_density. With a cell, only negative, NaN or
  // infinite densities do: NaN fails `density >= 0.0`. So a cell with density 0 passes, a cell
  // with -1 fails with "got -1", and no cell with 0 fails.
  if (!r.system.cell_shape || !(density >= 0.0) || !std::isfinite(density)) HLCY_CHECK(check_density(density));
  for (std::size_t i = 0; i < r.components.size(); ++i) {
    const ComponentConfig& c = r.components[i];
    // Each component is compared with every earlier one. A repeated name with an identical input
    // is allowed; only a repeated name with a different input fails.
    for (std::size_t j = 0; j < i; ++j) {
      const ComponentConfig& e = r.components[j];
      if (e.name == c.name && !same_input(e.input, c.input)) {
        return fail("Two different components are named {}", debug_quoted(c.name));
      }
    }
  }
  return {};
}

}  // namespace

std::optional<Tacticity> tacticity_named(std::string_view name) {
  // Linear scan, exact and case-sensitive: "Isotactic" matches nothing.
  for (const auto& [spelling, t] : kTacticitySpellings)
    if (spelling == name) return t;
  return std::nullopt;
}

Result<void> check_density(double density) {
  // Comparisons with NaN are false, so NaN fails along with zero, negatives and infinities.
  if (density > 0.0 && std::isfinite(density)) return {};
  return fail("Density must be a positive number of g/cm³, got {}", format_shortest(density));
}

bool same_input(const InputSource& a, const InputSource& b) {
  // All three optional fields must match, so the same SMILES with a format given on only one side
  // counts as a different input.
  return a.smiles == b.smiles && a.file == b.file && a.format == b.format;
}

std::string_view debug_name(ComponentRole role) {
  switch (role) {
    case ComponentRole::Polymer: return "Polymer";
    case ComponentRole::Molecule: return "Molecule";
    case ComponentRole::Ion: return "Ion";
  }
  // Reached only when the value is none of the three enumerators.
  internal_failure("unknown component role");
}

std::string_view debug_name(Tacticity tacticity) {
  switch (tacticity) {
    case Tacticity::Isotactic: return "Isotactic";
    case Tacticity::Syndiotactic: return "Syndiotactic";
    case Tacticity::Atactic: return "Atactic";
  }
  internal_failure("unknown tacticity");
}

namespace {

// ---- the document as a small tree ----
//
// yaml-cpp accepts a key given twice, so the document is built here from the parser's events and
// each mapping is checked for repeated keys once, as it closes. Walking yaml-cpp's node tree
// instead would visit a node again through every alias that names it, which a small document of
// nested aliases turns into exponential work; here an alias is a reference to its node.

enum class Kind { Null, Scalar, Sequence, Mapping };

// One YAML node, stored by index in YDoc::nodes; containers hold their children's indices, so a
// node named by several aliases is stored once.
struct YNode {
  Kind kind = Kind::Null;
  std::string tag;    // "?" for a plain scalar, "!" for a quoted one, else the explicit tag
  std::string value;  // scalars only
  std::vector<std::size_t> items;  // sequences: items; mappings: key, value, key, value, ...
  int line = 0;       // 1-based
  // 1-based too; the parser's marks are 0-based.
  int column = 0;
};

struct YDoc {
  std::vector<YNode> nodes;
  std::size_t root = 0;
  // Counts document starts, so parse_document can refuse a second document and an empty text.
  std::size_t documents = 0;
};

std::string where(const YNode& n) { return fmt::format("at line {} column {}", n.line, n.column); }

class TreeBuilder : public YAML::EventHandler {
 public:
  explicit TreeBuilder(YDoc& doc) : doc_(doc) {}

  void OnDocumentStart(const YAML::Mark&) override { ++doc_.documents; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // An empty value becomes a Null node, which the mapper's optional() treats as an absent key.
    add(make(Kind::Null, mark, "?", {}), anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    // An alias before its anchor throws; parse_document turns the exception into an error.
    if (it == anchors_.end()) throw YAML::ParserException(mark, "unknown alias");
    // Only the existing index is added to the parent, with no copy of the node. This is what keeps
    // nested aliases linear.
    attach(it->second);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    add(make(Kind::Scalar, mark, tag, value), anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(make(Kind::Sequence, mark, tag, {}), anchor);
  }
  // Sequences have no keys to check, so closing one only leaves the open stack.
  void OnSequenceEnd() override { open_.pop_back(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(make(Kind::Mapping, mark, tag, {}), anchor);
  }
  void OnMapEnd() override {
    std::size_t m = open_.back();
    open_.pop_back();
    // The check runs at close, when every key/value pair of the mapping has been attached.
    check_unique_keys(m);
  }

 private:
  YDoc& doc_;
  std::vector<std::size_t> open_;  // sequences and mappings not yet closed
  std::map<YAML::anchor_t, std::size_t> anchors_;

  std::size_t make(Kind kind, const YAML::Mark& mark, const std::string& tag, const std::string& value) {
    YNode n;
    n.kind = kind;
    n.tag = tag;
    n.value = value;
    n.line = mark.line + 1;
    n.column = mark.column + 1;
    doc_.nodes.push_back(std::move(n));
    return doc_.nodes.size() - 1;
  }
  void attach(std::size_t id) {
    if (open_.empty()) {
      // With nothing open, the node is the document's top node. A document that is one scalar
      // therefore has that scalar as its root, which fields() later refuses as not a mapping.
      doc_.root = id;
    } else {
      doc_.nodes[open_.back()].items.push_back(id);
    }
  }
  void add(std::size_t id, YAML::anchor_t anchor) {
    attach(id);
    // A later node with the same anchor replaces the earlier entry, so an alias names the most
    // recent one.
    if (anchor != YAML::NullAnchor) anchors_[anchor] = id;
  }
  void open(std::size_t id, YAML::anchor_t anchor) {
    // The container is attached to its parent before it is pushed, so it does not end up among its
    // own items.
    add(id, anchor);
    open_.push_back(id);
  }
  void check_unique_keys(std::size_t m) {
    std::set<std::string> seen;
    const YNode& map = doc_.nodes[m];
    // Keys sit at even positions of items. Only the value text is compared, so `1` and `"1"` as
    // keys collide.
    for (std::size_t k = 0; k < map.items.size(); k += 2) {
      const YNode& key = doc_.nodes[map.items[k]];
      if (key.kind != Kind::Scalar) continue;  // complex keys never name a field
      if (!seen.insert(key.value).second) {
        YAML::Mark mark;
        // Converted back to the 0-based form a YAML::Mark carries.
        mark.line = key.line - 1;
        mark.column = key.column - 1;
        throw YAML::ParserException(mark, fmt::format("duplicate key `{}`", key.value));
      }
    }
  }
};

Result<YDoc> parse_document(std::string_view text) {
  YDoc doc;
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    TreeBuilder builder(doc);
    while (parser.HandleNextDocument(builder)) {
      // This check runs once the second document has been handled, so an error inside it is
      // reported first.
      if (doc.documents > 1) return fail("a recipe holds one YAML document, this text holds more");
    }
  } catch (const YAML::Exception& e) {
    // yaml-cpp's own syntax errors and the unknown-alias and duplicate-key exceptions from
    // TreeBuilder all arrive here as one error with the exception's text.
    return fail(e.what());
  }
  if (doc.documents == 0) return fail("the text holds no YAML document");
  return doc;
}

// ---- mapping the tree onto the records ----

struct Mapper {
  const YDoc& doc;

  const YNode& node(std::size_t id) const { return doc.nodes[id]; }

  // Values of the mapping's keys, by key text; keys no field claims are left alone.
  Result<std::map<std::string, std::size_t>> fields(std::size_t id, std::string_view what) const {
    const YNode& n = node(id);
    if (n.kind != Kind::Mapping) return fail("invalid type: expected a mapping for {} {}", what, where(n));
    std::map<std::string, std::size_t> out;
    for (std::size_t k = 0; k < n.items.size(); k += 2) {
      const YNode& key = node(n.items[k]);
      // Non-scalar keys are skipped. Duplicates were already refused while building the tree, so
      // emplace never drops a value.
      if (key.kind == Kind::Scalar) out.emplace(key.value, n.items[k + 1]);
    }
    return out;
  }

  static std::optional<std::size_t> present(const std::map<std::string, std::size_t>& f, const char* key) {
    auto it = f.find(key);
    if (it == f.end()) return std::nullopt;
    return it->second;
  }

  // A required key; its value may still be null, which the value's reader refuses.
  Result<std::size_t> required(const std::map<std::string, std::size_t>& f, const char* key, std::size_t parent) const {
    auto v = present(f, key);
    // The position given is the parent mapping's, since the missing key has none.
    if (!v) return fail("missing field `{}` {}", key, where(node(parent)));
    return *v;
  }

  // An optional key: absent when missing or null.
  std::optional<std::size_t> optional(const std::map<std::string, std::size_t>& f, const char* key) const {
    auto v = present(f, key);
    // `key:` with an empty value reads the same as leaving the key out.
    if (!v || node(*v).kind == Kind::Null) return std::nullopt;
    return v;
  }

  // A quoted scalar has tag "!", so "5" in quotes is refused where a number or size is read.
  bool plain(const YNode& n) const { return n.kind == Kind::Scalar && n.tag == "?"; }

  Result<std::string> text(std::size_t id, const char* key) const {
    const YNode& n = node(id);
    if (n.kind != Kind::Scalar) return fail("invalid type for `{}`: expected a string {}", key, where(n));
    return n.value;
  }

  // Integers and decimals as the YAML core schema writes them, with .inf and .nan.
  Result<double> number(std::size_t id, const char* key) const {
    const YNode& n = node(id);
    if (!plain(n)) return fail("invalid type for `{}`: expected a number {}", key, where(n));
    std::string_view v = n.value;
    std::string_view sign;
    std::string_view body = v;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
      sign = body.substr(0, 1);
      body.remove_prefix(1);
    }
    if (body == ".inf" || body == ".Inf" || body == ".INF") return sign == "-" ? -INFINITY : INFINITY;
    // Only an unsigned NaN is accepted: "-.nan" falls through and fails the shape check on 'n'.
    if (sign.empty() && (body == ".nan" || body == ".NaN" || body == ".NAN")) return NAN;
    bool digits_only_shape = !body.empty();
    for (char c : body) {
      bool ok = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
      if (!ok) digits_only_shape = false;
    }
    // Only digits, '.', 'e', 'E', '+' and '-' pass to parse_f64, so "inf" or "nan" without the
    // leading dot fail here. The text handed on still includes its sign.
    if (!digits_only_shape) return fail("invalid value for `{}`: `{}` is not a number {}", key, v, where(n));
    auto d = parse_f64(v);
    if (!d) return fail("invalid value for `{}`: `{}` is not a number {}", key, v, where(n));
    return *d;
  }

  // Non-negative integers only: no sign but an optional "+", no fraction.
  Result<std::size_t> size(std::size_t id, const char* key) const {
    const YNode& n = node(id);
    if (!plain(n)) return fail("invalid type for `{}`: expected a non-negative integer {}", key, where(n));
    auto v = parse_usize(n.value);
    if (!v) {
      return fail("invalid value for `{}`: `{}` is not a non-negative integer ({}) {}", key, n.value,
                  v.error().message, where(n));
    }
    return *v;
  }

  template <class E, std::size_t N>
  Result<E> variant(std::size_t id, const char* key, const std::array<std::pair<std::string_view, E>, N>& table) const {
    const YNode& n = node(id);
    // Only a scalar can match, and case counts: `role: Ion` fails with "expected one of `polymer`,
    // `molecule`, `ion`".
    if (n.kind == Kind::Scalar) {
      for (const auto& [spelling, value] : table)
        if (n.value == spelling) return value;
    }
    std::string expected;
    for (const auto& [spelling, value] : table) expected += (expected.empty() ? "`" : ", `") + std::string(spelling) + "`";
    return fail("unknown variant `{}` for `{}`, expected one of {} {}", n.value, key, expected, where(n));
  }

  Result<std::optional<std::size_t>> optional_size(const std::map<std::string, std::size_t>& f, const char* key) const {
    auto v = optional(f, key);
    // Absent or null gives an empty optional; a present value that is not a size is an error, not
    // absent.
    if (!v) return std::optional<std::size_t>{};
    HLCY_TRY(auto s, size(*v, key));
    return std::optional<std::size_t>(s);
  }

  Result<std::optional<std::string>> optional_text(const std::map<std::string, std::size_t>& f, const char* key) const {
    auto v = optional(f, key);
    if (!v) return std::optional<std::string>{};
    HLCY_TRY(auto s, text(*v, key));
    return std::optional<std::string>(std::move(s));
  }

  Result<SystemConfig> system_config(std::size_t id) const {
    HLCY_TRY(auto f, fields(id, "`system`"));
    SystemConfig sc;
    HLCY_TRY(auto d, required(f, "density", id));
    // The density is only read as a number here; its range is checked later by
    // check_recipe_values, in from_yaml.
    HLCY_TRY(auto density, number(d, "density"));
    sc.density = density;
    if (auto c = optional(f, "cell_shape")) {
      const YNode& seq = node(*c);
      if (seq.kind != Kind::Sequence) return fail("invalid type for `cell_shape`: expected a sequence {}", where(seq));
      // Exactly three entries: two or four give the length error before any entry is read.
      if (seq.items.size() != 3) {
        return fail("invalid length {} for `cell_shape`, expected exactly three numbers {}", seq.items.size(), where(seq));
      }
      std::array<double, 3> edges{};
      for (std::size_t k = 0; k < 3; ++k) {
        HLCY_TRY(auto v, number(seq.items[k], "cell_shape"));
        edges[k] = v;
      }
      sc.cell_shape = edges;
    }
    if (auto t = optional(f, "temperature")) {
      HLCY_TRY(auto v, number(*t, "temperature"));
      sc.temperature = v;
    }
    return sc;
  }

  Result<InputSource> input_source(std::size_t id) const {
    HLCY_TRY(auto f, fields(id, "`input`"));
    InputSource in;
    for (auto [key, slot] : {std::pair{"smiles", &in.smiles}, std::pair{"file", &in.file}, std::pair{"format", &in.format}}) {
      // All three keys are optional here, so an empty `input` mapping parses; it still must be a
      // mapping.
      HLCY_TRY(auto v, optional_text(f, key));
      *slot = std::move(v);
    }
    return in;
  }

  Result<PolymerParams> polymer_params(std::size_t id) const {
    HLCY_TRY(auto f, fields(id, "`polymer_params`"));
    PolymerParams p;
    for (auto [key, slot] : {std::pair{"degree", &p.degree}, std::pair{"n_chains", &p.n_chains}}) {
      // degree and n_chains are required, and their order fixes which missing key is reported
      // first.
      HLCY_TRY(auto v, required(f, key, id));
      HLCY_TRY(auto s, size(v, key));
      *slot = s;
    }
    for (auto [key, slot] : {std::pair{"head_index", &p.head_index}, std::pair{"tail_index", &p.tail_index},
                             std::pair{"head_leaving_index", &p.head_leaving_index},
                             std::pair{"tail_leaving_index", &p.tail_leaving_index}}) {
      HLCY_TRY(auto v, optional_size(f, key));
      *slot = v;
    }
    if (auto t = optional(f, "tacticity")) {
      HLCY_TRY(auto v, variant(*t, "tacticity", kTacticitySpellings));
      p.tacticity = v;
    }
    return p;
  }

  Result<ComponentConfig> component(std::size_t id) const {
    // Fields are read in the order name, role, input, count, polymer_params, and the first failure
    // is returned. polymer_params is read for every role.
    HLCY_TRY(auto f, fields(id, "a component"));
    ComponentConfig c;
    HLCY_TRY(auto name, required(f, "name", id));
    HLCY_TRY(auto name_text, text(name, "name"));
    c.name = std::move(name_text);
    HLCY_TRY(auto role, required(f, "role", id));
    static constexpr std::array<std::pair<std::string_view, ComponentRole>, 3> kRoles{{
        {"polymer", ComponentRole::Polymer}, {"molecule", ComponentRole::Molecule}, {"ion", ComponentRole::Ion}}};
    HLCY_TRY(auto r, variant(role, "role", kRoles));
    c.role = r;
    HLCY_TRY(auto input, required(f, "input", id));
    HLCY_TRY(auto in, input_source(input));
    c.input = std::move(in);
    HLCY_TRY(auto count, optional_size(f, "count"));
    c.count = count;
    if (auto pp = optional(f, "polymer_params")) {
      HLCY_TRY(auto p, polymer_params(*pp));
      c.polymer_params = std::move(p);
    }
    return c;
  }

  Result<Recipe> recipe() const {
    HLCY_TRY(auto f, fields(doc.root, "the recipe"));
    Recipe r;
    HLCY_TRY(auto sys, required(f, "system", doc.root));
    HLCY_TRY(auto sc, system_config(sys));
    r.system = std::move(sc);
    HLCY_TRY(auto comps, required(f, "components", doc.root));
    const YNode& seq = node(comps);
    // An empty sequence gives a recipe with no components; a missing key or a mapping here is an
    // error.
    if (seq.kind != Kind::Sequence) return fail("invalid type for `components`: expected a sequence {}", where(seq));
    r.components.reserve(seq.items.size());
    for (std::size_t item : seq.items) {
      HLCY_TRY(auto c, component(item));
      r.components.push_back(std::move(c));
    }
    return r;
  }
};

}  // namespace

Result<Recipe> parse_recipe_yaml(std::string_view text) {
  HLCY_TRY(auto doc, parse_document(text));
  // Only structure and types are checked; density range and name clashes are not.
  return Mapper{doc}.recipe();
}

Result<Recipe> Recipe::from_yaml(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  // A read failure and a parse failure are each wrapped with the path; the second also adds the
  // hint about required fields.
  if (!text) return std::unexpected(text.error().wrap(fmt::format("Failed to read recipe file: {}", debug_quoted(path.string()))));
  auto recipe = parse_recipe_yaml(*text);
  if (!recipe) {
    return std::unexpected(recipe.error().wrap(fmt::format(
        "Failed to parse YAML in recipe: {}\nPlease check if all required fields (system, components, role, input) are present.",
        debug_quoted(path.string()))));
  }
  // Values are checked only after the whole recipe has parsed.
  HLCY_CHECK(check_recipe_values(*recipe));
  return recipe;
}

}  // namespace hlcy
