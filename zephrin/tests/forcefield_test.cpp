// One force evaluation: against a plain all-pairs evaluation written from the rules, against
// finite differences of its own energy, serial against parallel, and its failure modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "zephrin/src/forcefield.hpp"
#include "zephrin/src/interactions.hpp"
#include "zephrin/src/parallel.hpp"
#include "zephrin/src/sequential.hpp"
#include "zephrin/tests/test_util.hpp"

namespace zephrin::forcefield {
namespace {

using testing::add_alkane;
using testing::alkane_box;
using testing::numeric_forces;
namespace ix = interactions;

// ---- a reference evaluation: the rules applied literally, all pairs, labels looked up each time ----

struct Reference {
  EnergyTerms e;
  std::vector<Vec3> forces;
  std::size_t bonds = 0, angles = 0, torsions = 0, inversions = 0, pairs = 0;
};

Reference reference(const System& s, double cutoff) {
  Reference ref;
  const auto& at = s.atoms;
  ref.forces.assign(at.size(), Vec3{0, 0, 0});
  auto& f = ref.forces;
  auto lists = s.neighbor_lists();
  auto dv = [&](std::size_t a, std::size_t b) { return s.cell.distance_vector(at[a].position, at[b].position); };
  for (const auto& b : s.bonds) {
    if (auto r = ix::calculate_bond(b.order, at[b.i].uff_type, at[b.j].uff_type, dv(b.i, b.j))) {
      ++ref.bonds;
      ref.e.bond += r->energy;
      f[b.i] += r->force_i;
      f[b.j] -= r->force_i;
    }
  }
  for (std::size_t j = 0; j < at.size(); ++j) {
    const auto& l = lists[j];
    for (std::size_t p = 0; p < l.size(); ++p)
      for (std::size_t q = p + 1; q < l.size(); ++q) {
        std::size_t i = l[p], k = l[q];
        if (auto r = ix::calculate_angle(at[i].uff_type, at[j].uff_type, at[k].uff_type, dv(i, j), dv(k, j))) {
          ++ref.angles;
          ref.e.angle += r->energy;
          f[i] += r->force_i;
          f[j] += r->force_j;
          f[k] += r->force_k;
        }
      }
  }
  for (const auto& b : s.bonds) {
    std::size_t j = b.i, k = b.j;
    for (std::size_t i : lists[j]) {
      if (i == k) continue;
      for (std::size_t l : lists[k]) {
        if (l == j || l == i) continue;
        if (auto r = ix::calculate_torsion(dv(j, i), dv(k, j), dv(l, k), at[j].uff_type, at[k].uff_type, b.order)) {
          ++ref.torsions;
          ref.e.torsion += r->energy;
          f[i] += r->force_i;
          f[j] += r->force_j;
          f[k] += r->force_k;
          f[l] += r->force_l;
        }
      }
    }
  }
  for (std::size_t c = 0; c < at.size(); ++c) {
    const std::string& t = at[c].uff_type;
    if (!(t == "C_2" || t == "C_R" || t == "N_2" || t == "N_R") || lists[c].size() != 3) continue;
    const auto& l = lists[c];
    if (auto r = ix::calculate_inversion(dv(l[0], c), dv(l[1], l[0]), dv(l[2], l[0]))) {
      ++ref.inversions;
      ref.e.torsion += r->energy;
      f[c] += r->force_centre;
      for (std::size_t p : l) f[p] += r->force_neighbour;
    }
  }
  for (std::size_t a = 0; a < at.size(); ++a)
    for (std::size_t b = a + 1; b < at.size(); ++b) {
      auto scale = System::get_exclusion_scale(a, b, lists);
      if (!scale) continue;
      if (auto r = ix::calculate_lj(dv(a, b), at[a].uff_type, at[b].uff_type, cutoff * cutoff, *scale)) {
        ++ref.pairs;
        ref.e.vdw += r->energy;
        f[a] += r->force_i;
        f[b] -= r->force_i;
      }
    }
  ref.e.total = ref.e.bond + ref.e.angle + ref.e.torsion + ref.e.vdw;
  return ref;
}

double max_force(const std::vector<Vec3>& f) {
  double m = 0;
  for (const auto& v : f) m = std::max(m, hlcy::norm(v));
  return m;
}

void expect_same(const EnergyTerms& got, const EnergyTerms& want, double rel) {
  auto close = [rel](double a, double b) { return std::abs(a - b) <= rel * std::max(1.0, std::abs(b)); };
  EXPECT_TRUE(close(got.bond, want.bond)) << got.bond << " vs " << want.bond;
  EXPECT_TRUE(close(got.angle, want.angle)) << got.angle << " vs " << want.angle;
  EXPECT_TRUE(close(got.torsion, want.torsion)) << got.torsion << " vs " << want.torsion;
  EXPECT_TRUE(close(got.vdw, want.vdw)) << got.vdw << " vs " << want.vdw;
  EXPECT_TRUE(close(got.total, want.total)) << got.total << " vs " << want.total;
}

void expect_forces(const std::vector<atom::Atom>& atoms, const std::vector<Vec3>& want, double rel) {
  double tol = rel * std::max(1.0, max_force(want));
  for (std::size_t i = 0; i < atoms.size(); ++i)
    for (int k = 0; k < 3; ++k) ASSERT_NEAR(atoms[i].force[k], want[i][k], tol) << "atom " << i << " axis " << k;
}

std::vector<Vec3> forces_of(const System& s) {
  std::vector<Vec3> f;
  for (const auto& a : s.atoms) f.push_back(a.force);
  return f;
}

// ---- small molecules ----

System ethane() {
  using atom::Atom;
  std::vector<Atom> a{Atom::make(6, {-0.765, 0, 0}), Atom::make(6, {0.765, 0, 0})};
  for (int side : {-1, 1})
    for (int m = 0; m < 3; ++m) {
      double phi = 2 * M_PI * m / 3 + (side > 0 ? M_PI / 3 : 0);
      a.push_back(Atom::make(1, {side * 1.16, 1.03 * std::cos(phi), 1.03 * std::sin(phi)}));
    }
  std::vector<atom::Bond> b{{0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {1, 5, 1}, {1, 6, 1}, {1, 7, 1}};
  return System::make(a, b, UnitCell::none());
}

System ring(std::size_t n, double radius, float order, std::size_t hydrogens_per_carbon) {
  using atom::Atom;
  std::vector<Atom> a;
  std::vector<atom::Bond> b;
  for (std::size_t i = 0; i < n; ++i) {
    double phi = 2 * M_PI * static_cast<double>(i) / static_cast<double>(n);
    a.push_back(Atom::make(6, {radius * std::cos(phi), radius * std::sin(phi), 0.02 * (i % 2)}));
  }
  for (std::size_t i = 0; i < n; ++i) b.push_back({i, (i + 1) % n, order});
  for (std::size_t i = 0; i < n; ++i) {
    double phi = 2 * M_PI * static_cast<double>(i) / static_cast<double>(n);
    for (std::size_t h = 0; h < hydrogens_per_carbon; ++h) {
      double z = hydrogens_per_carbon == 1 ? 0.0 : (h == 0 ? 0.9 : -0.9);
      double rr = radius + (hydrogens_per_carbon == 1 ? 1.08 : 0.6);
      b.push_back({i, a.size(), 1.0f});
      a.push_back(Atom::make(1, {rr * std::cos(phi), rr * std::sin(phi), z}));
    }
  }
  return System::make(a, b, UnitCell::none());
}

System jittered(System s, double amount, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-amount, amount);
  for (auto& at : s.atoms) at.position += Vec3{u(rng), u(rng), u(rng)};
  return s;
}

TEST(Evaluation, EthaneInteractionCountsAndExclusions) {
  System s = ethane();
  Reference ref = reference(s, 6.0);
  EXPECT_EQ(ref.bonds, 7u);
  EXPECT_EQ(ref.angles, 12u);
  EXPECT_EQ(ref.torsions, 9u);
  EXPECT_EQ(ref.inversions, 0u);
  auto lists = s.neighbor_lists();
  EXPECT_EQ(System::get_exclusion_scale(2, 5, lists), 0.5);  // H–H across the C–C bond: 1-4
  EXPECT_EQ(System::get_exclusion_scale(2, 3, lists), 0.1);  // H–H on one carbon: 1-3
  EXPECT_EQ(System::get_exclusion_scale(0, 2, lists), std::nullopt);
  EXPECT_EQ(System::get_exclusion_scale(4, 4, lists), std::nullopt);
  EnergyTerms e = s.compute_forces_serial(6.0);
  expect_same(e, ref.e, 1e-12);
  expect_forces(s.atoms, ref.forces, 1e-12);
}

TEST(Evaluation, BenzeneHasAnInversionAtEveryCarbon) {
  System s = ring(6, 1.39, 1.5f, 1);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(s.atoms[i].uff_type, "C_R");
  Reference ref = reference(s, 6.0);
  EXPECT_EQ(ref.inversions, 6u);
  auto lists = s.neighbor_lists();
  EXPECT_EQ(System::get_exclusion_scale(0, 3, lists), 0.5);  // para
  EXPECT_EQ(System::get_exclusion_scale(0, 2, lists), 0.1);  // meta
  EnergyTerms e = s.compute_forces_serial(6.0);
  expect_same(e, ref.e, 1e-12);
  expect_forces(s.atoms, ref.forces, 1e-12);
}

TEST(Evaluation, CyclopropaneSkipsTheRingDihedrals) {
  System s = ring(3, 0.87, 1.0f, 2);
  Reference ref = reference(s, 6.0);
  // Per C–C bond: 2 with i the third ring carbon (l then a hydrogen), 3 × 2 with i a hydrogen.
  EXPECT_EQ(ref.torsions, 24u);
  EnergyTerms e = s.compute_forces_serial(6.0);
  expect_same(e, ref.e, 1e-12);
  expect_forces(s.atoms, ref.forces, 1e-12);
}

TEST(Evaluation, FiveMemberedRingPairsThatAreBoth13And14Take13) {
  System s = ring(5, 1.25, 1.0f, 2);
  auto lists = s.neighbor_lists();
  EXPECT_EQ(System::get_exclusion_scale(0, 2, lists), 0.1);
  Topology topo = prepare_topology(s);
  fill_exclusions(topo);
  EXPECT_EQ(topo.scale_of(0, 2), 0.1);
}

// The precomputed exclusion lists agree with the rule for every pair of several molecules.
TEST(Evaluation, ExclusionListsMatchTheRule) {
  std::vector<System> systems{ethane(), ring(6, 1.39, 1.5f, 1), ring(3, 0.87, 1.0f, 2), ring(5, 1.25, 1.0f, 2),
                              alkane_box(2, 5, 20.0, false, 3)};
  // A duplicated bond and a bond from an atom to itself are listed as given.
  System odd = ethane();
  odd.bonds.push_back({0, 1, 1.0f});
  odd.bonds.push_back({2, 2, 1.0f});
  systems.push_back(odd);
  for (const auto& s : systems) {
    auto lists = s.neighbor_lists();
    Topology topo = prepare_topology(s);
    fill_exclusions(topo);
    for (std::size_t a = 0; a < s.atoms.size(); ++a)
      for (std::size_t b = a + 1; b < s.atoms.size(); ++b) {
        double want = System::get_exclusion_scale(a, b, lists).value_or(0.0);
        ASSERT_EQ(topo.scale_of(a, b), want) << a << "-" << b;
      }
  }
}

struct EvalCase {
  const char* name;
  System (*make)();
};

System chain_cluster() { return jittered(alkane_box(2, 6, 16.0, false, 11), 0.05, 1); }
System small_periodic_box() { return jittered(alkane_box(2, 4, 16.0, true, 12), 0.05, 2); }
System periodic_box() { return jittered(alkane_box(3, 4, 24.0, true, 13), 0.05, 3); }
System tilted_box() {
  return jittered(testing::alkane_cell(3, 4, {{{24, 0, 0}, {9, 24, 0}, {-6, 5, 24}}}, true, 14), 0.05, 4);
}

class WholeEvaluation : public ::testing::TestWithParam<EvalCase> {};

TEST_P(WholeEvaluation, MatchesTheAllPairsReference) {
  System s = GetParam().make();
  Reference ref = reference(s, 6.0);
  EXPECT_GT(ref.pairs, 0u);
  EXPECT_LT(max_force(ref.forces), 1000.0) << "the test geometry should be free of overlaps";
  EnergyTerms e = s.compute_forces_serial(6.0);
  expect_same(e, ref.e, 1e-11);
  expect_forces(s.atoms, ref.forces, 1e-11);
  EXPECT_EQ(e.total, e.bond + e.angle + e.torsion + e.vdw);
}

// Alkanes have no inversion centres, whose neighbour forces are an even split rather than the
// exact gradient; everything else must be the negative gradient of the energy.
TEST_P(WholeEvaluation, ForcesAreMinusTheEnergyGradient) {
  System s = GetParam().make();
  s.compute_forces_serial(6.0);
  auto analytic = forces_of(s);
  auto fd = numeric_forces(s, [](System& x) { return x.compute_forces_serial(6.0).total; }, 1e-5);
  double tol = 2e-5 * std::max(1.0, max_force(fd));
  for (std::size_t i = 0; i < fd.size(); ++i)
    for (int k = 0; k < 3; ++k) ASSERT_NEAR(analytic[i][k], fd[i][k], tol) << "atom " << i << " axis " << k;
}

TEST_P(WholeEvaluation, ParallelAgreesWithSerial) {
  System s = GetParam().make();
  EnergyTerms serial = s.compute_forces_serial(6.0);
  auto want = forces_of(s);
  std::optional<System> first;
  for (std::size_t threads : {2, 3, 4, 8}) {
    System p = s;
    for (auto& a : p.atoms) a.force = {99, 99, 99};
    EnergyTerms par = p.compute_forces_with_threads(threads, 6.0);
    expect_same(par, serial, 1e-11);
    expect_forces(p.atoms, want, 1e-11);
    // Fixed chunks merged in chunk order: the same bits on every pool.
    if (!first) first = p;
    EXPECT_EQ(forces_of(p), forces_of(*first)) << threads << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(Systems, WholeEvaluation,
                         ::testing::Values(EvalCase{"cluster", chain_cluster}, EvalCase{"small_box", small_periodic_box},
                                           EvalCase{"box", periodic_box}, EvalCase{"tilted", tilted_box}),
                         [](const ::testing::TestParamInfo<EvalCase>& case_info) { return case_info.param.name; });

// The evaluation computes each bond's, angle's and dihedral's constants once per combination of
// atom kinds and bond order. Twenty labels (more kinds than its table of angle triples takes) and
// bonds of one kind pair with different orders must still give every term its own constants.
TEST(Evaluation, ManyKindsAndMixedOrdersMatchTheReference) {
  static constexpr const char* kLabels[] = {"C_3", "C_R",   "C_2",   "N_3", "N_R", "N_2", "O_3",
                                            "O_R", "O_2",   "F_",    "Si3", "P_3+3", "S_3+2", "S_R",
                                            "Cl",  "Br",    "I_",    "B_3", "B_2", "H_"};
  static constexpr float kOrders[] = {1.0f, 1.5f, 2.0f};
  for (auto make : {chain_cluster, periodic_box}) {
    System s = make();
    for (std::size_t i = 0; i < s.atoms.size(); ++i) s.atoms[i].uff_type = kLabels[i % std::size(kLabels)];
    for (std::size_t b = 0; b < s.bonds.size(); ++b) s.bonds[b].order = kOrders[b % std::size(kOrders)];
    Reference ref = reference(s, 6.0);
    EnergyTerms e = s.compute_forces_serial(6.0);
    expect_same(e, ref.e, 1e-11);
    expect_forces(s.atoms, ref.forces, 1e-11);
    System p = s;
    expect_same(p.compute_forces_with_threads(3, 6.0), ref.e, 1e-11);
    expect_forces(p.atoms, ref.forces, 1e-11);
  }
}

// With no pairs in range the reference adds the same bonded terms to each atom in the same order
// as the evaluation, so the two agree bit for bit: the angles and dihedrals computed in blocks of
// lanes must give each term the one-term kernel's numbers, skip the degenerate ones, and add them
// in term order (a block's last, partly filled lanes included).
System ethane_with_a_hydrogen_on_the_axis() {
  System s = ethane();
  s.atoms[2].position = {-1.855, 0.0, 0.0};  // collinear with C–C: its dihedrals are degenerate
  return s;
}
System linear_and_unknown_labels() {
  System s = chain_cluster();
  static constexpr const char* kLabels[] = {"C_3", "C_1", "H_", "C_R", "Xx", "N_3", "C_3"};
  for (std::size_t i = 0; i < s.atoms.size(); ++i) s.atoms[i].uff_type = kLabels[i % std::size(kLabels)];
  return s;
}
System benzene() { return jittered(ring(6, 1.39, 1.5f, 1), 0.03, 5); }
System cyclopropane() { return jittered(ring(3, 0.87, 1.0f, 2), 0.03, 6); }

class BondedTerms : public ::testing::TestWithParam<EvalCase> {};

TEST_P(BondedTerms, EqualTheReferenceBitForBitWithoutPairs) {
  System s = GetParam().make();
  const Reference ref = reference(s, 0.0);
  ASSERT_GT(ref.angles + ref.torsions, 0u);
  const EnergyTerms e = s.compute_forces_serial(0.0);
  EXPECT_EQ(e.bond, ref.e.bond);
  EXPECT_EQ(e.angle, ref.e.angle);
  EXPECT_EQ(e.torsion, ref.e.torsion);
  EXPECT_EQ(forces_of(s), ref.forces);
}

INSTANTIATE_TEST_SUITE_P(
    Systems, BondedTerms,
    ::testing::Values(EvalCase{"ethane_axis", ethane_with_a_hydrogen_on_the_axis}, EvalCase{"benzene", benzene},
                      EvalCase{"cyclopropane", cyclopropane}, EvalCase{"cluster", chain_cluster},
                      EvalCase{"tilted", tilted_box}, EvalCase{"labels", linear_and_unknown_labels}),
    [](const ::testing::TestParamInfo<EvalCase>& case_info) { return case_info.param.name; });

TEST(Evaluation, IsolatedMoleculeForcesSumToZero) {
  System s = chain_cluster();
  s.compute_forces_serial(6.0);
  Vec3 sum{0, 0, 0};
  for (const auto& a : s.atoms) sum += a.force;
  for (double x : sum) EXPECT_NEAR(x, 0.0, 1e-9 * max_force(forces_of(s)));
}

TEST(Evaluation, LargeSystemSerialAndParallelAgree) {
  System s = jittered(alkane_box(6, 5, 30.0, true, 21), 0.05, 7);  // 216 pentanes, 3672 atoms
  ASSERT_GE(s.atoms.size(), 1000u);
  EnergyTerms serial = s.compute_forces_serial(6.0);
  auto want = forces_of(s);
  System p = s;
  EnergyTerms automatic = p.compute_forces_with_threads(0, 6.0);  // 4 workers
  expect_same(automatic, serial, 1e-11);
  expect_forces(p.atoms, want, 1e-11);
  System q = s;
  EnergyTerms one = q.compute_forces_with_threads(1, 6.0);
  EXPECT_EQ(one.total, serial.total);  // one thread is the serial path itself
  EXPECT_EQ(forces_of(q), want);
}

// An alkane numbered as a SMILES string numbers it: every carbon, then every hydrogen, so the
// terms about a stretch of carbons also touch a stretch of hydrogens far above them.
System hydrogens_last_chain(std::size_t carbons) {
  std::vector<atom::Atom> atoms;
  std::vector<atom::Bond> bonds;
  add_alkane(atoms, bonds, carbons, {0, 0, 0}, cell::kIdentity);
  std::vector<std::size_t> to(atoms.size());
  std::vector<atom::Atom> renumbered;
  for (int heavy : {1, 0})
    for (std::size_t i = 0; i < atoms.size(); ++i)
      if ((atoms[i].element != 1) == (heavy == 1)) {
        to[i] = renumbered.size();
        renumbered.push_back(atoms[i]);
      }
  for (auto& b : bonds) b = {to[b.i], to[b.j], b.order};
  return System::make(std::move(renumbered), std::move(bonds), UnitCell::none());
}

// Guards against a chunk's buffer spanning from its carbons to their hydrogens: over a long chain
// every chunk's buffer was as long as the chain, and the evaluation grew with its square.
TEST(Evaluation, ChainWithHydrogensLastKeepsShortBuffersAndItsSums) {
  System s = jittered(hydrogens_last_chain(3000), 0.05, 8);
  const std::size_t n = s.atoms.size();
  ASSERT_EQ(s.atoms[2999].element, 6u);
  ASSERT_EQ(s.atoms[3000].element, 1u);
  EnergyTerms serial = s.compute_forces_serial(6.0);
  auto want = forces_of(s);
  std::optional<System> first;
  for (std::size_t threads : {2, 3, 8}) {
    System p = s;
    expect_same(p.compute_forces_with_threads(threads, 6.0), serial, 1e-11);
    expect_forces(p.atoms, want, 1e-11);
    if (!first) first = p;
    EXPECT_EQ(forces_of(p), forces_of(*first)) << threads << " threads";
  }
  auto pool = hlcy::build_pool(2);
  ASSERT_TRUE(pool);
  const Topology topo = prepare_topology(s);
  parallel::PassResults passes;
  parallel::compute_bonded_forces_parallel(*pool, s, topo, passes);
  std::size_t buffered = 0;
  for (const auto& w : passes.windows) buffered += w.values.size();
  // Each atom lies in the stretch of its own chunk and in those of a few neighbours' terms.
  EXPECT_LT(buffered, 3 * n);
  const double tol = 1e-11 * std::abs(serial.total);
  EXPECT_NEAR(passes.energy.bond, serial.bond, tol);
  EXPECT_NEAR(passes.energy.angle, serial.angle, tol);
  EXPECT_NEAR(passes.energy.torsion, serial.torsion, tol);
}

// A relaxation finds the bonded passes' buffers once (bonded_layout); an evaluation given them
// gives the bits of one that finds them itself, on a chain whose chunks touch two stretches each
// and on a box of compact molecules.
TEST(Evaluation, ALayoutFoundOnceGivesTheSameBits) {
  for (System s : {jittered(hydrogens_last_chain(3000), 0.05, 8), jittered(alkane_box(6, 5, 30.0, true, 21), 0.05, 7)}) {
    auto pool = hlcy::build_pool(3);
    ASSERT_TRUE(pool);
    const Topology topo = sequential::prepare_serial_topology(s, 6.0);
    const parallel::BondedLayout layout = parallel::bonded_layout(*pool, s, topo);
    ASSERT_EQ(layout.start.back(), layout.stretches.size());
    System a = s, b = s;
    const EnergyTerms found = parallel::evaluate_parallel(*pool, a, topo, 6.0, nullptr);
    const EnergyTerms kept = parallel::evaluate_parallel(*pool, b, topo, 6.0, nullptr, &layout);
    EXPECT_EQ(kept.total, found.total);
    EXPECT_EQ(kept.torsion, found.torsion);
    EXPECT_EQ(forces_of(b), forces_of(a));
    // A layout of another system is a broken invariant, not a silent misuse.
    System other = jittered(alkane_box(2, 5, 30.0, true, 3), 0.05, 2);
    const Topology other_topo = sequential::prepare_serial_topology(other, 6.0);
    EXPECT_THROW(parallel::evaluate_parallel(*pool, other, other_topo, 6.0, nullptr, &layout), hlcy::InternalFailure);
  }
}

struct StretchCase {
  const char* name;
  std::vector<std::size_t> atoms;  // touched, in this order; the first is the lowest
  std::vector<std::pair<std::size_t, std::size_t>> want;
};

class TouchedStretches : public ::testing::TestWithParam<StretchCase> {};

TEST_P(TouchedStretches, CoverEveryAtomInFewDisjointStretches) {
  const StretchCase& c = GetParam();
  const std::size_t lo = c.atoms.front(), hi = *std::max_element(c.atoms.begin(), c.atoms.end());
  auto touched = parallel::TouchedBuckets::over(lo, hi);
  for (std::size_t a : c.atoms) touched.add(a);
  const auto got = parallel::stretches_of(touched, hi);
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (const auto& st : got) pairs.emplace_back(st.first, st.last);
  EXPECT_EQ(pairs, c.want);
  for (std::size_t a : c.atoms)
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [a](const auto& st) { return st.first <= a && a <= st.last; })) << a;
}

// Buckets of 64 atoms from the lowest: a stretch after a gap starts at its bucket's first atom.
std::vector<std::size_t> spaced_atoms() {
  std::vector<std::size_t> a;
  for (std::size_t k = 0; k < 16; ++k) a.push_back(640 * k);  // buckets 0, 10, …, 150
  a.push_back(640 * 15 + 384);                                 // bucket 156: the closest to its neighbour
  return a;
}

// A thousand atoms ten buckets apart: every gap is as narrow as the narrowest, so all are bridged.
std::vector<std::size_t> scattered_atoms() {
  std::vector<std::size_t> a;
  for (std::size_t k = 0; k < 1000; ++k) a.push_back(640 * k);
  return a;
}

std::vector<std::pair<std::size_t, std::size_t>> spaced_want() {
  std::vector<std::pair<std::size_t, std::size_t>> w;
  for (std::size_t k = 0; k < 15; ++k) w.emplace_back(640 * k, 640 * k + 63);
  w.emplace_back(640 * 15, 640 * 15 + 384);
  return w;
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, TouchedStretches,
    ::testing::Values(StretchCase{"one_bucket", {10, 70, 11}, {{10, 70}}},
                      StretchCase{"gap_of_three_buckets_bridged", {0, 256}, {{0, 256}}},
                      StretchCase{"gap_of_four_buckets_kept", {0, 320}, {{0, 63}, {320, 320}}},
                      // carbons 100.. and their hydrogens far above, visited alternately
                      StretchCase{"carbons_and_hydrogens", {100, 5000, 101, 5002, 163, 5001}, {{100, 163}, {4964, 5002}}},
                      StretchCase{"at_most_sixteen", spaced_atoms(), spaced_want()},
                      StretchCase{"many_equal_gaps", scattered_atoms(), {{0, 640 * 999}}}),
    [](const ::testing::TestParamInfo<StretchCase>& case_info) { return case_info.param.name; });

TEST(Evaluation, BelowAThousandAtomsAutomaticIsSerial) {
  System s = alkane_box(3, 12, 40.0, false, 5);  // 27 × 38 = 1026 atoms
  s.atoms.resize(999);
  std::erase_if(s.bonds, [](const atom::Bond& b) { return b.i >= 999 || b.j >= 999; });
  System t = s;
  EnergyTerms a = s.compute_forces_with_threads(0, 6.0);
  EnergyTerms b = t.compute_forces_serial(6.0);
  EXPECT_EQ(a.total, b.total);
  EXPECT_EQ(forces_of(s), forces_of(t));
}

TEST(Evaluation, TwoWorkersEvenForThreeAtoms) {
  using atom::Atom;
  System s = System::make({Atom::make(8, {0, 0, 0}), Atom::make(1, {0.96, 0, 0}), Atom::make(1, {-0.3, 0.9, 0})},
                          {{0, 1, 1}, {0, 2, 1}}, UnitCell::none());
  System t = s;
  expect_same(s.compute_forces_with_threads(2, 6.0), t.compute_forces_serial(6.0), 1e-14);
  expect_forces(s.atoms, forces_of(t), 1e-14);
}

TEST(Evaluation, PoolFailureIsAnInternalFailureWithThePoolsMessage) {
  System s = ethane();
  try {
    s.compute_forces_with_threads(100000, 6.0);
    FAIL() << "expected an internal failure";
  } catch (const hlcy::InternalFailure& e) {
    EXPECT_STREQ(e.what(), "cannot create a pool of 100000 workers (at most 4096)");
  }
}

TEST(Evaluation, BondIndexOutOfRangeIsAnInternalFailure) {
  System s = ethane();
  s.bonds.push_back({3, 8, 1.0f});
  EXPECT_THROW(s.compute_forces_serial(6.0), hlcy::InternalFailure);
  EXPECT_THROW(s.compute_forces_with_threads(3, 6.0), hlcy::InternalFailure);
  EXPECT_THROW(s.neighbor_lists(), hlcy::InternalFailure);
}

TEST(Evaluation, AtomsWithoutParametersTakePartInNothing) {
  System s = ethane();
  for (auto& a : s.atoms) a.uff_type = "Unknown";
  EnergyTerms e = s.compute_forces_serial(6.0);
  EXPECT_EQ(e.total, 0.0);
  for (const auto& a : s.atoms) EXPECT_EQ(a.force, (Vec3{0, 0, 0}));
  // One untyped hydrogen drops its bond, angles and pairs; the rest still count.
  System t = ethane();
  t.atoms[7].uff_type = "Unknown";
  Reference ref = reference(t, 6.0);
  EXPECT_EQ(ref.bonds, 6u);
  EXPECT_EQ(ref.angles, 9u);  // the three at its carbon that involve it are gone
  EXPECT_EQ(ref.torsions, 9u);  // a torsion reads only its central atoms
  expect_same(t.compute_forces_serial(6.0), ref.e, 1e-12);
}

TEST(Evaluation, ZeroOrNonNumericCutoffHasNoPairs) {
  System s = chain_cluster();
  EXPECT_EQ(s.compute_forces_serial(0.0).vdw, 0.0);
  EXPECT_EQ(s.compute_forces_serial(NAN).vdw, 0.0);
  EXPECT_EQ(s.compute_forces_with_threads(2, 0.0).vdw, 0.0);
}

TEST(Evaluation, EmptySystemEvaluatesToNothing) {
  System s = System::make({}, {}, UnitCell::none());
  EnergyTerms e = s.compute_forces_serial(6.0);
  EXPECT_EQ(e.total, 0.0);
  EXPECT_EQ(s.compute_forces_with_threads(2, 6.0).total, 0.0);
}

}  // namespace
}  // namespace zephrin::forcefield
