// Chain generation, cell sizing and lattice placement of the builder.
#include "core/builder/model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>

#include "core/builder/relax.hpp"
#include "core/builder/smiles.hpp"
#include "platform/base/memory.hpp"
#include "platform/io/out.hpp"
#include "tests/cpp/support.hpp"

namespace hlcy {
namespace {

using test::capture_stdout;

Atom make_atom(std::string element, Vec3 p, std::string type = "XX") {
  Atom a;
  a.element = std::move(element);
  a.atom_type = std::move(type);
  a.res_name = "MON";
  a.position = p;
  a.charge = 0.25;
  a.formal_charge = 0.0f;
  a.component_index = 7;
  return a;
}

MoleculeTemplate with_ids(MoleculeTemplate t) {
  for (std::size_t i = 0; i < t.atoms.size(); ++i) t.atoms[i].id = i;
  return t;
}

// *CC*: R, C, C, R, then two hydrogens on each carbon (the order SMILES templates use).
MoleculeTemplate star_cc_star() {
  MoleculeTemplate t;
  t.atoms = {make_atom("R", {-1.0, 0.2, 0.0}), make_atom("C", {0.0, 0.0, 0.0}, "C_3"),
             make_atom("C", {1.5, 0.0, 0.0}, "C_3"), make_atom("R", {2.5, 0.2, 0.0}),
             make_atom("H", {-0.3, 1.0, 0.0}, "H_"),  make_atom("H", {-0.3, -0.5, 0.9}, "H_"),
             make_atom("H", {1.8, 1.0, 0.0}, "H_"),   make_atom("H", {1.8, -0.5, 0.9}, "H_")};
  t.bonds = {{0, 1, 1.0}, {1, 2, 1.0}, {2, 3, 1.0}, {1, 4, 1.0}, {1, 5, 1.0}, {2, 6, 1.0}, {2, 7, 1.0}};
  return with_ids(t);
}

// Ethane-like: carbons 0 and 1, hydrogens 2–4 on carbon 0 and 5–7 on carbon 1.
MoleculeTemplate ethane() {
  MoleculeTemplate t;
  t.atoms = {make_atom("C", {0.0, 0.0, 0.0}), make_atom("C", {1.54, 0.0, 0.0}),
             make_atom("H", {-0.4, 1.0, 0.0}), make_atom("H", {-0.4, -0.5, 0.9}),
             make_atom("H", {-0.4, -0.5, -0.9}), make_atom("H", {1.94, 1.0, 0.0}),
             make_atom("H", {1.94, -0.5, 0.9}), make_atom("H", {1.94, -0.5, -0.9})};
  t.bonds = {{0, 1, 1.0}, {0, 2, 1.0}, {0, 3, 1.0}, {0, 4, 1.0}, {1, 5, 1.0}, {1, 6, 1.0}, {1, 7, 1.0}};
  return with_ids(t);
}

PolymerParams params(std::size_t degree, std::optional<std::size_t> head, std::optional<std::size_t> tail,
                     std::optional<std::size_t> hl = {}, std::optional<std::size_t> tl = {},
                     std::optional<Tacticity> tac = {}) {
  PolymerParams p;
  p.degree = degree;
  p.n_chains = 1;
  p.head_index = head;
  p.tail_index = tail;
  p.head_leaving_index = hl;
  p.tail_leaving_index = tl;
  p.tacticity = tac;
  return p;
}

using test::expect_near;

// The step from one monomer to the next, written out: the head-to-tail vector lengthened by 1.54 Å.
Vec3 expected_step(const MoleculeTemplate& m, std::size_t h, std::size_t t) {
  Vec3 d = m.atoms[t].position - m.atoms[h].position;
  double l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  return d * ((l + 1.54) / l);
}

TEST(Chain, StarCCStarDegreeThreeKeepsCapsAtTheEndsAndLinksTailToHead) {
  const MoleculeTemplate m = star_cc_star();
  auto chain = lay_out_chain(m, params(3, 1, 2, 0, 3));
  ASSERT_TRUE(chain) << chain.error().message;
  // monomer 0: R(as H) C C H H H H; monomer 1: C C H H H H; monomer 2: C C R(as H) H H H H
  const std::vector<std::size_t> source = {0, 1, 2, 4, 5, 6, 7, 1, 2, 4, 5, 6, 7, 1, 2, 3, 4, 5, 6, 7};
  const std::vector<std::uint32_t> res = {1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3};
  ASSERT_EQ(chain->atoms.size(), source.size());
  const Vec3 s = expected_step(m, 1, 2);
  for (std::size_t i = 0; i < source.size(); ++i) {
    const Atom& a = chain->atoms[i];
    const Atom& src = m.atoms[source[i]];
    EXPECT_EQ(a.id, i);
    EXPECT_EQ(a.res_id, res[i]);
    const bool cap = src.element == "R";
    EXPECT_EQ(a.element, cap ? "H" : src.element) << i;
    EXPECT_EQ(a.atom_type, cap ? "H" : src.atom_type) << i;
    EXPECT_EQ(a.res_name, "MON");
    EXPECT_EQ(a.charge, 0.25);
    EXPECT_EQ(a.component_index, 7u);
    expect_near(a.position, src.position + s * static_cast<double>(res[i] - 1));
  }
  const std::vector<std::tuple<std::size_t, std::size_t>> bonds = {
      {0, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 5}, {2, 6},                // monomer 0
      {7, 8}, {7, 9}, {7, 10}, {8, 11}, {8, 12}, {2, 7},            // monomer 1 and its link
      {13, 14}, {14, 15}, {13, 16}, {13, 17}, {14, 18}, {14, 19}, {8, 13}};  // monomer 2 and link
  ASSERT_EQ(chain->bonds.size(), bonds.size());
  for (std::size_t i = 0; i < bonds.size(); ++i) {
    EXPECT_EQ(chain->bonds[i].a, std::get<0>(bonds[i])) << i;
    EXPECT_EQ(chain->bonds[i].b, std::get<1>(bonds[i])) << i;
    EXPECT_EQ(chain->bonds[i].order, 1.0);
  }
}

TEST(Chain, OrdinaryLeavingAtomsLeaveOnlyAtTheJoins) {
  const MoleculeTemplate m = ethane();
  auto chain = lay_out_chain(m, params(3, 0, 1, 2, 5));
  ASSERT_TRUE(chain);
  // Monomer 0 loses its tail leaving hydrogen 5, monomer 1 both, monomer 2 its head leaving 2.
  ASSERT_EQ(chain->atoms.size(), 7u + 6u + 7u);
  std::vector<std::string> elements;
  for (const Atom& a : chain->atoms) elements.push_back(a.element);
  EXPECT_EQ(elements, (std::vector<std::string>{"C", "C", "H", "H", "H", "H", "H",  //
                                                "C", "C", "H", "H", "H", "H",       //
                                                "C", "C", "H", "H", "H", "H", "H"}));
  // The kept end hydrogens are unchanged: same type, same place.
  EXPECT_EQ(chain->atoms[2].atom_type, "XX");
  expect_near(chain->atoms[2].position, m.atoms[2].position);
  expect_near(chain->atoms[17].position, m.atoms[5].position + expected_step(m, 0, 1) * 2.0);
  // 6 + (5 + link) + (6 + link) bonds.
  EXPECT_EQ(chain->bonds.size(), 6u + 6u + 7u);
}

TEST(Chain, PlaceholderThatIsNotLeavingDisappearsWithItsBonds) {
  MoleculeTemplate m = ethane();
  m.atoms.push_back(make_atom("R", {0.0, 0.0, 2.0}));
  m.atoms.back().id = 8;
  m.bonds.push_back({0, 8, 1.0});
  auto chain = lay_out_chain(m, params(2, 0, 1, {}, {}));
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->atoms.size(), 16u);
  for (const Atom& a : chain->atoms) EXPECT_NE(a.element, "R");
  EXPECT_EQ(chain->bonds.size(), 7u + 7u + 1u);
}

TEST(Chain, DegreeOneKeepsLeavingAtomsAndCapsPlaceholders) {
  auto chain = lay_out_chain(star_cc_star(), params(1, 1, 2, 0, 3, Tacticity::Syndiotactic));
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->atoms.size(), 8u);
  EXPECT_EQ(chain->atoms[0].element, "H");
  EXPECT_EQ(chain->atoms[3].element, "H");
  EXPECT_EQ(chain->bonds.size(), 7u);
  // Not mirrored: the only monomer is monomer 0.
  for (std::size_t i = 0; i < 8; ++i) expect_near(chain->atoms[i].position, star_cc_star().atoms[i].position);

  // Without leaving atoms both placeholders go.
  auto bare = lay_out_chain(star_cc_star(), params(1, 1, 2));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->atoms.size(), 6u);
  EXPECT_EQ(bare->bonds.size(), 5u);
}

TEST(Chain, DegreeZeroIsEmpty) {
  auto chain = lay_out_chain(ethane(), params(0, 0, 1, 2, 5));
  ASSERT_TRUE(chain);
  EXPECT_TRUE(chain->atoms.empty());
  EXPECT_TRUE(chain->bonds.empty());
}

TEST(Chain, LeavingIndexBeyondTheMonomerMatchesNothing) {
  auto chain = lay_out_chain(ethane(), params(2, 0, 1, 99, 100));
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->atoms.size(), 16u);
}

TEST(Chain, CoincidentHeadAndTailStepAlongX) {
  MoleculeTemplate m = ethane();
  auto chain = lay_out_chain(m, params(3, 1, 1));
  ASSERT_TRUE(chain);
  // d = 0, so the step is (1.54, 0, 0).
  expect_near(chain->atoms[16].position, m.atoms[0].position + Vec3{2 * 1.54, 0.0, 0.0});

  // Within 0.1 Å the step keeps d's y and z: here d = (0.05, 0.06, -0.02).
  MoleculeTemplate close;
  close.atoms = {make_atom("C", {1.0, 1.0, 1.0}), make_atom("C", {1.05, 1.06, 0.98})};
  close = with_ids(close);
  auto c2 = lay_out_chain(close, params(2, 0, 1));
  ASSERT_TRUE(c2);
  expect_near(c2->atoms[2].position, Vec3{1.0 + 1.54, 1.0 + 0.06, 1.0 - 0.02}, 1e-12);
}

TEST(Chain, AbsentIndicesMeanFirstAndLastAtom) {
  const MoleculeTemplate m = ethane();
  auto chain = lay_out_chain(m, params(2, {}, {}));
  ASSERT_TRUE(chain);
  // Head 0 and tail 7 (the last hydrogen): the link joins monomer 0's atom 7 to monomer 1's atom 0.
  EXPECT_EQ(chain->bonds.back().a, 7u);
  EXPECT_EQ(chain->bonds.back().b, 8u);
  expect_near(chain->atoms[8].position, m.atoms[0].position + expected_step(m, 0, 7));
}

TEST(Chain, ResIdNumbersTheMonomers) {
  auto chain = lay_out_chain(ethane(), params(5, 0, 1, 2, 5));
  ASSERT_TRUE(chain);
  std::set<std::uint32_t> seen;
  std::uint32_t last = 1;
  for (std::size_t i = 0; i < chain->atoms.size(); ++i) {
    EXPECT_EQ(chain->atoms[i].id, i);
    EXPECT_GE(chain->atoms[i].res_id, last);
    last = chain->atoms[i].res_id;
    seen.insert(last);
  }
  EXPECT_EQ(seen, (std::set<std::uint32_t>{1, 2, 3, 4, 5}));
}

// Backbone C0–C1 along x, side atom X on C0 off the axis: its mirror image is written out by hand.
MoleculeTemplate side_group_monomer(Vec3 side) {
  MoleculeTemplate m;
  m.atoms = {make_atom("C", {0.0, 0.0, 0.0}), make_atom("C", {1.5, 0.0, 0.0}), make_atom("CL", side)};
  m.bonds = {{0, 1, 1.0}, {0, 2, 1.0}};
  return with_ids(m);
}

TEST(Chain, SyndiotacticOddMonomersAreMirrorImages) {
  const Vec3 side{0.75, 1.0, 0.3};
  const MoleculeTemplate m = side_group_monomer(side);
  auto chain = lay_out_chain(m, params(4, 0, 1, {}, {}, Tacticity::Syndiotactic));
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->atoms.size(), 12u);
  const Vec3 s = expected_step(m, 0, 1);
  // The mirror plane contains the x axis and is perpendicular to (0, 1, 0.3): X ↦ (0.75, −1, −0.3).
  const Vec3 mirrored{0.75, -1.0, -0.3};
  for (std::size_t k = 0; k < 4; ++k) {
    const Vec3 o = s * static_cast<double>(k);
    expect_near(chain->atoms[3 * k].position, Vec3{0.0, 0.0, 0.0} + o);
    expect_near(chain->atoms[3 * k + 1].position, Vec3{1.5, 0.0, 0.0} + o);
    expect_near(chain->atoms[3 * k + 2].position, (k % 2 == 1 ? mirrored : side) + o);
  }
}

TEST(Chain, MirrorFrameUsesTheBreadthFirstBackbone) {
  // C0–C1–C2 backbone (head 0, tail 2) with a side atom on C1: C1 is on the backbone, so only
  // the side atom makes the centroid and its image lands on the other side.
  MoleculeTemplate m;
  m.atoms = {make_atom("C", {0.0, 0.0, 0.0}), make_atom("C", {1.2, 0.8, 0.0}), make_atom("C", {2.4, 0.0, 0.0}),
             make_atom("F", {1.2, 2.0, 0.0})};
  m.bonds = {{0, 1, 1.0}, {1, 2, 1.0}, {1, 3, 1.0}};
  m = with_ids(m);
  auto chain = lay_out_chain(m, params(2, 0, 2, {}, {}, Tacticity::Syndiotactic));
  ASSERT_TRUE(chain);
  const Vec3 s = expected_step(m, 0, 2);
  expect_near(chain->atoms[5].position, Vec3{1.2, -0.8, 0.0} + s);
  expect_near(chain->atoms[7].position, Vec3{1.2, -2.0, 0.0} + s);
}

TEST(Chain, DegenerateMirrorFrameFallsBackToAPerpendicular) {
  // Side atom on the head–tail axis: the side direction is undefined.
  const MoleculeTemplate m = side_group_monomer({3.0, 0.0, 0.0});
  auto chain = lay_out_chain(m, params(2, 0, 1, {}, {}, Tacticity::Syndiotactic));
  ASSERT_TRUE(chain);
  const Vec3 s = expected_step(m, 0, 1);
  // Any plane containing the axis leaves the axis' points where they are.
  expect_near(chain->atoms[5].position, Vec3{3.0, 0.0, 0.0} + s);
  expect_near(chain->atoms[4].position, Vec3{1.5, 0.0, 0.0} + s);

  // Head and tail on one atom: no axis at all; every position stays finite and distances are kept.
  const MoleculeTemplate single = side_group_monomer({0.3, 1.0, 0.2});
  auto c2 = lay_out_chain(single, params(2, 0, 0, {}, {}, Tacticity::Syndiotactic));
  ASSERT_TRUE(c2);
  for (const Atom& a : c2->atoms) {
    for (double x : a.position) EXPECT_TRUE(std::isfinite(x));
  }
  const Vec3 step{1.54, 0.0, 0.0};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(norm(c2->atoms[3 + i].position - step), norm(single.atoms[i].position), 1e-12);
  }
  // The side atom went to the other side of the plane.
  EXPECT_GT(norm(c2->atoms[5].position - step - single.atoms[2].position), 0.1);
}

TEST(Chain, AtacticMonomersAreEachEitherOriginalOrMirrored) {
  const Vec3 side{0.75, 1.0, 0.3};
  const MoleculeTemplate m = side_group_monomer(side);
  const Vec3 s = expected_step(m, 0, 1);
  int flipped = 0, total = 0;
  for (int run = 0; run < 20; ++run) {
    auto chain = lay_out_chain(m, params(10, 0, 1, {}, {}, Tacticity::Atactic));
    ASSERT_TRUE(chain);
    for (std::size_t k = 0; k < 10; ++k) {
      Vec3 p = chain->atoms[3 * k + 2].position - s * static_cast<double>(k);
      bool is_mirror = norm(p - Vec3{0.75, -1.0, -0.3}) < 1e-12;
      bool is_orig = norm(p - side) < 1e-12;
      EXPECT_TRUE(is_mirror || is_orig);
      flipped += is_mirror;
      ++total;
    }
  }
  // 200 fair draws: far inside [40, 160] unless the draw is broken.
  EXPECT_GT(flipped, 40);
  EXPECT_LT(flipped, total - 40);
}

TEST(Chain, UnreachableTailMakesABackboneOfHeadAndTail) {
  // No bonds: the backbone is {head, tail}; the third atom alone is the side group.
  MoleculeTemplate m = side_group_monomer({0.75, 0.0, 1.0});
  m.bonds.clear();
  auto chain = lay_out_chain(m, params(2, 0, 1, {}, {}, Tacticity::Syndiotactic));
  ASSERT_TRUE(chain);
  expect_near(chain->atoms[5].position, Vec3{0.75, 0.0, -1.0} + expected_step(m, 0, 1));
}

// The signed volume of the three bonds around the stereocentre C2 of styrene (to C1, to the ring
// and to its hydrogen): its sign is the centre's handedness.
double handedness(const MoleculeTemplate& chain, std::size_t offset, const MoleculeTemplate& monomer) {
  std::size_t h = 0;
  for (const BondTriple& b : monomer.bonds) {
    if (b.a == 2 && monomer.atoms[b.b].element == "H") { h = b.b; break; }
    if (b.b == 2 && monomer.atoms[b.a].element == "H") { h = b.a; break; }
  }
  // In a chain of degree 2 monomer 0 keeps atoms 0-2 and 4.., monomer 1 drops atom 0.
  auto at = [&](std::size_t i) {
    std::size_t k = offset == 0 ? (i < 3 ? i : i - 1) : offset + i - 1;
    return chain.atoms[k].position;
  };
  const Vec3 c = at(2);
  return dot(cross(at(1) - c, at(4) - c), at(h) - c);
}

TEST(Chain, SyndiotacticInvertsTheStereocentresOfOddMonomers) {
  // The embedding starts from random coordinates and now and then leaves the stereocentre
  // nearly flat, where handedness means nothing; take a monomer whose centre is clearly 3-D.
  auto styrene = smiles::parse_smiles("*CC(*)c1ccccc1");
  ASSERT_TRUE(styrene) << styrene.error().message;
  auto own_handedness = [](const MoleculeTemplate& m) {
    const Vec3 c = m.atoms[2].position;
    for (const BondTriple& b : m.bonds) {
      const std::size_t h = b.a == 2 ? b.b : b.b == 2 ? b.a : m.atoms.size();
      if (h < m.atoms.size() && m.atoms[h].element == "H")
        return dot(cross(m.atoms[1].position - c, m.atoms[4].position - c), m.atoms[h].position - c);
    }
    return 0.0;
  };
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (std::abs(own_handedness(*styrene)) > 0.2) break;
    styrene = smiles::parse_smiles("*CC(*)c1ccccc1");
    ASSERT_TRUE(styrene);
  }
  const std::size_t n = styrene->atoms.size();
  for (auto [tac, same] : {std::pair{Tacticity::Syndiotactic, false}, std::pair{Tacticity::Isotactic, true}}) {
    auto chain = lay_out_chain(*styrene, params(2, 1, 2, 0, 3, tac));
    ASSERT_TRUE(chain);
    ASSERT_EQ(chain->atoms.size(), 2 * (n - 1));
    const double v0 = handedness(*chain, 0, *styrene), v1 = handedness(*chain, n - 1, *styrene);
    EXPECT_GT(std::abs(v0), 0.1);
    EXPECT_NEAR(std::abs(v0), std::abs(v1), 1e-9);
    EXPECT_EQ(v0 > 0, same ? v1 > 0 : v1 < 0);
  }
}

// The senses of a polystyrene chain's backbone stereocentres in chain order: each CH carbon with
// three carbon neighbours, signed by its two backbone carbons (lower index first) and its ring
// carbon.
std::vector<int> backbone_senses(const MoleculeTemplate& chain) {
  std::vector<std::vector<std::size_t>> nb(chain.atoms.size());
  for (const BondTriple& b : chain.bonds) {
    nb[b.a].push_back(b.b);
    nb[b.b].push_back(b.a);
  }
  auto is = [&](std::size_t i, const char* e) { return chain.atoms[i].element == e; };
  std::vector<int> senses;
  for (std::size_t c = 0; c < chain.atoms.size(); ++c) {
    if (!is(c, "C") || nb[c].size() != 4) continue;
    std::vector<std::size_t> backbone, ring, hydrogens;
    for (std::size_t m : nb[c]) {
      if (is(m, "H")) hydrogens.push_back(m);
      else if (nb[m].size() == 4) backbone.push_back(m);
      else ring.push_back(m);
    }
    if (hydrogens.size() != 1 || backbone.size() != 2 || ring.size() != 1) continue;
    std::sort(backbone.begin(), backbone.end());
    const Vec3 p = chain.atoms[c].position;
    const double v = dot(cross(chain.atoms[backbone[0]].position - p, chain.atoms[backbone[1]].position - p),
                         chain.atoms[ring[0]].position - p);
    senses.push_back(v > 0.0 ? 1 : -1);
  }
  return senses;
}

TEST(Chain, RelaxedPolystyreneKeepsTheTacticityAskedFor) {
  // Fresh monomer templates come embedded in any conformation; the join centres of every chain must
  // keep the sense the layout gives them through the relaxation.
  for (int t = 0; t < 6; ++t) {
    auto styrene = smiles::parse_smiles("*CC(*)c1ccccc1");
    ASSERT_TRUE(styrene) << styrene.error().message;
    auto ix = smiles::resolve_polymer_indices(*styrene, std::nullopt, std::nullopt);
    ASSERT_TRUE(ix);
    for (Tacticity tac : {Tacticity::Syndiotactic, Tacticity::Isotactic}) {
      PolymerParams p;
      p.degree = 10;
      p.head_index = ix->head;
      p.tail_index = ix->tail;
      p.head_leaving_index = ix->h_leaving;
      p.tail_leaving_index = ix->t_leaving;
      p.tacticity = tac;
      auto chain = Builder::generate_chain(*styrene, p);
      ASSERT_TRUE(chain);
      const std::vector<int> senses = backbone_senses(*chain);
      // The last monomer's CH carbon gains a capping hydrogen and is no stereocentre.
      ASSERT_EQ(senses.size(), 9u);
      for (std::size_t k = 1; k < senses.size(); ++k) {
        if (tac == Tacticity::Isotactic) EXPECT_EQ(senses[k], senses[0]) << "template " << t << " centre " << k;
        else EXPECT_EQ(senses[k], -senses[k - 1]) << "template " << t << " centre " << k;
      }
    }
  }
}

TEST(Chain, BadIndicesAreRejected) {
  auto head = lay_out_chain(ethane(), params(2, 8, 1));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().message, "Head index 8 is out of range for a monomer of 8 atoms");
  auto tail = Builder::generate_chain(ethane(), params(2, 0, 9));
  ASSERT_FALSE(tail);
  EXPECT_EQ(tail.error().message, "Tail index 9 is out of range for a monomer of 8 atoms");
  MoleculeTemplate bad = ethane();
  bad.bonds.push_back({1, 12, 1.0});
  auto bond = Builder::generate_chain(bad, params(2, 0, 1));
  ASSERT_FALSE(bond);
  EXPECT_EQ(bond.error().message, "Monomer bond (1, 12) names an atom beyond the monomer's 8 atoms");
  auto huge = lay_out_chain(ethane(), params(std::numeric_limits<std::size_t>::max() / 4, 0, 1));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, fmt::format("A chain of {} monomers of 8 atoms is too large",
                                              std::numeric_limits<std::size_t>::max() / 4));
  auto empty = Builder::generate_chain(MoleculeTemplate{}, params(0, {}, {}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "Head index 0 is out of range for a monomer of 0 atoms");
}

// ---- sizing, lattice and rotation ----

TEST(Sizing, HundredWatersAtDensityOne) {
  const double edge = cube_edge_for_density(100 * 18.015, 1.0);
  EXPECT_NEAR(edge, std::cbrt(1801.5 / 0.602214076), 1e-12);
  EXPECT_NEAR(edge, 14.41, 0.005);
}

struct LatticeCase {
  std::size_t molecules;
  std::uint32_t side;
};

class LatticeSide : public ::testing::TestWithParam<LatticeCase> {};

TEST_P(LatticeSide, IsTheCeilingOfTheCubeRoot) {
  const LatticeCase c = GetParam();
  EXPECT_EQ(lattice_side(c.molecules), c.side);
  EXPECT_EQ(lattice_points(c.molecules, {10.0, 10.0, 10.0}).size(),
            static_cast<std::size_t>(c.side) * c.side * c.side);
}

INSTANTIATE_TEST_SUITE_P(Counts, LatticeSide,
                         ::testing::Values(LatticeCase{0, 0}, LatticeCase{1, 1}, LatticeCase{2, 2},
                                           LatticeCase{8, 2}, LatticeCase{9, 3}, LatticeCase{27, 3},
                                           LatticeCase{28, 4}, LatticeCase{64, 4}, LatticeCase{125, 5},
                                           LatticeCase{1000, 10}, LatticeCase{1001, 11},
                                           LatticeCase{30000, 32}, LatticeCase{1000000, 100}));

TEST(Lattice, PointsAreCellCentresIOutermost) {
  auto p = lattice_points(8, {30.0, 40.0, 50.0});
  ASSERT_EQ(p.size(), 8u);
  expect_near(p[0], {7.5, 10.0, 12.5});
  expect_near(p[1], {7.5, 10.0, 37.5});
  expect_near(p[2], {7.5, 30.0, 12.5});
  expect_near(p[4], {22.5, 10.0, 12.5});
  expect_near(p[7], {22.5, 30.0, 37.5});
}

TEST(Rotation, MatchesTheRotationMatrixOfTheQuaternion) {
  for (auto [u1, u2, u3] : std::vector<std::array<double, 3>>{{0.1, 0.2, 0.3}, {0.9, 0.55, 0.01}, {0.0, 0.0, 0.0}}) {
    const Quaternion q = rotation_from_uniforms(u1, u2, u3);
    EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0, 1e-14);
    // R = the usual matrix of the unit quaternion (w; x, y, z).
    const double x = q.x, y = q.y, z = q.z, w = q.w;
    const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                            {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                            {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
    const Vec3 v{0.3, -1.2, 2.5};
    const Vec3 got = rotate(q, v);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], r[i][0] * v[0] + r[i][1] * v[1] + r[i][2] * v[2], 1e-12);
  }
}

// ---- the whole build ----

MoleculeTemplate water() {
  MoleculeTemplate t;
  t.atoms = {make_atom("O", {0.0, 0.0, 0.0}), make_atom("H", {0.9572, 0.0, 0.0}),
             make_atom("H", {-0.24, 0.927, 0.0})};
  t.bonds = {{0, 1, 1.0}, {0, 2, 1.0}};
  return with_ids(t);
}

ComponentConfig molecule(std::string name, std::optional<std::size_t> count) {
  ComponentConfig c;
  c.name = std::move(name);
  c.role = ComponentRole::Molecule;
  c.count = count;
  return c;
}

ComponentConfig polymer(std::string name, std::optional<PolymerParams> p) {
  ComponentConfig c;
  c.name = std::move(name);
  c.role = ComponentRole::Polymer;
  c.count = 50;  // has no effect on a polymer
  c.polymer_params = p;
  return c;
}

Builder water_builder(double density, std::size_t count) {
  Builder b;
  Recipe r;
  r.system.density = density;
  r.components = {molecule("wat", count)};
  b.recipe = r;
  b.templates["wat"] = water();
  return b;
}

TEST(Build, SizesTheCellFromTheDensityAndKeepsIt) {
  Builder b = water_builder(1.0, 100);
  std::string out = capture_stdout([&] { ASSERT_TRUE(b.build()); });
  EXPECT_EQ(out, "Optimizing template for wat...\nStarting molecule placement...\nFinished placement (Total 300 atoms).\n");
  const double edge = std::pow(100 * 18.015 / 0.602214076, 0.3333333333333333);
  ASSERT_TRUE(b.recipe->system.cell_shape);
  EXPECT_EQ(*b.recipe->system.cell_shape, (std::array<double, 3>{edge, edge, edge}));
  ASSERT_TRUE(b.system);
  EXPECT_EQ(b.system->cell[0][0], edge);
  EXPECT_EQ(b.system->cell[0][1], 0.0);
  EXPECT_NEAR(b.system->inv_cell[1][1], 1.0 / edge, 1e-15);
}

TEST(Build, DensityZeroGivesATwentyAngstromCubeAndLeavesTheRecipe) {
  Builder b = water_builder(0.0, 5);
  capture_stdout([&] { ASSERT_TRUE(b.build()); });
  EXPECT_FALSE(b.recipe->system.cell_shape);
  EXPECT_EQ(b.system->cell[2][2], 20.0);
}

TEST(Build, GivenCellShapeWinsOverTheDensity) {
  Builder b = water_builder(1.0, 8);
  b.recipe->system.cell_shape = std::array<double, 3>{30.0, 40.0, 50.0};
  capture_stdout([&] { ASSERT_TRUE(b.build()); });
  EXPECT_EQ(b.system->cell[0][0], 30.0);
  EXPECT_EQ(b.system->cell[1][1], 40.0);
  EXPECT_EQ(b.system->cell[2][2], 50.0);
}

// The template as the builder prepares it before placing copies (the steps are deterministic).
MoleculeTemplate prepared(MoleculeTemplate t) {
  EXPECT_TRUE(tidy_template(t, "it"));
  assign_partial_charges(t);
  return t;
}

// Whether every atom of the copy starting at `first` lies in the lattice cell (edge / n wide)
// around one lattice point: a copy may be shifted off its point, never out of its cell.
bool in_a_lattice_cell(const System& s, std::size_t first, std::size_t count, int n, double edge) {
  const double half = 0.5 * edge / n;
  for (int x = 0; x < n; ++x)
    for (int y = 0; y < n; ++y)
      for (int z = 0; z < n; ++z) {
        const Vec3 g{(x + 0.5) * edge / n, (y + 0.5) * edge / n, (z + 0.5) * edge / n};
        bool all = true;
        for (std::size_t i = 0; i < count && all; ++i) {
          const Vec3 d = nearest_image(s.atoms[first + i].position - g, s.cell, s.inv_cell);
          for (double c : d) all = all && std::abs(c) <= half + 1e-9;
        }
        if (all) return true;
      }
  return false;
}

TEST(Build, PlacesEveryCopyWholeInsideTheCell) {
  Builder b = water_builder(0.0, 9);
  Recipe& r = *b.recipe;
  r.components.push_back(molecule("ion", 4));
  r.components.push_back(molecule("none", 0));
  MoleculeTemplate na;
  na.atoms = {make_atom("NA", {5.0, 0.0, 0.0})};  // far from its template's origin on purpose
  b.templates["ion"] = with_ids(na);
  b.templates["none"] = water();
  std::string out = capture_stdout([&] { ASSERT_TRUE(b.build()); });
  EXPECT_THAT(out, ::testing::HasSubstr("Optimizing template for none...\n"));
  const MoleculeTemplate wat = prepared(water()), ion = prepared(b.templates["ion"]);
  // The stored templates are never changed.
  EXPECT_EQ(b.templates["wat"].atoms[1].position, water().atoms[1].position);
  const System& s = *b.system;
  ASSERT_EQ(s.atoms.size(), 9u * 3u + 4u);
  ASSERT_EQ(s.bonds.size(), 18u);
  for (std::size_t i = 0; i < s.atoms.size(); ++i) {
    const Atom& a = s.atoms[i];
    EXPECT_EQ(a.id, i);
    const std::size_t molecule_no = i < 27 ? i / 3 : 9 + (i - 27);
    EXPECT_EQ(a.res_id, molecule_no + 1);
    EXPECT_EQ(a.res_name, i < 27 ? "wat" : "ion");
    EXPECT_EQ(a.component_index, i < 27 ? 0u : 1u);
    EXPECT_EQ(a.charge, i < 27 ? wat.atoms[i % 3].charge : ion.atoms[0].charge);
    for (double x : a.position) {
      EXPECT_GE(x, 0.0);
      EXPECT_LT(x, 20.0);
    }
  }
  for (std::size_t m = 0; m < 9; ++m) {
    EXPECT_EQ(s.bonds[2 * m].a, 3 * m);
    EXPECT_EQ(s.bonds[2 * m].b, 3 * m + 1);
    // Rotation and wrapping keep the molecule's shape (up to the periodic image).
    for (std::size_t k = 1; k < 3; ++k) {
      Vec3 d = nearest_image(s.atoms[3 * m + k].position - s.atoms[3 * m].position, s.cell, s.inv_cell);
      EXPECT_NEAR(norm(d), norm(wat.atoms[k].position - wat.atoms[0].position), 1e-9);
    }
    EXPECT_TRUE(in_a_lattice_cell(s, 3 * m, 3, 3, 20.0)) << m;
  }
  // Copies turn about their own centre: an ion far from its template's origin still lands in its
  // lattice cell.
  for (std::size_t i = 27; i < 31; ++i) EXPECT_TRUE(in_a_lattice_cell(s, i, 1, 3, 20.0)) << i;
}

TEST(Build, PolymerChainsAreCopiesOfOneChain) {
  Builder b;
  Recipe r;
  r.system.density = 0.01;
  PolymerParams p = params(4, 1, 2, 0, 3, Tacticity::Atactic);
  p.n_chains = 3;
  r.components = {polymer("pe", p)};
  b.recipe = r;
  b.templates["pe"] = star_cc_star();
  capture_stdout([&] { ASSERT_TRUE(b.build()); });
  const System& s = *b.system;
  const std::size_t per_chain = 7 + 6 + 6 + 7;
  ASSERT_EQ(s.atoms.size(), 3 * per_chain);
  // The mass used for the cell is that of three chains of C8H18 (the caps are hydrogens).
  const double mass = 3 * (8 * 12.011 + 18 * 1.008);
  EXPECT_NEAR(b.system->cell[0][0], std::cbrt(mass / (0.01 * 0.602214076)), 1e-9);
  ASSERT_EQ(s.bonds.size(), 3 * per_chain - 3);
  const std::size_t bonds_per_chain = per_chain - 1;
  for (std::size_t c = 1; c < 3; ++c) {
    for (std::size_t i = 0; i < per_chain; ++i) {
      EXPECT_EQ(s.atoms[c * per_chain + i].element, s.atoms[i].element);
      EXPECT_EQ(s.atoms[c * per_chain + i].res_id, c + 1);
    }
    // Same conformation: every bond has the same length in every chain.
    for (std::size_t k = 0; k < bonds_per_chain; ++k) {
      const BondTriple& b0 = s.bonds[k];
      const BondTriple& bc = s.bonds[c * bonds_per_chain + k];
      EXPECT_EQ(bc.a, b0.a + c * per_chain);
      EXPECT_EQ(bc.b, b0.b + c * per_chain);
      double d0 = norm(nearest_image(s.atoms[b0.a].position - s.atoms[b0.b].position, s.cell, s.inv_cell));
      double dc = norm(nearest_image(s.atoms[bc.a].position - s.atoms[bc.b].position, s.cell, s.inv_cell));
      EXPECT_NEAR(d0, dc, 1e-9);
    }
  }
}

// Pairs of atoms of different molecules (res_id) closer than `limit` (minimum image), all pairs.
std::size_t contacts_between_molecules(const System& s, double limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.atoms.size(); ++i)
    for (std::size_t j = i + 1; j < s.atoms.size(); ++j) {
      if (s.atoms[i].res_id == s.atoms[j].res_id) continue;
      count += norm(nearest_image(s.atoms[i].position - s.atoms[j].position, s.cell, s.inv_cell)) < limit;
    }
  return count;
}

// Rings threaded by a bond of another molecule: the bond crosses the ring's mean plane within
// `radius` of its centre. `rings` lists each ring's atoms.
std::size_t threaded_rings(const System& s, const std::vector<std::vector<std::size_t>>& rings, double radius) {
  auto image = [&](const Vec3& d) { return nearest_image(d, s.cell, s.inv_cell); };
  std::size_t threaded = 0;
  for (const auto& ring : rings) {
    const Vec3 first = s.atoms[ring[0]].position;
    Vec3 centre{0.0, 0.0, 0.0};
    std::vector<Vec3> at;
    for (std::size_t i : ring) at.push_back(first + image(s.atoms[i].position - first));
    for (const Vec3& p : at) centre += p;
    centre = centre / static_cast<double>(at.size());
    // The normal of a near-planar ring: the sum of the cross products of consecutive atoms.
    Vec3 normal{0.0, 0.0, 0.0};
    for (std::size_t k = 0; k < at.size(); ++k) normal += cross(at[k] - centre, at[(k + 1) % at.size()] - centre);
    normal = normal / norm(normal);
    bool hit = false;
    for (const BondTriple& b : s.bonds) {
      if (hit || s.atoms[b.a].res_id == s.atoms[ring[0]].res_id) continue;
      const Vec3 p = image(s.atoms[b.a].position - centre);
      const Vec3 q = p + image(s.atoms[b.b].position - s.atoms[b.a].position);
      const double dp = dot(p, normal), dq = dot(q, normal);
      if (dp * dq >= 0.0) continue;
      hit = norm(p + (q - p) * (dp / (dp - dq))) < radius;
    }
    threaded += hit;
  }
  return threaded;
}

TEST(Build, DenseRingMoleculesArePlacedWithoutContactsAndRelaxUnthreaded) {
  // Liquid-benzene density on a 3 × 3 × 3 lattice: neighbouring rings are 5.3 Å apart, close
  // enough that one random orientation each leaves hydrogens of neighbours touching.
  auto benzene = smiles::parse_smiles("c1ccccc1");
  ASSERT_TRUE(benzene) << benzene.error().message;
  for (int run = 0; run < 4; ++run) {
    Builder b;
    Recipe r;
    r.system.density = 0.88;
    r.components = {molecule("BNZ", 27)};
    b.recipe = r;
    b.templates["BNZ"] = *benzene;
    capture_stdout([&] { ASSERT_TRUE(b.build()); });
    System& s = *b.system;
    ASSERT_EQ(s.atoms.size(), 27u * 12u);
    EXPECT_EQ(contacts_between_molecules(s, 1.0), 0u) << "run " << run;
    std::vector<std::vector<std::size_t>> rings;
    for (std::size_t m = 0; m < 27; ++m) {
      rings.push_back({12 * m, 12 * m + 1, 12 * m + 2, 12 * m + 3, 12 * m + 4, 12 * m + 5});
    }
    RelaxParams relax;
    relax.steps = 300;
    relax.num_threads = 1;
    capture_stdout([&] { relax::minimize(s, relax); });
    EXPECT_EQ(threaded_rings(s, rings, 1.2), 0u) << "run " << run;
  }
}

struct ProgressCase {
  std::size_t atoms;
  std::vector<std::size_t> reported;
};

class Progress : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(Progress, EveryTwoThousandAtoms) {
  Builder b;
  Recipe r;
  r.system.density = 0.0;
  r.components = {molecule("x", GetParam().atoms)};
  b.recipe = r;
  MoleculeTemplate one;
  one.atoms = {make_atom("AR", {0.0, 0.0, 0.0})};
  b.templates["x"] = with_ids(one);
  std::string out = capture_stdout([&] { ASSERT_TRUE(b.build()); });
  std::string expected = "Optimizing template for x...\nStarting molecule placement...\n";
  for (std::size_t n : GetParam().reported) expected += "... " + std::to_string(n) + " atoms generated\n";
  expected += "Finished placement (Total " + std::to_string(GetParam().atoms) + " atoms).\n";
  EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(Counts, Progress,
                         ::testing::Values(ProgressCase{0, {}}, ProgressCase{1999, {}}, ProgressCase{2000, {2000}},
                                           ProgressCase{3999, {2000}}, ProgressCase{4000, {2000, 4000}}));

struct FailureCase {
  std::string label;
  bool cell_given;
  bool drop_template;
  bool drop_params;
  std::string message;
};

class BuildFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(BuildFailure, LeavesTheEarlierSystem) {
  const FailureCase& c = GetParam();
  Builder b = water_builder(1.0, 2);
  b.recipe->components.push_back(polymer("pe", params(2, 1, 2, 0, 3)));
  b.templates["pe"] = star_cc_star();
  capture_stdout([&] { ASSERT_TRUE(b.build()); });
  const System before = *b.system;
  b.recipe->system.cell_shape.reset();
  if (c.cell_given) b.recipe->system.cell_shape = std::array<double, 3>{10.0, 10.0, 10.0};
  if (c.drop_template) b.templates.erase("pe");
  if (c.drop_params) b.recipe->components[1].polymer_params.reset();
  Result<void> r;
  capture_stdout([&] { r = b.build(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, c.message);
  ASSERT_TRUE(b.system);
  EXPECT_EQ(b.system->atoms.size(), before.atoms.size());
  EXPECT_EQ(b.system->cell, before.cell);
  for (std::size_t i = 0; i < before.atoms.size(); ++i) EXPECT_EQ(b.system->atoms[i].position, before.atoms[i].position);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, BuildFailure,
    ::testing::Values(FailureCase{"SizingNoTemplate", false, true, false, "No template for pe"},
                      FailureCase{"PlacingNoTemplate", true, true, false, "No template"},
                      FailureCase{"SizingNoParams", false, false, true, "No polymer params for pe"},
                      FailureCase{"PlacingNoParams", true, false, true, "No params"}),
    [](const auto& tc) { return tc.param.label; });

TEST(Build, NoRecipe) {
  Builder b;
  auto r = b.build();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No recipe");
}

TEST(Build, DegenerateCellsAreRejected) {
  // A positive density and nothing to weigh would make a cell of edge 0.
  Builder empty;
  empty.recipe = Recipe{};
  empty.recipe->system.density = 1.0;
  auto r1 = empty.build();
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message, "Cannot size the cell from density 1: the components weigh nothing");
  EXPECT_FALSE(empty.system);
  EXPECT_FALSE(empty.recipe->system.cell_shape);

  Builder ghost;
  ghost.recipe = Recipe{};
  ghost.recipe->system.density = 0.85;
  ghost.recipe->components = {molecule("r", 10)};
  MoleculeTemplate r;
  r.atoms = {make_atom("R", {0.0, 0.0, 0.0})};
  ghost.templates["r"] = with_ids(r);
  auto r2 = ghost.build();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message, "Cannot size the cell from density 0.85: the components weigh nothing");

  Builder flat = water_builder(1.0, 3);
  flat.recipe->system.cell_shape = std::array<double, 3>{10.0, 0.0, 10.0};
  auto r3 = flat.build();
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message, "Invalid cell shape [10, 0, 10]: every edge must be a positive length");
}

// Positive finite edges whose volume or inverse leaves the doubles used to place every atom at NaN.
class UnusableCell : public ::testing::TestWithParam<std::pair<std::array<double, 3>, std::string>> {};

TEST_P(UnusableCell, IsRefusedBeforePlacement) {
  Builder b = water_builder(1.0, 3);
  b.recipe->system.cell_shape = GetParam().first;
  Result<void> r;
  capture_stdout([&] { r = b.build(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Invalid cell shape " + GetParam().second +
                                   ": the cell is too small or too large to place atoms in");
  EXPECT_FALSE(b.system);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, UnusableCell,
    ::testing::Values(std::pair{std::array<double, 3>{1e-320, 20.0, 20.0}, std::string("[1e-320, 20.0, 20.0]")},
                      std::pair{std::array<double, 3>{1e-300, 1e-300, 1e-300}, std::string("[1e-300, 1e-300, 1e-300]")},
                      std::pair{std::array<double, 3>{1e308, 1e308, 1e308}, std::string("[1e308, 1e308, 1e308]")}));

// A chain costs far more than its placed atoms: the grown chain is held beside the placed system,
// and its pre-relaxation needs several times both. This degree's placement alone fits in half of
// physical memory, which is all the check used to count; the chain stages do not fit.
TEST(Build, ARecipeChainIsCountedWithWhatGrowingItHolds) {
  const std::uint64_t physical = physical_memory_bytes();
  if (physical == 0) GTEST_SKIP() << "physical memory cannot be told";
  Builder b = water_builder(0.0, 0);
  b.recipe->system.cell_shape = std::array<double, 3>{50.0, 50.0, 50.0};
  b.recipe->components = {polymer("pe", params(physical / 2400, 1, 2, 0, 3))};
  b.templates["pe"] = star_cc_star();
  Result<void> r;
  capture_stdout([&] { r = b.build(); });
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, ::testing::StartsWith("A system of "));
  EXPECT_THAT(r.error().message, ::testing::HasSubstr("of physical memory this machine has"));
  EXPECT_FALSE(b.system);
}

TEST(Build, ChainsBeyondMemoryAreRefusedBeforeTheyGrow) {
  MoleculeTemplate monomer;
  monomer.atoms = {make_atom("C", {0.0, 0.0, 0.0}), make_atom("C", {1.5, 0.0, 0.0})};
  monomer.bonds = {{0, 1, 1.0}};
  PolymerParams p;
  p.degree = 1'000'000'000'000;
  p.n_chains = 1;
  p.head_index = 0;
  p.tail_index = 1;
  auto r = Builder::generate_chain(with_ids(monomer), p);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, ::testing::StartsWith("A chain of 1000000000000 monomers of 2 atoms would need "));
  EXPECT_THAT(r.error().message, ::testing::HasSubstr("of physical memory this machine has"));
  // A chain the machine can hold passes the same check.
  p.degree = 1000;
  EXPECT_TRUE(check_chain_memory(with_ids(monomer), p));
}

TEST(Build, CountsBeyondWhatASystemCanHoldAreRejected) {
  Builder b = water_builder(0.0, std::numeric_limits<std::size_t>::max() / 2);
  Result<void> r;
  capture_stdout([&] { r = b.build(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "The recipe asks for more atoms than a system can hold");
  EXPECT_FALSE(b.system);
}

TEST(Build, TemplateWithABondBeyondItsAtomsIsRejected) {
  Builder b = water_builder(0.0, 3);
  b.templates["wat"].bonds.push_back({0, 3, 1.0});
  Result<void> r;
  capture_stdout([&] { r = b.build(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Template for wat has a bond (0, 3) beyond its 3 atoms");
  EXPECT_FALSE(b.system);
}

}  // namespace
}  // namespace hlcy
