#include "core/rdf.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "platform/geometry/vec3.hpp"
#include "tests/cpp/support.hpp"

namespace hlcy::rdf {
namespace {

using Indices = std::vector<std::size_t>;

using test::Lcg;
using test::zeros;

void set_cell(Array3& cells, std::size_t f, const Mat3& h) {
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) cells(f, a, b) = h[a][b];
}

Mat3 diag(double x, double y, double z) { return {{{x, 0, 0}, {0, y, 0}, {0, 0, z}}}; }

// Points uniform in the cell (fractional coordinates in [lo, hi)), the same cell every frame.
struct Traj {
  Array3 positions, cells;
};
Traj random_traj(std::size_t frames, std::size_t atoms, const Mat3& h, std::uint64_t seed, double lo = 0.0,
                 double hi = 1.0) {
  Traj t{zeros(frames, atoms, 3), zeros(frames, 3, 3)};
  Lcg rng{seed};
  for (std::size_t f = 0; f < frames; ++f) {
    set_cell(t.cells, f, h);
    for (std::size_t i = 0; i < atoms; ++i) {
      Vec3 s{lo + (hi - lo) * rng.uniform(), lo + (hi - lo) * rng.uniform(), lo + (hi - lo) * rng.uniform()};
      Vec3 p = mul(s, h);
      for (int a = 0; a < 3; ++a) t.positions(f, i, a) = p[a];
    }
  }
  return t;
}

// All pairs through fractional coordinates with std::round, independent of the code under test;
// with images > 0, each pair at the shortest of the rounded image and its neighbours at offsets
// −images … images along each lattice vector.
std::vector<std::uint64_t> brute_counts(const Traj& t, const Indices& a, const Indices& b, double r_max,
                                        std::size_t n_bins, int images = 0) {
  std::vector<std::uint64_t> counts(n_bins, 0);
  double dr = r_max / static_cast<double>(n_bins);
  for (std::size_t f = 0; f < t.positions.dim0; ++f) {
    Mat3 h = mat3_at(t.cells, f);
    Mat3 hinv = inverse(h);
    for (std::size_t i : a)
      for (std::size_t j : b) {
        if (i == j) continue;
        Vec3 s = mul(vec3_at(t.positions, f, j) - vec3_at(t.positions, f, i), hinv);
        for (double& c : s) c -= std::round(c);
        Vec3 d0 = mul(s, h);
        double best = norm2(d0);
        for (int x = -images; x <= images; ++x)
          for (int y = -images; y <= images; ++y)
            for (int z = -images; z <= images; ++z) best = std::min(best, norm2(d0 + h[0] * x + h[1] * y + h[2] * z));
        double d = images == 0 ? norm(d0) : std::sqrt(best);
        if (d < r_max) {
          auto bin = static_cast<std::size_t>(d / dr);
          if (bin < n_bins) ++counts[bin];
        }
      }
  }
  return counts;
}

std::vector<double> normalise(const std::vector<std::uint64_t>& counts, const Traj& t, std::size_t na, std::size_t nb,
                              double r_max) {
  std::size_t frames = t.positions.dim0;
  double v = 0.0;
  for (std::size_t f = 0; f < frames; ++f) v += std::fabs(determinant(mat3_at(t.cells, f)));
  v /= static_cast<double>(frames);
  double dr = r_max / static_cast<double>(counts.size());
  std::vector<double> g(counts.size());
  for (std::size_t k = 0; k < counts.size(); ++k) {
    double lo = static_cast<double>(k) * dr, hi = lo + dr;
    double shell = 4.0 / 3.0 * M_PI * (hi * hi * hi - lo * lo * lo);
    g[k] = static_cast<double>(counts[k]) / (shell * static_cast<double>(nb) / v * static_cast<double>(na) *
                                             static_cast<double>(frames));
  }
  return g;
}

Indices iota(std::size_t lo, std::size_t hi) {
  Indices v(hi - lo);
  std::iota(v.begin(), v.end(), lo);
  return v;
}

TEST(Rdf, RandomPointsGiveOne) {
  Traj t = random_traj(20, 1500, diag(20, 20, 20), 7);
  Indices all = iota(0, 1500);
  auto r = compute_rdf_core(t.positions, t.cells, all, all, 8.0, 40);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->g_r.size(), 40u);
  // Beyond the first few shells each bin holds thousands of pairs: g within a few per cent of 1.
  for (std::size_t k = 5; k < 40; ++k) EXPECT_NEAR(r->g_r[k], 1.0, 0.05) << "bin " << k;
  EXPECT_DOUBLE_EQ(r->r[0], 0.1);
  EXPECT_DOUBLE_EQ(r->r[39], 7.9);
}

struct BruteCase {
  const char* name;
  Mat3 cell;
  double r_max;
  std::size_t n_bins;
  double lo, hi;  // fractional range of the coordinates
  Indices a, b;
};

class RdfBrute : public ::testing::TestWithParam<BruteCase> {};

TEST_P(RdfBrute, MatchesAllPairs) {
  const BruteCase& c = GetParam();
  std::size_t atoms = 300;
  Traj t = random_traj(3, atoms, c.cell, 99, c.lo, c.hi);
  Indices a = c.a.empty() ? iota(0, 200) : c.a;
  Indices b = c.b.empty() ? iota(100, 300) : c.b;
  auto r = compute_rdf_core(t.positions, t.cells, a, b, c.r_max, c.n_bins);
  ASSERT_TRUE(r) << r.error().message;
  std::vector<double> want = normalise(brute_counts(t, a, b, c.r_max, c.n_bins), t, a.size(), b.size(), c.r_max);
  ASSERT_EQ(r->g_r.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(r->g_r[k], want[k], 1e-12 * (1 + want[k])) << "bin " << k;
}

const Mat3 kTriclinic = {{{15, 0, 0}, {4, 14, 0}, {-3, 2, 13}}};

INSTANTIATE_TEST_SUITE_P(
    Cells, RdfBrute,
    ::testing::Values(
        BruteCase{"cubic_many_cells", diag(30, 30, 30), 6.0, 30, 0, 1, {}, {}},
        BruteCase{"orthorhombic", diag(25, 31, 40), 7.5, 25, 0, 1, {}, {}},
        BruteCase{"one_cell_per_axis", diag(12, 12, 12), 9.0, 20, 0, 1, {}, {}},
        BruteCase{"two_cells_per_axis", diag(20, 20, 20), 9.0, 20, 0, 1, {}, {}},
        BruteCase{"mixed_cells_per_axis", diag(10, 24, 50), 8.0, 16, 0, 1, {}, {}},
        BruteCase{"r_max_equals_edge", diag(10, 30, 30), 10.0, 20, 0, 1, {}, {}},
        BruteCase{"r_max_above_shortest_edge", diag(10, 30, 30), 12.0, 24, 0, 1, {}, {}},
        BruteCase{"triclinic", kTriclinic, 6.0, 24, 0, 1, {}, {}},
        BruteCase{"off_diagonal_1e-6", {{{20, 1e-6, 0}, {0, 20, 0}, {0, 0, 20}}}, 5.0, 20, 0, 1, {}, {}},
        BruteCase{"off_diagonal_below_1e-6", {{{20, 9e-7, 0}, {0, 20, 0}, {0, 0, 20}}}, 5.0, 20, 0, 1, {}, {}},
        BruteCase{"outside_the_cell", diag(18, 18, 18), 5.0, 20, -2.5, 3.5, {}, {}},
        BruteCase{"triclinic_outside", kTriclinic, 5.0, 20, -1.5, 2.0, {}, {}},
        BruteCase{"identical_groups", diag(20, 20, 20), 6.0, 12, 0, 1, iota(0, 300), iota(0, 300)},
        BruteCase{"repeats", diag(20, 20, 20), 6.0, 12, 0, 1, Indices{5, 5, 7, 9, 5, 200}, iota(0, 300)},
        BruteCase{"bounded_grid", diag(40, 40, 40), 0.9, 4, 0, 0.1, {}, {}}),
    [](const auto& test_info) {
      std::string n = test_info.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

class RdfShortestImage : public ::testing::TestWithParam<BruteCase> {};

// The rounded image and its 124 neighbours hold the shortest image in every cell below.
// Guards against counting a pair at a longer image than its shortest (the fractional rounding
// in a tilted cell beyond half its narrowest width), or at more than one image.
TEST_P(RdfShortestImage, CountsEachPairOnceAtItsShortestImage) {
  const BruteCase& c = GetParam();
  Traj t = random_traj(2, 240, c.cell, 5, c.lo, c.hi);
  Indices a = c.a.empty() ? iota(0, 160) : c.a;
  Indices b = c.b.empty() ? iota(80, 240) : c.b;
  auto r = compute_rdf_core(t.positions, t.cells, a, b, c.r_max, c.n_bins);
  ASSERT_TRUE(r) << r.error().message;
  std::vector<double> want =
      normalise(brute_counts(t, a, b, c.r_max, c.n_bins, 2), t, a.size(), b.size(), c.r_max);
  ASSERT_EQ(r->g_r.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(r->g_r[k], want[k], 1e-12 * (1 + want[k])) << "bin " << k;
}

// A LAMMPS prism: edge 10, tilts up to half an edge (the largest LAMMPS allows).
const Mat3 kPrism = {{{10, 0, 0}, {5, 10, 0}, {-4, 4.5, 10}}};
// A cube of edge 10 written with a skewed basis: a lattice whose rounded image is often not the
// shortest, even well below half the cube's edge.
const Mat3 kSkewedCube = {{{10, 0, 0}, {10, 10, 0}, {10, 10, 10}}};

INSTANTIATE_TEST_SUITE_P(
    Cells, RdfShortestImage,
    ::testing::Values(BruteCase{"prism_r_max_6", kPrism, 6.0, 30, 0, 1, {}, {}},
                      BruteCase{"prism_r_max_9", kPrism, 9.0, 30, -0.5, 1.5, {}, {}},
                      BruteCase{"prism_below_half_width", kPrism, 3.5, 14, 0, 1, {}, {}},
                      BruteCase{"skewed_cube_r_max_4", kSkewedCube, 4.0, 16, 0, 1, {}, {}},
                      BruteCase{"skewed_cube_r_max_8", kSkewedCube, 8.0, 16, 0, 1, {}, {}},
                      BruteCase{"thin_slab", diag(30, 30, 4), 7.0, 14, 0, 1, {}, {}},
                      BruteCase{"box_beyond_half_edge", diag(12, 14, 13), 9.0, 18, 0, 1, {}, {}},
                      BruteCase{"prism_identical_groups", kPrism, 7.0, 14, 0, 1, iota(0, 240), iota(0, 240)},
                      // So many images within r_max that the frame is searched pair by pair.
                      BruteCase{"tiny_cell_far_cutoff", {{{1.0, 0, 0}, {0.3, 1.2, 0}, {0, 0, 1.1}}}, 40.0, 8, 0, 1,
                                {}, {}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(Rdf, ThreadCountDoesNotChangeTheResult) {
  Traj t = random_traj(12, 800, diag(22, 22, 22), 3);
  Traj tri = random_traj(12, 300, kTriclinic, 4);
  Indices a = iota(0, 400), b = iota(200, 800);
  auto one = build_pool(1), four = build_pool(4), seven = build_pool(7);
  ASSERT_TRUE(one && four && seven);
  for (const Traj* tr : {&t, &tri}) {
    Indices aa = tr == &t ? a : iota(0, 150), bb = tr == &t ? b : iota(100, 300);
    auto r1 = compute_rdf_core(*one, tr->positions, tr->cells, aa, bb, 7.0, 70);
    auto r4 = compute_rdf_core(*four, tr->positions, tr->cells, aa, bb, 7.0, 70);
    auto r7 = compute_rdf_core(*seven, tr->positions, tr->cells, aa, bb, 7.0, 70);
    auto rg = compute_rdf_core(tr->positions, tr->cells, aa, bb, 7.0, 70);
    ASSERT_TRUE(r1 && r4 && r7 && rg);
    EXPECT_EQ(r1->g_r, r4->g_r);
    EXPECT_EQ(r1->g_r, r7->g_r);
    EXPECT_EQ(r1->g_r, rg->g_r);
    EXPECT_EQ(r1->r, rg->r);
  }
}

// Two atoms a given distance apart along x in a 20 Å cube.
Traj two_atoms(double d) {
  Traj t{zeros(1, 2, 3), zeros(1, 3, 3)};
  set_cell(t.cells, 0, diag(20, 20, 20));
  t.positions(0, 0, 0) = 1.0;
  t.positions(0, 1, 0) = 1.0 + d;
  return t;
}

std::size_t nonzero_bins(const RdfResult& r) {
  std::size_t n = 0;
  for (double g : r.g_r) n += g != 0.0;
  return n;
}

// Two frames of many atoms: each frame is split across the workers, and the counts of the
// parts add up to those of one worker, in a box and in a prism beyond half its width.
TEST(Rdf, SplittingAFrameDoesNotChangeTheResult) {
  Traj box = random_traj(2, 6000, diag(40, 38, 41), 8);
  Traj prism = random_traj(2, 3000, {{{22, 0, 0}, {7, 21, 0}, {-5, 6, 20}}}, 9, -0.3, 1.3);
  auto one = build_pool(1), eight = build_pool(8);
  ASSERT_TRUE(one && eight);
  for (const Traj* tr : {&box, &prism}) {
    const std::size_t n = tr->positions.dim1;
    Indices a = iota(0, 2 * n / 3), b = iota(n / 3, n);
    double r_max = tr == &box ? 6.0 : 12.0;
    auto r1 = compute_rdf_core(*one, tr->positions, tr->cells, a, b, r_max, 60);
    auto r8 = compute_rdf_core(*eight, tr->positions, tr->cells, a, b, r_max, 60);
    ASSERT_TRUE(r1 && r8);
    EXPECT_EQ(r1->g_r, r8->g_r);
  }
}

TEST(Rdf, PairExactlyAtRMaxIsNotCounted) {
  Traj t = two_atoms(4.0);
  Indices a{0}, b{1};
  auto at = compute_rdf_core(t.positions, t.cells, a, b, 4.0, 8);
  ASSERT_TRUE(at);
  EXPECT_EQ(nonzero_bins(*at), 0u);
  auto above = compute_rdf_core(t.positions, t.cells, a, b, 4.0000001, 8);
  ASSERT_TRUE(above);
  EXPECT_GT(above->g_r[7], 0.0);
}

TEST(Rdf, IdenticalGroupsCountEveryPairTwiceAndNoSelfPairs) {
  Traj t = two_atoms(1.2);
  Indices ab{0, 1};
  auto r = compute_rdf_core(t.positions, t.cells, ab, ab, 5.0, 10);
  ASSERT_TRUE(r);
  // Bin 2 is [1.0, 1.5): two ordered pairs, normalised with |A| · |B| = 4.
  double expected = (1.5 * 1.5 * 1.5 - 1.0) * 4.1887902047863905 * (2.0 / 8000.0) * 2.0 * 1.0;
  EXPECT_DOUBLE_EQ(r->g_r[2], 2.0 / expected);
  EXPECT_EQ(r->g_r[0], 0.0);  // no pair of an atom with itself
  EXPECT_EQ(nonzero_bins(*r), 1u);
}

TEST(Rdf, MinimumImageAcrossTheBoundary) {
  // 19 Å apart in a 20 Å box is 1 Å by the nearest image; also for the pair-by-pair search.
  Traj t = two_atoms(19.0);
  Indices a{0}, b{1};
  for (double r_max : {5.0, 25.0}) {
    auto r = compute_rdf_core(t.positions, t.cells, a, b, r_max, 10);
    ASSERT_TRUE(r);
    std::size_t bin = static_cast<std::size_t>(1.0 / (r_max / 10));
    EXPECT_GT(r->g_r[bin], 0.0) << r_max;
    EXPECT_EQ(nonzero_bins(*r), 1u);
  }
}

TEST(Rdf, EmptyInputsGiveZerosWithBinCentres) {
  Traj t = random_traj(2, 10, diag(10, 10, 10), 1);
  Indices all = iota(0, 10), none;
  auto no_bins = compute_rdf_core(t.positions, t.cells, all, all, 5.0, 0);
  ASSERT_TRUE(no_bins);
  EXPECT_TRUE(no_bins->r.empty() && no_bins->g_r.empty());

  Array3 no_frames = zeros(0, 10, 3), no_cells = zeros(0, 3, 3);
  auto empty_traj = compute_rdf_core(no_frames, no_cells, Indices{}, Indices{}, 5.0, 5);
  ASSERT_TRUE(empty_traj);
  EXPECT_EQ(empty_traj->g_r, std::vector<double>(5, 0.0));
  EXPECT_EQ(empty_traj->r, (std::vector<double>{0.5, 1.5, 2.5, 3.5, 4.5}));

  for (auto [a, b] : {std::pair{all, none}, std::pair{none, all}}) {
    auto r = compute_rdf_core(t.positions, t.cells, a, b, 5.0, 5);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->g_r, std::vector<double>(5, 0.0));
  }
  Traj flat = t;
  std::fill(flat.cells.values.begin(), flat.cells.values.end(), 0.0);
  auto zero_volume = compute_rdf_core(flat.positions, flat.cells, all, all, 5.0, 5);
  ASSERT_TRUE(zero_volume);
  EXPECT_EQ(zero_volume->g_r, std::vector<double>(5, 0.0));
}

TEST(Rdf, RefusesBadArguments) {
  Traj t = random_traj(2, 10, diag(10, 10, 10), 1);
  Indices all = iota(0, 10);
  struct Case {
    double r_max;
    Indices a, b;
    std::string message;
  };
  const Case cases[] = {
      {0.0, all, all, "r_max must be positive, got 0"},
      {-1.0, all, all, "r_max must be positive, got -1"},
      {std::numeric_limits<double>::quiet_NaN(), all, all, "r_max must be positive, got nan"},
      {5.0, Indices{0, 10}, all, "Index 10 is out of bounds for system with 10 atoms"},
      {5.0, all, Indices{3, 11, 12}, "Index 11 is out of bounds for system with 10 atoms"},
  };
  for (const Case& c : cases) {
    auto r = compute_rdf_core(t.positions, t.cells, c.a, c.b, c.r_max, 5);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
  Array3 short_cells = zeros(1, 3, 3);
  auto r = compute_rdf_core(t.positions, short_cells, all, all, 5.0, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Cells are given for 1 frames, positions for 2");
}

// Inputs that have no sensible pair distances end in a result, never in a hang or a crash: a
// non-finite position is near nothing, a singular or non-finite cell counts nothing, a cut-off
// far beyond the cell is searched pair by pair.
struct DegenerateCase {
  const char* name;
  Mat3 cell;
  double nan_x;  // replaces atom 0's x
  double r_max;
  bool counts;  // whether any pair is counted
};

class RdfDegenerate : public ::testing::TestWithParam<DegenerateCase> {};

TEST_P(RdfDegenerate, EndsWithAResult) {
  const DegenerateCase& c = GetParam();
  Traj t = random_traj(2, 60, diag(9, 9, 9), 17);
  for (std::size_t f = 0; f < 2; ++f) {
    set_cell(t.cells, f, c.cell);
    t.positions(f, 0, 0) = c.nan_x;
  }
  Indices all = iota(0, 60);
  auto r = compute_rdf_core(t.positions, t.cells, all, all, c.r_max, 16);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(nonzero_bins(*r) > 0, c.counts);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, RdfDegenerate,
    ::testing::Values(DegenerateCase{"nan_position", {{{9, 0, 0}, {2, 9, 0}, {1, 1, 9}}}, NAN, 4.0, true},
                      DegenerateCase{"infinite_position", diag(9, 9, 9), INFINITY, 4.0, true},
                      DegenerateCase{"singular_cell", {{{9, 0, 0}, {9, 0, 0}, {0, 0, 9}}}, 1.0, 4.0, false},
                      DegenerateCase{"zero_cell", Mat3{}, 1.0, 4.0, false},
                      DegenerateCase{"nan_cell", {{{9, 0, 0}, {0, NAN, 0}, {0, 0, 9}}}, 1.0, 4.0, false},
                      DegenerateCase{"far_r_max", {{{9, 0, 0}, {2, 9, 0}, {1, 1, 9}}}, 1.0, 1e5, true},
                      DegenerateCase{"flat_cell_far_cutoff", {{{9, 0, 0}, {0, 9, 0}, {0, 0, 1e-6}}}, 1.0, 5.0, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Rdf, TinyRMaxStaysWithinABoundedGrid) {
  // 1e-9 Å would ask for 10^10 cells per axis; the grid is bounded and the close pair still found.
  Traj t = two_atoms(0.0);
  t.positions(0, 0, 0) = 0.0;
  t.positions(0, 1, 0) = 0.65e-9;
  Indices a{0}, b{1};
  auto r = compute_rdf_core(t.positions, t.cells, a, b, 1e-9, 10);
  ASSERT_TRUE(r);
  EXPECT_GT(r->g_r[6], 0.0);
  EXPECT_EQ(nonzero_bins(*r), 1u);
}

TEST(Rdf, MatchesMDAnalysisInterRDF) {
  // 40 atoms, 5 frames, cube of edge 12 + 0.5 f, made and analysed by
  // tests/data/make_analysis_reference.py with MDAnalysis 2.11:
  // InterRDF(atoms 0-19, atoms 20-39, nbins=10, range=(0, 5)). MDAnalysis holds float32
  // coordinates, so the same rounding is applied here.
  Traj t{zeros(5, 40, 3), zeros(5, 3, 3)};
  Lcg rng{12345};
  for (std::size_t f = 0; f < 5; ++f) {
    double edge = 12.0 + 0.5 * static_cast<double>(f);
    set_cell(t.cells, f, diag(edge, edge, edge));
    for (std::size_t i = 0; i < 40; ++i)
      for (int a = 0; a < 3; ++a) t.positions(f, i, a) = static_cast<float>(rng.uniform() * edge);
  }
  const std::vector<double> mda_g = {2.1166015881791163, 0.9071149663624783, 0.5570004179418727, 0.9724926215958103,
                                     1.3879354676584368, 0.8605962501387615, 0.9333046373073268, 0.9643687709455145,
                                     1.1314552268607256, 0.9294302176875087};
  const std::vector<double> mda_bins = {0.25, 0.75, 1.25, 1.75, 2.25, 2.75, 3.25, 3.75, 4.25, 4.75};
  auto r = compute_rdf_core(t.positions, t.cells, iota(0, 20), iota(20, 40), 5.0, 10);
  ASSERT_TRUE(r);
  for (std::size_t k = 0; k < 10; ++k) {
    EXPECT_NEAR(r->g_r[k], mda_g[k], 1e-9 * mda_g[k]) << "bin " << k;
    EXPECT_DOUBLE_EQ(r->r[k], mda_bins[k]);
  }
}

}  // namespace
}  // namespace hlcy::rdf
