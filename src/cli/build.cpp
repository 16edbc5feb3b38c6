/*
 * Runs the build command. parse_args turns the argument vector into Args, or into an exit with its
 * status and text. run_and_keep then sizes the thread pool, checks the output path, reads the
 * recipe and prints its summary. It makes one template per named component from a file or a SMILES
 * string, builds, optionally relaxes and writes MOL2. The recipe's components are changed while
 * templates are made, and only then is the recipe moved into the Builder, so the builder sees the
 * resolved polymer indices.
 */
#include "cli/build.hpp"

#include <algorithm>
#include <sstream>
#include <utility>

#include <CLI/CLI.hpp>

#include "core/builder/config.hpp"
#include "core/builder/model.hpp"
#include "core/builder/relax.hpp"
#include "core/builder/smiles.hpp"
#include "parsers/mol2.hpp"
#include "platform/io/out.hpp"
#include "platform/io/textfile.hpp"
#include "platform/parallel/pool.hpp"
#include "platform/text/format.hpp"

namespace hlcy::build {

namespace {

std::string debug_path(const std::filesystem::path& p) { return debug_quoted(p.string()); }

std::filesystem::path base_directory(const std::filesystem::path& recipe) {
  // Templates are looked up beside the recipe. An empty path or a bare root such as "/" falls back
  // to the working directory, and "a/recipe.yaml" gives "a". A bare "recipe.yaml" gives an empty
  // parent, which leaves template paths relative as written.
  if (recipe.empty() || recipe == recipe.root_path()) return ".";
  return recipe.parent_path();
}

void print_summary_line(const ComponentConfig& c) {
  if (c.role == ComponentRole::Polymer) {
    // Dereferenced without a check, because print_summary rejects a polymer without parameters
    // before calling this. An unset tacticity is shown as Isotactic.
    const PolymerParams& p = *c.polymer_params;
    out_print("  - [Polymer] {}: degree={}, n_chains={}, tacticity={}", c.name, p.degree, p.n_chains,
              debug_name(p.tacticity.value_or(Tacticity::Isotactic)));
  } else {
    // A missing count is shown as 1.
    out_print("  - [{}] {}: count={}", debug_name(c.role), c.name, c.count.value_or(1));
  }
}

// Prints the recipe's summary; fails on a polymer without its parameters before anything is made.
Result<void> print_summary(const Recipe& recipe) {
  out_line("");
  out_line("System Summary:");
  out_print("  Target Density: {} g/cm^3", format_shortest(recipe.system.density));
  if (recipe.system.cell_shape) {
    const auto& cs = *recipe.system.cell_shape;
    // Rounded to two decimals, so a length of 40.005 prints as 40.01.
    out_print("  Cell Shape: [{}, {}, {}] A", format_fixed(cs[0], 2), format_fixed(cs[1], 2), format_fixed(cs[2], 2));
  }
  out_line("Components:");
  for (const ComponentConfig& c : recipe.components) {
    // The check runs inside the printing loop, so the components before the faulty one are already
    // printed when this returns.
    if (c.role == ComponentRole::Polymer && !c.polymer_params) {
      return fail("Component '{}' is marked as 'polymer' but missing required 'polymer_params' key in YAML.", c.name);
    }
    print_summary_line(c);
  }
  out_line("");
  return {};
}

Result<MoleculeTemplate> load_template_file(const ComponentConfig& c, const std::filesystem::path& base) {
  // Requires input.file to be set. std::filesystem's operator/ drops base when the file path is
  // absolute, so "/dev/zero" stays "/dev/zero".
  const std::filesystem::path path = base / *c.input.file;
  out_print("Loading template for {}: {}", c.name, debug_path(path));
  auto text = read_text_file(path);
  if (!text) return std::unexpected(cli::template_file_error(path, text.error()));
  // The extension is taken as written, with no case folding. "water.MOL2" therefore gets no format
  // from cli::template_format and stops here, after its file was already read.
  const std::string ext = cli::extension_of(path);
  const std::optional<cli::TemplateFormat> format = cli::template_format(ext);
  if (!format) return fail("Unsupported template format: {}. Only .mol2 and .mol are supported.", ext);
  return cli::parse_template(*text, *format);
}

// A SMILES template with charges; a polymer missing its head or tail gets them resolved, and
// only the recipe's unset fields take the results.
Result<MoleculeTemplate> smiles_template(ComponentConfig& c) {
  out_print("Generating template from SMILES for {}: {}", c.name, *c.input.smiles);
  // HLCY_TRY hands a parse error straight back to the caller. Charges are assigned before index
  // resolution, so the resolver sees the charged template.
  HLCY_TRY(MoleculeTemplate made, smiles::parse_smiles(*c.input.smiles));
  assign_partial_charges(made);
  if (c.role == ComponentRole::Polymer && c.polymer_params &&
      (!c.polymer_params->head_index || !c.polymer_params->tail_index)) {
    PolymerParams& p = *c.polymer_params;
    // The recipe's head and tail go in as they stand. Each result below fills only a field that is
    // still unset, so a value from the recipe is never overwritten.
    HLCY_TRY(auto r, smiles::resolve_polymer_indices(made, p.head_index, p.tail_index));
    if (!p.head_index) p.head_index = r.head;
    if (!p.tail_index) p.tail_index = r.tail;
    if (!p.head_leaving_index) p.head_leaving_index = r.h_leaving;
    if (!p.tail_leaving_index) p.tail_leaving_index = r.t_leaving;
    // The printed values are the resolver's, with the leaving indices shown through
    // debug_optional.
    out_print("  Resolved polymer indices for {}: head={}, tail={}, h_leaving={}, t_leaving={}", c.name, r.head,
              r.tail, debug_optional(r.h_leaving), debug_optional(r.t_leaving));
  }
  return made;
}

}  // namespace

std::variant<Args, cli::CliExit> parse_args(std::span<const std::string> argv) {
  CLI::App app{kAbout, kName};
  // -h shows the short about text, --help the banner in its place.
  app.set_help_flag("-h", "Print help (see more with '--help')");
  app.set_help_all_flag("--help", "Print help");
  app.set_version_flag("-V,--version", std::string(kName) + " " + kVersion, "Print version");

  // Threads are read as text and checked by cli::size_validator, so "+0" passes while "-1" and "8
  // " are argument errors. cli::to_size converts the text only after parsing succeeds.
  std::string recipe, output, threads;
  bool relax = false;
  app.add_option("-r,--recipe", recipe, "Path to the recipe YAML file")->required()->type_name("RECIPE");
  CLI::Option* output_opt =
      app.add_option("-o,--output", output, "Output file path (e.g., system.mol2)")->type_name("OUTPUT");
  app.add_flag("--relax", relax, "Run quick relaxation after building");
  CLI::Option* threads_opt =
      app.add_option("-t,--threads", threads, std::string("Number of threads (default: 4 or ") + kThreadsEnv + ")")
          ->type_name("THREADS")
          ->check(cli::size_validator());
  // Every parse error is reported as this text, with the usage line, and app.exit sends it to
  // standard error.
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return fmt::format("error: {}\n\nUsage: {} [OPTIONS] --recipe <RECIPE>\n\nFor more information, try '--help'.\n",
                       e.what(), kName);
  });

  // CLI11 takes the arguments without the program name, last first.
  std::vector<std::string> rest;
  // An empty argv, or one holding only the program name, leaves nothing to parse, so the required
  // --recipe fails.
  if (argv.size() > 1) rest.assign(argv.begin() + 1, argv.end());
  std::reverse(rest.begin(), rest.end());
  try {
    app.parse(rest);
  } catch (const CLI::CallForAllHelp&) {
    // The description is swapped for the banner only here, just before rendering, so -h keeps the
    // short about text.
    app.description(kBanner);
    return cli::CliExit{0, app.help(), ""};
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    // app.exit writes help and version text to out, and errors, formatted by failure_message, to
    // err.
    const int code = app.exit(e, out, err);
    // CLI11 has exit codes of its own; the command ends with 0 for help and version, 2 otherwise.
    return cli::CliExit{code == 0 ? 0 : 2, out.str(), err.str()};
  }

  Args args;
  args.recipe = recipe;
  // count() tells a given option from its default, so an absent -o or -t stays unset rather than
  // empty or zero.
  if (output_opt->count() > 0) args.output = output;
  args.relax = relax;
  if (threads_opt->count() > 0) args.threads = cli::to_size(threads);
  return args;
}

Result<void> run(const Args& args) {
  // The built system is dropped; only success or the first error is passed on.
  HLCY_CHECK(run_and_keep(args));
  return {};
}

Result<System> run_and_keep(const Args& args) {
  // An explicit --threads wins over the environment variable. With neither, or with unusable text
  // in the variable such as "eight" or "8 ", the count is 4, while "0" is kept as 0.
  const std::size_t n = cli::requested_threads(args.threads, cli::threads_env_text());
  // The pool is held until the function returns, across both the build and the relaxation.
  const cli::CommandPool pool(n);

  out_line(kBanner);
  out_line("--- hlcy-build ---");
  out_print("Threads: {}", n);
  // The output is checked before the work, so that a typing error in it costs no build.
  if (args.output) {
    const std::string ext = cli::extension_of(*args.output);
    // The comparison is case-sensitive: "system.MOL2" gives "MOL2" and a name without an extension
    // gives "". Both are rejected before the recipe is read.
    if (ext != "mol2") return fail("Unsupported output format: {}. Use .mol2", ext);
    HLCY_CHECK(cli::check_output_path(*args.output));
  }
  out_print("Reading recipe from {}", debug_path(args.recipe));

  HLCY_TRY(Recipe recipe, Recipe::from_yaml(args.recipe));
  HLCY_CHECK(print_summary(recipe));

  Builder builder;
  const std::filesystem::path base = base_directory(args.recipe);
  for (ComponentConfig& c : recipe.components) {
    if (!c.input.file && !c.input.smiles) continue;  // no template: the builder reports it
    // When both a file and a SMILES string are given, the file wins and the SMILES is never read.
    HLCY_TRY(MoleculeTemplate made, c.input.file ? load_template_file(c, base) : smiles_template(c));
    // Templates are keyed by component name. A later component with the same name replaces the
    // earlier template, and both components then use it.
    builder.templates.insert_or_assign(c.name, std::move(made));
  }

  // Moved only after the loop, because smiles_template writes resolved polymer indices into the
  // recipe's components.
  builder.recipe = std::move(recipe);
  out_line("");
  out_line("Building system...");
  HLCY_CHECK(builder.build());
  // Valid only once build() has succeeded.
  System& system = *builder.system;
  out_line("System built successfully.");
  out_print("  Atoms: {}", system.atoms.size());
  out_print("  Bonds: {}", system.bonds.size());

  if (args.relax) {
    out_line("Relaxing system (Default parameters)...");
    relax::minimize(system, RelaxParams{.steps = 1000, .threshold = 1.0, .history_size = 10, .num_threads = 0,
                                        .cutoff = 6.0, .verbose = false});
  }

  if (args.output) {
    // The file is written only after building and relaxing, so an earlier failure leaves no output
    // file.
    if (auto written = write_text_file(*args.output, mol2::write_mol2_full(system, true)); !written) {
      return std::unexpected(cli::output_file_error(*args.output, written.error()));
    }
    out_print("Saved to {}", debug_path(*args.output));
  }
  return std::move(system);
}

cli::Outcome run_build_cli_core(std::span<const std::string> argv) {
  auto parsed = parse_args(argv);
  if (auto* exit = std::get_if<cli::CliExit>(&parsed)) {
    cli::print_exit(*exit);
    // The result member stays default-constructed, and nothing is run.
    return {exit->status, {}};
  }
  Result<void> r = run(std::get<Args>(parsed));
  // Flushed before returning, so the progress lines appear before the caller reports the result.
  out_flush();
  return {std::nullopt, std::move(r)};
}

// As the header states, argument exits end the process here with status 0 or 2.
Result<void> run_build_cli(const std::vector<std::string>& args) { return cli::finish(run_build_cli_core(args)); }

}  // namespace hlcy::build
