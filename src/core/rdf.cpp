#include "core/rdf.hpp"

#include <algorithm>
#include <atomic>  // std::atomic_ref: the tasks of one frame add into its histogram
#include <cmath>  // std::sqrt, std::fabs
#include <cstdint>
#include <limits>

#include "core/traj.hpp"
#include "platform/base/memory.hpp"
#include "platform/geometry/cell_grid.hpp"
#include "platform/geometry/periodic.hpp"
#include "platform/geometry/vec3.hpp"
#include "platform/parallel/interrupt.hpp"

namespace hlcy::rdf {
namespace {

using Histogram = std::vector<std::uint64_t>;

constexpr double kFourThirdsPi = 4.1887902047863905;
constexpr double kOrthoTolerance = 1e-6;
// Group-A atoms per task within a frame: a frame of many atoms is shared by all workers.
constexpr std::size_t kQueryChunk = 512;
// Above this many bins (512 KiB of counts) a frame is not split: the workers' copies would cost
// more than they save.
constexpr std::size_t kMaxSplitBins = std::size_t{1} << 16;
// Grid cells one query may visit; beyond that (a cut-off far beyond a very thin cell) the frame
// is searched pair by pair.
constexpr std::size_t kMaxImages = std::size_t{1} << 15;

// Float to unsigned with saturation: negative or NaN gives 0, too large gives the maximum.
std::size_t saturating_size(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

// Frame-invariant inputs of one call.
struct Setup {
  const Array3* positions;
  const Array3* cells;
  std::span<const std::size_t> group_a;
  std::span<const std::size_t> group_b;
  double r_max;
  double r_max2;
  double dr;
  std::size_t n_bins;
};

// d ≥ 0, so truncation toward zero inside saturating_size is the floor (without a libm call).
[[gnu::always_inline]] inline void count_distance(const Setup& s, double d, Histogram& hist) {
  std::size_t bin = saturating_size(d / s.dr);
  if (bin < s.n_bins) ++hist[bin];
}

// How one frame measures a pair. A box (off-diagonal entries below 1e-6) that holds the cut-off
// rounds each Cartesian component; any other cell rounds the fractional coordinates. Either is
// the shortest image when the cut-off is below half the cell's narrowest width, and always in a
// box; otherwise the shortest image found by the grid decides.
struct Frame {
  const Setup* s;
  bool box = false;
  double lx = 0.0, ly = 0.0, lz = 0.0;
  Mat3 h{}, hinv{};
  bool rounding_exact = false;  // the rounded image is the shortest for every pair within r_max
  bool unique = false;          // and no pair has a second image within r_max
};

struct PairDistance {
  double d;     // the distance to bin
  bool inside;  // below r_max
};

// The rounded image of p_j − p_i, with the comparison each rule has always made (squared
// distances per axis, distances through fractional coordinates).
[[gnu::always_inline]] inline PairDistance rounded_distance(const Frame& fr, const Vec3& pi, const Vec3& pj) {
  double d0 = pj[0] - pi[0], d1 = pj[1] - pi[1], d2 = pj[2] - pi[2];
  if (fr.box) {
    d0 -= fr.lx * round_half_away(d0 / fr.lx);
    d1 -= fr.ly * round_half_away(d1 / fr.ly);
    d2 -= fr.lz * round_half_away(d2 / fr.lz);
    double q = d0 * d0 + d1 * d1 + d2 * d2;
    return {std::sqrt(q), q < fr.s->r_max2};
  }
  const Vec3 c = nearest_image({d0, d1, d2}, fr.h, fr.hinv);
  double d = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
  return {d, d < fr.s->r_max};
}

// Counts the pair at its shortest image, given the squared length `best2` of that image: the
// rounded image when it is as short (so its arithmetic, bit for bit), else the shorter one.
inline void count_shortest(const Frame& fr, const Vec3& pi, const Vec3& pj, double best2, Histogram& hist) {
  PairDistance r = rounded_distance(fr, pi, pj);
  if (r.d * r.d <= best2 * (1.0 + 1e-9)) {
    if (r.inside) count_distance(*fr.s, r.d, hist);
  } else if (best2 < fr.s->r_max2) {
    count_distance(*fr.s, std::sqrt(best2), hist);
  }
}

struct Candidate {
  std::size_t slot;
  double r2;
  bool operator<(const Candidate& o) const { return slot != o.slot ? slot < o.slot : r2 < o.r2; }
};

// Every B atom against the one A atom i: the fallback when the grid would visit too many images.
void query_all_pairs(const Frame& fr, const CellGrid& grid, const PeriodicCell& reduced, std::size_t i,
                     const Vec3& pi, Histogram& hist) {
  const Setup& s = *fr.s;
  for (std::size_t slot = 0; slot < grid.atoms.size(); ++slot) {
    if (s.group_b[grid.atoms[slot]] == i) continue;
    const Vec3& pj = grid.positions[slot];
    if (fr.rounding_exact) {
      PairDistance r = rounded_distance(fr, pi, pj);
      if (r.inside) count_distance(s, r.d, hist);
    } else {
      count_shortest(fr, pi, pj, norm2(shortest_image(pj - pi, reduced)), hist);
    }
  }
}

// The pairs of the A atoms group_a[order[..]] with the grid's B atoms (slot m of the grid holds
// group_b[atoms[m]]).
void count_queries(const Frame& fr, std::size_t f, const CellGrid& grid, const PeriodicCell& reduced,
                   std::span<const std::size_t> order, Histogram& hist) {
  const Setup& s = *fr.s;
  const Array3& pos = *s.positions;
  std::vector<Candidate> found;
  for (std::size_t a : order) {
    const std::size_t i = s.group_a[a];
    const Vec3 pi = vec3_at(pos, f, i);
    auto at = grid.locate(pi);
    if (!at) continue;  // a non-finite position is near nothing
    bool visited;
    if (fr.rounding_exact && fr.unique) {
      // The only image within r_max is the rounded one: its own arithmetic decides.
      visited = grid.for_each_near(*at, s.r_max2, kMaxImages, [&](std::size_t slot, const Vec3&, double) {
        if (s.group_b[grid.atoms[slot]] == i) return;
        PairDistance r = rounded_distance(fr, pi, grid.positions[slot]);
        if (r.inside) count_distance(s, r.d, hist);
      });
    } else {
      // Several images of one atom can lie within r_max: each pair once, at its shortest.
      found.clear();
      visited = grid.for_each_near(*at, s.r_max2, kMaxImages, [&](std::size_t slot, const Vec3&, double r2) {
        found.push_back({slot, r2});
      });
      std::sort(found.begin(), found.end());
      for (std::size_t k = 0; k < found.size(); ++k) {
        if (k > 0 && found[k].slot == found[k - 1].slot) continue;
        const std::size_t slot = found[k].slot;
        if (s.group_b[grid.atoms[slot]] == i) continue;
        count_shortest(fr, pi, grid.positions[slot], found[k].r2, hist);
      }
    }
    if (!visited) query_all_pairs(fr, grid, reduced, i, pi, hist);
  }
}

// The frame's histogram, added into `hist`: group B in a grid, group A split across the pool.
void frame_histogram(Pool& pool, const Setup& s, std::size_t f, Histogram& hist) {
  if (s.group_a.empty() || s.group_b.empty()) return;
  const Array3& pos = *s.positions;
  Frame fr;
  fr.s = &s;
  fr.h = mat3_at(*s.cells, f);
  const Mat3& h = fr.h;
  bool diagonal = true;
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b)
      if (a != b && !(std::fabs(h[a][b]) < kOrthoTolerance)) diagonal = false;
  fr.box = diagonal && s.r_max <= std::min({h[0][0], h[1][1], h[2][2]}) && h[0][0] / s.r_max >= 1.0 &&
           h[1][1] / s.r_max >= 1.0 && h[2][2] / s.r_max >= 1.0;
  Mat3 lattice = h;
  if (fr.box) {
    // The box's own rounding ignores the tiny off-diagonal entries; so does its search.
    fr.lx = h[0][0], fr.ly = h[1][1], fr.lz = h[2][2];
    lattice = {{{fr.lx, 0.0, 0.0}, {0.0, fr.ly, 0.0}, {0.0, 0.0, fr.lz}}};
    fr.rounding_exact = true;
  } else {
    fr.hinv = inverse_by_division(h);  // a singular cell gives non-finite entries, so no counts
    if (!all_finite(fr.hinv)) return;
    Vec3 w = face_widths(fr.hinv);
    fr.rounding_exact = 2.0 * s.r_max * (1.0 + 1e-6) < std::min({w[0], w[1], w[2]});
  }
  // Any lattice vector is at least the narrowest width long, so below half of it no pair has two
  // images within r_max.
  {
    Vec3 w = face_widths(inverse_by_division(lattice));
    fr.unique = 2.0 * s.r_max * (1.0 + 1e-6) < std::min({w[0], w[1], w[2]});
  }
  // The search runs in a reduced basis of the same lattice, whose cells are as wide as the
  // lattice allows, so a skewed cell costs no more than a box.
  const PeriodicCell reduced = reduced_cell(lattice);
  std::vector<Vec3> pb(s.group_b.size());
  for (std::size_t m = 0; m < pb.size(); ++m) pb[m] = vec3_at(pos, f, s.group_b[m]);
  CellGrid grid = CellGrid::build_parallel(pb, reduced, s.r_max);

  // Group A in grid order, so neighbouring queries read the same cells.
  const std::size_t na = s.group_a.size();
  std::vector<std::size_t> cell_of(na);
  parallel_for_ranges(pool, na, 4096, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t a = lo; a < hi; ++a) {
      auto at = grid.locate(vec3_at(pos, f, s.group_a[a]));
      cell_of[a] = at ? at->cell : 0;
    }
  });
  std::vector<std::size_t> start(grid.num_cells() + 1, 0);
  for (std::size_t c : cell_of) ++start[c + 1];
  for (std::size_t c = 0; c + 1 < start.size(); ++c) start[c + 1] += start[c];
  std::vector<std::size_t> order(na);
  for (std::size_t a = 0; a < na; ++a) order[start[cell_of[a]]++] = a;

  // Each task counts into a histogram of its own and adds it to the frame's; integer counts make
  // neither the split nor the order of the additions matter. A frame with a histogram too large
  // to copy per worker is counted by its own task alone.
  if (s.n_bins > kMaxSplitBins) {
    count_queries(fr, f, grid, reduced, order, hist);
    return;
  }
  const std::size_t n_chunks = (na + kQueryChunk - 1) / kQueryChunk;
  parallel_for(pool, n_chunks, [&](std::size_t c) {
    poll_interrupt();
    Histogram part(s.n_bins, 0);
    std::size_t lo = c * na / n_chunks, hi = (c + 1) * na / n_chunks;
    count_queries(fr, f, grid, reduced, std::span<const std::size_t>(order).subspan(lo, hi - lo), part);
    for (std::size_t k = 0; k < s.n_bins; ++k)
      if (part[k] != 0) std::atomic_ref<std::uint64_t>(hist[k]).fetch_add(part[k], std::memory_order_relaxed);
  });
}

}  // namespace

Result<RdfResult> compute_rdf_core(Pool& pool, const Array3& positions, const Array3& cells,
                                   std::span<const std::size_t> group_a, std::span<const std::size_t> group_b,
                                   double r_max, std::size_t n_bins) {
  if (!(r_max > 0.0)) return fail("r_max must be positive, got {}", r_max);
  // An infinite cut-off makes every bin infinitely wide: no pair could be placed in one.
  if (!std::isfinite(r_max)) return fail("r_max must be finite, got {}", r_max);
  const std::size_t n_frames = positions.dim0;
  if (positions.dim2 != 3 && n_frames > 0) internal_failure("positions must hold 3 coordinates per atom");
  if (n_frames > 0 && (cells.dim0 < n_frames || cells.dim1 != 3 || cells.dim2 != 3)) {
    return fail("Cells are given for {} frames, positions for {}", cells.dim0, n_frames);
  }
  HLCY_CHECK(check_indices(group_a, positions.dim1));
  HLCY_CHECK(check_indices(group_b, positions.dim1));

  RdfResult result;
  if (n_bins == 0) return result;
  Setup s{&positions, &cells, group_a, group_b, r_max, r_max * r_max, r_max / static_cast<double>(n_bins), n_bins};

  // Frames are split into a fixed number of tasks; counts are integers, so neither the split
  // nor the thread count changes the sum. Fewer tasks when histograms are large.
  const std::size_t n_tasks =
      std::min<std::size_t>({n_frames, 256, std::max<std::size_t>(1, (std::size_t{1} << 24) / n_bins)});
  // r, g(r), the total and one histogram per task (the workers' parts of a frame are small).
  HLCY_CHECK(check_memory(bytes_for(bytes_plus(n_tasks, 3), bytes_for(n_bins, sizeof(double))),
                          fmt::format("The RDF histograms of {} bins", n_bins)));
  Histogram total;
  auto count = [&] {
    result.r.resize(n_bins);
    result.g_r.resize(n_bins);
    total.assign(n_bins, 0);
    if (n_tasks > 0) {
      auto parts = parallel_map(pool, n_tasks, [&](std::size_t t) {
        Histogram hist(n_bins, 0);
        std::size_t lo = t * n_frames / n_tasks, hi = (t + 1) * n_frames / n_tasks;
        for (std::size_t f = lo; f < hi; ++f) {
          poll_interrupt();
          frame_histogram(pool, s, f, hist);
        }
        return hist;
      });
      for (const Histogram& h : parts)
        for (std::size_t k = 0; k < n_bins; ++k) total[k] += h[k];
    }
  };
  HLCY_CHECK(guard_allocation(count, [&] { return fail("Cannot allocate the RDF histograms of {} bins", n_bins); }));

  double volume_sum = 0.0;
  for (std::size_t f = 0; f < n_frames; ++f) volume_sum += std::fabs(determinant(mat3_at(cells, f)));
  double volume = volume_sum / static_cast<double>(n_frames);
  double rho_b = static_cast<double>(group_b.size()) / volume;
  double n_a = static_cast<double>(group_a.size());
  double frames = static_cast<double>(n_frames);
  for (std::size_t k = 0; k < n_bins; ++k) {
    double r_lo = static_cast<double>(k) * s.dr;
    double r_hi = static_cast<double>(k + 1) * s.dr;
    double expected = (r_hi * r_hi * r_hi - r_lo * r_lo * r_lo) * kFourThirdsPi * rho_b * n_a * frames;
    result.g_r[k] = expected > 0.0 ? static_cast<double>(total[k]) / expected : 0.0;
    result.r[k] = r_lo + 0.5 * s.dr;
  }
  return result;
}

Result<RdfResult> compute_rdf_core(const Array3& positions, const Array3& cells,
                                   std::span<const std::size_t> group_a, std::span<const std::size_t> group_b,
                                   double r_max, std::size_t n_bins) {
  return compute_rdf_core(global_pool(), positions, cells, group_a, group_b, r_max, n_bins);
}

}  // namespace hlcy::rdf
