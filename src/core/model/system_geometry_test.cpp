/*
 * Checks the geometry queries of a system against direct reference computations: minimum-image
 * distances, neighbour lists, angles, dihedrals, masses and density. Small hand-placed systems pin
 * exact values and edge cases such as ties, strict cutoffs, NaN and empty input. Parameterised
 * suites build random systems and require the grid search to return the same pairs, in the same
 * order and with bit-identical distances, as the all-pairs search. Further tests vary the worker
 * count, zero cells, non-finite and huge coordinates to check the grid's fallback.
 */
#include "core/model/system_geometry.hpp"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "core/model/system.hpp"
#include "platform/parallel/pool.hpp"

namespace hlcy {
namespace {

// Orthorhombic cell with every edge equal to l, rows along the Cartesian axes.
Mat3 cube(double l) { return {{{l, 0, 0}, {0, l, 0}, {0, 0, l}}}; }

// Ids follow insertion order, since each atom takes the current atom count as its id.
System with_atoms(const Mat3& cell, const std::vector<std::pair<const char*, Vec3>>& atoms) {
  System s = System::new_system(cell);
  for (const auto& [el, p] : atoms) {
    Atom a;
    a.id = s.atoms.size();
    a.element = el;
    a.position = p;
    s.atoms.push_back(a);
  }
  return s;
}

// Uniform random atoms in fractional coordinates [lo, hi) of the cell.
System random_system(const Mat3& cell, std::size_t n, double lo, double hi, unsigned seed) {
  // A fixed seed makes each random system reproducible from run to run.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  System s = System::new_system(cell);
  Atom carbon;
  carbon.element = std::string(1, 'C');
  s.atoms.assign(n, carbon);
  for (std::size_t i = 0; i < n; ++i) {
    s.atoms[i].id = i;
    // Draws are fractional, so a range outside [0, 1) puts atoms in neighbouring images of the
    // cell.
    s.atoms[i].position = s.to_cartesian({u(rng), u(rng), u(rng)});
  }
  return s;
}

TEST(Distances, TwoAtomsAcrossTheBoundary) {
  System s = with_atoms(cube(10), {{"C", {0.5, 0, 0}}, {"C", {9.5, 0, 0}}});
  // Without the minimum image the difference of 0.5 and 9.5 is plainly 9 Å in both directions.
  EXPECT_EQ(s.get_all_distances(false), (std::vector<double>{0.0, 9.0, 9.0, 0.0}));
  std::vector<double> d = s.get_all_distances(true);
  // -9 · 0.1 rounds to -0.9000000000000000222, so the image is 10 · 0.0999999999999999778.
  EXPECT_EQ(d, (std::vector<double>{0.0, 0.9999999999999998, 0.9999999999999998, 0.0}));
  // With an edge of 8 Å every step is exact.
  System exact = with_atoms(cube(8), {{"C", {0.5, 0, 0}}, {"C", {7.5, 0, 0}}});
  EXPECT_EQ(exact.get_all_distances(true), (std::vector<double>{0.0, 1.0, 1.0, 0.0}));
}

TEST(Distances, HalfACellApartEitherOrder) {
  System s = with_atoms(cube(10), {{"C", {0, 0, 0}}, {"C", {5, 0, 0}}});
  // A difference of ±5 Å is ±0.5 of a cell and rounds away from zero to ∓1 cell, leaving 5 Å
  // whichever atom comes first.
  EXPECT_EQ(s.get_all_distances(true), (std::vector<double>{0.0, 5.0, 5.0, 0.0}));
  EXPECT_EQ(s.get_neighbor_list(5.5), (std::vector<NeighborPair>{{0, 1, 5.0}}));
}

TEST(Distances, TiesRoundAwayFromZero) {
  // Fractional differences of exactly ±1.5 and ±2.5 cells round to ±2 and ±3.
  System s = with_atoms(cube(8), {{"C", {0, 0, 0}}, {"C", {12, 0, 0}}, {"C", {-20, 0, 0}}});
  // Differences 0−12 = −12 (−1.5 cells → −2 → 4 Å) and 0−(−20) = 20 (2.5 cells → 3 → −4 Å);
  // 12−(−20) = 32 is exactly 4 cells, hence 0.
  std::vector<double> d = s.get_all_distances(true);
  EXPECT_EQ(d[1], 4.0);
  EXPECT_EQ(d[2], 4.0);
  EXPECT_EQ(d[5], 0.0);
  EXPECT_EQ(d[3], d[1]);
  // The coincident images of atoms 1 and 2 stay in the list, because 0 is below the cutoff.
  EXPECT_EQ(s.get_neighbor_list(4.5), (std::vector<NeighborPair>{{0, 1, 4.0}, {0, 2, 4.0}, {1, 2, 0.0}}));
}

TEST(Distances, EmptySystemGivesAnEmptyMatrix) {
  EXPECT_TRUE(System::new_system(cube(10)).get_all_distances(true).empty());
}

TEST(Distances, MatchTheNearestImageReferenceAndAreBitwiseSymmetric) {
  // Fractional range −1.5 to 2.5 makes many differences span several cells of a strongly tilted
  // lattice.
  Mat3 tilted{{{11.0, 0.0, 0.0}, {4.5, 9.0, 0.0}, {-3.0, 2.5, 8.0}}};
  System s = random_system(tilted, 300, -1.5, 2.5, 11);
  const std::size_t n = s.atoms.size();
  for (bool mic : {false, true}) {
    std::vector<double> d = s.get_all_distances(mic);
    ASSERT_EQ(d.size(), n * n);
    for (std::size_t a = 0; a < n; ++a) {
      EXPECT_EQ(d[a * n + a], 0.0);
      for (std::size_t i = 0; i < n; ++i) {
        // Requires exact symmetry, not just agreement within a tolerance.
        ASSERT_EQ(d[a * n + i], d[i * n + a]) << a << " " << i;  // bit for bit
        if (i == a) continue;
        Vec3 diff = s.atoms[a].position - s.atoms[i].position;
        if (mic) diff = nearest_image(diff, s.cell, s.inv_cell);
        // Exact equality with nearest_image plus norm holds only while the scalar loop keeps the
        // same products and sums.
        ASSERT_EQ(d[a * n + i], norm(diff)) << a << " " << i;
      }
    }
  }
}

TEST(NeighborList, TwoAtomsAcrossTheBoundary) {
  System s = with_atoms(cube(8), {{"C", {0.5, 0, 0}}, {"C", {7.5, 0, 0}}});
  // In an 8 Å cube, −7 Å is −0.875 of a cell and rounds to −1, so the image is exactly 1 Å.
  EXPECT_EQ(s.get_neighbor_list(1.5), (std::vector<NeighborPair>{{0, 1, 1.0}}));
  EXPECT_TRUE(s.get_neighbor_list(1.0).empty());  // strict
  // The cutoff is squared, so a negative cutoff acts as its magnitude.
  EXPECT_EQ(s.get_neighbor_list(-1.5), (std::vector<NeighborPair>{{0, 1, 1.0}}));
  // In a 10 Å cube the same pair is 0.9999999999999998 Å apart by the nearest-image arithmetic.
  System ten = with_atoms(cube(10), {{"C", {0.5, 0, 0}}, {"C", {9.5, 0, 0}}});
  EXPECT_EQ(ten.get_neighbor_list(1.0), (std::vector<NeighborPair>{{0, 1, 0.9999999999999998}}));
  // A pair exactly at the cutoff is dropped.
  EXPECT_TRUE(ten.get_neighbor_list(0.9999999999999998).empty());
  // Every comparison with a NaN squared cutoff is false, so no pair passes.
  EXPECT_TRUE(s.get_neighbor_list(NAN).empty());
  EXPECT_TRUE(System::new_system(cube(10)).get_neighbor_list(3.0).empty());
}

struct GridCase {
  const char* label;
  Mat3 cell;
  std::size_t atoms;
  double lo, hi;  // fractional range of the positions
  double cutoff;
  // Whether neighbor_grid_shape is expected to give a grid rather than fall back to all pairs.
  bool grid_expected;
};

std::ostream& operator<<(std::ostream& os, const GridCase& c) { return os << c.label; }

class CellListMatchesAllPairs : public ::testing::TestWithParam<GridCase> {};

TEST_P(CellListMatchesAllPairs, SamePairsOrderAndDistances) {
  const GridCase& c = GetParam();
  System s = random_system(c.cell, c.atoms, c.lo, c.hi, 1234);
  auto shape = neighbor_grid_shape(s, c.cutoff);
  EXPECT_EQ(shape.has_value(), c.grid_expected);
  std::vector<NeighborPair> reference = neighbor_list_all_pairs(s, c.cutoff);
  std::vector<NeighborPair> cells = neighbor_list_cells(s, c.cutoff);
  ASSERT_EQ(cells.size(), reference.size());
  for (std::size_t k = 0; k < reference.size(); ++k) {
    // Compares pair by pair so that a failure reports the first differing pair rather than a
    // whole-vector dump.
    ASSERT_EQ(cells[k], reference[k]) << "pair " << k << ": (" << cells[k].i << ", " << cells[k].j << ") vs ("
                                      << reference[k].i << ", " << reference[k].j << ")";
  }
  // The public query picks its search by atom count; both choices must give the reference.
  EXPECT_EQ(s.get_neighbor_list(c.cutoff), reference);
  // The reference itself: sorted, i < j, and every pair within the cutoff.
  for (std::size_t k = 0; k < reference.size(); ++k) {
    EXPECT_LT(reference[k].i, reference[k].j);
    EXPECT_LT(reference[k].distance, std::fabs(c.cutoff));
    if (k > 0) {
      EXPECT_TRUE(reference[k - 1].i < reference[k].i ||
                  (reference[k - 1].i == reference[k].i && reference[k - 1].j < reference[k].j));
    }
  }
  // Keeps each case from passing vacuously on an empty list.
  EXPECT_FALSE(reference.empty());
}

const Mat3 kTilted{{{30.0, 0.0, 0.0}, {12.0, 26.0, 0.0}, {-9.0, 7.0, 24.0}}};
// Rows far from orthogonal: the rounded image is often not the shortest one here.
const Mat3 kSkewed{{{20.0, 0.0, 0.0}, {18.0, 6.0, 0.0}, {15.0, 4.0, 5.0}}};
// Lattice vectors not in lower-triangular orientation.
const Mat3 kRotated{{{20.0, 5.0, -3.0}, {-4.0, 22.0, 2.0}, {1.0, -2.0, 25.0}}};

// Most cases use at least 1500 atoms, so get_neighbor_list takes the grid path; the case with a
// cutoff beyond the 10 Å cell is expected to fall back. A single short axis still keeps the grid,
// since the fallback needs every axis short.
INSTANTIATE_TEST_SUITE_P(
    Cells, CellListMatchesAllPairs,
    ::testing::Values(
        GridCase{"cube wrapped atoms", cube(30), 3000, 0.0, 1.0, 3.0, true},
        GridCase{"cube atoms outside the cell", cube(30), 3000, -2.5, 3.5, 3.0, true},
        GridCase{"tilted cell", kTilted, 3000, -1.0, 2.0, 3.5, true},
        GridCase{"skewed cell", kSkewed, 2500, -1.0, 2.0, 1.2, true},
        GridCase{"rotated cell", kRotated, 2500, 0.0, 1.0, 2.5, true},
        GridCase{"negative cutoff", kTilted, 2000, 0.0, 1.0, -3.0, true},
        GridCase{"cutoff near half the cell: short axes", cube(12), 1600, 0.0, 1.0, 4.5, true},
        GridCase{"one short axis", Mat3{{{40, 0, 0}, {0, 40, 0}, {0, 0, 7}}}, 2000, 0.0, 1.0, 3.0, true},
        GridCase{"cutoff beyond the cell", cube(10), 300, 0.0, 1.0, 25.0, false},
        GridCase{"tiny cutoff", cube(20), 4000, 0.0, 1.0, 0.3, true},
        // Enough atoms for the search to split into several tasks and the sort into several runs.
        GridCase{"many atoms in a cube", cube(50), 20000, 0.0, 1.0, 3.0, true},
        GridCase{"many atoms outside a tilted cell", Mat3{{{45.0, 0.0, 0.0}, {18.0, 39.0, 0.0}, {-13.5, 10.5, 36.0}}},
                 15000, -1.0, 2.0, 3.0, true}),
    [](const ::testing::TestParamInfo<GridCase>& param) {
      // Test names may hold only letters, digits and underscores, so every other label character
      // becomes an underscore.
      std::string s;
      for (char ch : std::string(param.param.label)) s += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return s;
    });

TEST(NeighborList, AtomsOnBinBoundariesAndExactlyAtTheCutoff) {
  // A lattice of spacing 1.5 in a 30 Å cube: many pairs lie exactly at the cutoff 3.0 and atoms
  // sit on the bin faces.
  System s = System::new_system(cube(30));
  // A 20×20×5 lattice gives 2000 atoms; odd x columns are shifted one full cell along z, so their
  // images coincide with the unshifted ones.
  for (int x = 0; x < 20; ++x)
    for (int y = 0; y < 20; ++y)
      for (int z = 0; z < 5; ++z) {
        Atom a;
        a.id = s.atoms.size();
        a.position = {1.5 * x, 1.5 * y, 1.5 * z + (x % 2 == 0 ? 0.0 : 30.0)};
        s.atoms.push_back(a);
      }
  ASSERT_TRUE(neighbor_grid_shape(s, 3.0));
  EXPECT_EQ(neighbor_list_cells(s, 3.0), neighbor_list_all_pairs(s, 3.0));
  // A cutoff just above 3.0 takes in the pairs lying exactly 3 Å apart that the 3.0 cutoff drops.
  EXPECT_EQ(neighbor_list_cells(s, 3.0000001), neighbor_list_all_pairs(s, 3.0000001));
}

// The grid search splits its work by cells and sorts its pairs afterwards: the list must not
// depend on how many workers ran it, with a cell or without one.
TEST(NeighborList, SameListOnEveryPoolSize) {
  // 12000 atoms exceed kRunAtoms and kGridTaskAtoms several times, so the pairs come from several
  // tasks and are sorted in several runs.
  System tilted = random_system(Mat3{{{40.0, 0.0, 0.0}, {15.0, 35.0, 0.0}, {-10.0, 8.0, 30.0}}}, 12000, -0.5, 1.5, 3);
  System free = random_system(cube(45), 12000, 0.0, 1.0, 4);
  // An all-zero cell makes the system non-periodic; its inverse is recomputed to match.
  free.cell = Mat3{};
  free.inv_cell = inverse(free.cell);
  for (const System* s : {&tilted, &free}) {
    ASSERT_TRUE(neighbor_grid_shape(*s, 2.5));
    const std::vector<NeighborPair> want = neighbor_list_all_pairs(*s, 2.5);
    // Enough pairs that a different split of the work would show in the order if the sort depended
    // on it.
    ASSERT_GT(want.size(), 10000u);
    for (std::size_t threads : {1, 3, 8}) {
      auto pool = build_pool(threads);
      ASSERT_TRUE(pool);
      // The override is held for this loop iteration, so the query below runs with the given
      // number of workers.
      PoolOverride use(*pool);
      EXPECT_EQ(s->get_neighbor_list(2.5), want) << threads << " workers";
    }
  }
}

TEST(NeighborList, NonFiniteInputsFallBackToAllPairs) {
  System s = random_system(cube(30), 2000, 0.0, 1.0, 5);
  // A single non-finite coordinate is enough to make make_grid return nullopt.
  s.atoms[7].position[1] = NAN;
  EXPECT_FALSE(neighbor_grid_shape(s, 3.0));
  EXPECT_EQ(neighbor_list_cells(s, 3.0), neighbor_list_all_pairs(s, 3.0));
}

// A system made without a cell (all zeros, as from a non-periodic ASE Atoms) is not periodic:
// the minimum image is the plain difference, and the neighbours are the plain ones. Guards
// against NaN distances and an empty neighbour list from the zero cell's non-finite inverse.
class ZeroCell : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ZeroCell, QueriesAreThoseOfFreeAtoms) {
  const std::size_t n = GetParam();
  // Spread over a 30 Å box, but with no cell: nothing is periodic.
  System free = random_system(cube(30), n, -0.2, 1.2, 21);
  free.cell = Mat3{};
  free.inv_cell = inverse(free.cell);
  EXPECT_EQ(free.get_all_distances(true), free.get_all_distances(false));
  // Indices stay below 8, which both sizes cover.
  std::vector<IndexTriple> tri{{0, 1, 2}, {3, 4, 5}};
  std::vector<IndexQuadruple> quad{{0, 1, 2, 3}, {4, 5, 6, 7}};
  EXPECT_EQ(free.get_angles(tri, true), free.get_angles(tri, false));
  EXPECT_EQ(free.get_dihedrals(quad, true), free.get_dihedrals(quad, false));
  // Brute-force reference from plain differences; exact equality shows that no image arithmetic
  // with the non-finite inverse takes part.
  std::vector<NeighborPair> want;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      double d = norm(free.atoms[i].position - free.atoms[j].position);
      if (d < 3.0) want.push_back({i, j, d});
    }
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(free.get_neighbor_list(3.0), want);
  EXPECT_EQ(neighbor_list_cells(free, 3.0), want);
}

// Below and above the size at which the neighbour list uses the grid.
INSTANTIATE_TEST_SUITE_P(Sizes, ZeroCell, ::testing::Values(std::size_t{40}, std::size_t{2500}));

TEST(NeighborList, HugeCoordinatesFallBack) {
  System s = random_system(cube(30), 2000, 0.0, 1.0, 9);
  // At 1e15 Å the rounding slack of a wrapped coordinate exceeds the grid's margins, so the grid
  // is refused.
  s.atoms[0].position[0] = 1e15;
  EXPECT_FALSE(neighbor_grid_shape(s, 3.0));
  EXPECT_EQ(neighbor_list_cells(s, 3.0), neighbor_list_all_pairs(s, 3.0));
}

TEST(Angles, RightAndStraight) {
  System s = with_atoms(cube(10), {{"C", {1, 0, 0}}, {"C", {0, 0, 0}}, {"C", {0, 1, 0}}, {"C", {-1, 0, 0}}});
  // In {1, 1, 2} the vertex coincides with an end, so u is zero and the cosine is 0/0.
  std::vector<IndexTriple> t{{0, 1, 2}, {0, 1, 3}, {1, 1, 2}};
  std::vector<double> a = s.get_angles(t, false);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0], 90.0);
  EXPECT_EQ(a[1], 180.0);
  EXPECT_TRUE(std::isnan(a[2]));  // vertex coincides with an end
  EXPECT_TRUE(s.get_angles({}, true).empty());
}

TEST(Angles, MinimumImageAcrossTheBoundary) {
  // Without the minimum image, u = (9, 0, 0) and v = (0, 1, 0) are also perpendicular, so both
  // modes give 90°.
  System s = with_atoms(cube(10), {{"C", {9.5, 0, 0}}, {"C", {0.5, 0, 0}}, {"C", {0.5, 1, 0}}});
  std::vector<IndexTriple> t{{0, 1, 2}};
  EXPECT_NEAR(s.get_angles(t, true)[0], 90.0, 1e-12);
  EXPECT_NEAR(s.get_angles(t, false)[0], 90.0, 1e-12);
  // With the minimum image, u = (9, 0.5, 0) becomes (−1, 0.5, 0) against v = (1, 0, 0), about
  // 153°; the plain vectors would give about 3°.
  System far = with_atoms(cube(10), {{"C", {9.5, 0.5, 0}}, {"C", {0.5, 0, 0}}, {"C", {1.5, 0, 0}}});
  EXPECT_GT(far.get_angles(t, true)[0], 150.0);
}

TEST(Angles, IndexOutOfRangeIsAnInternalFailure) {
  System s = with_atoms(cube(10), {{"C", {1, 0, 0}}, {"C", {0, 0, 0}}, {"C", {0, 1, 0}}});
  // Index 3 is not below the 3 atoms; indices are checked before the parallel loop starts.
  std::vector<IndexTriple> t{{0, 1, 2}, {0, 1, 3}};
  EXPECT_THROW(s.get_angles(t, false), InternalFailure);
  std::vector<IndexQuadruple> q{{0, 1, 2, 3}};
  EXPECT_THROW(s.get_dihedrals(q, false), InternalFailure);
}

TEST(Dihedrals, SignsOfTheExamples) {
  struct Case {
    Vec3 last;
    double expected;
  };
  // For {0, 1, 1}: b1 = (−1, 0, 0), b2 = (0, 0, 1), b3 = (0, 1, 0), so c1 = (0, 1, 0) and c2 =
  // (−1, 0, 0); x = 0 and y = −1, and atan2 gives −90°.
  for (Case c : {Case{{0, 1, 1}, -90.0}, Case{{0, -1, 1}, 90.0}, Case{{1, 0, 1}, 0.0}, Case{{-1, 0, 1}, 180.0}}) {
    System s = with_atoms(cube(10), {{"C", {1, 0, 0}}, {"C", {0, 0, 0}}, {"C", {0, 0, 1}}, {"C", c.last}});
    std::vector<IndexQuadruple> q{{0, 1, 2, 3}};
    EXPECT_NEAR(s.get_dihedrals(q, false)[0], c.expected, 1e-12) << c.last[0] << "," << c.last[1];
    EXPECT_NEAR(s.get_dihedrals(q, true)[0], c.expected, 1e-12);
  }
  // Atoms 1 and 2 coincide, so b2 is zero and y is 0/0.
  System same = with_atoms(cube(10), {{"C", {1, 0, 0}}, {"C", {0, 0, 0}}, {"C", {0, 0, 0}}, {"C", {0, 1, 1}}});
  std::vector<IndexQuadruple> q{{0, 1, 2, 3}};
  EXPECT_TRUE(std::isnan(same.get_dihedrals(q, false)[0]));
}

TEST(Mass, WaterMassAndDensity) {
  System s = with_atoms(cube(10), {{"H", {0, 0, 0}}, {"H", {1, 0, 0}}, {"O", {0, 1, 0}}});
  EXPECT_NEAR(s.get_total_mass(), 18.015, 1e-12);
  // 0.602214076 converts g/mol per Å³ to g/cm³: Avogadro's number times 1e-24 cm³ per Å³.
  EXPECT_NEAR(s.get_density(), 18.015 / (1000 * 0.602214076), 1e-15);
  EXPECT_EQ(s.get_volume(), 1000.0);
}

TEST(Mass, EmptyAndDegenerate) {
  System empty = System::new_system(cube(10));
  EXPECT_EQ(empty.get_total_mass(), 0.0);
  EXPECT_EQ(empty.get_center_of_mass(), (Vec3{0, 0, 0}));
  EXPECT_EQ(empty.get_density(), 0.0);
  // A zero cell has volume 0, below the 1e-9 Å³ threshold.
  System flat = with_atoms(Mat3{}, {{"C", {0, 0, 0}}});
  EXPECT_EQ(flat.get_density(), 0.0);
  // The third row is the sum of the first two, so the determinant is zero.
  System tilted_flat = with_atoms(Mat3{{{1, 0, 0}, {0, 1, 0}, {1, 1, 0}}}, {{"C", {0, 0, 0}}});
  EXPECT_EQ(tilted_flat.get_density(), 0.0);
}

TEST(Mass, ElementCaseAndPlaceholders) {
  // All three spellings take the same table mass.
  System s = with_atoms(cube(10), {{"cl", {0, 0, 0}}, {"Cl", {0, 0, 0}}, {"CL", {0, 0, 0}}});
  EXPECT_NEAR(s.get_total_mass(), 3 * 35.45, 1e-12);
  // Names not in the element table weigh 0, so the total mass is not positive and the centre of
  // mass falls back to the origin.
  System r = with_atoms(cube(10), {{"R", {1, 2, 3}}, {"", {4, 5, 6}}});
  EXPECT_EQ(r.get_total_mass(), 0.0);
  EXPECT_EQ(r.get_center_of_mass(), (Vec3{0, 0, 0}));
}

TEST(Mass, CenterOfMassUsesStoredPositions) {
  System s = with_atoms(cube(10), {{"C", {0.5, 0, 0}}, {"C", {9.5, 0, 0}}});
  // The plain mean of 0.5 and 9.5 is 5, not the boundary image near 0 that wrapping would give.
  EXPECT_EQ(s.get_center_of_mass(), (Vec3{5.0, 0.0, 0.0}));
}

TEST(Mass, ParallelSumsMatchASequentialSum) {
  // The parallel sums add in a different order from the loop below, so they are compared within a
  // relative tolerance.
  System s = random_system(kTilted, 20000, 0.0, 1.0, 3);
  const char* els[] = {"C", "H", "O", "N", "Cl"};
  for (std::size_t i = 0; i < s.atoms.size(); ++i) s.atoms[i].element = els[i % 5];
  double m = 0, mx = 0;
  for (const Atom& a : s.atoms) {
    m += mass_of(a.element);
    mx += mass_of(a.element) * a.position[0];
  }
  EXPECT_NEAR(s.get_total_mass(), m, 1e-9 * m);
  EXPECT_NEAR(s.get_center_of_mass()[0], mx / m, 1e-9);
  EXPECT_NEAR(s.get_volume(), std::fabs(determinant(kTilted)), 1e-9);
}

}  // namespace
}  // namespace hlcy
