// The non-bonded search against all pairs: every pair within the cutoff by the nearest-image
// rule, once, for orthogonal, tilted and small cells, atoms outside the cell, and no cell.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "platform/parallel/pool.hpp"
#include "zephrin/src/forcefield.hpp"
#include "zephrin/src/spatial.hpp"

namespace zephrin::spatial {
namespace {

struct SearchCase {
  const char* name;
  bool periodic;
  Mat3 matrix;       // lattice vectors (periodic), or the box the atoms are drawn in (no cell)
  double lo, hi;     // fractional range the atoms are drawn from
  std::size_t atoms;
  double cutoff;
  bool half_shell;   // which of the two search modes the grid should use
};

std::vector<Vec3> random_points(const SearchCase& c, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(c.lo, c.hi);
  std::vector<Vec3> p(c.atoms);
  for (auto& x : p) x = hlcy::mul(Vec3{u(rng), u(rng), u(rng)}, c.matrix);
  return p;
}

using PairMap = std::map<std::pair<std::size_t, std::size_t>, Vec3>;

PairMap all_pairs(const std::vector<Vec3>& p, const UnitCell& cell, double rc2) {
  PairMap out;
  for (std::size_t a = 0; a < p.size(); ++a)
    for (std::size_t b = a + 1; b < p.size(); ++b) {
      Vec3 d = cell.distance_vector(p[a], p[b]);
      if (hlcy::norm2(d) < rc2) out[{a, b}] = d;
    }
  return out;
}

class Search : public ::testing::TestWithParam<SearchCase> {};

TEST_P(Search, FindsExactlyTheNearbyPairs) {
  const auto& c = GetParam();
  UnitCell cell = c.periodic ? UnitCell::new_triclinic(c.matrix) : UnitCell::none();
  const double rc2 = c.cutoff * c.cutoff;
  for (unsigned seed = 1; seed <= 3; ++seed) {
    auto p = random_points(c, seed);
    PairMap want = all_pairs(p, cell, rc2);
    CellList grid = CellList::build(p, cell, c.cutoff);
    EXPECT_EQ(grid.half_shell, c.half_shell);
    if (std::string(c.name) == "five-half-cells") {
      EXPECT_EQ(grid.nx, 5u);
    }
    if (std::string(c.name) == "three-cells") {
      EXPECT_EQ(grid.reach, 1u);
    }
    if (std::string(c.name).ends_with("rod")) {
      EXPECT_TRUE(grid.folded[0] || grid.folded[1] || grid.folded[2]) << "the rod should fold the grid";
    }
    PairMap got;
    std::size_t calls = 0;
    grid.for_each_pair(0, grid.num_cells(), rc2, [&](std::size_t a, std::size_t b, const Vec3& d, double r2) {
      ++calls;
      EXPECT_LT(a, b);
      EXPECT_EQ(r2, hlcy::norm2(d));
      got[{a, b}] = d;
    });
    EXPECT_EQ(calls, got.size()) << "a pair was reported twice";
    ASSERT_EQ(got.size(), want.size()) << c.name << " seed " << seed;
    for (const auto& [pair, d] : want) {
      auto it = got.find(pair);
      ASSERT_NE(it, got.end()) << c.name << ": missed pair " << pair.first << "-" << pair.second;
      // The separation handed over is the nearest image itself, up to rounding.
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(it->second[k], d[k], 1e-12 * (1.0 + std::abs(d[k])));
    }
    EXPECT_GT(want.size(), 0u) << "the case should have pairs to find";

    // Grouped by slot: the same pairs, each once, with the separation from the first slot's atom
    // (either atom may come first), the slots ascending over several ranges of cells.
    std::size_t by_slot = 0;
    std::size_t last_ka = 0;
    bool first_call = true;
    const std::size_t cells = grid.num_cells();
    const std::size_t bounds[4] = {0, cells / 3, 2 * cells / 3, cells};
    for (int part = 0; part < 3; ++part) {
      const std::size_t c0 = bounds[part], c1 = bounds[part + 1];
      grid.for_each_pair_by_slot(
          c0, c1, rc2, [&](std::size_t ka, std::size_t kb, const Vec3& d, double r2, const CellList::CellShift& shift) {
            ++by_slot;
            EXPECT_GE(ka, grid.cell_start[c0]);
            EXPECT_LT(ka, grid.cell_start[c1]);
            EXPECT_TRUE(first_call || ka >= last_ka) << c.name << ": slot " << ka << " after " << last_ka;
            first_call = false;
            last_ka = ka;
            EXPECT_EQ(r2, hlcy::norm2(d));
            const std::size_t a = grid.atoms[ka], b = grid.atoms[kb];
            const Vec3 want_d = a < b ? got.at({a, b}) : got.at({b, a}) * -1.0;
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(d[k], want_d[k], 1e-12 * (1.0 + std::abs(want_d[k]))) << c.name;
            EXPECT_EQ(shift.known, c.periodic && c.half_shell);
            if (!shift.known) return;
            Vec3 image = Vec3{grid.image_x[ka], grid.image_y[ka], grid.image_z[ka]} -
                         Vec3{grid.image_x[kb], grid.image_y[kb], grid.image_z[kb]};
            for (int k = 0; k < 3; ++k) image -= c.matrix[k] * static_cast<double>(shift.n[static_cast<std::size_t>(k)]);
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(image[k], d[k], 1e-9) << c.name;
          });
    }
    EXPECT_EQ(by_slot, got.size()) << c.name;

    // Binning on a pool gives the same grid.
    auto pool = hlcy::build_pool(3);
    ASSERT_TRUE(pool.has_value());
    CellList par = pool->run([&] { return CellList::build_parallel(p, cell, c.cutoff); });
    EXPECT_EQ(par.cell_start, grid.cell_start);
    EXPECT_EQ(par.atoms, grid.atoms);
    EXPECT_EQ(par.image_x, grid.image_x);
    EXPECT_EQ(par.reach, grid.reach);
  }
}

const Mat3 kCube30{{{30, 0, 0}, {0, 30, 0}, {0, 0, 30}}};
const Mat3 kTilted{{{20, 0, 0}, {17, 12, 0}, {-14, 9, 16}}};
const Mat3 kTiltedLarge{{{50, 0, 0}, {42.5, 30, 0}, {-35, 22.5, 40}}};
const Mat3 kSmall{{{10, 0, 0}, {0, 11, 0}, {0, 0, 9}}};
const Mat3 kSlab{{{26, 0, 0}, {4, 25, 0}, {0, 0, 9}}};
const Mat3 kHalf{{{12.5, 0, 0}, {0, 12.5, 0}, {0, 0, 12.5}}};
const Mat3 kFive{{{15.5, 0, 0}, {3, 15.5, 0}, {0, -2, 15.5}}};
const Mat3 kCube20{{{20, 0, 0}, {0, 20, 0}, {0, 0, 20}}};
const Mat3 kFlat{{{40, 0, 0}, {0, 30, 0}, {0, 0, 0}}};
// Thin rods across the axes: bounding boxes of far more cells than atoms, so the grid folds.
const Mat3 kDiagonalRod{{{300, 300, 300}, {3, 0, 0}, {0, 3, 0}}};
const Mat3 kFaceRod{{{1600, 0, 1000}, {0, 4, 0}, {2, 0, 0}}};

INSTANTIATE_TEST_SUITE_P(
    Cells, Search,
    ::testing::Values(SearchCase{"orthogonal", true, kCube30, 0.0, 1.0, 600, 6.0, true},
                      SearchCase{"tilted", true, kTilted, 0.0, 1.0, 500, 4.0, false},
                      SearchCase{"tilted-outside", true, kTilted, -2.5, 3.5, 500, 4.0, false},
                      SearchCase{"tilted-large", true, kTiltedLarge, 0.0, 1.0, 1200, 4.0, true},
                      SearchCase{"tilted-large-outside", true, kTiltedLarge, -1.5, 2.5, 1200, 4.0, true},
                      SearchCase{"smaller-than-two-cutoffs", true, kSmall, 0.0, 1.0, 200, 6.0, false},
                      SearchCase{"thin-slab", true, kSlab, 0.0, 1.0, 400, 6.0, false},
                      SearchCase{"two-cells-per-axis", true, kHalf, 0.0, 1.0, 300, 6.0, false},
                      SearchCase{"orthogonal-outside", true, kCube30, -1.0, 2.0, 600, 6.0, true},
                      SearchCase{"no-cell", false, kCube30, 0.0, 1.0, 600, 6.0, true},
                      SearchCase{"no-cell-flat", false, kFlat, 0.0, 1.0, 300, 6.0, true},
                      SearchCase{"no-cell-diagonal-rod", false, kDiagonalRod, 0.0, 1.0, 1500, 6.0, true},
                      SearchCase{"no-cell-face-rod", false, kFaceRod, 0.0, 1.0, 800, 4.0, true},
                      SearchCase{"five-half-cells", true, kFive, -0.5, 1.5, 400, 6.0, true},
                      SearchCase{"three-cells", true, kCube20, 0.0, 1.0, 100, 6.0, true},
                      SearchCase{"huge-cutoff", true, kTilted, 0.0, 1.0, 150, 1e6, false}),
    [](const ::testing::TestParamInfo<SearchCase>& case_info) {
      std::string n = case_info.param.name;
      std::replace(n.begin(), n.end(), '-', '_');
      return n;
    });

TEST(CellList, PlanarMoleculeGetsOneCellAlongItsNormal) {
  std::vector<Vec3> p{{0, 0, 0}, {15, 0, 0}, {0, 15, 0}, {15, 15, 0}};
  CellList g = CellList::build(p, UnitCell::none(), 6.0);
  EXPECT_EQ(g.nz, 1u);
  EXPECT_EQ(g.nx, g.ny);
  EXPECT_GE(g.cell_size[0] * static_cast<double>(g.reach), 6.0);
  EXPECT_LT(g.cell_size[0] * static_cast<double>(g.reach), 12.0);
}

TEST(CellList, CubeOfTwentyFindsPairsAcrossTheBoundary) {
  UnitCell cell = UnitCell::new_triclinic({{{20, 0, 0}, {0, 20, 0}, {0, 0, 20}}});
  std::vector<Vec3> p{{0.5, 10, 10}, {19.5, 10, 10}, {10, 10, 10}};
  for (int k = 0; k < 200; ++k) p.push_back({10.0 + 0.001 * k, 3.0, 17.0});  // enough atoms for a fine grid
  CellList g = CellList::build(p, cell, 6.0);
  // Six half-cutoff cells of 3.33 Å per axis, each pair searched from one side.
  EXPECT_EQ(g.reach, 2u);
  EXPECT_EQ(g.nx, 6u);
  EXPECT_TRUE(g.half_shell);
  std::vector<std::pair<std::size_t, std::size_t>> found;
  g.for_each_pair(0, g.num_cells(), 36.0, [&](std::size_t a, std::size_t b, const Vec3& d, double) {
    if (a > 2) return;
    found.emplace_back(a, b);
    EXPECT_NEAR(d[0], 1.0, 1e-12);
  });
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (std::pair<std::size_t, std::size_t>{0, 1}));
}

TEST(CellList, NonFiniteAtomsAndSingularCellsFindNothing) {
  std::vector<Vec3> p{{0, 0, 0}, {1, 0, 0}, {NAN, 0, 0}, {INFINITY, 0, 0}};
  CellList g = CellList::build(p, UnitCell::none(), 6.0);
  std::size_t calls = 0;
  g.for_each_pair(0, g.num_cells(), 36.0, [&](std::size_t a, std::size_t b, const Vec3&, double) {
    ++calls;
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 1u);
  });
  EXPECT_EQ(calls, 1u);
  UnitCell singular = UnitCell::new_triclinic({{{10, 0, 0}, {20, 0, 0}, {0, 0, 10}}});
  CellList s = CellList::build(p, singular, 6.0);
  s.for_each_pair(0, s.num_cells(), 36.0, [&](std::size_t, std::size_t, const Vec3&, double) { ADD_FAILURE(); });
}

// Guards against the coarsening that made long chains quadratic: a straight chain on the box
// diagonal, 1.25 Å between atoms, once put about a thousand atoms in each grid cell.
TEST(CellList, LongDiagonalChainKeepsFewAtomsPerCell) {
  std::vector<Vec3> p;
  for (int i = 0; i < 40000; ++i) {
    double t = 1.25 * i / std::sqrt(3.0);
    p.push_back({t, t + 0.3 * (i % 2), t - 0.2 * (i % 3)});
  }
  CellList g = CellList::build(p, UnitCell::none(), 6.0);
  EXPECT_LE(g.num_cells(), 2 * p.size());
  std::size_t most = 0;
  for (std::size_t c = 0; c < g.num_cells(); ++c) most = std::max(most, g.cell_start[c + 1] - g.cell_start[c]);
  EXPECT_LE(most, 16u);
  // Neighbours along the chain are found, and nothing beyond the cutoff.
  std::size_t pairs = 0;
  g.for_each_pair(0, g.num_cells(), 36.0, [&](std::size_t a, std::size_t b, const Vec3& d, double r2) {
    ++pairs;
    EXPECT_LT(r2, 36.0);
    EXPECT_EQ(d, p[a] - p[b]);
  });
  // Atoms up to 4 apart along the chain are within 6 Å of each other, those 5 apart not always.
  EXPECT_GE(pairs, 4 * (p.size() - 4));
  EXPECT_LE(pairs, 5 * p.size());
}

TEST(CellList, TinyCutoffKeepsTheGridSmall) {
  std::vector<Vec3> p{{0, 0, 0}, {100, 100, 100}, {1e-4, 0, 0}};
  CellList g = CellList::build(p, UnitCell::none(), 1e-3);
  EXPECT_LE(g.num_cells(), 64u);
  std::size_t calls = 0;
  g.for_each_pair(0, g.num_cells(), 1e-6, [&](std::size_t, std::size_t, const Vec3&, double) { ++calls; });
  EXPECT_EQ(calls, 1u);
}

}  // namespace
}  // namespace zephrin::spatial
