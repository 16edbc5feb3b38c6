// The constraints one by one, and the repulsion pair search: cell grid against all pairs.
#include "ostrel/src/forcefield.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "ostrel/tests/test_molecules.hpp"

namespace ostrel {
namespace {

using PairSet = std::set<std::pair<std::size_t, std::size_t>>;

Graph graph_of(const testing::TestMolecule& m) {
  std::vector<std::uint32_t> z;
  for (const auto& a : m.atoms) z.push_back(a.z);
  std::vector<Bond> bonds;
  for (const auto& b : m.bonds) bonds.push_back({b.a, b.b, b.order});
  return build_graph(std::move(z), std::move(bonds));
}

std::vector<Vec3> positions_of(const testing::TestMolecule& m) {
  std::vector<Vec3> p;
  for (const auto& a : m.atoms) p.push_back(a.pos);
  return p;
}

// A dense, bonded cloud: a chain of `n` atoms folded into a box so that many non-bonded pairs fall
// inside the repulsion range, with cell boundaries crossed in every direction.
testing::TestMolecule crowded_chain(std::size_t n, double box) {
  testing::TestMolecule m;
  for (std::size_t i = 0; i < n; ++i) {
    m.add(6, {box * testing::weyl(i + 1, 0.618034), box * testing::weyl(i + 1, 0.7548777),
              box * testing::weyl(i + 1, 0.5698403)});
    if (i > 0) m.bond(i - 1, i);
  }
  return m;
}

PairSet all_pairs_reference(const Graph& g, const std::vector<Vec3>& pos) {
  PairSet out;
  for (std::size_t a = 0; a < pos.size(); ++a)
    for (std::size_t b = a + 1; b < pos.size(); ++b)
      if (in_repulsion_window(norm2(pos[a] - pos[b])) && repulsion_applies(g, a, b)) out.insert({a, b});
  return out;
}

// The repulsion's pairs from 100 atoms on (the cell grid) against the double loop: each pair once
// and the same set.
void expect_all_pairs(const testing::TestMolecule& m, const char* what) {
  Graph g = graph_of(m);
  std::vector<Vec3> pos = positions_of(m);
  ASSERT_GE(g.size(), kGridThreshold);
  auto visited = repulsion_pairs(g, pos);
  for (const auto& [a, b] : visited) ASSERT_LT(a, b) << what;
  PairSet got(visited.begin(), visited.end());
  EXPECT_EQ(got.size(), visited.size()) << what << ": a pair visited twice";
  PairSet reference = all_pairs_reference(g, pos);
  EXPECT_FALSE(reference.empty()) << what;
  EXPECT_EQ(got, reference) << what;
}

TEST(RepulsionPairs, CellGridFindsEveryPairOfTheDoubleLoop) {
  for (double box : {2.0, 3.0, 4.0, 6.5}) {
    SCOPED_TRACE(box);
    expect_all_pairs(crowded_chain(150, box), "crowded chain");
  }
}

// A big random molecule: a chain through a random cloud at about liquid density, with random
// cross-links; and a long random walk, whose bounding box holds far more cells than atoms.
TEST(RepulsionPairs, CellGridFindsEveryPairOfABigRandomMolecule) {
  std::mt19937_64 rng(20261215);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  {
    testing::TestMolecule m;
    const std::size_t n = 4000;
    const double box = 15.0;
    for (std::size_t i = 0; i < n; ++i) {
      m.add(i % 3 == 0 ? 8 : 6, {box * unit(rng), box * unit(rng), box * unit(rng)});
      if (i > 0) m.bond(i - 1, i);
    }
    for (std::size_t k = 0; k < n / 10; ++k)
      m.bond(static_cast<std::size_t>(unit(rng) * n), static_cast<std::size_t>(unit(rng) * n));
    expect_all_pairs(m, "cloud");
  }
  {
    testing::TestMolecule m;
    Vec3 p{0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < 3000; ++i) {
      Vec3 step{unit(rng) - 0.3, unit(rng) - 0.3, unit(rng) - 0.3};
      p += step * (1.3 / norm(step));
      m.add(6, p);
      if (i > 0) m.bond(i - 1, i);
    }
    expect_all_pairs(m, "walk");
  }
}

// A list kept from step to step while the atoms move, by steps small and large (up to the
// skin and beyond, and a non-finite coordinate on the way), holds every pair of the double loop
// at every step.
TEST(RepulsionPairs, KeptListFindsEveryPairWhileAtomsMove) {
  testing::TestMolecule m = crowded_chain(600, 8.0);
  Graph g = graph_of(m);
  std::vector<Vec3> pos = positions_of(m);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  RepulsionList list;
  const double moves[] = {0.0, 0.01, 0.05, 0.0, 0.12, 0.02, 0.3, 0.001, 0.5, 0.04};
  for (std::size_t step = 0; step < 40; ++step) {
    SCOPED_TRACE(step);
    const double move = moves[step % std::size(moves)];
    for (Vec3& p : pos) p += Vec3{unit(rng), unit(rng), unit(rng)} * move;
    if (step == 20) pos[17] = {std::nan(""), 0.0, 0.0};
    if (step == 25) pos[17] = pos[300] + Vec3{0.3, 0.0, 0.0};
    auto visited = repulsion_pairs(g, pos, list);
    PairSet got(visited.begin(), visited.end());
    EXPECT_EQ(got.size(), visited.size());
    EXPECT_EQ(got, all_pairs_reference(g, pos));
  }
}

// Two atoms just beyond range and skin at the search, then each moved towards the other by less
// than the skin but together by more: the pair must be found.
TEST(RepulsionPairs, KeptListFindsTwoAtomsThatCloseTheSkinTogether) {
  testing::TestMolecule m;
  for (std::size_t i = 0; i < 125; ++i)
    m.add(6, {3.0 * static_cast<double>(i % 5), 3.0 * static_cast<double>(i / 5 % 5), 3.0 * static_cast<double>(i / 25)});
  m.atoms[1].pos = m.atoms[0].pos + Vec3{kRepulsionRange + kRepulsionSkin + 0.05, 0.0, 0.0};
  Graph g = graph_of(m);
  std::vector<Vec3> pos = positions_of(m);
  RepulsionList list;
  EXPECT_TRUE(repulsion_pairs(g, pos, list).empty());
  const double each = 0.6 * kRepulsionSkin;
  pos[0][0] += each;
  pos[1][0] -= each;
  EXPECT_EQ(repulsion_pairs(g, pos, list), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}}));
}

TEST(RepulsionPairs, NinetyNineAndOneHundredAtomsGiveTheSamePairs) {
  // The 100th atom sits far from the rest, so the 99-atom molecule (double loop) and the 100-atom
  // molecule (cell search) must repel exactly the same pairs.
  testing::TestMolecule m99 = crowded_chain(99, 4.0);
  testing::TestMolecule m100 = m99;
  m100.add(6, {50.0, 50.0, 50.0});
  Graph g99 = graph_of(m99), g100 = graph_of(m100);
  std::vector<Vec3> p99 = positions_of(m99), p100 = positions_of(m100);
  ASSERT_LT(g99.size(), kGridThreshold);
  ASSERT_GE(g100.size(), kGridThreshold);
  auto v99 = repulsion_pairs(g99, p99);
  auto v100 = repulsion_pairs(g100, p100);
  PairSet s99(v99.begin(), v99.end()), s100(v100.begin(), v100.end());
  EXPECT_EQ(s99.size(), v99.size());
  EXPECT_EQ(s100.size(), v100.size());
  EXPECT_FALSE(s99.empty());
  EXPECT_EQ(s99, s100);
  EXPECT_EQ(s99, all_pairs_reference(g99, p99));

  // And the displacements agree up to the order of summation.
  std::vector<Vec3> d99(99), d100(100);
  apply_repulsion_constraints(g99, p99, d99);
  apply_repulsion_constraints(g100, p100, d100);
  for (std::size_t i = 0; i < 99; ++i)
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(d99[i][k], d100[i][k], 1e-12);
  EXPECT_EQ(d100[99], (Vec3{0, 0, 0}));
}

TEST(RepulsionPairs, FarApartPiecesNeedNoDenseGrid) {
  // Two fragments 10⁹ Å apart: a dense grid of 1.2 Å cells over the bounding box would need
  // ~10²⁶ cells; the search must only look at occupied cells.
  testing::TestMolecule m = crowded_chain(120, 4.0);
  for (std::size_t i = 60; i < 120; ++i) m.atoms[i].pos += Vec3{1e9, -1e9, 1e9};
  Graph g = graph_of(m);
  std::vector<Vec3> pos = positions_of(m);
  auto v = repulsion_pairs(g, pos);
  EXPECT_EQ(PairSet(v.begin(), v.end()), all_pairs_reference(g, pos));
}

TEST(RepulsionPairs, NonFiniteCoordinatesAreSkipped) {
  testing::TestMolecule m = crowded_chain(110, 4.0);
  m.atoms[5].pos = {std::nan(""), 0.0, 0.0};
  m.atoms[6].pos = {INFINITY, 1.0, 0.0};
  Graph g = graph_of(m);
  std::vector<Vec3> pos = positions_of(m);
  auto v = repulsion_pairs(g, pos);
  EXPECT_EQ(PairSet(v.begin(), v.end()), all_pairs_reference(g, pos));
}

TEST(Repulsion, WindowAndStrength) {
  struct Case {
    double r;
    bool repels;
  };
  // At 1.2 Å and beyond nothing; at 0.005 Å (q < 1e-4) nothing either.
  const Case cases[] = {{1.2, false}, {1.5, false}, {0.005, false}, {1.0, true}, {0.5, true}, {0.02, true}};
  for (const Case& c : cases) {
    testing::TestMolecule m;
    m.add(6, {0, 0, 0});
    m.add(6, {c.r, 0, 0});
    Graph g = graph_of(m);
    std::vector<Vec3> pos = positions_of(m), disp(2);
    apply_repulsion_constraints(g, pos, disp);
    double f = c.repels ? 0.8 * (1.2 - c.r) * (1.2 - c.r) : 0.0;
    EXPECT_NEAR(disp[0][0], -f, 1e-12) << c.r;  // atom 0 pushed away from atom 1 (towards −x)
    EXPECT_NEAR(disp[1][0], f, 1e-12) << c.r;
  }
}

TEST(Repulsion, BondedAndOneThreePairsDoNotRepel) {
  testing::TestMolecule m;
  m.add(6, {0, 0, 0});
  m.add(6, {0.5, 0, 0});
  m.add(6, {0.5, 0.5, 0});
  m.add(6, {0.0, 0.5, 0});
  m.bond(0, 1);
  m.bond(1, 2);
  m.bond(2, 3);
  Graph g = graph_of(m);
  EXPECT_FALSE(repulsion_applies(g, 0, 1));
  EXPECT_FALSE(repulsion_applies(g, 0, 2));
  EXPECT_TRUE(repulsion_applies(g, 0, 3));  // 1–4
  auto v = repulsion_pairs(g, positions_of(m));
  EXPECT_EQ(v, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 3}}));
}

TEST(BondConstraint, ProposalAlongTheBond) {
  testing::TestMolecule m;
  m.add(6, {0, 0, 0});
  m.add(1, {2.0, 0, 0});
  m.bond(0, 1);
  m.bond(0, 7);  // out of range: skipped, not read
  Graph g = graph_of(m);
  std::vector<Vec3> pos = positions_of(m), disp(2);
  apply_bond_constraints(g, pos, disp);
  double delta = (1.07 - 2.0) * 1.2;  // pulled together
  EXPECT_NEAR(disp[0][0], -delta, 1e-12);
  EXPECT_NEAR(disp[1][0], delta, 1e-12);
}

TEST(BondConstraint, OrderFactors) {
  struct Case {
    float order;
    double factor;
  };
  const Case cases[] = {{1.0f, 1.0}, {1.4f, 1.0}, {1.5f, 0.92}, {2.0f, 0.88}, {2.5f, 0.88}, {3.0f, 0.82}};
  for (const Case& c : cases) {
    testing::TestMolecule m;
    m.add(6, {0, 0, 0});
    m.add(6, {1.0, 0, 0});
    m.bond(0, 1, c.order);
    Graph g = graph_of(m);
    std::vector<Vec3> pos = positions_of(m), disp(2);
    apply_bond_constraints(g, pos, disp);
    // v = p_0 − p_1 points along −x; too short a bond pushes atom 1 towards +x.
    EXPECT_NEAR(disp[1][0], (1.52 * c.factor - 1.0) * 1.2, 1e-12) << c.order;
  }
}

TEST(AngleConstraint, CentreStaysOuterAtomsMoveTowardsIdeal) {
  // Water-like O with two H at 90°: the ideal (tetrahedral class) 1–3 distance is longer.
  testing::TestMolecule m;
  m.add(8, {0, 0, 0});
  m.add(1, {1, 0, 0});
  m.add(1, {0, 1, 0});
  m.bond(0, 1);
  m.bond(0, 2);
  Graph g = graph_of(m);
  std::vector<Vec3> pos = positions_of(m), disp(3);
  apply_angle_constraints(g, pos, disp);
  double t = std::sqrt(2.0 - 2.0 * std::cos(vsepr::ideal_angle(2)));
  double delta = (t - std::sqrt(2.0)) * 0.2;
  Vec3 u = Vec3{1, -1, 0} / std::sqrt(2.0);
  EXPECT_EQ(disp[0], (Vec3{0, 0, 0}));
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(disp[1][k], delta * u[k], 1e-12);
    EXPECT_NEAR(disp[2][k], -delta * u[k], 1e-12);
  }
}

TEST(PlanarityConstraint, PullsCentreIntoThePlane) {
  testing::TestMolecule m;
  m.add(6, {0, 0, 0.3});
  m.add(8, {1, 0, 0});
  m.add(1, {-0.5, 0.8, 0});
  m.add(1, {-0.5, -0.8, 0});
  m.bond(0, 1, 2.0f);
  m.bond(0, 2);
  m.bond(0, 3);
  Graph g = graph_of(m);
  ASSERT_EQ(g.steric_classes[0], vsepr::kTrigonalPlanar);
  std::vector<Vec3> pos = positions_of(m), disp(4);
  apply_planarity_constraints(g, pos, disp);
  // Normal of (B − A) × (C − A) points to −z here; h = n · (p_i − p_A) = −0.3, w = 0.15.
  EXPECT_NEAR(disp[0][2], -0.15, 1e-12);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_NEAR(disp[i][2], 0.333 * 0.15, 1e-12);
}

// HN=NH: one substituent on each trigonal nitrogen, so a single dihedral term acts.
testing::TestMolecule diazene(double dihedral_deg) {
  double a = dihedral_deg * std::numbers::pi / 180.0;
  testing::TestMolecule m;
  m.add(7, {0, 0, 0});
  m.add(7, {1.25, 0, 0});
  m.add(1, {-0.5, 0.9, 0});
  m.add(1, {1.75, 0.9 * std::cos(a), 0.9 * std::sin(a)});
  m.bond(0, 1, 2.0f);
  m.bond(0, 2);
  m.bond(1, 3);
  return m;
}

double dihedral_deg(const std::vector<Vec3>& p, std::size_t i, std::size_t a, std::size_t b, std::size_t j) {
  Vec3 b1 = p[a] - p[i], b2 = p[b] - p[a], b3 = p[j] - p[b];
  Vec3 n1 = cross(b1, b2), n2 = cross(b2, b3);
  return std::atan2(dot(cross(n1, n2), b2 / norm(b2)), dot(n1, n2)) * 180.0 / std::numbers::pi;
}

TEST(TorsionConstraint, SineTermAndItsDirection) {
  // σ = 0.05 · sin φ: zero at 0° and 180°; in between, the proposal turns the dihedral towards
  // 180° (trans) from either side.
  struct Case {
    double phi;
    double expected_sigma;
  };
  const Case cases[] = {{0.0, 0.0}, {180.0, 0.0}, {30.0, 0.025}, {150.0, 0.025}, {-60.0, -0.05 * std::sin(std::numbers::pi / 3)}};
  for (const Case& c : cases) {
    testing::TestMolecule m = diazene(c.phi);
    Graph g = graph_of(m);
    ASSERT_EQ(g.steric_classes[0], vsepr::kTrigonalPlanar);
    ASSERT_EQ(g.steric_classes[1], vsepr::kTrigonalPlanar);
    std::vector<Vec3> pos = positions_of(m), disp(4);
    apply_torsion_constraints(g, pos, disp);
    // |d_H| = |σ| since the normals are unit vectors.
    EXPECT_NEAR(norm(disp[3]), std::abs(c.expected_sigma), 1e-12) << c.phi;
    EXPECT_NEAR(norm(disp[2]), std::abs(c.expected_sigma), 1e-12) << c.phi;
    if (c.expected_sigma != 0.0) {
      std::vector<Vec3> moved = pos;
      for (std::size_t i = 0; i < 4; ++i) moved[i] += disp[i] * 0.01;
      double before = std::abs(dihedral_deg(pos, 2, 0, 1, 3));
      double after = std::abs(dihedral_deg(moved, 2, 0, 1, 3));
      EXPECT_GT(after, before) << c.phi;
    }
  }
}

TEST(TorsionConstraint, OnlyConjugatedBondsBetweenTrigonalCentres) {
  testing::TestMolecule m = diazene(30.0);
  m.bonds[0].order = 1.4f;  // below 1.5: not conjugated
  Graph g = graph_of(m);
  std::vector<Vec3> pos = positions_of(m), disp(4);
  apply_torsion_constraints(g, pos, disp);
  for (const Vec3& d : disp) EXPECT_EQ(d, (Vec3{0, 0, 0}));
}

}  // namespace
}  // namespace ostrel
