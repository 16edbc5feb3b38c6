// The build command: argument parsing, exit statuses, its printed lines and an end-to-end run.
#include "cli/build.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "parsers/mol2.hpp"
#include "platform/io/out.hpp"
#include "platform/io/textfile.hpp"
#include "tests/cpp/support.hpp"

namespace hlcy::build {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Takes the vector by value so that braced lists in the tests bind directly; it converts to the
// span that parse_args expects.
std::variant<Args, cli::CliExit> parse(std::vector<std::string> argv) { return parse_args(argv); }

TEST(BuildArgs, AllOptions) {
  auto r = parse({"hlcy-build", "-r", "a/recipe.yaml", "-o", "out.mol2", "--relax", "-t", "3"});
  ASSERT_TRUE(std::holds_alternative<Args>(r));
  const Args& a = std::get<Args>(r);
  EXPECT_EQ(a.recipe, "a/recipe.yaml");
  EXPECT_EQ(a.output, std::filesystem::path("out.mol2"));
  EXPECT_TRUE(a.relax);
  // "-t 3" arrives as text and comes out as the number 3.
  EXPECT_EQ(a.threads, 3u);
}

TEST(BuildArgs, LongFormsAndDefaults) {
  // The "=" form works for long options, and a leading plus sign is accepted. "+0" is therefore a
  // thread count of 0, not an unset option.
  auto r = parse({"hlcy-build", "--recipe=x.yaml", "--threads", "+0"});
  ASSERT_TRUE(std::holds_alternative<Args>(r));
  const Args& a = std::get<Args>(r);
  EXPECT_EQ(a.recipe, "x.yaml");
  EXPECT_FALSE(a.output);
  EXPECT_FALSE(a.relax);
  EXPECT_EQ(a.threads, 0u);
}

// One argument vector that must end in an exit rather than Args, together with the expected status
// and a piece of each stream.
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
  ASSERT_TRUE(std::holds_alternative<cli::CliExit>(r));
  const cli::CliExit& e = std::get<cli::CliExit>(r);
  EXPECT_EQ(e.status, c.status);
  if (c.out_part.empty()) EXPECT_EQ(e.out_text, ""); else EXPECT_THAT(e.out_text, HasSubstr(c.out_part));
  if (c.err_part.empty()) {
    EXPECT_EQ(e.err_text, "");
  } else {
    EXPECT_THAT(e.err_text, HasSubstr(c.err_part));
    // Every argument error carries the usage line added by the failure message.
    EXPECT_THAT(e.err_text, HasSubstr("Usage: hlcy-build"));
  }
}

// HelpWinsOverMissingRecipe shows help taking effect before the required --recipe is checked.
// RelaxTakesNoValue shows a flag refusing a following word. ThreadsWithSpace shows the validator
// refusing a trailing blank, with the error naming the option rather than the value.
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
        ExitCase{"ThreadsWithSpace", {"hlcy-build", "-r", "x.yaml", "--threads", "8 "}, 2, "", "--threads"},
        ExitCase{"RecipeWithoutValue", {"hlcy-build", "-r"}, 2, "", "--recipe"},
        ExitCase{"RelaxTakesNoValue", {"hlcy-build", "-r", "x.yaml", "--relax", "yes"}, 2, "", "yes"}),
    [](const auto& tc) { return tc.param.label; });

TEST(BuildArgs, ShortHelpShowsTheAboutTextAndLongHelpTheBanner) {
  const cli::CliExit short_help = std::get<cli::CliExit>(parse({"hlcy-build", "-h"}));
  // Short help starts with the about text alone; long help starts with the banner that replaced
  // the description.
  EXPECT_THAT(short_help.out_text, StartsWith(std::string(kAbout) + "\n"));
  EXPECT_THAT(short_help.out_text, Not(HasSubstr(kBanner)));
  const cli::CliExit long_help = std::get<cli::CliExit>(parse({"hlcy-build", "--help"}));
  EXPECT_THAT(long_help.out_text, StartsWith(std::string(kBanner) + "\n"));
}

TEST(BuildArgs, HelpShowsTheThreadsVariableAndBanner) {
  auto r = parse({"hlcy-build", "--help"});
  const cli::CliExit& e = std::get<cli::CliExit>(r);
  // The default named in the threads help spells out the environment variable's name.
  EXPECT_THAT(e.out_text, HasSubstr("Number of threads (default: 4 or HLCY_NUM_THREADS)"));
  EXPECT_THAT(e.out_text, HasSubstr("Output file path (e.g., system.mol2)"));
  EXPECT_THAT(e.out_text, HasSubstr(kBanner));
  EXPECT_THAT(e.out_text, HasSubstr("OUTPUT"));
  EXPECT_THAT(e.out_text, HasSubstr("THREADS"));
}

// ---- running the command ----

TEST(BuildCli, HelpAndErrorsGiveTheStatusWithoutRunning) {
  cli::Outcome o;
  // run_build_cli_core prints the exit text itself, so the captured streams are checked. Version
  // text goes to standard output only.
  test::Captured c = test::capture_output([&] { o = run_build_cli_core(std::vector<std::string>{"hlcy-build", "-V"}); });
  EXPECT_EQ(o.exit_status, 0);
  EXPECT_EQ(c.out, "hlcy-build 0.9.7\n");
  EXPECT_EQ(c.err, "");

  // An unknown option ends with status 2, and only standard error is written.
  c = test::capture_output([&] { o = run_build_cli_core(std::vector<std::string>{"hlcy-build", "-r", "x.yaml", "--bogus"}); });
  EXPECT_EQ(o.exit_status, 2);
  EXPECT_EQ(c.out, "");
  EXPECT_THAT(c.err, HasSubstr("--bogus"));
}

// run_build_cli ends the process, so these run as death tests. They check the exit code and, for
// errors, a piece of standard error.
TEST(BuildCliDeath, HelpEndsTheProcessWithZeroAndErrorsWithTwo) {
  EXPECT_EXIT(run_build_cli({"hlcy-build", "--help"}), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run_build_cli({"hlcy-build", "--version"}), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run_build_cli({"hlcy-build"}), ::testing::ExitedWithCode(2), "recipe");
  EXPECT_EXIT(run_build_cli({"hlcy-build", "-r", "x", "-t", "x"}), ::testing::ExitedWithCode(2), "--threads");
}

std::filesystem::path scratch_dir(const std::string& name) {
  // The process id keeps the scratch directories of concurrent test processes apart. Emptying the
  // directory first stops leftovers of an earlier run from changing a file count.
  auto dir = std::filesystem::temp_directory_path() / ("hlcy_build_test_" + name + "_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  // Binary mode writes the text byte for byte.
  std::ofstream f(p, std::ios::binary);
  f << text;
}

// One value of HLCY_NUM_THREADS (nullopt means unset), any extra arguments, and the count the
// command must print.
struct ThreadCase {
  std::string label;
  std::optional<std::string> env;
  std::vector<std::string> extra;
  std::string printed;
};

class BuildThreads : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(BuildThreads, PrintedCount) {
  const ThreadCase& tc = GetParam();
  // The variable is set just before the run and removed right after, so later tests see it unset.
  if (tc.env) setenv("HLCY_NUM_THREADS", tc.env->c_str(), 1); else unsetenv("HLCY_NUM_THREADS");
  // This recipe cannot be read, so the run stops right after printing the thread line and no build
  // is attempted.
  std::vector<std::string> argv = {"hlcy-build", "-r", "/nonexistent/dir/recipe.yaml"};
  argv.insert(argv.end(), tc.extra.begin(), tc.extra.end());
  cli::Outcome o;
  test::Captured c = test::capture_output([&] { o = run_build_cli_core(argv); });
  unsetenv("HLCY_NUM_THREADS");
  // This is not an argument exit: the outcome carries a failed result instead.
  EXPECT_FALSE(o.exit_status);
  ASSERT_FALSE(o.result);
  EXPECT_THAT(c.out, StartsWith(std::string(kBanner) + "\n--- hlcy-build ---\nThreads: " + tc.printed +
                                "\nReading recipe from \"/nonexistent/dir/recipe.yaml\"\n"));
}

// Only a plain decimal such as "0" or a plus-signed one such as "+8" is used. Words, empty text,
// negatives, a trailing space and a lone plus all fall back to 4, and an explicit option overrides
// the variable.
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


// Three atoms and two bonds, with charges summing to zero: -0.834 + 2 × 0.417.
constexpr const char* kWaterMol2 = R"(@<TRIPOS>MOLECULE
WAT
3 2 0 0 0
SMALL
USER_CHARGES

@<TRIPOS>ATOM
      1 O1          0.0000    0.0000    0.0000 O.3     1  WAT        -0.8340
      2 H1          0.9572    0.0000    0.0000 H       1  WAT         0.4170
      3 H2         -0.2400    0.9270    0.0000 H       1  WAT         0.4170
@<TRIPOS>BOND
     1     1     2    1
     2     1     3    1
)";

// Five atoms and four bonds in the MOL V2000 layout.
constexpr const char* kMethaneMol = R"(methane
  hand-made

  5  4  0  0  0  0  0  0  0  0999 V2000
    0.0000    0.0000    0.0000 C   0  0  0  0  0  0  0  0  0  0  0  0
    0.6291    0.6291    0.6291 H   0  0  0  0  0  0  0  0  0  0  0  0
   -0.6291   -0.6291    0.6291 H   0  0  0  0  0  0  0  0  0  0  0  0
   -0.6291    0.6291   -0.6291 H   0  0  0  0  0  0  0  0  0  0  0  0
    0.6291   -0.6291   -0.6291 H   0  0  0  0  0  0  0  0  0  0  0  0
  1  2  1  0
  1  3  1  0
  1  4  1  0
  1  5  1  0
M  END
)";

struct RunResult {
  cli::Outcome outcome;
  test::Captured streams;
};

// Runs the command on the given argument vector, keeping both its outcome and everything it
// printed.
RunResult run_command(std::vector<std::string> argv) {
  RunResult r;
  r.streams = test::capture_output([&] { r.outcome = run_build_cli_core(argv); });
  return r;
}

// The MOL2 file written for `s` reads back with its atoms (element, charge and position within
// `tol`), its bonds and its cell (within `cell_tol`; the cell is written as lengths and angles).
void expect_reads_back(const std::filesystem::path& path, const System& s, double tol, double cell_tol) {
  auto text = read_text_file(path);
  ASSERT_TRUE(text) << text.error().message;
  auto back = mol2::parse_mol2_internal(*text);
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->atoms.size(), s.atoms.size());
  ASSERT_EQ(back->bonds.size(), s.bonds.size());
  // Atoms are compared by their place in the list, so the file must keep the system's atom order.
  for (std::size_t i = 0; i < s.atoms.size(); ++i) {
    EXPECT_EQ(back->atoms[i].element, s.atoms[i].element);
    EXPECT_NEAR(back->atoms[i].charge, s.atoms[i].charge, tol);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(back->atoms[i].position[k], s.atoms[i].position[k], tol);
  }
  // Bonds are likewise compared in order, endpoints and bond order alike.
  for (std::size_t i = 0; i < s.bonds.size(); ++i) {
    EXPECT_EQ(back->bonds[i].a, s.bonds[i].a);
    EXPECT_EQ(back->bonds[i].b, s.bonds[i].b);
    EXPECT_EQ(back->bonds[i].order, s.bonds[i].order);
  }
  // The written file must carry a cell. The matrix read back is compared entry by entry with the
  // system's.
  ASSERT_TRUE(back->cell);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR((*back->cell)[i][j], s.cell[i][j], cell_tol);
}

// Two file templates, one of them named .sdf, are built into one system and written out.
TEST(BuildRun, FileTemplatesEndToEndWriteMol2ThatReadsBack) {
  const auto dir = scratch_dir("e2e");
  write_file(dir / "water.mol2", kWaterMol2);
  write_file(dir / "methane.sdf", kMethaneMol);
  write_file(dir / "recipe.yaml", R"(system:
  density: 0.5
components:
  - name: wat
    role: molecule
    input: {file: water.mol2}
    count: 10
  - name: met
    role: molecule
    comment: ignored
    input:
      file: methane.sdf
      smiles: "this SMILES is never read: the file wins"
    count: 2
)");
  const auto out = dir / "out.mol2";
  Args args;
  args.recipe = dir / "recipe.yaml";
  args.output = out;
  args.threads = 2;
  Result<System> built;
  // run_and_keep is called instead of the command so that the built system can be compared with
  // the file.
  test::Captured c = test::capture_output([&] { built = run_and_keep(args); });
  ASSERT_TRUE(built) << built.error().message;
  const std::string recipe_q = "\"" + (dir / "recipe.yaml").string() + "\"";
  // 10 waters give 30 atoms and 20 bonds, and 2 methanes give 10 atoms and 8 bonds: 40 and 28 in
  // all. No relaxation line appears because relax is off.
  const std::string expected = std::string(kBanner) + "\n--- hlcy-build ---\nThreads: 2\nReading recipe from " +
                               recipe_q +
                               "\n\nSystem Summary:\n  Target Density: 0.5 g/cm^3\nComponents:\n"
                               "  - [Molecule] wat: count=10\n  - [Molecule] met: count=2\n\n"
                               "Loading template for wat: \"" + (dir / "water.mol2").string() + "\"\n"
                               "Loading template for met: \"" + (dir / "methane.sdf").string() + "\"\n"
                               "\nBuilding system...\nOptimizing template for wat...\nOptimizing template for met...\n"
                               "Starting molecule placement...\nFinished placement (Total 40 atoms).\n"
                               "System built successfully.\n  Atoms: 40\n  Bonds: 28\nSaved to \"" + out.string() + "\"\n";
  EXPECT_EQ(c.out, expected);

  const System& s = *built;
  expect_reads_back(out, s, 1e-6, 1e-4);
  // The mass of 10 waters and 2 methanes at 0.5 g/cm³.
  const double mass = 10 * (15.999 + 2 * 1.008) + 2 * (12.011 + 4 * 1.008);
  // Density times 0.602214076 turns g/cm³ into atomic mass units per cubic ångström, so the cube
  // edge is the cube root of mass over that. Here the mass is 212.236, 212.236 / 0.301107 ≈ 704.9,
  // and the edge is ≈ 8.90 Å.
  EXPECT_NEAR(s.cell[0][0], std::cbrt(mass / (0.5 * 0.602214076)), 1e-9);
  std::filesystem::remove_all(dir);
}

// One recipe that must fail, checked by its message, the last printed line and the files left
// behind.
struct FailCase {
  std::string label;
  std::string recipe;       // YAML text; templates water.mol2 and methane.sdf sit beside it
  std::string output;       // output file name in the scratch directory, or "" for none
  std::string message;      // the error's message; "{dir}" stands for the scratch directory
  std::string last_line;    // the last line printed before the failure
};

class BuildRunFailure : public ::testing::TestWithParam<FailCase> {};

// "{dir}" stands for the scratch directory, "{threads}" for the thread count the command prints.
std::string with_dir(std::string text, const std::filesystem::path& dir) {
  // Searches from the start each time, so every occurrence is replaced.
  for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir.string());
  // Worked out as the command does with no -t, so the expected "Threads:" line follows whatever
  // the environment holds.
  const std::string threads = std::to_string(cli::requested_threads(std::nullopt, cli::threads_env_text()));
  for (std::size_t at; (at = text.find("{threads}")) != std::string::npos;) text.replace(at, 9, threads);
  return text;
}

TEST_P(BuildRunFailure, ReturnsTheMessageAndWritesNothing) {
  const FailCase& fc = GetParam();
  const auto dir = scratch_dir(fc.label);
  write_file(dir / "water.mol2", kWaterMol2);
  // A copy with an upper-case extension lets TemplateExtensionCase pass the read and reach the
  // format check.
  write_file(dir / "water.MOL2", kWaterMol2);
  write_file(dir / "recipe.yaml", fc.recipe);
  std::vector<std::string> argv = {"hlcy-build", "-r", (dir / "recipe.yaml").string()};
  if (!fc.output.empty()) {
    argv.push_back("-o");
    argv.push_back((dir / fc.output).string());
  }
  RunResult r = run_command(argv);
  // The failure is a returned error, never an argument exit.
  EXPECT_FALSE(r.outcome.exit_status);
  ASSERT_FALSE(r.outcome.result);
  // An empty expected message: the SMILES layer's own text, whatever it is.
  if (!fc.message.empty()) {
    EXPECT_EQ(r.outcome.result.error().message, with_dir(fc.message, dir));
  }
  // Failures are returned rather than printed, so standard error stays empty.
  EXPECT_EQ(r.streams.err, "");
  ASSERT_GE(r.streams.out.size(), 1u);
  // Dropping the final newline and keeping the text after the last remaining one gives the last
  // printed line.
  std::string out = r.streams.out.substr(0, r.streams.out.size() - 1);
  EXPECT_EQ(out.substr(out.rfind('\n') + 1), with_dir(fc.last_line, dir));
  // Only the files the test made are there.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++files;
  }
  // Three files means the two templates and the recipe only: no output file was created, even
  // where the output path was accepted.
  EXPECT_EQ(files, 3u);
  std::filesystem::remove_all(dir);
}

// A valid recipe used by the output-path cases, so their failure can come only from -o.
const char* kWater10 = R"(system: {density: 1.0}
components:
  - {name: wat, role: molecule, input: {file: water.mol2}, count: 10}
)";

// PolymerWithoutParams stops after printing the first component. Device, directory and missing
// templates fail when read. The output cases stop right after the thread line, before the recipe
// is read. Components without input pass the loop and fail in the builder. IndexResolutionFails
// asks for tail index 2 with two heavy atoms. BadRecipe fails on the role "Ion", which differs
// from "ion" only in case.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildRunFailure,
    ::testing::Values(
        FailCase{"PolymerWithoutParams",
                 "system: {density: 1.0}\ncomponents:\n  - {name: wat, role: molecule, input: {file: water.mol2}}\n"
                 "  - {name: pe, role: polymer, input: {smiles: '*CC*'}}\n",
                 "out.mol2",
                 "Component 'pe' is marked as 'polymer' but missing required 'polymer_params' key in YAML.",
                 "  - [Molecule] wat: count=1"},
        FailCase{"TemplateExtensionCase",
                 "system: {density: 1.0}\ncomponents:\n  - {name: wat, role: molecule, input: {file: water.MOL2}}\n",
                 "out.mol2", "Unsupported template format: MOL2. Only .mol2 and .mol are supported.",
                 "Loading template for wat: \"{dir}/water.MOL2\""},
        FailCase{"TemplateMissing",
                 "system: {density: 1.0}\ncomponents:\n  - {name: wat, role: molecule, input: {file: nothere.mol}}\n",
                 "out.mol2", "Failed to read template file \"{dir}/nothere.mol\": No such file or directory (os error 2)",
                 "Loading template for wat: \"{dir}/nothere.mol\""},
        FailCase{"TemplateIsADevice",
                 "system: {density: 1.0}\ncomponents:\n  - {name: wat, role: molecule, input: {file: /dev/zero}}\n",
                 "out.mol2", "Failed to read template file \"/dev/zero\": not a regular file or a pipe",
                 "Loading template for wat: \"/dev/zero\""},
        FailCase{"TemplateIsADirectory",
                 "system: {density: 1.0}\ncomponents:\n  - {name: wat, role: molecule, input: {file: .}}\n",
                 "out.mol2", "Failed to read template file \"{dir}/.\": Is a directory (os error 21)",
                 "Loading template for wat: \"{dir}/.\""},
        FailCase{"OutputExtensionCase", kWater10, "system.MOL2", "Unsupported output format: MOL2. Use .mol2",
                 "Threads: {threads}"},
        FailCase{"OutputWithoutExtension", kWater10, "system", "Unsupported output format: . Use .mol2", "Threads: {threads}"},
        FailCase{"OutputDirectoryMissing", kWater10, "no/such/dir/out.mol2",
                 "Failed to write output file \"{dir}/no/such/dir/out.mol2\": No such file or directory (os error 2)",
                 "Threads: {threads}"},
        FailCase{"OutputUnderAFile", kWater10, "water.mol2/out.mol2",
                 "Failed to write output file \"{dir}/water.mol2/out.mol2\": Not a directory (os error 20)",
                 "Threads: {threads}"},
        FailCase{"NoTemplateWithCellShape",
                 "system: {density: 1.0, cell_shape: [30, 30, 40]}\ncomponents:\n  - {name: x, role: ion, input: {}}\n",
                 "out.mol2", "No template", "Building system..."},
        FailCase{"NoTemplateWithDensity",
                 "system: {density: 1.0}\ncomponents:\n  - {name: x, role: ion, input: {}, count: 3}\n", "out.mol2",
                 "No template for x", "Building system..."},
        FailCase{"EmptyRecipe", "system: {density: 1.0}\ncomponents: []\n", "out.mol2",
                 "Cannot size the cell from density 1: the components weigh nothing", "Building system..."},
        FailCase{"IndexResolutionFails",
                 "system: {density: 1.0}\ncomponents:\n  - name: pe\n    role: polymer\n    input: {smiles: CC}\n"
                 "    polymer_params: {degree: 3, n_chains: 1, tail_index: 2}\n",
                 "out.mol2", "Head/Tail index out of bounds. Found 2 heavy atoms.",
                 "Generating template from SMILES for pe: CC"},
        FailCase{"SmilesRejected",
                 "system: {density: 1.0}\ncomponents:\n  - {name: x, role: molecule, input: {smiles: 'C1CC'}}\n",
                 "out.mol2", "", "Generating template from SMILES for x: C1CC"},
        FailCase{"BadRecipe", "system: {density: 1.0}\ncomponents:\n  - {name: x, role: Ion, input: {}}\n", "out.mol2",
                 "Failed to parse YAML in recipe: \"{dir}/recipe.yaml\"\nPlease check if all required fields (system, "
                 "components, role, input) are present.",
                 "Reading recipe from \"{dir}/recipe.yaml\""}),
    [](const auto& tc) { return tc.param.label; });

// Density and cell shape are both given; the shape is printed to two decimals, so 40.005 shows as
// 40.01.
TEST(BuildRun, SummaryShowsTheGivenCellAndTheIonsWithoutWritingAFile) {
  const auto dir = scratch_dir("summary");
  write_file(dir / "water.mol2", kWaterMol2);
  write_file(dir / "recipe.yaml", R"(system:
  density: 0.85
  cell_shape: [30, 30, 40.005]
components:
  - {name: wat, role: ion, input: {file: water.mol2}, count: 3}
  - {name: wat, role: molecule, input: {file: water.mol2}}
)");
  // There is no -o, so the run builds and relaxes but writes nothing.
  RunResult r = run_command({"hlcy-build", "-r", (dir / "recipe.yaml").string(), "--relax"});
  ASSERT_TRUE(r.outcome.result) << r.outcome.result.error().message;
  EXPECT_THAT(r.streams.out, HasSubstr("\n  Target Density: 0.85 g/cm^3\n  Cell Shape: [30.00, 30.00, 40.01] A\n"
                                       "Components:\n  - [Ion] wat: count=3\n  - [Molecule] wat: count=1\n\n"));
  // Both components use the one template stored under their shared name.
  EXPECT_THAT(r.streams.out, HasSubstr("Finished placement (Total 12 atoms).\nSystem built successfully.\n"
                                       "  Atoms: 12\n  Bonds: 8\nRelaxing system (Default parameters)...\n"));
  // With no output, the relaxation line is the last one printed.
  EXPECT_THAT(r.streams.out, ::testing::EndsWith("Relaxing system (Default parameters)...\n"));
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++files;
  }
  // Only the template and the recipe remain in the directory.
  EXPECT_EQ(files, 2u);
  std::filesystem::remove_all(dir);
}

TEST(BuildRun, RecipeThatDoesNotExist) {
  // The recipe read fails before anything is built. Since the output file is written only at the
  // end, it never appears.
  RunResult r = run_command({"hlcy-build", "-r", "/nonexistent/recipe.yaml", "-o", "/tmp/never.mol2"});
  ASSERT_FALSE(r.outcome.result);
  EXPECT_EQ(r.outcome.result.error().message, "Failed to read recipe file: \"/nonexistent/recipe.yaml\"");
  EXPECT_FALSE(std::filesystem::exists("/tmp/never.mol2"));
}


// The shipped example end to end: SMILES templates, index resolution, a syndiotactic polymer,
// relaxation and a MOL2 file that reads back with the same atoms, bonds, charges and cell.
TEST(BuildRun, ShippedExampleEndToEnd) {
  // The recipe is found relative to the test data directory, in examples two levels up.
  const std::filesystem::path recipe = std::filesystem::path(HLCY_TEST_DATA) / ".." / ".." / "examples" /
                                       "ethanol_polystyrene.yaml";
  const auto dir = scratch_dir("example");
  Args args;
  args.recipe = recipe;
  args.output = dir / "example.mol2";
  args.relax = true;
  // A fixed thread count makes the printed thread line predictable.
  args.threads = 2;
  Result<System> built;
  test::Captured c = test::capture_output([&] { built = run_and_keep(args); });
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(c.err, "");
  // Both SMILES templates print a generation line, and only the polymer resolves indices. Its
  // leaving indices print as Some(...) through debug_optional.
  const std::string expected = std::string(kBanner) + "\n--- hlcy-build ---\nThreads: 2\nReading recipe from \"" +
                               recipe.string() +
                               "\"\n\nSystem Summary:\n  Target Density: 0.78 g/cm^3\nComponents:\n"
                               "  - [Molecule] ETH: count=300\n"
                               "  - [Polymer] PS: degree=8, n_chains=3, tacticity=Syndiotactic\n\n"
                               "Generating template from SMILES for ETH: CCO\n"
                               "Generating template from SMILES for PS: *CC(*)c1ccccc1\n"
                               "  Resolved polymer indices for PS: head=1, tail=2, h_leaving=Some(0), t_leaving=Some(3)\n"
                               "\nBuilding system...\nOptimizing template for ETH...\nOptimizing template for PS...\n"
                               "Starting molecule placement...\n... 2000 atoms generated\n"
                               "Finished placement (Total 3090 atoms).\nSystem built successfully.\n"
                               "  Atoms: 3090\n  Bonds: 2811\nRelaxing system (Default parameters)...\n"
                               "Saved to \"" + (dir / "example.mol2").string() + "\"\n";
  // Atoms: 300 × 9 = 2700 plus 3 × 130 = 390, 3090 in all. Bonds: 300 × 8 = 2400, plus per chain
  // 129 tree bonds and 8 ring closures, 137 each or 411 for three chains, 2811 in all.
  EXPECT_EQ(c.out, expected);

  const System& s = *built;
  // 300 ethanols (C2H6O) and three chains of eight styrenes capped by two hydrogens (C64H66).
  const double mass = 300 * (2 * 12.011 + 6 * 1.008 + 15.999) + 3 * (64 * 12.011 + 66 * 1.008);
  // The mass is 300 × 46.069 = 13820.7 plus 3 × 835.232 = 2505.696, which is 16326.396 amu, and
  // the same cube-root rule as above sizes the cell.
  EXPECT_NEAR(s.cell[0][0], std::cbrt(mass / (0.78 * 0.602214076)), 1e-9);
  double total_charge = 0.0;
  for (const Atom& a : s.atoms) total_charge += a.charge;
  // Charges come from assign_partial_charges on the SMILES templates. Their sum over all 3090
  // atoms must still be zero after the builder joins the monomers.
  EXPECT_NEAR(total_charge, 0.0, 1e-9);

  expect_reads_back(dir / "example.mol2", s, 5e-7, 5e-5);
  std::filesystem::remove_all(dir);
}


TEST(BuildRun, GivenHeadIsKeptAndOnlyUnsetIndicesAreResolved) {
  const auto dir = scratch_dir("resolve");
  // Ethane: carbons 0 and 1, hydrogens 2-4 on carbon 0 and 5-7 on carbon 1. The head position 1
  // and the default tail position 1 both pick carbon 1, whose first hydrogen is 5.
  write_file(dir / "recipe.yaml", R"(system: {density: 0.5}
components:
  - name: pe
    role: polymer
    input: {smiles: CC}
    polymer_params: {degree: 4, n_chains: 2, head_index: 1, tacticity: atactic}
)");
  RunResult r = run_command({"hlcy-build", "-r", (dir / "recipe.yaml").string(), "-t", "1"});
  ASSERT_TRUE(r.outcome.result) << r.outcome.result.error().message;
  // Only the head comes from the recipe; the tail and both leaving indices are resolved, and the
  // printed head is the given 1. Each ethane monomer keeps 7 of its 8 atoms, so a chain has 4 × 7
  // = 28 atoms and 56 for two. A 28-atom tree has 27 bonds, 54 for two chains.
  EXPECT_THAT(r.streams.out, HasSubstr("  - [Polymer] pe: degree=4, n_chains=2, tacticity=Atactic\n\n"
                                       "Generating template from SMILES for pe: CC\n"
                                       "  Resolved polymer indices for pe: head=1, tail=1, h_leaving=Some(5), "
                                       "t_leaving=Some(5)\n\nBuilding system...\n"));
  // Head and tail on one carbon, and hydrogen 5 is both leaving atoms: it leaves every monomer
  // (as the head's at every join after the first, as the tail's at every join before the last).
  EXPECT_THAT(r.streams.out, HasSubstr("  Atoms: 56\n  Bonds: 54\n"));
  std::filesystem::remove_all(dir);
}

TEST(BuildRun, PolymerFromAFileKeepsItsIndicesUnset) {
  const auto dir = scratch_dir("filepolymer");
  write_file(dir / "methane.mol", kMethaneMol);
  // A density of 0 with a given cell shape; the box comes from the shape.
  write_file(dir / "recipe.yaml", R"(system: {density: 0.0, cell_shape: [20.0, 20.0, 20.0]}
components:
  - name: pm
    role: polymer
    input: {file: methane.mol}
    polymer_params: {degree: 3, n_chains: 1}
)");
  // A file template skips index resolution. Degree 3 gives 3 × 5 = 15 atoms, and 3 × 4 + 2 = 14
  // bonds.
  RunResult r = run_command({"hlcy-build", "-r", (dir / "recipe.yaml").string()});
  ASSERT_TRUE(r.outcome.result) << r.outcome.result.error().message;
  EXPECT_THAT(r.streams.out, Not(HasSubstr("Resolved polymer indices")));
  // Head 0 and tail 4 (the last atom), nothing leaves: three whole methanes and two links.
  EXPECT_THAT(r.streams.out, HasSubstr("  Atoms: 15\n  Bonds: 14\n"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace hlcy::build
