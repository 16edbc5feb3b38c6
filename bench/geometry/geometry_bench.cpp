// Times System::get_all_distances (with and without the minimum image) and
// System::get_neighbor_list on coordinates written by run_bench.py.
//
// usage: bench_geometry COORDS {dist|dist_mic|nlist} REPEATS [CUTOFF]
// COORDS: "n", then the 9 cell numbers row by row, then n lines "x y z" (Å).
// Prints "threads T seconds S checksum C" with the best of REPEATS runs; the worker count comes
// from HLCY_NUM_THREADS.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/model/system.hpp"
#include "platform/io/textfile.hpp"
#include "platform/parallel/pool.hpp"

namespace {

double next_number(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t')) text.remove_prefix(1);
  double v = 0.0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc()) {
    std::fprintf(stderr, "bad number in the coordinate file\n");
    std::exit(2);
  }
  text.remove_prefix(static_cast<std::size_t>(ptr - text.data()));
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_geometry COORDS {dist|dist_mic|nlist} REPEATS [CUTOFF]\n");
    return 2;
  }
  auto file = hlcy::read_text_file(argv[1]);
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().message.c_str());
    return 2;
  }
  std::string_view text = *file;
  const auto n = static_cast<std::size_t>(next_number(text));
  hlcy::Mat3 cell{};
  for (auto& row : cell)
    for (double& x : row) x = next_number(text);
  hlcy::System s = hlcy::System::new_system(cell);
  hlcy::Atom oxygen;
  oxygen.element = std::string(1, 'O');
  s.atoms.assign(n, oxygen);
  for (std::size_t i = 0; i < n; ++i) {
    s.atoms[i].id = i;
    for (double& x : s.atoms[i].position) x = next_number(text);
  }
  const std::string what = argv[2];
  const int repeats = std::max(1, std::atoi(argv[3]));
  const double cutoff = argc > 4 ? std::atof(argv[4]) : 3.0;

  const std::size_t threads = hlcy::global_pool().num_threads();
  hlcy::parallel_for(threads, [](std::size_t) {});  // start the workers before timing
  double best = 1e300, checksum = 0.0;
  for (int r = 0; r < repeats; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    if (what == "dist" || what == "dist_mic") {
      std::vector<double> d = s.get_all_distances(what == "dist_mic");
      auto t1 = std::chrono::steady_clock::now();
      best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
      checksum = 0.0;
      for (double x : d) checksum += x;
    } else if (what == "nlist") {
      std::vector<hlcy::NeighborPair> pairs = s.get_neighbor_list(cutoff);
      auto t1 = std::chrono::steady_clock::now();
      best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
      checksum = static_cast<double>(pairs.size());
    } else {
      std::fprintf(stderr, "unknown query %s\n", what.c_str());
      return 2;
    }
  }
  std::printf("threads %zu seconds %.6f checksum %.10g\n", threads, best, checksum);
  return 0;
}
