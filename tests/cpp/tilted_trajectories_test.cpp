// Trajectories that LAMMPS and GROMACS wrote in tilted cells (tests/data/traj/make_fixtures.sh),
// read and analysed end to end: each pair of files holds the same frames written two ways, so
// the results must agree.
//
// - prism_wrapped.dump / prism_unwrapped.dump: one LAMMPS run in a prism, x y z wrapped into the
//   cell and LAMMPS's own unwrapped xu yu zu; atoms cross the tilted faces between frames.
// - prism_unsorted.dump: the same run, atoms in the order LAMMPS's spatial sort left them.
// - water_tric_traj.gro / water_tric_traj.dump: a GROMACS run in a triclinic box, and the same
//   frames and cell written as a LAMMPS dump (nm moved to Å in decimal).
#include <cmath>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "cli/analyze.hpp"
#include "core/msd.hpp"
#include "core/rdf.hpp"
#include "core/selection.hpp"

namespace hlcy {
namespace {

std::string traj(const std::string& name) { return std::string(HLCY_TEST_DATA) + "/traj/" + name; }

TrajData load(const std::string& name) {
  auto d = analyze::load_trajectory(traj(name));
  EXPECT_TRUE(d.has_value()) << name << ": " << d.error().message;
  return d ? std::move(*d) : TrajData{};
}

msd::MsdResult msd_of(const TrajData& d, const std::string& query, const Array3& cells) {
  auto sel = SelectionEngine(d.atoms).select(query);
  EXPECT_TRUE(sel.has_value());
  auto r = msd::compute_msd_core(d.positions, cells, *sel, 0, 1.0);
  EXPECT_TRUE(r.has_value());
  return r ? std::move(*r) : msd::MsdResult{};
}

TEST(TiltedTrajectories, WrappedPrismDumpGivesTheMsdOfLammpsUnwrappedOne) {
  TrajData wrapped = load("prism_wrapped.dump");
  TrajData unwrapped = load("prism_unwrapped.dump");
  ASSERT_EQ(wrapped.n_frames(), 11u);
  ASSERT_EQ(wrapped.n_atoms(), 256u);
  ASSERT_NE(wrapped.cells(0, 1, 0), 0.0);  // a tilted cell
  for (const char* query : {"type 1", "type 2"}) {
    SCOPED_TRACE(query);
    auto ours = msd_of(wrapped, query, wrapped.cells);
    auto lammps = msd_of(unwrapped, query, unwrapped.cells);
    ASSERT_EQ(ours.msd.size(), lammps.msd.size());
    for (std::size_t k = 1; k < ours.msd.size(); ++k) {
      EXPECT_NEAR(ours.msd_x[k], lammps.msd_x[k], 1e-8 * lammps.msd[k]) << "lag " << k;
      EXPECT_NEAR(ours.msd_y[k], lammps.msd_y[k], 1e-8 * lammps.msd[k]) << "lag " << k;
      EXPECT_NEAR(ours.msd_z[k], lammps.msd_z[k], 1e-8 * lammps.msd[k]) << "lag " << k;
    }
    // The run crosses tilted faces: unwrapping with the box lengths alone is far off.
    Array3 lengths = wrapped.cells;
    for (std::size_t f = 0; f < lengths.dim0; ++f)
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
          if (r != c) lengths(f, r, c) = 0.0;
    auto diagonal = msd_of(wrapped, query, lengths);
    EXPECT_GT(std::fabs(diagonal.msd.back() - lammps.msd.back()), 0.1 * lammps.msd.back());
  }
}

TEST(TiltedTrajectories, UnsortedDumpReadsAsTheSortedOne) {
  TrajData sorted = load("prism_wrapped.dump");
  TrajData unsorted = load("prism_unsorted.dump");
  ASSERT_EQ(unsorted.n_frames(), sorted.n_frames());
  EXPECT_EQ(unsorted.positions.values, sorted.positions.values);
  EXPECT_EQ(unsorted.cells.values, sorted.cells.values);
  ASSERT_EQ(unsorted.atoms.size(), sorted.atoms.size());
  for (std::size_t i = 0; i < sorted.atoms.size(); ++i) EXPECT_EQ(unsorted.atoms[i].type_id, sorted.atoms[i].type_id) << i;
  auto a = msd_of(sorted, "type 2", sorted.cells);
  auto b = msd_of(unsorted, "type 2", unsorted.cells);
  EXPECT_EQ(a.msd, b.msd);
  // The file really is unsorted: in some frame the atom lines are not in id order.
  std::ifstream in(traj("prism_unsorted.dump"));
  std::string line;
  std::size_t out_of_order = 0;
  long previous = -1;
  bool atoms = false;
  while (std::getline(in, line)) {
    if (line.starts_with("ITEM:")) {
      atoms = line.starts_with("ITEM: ATOMS");
      previous = -1;
      continue;
    }
    if (!atoms) continue;
    long id = std::stol(line);
    out_of_order += id < previous;
    previous = id;
  }
  EXPECT_GT(out_of_order, 100u);
}

TEST(TiltedTrajectories, TriclinicGroGivesTheRdfOfTheSameFramesAsADump) {
  TrajData gro = load("water_tric_traj.gro");
  TrajData dump = load("water_tric_traj.dump");
  ASSERT_EQ(gro.n_frames(), 6u);
  ASSERT_EQ(gro.n_frames(), dump.n_frames());
  ASSERT_EQ(gro.n_atoms(), dump.n_atoms());
  ASSERT_NE(gro.cells(0, 1, 0), 0.0);  // the nine-number box
  for (std::size_t k = 0; k < gro.cells.size(); ++k) EXPECT_NEAR(gro.cells.values[k], dump.cells.values[k], 1e-12) << k;
  for (std::size_t k = 0; k < gro.positions.size(); ++k)
    ASSERT_NEAR(gro.positions.values[k], dump.positions.values[k], 1e-12) << k;
  for (auto [gro_query, dump_query] : {std::pair{"element O with element O", "type 1 with type 1"},
                                       std::pair{"element O with element H", "type 1 with type 2"}}) {
    SCOPED_TRACE(gro_query);
    auto ga = SelectionEngine(gro.atoms).select_pair(gro_query);
    auto da = SelectionEngine(dump.atoms).select_pair(dump_query);
    ASSERT_TRUE(ga && da);
    ASSERT_EQ(ga->group_a, da->group_a);
    ASSERT_EQ(ga->group_b, da->group_b);
    // The files hold coordinates on a 0.01 Å grid, so many pair distances fall exactly on round
    // bin edges, where the last bit of 10 × (nm value) against the Å value decides the bin: bin
    // edges at multiples of π/30 Å are never such a distance.
    const double r_max = 80 * M_PI / 30;
    auto g = rdf::compute_rdf_core(gro.positions, gro.cells, ga->group_a, ga->group_b, r_max, 80);
    auto l = rdf::compute_rdf_core(dump.positions, dump.cells, da->group_a, da->group_b, r_max, 80);
    ASSERT_TRUE(g && l);
    double total = 0;
    for (std::size_t k = 0; k < g->g_r.size(); ++k) {
      EXPECT_NEAR(g->g_r[k], l->g_r[k], 1e-9) << "bin " << k;
      total += g->g_r[k];
    }
    EXPECT_GT(total, 10.0);  // water's peaks are there
  }
}

}  // namespace
}  // namespace hlcy
