#include "core/selection.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>  // std::iota
#include <string>

#include "platform/numparse.hpp"
#include "platform/text.hpp"
#include "platform/unicode.hpp"

namespace hlcy {
namespace {

using Indices = std::vector<std::size_t>;

template <class Pred>
Indices filter(const std::vector<AtomInfo>& atoms, Pred pred) {
  Indices out;
  for (const AtomInfo& a : atoms)
    if (pred(a)) out.push_back(a.index);
  return out;
}

// Names compare ignoring ASCII case only: a non-ASCII upper-case letter in an atom's name is
// deliberately not matched by a lower-case query word.
Indices by_element(const std::vector<AtomInfo>& atoms, std::string_view name) {
  return filter(atoms, [&](const AtomInfo& a) { return ascii_iequals(a.element, name); });
}

// The test of the short-element-name form. For a non-empty text of one or two bytes it decides
// nothing that the bare-element-name fallback would not decide the same way (both compare the
// single word with `element`), so ASCII letters plus any multi-byte character stand in for the
// Alphabetic property here.
bool short_alphabetic(std::string_view q) {
  if (q.size() >= 3) return false;
  for (char c : q) {
    auto u = static_cast<unsigned char>(c);
    bool letter = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0x80;
    if (!letter) return false;
  }
  return true;
}

// span + 1 in decimal, also when span + 1 does not fit in a size.
std::string format_count_plus_one(std::size_t span) {
  static_assert(sizeof(std::size_t) == 8, "the text below is 2^64");
  if (span != SIZE_MAX) return std::to_string(span + 1);
  return "18446744073709551616";
}

// first, first + 1, …, first + count − 1; the count is capped so a typo cannot exhaust memory.
Result<Indices> expand_range(std::size_t first, std::size_t count) {
  if (count > kMaxIndexRange) {
    return fail("Index range of {} indices is too long (at most {})", count, kMaxIndexRange);
  }
  Indices out(count);
  std::iota(out.begin(), out.end(), first);
  return out;
}

Result<Indices> index_forms(std::string_view q, const std::vector<std::string_view>& words) {
  if (q.find(" to ") != std::string_view::npos) {
    HLCY_TRY(auto first, parse_usize(words[1]));
    if (words.size() < 4) return fail("Missing end of index range");
    HLCY_TRY(auto last, parse_usize(words[3]));
    if (first > last) return Indices{};
    // Counted without forming last + 1, which overflows for the largest index.
    std::size_t span = last - first;
    if (span >= kMaxIndexRange) {
      return fail("Index range of {} indices is too long (at most {})", format_count_plus_one(span), kMaxIndexRange);
    }
    return expand_range(first, span + 1);
  }
  std::string_view w = words[1];
  std::size_t colon = w.find(':');
  if (colon != std::string_view::npos && w.find(':', colon + 1) == std::string_view::npos) {
    HLCY_TRY(auto start, parse_usize(w.substr(0, colon)));
    HLCY_TRY(auto end, parse_usize(w.substr(colon + 1)));
    if (end <= start) return Indices{};
    return expand_range(start, end - start);
  }
  Indices out;
  for (std::size_t k = 1; k < words.size(); ++k)
    if (auto v = parse_usize(words[k])) out.push_back(*v);
  return out;
}

// Whether the trimmed text's first word is "not".
bool is_not_word(std::string_view t) {
  if (!t.starts_with("not")) return false;
  std::string_view tail = t.substr(3);
  return tail.empty() || trim(tail).data() != tail.data();
}

// The distinct values of a list, sorted: the lookup table of the set operations below. It is built
// from the smaller side, 8 bytes a value, so an index range of 10^8 costs its own list and no hash
// set several times that size; a table without gaps (what a range gives) is looked up by offset.
struct Lookup {
  Indices keys;
  bool contiguous = false;

  explicit Lookup(Indices v) : keys(std::move(v)) {
    if (!std::is_sorted(keys.begin(), keys.end())) std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    contiguous = keys.empty() || keys.back() - keys.front() == keys.size() - 1;
  }

  // The position of `v` among the keys, or keys.size() when it is none of them.
  std::size_t find(std::size_t v) const {
    if (contiguous) return keys.empty() || v < keys.front() || v > keys.back() ? keys.size() : v - keys.front();
    auto it = std::lower_bound(keys.begin(), keys.end(), v);
    return it != keys.end() && *it == v ? static_cast<std::size_t>(it - keys.begin()) : keys.size();
  }
  bool contains(std::size_t v) const { return find(v) != keys.size(); }

  // For each key, whether it occurs among `values`.
  std::vector<char> occurring_in(const Indices& values) const {
    std::vector<char> seen(keys.size(), 0);
    for (std::size_t v : values)
      if (std::size_t k = find(v); k != keys.size()) seen[k] = 1;
    return seen;
  }
};

// Only the atoms' own index values can be dropped, so the table is the atoms', not the sub-result's.
Indices complement(const std::vector<AtomInfo>& atoms, const Indices& sub) {
  Indices own;
  own.reserve(atoms.size());
  for (const AtomInfo& a : atoms) own.push_back(a.index);
  Lookup table(std::move(own));
  std::vector<char> drop = table.occurring_in(sub);
  return filter(atoms, [&](const AtomInfo& a) { return !drop[table.find(a.index)]; });
}

// Keeps the entries of `running` that occur in `sub`, in their order.
void keep_common(Indices& running, const Indices& sub) {
  if (running.size() <= sub.size()) {
    Lookup table(running);
    std::vector<char> seen = table.occurring_in(sub);
    std::erase_if(running, [&](std::size_t i) { return !seen[table.find(i)]; });
  } else {
    Lookup table(sub);
    std::erase_if(running, [&](std::size_t i) { return !table.contains(i); });
  }
}

Result<Indices> select_normalised(const SelectionEngine& engine, std::string_view q);

// Everything after the normalising step, on the trimmed lower-case text q.
Result<Indices> select_normalised(const SelectionEngine& engine, std::string_view q) {
  const auto& atoms = engine.atoms;

  // Conjunction, cut first, so " and " binds more loosely than every other form.
  if (q.find(" and ") != std::string_view::npos) {
    constexpr std::string_view sep = " and ";
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t pos; (pos = q.find(sep, start)) != std::string_view::npos; start = pos + sep.size())
      parts.push_back(q.substr(start, pos - start));
    parts.push_back(q.substr(start));
    auto running = engine.select(parts[0]);
    if (!running) return running;
    for (std::size_t k = 1; k < parts.size(); ++k) {
      auto sub = engine.select(parts[k]);
      if (!sub) return sub;
      keep_common(*running, *sub);
    }
    return running;
  }

  // Short element name: a short alphabetic text (the empty one included) is an element name.
  if (short_alphabetic(q)) return by_element(atoms, q);

  std::vector<std::string_view> words = split_whitespace(q);
  std::string_view w1 = words.empty() ? std::string_view{} : words[0];

  // Negation: the complement, in atom order, of the rest after "not" and the white space after it. A chain
  // "not not … X" is peeled in a loop rather than by recursion, so no query can exhaust the
  // stack; the rest is already lower-case, and trimming it is what selecting it would do first.
  if (w1 == "not") {
    std::size_t nots = 0;
    std::string_view rest = q;
    while (is_not_word(rest)) {
      if (rest.size() == 3) return fail("Missing selection after not");
      rest = trim(rest.substr(3));
      ++nots;
    }
    // The rest holds no " and " (q has none) and does not start with "not".
    auto inner = select_normalised(engine, rest);
    if (!inner) return inner;
    Indices out = complement(atoms, *inner);
    // The complement depends only on the set of its input, so two "not"s are as good as four.
    if (nots % 2 == 0) out = complement(atoms, out);
    return out;
  }

  // Keyword forms: type, index, element, resname/residue.
  if (w1 == "type") {
    if (words.size() < 2) return fail("Missing type ID");
    HLCY_TRY(auto id, parse_u32(words[1]));
    return filter(atoms, [&](const AtomInfo& a) { return a.type_id == id; });
  }
  if (w1 == "index") {
    if (words.size() < 2) return fail("Missing index range");
    return index_forms(q, words);
  }
  if (w1 == "element") {
    if (words.size() < 2) return fail("Missing element name");
    return by_element(atoms, words[1]);
  }
  if (w1 == "resname" || w1 == "residue") {
    if (words.size() < 2) return fail("Missing residue name");
    return filter(atoms, [&](const AtomInfo& a) { return ascii_iequals(a.res_name, words[1]); });
  }
  // Bare element name: anything else selects by its first word as an element name.
  return by_element(atoms, w1);
}

}  // namespace

Result<std::vector<std::size_t>> SelectionEngine::select(std::string_view query) const {
  if (!is_valid_utf8(query)) return fail("Query is not valid UTF-8");
  std::string q = unicode_lower(trim(query));
  return select_normalised(*this, q);
}

Result<SelectionPair> SelectionEngine::select_pair(std::string_view query) const {
  if (!is_valid_utf8(query)) return fail("Query is not valid UTF-8");
  std::string q = unicode_lower(query);
  std::string_view qv = q;
  std::string_view before = qv, after = qv;
  bool split = false;
  for (std::string_view sep : {std::string_view(" with "), std::string_view(" - "), std::string_view("-")}) {
    std::size_t pos = qv.find(sep);
    if (pos != std::string_view::npos) {
      before = qv.substr(0, pos);
      after = qv.substr(pos + sep.size());
      split = true;
      break;
    }
  }
  HLCY_TRY(auto a, select(before));
  if (!split) {
    Indices copy = a;
    return SelectionPair{std::move(copy), std::move(a)};
  }
  HLCY_TRY(auto b, select(after));
  return SelectionPair{std::move(a), std::move(b)};
}

}  // namespace hlcy
