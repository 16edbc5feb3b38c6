// The charge solver: hand-worked iterations, edge cases, charge conservation, and a comparison
// with RDKit's ComputeGasteigerCharges.
#include "quelm/src/solver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "quelm/src/parameters.hpp"
#include "quelm/tests/test_molecules.hpp"

namespace quelm {
namespace {

using testing::TestAtom;
using testing::TestBond;
using testing::TestMolecule;

constexpr GasteigerSolver kSolver{};

double chi(const GasteigerParams& p, double q) { return p.a + p.b * q + p.c * q * q; }

TestMolecule hcl() { return {{{1, 0.0f}, {17, 0.0f}}, {{0, 1}}}; }

TEST(HydrogenChloride, FirstIteration) {
  TestMolecule m = hcl();
  auto q = kSolver.compute_charges(m.atoms, m.bonds, 1, 0.5);
  // χ_H = 7.17, χ_Cl = 10.18; hydrogen gives, so its own χ(+1) = 12.85 divides.
  const double u = (10.18 - 7.17) / (7.17 + 6.24 - 0.56);
  EXPECT_NEAR(u, 0.2342, 5e-5);
  EXPECT_DOUBLE_EQ(q[0], u);
  EXPECT_DOUBLE_EQ(q[1], -u);
}

TEST(HydrogenChloride, SecondIterationHalvesTheFactor) {
  TestMolecule m = hcl();
  auto q = kSolver.compute_charges(m.atoms, m.bonds, 2, 0.5);
  const GasteigerParams h{7.17, 6.24, -0.56}, cl{10.18, 9.38, 1.13};
  const double q1 = (10.18 - 7.17) / 12.85;
  const double chi_h = chi(h, q1), chi_cl = chi(cl, -q1);
  // After one iteration hydrogen is already more electronegative than chlorine: charge flows back.
  ASSERT_GT(chi_h, chi_cl);
  const double u2 = (chi_h - chi_cl) * 0.5 / (cl.a + cl.b + cl.c);
  EXPECT_NEAR(q[0], q1 - u2, 1e-15);
  EXPECT_NEAR(q[1], -q1 + u2, 1e-15);
}

TEST(Solver, EmptyMolecule) {
  TestMolecule m;
  EXPECT_TRUE(kSolver.compute_charges(m.atoms, m.bonds, 6, 0.5).empty());
}

TEST(Solver, NoBondsOrNoIterationsKeepFormalCharges) {
  TestMolecule salt{{{11, 1.0f}, {17, -1.0f}, {6, 0.0f}}, {}};
  EXPECT_EQ(kSolver.compute_charges(salt.atoms, salt.bonds, 6, 0.5), (std::vector<double>{1.0, -1.0, 0.0}));
  TestMolecule m = hcl();
  m.atoms[1].formal = -0.5f;
  EXPECT_EQ(kSolver.compute_charges(m.atoms, m.bonds, 0, 0.5), (std::vector<double>{0.0, -0.5}));
}

TEST(Solver, ElementsOutsideTheTableTakeNoPart) {
  // SiH4 and a Na–Cl bond: no parameters for Si or Na, so nothing moves.
  TestMolecule m{{{14, 0.0f}, {1, 0.0f}, {1, 0.0f}, {1, 0.0f}, {1, 0.0f}, {11, 1.0f}, {17, -1.0f}},
                 {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {5, 6}}};
  EXPECT_EQ(kSolver.compute_charges(m.atoms, m.bonds, 6, 0.5),
            (std::vector<double>{0.0, 0.0, 0.0, 0.0, 0.0, 1.0, -1.0}));
}

TEST(Solver, BondDirectionDoesNotMatter) {
  TestMolecule a{{{6, 0.0f}, {8, 0.0f}, {1, 0.0f}, {7, 1.0f}}, {{0, 1}, {0, 2}, {0, 3}, {3, 2}}};
  TestMolecule b = a;
  for (auto& bond : b.bonds) std::swap(bond.a, bond.b);
  EXPECT_EQ(kSolver.compute_charges(a.atoms, a.bonds, 6, 0.5), kSolver.compute_charges(b.atoms, b.bonds, 6, 0.5));
}

TEST(Solver, DuplicatedBondActsTwice) {
  TestMolecule m = hcl();
  m.bonds.push_back({1, 0});
  auto q = kSolver.compute_charges(m.atoms, m.bonds, 1, 0.5);
  EXPECT_DOUBLE_EQ(q[0], 2.0 * (10.18 - 7.17) / 12.85);
}

TEST(Solver, OutOfRangeBondTransfersNothingButCountsForTheClass) {
  // Carbon with two real bonds (sp row) and with one more to a missing atom (sp2 row).
  TestMolecule two{{{6, 0.0f}, {9, 0.0f}, {9, 0.0f}}, {{0, 1}, {0, 2}}};
  TestMolecule three = two;
  three.bonds.push_back({0, 42});
  three.bonds.push_back({42, 43});
  auto q2 = kSolver.compute_charges(two.atoms, two.bonds, 1, 0.5);
  auto q3 = kSolver.compute_charges(three.atoms, three.bonds, 1, 0.5);
  const GasteigerParams sp{10.39, 9.45, 0.73}, sp2{8.79, 9.32, 1.51};
  EXPECT_DOUBLE_EQ(q2[0], 2.0 * (14.66 - sp.a) / (sp.a + sp.b + sp.c));
  EXPECT_DOUBLE_EQ(q3[0], 2.0 * (14.66 - sp2.a) / (sp2.a + sp2.b + sp2.c));
}

TEST(Solver, SelfBondCountsOnceAndMovesNothing) {
  // O with a self-bond and one real bond: two bonds, so the sp3 row; the self-bond moves nothing.
  TestMolecule m{{{8, 0.0f}, {1, 0.0f}}, {{0, 0}, {0, 1}}};
  auto q = kSolver.compute_charges(m.atoms, m.bonds, 1, 0.5);
  EXPECT_DOUBLE_EQ(q[1], (14.12 - 7.17) / 12.85);
  EXPECT_DOUBLE_EQ(q[0], -q[1]);
}

TEST(Solver, ChargeIsConserved) {
  // Glycine zwitterion-like graph with explicit hydrogens and formal charges.
  TestMolecule m{{{7, 1.0f}, {6, 0.0f}, {6, 0.0f}, {8, 0.0f}, {8, -1.0f}, {1, 0.0f}, {1, 0.0f}, {1, 0.0f},
                  {1, 0.0f}, {1, 0.0f}},
                 {{0, 1}, {1, 2}, {2, 3}, {2, 4}, {0, 5}, {0, 6}, {0, 7}, {1, 8}, {1, 9}}};
  for (std::size_t it : {1u, 6u, 30u}) {
    auto q = kSolver.compute_charges(m.atoms, m.bonds, it, 0.5);
    EXPECT_NEAR(std::accumulate(q.begin(), q.end(), 0.0), 0.0, 1e-12) << it;
  }
}

TEST(Solver, ManyIterationsStopChangingOnceTheFactorVanishes) {
  TestMolecule m = hcl();
  auto a = kSolver.compute_charges(m.atoms, m.bonds, 2000, 0.5);
  auto b = kSolver.compute_charges(m.atoms, m.bonds, 1'000'000'000'000ull, 0.5);
  EXPECT_EQ(a, b);
}

TEST(Solver, WorksOnModelLikeAtomsWithFloatCharges) {
  // A formal charge is taken in single precision and widened.
  TestMolecule m{{{11, 0.1f}}, {}};
  EXPECT_EQ(kSolver.compute_charges(m.atoms, m.bonds, 6, 0.5)[0], static_cast<double>(0.1f));
}

// --- Comparison with RDKit -------------------------------------------------------------------
//
// Reference values: RDKit 2026.09.3, for each SMILES
//   m = Chem.AddHs(Chem.MolFromSmiles(smiles)); AllChem.ComputeGasteigerCharges(m, nIter=6)
//   [a.GetDoubleProp('_GasteigerCharge') for a in m.GetAtoms()]
// with atoms and bonds in RDKit's order.
//
// RDKit's scheme differs from ours in four ways, and a replay of the same iteration with just
// those four changes reproduces RDKit to 1e-15 (checked below), so they are the whole difference:
//   1. RDKit's first iteration already uses the factor 0.5 (0.5^k for k = 1, 2, ...); ours uses
//      damping^(k−1), so each of our transfers is twice RDKit's at the same iteration;
//   2. RDKit divides a transfer away from hydrogen by 20.02; we use hydrogen's own a + b + c = 12.85;
//   3. RDKit's oxygen sp3 row has a = 14.18 (ours 14.12);
//   4. RDKit's chlorine row is (11.00, 9.69, 1.35) (ours 10.18, 9.38, 1.13).
// (Further RDKit differences that these molecules do not reach: its own hybridisation perception,
// so an amide N or a carboxylic OH is sp2 there but sp3 here by bond count; different Br, I and P
// rows; S "so"/"so2" rows; and formal charges shared over conjugated neighbours.)

struct RdkitCase {
  std::string name;
  std::vector<std::uint32_t> z;
  std::vector<std::pair<std::size_t, std::size_t>> bonds;
  std::vector<double> rdkit;
  // Our values: an independent transcription of the rules into Python (plain floats, same order
  // of operations), 10 decimals.
  std::vector<double> ours;
};

const std::vector<RdkitCase>& rdkit_cases() {
  static const std::vector<RdkitCase> cases{
      {"CF4", {9, 6, 9, 9, 9}, {{0, 1}, {1, 2}, {1, 3}, {1, 4}},
       {-0.1403354678, 0.5613418713, -0.1403354678, -0.1403354678, -0.1403354678},
       {-0.1228076254, 0.4912305016, -0.1228076254, -0.1228076254, -0.1228076254}},
      {"C2F4", {9, 6, 9, 6, 9, 9}, {{0, 1}, {1, 2}, {1, 3}, {3, 4}, {3, 5}},
       {-0.1669597277, 0.3339194554, -0.1669597277, 0.3339194554, -0.1669597277, -0.1669597277},
       {-0.2075154964, 0.4150309927, -0.2075154964, 0.4150309927, -0.2075154964, -0.2075154964}},
      {"COF2", {8, 6, 9, 9}, {{0, 1}, {1, 2}, {1, 3}},
       {-0.2189730407, 0.4833581324, -0.1321925459, -0.1321925459},
       {-0.2672040291, 0.5154573833, -0.1241266771, -0.1241266771}},
      {"FCN", {9, 6, 7}, {{0, 1}, {1, 2}},
       {-0.1137074848, 0.2722279796, -0.1585204948},
       {-0.1384017372, 0.3412336088, -0.2028318716}},
      {"C2N2", {7, 6, 6, 7}, {{0, 1}, {1, 2}, {2, 3}},
       {-0.1795482861, 0.1795482861, 0.1795482861, -0.1795482861},
       {-0.2512138067, 0.2512138067, 0.2512138067, -0.2512138067}},
      {"CO2", {8, 6, 8}, {{0, 1}, {1, 2}},
       {-0.1860846748, 0.3721693497, -0.1860846748},
       {-0.2334770444, 0.4669540887, -0.2334770444}},
      {"CH4", {6, 1, 1, 1, 1}, {{0, 1}, {0, 2}, {0, 3}, {0, 4}},
       {-0.0775957534, 0.0193989384, 0.0193989384, 0.0193989384, 0.0193989384},
       {-0.0756032946, 0.0189008236, 0.0189008236, 0.0189008236, 0.0189008236}},
      {"H2O", {8, 1, 1}, {{0, 1}, {0, 2}},
       {-0.4104664878, 0.2052332439, 0.2052332439},
       {-0.6471336501, 0.3235668251, 0.3235668251}},
      {"HCl", {17, 1}, {{0, 1}},
       {-0.1453996612, 0.1453996612},
       {-0.2135394434, 0.2135394434}},
      {"CH3OH", {6, 8, 1, 1, 1, 1}, {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 5}},
       {0.0329720817, -0.3982343499, 0.0520821055, 0.0520821055, 0.0520821055, 0.2090159517},
       {-0.0824774757, -0.5993087566, 0.1020360488, 0.1020360488, 0.1020360488, 0.3756780859}},
  };
  return cases;
}

struct ReplayRules {
  double first_factor = 1.0;
  std::optional<double> hydrogen_divisor;
  bool rdkit_rows = false;
};

// The iteration written out once more with the four points above as switches.
std::vector<double> replay(const RdkitCase& c, std::size_t iterations, const ReplayRules& rules) {
  const std::size_t n = c.z.size();
  std::vector<std::size_t> count(n, 0);
  for (auto [a, b] : c.bonds) {
    ++count[a];
    if (b != a) ++count[b];
  }
  std::vector<std::optional<GasteigerParams>> p(n);
  std::vector<double> divisor(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    auto cls = parameters::classify(c.z[i], count[i]);
    p[i] = parameters::get_params(c.z[i], cls);
    if (rules.rdkit_rows && c.z[i] == 8 && cls == Hybridization::sp3) p[i]->a = 14.18;
    if (rules.rdkit_rows && c.z[i] == 17) p[i] = GasteigerParams{11.00, 9.69, 1.35};
    if (p[i]) divisor[i] = p[i]->a + p[i]->b + p[i]->c;
    if (c.z[i] == 1 && rules.hydrogen_divisor) divisor[i] = *rules.hydrogen_divisor;
  }
  std::vector<double> q(n, 0.0);
  double f = rules.first_factor;
  for (std::size_t k = 0; k < iterations; ++k, f *= 0.5) {
    std::vector<double> x(n), d(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) x[i] = p[i] ? chi(*p[i], q[i]) : 0.0;
    for (auto [i, j] : c.bonds) {
      if (!p[i] || !p[j]) continue;
      if (x[j] > x[i]) {
        double u = (x[j] - x[i]) * f / divisor[i];
        d[i] += u;
        d[j] -= u;
      } else if (x[i] > x[j]) {
        double u = (x[i] - x[j]) * f / divisor[j];
        d[j] += u;
        d[i] -= u;
      }
    }
    for (std::size_t i = 0; i < n; ++i) q[i] += d[i];
  }
  return q;
}

class AgainstRdkit : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AgainstRdkit, DifferencesAreExactlyTheDocumentedRules) {
  const RdkitCase& c = rdkit_cases()[GetParam()];
  std::vector<TestAtom> atoms;
  for (std::uint32_t z : c.z) atoms.push_back({z, 0.0f});
  std::vector<TestBond> bonds;
  for (auto [a, b] : c.bonds) bonds.push_back({a, b});
  const std::vector<double> q = kSolver.compute_charges(atoms, bonds, 6, 0.5);

  const std::vector<double> ours_replayed = replay(c, 6, {});
  const std::vector<double> rdkit_replayed =
      replay(c, 6, {.first_factor = 0.5, .hydrogen_divisor = 20.02, .rdkit_rows = true});
  for (std::size_t i = 0; i < c.z.size(); ++i) {
    EXPECT_NEAR(q[i], c.ours[i], 1e-9) << c.name << " atom " << i;
    EXPECT_NEAR(q[i], ours_replayed[i], 1e-14) << c.name << " atom " << i;
    EXPECT_NEAR(rdkit_replayed[i], c.rdkit[i], 1e-9) << c.name << " atom " << i;
    // Same sign on every atom as RDKit, except where our weaker hydrogen divisor tips a methyl
    // carbon next to oxygen to the negative side.
    if (!(c.name == "CH3OH" && i == 0)) {
      EXPECT_EQ(std::signbit(q[i]), std::signbit(c.rdkit[i])) << c.name << " atom " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Molecules, AgainstRdkit, ::testing::Range<std::size_t>(0, 10),
                         [](const ::testing::TestParamInfo<std::size_t>& p) { return rdkit_cases()[p.param].name; });

}  // namespace
}  // namespace quelm
