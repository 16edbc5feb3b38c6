// The hlcy-analyze command: its command-line texts and exit statuses, the thread count, loading by
// suffix, and whole runs on the fixtures with their progress lines and result files.
#include "cli/analyze.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/io/out.hpp"
#include "platform/parallel/pool.hpp"
#include "tests/cpp/support.hpp"

namespace hlcy::analyze {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using test::capture_stdout;

// Path of a fixture under the test data's traj directory.
std::string traj(const std::string& name) { return std::string(HLCY_TEST_DATA) + "/traj/" + name; }

// Prepends the program name, since parse_cli skips the first argument.
std::vector<std::string> argv(std::initializer_list<std::string> rest) {
  std::vector<std::string> a{"hlcy-analyze"};
  a.insert(a.end(), rest);
  return a;
}

// Records a failure when the parse succeeded and then returns an empty CliExit, so later checks
// fail instead of std::get throwing.
cli::CliExit expect_exit(const std::vector<std::string>& args) {
  auto r = parse_cli(args);
  EXPECT_TRUE(std::holds_alternative<cli::CliExit>(r));
  return std::holds_alternative<cli::CliExit>(r) ? std::get<cli::CliExit>(r) : cli::CliExit{};
}

// On an unexpected exit, prints its stdout and stderr texts as the failure message.
Cli expect_cli(const std::vector<std::string>& args) {
  auto r = parse_cli(args);
  if (auto* e = std::get_if<cli::CliExit>(&r)) ADD_FAILURE() << e->out_text << e->err_text;
  return std::holds_alternative<Cli>(r) ? std::get<Cli>(r) : Cli{};
}

// Test cases run as parallel processes: every scratch file carries the process id.
std::string scratch(const std::string& name) { return ::testing::TempDir() + std::to_string(::getpid()) + "_" + name; }

// Reads the whole file as bytes; a missing file gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits on newlines with no empty entry after a final newline, so "a\nb\n" gives two lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(AnalyzeCli, VersionOnStdout) {
  for (const char* flag : {"-V", "--version"}) {
    cli::CliExit e = expect_exit(argv({flag}));
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err_text, "");
    EXPECT_EQ(e.out_text, "hlcy-analyze 0.9.7\n");
  }
}

// "help" alone goes through make_help, while -h and --help go through CallForHelp; all three must
// name both subcommands and the thread option.
TEST(AnalyzeCli, HelpOnStdoutNamesEverySubcommandAndTheThreadOption) {
  for (auto args : {argv({"-h"}), argv({"--help"}), argv({"help"})}) {
    cli::CliExit e = expect_exit(args);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err_text, "");
    EXPECT_THAT(e.out_text, HasSubstr("Halcyra Toolkit - Analyzer"));
    EXPECT_THAT(e.out_text, HasSubstr("Compute Radial Distribution Function (RDF)"));
    EXPECT_THAT(e.out_text, HasSubstr("Compute Mean Squared Displacement (MSD)"));
    EXPECT_THAT(e.out_text, HasSubstr("Number of threads (default: 4 or HLCY_NUM_THREADS)"));
    EXPECT_THAT(e.out_text, HasSubstr("THREADS"));
  }
}

TEST(AnalyzeCli, SubcommandHelpShowsTextsAndDefaults) {
  // "rdf -h x" lacks --query, yet help still wins over the missing option.
  for (auto args : {argv({"rdf", "--help"}), argv({"help", "rdf"}), argv({"rdf", "-h", "x"})}) {
    cli::CliExit e = expect_exit(args);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err_text, "");
    EXPECT_THAT(e.out_text, HasSubstr("Compute Radial Distribution Function (RDF)"));
    EXPECT_THAT(e.out_text, HasSubstr("Input LAMMPS dump or GROMACS gro file"));
    EXPECT_THAT(e.out_text, HasSubstr("Smart Query (e.g., \"type 1 with type 2\" or \"element O with element H\")"));
    EXPECT_THAT(e.out_text, HasSubstr("Maximum distance for RDF"));
    EXPECT_THAT(e.out_text, HasSubstr("Number of bins"));
    EXPECT_THAT(e.out_text, HasSubstr("Output file (.dat)"));
    // The trailing space keeps "RMAX=10.0" or "RMAX=100" from passing.
    EXPECT_THAT(e.out_text, HasSubstr("RMAX=10 "));
    EXPECT_THAT(e.out_text, HasSubstr("BINS=200 "));
  }
  cli::CliExit e = expect_exit(argv({"help", "msd"}));
  EXPECT_EQ(e.status, 0);
  EXPECT_THAT(e.out_text, HasSubstr("Smart Query (e.g., \"type 1\" or \"element C\")"));
  EXPECT_THAT(e.out_text, HasSubstr("Maximum lag steps (0 for all)"));
  EXPECT_THAT(e.out_text, HasSubstr("Time step in physical units (fs)"));
  EXPECT_THAT(e.out_text, HasSubstr("MAX_LAG"));
  EXPECT_THAT(e.out_text, HasSubstr("MAX_LAG=0 "));
  EXPECT_THAT(e.out_text, HasSubstr("DT=1 "));
}

TEST(AnalyzeCli, NoArgumentsPrintsTheHelpOnStderr) {
  cli::CliExit e = expect_exit({"hlcy-analyze"});
  EXPECT_EQ(e.status, 2);
  EXPECT_EQ(e.out_text, "");
  // Same text as --help, but on stderr with status 2.
  EXPECT_EQ(e.err_text, expect_exit(argv({"--help"})).out_text);
}

// mentions is a substring the error text must contain; name becomes the test's suffix.
struct BadArgs {
  const char* name;
  std::vector<std::string> args;
  std::string mentions;
};

class AnalyzeCliError : public ::testing::TestWithParam<BadArgs> {};

// Every command-line error starts with "error: " and carries a usage line.
TEST_P(AnalyzeCliError, PrintsTheErrorAndUsageOnStderrWithStatus2) {
  cli::CliExit e = expect_exit(GetParam().args);
  EXPECT_EQ(e.status, 2);
  EXPECT_EQ(e.out_text, "");
  EXPECT_THAT(e.err_text, StartsWith("error: "));
  EXPECT_THAT(e.err_text, HasSubstr("Usage"));
  EXPECT_THAT(e.err_text, HasSubstr(GetParam().mentions));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnalyzeCliError,
    ::testing::Values(BadArgs{"UnknownOption", argv({"rdf", "in.dump", "-q", "type 1", "--frobnicate"}), "--frobnicate"},
                      BadArgs{"MissingSubcommand", argv({"-t", "4"}), "subcommand"},
                      BadArgs{"UnknownSubcommand", argv({"xrd", "in.dump"}), "xrd"},
                      BadArgs{"MissingInput", argv({"msd", "-q", "type 1"}), "INPUT"},
                      BadArgs{"MissingQuery", argv({"rdf", "in.dump"}), "--query"},
                      BadArgs{"BinsNegative", argv({"rdf", "in.dump", "-q", "x", "--bins", "-5"}), "--bins"},
                      BadArgs{"BinsWord", argv({"rdf", "in.dump", "-q", "x", "--bins", "ten"}), "invalid digit found in string"},
                      BadArgs{"BinsHex", argv({"rdf", "in.dump", "-q", "x", "--bins", "0x10"}), "invalid digit found in string"},
                      BadArgs{"RmaxWord", argv({"rdf", "in.dump", "-q", "x", "--rmax", "far"}), "invalid float literal"},
                      BadArgs{"DtEmpty", argv({"msd", "in.dump", "-q", "x", "--dt", ""}), "--dt"},
                      BadArgs{"ThreadsNegative", argv({"-t", "-1", "msd", "in.dump", "-q", "x"}), "-t"},
                      BadArgs{"ThreadsTooLarge", argv({"msd", "in.dump", "-q", "x", "-t", "18446744073709551616"}),
                              "number too large to fit in target type"},
                      BadArgs{"HelpOfUnknown", argv({"help", "nope"}), "nope"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(AnalyzeCli, ParsesRdfWithDefaults) {
  Cli cli = expect_cli(argv({"rdf", "water.gro", "-q", "element O with element H"}));
  ASSERT_TRUE(std::holds_alternative<Rdf>(cli.command));
  const Rdf& r = std::get<Rdf>(cli.command);
  EXPECT_EQ(r.input, "water.gro");
  EXPECT_EQ(r.query, "element O with element H");
  EXPECT_EQ(r.rmax, 10.0);
  EXPECT_EQ(r.bins, 200u);
  EXPECT_FALSE(r.output.has_value());
  EXPECT_FALSE(cli.threads.has_value());
}

TEST(AnalyzeCli, ParsesMsdValues) {
  // Options come before the positional, "+5" is read as 5 and "--dt=2.5" uses the equals form.
  Cli cli = expect_cli(argv({"msd", "--max-lag", "+5", "--dt=2.5", "-o", "out.dat", "a.dump", "--query", "type 1"}));
  ASSERT_TRUE(std::holds_alternative<Msd>(cli.command));
  const Msd& m = std::get<Msd>(cli.command);
  EXPECT_EQ(m.input, "a.dump");
  EXPECT_EQ(m.max_lag, 5u);
  EXPECT_EQ(m.dt, 2.5);
  EXPECT_EQ(m.output, "out.dat");
}

// -t works on either side of the subcommand, and an explicit 0 stays 0 rather than falling back to
// the default.
TEST(AnalyzeCli, ThreadsBeforeOrAfterTheSubcommand) {
  EXPECT_EQ(expect_cli(argv({"-t", "8", "rdf", "x.gro", "-q", "O"})).threads, 8u);
  EXPECT_EQ(expect_cli(argv({"rdf", "x.gro", "-q", "O", "-t", "8"})).threads, 8u);
  EXPECT_EQ(expect_cli(argv({"msd", "--threads", "0", "x.gro", "-q", "O"})).threads, 0u);
  EXPECT_EQ(expect_cli(argv({"--threads=3", "msd", "x.gro", "-q", "O"})).threads, 3u);
}

// A leading "+" is accepted; spaces, a minus sign, a lone "+", an empty string and a value too
// large for the size type all fall back to 4, while "0" stays 0.
TEST(AnalyzeCli, RequestedThreads) {
  EXPECT_EQ(cli::requested_threads(8, "2"), 8u);
  EXPECT_EQ(cli::requested_threads(0, std::nullopt), 0u);
  EXPECT_EQ(cli::requested_threads(std::nullopt, std::nullopt), 4u);
  const std::pair<const char*, std::size_t> env[] = {{"+6", 6}, {"6", 6},  {"six", 4}, {" 6", 4}, {"-6", 4},
                                                     {"0", 0},  {"", 4},   {"+", 4},    {"6 ", 4}, {"99999999999999999999999", 4}};
  for (auto [text, want] : env) EXPECT_EQ(cli::requested_threads(std::nullopt, std::string_view(text)), want) << text;
}

TEST(AnalyzeLoad, ChoosesTheReaderBySuffix) {
  // The same GRO text under several names: .gro in any case is GRO, anything else a dump.
  std::string gro = read_file(traj("water.gro"));
  // An empty name gives the per-process prefix in the temp directory; the file names are appended
  // to it.
  std::string dir = scratch("");
  for (std::string name : {"w.gro", "w.GRO", "w.Gro"}) {
    std::ofstream(dir + name) << gro;
    auto d = load_trajectory(dir + name);
    ASSERT_TRUE(d.has_value()) << name << ": " << d.error().message;
    EXPECT_EQ(d->n_atoms(), 402u);
    std::remove((dir + name).c_str());
  }
  // GRO text under a name without the ".gro" suffix goes to the dump reader, which finds no frames
  // in it.
  for (std::string name : {"w.gro.bak", "w.xyz"}) {
    std::ofstream(dir + name) << gro;
    auto d = load_trajectory(dir + name);
    ASSERT_FALSE(d.has_value()) << name;
    EXPECT_EQ(d.error().message, "No frames found in LAMMPS dump");
    std::remove((dir + name).c_str());
  }
}

class AnalyzeRun : public ::testing::Test {
 protected:
  // With the thread variable unset, runs without -t print the default of 4 threads.
  void SetUp() override { ::unsetenv(kThreadsEnv); }
};

TEST_F(AnalyzeRun, RdfOnGroWithoutOutputPrintsTheProgressLines) {
  std::string path = traj("water_traj.gro");
  Result<void> r;
  // The water trajectory has 6 frames, and the query selects 134 oxygens and 268 hydrogens.
  std::string out = capture_stdout([&] { r = run_analyze_cli(argv({"rdf", path, "-q", "element O with element H"})); });
  ASSERT_TRUE(r.has_value()) << r.error().message;
  auto lines = lines_of(out);
  // Without -o there are exactly four lines: reading, selected, computing and finished.
  ASSERT_EQ(lines.size(), 4u) << out;
  EXPECT_EQ(lines[0], "Reading trajectory: " + path + "...");
  EXPECT_EQ(lines[1], "Selected Group A: 134 atoms, Group B: 268 atoms");
  EXPECT_EQ(lines[2], "Computing RDF (Frames: 6, Threads: 4)...");
  EXPECT_THAT(lines[3], MatchesRegex("Finished in [0-9]+\\.[0-9][0-9](s|ms|µs|ns)"));
}

// A pool already exists, yet the printed count follows -t and then the environment: 8, then "+6"
// as 6, then "six" as the default 4.
TEST_F(AnalyzeRun, ThreadOptionIsPrintedEvenWhenAPoolExists) {
  (void)global_pool();  // a pool of another size exists already
  std::string path = traj("water.gro");
  std::string out = capture_stdout([&] { EXPECT_TRUE(run_analyze_cli(argv({"msd", path, "-q", "O", "-t", "8"}))); });
  EXPECT_THAT(out, HasSubstr("Computing MSD (Frames: 1, Threads: 8)...\n"));
  ::setenv(kThreadsEnv, "+6", 1);
  out = capture_stdout([&] { EXPECT_TRUE(run_analyze_cli(argv({"msd", path, "-q", "O"}))); });
  EXPECT_THAT(out, HasSubstr("Threads: 6)"));
  ::setenv(kThreadsEnv, "six", 1);
  out = capture_stdout([&] { EXPECT_TRUE(run_analyze_cli(argv({"msd", path, "-q", "O"}))); });
  EXPECT_THAT(out, HasSubstr("Threads: 4)"));
  ::unsetenv(kThreadsEnv);
}

TEST_F(AnalyzeRun, RdfWritesAHeaderAndOneLinePerBin) {
  std::string file = scratch("rdf_out.dat");
  std::string out = capture_stdout([&] {
    EXPECT_TRUE(run_analyze_cli(argv({"rdf", traj("lj_custom.dump"), "-q", "type 1 with type 2", "-o", file})));
  });
  auto lines = lines_of(read_file(file));
  // A header and one line for each of the 200 default bins.
  ASSERT_EQ(lines.size(), 201u);
  EXPECT_EQ(lines[0], "# r(A) g(r)");
  EXPECT_EQ(lines[1].substr(0, 7), "0.0250 ");  // 10 Å over 200 bins: centres at 0.025 + 0.05 k
  EXPECT_THAT(lines[200], StartsWith("9.9750 "));
  for (std::size_t k = 1; k < lines.size(); ++k) EXPECT_THAT(lines[k], MatchesRegex("[0-9]+\\.[0-9]{4} [0-9]+\\.[0-9]{4}"));
  EXPECT_THAT(out, HasSubstr("Selected Group A: 419 atoms, Group B: 81 atoms\n"));
  // "Saved to" follows the finished line.
  EXPECT_THAT(out, HasSubstr("\nSaved to " + file + "\n"));
  std::remove(file.c_str());
}

TEST_F(AnalyzeRun, MsdWithMaxLagZeroUsesEveryLagAndDtStepsTheTime) {
  std::string file = scratch("msd_out.dat");
  std::string out = capture_stdout([&] {
    EXPECT_TRUE(run_analyze_cli(argv({"msd", traj("lj_custom.dump"), "-q", "element Kr", "--dt", "2.5", "-o", file})));
  });
  auto lines = lines_of(read_file(file));
  // lj_custom.dump has 9 frames; with max_lag 0 all lags 0 to 8 are written, and dt 2.5 puts lag 8
  // at 20.0.
  ASSERT_EQ(lines.size(), 10u);  // header and lags 0 … 8 of 9 frames
  EXPECT_EQ(lines[0], "# time(fs) msd(A^2)");
  EXPECT_EQ(lines[1], "0.0000 0.0000");
  EXPECT_THAT(lines[2], StartsWith("2.5000 "));
  EXPECT_THAT(lines[9], StartsWith("20.0000 "));
  auto l = lines_of(out);
  // Five lines: reading, selected, computing, finished and saved.
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[1], "Selected: 81 atoms");
  EXPECT_EQ(l[2], "Computing MSD (Frames: 9, Threads: 4)...");
  std::remove(file.c_str());
}

// No Zn in the water file leaves group A empty; 5 bins over 10 Å have width 2, so the first centre
// is 1.0 and its g(r) is 0.
TEST_F(AnalyzeRun, EmptyFirstGroupStillWritesItsFile) {
  std::string file = scratch("rdf_empty.dat");
  capture_stdout([&] {
    EXPECT_TRUE(run_analyze_cli(argv({"rdf", traj("water.gro"), "-q", "element Zn with element O", "--bins", "5", "-o", file})));
  });
  auto lines = lines_of(read_file(file));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "1.0000 0.0000");
  std::remove(file.c_str());
}

// lines_printed is the number of progress lines expected before the error ends the run.
struct RunError {
  const char* name;
  std::vector<std::string> args;
  std::string message;
  std::size_t lines_printed;
};

class AnalyzeRunError : public ::testing::TestWithParam<RunError> {};

TEST_P(AnalyzeRunError, ReturnsTheErrorAndPrintsNoFurtherLine) {
  Result<void> r;
  std::string out = capture_stdout([&] { r = run_analyze_cli(GetParam().args); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, GetParam().message);
  EXPECT_EQ(lines_of(out).size(), GetParam().lines_printed) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnalyzeRunError,
    ::testing::Values(
        RunError{"MissingFile", argv({"rdf", "/nonexistent.dump", "-q", "type 1"}), "No such file or directory (os error 2)", 1},
        RunError{"MissingGro", argv({"msd", "/nonexistent.GRO", "-q", "O"}), "No such file or directory (os error 2)", 1},
        RunError{"BadQuery", argv({"msd", traj("lj_atom.dump"), "-q", "type"}), "Missing type ID", 1},
        RunError{"IndexOutOfBounds", argv({"msd", traj("lj_atom.dump"), "-q", "index 3 499 500"}),
                 "Index 500 is out of bounds for system with 500 atoms", 2},
        RunError{"PairIndexOutOfBoundsInB", argv({"rdf", traj("lj_atom.dump"), "-q", "index 0 with index 600"}),
                 "Index 600 is out of bounds for system with 500 atoms", 2},
        RunError{"RmaxZero", argv({"rdf", traj("lj_atom.dump"), "-q", "type 1", "--rmax", "0"}), "r_max must be positive, got 0", 3},
        RunError{"OutputInMissingDir", argv({"rdf", traj("water.gro"), "-q", "O", "--bins", "3", "-o", "/nonexistent/dir/out.dat"}),
                 "Failed to write output file \"/nonexistent/dir/out.dat\": No such file or directory (os error 2)", 0},
        RunError{"OutputIsADirectory", argv({"msd", traj("water.gro"), "-q", "O", "-o", "/"}),
                 "Failed to write output file \"/\": Is a directory (os error 21)", 0}),
    [](const auto& p) { return std::string(p.param.name); });

// The thin entry ends the process itself for help, version and command-line errors.
TEST(AnalyzeCliDeathTest, HelpVersionAndErrorsEndTheProcess) {
  // The threadsafe style re-runs the test binary for each death check instead of forking the
  // running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((void)run_analyze_cli(argv({"--version"})), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT((void)run_analyze_cli(argv({"help"})), ::testing::ExitedWithCode(0), "");
  // The no-argument help goes to stderr, where the death check matches it.
  EXPECT_EXIT((void)run_analyze_cli({"hlcy-analyze"}), ::testing::ExitedWithCode(2), "Compute Mean Squared Displacement");
  EXPECT_EXIT((void)run_analyze_cli(argv({"rdf", "x", "-q", "O", "--bins", "x"})), ::testing::ExitedWithCode(2),
              "invalid digit found in string");
}

}  // namespace
}  // namespace hlcy::analyze
