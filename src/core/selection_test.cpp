#include "core/selection.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace hlcy {
namespace {

using Indices = std::vector<std::size_t>;

// A small mixed system: organic atoms, water, an ion, non-ASCII labels and an empty element.
SelectionEngine engine() {
  return SelectionEngine({
      {"C", "MOL", 0, 1},
      {"H", "MOL", 1, 2},
      {"O", "WAT", 2, 3},
      {"H", "WAT", 3, 2},
      {"Na", "ION", 4, 4},
      {"\u00c4", "UNK", 5, 0},         // Ä
      {"\u00e4", "UNK", 6, 0},         // ä
      {"", "", 7, 0},
      {"ca1", "MOL", 8, 1},
      {"\u03bf\u03c2", "UNK", 9, 0},   // ος, with a final sigma
      {"i\u0307", "res-a", 10, 0},     // what İ lower-cases to
  });
}

// Either the expected indices or the expected error message.
struct Case {
  std::string query;
  std::variant<Indices, std::string> expected;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << '"' << c.query << '"'; }

class SelectTest : public ::testing::TestWithParam<Case> {};

TEST_P(SelectTest, GivesExpectedIndicesOrError) {
  const Case& c = GetParam();
  auto r = engine().select(c.query);
  if (const auto* want = std::get_if<Indices>(&c.expected)) {
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, *want);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, std::get<std::string>(c.expected));
  }
}

const std::string kInvalid = "invalid digit found in string";
const std::string kTooLarge = "number too large to fit in target type";
const std::string kEmpty = "cannot parse integer from empty string";
const Indices kAll = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

INSTANTIATE_TEST_SUITE_P(
    Types, SelectTest,
    ::testing::Values(Case{"type 2", Indices{1, 3}}, Case{"TYPE 2", Indices{1, 3}}, Case{"Type 2", Indices{1, 3}},
                      Case{"type 2 3", Indices{1, 3}}, Case{"type +2", Indices{1, 3}},
                      Case{"type 0", Indices{5, 6, 7, 9, 10}}, Case{"type 4294967295", Indices{}},
                      Case{"type", std::string("Missing type ID")}, Case{"type x", kInvalid},
                      Case{"type -1", kInvalid}, Case{"type +", kInvalid}, Case{"type 4294967296", kTooLarge},
                      Case{"type\t2", Indices{1, 3}}, Case{"type\u00a02", Indices{1, 3}},
                      Case{"\u2003 type 2 \u3000\n", Indices{1, 3}}));

INSTANTIATE_TEST_SUITE_P(
    IndexForms, SelectTest,
    ::testing::Values(
        Case{"index", std::string("Missing index range")}, Case{"index 3 to 1", Indices{}},
        Case{"index 1 to 3", Indices{1, 2, 3}}, Case{"INDEX 1 TO 3", Indices{1, 2, 3}},
        Case{"index 1 x 3 to 5", Indices{1, 2, 3}}, Case{"index 2:5", Indices{2, 3, 4}},
        Case{"index 5:5", Indices{}}, Case{"index 5:2", Indices{}}, Case{"index 2:", kEmpty},
        Case{"index :2", kEmpty}, Case{"index a:2", kInvalid}, Case{"index 4 2 4 x 7", Indices{4, 2, 4, 7}},
        Case{"index 1,2", Indices{}}, Case{"index 1:2:3", Indices{}}, Case{"index 99", Indices{99}},
        Case{"index +3", Indices{3}}, Case{"index x to 5", kInvalid}, Case{"index 1 to x", kInvalid},
        Case{"index -1 to 2", kInvalid}, Case{"index 1 to 18446744073709551616", kTooLarge},
        // Trimming leaves no " to " in these, so they are lists.
        Case{"index 1 to", Indices{1}}, Case{"index 1 to  ", Indices{1}},
        Case{"index to 5", kInvalid},  // word 2 is the start whatever it says
        Case{"index 18446744073709551615 to 18446744073709551615", Indices{18446744073709551615ULL}},
        Case{"index 0 to 100000000",
             std::string("Index range of 100000001 indices is too long (at most 100000000)")},
        Case{"index 0 to 18446744073709551615",
             std::string("Index range of 18446744073709551616 indices is too long (at most 100000000)")},
        Case{"index 0:100000001", std::string("Index range of 100000001 indices is too long (at most 100000000)")}));

INSTANTIATE_TEST_SUITE_P(
    Names, SelectTest,
    ::testing::Values(Case{"C", Indices{0}}, Case{"c", Indices{0}}, Case{"na", Indices{4}}, Case{"NA", Indices{4}},
                      Case{"o", Indices{2}}, Case{"element c", Indices{0}}, Case{"element H extra", Indices{1, 3}},
                      Case{"element", std::string("Missing element name")}, Case{"resname wat", Indices{2, 3}},
                      Case{"residue MOL", Indices{0, 1, 8}}, Case{"resname", std::string("Missing residue name")},
                      Case{"residue", std::string("Missing residue name")}, Case{"ca1", Indices{8}},
                      Case{"CA1 whatever", Indices{8}}, Case{"xyz", Indices{}},
                      // Non-ASCII names: the query is lower-cased fully, names only in ASCII, so
                      // the upper-case "Ä" of atom 5 is never matched.
                      Case{"\u00e4", Indices{6}}, Case{"\u00c4", Indices{6}},
                      Case{"element \u00c4", Indices{6}},
                      Case{"\u039f\u03a3", Indices{9}},  // ΟΣ lowers to ος: word-final sigma
                      Case{"\u0130", Indices{10}},       // İ lowers to i + combining dot above
                      Case{"", Indices{7}}, Case{"   ", Indices{7}}, Case{"\t\n", Indices{7}}));

INSTANTIATE_TEST_SUITE_P(
    NotAndConjunction, SelectTest,
    ::testing::Values(
        Case{"not type 2", Indices{0, 2, 4, 5, 6, 7, 8, 9, 10}}, Case{"not xyz", kAll},
        Case{"not not type 2", Indices{1, 3}}, Case{"not index 3 1 3", Indices{0, 2, 4, 5, 6, 7, 8, 9, 10}},
        Case{"not", std::string("Missing selection after not")}, Case{"NOT  ", std::string("Missing selection after not")},
        Case{"not type", std::string("Missing type ID")}, Case{"not\u00a0type 2", Indices{0, 2, 4, 5, 6, 7, 8, 9, 10}},
        Case{"nothing", Indices{}},  // a longer word is an element name, not a "not"
        Case{"type 2 and resname wat", Indices{3}}, Case{"resname mol and type 1", Indices{0, 8}},
        Case{"not type 2 and resname mol", Indices{0, 8}},  // (not type 2) and resname mol
        Case{"type 2 and", Indices{1, 3}}, Case{"type 2 and xyz", Indices{}},
        Case{"index 3 1 3 and type 2", Indices{3, 1, 3}},  // the first part's order and repeats survive
        Case{"index 7 1 and  and index 7", Indices{7}},      // the empty part selects the empty element
        Case{"type 1 and type", std::string("Missing type ID")},
        Case{"type x and type", kInvalid},  // the first failing part decides
        // Lookup tables from the smaller side: the longer first part keeps its order and repeats,
        // and numbers that are no atom's index survive a conjunction of index lists.
        Case{"index 9 40 3 9 40 and index 40 9", Indices{9, 40, 9, 40}},
        Case{"index 9 40 3 9 and index 3 2 2 2 9 9", Indices{9, 3, 9}},
        // A range of 10^8 indices costs its list and no more; its complement in 11 atoms is empty.
        Case{"not index 0:100000000", Indices{}}, Case{"C and index 0:100000000", Indices{0}},
        Case{"\xff", std::string("Query is not valid UTF-8")}));

struct PairCase {
  std::string query;
  Indices a;
  Indices b;
};

std::ostream& operator<<(std::ostream& os, const PairCase& c) { return os << '"' << c.query << '"'; }

class SelectPairTest : public ::testing::TestWithParam<PairCase> {};

TEST_P(SelectPairTest, SplitsIntoTwoGroups) {
  const PairCase& c = GetParam();
  auto r = engine().select_pair(c.query);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->group_a, c.a);
  EXPECT_EQ(r->group_b, c.b);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, SelectPairTest,
    ::testing::Values(PairCase{"type 1 with type 2", {0, 8}, {1, 3}},
                      PairCase{"TYPE 1 WITH TYPE 2", {0, 8}, {1, 3}},
                      PairCase{"element O - element H", {2}, {1, 3}}, PairCase{"O-H", {2}, {1, 3}},
                      PairCase{"  O   with   H  ", {2}, {1, 3}}, PairCase{"type 2", {1, 3}, {1, 3}},
                      PairCase{"type 1 with type 2 - x", {0, 8}, {1, 3}},  // " with " wins over " - "
                      PairCase{"resname res-a", {}, {}},                   // the hyphen splits the name
                      PairCase{"resname res-a with h", {10}, {1, 3}}));

TEST(SelectPair, GroupAErrorComesFirst) {
  auto r = engine().select_pair("type x with type");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, kInvalid);
  r = engine().select_pair("type 1 with type");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Missing type ID");
}

TEST(Select, EngineIsUnchangedAndReusable) {
  SelectionEngine e = engine();
  auto first = e.select("type 2 and resname wat");
  auto failed = e.select("type");
  auto again = e.select("type 2 and resname wat");
  ASSERT_TRUE(first && again);
  EXPECT_FALSE(failed);
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(e.atoms.size(), 11u);
}

TEST(Select, LongNotChainsNeitherOverflowTheStackNorTakeQuadraticTime) {
  // Guards against one recursion per "not": 200,000 of them used to be a stack overflow.
  std::string even, odd = "not ";
  for (int k = 0; k < 100000; ++k) even += "not \u00a0NOT ";
  odd += even;
  auto e = engine().select(even + "type 2");
  auto o = engine().select(odd + "type 2");
  ASSERT_TRUE(e && o);
  EXPECT_EQ(*e, (Indices{1, 3}));
  EXPECT_EQ(*o, (Indices{0, 2, 4, 5, 6, 7, 8, 9, 10}));
  auto missing = engine().select(even + "not");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Missing selection after not");
}

TEST(Select, ReturnsTheAtomsIndexFieldNotTheirPosition) {
  SelectionEngine e({{"C", "A", 7, 0}, {"N", "A", 3, 0}, {"C", "A", 5, 0}});
  EXPECT_EQ(*e.select("c"), (Indices{7, 5}));
  EXPECT_EQ(*e.select("not c"), (Indices{3}));
  EXPECT_EQ(*e.select("not not c"), (Indices{7, 5}));
}

}  // namespace
}  // namespace hlcy
