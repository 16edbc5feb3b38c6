// The hlcy-build command: a recipe file in, a built (and optionally relaxed) periodic system out
// as MOL2, with its progress on standard output.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cli/common.hpp"
#include "core/model/system.hpp"
#include "platform/base/error.hpp"
#include "platform/base/version.hpp"

namespace hlcy::build {

inline constexpr const char* kName = "hlcy-build";
inline constexpr const char* kAbout = "Halcyra Toolkit - Builder";
// The first line the command prints, and the description its help shows.
inline constexpr const char* kBanner = "Halcyra Toolkit (hlcy) " HLCY_VERSION " - periodic system builder";

struct Args {
  std::filesystem::path recipe;                 // -r, --recipe RECIPE
  std::optional<std::filesystem::path> output;  // -o, --output OUTPUT
  bool relax = false;                           // --relax
  std::optional<std::size_t> threads;           // -t, --threads THREADS
};

// Parses the whole argument vector, program name first; help, version and argument errors come
// back as the exit they ask for.
std::variant<Args, cli::CliExit> parse_args(std::span<const std::string> argv);

// Everything after parsing: pool, recipe, templates, build, relaxation and output.
Result<void> run(const Args& args);
// The same, handing back the system as built (and relaxed) for callers that inspect it.
Result<System> run_and_keep(const Args& args);

// The command without ending the process (help and version printed on standard output, argument
// errors on standard error, before it returns their exit status).
cli::Outcome run_build_cli_core(std::span<const std::string> argv);

// The command as the module and the console script call it: help, version and argument errors
// end the whole process (status 0 and 2); every other outcome is returned.
Result<void> run_build_cli(const std::vector<std::string>& args);

}  // namespace hlcy::build
