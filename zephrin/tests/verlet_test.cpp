// The pair list kept between relaxation steps: along a relaxation it gives the energies and forces
// of a fresh search, and it is rebuilt exactly when the two largest displacements since the build
// sum to more than the skin, the cell or the cutoff changed, or the cell is too narrow to keep it.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/geometry/periodic.hpp"
#include "platform/parallel/cpu.hpp"
#include "platform/parallel/pool.hpp"
#include "zephrin/src/optimizer.hpp"
#include "zephrin/src/parallel.hpp"
#include "zephrin/src/sequential.hpp"
#include "zephrin/src/non_bonded.hpp"
#include "zephrin/tests/test_util.hpp"

namespace zephrin::non_bonded {
namespace {

using forcefield::EnergyTerms;
using forcefield::System;
using optimizer::FireState;

constexpr double kCutoff = 6.0;

// Strained alkanes: every term has a force to give.
System strained(System s) {
  for (std::size_t i = 0; i < s.atoms.size(); ++i) s.atoms[i].position[i % 3] += 0.12;
  return s;
}

struct ListCase {
  std::string name;
  std::function<System()> make;
  std::size_t threads;  // 1: the serial path
};

class AlongARelaxation : public ::testing::TestWithParam<ListCase> {};

// Evaluates with the list as a relaxation does, step after step, and compares every evaluation
// with a fresh grid search at the same positions.
TEST_P(AlongARelaxation, EqualsAFreshSearch) {
  System s = GetParam().make();
  const std::size_t threads = GetParam().threads;
  if (s.cell.is_periodic())
    for (auto& a : s.atoms) a.position = s.cell.wrap_vector(a.position);
  const auto topo = forcefield::sequential::prepare_serial_topology(s, kCutoff);
  PairList list;
  list.one_topology = true;  // as a relaxation sets it: the rebuilds reuse the first build's exclusion codes
  auto pool = hlcy::build_pool(threads == 1 ? 2 : threads);
  ASSERT_TRUE(pool);
  FireState fire;
  fire.velocities.assign(s.atoms.size(), Vec3{0, 0, 0});
  for (int step = 0; step < 40; ++step) {
    EnergyTerms e = threads == 1 ? forcefield::sequential::evaluate_serial(s, topo, kCutoff, &list)
                                 : forcefield::parallel::evaluate_parallel(*pool, s, topo, kCutoff, &list);
    System fresh = s;
    EnergyTerms want = fresh.compute_forces_serial(kCutoff);
    ASSERT_NE(want.vdw, 0.0);
    EXPECT_NEAR(e.vdw, want.vdw, 1e-10 * std::abs(want.vdw)) << "step " << step;
    EXPECT_NEAR(e.total, want.total, 1e-10 * std::abs(want.total)) << "step " << step;
    for (std::size_t i = 0; i < s.atoms.size(); ++i)
      for (int k = 0; k < 3; ++k)
        ASSERT_NEAR(s.atoms[i].force[k], fresh.atoms[i].force[k], 1e-9 * (1.0 + std::abs(fresh.atoms[i].force[k])))
            << "step " << step << " atom " << i;
    optimizer::fire_step(fire, s, 0.5);
  }
  const Vec3 widths = hlcy::face_widths(s.cell.inverse);
  if (s.cell.is_periodic() && std::min({widths[0], widths[1], widths[2]}) < 2.0 * (kCutoff + list.skin)) {
    EXPECT_EQ(list.builds, 0u);  // too narrow to keep a list: every step searched afresh
    return;
  }
  // The first steps move atoms far, the later ones little: the list was kept for some steps.
  EXPECT_GE(list.builds, 1u);
  EXPECT_LT(list.builds, 40u);
}

System box() { return strained(testing::alkane_box(4, 5, 22.0, true, 3)); }
System tilted() {
  return strained(testing::alkane_cell(4, 5, {{{22.0, 0, 0}, {5.0, 21.0, 0}, {-4.0, 3.0, 23.0}}}, true, 4));
}
System cluster() { return strained(testing::alkane_box(3, 6, 18.0, false, 8)); }
// 16 Å across: wide enough to keep the list, too narrow for the grid's half-shell scan, so the
// build takes each pair's image from its positions rather than from the scan's shift.
System narrow() { return strained(testing::alkane_box(2, 4, 16.0, true, 12)); }
// 13.5 Å across: too narrow to keep a list at all, so each evaluation searches afresh.
System too_narrow() { return strained(testing::alkane_box(2, 4, 13.5, true, 6)); }
// One long chain turned at random, without a cell: its bounding box is far too fine for its
// atoms, so the grid folds its axes, and the chunk windows must wrap round the folded x axis
// (they did not: an internal failure at the first parallel build).
System long_chain() { return strained(testing::alkane_box(1, 2000, 100.0, false, 5)); }

INSTANTIATE_TEST_SUITE_P(Systems, AlongARelaxation,
                         ::testing::Values(ListCase{"box_serial", box, 1}, ListCase{"box_parallel", box, 3},
                                           ListCase{"tilted_serial", tilted, 1}, ListCase{"tilted_parallel", tilted, 4},
                                           ListCase{"cluster_serial", cluster, 1},
                                           ListCase{"narrow_serial", narrow, 1}, ListCase{"narrow_parallel", narrow, 3},
                                           ListCase{"cluster_parallel", cluster, 2},
                                           ListCase{"too_narrow_parallel", too_narrow, 3},
                                           ListCase{"long_chain_parallel", long_chain, 4}),
                         [](const ::testing::TestParamInfo<ListCase>& c) { return c.param.name; });

// The kernels written for AVX-512 give the portable kernels' bits: the same steps of a relaxation
// on the list, builds included, run both ways (where this processor has AVX-512).
class KernelPaths : public ::testing::TestWithParam<ListCase> {};

TEST_P(KernelPaths, GiveTheSameBits) {
  if (!hlcy::avx512_kernels()) GTEST_SKIP() << "only the portable kernels run here (no AVX-512, or HLCY_PORTABLE_KERNELS=1)";
  auto run = [&](bool portable) {
    hlcy::set_portable_kernels(portable);
    System s = GetParam().make();
    if (s.cell.is_periodic())
      for (auto& a : s.atoms) a.position = s.cell.wrap_vector(a.position);
    const auto topo = forcefield::sequential::prepare_serial_topology(s, kCutoff);
    PairList list;
    FireState fire;
    fire.velocities.assign(s.atoms.size(), Vec3{0, 0, 0});
    std::vector<double> bits;
    for (int step = 0; step < 12; ++step) {
      EnergyTerms e = forcefield::sequential::evaluate_serial(s, topo, kCutoff, &list);
      bits.push_back(e.total);
      for (const auto& a : s.atoms) bits.insert(bits.end(), a.force.begin(), a.force.end());
      optimizer::fire_step(fire, s, 0.5);
    }
    hlcy::set_portable_kernels(false);
    EXPECT_GE(list.builds, 2u);
    return bits;
  };
  const auto portable = run(true), fast = run(false);
  ASSERT_EQ(portable.size(), fast.size());
  for (std::size_t k = 0; k < portable.size(); ++k)
    ASSERT_EQ(std::bit_cast<std::uint64_t>(portable[k]), std::bit_cast<std::uint64_t>(fast[k])) << "value " << k;
}

// The box with some hydrogens turned into `count` other one-bond elements, each its own parameter
// kind: at 12 kinds the AVX-512 pair pass picks the pairs' parameters from two registers per row,
// at 22 (more than the 16 it keeps in registers) it gathers them.
System with_kinds(std::size_t count) {
  System s = box();
  const std::size_t elements[] = {9, 17, 35, 53, 2, 10, 18, 36, 54, 3, 11, 19, 37, 55, 29, 47, 79, 85, 86, 87};
  std::size_t next = 0;
  for (auto& a : s.atoms)
    if (a.element == 1 && next < std::min(count, std::size(elements))) a.element = elements[next++];
  return System::make(std::move(s.atoms), std::move(s.bonds), s.cell);
}
System twelve_kinds() { return with_kinds(10); }
System many_kinds() { return with_kinds(20); }

TEST(KernelPathCases, HaveTheKindsTheyName) {
  EXPECT_EQ(forcefield::sequential::prepare_serial_topology(twelve_kinds(), kCutoff).num_kinds, 12u);
  EXPECT_GT(forcefield::sequential::prepare_serial_topology(many_kinds(), kCutoff).num_kinds, 16u);
}

INSTANTIATE_TEST_SUITE_P(Systems, KernelPaths,
                         ::testing::Values(ListCase{"box", box, 1}, ListCase{"tilted", tilted, 1},
                                           ListCase{"cluster", cluster, 1}, ListCase{"twelve_kinds", twelve_kinds, 1},
                                           ListCase{"many_kinds", many_kinds, 1}),
                         [](const ::testing::TestParamInfo<ListCase>& c) { return c.param.name; });

// Two builds listed the same pairs with the same images and levels, in the same order.
void expect_same_list(const PairList& a, const PairList& b) {
  EXPECT_EQ(a.usable, b.usable);
  EXPECT_EQ(a.slot_atom, b.slot_atom);
  EXPECT_EQ(a.atom_slot, b.atom_slot);
  EXPECT_EQ(a.slot_kind, b.slot_kind);
  EXPECT_EQ(a.shifts, b.shifts);
  ASSERT_EQ(a.chunks.size(), b.chunks.size());
  for (std::size_t c = 0; c < b.chunks.size(); ++c) {
    const auto &x = a.chunks[c], &y = b.chunks[c];
    EXPECT_EQ(x.owners, y.owners) << "chunk " << c;
    EXPECT_EQ(x.start, y.start) << "chunk " << c;
    EXPECT_EQ(x.shifted_from, y.shifted_from) << "chunk " << c;
    ASSERT_EQ(x.partners.size(), y.partners.size()) << "chunk " << c;
    for (std::size_t k = 0; k < x.partners.size(); ++k) {
      ASSERT_EQ(x.partners[k].b, y.partners[k].b) << "chunk " << c << " partner " << k;
      ASSERT_EQ(x.partners[k].code, y.partners[k].code) << "chunk " << c << " partner " << k;
    }
    EXPECT_EQ(x.offset, y.offset) << "chunk " << c;
    EXPECT_EQ(x.length, y.length) << "chunk " << c;
  }
}

System wrapped(System s) {
  if (s.cell.is_periodic())
    for (auto& a : s.atoms) a.position = s.cell.wrap_vector(a.position);
  return s;
}

// A build on a pool lists what a build on the calling thread lists, in the same order.
TEST(Build, OnAPoolListsWhatASerialBuildLists) {
  for (auto make : {box, tilted, cluster, long_chain}) {
    System s = wrapped(make());
    const auto topo = forcefield::sequential::prepare_serial_topology(s, kCutoff);
    PairList serial, pooled;
    build(serial, s, topo, kCutoff, nullptr);
    auto pool = hlcy::build_pool(3);
    ASSERT_TRUE(pool);
    pool->run([&] { build(pooled, s, topo, kCutoff, &*pool); });
    ASSERT_TRUE(serial.usable);
    expect_same_list(pooled, serial);
  }
}

// Boxes whose atoms lie one to three cells outside it, in every direction: their pairs' images
// come from the wraps as well as from the scan's shift.
System outside(System s) {
  for (std::size_t i = 0; i < s.atoms.size(); ++i) {
    const double k = static_cast<double>(static_cast<int>(i % 7) - 3);
    s.atoms[i].position += s.cell.matrix[i % 3] * k - s.cell.matrix[(i + 1) % 3] * static_cast<double>(i % 2);
  }
  return s;
}
// Atoms without a parameter row take part in no pair (among them owners of the scan).
System some_unparametrised(System s) {
  for (std::size_t i = 0; i < s.atoms.size(); i += 11) s.atoms[i].uff_type = "Xx_none";
  return s;
}

// Exclusion lists as a caller may fill them by hand: every third atom's list reversed, with its
// first partner once more at another scale. The per-pair step reads them its own way (the first
// matching entry, up to the first larger partner); the list must read them the same.
void shuffle_exclusions(forcefield::Topology& t) {
  std::vector<forcefield::Exclusion> lists;
  std::vector<std::size_t> start{0};
  for (std::size_t a = 0; a + 1 < t.exclusion_start.size(); ++a) {
    std::vector<forcefield::Exclusion> own(t.exclusions.begin() + static_cast<std::ptrdiff_t>(t.exclusion_start[a]),
                                           t.exclusions.begin() + static_cast<std::ptrdiff_t>(t.exclusion_start[a + 1]));
    if (a % 3 == 0 && !own.empty()) {
      std::reverse(own.begin(), own.end());
      own.push_back({own.front().partner, own.front().scale == 0.5 ? 0.1 : 0.5});
    }
    lists.insert(lists.end(), own.begin(), own.end());
    start.push_back(lists.size());
  }
  t.exclusions = std::move(lists);
  t.exclusion_start = std::move(start);
}

struct RoadCase {
  std::string name;
  std::function<System()> make;
  bool usable = true;  // a list can be built
  std::function<void(forcefield::Topology&)> edit = [](forcefield::Topology&) {};
};

void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

class BuildRoads : public ::testing::TestWithParam<RoadCase> {};

// The build writes most pairs a block of slots at a time, and takes the per-pair step only for
// those an exclusion or a missing parameter row may concern: the list is the one the per-pair
// step alone builds, on both kernel paths and on every pool size.
TEST_P(BuildRoads, ListWhatThePerPairStepLists) {
  const System s = GetParam().make();
  auto topo = forcefield::sequential::prepare_serial_topology(s, kCutoff);
  GetParam().edit(topo);
  PairList reference;
  reference.per_pair = true;
  build(reference, s, topo, kCutoff, nullptr);
  ASSERT_EQ(reference.usable, GetParam().usable);
  if (reference.usable) {
    ASSERT_GT(reference.pair_count(), 0u);
  }
  auto pool = hlcy::build_pool(3);
  ASSERT_TRUE(pool);
  for (bool portable : {true, false}) {
    hlcy::set_portable_kernels(portable);
    PairList serial, pooled;
    build(serial, s, topo, kCutoff, nullptr);
    pool->run([&] { build(pooled, s, topo, kCutoff, &*pool); });
    // A second build into the storage of the first.
    PairList again = pooled;
    build(again, s, topo, kCutoff, nullptr);
    hlcy::set_portable_kernels(false);
    SCOPED_TRACE(portable ? "portable kernels" : "the processor's kernels");
    expect_same_list(serial, reference);
    expect_same_list(pooled, reference);
    expect_same_list(again, reference);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Systems, BuildRoads,
    ::testing::Values(RoadCase{"box", [] { return wrapped(box()); }},
                      RoadCase{"tilted", [] { return wrapped(tilted()); }},
                      RoadCase{"box_outside", [] { return outside(box()); }},
                      RoadCase{"tilted_outside", [] { return outside(tilted()); }},
                      RoadCase{"box_unparametrised", [] { return some_unparametrised(wrapped(box())); }},
                      RoadCase{"tilted_outside_unparametrised", [] { return some_unparametrised(outside(tilted())); }},
                      RoadCase{"cluster", cluster},
                      RoadCase{"cluster_unparametrised", [] { return some_unparametrised(cluster()); }},
                      RoadCase{"long_chain", long_chain}, RoadCase{"narrow", [] { return wrapped(narrow()); }},
                      RoadCase{"box_lists_by_hand", [] { return wrapped(box()); }, true, shuffle_exclusions},
                      RoadCase{"cluster_lists_by_hand", cluster, true, shuffle_exclusions},
                      RoadCase{"far_outside",
                               [] {
                                 System s = wrapped(box());
                                 s.atoms[3].position += s.cell.matrix[0] * 1e6;
                                 return s;
                               },
                               false}),
    [](const ::testing::TestParamInfo<RoadCase>& c) { return c.param.name; });

// ---- when the list is rebuilt ----

struct Fixture {
  System s = testing::alkane_box(4, 5, 22.0, true, 3);
  forcefield::Topology topo = forcefield::sequential::prepare_serial_topology(s, kCutoff);
  PairList list;
  std::vector<Vec3> forces = std::vector<Vec3>(s.atoms.size(), Vec3{0, 0, 0});

  Fixture() {
    for (auto& a : s.atoms) a.position = s.cell.wrap_vector(a.position);
    evaluate();
  }
  void evaluate() { from_list(list, s, topo, kCutoff, nullptr, forces); }
};

// ---- the listed pairs' terms ----

// A pair of atoms of two molecules at each range the 12-6 term treats apart: closer than 0.1·x_ij
// (taken there), with the force clamped, plain, and in the switch. The list gives a fresh search's
// energy and forces, and the same bits on both kernel paths.
TEST(ListTerms, EveryRangeMatchesAFreshSearch) {
  for (double gap : {0.05, 0.2, 0.5, 1.0, 2.5, 5.5, 5.9}) {
    std::vector<std::vector<double>> runs;
    for (bool portable : {true, false}) {
      if (!portable && !hlcy::avx512_kernels()) continue;
      hlcy::set_portable_kernels(portable);
      Fixture f;
      const std::size_t b = f.s.atoms.size() - 1;  // the last chain's last atom, near the first's first
      f.s.atoms[b].position = f.s.atoms[0].position + Vec3{gap * 0.6, gap * 0.8, 0.0};
      std::fill(f.forces.begin(), f.forces.end(), Vec3{0, 0, 0});
      const double e = from_list(f.list, f.s, f.topo, kCutoff, nullptr, f.forces);
      hlcy::set_portable_kernels(false);
      System fresh = f.s;
      const double want = fresh.compute_forces_serial(kCutoff).vdw;
      std::vector<Vec3> want_forces(fresh.atoms.size(), Vec3{0, 0, 0});
      from_search(fresh, f.topo, kCutoff, want_forces);
      EXPECT_NEAR(e, want, 1e-10 * std::abs(want)) << "gap " << gap;
      for (std::size_t i = 0; i < want_forces.size(); ++i)
        for (int k = 0; k < 3; ++k)
          ASSERT_NEAR(f.forces[i][k], want_forces[i][k], 1e-9 * (1.0 + std::abs(want_forces[i][k])))
              << "gap " << gap << " atom " << i;
      std::vector<double> bits{e};
      for (const auto& v : f.forces) bits.insert(bits.end(), v.begin(), v.end());
      runs.push_back(std::move(bits));
    }
    if (runs.size() == 2) {
      for (std::size_t k = 0; k < runs[0].size(); ++k)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(runs[0][k]), std::bit_cast<std::uint64_t>(runs[1][k]))
            << "gap " << gap << " value " << k;
    }
  }
}

TEST(Rebuild, OnlyOnceTwoAtomsMayHaveMovedTheSkinBetweenThem) {
  Fixture f;
  ASSERT_EQ(f.list.builds, 1u);
  ASSERT_TRUE(f.list.keep);
  const double half = 0.5 * f.list.skin;
  for (auto& a : f.s.atoms) a.position[0] += 0.9 * half;  // everything moves, nothing far enough
  f.evaluate();
  EXPECT_EQ(f.list.builds, 1u);
  f.s.atoms[17].position[1] += 0.5 * half;  // |(0.9, 0.5)|·half + 0.9·half is still below the skin
  f.evaluate();
  EXPECT_EQ(f.list.builds, 1u);
  f.s.atoms[17].position[1] += 0.3 * half;  // |(0.9, 0.8)|·half + 0.9·half is above it
  EXPECT_TRUE(needs_rebuild(f.list, f.s, kCutoff));
  f.evaluate();
  EXPECT_EQ(f.list.builds, 2u);
  EXPECT_FALSE(needs_rebuild(f.list, f.s, kCutoff));
}

// One atom alone may move nearly the whole skin: every other atom stayed, so no pair came closer
// by more than its move. A second atom's move then counts with it.
TEST(Rebuild, OneAtomMayMoveNearlyTheWholeSkin) {
  Fixture f;
  const double skin = f.list.skin;
  f.s.atoms[4].position[2] += 0.8 * skin;
  EXPECT_FALSE(needs_rebuild(f.list, f.s, kCutoff));
  f.evaluate();
  EXPECT_EQ(f.list.builds, 1u);
  f.s.atoms[30].position[0] -= 0.15 * skin;  // 0.8 + 0.15: still within the skin
  EXPECT_FALSE(needs_rebuild(f.list, f.s, kCutoff));
  f.s.atoms[30].position[0] -= 0.1 * skin;  // 0.8 + 0.25: beyond it
  EXPECT_TRUE(needs_rebuild(f.list, f.s, kCutoff));
  f.evaluate();
  EXPECT_EQ(f.list.builds, 2u);
}

// Two atoms just beyond cutoff + skin at the build can come within the cutoff only by moving more
// than the skin between them: at 0.02 Å more, the list is rebuilt and the pair counted.
TEST(Rebuild, APairClosingInFromBeyondTheListIsFound) {
  System s = testing::alkane_box(4, 5, 22.0, true, 3);
  for (auto& a : s.atoms) a.position = s.cell.wrap_vector(a.position);
  const auto topo = forcefield::sequential::prepare_serial_topology(s, kCutoff);
  PairList list;
  // The first atom of the first chain and the last of the last, 0.02 Å beyond the list's reach.
  const std::size_t a = 0, b = s.atoms.size() - 1;
  const double gap = kCutoff + list.skin + 0.02;
  s.atoms[a].position = {11.0 - 0.5 * gap, 11.0, 11.0};
  s.atoms[b].position = {11.0 + 0.5 * gap, 11.0, 11.0};
  std::vector<Vec3> forces(s.atoms.size(), Vec3{0, 0, 0});
  from_list(list, s, topo, kCutoff, nullptr, forces);
  ASSERT_EQ(list.builds, 1u);
  const double step = 0.5 * list.skin + 0.02;  // now 0.02 Å inside the cutoff
  s.atoms[a].position[0] += step;
  s.atoms[b].position[0] -= step;
  EXPECT_TRUE(needs_rebuild(list, s, kCutoff));
  std::fill(forces.begin(), forces.end(), Vec3{0, 0, 0});
  double e = from_list(list, s, topo, kCutoff, nullptr, forces);
  EXPECT_EQ(list.builds, 2u);
  System fresh = s;
  EXPECT_NEAR(e, fresh.compute_forces_serial(kCutoff).vdw, 1e-10 * std::abs(e));
}

TEST(Rebuild, WrappingAnAtomIntoTheCellIsNoMovement) {
  Fixture f;
  f.s.atoms[5].position += f.s.cell.matrix[0];  // the same point, one cell over
  f.s.atoms[9].position -= f.s.cell.matrix[2];
  EXPECT_FALSE(needs_rebuild(f.list, f.s, kCutoff));
  f.evaluate();
  EXPECT_EQ(f.list.builds, 1u);
}

TEST(Rebuild, WhenTheCellOrTheCutoffChanges) {
  Fixture f;
  Mat3 m = f.s.cell.matrix;
  m[1][1] += 0.01;
  f.s.cell = UnitCell::new_triclinic(m);
  EXPECT_TRUE(needs_rebuild(f.list, f.s, kCutoff));
  f.evaluate();
  EXPECT_EQ(f.list.builds, 2u);
  EXPECT_TRUE(needs_rebuild(f.list, f.s, 5.5));
  f.s.cell = UnitCell::none();
  EXPECT_TRUE(needs_rebuild(f.list, f.s, kCutoff));
}

TEST(Rebuild, NeverInACellTooNarrowToKeepTheList) {
  // 13.5 Å across: narrower than 2·(6 + 1.2) Å, so an image could stop being the nearest one; each
  // evaluation searches afresh, exactly as compute_forces_serial does.
  System s = testing::alkane_box(2, 4, 13.5, true, 6);
  for (auto& a : s.atoms) a.position = s.cell.wrap_vector(a.position);
  auto topo = forcefield::sequential::prepare_serial_topology(s, kCutoff);
  PairList list;
  for (int i = 0; i < 3; ++i) {
    std::vector<Vec3> forces(s.atoms.size(), Vec3{0, 0, 0});
    double e = from_list(list, s, topo, kCutoff, nullptr, forces);
    System fresh = s;
    EXPECT_EQ(e, fresh.compute_forces_serial(kCutoff).vdw);
    s.atoms[i].position[0] += 0.7;
  }
  EXPECT_EQ(list.builds, 0u);
}

TEST(Rebuild, AtomsFarOutsideTheCellFallBackToAFreshSearch) {
  Fixture f;
  // The same point a million cells over serves a built list as it is...
  f.s.atoms[3].position += f.s.cell.matrix[0] * 1e6;
  EXPECT_FALSE(needs_rebuild(f.list, f.s, kCutoff));
  // ...but a list built there would need a million lattice shifts.
  PairList fresh_list;
  std::vector<Vec3> forces(f.s.atoms.size(), Vec3{0, 0, 0});
  double e = from_list(fresh_list, f.s, f.topo, kCutoff, nullptr, forces);
  EXPECT_FALSE(fresh_list.usable);
  System fresh = f.s;
  EXPECT_NEAR(e, fresh.compute_forces_serial(kCutoff).vdw, 1e-9 * std::abs(e));
}

TEST(Relaxation, BigSystemsKeepTheListAndStillRelax) {
  System s = strained(testing::alkane_box(6, 5, 30.0, true, 21));  // 3,672 atoms
  ASSERT_GE(s.atoms.size(), optimizer::kPairListFromAtoms);
  const double e0 = s.compute_forces_serial(kCutoff).total;
  UffOptimizer o;
  o.max_iterations = 50;
  o.num_threads = 1;
  o.optimize(s);
  EXPECT_LT(s.compute_forces_serial(kCutoff).total, 0.5 * e0);
}

}  // namespace
}  // namespace zephrin::non_bonded
