// The GRO reader: the header pass, element guessing, frames, quiet ends of a trajectory, the load
// into arrays, and the files GROMACS itself wrote (tests/data/traj).
#include "parsers/gromacs.hpp"

#include <fstream>
#include <sstream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cpp/support.hpp"

namespace hlcy::gromacs {
namespace {

using ::testing::ElementsAre;

std::string traj_dir() { return std::string(HLCY_TEST_DATA) + "/traj/"; }

// A GRO atom line in the fixed columns (%5d%-5s%5s%5d%8.3f%8.3f%8.3f).
std::string atom_line(int resid, const std::string& res, const std::string& name, int id, double x, double y, double z) {
  return fmt::format("{:5d}{:<5}{:>5}{:5d}{:8.3f}{:8.3f}{:8.3f}\n", resid, res, name, id, x, y, z);
}

std::string water_frame(double shift, const std::string& box = "   3.00000   3.00000   3.00000\n") {
  return "water t= 0\n    3\n" + atom_line(1, "SOL", "OW", 1, 0.100 + shift, 0.200, 0.300) +
         atom_line(1, "SOL", "HW1", 2, 0.150 + shift, 0.200, 0.300) + atom_line(1, "SOL", "HW2", 3, 0.100 + shift, 0.250, 0.300) + box;
}

Result<TrajData> load_text(const std::string& text) {
  HLCY_TRY(auto t, GromacsTrajectory::open_text(text));
  return load_gro(t);
}

struct GuessCase {
  std::string name, residue, element;
};

// Protein, lipid, water and ion names as GROMACS, CHARMM and AMBER files write them: the element
// a peer's guesser gives (MDAnalysis), not the two-letter symbol a name happens to start with.
TEST(GroElement, GuessesBiomolecularNamesAndIons) {
  const GuessCase cases[] = {
      // protein side chains: alpha … eta carbons, their hydrogens, nitrogens, oxygens, sulfurs
      {"CA", "ALA", "C"}, {"CB", "ALA", "C"}, {"CG", "LYS", "C"}, {"CD", "LYS", "C"}, {"CE", "MET", "C"},
      {"CZ", "PHE", "C"}, {"CH2", "TRP", "C"}, {"HG", "SER", "H"}, {"HD21", "ASN", "H"}, {"HE", "ARG", "H"},
      {"HS", "POPC", "H"}, {"HH11", "ARG", "H"}, {"NE", "ARG", "N"}, {"NH1", "ARG", "N"}, {"NZ", "LYS", "N"},
      {"OG", "SER", "O"}, {"OG1", "THR", "O"}, {"OE1", "GLU", "O"}, {"OXT", "GLY", "O"}, {"SD", "MET", "S"},
      {"SG", "CYS", "S"}, {"NA", "HEM", "N"}, {"PA", "ATP", "P"},
      // lipids, water, nucleic acids
      {"C21", "POPC", "C"}, {"P", "POPC", "P"}, {"O11", "POPC", "O"}, {"OW", "SOL", "O"}, {"HW1", "SOL", "H"},
      {"OH2", "TIP3", "O"}, {"MW", "SOL", "X"}, {"C1'", "DA", "C"}, {"OP1", "DA", "O"},
      // ions: the residue is the atom
      {"NA", "NA", "Na"}, {"NA+", "NA+", "Na"}, {"CL", "CL", "Cl"}, {"CL-", "CL-", "Cl"}, {"CA", "CA", "Ca"},
      {"MG", "MG", "Mg"}, {"ZN", "ZN2", "Zn"}, {"K", "K", "K"}, {"K+", "K+", "K"}, {"SOD", "SOD", "Na"},
      {"CLA", "CLA", "Cl"}, {"POT", "POT", "K"}, {"CAL", "CAL", "Ca"}, {"HG", "HG", "Hg"},
      // other names element-first, two letters before one
      {"CL1", "LIG", "Cl"}, {"FE", "HEM", "Fe"}, {"BR", "LIG", "Br"}, {"SE", "MSE", "Se"}, {"cl", "", "Cl"},
      {"Zn", "", "Zn"}, {"FE2", "", "Fe"}, {"1HB", "ALA", "H"}, {"2HG2", "VAL", "H"}, {"12", "", "X"}, {"", "", "X"}, {"Q", "", "X"}, {"J", "", "X"},
      {"\xC3\x9F", "", "S"},   // ß upper-cases to "SS": no symbol "Ss", so S
      {"\xC4\xB1n", "", "In"},  // dotless i upper-cases to I
      {"\xC3\xA9", "", "X"},    // é
  };
  for (const auto& c : cases) EXPECT_EQ(guess_element(c.name, c.residue), c.element) << c.name << " in " << c.residue;
}

TEST(GroFile, ReadsAtomsFramesAndBox) {
  std::string text = water_frame(0.0) + water_frame(0.5);
  auto d = load_text(text);
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_EQ(d->n_frames(), 2u);
  EXPECT_EQ(d->n_atoms(), 3u);
  // 0.100 nm is 1.0 Å; the box 3.0 nm is a 30 Å cubic cell.
  EXPECT_DOUBLE_EQ(d->positions(0, 0, 0), 1.0);
  EXPECT_DOUBLE_EQ(d->positions(0, 2, 1), 2.5);
  EXPECT_DOUBLE_EQ(d->positions(1, 0, 0), 6.0);
  EXPECT_THAT(d->cells.values, ElementsAre(30, 0, 0, 0, 30, 0, 0, 0, 30, 30, 0, 0, 0, 30, 0, 0, 0, 30));
  ASSERT_EQ(d->atoms.size(), 3u);
  EXPECT_EQ(d->atoms[0].element, "O");
  EXPECT_EQ(d->atoms[1].element, "H");
  EXPECT_EQ(d->atoms[2].res_name, "SOL");
  EXPECT_EQ(d->atoms[2].index, 2u);
  EXPECT_EQ(d->atoms[2].type_id, 0u);
}

// The box line's numbers in GROMACS's order v1(x) v2(y) v3(z) v1(y) v1(z) v2(x) v2(z) v3(x) v3(y),
// nm to Å; a triclinic box read as its diagonal gave wrong distances across every tilted face.
struct BoxCase {
  const char* name;
  std::string box_line;
  std::vector<double> cell;  // rows v1, v2, v3
};

class GroBox : public ::testing::TestWithParam<BoxCase> {};

TEST_P(GroBox, GivesTheCell) {
  auto d = load_text(water_frame(0.0, GetParam().box_line));
  ASSERT_TRUE(d.has_value()) << d.error().message;
  ASSERT_EQ(d->cells.values.size(), 9u);
  for (std::size_t k = 0; k < 9; ++k) EXPECT_DOUBLE_EQ(d->cells.values[k], GetParam().cell[k]) << k;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, GroBox,
    ::testing::Values(
        BoxCase{"ThreeNumbers", "2.00000 1.87939 1.92334\n", {20.0, 0, 0, 0, 18.7939, 0, 0, 0, 19.2334}},
        BoxCase{"NineNumbers",
                "   2.00000   1.87939   1.92334   0.00000   0.00000   0.68404   0.00000   0.51764   0.18118\n",
                {20.0, 0, 0, 6.8404, 18.7939, 0, 5.1764, 1.8118, 19.2334}},
        BoxCase{"EveryPlace", "1 2 3 4 5 6 7 8 9\n", {10, 40, 50, 60, 20, 70, 80, 90, 30}},
        BoxCase{"NineZerosOffDiagonal", "3 3 3 0 0 0 0 0 0\n", {30, 0, 0, 0, 30, 0, 0, 0, 30}},
        // GROMACS writes three or nine; any other count keeps the box lengths only.
        BoxCase{"FourNumbers", "1 2 3 4\n", {10, 0, 0, 0, 20, 0, 0, 0, 30}},
        BoxCase{"TenNumbers", "1 2 3 4 5 6 7 8 9 10\n", {10, 0, 0, 0, 20, 0, 0, 0, 30}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(GroFile, NineNumberBoxWithAWordEndsTheTrajectory) {
  auto d = load_text(water_frame(0.0) + water_frame(0.1, "3 3 3 0 0 x 0 0 0\n"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->n_frames(), 1u);
}

TEST(GroFile, CutOffLastFrameIsDroppedQuietly) {
  std::string two = water_frame(0.0) + water_frame(0.1);
  std::string third = water_frame(0.2);
  for (std::size_t cut : {third.size() - 33, third.size() - 60, std::size_t{15}, std::size_t{3}}) {
    auto d = load_text(two + third.substr(0, cut));
    ASSERT_TRUE(d.has_value()) << cut;
    EXPECT_EQ(d->n_frames(), 2u) << cut;
  }
  // Unreadable things inside a later frame end the trajectory there, without an error.
  for (std::string bad : {"water\n   x\n", "water\n    1\n    1SOL     OW    1   0.1xx   0.200   0.300\n1 1 1\n",
                          "water\n    1\n    1SOL     OW    1   0.100   0.200   0.300\n1 1\n",
                          "water\n    1\n    1SOL     OW    1   0.100   0.200   0.300\n1 b 1\n",
                          "water\n    1\n caf\xC3 bad\n"}) {
    auto d = load_text(two + bad + water_frame(0.3));
    ASSERT_TRUE(d.has_value()) << bad;
    EXPECT_EQ(d->n_frames(), 2u) << bad;
  }
}

TEST(GroFile, HugeCountInALaterFrameEndsQuickly) {
  auto d = load_text(water_frame(0.0) + "water\n18446744073709551615\n" + water_frame(0.1));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->n_frames(), 1u);
  d = load_text(water_frame(0.0) + "water\n100000000000\n");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->n_frames(), 1u);
}

// A whole atom line too short for its coordinates loses data: the file is refused, the line named.
TEST(GroFile, AtomLineTooShortForItsCoordinatesIsRefused) {
  const std::string short_line = "    1SOL    HW1    2   0.150\n";
  std::string text = "t\n    3\n" + atom_line(1, "SOL", "OW", 1, 0.1, 0.2, 0.3) + short_line +
                     atom_line(1, "NA", "NA", 3, 0.3, 0.3, 0.3) + "3 3 3\n";
  test::expect_failure(load_text(text), "GRO line 4 is too short for its coordinates: '1SOL    HW1    2   0.150'");
  // In a later frame: its own line number.
  std::string later = "t\n    3\n" + atom_line(1, "SOL", "OW", 1, 0.1, 0.2, 0.3) + atom_line(1, "SOL", "HW1", 2, 0.1, 0.2, 0.3) +
                      short_line + "3 3 3\n";
  test::expect_failure(load_text(water_frame(0.0) + later), "GRO line 11 is too short for its coordinates: '1SOL    HW1    2   0.150'");
}

TEST(GroFile, LaterFrameWithFewerPositionsIsAnError) {
  std::string short_frame = "t\n    1\n" + atom_line(1, "SOL", "OW", 1, 0.1, 0.2, 0.3) + "3 3 3\n";
  auto d = load_text(water_frame(0.0) + short_frame);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message, "Frame 1 has 1 atoms, fewer than the 3 atoms of the first frame");
}

// Frames are found from the first atom line's length; a frame whose lines differ in length must
// still be read line by line, even where the guessed place happens to hold a readable box line.
TEST(GroFile, AtomLinesOfDifferentLengthsAreCountedOut) {
  const std::string box = "3 3 3\n";
  std::string first = "t\n    3\n" + atom_line(1, "SOL", "OW", 1, 0.1, 0.2, 0.3) + atom_line(1, "SOL", "HW1", 2, 0.2, 0.2, 0.3) +
                      atom_line(1, "SOL", "HW2", 3, 0.3, 0.2, 0.3) + box;
  // 45 + 90 + 45 bytes: three lines of 45 would end after the second, at a line whose blank-separated
  // words are all numbers ("1 1 1 3 0.600 …"), so it reads as a box.
  std::string wide = atom_line(1, "SOL", "HW1", 2, 0.5, 0.5, 0.5);
  wide.pop_back();
  wide += std::string(90 - 1 - wide.size(), ' ') + "\n";
  std::string second = "t\n    3\n" + atom_line(1, "SOL", "OW", 1, 0.4, 0.4, 0.4) + wide + atom_line(1, "1", "1", 3, 0.6, 0.6, 0.6) + box;
  std::string third = "t\n    3\n" + atom_line(1, "SOL", "OW", 1, 0.7, 0.7, 0.7) + atom_line(1, "SOL", "HW1", 2, 0.8, 0.8, 0.8) +
                      atom_line(1, "SOL", "HW2", 3, 0.9, 0.9, 0.9) + box;
  auto d = load_text(first + second + third);
  ASSERT_TRUE(d.has_value()) << d.error().message;
  ASSERT_EQ(d->n_frames(), 3u);
  ASSERT_EQ(d->n_atoms(), 3u);
  EXPECT_THAT(d->positions.values,
              ElementsAre(1, 2, 3, 2, 2, 3, 3, 2, 3, 4, 4, 4, 5, 5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9));
  for (std::size_t f = 0; f < 3; ++f) EXPECT_EQ(d->cells(f, 0, 0), 30.0);
}

TEST(GroFile, EmptyAtomNameIsX) {
  auto d = load_text("t\n1\n" + atom_line(1, "", "", 1, 0.1, 0.2, 0.3) + "1 1 1\n");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->atoms.at(0).element, "X");
  EXPECT_EQ(d->atoms.at(0).res_name, "");
}

TEST(GroFile, MultiByteCharactersAtColumnEdgesDoNotStopTheReader) {
  // "é" (two bytes) straddles bytes 9-10 and 19-20: the slices cut it, nothing crashes.
  std::string line = "    1SOL\xC3\xA9" "OW    \xC3\xA9" "1   0.100   0.200   0.300\n";
  auto d = load_text("t\n1\n" + line + "1 1 1\n");
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_EQ(d->n_atoms(), 1u);
}

using test::ErrorCase;

class GroError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(GroError, FailsWithItsMessage) {
  test::expect_failure(load_text(GetParam().text), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, GroError,
    ::testing::Values(ErrorCase{"Empty", "", "Empty GRO file"},
                      ErrorCase{"TitleOnly", "title\n", "cannot parse integer from empty string"},
                      ErrorCase{"CountWord", "title\nthree\n", "invalid digit found in string"},
                      ErrorCase{"CountNegative", "title\n-3\n", "invalid digit found in string"},
                      ErrorCase{"CountTooLarge", "title\n18446744073709551616\n", "number too large to fit in target type"},
                      ErrorCase{"ShortAtomLine", "t\n2\n" + atom_line(1, "SOL", "OW", 1, 0, 0, 0) + "    1SOL     HW\n",
                                "Malformed GRO line at atom 1"},
                      ErrorCase{"MissingAtomLine", "t\n2\n" + atom_line(1, "SOL", "OW", 1, 0, 0, 0), "Malformed GRO line at atom 1"},
                      ErrorCase{"HugeCount", "t\n18446744073709551615\n", "Malformed GRO line at atom 0"},
                      ErrorCase{"InvalidUtf8InHeader", "t\xFF\n1\n", "stream did not contain valid UTF-8"},
                      // A first frame that cannot be read names its line (1-based).
                      ErrorCase{"OnlyFrameUnreadable", "t\n1\n" + atom_line(1, "SOL", "OW", 1, 0, 0, 0) + "1 1\n",
                                "Cannot read the box on GRO line 4: '1 1'"},
                      ErrorCase{"BadCoordinate", "t\n1\n    1SOL     OW    1   0.1z0   0.200   0.300\n1 1 1\n",
                                "Cannot read the coordinates on GRO line 3: '1SOL     OW    1   0.1z0   0.200   0.300'"},
                      ErrorCase{"OverWideLine",
                                "t\n2\n" + atom_line(1, "SOL", "OW", 1, 0, 0, 0) + "    1SOL    HW1     2   0.150   0.200   0.300\n1 1 1\n",
                                "Cannot read the coordinates on GRO line 4: '1SOL    HW1     2   0.150   0.200   0.300'"},
                      ErrorCase{"BadLineBeforeBadBox", "t\n1\n    1SOL     OW    1   0.1z0   0.200   0.300\n1 1\n",
                                "Cannot read the coordinates on GRO line 3: '1SOL     OW    1   0.1z0   0.200   0.300'"},
                      ErrorCase{"NoBoxLine", "t\n1\n" + atom_line(1, "SOL", "OW", 1, 0, 0, 0),
                                "The GRO file ends before the box line of its first frame (line 4)"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(GroFile, MissingFileGivesTheOsText) {
  auto d = load_gro_file("/nonexistent/water.gro");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message, "No such file or directory (os error 2)");
}

// ---- the files GROMACS wrote, against MDAnalysis's reading (make_references.py) ----

class GroFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(GroFixture, ReadsLikeMDAnalysis) {
  auto d = load_gro_file(traj_dir() + GetParam());
  ASSERT_TRUE(d.has_value()) << d.error().message;
  test::TrajReference ref = test::read_traj_reference(GetParam());
  ASSERT_EQ(ref.rows.size(), ref.frames);
  ASSERT_EQ(d->n_frames(), ref.frames);
  ASSERT_EQ(d->n_atoms(), ref.atoms);
  ASSERT_EQ(d->atoms.size(), ref.atoms);
  std::size_t n = ref.atoms;
  for (std::size_t f = 0; f < ref.frames; ++f) {
    const auto& row = ref.rows[f];
    // The box lengths along x, y, z: MDAnalysis gives a, b, c; for the triclinic box only a is
    // along x, so compare the diagonal there with the box line's own first three numbers instead.
    if (std::string(GetParam()) != "water_tric.gro") {
      for (int a = 0; a < 3; ++a) EXPECT_NEAR(d->cells(f, a, a), row[a], 1e-4);
    }
    std::size_t which[3] = {0, 1, n - 1};
    for (int k = 0; k < 3; ++k)
      for (int a = 0; a < 3; ++a) EXPECT_NEAR(d->positions(f, which[k], a), row[6 + 3 * k + a], 1e-5);
  }
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(d->atoms[i].res_name, "SOL");
    EXPECT_EQ(d->atoms[i].element, i % 3 == 0 ? "O" : "H");
  }
}

INSTANTIATE_TEST_SUITE_P(RealFiles, GroFixture, ::testing::Values("water.gro", "water_traj.gro", "water_tric.gro"),
                         [](const auto& p) {
                           std::string s = p.param;
                           return s.substr(0, s.find('.'));
                         });

TEST(GroFixtureDetails, TriclinicBoxIsTheFullCell) {
  // editconf -bt triclinic -angles 80 75 70 -box 2.0 2.0 2.0: the box line of the file, in Å.
  auto d = load_gro_file(traj_dir() + "water_tric.gro");
  ASSERT_TRUE(d.has_value());
  EXPECT_THAT(d->cells.values, ElementsAre(20.0, 0, 0, 6.8404, 18.7939, 0, 5.1764, 1.8118, 19.2334));
}

}  // namespace
// Real protein, lipid and ion files: the counts of every element agree with MDAnalysis's guesser
// (element_counts.txt, by make_references.py; its "Dummy" is a virtual site, "X" here).
class GroElementCounts : public ::testing::TestWithParam<std::string> {};

TEST_P(GroElementCounts, AgreeWithThePeersGuesser) {
  std::map<std::string, std::size_t> want;
  std::ifstream refs(traj_dir() + "element_counts.txt");
  for (std::string line; std::getline(refs, line);) {
    std::istringstream words(line);
    std::string name, pair;
    words >> name;
    if (name != GetParam()) continue;
    while (words >> pair) {
      std::string e = pair.substr(0, pair.find('='));
      want[e == "Dummy" ? "X" : e] = std::stoul(pair.substr(pair.find('=') + 1));
    }
  }
  ASSERT_FALSE(want.empty()) << GetParam();
  auto d = load_gro_file(traj_dir() + GetParam());
  ASSERT_TRUE(d.has_value()) << d.error().message;
  std::map<std::string, std::size_t> got;
  for (const auto& a : d->atoms) ++got[std::string(a.element)];
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Files, GroElementCounts, ::testing::Values("adk_cut.gro", "cobrotoxin_cut.gro", "membrane_cut.gro"),
                         [](const auto& p) { return p.param.substr(0, p.param.find('_')); });

// Four decimals (fields 9 wide, velocities after them): the same frames as GROMACS's own
// three-decimal file of the run, to the three decimals' rounding.
TEST(GroFile, FourDecimalFieldsAreNineWide) {
  auto four = load_gro_file(traj_dir() + "water_ndec4.gro");
  auto three = load_gro_file(traj_dir() + "water_ndec3.gro");
  ASSERT_TRUE(four.has_value()) << four.error().message;
  ASSERT_TRUE(three.has_value()) << three.error().message;
  ASSERT_EQ(four->n_frames(), 3u);
  ASSERT_EQ(four->n_atoms(), 90u);
  ASSERT_EQ(four->positions.values.size(), three->positions.values.size());
  for (std::size_t k = 0; k < four->positions.values.size(); ++k)
    ASSERT_NEAR(four->positions.values[k], three->positions.values[k], 0.0051) << k;
  EXPECT_DOUBLE_EQ(four->positions(0, 1, 1), 6.258);  // 0.6258 nm, a digit three decimals lack
  EXPECT_EQ(four->cells.values, three->cells.values);
}

// GROMACS's box fields run together once they are 1000 nm or wider.
TEST(GroFile, BoxNumbersThatRunTogether) {
  struct Case {
    std::string line;
    double a;
  };
  for (const auto& c : {Case{"1000.000001000.000001000.00000\n", 10000.0}, Case{"40000.0000040000.0000040000.00000\n", 400000.0},
                        Case{"   1.86206   1.86206   1.86206\n", 18.6206}}) {
    auto cell = parse_box(c.line);
    ASSERT_TRUE(cell.has_value()) << c.line;
    EXPECT_DOUBLE_EQ((*cell)[0][0], c.a);
    EXPECT_DOUBLE_EQ((*cell)[2][2], c.a);
  }
  // Nine run together: ten-wide columns.
  auto nine = parse_box("1000.000001000.000001000.00000   0.00000   0.00000 100.00000   0.00000 200.00000 300.00000\n");
  ASSERT_TRUE(nine.has_value());
  EXPECT_DOUBLE_EQ((*nine)[1][0], 1000.0);
  EXPECT_DOUBLE_EQ((*nine)[2][1], 3000.0);
  EXPECT_FALSE(parse_box("1000.0000\n").has_value());
  EXPECT_FALSE(parse_box("40000.0000040000.00000\n").has_value());
  auto d = load_gro_file(traj_dir() + "huge_box.gro");  // MDAnalysisTests' file
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_DOUBLE_EQ(d->cells(0, 1, 1), 400000.0);
}

}  // namespace hlcy::gromacs
