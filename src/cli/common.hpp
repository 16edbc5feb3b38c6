// What hlcy-build and hlcy-analyze share: the record of a command line that ends the process, the
// thread count a command requests, CLI11 validators for numbers, and reading a template file by
// its extension.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "core/model/types.hpp"
#include "platform/base/error.hpp"
#include "platform/parallel/pool.hpp"

namespace hlcy::cli {

// The command line did not ask for a run: help or version (status 0, text for standard output) or
// an argument error (status 2, message and usage for standard error).
struct CliExit {
  int status = 0;
  std::string out_text;
  std::string err_text;
};

// A whole command without ending the process: `exit_status` is set when the process must end
// with it (its text already printed); otherwise `result` is the command's success or error.
struct Outcome {
  std::optional<int> exit_status;
  Result<void> result;
};

// Prints an exit's texts: standard output through the system's writer (flushed, so that it comes
// first), then standard error.
void print_exit(const CliExit& exit);

// Ends the process for an exit status (help, version, argument errors); hands back the result
// of every other outcome.
Result<void> finish(Outcome outcome);

inline constexpr std::size_t kDefaultThreads = 4;

// The thread count T a command requests and prints: the --threads value, else the worker-count
// variable's text read as a whole unsigned number (`env_text`, nullopt when unset), else 4;
// unreadable text counts as 4.
std::size_t requested_threads(std::optional<std::size_t> threads, std::optional<std::string_view> env_text);
// The worker-count variable's text; nullopt when it is unset.
std::optional<std::string_view> threads_env_text();

// The pool a command's loops run on while this lives, of the T it prints (0: the pool's default
// size). The first request makes the process-wide pool of that size; when one exists already
// with another size (the module makes one of all the CPUs at import), the command runs on a pool
// of its own instead, and the process-wide pool is left as it was.
struct CommandPool {
  std::optional<Pool> own;
  std::optional<PoolOverride> use;

  explicit CommandPool(std::size_t threads);
};

// Values are taken as text and read with the system's own number parsers, which accept exactly
// the decimal forms (CLI11's own conversion would read "010" as octal and wrap "-5"). The
// failure text is "invalid value '{text}': {the parser's message}".
CLI::Validator size_validator();
CLI::Validator double_validator();

// A value the validator accepted.
std::size_t to_size(const std::string& text);
double to_double(const std::string& text);

// The text after the file name's last dot, case kept; empty when there is none, and for a name
// that starts with its only dot (".mol2" is a hidden file, not an extension).
std::string extension_of(const std::filesystem::path& p);

// A file error of the commands, naming the path: "Failed to write output file {:?}: {cause}" and
// "Failed to read template file {:?}: {cause}", the cause kept as the error's context.
Error output_file_error(const std::filesystem::path& path, const Error& cause);
Error template_file_error(const std::filesystem::path& path, const Error& cause);

// The output path checked before any work (check_output_file), its failure as output_file_error:
// a missing directory costs no build.
Result<void> check_output_path(const std::filesystem::path& path);

// The template file formats. An SDF file is read as MOL: its first record is one.
enum class TemplateFormat { mol, sdf, mol2 };

// The format an extension names, compared exactly: "mol", "sdf" or "mol2".
std::optional<TemplateFormat> template_format(std::string_view extension);

// A template from a file's text: MOL's first record, or MOL2's atoms and bonds (its name and
// cell dropped). A reader's error is returned unchanged.
Result<MoleculeTemplate> parse_template(std::string_view text, TemplateFormat format);

}  // namespace hlcy::cli
