// Hybridisation classes from bond counts and the parameter rows they select.
#include "quelm/src/parameters.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace quelm {
namespace {

using H = Hybridization;

struct ClassCase {
  std::uint32_t z;
  std::size_t bonds;
  std::optional<H> expected;
};

TEST(Classify, ByBondCount) {
  const ClassCase cases[] = {
      // Carbon: more than 3 sp3, exactly 3 sp2, fewer sp (a template without hydrogens can
      // therefore put a saturated carbon on the sp row).
      {6, 0, H::sp}, {6, 1, H::sp}, {6, 2, H::sp}, {6, 3, H::sp2}, {6, 4, H::sp3}, {6, 5, H::sp3},
      // Nitrogen: 3 or more sp3, 2 sp2, fewer sp.
      {7, 0, H::sp}, {7, 1, H::sp}, {7, 2, H::sp2}, {7, 3, H::sp3}, {7, 4, H::sp3},
      // Oxygen and sulfur: one bond (carbonyl or hydroxyl alike) sp2, two or more sp3.
      {8, 0, H::sp2}, {8, 1, H::sp2}, {8, 2, H::sp3}, {8, 3, H::sp3},
      {16, 1, H::sp2}, {16, 2, H::sp3}, {16, 6, H::sp3},
      // Phosphorus always sp3; everything else unclassified.
      {15, 0, H::sp3}, {15, 5, H::sp3},
      {1, 1, std::nullopt}, {9, 1, std::nullopt}, {17, 1, std::nullopt}, {14, 4, std::nullopt},
      {11, 0, std::nullopt}, {0, 2, std::nullopt},
  };
  for (const ClassCase& c : cases)
    EXPECT_EQ(parameters::classify(c.z, c.bonds), c.expected) << "Z " << c.z << ", " << c.bonds << " bonds";
}

struct ParamCase {
  std::uint32_t z;
  std::optional<H> cls;
  std::optional<GasteigerParams> expected;
};

TEST(GetParams, Rows) {
  const ParamCase cases[] = {
      {1, std::nullopt, GasteigerParams{7.17, 6.24, -0.56}},
      {1, H::sp3, GasteigerParams{7.17, 6.24, -0.56}},
      {6, H::sp3, GasteigerParams{7.98, 9.18, 1.88}},
      {6, H::sp2, GasteigerParams{8.79, 9.32, 1.51}},
      {6, H::sp, GasteigerParams{10.39, 9.45, 0.73}},
      {7, H::sp3, GasteigerParams{11.54, 10.82, 1.36}},
      {7, H::sp2, GasteigerParams{12.87, 11.15, 0.85}},
      {7, H::sp, GasteigerParams{15.68, 11.70, -0.27}},
      {8, H::sp3, GasteigerParams{14.12, 12.92, 1.39}},
      {8, H::sp2, GasteigerParams{17.07, 13.79, 0.47}},
      {9, std::nullopt, GasteigerParams{14.66, 13.85, 2.31}},
      {15, H::sp3, GasteigerParams{8.90, 8.12, 0.31}},
      {16, H::sp3, GasteigerParams{10.14, 9.13, 1.38}},
      {16, H::sp2, GasteigerParams{10.88, 9.47, 1.33}},
      {17, std::nullopt, GasteigerParams{10.18, 9.38, 1.13}},
      {35, std::nullopt, GasteigerParams{9.90, 8.29, 1.01}},
      {53, std::nullopt, GasteigerParams{8.85, 7.17, 0.99}},
      // C, N, O, S without a listed class, and elements outside the table: nothing.
      {6, std::nullopt, std::nullopt},
      {7, std::nullopt, std::nullopt},
      {8, H::sp, std::nullopt},
      {8, std::nullopt, std::nullopt},
      {16, H::sp, std::nullopt},
      {14, H::sp3, std::nullopt},
      {11, std::nullopt, std::nullopt},
      {0, std::nullopt, std::nullopt},
  };
  for (const ParamCase& c : cases) {
    auto p = parameters::get_params(c.z, c.cls);
    ASSERT_EQ(p.has_value(), c.expected.has_value()) << "Z " << c.z;
    if (p) {
      EXPECT_EQ(p->a, c.expected->a) << "Z " << c.z;
      EXPECT_EQ(p->b, c.expected->b) << "Z " << c.z;
      EXPECT_EQ(p->c, c.expected->c) << "Z " << c.z;
    }
  }
}

TEST(GetParams, HydrogenCationScaleIsItsOwnSum) {
  EXPECT_DOUBLE_EQ(parameters::get_params(1, std::nullopt)->cation_electronegativity(), 7.17 + 6.24 - 0.56);
}

}  // namespace
}  // namespace quelm
