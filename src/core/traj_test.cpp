#include "core/traj.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hlcy {
namespace {

std::vector<AtomInfo> water_and_ion() {
  return {{"O", "WAT", 0, 0}, {"H", "WAT", 1, 0}, {"H", "WAT", 2, 0}, {"Na", "ION", 3, 0}, {"O", "WAT", 4, 0},
          {"H", "WAT", 5, std::nullopt}, {"h", "WAT", 6, 0}};
}

// The table gives back every atom as it was handed in, and keeps each distinct triple once.
TEST(AtomTable, GivesBackEveryAtomAndKeepsEachKindOnce) {
  const std::vector<AtomInfo> atoms = water_and_ion();
  const AtomTable t(atoms);
  ASSERT_EQ(t.size(), atoms.size());
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    EXPECT_EQ(t[i].element, atoms[i].element) << i;
    EXPECT_EQ(t[i].res_name, atoms[i].res_name) << i;
    EXPECT_EQ(t[i].index, atoms[i].index) << i;
    EXPECT_EQ(t[i].type_id, atoms[i].type_id) << i;
  }
  // O, H, Na, H without a type, and "h" (names are kept as written, case and all).
  EXPECT_EQ(t.kinds.size(), 5u);
  EXPECT_EQ(t.kind_of, (std::vector<std::uint32_t>{0, 1, 1, 2, 0, 3, 4}));
  EXPECT_TRUE(t.indices.empty());  // every index is the atom's position
}

// A key made of lengths and texts: texts that run together differently are different kinds.
TEST(AtomTable, TextsThatRunTogetherAreDifferentKinds) {
  const AtomTable t(std::vector<AtomInfo>{{"AB", "C", 0, 0}, {"A", "BC", 1, 0}, {"", "ABC", 2, 0}, {"ABC", "", 3, 0}});
  EXPECT_EQ(t.kinds.size(), 4u);
}

// Indices other than the positions (a System's atom ids) are kept; from the first one on that differs.
TEST(AtomTable, KeepsIndicesThatAreNotThePositions) {
  for (const std::vector<std::size_t>& ids : {std::vector<std::size_t>{7, 3, 5}, {0, 1, 5}, {0, 1, 2}}) {
    std::vector<AtomInfo> atoms;
    for (std::size_t id : ids) atoms.push_back({"C", "A", id, 0});
    const AtomTable t(atoms);
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(t[i].index, ids[i]);
    EXPECT_EQ(t.indices.empty(), ids == std::vector<std::size_t>({0, 1, 2}));
  }
}

TEST(AtomTable, TruncateKeepsTheFirstAtoms) {
  AtomTable t(water_and_ion());
  t.truncate(3);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[2].element, "H");
  t.truncate(10);
  EXPECT_EQ(t.size(), 3u);
}

// Kinds numbered as a parallel reader met them come out numbered by their first atom, unused ones dropped.
TEST(AtomTable, RenumberKindsByTheirFirstAtom) {
  AtomTable t;
  t.kinds = {{"X", "UNK", 9}, {"H", "UNK", 2}, {"O", "UNK", 1}};
  t.kind_of = {2, 1, 1, 2};
  renumber_kinds(t);
  EXPECT_EQ(t.kinds, (std::vector<AtomKind>{{"O", "UNK", 1}, {"H", "UNK", 2}}));
  EXPECT_EQ(t.kind_of, (std::vector<std::uint32_t>{0, 1, 1, 0}));
  const AtomTable before = t;
  renumber_kinds(t);
  EXPECT_EQ(t.kinds, before.kinds);
  EXPECT_EQ(t.kind_of, before.kind_of);
}

}  // namespace
}  // namespace hlcy
