// Templates that hold together: ring systems, cages, macrocycles and drugs built from SMILES again
// and again, every template passing the check; the same through the builder's preparation and
// chain growth; and the error when no start can pass.
#include "core/builder/embed.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/builder/model.hpp"
#include "core/builder/relax.hpp"
#include "core/builder/smiles.hpp"
#include "platform/base/random.hpp"

namespace hlcy {
namespace {

std::string ring(std::size_t n) { return "C1" + std::string(n - 1, 'C') + "1"; }

struct Corpus {
  const char* kind;
  std::string smiles;
};

// A few strong molecules of each kind of ring system. The start on a line leaves most of these
// broken some of the time (adamantane, testosterone and the large rings most of the time).
const std::vector<Corpus>& corpus() {
  static const std::vector<Corpus> c = {
      {"cage: adamantane", "C1C2CC3CC1CC(C2)C3"},
      {"cage: cubane", "C12C3C4C1C5C2C3C45"},
      {"fused aromatic: naphthalene", "c1ccc2ccccc2c1"},
      {"fused aromatic: triphenylene", "c1ccc2c(c1)c1ccccc1c1ccccc21"},
      {"fused aromatic: pyrene", "c1cc2ccc3cccc4ccc(c1)c2c34"},
      {"steroid: testosterone", "CC12CCC3C(CCC4=CC(=O)CCC34C)C1CCC2O"},
      {"amino acid: phenylalanine", "N[C@@H](Cc1ccccc1)C(=O)O"},
      {"amino acid: tryptophan", "N[C@@H](Cc1c[nH]c2ccccc12)C(=O)O"},
      {"macrocycle: 12 atoms", ring(12)},
      {"macrocycle: 24 atoms", ring(24)},
      {"macrocycle: 50 atoms", ring(50)},
      {"macrocycle: 100 atoms", ring(100)},
      {"crown ether: 18-crown-6", "C1COCCOCCOCCOCCOCCO1"},
      {"drug: atorvastatin", "CC(C)c1c(C(=O)Nc2ccccc2)c(-c2ccccc2)c(-c2ccc(F)cc2)n1CC[C@@H](O)C[C@@H](O)CC(=O)O"},
      {"drug: morphine", "CN1CC[C@]23c4c5ccc(O)c4O[C@H]2[C@@H](O)C=C[C@H]3[C@H]1C5"},
  };
  return c;
}

constexpr int kBuilds = 3;

TEST(Templates, EveryCorpusTemplateHoldsTogether) {
  for (const Corpus& c : corpus()) {
    for (int k = 0; k < kBuilds; ++k) {
      auto t = smiles::parse_smiles(c.smiles);
      ASSERT_TRUE(t) << c.kind << ": " << t.error().message;
      const ostrel::EmbeddingFaults f = embed::check_template(*t);
      EXPECT_TRUE(f.ok()) << c.kind << ": " << embed::describe_faults(*t, f);
    }
  }
}

// The start by graph distances alone, without the line start before it: the fallback must hold
// the whole corpus by itself.
TEST(Templates, GraphDistanceStartsHoldTheCorpus) {
  for (const Corpus& c : corpus()) {
    auto t = smiles::smiles_start_template(c.smiles);
    ASSERT_TRUE(t) << c.kind;
    auto r = embed::embed_template(*t, c.kind, {.max_starts = embed::kMaxStarts - 1, .own_start_first = false});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(embed::check_template(*t).ok()) << c.kind;
  }
}

// A hand-made broken template: cyclohexane with one ring bond left open at 2.6 Å.
TEST(Templates, TheCheckCatchesAnOpenRing) {
  auto t = smiles::parse_smiles("C1CCCCC1");
  ASSERT_TRUE(t);
  ASSERT_TRUE(embed::check_template(*t).ok());
  const BondTriple& closure = t->bonds[0];  // 0–5, the ring closure
  ASSERT_EQ(closure.a, 0u);
  ASSERT_EQ(closure.b, 5u);
  const Vec3 along = t->atoms[0].position - t->atoms[5].position;
  const Vec3 shift = along * (2.6 / norm(along) - 1.0);
  t->atoms[0].position += shift;
  for (std::size_t h : {6u, 7u}) t->atoms[h].position += shift;  // its hydrogens come along
  const ostrel::EmbeddingFaults f = embed::check_template(*t);
  EXPECT_FALSE(f.ok());
  const std::string d = embed::describe_faults(*t, f);
  EXPECT_NE(d.find("stretched, the worst 0-5 (C-C) 2.60 Å long (at most 1.90 Å)"), std::string::npos) << d;
}

// A hydrogen holding 40 arms of two hydrogens each. Every atom lies within 1.55 Å of the hub
// (two H–H bonds of at most 0.78 Å), and each arm tip must keep 0.9 Å from the 39 other tips and
// from the 39 other arms: far more than that ball holds. None of 240 starts passed.
MoleculeTemplate overcrowded_hub() {
  constexpr int kArms = 40;
  MoleculeTemplate t;
  auto add = [&](const Vec3& p) {
    Atom a;
    a.id = t.atoms.size();
    a.element = "H";
    a.atom_type = "H";
    a.res_name = "HUB";
    a.position = p;
    t.atoms.push_back(a);
    return a.id;
  };
  const std::size_t hub = add({0.0, 0.0, 0.0});
  for (int i = 0; i < kArms; ++i) {
    const double x = 0.3 * static_cast<double>(i + 1);
    const std::size_t arm = add({x, 0.5, 0.0});
    const std::size_t tip = add({x, 1.0, 0.0});
    t.bonds.push_back({hub, arm, 1.0});
    t.bonds.push_back({arm, tip, 1.0});
  }
  return t;
}

TEST(Templates, NoPassingStartIsAnErrorAndChangesNothing) {
  MoleculeTemplate t = overcrowded_hub();
  const MoleculeTemplate before = t;
  auto r = embed::embed_template(t, "the hub");
  ASSERT_FALSE(r);
  const std::string& m = r.error().message;
  EXPECT_EQ(m.rfind("Could not embed the hub: after 6 starts it still has ", 0), 0u) << m;
  EXPECT_NE(m.find(" Å"), std::string::npos) << m;
  for (std::size_t i = 0; i < t.atoms.size(); ++i) EXPECT_EQ(t.atoms[i].position, before.atoms[i].position);

  // The builder's preparation reports it under the component's name.
  auto tidy = tidy_template(t, "the template for hub");
  ASSERT_FALSE(tidy);
  EXPECT_EQ(tidy.error().message.rfind("Could not embed the template for hub: after 6 starts", 0), 0u);
}

// The builder's preparation of a template that arrives with every atom at the origin (a file
// without coordinates): it leaves with a shape that holds together.
TEST(Templates, TheBuildersPreparationHoldsTogether) {
  for (const char* s : {"C1C2CC3CC1CC(C2)C3", "c1ccc2ccccc2c1", "C1COCCOCCOCCOCCOCCO1"}) {
    auto t = smiles::smiles_start_template(s);
    ASSERT_TRUE(t);
    for (Atom& a : t->atoms) a.position = {0.0, 0.0, 0.0};
    for (int k = 0; k < kBuilds; ++k) {
      MoleculeTemplate copy = *t;
      auto r = tidy_template(copy, "it");
      ASSERT_TRUE(r) << s << ": " << r.error().message;
      EXPECT_TRUE(embed::check_template(copy).ok()) << s;
    }
  }
}

PolymerParams chain_params(const smiles::PolymerIndices& ix, std::size_t degree, Tacticity tacticity) {
  PolymerParams p;
  p.degree = degree;
  p.head_index = ix.head;
  p.tail_index = ix.tail;
  p.head_leaving_index = ix.h_leaving;
  p.tail_leaving_index = ix.t_leaving;
  p.tacticity = tacticity;
  return p;
}

TEST(Templates, PolymerChainsHoldTogether) {
  for (const char* s : {"*CC(*)c1ccccc1", "*CC*", "*OCC*"}) {
    auto monomer = smiles::parse_smiles(s);
    ASSERT_TRUE(monomer);
    auto ix = smiles::resolve_polymer_indices(*monomer, std::nullopt, std::nullopt);
    ASSERT_TRUE(ix);
    for (Tacticity tact : {Tacticity::Isotactic, Tacticity::Syndiotactic, Tacticity::Atactic}) {
      auto chain = Builder::generate_chain(*monomer, chain_params(*ix, 8, tact));
      ASSERT_TRUE(chain) << s << ": " << chain.error().message;
      const ostrel::EmbeddingFaults f = embed::check_template(*chain);
      EXPECT_TRUE(f.ok()) << s << ": " << embed::describe_faults(*chain, f);
    }
  }
}

// A monomer whose head and tail are one atom lays each monomer 1.54 Å from the next: isotactic,
// the methyl groups of neighbours land on each other and the relaxed layout is broken for most
// monomer shapes, while the chain made from the same monomer always holds. The monomer is parsed
// afresh each time: its shape comes from a random start, and a few shapes lay out whole. The random
// numbers are seeded here, so that the test is the same on every run: about one chain in 200 of
// this monomer (one backbone atom, crowded methyls) still has a stretched bond after six starts.
TEST(Templates, ABrokenChainStartsAgain) {
  hlcy::thread_rng().seed(2026);
  int broken_layouts = 0;
  for (int k = 0; k < 2 * kBuilds; ++k) {
    auto monomer = smiles::parse_smiles("*C(C)(*)C");
    ASSERT_TRUE(monomer);
    auto ix = smiles::resolve_polymer_indices(*monomer, std::nullopt, std::nullopt);
    ASSERT_TRUE(ix);
    ASSERT_EQ(ix->head, ix->tail);
    const PolymerParams p = chain_params(*ix, 6, Tacticity::Isotactic);
    auto laid_out = lay_out_chain(*monomer, p);
    ASSERT_TRUE(laid_out);
    relax::pre_relax(*laid_out);
    broken_layouts += embed::check_template(*laid_out).ok() ? 0 : 1;
    auto chain = Builder::generate_chain(*monomer, p);
    ASSERT_TRUE(chain) << chain.error().message;
    EXPECT_TRUE(embed::check_template(*chain).ok());
  }
  // The restarts were needed: most layouts were broken.
  EXPECT_GE(broken_layouts, 2);
}

// The sign of the volume at atom c spanned by its bonds to a, b and d.
int handedness(const std::vector<Vec3>& p, std::size_t c, std::size_t a, std::size_t b, std::size_t d) {
  return dot(p[a] - p[c], cross(p[b] - p[c], p[d] - p[c])) > 0.0 ? 1 : -1;
}

// The turned start keeps every bond length of the layout (the link bonds join atoms on the turning
// axis) and the handedness of every stereocentre: polystyrene's tail carbon with its ring, its
// hydrogen and the head carbon.
TEST(Templates, TurnedMonomersKeepBondsAndHandedness) {
  auto monomer = smiles::parse_smiles("*CC(*)c1ccccc1");
  ASSERT_TRUE(monomer);
  auto ix = smiles::resolve_polymer_indices(*monomer, std::nullopt, std::nullopt);
  ASSERT_TRUE(ix);
  for (Tacticity tact : {Tacticity::Isotactic, Tacticity::Syndiotactic, Tacticity::Atactic}) {
    auto laid_out = lay_out_chain(*monomer, chain_params(*ix, 8, tact));
    ASSERT_TRUE(laid_out);
    std::vector<Vec3> before;
    for (const Atom& a : laid_out->atoms) before.push_back(a.position);
    const std::vector<Vec3> after = turned_monomers(*laid_out, before, *monomer, chain_params(*ix, 8, tact));
    ASSERT_EQ(after.size(), before.size());
    for (const BondTriple& b : laid_out->bonds) {
      EXPECT_NEAR(norm(after[b.a] - after[b.b]), norm(before[b.a] - before[b.b]), 1e-9);
    }
    std::vector<std::vector<std::size_t>> adjacency(before.size());
    for (const BondTriple& b : laid_out->bonds) {
      adjacency[b.a].push_back(b.b);
      adjacency[b.b].push_back(b.a);
    }
    int centres = 0;
    for (std::size_t c = 0; c < before.size(); ++c) {
      if (adjacency[c].size() != 4) continue;
      const std::vector<std::size_t>& n = adjacency[c];
      EXPECT_EQ(handedness(after, c, n[0], n[1], n[2]), handedness(before, c, n[0], n[1], n[2])) << c;
      ++centres;
    }
    EXPECT_GE(centres, 8);
  }
}

}  // namespace
}  // namespace hlcy
