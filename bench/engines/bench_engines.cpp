// Times the embedding (step 0.15, 1500 iterations) and the charges (6 iterations, damping 0.5) on
// molecule graphs read from a file, and prints the timings, positions and charges for run.py.
//
// Input, whitespace separated: per molecule "n m", then n atoms "Z formal_charge x y z", then
// m bonds "a b order". Output: per molecule "M index embed_seconds charge_seconds", n lines
// "x y z", then one line of n charges.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/src/optimizer.hpp"
#include "platform/text/format.hpp"
#include "platform/text/numparse.hpp"
#include "quelm/src/solver.hpp"

namespace {

// Plain atom record with the accessors the embedder and solver are handed; main fills pos from the
// input file, and the embedding run later changes it before the positions are printed.
struct BenchAtom {
  std::uint32_t z = 0;
  float formal = 0.0f;
  hlcy::Vec3 pos{};
  std::uint32_t atomic_number() const { return z; }
  const hlcy::Vec3& get_position() const { return pos; }
  void set_position(const hlcy::Vec3& p) { pos = p; }
  float get_formal_charge() const { return formal; }
};

// Bond between two atom indices of the same molecule, read as given from the file, with the bond
// order as a float.
struct BenchBond {
  std::size_t a = 0, b = 0;
  float order = 1.0f;
  std::pair<std::size_t, std::size_t> atoms() const { return {a, b}; }
  float get_order() const { return order; }
};

struct Molecule {
  std::vector<BenchAtom> atoms;
  std::vector<BenchBond> bonds;
};

// Cursor over the whole input text. next skips spaces, tabs, newlines and carriage returns, then
// takes the run of characters up to the next one; at the end of the text it returns an empty view.
struct Tokens {
  std::string text;
  std::size_t at = 0;
  std::string_view next() {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\t' || text[at] == '\r')) ++at;
    std::size_t start = at;
    while (at < text.size() && !(text[at] == ' ' || text[at] == '\n' || text[at] == '\t' || text[at] == '\r')) ++at;
    return std::string_view(text).substr(start, at - start);
  }
  // Skips trailing separators before checking the end, so whitespace after the last molecule does
  // not start another one.
  bool done() {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\t' || text[at] == '\r')) ++at;
    return at == text.size();
  }
};

// Unwraps a parse result or exits with status 1 and the parser's message, so a malformed token
// stops the program while reading, before any timing.
template <class T>
T need(hlcy::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "bad input: %s\n", r.error().message.c_str());
    std::exit(1);
  }
  return *r;
}

// Median of repeated runs; at least 3 runs and about 0.2 s per molecule.
template <class F>
double median_seconds(F&& run) {
  std::vector<double> times;
  double total = 0.0;
  // Runs until there are at least 3 samples and 0.2 s in total, capped at 200. A 0.01 s run gives
  // 20 samples; a 1 s run stops at 3; a very fast run stops at 200.
  while (times.size() < 3 || (total < 0.2 && times.size() < 200)) {
    auto t0 = std::chrono::steady_clock::now();
    run();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    times.push_back(s);
    total += s;
  }
  std::sort(times.begin(), times.end());
  // For an even count this takes the upper middle: 4 samples give index 2.
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_engines GRAPHS\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  // The whole file is held as one string so the tokens can be views into it.
  Tokens tok{buffer.str()};
  std::vector<Molecule> molecules;
  while (!tok.done()) {
    Molecule m;
    std::size_t n = need(hlcy::parse_usize(tok.next())), nb = need(hlcy::parse_usize(tok.next()));
    for (std::size_t i = 0; i < n; ++i) {
      BenchAtom a;
      a.z = need(hlcy::parse_u32(tok.next()));
      a.formal = need(hlcy::parse_f32(tok.next()));
      for (double& x : a.pos) x = need(hlcy::parse_f64(tok.next()));
      m.atoms.push_back(a);
    }
    for (std::size_t k = 0; k < nb; ++k) {
      BenchBond b;
      b.a = need(hlcy::parse_usize(tok.next()));
      b.b = need(hlcy::parse_usize(tok.next()));
      b.order = need(hlcy::parse_f32(tok.next()));
      m.bonds.push_back(b);
    }
    molecules.push_back(std::move(m));
  }

  const ostrel::VseprOptimizer embed{.step = 0.15, .max_iterations = 1500};
  const quelm::GasteigerSolver solver{};
  std::string out;
  for (std::size_t idx = 0; idx < molecules.size(); ++idx) {
    const Molecule& start = molecules[idx];
    Molecule m = start;
    double t_embed = median_seconds([&] {
      // Each timed run restarts from the input positions, so every embedding does the same work;
      // the copy is inside the timed lambda.
      m = start;
      embed.optimize(m.atoms, m.bonds);
    });
    std::vector<double> q;
    // The charges are computed on the positions left by the last embedding run.
    double t_charge = median_seconds([&] { q = solver.compute_charges(m.atoms, m.bonds, 6, 0.5); });
    out += "M " + std::to_string(idx) + " " + hlcy::format_shortest(t_embed) + " " + hlcy::format_shortest(t_charge) + "\n";
    for (const auto& a : m.atoms)
      out += hlcy::format_shortest(a.pos[0]) + " " + hlcy::format_shortest(a.pos[1]) + " " + hlcy::format_shortest(a.pos[2]) + "\n";
    for (std::size_t i = 0; i < q.size(); ++i) out += (i ? " " : "") + hlcy::format_shortest(q[i]);
    out += "\n";
  }
  // Output is collected in one string and written once at the end.
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
