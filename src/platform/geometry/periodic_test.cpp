// The periodic module against direct arithmetic: rounding rules, wrapping, the shortest image
// against a wide search of images, and the cell grid's query-point iteration against all images.
#include "platform/geometry/periodic.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <bit>  // std::bit_cast
#include <cstdint>
#include <limits>
#include <cmath>
#include <set>
#include <stdexcept>
#include <thread>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include "platform/geometry/cell_grid.hpp"
#include "platform/parallel/cpu.hpp"

namespace hlcy {
namespace {

struct RoundCase {
  double x, away, toward_zero;
};

class Rounding : public ::testing::TestWithParam<RoundCase> {};

TEST_P(Rounding, HalvesGoTheirWay) {
  const RoundCase& c = GetParam();
  EXPECT_EQ(round_half_away(c.x), c.away);
  EXPECT_EQ(round_half_away(c.x), std::round(c.x));
  EXPECT_EQ(round_half_toward_zero(c.x), c.toward_zero);
}

INSTANTIATE_TEST_SUITE_P(Table, Rounding,
                         ::testing::Values(RoundCase{0.5, 1.0, 0.0}, RoundCase{-0.5, -1.0, -0.0},
                                           RoundCase{1.5, 2.0, 1.0}, RoundCase{2.5, 3.0, 2.0},
                                           RoundCase{-2.5, -3.0, -2.0}, RoundCase{0.49999999999999994, 0.0, 0.0},
                                           RoundCase{2.7, 3.0, 3.0}, RoundCase{-2.2, -2.0, -2.0},
                                           RoundCase{0x1p53, 0x1p53, 0x1p53}, RoundCase{-7.0, -7.0, -7.0}));

TEST(Periodic, WrapUnitKeepsFractionsInTheCell) {
  EXPECT_EQ(wrap_unit(1.0), 0.0);
  EXPECT_EQ(wrap_unit(-0.25), 0.75);
  EXPECT_EQ(wrap_unit(2.5), 0.5);
  EXPECT_EQ(wrap_unit(0.3), 0.3);
  Mat3 cube{{{10, 0, 0}, {0, 10, 0}, {0, 0, 10}}};
  Vec3 w = wrap_into({-0.5, 10.5, 3}, cube, inverse_by_division(cube));
  EXPECT_NEAR(w[0], 9.5, 1e-12);
  EXPECT_NEAR(w[1], 0.5, 1e-12);
  EXPECT_NEAR(w[2], 3.0, 1e-12);
}

// wrap_unit takes the fraction itself below 2^52: it must give fmod's bits for every value,
// signed zeros, halves, values next to whole numbers and the range's ends included.
TEST(Periodic, WrapUnitGivesTheBitsOfFmod) {
  auto by_fmod = [](double f) {
    f = std::fmod(f, 1.0);
    if (f < 0.0) f += 1.0;
    return f;
  };
  std::vector<double> values{0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.0, 3.0, 1e-17, -1e-17, 0x1p52 - 0.5,
                             -(0x1p52 - 0.5), 0x1p52, -0x1p52, 0x1p53 + 2.0, 1e300, -1e300, 4.9e-324,
                             std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
  for (double w : {1.0, 2.0, 7.0, 1e6, 0x1p51})
    for (double d = -3.0; d <= 3.0; d += 1.0) {
      values.push_back(std::nextafter(w + d, 0.0));
      values.push_back(std::nextafter(w + d, 1e308));
      values.push_back(-std::nextafter(w + d, 0.0));
    }
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> u(-40.0, 40.0);
  for (int k = 0; k < 10000; ++k) values.push_back(u(rng));
  for (double f : values) {
    const double got = wrap_unit(f), want = by_fmod(f);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want)) << f;
  }
}

TEST(Periodic, ZeroCellAndWidths) {
  EXPECT_TRUE(is_zero_cell(Mat3{}));
  EXPECT_FALSE(is_zero_cell({{{0, 0, 0}, {0, 1e-300, 0}, {0, 0, 0}}}));
  Vec3 w = face_widths(inverse_by_division({{{10, 0, 0}, {3, 12, 0}, {0, 0, 8}}}));
  EXPECT_NEAR(w[0], 10.0 * 12.0 / std::hypot(3.0, 12.0), 1e-12);  // across the face spanned by b and c
  EXPECT_NEAR(w[1], 12.0, 1e-12);
  EXPECT_NEAR(w[2], 8.0, 1e-12);
}

Mat3 random_cell(std::mt19937& rng) {
  std::uniform_real_distribution<double> edge(4.0, 12.0), tilt(-1.0, 1.0);
  double a = edge(rng), b = edge(rng), c = edge(rng);
  // Tilts up to a whole edge: far more skewed than any simulation box.
  return {{{a, 0, 0}, {tilt(rng) * a, b, 0}, {tilt(rng) * a, tilt(rng) * b, c}}};
}

Vec3 search_images(const Vec3& d, const Mat3& h, int range) {
  Vec3 base = nearest_image(d, h, inverse_by_division(h));
  Vec3 best = base;
  for (int x = -range; x <= range; ++x)
    for (int y = -range; y <= range; ++y)
      for (int z = -range; z <= range; ++z) {
        Vec3 t = base + h[0] * x + h[1] * y + h[2] * z;
        if (norm2(t) < norm2(best)) best = t;
      }
  return best;
}

TEST(Periodic, ShortestImageMatchesAWideSearch) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-30.0, 30.0);
  for (int trial = 0; trial < 200; ++trial) {
    Mat3 h = random_cell(rng);
    PeriodicCell reduced = reduced_cell(h);
    // The same lattice: equal volume, and the old basis vectors are lattice points of the new.
    EXPECT_NEAR(std::fabs(determinant(reduced.matrix)), std::fabs(determinant(h)), 1e-9 * std::fabs(determinant(h)));
    for (const Vec3& row : h) {
      Vec3 f = mul(row, reduced.inverse);
      for (double x : f) EXPECT_NEAR(x, std::round(x), 1e-9);
    }
    for (int k = 0; k < 20; ++k) {
      Vec3 d{u(rng), u(rng), u(rng)};
      Vec3 want = search_images(d, h, 4);
      Vec3 got = shortest_image(d, reduced);
      EXPECT_NEAR(norm(got), norm(want), 1e-9);
      // got is an image of d: their difference is a lattice vector.
      Vec3 f = mul(got - d, inverse_by_division(h));
      for (double x : f) EXPECT_NEAR(x, std::round(x), 1e-9);
    }
  }
}

// The grid's query-point iteration visits every image within the cut-off exactly once.
struct QueryCase {
  const char* name;
  Mat3 cell;
  double cutoff;
};

class GridQuery : public ::testing::TestWithParam<QueryCase> {};

TEST_P(GridQuery, VisitsEveryImageWithinTheCutoffOnce) {
  const QueryCase& c = GetParam();
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-0.4, 1.4);
  std::vector<Vec3> p(150);
  for (Vec3& x : p) x = mul(Vec3{u(rng), u(rng), u(rng)}, c.cell);
  PeriodicCell cell = PeriodicCell::from_matrix(c.cell);
  CellGrid grid = CellGrid::build(p, cell, c.cutoff);
  const double rc2 = c.cutoff * c.cutoff;
  const int range = 1 + static_cast<int>(std::ceil(2.0 * c.cutoff / std::min({face_widths(cell.inverse)[0],
                                                                               face_widths(cell.inverse)[1],
                                                                               face_widths(cell.inverse)[2]})));
  for (std::size_t q = 0; q < p.size(); q += 7) {
    // Expected: (atom, rounded squared length) of every image within the cut-off, brute force.
    std::multiset<std::pair<std::size_t, long long>> want, got;
    for (std::size_t j = 0; j < p.size(); ++j) {
      Vec3 base = nearest_image(p[j] - p[q], cell.matrix, cell.inverse);
      for (int x = -range; x <= range; ++x)
        for (int y = -range; y <= range; ++y)
          for (int z = -range; z <= range; ++z) {
            double r2 = norm2(base + cell.matrix[0] * x + cell.matrix[1] * y + cell.matrix[2] * z);
            if (r2 < rc2 * (1 - 1e-9)) want.insert({j, std::llround(r2 * 1e6)});
          }
    }
    auto at = grid.locate(p[q]);
    ASSERT_TRUE(at);
    ASSERT_TRUE(grid.for_each_near(*at, rc2, 1u << 20, [&](std::size_t slot, const Vec3& d, double r2) {
      EXPECT_NEAR(norm2(d), r2, 1e-9);
      if (r2 < rc2 * (1 - 1e-9)) got.insert({grid.atoms[slot], std::llround(r2 * 1e6)});
    }));
    EXPECT_EQ(got, want) << "query " << q;
  }
}

INSTANTIATE_TEST_SUITE_P(Cells, GridQuery,
                         ::testing::Values(QueryCase{"cube_small_cutoff", {{{20, 0, 0}, {0, 20, 0}, {0, 0, 20}}}, 4.0},
                                           QueryCase{"prism_beyond_half_width", {{{10, 0, 0}, {5, 10, 0}, {-4, 4.5, 10}}}, 7.0},
                                           QueryCase{"thin_slab", {{{25, 0, 0}, {0, 25, 0}, {0, 0, 3}}}, 6.5},
                                           QueryCase{"small_cell_many_images", {{{5, 0, 0}, {1, 6, 0}, {0, 2, 5}}}, 9.0}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A grid built inside a computation that another task's exception is cancelling (an interrupted
// RDF builds one per frame) may have its loops stop early: the atoms they did not reach are left
// out, and every slot still names a real atom in the cell it is filed under.
TEST(GridBuild, InACancelledComputationListsOnlyRealAtoms) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(0.0, 40.0);
  std::vector<Vec3> p(60000);
  for (Vec3& x : p) x = Vec3{u(rng), u(rng), u(rng)};
  const PeriodicCell cell = PeriodicCell::from_matrix({{{40, 0, 0}, {0, 40, 0}, {0, 0, 40}}});
  std::size_t overlapped = 0;
  for (int round = 0; round < 10; ++round) {
    // Task 1 starts its grid once task 0 has thrown; task 0 throws once task 1 runs (or after a
    // while, should one thread take both).
    std::atomic<bool> started{false}, thrown{false};
    EXPECT_THROW(tbb::parallel_for(std::size_t{0}, std::size_t{2},
                                   [&](std::size_t i) {
                                     if (i == 0) {
                                       const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
                                       while (!started && std::chrono::steady_clock::now() < until) std::this_thread::yield();
                                       thrown = true;
                                       throw std::runtime_error("first");
                                     }
                                     started = true;
                                     while (!thrown) std::this_thread::yield();
                                     ++overlapped;
                                     CellGrid grid = CellGrid::build_parallel(p, cell, 3.0);
                                     for (std::size_t c = 0; c < grid.num_cells(); ++c)
                                       for (std::size_t k = grid.cell_start[c]; k < grid.cell_start[c + 1]; ++k)
                                         ASSERT_LT(grid.atoms[k], p.size());
                                   },
                                   tbb::simple_partitioner()),
                 std::runtime_error);
  }
  if (std::thread::hardware_concurrency() > 1) EXPECT_GT(overlapped, 0u);
}

// Without a cell, a thin rod on the box diagonal folds the grid; the query visits every atom
// within the cut-off once, also for query radii beyond the grid's cutoff (ranges wider than the
// bins) and for points outside the atoms' bounding box.
TEST(GridQuery, FoldedGridVisitsEveryAtomWithinTheCutoffOnce) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<Vec3> p(1500);
  for (Vec3& x : p) {
    double t = 300.0 * u(rng);
    x = Vec3{t + 3.0 * u(rng), t + 3.0 * u(rng), t};
  }
  CellGrid grid = CellGrid::build(p, std::nullopt, 4.0);
  ASSERT_TRUE(grid.folded[0] || grid.folded[1] || grid.folded[2]);
  std::vector<Vec3> queries;
  for (std::size_t q = 0; q < p.size(); q += 37) queries.push_back(p[q]);
  queries.push_back({-3.0, -2.0, -1.0});
  queries.push_back({150.0, 152.0, 149.0});
  queries.push_back({304.0, 301.0, 302.0});
  for (double rc : {4.0, 30.0}) {
    for (const Vec3& point : queries) {
      std::multiset<std::size_t> want, got;
      for (std::size_t j = 0; j < p.size(); ++j)
        if (norm2(p[j] - point) < rc * rc * (1 - 1e-9)) want.insert(j);
      auto at = grid.locate(point);
      ASSERT_TRUE(at);
      ASSERT_TRUE(grid.for_each_near(*at, rc * rc, 1u << 20, [&](std::size_t slot, const Vec3& d, double r2) {
        EXPECT_NEAR(norm2(d), r2, 1e-9);
        if (r2 < rc * rc * (1 - 1e-9)) got.insert(grid.atoms[slot]);
      }));
      EXPECT_EQ(got, want) << "rc " << rc << " at " << point[0] << " " << point[1] << " " << point[2];
    }
  }
}


// The scan's block filter, each implementation this processor runs, against the formula itself:
// the same hits in order and the same bits for every block length, candidates at the filter's
// edge included.
TEST(GridScan, BlockFilterGivesTheSameHitsAndBitsOnEveryPath) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-6.0, 6.0);
  const Vec3 from{0.3, -1.7, 2.25};
  const double filter2 = 16.0;
  std::vector<bool> paths{true};
  if (avx512_kernels()) paths.push_back(false);
  for (std::size_t n = 0; n <= NearBlock::kSize; ++n) {
    std::vector<double> xs(n), ys(n), zs(n);
    for (std::size_t m = 0; m < n; ++m) {
      xs[m] = u(rng), ys[m] = u(rng), zs[m] = u(rng);
      if (m % 5 == 0) xs[m] = from[0] + 4.0, ys[m] = from[1], zs[m] = from[2];  // exactly at the filter: out
    }
    std::vector<std::uint32_t> want;
    for (std::size_t m = 0; m < n; ++m) {
      double dx = from[0] - xs[m], dy = from[1] - ys[m], dz = from[2] - zs[m];
      if (dx * dx + dy * dy + dz * dz < filter2) want.push_back(static_cast<std::uint32_t>(m));
    }
    for (bool portable : paths) {
      set_portable_kernels(portable);
      NearBlock out;
      const std::size_t count = near_in_block(xs.data(), ys.data(), zs.data(), n, from, filter2, out);
      set_portable_kernels(false);
      ASSERT_EQ(std::vector<std::uint32_t>(out.hits, out.hits + count), want) << "block of " << n;
      for (std::size_t h = 0; h < count; ++h) {
        const std::size_t m = out.hits[h];
        const double dx = from[0] - xs[m], dy = from[1] - ys[m], dz = from[2] - zs[m];
        EXPECT_EQ(out.dx[h], dx);
        EXPECT_EQ(out.dy[h], dy);
        EXPECT_EQ(out.dz[h], dz);
        EXPECT_EQ(out.r2[h], dx * dx + dy * dy + dz * dz);
      }
    }
  }
}

}  // namespace
}  // namespace hlcy
