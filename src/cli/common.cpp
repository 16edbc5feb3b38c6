/*
 * Shared helpers for the two command-line programs. They print and end the process for help,
 * version and argument errors, pick a thread count and set up a pool of that size for the
 * command's loops, and turn validated option text into numbers. They also name an extension's
 * template format, parse a template file's text, and build the errors that name an output or
 * template path.
 */
#include "cli/common.hpp"

#include <cstdlib>  // std::exit, std::getenv
#include <utility>

#include "parsers/mol.hpp"
#include "parsers/mol2.hpp"
#include "platform/io/fd_io.hpp"
#include "platform/io/out.hpp"
#include "platform/io/textfile.hpp"
#include "platform/parallel/pool.hpp"
#include "platform/text/format.hpp"  // debug_quoted
#include "platform/text/numparse.hpp"

namespace hlcy::cli {

void print_exit(const CliExit& exit) {
  out_write(exit.out_text);
  out_flush();
  // Standard output is flushed before standard error is written, so the two come out in that
  // order; a failed write to descriptor 2 is ignored.
  if (!exit.err_text.empty()) (void)write_all(2, exit.err_text);
}

Result<void> finish(Outcome outcome) {
  // std::exit does not return, so an outcome carrying a status never reaches the return below.
  if (outcome.exit_status) std::exit(*outcome.exit_status);
  return std::move(outcome.result);
}

std::size_t requested_threads(std::optional<std::size_t> threads, std::optional<std::string_view> env_text) {
  if (threads) return *threads;
  if (!env_text) return kDefaultThreads;
  // For example, no --threads and text the parser refuses gives kDefaultThreads, 4.
  return parse_thread_count(*env_text).value_or(kDefaultThreads);
}

std::optional<std::string_view> threads_env_text() {
  const char* v = std::getenv(kThreadsEnv);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

CommandPool::CommandPool(std::size_t threads) {
  // Zero asks for the pool's default size, so `wanted` is compared with a real count below.
  const std::size_t wanted = threads == 0 ? default_thread_count() : threads;
  (void)build_global_pool_and_wait(threads);
  // When the process-wide pool already has the requested size, no pool of its own is built and
  // `own` and `use` stay empty.
  if (global_pool().num_threads() == wanted) return;
  auto built = build_pool(wanted);
  if (!built) return;  // more than a pool may hold: the process-wide pool serves
  own.emplace(std::move(*built));
  own->arena->initialize();  // the arena now, not at the first loop
  // `use` points at `*own`, so it is made after `own`; being declared after it, it is also
  // destroyed first, so the override ends before its pool goes.
  use.emplace(*own);
}

namespace {

template <auto parse>
CLI::Validator number_validator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        auto v = parse(text);
        // CLI11 reads an empty string as acceptance and any other text as the failure message.
        return v ? std::string() : "invalid value '" + text + "': " + v.error().message;
      },
      "", "");
}

}  // namespace

CLI::Validator size_validator() { return number_validator<parse_usize>(); }
CLI::Validator double_validator() { return number_validator<parse_f64>(); }

std::size_t to_size(const std::string& text) { return expect_ok(parse_usize(text)); }
double to_double(const std::string& text) { return expect_ok(parse_f64(text)); }

std::string extension_of(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  // path::extension keeps the dot, so "water.mol2" gives ".mol2" → "mol2", and "water." gives "."
  // → "".
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  return ext;
}

Error output_file_error(const std::filesystem::path& path, const Error& cause) {
  return cause.wrap(fmt::format("Failed to write output file {}: {}", debug_quoted(path.string()), cause.message));
}

Error template_file_error(const std::filesystem::path& path, const Error& cause) {
  return cause.wrap(fmt::format("Failed to read template file {}: {}", debug_quoted(path.string()), cause.message));
}

Result<void> check_output_path(const std::filesystem::path& path) {
  if (auto ok = check_output_file(path); !ok) return std::unexpected(output_file_error(path, ok.error()));
  return {};
}

std::optional<TemplateFormat> template_format(std::string_view extension) {
  if (extension == "mol") return TemplateFormat::mol;
  if (extension == "sdf") return TemplateFormat::sdf;
  if (extension == "mol2") return TemplateFormat::mol2;
  return std::nullopt;
}

Result<MoleculeTemplate> parse_template(std::string_view text, TemplateFormat format) {
  // Both mol and sdf go to the MOL reader.
  if (format != TemplateFormat::mol2) return mol::parse_mol(text);
  HLCY_TRY(mol2::Mol2Data data, mol2::parse_mol2_internal(text));
  return MoleculeTemplate{std::move(data.atoms), std::move(data.bonds)};
}

}  // namespace hlcy::cli
