// The LAMMPS dump reader: unscaling, the tilted-box geometry, the arrays and atom descriptions,
// every error message, and the dumps LAMMPS itself wrote (tests/data/traj).
#include "parsers/lammps.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>  // getpid: test cases run as parallel processes

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cpp/support.hpp"

namespace hlcy::lammps {
namespace {

using ::testing::ElementsAre;

std::string traj_dir() { return std::string(HLCY_TEST_DATA) + "/traj/"; }

// One frame of a dump; `box` holds the three box lines, `atoms` the atom lines.
std::string frame_text(std::uint64_t step, const std::vector<std::string>& atoms, const std::string& header,
                       const std::string& box = "0 10\n0 20\n0 30\n", const std::string& n = "") {
  std::string s = "ITEM: TIMESTEP\n" + std::to_string(step) + "\nITEM: NUMBER OF ATOMS\n" +
                  (n.empty() ? std::to_string(atoms.size()) : n) + "\nITEM: BOX BOUNDS pp pp pp\n" + box +
                  "ITEM: ATOMS " + header + "\n";
  for (const auto& a : atoms) s += a + "\n";
  return s;
}

TrajData load_ok(const std::string& text) {
  auto t = load_dump_text(text);
  EXPECT_TRUE(t.has_value()) << t.error().message;
  return t ? std::move(*t) : TrajData{};
}

// The positions of frame f as one Vec3 per atom.
std::vector<Vec3> frame_positions(const TrajData& d, std::size_t f = 0) {
  std::vector<Vec3> out;
  for (std::size_t i = 0; i < d.n_atoms(); ++i) out.push_back({d.positions(f, i, 0), d.positions(f, i, 1), d.positions(f, i, 2)});
  return out;
}

TEST(LammpsDump, AtomStyleIsUnscaledWithTheBox) {
  auto t = load_ok(frame_text(100, {"1 1 0.5 0.25 0.1", "2 2 0 1 0.5"}, "id type xs ys zs", "-5 5\n0 20\n10 40\n"));
  ASSERT_EQ(t.n_frames(), 1u);
  EXPECT_THAT(t.timesteps, ElementsAre(100u));
  EXPECT_EQ(t.n_atoms(), 2u);
  // x = xlo + Lx·sx and so on.
  EXPECT_THAT(frame_positions(t), ElementsAre(Vec3{-5 + 10 * 0.5, 0 + 20 * 0.25, 10 + 30 * 0.1}, Vec3{-5 + 0.0, 20.0, 10 + 30 * 0.5}));
  const auto& infos = t.atoms;
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].type_id, 1u);
  EXPECT_EQ(infos[0].element, "1");
  EXPECT_EQ(infos[1].element, "2");
  EXPECT_EQ(infos[1].res_name, "UNK");
  EXPECT_EQ(infos[1].index, 1u);
  EXPECT_EQ(infos[1].type_id, 2u);
}

TEST(LammpsDump, CustomStyleKeepsUnwrappedColumnsAndElements) {
  auto t = load_ok(frame_text(0, {"2 3 O -12.5 40.25 3", "7 1 H 1e1 -0 +2.5"}, "id type element xu yu zu"));
  EXPECT_THAT(frame_positions(t), ElementsAre(Vec3{-12.5, 40.25, 3.0}, Vec3{10.0, 0.0, 2.5}));
  const auto& infos = t.atoms;
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].element, "O");
  EXPECT_EQ(infos[0].type_id, 3u);
  EXPECT_EQ(infos[1].element, "H");
}

TEST(LammpsDump, FirstQualifyingColumnWins) {
  // "xu" before "x": xu is used.
  auto t = load_ok(frame_text(0, {"1 2 3 4 5 6 1"}, "xu x yu y zu z type"));
  EXPECT_THAT(frame_positions(t), ElementsAre(Vec3{1, 3, 5}));
  EXPECT_TRUE(t.unwrapped);
}

// Scaled or not, wrapped or not, follows the columns taken, never the others the header holds.
struct ColumnCase {
  const char* name;
  std::string header, atom;
  Vec3 position;
  bool unwrapped;
};

class LammpsColumns : public ::testing::TestWithParam<ColumnCase> {};

TEST_P(LammpsColumns, PositionFromTheColumnsTaken) {
  const auto& c = GetParam();
  auto t = load_ok(frame_text(0, {c.atom}, c.header, "0 2\n0 4\n0 8\n"));
  ASSERT_EQ(t.n_frames(), 1u);
  EXPECT_THAT(frame_positions(t), ElementsAre(c.position));
  EXPECT_EQ(t.unwrapped, c.unwrapped);
}

INSTANTIATE_TEST_SUITE_P(
    Dumps, LammpsColumns,
    ::testing::Values(
        ColumnCase{"CartesianBeforeScaled", "type x y z xs ys zs", "1 0.5 1 2 0.25 0.25 0.25", {0.5, 1, 2}, false},
        ColumnCase{"ScaledFirst", "type xs ys zs x y z", "1 0.5 0.5 0.5 9 9 9", {1, 2, 4}, false},
        ColumnCase{"UnwrappedScaled", "type xsu ysu zsu", "1 1.5 -0.5 0.5", {3, -2, 4}, true},
        // x + ix·a + iy·b + iz·c: the image flags give the path of a wrapped coordinate
        ColumnCase{"ImageFlags", "id type x y z ix iy iz", "1 1 0.5 1 2 1 -2 3", {2.5, -7, 26}, true},
        ColumnCase{"ImageFlagsOfScaled", "id type xs ys zs ix iy iz", "1 1 0.5 0.5 0.5 -1 0 1", {-1, 2, 12}, true},
        // unwrapped columns already hold the crossings: the flags are not added again
        ColumnCase{"UnwrappedIgnoresFlags", "type xu yu zu ix iy iz", "1 5 6 7 1 1 1", {5, 6, 7}, true},
        ColumnCase{"AllColumnsAsLammpsWritesThem", "id type x y z xs ys zs xu yu zu ix iy iz",
                   "1 1 0.5 1 2 0.25 0.25 0.25 2.5 5 -6 1 1 -1", {2.5, 5, -6}, true},
        ColumnCase{"FlagsOnSomeAxesOnly", "type x y z ix", "1 0.5 1 2 1", {2.5, 1, 2}, false},
        ColumnCase{"NoTypeColumn", "id x y z q", "7 0.5 1 2 -0.8", {0.5, 1, 2}, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(LammpsDump, NoTypeColumnSelectsNoType) {
  auto t = load_ok(frame_text(0, {"1 0 0 0 0.4", "2 1 1 1 -0.4"}, "id x y z q"));
  const auto& infos = t.atoms;
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_FALSE(infos[0].type_id.has_value());
  EXPECT_EQ(infos[1].element, "X");
  auto d = load_dump_text(frame_text(0, {"1 0 0 0 0.4", "2 1 1 1 -0.4"}, "id element x y z q"));
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_FALSE(d->atoms[1].type_id.has_value());
  EXPECT_EQ(d->atoms[1].element, "1");
}

// A general triclinic box (dump_modify triclinic/general): edge vectors A, B, C and the origin,
// atoms in that frame. A is not along x here, so no bounds-and-tilts reading could give it.
TEST(LammpsDump, GeneralTriclinicBox) {
  const std::string text =
      "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n2\nITEM: BOX BOUNDS abc origin pp pp pp\n"
      "3 3 0 -1\n-2 2 0 0.5\n0 1 4 2\nITEM: ATOMS id type x y z xs ys zs\n"
      "1 1 0 0.5 2 0.5 0.5 0.5\n2 1 1 1 1 0 0 0\n";
  // Take x y z (first): as written. The scaled columns: origin + sx·A + sy·B + sz·C.
  auto t = load_ok(text);
  EXPECT_THAT(frame_positions(t), ElementsAre(Vec3{0, 0.5, 2}, Vec3{1, 1, 1}));
  EXPECT_THAT(t.cells.values, ElementsAre(3, 3, 0, -2, 2, 0, 0, 1, 4));
  std::string scaled = text;
  scaled.replace(scaled.find("x y z xs ys zs"), 14, "a b c xs ys zs");
  auto s = load_ok(scaled);
  EXPECT_THAT(frame_positions(s), ElementsAre(Vec3{-1 + 0.5, 0.5 + 3, 2 + 2}, Vec3{-1, 0.5, 2}));
  // Each box line needs its four numbers.
  std::string three = text;
  three.replace(three.find("0 1 4 2"), 7, "0 1 4");
  test::expect_failure(load_dump_text(three), "Invalid box bounds");
}

TEST(LammpsDump, TiltedBoxGeometry) {
  // LAMMPS writes the bounding box of the tilted cell: xlo_bound = xlo + min(0, xy, xz, xy + xz).
  const double xlo = 1, xhi = 11, ylo = -2, yhi = 6, zlo = 0, zhi = 9, xy = 2, xz = -3, yz = 1.5;
  const double xlo_b = xlo + std::min({0.0, xy, xz, xy + xz}), xhi_b = xhi + std::max({0.0, xy, xz, xy + xz});
  const double ylo_b = ylo + std::min(0.0, yz), yhi_b = yhi + std::max(0.0, yz);
  std::ostringstream box;
  box.precision(17);
  box << xlo_b << " " << xhi_b << " " << xy << "\n" << ylo_b << " " << yhi_b << " " << xz << "\n"
      << zlo << " " << zhi << " " << yz << "\n";
  auto t = load_ok(frame_text(0, {"1 1 0.5 0.5 0.5", "2 1 0 0 0"}, "id type xs ys zs", box.str()));
  BoxGeometry g = box_geometry({xlo_b, xhi_b, ylo_b, yhi_b, zlo, zhi, xy, xz, yz});
  const double lx = xhi - xlo, ly = yhi - ylo, lz = zhi - zlo;
  EXPECT_NEAR(g.cell[0][0], lx, 1e-12);
  EXPECT_NEAR(g.cell[1][0], xy, 1e-12);
  EXPECT_NEAR(g.cell[1][1], ly, 1e-12);
  EXPECT_NEAR(g.cell[2][0], xz, 1e-12);
  EXPECT_NEAR(g.cell[2][1], yz, 1e-12);
  EXPECT_NEAR(g.cell[2][2], lz, 1e-12);
  EXPECT_EQ(g.cell[0][1], 0.0);
  EXPECT_EQ(g.cell[0][2], 0.0);
  EXPECT_EQ(g.cell[1][2], 0.0);
  // Scaled (0.5, 0.5, 0.5) is the origin plus half of a + b + c.
  EXPECT_NEAR(t.positions(0, 0, 0), xlo + 0.5 * (lx + xy + xz), 1e-12);
  EXPECT_NEAR(t.positions(0, 0, 1), ylo + 0.5 * (ly + yz), 1e-12);
  EXPECT_NEAR(t.positions(0, 0, 2), zlo + 0.5 * lz, 1e-12);
  EXPECT_NEAR(t.positions(0, 1, 0), xlo, 1e-12);
  EXPECT_THAT(t.cells.values, ElementsAre(g.cell[0][0], 0.0, 0.0, xy, g.cell[1][1], 0.0, xz, yz, g.cell[2][2]));
}

// The cell a frame's box lines give, as the numbers of the tilt form (xlo, xhi, ylo, yhi, zlo,
// zhi, xy, xz, yz) would.
void expect_cell_of_bounds(const TrajData& d, const std::array<double, 9>& bounds) {
  Mat3 want = box_geometry(bounds).cell;
  EXPECT_THAT(d.cells.values, ElementsAre(want[0][0], want[0][1], want[0][2], want[1][0], want[1][1], want[1][2],
                                          want[2][0], want[2][1], want[2][2]));
}

TEST(LammpsDump, WordOnABoxLineCountsAsZero) {
  auto t = load_ok(frame_text(0, {"1 1 1 2 3"}, "id type x y z", "0.0 word 10.0\n0 5\n0 5\n"));
  expect_cell_of_bounds(t, {0.0, 0.0, 0.0, 5.0, 0.0, 5.0, 10.0, 0.0, 0.0});
}

TEST(LammpsDump, NumbersAfterTheThirdOnABoxLineAreIgnored) {
  auto t = load_ok(frame_text(0, {"1 1 1 2 3"}, "id type x y z", "0 10 1 99 98\n0 5\n0 5\n"));
  expect_cell_of_bounds(t, {0.0, 10.0, 0.0, 5.0, 0.0, 5.0, 1.0, 0.0, 0.0});
}

TEST(LammpsDump, NoTimestepIsNoFrame) {
  test::expect_failure(load_dump_text(""), "No frames found in LAMMPS dump");
  test::expect_failure(load_dump_text("ITEM: NUMBER OF ATOMS\n3\nsome text\n"), "No frames found in LAMMPS dump");
}

TEST(LammpsDump, TextBeforeAndBetweenFramesIsSkipped) {
  std::string text = "LAMMPS data\n\n  ITEM: UNITS\nlj\n" + frame_text(1, {"1 1 1 1 1"}, "id type x y z") +
                     "\n\nITEM: TIME\n0.5\n   ITEM: TIMESTEP  \n" +
                     frame_text(2, {"1 1 2 2 2"}, "id type x y z").substr(std::string("ITEM: TIMESTEP\n").size());
  auto t = load_ok(text);
  ASSERT_EQ(t.n_frames(), 2u);
  EXPECT_THAT(t.timesteps, ElementsAre(1u, 2u));
  EXPECT_THAT(frame_positions(t, 1), ElementsAre(Vec3{2, 2, 2}));
}

// LAMMPS writes atoms unsorted unless told `dump_modify sort id` (and always on several
// processes): with an id column atom i is the atom with the i-th smallest id in every frame.
TEST(LammpsDump, AtomsAreOrderedById) {
  auto t = load_ok(frame_text(0, {"30 1 3 0 0 C", "10 2 1 0 0 O", "20 1 2 0 0 C"}, "id type x y z element"));
  EXPECT_THAT(frame_positions(t), ElementsAre(Vec3{1, 0, 0}, Vec3{2, 0, 0}, Vec3{3, 0, 0}));
  const auto& infos = t.atoms;
  ASSERT_EQ(infos.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(infos[i].element, i == 0 ? "O" : "C");
    EXPECT_EQ(infos[i].type_id, i == 0 ? 2u : 1u);
    EXPECT_EQ(infos[i].index, i);
  }
}

TEST(LammpsDump, WithoutAnIdColumnAtomsStayInLineOrder) {
  auto t = load_ok(frame_text(0, {"1 3 0 0", "2 1 0 0", "1 2 0 0"}, "type x y z"));
  EXPECT_THAT(frame_positions(t), ElementsAre(Vec3{3, 0, 0}, Vec3{1, 0, 0}, Vec3{2, 0, 0}));
}

// Two frames of the same atoms, the second listed in another order: the same arrays as the sorted
// dump (before, atom i was a different atom in every frame).
TEST(LammpsArrays, UnsortedFramesGiveTheSortedArrays) {
  const std::string header = "id type x y z";
  std::string sorted = frame_text(0, {"1 1 0 0 0", "2 2 1 1 1", "3 1 2 2 2"}, header) +
                       frame_text(1, {"1 1 0.5 0 0", "2 2 1.5 1 1", "3 1 2.5 2 2"}, header);
  std::string shuffled = frame_text(0, {"2 2 1 1 1", "3 1 2 2 2", "1 1 0 0 0"}, header) +
                         frame_text(1, {"3 1 2.5 2 2", "1 1 0.5 0 0", "2 2 1.5 1 1"}, header);
  auto want = load_dump_text(sorted);
  ASSERT_TRUE(want.has_value());
  auto got = load_dump_text(shuffled);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->positions.values, want->positions.values);
  ASSERT_EQ(got->atoms.size(), 3u);
  EXPECT_EQ(got->atoms[1].type_id, 2u);
}

struct IdSetCase {
  const char* name;
  std::vector<std::string> first, later;  // atom lines "id type x y z"
  std::string message;
};

class LammpsIdSet : public ::testing::TestWithParam<IdSetCase> {};

// A frame whose ids are not the first frame's set cannot be matched atom by atom: it is refused,
// the message naming the frame and the smallest offending id.
TEST_P(LammpsIdSet, IsAnErrorNamingTheFrame) {
  const auto& c = GetParam();
  std::string text = frame_text(0, c.first, "id type x y z") + frame_text(7, c.later, "id type x y z");
  auto d = load_dump_text(text);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LammpsIdSet,
    ::testing::Values(
        IdSetCase{"UnknownId", {"1 1 0 0 0", "3 1 0 0 0"}, {"1 1 0 0 0", "2 1 0 0 0"},
                  "Frame 1 (timestep 7) has atom id 2, which the first frame does not have"},
        IdSetCase{"MissingIdBelowAnUnknownOne", {"1 1 0 0 0", "2 1 0 0 0", "3 1 0 0 0"}, {"1 1 0 0 0", "3 1 0 0 0", "9 1 0 0 0"},
                  "Frame 1 (timestep 7) has no atom with id 2, which the first frame has"},
        IdSetCase{"RepeatedId", {"1 1 0 0 0", "2 1 0 0 0"}, {"2 1 0 0 0", "2 1 0 0 0"},
                  "Frame 1 (timestep 7) has no atom with id 1, which the first frame has"},
        IdSetCase{"RepeatedIdWithExtraAtoms", {"1 1 0 0 0", "2 1 0 0 0"}, {"2 1 0 0 0", "1 1 0 0 0", "1 1 0 0 0"},
                  "Frame 1 (timestep 7) has atom id 1 more than once"},
        IdSetCase{"MoreAtoms", {"1 1 0 0 0"}, {"1 1 0 0 0", "2 1 0 0 0"},
                  "Frame 1 (timestep 7) has atom id 2, which the first frame does not have"},
        IdSetCase{"FewerAtoms", {"1 1 0 0 0", "2 1 0 0 0"}, {"2 1 0 0 0"},
                  "Frame 1 has 1 atoms, fewer than the 2 atoms of the first frame"},
        IdSetCase{"LargestId", {"1 1 0 0 0"}, {"1 1 0 0 0", "18446744073709551615 1 0 0 0"},
                  "Frame 1 (timestep 7) has atom id 18446744073709551615, which the first frame does not have"},
        IdSetCase{"RepeatInTheFirstFrame", {"1 1 0 0 0", "1 1 0 0 0"}, {"1 1 0 0 0", "2 1 0 0 0"},
                  "Frame 0 (timestep 0) has atom id 1 more than once"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(LammpsArrays, LaterFrameWithoutTheIdColumnIsAnError) {
  std::string text = frame_text(0, {"1 1 0 0 0"}, "id type x y z") + frame_text(3, {"1 0 0 0"}, "type x y z");
  const std::string message = "Frame 1 (timestep 3) has no id column, but the first frame has one";
  auto d = load_dump_text(text);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message, message);
}

TEST(LammpsDump, CrLfLineEnds) {
  std::string text = frame_text(5, {"1 1 1.5 2 3"}, "id type x y z");
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto t = load_ok(crlf);
  EXPECT_THAT(t.timesteps, ElementsAre(5u));
  EXPECT_THAT(frame_positions(t), ElementsAre(Vec3{1.5, 2, 3}));
}

using test::ErrorCase;

class LammpsDumpError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(LammpsDumpError, FailsWithItsMessage) {
  test::expect_failure(load_dump_text(GetParam().text), GetParam().message);
}

const std::string kGood = frame_text(0, {"1 1 0 0 0"}, "id type x y z");

INSTANTIATE_TEST_SUITE_P(
    Messages, LammpsDumpError,
    ::testing::Values(
        ErrorCase{"TimestepMissing", "ITEM: TIMESTEP\n", "cannot parse integer from empty string"},
        ErrorCase{"TimestepNegative", "ITEM: TIMESTEP\n-1\n", "invalid digit found in string"},
        ErrorCase{"TimestepLoneSign", "ITEM: TIMESTEP\n+\n", "invalid digit found in string"},
        ErrorCase{"TimestepTooLarge", "ITEM: TIMESTEP\n18446744073709551616\n", "number too large to fit in target type"},
        ErrorCase{"CountMissing", "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n", "cannot parse integer from empty string"},
        ErrorCase{"CountWord", frame_text(0, {}, "id type x y z", "0 1\n0 1\n0 1\n", "ten"), "invalid digit found in string"},
        ErrorCase{"CountTooLarge", frame_text(0, {}, "id type x y z", "0 1\n0 1\n0 1\n", "99999999999999999999"),
                  "number too large to fit in target type"},
        ErrorCase{"BoxLineOneNumber", frame_text(0, {}, "id type x y z", "0 1\n0\n0 1\n"), "Invalid box bounds"},
        ErrorCase{"BoxLineMissing", "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n1\nITEM: BOX BOUNDS pp pp pp\n0 1\n",
                  "Invalid box bounds"},
        ErrorCase{"MixedScaled", frame_text(0, {"1 0 0 0"}, "type xs y zs"),
                  "The coordinate columns xs, y and zs mix scaled and unscaled coordinates"},
        ErrorCase{"ImageFlagNotWhole", frame_text(0, {"1 0 0 0 1.5"}, "type x y z ix"),
                  "Atom line 1 of timestep 0: image flag '1.5' is not a whole number"},
        ErrorCase{"NoX", frame_text(0, {"1 1 0 0"}, "id type y z"), "No x col"},
        ErrorCase{"NoY", frame_text(0, {"1 1 0 0"}, "id type xs z"), "No y col"},
        ErrorCase{"NoZ", frame_text(0, {"1 1 0 0"}, "id type xu yu"), "No z col"},
        ErrorCase{"NamesAreCaseSensitive", frame_text(0, {"1 1 0 0 0"}, "id type X y z"), "No x col"},
        ErrorCase{"TypeNegative", frame_text(0, {"1 -1 0 0 0"}, "id type x y z"), "invalid digit found in string"},
        ErrorCase{"TypeTooLarge", frame_text(0, {"1 4294967296 0 0 0"}, "id type x y z"),
                  "number too large to fit in target type"},
        ErrorCase{"CoordinateWord", frame_text(0, {"1 1 0 zero 0"}, "id type x y z"), "error while parsing a float"},
        ErrorCase{"CoordinateTrailing", frame_text(0, {"1 1 0 1.5x 0"}, "id type x y z"), "error while parsing a float"},
        ErrorCase{"InvalidUtf8BetweenFrames", kGood + "caf\xC3 junk\n" + kGood, "stream did not contain valid UTF-8"},
        ErrorCase{"AtomsHeaderOneToken", frame_text(0, {"1 1 0 0 0"}, "").replace(
                      std::string("ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n1\nITEM: BOX BOUNDS pp pp pp\n0 10\n0 20\n0 30\n").size(),
                      std::string("ITEM: ATOMS \n").size(), "ITEM:\n"),
                  "Invalid ATOMS header line: 'ITEM:'"},
        ErrorCase{"AtomsHeaderMissing", "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n1\nITEM: BOX BOUNDS pp pp pp\n0 1\n0 1\n0 1\n",
                  "Invalid ATOMS header line: ''"},
        ErrorCase{"AtomLineShort", frame_text(3, {"1 1 0 0 0", "2 1 0 0"}, "id type x y z"),
                  "Atom line 2 of timestep 3 has 4 columns, the ATOMS header needs 5"},
        ErrorCase{"AtomLineMissingAtEnd", frame_text(0, {"1 1 0 0 0"}, "id type x y z", "0 1\n0 1\n0 1\n", "2"),
                  "Atom line 2 of timestep 0 has 0 columns, the ATOMS header needs 5"},
        ErrorCase{"BadTypeOnAShortLine", frame_text(0, {"1 x"}, "id type x y z"), "invalid digit found in string"},
        ErrorCase{"BadXOnAShortLine", frame_text(0, {"1 1 zero"}, "id type x y z"), "error while parsing a float"},
        ErrorCase{"ShortLineAfterGoodX", frame_text(0, {"1 1 0.5"}, "id type x y z"),
                  "Atom line 1 of timestep 0 has 3 columns, the ATOMS header needs 5"},
        ErrorCase{"ElementColumnShort", frame_text(0, {"1 1 0 0 0"}, "id type x y z element"),
                  "Atom line 1 of timestep 0 has 5 columns, the ATOMS header needs 6"},
        ErrorCase{"HugeAtomCount", frame_text(0, {}, "id type x y z", "0 1\n0 1\n0 1\n", "1000000000000000"),
                  "Atom line 1 of timestep 0 has 0 columns, the ATOMS header needs 5"},
        ErrorCase{"LargestAtomCount", frame_text(0, {}, "id type x y z", "0 1\n0 1\n0 1\n", "18446744073709551615"),
                  "Atom line 1 of timestep 0 has 0 columns, the ATOMS header needs 5"},
        ErrorCase{"ErrorInALaterFrameDiscardsAll", kGood + frame_text(1, {"1 x 0 0 0"}, "id type x y z"),
                  "invalid digit found in string"},
        // Of several bad lines in different frames the first in the file is reported, whichever
        // task met its own first.
        ErrorCase{"FirstOfTwoBadFramesWins",
                  kGood + frame_text(1, {"1 1 0 zero 0"}, "id type x y z") + frame_text(2, {"1 x 0 0 0"}, "id type x y z"),
                  "error while parsing a float"},
        ErrorCase{"BadLineBeforeInvalidUtf8", kGood + frame_text(1, {"1 x 0 0 0"}, "id type x y z") + "caf\xC3 junk\n" + kGood,
                  "invalid digit found in string"},
        ErrorCase{"InvalidUtf8InAnAtomLineBeforeABadLine",
                  kGood + frame_text(1, {"1 1 0 0 0 \xFF", "1 x 0 0 0"}, "id type x y z"), "stream did not contain valid UTF-8"},
        ErrorCase{"InvalidUtf8AfterTheLastFrame", kGood + "\xFF\n", "stream did not contain valid UTF-8"}),
    [](const auto& p) { return std::string(p.param.name); });

// An atom line that reads like the start of a frame belongs to its frame all the same: the count
// alone decides which lines are atom lines, and the next frame starts after them.
TEST(LammpsDump, AnAtomLineThatLooksLikeAFrameStartIsAnAtom) {
  const std::string header = "element q type x y z";
  std::string text = frame_text(0, {"Ar 0.0 1 1 1 1", "ITEM: TIMESTEP 2 2 2 2"}, header) +
                     frame_text(5, {"Ar 0.0 1 3 3 3", "Kr 0.0 2 4 4 4"}, header);
  auto d = load_dump_text(text);
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_EQ(d->n_frames(), 2u);
  EXPECT_THAT(d->timesteps, ElementsAre(0u, 5u));
  EXPECT_THAT(d->positions.values, ElementsAre(1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4));
  EXPECT_EQ(d->atoms.at(1).element, "ITEM:");
}

// The scan for frame starts reads the file in blocks of a megabyte: a start line that crosses a
// block's end, or whose leading white space does, is found all the same.
TEST(LammpsDump, FrameStartsAcrossScanBlocks) {
  const std::size_t kBlock = std::size_t{1} << 20;
  auto pad_to = [](std::string& text, std::size_t offset) {
    while (text.size() + 64 < offset) text += std::string(62, 'j') + "\n";
    text += std::string(offset - text.size() - 1, 'j') + "\n";
  };
  std::string text = frame_text(0, {"1 1 0 0 0"}, "id type x y z");
  pad_to(text, kBlock - 5);  // "ITEM: TIMESTEP" from 5 bytes before the block's end
  text += frame_text(1, {"1 1 1 1 1"}, "id type x y z");
  pad_to(text, 2 * kBlock - 3);
  text += "      " + frame_text(2, {"1 1 2 2 2"}, "id type x y z");  // its spaces cross the end
  pad_to(text, 3 * kBlock);
  text += frame_text(3, {"1 1 3 3 3"}, "id type x y z");  // at a block's very start
  auto d = load_dump_text(text);
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_THAT(d->positions.values, ElementsAre(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3));
}

// Frames are tasks on the pool: any worker count gives the same arrays, bit for bit.
TEST(LammpsArrays, WorkerCountDoesNotChangeTheResult) {
  for (const char* name : {"lj_custom.dump", "lj_tilted.dump"}) {
    auto source = open_text_source(traj_dir() + name);
    ASSERT_TRUE(source.has_value());
    auto one = build_pool(1), four = build_pool(4);
    ASSERT_TRUE(one && four);
    auto a = load_dump(*one, *source);
    auto b = load_dump(*four, *source);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->positions.values, b->positions.values) << name;
    EXPECT_EQ(a->cells.values, b->cells.values) << name;
  }
}

// A first frame of several megabytes is split across the pool, its atoms placed by id where the ids
// are 1 … N, else read line by line and sorted. One worker and four give the same arrays,
// descriptions and errors, whatever the ids, and every atom is where its id puts it.
struct BigFrameCase {
  const char* name;
  const char* header;
  std::uint64_t first_id;  // ids first_id … first_id + N − 1, shuffled; 0: no id column
  std::size_t repeat_at;   // this line repeats the id of the line before (0: none)
  std::size_t bad_at;      // this line holds a coordinate that is not a number (0: none)
  bool later_frame = false;  // a small frame without ids follows
  bool in_order = false;     // the ids ascend, not shuffled
  bool again = false;        // the same atoms follow in a second frame, their lines reversed
};

class LammpsBigFrame : public ::testing::TestWithParam<BigFrameCase> {};

TEST_P(LammpsBigFrame, SplitAcrossThePoolAsReadLineByLine) {
  const BigFrameCase& c = GetParam();
  const std::size_t n = 200000;
  std::vector<std::uint64_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = c.first_id + i;
  test::Lcg rng{2026};
  for (std::size_t i = n - 1; i > 0 && !c.in_order; --i)
    std::swap(ids[i], ids[static_cast<std::size_t>(rng.uniform() * static_cast<double>(i + 1))]);
  std::string text = "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n" + std::to_string(n) +
                     "\nITEM: BOX BOUNDS pp pp pp\n0 40\n0 40\n0 40\nITEM: ATOMS " + c.header + "\n";
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t id = c.repeat_at == i && i > 0 ? ids[i - 1] : ids[i];
    if (c.first_id != 0) text += std::to_string(id) + " ";
    text += std::to_string(1 + id % 3) + (std::string(c.header).find("element") != std::string::npos ? (id % 2 ? " Ar" : " Kr") : "");
    text += fmt::format(" {:.6f} {} {:.6f}\n", 0.001 * static_cast<double>(id % 40000), c.bad_at == i && i > 0 ? "x" : "1.5",
                        0.5 * static_cast<double>(i % 80));
  }
  ASSERT_GT(text.size(), std::size_t{9} << 19);  // big enough to be split
  if (c.later_frame) text += "\n" + frame_text(10, {"1 2 2 2"}, "type x y z");
  const bool with_elements = std::string(c.header).find("element") != std::string::npos;
  auto later_x = [](std::uint64_t id) { return std::stod(fmt::format("{:.6f}", 0.002 * static_cast<double>(id % 30000))); };
  if (c.again) {
    text += "ITEM: TIMESTEP\n10\nITEM: NUMBER OF ATOMS\n" + std::to_string(n) +
            "\nITEM: BOX BOUNDS pp pp pp\n0 40\n0 40\n0 40\nITEM: ATOMS " + c.header + "\n";
    for (std::size_t i = n; i-- > 0;) {
      text += std::to_string(ids[i]) + " " + std::to_string(1 + ids[i] % 3) + (with_elements ? (ids[i] % 2 ? " Ar" : " Kr") : "");
      text += fmt::format(" {:.6f} 2.5 {:.2f}\n", later_x(ids[i]), 0.25 * static_cast<double>(i % 80));
    }
  }
  auto one = build_pool(1), four = build_pool(4);
  ASSERT_TRUE(one && four);
  const TextSource source = text_source_from_text(text);
  auto a = load_dump(*one, source);
  auto b = load_dump(*four, source);
  ASSERT_EQ(a.has_value(), b.has_value());
  if (!a) {
    EXPECT_EQ(a.error().message, b.error().message);
    EXPECT_FALSE(a.error().message.empty());
    return;
  }
  EXPECT_EQ(a->positions.values, b->positions.values);
  EXPECT_EQ(a->cells.values, b->cells.values);
  ASSERT_EQ(a->atoms.size(), b->atoms.size());
  for (std::size_t i = 0; i < a->atoms.size(); ++i) {
    ASSERT_EQ(a->atoms[i].element, b->atoms[i].element) << i;
    ASSERT_EQ(a->atoms[i].type_id, b->atoms[i].type_id) << i;
  }
  // The kinds are numbered the same way whatever the pool.
  EXPECT_EQ(a->atoms.kinds, b->atoms.kinds);
  EXPECT_EQ(a->atoms.kind_of, b->atoms.kind_of);
  EXPECT_EQ(a->timesteps, b->timesteps);
  // Slot s holds the atom with the s-th smallest id (the s-th line without ids), as the text says.
  ASSERT_EQ(a->atoms.size(), n);
  std::vector<std::size_t> line_of(n);
  for (std::size_t i = 0; i < n; ++i) line_of[c.first_id != 0 ? ids[i] - c.first_id : i] = i;
  ASSERT_EQ(a->n_frames(), c.again ? 2u : 1u);
  for (std::size_t slot = 0; slot < n; ++slot) {
    const std::size_t line = line_of[slot];
    const std::uint64_t id = c.first_id != 0 ? c.first_id + slot : ids[line];
    const std::string type = std::to_string(1 + id % 3);
    ASSERT_EQ(a->atoms[slot].type_id, 1 + id % 3) << slot;
    ASSERT_EQ(a->atoms[slot].element, with_elements ? (id % 2 ? "Ar" : "Kr") : type) << slot;
    ASSERT_EQ(a->atoms[slot].res_name, "UNK") << slot;
    ASSERT_EQ(a->atoms[slot].index, slot);
    ASSERT_EQ(a->positions(0, slot, 0), std::stod(fmt::format("{:.6f}", 0.001 * static_cast<double>(id % 40000)))) << slot;
    ASSERT_EQ(a->positions(0, slot, 2), 0.5 * static_cast<double>(line % 80)) << slot;
    if (c.again) {  // matched by id, not by line
      ASSERT_EQ(a->positions(1, slot, 0), later_x(id)) << slot;
      ASSERT_EQ(a->positions(1, slot, 2), 0.25 * static_cast<double>(line % 80)) << slot;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ids, LammpsBigFrame,
    ::testing::Values(BigFrameCase{"OneToN", "id type x y z", 1, 0, 0},
                      BigFrameCase{"OneToNWithElements", "id type element x y z", 1, 0, 0},
                      BigFrameCase{"OtherRange", "id type x y z", 1000, 0, 0},
                      BigFrameCase{"OtherRangeInOrder", "id type x y z", 1000, 0, 0, false, true},
                      BigFrameCase{"OneToNInOrder", "id type element x y z", 1, 0, 0, false, true},
                      BigFrameCase{"OneToNTwice", "id type x y z", 1, 0, 0, false, false, true},
                      BigFrameCase{"OtherRangeTwice", "id type x y z", 1000, 0, 0, false, false, true},
                      BigFrameCase{"OtherRangeInOrderTwice", "id type element x y z", 1000, 0, 0, false, true, true},
                      BigFrameCase{"NoIds", "type x y z", 0, 0, 0},
                      BigFrameCase{"NoIdsThenFewerAtoms", "type x y z", 0, 0, 0, true},
                      BigFrameCase{"RepeatedId", "id type x y z", 1, 77777, 0},
                      BigFrameCase{"BadLineDeepInside", "id type x y z", 1, 0, 99999},
                      BigFrameCase{"LaterFrameWithoutIds", "id type x y z", 1, 0, 0, true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(LammpsArrays, EmptyTrajectoryIsAnError) {
  auto d = load_dump_text("no frames here\n");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message, "No frames found in LAMMPS dump");
}

TEST(LammpsArrays, LaterFrameWithFewerAtomsIsAnError) {
  std::string text = frame_text(0, {"1 1 0 0 0", "2 1 1 1 1"}, "id type x y z") + frame_text(1, {"1 1 0 0 0"}, "id type x y z");
  test::expect_failure(load_dump_text(text), "Frame 1 has 1 atoms, fewer than the 2 atoms of the first frame");
}

TEST(LammpsArrays, LaterFrameWithMoreAtomsGivesItsFirstN) {
  // Without ids (with them, the extra atom is an id the first frame lacks).
  std::string text = frame_text(0, {"1 0 0 0"}, "type x y z") +
                     frame_text(1, {"1 5 6 7", "1 8 8 8"}, "type x y z", "0 2\n0 3\n0 4\n");
  auto a = load_dump_text(text);
  ASSERT_TRUE(a.has_value()) << a.error().message;
  EXPECT_EQ(a->positions.dim0, 2u);
  EXPECT_EQ(a->positions.dim1, 1u);
  EXPECT_THAT(a->positions.values, ElementsAre(0, 0, 0, 5, 6, 7));
  EXPECT_THAT(a->cells.values, ElementsAre(10, 0, 0, 0, 20, 0, 0, 0, 30, 2, 0, 0, 0, 3, 0, 0, 0, 4));
}

// ---- the dumps LAMMPS wrote (tests/data/traj/make_fixtures.sh) ----

void expect_matches_reference(const TrajData& d, const std::string& name, double tol) {
  test::TrajReference ref = test::read_traj_reference(name);
  ASSERT_EQ(d.n_frames(), ref.frames) << name;
  ASSERT_EQ(d.n_atoms(), ref.atoms) << name;
  ASSERT_EQ(ref.rows.size(), ref.frames);
  std::size_t n = d.n_atoms();
  for (std::size_t f = 0; f < ref.frames; ++f) {
    std::size_t which[3] = {0, 1, n - 1};
    for (int k = 0; k < 3; ++k)
      for (int a = 0; a < 3; ++a)
        EXPECT_NEAR(d.positions(f, which[k], a), ref.rows[f][6 + 3 * k + a], tol) << name << " frame " << f;
    // Lengths and angles of our cell rows against MDAnalysis's box dimensions.
    Mat3 h = mat3_at(d.cells, f);
    double len[3], ang[3];
    for (int r = 0; r < 3; ++r) len[r] = norm(h[r]);
    ang[0] = std::acos(dot(h[1], h[2]) / (len[1] * len[2])) * 180 / M_PI;
    ang[1] = std::acos(dot(h[0], h[2]) / (len[0] * len[2])) * 180 / M_PI;
    ang[2] = std::acos(dot(h[0], h[1]) / (len[0] * len[1])) * 180 / M_PI;
    for (int r = 0; r < 3; ++r) {
      EXPECT_NEAR(len[r], ref.rows[f][r], 1e-4) << name;
      EXPECT_NEAR(ang[r], ref.rows[f][3 + r], 1e-3) << name;
    }
  }
}

class LammpsFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(LammpsFixture, ReadsLikeMDAnalysis) {
  std::string path = traj_dir() + GetParam();
  auto d = load_dump_file(path);
  ASSERT_TRUE(d.has_value()) << d.error().message;
  // MDAnalysis keeps positions in single precision: compare to its float32 rounding.
  expect_matches_reference(*d, GetParam(), 1e-5);
  EXPECT_EQ(d->n_atoms(), 500u);
  for (std::size_t i = 0; i < d->atoms.size(); ++i) {
    EXPECT_EQ(d->atoms[i].index, i);
    EXPECT_TRUE(d->atoms[i].type_id == 1u || d->atoms[i].type_id == 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(RealDumps, LammpsFixture, ::testing::Values("lj_atom.dump", "lj_custom.dump", "lj_tilted.dump"),
                         [](const auto& p) {
                           std::string s = p.param;
                           return s.substr(0, s.find('.'));
                         });

TEST(LammpsFixtureDetails, CustomDumpElementsFollowTypes) {
  auto t = load_dump_file(traj_dir() + "lj_custom.dump");
  ASSERT_TRUE(t.has_value()) << t.error().message;
  EXPECT_EQ(t->n_frames(), 9u);
  std::size_t kr = 0;
  for (const AtomView& a : t->atoms) {
    EXPECT_EQ(a.element, a.type_id == 1u ? "Ar" : "Kr");
    kr += a.type_id == 2u;
  }
  EXPECT_GT(kr, 50u);  // about a fifth of 500 atoms are type 2
  ASSERT_EQ(t->timesteps.size(), 9u);
  EXPECT_EQ(t->timesteps[1], 50u);
}

TEST(LammpsFixtureDetails, TiltedDumpHasTilts) {
  auto t = load_dump_file(traj_dir() + "lj_tilted.dump");
  ASSERT_TRUE(t.has_value()) << t.error().message;
  EXPECT_DOUBLE_EQ(t->cells(0, 1, 0), 0.8);   // xy
  EXPECT_DOUBLE_EQ(t->cells(0, 2, 0), 0.5);   // xz
  EXPECT_DOUBLE_EQ(t->cells(0, 2, 1), -0.4);  // yz
}

}  // namespace
}  // namespace hlcy::lammps

namespace hlcy::lammps {
namespace {

// A count far beyond what the file holds reserves no more than the file allows and ends at the
// first missing atom line, from a file as from text.
TEST(LammpsDumpFile, HugeAtomCountInAFileEndsAtTheMissingLine) {
  std::string path = ::testing::TempDir() + std::to_string(::getpid()) + "_huge_count.dump";
  std::ofstream(path) << frame_text(0, {"1 1 0 0 0"}, "id type x y z", "0 1\n0 1\n0 1\n", "1000000000000000");
  auto t = load_dump_file(path);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message, "Atom line 2 of timestep 0 has 0 columns, the ATOMS header needs 5");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace hlcy::lammps
