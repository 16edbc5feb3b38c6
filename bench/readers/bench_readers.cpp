// Reading benchmark: one LAMMPS dump (or GRO file) loaded into the analysis arrays on the
// process-wide pool (HLCY_NUM_THREADS workers). Reports throughput and the peak resident memory
// the load added, against the size of the position array it produces.
//
// usage: bench_readers stream FILE
//   stream      analyze::load_trajectory, frames straight into the arrays (what the command does)
#include <chrono>
#include <cstdio>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>

#include "cli/analyze.hpp"
#include "platform/parallel/pool.hpp"

namespace {

// Current resident set size in kB, from /proc/self/statm.
long rss_kb() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages_total = 0, pages_resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
    std::fclose(f);
  }
  return pages_resident * 4;
}

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_readers stream DUMP\n");
    return 2;
  }
  std::string mode = argv[1], path = argv[2];
  if (mode != "stream") {
    std::fprintf(stderr, "usage: bench_readers stream DUMP\n");
    return 2;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    std::perror(path.c_str());
    return 1;
  }
  double mb = static_cast<double>(st.st_size) / 1e6;
  hlcy::parallel_for(hlcy::global_pool(), 64, [](std::size_t) {});  // the workers started outside the clock
  long before = rss_kb();
  auto t0 = std::chrono::steady_clock::now();
  std::size_t frames = 0, atoms = 0;
  {
    auto d = hlcy::analyze::load_trajectory(path);
    if (!d) {
      std::fprintf(stderr, "%s\n", d.error().message.c_str());
      return 1;
    }
    frames = d->n_frames(), atoms = d->n_atoms();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double array_mb = static_cast<double>(frames * atoms * 3 * sizeof(double)) / 1e6;
  double added_mb = static_cast<double>(peak_rss_kb() - before) * 1024 / 1e6;
  std::printf(
      "%s_seconds %.4f file_mb %.1f mb_per_s %.1f frames %zu atoms %zu array_mb %.1f peak_added_mb %.1f ratio %.3f "
      "threads %zu\n",
      mode.c_str(), seconds, mb, mb / seconds, frames, atoms, array_mb, added_mb, added_mb / array_mb,
      hlcy::global_pool().num_threads());
  return 0;
}
