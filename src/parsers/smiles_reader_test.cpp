/*
 * Tests the SMILES reader by turning each parse result into one line of text and comparing it with
 * an expected string. `describe` writes the atoms and then every bond list in stored order, so the
 * tests also fix the order in which bonds are added. `outcome` returns that line, or the debug
 * form of the error. Table-driven cases cover valid graphs and errors. Further tests feed very
 * long inputs, every prefix of one rich string, and seeded random strings, checking bond symmetry
 * and error positions.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parsers/smiles_reader.hpp"

namespace hlcy {
namespace {

// Gives the one-character mark that the expected strings use for each bond kind; an elided bond,
// written with no symbol, shows as '~'.
char bond_char(SmilesBondKind k) {
  switch (k) {
    case SmilesBondKind::Elided: return '~';
    case SmilesBondKind::Single: return '-';
    case SmilesBondKind::Double: return '=';
    case SmilesBondKind::Triple: return '#';
    case SmilesBondKind::Quadruple: return '$';
    case SmilesBondKind::Aromatic: return ':';
    case SmilesBondKind::Up: return '/';
    case SmilesBondKind::Down: return '\\';
  }
  // Reached only for a value that none of the cases name.
  return '?';
}

// Atoms as "C", "c", "*" or "[iso sym chir Hh chg :cls]" with only the written parts, one space
// apart; then " | " and every atom's list entries "i~j" in list order (also those with j < i).
std::string describe(const std::vector<SmilesAtom>& atoms) {
  std::string out;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    const auto& a = atoms[i];
    if (i) out += ' ';
    // Plain and star atoms print just their symbol. For star atoms the check also requires that
    // symbol to be "*", so a wrong symbol fails here even if the text would still match.
    if (a.kind != SmilesAtomKind::Bracket) {
      out += a.symbol;
      if (a.kind == SmilesAtomKind::Star) {
        EXPECT_EQ(a.symbol, "*");
      }
      continue;
    }
    out += '[';
    if (a.isotope) out += std::to_string(*a.isotope);
    out += a.symbol;
    out += a.chirality;
    // The H count is printed only when present, so "[C]" writes no H while "[CH]" gives "H1" and
    // "[CH0]" gives "H0".
    if (a.hcount) out += "H" + std::to_string(*a.hcount);
    // to_string already writes the minus sign of a negative charge, so only zero and positive
    // charges need a '+': -2 gives "-2" and 0 gives "+0", as in "[C+0]".
    if (a.charge) out += (*a.charge >= 0 ? "+" : "") + std::to_string(*a.charge);
    if (a.atom_class) out += ":" + std::to_string(*a.atom_class);
    out += ']';
  }
  out += " |";
  // Each bond appears in the lists of both of its atoms, so "CC" prints "0~1 1~0". Printing the
  // lists in stored order lets the cases check where ring bonds sit relative to chain bonds.
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    for (const auto& b : atoms[i].bonds) {
      out += ' ' + std::to_string(i) + bond_char(b.kind) + std::to_string(b.target);
    }
  }
  return out;
}

// A failure with `read` set reports the reading error, otherwise the graph error. So "C11C(" gives
// EndOfLine even though the ring closure "11" also fails.
std::string outcome(const std::string& smiles) {
  auto g = parse_smiles_graph(smiles);
  if (g) return describe(*g);
  return g.error().read ? debug_form(g.error().read_error) : debug_form(g.error().graph_error);
}

// One input string and its expected `outcome` text; both are string literals held for the test's
// duration.
struct Case {
  const char* smiles;
  const char* expected;
};

// Expected text follows `describe`: atoms first, then bonds as "i<kind>j".
TEST(SmilesReader, Graphs) {
  const Case cases[] = {
      {"C", "C |"},
      {"CC", "C C | 0~1 1~0"},
      {"Cl", "Cl |"},
      {"ClBr", "Cl Br | 0~1 1~0"},
      {"BrB", "Br B | 0~1 1~0"},
      {"*C*", "* C * | 0~1 1~0 1~2 2~1"},
      {"C=O", "C O | 0=1 1=0"},
      {"C#N", "C N | 0#1 1#0"},
      {"C$C", "C C | 0$1 1$0"},
      {"c:c", "c c | 0:1 1:0"},
      {"C-C", "C C | 0-1 1-0"},
      // A directional bond reads the other way from its far end.
      {"F/C=C\\F", "F C C F | 0/1 1\\0 1=2 2=1 2\\3 3/2"},
      // Ring bond sits where its digit is: before the chain bond to atom 1.
      {"C1CC1", "C C C | 0~2 0~1 1~0 1~2 2~1 2~0"},
      {"c1ccccc1",
       "c c c c c c | 0~5 0~1 1~0 1~2 2~1 2~3 3~2 3~4 4~3 4~5 5~4 5~0"},
      {"C=1CC1", "C C C | 0=2 0~1 1~0 1~2 2~1 2=0"},
      {"C1CC=1", "C C C | 0=2 0~1 1~0 1~2 2~1 2=0"},
      {"C=1CC=1", "C C C | 0=2 0~1 1~0 1~2 2~1 2=0"},
      {"C/1CC\\1", "C C C | 0/2 0~1 1~0 1~2 2~1 2\\0"},
      {"C0CC0", "C C C | 0~2 0~1 1~0 1~2 2~1 2~0"},
      {"C%10CC%10", "C C C | 0~2 0~1 1~0 1~2 2~1 2~0"},
      {"C%(123)CC%(123)", "C C C | 0~2 0~1 1~0 1~2 2~1 2~0"},
      {"C%(0)CC%(0)", "C C C | 0~2 0~1 1~0 1~2 2~1 2~0"},
      // Ring numbers may be reused once closed.
      {"C1C1.C1C1", "Join(0, 1)"},
      {"C1CC1C1CC1", "C C C C C C | 0~2 0~1 1~0 1~2 2~1 2~0 2~3 3~2 3~5 3~4 4~3 4~5 5~4 5~3"},
      {"C1.C1", "C C | 0~1 1~0"},
      {"C(C)C", "C C C | 0~1 0~2 1~0 2~0"},
      {"C(=O)O", "C O O | 0=1 0~2 1=0 2~0"},
      {"C(C)(C)C", "C C C C | 0~1 0~2 0~3 1~0 2~0 3~0"},
      {"C(C(C))C", "C C C C | 0~1 0~3 1~0 1~2 2~1 3~0"},
      {"C(.C)C", "C C C | 0~2 2~0"},
      {"C(C)1CC1", "C C C C | 0~1 0~3 0~2 1~0 2~0 2~3 3~2 3~0"},
      {"C1(C)CC1", "C C C C | 0~3 0~1 0~2 1~0 2~0 2~3 3~2 3~0"},
      {"[Na+].[Cl-]", "[Na+1] [Cl-1] |"},
      {"[NH4+]", "[NH4+1] |"},
      {"[nH]1cccc1", "[nH1] c c c c | 0~4 0~1 1~0 1~2 2~1 2~3 3~2 3~4 4~3 4~0"},
      {"[se]1cccc1", "[se] c c c c | 0~4 0~1 1~0 1~2 2~1 2~3 3~2 3~4 4~3 4~0"},
      {"[as]", "[as] |"},
      {"[te]", "[te] |"},
      {"[13CH4]", "[13CH4] |"},
      {"[2H]", "[2H] |"},
      {"[H]", "[H] |"},
      {"[HH]", "[HH1] |"},
      {"[H+]", "[H+1] |"},
      {"[Hg+2]", "[Hg+2] |"},
      {"[Sc]", "[Sc] |"},
      {"[*]", "[*] |"},
      {"[*H2+]", "[*H2+1] |"},
      {"[C]", "[C] |"},
      {"[CH0]", "[CH0] |"},
      {"[CH]", "[CH1] |"},
      {"[CH12]", "[CH12] |"},
      {"[C@H](F)(Cl)Br", "[C@H1] F Cl Br | 0~1 0~2 0~3 1~0 2~0 3~0"},
      {"[C@@H]", "[C@@H1] |"},
      {"[C@TH1]", "[C@TH1] |"},
      {"[C@TH2]", "[C@TH2] |"},
      {"[C@AL2]", "[C@AL2] |"},
      {"[C@SP3]", "[C@SP3] |"},
      {"[C@TB12]", "[C@TB12] |"},
      {"[C@TB20]", "[C@TB20] |"},
      {"[C@OH25]", "[C@OH25] |"},
      {"[C@OH30]", "[C@OH30] |"},
      {"[C--]", "[C-2] |"},
      {"[C++]", "[C+2] |"},
      {"[C-2]", "[C-2] |"},
      {"[Fe+3]", "[Fe+3] |"},
      {"[Fe+10]", "[Fe+10] |"},
      {"[C+0]", "[C+0] |"},
      {"[C-]", "[C-1] |"},
      {"[CH4:12]", "[CH4:12] |"},
      {"[C:0]", "[C:0] |"},
      {"[12C@@H-:3]", "[12C@@H1-1:3] |"},
      {"[0C]", "[0C] |"},
      {"[Og]", "[Og] |"},
      {"[Cn]", "[Cn] |"},
  };
  // Streaming the input names the failing string in the test report.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.smiles), c.expected) << c.smiles;
}

// Judged by these cases, the errors print as follows. EndOfLine means the input stops mid-token.
// Character(p) gives the zero-based offset of the rejected character, as "C " gives 1. Rnum(n)
// means ring n was left open. Join(a, b) means atoms a and b cannot be ring-joined, as "C1C1"
// repeats the chain bond 0-1.
TEST(SmilesReader, Errors) {
  const Case cases[] = {
      {"", "EndOfLine"},
      {"C(", "EndOfLine"},
      {"C(C", "EndOfLine"},
      {"C=", "EndOfLine"},
      {"C.", "EndOfLine"},
      {"[", "EndOfLine"},
      {"[C", "EndOfLine"},
      {"[C@", "EndOfLine"},
      {"[C@T", "EndOfLine"},
      {"[C@TH", "EndOfLine"},
      {"[CH", "EndOfLine"},
      {"[C+", "EndOfLine"},
      {"[C:", "EndOfLine"},
      {"[13", "EndOfLine"},
      {"C%", "EndOfLine"},
      {"C%1", "EndOfLine"},
      {"C%(", "EndOfLine"},
      {"C%(1", "EndOfLine"},
      {" C", "Character(0)"},
      {"C ", "Character(1)"},
      {"CCO ethanol", "Character(3)"},
      {"C\n", "Character(1)"},
      {"(C)C", "Character(0)"},
      {".C", "Character(0)"},
      {"=C", "Character(0)"},
      {"1CC1", "Character(0)"},
      {"C)", "Character(1)"},
      {"C]", "Character(1)"},
      {"C()C", "Character(2)"},
      {"C((C))", "Character(2)"},
      {"C..C", "Character(2)"},
      {"C=.C", "Character(2)"},
      {"C(=)C", "Character(3)"},
      {"C-(C)C", "Character(2)"},
      {"C=(C)C", "Character(2)"},
      {"C(1)CC1", "Character(2)"},
      {"C(=1)CC1", "Character(3)"},
      {"C(.1)", "Character(3)"},
      {"Bl", "Character(1)"},
      {"X", "Character(0)"},
      {"Cx", "Character(1)"},
      {"a", "Character(0)"},
      {"[]", "Character(1)"},
      {"[2]", "Character(2)"},
      {"[H2]", "Character(2)"},
      {"[Xx]", "Character(1)"},
      {"[cl]", "Character(2)"},
      {"[C H]", "Character(2)"},
      {"[C+H]", "Character(3)"},
      {"[C:1H]", "Character(4)"},
      {"[C@@@]", "Character(4)"},
      {"[C@TH3]", "Character(5)"},
      {"[C@TH0]", "Character(5)"},
      {"[C@TH12]", "Character(6)"},
      {"[C@TB21]", "Character(6)"},
      {"[C@TB01]", "Character(5)"},
      {"[C@OH31]", "Character(6)"},
      {"[C@OH]", "Character(5)"},
      {"[C@TX1]", "Character(4)"},
      {"[C@X]", "Character(3)"},
      {"[C+-1]", "Character(3)"},
      {"[C++-]", "Character(4)"},
      {"[Fe+++]", "Character(5)"},
      {"[C:]", "Character(3)"},
      {"[C]]", "Character(3)"},
      {"[[C]", "Character(1)"},
      {"[C+1234567890]", "Character(12)"},
      {"C%00CC%00", "Character(2)"},
      {"C%1a", "Character(3)"},
      {"C%(a)", "Character(3)"},
      {"C%()", "Character(3)"},
      {"C%(123456)CC%(123456)", "Character(8)"},
      {"C1", "Rnum(1)"},
      {"C1CC", "Rnum(1)"},
      {"C%12CC", "Rnum(12)"},
      {"C2C1CC", "Rnum(2)"},
      {"C%123CC%12", "Rnum(3)"},
      {"C11", "Join(0, 0)"},
      {"C1C1", "Join(0, 1)"},
      {"C12CCCC12", "Join(0, 4)"},
      {"C=1CC#1", "Join(0, 2)"},
      {"C/1CC/1", "Join(0, 2)"},
      {"C-1CC=1", "Join(0, 2)"},
      // The reading error comes first even when a ring closure already failed.
      {"C11C(", "EndOfLine"},
  };
  // Same comparison as the graph table, with the error's debug form as the expected text.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.smiles), c.expected) << c.smiles;
}

// The reader keeps its own stack: neither a long chain nor deeply nested branches overflow.
TEST(SmilesReader, LongInputs) {
  // 100000 atoms or nesting levels: deep enough that one call frame per level would exhaust a
  // typical stack.
  const std::size_t n = 100000;
  std::string chain(n, 'C');
  auto g = parse_smiles_graph(chain);
  ASSERT_TRUE(g.has_value());
  ASSERT_EQ(g->size(), n);
  // A chain end has one neighbour and an inner atom two, so each chain bond is stored once on each
  // side.
  EXPECT_EQ((*g)[0].bonds.size(), 1u);
  EXPECT_EQ((*g)[n / 2].bonds.size(), 2u);

  std::string nested;
  // Builds n "C(" openings around one final C and then n closing parentheses, giving n + 1 atoms
  // in total.
  for (std::size_t i = 0; i < n; ++i) nested += "C(";
  nested += "C";
  for (std::size_t i = 0; i < n; ++i) nested += ")";
  auto h = parse_smiles_graph(nested);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->size(), n + 1);

  // Many ring numbers open on one atom, then closed one by one.
  std::string rings = "C";
  std::string closes;
  // Ring numbers 10 through 19999 open on atom 0, 19990 in all. Each is closed by its own atom
  // after the dot, so atom 0 ends with 19990 bonds.
  for (int r = 10; r < 20000; ++r) {
    rings += "%(" + std::to_string(r) + ")";
    closes += "C%(" + std::to_string(r) + ")";
  }
  auto k = parse_smiles_graph(rings + "." + closes);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ((*k)[0].bonds.size(), 19990u);
}

// Every prefix of a valid string is either valid or rejected, never read out of bounds.
TEST(SmilesReader, PrefixesNeverCrash) {
  // Mixes isotopes, chirality, charges, atom classes, branches, digit and percent ring numbers,
  // directional bonds, dots and an @OH class in one string, so the prefixes stop inside each kind
  // of token.
  const std::string s = "[13C@@H-:3]1(=O)c2cc%10[nH]/C=C\\1.[Na+].C%(123)CC%(123)[Fe@OH12+3]";
  for (std::size_t len = 0; len <= s.size(); ++len) {
    auto r = parse_smiles_graph(std::string_view(s).substr(0, len));
    // Only Character errors carry a position. It must lie inside the prefix: for len 0 no
    // Character error can pass.
    if (!r && r.error().read && r.error().read_error.kind == SmilesReadError::Kind::Character) {
      EXPECT_LT(r.error().read_error.position, len);
    }
  }
}

// Random strings over the SMILES alphabet: every outcome is a graph whose bonds appear in the lists
// of both ends (with directional kinds reversed), or an error inside the string.
TEST(SmilesReader, RandomStrings) {
  // The alphabet includes a space and letters valid only in some places, so many strings are
  // rejected and the error paths are exercised too.
  const std::string alphabet = "CcNnOoSsPBrlIF*[]()=#$:/\\.%0123456789@+-HTHALSPBOe ";
  // A fixed seed makes every run draw the same 50000 strings, so any failure can be reproduced.
  std::mt19937 gen(12345);
  // Lengths run from 0 to 24 inclusive; length 0 tests the empty input.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1), len(0, 24);
  std::size_t accepted = 0;
  for (int k = 0; k < 50000; ++k) {
    std::string s;
    for (std::size_t n = len(gen); n > 0; --n) s += alphabet[pick(gen)];
    auto g = parse_smiles_graph(s);
    if (!g) {
      if (g.error().read && g.error().read_error.kind == SmilesReadError::Kind::Character) {
        EXPECT_LT(g.error().read_error.position, s.size()) << s;
      }
      continue;
    }
    ++accepted;
    for (std::size_t i = 0; i < g->size(); ++i) {
      for (const auto& b : (*g)[i].bonds) {
        // Every bond must point at an existing atom other than its own.
        ASSERT_LT(b.target, g->size()) << s;
        ASSERT_NE(b.target, i) << s;
        // The entry expected in the far atom's list: Up and Down swap, and every other kind stays
        // the same.
        SmilesBondKind back = b.kind == SmilesBondKind::Up     ? SmilesBondKind::Down
                              : b.kind == SmilesBondKind::Down ? SmilesBondKind::Up
                                                               : b.kind;
        std::size_t found = 0;
        // Counts matching reverse entries, so a missing entry and a duplicated one both fail the
        // count of 1.
        for (const auto& c : (*g)[b.target].bonds) found += c.target == i && c.kind == back;
        EXPECT_EQ(found, 1u) << s;
      }
    }
  }
  // At least one string must parse, or the symmetry checks above would never run.
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace hlcy
