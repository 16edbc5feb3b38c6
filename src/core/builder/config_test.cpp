/*
 * Checks the recipe reader at two levels: parse_recipe_yaml alone for the YAML mapping rules, and
 * Recipe::from_yaml on real files for read failures, message wording and the value checks that run
 * after mapping. Most mapping cases are rows of one parameterised table, each row giving a YAML
 * text, whether it must be accepted and a piece its error message must contain. The file cases
 * share a per-process temporary directory that is created before each test and removed after it.
 * The value cases reuse that directory fixture with a second table of whole expected messages.
 */
#include "core/builder/config.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/io/textfile.hpp"

namespace hlcy {
namespace {

// The smallest complete recipe, with pieces spliced in by the cases below.
std::string minimal(std::string_view system_extra = "", std::string_view component_extra = "") {
  // system_extra lands under system after density and must be indented two spaces; component_extra
  // lands among the keys of the single component and must be indented four.
  return std::string("system:\n  density: 1.0\n") + std::string(system_extra) +
         "components:\n  - name: water\n    role: molecule\n    input:\n      smiles: O\n" +
         std::string(component_extra);
}

TEST(Recipe, MinimalRecipeIsComplete) {
  auto r = parse_recipe_yaml(minimal());
  ASSERT_TRUE(r) << r.error().message;
  // Exact equality is fine here because 1.0 is exactly representable.
  EXPECT_EQ(r->system.density, 1.0);
  EXPECT_FALSE(r->system.cell_shape);
  EXPECT_FALSE(r->system.temperature);
  ASSERT_EQ(r->components.size(), 1u);
  const ComponentConfig& c = r->components[0];
  EXPECT_EQ(c.name, "water");
  EXPECT_EQ(c.role, ComponentRole::Molecule);
  EXPECT_EQ(c.input.smiles, "O");
  EXPECT_FALSE(c.input.file);
  EXPECT_FALSE(c.input.format);
  EXPECT_FALSE(c.count);
  EXPECT_FALSE(c.polymer_params);
}

TEST(Recipe, FullRecipeMapsEveryField) {
  const char* text = R"(
system:
  density: 0.85
  cell_shape: [30, 30, 40.5]
  temperature: 300
components:
  - name: PE
    role: polymer
    input:
      smiles: "*CC*"
      file: pe.mol2
      format: mol2
    count: 3
    polymer_params:
      degree: 10
      n_chains: 4
      head_index: 1
      tail_index: 2
      head_leaving_index: 0
      tail_leaving_index: 3
      tacticity: syndiotactic
  - name: Na
    role: ion
    input: {smiles: "[Na+]"}
    count: 0
)";
  auto r = parse_recipe_yaml(text);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->system.density, 0.85);
  ASSERT_TRUE(r->system.cell_shape);
  // The expected array sits in parentheses so the commas inside its braces do not split the macro
  // arguments.
  EXPECT_EQ(*r->system.cell_shape, (std::array<double, 3>{30.0, 30.0, 40.5}));
  // An optional compares equal to a plain value only when it holds one, so this also proves the
  // temperature was kept.
  EXPECT_EQ(r->system.temperature, 300.0);
  ASSERT_EQ(r->components.size(), 2u);
  const ComponentConfig& pe = r->components[0];
  EXPECT_EQ(pe.role, ComponentRole::Polymer);
  EXPECT_EQ(pe.input.smiles, "*CC*");
  EXPECT_EQ(pe.input.file, "pe.mol2");
  EXPECT_EQ(pe.input.format, "mol2");
  EXPECT_EQ(pe.count, 3u);
  ASSERT_TRUE(pe.polymer_params);
  const PolymerParams& p = *pe.polymer_params;
  EXPECT_EQ(p.degree, 10u);
  EXPECT_EQ(p.n_chains, 4u);
  EXPECT_EQ(p.head_index, 1u);
  EXPECT_EQ(p.tail_index, 2u);
  EXPECT_EQ(p.head_leaving_index, 0u);
  EXPECT_EQ(p.tail_leaving_index, 3u);
  EXPECT_EQ(p.tacticity, Tacticity::Syndiotactic);
  EXPECT_EQ(r->components[1].role, ComponentRole::Ion);
  EXPECT_EQ(r->components[1].input.smiles, "[Na+]");
  // An explicit count of 0 stays present as 0, which differs from an absent count (one copy).
  EXPECT_EQ(r->components[1].count, 0u);
}

TEST(Recipe, DebugNames) {
  EXPECT_EQ(debug_name(ComponentRole::Polymer), "Polymer");
  EXPECT_EQ(debug_name(ComponentRole::Molecule), "Molecule");
  EXPECT_EQ(debug_name(ComponentRole::Ion), "Ion");
  EXPECT_EQ(debug_name(Tacticity::Isotactic), "Isotactic");
  EXPECT_EQ(debug_name(Tacticity::Syndiotactic), "Syndiotactic");
  EXPECT_EQ(debug_name(Tacticity::Atactic), "Atactic");
}

// One row of the mapping table; text is the whole YAML input given to parse_recipe_yaml.
struct YamlCase {
  const char* label;
  std::string text;
  bool ok;
  const char* reason;  // a piece of the detailed message when !ok
};

// Lets gtest print the label rather than raw bytes when a row fails.
std::ostream& operator<<(std::ostream& os, const YamlCase& c) { return os << c.label; }

class RecipeCases : public ::testing::TestWithParam<YamlCase> {};

TEST_P(RecipeCases, AcceptsOrRejects) {
  const YamlCase& c = GetParam();
  auto r = parse_recipe_yaml(c.text);
  if (c.ok) {
    // The streamed message is only evaluated when the expectation fails, so reading error() of a
    // successful result never happens.
    EXPECT_TRUE(r) << r.error().message;
  } else {
    ASSERT_FALSE(r);
    // An empty reason matches any message, since find("") returns 0; such rows only demand a
    // failure.
    EXPECT_NE(r.error().message.find(c.reason), std::string::npos) << r.error().message;
  }
}

// Ends inside polymer_params, so lines appended with six spaces become further polymer_params
// keys.
const std::string kPolymer =
    "system:\n  density: 1\ncomponents:\n  - name: pe\n    role: polymer\n    input:\n      smiles: C=C\n"
    "    polymer_params:\n      degree: 5\n      n_chains: 2\n";

// Rows with a non-empty reason depend on the wording of the YAML layer's messages (duplicate key,
// unknown variant, invalid length, missing field), so changing that layer means changing these
// strings too.
INSTANTIATE_TEST_SUITE_P(
    Mapping, RecipeCases,
    ::testing::Values(
        YamlCase{"extra key in a component", minimal("", "    comment: anything\n"), true, ""},
        YamlCase{"extra key under system", minimal("  pressure: 1.0\n"), true, ""},
        YamlCase{"extra key at the root with a nested value", minimal() + "notes:\n  a: [1, 2, {b: c}]\n", true, ""},
        YamlCase{"input given twice", minimal("", "    input:\n      smiles: O\n"), false, "duplicate key `input`"},
        YamlCase{"extra key in input and polymer_params",
                 "system: {density: 1}\ncomponents:\n  - {name: a, role: polymer, input: {smiles: C, why: x}, "
                 "polymer_params: {degree: 1, n_chains: 1, note: [1]}}\n", true, ""},
        YamlCase{"capitalised role", "system: {density: 1}\ncomponents:\n  - {name: a, role: Polymer, input: {smiles: C}}\n",
                 false, "unknown variant `Polymer`"},
        YamlCase{"unknown tacticity", kPolymer + "      tacticity: iso\n", false, "unknown variant `iso`"},
        YamlCase{"null tacticity", kPolymer + "      tacticity: ~\n", true, ""},
        YamlCase{"cell_shape of two numbers", minimal("  cell_shape: [30, 30]\n"), false, "invalid length 2"},
        YamlCase{"cell_shape of four numbers", minimal("  cell_shape: [1, 2, 3, 4]\n"), false, "invalid length 4"},
        YamlCase{"cell_shape not a sequence", minimal("  cell_shape: 30\n"), false, "expected a sequence"},
        YamlCase{"cell_shape with text", minimal("  cell_shape: [30, a, 30]\n"), false, "is not a number"},
        YamlCase{"cell_shape null", minimal("  cell_shape: null\n"), true, ""},
        YamlCase{"negative count", minimal("", "    count: -1\n"), false, "not a non-negative integer"},
        YamlCase{"fractional count", minimal("", "    count: 2.5\n"), false, "not a non-negative integer"},
        YamlCase{"count written as a float", minimal("", "    count: 2.0\n"), false, "not a non-negative integer"},
        YamlCase{"quoted count", minimal("", "    count: \"2\"\n"), false, "expected a non-negative integer"},
        YamlCase{"count with plus sign", minimal("", "    count: +2\n"), true, ""},
        YamlCase{"count overflow", minimal("", "    count: 99999999999999999999999\n"), false, "too large"},
        YamlCase{"count null", minimal("", "    count:\n"), true, ""},
        YamlCase{"negative degree", kPolymer + "      head_index: -2\n", false, "head_index"},
        YamlCase{"missing density", "system: {}\ncomponents: []\n", false, "missing field `density`"},
        YamlCase{"null density", "system: {density: ~}\ncomponents: []\n", false, "expected a number"},
        YamlCase{"density as text", "system: {density: dense}\ncomponents: []\n", false, "is not a number"},
        YamlCase{"density quoted", "system: {density: \"1.0\"}\ncomponents: []\n", false, "expected a number"},
        YamlCase{"density with exponent", "system: {density: 1e-1}\ncomponents: []\n", true, ""},
        YamlCase{"negative density is accepted", "system: {density: -2}\ncomponents: []\n", true, ""},
        YamlCase{"missing system", "components: []\n", false, "missing field `system`"},
        YamlCase{"missing components", "system: {density: 1}\n", false, "missing field `components`"},
        YamlCase{"empty component list", "system: {density: 1}\ncomponents: []\n", true, ""},
        YamlCase{"components not a list", "system: {density: 1}\ncomponents: {a: 1}\n", false, "expected a sequence"},
        YamlCase{"missing role", "system: {density: 1}\ncomponents:\n  - {name: a, input: {smiles: C}}\n", false,
                 "missing field `role`"},
        YamlCase{"missing input", "system: {density: 1}\ncomponents:\n  - {name: a, role: ion}\n", false,
                 "missing field `input`"},
        YamlCase{"missing name", "system: {density: 1}\ncomponents:\n  - {role: ion, input: {}}\n", false,
                 "missing field `name`"},
        YamlCase{"input with neither smiles nor file", "system: {density: 1}\ncomponents:\n  - {name: a, role: ion, input: {}}\n",
                 true, ""},
        YamlCase{"polymer without polymer_params is accepted here",
                 "system: {density: 1}\ncomponents:\n  - {name: a, role: polymer, input: {smiles: C}}\n", true, ""},
        YamlCase{"polymer_params missing n_chains", "system: {density: 1}\ncomponents:\n  - {name: a, role: polymer, "
                 "input: {smiles: C}, polymer_params: {degree: 3}}\n", false, "missing field `n_chains`"},
        YamlCase{"keys are case-sensitive", "System: {density: 1}\ncomponents: []\n", false, "missing field `system`"},
        YamlCase{"duplicate key at the root", "system: {density: 1}\nsystem: {density: 2}\ncomponents: []\n", false,
                 "duplicate key `system`"},
        YamlCase{"duplicate key in a component", minimal("", "    name: again\n"), false, "duplicate key `name`"},
        YamlCase{"duplicate key inside a skipped value", minimal() + "extra: {a: 1, a: 2}\n", false, "duplicate key `a`"},
        YamlCase{"duplicate key quoted and plain", "system: {density: 1, \"density\": 2}\ncomponents: []\n", false,
                 "duplicate key `density`"},
        YamlCase{"two documents", minimal() + "---\n" + minimal(), false, "more"},
        YamlCase{"empty text", "", false, "no YAML document"},
        YamlCase{"root is a list", "- 1\n- 2\n", false, "expected a mapping"},
        YamlCase{"syntax error", "system: {density: 1\ncomponents: []\n", false, ""},
        YamlCase{"unquoted alias-looking SMILES", "system: {density: 1}\ncomponents:\n  - {name: a, role: ion, input: {smiles: *CC*}}\n",
                 false, ""},
        YamlCase{"anchors and aliases", "base: &b {smiles: O}\nsystem: {density: 1}\ncomponents:\n  - {name: a, role: ion, input: *b}\n",
                 true, ""},
        YamlCase{"name given as a number is text", "system: {density: 1}\ncomponents:\n  - {name: 12, role: ion, input: {}}\n",
                 true, ""},
        YamlCase{"infinite density", "system: {density: .inf}\ncomponents: []\n", true, ""}),
    [](const ::testing::TestParamInfo<YamlCase>& param) {
      // Builds a gtest-legal test name: every non-alphanumeric character of the label becomes an
      // underscore and the row index is appended so that names stay unique; for example, row 19
      // "count null" becomes count_null_19.
      std::string s;
      for (char ch : std::string(param.param.label)) s += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return s + "_" + std::to_string(param.index);
    });

TEST(Recipe, NullOptionalsAreAbsent) {
  // Three spellings of null are used, as the word null, as a tilde and as an empty value, and each
  // must leave its field absent.
  auto r = parse_recipe_yaml(kPolymer + "      tacticity: null\n      head_index: ~\n      tail_index:\n");
  ASSERT_TRUE(r) << r.error().message;
  const PolymerParams& p = *r->components[0].polymer_params;
  EXPECT_FALSE(p.tacticity);
  EXPECT_FALSE(p.head_index);
  EXPECT_FALSE(p.tail_index);
}

TEST(Recipe, QuotedNullIsText) {
  // Quoting turns null and tilde into ordinary text, so neither the name nor the SMILES may become
  // absent.
  auto q = parse_recipe_yaml("system: {density: 1}\ncomponents:\n  - {name: \"null\", role: ion, input: {smiles: \"~\"}}\n");
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ(q->components[0].name, "null");
  EXPECT_EQ(q->components[0].input.smiles, "~");
}

TEST(Recipe, AliasedComponentsShareNothing) {
  // The alias repeats the whole first component, so the list holds two equal entries;
  // parse_recipe_yaml does not check names, and from_yaml would accept this pair too because their
  // inputs match.
  auto r = parse_recipe_yaml(
      "system: {density: 1}\ncomponents:\n  - &c {name: a, role: ion, input: {smiles: O}, count: 2}\n  - *c\n");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->components.size(), 2u);
  EXPECT_EQ(r->components[1].name, "a");
  EXPECT_EQ(r->components[1].count, 2u);
}

TEST(Recipe, NestedAliasesAreNotExpanded) {
  // Expanded, the last list would hold 2^40 items.
  std::string text = minimal() + "l0: &a0 [x, x]\n";
  // Each level lists the previous anchor twice, so the size doubles per level; the test only
  // asserts success, under keys that no field claims.
  for (int k = 1; k <= 40; ++k) text += fmt::format("l{}: &a{} [*a{}, *a{}]\n", k, k, k - 1, k - 1);
  auto r = parse_recipe_yaml(text);
  EXPECT_TRUE(r) << r.error().message;
}

TEST(Recipe, DeepNestingIsAnErrorNotACrash) {
  // One hundred thousand nested brackets under an unclaimed key; the test only asserts that
  // parsing returns an error.
  std::string deep = minimal() + "x: " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  auto r = parse_recipe_yaml(deep);
  EXPECT_FALSE(r);
}

class RecipeFile : public ::testing::Test {
 protected:
  // The process id in the name keeps concurrent runs of the test binary out of each other's
  // directory.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("hlcy_recipe_test_" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(RecipeFile, ReadsAFile) {
  auto path = dir / "r.yaml";
  ASSERT_TRUE(write_text_file(path, minimal("  cell_shape: [30, 30, 40]\n")));
  auto r = Recipe::from_yaml(path);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r->system.cell_shape, (std::array<double, 3>{30.0, 30.0, 40.0}));
}

TEST_F(RecipeFile, MissingFileGivesTheReadMessage) {
  auto path = dir / "missing.yaml";
  auto r = Recipe::from_yaml(path);
  ASSERT_FALSE(r);
  // The path is quoted in the message, and the operating system's text goes into the single
  // context entry instead.
  EXPECT_EQ(r.error().message, "Failed to read recipe file: \"" + path.string() + "\"");
  ASSERT_EQ(r.error().context.size(), 1u);
  EXPECT_EQ(r.error().context[0], "No such file or directory (os error 2)");
}

TEST_F(RecipeFile, NonUtf8FileGivesTheReadMessage) {
  auto path = dir / "latin1.yaml";
  // The lone 0xE9 byte is not valid UTF-8, so this fails at the read step with the read message,
  // not the parse message.
  ASSERT_TRUE(write_text_file(path, "system: {density: 1}\n# caf\xe9\ncomponents: []\n"));
  auto r = Recipe::from_yaml(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to read recipe file: \"" + path.string() + "\"");
}

TEST_F(RecipeFile, BadYamlGivesTheTwoLineMessage) {
  auto path = dir / "bad \"name\".yaml";
  // The capitalised role makes mapping fail, and the file name contains quotes to test how they
  // are escaped.
  ASSERT_TRUE(write_text_file(path, "system: {density: 1}\ncomponents:\n  - {name: a, role: Polymer, input: {}}\n"));
  auto r = Recipe::from_yaml(path);
  ASSERT_FALSE(r);
  // Quotes inside the path come out backslash-escaped inside the quoted path, and the second line
  // of the message is fixed text.
  EXPECT_EQ(r.error().message,
            "Failed to parse YAML in recipe: \"" + dir.string() + "/bad \\\"name\\\".yaml\"\n"
            "Please check if all required fields (system, components, role, input) are present.");
  ASSERT_FALSE(r.error().context.empty());
  // The detailed mapping reason, naming the bad spelling, sits in the first context entry rather
  // than in the message.
  EXPECT_NE(r.error().context[0].find("Polymer"), std::string::npos);
}

// Values the mapping accepts but no build could mean, refused with the value or the name.
struct ValueCase {
  // A complete recipe file, written to disk before from_yaml reads it.
  std::string yaml;
  std::string error;  // empty: accepted
};

// Combines the temporary-directory fixture with a parameter so each row runs the full from_yaml,
// whose density and duplicate-name checks parse_recipe_yaml skips (the mapping table accepts
// negative and infinite densities).
class RecipeValues : public RecipeFile, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(RecipeValues, RefusesWhatCannotBeMeant) {
  auto path = dir / "v.yaml";
  ASSERT_TRUE(write_text_file(path, GetParam().yaml));
  auto r = Recipe::from_yaml(path);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(r) << r.error().message;
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, GetParam().error);
  }
}

// Has no system section; every row supplies its own system line before it.
const std::string kWater = "components:\n  - {name: W, role: molecule, input: {smiles: O}}\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, RecipeValues,
    ::testing::Values(
        ValueCase{"system: {density: -1}\n" + kWater, "Density must be a positive number of g/cm³, got -1"},
        ValueCase{"system: {density: 0}\n" + kWater, "Density must be a positive number of g/cm³, got 0"},
        ValueCase{"system: {density: .nan}\n" + kWater, "Density must be a positive number of g/cm³, got NaN"},
        ValueCase{"system: {density: .inf}\n" + kWater, "Density must be a positive number of g/cm³, got inf"},
        // With a cell the density is not used, and 0 is how a recipe says it has none.
        ValueCase{"system: {density: 0, cell_shape: [20, 20, 20]}\n" + kWater, ""},
        ValueCase{"system: {density: -1, cell_shape: [20, 20, 20]}\n" + kWater,
                  "Density must be a positive number of g/cm³, got -1"},
        ValueCase{"system: {density: 1}\n" + kWater, ""},
        // One name, two molecules: the templates keyed by name would keep one of them.
        ValueCase{"system: {density: 1}\ncomponents:\n  - {name: MOL, role: molecule, input: {smiles: CCO}}\n"
                  "  - {name: MOL, role: molecule, input: {smiles: O}}\n",
                  "Two different components are named \"MOL\""},
        ValueCase{"system: {density: 1}\ncomponents:\n  - {name: M, role: molecule, input: {smiles: O}}\n"
                  "  - {name: M, role: molecule, input: {file: w.mol}}\n",
                  "Two different components are named \"M\""},
        // The same molecule twice under its name is still one molecule.
        ValueCase{"system: {density: 1}\ncomponents:\n  - {name: W, role: molecule, input: {smiles: O}, count: 2}\n"
                  "  - {name: W, role: molecule, input: {smiles: O}, count: 3}\n",
                  ""}));

}  // namespace
}  // namespace hlcy
