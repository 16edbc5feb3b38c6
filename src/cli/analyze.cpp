/*
 * Implements the hlcy-analyze command: a CLI11 parser writes each option as raw text into RawArgs,
 * and parse_cli converts that text into a typed Cli or returns a CliExit for help, version and
 * errors. run turns the thread option or the environment text into a count, keeps a command pool
 * alive for the run and hands the parsed command to run_rdf or run_msd. Each run checks the output
 * path, loads the trajectory by its suffix, selects atoms, checks their indices, computes and
 * times the curve, and writes a two-column file. Parser and RawArgs are built together in
 * parse_cli and must outlive the parse, since the App's options write into RawArgs.
 */
#include "cli/analyze.hpp"

#include <algorithm>
#include <chrono>
#include <span>

#include <CLI/CLI.hpp>

#include "core/msd.hpp"
#include "core/rdf.hpp"
#include "core/selection.hpp"
#include "parsers/gromacs.hpp"
#include "parsers/lammps.hpp"
#include "platform/base/version.hpp"
#include "platform/io/out.hpp"
#include "platform/io/textfile.hpp"
#include "platform/parallel/pool.hpp"
#include "platform/text/format.hpp"
#include "platform/text/text.hpp"

namespace hlcy::analyze {
namespace {

// Prefixes every usage line and the version text, and names the program in the help.
constexpr const char* kName = "hlcy-analyze";
constexpr const char* kAbout = "Halcyra Toolkit - Analyzer";
constexpr const char* kBanner =
    "Halcyra Toolkit - Analyzer: radial distribution functions and mean squared displacements of LAMMPS "
    "dump and GROMACS .gro trajectories";

// The defaults as the help shows them and as an absent option parses: made from typed values.
const std::string& default_rmax() { static const std::string s = format_shortest(10.0); return s; }
const std::string& default_dt() { static const std::string s = format_shortest(1.0); return s; }
// Shows as "200" in the help and converts back to 200 bins when --bins is absent.
const std::string& default_bins() { static const std::string s = std::to_string(std::size_t{200}); return s; }
// "0" converts to a max_lag of 0, which Msd takes to mean every lag.
const std::string& default_max_lag() { static const std::string s = std::to_string(std::size_t{0}); return s; }

using cli::CliExit;
using cli::double_validator;
using cli::size_validator;
using cli::to_double;
using cli::to_size;

// Raw values of one parse; the App refers to them, so they live beside it.
struct RawArgs {
  // Kept as text and converted only when -t appeared, so an absent option leaves Cli::threads
  // empty.
  std::string threads;
  // The rmax and bins strings start at their defaults, so to_double and to_size always receive
  // text that converts, even when the option is not given.
  std::string rdf_input, rdf_query, rdf_rmax = default_rmax(), rdf_bins = default_bins(), rdf_output;
  std::string msd_input, msd_query, msd_max_lag = default_max_lag(), msd_dt = default_dt(), msd_output;
  // Only the first topic is looked up; any further words are ignored.
  std::vector<std::string> help_topics;
};

// Pointers to options and subcommands owned by app, kept so that after the parse the code can ask
// which subcommand was parsed and whether -t or -o appeared.
struct Parser {
  CLI::App app{kBanner, kName};
  CLI::Option* threads = nullptr;
  CLI::App* rdf = nullptr;
  CLI::App* msd = nullptr;
  CLI::App* help = nullptr;
  CLI::Option* rdf_output = nullptr;
  CLI::Option* msd_output = nullptr;
};

// Adds the options rdf and msd share; the -o option is returned through output_opt so that its
// count tells a given output from an absent one.
void add_common(CLI::App* sub, std::string& input, std::string& query, std::string& output, CLI::Option*& output_opt,
                const char* query_help) {
  // The empty type name keeps the help from printing a placeholder after INPUT.
  sub->add_option("INPUT", input, "Input LAMMPS dump or GROMACS gro file")->required()->type_name("");
  sub->add_option("-q,--query", query, query_help)->required()->type_name("QUERY");
  output_opt = sub->add_option("-o,--output", output, "Output file (.dat)")->type_name("OUTPUT");
}

void build_parser(Parser& p, RawArgs& raw) {
  CLI::App& app = p.app;
  app.set_version_flag("-V,--version", std::string(kName) + " " + kVersion, "Print version information");
  app.set_help_flag("-h,--help", "Print help information");
  // Requires one subcommand, so "-t 4" alone fails with an error that names the missing
  // subcommand.
  app.require_subcommand(1);
  // -t is defined on the main app only; the subcommands' fallthrough lets it also follow a
  // subcommand, as in "rdf x.gro -q O -t 8".
  p.threads = app.add_option("-t,--threads", raw.threads,
                             std::string("Number of threads (default: 4 or ") + kThreadsEnv + ")")
                  ->type_name("THREADS")
                  ->check(size_validator());

  p.rdf = app.add_subcommand("rdf", "Compute Radial Distribution Function (RDF)");
  // Options rdf does not know pass up to the main app instead of failing, which is how -t works
  // after the subcommand.
  p.rdf->fallthrough();
  add_common(p.rdf, raw.rdf_input, raw.rdf_query, raw.rdf_output, p.rdf_output,
             "Smart Query (e.g., \"type 1 with type 2\" or \"element O with element H\")");
  // default_str shows the same text the raw field starts with, so the help prints "RMAX=10".
  p.rdf->add_option("--rmax", raw.rdf_rmax, "Maximum distance for RDF")
      ->type_name("RMAX")->default_str(default_rmax())->check(double_validator());
  p.rdf->add_option("--bins", raw.rdf_bins, "Number of bins")
      ->type_name("BINS")->default_str(default_bins())->check(size_validator());
  p.rdf->set_help_flag("-h,--help", "Print help information");

  p.msd = app.add_subcommand("msd", "Compute Mean Squared Displacement (MSD)");
  p.msd->fallthrough();
  add_common(p.msd, raw.msd_input, raw.msd_query, raw.msd_output, p.msd_output,
             "Smart Query (e.g., \"type 1\" or \"element C\")");
  p.msd->add_option("--max-lag", raw.msd_max_lag, "Maximum lag steps (0 for all)")
      ->type_name("MAX_LAG")->default_str(default_max_lag())->check(size_validator());
  p.msd->add_option("--dt", raw.msd_dt, "Time step in physical units (fs)")
      ->type_name("DT")->default_str(default_dt())->check(double_validator());
  p.msd->set_help_flag("-h,--help", "Print help information");

  // help is a real subcommand; its SUBCOMMAND words are collected in help_topics and resolved in
  // parse_cli.
  p.help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  p.help->fallthrough();
  p.help->add_option("SUBCOMMAND", raw.help_topics, "The subcommand whose help to print")->type_name("");
}

std::string usage_of(const CLI::App* app, const std::string& prefix) {
  CLI::Formatter f;
  return f.make_usage(app, prefix);
}

// Builds a status-2 exit with the error text on stderr. The loop keeps the last parsed subcommand,
// so "rdf in.dump" without -q prints the usage of "hlcy-analyze rdf"; with no subcommand parsed it
// prints the main usage.
CliExit error_exit(const Parser& p, const std::string& message) {
  // The usage of the subcommand being parsed, when there is one.
  const CLI::App* where = &p.app;
  std::string prefix = kName;
  for (const CLI::App* sub : {p.rdf, p.msd, p.help})
    if (sub->parsed()) where = sub, prefix = std::string(kName) + " " + sub->get_name();
  std::string text = "error: " + message + "\n\n" + usage_of(where, prefix) + "\nFor more information, try '--help'.\n";
  return CliExit{2, "", text};
}

}  // namespace

std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args) {
  auto parser = std::make_unique<Parser>();
  auto raw = std::make_unique<RawArgs>();
  build_parser(*parser, *raw);
  Parser& p = *parser;

  // With only the program name, the full help goes to stderr with status 2, not to stdout as for
  // --help.
  if (args.size() <= 1) return CliExit{2, "", p.app.help()};

  // Reversed and without args[0]: "hlcy-analyze rdf x" becomes ["x", "rdf"].
  std::vector<std::string> rest(args.rbegin(), args.rend() - 1);  // CLI11 parses from the back
  try {
    p.app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    // App::help describes the subcommand already selected, so "rdf --help" and "rdf -h x" print
    // the rdf help; -h wins over the missing --query.
    return CliExit{0, p.app.help(), ""};
  } catch (const CLI::CallForAllHelp&) {
    return CliExit{0, p.app.help("", CLI::AppFormatMode::All), ""};
  } catch (const CLI::CallForVersion& e) {
    // The version text from kName and kVersion, with a newline added for stdout.
    return CliExit{0, std::string(e.what()) + "\n", ""};
  } catch (const CLI::ParseError& e) {
    // CLI11 takes an unknown subcommand for a stray positional; name it instead.
    if (!p.rdf->parsed() && !p.msd->parsed() && !p.help->parsed()) {
      // Reports the first bare word as the subcommand, skipping flags and the word after -t or
      // --threads. "xrd in.dump" gives "unrecognized subcommand 'xrd'"; "-t 4" skips both words
      // and falls through to CLI11's own message.
      for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-t" || a == "--threads") {
          ++i;
          continue;
        }
        if (a.starts_with("-")) continue;
        return error_exit(p, "unrecognized subcommand '" + a + "'");
      }
    }
    return error_exit(p, e.what());
  }

  if (p.help->parsed()) {
    // App::help would describe the selected subcommand, here "help" itself.
    if (raw->help_topics.empty()) {
      // Formats the main app directly; p.app.help() would describe the selected "help" subcommand
      // instead.
      return CliExit{0, p.app.get_formatter()->make_help(&p.app, kName, CLI::AppFormatMode::Normal), ""};
    }
    const std::string& topic = raw->help_topics.front();
    for (CLI::App* sub : {p.rdf, p.msd, p.help})
      if (sub->get_name() == topic) return CliExit{0, sub->help(kName), ""};
    // p.help is parsed here, so the usage printed with this error is that of "hlcy-analyze help".
    return error_exit(p, "unrecognized subcommand '" + topic + "'");
  }

  Cli cli;
  // Converted only when given; otherwise run decides from the environment text or the default.
  if (p.threads->count() > 0) cli.threads = to_size(raw->threads);
  // One subcommand is required and help has returned above, so when rdf was not parsed, msd was.
  if (p.rdf->parsed()) {
    Rdf r;
    r.input = raw->rdf_input;
    r.query = raw->rdf_query;
    // The text already passed double_validator, or is the default, so the conversion receives a
    // checked string.
    r.rmax = to_double(raw->rdf_rmax);
    r.bins = to_size(raw->rdf_bins);
    // output stays empty unless -o appeared, and then nothing is written.
    if (p.rdf_output->count() > 0) r.output = raw->rdf_output;
    cli.command = std::move(r);
  } else {
    Msd m;
    m.input = raw->msd_input;
    m.query = raw->msd_query;
    m.max_lag = to_size(raw->msd_max_lag);
    m.dt = to_double(raw->msd_dt);
    if (p.msd_output->count() > 0) m.output = raw->msd_output;
    cli.command = std::move(m);
  }
  return cli;
}

Result<TrajData> load_trajectory(const std::string& path) {
  // Only ASCII letters lower-case to "g", "r" and "o" (no other character's lower case ends in
  // them), so comparing the last four bytes ignoring ASCII case is the full lower-casing test.
  const bool is_gro = path.size() >= 4 && ascii_iequals(std::string_view(path).substr(path.size() - 4), ".gro");
  // Any other name, including "w.gro.bak" or "w.xyz", goes to the LAMMPS dump reader.
  if (is_gro) return gromacs::load_gro_file(path);
  return lammps::load_dump_file(path);
}

namespace {

Result<void> write_lines(const std::string& path, const char* header, const std::vector<double>& x,
                         const std::vector<double>& y) {
  // Written line by line as the lines are made, into a file that replaces the target only once
  // it is complete: a failure or a kill keeps the user's earlier result.
  HLCY_TRY(OutputFile out, create_output_file(path));
  HLCY_CHECK(out.write(header));
  // Only as many rows as the shorter vector; extra values in the longer one are dropped.
  std::size_t n = std::min(x.size(), y.size());
  // Each row is two values with four decimals, e.g. "0.0250 1.2345".
  for (std::size_t k = 0; k < n; ++k) HLCY_CHECK(out.write(format_fixed(x[k], 4) + " " + format_fixed(y[k], 4) + "\n"));
  return out.commit();
}

Result<void> write_curve(const std::string& path, const char* header, const std::vector<double>& x,
                         const std::vector<double>& y) {
  // A write or commit error is wrapped with the path, e.g. "Failed to write output file \"/\": Is
  // a directory (os error 21)"; "Saved to" is printed only after a successful commit.
  if (auto written = write_lines(path, header, x, y); !written) {
    return std::unexpected(cli::output_file_error(path, written.error()));
  }
  out_print("Saved to {}", path);
  return {};
}

// The output is checked before the trajectory is read, so that a typing error in it costs no run.
Result<void> check_output(const std::optional<std::string>& output) {
  if (output) return cli::check_output_path(*output);
  return {};
}

// The order fixes how many progress lines appear before an error: none for a bad output path, one
// after a failed load or query, two after an index out of range, three after a compute error.
Result<void> run_rdf(const Rdf& cmd, std::size_t t) {
  HLCY_CHECK(check_output(cmd.output));
  out_print("Reading trajectory: {}...", cmd.input);
  HLCY_TRY(auto traj, load_trajectory(cmd.input));
  // The atom records move into the engine; traj keeps its positions, cells and counts for the
  // steps below.
  SelectionEngine engine(std::move(traj.atoms));
  HLCY_TRY(auto groups, engine.select_pair(cmd.query));
  out_print("Selected Group A: {} atoms, Group B: {} atoms", groups.group_a.size(), groups.group_b.size());
  // Selected indices are checked against the trajectory's atom count before the compute uses them,
  // e.g. index 600 in a 500-atom system fails.
  HLCY_CHECK(check_indices(groups.group_a, traj.n_atoms()));
  HLCY_CHECK(check_indices(groups.group_b, traj.n_atoms()));
  out_print("Computing RDF (Frames: {}, Threads: {})...", traj.n_frames(), t);
  auto start = std::chrono::steady_clock::now();
  // rmax and bins go in unchanged; an rmax of 0 fails here, after the "Computing RDF" line.
  HLCY_TRY(auto result, rdf::compute_rdf_core(traj.positions, traj.cells, groups.group_a, groups.group_b, cmd.rmax, cmd.bins));
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The elapsed time is shown with two decimals and a unit, e.g. "Finished in 1.23ms".
  out_print("Finished in {}", format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed), 2));
  // Without -o the run prints only its progress lines.
  if (cmd.output) return write_curve(*cmd.output, "# r(A) g(r)\n", result.r, result.g_r);
  return {};
}

Result<void> run_msd(const Msd& cmd, std::size_t t) {
  HLCY_CHECK(check_output(cmd.output));
  out_print("Reading trajectory: {}...", cmd.input);
  HLCY_TRY(auto traj, load_trajectory(cmd.input));
  // Timesteps are checked before any atoms are selected, so such an error leaves only the
  // "Reading" line.
  HLCY_CHECK(msd::check_even_timesteps(traj.timesteps));
  SelectionEngine engine(std::move(traj.atoms));
  HLCY_TRY(auto selected, engine.select(cmd.query));
  out_print("Selected: {} atoms", selected.size());
  HLCY_CHECK(check_indices(selected, traj.n_atoms()));
  out_print("Computing MSD (Frames: {}, Threads: {})...", traj.n_frames(), t);
  auto start = std::chrono::steady_clock::now();
  // Tells the compute whether the loaded positions are already unwrapped.
  const auto coordinates = traj.unwrapped ? msd::Coordinates::unwrapped : msd::Coordinates::wrapped;
  // A max_lag of 0 covers every lag: 9 frames give lags 0 to 8, and with dt 2.5 the times 0 to 20.
  HLCY_TRY(auto result, msd::compute_msd_core(global_pool(), traj.positions, traj.cells, selected, cmd.max_lag, cmd.dt,
                                              msd::MsdMethod::automatic, coordinates));
  auto elapsed = std::chrono::steady_clock::now() - start;
  out_print("Finished in {}", format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed), 2));
  if (cmd.output) return write_curve(*cmd.output, "# time(fs) msd(A^2)\n", result.time, result.msd);
  return {};
}

}  // namespace

Result<void> run(const Cli& cli) {
  // An explicit -t wins over the environment text; with neither the count is 4, and an unreadable
  // environment value such as "six" also gives 4.
  std::size_t t = cli::requested_threads(cli.threads, cli::threads_env_text());
  // Built from t and kept alive until run returns; the count printed in the progress lines is t
  // itself.
  const cli::CommandPool pool(t);
  // The inner lambda lets both branches of the if constexpr return the same Result<void> for the
  // visit.
  Result<void> r = std::visit([&](const auto& cmd) { return [&] {
    if constexpr (std::is_same_v<std::decay_t<decltype(cmd)>, Rdf>) return run_rdf(cmd, t);
    else return run_msd(cmd, t);
  }(); }, cli.command);
  // Flushed on success and on error alike, so every progress line is out before the caller prints
  // an error or exits.
  out_flush();
  return r;
}

cli::Outcome run_analyze_cli_core(const std::vector<std::string>& args) {
  auto parsed = parse_cli(args);
  // Help, version and parse errors are printed here and only their status is returned; nothing
  // runs.
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    cli::print_exit(*exit);
    return {exit->status, {}};
  }
  // A parsed command has no exit status; the run's result decides the outcome.
  return {std::nullopt, run(std::get<Cli>(parsed))};
}

Result<void> run_analyze_cli(const std::vector<std::string>& args) { return cli::finish(run_analyze_cli_core(args)); }

}  // namespace hlcy::analyze
