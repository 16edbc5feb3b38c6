/*
 * Tests the MOL2 reader and writer declared in mol2.hpp with tables of cases and single tests.
 * Mol2Case rows go through parse_mol2_internal and are compared field by field with ExpectedAtom
 * rows. ChargeCase rows are built by record() and check only the formal charges and bond orders
 * the reader derives. BadAttribute rows check the exact messages for malformed charge entries. The
 * writer is checked against exact text and then read back, so that writing and reading agree, and
 * Open Babel files under HLCY_TEST_DATA/peer are read, written and read again.
 */
#include "parsers/mol2.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/io/textfile.hpp"
#include "tests/cpp/support.hpp"

namespace hlcy::mol2 {
namespace {

// One atom as the reader should give it, in list order. There is no res_id because the test
// expects 0 for every atom. formal_charge defaults to 0, so a row names it only for an atom the
// reader charges, such as the lone O.3 of the CRLF row, which reads as -2.
struct ExpectedAtom {
  std::size_t id;
  const char* element;
  const char* type;
  Vec3 position;
  double charge;
  const char* res_name;
  float formal_charge = 0.0f;
};

// One reading case. When error is set the other fields are never looked at, so failing rows give
// only the label, text and message. The defaults describe a text with no name, atoms, bonds or
// cell.
struct Mol2Case {
  const char* label;
  std::string text;
  const char* error;  // nullptr when the text reads
  // The expected Mol2Data::name is the first MOLECULE title, trimmed, as the 'second MOLECULE' row
  // shows: '  first one  ' reads as 'first one'.
  const char* name = "";
  std::vector<ExpectedAtom> atoms = {};
  std::vector<BondTriple> bonds = {};
  // nullopt requires the result to have no cell; when set, the cell is compared entry by entry
  // within 1e-12.
  std::optional<Mat3> cell = std::nullopt;
};

// Lets gtest print a failing parameter as its label instead of a dump of its bytes.
std::ostream& operator<<(std::ostream& os, const Mol2Case& c) { return os << c.label; }

class Mol2Cases : public ::testing::TestWithParam<Mol2Case> {};

// Runs one row. A failing row is handed to test::expect_failure and the test ends there; otherwise
// every field of the result is compared with the row, atom by atom in list order.
TEST_P(Mol2Cases, ReadsAsExpected) {
  const Mol2Case& c = GetParam();
  auto r = parse_mol2_internal(c.text);
  // The helper returns void, so returning its call both checks the error and ends the test.
  if (c.error != nullptr) return test::expect_failure(r, c.error);
  // ASSERT rather than EXPECT, because the lines below dereference r, which must then hold a
  // value.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->name, c.name);
  // The sizes must match before the loop, which indexes both vectors with the same k.
  ASSERT_EQ(r->atoms.size(), c.atoms.size());
  for (std::size_t k = 0; k < c.atoms.size(); ++k) {
    const Atom& a = r->atoms[k];
    const ExpectedAtom& e = c.atoms[k];
    // The reader's ids are list positions, so the row's id is its index whatever number the file
    // gave the atom: the row numbering atoms 5 and +9 expects 0 and 1.
    EXPECT_EQ(a.id, e.id);
    EXPECT_EQ(a.element, e.element);
    EXPECT_EQ(a.atom_type, e.type);
    // Exact equality is used because each coordinate and charge in the texts parses to the same
    // double as the literal written in the row.
    EXPECT_EQ(a.position, e.position);
    EXPECT_EQ(a.charge, e.charge);
    EXPECT_EQ(a.res_name, e.res_name);
    // No row names a residue number: every atom these texts give has res_id 0.
    EXPECT_EQ(a.res_id, 0u);
    EXPECT_EQ(a.formal_charge, e.formal_charge);
  }
  test::expect_bonds(r->bonds, c.bonds);
  // Presence is compared first, so the dereferences below run only when both sides have a cell.
  ASSERT_EQ(r->cell.has_value(), c.cell.has_value());
  if (c.cell) {
    // A tolerance is used rather than equality because tilted cells are built from cosines and
    // sines. In the hexagonal row, row b is (3 cos 120°, 3 sin 120°, 0) = (-1.5, 2.598..., 0).
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR((*r->cell)[i][j], (*c.cell)[i][j], 1e-12) << i << "," << j;
  }
}

// A MOLECULE header whose counts line declares 3 atoms, matching kAtoms, so rows joining the two
// pass the count check. Its title 'water box' becomes both the result's name and each atom's
// res_name, in place of the WAT residue column.
const std::string kMol = "@<TRIPOS>MOLECULE\nwater box\n 3 2 1 0 0\nSMALL\nUSER_CHARGES\n\n";
// Water with Tripos types and partial charges in the ninth token. Atom numbers 1 to 3 become list
// positions 0 to 2.
const std::string kAtoms =
    "@<TRIPOS>ATOM\n"
    "      1 O1   0.0 0.0 0.0 O.3   1 WAT -0.8\n"
    "      2 H1   0.96 0.0 0.0 H    1 WAT 0.4\n"
    "      3 H2   -0.24 0.93 0.0 H  1 WAT 0.4\n";
// The expected reading of kAtoms: positions and charges as written and the residue name from the
// title. The 'water' row bonds the O.3 to both hydrogens, so every formal charge stays 0.
const std::vector<ExpectedAtom> kWater{{0, "O", "O.3", {0, 0, 0}, -0.8, "water box"},
                                       {1, "H", "H", {0.96, 0, 0}, 0.4, "water box"},
                                       {2, "H", "H", {-0.24, 0.93, 0}, 0.4, "water box"}};

// The same atoms typed by their elements only, which carry no charge-telling Tripos types.
const std::string kElementAtoms =
    "@<TRIPOS>ATOM\n"
    "      1 O1   0.0 0.0 0.0 O   1 WAT -0.8\n"
    "      2 H1   0.96 0.0 0.0 H    1 WAT 0.4\n"
    "      3 H2   -0.24 0.93 0.0 H  1 WAT 0.4\n";
// The expected reading of kElementAtoms. The bond-types row puts ten bonds between atoms 1 and 2,
// yet the element types keep every atom neutral, as the charge row 'a record typed by elements'
// also shows.
const std::vector<ExpectedAtom> kElementWater{{0, "O", "O", {0, 0, 0}, -0.8, "water box"},
                                              {1, "H", "H", {0.96, 0, 0}, 0.4, "water box"},
                                              {2, "H", "H", {-0.24, 0.93, 0}, 0.4, "water box"}};

// An orthogonal cell with the edge lengths on the diagonal. diag(10, 20, 30) is what CRYSIN '10 20
// 30 90 90 90' reads as, and the writer turns it back into that line.
Mat3 diag(double a, double b, double c) { return {{{a, 0, 0}, {0, b, 0}, {0, 0, c}}}; }

// Carbon monoxide, then an ammonium fragment whose bonds count its atoms from 1 again.
const std::string kTwoRecords =
    "@<TRIPOS>MOLECULE\nCO\n2 1 1\nSMALL\nUSER_CHARGES\n\n@<TRIPOS>ATOM\n1 C 0 0 0 C.2 1 CO 0.1\n"
    "2 O 1.2 0 0 O.2 1 CO -0.1\n@<TRIPOS>BOND\n1 1 2 2\n"
    "@<TRIPOS>MOLECULE\nNH3\n3 2 1\nSMALL\nUSER_CHARGES\n\n@<TRIPOS>ATOM\n1 N 5 0 0 N.4 1 NH3 -0.2\n"
    "2 H 6 0 0 H 1 NH3 0.6\n3 H 5 1 0 H 1 NH3 0.6\n@<TRIPOS>BOND\n1 1 2 1\n2 3 1 1\n";

// One BOND line, always numbered 1. The reader accepts repeated bond numbers, so the bond-types
// row can chain ten of these; bond("1", "2", "ar") gives '1 1 2 ar'.
std::string bond(const char* a, const char* b, const char* type) {
  return std::string("1 ") + a + " " + b + " " + type + "\n";
}

// Rows worth tracing. In 'a run from 1, then numbers out of order', atom numbers 1, 2, 7 and 3 map
// to positions 0 to 3, so '1 1 7 1' becomes {0, 2, 1.0}. In 'two records', NH3's atoms follow CO's
// two atoms, so its bond '2 3 1 1' becomes {4, 2, 1.0}. The type 'ar' reads as 1.5, while 'AR',
// 'am', 'du', 'un', 'nc' and '4' read as 1.0.
INSTANTIATE_TEST_SUITE_P(
    Reading, Mol2Cases,
    ::testing::Values(
        Mol2Case{"empty text", "", nullptr},
        Mol2Case{"water", kMol + kAtoms + "@<TRIPOS>BOND\n 1 1 2 1\n 2 1 3 1\n", nullptr, "water box", kWater,
                 {{0, 1, 1.0}, {0, 2, 1.0}}},
        Mol2Case{"CRLF line ends", "@<TRIPOS>MOLECULE\r\nwater box\r\n@<TRIPOS>ATOM\r\n1 O 0.0 0.0 0.0 O.3 1 WAT -0.8\r\n",
                 nullptr, "water box", {{0, "O", "O.3", {0, 0, 0}, -0.8, "water box", -2.0f}}},
        Mol2Case{"bond types", kMol + kElementAtoms + "@<TRIPOS>BOND\n" + bond("1", "2", "ar") + bond("1", "2", "am") +
                     bond("1", "2", "2") + bond("1", "2", "3") + bond("1", "2", "AR") + bond("1", "2", "du") +
                     bond("1", "2", "4") + bond("1", "2", "un") + bond("1", "2", "nc") + bond("1", "2", "1"),
                 nullptr, "water box", kElementWater,
                 {{0, 1, 1.5}, {0, 1, 1.0}, {0, 1, 2.0}, {0, 1, 3.0}, {0, 1, 1.0}, {0, 1, 1.0}, {0, 1, 1.0}, {0, 1, 1.0},
                  {0, 1, 1.0}, {0, 1, 1.0}}},
        // Lone atoms of a Tripos-typed record are ions by their valences (an N.pl3 without bonds is N-3).
        Mol2Case{"types give the element", "@<TRIPOS>ATOM\n1 a 0 0 0 C.ar\n2 b 0 0 0 N.pl3\n3 c 0 0 0 Du\n4 d 0 0 0 Cl\n",
                 nullptr, "",
                 {{0, "C", "C.ar", {0, 0, 0}, 0.0, ""}, {1, "N", "N.pl3", {0, 0, 0}, 0.0, "", -3.0f},
                  {2, "Du", "Du", {0, 0, 0}, 0.0, ""}, {3, "Cl", "Cl", {0, 0, 0}, 0.0, "", -1.0f}}},
        Mol2Case{"atoms before MOLECULE have no residue name",
                 "@<TRIPOS>ATOM\n1 a 1 2 3 C\n@<TRIPOS>MOLECULE\nlate\n@<TRIPOS>ATOM\n2 b 4 5 6 N\n", nullptr, "late",
                 {{0, "C", "C", {1, 2, 3}, 0.0, ""}, {1, "N", "N", {4, 5, 6}, 0.0, "late"}}},
        Mol2Case{"a second MOLECULE keeps the first name", "@<TRIPOS>MOLECULE\n  first one  \n@<TRIPOS>MOLECULE\nsecond\n",
                 nullptr, "first one"},
        Mol2Case{"short lines, comments, other sections and case of section names",
                 "junk before\n# comment\n@<TRIPOS>ATOM\n1 a 1 2 3\n\n# 2 b 0 0 0 C\n@<TRIPOS>atom\n3 c 0 0 0 C\n"
                 "@<TRIPOS>SUBSTRUCTURE\n1 x 1\n@<TRIPOS>BOND\n1 1\n@<TRIPOS>CRYSIN\n10 10 10 90 90\n",
                 nullptr},
        Mol2Case{"unreadable charge is zero, extra tokens ignored",
                 "@<TRIPOS>ATOM\n1 a 0 0 0 C 1 RES abc\n2 b 0 0 0 C 1 RES 0.5 extra tokens\n3 c 0 0 0 C 1 RES\n", nullptr, "",
                 {{0, "C", "C", {0, 0, 0}, 0.0, ""}, {1, "C", "C", {0, 0, 0}, 0.5, ""}, {2, "C", "C", {0, 0, 0}, 0.0, ""}}},
        Mol2Case{"atoms numbered as the file likes, bonds name them by number",
                 "@<TRIPOS>ATOM\n5 a 0 0 0 C\n+9 b 1 0 0 C\n@<TRIPOS>BOND\n1 9 5 2\n", nullptr, "",
                 {{0, "C", "C", {0, 0, 0}, 0.0, ""}, {1, "C", "C", {1, 0, 0}, 0.0, ""}}, {{1, 0, 2.0}}},
        Mol2Case{"a run from 1, then numbers out of order",
                 "@<TRIPOS>ATOM\n1 a 0 0 0 C\n2 b 1 0 0 C\n7 c 2 0 0 C\n3 d 3 0 0 C\n@<TRIPOS>BOND\n1 1 7 1\n2 3 2 2\n"
                 "3 7 3 3\n",
                 nullptr, "",
                 {{0, "C", "C", {0, 0, 0}, 0.0, ""}, {1, "C", "C", {1, 0, 0}, 0.0, ""}, {2, "C", "C", {2, 0, 0}, 0.0, ""},
                  {3, "C", "C", {3, 0, 0}, 0.0, ""}},
                 {{0, 2, 1.0}, {3, 1, 2.0}, {2, 3, 3.0}}},
        Mol2Case{"a number repeated after a run", "@<TRIPOS>ATOM\n1 a 0 0 0 C\n2 b 1 0 0 C\n5 c 2 0 0 C\n2 d 3 0 0 C\n",
                 "MOL2 line 5: atom number 2 is used twice in its record"},
        Mol2Case{"atoms numbered from 11",
                 "@<TRIPOS>MOLECULE\nCO\n2 1\n@<TRIPOS>ATOM\n11 C 0 0 0 C.2\n12 O 1.2 0 0 O.2\n@<TRIPOS>BOND\n1 11 12 2\n",
                 nullptr, "CO", {{0, "C", "C.2", {0, 0, 0}, 0.0, "CO"}, {1, "O", "O.2", {1.2, 0, 0}, 0.0, "CO"}},
                 {{0, 1, 2.0}}},
        Mol2Case{"bond naming the position, not the number, of an atom",
                 "@<TRIPOS>ATOM\n11 C 0 0 0 C.2\n12 O 1.2 0 0 O.2\n@<TRIPOS>BOND\n1 1 2 2\n",
                 "MOL2 bond 1 refers to atom 1, which its record does not hold"},
        Mol2Case{"atom number used twice", "@<TRIPOS>ATOM\n1 a 0 0 0 C\n1 b 1 0 0 C\n",
                 "MOL2 line 3: atom number 1 is used twice in its record"},
        Mol2Case{"fewer atoms than the counts line declares",
                 "@<TRIPOS>MOLECULE\ncut short\n 49 51 1 0 0\nSMALL\nNO_CHARGES\n\n@<TRIPOS>ATOM\n@<TRIPOS>BOND\n",
                 "MOL2 record 1 ('cut short') declares 49 atoms, but its ATOM section holds 0"},
        Mol2Case{"second record cut short", kMol + kAtoms + "@<TRIPOS>MOLECULE\nsecond\n3 0\n@<TRIPOS>ATOM\n1 O 0 0 0 O.3\n",
                 "MOL2 record 2 ('second') declares 3 atoms, but its ATOM section holds 1"},
        Mol2Case{"an unreadable counts line declares nothing", "@<TRIPOS>MOLECULE\nodd\ncounts\n@<TRIPOS>ATOM\n1 a 0 0 0 C\n",
                 nullptr, "odd", {{0, "C", "C", {0, 0, 0}, 0.0, "odd"}}},
        // Force-field types: the element comes from the atom name (case-sensitive Tripos types only
        // give it from the type).
        Mol2Case{"GAFF ethanol",
                 "@<TRIPOS>ATOM\n1 C1 0 0 0 c3\n2 C2 1 0 0 c3\n3 O1 2 0 0 oh\n4 H1 3 0 0 hc\n5 HO 4 0 0 ho\n", nullptr,
                 "",
                 {{0, "C", "c3", {0, 0, 0}, 0.0, ""}, {1, "C", "c3", {1, 0, 0}, 0.0, ""}, {2, "O", "oh", {2, 0, 0}, 0.0, ""},
                  {3, "H", "hc", {3, 0, 0}, 0.0, ""}, {4, "H", "ho", {4, 0, 0}, 0.0, ""}}},
        Mol2Case{"AMBER types and names",
                 "@<TRIPOS>ATOM\n1 CA 0 0 0 CT\n2 C7 0 0 0 CA\n3 CL1 0 0 0 CL\n4 Cl2 0 0 0 cl\n5 BR 0 0 0 br\n"
                 "6 HG1 0 0 0 HO\n7 ND1 0 0 0 NA\n8 NA 0 0 0 Na+\n9 Na 0 0 0 IP\n10 O2 0 0 0 O2\n",
                 nullptr, "",
                 {{0, "C", "CT", {0, 0, 0}, 0.0, ""}, {1, "C", "CA", {0, 0, 0}, 0.0, ""}, {2, "Cl", "CL", {0, 0, 0}, 0.0, ""},
                  {3, "Cl", "cl", {0, 0, 0}, 0.0, ""}, {4, "Br", "br", {0, 0, 0}, 0.0, ""}, {5, "H", "HO", {0, 0, 0}, 0.0, ""},
                  {6, "N", "NA", {0, 0, 0}, 0.0, ""}, {7, "Na", "Na+", {0, 0, 0}, 0.0, ""}, {8, "Na", "IP", {0, 0, 0}, 0.0, ""},
                  {9, "O", "O2", {0, 0, 0}, 0.0, ""}}},
        // Capitals are force-field types: AMBER's "NA" is an aromatic nitrogen, "HO" a hydroxyl hydrogen.
        Mol2Case{"capital types named alike",
                 "@<TRIPOS>ATOM\n1 NA 0 0 0 NA\n2 HO 0 0 0 HO\n3 HO1 0 0 0 ho\n4 CL 0 0 0 CL\n", nullptr, "",
                 {{0, "N", "NA", {0, 0, 0}, 0.0, ""}, {1, "H", "HO", {0, 0, 0}, 0.0, ""}, {2, "H", "ho", {0, 0, 0}, 0.0, ""},
                  {3, "Cl", "CL", {0, 0, 0}, 0.0, ""}}},
        Mol2Case{"Tripos types are case-sensitive",
                 "@<TRIPOS>ATOM\n1 X1 0 0 0 Ca\n2 C1 0 0 0 CA\n3 N1 0 0 0 n.ar\n4 Pt 0 0 0 Pt\n5 R 0 0 0 R\n", nullptr, "",
                 {{0, "Ca", "Ca", {0, 0, 0}, 0.0, "", 2.0f}, {1, "C", "CA", {0, 0, 0}, 0.0, ""},
                  {2, "N", "n.ar", {0, 0, 0}, 0.0, "", -3.0f},
                  {3, "Pt", "Pt", {0, 0, 0}, 0.0, ""}, {4, "R", "R", {0, 0, 0}, 0.0, ""}}},
        Mol2Case{"no element in type or name", "@<TRIPOS>MOLECULE\nx\n@<TRIPOS>ATOM\n1 C1 0 0 0 C.3\n2 123 0 0 0 c3\n",
                 "MOL2 line 5: the atom type 'c3' is no Tripos type and the atom name '123' names no element"},
        Mol2Case{"orthogonal CRYSIN", "@<TRIPOS>CRYSIN\n10 20 30 90 90 90 1 1\n", nullptr, "", {}, {}, diag(10, 20, 30)},
        Mol2Case{"later CRYSIN replaces the cell", "@<TRIPOS>CRYSIN\n10 20 30 90 90 90 1 1\n5 5 5 90 90 90\n", nullptr, "",
                 {}, {}, diag(5, 5, 5)},
        Mol2Case{"hexagonal CRYSIN", "@<TRIPOS>CRYSIN\n3 3 5 90 90 120\n", nullptr, "", {}, {},
                 Mat3{{{3, 0, 0},
                       {3 * std::cos(120 * 0.017453292519943295), 3 * std::sin(120 * 0.017453292519943295), 0},
                       {5 * std::cos(90 * 0.017453292519943295), 0, 5}}}},
        Mol2Case{"atom number -1", "@<TRIPOS>ATOM\n-1 a 0 0 0 C\n", "invalid digit found in string"},
        Mol2Case{"atom number 1.0", "@<TRIPOS>ATOM\n1.0 a 0 0 0 C\n", "invalid digit found in string"},
        Mol2Case{"atom number +", "@<TRIPOS>ATOM\n+ a 0 0 0 C\n", "invalid digit found in string"},
        Mol2Case{"atom number overflow", "@<TRIPOS>ATOM\n99999999999999999999999 a 0 0 0 C\n",
                 "number too large to fit in target type"},
        Mol2Case{"atom number 0", "@<TRIPOS>ATOM\n0 a 0 0 0 C\n", "Invalid MOL2 atom number 0: atoms are numbered from 1"},
        Mol2Case{"coordinate abc", "@<TRIPOS>ATOM\n1 a abc 0 0 C\n", "invalid float literal"},
        Mol2Case{"CRYSIN number abc", "@<TRIPOS>CRYSIN\n10 10 abc 90 90 90\n", "invalid float literal"},
        Mol2Case{"bond atom number x", "@<TRIPOS>ATOM\n1 a 0 0 0 C\n@<TRIPOS>BOND\n1 1 x 1\n", "invalid digit found in string"},
        Mol2Case{"bond atom number 0", "@<TRIPOS>ATOM\n1 a 0 0 0 C\n@<TRIPOS>BOND\n7 0 1 1\n",
                 "MOL2 bond 7 refers to atom 0, which its record does not hold"},
        Mol2Case{"bond beyond the atoms", "@<TRIPOS>ATOM\n1 a 0 0 0 C\n2 b 0 0 0 C\n@<TRIPOS>BOND\n1 1 3 1\n",
                 "MOL2 bond 1 refers to atom 3, which its record does not hold"},
        Mol2Case{"bond before the atoms it names", "@<TRIPOS>BOND\n1 1 2 ar\n@<TRIPOS>ATOM\n1 a 0 0 0 C\n2 b 0 0 0 C\n",
                 nullptr, "", {{0, "C", "C", {0, 0, 0}, 0.0, ""}, {1, "C", "C", {0, 0, 0}, 0.0, ""}}, {{0, 1, 1.5}}},
        // Each MOLECULE record numbers its own atoms from 1; its atoms and bonds follow the records before.
        Mol2Case{"two records", kTwoRecords, nullptr, "CO",
                 {{0, "C", "C.2", {0, 0, 0}, 0.1, "CO"}, {1, "O", "O.2", {1.2, 0, 0}, -0.1, "CO"},
                  {2, "N", "N.4", {5, 0, 0}, -0.2, "CO", 1.0f}, {3, "H", "H", {6, 0, 0}, 0.6, "CO"},
                  {4, "H", "H", {5, 1, 0}, 0.6, "CO"}},
                 {{0, 1, 2.0}, {2, 3, 1.0}, {4, 2, 1.0}}},
        Mol2Case{"bond beyond its own record's atoms", kTwoRecords + "@<TRIPOS>BOND\n9 1 4 1\n",
                 "MOL2 bond 9 refers to atom 4, which its record does not hold"},
        Mol2Case{"bonds of a record before its atoms",
                 "@<TRIPOS>MOLECULE\nA\n@<TRIPOS>ATOM\n1 a 0 0 0 C\n@<TRIPOS>MOLECULE\nB\n@<TRIPOS>BOND\n1 1 2 1\n"
                 "@<TRIPOS>ATOM\n1 b 0 0 0 C\n2 c 0 0 0 C\n",
                 nullptr, "A",
                 {{0, "C", "C", {0, 0, 0}, 0.0, "A"}, {1, "C", "C", {0, 0, 0}, 0.0, "A"}, {2, "C", "C", {0, 0, 0}, 0.0, "A"}},
                 {{1, 2, 1.0}}}),
    [](const ::testing::TestParamInfo<Mol2Case>& param) {
      // gtest test names allow only letters, digits and underscores, so every other character
      // becomes '_'. The index keeps names unique: row 0, 'empty text', becomes 'empty_text_0'.
      std::string s;
      // The byte is passed as unsigned char because a negative char, as UTF-8 bytes give, is
      // outside isalnum's defined range.
      for (char ch : std::string(param.param.label)) s += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return s + "_" + std::to_string(param.index);
    });

// ---- formal charges ----

// A record of atoms given as "name type" (all at the origin) and bonds "a b type", numbered from 1.
std::string record(std::initializer_list<const char*> atoms, std::initializer_list<const char*> bonds,
                   const std::string& after_atoms = "") {
  // The counts line is built from the list sizes, so it always declares as many atoms as the ATOM
  // section holds and the reader's count check passes.
  std::string text = "@<TRIPOS>MOLECULE\nm\n" + std::to_string(atoms.size()) + " " + std::to_string(bonds.size()) +
                     "\nSMALL\nNO_CHARGES\n\n@<TRIPOS>ATOM\n";
  std::size_t k = 0;
  for (std::string_view a : atoms) {
    // Each entry is split at its first blank: entry k = 2, 'N1 N.4', becomes the atom line '2 N1 0
    // 0 0 N.4', with atoms numbered from 1.
    const std::size_t blank = a.find(' ');
    text += std::to_string(++k) + " " + std::string(a.substr(0, blank)) + " 0 0 0 " + std::string(a.substr(blank + 1)) + "\n";
  }
  // after_atoms goes between the ATOM and BOND sections, where the charge tests place their
  // UNITY_ATOM_ATTR text. The BOND header is written even when the bond list is empty.
  text += after_atoms + "@<TRIPOS>BOND\n";
  k = 0;
  // Bonds are numbered 1, 2, ... in list order. As the second bond, the entry '2 3 ar' becomes '2
  // 2 3 ar'.
  for (const char* b : bonds) text += std::to_string(++k) + " " + b + "\n";
  return text;
}

// One charge case. Only formal charges and bond orders are compared, because placing a charge also
// decides the orders the reader gives 'ar' bonds.
struct ChargeCase {
  const char* label;
  std::string text;
  std::vector<float> formal_charges;  // every atom's
  std::vector<double> orders;         // every bond's, in file order
};

std::ostream& operator<<(std::ostream& os, const ChargeCase& c) { return os << c.label; }

class Mol2ChargeCases : public ::testing::TestWithParam<ChargeCase> {};

// In the acetate row both O.co2 oxygens sit on 'ar' bonds. The reader gives the first one the -1
// charge and a single bond, and gives the second one a double bond, so the orders are {1, 1, 2,
// ...}. A charge entry on atom 4 swaps them, so the entry decides which oxygen is charged and
// which bond becomes double.
TEST_P(Mol2ChargeCases, ReadWithTheChargesRdkitGives) {
  const ChargeCase& c = GetParam();
  auto r = parse_mol2_internal(c.text);
  ASSERT_TRUE(r) << r.error().message;
  // In both nitro rows the N.pl3 takes +1 and the oxygen left with a single bond takes -1. When
  // two double bonds are written, the second is read as single, which gives the same result.
  std::vector<float> charges;
  for (const Atom& a : r->atoms) charges.push_back(a.formal_charge);
  EXPECT_EQ(charges, c.formal_charges);
  // The guanidinium row applies the same rule to a C.cat: its first 'ar' bond becomes 2, the other
  // two become 1, and the nitrogen on the double bond takes +1. The pyrrole row keeps its ring's
  // 'ar' bonds at 1.5 and every charge at 0.
  std::vector<double> orders;
  for (const BondTriple& b : r->bonds) orders.push_back(b.order);
  EXPECT_EQ(orders, c.orders);
}

// The charges are those RDKit's MOL2 reader gives the same records.
INSTANTIATE_TEST_SUITE_P(
    Charges, Mol2ChargeCases,
    ::testing::Values(
        ChargeCase{"methylammonium N.4",
                   record({"C1 C.3", "N1 N.4", "H1 H", "H2 H", "H3 H", "H4 H", "H5 H", "H6 H"},
                          {"1 2 1", "1 3 1", "1 4 1", "1 5 1", "2 6 1", "2 7 1", "2 8 1"}),
                   {0, 1, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1, 1}},
        ChargeCase{"acetate O.co2 over aromatic bonds",
                   record({"C1 C.3", "C2 C.2", "O1 O.co2", "O2 O.co2", "H1 H", "H2 H", "H3 H"},
                          {"1 2 1", "2 3 ar", "2 4 ar", "1 5 1", "1 6 1", "1 7 1"}),
                   {0, 0, -1, 0, 0, 0, 0}, {1, 1, 2, 1, 1, 1}},
        ChargeCase{"a charge entry picks the charged oxygen",
                   record({"C1 C.3", "C2 C.2", "O1 O.co2", "O2 O.co2", "H1 H", "H2 H", "H3 H"},
                          {"1 2 1", "2 3 ar", "2 4 ar", "1 5 1", "1 6 1", "1 7 1"},
                          "@<TRIPOS>UNITY_ATOM_ATTR\n4 1\ncharge -1\n"),
                   {0, 0, 0, -1, 0, 0, 0}, {1, 2, 1, 1, 1, 1}},
        ChargeCase{"nitro group from valences",
                   record({"C1 C.3", "N1 N.pl3", "O1 O.2", "O2 O.3", "H1 H", "H2 H", "H3 H"},
                          {"1 2 1", "2 3 2", "2 4 1", "1 5 1", "1 6 1", "1 7 1"}),
                   {0, 1, 0, -1, 0, 0, 0}, {1, 2, 1, 1, 1, 1}},
        ChargeCase{"nitro group with two double bonds",
                   record({"C1 C.3", "N1 N.pl3", "O1 O.2", "O2 O.2", "H1 H", "H2 H", "H3 H"},
                          {"1 2 1", "2 3 2", "2 4 2", "1 5 1", "1 6 1", "1 7 1"}),
                   {0, 1, 0, -1, 0, 0, 0}, {1, 2, 1, 1, 1, 1}},
        ChargeCase{"guanidinium C.cat",
                   record({"C1 C.cat", "N1 N.pl3", "N2 N.pl3", "N3 N.pl3", "H1 H", "H2 H", "H3 H", "H4 H", "H5 H", "H6 H"},
                          {"1 2 ar", "1 3 ar", "1 4 ar", "2 5 1", "2 6 1", "3 7 1", "3 8 1", "4 9 1", "4 10 1"}),
                   {0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, {2, 1, 1, 1, 1, 1, 1, 1, 1}},
        ChargeCase{"sodium and chloride ions", record({"Na Na", "Cl Cl", "O1 O.3", "H1 H", "H2 H"}, {"3 4 1", "3 5 1"}),
                   {1, -1, 0, 0, 0}, {1, 1}},
        ChargeCase{"thiolate and sulfone", record({"S1 S.3", "C1 C.3", "S2 S.O2", "O1 O.2", "O2 O.2", "C2 C.3", "H1 H"},
                                                  {"1 2 1", "3 4 2", "3 5 2", "3 6 1", "3 2 1", "6 7 1"}),
                   {-1, 0, 0, 0, 0, 0, 0}, {1, 2, 2, 1, 1, 1}},
        ChargeCase{"charge entries win and other attributes are skipped",
                   record({"N1 N.4", "Fe Fe"}, {}, "@<TRIPOS>UNITY_ATOM_ATTR\n1 2\nrings 0\ncharge 0\n2 1\ncharge 3\n"),
                   {0, 3}, {}},
        ChargeCase{"a record typed by elements keeps its atoms neutral", record({"O O", "Na Na", "N N"}, {}), {0, 0, 0},
                   {}},
        ChargeCase{"pyrrole nitrogen in an aromatic five-ring",
                   record({"N1 N.pl3", "C1 C.ar", "C2 C.ar", "C3 C.ar", "C4 C.ar", "H1 H", "H2 H", "H3 H", "H4 H",
                           "H5 H"},
                          {"1 2 ar", "2 3 ar", "3 4 ar", "4 5 ar", "5 1 ar", "1 6 1", "2 7 1", "3 8 1", "4 9 1", "5 10 1"}),
                   {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {1.5, 1.5, 1.5, 1.5, 1.5, 1, 1, 1, 1, 1}}),
    [](const ::testing::TestParamInfo<ChargeCase>& param) {
      // The labels are unique, so no index is appended; 'methylammonium N.4' becomes
      // 'methylammonium_N_4'.
      std::string s;
      for (char ch : std::string(param.param.label)) s += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return s;
    });

// A malformed UNITY_ATOM_ATTR body and the exact message it must give; section is the text after
// the section header.
struct BadAttribute {
  const char* label;
  std::string section;
  const char* error;
};

TEST(Mol2ChargeEntries, MalformedEntriesAreRefused) {
  for (const BadAttribute& c : {
           BadAttribute{"header without a count", "1\n", "Invalid MOL2 atom attribute line 11: '1'"},
           BadAttribute{"charge not a number", "1 1\ncharge -x\n", "Invalid MOL2 atom attribute line 12: 'charge -x'"},
           BadAttribute{"charge without a value", "1 1\ncharge\n", "Invalid MOL2 atom attribute line 12: 'charge'"},
           BadAttribute{"unknown atom", "7 1\ncharge 1\n",
                        "MOL2 atom attribute line 12 names atom 7, which its record does not hold"},
       }) {
    auto r = parse_mol2_internal(record({"N1 N.4", "C1 C.3"}, {"1 2 1"}, "@<TRIPOS>UNITY_ATOM_ATTR\n" + c.section));
    // ASSERT, so that r.error() below is reached only after a failed read; the label tells which
    // row failed.
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().message, c.error) << c.label;
  }
}

// With no CRYSIN the system takes the 20 Å cube, and inv_cell is its inverse, with 1/20 = 0.05 on
// the diagonal.
TEST(Mol2AsSystem, EmptyTextGetsTheTwentyAngstromCube) {
  auto s = parse_mol2_as_system("");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->atoms.empty());
  EXPECT_EQ(s->cell, diag(20, 20, 20));
  EXPECT_EQ(s->inv_cell, diag(0.05, 0.05, 0.05));
}

// A CRYSIN line of five tokens is skipped as short, so the text has no cell and the cube is used.
TEST(Mol2AsSystem, ShortCrysinGivesTheCube) {
  auto s = parse_mol2_as_system("@<TRIPOS>CRYSIN\n10 10 10 90 90\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->cell, diag(20, 20, 20));
}

// The reader's message reaches the caller unchanged; parse_mol2_as_system adds nothing to it.
TEST(Mol2AsSystem, ErrorsPassThrough) {
  auto s = parse_mol2_as_system("@<TRIPOS>ATOM\n1 a x 0 0 C\n");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "invalid float literal");
}

// Atoms, bonds and the CRYSIN cell all carry over. Lengths 12, 13 and 14 with right angles give a
// diagonal cell, so inv_cell[2][2] is 1/14.
TEST(Mol2AsSystem, KeepsAtomsBondsAndCell) {
  auto s = parse_mol2_as_system(kMol + kAtoms + "@<TRIPOS>BOND\n1 1 2 1\n@<TRIPOS>CRYSIN\n12 13 14 90 90 90 1 1\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->atoms.size(), 3u);
  EXPECT_EQ(s->bonds.size(), 1u);
  EXPECT_NEAR(s->cell[1][1], 13.0, 1e-12);
  EXPECT_NEAR(s->inv_cell[2][2], 1.0 / 14.0, 1e-12);
}

// Builds an atom for the writer tests and leaves formal_charge at its default. The type 'XX'
// stands for an untyped atom, which the writer types with its element, as the exact-lines test
// shows.
Atom make_atom(std::size_t id, std::string element, std::string type, Vec3 p, double q, std::string res,
               std::uint32_t res_id) {
  Atom a;
  a.id = id;
  a.element = std::move(element);
  a.atom_type = std::move(type);
  a.position = p;
  a.charge = q;
  a.res_name = std::move(res);
  a.res_id = res_id;
  return a;
}

// Even an empty system gets both section headers. The counts line pads each number to width 5.
// With include_cell, the CRYSIN line gives the lengths and angles to 4 decimals, followed by '1
// 1'.
TEST(Mol2Write, EmptySystem) {
  System s = System::new_system(diag(10, 20, 30));
  EXPECT_EQ(write_mol2_full(s, false),
            "@<TRIPOS>MOLECULE\nHLCY_System\n    0     0     1     0     0\nSMALL\nUSER_CHARGES\n\n@<TRIPOS>ATOM\n"
            "@<TRIPOS>BOND\n");
  EXPECT_EQ(write_mol2_full(s, true),
            "@<TRIPOS>MOLECULE\nHLCY_System\n    0     0     1     0     0\nSMALL\nUSER_CHARGES\n\n@<TRIPOS>ATOM\n"
            "@<TRIPOS>BOND\n@<TRIPOS>CRYSIN\n   10.0000    20.0000    30.0000    90.0000    90.0000    90.0000 1 1\n");
}

// Traces the writer's formatting. The atom name column holds the element, and type 'XX' is written
// as the element. An empty residue becomes 'RES' and 'straße' becomes 'STRASSE'. Charges round to
// 6 decimals, so -0.1234567 becomes -0.123457. A coordinate too wide for its field,
// '123456.123457', widens the line and is not cut.
TEST(Mol2Write, ExactAtomAndBondLines) {
  System s = System::new_system(diag(10, 10, 10));
  s.atoms = {make_atom(0, "Cl", "XX", {1.0, -2.5, 0.0}, -0.1234567, "", 0),
             make_atom(1, "C", "C.ar", {-0.0000001, 123456.1234567, 3.0}, 0.5, "pe", 7),
             make_atom(2, "O", "O_3", {0, 0, 0}, 0, "straße", 1)};
  // Bond orders as written: 1.45 and 1.55 become 'ar', 1.39 and 2.5 become '1', 2.05 becomes '2',
  // 3.0 becomes '3', and NaN becomes '1'.
  s.bonds = {{0, 1, 1.45}, {1, 2, 1.55}, {0, 2, 1.39}, {0, 1, 2.05}, {1, 2, 2.5}, {0, 2, 3.0}, {0, 1, NAN}};
  EXPECT_EQ(write_mol2_full(s, false),
            "@<TRIPOS>MOLECULE\nHLCY_System\n    3     7     1     0     0\nSMALL\nUSER_CHARGES\n\n@<TRIPOS>ATOM\n"
            "      1 Cl         1.000000  -2.500000   0.000000 Cl           1 RES       -0.123457\n"
            "      2 C         -0.000000 123456.123457   3.000000 C.ar         7 PE         0.500000\n"
            "      3 O          0.000000   0.000000   0.000000 O_3          1 STRASSE    0.000000\n"
            "@<TRIPOS>BOND\n"
            "     1      1      2  ar\n"
            "     2      2      3  ar\n"
            "     3      1      3   1\n"
            "     4      1      2   2\n"
            "     5      2      3   1\n"
            "     6      1      3   3\n"
            "     7      1      2   1\n");
}

// Residue names are upper-cased per code point and padded to eight code points, not bytes. 'pe'
// gives 'PE' and six blanks, and the one-letter ŉ upper-cases to two code points, leaving six
// blanks.
TEST(Mol2Write, ResidueNamesUpperCasedByTheUnicodeRules) {
  // Expected values are Python's str.upper() of the same names.
  struct Case {
    std::string res_name, column;
  };
  const Case cases[] = {
      {"pe", "PE      "},
      {"\u01c6ab", "\u01c4AB     "},           // ǆ (Latin Extended-B)
      {"vi\u1ec7t", "VI\u1ec6T    "},          // ệ (Vietnamese)
      {"\uff41\uff42", "\uff21\uff22      "},  // fullwidth
      {"\u10d0\u10d1", "\u1c90\u1c91      "},  // Georgian
      {"\u0149", "\u02bcN      "},              // ŉ: two code points
  };
  for (const Case& c : cases) {
    System s = System::new_system(diag(10, 10, 10));
    s.atoms = {make_atom(0, "C", "C.3", {0, 0, 0}, 0, c.res_name, 1)};
    std::string text = write_mol2_full(s, false);
    // The searched text ties the padded column to its neighbours (the type, residue number 1 and
    // the charge field), so a wrong width fails the match.
    EXPECT_NE(text.find("C.3          1 " + c.column + "   0.000000\n"), std::string::npos) << text;
  }
}

// White space inside a name would split its column and shift the charge out of the ninth token.
TEST(Mol2Write, NamesWithWhiteSpaceStayOneToken) {
  System s = System::new_system(diag(10, 10, 10));
  s.atoms = {make_atom(0, "C", "XX", {0, 0, 0}, -0.25, "my mol", 1),
             make_atom(1, "O", "O 3", {1, 0, 0}, 0.5, "a\tb\u00a0c\u3000d", 2),
             make_atom(2, "", "XX", {2, 0, 0}, 0.75, " lead", 3),
             make_atom(3, "N x", "XX", {3, 0, 0}, -1.0, "line\nbreak", 4)};
  // Tab, no-break space and ideographic space each become one '_', giving 'A_B_C_D'. A leading
  // blank gives '_LEAD', an empty element gives '_' in both the name and type columns, and a
  // newline gives '_'.
  std::string text = write_mol2_full(s, false);
  EXPECT_NE(text.find("      1 C          0.000000   0.000000   0.000000 C            1 MY_MOL    -0.250000\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" O_3          2 A_B_C_D    0.500000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("      3 _          2.000000   0.000000   0.000000 _            3 _LEAD      0.750000\n"),
            std::string::npos)
      << text;
  // 'LINE_BREAK' runs past the eight-wide residue column, yet the charge is still the ninth token.
  EXPECT_NE(text.find("      4 N_x        3.000000   0.000000   0.000000 N_x          4 LINE_BREAK  -1.000000\n"),
            std::string::npos)
      << text;
  // Reading back checks why the blanks were replaced: each charge comes back exactly, and 'O 3' is
  // read as the single token 'O_3'.
  auto back = parse_mol2_internal(text);
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->atoms.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(back->atoms[k].charge, s.atoms[k].charge) << "atom " << k;
  EXPECT_EQ(back->atoms[1].atom_type, "O_3");
}

// Acetate's charged oxygen (list position 3), a methylammonium nitrogen (position 7) and a sodium
// ion, all untyped.
System charged_system() {
  // Atom k is placed at (k, 0, 0), so each expected line below can be found by its x coordinate;
  // the atom numbers in the text are k + 1.
  System s = System::new_system(diag(10, 10, 10));
  // The carboxylate carbon is typed C.2, as O.co2 needs; the other atoms are untyped.
  const char* elements[] = {"C", "C", "O", "O", "H", "H", "H", "N", "C", "H", "H", "H", "H", "H", "H", "Na"};
  for (std::size_t k = 0; k < std::size(elements); ++k)
    s.atoms.push_back(make_atom(k, elements[k], "XX", {double(k), 0, 0}, 0.0, "", 1));
  // Only the centre is typed. O.co2 is written only on an oxygen bonded to a C.2 or P.3, so
  // clearing this type removes it, as the next test shows.
  s.atoms[1].atom_type = "C.2";
  s.atoms[3].formal_charge = -1.0f;
  s.atoms[7].formal_charge = 1.0f;
  s.atoms[15].formal_charge = 1.0f;
  // C1 has a double bond to O2 and a single bond to the charged O3. N7 has four single bonds (to
  // C8 and three hydrogens), the four of an ammonium. Na15 has none.
  s.bonds = {{0, 1, 1.0}, {1, 2, 2.0}, {1, 3, 1.0}, {0, 4, 1.0}, {0, 5, 1.0}, {0, 6, 1.0},
             {7, 8, 1.0}, {7, 9, 1.0}, {7, 10, 1.0}, {7, 11, 1.0}, {8, 12, 1.0}, {8, 13, 1.0}, {8, 14, 1.0}};
  return s;
}

// Charged untyped atoms get N.4 or O.co2. The sodium ion fits neither and stays 'Na'. The partial
// charge column stays 0.000000, so the formal charges are carried only by the entries.
TEST(Mol2Write, ChargedAtomsGetTheirTriposTypesAndChargeEntries) {
  System s = charged_system();
  std::string text = write_mol2_full(s, false);
  EXPECT_NE(text.find("      4 O          3.000000   0.000000   0.000000 O.co2        1 RES        0.000000\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("      8 N          7.000000   0.000000   0.000000 N.4          1 RES"), std::string::npos) << text;
  EXPECT_NE(text.find("     16 Na        15.000000   0.000000   0.000000 Na           1 RES"), std::string::npos) << text;
  // The neutral oxygen and the other atoms keep their element types.
  EXPECT_NE(text.find("      3 O          2.000000   0.000000   0.000000 O            1 RES"), std::string::npos) << text;
  // The entries come in atom number order (4, 8, 16), each as 'number count' and then 'charge
  // value', placed between the ATOM and BOND sections.
  EXPECT_NE(text.find("\n@<TRIPOS>UNITY_ATOM_ATTR\n4 1\ncharge -1\n8 1\ncharge 1\n16 1\ncharge 1\n@<TRIPOS>BOND\n"),
            std::string::npos)
      << text;

  // Reading back must give each atom its formal charge and element, and each bond its order. The
  // orders stay 1 and 2 even though one oxygen is now typed O.co2.
  auto back = parse_mol2_as_system(text);
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->atoms.size(), s.atoms.size());
  for (std::size_t k = 0; k < s.atoms.size(); ++k) {
    EXPECT_EQ(back->atoms[k].formal_charge, s.atoms[k].formal_charge) << "atom " << k;
    EXPECT_EQ(back->atoms[k].element, s.atoms[k].element) << "atom " << k;
  }
  ASSERT_EQ(back->bonds.size(), s.bonds.size());
  for (std::size_t k = 0; k < s.bonds.size(); ++k) EXPECT_EQ(back->bonds[k].order, s.bonds[k].order) << "bond " << k;
}

// A charged atom whose type is a force-field type, or that fits no charge-carrying Tripos type,
// keeps its type; the charge entry carries the charge. A carboxylate whose carbon is untyped gets
// no O.co2, which RDKit would refuse on a centre not typed C.2.
TEST(Mol2Write, ChargedAtomsWithoutAFittingTypeKeepTheirs) {
  // GAFF's n4 is a force-field type and O.3 a Tripos type. Both are kept, the charges go only into
  // the entries, and no O.co2 appears anywhere.
  System s = charged_system();
  s.atoms[7].atom_type = "n4";          // GAFF's ammonium nitrogen
  s.atoms[3].atom_type = "O.3";         // typed by its file: kept
  std::string text = write_mol2_full(s, false);
  EXPECT_NE(text.find(" O.3  "), std::string::npos) << text;
  EXPECT_NE(text.find(" n4   "), std::string::npos) << text;
  EXPECT_EQ(text.find("O.co2"), std::string::npos) << text;
  EXPECT_NE(text.find("8 1\ncharge 1\n"), std::string::npos) << text;
  System untyped = charged_system();
  // With the centre untyped, the charged oxygen's neighbour is no C.2, so the oxygen is not typed
  // O.co2.
  untyped.atoms[1].atom_type = "XX";
  EXPECT_EQ(write_mol2_full(untyped, false).find("O.co2"), std::string::npos);
  System enolate = charged_system();
  enolate.atoms[2].element = "C";  // no second oxygen on the centre: no carboxylate
  EXPECT_EQ(write_mol2_full(enolate, false).find("O.co2"), std::string::npos);
}

// An untyped atom's element in other case than the table's is typed as the table spells it, so
// that it reads back as that element and not as a force-field type.
TEST(Mol2Write, UntypedElementsAreTypedAsTheTableSpellsThem) {
  System s = System::new_system(diag(10, 10, 10));
  s.atoms = {make_atom(0, "NA", "XX", {0, 0, 0}, 0.0, "", 1), make_atom(1, "cl", "XX", {1, 0, 0}, 0.0, "", 1),
             make_atom(2, "R", "XX", {2, 0, 0}, 0.0, "", 1)};
  std::string text = write_mol2_full(s, false);
  // The name column keeps the element as given ('NA', 'cl'); only the type column is respelled.
  // 'R' is written as given.
  EXPECT_NE(text.find("      1 NA         0.000000   0.000000   0.000000 Na  "), std::string::npos) << text;
  EXPECT_NE(text.find("      2 cl         1.000000   0.000000   0.000000 Cl  "), std::string::npos) << text;
  EXPECT_NE(text.find("      3 R          2.000000   0.000000   0.000000 R   "), std::string::npos) << text;
  // Read back, the types give the elements Na and Cl. Written as 'NA', the type would read as
  // AMBER's aromatic nitrogen, as the 'capital types named alike' row shows.
  auto back = parse_mol2_internal(text);
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->atoms.size(), 3u);
  EXPECT_EQ(back->atoms[0].element, "Na");
  EXPECT_EQ(back->atoms[1].element, "Cl");
  EXPECT_EQ(back->atoms[2].element, "R");
}

// The ids 7 and 3 are ignored. The atoms are numbered 1 and 2 by place, and bond {0, 1} is written
// as '1 2' and read back as positions 0 and 1.
TEST(Mol2Write, AtomsAreNumberedByTheirPlaceInTheList) {
  System s = System::new_system(diag(10, 10, 10));
  s.atoms = {make_atom(7, "C", "XX", {0, 0, 0}, 0.0, "", 1), make_atom(3, "O", "XX", {1, 0, 0}, 0.0, "", 1)};
  s.bonds = {{0, 1, 2.0}};
  std::string text = write_mol2_full(s, false);
  EXPECT_NE(text.find("\n      1 C   "), std::string::npos) << text;
  EXPECT_NE(text.find("\n      2 O   "), std::string::npos) << text;
  auto back = parse_mol2_internal(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->bonds[0].a, 0u);
  EXPECT_EQ(back->bonds[0].b, 1u);
}

TEST(Mol2Write, TiltedCellLine) {
  // Row b = (5, 8.660254, 0) has length 10 and makes 60° with a, since cos γ = (10·5)/(10·10) =
  // 0.5. Row c is perpendicular to both, so α = β = 90.
  System s = System::new_system(Mat3{{{10, 0, 0}, {5, 8.660254037844386, 0}, {0, 0, 7}}});
  std::string text = write_mol2_full(s, true);
  EXPECT_NE(text.find("@<TRIPOS>CRYSIN\n   10.0000    10.0000     7.0000    90.0000    90.0000    60.0000 1 1\n"),
            std::string::npos)
      << text;
}

TEST(Mol2RoundTrip, SystemComesBackWithItsAtomsBondsChargesAndCell) {
  // A cell in the reader's lower-triangular orientation comes back as written (to 4 decimals).
  Mat3 cell{{{12.5, 0, 0}, {-3.0, 11.0, 0}, {2.0, 1.5, 9.75}}};
  System s = System::new_system(cell);
  // Every third atom is an O.3 oxygen; the others are 'XX' hydrogens, which come back typed H.
  // Charges run from -0.2 in steps of 0.0125, and residue numbers count up every three atoms.
  for (std::size_t k = 0; k < 40; ++k) {
    double t = static_cast<double>(k);
    s.atoms.push_back(make_atom(k, k % 3 == 0 ? "O" : "H", k % 3 == 0 ? "O.3" : "XX",
                                {0.37 * t - 4.0, std::sin(t) * 6.0, std::cos(t) * 3.0}, 0.0125 * t - 0.2, "wat",
                                static_cast<std::uint32_t>(k / 3 + 1)));
  }
  // Bond k has order 1.5 when k % 4 == 0 and k % 3 + 1 otherwise, so k = 0 to 4 give 1.5, 2, 3, 1
  // and 1.5. All come back exactly, 1.5 by way of 'ar'.
  for (std::size_t k = 0; k + 1 < 40; ++k) s.bonds.push_back({k, k + 1, k % 4 == 0 ? 1.5 : static_cast<double>(k % 3 + 1)});
  auto back = parse_mol2_as_system(write_mol2_full(s, true));
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->atoms.size(), s.atoms.size());
  for (std::size_t k = 0; k < s.atoms.size(); ++k) {
    const Atom &a = s.atoms[k], &b = back->atoms[k];
    EXPECT_EQ(b.id, a.id);
    EXPECT_EQ(b.element, a.element);
    EXPECT_EQ(b.atom_type, a.atom_type == "XX" ? a.element : a.atom_type);
    // Positions and charges are written to 6 decimals, so they come back within half a unit in the
    // last place.
    for (std::size_t m = 0; m < 3; ++m) EXPECT_NEAR(b.position[m], a.position[m], 0.5e-6);
    EXPECT_NEAR(b.charge, a.charge, 0.5e-6);
    // The residue name read back is the written molecule title, not 'wat'.
    EXPECT_EQ(b.res_name, "HLCY_System");
  }
  ASSERT_EQ(back->bonds.size(), s.bonds.size());
  for (std::size_t k = 0; k < s.bonds.size(); ++k) {
    EXPECT_EQ(back->bonds[k].a, s.bonds[k].a);
    EXPECT_EQ(back->bonds[k].b, s.bonds[k].b);
    EXPECT_EQ(back->bonds[k].order, s.bonds[k].order);
  }
  // The cell passes through lengths and angles at 4 decimals, so each entry is checked only to
  // within 2e-3.
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(back->cell[i][j], cell[i][j], 2e-3) << i << "," << j;
}

// A text of two records read and written back keeps every bond on its own molecule's atoms.
TEST(Mol2RoundTrip, TwoRecordsComeBackAsOneSystem) {
  auto first = parse_mol2_as_system(kTwoRecords);
  ASSERT_TRUE(first) << first.error().message;
  // The two records are written back as one, yet each bond names the same positions as before: the
  // NH3 bonds stay on atoms 2 to 4.
  auto back = parse_mol2_as_system(write_mol2_full(*first, false));
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->atoms.size(), 5u);
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(back->atoms[k].id, k);
    EXPECT_EQ(back->atoms[k].charge, first->atoms[k].charge);
  }
  ASSERT_EQ(back->bonds.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(back->bonds[k].a, first->bonds[k].a);
    EXPECT_EQ(back->bonds[k].b, first->bonds[k].b);
  }
}

// MOL2 files written by Open Babel (tests/data/peer/make_fixtures.py).
TEST(Mol2PeerFiles, BenzeneFromOpenBabel) {
  auto text = read_text_file(std::string(HLCY_TEST_DATA) + "/peer/benzene_obabel.mol2");
  ASSERT_TRUE(text);
  auto r = parse_mol2_internal(*text);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->name, "benzene");
  ASSERT_EQ(r->atoms.size(), 12u);
  ASSERT_EQ(r->bonds.size(), 12u);
  // The first six atoms are the ring carbons and the next six their hydrogens. So each bond k < 6
  // is a ring 'ar' bond (1.5), and bond k + 6 is a C–H bond (1.0).
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(r->atoms[k].element, "C");
    EXPECT_EQ(r->atoms[k].atom_type, "C.ar");
    EXPECT_EQ(r->atoms[k].charge, -0.0618);
    EXPECT_EQ(r->atoms[k + 6].element, "H");
    EXPECT_EQ(r->bonds[k].order, 1.5);
    EXPECT_EQ(r->bonds[k + 6].order, 1.0);
  }
  EXPECT_EQ(r->atoms[0].position, (Vec3{-0.7868, 1.1435, 0.0336}));
  // The file's sixth bond closes the ring, from carbon 6 back to carbon 1, and is read as
  // positions 5 and 0.
  EXPECT_EQ(r->bonds[5].a, 5u);
  EXPECT_EQ(r->bonds[5].b, 0u);
  // The file has no CRYSIN, so the result has no cell.
  EXPECT_FALSE(r->cell);
}

// One Open Babel file and what reading it must give.
struct PeerMol2 {
  const char* file;
  std::size_t atoms;
  std::size_t bonds;
  std::vector<double> orders;  // sorted
  double charge_sum;           // of the ninth column, as Open Babel's Gasteiger charges add up
  std::size_t first_record;    // atoms of the first MOLECULE record; no bond may cross into the next
};

std::ostream& operator<<(std::ostream& os, const PeerMol2& c) { return os << c.file; }

class PeerMol2Files : public ::testing::TestWithParam<PeerMol2> {};

// Read, then written by us and read again: the same atoms, bonds and charges.
TEST_P(PeerMol2Files, ReadAndWrittenBackWithTheRightBondsAndCharges) {
  const PeerMol2& c = GetParam();
  auto text = read_text_file(std::string(HLCY_TEST_DATA) + "/peer/" + c.file);
  ASSERT_TRUE(text) << text.error().message;
  auto r = parse_mol2_as_system(*text);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->atoms.size(), c.atoms);
  ASSERT_EQ(r->bonds.size(), c.bonds);
  std::vector<double> orders;
  // Marks every atom any bond touches, for the check after the loop.
  std::vector<bool> bonded(r->atoms.size(), false);
  for (const BondTriple& b : r->bonds) {
    // A bond joins two molecules when exactly one of its ends lies before first_record. For
    // single-record files first_record is the atom count, so every bond passes.
    EXPECT_EQ(b.a < c.first_record, b.b < c.first_record) << "bond " << b.a << "-" << b.b << " joins two molecules";
    bonded[b.a] = bonded[b.b] = true;
    orders.push_back(b.order);
  }
  // None of these molecules has an atom without a bond.
  for (std::size_t k = 0; k < bonded.size(); ++k) EXPECT_TRUE(bonded[k]) << "atom " << k << " has no bond";
  // Sorting makes the comparison ignore the order in which the file lists its bonds.
  std::sort(orders.begin(), orders.end());
  EXPECT_EQ(orders, c.orders);
  double sum = 0.0;
  for (std::size_t k = 0; k < r->atoms.size(); ++k) {
    // Ids must equal positions, also across the second record of the two-record file.
    EXPECT_EQ(r->atoms[k].id, k);
    sum += r->atoms[k].charge;
  }
  EXPECT_NEAR(sum, c.charge_sum, 1e-3);  // the charges are written to 4 decimals

  // Written by write_mol2_full and read again, the types, charges and positions must come back
  // exactly: the 6-decimal output reproduces the file's 4-decimal values.
  auto back = parse_mol2_as_system(write_mol2_full(*r, false));
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->atoms.size(), r->atoms.size());
  for (std::size_t k = 0; k < r->atoms.size(); ++k) {
    EXPECT_EQ(back->atoms[k].atom_type, r->atoms[k].atom_type);
    EXPECT_EQ(back->atoms[k].charge, r->atoms[k].charge);
    EXPECT_EQ(back->atoms[k].position, r->atoms[k].position);
  }
  ASSERT_EQ(back->bonds.size(), r->bonds.size());
  for (std::size_t k = 0; k < r->bonds.size(); ++k) {
    EXPECT_EQ(back->bonds[k].a, r->bonds[k].a);
    EXPECT_EQ(back->bonds[k].b, r->bonds[k].b);
    EXPECT_EQ(back->bonds[k].order, r->bonds[k].order);
  }
}

// Charge sums are the ninth columns added up (the methylammonium file's --partialcharge
// gasteiger charges add up to 0, the acetate's, converted from an SD file, to -1); Open Babel
// writes the carboxylate's bonds as "ar" (read as the charged single and the double bond) and two records (acetic acid, 8 atoms, then ethanol)
// from one SD file.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, PeerMol2Files,
    ::testing::Values(
        PeerMol2{"benzene_obabel.mol2", 12, 12, {1, 1, 1, 1, 1, 1, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5}, 0.0, 12},
        PeerMol2{"acetic_acid_obabel.mol2", 8, 7, {1, 1, 1, 1, 1, 1, 2}, 0.0, 8},
        PeerMol2{"methylammonium_obabel.mol2", 8, 7, {1, 1, 1, 1, 1, 1, 1}, 0.0, 8},
        PeerMol2{"acetate_obabel.mol2", 7, 6, {1, 1, 1, 1, 1, 2}, -1.0, 7},
        PeerMol2{"two_records_obabel.mol2", 17, 15, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2}, 0.0, 8}),
    [](const ::testing::TestParamInfo<PeerMol2>& param) {
      // File names become test names: 'benzene_obabel.mol2' gives 'benzene_obabel_mol2'.
      std::string s;
      for (char ch : std::string(param.param.file)) s += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return s;
    });

TEST(Mol2PeerFiles, AceticAcidAndMethylammoniumFromOpenBabel) {
  auto acetic = parse_mol2_internal(*read_text_file(std::string(HLCY_TEST_DATA) + "/peer/acetic_acid_obabel.mol2"));
  ASSERT_TRUE(acetic) << acetic.error().message;
  EXPECT_EQ(acetic->atoms.size(), 8u);
  EXPECT_EQ(acetic->bonds.size(), 7u);
  int doubles = 0;
  // Counts bonds of order 2; acetic acid must have exactly one.
  for (const BondTriple& b : acetic->bonds) doubles += b.order == 2.0;
  EXPECT_EQ(doubles, 1);
  EXPECT_EQ(acetic->atoms[0].atom_type, "C.3");
  EXPECT_EQ(acetic->atoms[1].atom_type, "C.2");

  // Open Babel adds a UNITY_ATOM_ATTR section between ATOM and BOND; it is skipped.
  auto methylammonium = parse_mol2_internal(*read_text_file(std::string(HLCY_TEST_DATA) + "/peer/methylammonium_obabel.mol2"));
  ASSERT_TRUE(methylammonium) << methylammonium.error().message;
  EXPECT_EQ(methylammonium->atoms.size(), 8u);
  EXPECT_EQ(methylammonium->bonds.size(), 7u);
  EXPECT_EQ(methylammonium->atoms[1].element, "N");
  EXPECT_EQ(methylammonium->atoms[1].atom_type, "N.4");
  // Partial charges come from the ninth column exactly as the file writes them.
  EXPECT_EQ(methylammonium->atoms[1].charge, 0.3763);
  EXPECT_EQ(methylammonium->atoms[7].charge, -0.0905);
}

}  // namespace
}  // namespace hlcy::mol2
