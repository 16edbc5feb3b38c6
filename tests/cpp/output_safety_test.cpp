// Failures injected at the write: every file the system writes (MOL2 from the build command, MOL
// and MOL2 text, the RDF and MSD result files) is either whole or the error is the operating
// system's own text, and a failed write leaves an earlier file at the path byte for byte as it was.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/cli/analyze.hpp"
#include "core/cli/build.hpp"
#include "parsers/mol.hpp"
#include "parsers/mol2.hpp"
#include "platform/out.hpp"
#include "platform/textfile.hpp"
#include "tests/cpp/support.hpp"

namespace hlcy {
namespace {

namespace fs = std::filesystem;
using test::capture_stdout;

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

// The names in a directory, sorted: a writer must leave no temporary file behind.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::string traj(const std::string& name) { return std::string(HLCY_TEST_DATA) + "/traj/" + name; }

// Every way the system writes a file, each writing more than a few hundred bytes. `recipe` is a
// build recipe made before any limit is set.
struct Writer {
  const char* label;
  std::function<Result<void>(const fs::path& target, const fs::path& recipe)> write;
};

Result<void> quietly(const std::function<Result<void>()>& f) {
  Result<void> r;
  capture_stdout([&] { r = f(); });
  return r;
}

const std::vector<Writer>& writers() {
  static const std::vector<Writer> all = {
      {"Mol",
       [](const fs::path& p, const fs::path&) { return write_text_file(p, expect_ok(mol::write_mol(some_atoms(40), "x"))); }},
      {"Mol2",
       [](const fs::path& p, const fs::path&) {
         System s;
         s.atoms = some_atoms(40).atoms;
         s.cell = {{{20, 0, 0}, {0, 20, 0}, {0, 0, 20}}};
         return write_text_file(p, mol2::write_mol2_full(s, true));
       }},
      {"BuildCommand",
       [](const fs::path& p, const fs::path& recipe) {
         std::vector<std::string> argv = {"hlcy-build", "-r", recipe.string(), "-o", p.string()};
         return quietly([&] { return build::run_build_cli_core(argv).result; });
       }},
      {"AnalyzeRdf",
       [](const fs::path& p, const fs::path&) {
         std::vector<std::string> argv = {"hlcy-analyze", "rdf", traj("water_traj.gro"), "-q", "element O with element H",
                                          "-o", p.string()};
         return quietly([&] { return analyze::run_analyze_cli(argv); });
       }},
      {"AnalyzeMsd",
       [](const fs::path& p, const fs::path&) {
         std::vector<std::string> argv = {"hlcy-analyze", "msd", traj("lj_custom.dump"), "-q", "type 1", "-o", p.string()};
         return quietly([&] { return analyze::run_analyze_cli(argv); });
       }},
  };
  return all;
}

class EveryWriter : public ::testing::TestWithParam<Writer> {
 protected:
  // A scratch directory holding "out/" with the user's earlier result in it.
  fs::path dir, out_dir, target, recipe;
  const std::string old_text = "the user's earlier result\n";

  void SetUp() override {
    dir = scratch_dir(std::string("writer_") + GetParam().label);
    out_dir = dir / "out";
    fs::create_directories(out_dir);
    target = out_dir / "result.mol2";
    std::ofstream(target) << old_text;
    recipe = dir / "r.yaml";
    std::ofstream(recipe) << "system: {density: 1.0}\ncomponents:\n"
                             "  - {name: w, role: molecule, input: {smiles: O}, count: 20}\n";
  }
  Result<void> write(const fs::path& p) { return GetParam().write(p, recipe); }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_P(EveryWriter, FileSizeLimitKeepsTheEarlierFileByteForByte) {
  Result<void> r;
  {
    FileSizeLimit limit(64);
    r = write(target);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kTooLarge);
  EXPECT_EQ(*read_text_file(target), old_text);
  EXPECT_EQ(entries(out_dir), std::vector<std::string>{"result.mol2"});
}

// A small tmpfs filled up to its last byte: every write fails with ENOSPC.
struct FullTmpfs {
  fs::path mount_point;
  bool mounted = false;
  explicit FullTmpfs(const fs::path& where) : mount_point(where) {
    fs::create_directories(where);
    mounted = ::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=256k") == 0;
  }
  void fill() {
    std::FILE* f = std::fopen((mount_point / ".filler").c_str(), "wb");
    std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  ~FullTmpfs() {
    if (mounted) ::umount2(mount_point.c_str(), MNT_DETACH);
  }
};

TEST_P(EveryWriter, FullDiskKeepsTheEarlierFileByteForByte) {
  FullTmpfs disk(dir / "disk");
  if (!disk.mounted) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  fs::path on_disk = disk.mount_point / "result.mol2";
  std::ofstream(on_disk) << old_text;
  disk.fill();
  auto r = write(on_disk);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kNoSpace);
  EXPECT_EQ(*read_text_file(on_disk), old_text);
  EXPECT_EQ(entries(disk.mount_point), (std::vector<std::string>{".filler", "result.mol2"}));
}

TEST_P(EveryWriter, ReplacesTheFileWholeAndKeepsItsMode) {
  ::chmod(target.c_str(), 0640);
  ASSERT_TRUE(write(target));
  std::string text = *read_text_file(target);
  EXPECT_NE(text, old_text);
  EXPECT_GT(text.size(), 100u);
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(entries(out_dir), std::vector<std::string>{"result.mol2"});
}

TEST_P(EveryWriter, ThroughALinkReplacesTheFileItLeadsTo) {
  fs::path link = dir / "link.mol2";
  fs::create_symlink(fs::path("out") / "result.mol2", link);
  ASSERT_TRUE(write(link));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_NE(*read_text_file(target), old_text);
  EXPECT_EQ(entries(out_dir), std::vector<std::string>{"result.mol2"});
}

INSTANTIATE_TEST_SUITE_P(Cases, EveryWriter, ::testing::ValuesIn(writers()),
                         [](const auto& p) { return std::string(p.param.label); });

struct UmaskCase {
  mode_t umask;
  mode_t mode;  // of a new file
};

class NewFileMode : public ::testing::TestWithParam<UmaskCase> {};

TEST_P(NewFileMode, IsWhatOpenWouldGive) {
  fs::path dir = scratch_dir("umask" + std::to_string(GetParam().umask));
  mode_t old = ::umask(GetParam().umask);
  auto r = write_text_file(dir / "new.mol", "text\n");
  ::umask(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(mode_of(dir / "new.mol"), GetParam().mode);
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, NewFileMode,
                         ::testing::Values(UmaskCase{022, 0644}, UmaskCase{077, 0600}, UmaskCase{0, 0666}));

TEST(WriteTextFile, AFifoIsWrittenDirectly) {
  fs::path dir = scratch_dir("fifo");
  fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  std::thread reader([&] { got = *read_text_file(fifo); });
  auto r = write_text_file(fifo, "through the pipe\n");
  reader.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(got, "through the pipe\n");
  EXPECT_TRUE(fs::is_fifo(fs::status(fifo)));
  EXPECT_EQ(entries(dir), std::vector<std::string>{"pipe"});
  fs::remove_all(dir);
}

TEST(WriteTextFile, ADanglingLinkGetsItsFileCreated) {
  fs::path dir = scratch_dir("dangling");
  fs::create_symlink("made.mol", dir / "link.mol");
  ASSERT_TRUE(write_text_file(dir / "link.mol", "text\n"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "link.mol")));
  EXPECT_EQ(*read_text_file(dir / "made.mol"), "text\n");
  fs::remove_all(dir);
}

TEST(WriteTextFile, AReadOnlyFileIsNotReplaced) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any file";
  fs::path dir = scratch_dir("readonly");
  std::ofstream(dir / "kept.mol") << "old\n";
  ::chmod((dir / "kept.mol").c_str(), 0444);
  auto r = write_text_file(dir / "kept.mol", "new\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Permission denied (os error 13)");
  EXPECT_EQ(*read_text_file(dir / "kept.mol"), "old\n");
  fs::remove_all(dir);
}

TEST(OutputFile, DroppedBeforeCommitLeavesTheTargetAndNoTrace) {
  fs::path dir = scratch_dir("dropped");
  std::ofstream(dir / "keep.dat") << "old\n";
  {
    auto out = create_output_file(dir / "keep.dat");
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->write("new and unfinished"));
  }
  EXPECT_EQ(*read_text_file(dir / "keep.dat"), "old\n");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"keep.dat"});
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
  cli::Outcome o;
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
