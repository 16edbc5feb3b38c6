// SMILES to 3-D templates: topology kept through embedding and relaxation, finite and sensible
// geometry for awkward inputs, the error messages, and polymer indices of real SMILES templates.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/builder/relax.hpp"
#include "core/builder/smiles.hpp"

namespace hlcy::smiles {
namespace {

double distance(const MoleculeTemplate& t, std::size_t i, std::size_t j) {
  return norm(t.atoms[i].position - t.atoms[j].position);
}

bool all_finite(const MoleculeTemplate& t) {
  for (const auto& a : t.atoms)
    for (double x : a.position)
      if (!std::isfinite(x)) return false;
  return true;
}

// Embedding and relaxation move atoms only: the atoms and bonds are those of the start template.
TEST(ParseSmiles, KeepsTheStartTopology) {
  for (const char* s : {"C", "c1ccccc1", "C1=CC=CC=C1", "*CC*", "[NH4+]", "C[N+](C)(C)C", "[O-]C", "[C]",
                        "[CH0]", "[Na+]", "[Fe+5]", "[Na+].[Cl-]", "C$C", "F/C=C/F", "[se]1cccc1"}) {
    auto start = smiles_start_template(s);
    auto full = parse_smiles(s);
    ASSERT_TRUE(start && full) << s;
    ASSERT_EQ(full->atoms.size(), start->atoms.size()) << s;
    ASSERT_EQ(full->bonds.size(), start->bonds.size()) << s;
    for (std::size_t i = 0; i < full->atoms.size(); ++i) {
      const Atom& a = full->atoms[i];
      const Atom& b = start->atoms[i];
      EXPECT_EQ(a.id, i);
      EXPECT_EQ(a.element, b.element);
      EXPECT_EQ(a.atom_type, b.atom_type);
      EXPECT_EQ(a.res_name, "MOL");
      EXPECT_EQ(a.res_id, 0u);
      EXPECT_EQ(a.formal_charge, b.formal_charge);
      EXPECT_EQ(a.charge, 0.0);  // no charges: callers assign them
    }
    for (std::size_t k = 0; k < full->bonds.size(); ++k) {
      EXPECT_EQ(full->bonds[k].a, start->bonds[k].a);
      EXPECT_EQ(full->bonds[k].b, start->bonds[k].b);
      EXPECT_EQ(full->bonds[k].order, start->bonds[k].order);
    }
  }
}

TEST(ParseSmiles, Errors) {
  struct Case {
    const char* smiles;
    const char* message;
  };
  const Case cases[] = {
      {"C(C", "Failed to parse SMILES 'C(C': EndOfLine"},
      {"c1cc(", "Failed to parse SMILES 'c1cc(': EndOfLine"},
      {"CC)C", "Failed to parse SMILES 'CC)C': Character(2)"},
      {" C", "Failed to parse SMILES ' C': Character(0)"},
      {"C'C", "Failed to parse SMILES 'C'C': Character(1)"},
      {"C1CC1C1", "Failed to build graph: Rnum(1)"},
      {"C1CC=1C-2CC#2", "Failed to build graph: Join(3, 5)"},
  };
  for (const auto& c : cases) {
    auto t = parse_smiles(c.smiles);
    ASSERT_FALSE(t.has_value()) << c.smiles;
    EXPECT_EQ(t.error().message, c.message);
  }
}

// Awkward molecules never give non-finite positions.
TEST(ParseSmiles, AwkwardInputsStayFinite) {
  std::string chain(200, 'C');
  for (const std::string& s : {std::string("C"), std::string("[Na+]"), std::string("[H]"), std::string("[Xe]"),
                              std::string("*"), std::string("[Na+].[Cl-]"), std::string("CC(=O)[O-].[Na+]"),
                              std::string("C1CC1"), std::string("C=C=C=C"), std::string("C=C=C"), std::string("C#C"),
                              std::string("[C]#[C]"), std::string("C12C3C4C1C5C2C3C45"), std::string("[Fe+2]"),
                              std::string("*C(*)(*)*"), std::string("FS(F)(F)(F)(F)F"), std::string("[U]"), chain}) {
    auto t = parse_smiles(s);
    ASSERT_TRUE(t.has_value()) << s;
    EXPECT_TRUE(all_finite(*t)) << s;
    assign_partial_charges(*t);
    for (const auto& a : t->atoms) EXPECT_TRUE(std::isfinite(a.charge)) << s;
  }
  auto long_chain = parse_smiles(chain);
  ASSERT_TRUE(long_chain.has_value());
  EXPECT_EQ(long_chain->atoms.size(), 200u + 2u * 200u + 2u);
  // 500 iterations do not converge a chain this long (the relaxation stops at its limit), so only
  // the median backbone bond is asked to be sane.
  std::vector<double> backbone;
  for (std::size_t i = 0; i + 1 < 200; ++i) backbone.push_back(distance(*long_chain, i, i + 1));
  std::nth_element(backbone.begin(), backbone.begin() + 100, backbone.end());
  EXPECT_NEAR(backbone[100], 1.6, 0.15);
}

TEST(ParseSmiles, Geometry) {
  auto ethane = parse_smiles("CC");
  ASSERT_TRUE(ethane.has_value());
  // Relaxed lengths seen over 3000 builds: C–C 1.552-1.553 Å, C–H 1.129-1.130 Å.
  EXPECT_NEAR(distance(*ethane, 0, 1), 1.53, 0.05);
  for (std::size_t h = 2; h < 8; ++h) EXPECT_NEAR(distance(*ethane, h < 5 ? 0 : 1, h), 1.12, 0.05);

  auto benzene = parse_smiles("c1ccccc1");
  ASSERT_TRUE(benzene.has_value());
  // Seen over 3000 builds: C–C 1.417-1.419 Å, carbons up to 0.056 Å and hydrogens up to 0.167 Å
  // off the plane through carbons 0, 2, 4 (the relaxation stops at a force threshold that leaves
  // the ring slightly bent).
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(distance(*benzene, i, (i + 1) % 6), 1.40, 0.05);
  Vec3 a = benzene->atoms[0].position, b = benzene->atoms[2].position, c = benzene->atoms[4].position;
  Vec3 n = cross(b - a, c - a);
  n = n / norm(n);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_NEAR(dot(benzene->atoms[i].position - a, n), 0.0, i < 6 ? 0.12 : 0.35) << i;
  }

  auto salt = parse_smiles("[Na+].[Cl-]");
  ASSERT_TRUE(salt.has_value());
  EXPECT_GT(distance(*salt, 0, 1), 1.0);
}

TEST(ParseSmiles, PolymerIndices) {
  auto monomer = parse_smiles("*CC*");
  ASSERT_TRUE(monomer.has_value());
  for (auto [head, tail] : {std::pair<std::optional<std::size_t>, std::optional<std::size_t>>{}, {0, 1}, {5, 9}}) {
    auto r = resolve_polymer_indices(*monomer, head, tail);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->head, 1u);
    EXPECT_EQ(r->tail, 2u);
    EXPECT_EQ(r->h_leaving, 0u);
    EXPECT_EQ(r->t_leaving, 3u);
  }

  auto ethane = parse_smiles("CC");
  ASSERT_TRUE(ethane.has_value());
  auto r = resolve_polymer_indices(*ethane, std::nullopt, std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->head, 0u);
  EXPECT_EQ(r->tail, 1u);
  EXPECT_EQ(r->h_leaving, 2u);
  EXPECT_EQ(r->t_leaving, 5u);
  r = resolve_polymer_indices(*ethane, 1, std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->head, 1u);
  EXPECT_EQ(r->tail, 1u);
  EXPECT_EQ(r->h_leaving, 5u);
  EXPECT_EQ(r->t_leaving, 5u);
  r = resolve_polymer_indices(*ethane, std::nullopt, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Head/Tail index out of bounds. Found 2 heavy atoms.");
}

}  // namespace
}  // namespace hlcy::smiles
