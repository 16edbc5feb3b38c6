// How often a SMILES template comes out broken (a bond beyond 1.25 times its target length, or
// atoms further than 1–3 closer than 0.9 Å), per start. Reads SMILES lines (a line starting with
// '#' is a comment)
// on standard input and prints one line per molecule: broken runs, the range of the longest bond
// over its target, the mean time per run; what was broken goes to standard error.
//
//     template_check line  RUNS < smiles.txt   the start on a line alone, embedded and pre-relaxed
//     template_check graph RUNS < smiles.txt   the graph-distance start alone
//     template_check built RUNS < smiles.txt   parse_smiles as shipped (a failure is an error)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "core/builder/embed.hpp"
#include "core/builder/relax.hpp"
#include "core/builder/smiles.hpp"
#include "ostrel/src/forcefield.hpp"
#include "platform/text/numparse.hpp"

namespace {

using hlcy::operator-;

// Longest bond over its target length.
double worst_stretch(const hlcy::MoleculeTemplate& t) {
  double worst = 0.0;
  for (const auto& b : t.bonds) {
    double target = ostrel::bond_target_length(t.atoms[b.a].atomic_number(), t.atoms[b.b].atomic_number(),
                                               static_cast<float>(b.order));
    worst = std::max(worst, hlcy::norm(t.atoms[b.a].position - t.atoms[b.b].position) / target);
  }
  return worst;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  auto runs = argc > 2 ? hlcy::parse_usize(argv[2]) : hlcy::Result<std::size_t>(10);
  if ((mode != "line" && mode != "graph" && mode != "built") || !runs || *runs == 0) {
    std::fprintf(stderr, "usage: template_check line|graph|built [RUNS] < smiles.txt\n");
    return 2;
  }
  std::string line;
  std::size_t total = 0, total_broken = 0;
  while (std::getline(std::cin, line)) {
    if (line.starts_with('#')) continue;  // '#' inside a line is a triple bond
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
    if (line.empty()) continue;
    std::size_t broken = 0;
    double lo = 1e300, hi = 0.0, seconds = 0.0;
    for (std::size_t k = 0; k < *runs; ++k) {
      const auto t0 = std::chrono::steady_clock::now();
      auto t = hlcy::smiles::smiles_start_template(line);
      if (!t) {
        std::fprintf(stderr, "%s\n", t.error().message.c_str());
        return 1;
      }
      bool failed = false;
      if (mode == "line") {
        hlcy::embed::kEmbedding.optimize(t->atoms, t->bonds);
        hlcy::relax::pre_relax(*t);
      } else if (mode == "graph") {
        auto r = hlcy::embed::embed_template(*t, "it", {.max_starts = 1, .own_start_first = false});
        if (!r) std::fprintf(stderr, "%s\n", r.error().message.c_str());
        failed = !r;
      } else {
        auto built = hlcy::smiles::parse_smiles(line);
        if (!built) std::fprintf(stderr, "%s\n", built.error().message.c_str());
        failed = !built;
        if (built) *t = std::move(*built);
      }
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (failed) {
        ++broken;
      } else if (auto faults = hlcy::embed::check_template(*t); !faults.ok()) {
        ++broken;
        std::fprintf(stderr, "broken: %s\n", hlcy::embed::describe_faults(*t, faults).c_str());
      }
      if (!failed) {
        const double w = worst_stretch(*t);
        lo = std::min(lo, w);
        hi = std::max(hi, w);
      }
    }
    total += *runs;
    total_broken += broken;
    std::printf("%3zu/%zu broken  longest bond %.2f-%.2f x target  %7.1f ms  %s\n", broken, *runs, lo, hi,
                1e3 * seconds / static_cast<double>(*runs), line.c_str());
    std::fflush(stdout);
  }
  std::printf("total: %zu of %zu runs broken\n", total_broken, total);
  return 0;
}
