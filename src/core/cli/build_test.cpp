// The build command: argument parsing, exit statuses, its printed lines and an end-to-end run.
#include "core/cli/build.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/out.hpp"

namespace hlcy::build {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Thin wrapper so each test can pass a braced list of strings to parse_args.
std::variant<Args, ParseExit> parse(std::vector<std::string> argv) { return parse_args(argv); }

// The short form of every option in one command line, including the valueless --relax flag.
TEST(BuildArgs, AllOptions) {
  auto r = parse({"hlcy-build", "-r", "a/recipe.yaml", "-o", "out.mol2", "--relax", "-t", "3"});
  ASSERT_TRUE(std::holds_alternative<Args>(r));
  const Args& a = std::get<Args>(r);
  EXPECT_EQ(a.recipe, "a/recipe.yaml");
  EXPECT_EQ(a.output, std::filesystem::path("out.mol2"));
  EXPECT_TRUE(a.relax);
  EXPECT_EQ(a.threads, 3u);
}

TEST(BuildArgs, LongFormsAndDefaults) {
  // The =value form and a "+"-signed count both parse; "+0" gives 0 threads, not the default.
  auto r = parse({"hlcy-build", "--recipe=x.yaml", "--threads", "+0"});
  ASSERT_TRUE(std::holds_alternative<Args>(r));
  const Args& a = std::get<Args>(r);
  EXPECT_EQ(a.recipe, "x.yaml");
  EXPECT_FALSE(a.output);
  // Without -o and --relax, output stays empty and relax stays false.
  EXPECT_FALSE(a.relax);
  EXPECT_EQ(a.threads, 0u);
}

// One command line that must end in a ParseExit. out_part and err_part are substrings the two
// texts must contain.
struct ExitCase {
  std::string label;
  std::vector<std::string> argv;
  int status;
  std::string out_part;  // expected in standard output ("" means it stays empty)
  std::string err_part;  // expected in standard error ("" means it stays empty)
};

class BuildExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(BuildExit, StatusAndStreams) {
  const ExitCase& c = GetParam();
  auto r = parse(c.argv);
  ASSERT_TRUE(std::holds_alternative<ParseExit>(r));
  const ParseExit& e = std::get<ParseExit>(r);
  EXPECT_EQ(e.status, c.status);
  // An empty expectation demands an empty text, so help never writes to stderr and errors never
  // write to stdout.
  if (c.out_part.empty()) EXPECT_EQ(e.out_text, ""); else EXPECT_THAT(e.out_text, HasSubstr(c.out_part));
  if (c.err_part.empty()) {
    EXPECT_EQ(e.err_text, "");
  } else {
    EXPECT_THAT(e.err_text, HasSubstr(c.err_part));
    // Every error text also carries the usage line.
    EXPECT_THAT(e.err_text, HasSubstr("Usage: hlcy-build"));
  }
}

// The cases cover both forms of help and version, and help winning over a missing recipe. They
// also cover an empty argv, an unknown option, a missing value, and THREADS values the parser
// rejects: a word, a negative number, a trailing space. Labels name the generated tests.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildExit,
    ::testing::Values(
        ExitCase{"LongHelp", {"hlcy-build", "--help"}, 0, "Path to the recipe YAML file", ""},
        ExitCase{"ShortHelp", {"hlcy-build", "-h"}, 0, "Run quick relaxation after building", ""},
        ExitCase{"HelpWinsOverMissingRecipe", {"hlcy-build", "-o", "x.mol2", "--help"}, 0, "RECIPE", ""},
        ExitCase{"LongVersion", {"hlcy-build", "--version"}, 0, "hlcy-build 0.9.7\n", ""},
        ExitCase{"ShortVersion", {"hlcy-build", "-V"}, 0, "hlcy-build 0.9.7\n", ""},
        ExitCase{"MissingRecipe", {"hlcy-build"}, 2, "", "--recipe"},
        ExitCase{"NoArgumentsAtAll", {}, 2, "", "--recipe"},
        ExitCase{"UnknownOption", {"hlcy-build", "-r", "x.yaml", "--seed", "3"}, 2, "", "--seed"},
        ExitCase{"ThreadsNotANumber", {"hlcy-build", "-r", "x.yaml", "-t", "eight"}, 2, "", "eight"},
        ExitCase{"ThreadsNegative", {"hlcy-build", "-r", "x.yaml", "--threads=-1"}, 2, "", "-1"},
        ExitCase{"ThreadsWithSpace", {"hlcy-build", "-r", "x.yaml", "--threads", "8 "}, 2, "", "THREADS"},
        ExitCase{"RecipeWithoutValue", {"hlcy-build", "-r"}, 2, "", "--recipe"},
        ExitCase{"RelaxTakesNoValue", {"hlcy-build", "-r", "x.yaml", "--relax", "yes"}, 2, "", "yes"}),
    [](const auto& tc) { return tc.param.label; });

// Help must name the threads default and its variable, give the output example and the banner, and
// show both value names.
TEST(BuildArgs, HelpShowsTheThreadsVariableAndBanner) {
  auto r = parse({"hlcy-build", "--help"});
  const ParseExit& e = std::get<ParseExit>(r);
  EXPECT_THAT(e.out_text, HasSubstr("Number of threads (default: 4 or HLCY_NUM_THREADS)"));
  EXPECT_THAT(e.out_text, HasSubstr("Output file path (e.g., system.mol2)"));
  EXPECT_THAT(e.out_text, HasSubstr(kBanner));
  EXPECT_THAT(e.out_text, HasSubstr("OUTPUT"));
  EXPECT_THAT(e.out_text, HasSubstr("THREADS"));
}

// ---- running the command ----

struct Captured {
  std::string out;
  std::string err;
};

// Runs f with file descriptors 1 and 2 sent to temporary files.
template <class F>
Captured capture(F&& f) {
  out_flush();
  std::fflush(stdout);
  std::fflush(stderr);
  char out_name[] = "/tmp/hlcy_build_test_out_XXXXXX";
  char err_name[] = "/tmp/hlcy_build_test_err_XXXXXX";
  // mkstemp replaces the XXXXXX suffix with a unique name and opens that file.
  int out_fd = mkstemp(out_name), err_fd = mkstemp(err_name);
  // The saved duplicates let descriptors 1 and 2 be put back after f runs.
  int saved_out = dup(1), saved_err = dup(2);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  f();
  out_flush();
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  close(out_fd);
  close(err_fd);
  auto slurp = [](const char* name) {
    std::ifstream in(name);
    std::stringstream ss;
    ss << in.rdbuf();
    // Each temporary file is deleted right after it is read.
    std::remove(name);
    return ss.str();
  };
  return {slurp(out_name), slurp(err_name)};
}

// run_build_cli_core returns the status instead of exiting. That lets the version and
// unknown-option runs be checked in-process, together with what they print.
TEST(BuildCli, HelpAndErrorsGiveTheStatusWithoutRunning) {
  Outcome o;
  Captured c = capture([&] { o = run_build_cli_core(std::vector<std::string>{"hlcy-build", "-V"}); });
  EXPECT_EQ(o.exit_status, 0);
  EXPECT_EQ(c.out, "hlcy-build 0.9.7\n");
  EXPECT_EQ(c.err, "");

  c = capture([&] { o = run_build_cli_core(std::vector<std::string>{"hlcy-build", "--bogus"}); });
  EXPECT_EQ(o.exit_status, 2);
  EXPECT_EQ(c.out, "");
  EXPECT_THAT(c.err, HasSubstr("--bogus"));
}

TEST(BuildCliDeath, HelpEndsTheProcessWithZeroAndErrorsWithTwo) {
  // EXPECT_EXIT runs each call in a child process, since run_build_cli ends the process. The last
  // argument is matched against the child's stderr.
  EXPECT_EXIT(run_build_cli({"hlcy-build", "--help"}), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run_build_cli({"hlcy-build", "--version"}), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run_build_cli({"hlcy-build"}), ::testing::ExitedWithCode(2), "recipe");
  EXPECT_EXIT(run_build_cli({"hlcy-build", "-r", "x", "-t", "x"}), ::testing::ExitedWithCode(2), "THREADS");
}

// A per-process directory under the system temp directory. It is emptied first so leftovers from
// an earlier run cannot affect a test.
std::filesystem::path scratch_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("hlcy_build_test_" + name + "_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  // Binary mode writes the text byte for byte, with no newline translation.
  std::ofstream f(p, std::ios::binary);
  f << text;
}

// env is the HLCY_NUM_THREADS value to set, or nullopt to unset it. printed is the count expected
// after "Threads: ".
struct ThreadCase {
  std::string label;
  std::optional<std::string> env;
  std::vector<std::string> extra;
  std::string printed;
};

class BuildThreads : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(BuildThreads, PrintedCount) {
  const ThreadCase& tc = GetParam();
  if (tc.env) setenv("HLCY_NUM_THREADS", tc.env->c_str(), 1); else unsetenv("HLCY_NUM_THREADS");
  // The recipe path does not exist, so the run prints its header lines and then fails while
  // reading the recipe.
  std::vector<std::string> argv = {"hlcy-build", "-r", "/nonexistent/dir/recipe.yaml"};
  argv.insert(argv.end(), tc.extra.begin(), tc.extra.end());
  Outcome o;
  Captured c = capture([&] { o = run_build_cli_core(argv); });
  // Cleared after the run so the variable cannot leak into later tests.
  unsetenv("HLCY_NUM_THREADS");
  // The failed run still ends with status 0; the failure shows only in result.
  EXPECT_FALSE(o.exit_status);
  ASSERT_FALSE(o.result);
  EXPECT_THAT(c.out, StartsWith(std::string(kBanner) + "\n--- hlcy-build ---\nThreads: " + tc.printed +
                                "\nReading recipe from \"/nonexistent/dir/recipe.yaml\"\n"));
}

// The variable accepts a whole unsigned number with an optional leading +. Any other text,
// including "", "-1", "8 " and a lone "+", falls back to 4. "0" stays 0, and -t overrides the
// variable.
INSTANTIATE_TEST_SUITE_P(Cases, BuildThreads,
                         ::testing::Values(ThreadCase{"Unset", std::nullopt, {}, "4"},
                                           ThreadCase{"PlusEight", "+8", {}, "8"},
                                           ThreadCase{"Word", "eight", {}, "4"},
                                           ThreadCase{"Empty", "", {}, "4"},
                                           ThreadCase{"Negative", "-1", {}, "4"},
                                           ThreadCase{"TrailingSpace", "8 ", {}, "4"},
                                           ThreadCase{"LonePlus", "+", {}, "4"},
                                           ThreadCase{"Zero", "0", {}, "0"},
                                           ThreadCase{"OptionWins", "8", {"-t", "2"}, "2"},
                                           ThreadCase{"OptionZero", std::nullopt, {"--threads", "0"}, "0"}),
                         [](const auto& tc) { return tc.param.label; });

}  // namespace
}  // namespace hlcy::build
