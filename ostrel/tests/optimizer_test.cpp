// Whole embedding runs: start positions, determinism, physical outcomes and awkward molecules.
#include "ostrel/src/optimizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "ostrel/tests/test_molecules.hpp"
#include "platform/base/error.hpp"
#include "platform/geometry/periodic.hpp"

namespace ostrel {
namespace {

using testing::TestMolecule;

constexpr VseprOptimizer kEmbed{.step = 0.15, .max_iterations = 1500};

bool all_finite(const TestMolecule& m) {
  for (const auto& a : m.atoms)
    if (!hlcy::all_finite(a.pos)) return false;
  return true;
}

double distance(const TestMolecule& m, std::size_t a, std::size_t b) {
  return norm(m.atoms[a].pos - m.atoms[b].pos);
}

double angle_deg(const TestMolecule& m, std::size_t a, std::size_t centre, std::size_t b) {
  Vec3 u = m.atoms[a].pos - m.atoms[centre].pos, v = m.atoms[b].pos - m.atoms[centre].pos;
  return std::acos(std::clamp(dot(u, v) / (norm(u) * norm(v)), -1.0, 1.0)) * 180.0 / std::numbers::pi;
}

double target_length(const TestMolecule& m, const testing::TestBond& b) {
  double f = b.order >= 3.0f ? 0.82 : b.order >= 2.0f ? 0.88 : b.order >= 1.5f ? 0.92 : 1.0;
  return (traits::get_covalent_radius(m.atoms[b.a].z) + traits::get_covalent_radius(m.atoms[b.b].z)) / 100.0 * f;
}

TEST(Jitter, FormulaAndBounds) {
  for (std::size_t i : {0u, 1u, 2u, 57u, 99u, 100u, 12345u}) {
    Vec3 j = jitter(i);
    Vec3 expected{(static_cast<double>(i * 1337 % 100) / 100.0 - 0.5) * 0.01,
                  (static_cast<double>(i * 7331 % 100) / 100.0 - 0.5) * 0.01,
                  (static_cast<double>(i * 9973 % 100) / 100.0 - 0.5) * 0.01};
    EXPECT_EQ(j, expected) << i;
    for (double x : j) EXPECT_LE(std::abs(x), 0.005);
  }
}

TEST(Optimize, EmptyListReturns) {
  TestMolecule m;
  kEmbed.optimize(m.atoms, m.bonds);
  EXPECT_TRUE(m.atoms.empty());
}

TEST(Optimize, ZeroIterationsStillJittersAndSeeds) {
  TestMolecule m;
  m.add(6, {0, 0, 0});        // collapsed: re-seeded
  m.add(6, {2.0, 0.0, 0.0});  // only jittered
  m.add(6, {0, 0, 0});
  VseprOptimizer{.step = 0.15, .max_iterations = 0}.optimize(m.atoms, m.bonds);
  EXPECT_EQ(m.atoms[0].pos, (Vec3{1.0, 0.0, 1.0}));
  EXPECT_EQ(m.atoms[1].pos, (Vec3{2.0, 0.0, 0.0} + jitter(1)));
  EXPECT_EQ(m.atoms[2].pos, (Vec3{std::cos(2.2), std::sin(2.6), std::cos(3.4)}));
}

TEST(Optimize, SeedOfAtomOne) {
  EXPECT_EQ(seed_position(0), (Vec3{1.0, 0.0, 1.0}));
  Vec3 s = seed_position(1);
  EXPECT_NEAR(s[0], 0.4536, 1e-4);
  EXPECT_NEAR(s[1], 0.9636, 1e-4);
  EXPECT_NEAR(s[2], -0.1288, 1e-4);
}

TEST(Optimize, DiatomicsEndAtTheirTargetLengths) {
  struct Case {
    std::uint32_t za, zb;
    float order;
    double expected;
  };
  const Case cases[] = {
      {6, 1, 1.0f, (76.0 + 31.0) / 100.0},
      {6, 6, 2.0f, 1.52 * 0.88},
      {6, 6, 3.0f, 1.52 * 0.82},
      {6, 6, 1.5f, 1.52 * 0.92},
      {8, 8, 2.0f, 1.32 * 0.88},
      {0, 17, 1.0f, (150.0 + 102.0) / 100.0},
  };
  for (const Case& c : cases) {
    TestMolecule m;
    m.add(c.za, {0, 0, 0});
    m.add(c.zb, {0, 0, 0});
    m.bond(0, 1, c.order);
    kEmbed.optimize(m.atoms, m.bonds);
    EXPECT_NEAR(distance(m, 0, 1), c.expected, 1e-3) << c.za << "-" << c.zb;
  }
}

TEST(Optimize, Deterministic) {
  TestMolecule a = testing::alkane(6), b = a;
  kEmbed.optimize(a.atoms, a.bonds);
  kEmbed.optimize(b.atoms, b.bonds);
  for (std::size_t i = 0; i < a.atoms.size(); ++i) EXPECT_EQ(a.atoms[i].pos, b.atoms[i].pos);
}

TEST(Optimize, WorksOnSpans) {
  TestMolecule a = testing::alkane(3), b = a;
  kEmbed.optimize(a.atoms, a.bonds);
  kEmbed.optimize(std::span<testing::TestAtom>(b.atoms), std::span<const testing::TestBond>(b.bonds));
  for (std::size_t i = 0; i < a.atoms.size(); ++i) EXPECT_EQ(a.atoms[i].pos, b.atoms[i].pos);
}

TEST(Optimize, AlkaneBondLengthsAndTetrahedralAngles) {
  TestMolecule m = testing::alkane(8);
  kEmbed.optimize(m.atoms, m.bonds);
  ASSERT_TRUE(all_finite(m));
  for (const auto& b : m.bonds) EXPECT_NEAR(distance(m, b.a, b.b), target_length(m, b), 0.05);
  // Angles at every carbon near the tetrahedral angle.
  std::vector<std::vector<std::size_t>> nbrs(m.atoms.size());
  for (const auto& b : m.bonds) {
    nbrs[b.a].push_back(b.b);
    nbrs[b.b].push_back(b.a);
  }
  // Most angles settle near tetrahedral; a few stay bent where the 1–3 targets of one centre pull
  // against each other at the end of the run (the UFF relaxation after every embedding fixes them).
  std::vector<double> dev;
  for (std::size_t c = 0; c < 8; ++c)
    for (std::size_t j = 0; j < nbrs[c].size(); ++j)
      for (std::size_t k = j + 1; k < nbrs[c].size(); ++k)
        dev.push_back(std::abs(angle_deg(m, nbrs[c][j], c, nbrs[c][k]) - 109.47));
  ASSERT_EQ(dev.size(), 48u);
  std::sort(dev.begin(), dev.end());
  EXPECT_LT(dev[dev.size() / 2], 3.0);
  EXPECT_LT(dev[dev.size() * 3 / 4], 10.0);
}

// Benzene with hydrogens, Kekulé-free aromatic orders, from a chain-like start.
TestMolecule benzene() {
  testing::ChainBuilder cb;
  for (std::size_t i = 0; i < 6; ++i) {
    cb.m.add(6, cb.heavy_pos(i));
    if (i > 0) cb.m.bond(i - 1, i, 1.5f);
  }
  cb.m.bond(5, 0, 1.5f);
  for (std::size_t i = 0; i < 6; ++i) cb.hydrogens(i, 1);
  return cb.m;
}

// Distance of a centre from the plane of its three neighbours.
double out_of_plane(const TestMolecule& m, std::size_t centre, std::size_t a, std::size_t b, std::size_t c) {
  Vec3 n = cross(m.atoms[b].pos - m.atoms[a].pos, m.atoms[c].pos - m.atoms[a].pos);
  return std::abs(dot(n / norm(n), m.atoms[centre].pos - m.atoms[a].pos));
}

TEST(Optimize, BenzeneCentresAreTrigonal) {
  // Every aromatic carbon ends in the plane of its three neighbours with bonds at their targets.
  // The ring as a whole may stay puckered after 1500 iterations: a flat ring needs all three
  // angles at 120°, and the angle terms reach that only slowly; the UFF relaxation that follows
  // every embedding flattens it.
  TestMolecule m = benzene();
  kEmbed.optimize(m.atoms, m.bonds);
  ASSERT_TRUE(all_finite(m));
  for (const auto& b : m.bonds) EXPECT_NEAR(distance(m, b.a, b.b), target_length(m, b), 0.03);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_LT(out_of_plane(m, i, (i + 5) % 6, (i + 1) % 6, 6 + i), 0.15) << i;
    double ring = angle_deg(m, (i + 5) % 6, i, (i + 1) % 6);
    double h1 = angle_deg(m, (i + 5) % 6, i, 6 + i), h2 = angle_deg(m, (i + 1) % 6, i, 6 + i);
    EXPECT_NEAR(ring + h1 + h2, 360.0, 3.0) << i;
    EXPECT_NEAR(ring, 120.0, 15.0) << i;
  }
}

TEST(Optimize, EthyleneCentresAreTrigonal) {
  testing::ChainBuilder cb;
  cb.m.add(6, cb.heavy_pos(0));
  cb.m.add(6, cb.heavy_pos(1));
  cb.m.bond(0, 1, 2.0f);
  cb.hydrogens(0, 2);
  cb.hydrogens(1, 2);
  TestMolecule m = cb.m;
  kEmbed.optimize(m.atoms, m.bonds);
  EXPECT_NEAR(distance(m, 0, 1), 1.3376, 0.02);
  EXPECT_LT(out_of_plane(m, 0, 1, 2, 3), 0.05);
  EXPECT_LT(out_of_plane(m, 1, 0, 4, 5), 0.05);
  for (std::size_t h : {2, 3}) EXPECT_NEAR(angle_deg(m, 1, 0, h), 120.0, 5.0);
  for (std::size_t h : {4, 5}) EXPECT_NEAR(angle_deg(m, 0, 1, h), 120.0, 5.0);
}

TEST(Optimize, CarbonDioxideNearlyLinear) {
  // Near 180° the 1–3 distance hardly changes with the angle, so the last degrees come slowly.
  TestMolecule m;
  m.add(8, {0, 0.2, 0});
  m.add(6, {1.5, -0.1, 0.1});
  m.add(8, {3.0, 0.1, -0.2});
  m.bond(0, 1, 2.0f);
  m.bond(1, 2, 2.0f);
  kEmbed.optimize(m.atoms, m.bonds);
  EXPECT_GT(angle_deg(m, 0, 1, 2), 165.0);
  EXPECT_NEAR(distance(m, 0, 1), 1.42 * 0.88, 0.01);
}

// Molecules that tend to break embedders: none may produce a non-finite coordinate.
struct AwkwardCase {
  std::string name;
  TestMolecule m;
};

std::vector<AwkwardCase> awkward_cases() {
  std::vector<AwkwardCase> cases;
  {
    TestMolecule m;
    m.add(6, {0, 0, 0});
    cases.push_back({"single_atom_at_origin", m});
  }
  {
    TestMolecule m;
    m.add(11, {0, 0, 0});
    m.add(17, {1.5, 0.1, -0.1});
    m.add(8, {3.0, 0, 0});
    m.add(1, {3.5, 0.8, 0});
    m.add(1, {3.5, -0.8, 0});
    m.bond(2, 3);
    m.bond(2, 4);
    cases.push_back({"disconnected_salt_and_water", m});
  }
  {
    testing::ChainBuilder cb;
    for (std::size_t i = 0; i < 3; ++i) cb.m.add(6, cb.heavy_pos(i));
    cb.m.bond(0, 1);
    cb.m.bond(1, 2);
    cb.m.bond(2, 0);
    for (std::size_t i = 0; i < 3; ++i) cb.hydrogens(i, 2);
    cases.push_back({"cyclopropane", cb.m});
  }
  {
    // H2C=C=C=CH2 (butatriene), a cumulene.
    testing::ChainBuilder cb;
    for (std::size_t i = 0; i < 4; ++i) {
      cb.m.add(6, cb.heavy_pos(i));
      if (i > 0) cb.m.bond(i - 1, i, 2.0f);
    }
    cb.hydrogens(0, 2);
    cb.hydrogens(3, 2);
    cases.push_back({"cumulene", cb.m});
  }
  cases.push_back({"chain_200_atoms", testing::alkane(200)});
  {
    TestMolecule m = testing::alkane(30);
    for (auto& a : m.atoms) a.pos = {0, 0, 0};
    cases.push_back({"all_atoms_at_origin", m});
  }
  {
    TestMolecule m = testing::alkane(4);
    for (auto& a : m.atoms) a.pos = {5.0, 5.0, 5.0};  // coincident, away from the origin
    cases.push_back({"all_atoms_coincident", m});
  }
  {
    // SF6-like hub, a self-bond, a duplicated bond and a bond to a missing atom.
    TestMolecule m;
    m.add(16, {0.3, 0.2, 0.1});
    for (int k = 0; k < 6; ++k) m.bond(0, m.add(9, {0.3 + 0.1 * k, 0.2, 0.1}));
    m.bond(0, 0);
    m.bond(1, 2);
    m.bond(1, 2);
    m.bond(3, 1000, 2.0f);
    cases.push_back({"odd_bonds", m});
  }
  {
    TestMolecule m;
    m.add(0, {0, 0, 0});
    m.add(0, {0, 0, 0});
    m.bond(0, 1, std::nanf(""));
    cases.push_back({"unknown_elements_nan_order", m});
  }
  {
    // 150 atoms in two far-apart pieces (cell search path).
    TestMolecule m = testing::alkane(25);
    TestMolecule far = testing::alkane(25);
    std::size_t offset = m.atoms.size();
    for (auto a : far.atoms) m.add(a.z, a.pos + Vec3{1e6, 0, 0});
    for (auto b : far.bonds) m.bond(b.a + offset, b.b + offset, b.order);
    cases.push_back({"two_far_pieces", m});
  }
  return cases;
}

TEST(Optimize, CrowdedCentresStayBounded) {
  // Regression: a centre with 16 or more bonds, its ligands laid out on one side as the SMILES
  // templates do, used to overshoot further every iteration until the coordinates overflowed.
  for (std::size_t k : {6u, 16u, 24u, 40u, 120u}) {
    testing::ChainBuilder cb;
    cb.m.add(26, cb.heavy_pos(0));
    for (std::size_t i = 1; i <= k; ++i) {
      cb.m.add(9, cb.heavy_pos(i));
      cb.m.bond(0, i);
    }
    TestMolecule m = cb.m;
    kEmbed.optimize(m.atoms, m.bonds);
    ASSERT_TRUE(all_finite(m)) << k;
    for (std::size_t i = 1; i <= k; ++i) EXPECT_LT(distance(m, 0, i), 10.0) << k << " ligand " << i;
  }
}

// The run as the iteration is written: jitter, seeding, the five constraints, and the shrinking
// step, with nothing limiting how far an atom moves.
std::vector<Vec3> unbounded_run(const TestMolecule& m, const VseprOptimizer& opt) {
  std::vector<std::uint32_t> z;
  std::vector<Vec3> p;
  for (const auto& a : m.atoms) {
    z.push_back(a.z);
    p.push_back(a.pos);
  }
  std::vector<Bond> bonds;
  for (const auto& b : m.bonds) bonds.push_back({b.a, b.b, b.order});
  Graph g = build_graph(z, bonds);
  for (std::size_t i = 0; i < p.size(); ++i) {
    p[i] += jitter(i);
    if (norm2(p[i]) < 0.001) p[i] = seed_position(i);
  }
  std::vector<Vec3> d(p.size());
  for (std::size_t t = 0; t < opt.max_iterations; ++t) {
    std::fill(d.begin(), d.end(), Vec3{0.0, 0.0, 0.0});
    apply_bond_constraints(g, p, d);
    apply_angle_constraints(g, p, d);
    apply_planarity_constraints(g, p, d);
    apply_torsion_constraints(g, p, d);
    apply_repulsion_constraints(g, p, d);
    const double decay = std::exp(-3.0 * static_cast<double>(t) / static_cast<double>(opt.max_iterations));
    for (std::size_t i = 0; i < p.size(); ++i) p[i] += d[i] * opt.step * decay;
  }
  return p;
}

TEST(Optimize, OrdinaryMoleculesNeverMeetTheMoveLimit) {
  // Regression: a 10 Å limit also caught the first iterations of macrocycles (the ring bond of a
  // 60-membered ring laid out along x starts 88 Å long) and of a centre with 12 ligands, bending
  // their embeddings by up to 2.6 Å away from the plain iteration.
  std::vector<TestMolecule> cases;
  for (std::size_t ring : {40u, 60u, 120u}) {
    testing::ChainBuilder cb;
    for (std::size_t i = 0; i < ring; ++i) {
      cb.m.add(6, cb.heavy_pos(i));
      if (i > 0) cb.m.bond(i - 1, i);
    }
    cb.m.bond(ring - 1, 0);
    for (std::size_t i = 0; i < ring; ++i) cb.hydrogens(i, 2);
    cases.push_back(cb.m);
  }
  {
    testing::ChainBuilder cb;
    cb.m.add(26, cb.heavy_pos(0));
    for (std::size_t i = 1; i <= 12; ++i) {
      cb.m.add(9, cb.heavy_pos(i));
      cb.m.bond(0, i);
    }
    cases.push_back(cb.m);
  }
  for (TestMolecule& m : cases) {
    std::vector<Vec3> want = unbounded_run(m, kEmbed);
    kEmbed.optimize(m.atoms, m.bonds);
    for (std::size_t i = 0; i < want.size(); ++i)
      for (int k = 0; k < 3; ++k) ASSERT_NEAR(m.atoms[i].pos[k], want[i][k], 1e-9) << m.atoms.size() << " atom " << i;
  }
}

TEST(Optimize, AwkwardMoleculesStayFinite) {
  for (AwkwardCase& c : awkward_cases()) {
    kEmbed.optimize(c.m.atoms, c.m.bonds);
    EXPECT_TRUE(all_finite(c.m)) << c.name;
  }
}

TEST(Optimize, ArbitraryGraphsStayFinite) {
  // Fixed pseudo-random graphs: any element, any order (zero, negative, huge), bonds to missing
  // atoms, coincident and far-flung start positions, on both sides of the 100-atom switch.
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  auto uniform = [&] { return static_cast<double>(next() >> 11) / 9007199254740992.0; };
  const float orders[] = {1.0f, 1.5f, 2.0f, 3.0f, 0.0f, -2.0f, 1e30f, 7.0f};
  for (int trial = 0; trial < 60; ++trial) {
    TestMolecule m;
    const std::size_t n = 1 + next() % 140;
    const double spread = trial % 3 == 0 ? 0.0 : trial % 3 == 1 ? 3.0 : 1e7;
    for (std::size_t i = 0; i < n; ++i)
      m.add(static_cast<std::uint32_t>(next() % 90), {spread * uniform(), spread * uniform(), spread * uniform()});
    const std::size_t nb = next() % (3 * n + 1);
    for (std::size_t k = 0; k < nb; ++k)
      m.bond(next() % (n + 2), next() % (n + 2), orders[next() % std::size(orders)]);
    kEmbed.optimize(m.atoms, m.bonds);
    EXPECT_TRUE(all_finite(m)) << "trial " << trial << ", " << n << " atoms";
  }
}

TEST(Optimize, CyclopropaneRingCloses) {
  auto cases = awkward_cases();
  TestMolecule& m = cases[2].m;
  ASSERT_EQ(cases[2].name, "cyclopropane");
  kEmbed.optimize(m.atoms, m.bonds);
  // The angle terms ask for 109.5° where the ring allows 60°, so the ring bonds stretch a little.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(distance(m, i, (i + 1) % 3), 1.52, 0.2);
}

TEST(Optimize, LongChainBondsNearTarget) {
  TestMolecule m = testing::alkane(200);
  kEmbed.optimize(m.atoms, m.bonds);
  std::vector<double> dev;
  for (const auto& b : m.bonds) dev.push_back(std::abs(distance(m, b.a, b.b) - target_length(m, b)));
  std::sort(dev.begin(), dev.end());
  EXPECT_LT(dev[dev.size() / 2], 0.05);
  EXPECT_LT(dev.back(), 0.12);
  // No two non-bonded heavy atoms on top of each other.
  for (std::size_t a = 0; a < 200; ++a)
    for (std::size_t b = a + 2; b < 200; ++b) EXPECT_GT(distance(m, a, b), 1.0) << a << " " << b;
}

TEST(Optimize, WrongPositionCountIsAnInternalFailure) {
  std::vector<Vec3> pos(1);
  EXPECT_THROW(kEmbed.optimize_positions({6, 6}, {}, pos), hlcy::InternalFailure);
}

// Molecules for the serial-against-pool runs: a long alkane (past the automatic thread
// threshold), a conjugated chain (planarity and torsion terms after the pooled ones), and awkward
// graphs: a hub with more ligands than the arm cache, a bond given twice, a bond to itself.
TestMolecule pooled_case(int kind) {
  switch (kind) {
    case 0:
      return testing::alkane(400);
    case 1: {
      testing::ChainBuilder cb;
      for (std::size_t i = 0; i < 60; ++i) {
        cb.m.add(6, cb.heavy_pos(i));
        if (i > 0) cb.m.bond(i - 1, i, i % 2 == 1 ? 2.0f : 1.0f);
      }
      for (std::size_t i = 0; i < 60; ++i) cb.hydrogens(i, i == 0 || i + 1 == 60 ? 2 : 1);
      return cb.m;
    }
    default: {
      TestMolecule m = testing::alkane(30);
      std::size_t hub = m.add(16, {0.0, 5.0, 0.0});
      for (std::size_t k = 0; k < 20; ++k) {
        double a = 0.31 * static_cast<double>(k);
        m.bond(hub, m.add(9, {std::cos(a), 5.0 + std::sin(a), 0.1 * static_cast<double>(k)}));
      }
      m.bond(0, 1);
      m.bond(2, 2);
      m.bond(hub, 5);
      return m;
    }
  }
}

class PooledEmbedding : public ::testing::TestWithParam<int> {};

TEST_P(PooledEmbedding, GivesTheSameBitsOnEveryPoolSize) {
  const TestMolecule start = pooled_case(GetParam());
  TestMolecule serial = start;
  VseprOptimizer{.step = 0.15, .max_iterations = 300, .num_threads = 1}.optimize(serial.atoms, serial.bonds);
  for (std::size_t workers : {2u, 3u, 4u, 7u}) {
    TestMolecule pooled = start;
    VseprOptimizer{.step = 0.15, .max_iterations = 300, .num_threads = workers}.optimize(pooled.atoms, pooled.bonds);
    for (std::size_t i = 0; i < start.atoms.size(); ++i)
      ASSERT_EQ(pooled.atoms[i].pos, serial.atoms[i].pos) << "atom " << i << ", " << workers << " workers";
  }
}

INSTANTIATE_TEST_SUITE_P(Molecules, PooledEmbedding, ::testing::Values(0, 1, 2));

}  // namespace
}  // namespace ostrel
