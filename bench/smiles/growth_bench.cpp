// How the time of one long molecule grows with its size, stage by stage:
//   growth_bench chain DEGREE [SMILES]   a polymer chain of DEGREE monomers (default monomer
//                                        "*CC*", polyethylene): monomer template, layout,
//                                        pre-relaxation, charges
//   growth_bench smiles CARBONS          parse_smiles of "C" repeated CARBONS times: start
//                                        template, embedding, pre-relaxation, charges
//   growth_bench cell ATOMS              one UFF step (automatic threads) on a built periodic
//                                        cell of about ATOMS atoms: propane at 0.5 g/cm³
// Prints one JSON object. The pre-relaxation and the cell step run with the relaxation log on, so
// that "pre_relax_step_s" / "cell_step_s" (the engine's own average time per step) and the
// iteration counts come from the engine itself; the log goes to standard error.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/builder/config.hpp"
#include "core/builder/model.hpp"
#include "core/builder/relax.hpp"
#include "core/builder/smiles.hpp"
#include "ostrel/src/optimizer.hpp"
#include "platform/io/out.hpp"
#include "platform/text/numparse.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// The relaxation log is written to file descriptor 1; the driver's JSON must stay alone there.
struct LogToStderr {
  int saved = dup(1);
  LogToStderr() { dup2(2, 1); }
  ~LogToStderr() {
    hlcy::out_flush();
    dup2(saved, 1);
    close(saved);
  }
};

// Relaxes with the pre-relaxation settings and the log on, returns the wall time.
double pre_relax_logged(hlcy::MoleculeTemplate& t) {
  auto engine = hlcy::as_uff_system(t);
  zephrin::UffOptimizer settings = hlcy::relax::kPreRelaxation;
  settings.verbose = true;
  auto t0 = clock_type::now();
  {
    LogToStderr redirect;
    settings.optimize(engine);
  }
  double s = seconds_since(t0);
  hlcy::update_positions(t, engine);
  return s;
}

int fail_with(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: growth_bench chain DEGREE [SMILES] | smiles CARBONS | cell ATOMS\n");
    return 2;
  }
  const std::string_view mode = argv[1];
  auto size = hlcy::parse_usize(argv[2]);
  if (!size || *size == 0) return fail_with("size must be a positive whole number");

  if (mode == "chain") {
    auto t0 = clock_type::now();
    auto monomer = hlcy::smiles::parse_smiles(argc > 3 ? argv[3] : "*CC*");
    if (!monomer) return fail_with(monomer.error().message);
    auto idx = hlcy::smiles::resolve_polymer_indices(*monomer, std::nullopt, std::nullopt);
    if (!idx) return fail_with(idx.error().message);
    double monomer_s = seconds_since(t0);
    hlcy::PolymerParams p;
    p.degree = *size;
    p.head_index = idx->head;
    p.tail_index = idx->tail;
    p.head_leaving_index = idx->h_leaving;
    p.tail_leaving_index = idx->t_leaving;
    t0 = clock_type::now();
    auto chain = hlcy::lay_out_chain(*monomer, p);
    if (!chain) return fail_with(chain.error().message);
    double layout_s = seconds_since(t0);
    double relax_s = pre_relax_logged(*chain);
    t0 = clock_type::now();
    hlcy::assign_partial_charges(*chain);
    double charges_s = seconds_since(t0);
    std::printf("%s\n", fmt::format("{{\"mode\": \"chain\", \"size\": {}, \"atoms\": {}, \"monomer_s\": {:.6f}, "
                                    "\"layout_s\": {:.6f}, \"pre_relax_s\": {:.6f}, \"charges_s\": {:.6f}}}",
                                    *size, chain->atoms.size(), monomer_s, layout_s, relax_s, charges_s)
                            .c_str());
    return 0;
  }
  if (mode == "smiles") {
    const std::string smiles(*size, 'C');
    auto t0 = clock_type::now();
    auto t = hlcy::smiles::smiles_start_template(smiles);
    if (!t) return fail_with(t.error().message);
    double start_s = seconds_since(t0);
    t0 = clock_type::now();
    ostrel::VseprOptimizer{.step = 0.15, .max_iterations = 1500}.optimize(t->atoms, t->bonds);
    double embed_s = seconds_since(t0);
    double relax_s = pre_relax_logged(*t);
    t0 = clock_type::now();
    hlcy::assign_partial_charges(*t);
    double charges_s = seconds_since(t0);
    std::printf("%s\n", fmt::format("{{\"mode\": \"smiles\", \"size\": {}, \"atoms\": {}, \"start_s\": {:.6f}, "
                                    "\"embed_s\": {:.6f}, \"pre_relax_s\": {:.6f}, \"charges_s\": {:.6f}}}",
                                    *size, t->atoms.size(), start_s, embed_s, relax_s, charges_s)
                            .c_str());
    return 0;
  }
  if (mode == "cell") {
    hlcy::Builder b;
    auto propane = hlcy::smiles::parse_smiles("CCC");
    if (!propane) return fail_with(propane.error().message);
    b.templates["propane"] = *propane;
    hlcy::Recipe r;
    r.system.density = 0.5;
    hlcy::ComponentConfig c;
    c.name = "propane";
    c.count = (*size + 10) / 11;
    r.components.push_back(c);
    b.recipe = r;
    hlcy::System built;
    {
      LogToStderr redirect;
      if (auto ok = b.build(); !ok) return fail_with(ok.error().message);
    }
    built = *b.system;
    auto engine = hlcy::as_uff_system(built);
    zephrin::UffOptimizer settings = hlcy::relax::kPreRelaxation;
    settings.max_iterations = 50;
    settings.threshold = 0.0;
    settings.verbose = true;
    auto t0 = clock_type::now();
    {
      LogToStderr redirect;
      settings.optimize(engine);
    }
    double s = seconds_since(t0) / 50.0;
    std::printf("%s\n", fmt::format("{{\"mode\": \"cell\", \"size\": {}, \"atoms\": {}, \"cell_step_s\": {:.6f}}}",
                                    *size, built.atoms.size(), s)
                            .c_str());
    return 0;
  }
  return fail_with("mode must be chain, smiles or cell");
}
