// The relaxation bridge: conversion into the engine's records, cells, the settings records,
// relaxation outcomes and the copy back of positions.
#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/builder/relax.hpp"
#include "platform/io/out.hpp"

namespace hlcy {
namespace {

// Fills every field with a non-default value so the tests can tell which fields a conversion or
// relaxation leaves untouched; formal charge 1 is overridden wherever charge totals matter.
Atom make_atom(std::size_t id, std::string element, Vec3 p) {
  Atom a;
  a.id = id;
  a.element = std::move(element);
  a.atom_type = "keep";
  a.res_name = "RES";
  a.res_id = 7;
  a.position = p;
  a.charge = 0.25;
  a.formal_charge = 1.0f;
  a.component_index = 3;
  return a;
}

// Water with stretched bonds.
MoleculeTemplate water() {
  MoleculeTemplate t;
  // The O–H bonds start near 1.40 and 1.34 Å, well beyond the length relaxation should reach, so
  // pre-relaxation visibly shortens them.
  t.atoms = {make_atom(0, "O", {0, 0, 0}), make_atom(1, "H", {1.4, 0.1, 0}), make_atom(2, "H", {-0.3, 1.3, 0.1})};
  t.bonds = {{0, 1, 1.0}, {0, 2, 1.0}};
  return t;
}

TEST(Relax, ConvertToUffData) {
  // Covers a lower-case symbol ("cl"), a placeholder and an unknown symbol; the expected numbers
  // map the first to chlorine and the last two to 0.
  std::vector<Atom> atoms = {make_atom(0, "C", {1, 2, 3}), make_atom(1, "cl", {4, 5, 6}), make_atom(2, "R", {0, 0, 0}),
                             make_atom(3, "Xx", {0, 0, 0}), make_atom(4, "H", {0, 0, 1})};
  std::vector<BondTriple> bonds = {{0, 1, 1.5}, {1, 2, 1.1}, {3, 4, 2.0}};
  auto [ua, ub] = relax::convert_to_uff_data(atoms, bonds);
  ASSERT_EQ(ua.size(), atoms.size());
  ASSERT_EQ(ub.size(), bonds.size());
  const std::size_t numbers[] = {6, 17, 0, 0, 1};
  for (std::size_t i = 0; i < ua.size(); ++i) {
    EXPECT_EQ(ua[i].element, numbers[i]);
    EXPECT_EQ(ua[i].position, atoms[i].position);
    // Conversion alone does not type atoms; typing happens when the engine system is made, as the
    // Cells test checks.
    EXPECT_EQ(ua[i].uff_type, "Unknown");
    EXPECT_EQ(ua[i].force, (Vec3{0, 0, 0}));
  }
  EXPECT_EQ(ub[0].order, 1.5f);
  EXPECT_EQ(ub[1].order, 1.1f);  // the nearest float to 1.1
  EXPECT_EQ(ub[1].i, 1u);
  EXPECT_EQ(ub[1].j, 2u);
}

TEST(Relax, Cells) {
  auto t = water();
  auto e = as_uff_system(t);
  EXPECT_FALSE(e.cell.is_periodic());
  // A template's engine system is non-periodic but still carries identity matrices rather than
  // unset ones.
  EXPECT_EQ(e.cell.matrix, zephrin::cell::kIdentity);
  EXPECT_EQ(e.cell.inverse, zephrin::cell::kIdentity);
  // Typed at construction.
  EXPECT_EQ(e.atoms[0].uff_type, "O_3");
  EXPECT_EQ(e.atoms[1].uff_type, "H_");

  System s = System::new_system({{{10, 0, 0}, {0, 12, 0}, {0, 0, 14}}});
  s.atoms = t.atoms;
  s.bonds = t.bonds;
  auto f = as_uff_system(s);
  ASSERT_TRUE(f.cell.is_periodic());
  EXPECT_EQ(std::get<zephrin::cell::Triclinic>(f.cell.kind).matrix, s.cell);
  EXPECT_EQ(f.cell.matrix, s.cell);
  // For the diagonal 10/12/14 Å cell the inverse is diagonal too, so its middle entry is exactly
  // 1/12.
  EXPECT_DOUBLE_EQ(f.cell.inverse[1][1], 1.0 / 12.0);
}

TEST(Relax, Settings) {
  // Every field differs from its default, so a field that optimizer_settings failed to copy would
  // show.
  RelaxParams p{.steps = 77, .threshold = 0.3, .history_size = 4, .num_threads = 2, .cutoff = 8.5, .verbose = true};
  auto o = relax::optimizer_settings(p);
  EXPECT_EQ(o.max_iterations, 77u);
  EXPECT_EQ(o.threshold, 0.3);
  EXPECT_EQ(o.history_size, 4u);
  EXPECT_EQ(o.num_threads, 2u);
  EXPECT_EQ(o.cutoff, 8.5);
  // The step cap is not in RelaxParams; it comes out as 0.5 whatever the input.
  EXPECT_EQ(o.max_step, 0.5);
  EXPECT_TRUE(o.verbose);

  const auto& q = relax::kPreRelaxation;
  EXPECT_EQ(q.max_iterations, 500u);
  EXPECT_EQ(q.threshold, 0.1);
  EXPECT_EQ(q.num_threads, 0u);
  EXPECT_EQ(q.cutoff, 6.0);
  EXPECT_EQ(q.history_size, 10u);
  EXPECT_EQ(q.max_step, 0.5);
  EXPECT_FALSE(q.verbose);
}

TEST(Relax, EmptySystemIsANoOp) {
  System s = System::new_system({{{10, 0, 0}, {0, 10, 0}, {0, 0, 10}}});
  RelaxParams p;
  p.verbose = true;
  // Flushing before the capture keeps earlier buffered output out of it; flushing after makes sure
  // anything minimize queued is counted.
  out_flush();
  testing::internal::CaptureStdout();
  relax::minimize(s, p);
  out_flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(s.atoms.empty());

  MoleculeTemplate empty;
  // pre_relax has no empty guard of its own; an empty template must still come back empty.
  relax::pre_relax(empty);
  EXPECT_TRUE(empty.atoms.empty());
}

// Plain distance with no minimum image, so in cell tests it is only meaningful after unwrap.
double distance(const Atom& a, const Atom& b) { return norm(a.position - b.position); }

// Only positions change, and the stretched O–H bonds come back to about UFF's 0.99 Å.
TEST(Relax, PreRelaxWater) {
  auto t = water();
  // A full copy, compared field by field below to show that only positions were written.
  const auto before = t;
  relax::pre_relax(t);
  for (std::size_t i = 0; i < t.atoms.size(); ++i) {
    const Atom& a = t.atoms[i];
    const Atom& b = before.atoms[i];
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.element, b.element);
    EXPECT_EQ(a.atom_type, b.atom_type);
    EXPECT_EQ(a.res_name, b.res_name);
    EXPECT_EQ(a.res_id, b.res_id);
    EXPECT_EQ(a.charge, b.charge);
    EXPECT_EQ(a.formal_charge, b.formal_charge);
    EXPECT_EQ(a.component_index, b.component_index);
    for (double x : a.position) EXPECT_TRUE(std::isfinite(x));
  }
  EXPECT_NEAR(distance(t.atoms[0], t.atoms[1]), 0.99, 0.05);
  EXPECT_NEAR(distance(t.atoms[0], t.atoms[2]), 0.99, 0.05);
}

// *CC* with its C–C bond stretched to 4 Å: the relaxation pulls each carbon about 1.2 Å inwards,
// and the placeholders must come along rather than stay where they were laid out; they also keep
// their element, so that the chain builder still finds them.
TEST(Relax, PlaceholdersFollowTheirNeighbours) {
  MoleculeTemplate t;
  // Each placeholder starts 1.1 Å from its carbon along the chain axis, and the carbons start 4 Å
  // apart.
  t.atoms = {make_atom(0, "R", {-1.1, 0.0, 0.0}), make_atom(1, "C", {0.0, 0.0, 0.0}), make_atom(2, "C", {4.0, 0.0, 0.0}),
             make_atom(3, "R", {5.1, 0.0, 0.0}),  make_atom(4, "H", {-0.3, 1.0, 0.1}), make_atom(5, "H", {-0.3, -0.5, 0.9}),
             make_atom(6, "H", {4.3, 1.0, 0.1}),  make_atom(7, "H", {4.3, -0.5, -0.9})};
  t.bonds = {{0, 1, 1.0}, {1, 2, 1.0}, {2, 3, 1.0}, {1, 4, 1.0}, {1, 5, 1.0}, {2, 6, 1.0}, {2, 7, 1.0}};
  relax::pre_relax(t);
  // Shrinking 4 Å to about 1.5 Å moves each carbon roughly 1.25 Å inwards; a placeholder left
  // behind would end about 2.35 Å from its carbon.
  EXPECT_NEAR(distance(t.atoms[1], t.atoms[2]), 1.5, 0.1);
  for (auto [r, c] : {std::pair{0, 1}, std::pair{3, 2}}) {
    // The engine saw hydrogens, but the record's element must still read R.
    EXPECT_EQ(t.atoms[r].element, "R");
    EXPECT_NEAR(distance(t.atoms[r], t.atoms[c]), 1.1, 0.1) << "placeholder " << r;
  }
}

// Minimising in a cell wraps the result into it; bonds and cell are untouched.
TEST(Relax, MinimizeInCell) {
  System s = System::new_system({{{10, 0, 0}, {0, 10, 0}, {0, 0, 10}}});
  s.atoms = water().atoms;
  s.bonds = water().bonds;
  // Straddle the face at x = 0 so that wrapping shows.
  for (auto& a : s.atoms) a.position = a.position + Vec3{-0.2, 5, 5};
  const auto cell = s.cell;
  RelaxParams p{.steps = 300, .threshold = 0.1, .history_size = 10, .num_threads = 0, .cutoff = 6.0, .verbose = false};
  relax::minimize(s, p);
  EXPECT_EQ(s.cell, cell);
  ASSERT_EQ(s.bonds.size(), 2u);
  for (const auto& a : s.atoms) {
    for (int k = 0; k < 3; ++k) {
      // Bounds are inclusive at both ends, so an atom sitting exactly on a face passes.
      EXPECT_GE(a.position[k], 0.0);
      EXPECT_LE(a.position[k], 10.0);
    }
  }
  // Distances are taken after unwrap, since a bond cut by the cell face would otherwise be
  // measured across the box.
  s.unwrap();
  EXPECT_NEAR(distance(s.atoms[0], s.atoms[1]), 0.99, 0.05);
}

TEST(Relax, UpdatePositionsNeedsTheSameAtoms) {
  auto t = water();
  auto e = as_uff_system(t);
  // A distinctive position shows that update_positions copies the engine's coordinates rather than
  // keeping or recomputing them.
  e.atoms[1].position = {9, 8, 7};
  update_positions(t, e);
  EXPECT_EQ(t.atoms[1].position, (Vec3{9, 8, 7}));
  // Two engine atoms against three record atoms break the count invariant and must throw rather
  // than copy a prefix.
  e.atoms.pop_back();
  EXPECT_THROW(update_positions(t, e), InternalFailure);
}

}  // namespace
}  // namespace hlcy

namespace hlcy {
namespace {

double charge_sum(const MoleculeTemplate& t) {
  double s = 0.0;
  for (const auto& a : t.atoms) s += a.charge;
  return s;
}

TEST(Charges, HydrogenChloride) {
  MoleculeTemplate t;
  t.atoms = {make_atom(0, "H", {0, 0, 0}), make_atom(1, "Cl", {1.3, 0, 0})};
  for (auto& a : t.atoms) a.formal_charge = 0.0f;
  t.bonds = {{0, 1, 1.0}};
  assign_partial_charges(t);
  // The six damped transfers written out: iteration 1 moves (10.18 - 7.17) / 12.85 = 0.2342 from
  // H to Cl; the divisor is always the giving atom's a + b + c.
  const double h[3] = {7.17, 6.24, -0.56}, cl[3] = {10.18, 9.38, 1.13};
  // f is the damping factor: 1 in the first iteration and halved each time, down to 1/32 in the
  // sixth.
  double qh = 0.0, qcl = 0.0, f = 1.0;
  for (int k = 0; k < 6; ++k, f *= 0.5) {
    double xh = h[0] + h[1] * qh + h[2] * qh * qh;
    double xcl = cl[0] + cl[1] * qcl + cl[2] * qcl * qcl;
    // qh rises by u, so a positive u means hydrogen gives electron density to the more
    // electronegative chlorine.
    double u = xcl > xh ? (xcl - xh) * f / (h[0] + h[1] + h[2]) : -(xh - xcl) * f / (cl[0] + cl[1] + cl[2]);
    if (k == 0) {
      EXPECT_NEAR(u, 0.2342, 5e-5);
    }
    qh += u;
    qcl -= u;
  }
  // The 1e-12 tolerance holds because the two transfers cancel exactly, leaving the neutrality
  // correction at zero.
  EXPECT_NEAR(t.atoms[0].charge, qh, 1e-12);
  EXPECT_NEAR(t.atoms[1].charge, qcl, 1e-12);
  EXPECT_NEAR(charge_sum(t), 0.0, 1e-12);
}

// The correction spreads the difference to the total formal charge over all atoms.
TEST(Charges, SumToFormalCharge) {
  MoleculeTemplate ammonium;
  ammonium.atoms = {make_atom(0, "N", {0, 0, 0})};
  for (int k = 1; k <= 4; ++k) ammonium.atoms.push_back(make_atom(k, "H", {1.0 * k, 0, 0}));
  for (auto& a : ammonium.atoms) a.formal_charge = 0.0f;
  // The formal total is 1, so each of the five atoms gets (1 − solver sum) / 5 added.
  ammonium.atoms[0].formal_charge = 1.0f;
  for (std::size_t k = 1; k <= 4; ++k) ammonium.bonds.push_back({0, k, 1.0});
  assign_partial_charges(ammonium);
  EXPECT_NEAR(charge_sum(ammonium), 1.0, 1e-12);

  auto w = water();
  for (auto& a : w.atoms) a.formal_charge = 0.0f;
  assign_partial_charges(w);
  EXPECT_NEAR(charge_sum(w), 0.0, 1e-12);
  // Oxygen, the more electronegative atom, ends negative and each hydrogen positive.
  EXPECT_LT(w.atoms[0].charge, 0.0);
  EXPECT_GT(w.atoms[1].charge, 0.0);
  // The two hydrogens sit at different positions but bond identically; exact equality requires the
  // charges not to depend on position.
  EXPECT_DOUBLE_EQ(w.atoms[1].charge, w.atoms[2].charge);
}

// Without bonds nothing moves and every atom keeps its formal charge.
TEST(Charges, NoBonds) {
  MoleculeTemplate salt;
  salt.atoms = {make_atom(0, "Na", {0, 0, 0}), make_atom(1, "Cl", {3, 0, 0}), make_atom(2, "C", {6, 0, 0})};
  salt.atoms[0].formal_charge = 1.0f;
  salt.atoms[1].formal_charge = -1.0f;
  salt.atoms[2].formal_charge = 0.0f;
  assign_partial_charges(salt);
  // Formal charges +1, −1 and 0 cancel, so the correction is zero and each atom keeps exactly its
  // formal value.
  EXPECT_EQ(salt.atoms[0].charge, 1.0);
  EXPECT_EQ(salt.atoms[1].charge, -1.0);
  EXPECT_EQ(salt.atoms[2].charge, 0.0);

  MoleculeTemplate empty;
  // The empty template exercises the early return that keeps the correction from dividing by zero.
  assign_partial_charges(empty);
  EXPECT_TRUE(empty.atoms.empty());
}

TEST(Charges, SystemMatchesTemplate) {
  auto t = water();
  for (auto& a : t.atoms) a.formal_charge = 0.0f;
  System s = System::new_system({{{10, 0, 0}, {0, 10, 0}, {0, 0, 10}}});
  s.atoms = t.atoms;
  s.bonds = t.bonds;
  assign_partial_charges(t);
  assign_partial_charges(s);
  // Both overloads go through the same helper, so the charges must agree exactly, not just within
  // a tolerance.
  for (std::size_t i = 0; i < t.atoms.size(); ++i) EXPECT_EQ(s.atoms[i].charge, t.atoms[i].charge);
}

}  // namespace
}  // namespace hlcy
