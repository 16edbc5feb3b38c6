// Times rdf::compute_rdf_core and msd::compute_msd_core on a trajectory written by make_data.py,
// on a pool of the given size, and prints one line per run: "<name> <threads> <seconds>" (and
// for the MSD the method used).
//
// Usage: analysis_bench rdf|rdf8|msd FILE THREADS REPEATS [OUT [auto|direct|fft]]
// (rdf: r_max 10 Å, 200 bins; rdf8: r_max 8 Å, 160 bins, the rows in any cell)
// The file holds int64 F, int64 N, int64 |A|, int64 |B| (|B| = 0 for MSD), then F·N·3 float64
// positions, F·9 float64 cells, the |A| then the |B| int64 indices, all little-endian. With OUT
// the curve is written as two columns, so run.sh can compare it with the peers' curves ("-": not
// written). The last argument chooses how the MSD sums its lags (default auto, the library's
// own choice).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/msd.hpp"
#include "core/rdf.hpp"
#include "platform/text/numparse.hpp"

namespace {

struct Input {
  hlcy::Array3 positions, cells;
  std::vector<std::size_t> a, b;
};

bool read_input(const std::string& path, Input& in) {
  std::ifstream f(path, std::ios::binary);
  std::int64_t head[4];
  if (!f.read(reinterpret_cast<char*>(head), sizeof head)) return false;
  auto frames = static_cast<std::size_t>(head[0]), atoms = static_cast<std::size_t>(head[1]);
  in.positions = *hlcy::Array3::zeros(frames, atoms, 3);
  in.cells = *hlcy::Array3::zeros(frames, 3, 3);
  f.read(reinterpret_cast<char*>(in.positions.values.data()), static_cast<std::streamsize>(in.positions.size() * 8));
  f.read(reinterpret_cast<char*>(in.cells.values.data()), static_cast<std::streamsize>(in.cells.size() * 8));
  for (auto [group, n] : {std::pair{&in.a, head[2]}, std::pair{&in.b, head[3]}}) {
    std::vector<std::int64_t> raw(static_cast<std::size_t>(n));
    f.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size() * 8));
    group->assign(raw.begin(), raw.end());
  }
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s rdf|rdf8|msd FILE THREADS REPEATS [OUT [auto|direct|fft]]\n", argv[0]);
    return 2;
  }
  std::string kind = argv[1];
  auto threads = hlcy::parse_usize(argv[3]);
  auto repeats = hlcy::parse_usize(argv[4]);
  Input in;
  if (!threads || !repeats || !read_input(argv[2], in)) {
    std::fprintf(stderr, "cannot read the arguments or %s\n", argv[2]);
    return 2;
  }
  std::string how = argc > 6 ? argv[6] : "auto";
  if (how != "auto" && how != "direct" && how != "fft") {
    std::fprintf(stderr, "unknown MSD method %s\n", how.c_str());
    return 2;
  }
  auto method = how == "direct" ? hlcy::msd::MsdMethod::direct
                : how == "fft"  ? hlcy::msd::MsdMethod::fft
                                : hlcy::msd::MsdMethod::automatic;
  auto pool = hlcy::build_pool(*threads);
  if (!pool) return 2;
  std::vector<double> xs, ys;
  double best = 1e300;
  for (std::size_t rep = 0; rep < *repeats; ++rep) {
    auto t0 = std::chrono::steady_clock::now();
    if (kind == "rdf" || kind == "rdf8") {
      const bool eight = kind == "rdf8";
      auto r = hlcy::rdf::compute_rdf_core(*pool, in.positions, in.cells, in.a, in.b, eight ? 8.0 : 10.0,
                                           eight ? 160 : 200);
      if (!r) return 1;
      xs = r->r;
      ys = r->g_r;
    } else {
      auto r = hlcy::msd::compute_msd_core(*pool, in.positions, in.cells, in.a, 0, 1.0, method);
      if (!r) return 1;
      xs = r->time;
      ys = r->msd;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, s);
  }
  // The MSD line ends with the method that summed the lags ("direct" or "fft").
  if (kind == "msd") {
    std::size_t frames = in.positions.dim0, lags = frames == 0 ? 0 : frames - 1;
    if (method == hlcy::msd::MsdMethod::automatic) method = hlcy::msd::msd_method_for(in.a.size(), frames, lags);
    std::printf("%s %zu %.6f %s\n", kind.c_str(), *threads, best,
                method == hlcy::msd::MsdMethod::fft ? "fft" : "direct");
  } else {
    std::printf("%s %zu %.6f\n", kind.c_str(), *threads, best);
  }
  if (argc > 5 && std::string(argv[5]) != "-") {
    std::FILE* out = std::fopen(argv[5], "w");
    if (!out) return 1;
    for (std::size_t k = 0; k < xs.size(); ++k) std::fprintf(out, "%.17g %.17g\n", xs[k], ys[k]);
    std::fclose(out);
  }
  return 0;
}
