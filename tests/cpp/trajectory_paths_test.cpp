// Dumps that hold the atoms' true paths, and dumps at uneven steps, as LAMMPS wrote them
// (tests/data/traj/make_fixtures.sh paths):
//
// - lj_paths.dump: a hot LJ gas dumped sparsely with every coordinate column LAMMPS writes,
//   "id type x y z xs ys zs xu yu zu ix iy iz"; atoms move up to 1.36 boxes between dumps (a
//   quarter of the steps are over half a box), so a frame-to-frame unwrap folds them back.
//   Renaming header columns gives the same frames read from each kind of column.
// - lj_uneven.dump: the same run at steps 0 10 20 30 100 200 300 1000 2000 3000.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>  // getpid: test cases run as parallel processes

#include <gtest/gtest.h>

#include "cli/analyze.hpp"
#include "core/msd.hpp"
#include "core/selection.hpp"
#include "tests/cpp/support.hpp"

namespace hlcy {
namespace {

std::string traj(const std::string& name) { return std::string(HLCY_TEST_DATA) + "/traj/" + name; }

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr const char* kHeader = "ITEM: ATOMS id type x y z xs ys zs xu yu zu ix iy iz";

// lj_paths.dump with its ATOMS header replaced in every frame, written to a file of its own.
std::string variant_file(const std::string& name, const std::string& header) {
  std::string text = read_text(traj("lj_paths.dump"));
  const std::string from = kHeader;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + header.size()))
    text.replace(at, from.size(), header);
  std::string path = ::testing::TempDir() + "hlcy_paths_" + std::to_string(::getpid()) + "_" + name + ".dump";
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TrajData load(const std::string& path) {
  auto d = analyze::load_trajectory(path);
  EXPECT_TRUE(d.has_value()) << path << ": " << d.error().message;
  return d ? std::move(*d) : TrajData{};
}

// LAMMPS's own unwrapped columns, the reference path.
const TrajData& unwrapped_reference() {
  static const TrajData d = load(variant_file("xu", "ITEM: ATOMS id type a b c as bs cs xu yu zu jx jy jz"));
  return d;
}

struct PathCase {
  const char* name;
  const char* header;
  bool path;  // the positions are the atoms' paths
};

class DumpPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(DumpPaths, PositionsFromTheColumnsTaken) {
  const PathCase& c = GetParam();
  const TrajData d = load(c.header[0] ? variant_file(c.name, c.header) : traj("lj_paths.dump"));
  const TrajData& ref = unwrapped_reference();
  ASSERT_TRUE(ref.unwrapped);
  ASSERT_EQ(d.n_frames(), 11u);
  ASSERT_EQ(d.n_atoms(), 32u);
  EXPECT_EQ(d.unwrapped, c.path);
  EXPECT_EQ(d.cells.values, ref.cells.values);
  const double box = ref.cells(0, 0, 0);
  std::size_t off_path = 0;
  for (std::size_t k = 0; k < d.positions.values.size(); ++k) {
    const double diff = d.positions.values[k] - ref.positions.values[k];
    if (c.path) {
      // The file's columns carry 10 digits: the paths agree to their rounding.
      ASSERT_NEAR(diff, 0.0, 1e-8) << k;
    } else {
      // A wrapped coordinate: a whole number of boxes away from its path.
      ASSERT_NEAR(diff / box, std::round(diff / box), 1e-8) << k;
      off_path += std::round(diff / box) != 0.0;
    }
  }
  if (!c.path) {
    EXPECT_GT(off_path, 100u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    LammpsColumns, DumpPaths,
    ::testing::Values(PathCase{"AsWritten", "", true},  // x y z plus ix iy iz
                      PathCase{"ScaledWithFlags", "ITEM: ATOMS id type a b c xs ys zs xu yu zu ix iy iz", true},
                      PathCase{"Unwrapped", "ITEM: ATOMS id type a b c as bs cs xu yu zu ix iy iz", true},
                      PathCase{"WrappedOnly", "ITEM: ATOMS id type x y z xs ys zs xu yu zu jx jy jz", false},
                      PathCase{"ScaledOnly", "ITEM: ATOMS id type a b c xs ys zs au bu cu jx jy jz", false}),
    [](const auto& p) { return std::string(p.param.name); });

std::vector<double> msd_column(const std::string& path) {
  std::vector<double> values;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  for (double t, m; in >> t >> m;) values.push_back(m);
  return values;
}

Result<void> run_msd(const std::string& input, const std::string& output) {
  Result<void> r;
  test::capture_stdout([&] { r = analyze::run_analyze_cli({"hlcy-analyze", "msd", input, "-q", "type 1", "-o", output}); });
  return r;
}

// The command's MSD of a dump with image flags is that of LAMMPS's unwrapped path; unwrapping it
// again frame to frame would fold back every step of more than half a box.
TEST(DumpPaths, MsdFollowsThePathTheFileHolds) {
  const TrajData& ref = unwrapped_reference();
  auto sel = SelectionEngine(ref.atoms).select("type 1");
  ASSERT_TRUE(sel.has_value());
  auto want = msd::compute_msd_core(global_pool(), ref.positions, ref.cells, *sel, 0, 1.0, msd::MsdMethod::automatic,
                                    msd::Coordinates::unwrapped);
  ASSERT_TRUE(want.has_value());
  const std::string out = ::testing::TempDir() + "hlcy_paths_" + std::to_string(::getpid()) + ".dat";
  ASSERT_TRUE(run_msd(traj("lj_paths.dump"), out).has_value());
  std::vector<double> got = msd_column(out);
  ASSERT_EQ(got.size(), want->msd.size());
  for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want->msd[k], 5e-5 + 1e-9 * want->msd[k]) << k;

  // Wrapped columns alone: the frame-to-frame unwrap, which cannot tell the long steps.
  ASSERT_TRUE(run_msd(variant_file("wrapped", "ITEM: ATOMS id type x y z as bs cs au bu cu jx jy jz"), out).has_value());
  std::vector<double> wrapped = msd_column(out);
  ASSERT_EQ(wrapped.size(), got.size());
  // Here every lag comes out at less than half its true value (72.4 against 157.5 Å² at the last).
  for (std::size_t k = 1; k < got.size(); ++k) EXPECT_LT(wrapped[k], 0.5 * got[k]) << k;
  std::remove(out.c_str());
}

TEST(DumpPaths, UnevenTimestepsRefuseTheMsdNotTheRdf) {
  const std::string out = ::testing::TempDir() + "hlcy_uneven_" + std::to_string(::getpid()) + ".dat";
  auto r = run_msd(traj("lj_uneven.dump"), out);
  test::expect_failure(r, "MSD needs evenly spaced frames, but the timesteps are not: 0 to 10 is a step of 10, 30 to 100 one of 70");
  EXPECT_FALSE(std::ifstream(out).good());
  Result<void> rdf;
  test::capture_stdout([&] {
    rdf = analyze::run_analyze_cli({"hlcy-analyze", "rdf", traj("lj_uneven.dump"), "-q", "type 1 with type 2", "--rmax", "2"});
  });
  EXPECT_TRUE(rdf.has_value()) << rdf.error().message;
  EXPECT_EQ(load(traj("lj_uneven.dump")).timesteps, (std::vector<std::uint64_t>{0, 10, 20, 30, 100, 200, 300, 1000, 2000, 3000}));
}

}  // namespace
}  // namespace hlcy
