// The hlcy-analyze command: its command line (subcommands rdf and msd, the global thread count),
// loading a trajectory by its file suffix, and the run that prints progress and writes the curve.
//
// Help, version and command-line errors end the process (status 0 on stdout, 2 on stderr) in
// run_analyze_cli only; parse_cli returns them as a CliExit so that the texts can be tested.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/traj.hpp"
#include "platform/error.hpp"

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

// What the command line asks for instead of a run: a text for stdout (help, version; status 0) or
// for stderr (an error with the usage, or the help when there are no arguments; status 2).
struct CliExit {
  int status = 0;
  bool to_stderr = false;
  std::string text;
};

// Parses the whole argument vector, program name first.
std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args);

// The thread count T the command requests and prints: the --threads value, else the worker-count
// variable's text read as a whole unsigned number (`env_text`, nullopt when unset or not valid
// text), else 4; unreadable text counts as 4.
std::size_t requested_threads(std::optional<std::size_t> threads, std::optional<std::string_view> env_text);

// The trajectory of a path: GRO for a name ending in ".gro" in any case, else a LAMMPS dump.
Result<TrajData> load_trajectory(const std::string& path);

// Runs a parsed command: sizes the global pool, loads, selects, computes, prints progress on the
// system's stdout writer and writes the output file when one is given.
Result<void> run(const Cli& cli);

// The whole command. Returns nothing after a run, or the run's error; ends the process for help,
// version and command-line errors.
Result<void> run_analyze_cli(const std::vector<std::string>& args);

}  // namespace hlcy::analyze
