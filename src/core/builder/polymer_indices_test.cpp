// Head, tail and leaving atoms of monomer templates written out by hand in the layout SMILES
// templates have (graph atoms first, hydrogens grouped by parent, graph bonds first).
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/builder/smiles.hpp"

namespace hlcy::smiles {
namespace {

MoleculeTemplate make(const std::vector<std::string>& elements,
                      const std::vector<std::pair<std::size_t, std::size_t>>& bonds) {
  MoleculeTemplate t;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    Atom a;
    a.id = i;
    a.element = elements[i];
    t.atoms.push_back(a);
  }
  for (auto [a, b] : bonds) t.bonds.push_back({a, b, 1.0});
  return t;
}

// *CC*: R C C R, then two hydrogens on each carbon.
MoleculeTemplate star_cc_star() {
  return make({"R", "C", "C", "R", "H", "H", "H", "H"},
              {{0, 1}, {1, 2}, {2, 3}, {1, 4}, {1, 5}, {2, 6}, {2, 7}});
}

// CC: carbons 0 and 1, hydrogens 2-4 on carbon 0 and 5-7 on carbon 1.
MoleculeTemplate ethane() {
  return make({"C", "C", "H", "H", "H", "H", "H", "H"},
              {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 5}, {1, 6}, {1, 7}});
}

using Opt = std::optional<std::size_t>;

struct Case {
  const char* name;
  MoleculeTemplate tmpl;
  Opt head, tail;
  // expected
  std::size_t e_head, e_tail;
  Opt e_h, e_t;
};

TEST(PolymerIndices, Resolves) {
  const Case cases[] = {
      {"*CC*", star_cc_star(), {}, {}, 1, 2, 0, 3},
      {"*CC* ignores positions", star_cc_star(), 1, 0, 1, 2, 0, 3},
      {"*CC* ignores bad positions", star_cc_star(), 7, 9, 1, 2, 0, 3},
      {"CC", ethane(), {}, {}, 0, 1, 2, 5},
      {"CC head 1", ethane(), 1, {}, 1, 1, 5, 5},
      {"CC head 1 tail 0", ethane(), 1, 0, 1, 0, 5, 2},
      // One placeholder: heavy-atom rule, and the placeholder is not a heavy atom.
      {"*CC", make({"R", "C", "C", "H"}, {{0, 1}, {1, 2}, {2, 3}}), {}, {}, 1, 2, std::nullopt, 3},
      // Placeholders without bonds: heavy-atom rule.
      {"*.*.CC", make({"R", "R", "C", "C"}, {{2, 3}}), {}, {}, 2, 3, std::nullopt, std::nullopt},
      // No bonds at all.
      {"R R C", make({"R", "R", "C"}, {}), {}, {}, 2, 2, std::nullopt, std::nullopt},
      // A placeholder with only hydrogen neighbours.
      {"R-H", make({"R", "H", "C", "R", "C"}, {{0, 1}, {3, 4}, {2, 4}}), {}, {}, 2, 4, std::nullopt,
       std::nullopt},
      // An "R" neighbour counts as a candidate.
      {"**", make({"R", "R"}, {{0, 1}}), {}, {}, 1, 0, 0, 1},
      // Element tests are exact: "h", "Hg", "Rb" are heavy atoms.
      {"case", make({"h", "Hg", "Rb", "H"}, {{0, 3}, {1, 2}}), {}, {}, 0, 2, 3, std::nullopt},
      // Third placeholder ignored.
      {"***", make({"R", "C", "R", "C", "R"}, {{0, 1}, {1, 2}, {3, 4}, {2, 3}}), {}, {}, 1, 1, 0, 2},
      // The first bond that yields a head wins; hydrogens are skipped.
      {"order", make({"R", "H", "C", "N", "R"}, {{1, 0}, {3, 0}, {0, 2}, {4, 2}}), {}, {}, 3, 2, 0, 4},
  };
  for (const auto& c : cases) {
    auto r = resolve_polymer_indices(c.tmpl, c.head, c.tail);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->head, c.e_head) << c.name;
    EXPECT_EQ(r->tail, c.e_tail) << c.name;
    EXPECT_EQ(r->h_leaving, c.e_h) << c.name;
    EXPECT_EQ(r->t_leaving, c.e_t) << c.name;
  }
}

TEST(PolymerIndices, Errors) {
  struct ErrCase {
    const char* name;
    MoleculeTemplate tmpl;
    Opt head, tail;
    const char* message;
  };
  const ErrCase cases[] = {
      {"CC tail 2", ethane(), {}, 2, "Head/Tail index out of bounds. Found 2 heavy atoms."},
      {"CC head 2", ethane(), 2, {}, "Head/Tail index out of bounds. Found 2 heavy atoms."},
      {"empty", MoleculeTemplate{}, {}, {}, "No heavy atoms found in template"},
      {"only H and R", make({"H", "R", "H"}, {{0, 1}}), {}, {}, "No heavy atoms found in template"},
  };
  for (const auto& c : cases) {
    auto r = resolve_polymer_indices(c.tmpl, c.head, c.tail);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
}

// A bond naming a missing atom is passed over, never read.
TEST(PolymerIndices, BadBondIndex) {
  auto t = make({"R", "C", "C", "R"}, {{0, 9}, {0, 1}, {2, 3}});
  auto r = resolve_polymer_indices(t, {}, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->head, 1u);
  EXPECT_EQ(r->tail, 2u);
}

}  // namespace
}  // namespace hlcy::smiles
