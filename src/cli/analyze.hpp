// The hlcy-analyze command: its command line (subcommands rdf and msd, the global thread count),
// loading a trajectory by its file suffix, and the run that prints progress and writes the curve.
//
// Help, version and command-line errors end the process (status 0 on stdout, 2 on stderr) in
// run_analyze_cli only; parse_cli returns them as a cli::CliExit so that the texts can be tested.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/common.hpp"
#include "core/traj.hpp"
#include "platform/base/error.hpp"

namespace hlcy::analyze {

struct Rdf {
  std::string input;
  std::string query;
  double rmax = 10.0;
  std::size_t bins = 200;
  std::optional<std::string> output;
};

struct Msd {
  std::string input;
  std::string query;
  std::size_t max_lag = 0;  // 0: every lag
  double dt = 1.0;          // fs between frames
  std::optional<std::string> output;
};

using Commands = std::variant<Rdf, Msd>;

struct Cli {
  std::optional<std::size_t> threads;
  Commands command;
};

// Parses the whole argument vector, program name first. Instead of a run the command line may ask
// for help or version (text for stdout, status 0) or hold an error (the error with the usage, or
// the help when there are no arguments: text for stderr, status 2).
std::variant<Cli, cli::CliExit> parse_cli(const std::vector<std::string>& args);

// The trajectory of a path: GRO for a name ending in ".gro" in any case, else a LAMMPS dump.
Result<TrajData> load_trajectory(const std::string& path);

// Runs a parsed command: sizes the global pool, loads, selects, computes, prints progress on the
// system's stdout writer and writes the output file when one is given.
Result<void> run(const Cli& cli);

// The command without ending the process (help, version and command-line errors printed before
// their exit status is returned).
cli::Outcome run_analyze_cli_core(const std::vector<std::string>& args);

// The whole command. Returns nothing after a run, or the run's error; ends the process for help,
// version and command-line errors.
Result<void> run_analyze_cli(const std::vector<std::string>& args);

}  // namespace hlcy::analyze
