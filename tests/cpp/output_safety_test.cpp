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
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/analyze.hpp"
#include "cli/build.hpp"
#include "parsers/mol.hpp"
#include "parsers/mol2.hpp"
#include "platform/io/out.hpp"
#include "platform/io/textfile.hpp"
#include "tests/cpp/support.hpp"

namespace hlcy {
namespace {

namespace fs = std::filesystem;
using test::capture_stdout;

// Error text takes the form "<system message> (os error N)", using errno 28 (ENOSPC) and 27
// (EFBIG).
const std::string kNoSpace = "No space left on device (os error 28)";
const std::string kTooLarge = "File too large (os error 27)";

// A command's write error names its output path before the operating system's text.
std::string command_error(const fs::path& path, const std::string& cause) {
  return "Failed to write output file \"" + path.string() + "\": " + cause;
}

// A scratch directory per test process (ctest runs the cases in parallel).
fs::path scratch_dir(const std::string& name) {
  // The process id and the test name keep parallel test processes and separate cases out of each
  // other's directories. remove_all first clears whatever an earlier run with the same name left
  // there.
  fs::path dir = fs::path(::testing::TempDir()) / ("hlcy_out_" + std::to_string(::getpid()) + "_" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A link named like a result file that leads to the full device: every write to it fails.
fs::path full_device_link(const fs::path& dir, const std::string& name) {
  fs::path link = dir / name;
  // /dev/full opens normally, but every write to it fails with ENOSPC. That lets a test hit a full
  // disk without filling one.
  fs::create_symlink("/dev/full", link);
  return link;
}

// Files may grow to `bytes` only while the guard lives; a write past that fails with EFBIG
// (SIGXFSZ is ignored, so the write returns the error instead of ending the process).
struct FileSizeLimit {
  // The old limit and the old signal handler are kept so the destructor can put both back. The
  // limit applies to the whole process for as long as the guard lives.
  rlimit old{};
  void (*old_handler)(int) = nullptr;
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignoring it makes the
    // write return EFBIG instead, which the code under test then reports.
    old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old;
    // Only the soft limit is lowered and the hard limit stays as it was, so raising the soft limit
    // again in the destructor is allowed.
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old);
    // The handler is restored after the limit, so no SIGXFSZ can arrive while it is still ignored
    // but the limit is already gone.
    std::signal(SIGXFSZ, old_handler);
  }
};

// Builds n atoms in a line, with every third one an oxygen and each bonded to the one before,
// giving n − 1 bonds. n = 0 gives an empty template.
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

// 2000 atoms give MOL2 text of more than 8192 bytes, over twice the 4096-byte limit, so the write
// must fail partway. The expected outcome is that no file is left at all, rather than a shortened
// one.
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
  // Masks off the file-type bits, keeping the permission bits plus setuid, setgid and sticky.
  return st.st_mode & 07777;
}

std::string traj(const std::string& name) { return std::string(HLCY_TEST_DATA) + "/traj/" + name; }

// Every way the system writes a file, each writing more than a few hundred bytes. `recipe` is a
// build recipe made before any limit is set.
struct Writer {
  const char* label;
  std::function<Result<void>(const fs::path& target, const fs::path& recipe)> write;
  // Commands prefix their errors with the output path (see command_error). Direct write_text_file
  // calls return the operating-system text alone.
  bool command = false;  // a command, whose errors name the path
};

// Runs f with stdout captured, so the command's progress lines do not reach the test log.
Result<void> quietly(const std::function<Result<void>()>& f) {
  Result<void> r;
  capture_stdout([&] { r = f(); });
  return r;
}

// Built once as a function-local static, so INSTANTIATE_TEST_SUITE_P and every case share one
// list.
const std::vector<Writer>& writers() {
  static const std::vector<Writer> all = {
      {"Mol",
       [](const fs::path& p, const fs::path&) { return write_text_file(p, expect_ok(mol::write_mol(some_atoms(40), "x"))); },
       false},
      {"Mol2",
       [](const fs::path& p, const fs::path&) {
         System s;
         s.atoms = some_atoms(40).atoms;
         s.cell = {{{20, 0, 0}, {0, 20, 0}, {0, 0, 20}}};
         return write_text_file(p, mol2::write_mol2_full(s, true));
       },
       false},
      {"BuildCommand",
       [](const fs::path& p, const fs::path& recipe) {
         // The recipe path comes from the fixture, which writes the recipe in SetUp before any
         // size limit is set. Written later, the recipe itself would fail under the limit.
         std::vector<std::string> argv = {"hlcy-build", "-r", recipe.string(), "-o", p.string()};
         return quietly([&] { return build::run_build_cli_core(argv).result; });
       },
       true},
      {"AnalyzeRdf",
       [](const fs::path& p, const fs::path&) {
         std::vector<std::string> argv = {"hlcy-analyze", "rdf", traj("water_traj.gro"), "-q", "element O with element H",
                                          "-o", p.string()};
         return quietly([&] { return analyze::run_analyze_cli(argv); });
       },
       true},
      {"AnalyzeMsd",
       [](const fs::path& p, const fs::path&) {
         std::vector<std::string> argv = {"hlcy-analyze", "msd", traj("lj_custom.dump"), "-q", "type 1", "-o", p.string()};
         return quietly([&] { return analyze::run_analyze_cli(argv); });
       },
       true},
  };
  return all;
}

class EveryWriter : public ::testing::TestWithParam<Writer> {
 protected:
  // A scratch directory holding "out/" with the user's earlier result in it.
  fs::path dir, out_dir, target, recipe;
  // The content every failure test expects to find unchanged, byte for byte, after the write
  // fails.
  const std::string old_text = "the user's earlier result\n";

  void SetUp() override {
    dir = scratch_dir(std::string("writer_") + GetParam().label);
    out_dir = dir / "out";
    fs::create_directories(out_dir);
    target = out_dir / "result.mol2";
    // Every writer, RDF and MSD included, targets result.mol2. The tests compare only content,
    // mode and directory entries, not the format the name suggests.
    std::ofstream(target) << old_text;
    recipe = dir / "r.yaml";
    std::ofstream(recipe) << "system: {density: 1.0}\ncomponents:\n"
                             "  - {name: w, role: molecule, input: {smiles: O}, count: 20}\n";
  }
  Result<void> write(const fs::path& p) { return GetParam().write(p, recipe); }
  // Picks the expected message form for the writer's kind, with or without the path prefix.
  std::string message(const fs::path& p, const std::string& cause) {
    return GetParam().command ? command_error(p, cause) : cause;
  }
  void TearDown() override { fs::remove_all(dir); }
};

// The limit is lifted when the inner block ends, before the asserts, so reading the file back and
// gtest's own output are not affected. out_dir must still hold only result.mol2, with no temporary
// left next to it.
TEST_P(EveryWriter, FileSizeLimitKeepsTheEarlierFileByteForByte) {
  Result<void> r;
  {
    FileSizeLimit limit(64);
    r = write(target);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, message(target, kTooLarge));
  EXPECT_EQ(*read_text_file(target), old_text);
  EXPECT_EQ(entries(out_dir), std::vector<std::string>{"result.mol2"});
}

// A small tmpfs filled up to its last byte: every write fails with ENOSPC.
struct FullTmpfs {
  fs::path mount_point;
  bool mounted = false;
  explicit FullTmpfs(const fs::path& where) : mount_point(where) {
    fs::create_directories(where);
    // Mounting needs privilege. If the mount fails, mounted stays false and the test skips itself.
    mounted = ::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=256k") == 0;
  }
  // Writes 4096-byte blocks and flushes after each one. The loop stops at the first short write or
  // failed flush, so no further block fits. If fopen fails, f is null.
  void fill() {
    std::FILE* f = std::fopen((mount_point / ".filler").c_str(), "wb");
    std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  ~FullTmpfs() {
    // MNT_DETACH unmounts lazily, so it succeeds even while something still refers to the mount.
    if (mounted) ::umount2(mount_point.c_str(), MNT_DETACH);
  }
};

TEST_P(EveryWriter, FullDiskKeepsTheEarlierFileByteForByte) {
  // disk is a local, so its destructor unmounts before TearDown runs remove_all on dir, which
  // holds the mount point.
  FullTmpfs disk(dir / "disk");
  if (!disk.mounted) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  fs::path on_disk = disk.mount_point / "result.mol2";
  // The earlier file is written before fill(), so it already has its space. Only the writer's new
  // content meets the full disk.
  std::ofstream(on_disk) << old_text;
  disk.fill();
  auto r = write(on_disk);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, message(on_disk, kNoSpace));
  EXPECT_EQ(*read_text_file(on_disk), old_text);
  EXPECT_EQ(entries(disk.mount_point), (std::vector<std::string>{".filler", "result.mol2"}));
}

// After chmod 0640, a successful write must leave the target at 0640. A new file would take its
// mode from the umask instead. The new text must exceed 100 bytes and differ from the old.
TEST_P(EveryWriter, ReplacesTheFileWholeAndKeepsItsMode) {
  ::chmod(target.c_str(), 0640);
  ASSERT_TRUE(write(target));
  std::string text = *read_text_file(target);
  EXPECT_NE(text, old_text);
  EXPECT_GT(text.size(), 100u);
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(entries(out_dir), std::vector<std::string>{"result.mol2"});
}

// The relative link "out/result.mol2" resolves from the link's own directory, dir. The write must
// replace the file behind it and leave the link itself a link.
TEST_P(EveryWriter, ThroughALinkReplacesTheFileItLeadsTo) {
  fs::path link = dir / "link.mol2";
  fs::create_symlink(fs::path("out") / "result.mol2", link);
  ASSERT_TRUE(write(link));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_NE(*read_text_file(target), old_text);
  EXPECT_EQ(entries(out_dir), std::vector<std::string>{"result.mol2"});
}

// Each case is named after its label, which must therefore use only letters, digits and
// underscores, as gtest requires of test names.
INSTANTIATE_TEST_SUITE_P(Cases, EveryWriter, ::testing::ValuesIn(writers()),
                         [](const auto& p) { return std::string(p.param.label); });

struct UmaskCase {
  mode_t umask;
  mode_t mode;  // of a new file
};

class NewFileMode : public ::testing::TestWithParam<UmaskCase> {};

// A new file is expected to get 0666 & ~umask: 022 gives 0644, 077 gives 0600, and 0 gives 0666.
TEST_P(NewFileMode, IsWhatOpenWouldGive) {
  // The umask goes into the directory name in decimal. For example, 022 octal becomes "umask18",
  // which keeps each case's directory separate.
  fs::path dir = scratch_dir("umask" + std::to_string(GetParam().umask));
  // The umask is process-wide. It is restored right after the write and before any assert, so a
  // failing assert cannot leave it changed for later tests.
  mode_t old = ::umask(GetParam().umask);
  auto r = write_text_file(dir / "new.mol", "text\n");
  ::umask(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(mode_of(dir / "new.mol"), GetParam().mode);
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, NewFileMode,
                         ::testing::Values(UmaskCase{022, 0644}, UmaskCase{077, 0600}, UmaskCase{0, 0666}));

// Opening a FIFO for writing blocks until a reader opens it, so the reader runs on its own thread.
// Afterwards the path must still be the FIFO, with nothing else in the directory, so the data went
// into the pipe and not into a replacement file.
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

// A link whose target "made.mol" does not exist yet. Writing through it must create made.mol next
// to the link and leave the link in place.
TEST(WriteTextFile, ADanglingLinkGetsItsFileCreated) {
  fs::path dir = scratch_dir("dangling");
  fs::create_symlink("made.mol", dir / "link.mol");
  ASSERT_TRUE(write_text_file(dir / "link.mol", "text\n"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "link.mol")));
  EXPECT_EQ(*read_text_file(dir / "made.mol"), "text\n");
  fs::remove_all(dir);
}

// Root bypasses permission bits, so this case runs only for other users. A 0444 file must give
// EACCES (os error 13) and keep its old content.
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

// The handle leaves scope without being committed. The target must keep its old text, and no
// temporary may remain beside it.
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

// Each bad path must fail with its own error while "plain" and "sub" stay exactly as they were.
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

// A trailing slash ("sub/") names the directory itself, so it gives EISDIR like "sub". A path
// under the regular file "plain" gives ENOTDIR. A missing parent gives ENOENT.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteTextFileBadPath,
    ::testing::Values(BadPath{"Directory", "sub", "Is a directory (os error 21)"},
                      BadPath{"UnderAFile", "plain/out.mol2", "Not a directory (os error 20)"},
                      BadPath{"MissingDirectory", "none/out.mol2", "No such file or directory (os error 2)"},
                      BadPath{"EmptyName", "sub/", "Is a directory (os error 21)"}),
    [](const auto& p) { return std::string(p.param.label); });

// A failed write must also fail the exit status and keep the "Saved to" line from being printed.
// The link to /dev/full must survive.
TEST(BuildCommand, FullDeviceAtTheOutputGivesTheOsErrorWithoutSavedTo) {
  fs::path dir = scratch_dir("build");
  std::ofstream(dir / "r.yaml") << "system: {density: 1.0}\ncomponents:\n  - {name: w, role: molecule, input: {smiles: O}, count: 2}\n";
  fs::path link = full_device_link(dir, "out.mol2");
  std::vector<std::string> argv = {"hlcy-build", "-r", (dir / "r.yaml").string(), "-o", link.string()};
  cli::Outcome o;
  std::string out = capture_stdout([&] { o = build::run_build_cli_core(argv); });
  EXPECT_FALSE(o.exit_status);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().message, command_error(link, kNoSpace));
  EXPECT_EQ(out.find("Saved to"), std::string::npos) << out;
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  fs::remove_all(dir);
}

struct AnalyzeCase {
  const char* label;
  std::vector<std::string> args;  // before "-o PATH"
};

class AnalyzeOutput : public ::testing::TestWithParam<AnalyzeCase> {};

// The RDF and MSD subcommands must report the full device with the output path prefixed and must
// print no "Saved to" line.
TEST_P(AnalyzeOutput, FullDeviceGivesTheOsErrorWithoutSavedTo) {
  fs::path dir = scratch_dir(std::string("full_") + GetParam().label);
  fs::path link = full_device_link(dir, "out.dat");
  std::vector<std::string> args = GetParam().args;
  args.push_back("-o");
  args.push_back(link.string());
  Result<void> r;
  std::string out = capture_stdout([&] { r = analyze::run_analyze_cli(args); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, command_error(link, kNoSpace));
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
  EXPECT_EQ(r.error().message, command_error(dir / "out.dat", kTooLarge));
  EXPECT_EQ(out.find("Saved to"), std::string::npos) << out;
  fs::remove_all(dir);
}

struct EarlyFailure {
  const char* label;
  std::vector<std::string> args;  // before "-o PATH"
  std::string message;
};

class AnalyzeFailsBeforeTheWrite : public ::testing::TestWithParam<EarlyFailure> {};

// These errors arise before any output is written, so the output path must not exist afterwards.
// Checking the output beforehand creates nothing.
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

// "index 0 to 999999999" is inclusive, so it covers 10^9 indices, over the cap of 10^8. With 500
// atoms the valid indices are 0 to 499, so index 500 is out of bounds.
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

// ---- a descriptor this process has open, named as a path ----

// A file opened as a shell's ">>" or ">" would open it, holding text already.
struct OpenLog {
  fs::path path;
  int fd = -1;
  // O_TRUNC empties the file at open, even with O_APPEND. The earlier text is then written through
  // the descriptor, leaving its offset at 13, the end of "earlier line\n".
  OpenLog(const fs::path& p, int flags, const std::string& earlier) : path(p) {
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | flags, 0644);
    if (!earlier.empty()) {
      EXPECT_EQ(::write(fd, earlier.data(), earlier.size()), static_cast<ssize_t>(earlier.size()));
    }
  }
  ~OpenLog() { ::close(fd); }
};

struct DescriptorCase {
  const char* label;
  int flags;         // O_APPEND for ">>", 0 for ">"
  std::string name;  // how the path names the descriptor; "{fd}" stands for its number
};

class DescriptorTarget : public ::testing::TestWithParam<DescriptorCase> {};

// The expected log requires "the result\n" to land at offset 13 and the same descriptor's offset
// to move past it. Only then does "later line\n" follow the result. Had the writer truncated the
// file or written from offset 0, the earlier text would be lost or overwritten.
TEST_P(DescriptorTarget, IsWrittenAtItsOffsetWithoutTruncating) {
  fs::path dir = scratch_dir(std::string("fd_") + GetParam().label);
  OpenLog log(dir / "log.txt", GetParam().flags, "earlier line\n");
  std::string name = GetParam().name;
  name.replace(name.find("{fd}"), 4, std::to_string(log.fd));
  fs::path target = name;
  // For "link:" cases, out.mol2 is made a link to the descriptor path. The write goes through it,
  // and the link remains as a second directory entry.
  if (name.starts_with("link:")) {
    target = dir / "out.mol2";
    fs::create_symlink(name.substr(5), target);
  }
  ASSERT_TRUE(check_output_file(target));
  ASSERT_TRUE(write_text_file(target, "the result\n"));
  // The descriptor moved on past the result: the next line of the log comes after it.
  ASSERT_EQ(::write(log.fd, "later line\n", 11), 11);
  EXPECT_EQ(*read_text_file(log.path), "earlier line\nthe result\nlater line\n");
  const bool link = name.starts_with("link:");
  const std::vector<std::string> made = link ? std::vector<std::string>{"log.txt", "out.mol2"} : std::vector<std::string>{"log.txt"};
  EXPECT_EQ(entries(dir), made);
  fs::remove_all(dir);
}

// The cases cover ">>" and ">" styles through /proc/self/fd, /dev/fd, /proc/thread-self/fd,
// /proc/<pid>/fd, and a link to /dev/fd.
INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorTarget,
    ::testing::Values(DescriptorCase{"ProcSelfAppend", O_APPEND, "/proc/self/fd/{fd}"},
                      DescriptorCase{"ProcSelfTruncated", 0, "/proc/self/fd/{fd}"},
                      DescriptorCase{"DevFd", 0, "/dev/fd/{fd}"},
                      DescriptorCase{"ThreadSelf", O_APPEND, "/proc/thread-self/fd/{fd}"},
                      DescriptorCase{"ProcPid", 0, "/proc/" + std::to_string(::getpid()) + "/fd/{fd}"},
                      DescriptorCase{"LinkToDevFd", O_APPEND, "link:/dev/fd/{fd}"}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(DescriptorTarget, DevStdoutIsDescriptorOne) {
  fs::path dir = scratch_dir("stdout");
  OpenLog log(dir / "log.txt", O_APPEND, "earlier line\n");
  // Flushing first sends any buffered stdout text to the real stdout before descriptor 1 is
  // pointed at the log.
  std::fflush(stdout);
  // A copy of the real stdout, put back onto descriptor 1 after the write, so later output from
  // the test runner goes where it did before.
  int saved = ::dup(1);
  ::dup2(log.fd, 1);
  auto r = write_text_file("/dev/stdout", "the result\n");
  ::dup2(saved, 1);
  ::close(saved);
  ASSERT_TRUE(r);
  EXPECT_EQ(*read_text_file(log.path), "earlier line\nthe result\n");
  fs::remove_all(dir);
}

TEST(DescriptorTarget, ClosedOrReadOnlyDescriptorIsRefused) {
  fs::path dir = scratch_dir("fd_bad");
  std::ofstream(dir / "in.txt") << "input\n";
  int ro = ::open((dir / "in.txt").c_str(), O_RDONLY | O_CLOEXEC);
  // dup then close yields a descriptor number that is no longer open. Both it and the read-only
  // descriptor must give EBADF, from the check and from the write alike.
  int closed = ::dup(ro);
  ::close(closed);
  for (int fd : {ro, closed}) {
    const fs::path p = "/proc/self/fd/" + std::to_string(fd);
    auto checked = check_output_file(p);
    ASSERT_FALSE(checked) << p;
    EXPECT_EQ(checked.error().message, "Bad file descriptor (os error 9)");
    auto written = write_text_file(p, "x\n");
    ASSERT_FALSE(written) << p;
    EXPECT_EQ(written.error().message, "Bad file descriptor (os error 9)");
  }
  ::close(ro);
  EXPECT_EQ(*read_text_file(dir / "in.txt"), "input\n");
  fs::remove_all(dir);
}

// ---- the output checked before the work ----

struct CheckCase {
  const char* label;
  std::string relative;  // under the scratch directory, which holds "plain" and "sub/"
  std::string message;   // "" when the path may be written
};

class CheckOutputFile : public ::testing::TestWithParam<CheckCase> {};

// to_new links into the existing sub/, and to_nowhere into the missing none/. Whatever the case,
// the check must create nothing: sub/ stays empty and the entries stay unchanged. Where the check
// refuses, the write must fail with the same text.
TEST_P(CheckOutputFile, TellsWhatTheWriteWouldMeetAndCreatesNothing) {
  fs::path dir = scratch_dir(std::string("check_") + GetParam().label);
  std::ofstream(dir / "plain") << "keep";
  fs::create_directory(dir / "sub");
  fs::create_symlink("sub/new.mol2", dir / "to_new");
  fs::create_symlink("none/new.mol2", dir / "to_nowhere");
  auto r = check_output_file(dir / GetParam().relative);
  if (GetParam().message.empty()) {
    EXPECT_TRUE(r) << r.error().message;
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, GetParam().message);
    // What the check says, the write meets.
    auto w = write_text_file(dir / GetParam().relative, "x\n");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, GetParam().message);
  }
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"plain", "sub", "to_new", "to_nowhere"}));
  EXPECT_TRUE(fs::is_empty(dir / "sub"));
  EXPECT_EQ(*read_text_file(dir / "plain"), "keep");
  fs::remove_all(dir);
}

// Appending the absolute "/dev/null" to dir replaces the whole path, so the Device case checks
// /dev/null itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckOutputFile,
    ::testing::Values(CheckCase{"NewFile", "sub/new.mol2", ""},
                      CheckCase{"Replaced", "plain", ""},
                      CheckCase{"ThroughALink", "to_new", ""},
                      CheckCase{"Device", "/dev/null", ""},
                      CheckCase{"Directory", "sub", "Is a directory (os error 21)"},
                      CheckCase{"EmptyName", "sub/", "Is a directory (os error 21)"},
                      CheckCase{"UnderAFile", "plain/out.mol2", "Not a directory (os error 20)"},
                      CheckCase{"MissingDirectory", "none/out.mol2", "No such file or directory (os error 2)"},
                      CheckCase{"LinkIntoAMissingDirectory", "to_nowhere", "No such file or directory (os error 2)"}),
    [](const auto& p) { return std::string(p.param.label); });

// An empty path gives ENOENT from the check and from the write alike.
TEST(CheckOutputFile, AnEmptyPathIsNoFile) {
  auto r = check_output_file("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
  auto w = write_text_file("", "x\n");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "No such file or directory (os error 2)");
}

// Only root or a process with mount rights can mount, so otherwise the test removes its directory
// and skips.
TEST(CheckOutputFile, ReadOnlyFileSystemIsRefusedBeforeTheRun) {
  fs::path dir = scratch_dir("check_rofs");
  fs::path mount_point = dir / "ro";
  fs::create_directories(mount_point);
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
    fs::remove_all(dir);
    GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  }
  const fs::path out = mount_point / "out.dat";
  auto checked = check_output_file(out);
  std::vector<std::string> argv = {"hlcy-analyze", "msd", traj("lj_custom.dump"), "-q", "type 1", "-o", out.string()};
  Result<void> r;
  // The unmount comes before the asserts, so a failing assert cannot leave the read-only mount
  // behind. An empty printout shows the run stopped before reading the trajectory.
  std::string printed = capture_stdout([&] { r = analyze::run_analyze_cli(argv); });
  ::umount2(mount_point.c_str(), MNT_DETACH);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "Read-only file system (os error 30)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, command_error(out, "Read-only file system (os error 30)"));
  EXPECT_EQ(printed, "");  // not even the trajectory was read
  fs::remove_all(dir);
}

TEST(CheckOutputFile, ReadOnlyDirectoryIsRefused) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any directory";
  fs::path dir = scratch_dir("check_readonly");
  fs::create_directory(dir / "ro");
  ::chmod((dir / "ro").c_str(), 0555);
  // The directory is set back to 0755 right after the check, before the asserts, so remove_all can
  // always delete it.
  auto r = check_output_file(dir / "ro" / "out.mol2");
  ::chmod((dir / "ro").c_str(), 0755);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Permission denied (os error 13)");
  fs::remove_all(dir);
}

// ---- a link planted in a shared directory ----

constexpr uid_t kOtherUser = 54321;

// 0 in dir_owner or link_owner stands for the calling user. followed states whether the write may
// go through the link.
struct PlantedCase {
  const char* label;
  mode_t dir_mode;   // of the shared directory
  uid_t dir_owner;   // kOtherUser or the caller (0: the caller)
  uid_t link_owner;  // likewise
  bool followed;
};

class PlantedLink : public ::testing::TestWithParam<PlantedCase> {};

// The cases follow the kernel's protected-symlinks rule. In a sticky, world-writable directory, a
// link is followed only if the follower or the directory's owner owns it. The 01755 and 0777 cases
// lack either world-write or the sticky bit, so their links are followed.
TEST_P(PlantedLink, IsFollowedOnlyAsTheKernelsRuleWould) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a link owned by another user needs root";
  const PlantedCase& c = GetParam();
  fs::path dir = scratch_dir(std::string("planted_") + c.label);
  fs::path victim = dir / "victim.txt";
  std::ofstream(victim) << "precious\n";
  fs::path shared = dir / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), c.dir_mode), 0);
  fs::path link = shared / "out.mol2";
  fs::create_symlink(victim, link);
  auto owner = [](uid_t u) { return u == 0 ? ::geteuid() : u; };
  // lchown changes the owner of the link itself, not of the victim. A gid of −1 leaves the group
  // unchanged.
  ASSERT_EQ(::lchown(link.c_str(), owner(c.link_owner), static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::chown(shared.c_str(), owner(c.dir_owner), static_cast<gid_t>(-1)), 0);
  auto checked = check_output_file(link);
  auto written = write_text_file(link, "replaced\n");
  if (c.followed) {
    EXPECT_TRUE(checked);
    EXPECT_TRUE(written);
    EXPECT_EQ(*read_text_file(victim), "replaced\n");
  } else {
    const std::string message = "refusing to follow the symbolic link \"" + link.string() +
                                "\": it belongs to another user in a sticky world-writable directory";
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, message);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, message);
    EXPECT_EQ(*read_text_file(victim), "precious\n");
  }
  // Whether or not the link is followed, the link itself must remain.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedLink,
    ::testing::Values(PlantedCase{"OtherUsersLinkInSharedDir", 01777, 0, kOtherUser, false},
                      PlantedCase{"OwnLinkInSharedDir", 01777, 0, 0, true},
                      PlantedCase{"LinkOfTheDirectorysOwner", 01777, kOtherUser, kOtherUser, true},
                      PlantedCase{"OtherUsersLinkInStickyPrivateDir", 01755, 0, kOtherUser, true},
                      PlantedCase{"OtherUsersLinkInWritableDirWithoutStickyBit", 0777, 0, kOtherUser, true}),
    [](const auto& p) { return std::string(p.param.label); });

// The build must refuse the planted link before reading the recipe, so "Reading recipe" must not
// appear. The victim must keep its content.
TEST(PlantedLink, TheBuildCommandRefusesItBeforeTheWork) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a link owned by another user needs root";
  fs::path dir = scratch_dir("planted_build");
  std::ofstream(dir / "victim.txt") << "precious\n";
  std::ofstream(dir / "r.yaml") << "system: {density: 1.0}\ncomponents:\n  - {name: w, role: molecule, input: {smiles: O}}\n";
  fs::create_directory(dir / "shared");
  ::chmod((dir / "shared").c_str(), 01777);
  fs::path link = dir / "shared" / "out.mol2";
  fs::create_symlink(dir / "victim.txt", link);
  ASSERT_EQ(::lchown(link.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
  std::vector<std::string> argv = {"hlcy-build", "-r", (dir / "r.yaml").string(), "-o", link.string()};
  cli::Outcome o;
  std::string out = capture_stdout([&] { o = build::run_build_cli_core(argv); });
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().message,
            command_error(link, "refusing to follow the symbolic link \"" + link.string() +
                                    "\": it belongs to another user in a sticky world-writable directory"));
  EXPECT_EQ(out.find("Reading recipe"), std::string::npos) << out;
  EXPECT_EQ(*read_text_file(dir / "victim.txt"), "precious\n");
  fs::remove_all(dir);
}

// ---- what is read whole ----

struct ReadCase {
  const char* label;
  std::string path;
  std::string message;
};

class ReadTextFileRefuses : public ::testing::TestWithParam<ReadCase> {};

// /dev/zero and /dev/null are character devices and are refused with a fixed message rather than
// read. "/" fails with EISDIR from the system.
TEST_P(ReadTextFileRefuses, WhatIsNoFileOfText) {
  auto r = read_text_file(GetParam().path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadTextFileRefuses,
                         ::testing::Values(ReadCase{"Zero", "/dev/zero", "not a regular file or a pipe"},
                                           ReadCase{"Null", "/dev/null", "not a regular file or a pipe"},
                                           ReadCase{"Directory", "/", "Is a directory (os error 21)"}),
                         [](const auto& p) { return std::string(p.param.label); });

// 200000 bytes is more than a pipe holds at once, so the writer blocks until the reader drains it.
// That is why it runs on its own thread. write_all is expected to return 0 once every byte is
// written.
TEST(ReadTextFile, APipeIsRead) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  std::thread writer([&] {
    std::string text(200000, 'x');
    EXPECT_EQ(write_all(ends[1], text), 0);
    ::close(ends[1]);
  });
  auto r = read_text_file("/dev/fd/" + std::to_string(ends[0]));
  writer.join();
  ::close(ends[0]);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->size(), 200000u);
}

// The second argument stands in for the machine's memory. 3000 bytes reads as "2.9 KiB" (3000 /
// 1024 ≈ 2.93) against "2.0 KiB" for 2048. A limit of exactly 3000 passes, so the bound is
// inclusive.
TEST(ReadTextFile, MoreThanTheMemoryIsRefused) {
  fs::path dir = scratch_dir("read_memory");
  fs::path path = dir / "big.mol2";
  std::ofstream(path) << std::string(3000, 'x');
  const std::string what = "Reading \"" + path.string() + "\" would need ";
  auto file = read_text_file(path, 2048);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, what + "2.9 KiB of memory, more than the 2.0 KiB of physical memory this machine has");
  EXPECT_TRUE(read_text_file(path, 3000));
  // A pipe tells no size: the limit holds while it is read. The writer left behind gets EPIPE.
  auto old_handler = std::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, the writer's write returns EPIPE once the read end is closed instead of
  // ending the process.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  std::thread writer([&] {
    (void)write_all(ends[1], std::string(300000, 'x'));
    ::close(ends[1]);
  });
  const fs::path pipe = "/dev/fd/" + std::to_string(ends[0]);
  // A pipe has no size to check in advance, so the reader must stop once 100000 bytes (97.7 KiB)
  // are exceeded. The writer sends 300000, three times that.
  auto piped = read_text_file(pipe, 100000);
  ::close(ends[0]);  // the writer, if still blocked, gets EPIPE
  // Joining after the read end is closed lets a writer still blocked in write wake with EPIPE and
  // finish.
  writer.join();
  std::signal(SIGPIPE, old_handler);
  ASSERT_FALSE(piped);
  EXPECT_TRUE(piped.error().message.starts_with("Reading \"" + pipe.string() + "\" would need ")) << piped.error().message;
  EXPECT_TRUE(piped.error().message.ends_with("more than the 97.7 KiB of physical memory this machine has"))
      << piped.error().message;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace hlcy
