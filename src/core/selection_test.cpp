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
                      Case{"type 2 3", std::string("Unexpected word \"3\" at word 3 of the query")}, Case{"type +2", Indices{1, 3}},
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
        Case{"index 1 x 3 to 5", std::string("Unexpected word \"x\" at word 3 of the query")}, Case{"index 2:5", Indices{2, 3, 4}},
        Case{"index 5:5", Indices{}}, Case{"index 5:2", Indices{}}, Case{"index 2:", kEmpty},
        Case{"index :2", kEmpty}, Case{"index a:2", kInvalid}, Case{"index 4 2 4 7", Indices{4, 2, 4, 7}},
        Case{"index 4 2 4 x 7", std::string("Unexpected word \"x\" at word 5 of the query")},
        Case{"index 1,2", std::string("Unexpected word \"1,2\" at word 2 of the query")},
        Case{"index 1:2:3", std::string("Unexpected word \"1:2:3\" at word 2 of the query")}, Case{"index 99", Indices{99}},
        Case{"index +3", Indices{3}}, Case{"index x to 5", kInvalid}, Case{"index 1 to x", kInvalid},
        Case{"index -1 to 2", kInvalid}, Case{"index 1 to 18446744073709551616", kTooLarge},
        // Trimming leaves no " to " in these, so they are lists, and "to" is no number.
        Case{"index 1 to", std::string("Unexpected word \"to\" at word 3 of the query")},
        Case{"index 1 TO  ", std::string("Unexpected word \"TO\" at word 3 of the query")},
        Case{"index 1 to 3 to 5", std::string("Unexpected word \"to\" at word 5 of the query")},
        Case{"index 2:4 5", std::string("Unexpected word \"5\" at word 3 of the query")},
        Case{"index to 5", kInvalid},  // word 2 is the start whatever it says
        // A range is checked against the atoms before it is expanded; a list is returned as written.
        Case{"index 18446744073709551615 to 18446744073709551615",
             std::string("Index 18446744073709551615 is out of bounds for system with 11 atoms")},
        Case{"index 5 to 99999999", std::string("Index 11 is out of bounds for system with 11 atoms")},
        Case{"index 20:30", std::string("Index 20 is out of bounds for system with 11 atoms")},
        Case{"index 8 to 10", Indices{8, 9, 10}}, Case{"index 9:11", Indices{9, 10}},
        Case{"index 0 to 100000000",
             std::string("Index range of 100000001 indices is too long (at most 100000000)")},
        Case{"index 0 to 18446744073709551615",
             std::string("Index range of 18446744073709551616 indices is too long (at most 100000000)")},
        Case{"index 0:100000001", std::string("Index range of 100000001 indices is too long (at most 100000000)")}));

INSTANTIATE_TEST_SUITE_P(
    Names, SelectTest,
    ::testing::Values(Case{"C", Indices{0}}, Case{"c", Indices{0}}, Case{"na", Indices{4}}, Case{"NA", Indices{4}},
                      Case{"o", Indices{2}}, Case{"element c", Indices{0}}, Case{"element H extra", std::string("Unexpected word \"extra\" at word 3 of the query")},
                      Case{"element", std::string("Missing element name")}, Case{"resname wat", Indices{2, 3}},
                      Case{"residue MOL", Indices{0, 1, 8}}, Case{"resname", std::string("Missing residue name")},
                      Case{"residue", std::string("Missing residue name")}, Case{"ca1", Indices{8}},
                      Case{"CA1 whatever", std::string("Unknown keyword \"CA1\" at word 1 of the query")}, Case{"xyz", Indices{}},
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
        Case{"type 2 and", std::string("Unexpected word \"and\" at word 3 of the query")}, Case{"type 2 and xyz", Indices{}},
        Case{"index 3 1 3 and type 2", Indices{3, 1, 3}},  // the first part's order and repeats survive
        Case{"index 7 1 and  and index 7", Indices{7}},      // the empty part selects the empty element
        Case{"type 1 and type", std::string("Missing type ID")},
        Case{"type x and type", kInvalid},  // the first failing part decides
        // Lookup tables from the smaller side: the longer first part keeps its order and repeats,
        // and numbers that are no atom's index survive a conjunction of index lists.
        Case{"index 9 40 3 9 40 and index 40 9", Indices{9, 40, 9, 40}},
        Case{"index 9 40 3 9 and index 3 2 2 2 9 9", Indices{9, 3, 9}},
        // A range is held as its bounds, so these cost nothing like 10^8 indices.
        Case{"not index 0:100000000", Indices{}}, Case{"C and index 0:100000000", Indices{0}},
        Case{"index 0 to 99999999 and element C", Indices{0}}, Case{"not index 0 to 99999999", Indices{}},
        Case{"index 0 to 99999999 and index 50 3 50", Indices{3, 50}},  // ascending, as the range is
        Case{"index 2:6 and index 4 to 99", Indices{4, 5}}, Case{"index 5 to 3 and C", Indices{}},
        Case{"index 3 9 1 and index 2 to 9", Indices{3, 9}},
        Case{"\xff", std::string("Query is not valid UTF-8")}));

// Words the language cannot read are refused with the word as typed and its number in the query,
// where they used to select nothing or be dropped.
INSTANTIATE_TEST_SUITE_P(
    UnreadWords, SelectTest,
    ::testing::Values(
        Case{"elemnt O", std::string("Unknown keyword \"elemnt\" at word 1 of the query")},
        Case{"name O", std::string("Unknown keyword \"name\" at word 1 of the query")},
        Case{"(element O)", std::string("Unknown keyword \"(element\" at word 1 of the query")},
        Case{"element O or element C", std::string("Unexpected word \"or\" at word 3 of the query")},
        Case{"Element O OR element C", std::string("Unexpected word \"OR\" at word 3 of the query")},
        Case{"type 1 and element C H", std::string("Unexpected word \"H\" at word 6 of the query")},
        Case{"not element o x", std::string("Unexpected word \"x\" at word 4 of the query")},
        Case{"resname WAT MOL", std::string("Unexpected word \"MOL\" at word 3 of the query")},
        Case{" \u00a0element o \u00c4X", std::string("Unexpected word \"\u00c4X\" at word 3 of the query")},
        // What reads stays valid, even when it matches nothing.
        Case{"elemnt", Indices{}}, Case{"element Xx", Indices{}}, Case{"type 77", Indices{}}));

class SelectPairErrorTest : public ::testing::TestWithParam<Case> {};

TEST_P(SelectPairErrorTest, NamesTheWordInTheWholeQuery) {
  const Case& c = GetParam();
  auto r = engine().select_pair(c.query);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, std::get<std::string>(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, SelectPairErrorTest,
    ::testing::Values(
        Case{"element O with element H x", std::string("Unexpected word \"x\" at word 6 of the query")},
        // " with " wins over " - ": the hyphen is then a word of group B, at word 6.
        Case{"type 1 with type 2 - x", std::string("Unexpected word \"-\" at word 6 of the query")},
        Case{"Elemnt O - H", std::string("Unknown keyword \"Elemnt\" at word 1 of the query")},
        // The hyphen cuts the typed word "O-elemnt": the error quotes the piece that was read.
        Case{"O-elemnt H", std::string("Unknown keyword \"elemnt\" at word 1 of the query")},
        Case{"O with index 0 to 99999999", std::string("Index 11 is out of bounds for system with 11 atoms")}));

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
