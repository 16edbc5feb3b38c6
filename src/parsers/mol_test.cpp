/*
 * Exercises the V2000 molfile reader parse_mol and the writer write_mol. A parameterised table
 * feeds hand-built texts to the reader and checks either the exact error message or every atom
 * field, the bonds and the formal charges. The counts and atom_line helpers build lines in the
 * writer's fixed-column layout, so one case can alter a single field. Writer tests compare exact
 * output, bond type and charge encoding, and the size and charge limits, and round trips read back
 * what was written. Peer files in the test data directory are read, written again and reread to
 * compare the two results.
 */
#include "parsers/mol.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/io/textfile.hpp"
#include "platform/text/text.hpp"
#include "tests/cpp/support.hpp"

namespace hlcy::mol {
namespace {

// Counts line in the writer's layout.
std::string counts(int atoms, int bonds) {
  // A 64-byte buffer holds the 39-character line. %3d keeps each count in its own three columns,
  // so counts(2, 1) begins "  2  1", and a count above 999 would widen its field and shift the
  // rest.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%3d%3d  0  0  0  0  0  0  0  0999 V2000", atoms, bonds);
  return buf;
}

// `code` is the atom block's charge field (3 for +1, 5 for -1, 4 for a radical).
std::string atom_line(double x, double y, double z, const char* el, int code = 0) {
  char buf[128];
  // Columns 0-29 hold x, y and z at ten characters and four decimals each, column 30 a blank,
  // 31-33 the left-justified element, 34-35 a zero and 36-38 the charge code. Tests that splice
  // with substr(10) or read substr(34, 5) rely on exactly these widths.
  std::snprintf(buf, sizeof buf, "%10.4f%10.4f%10.4f %-3s 0%3d  0  0  0  0  0  0  0  0  0  0", x, y, z, el, code);
  return buf;
}

const std::string kHeader = "ethene\n  RDKit          3D\n\n";

// id is the atom's index in the atom block, not its place in the result, so a skipped atom line
// leaves a gap in the ids.
struct ExpectedAtom {
  std::size_t id;
  const char* element;
  Vec3 position;
};

// One table row. When error is set, the text must fail with that message, and atoms, bonds and
// formal_charges are not looked at. name is the residue name every atom should carry.
struct MolCase {
  const char* label;
  std::string text;
  const char* error;  // nullptr when the text reads
  std::vector<ExpectedAtom> atoms;
  std::vector<BondTriple> bonds;
  const char* name = "ethene";
  std::vector<float> formal_charges = {};  // one per atom; empty when every atom is neutral
};

// Lets gtest print a failing parameter by its label.
std::ostream& operator<<(std::ostream& os, const MolCase& c) { return os << c.label; }

class MolCases : public ::testing::TestWithParam<MolCase> {};

// Beyond the case's own values, each atom read must carry the reader's fixed defaults: atom type
// "XX", partial charge 0, residue id 0, component index 0, and the header's first line as residue
// name.
TEST_P(MolCases, ReadsAsExpected) {
  const MolCase& c = GetParam();
  auto r = parse_mol(c.text);
  if (c.error != nullptr) return test::expect_failure(r, c.error);
  ASSERT_TRUE(r) << r.error().message;
  // Asserted rather than expected, so the loop below never indexes past the atoms read.
  ASSERT_EQ(r->atoms.size(), c.atoms.size());
  for (std::size_t k = 0; k < c.atoms.size(); ++k) {
    const Atom& a = r->atoms[k];
    EXPECT_EQ(a.id, c.atoms[k].id);
    EXPECT_EQ(a.element, c.atoms[k].element);
    EXPECT_EQ(a.position, c.atoms[k].position);
    EXPECT_EQ(a.atom_type, "XX");
    EXPECT_EQ(a.res_name, c.name);
    EXPECT_EQ(a.res_id, 0u);
    EXPECT_EQ(a.charge, 0.0);
    // An empty list stands for all zeros, so only the charge cases need to spell out one value per
    // atom.
    EXPECT_EQ(a.formal_charge, c.formal_charges.empty() ? 0.0f : c.formal_charges[k]) << "atom " << k;
    EXPECT_EQ(a.component_index, 0u);
  }
  test::expect_bonds(r->bonds, c.bonds);
}

// Two atom lines, each ending in a newline, meant to follow a counts line that declares two atoms.
const std::string kTwoCarbons = atom_line(0, 0, 0, "C") + "\n" + atom_line(1.33, 0, 0, "C") + "\n";
// Carbon and oxygen with the atom block's charge codes `c` and `o`, and one bond.
std::string charged_pair(int c, int o) {
  return kHeader + counts(2, 1) + "\n" + atom_line(0, 0, 0, "C", c) + "\n" + atom_line(1.2, 0, 0, "O", o) + "\n" +
         "  1  2  1  0\n";
}
// Positions equal those of the atom lines in charged_pair, and ids count up from 0 in block order.
const std::vector<ExpectedAtom> kCarbonOxygen{{0, "C", {0, 0, 0}}, {1, "O", {1.2, 0, 0}}};
const std::vector<BondTriple> kCarbonOxygenBond{{0, 1, 1.0}};
const std::vector<ExpectedAtom> kTwoCarbonAtoms{{0, "C", {0, 0, 0}}, {1, "C", {1.33, 0, 0}}};

// gtest accepts only letters, digits and underscores in parameter names, so other characters
// become '_'. The appended index keeps apart labels that map to the same string; "empty text" at
// index 0 becomes "empty_text_0". The unsigned char cast keeps isalnum defined for bytes above
// 127.
std::string case_name(const ::testing::TestParamInfo<MolCase>& param) {
  std::string s;
  for (char ch : std::string(param.param.label)) s += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return s + "_" + std::to_string(param.index);
}

// The counts line is the fourth line, so any text shorter than four lines fails with the EOF
// error, and a LAMMPS template fails on its fourth line "2 bonds". Bond atoms are read 1-based and
// stored 0-based. An atom number of 0, including an unreadable one, drops the bond but still uses
// up one of the declared bond lines, which is why "M  END" in the short bond case is never taken
// as a bond. Bond type 4 reads as 1.5, an unreadable type as 1.0, and other numbers such as 8 are
// kept.
INSTANTIATE_TEST_SUITE_P(
    Reading, MolCases,
    ::testing::Values(
        MolCase{"empty text", "", "Unexpected EOF in MOL counts line", {}, {}},
        MolCase{"three lines", "a\nb\nc\n", "Unexpected EOF in MOL counts line", {}, {}},
        MolCase{"line 3 without its newline", "a\nb\nc", "Unexpected EOF in MOL counts line", {}, {}},
        MolCase{"empty counts line", "a\nb\nc\n\n", "Invalid MOL counts line: ''", {}, {}},
        MolCase{"counts line abc", "a\nb\nc\nabc\n", "Invalid MOL counts line: 'abc'", {}, {}},
        MolCase{"counts line V3000", "a\nb\nc\nV3000\n", "V3000 is not supported yet, please use V2000", {}, {}},
        MolCase{"counts line ending in V3000", "a\nb\nc\n  0  0  0  0  0  0  0  0  0  0999 V3000\n",
                "V3000 is not supported yet, please use V2000", {}, {}},
        // Counts that are not numbers mark a text that is no molfile: no empty molecule from it.
        MolCase{"counts line abcdef", kHeader + "abcdef\n", "Invalid MOL counts line: 'abcdef'", {}, {}},
        MolCase{"blank atom count", kHeader + "     0  0  0  0  0  0  0  0  0999 V2000\n",
                "Invalid MOL counts line: '     0  0  0  0  0  0  0  0  0999 V2000'", {}, {}},
        MolCase{"bond count not a number", kHeader + "  1  x  0  0  0  0  0  0  0  0999 V2000\n",
                "Invalid MOL counts line: '  1  x  0  0  0  0  0  0  0  0999 V2000'", {}, {}},
        MolCase{"a LAMMPS molecule template", "# water\n\n3 atoms\n2 bonds\n\nCoords\n\n1 0 0 0\n",
                "Invalid MOL counts line: '2 bonds'", {}, {}},
        MolCase{"counts with a plus sign", kHeader + " +0 +0  0  0  0  0  0  0  0  0999 V2000\n", nullptr, {}, {}},
        MolCase{"zero atoms and bonds", kHeader + counts(0, 0) + "\n", nullptr, {}, {}},
        MolCase{"counts line without final newline", kHeader + counts(0, 0), nullptr, {}, {}},
        MolCase{"missing atom line", kHeader + counts(2, 0) + "\n" + atom_line(0, 0, 0, "C") + "\n",
                "Unexpected EOF in atoms block", {}, {}},
        MolCase{"missing bond line", kHeader + counts(2, 1) + "\n" + kTwoCarbons, "Unexpected EOF in bonds block", {}, {}},
        MolCase{"blank coordinate", kHeader + counts(1, 0) + "\n" + std::string(10, ' ') + atom_line(0, 0, 0, "C").substr(10) + "\n",
                "cannot parse float from empty string", {}, {}},
        MolCase{"coordinate abc", kHeader + counts(1, 0) + "\n       abc" + atom_line(0, 0, 0, "C").substr(10) + "\n",
                "invalid float literal", {}, {}},
        MolCase{"double bond", kHeader + counts(2, 1) + "\n" + kTwoCarbons + "  1  2  2  0\n", nullptr, kTwoCarbonAtoms,
                {{0, 1, 2.0}}},
        MolCase{"aromatic bond type 4", kHeader + counts(2, 1) + "\n" + kTwoCarbons + "  1  2  4  0\n", nullptr,
                kTwoCarbonAtoms, {{0, 1, 1.5}}},
        MolCase{"bond of the two atom fields only", kHeader + counts(2, 1) + "\n" + kTwoCarbons + "  2  1\n", nullptr,
                kTwoCarbonAtoms, {{1, 0, 1.0}}},
        MolCase{"unreadable bond type", kHeader + counts(2, 1) + "\n" + kTwoCarbons + "  1  2  x\n", nullptr,
                kTwoCarbonAtoms, {{0, 1, 1.0}}},
        MolCase{"query bond type kept as read", kHeader + counts(2, 1) + "\n" + kTwoCarbons + "  1  2  8\n", nullptr,
                kTwoCarbonAtoms, {{0, 1, 8.0}}},
        MolCase{"bond naming atom 0 is dropped", kHeader + counts(2, 2) + "\n" + kTwoCarbons + "  0  2  1\n  1  2  3\n",
                nullptr, kTwoCarbonAtoms, {{0, 1, 3.0}}},
        MolCase{"unreadable bond atom is 0 and dropped", kHeader + counts(2, 1) + "\n" + kTwoCarbons + "  a  2  1\n",
                nullptr, kTwoCarbonAtoms, {}},
        MolCase{"short bond line counts", kHeader + counts(2, 2) + "\n" + kTwoCarbons + "  1\n  1  2  1\nM  END\n", nullptr,
                kTwoCarbonAtoms, {{0, 1, 1.0}}},
        MolCase{"bond beyond the atoms is refused", kHeader + counts(2, 1) + "\n" + kTwoCarbons + "  1  3  1\n",
                "MOL bond 1 joins atoms 1 and 3, but the record has 2 atoms", {}, {}},
        MolCase{"short atom line is skipped but counted",
                kHeader + counts(3, 0) + "\n" + atom_line(0, 0, 0, "C") + "\nshort\n" + atom_line(1, 2, 3, "Cl") + "\n", nullptr,
                {{0, "C", {0, 0, 0}}, {2, "Cl", {1, 2, 3}}}, {}},
        MolCase{"CRLF line ends", "ethene\r\n  x\r\n\r\n" + counts(2, 1) + "\r\n" + atom_line(0, 0, 0, "C") + "\r\n" +
                atom_line(1.33, 0, 0, "C") + "\r\n  1  2  2  0\r\nM  END\r\n", nullptr, kTwoCarbonAtoms, {{0, 1, 2.0}}},
        MolCase{"SD file yields its first record",
                kHeader + counts(1, 0) + "\n" + atom_line(0, 0, 0, "O") + "\nM  END\n> <p>\n1\n\n$$$$\n" + kHeader + counts(2, 0) +
                    "\n" + kTwoCarbons + "M  END\n$$$$\n",
                nullptr, {{0, "O", {0, 0, 0}}}, {}},
        MolCase{"name is trimmed and element case kept",
                "  my mol \t\n\n\n" + counts(1, 0) + "\n" + atom_line(-1.5, 2, 1e-4, "cl") + "\n", nullptr,
                {{0, "cl", {-1.5, 2, 0.0001}}}, {}, "my mol"},
        MolCase{"plus sign in counts", kHeader + " +1  0\n" + atom_line(0, 0, 0, "N") + "\n", nullptr,
                {{0, "N", {0, 0, 0}}}, {}},
        MolCase{"multi-byte character across a column is refused",
                kHeader + counts(1, 0) + "\n" + atom_line(0, 0, 0, "C").substr(0, 30) + "\xc3\xa9" + "C  0\n",
                "A multi-byte character straddles the fixed columns of MOL line 5: '    0.0000    0.0000    0.0000\xc3\xa9" "C  0'",
                {}, {}}),
    case_name);

// Formal charges: "M  CHG" lines when the record has any, else the atom block's charge field.
INSTANTIATE_TEST_SUITE_P(
    Charges, MolCases,
    ::testing::Values(
        MolCase{"charge line", charged_pair(0, 0) + "M  CHG  1   2  -1\nM  END\n", nullptr, kCarbonOxygen,
                kCarbonOxygenBond, "ethene", {0.0f, -1.0f}},
        MolCase{"two pairs on one charge line", charged_pair(0, 0) + "M  CHG  2   1   1   2  -2\nM  END\n", nullptr,
                kCarbonOxygen, kCarbonOxygenBond, "ethene", {1.0f, -2.0f}},
        MolCase{"charge lines add up, a later one wins", charged_pair(0, 0) + "M  CHG  1   1   3\nM  CHG  2   2  15   1  -4\nM  END\n",
                nullptr, kCarbonOxygen, kCarbonOxygenBond, "ethene", {-4.0f, 15.0f}},
        MolCase{"charge line without M  END", charged_pair(0, 0) + "M  CHG  1   1   1\n", nullptr, kCarbonOxygen,
                kCarbonOxygenBond, "ethene", {1.0f, 0.0f}},
        MolCase{"atom block codes 3 and 5", charged_pair(3, 5) + "M  END\n", nullptr, kCarbonOxygen, kCarbonOxygenBond,
                "ethene", {1.0f, -1.0f}},
        MolCase{"atom block codes 1 and 7", charged_pair(1, 7) + "M  END\n", nullptr, kCarbonOxygen, kCarbonOxygenBond,
                "ethene", {3.0f, -3.0f}},
        MolCase{"atom block codes 2 and 6", charged_pair(2, 6), nullptr, kCarbonOxygen, kCarbonOxygenBond, "ethene",
                {2.0f, -2.0f}},
        MolCase{"atom block code 4 is a radical", charged_pair(4, 0) + "M  END\n", nullptr, kCarbonOxygen,
                kCarbonOxygenBond, "ethene", {0.0f, 0.0f}},
        MolCase{"atom block codes out of range carry no charge", charged_pair(8, -1) + "M  END\n", nullptr,
                kCarbonOxygen, kCarbonOxygenBond, "ethene", {0.0f, 0.0f}},
        MolCase{"a charge line overrides the whole atom block", charged_pair(3, 5) + "M  CHG  1   2  -2\nM  END\n",
                nullptr, kCarbonOxygen, kCarbonOxygenBond, "ethene", {0.0f, -2.0f}},
        MolCase{"charge lines after M  END are not read",
                charged_pair(0, 0) + "M  END\n> <note>\nM  CHG  1   1   1\n\n$$$$\n", nullptr, kCarbonOxygen,
                kCarbonOxygenBond, "ethene", {0.0f, 0.0f}},
        MolCase{"other property lines are skipped", charged_pair(0, 0) + "M  ISO  1   1  13\nM  CHG  1   1  +1\nM  END\n",
                nullptr, kCarbonOxygen, kCarbonOxygenBond, "ethene", {1.0f, 0.0f}},
        MolCase{"charge on a skipped short atom line", kHeader + counts(2, 0) + "\nshort\n" + atom_line(1, 2, 3, "N") +
                "\nM  CHG  2   1   1   2   1\nM  END\n", nullptr, {{1, "N", {1, 2, 3}}}, {}, "ethene", {1.0f}},
        MolCase{"charge line without pairs", charged_pair(0, 0) + "M  CHG  1\n", "Invalid MOL charge line 8: 'M  CHG  1'",
                {}, {}},
        MolCase{"charge line with an unreadable count", charged_pair(0, 0) + "M  CHG  x   1   1\n",
                "Invalid MOL charge line 8: 'M  CHG  x   1   1'", {}, {}},
        MolCase{"charge line with nine pairs",
                charged_pair(0, 0) + "M  CHG  9   1   1   1   1   1   1   1   1   1   1   1   1   1   1   1   1   1   1\n",
                "Invalid MOL charge line 8: 'M  CHG  9   1   1   1   1   1   1   1   1   1   1   1   1   1   1   1   1   1   1'",
                {}, {}},
        MolCase{"charge beyond 15", charged_pair(0, 0) + "M  CHG  1   1  16\n", "Invalid MOL charge line 8: 'M  CHG  1   1  16'",
                {}, {}},
        MolCase{"charge that is not a number", charged_pair(0, 0) + "M  CHG  1   1   a\n",
                "Invalid MOL charge line 8: 'M  CHG  1   1   a'", {}, {}},
        MolCase{"charge on atom 0", charged_pair(0, 0) + "M  CHG  1   0   1\n",
                "MOL charge line 8 names atom 0, but the record has 2 atoms", {}, {}},
        MolCase{"charge on an atom beyond the block", charged_pair(0, 0) + "M  CHG  1   3   1\n",
                "MOL charge line 8 names atom 3, but the record has 2 atoms", {}, {}}),
    case_name);

// Five atoms with distinct elements and fields the writer does not keep (partial charge 0.25, atom
// type, residue name and id), which a round trip must read back as the reader's defaults.
MoleculeTemplate ethanol_like() {
  MoleculeTemplate t;
  const char* els[] = {"C", "C", "O", "Cl", "H"};
  for (std::size_t k = 0; k < 5; ++k) {
    Atom a;
    a.id = k;
    a.element = els[k];
    // Atom k sits at (k - 0.123456, -2.5 + 0.5k, 1e-5 k). Atom 1 gives (0.876544, -2.0, 0.00001),
    // written as 0.8765, -2.0000 and 0.0000, each within the 0.5e-4 that the round trip allows.
    a.position = {1.0 * static_cast<double>(k) - 0.123456, -2.5 + 0.5 * static_cast<double>(k), 1e-5 * static_cast<double>(k)};
    a.charge = 0.25;
    a.atom_type = "C_3";
    a.res_name = "ETH";
    a.res_id = 4;
    t.atoms.push_back(a);
  }
  // Orders 1.45 and 2.6 lie off the integer and aromatic values; the round trip expects them back
  // as 1.5 and 3.0.
  t.bonds = {{0, 1, 1.0}, {1, 2, 2.0}, {2, 3, 3.0}, {3, 4, 1.5}, {0, 4, 1.45}, {1, 4, 2.6}};
  return t;
}

// Default atoms give a zero charge field, and the name is written as given, spaces included. The
// bond of order 1.5 is written as type 4.
TEST(MolWrite, ExactText) {
  MoleculeTemplate t;
  Atom c;
  c.element = "C";
  c.position = {1.0, -2.5, 0.0};
  Atom o;
  o.element = "O";
  // 12345.678949 rounds to "12345.6789", a full ten characters. In the expected line it therefore
  // touches the x field "   -0.0000" with no blank between them, and only column positions
  // separate the two.
  o.position = {-0.00001, 12345.678949, 3.14159};
  t.atoms = {c, o};
  t.bonds = {{0, 1, 1.5}};
  EXPECT_EQ(expect_ok(write_mol(t, " name ")),
            " name \n"
            "  HLCY-v0.9.1\n"
            "\n"
            "  2  1  0  0  0  0  0  0  0  0999 V2000\n"
            "    1.0000   -2.5000    0.0000 C   0  0  0  0  0  0  0  0  0  0  0  0\n"
            "   -0.000012345.6789    3.1416 O   0  0  0  0  0  0  0  0  0  0  0  0\n"
            "  1  2  4  0  0  0  0\n"
            "M  END\n");
}

// A line break in the name would end the first line early and shift the counts line.
TEST(MolWrite, LineBreaksInTheNameAreWrittenAsUnderscores) {
  MoleculeTemplate t;
  Atom c;
  c.element = "C";
  t.atoms = {c};
  // Each line break becomes one underscore: in "cr\rlf\r\nend" the lone "\r" and the "\r\n" pair
  // each give one, yielding "cr_lf_end". Reading the text back must then give that same name as
  // the residue name.
  for (const auto& [name, written] : {std::pair{"two\nlines", "two_lines"}, std::pair{"cr\rlf\r\nend", "cr_lf_end"},
                                      std::pair{"\n", "_"}, std::pair{"plain name", "plain name"}}) {
    std::string text = expect_ok(write_mol(t, name));
    EXPECT_TRUE(text.starts_with(std::string(written) + "\n  HLCY-v0.9.1\n")) << text;
    auto back = parse_mol(text);
    ASSERT_TRUE(back) << back.error().message;
    ASSERT_EQ(back->atoms.size(), 1u);
    EXPECT_EQ(back->atoms[0].res_name, std::string(written));
  }
}

TEST(MolWrite, BondTypes) {
  struct Case {
    double order;
    const char* type;
  };
  // These rows pin where the written type changes: 1.5999 is still type 4 while 1.6 is already 2,
  // and 2.5 gives 3. Orders that are negative, NaN or 0.4 give 0, and 1e6 is written as 1000000,
  // wider than the three-column field.
  for (Case c : {Case{1.0, "  1"}, Case{1.45, "  4"}, Case{1.5999, "  4"}, Case{1.6, "  2"}, Case{2.0, "  2"},
                 Case{2.5, "  3"}, Case{3.0, "  3"}, Case{-1.0, "  0"}, Case{NAN, "  0"}, Case{0.4, "  0"},
                 Case{1e6, "1000000"}}) {
    MoleculeTemplate t;
    t.atoms.resize(2);
    t.bonds = {{0, 1, c.order}};
    std::string text = expect_ok(write_mol(t, "x"));
    std::string expected = std::string("  1  2") + c.type + "  0  0  0  0\n";
    // The leading newline anchors the match at the start of a line, so the bond line must appear
    // whole and not as the tail of a longer line.
    EXPECT_NE(text.find("\n" + expected), std::string::npos) << c.order << "\n" << text;
  }
}

// Charges go where both RDKit (the "M  CHG" lines) and Open Babel (either place) read them.
TEST(MolWrite, FormalCharges) {
  MoleculeTemplate t;
  // Eleven nitrogens, traced through the fields below: -1, +1, +3 and -3 give codes 5, 3, 1 and 7.
  // 4.0 has no code and leaves 0. 0.4 rounds to 0 and -0.6 to -1, code 5. 2.0 and -2.0 give 2 and
  // 6.
  for (float q : {0.0f, -1.0f, 1.0f, 3.0f, -3.0f, 4.0f, 0.4f, -0.6f, 2.0f, -2.0f, 1.0f}) {
    Atom a;
    a.element = "N";
    a.formal_charge = q;
    t.atoms.push_back(a);
  }
  std::string text = expect_ok(write_mol(t, "ions"));
  // Each entry is columns 34-38 of an atom line: the zero field and then the charge code.
  const char* fields[] = {" 0  0", " 0  5", " 0  3", " 0  1", " 0  7", " 0  0", " 0  0", " 0  5", " 0  2", " 0  6", " 0  3"};
  auto lines = split_lines(text);
  // Four header and counts lines, eleven atom lines, no bond lines, two charge lines and "M  END".
  // Nine atoms carry nonzero rounded charges; atom 1 and atom 7 (0.4) are left out of the charge
  // lines.
  ASSERT_EQ(lines.size(), 4u + 11u + 2u + 1u);
  for (std::size_t k = 0; k < 11; ++k) EXPECT_EQ(lines[4 + k].text.substr(34, 5), fields[k]) << "atom " << k + 1;
  // Eight pairs a line, atoms in order; a charge is written as the nearest whole number.
  EXPECT_EQ(lines[15].text, "M  CHG  8   2  -1   3   1   4   3   5  -3   6   4   8  -1   9   2  10  -2");
  EXPECT_EQ(lines[16].text, "M  CHG  1  11   1");
  EXPECT_EQ(lines[17].text, "M  END");
}

// +15 is accepted and -16 refused. The message names the atom 1-based, so index 2 becomes atom 3.
TEST(MolWrite, ChargesOutsideTheFormatAreRefused) {
  MoleculeTemplate t;
  t.atoms.resize(3);
  t.atoms[1].formal_charge = 15.0f;
  EXPECT_TRUE(write_mol(t, "x"));
  t.atoms[2].formal_charge = -16.0f;
  auto r = write_mol(t, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "MOL V2000 formal charges range from -15 to +15; atom 3 has -16");
}

// More than 999 atoms or bonds would overflow the three-column counts and read back cut.
TEST(MolWrite, CountsBeyondThreeColumnsAreRefused) {
  struct Case {
    std::size_t atoms, bonds;
    bool written;
  };
  // 999 atoms and 999 bonds is the largest size written. It is read back to show the counts
  // survive, with all 999 bonds joining atoms 0 and 1 and each one kept. A single count past 999
  // is enough to refuse, and the message reports both counts.
  for (Case c : {Case{999, 999, true}, Case{1000, 0, false}, Case{2, 1000, false}, Case{1202, 1201, false}}) {
    MoleculeTemplate t;
    Atom carbon;
    carbon.element = "C";
    t.atoms.resize(c.atoms, carbon);
    t.bonds.resize(c.bonds, BondTriple{0, 1, 1.0});
    auto r = write_mol(t, "big");
    if (c.written) {
      ASSERT_TRUE(r) << r.error().message;
      auto back = parse_mol(*r);
      ASSERT_TRUE(back) << back.error().message;
      EXPECT_EQ(back->atoms.size(), c.atoms);
      EXPECT_EQ(back->bonds.size(), c.bonds);
      continue;
    }
    ASSERT_FALSE(r) << c.atoms << " atoms, " << c.bonds << " bonds";
    EXPECT_EQ(r.error().message,
              fmt::format("MOL V2000 holds at most 999 atoms and 999 bonds; this molecule has {} atoms and {} bonds "
                          "(MOL2 has no such limit)",
                          c.atoms, c.bonds));
  }
}

TEST(MolRoundTrip, KeepsElementsPositionsAndBonds) {
  MoleculeTemplate t = ethanol_like();
  // Charge 5 on atom 4 has no atom block code, so it can only come back through the charge lines.
  t.atoms[0].formal_charge = -1.0f;
  t.atoms[2].formal_charge = 2.0f;
  t.atoms[4].formal_charge = 5.0f;
  auto back = parse_mol(expect_ok(write_mol(t, "ethanol")));
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->atoms.size(), t.atoms.size());
  for (std::size_t k = 0; k < t.atoms.size(); ++k) {
    EXPECT_EQ(back->atoms[k].element, t.atoms[k].element);
    for (std::size_t m = 0; m < 3; ++m) EXPECT_NEAR(back->atoms[k].position[m], t.atoms[k].position[m], 0.5e-4);
    EXPECT_EQ(back->atoms[k].atom_type, "XX");
    EXPECT_EQ(back->atoms[k].charge, 0.0);
    EXPECT_EQ(back->atoms[k].res_name, "ethanol");
    EXPECT_EQ(back->atoms[k].formal_charge, t.atoms[k].formal_charge);
  }
  // The written types map 1.45 to the aromatic 1.5 and 2.6 to the triple 3.0, as BondTypes fixes.
  std::vector<double> orders{1.0, 2.0, 3.0, 1.5, 1.5, 3.0};
  ASSERT_EQ(back->bonds.size(), t.bonds.size());
  for (std::size_t k = 0; k < t.bonds.size(); ++k) {
    EXPECT_EQ(back->bonds[k].a, t.bonds[k].a);
    EXPECT_EQ(back->bonds[k].b, t.bonds[k].b);
    EXPECT_EQ(back->bonds[k].order, orders[k]);
  }
}

// Files written by RDKit and Open Babel (tests/data/peer/make_fixtures.py).
struct PeerFile {
  const char* file;
  std::size_t atoms;
  std::size_t bonds;
  const char* first_element;
  // Sorted so the check does not depend on the order in which bonds appear in a file.
  std::vector<double> orders;                          // sorted bond orders
  std::vector<std::pair<std::size_t, float>> charged = {};  // atom index and formal charge; the rest are 0
};

std::ostream& operator<<(std::ostream& os, const PeerFile& c) { return os << c.file; }

class PeerMolFiles : public ::testing::TestWithParam<PeerFile> {};

// Starts every atom at 0 and sets the listed ones. at() throws on an index past the atom count,
// which the test reports as a failure instead of writing out of range.
void expect_charges(const MoleculeTemplate& t, const PeerFile& c) {
  std::vector<float> want(t.atoms.size(), 0.0f);
  for (auto [k, q] : c.charged) want.at(k) = q;
  for (std::size_t k = 0; k < t.atoms.size(); ++k) EXPECT_EQ(t.atoms[k].formal_charge, want[k]) << "atom " << k;
}

// Read, then written by us and read again: the same atoms, bonds and formal charges.
TEST_P(PeerMolFiles, ReadAndWrittenBackWithTheRightAtomsBondsAndCharges) {
  const PeerFile& c = GetParam();
  auto text = read_text_file(std::string(HLCY_TEST_DATA) + "/peer/" + c.file);
  ASSERT_TRUE(text) << text.error().message;
  auto r = parse_mol(*text);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->atoms.size(), c.atoms);
  EXPECT_EQ(r->bonds.size(), c.bonds);
  // Asserted so that atoms[0] below exists.
  ASSERT_FALSE(r->atoms.empty());
  EXPECT_EQ(r->atoms[0].element, c.first_element);
  std::vector<double> orders;
  for (const BondTriple& b : r->bonds) {
    // Bond ends must be zero-based indices within the atoms read.
    EXPECT_LT(b.a, r->atoms.size());
    EXPECT_LT(b.b, r->atoms.size());
    orders.push_back(b.order);
  }
  std::sort(orders.begin(), orders.end());
  EXPECT_EQ(orders, c.orders);
  expect_charges(*r, c);

  // Writing what was read and parsing it again must reproduce the atoms and bonds in the same
  // order, index by index, along with the same charges.
  auto written = write_mol(*r, "again");
  ASSERT_TRUE(written) << written.error().message;
  auto back = parse_mol(*written);
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->atoms.size(), r->atoms.size());
  ASSERT_EQ(back->bonds.size(), r->bonds.size());
  for (std::size_t k = 0; k < r->atoms.size(); ++k) {
    EXPECT_EQ(back->atoms[k].element, r->atoms[k].element);
    EXPECT_EQ(back->atoms[k].position, r->atoms[k].position);  // 4 decimals both ways
  }
  for (std::size_t k = 0; k < r->bonds.size(); ++k) {
    EXPECT_EQ(back->bonds[k].a, r->bonds[k].a);
    EXPECT_EQ(back->bonds[k].b, r->bonds[k].b);
    EXPECT_EQ(back->bonds[k].order, r->bonds[k].order);
  }
  expect_charges(*back, c);
}

// Expected counts, orders and charges from the molecules' SMILES with hydrogens (RDKit writes
// benzene in Kekulé form): acetic acid CC(=O)O; benzene c1ccccc1; acetate CC(=O)[O-];
// methylammonium C[NH3+]; glycine [NH3+]CC(=O)[O-]; magnesium succinate [Mg+2].[O-]C(=O)CCC(=O)[O-].
// The atom-block file is Open Babel's with its "M  CHG" line removed, as older writers leave it.
const std::vector<double> kAcetic{1, 1, 1, 1, 1, 1, 2};
const std::vector<double> kAcetate{1, 1, 1, 1, 1, 2};
const std::vector<double> kMethylammonium{1, 1, 1, 1, 1, 1, 1};
const std::vector<double> kGlycine{1, 1, 1, 1, 1, 1, 1, 1, 2};
const std::vector<double> kSuccinate{1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2};
// Index 0 is the magnesium named by first_element, at +2. Atoms 1 and 8 are the two singly charged
// oxygens in the SMILES atom order, at -1.
const std::vector<std::pair<std::size_t, float>> kSuccinateCharges{{0, 2.0f}, {1, -1.0f}, {8, -1.0f}};
// Fixture names come from the file names alone, with '.' and other non-alphanumerics turned into
// '_', so "benzene_rdkit.mol" becomes "benzene_rdkit_mol". Every file name differs, so no index is
// appended.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, PeerMolFiles,
    ::testing::Values(
        PeerFile{"acetic_acid_rdkit.mol", 8, 7, "C", kAcetic},
        PeerFile{"acetic_acid_obabel.mol", 8, 7, "C", kAcetic},
        PeerFile{"benzene_rdkit.mol", 12, 12, "C", {1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2}},
        PeerFile{"two_records_rdkit.sdf", 8, 7, "C", kAcetic},
        PeerFile{"two_records_obabel.sdf", 8, 7, "C", kAcetic},
        PeerFile{"acetate_rdkit.mol", 7, 6, "C", kAcetate, {{3, -1.0f}}},
        PeerFile{"acetate_obabel.mol", 7, 6, "C", kAcetate, {{3, -1.0f}}},
        PeerFile{"methylammonium_rdkit.mol", 8, 7, "C", kMethylammonium, {{1, 1.0f}}},
        PeerFile{"methylammonium_obabel.mol", 8, 7, "C", kMethylammonium, {{1, 1.0f}}},
        PeerFile{"glycine_zwitterion_rdkit.mol", 10, 9, "N", kGlycine, {{0, 1.0f}, {4, -1.0f}}},
        PeerFile{"glycine_zwitterion_obabel.mol", 10, 9, "N", kGlycine, {{0, 1.0f}, {4, -1.0f}}},
        PeerFile{"magnesium_succinate_rdkit.mol", 13, 11, "Mg", kSuccinate, kSuccinateCharges},
        PeerFile{"magnesium_succinate_obabel.mol", 13, 11, "Mg", kSuccinate, kSuccinateCharges},
        PeerFile{"magnesium_succinate_atom_block.mol", 13, 11, "Mg", kSuccinate, kSuccinateCharges}),
    [](const ::testing::TestParamInfo<PeerFile>& param) {
      std::string s;
      for (char ch : std::string(param.param.file)) s += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return s;
    });

}  // namespace
}  // namespace hlcy::mol
