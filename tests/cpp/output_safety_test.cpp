// Failures injected at the write: every file the system writes (MOL2 from the build command, MOL
// and MOL2 text, the RDF and MSD result files) is either whole or the error is the operating
// system's own text, and a failed write never removes what it did not create.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "core/cli/analyze.hpp"
#include "core/cli/build.hpp"
#include "parsers/mol.hpp"
#include "parsers/mol2.hpp"
#include "platform/out.hpp"
#include "platform/textfile.hpp"

namespace hlcy {
namespace {

namespace fs = std::filesystem;

const std::string kNoSpace = "No space left on device (os error 28)";
const std::string kTooLarge = "File too large (os error 27)";

// A scratch directory per test process (ctest runs the cases in parallel).
fs::path scratch_dir(const std::string& name) {
  fs::path dir = fs::path(::testing::TempDir()) / ("hlcy_out_" + std::to_string(::getpid()) + "_" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A link named like a result file that leads to the full device: every write to it fails.
fs::path full_device_link(const fs::path& dir, const std::string& name) {
  fs::path link = dir / name;
  fs::create_symlink("/dev/full", link);
  return link;
}

// Standard output of `f`, flushed, as text.
template <class F>
std::string capture_stdout(F&& f) {
  out_flush();
  std::fflush(stdout);
  std::FILE* tmp = std::tmpfile();
  int saved = ::dup(1);
  ::dup2(::fileno(tmp), 1);
  f();
  out_flush();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::string text;
  std::rewind(tmp);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, tmp)) > 0;) text.append(buf, n);
  std::fclose(tmp);
  return text;
}

// Files may grow to `bytes` only while the guard lives; a write past that fails with EFBIG
// (SIGXFSZ is ignored, so the write returns the error instead of ending the process).
struct FileSizeLimit {
  rlimit old{};
  void (*old_handler)(int) = nullptr;
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old);
    old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
  }
};

MoleculeTemplate some_atoms(std::size_t n) {
  MoleculeTemplate t;
  for (std::size_t k = 0; k < n; ++k) {
    Atom a;
    a.id = k;
    a.element = k % 3 == 0 ? "O" : "H";
    a.position = {0.1 * static_cast<double>(k), 0.0, 0.0};
    t.atoms.push_back(a);
  }
  for (std::size_t k = 1; k < n; ++k) t.bonds.push_back({k - 1, k, 1.0});
  return t;
}

TEST(WriteTextFile, FullDeviceGivesTheOsErrorAndKeepsTheLink) {
  fs::path dir = scratch_dir("full");
  fs::path link = full_device_link(dir, "out.mol");
  auto r = write_text_file(link, expect_ok(mol::write_mol(some_atoms(4), "x")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kNoSpace);
  // Neither the link nor what it leads to is removed.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_TRUE(fs::is_character_file(fs::status("/dev/full")));
  fs::remove_all(dir);
}

TEST(WriteTextFile, FileSizeLimitRemovesThePartWrittenFile) {
  fs::path dir = scratch_dir("fsize");
  fs::path path = dir / "big.mol2";
  System s;
  s.atoms = some_atoms(2000).atoms;
  s.cell = {{{20, 0, 0}, {0, 20, 0}, {0, 0, 20}}};
  std::string text = mol2::write_mol2_full(s, true);
  ASSERT_GT(text.size(), 8192u);
  Result<void> r;
  {
    FileSizeLimit limit(4096);
    r = write_text_file(path, text);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kTooLarge);
  EXPECT_FALSE(fs::exists(path));  // no part-written file that would pass for a whole one
  // The same text goes through whole without the limit.
  ASSERT_TRUE(write_text_file(path, text));
  EXPECT_EQ(fs::file_size(path), text.size());
  fs::remove_all(dir);
}

struct BadPath {
  const char* label;
  std::string relative;  // under the scratch directory
  std::string message;
};

class WriteTextFileBadPath : public ::testing::TestWithParam<BadPath> {};

TEST_P(WriteTextFileBadPath, ReportsTheOsErrorAndWritesNothing) {
  fs::path dir = scratch_dir(GetParam().label);
  std::ofstream(dir / "plain") << "keep";
  fs::create_directory(dir / "sub");
  auto r = write_text_file(dir / GetParam().relative, "text\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, GetParam().message);
  EXPECT_TRUE(fs::is_directory(dir / "sub"));
  EXPECT_EQ(*read_text_file(dir / "plain"), "keep");
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteTextFileBadPath,
    ::testing::Values(BadPath{"Directory", "sub", "Is a directory (os error 21)"},
                      BadPath{"UnderAFile", "plain/out.mol2", "Not a directory (os error 20)"},
                      BadPath{"MissingDirectory", "none/out.mol2", "No such file or directory (os error 2)"},
                      BadPath{"EmptyName", "sub/", "Is a directory (os error 21)"}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(BuildCommand, FullDeviceAtTheOutputGivesTheOsErrorWithoutSavedTo) {
  fs::path dir = scratch_dir("build");
  std::ofstream(dir / "r.yaml") << "system: {density: 1.0}\ncomponents:\n  - {name: w, role: molecule, input: {smiles: O}, count: 2}\n";
  fs::path link = full_device_link(dir, "out.mol2");
  std::vector<std::string> argv = {"hlcy-build", "-r", (dir / "r.yaml").string(), "-o", link.string()};
  build::Outcome o;
  std::string out = capture_stdout([&] { o = build::run_build_cli_core(argv); });
  EXPECT_FALSE(o.exit_status);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().message, kNoSpace);
  EXPECT_EQ(out.find("Saved to"), std::string::npos) << out;
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  fs::remove_all(dir);
}

struct AnalyzeCase {
  const char* label;
  std::vector<std::string> args;  // before "-o PATH"
};

class AnalyzeOutput : public ::testing::TestWithParam<AnalyzeCase> {};

std::string traj(const std::string& name) { return std::string(HLCY_TEST_DATA) + "/traj/" + name; }

TEST_P(AnalyzeOutput, FullDeviceGivesTheOsErrorWithoutSavedTo) {
  fs::path dir = scratch_dir(std::string("full_") + GetParam().label);
  fs::path link = full_device_link(dir, "out.dat");
  std::vector<std::string> args = GetParam().args;
  args.push_back("-o");
  args.push_back(link.string());
  Result<void> r;
  std::string out = capture_stdout([&] { r = analyze::run_analyze_cli(args); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kNoSpace);
  EXPECT_EQ(out.find("Saved to"), std::string::npos) << out;
  fs::remove_all(dir);
}

TEST_P(AnalyzeOutput, FileSizeLimitGivesTheOsErrorWithoutSavedTo) {
  fs::path dir = scratch_dir(std::string("fsize_") + GetParam().label);
  std::vector<std::string> args = GetParam().args;
  args.push_back("-o");
  args.push_back((dir / "out.dat").string());
  Result<void> r;
  std::string out;
  {
    FileSizeLimit limit(64);  // the header fits, the lines after it do not
    out = capture_stdout([&] { r = analyze::run_analyze_cli(args); });
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kTooLarge);
  EXPECT_EQ(out.find("Saved to"), std::string::npos) << out;
  fs::remove_all(dir);
}

struct EarlyFailure {
  const char* label;
  std::vector<std::string> args;  // before "-o PATH"
  std::string message;
};

class AnalyzeFailsBeforeTheWrite : public ::testing::TestWithParam<EarlyFailure> {};

TEST_P(AnalyzeFailsBeforeTheWrite, CreatesNoFile) {
  fs::path dir = scratch_dir(std::string("early_") + GetParam().label);
  fs::path out_path = dir / "out.dat";
  std::vector<std::string> args = GetParam().args;
  args.push_back("-o");
  args.push_back(out_path.string());
  Result<void> r;
  capture_stdout([&] { r = analyze::run_analyze_cli(args); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, GetParam().message);
  EXPECT_FALSE(fs::exists(out_path));
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnalyzeFailsBeforeTheWrite,
    ::testing::Values(
        EarlyFailure{"MissingTrajectory", {"hlcy-analyze", "msd", "/nonexistent.gro", "-q", "O"},
                     "No such file or directory (os error 2)"},
        EarlyFailure{"BadQuery", {"hlcy-analyze", "rdf", traj("water.gro"), "-q", "type"}, "Missing type ID"},
        EarlyFailure{"TooLongRange", {"hlcy-analyze", "msd", traj("water.gro"), "-q", "index 0 to 999999999"},
                     "Index range of 1000000000 indices is too long (at most 100000000)"},
        EarlyFailure{"IndexOutOfBounds", {"hlcy-analyze", "msd", traj("lj_atom.dump"), "-q", "index 500"},
                     "Index 500 is out of bounds for system with 500 atoms"},
        EarlyFailure{"RmaxZero", {"hlcy-analyze", "rdf", traj("lj_atom.dump"), "-q", "type 1", "--rmax", "0"},
                     "r_max must be positive, got 0"}),
    [](const auto& p) { return std::string(p.param.label); });

INSTANTIATE_TEST_SUITE_P(
    Cases, AnalyzeOutput,
    ::testing::Values(AnalyzeCase{"Rdf", {"hlcy-analyze", "rdf", traj("water_traj.gro"), "-q", "element O with element H"}},
                      AnalyzeCase{"Msd", {"hlcy-analyze", "msd", traj("lj_custom.dump"), "-q", "type 1"}}),
    [](const auto& p) { return std::string(p.param.label); });

}  // namespace
}  // namespace hlcy
