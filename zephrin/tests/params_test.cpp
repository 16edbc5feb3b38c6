// The parameter table and the label lookup, including labels a prefix match would get wrong.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "zephrin/src/params.hpp"

namespace zephrin::params {
namespace {

struct LookupCase {
  const char* label;
  const char* row;  // nullptr: no row
};

class Lookup : public ::testing::TestWithParam<LookupCase> {};

// Builds the gtest name for one lookup case: every character outside a-z, A-Z and 0-9 becomes 'x',
// since gtest parameter names may hold only letters, digits and underscores, so "P_3+3" becomes
// "Px3x3".
std::string case_name(const ::testing::TestParamInfo<LookupCase>& case_info) {
  std::string name;
  for (const char* p = case_info.param.label; *p; ++p) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name.push_back(ok ? c : 'x');
  }
  // The index prefix keeps names unique even when two labels map to the same string, and gives the
  // empty label a usable name, e.g. index 1 with "" gives "n1_".
  return fmt::format("n{}_{}", case_info.index, name);
}

// Each case resolves its label with find_row and compares the found row's own label with the
// expected one, so the test checks which row is found, not just that one is.
TEST_P(Lookup, ResolvesToRow) {
  const auto& c = GetParam();
  auto row = find_row(c.label);
  if (c.row == nullptr) {
    // gtest builds the streamed message only when the expectation fails, so *row is dereferenced
    // only when a row was wrongly found, and the message names that row.
    EXPECT_FALSE(row.has_value()) << "'" << c.label << "' got " << row_label(*row);
    // A label with no row must also give no parameters, so find_row and get_uff_params agree on
    // misses.
    EXPECT_FALSE(get_uff_params(c.label).has_value());
  } else {
    // ASSERT stops the case before an empty optional would be dereferenced in the next line.
    ASSERT_TRUE(row.has_value()) << c.label;
    EXPECT_EQ(row_label(*row), c.row) << c.label;
  }
}

// Typing labels as the typing rules produce them; each must resolve to the row with exactly that
// label.
INSTANTIATE_TEST_SUITE_P(
    TypingLabels, Lookup,
    ::testing::Values(LookupCase{"H_", "H_"}, LookupCase{"C_1", "C_1"}, LookupCase{"C_2", "C_2"},
                      LookupCase{"C_3", "C_3"}, LookupCase{"C_R", "C_R"}, LookupCase{"N_1", "N_1"},
                      LookupCase{"N_2", "N_2"}, LookupCase{"N_3", "N_3"}, LookupCase{"N_R", "N_R"},
                      LookupCase{"O_2", "O_2"}, LookupCase{"O_3", "O_3"}, LookupCase{"O_R", "O_R"},
                      LookupCase{"F_", "F_"}, LookupCase{"P_3+3", "P_3+3"}, LookupCase{"P_3+5", "P_3+5"},
                      LookupCase{"S_R", "S_R"}, LookupCase{"S_2", "S_2"}, LookupCase{"S_3+2", "S_3+2"},
                      LookupCase{"S_3+4", "S_3+4"}, LookupCase{"S_3+6", "S_3+6"}, LookupCase{"Cl", "Cl"},
                      LookupCase{"Br", "Br"}),
    case_name);

// Fallback labels symbol + "_" take the element's first row.
INSTANTIATE_TEST_SUITE_P(
    Fallbacks, Lookup,
    ::testing::Values(LookupCase{"Si_", "Si3"}, LookupCase{"Na_", "Na"}, LookupCase{"V_", "V_3+5"},
                      LookupCase{"Mo_", "Mo6+6"}, LookupCase{"W_", "W_6+6"}, LookupCase{"Xe_", "Xe4+4"},
                      LookupCase{"Cl_", "Cl"}, LookupCase{"C_", "C_3"}, LookupCase{"Ti_", "Ti3+4"}),
    case_name);

// Each of these got another element's row from the prefix match: iodine indium's, boron
// beryllium's, iron fluorine's, krypton potassium's, He/Hf/Hg/Ho hydrogen's, Dy deuterium's.
INSTANTIATE_TEST_SUITE_P(
    MendedLookups, Lookup,
    ::testing::Values(LookupCase{"I_", "I_"}, LookupCase{"B_", "B_3"}, LookupCase{"Fe_", "Fe3+2"},
                      LookupCase{"Kr_", "Kr4+4"}, LookupCase{"He_", "He4+4"}, LookupCase{"Hf_", "Hf3+4"},
                      LookupCase{"Hg_", "Hg1+2"}, LookupCase{"Ho_", "Ho6+3"}, LookupCase{"Dy_", "Dy6+3"},
                      LookupCase{"Fr_", "Fr"}, LookupCase{"Fm_", "Fm6+3"}, LookupCase{"Ir_", "Ir6+3"},
                      LookupCase{"Lr_", "Lw6+3"}, LookupCase{"K_", "K_"}),
    case_name);

// No row: an unknown element, an empty label (once the dummy atom's 5000 kcal/mol well), untyped.
INSTANTIATE_TEST_SUITE_P(
    NoRow, Lookup,
    ::testing::Values(LookupCase{"X_", nullptr}, LookupCase{"", nullptr}, LookupCase{"___", nullptr},
                      LookupCase{"Unknown", nullptr}, LookupCase{"Du_", nullptr}, LookupCase{"D_", nullptr},
                      LookupCase{"C", nullptr}, LookupCase{"c_3", nullptr}, LookupCase{"C_3 ", nullptr},
                      LookupCase{"_", nullptr}, LookupCase{"Xx_", nullptr}),
    case_name);

// Every row's label must find that row's own index, so a lookup that returned the first of two
// equal labels, or a row whose label is a prefix of it, would fail here.
TEST(ParamTable, EveryRowLabelResolvesToItself) {
  // ASSERT fixes the table size at 129 rows before the loop walks indices 0 to 128.
  ASSERT_EQ(row_count(), 129u);
  for (std::size_t r = 0; r < row_count(); ++r) {
    auto found = find_row(row_label(r));
    ASSERT_TRUE(found.has_value()) << row_label(r);
    EXPECT_EQ(*found, r) << row_label(r);
  }
}

// For atomic numbers 1 to 103, symbol + "_" must find some row that belongs to that element.
TEST(ParamTable, EveryElementFallbackFindsItsOwnElement) {
  for (std::size_t z = 1; z <= 103; ++z) {
    std::string symbol(element_symbol(z));
    auto row = find_row(symbol + "_");
    ASSERT_TRUE(row.has_value()) << symbol;
    std::string label(row_label(*row));
    // Lawrencium's rows carry "Lw" rather than its symbol "Lr", as the "Lr_" case above also
    // expects.
    std::string prefix = symbol == "Lr" ? "Lw" : symbol;
    // rfind with position 0 returns 0 only when the label starts with the prefix.
    EXPECT_EQ(label.rfind(prefix, 0), 0u) << symbol << " -> " << label;
    // The element part ends right after the symbol.
    if (label.size() > prefix.size()) {
      // The character after the symbol must be '_' or a digit: "I_" landing on "In3+3" fails
      // because 'n' follows "I", and "B_" landing on "Be3+2" fails on 'e'.
      char next = label[prefix.size()];
      EXPECT_TRUE(next == '_' || (next >= '0' && next <= '9')) << symbol << " -> " << label;
    }
  }
}

// One expected table row: its label and the eight parameter values it must carry.
struct RowValues {
  const char* label;
  UffParams p;
};

// The rows written out with the force field's description, copied from it.
constexpr RowValues kPublished[] = {
    {"Du", {0.01, 180, 0.4, 5000, 12, 10, 9.66, 0}},
    {"H_", {0.354, 180, 2.886, 0.044, 12, 0.712, 4.528, 0}},
    {"D", {0.354, 180, 2.886, 0.044, 12, 0.712, 4.528, 0}},
    {"Be3+2", {1.074, 109.47, 2.745, 0.085, 12, 1.565, 4.877, 0}},
    {"C_3", {0.757, 109.47, 3.851, 0.105, 12.73, 1.912, 5.343, 2.119}},
    {"C_R", {0.729, 120, 3.851, 0.105, 12.73, 1.912, 5.343, 0}},
    {"C_2", {0.732, 120, 3.851, 0.105, 12.73, 1.912, 5.343, 0}},
    {"C_1", {0.706, 180, 3.851, 0.105, 12.73, 1.912, 5.343, 0}},
    {"N_3", {0.7, 106.7, 3.66, 0.069, 13.407, 2.544, 6.899, 0.45}},
    {"N_R", {0.699, 120, 3.66, 0.069, 13.407, 2.544, 6.899, 0}},
    {"N_2", {0.685, 111.2, 3.66, 0.069, 13.407, 2.544, 6.899, 0}},
    {"N_1", {0.656, 180, 3.66, 0.069, 13.407, 2.544, 6.899, 0}},
    {"O_3", {0.658, 104.51, 3.5, 0.06, 14.085, 2.3, 8.741, 0.018}},
    {"O_R", {0.68, 110, 3.5, 0.06, 14.085, 2.3, 8.741, 0}},
    {"O_2", {0.634, 120, 3.5, 0.06, 14.085, 2.3, 8.741, 0}},
    {"F_", {0.668, 180, 3.364, 0.05, 14.762, 1.735, 10.874, 0}},
    {"Si3", {1.117, 109.47, 4.295, 0.402, 12.175, 2.323, 4.168, 1.225}},
    {"P_3+3", {1.101, 93.8, 4.147, 0.305, 13.072, 2.863, 5.463, 2.4}},
    {"P_3+5", {1.056, 109.47, 4.147, 0.305, 13.072, 2.863, 5.463, 2.4}},
    {"S_3+2", {1.064, 92.1, 4.035, 0.274, 13.969, 2.703, 6.928, 0.484}},
    {"S_3+4", {1.049, 103.2, 4.035, 0.274, 13.969, 2.703, 6.928, 0.484}},
    {"S_3+6", {1.027, 109.47, 4.035, 0.274, 13.969, 2.703, 6.928, 0.484}},
    {"S_R", {1.077, 92.2, 4.035, 0.274, 13.969, 2.703, 6.928, 0}},
    {"S_2", {0.854, 120, 4.035, 0.274, 13.969, 2.703, 6.928, 0}},
    {"Cl", {1.044, 180, 3.947, 0.227, 14.866, 2.348, 8.564, 0}},
    {"K_", {1.953, 180, 3.812, 0.035, 12, 1.165, 2.421, 0}},
    {"Br", {1.192, 180, 4.189, 0.251, 15, 2.519, 7.79, 0}},
    {"In3+3", {1.459, 109.47, 4.463, 0.599, 11, 2.07, 3.506, 0}},
    {"I_", {1.382, 180, 4.5, 0.339, 15, 2.65, 6.822, 0}},
    {"Xe4+4", {1.267, 90, 4.404, 0.332, 12, 0.556, 7.595, 0}},
};

// Values are compared with exact equality, so the table must hold these same decimal literals, not
// values computed from them.
TEST(ParamTable, WrittenOutRowsMatch) {
  for (const auto& row : kPublished) {
    auto p = get_uff_params(row.label);
    ASSERT_TRUE(p.has_value()) << row.label;
    EXPECT_EQ(p->r1, row.p.r1) << row.label;
    EXPECT_EQ(p->theta0, row.p.theta0) << row.label;
    EXPECT_EQ(p->x1, row.p.x1) << row.label;
    EXPECT_EQ(p->d1, row.p.d1) << row.label;
    EXPECT_EQ(p->zeta, row.p.zeta) << row.label;
    EXPECT_EQ(p->z1, row.p.z1) << row.label;
    EXPECT_EQ(p->xi, row.p.xi) << row.label;
    EXPECT_EQ(p->v_sp3, row.p.v_sp3) << row.label;
  }
}

// Pins positions in the table: the dummy row first, then H_ and D, and Lw6+3 as the last of the
// 129 rows.
TEST(ParamTable, RowOrderStartsAndEndsAsPublished) {
  EXPECT_EQ(row_label(0), "Du");
  EXPECT_EQ(row_label(1), "H_");
  EXPECT_EQ(row_label(2), "D");
  EXPECT_EQ(row_label(71), "In3+3");
  EXPECT_EQ(row_label(75), "I_");
  EXPECT_EQ(row_label(128), "Lw6+3");
}

// element_symbol covers 1 to 103 and returns "X" for anything outside, including 0 and the largest
// size_t, which static_cast of -1 gives; the typing cases for Z 0 and 104 rely on this for "X_".
TEST(ElementSymbol, RangeAndFallback) {
  EXPECT_EQ(element_symbol(1), "H");
  EXPECT_EQ(element_symbol(6), "C");
  EXPECT_EQ(element_symbol(26), "Fe");
  EXPECT_EQ(element_symbol(103), "Lr");
  EXPECT_EQ(element_symbol(0), "X");
  EXPECT_EQ(element_symbol(104), "X");
  EXPECT_EQ(element_symbol(static_cast<std::size_t>(-1)), "X");
}

}  // namespace
}  // namespace zephrin::params
