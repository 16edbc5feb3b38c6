#include "core/rdf.hpp"

#include <algorithm>
#include <cmath>  // std::sqrt, std::floor, std::trunc, std::fmod
#include <cstdint>
#include <limits>
#include <new>

#include "core/traj.hpp"
#include "platform/clones.hpp"
#include "platform/memory.hpp"
#include "platform/vec3.hpp"
#include "platform/vec3_exact_inverse.hpp"

namespace hlcy::rdf {
namespace {

using Histogram = std::vector<std::uint64_t>;

constexpr double kFourThirdsPi = 4.1887902047863905;
constexpr double kOrthoTolerance = 1e-6;
// Cells are split this many times finer than r_max along each axis: the searched volume then hugs
// the cut-off sphere more closely, while every pair within r_max is still found exactly once.
constexpr std::size_t kSubdivision = 2;
// Upper bound on grid cells per frame, so a tiny r_max cannot ask for a grid that cannot be held;
// coarser cells only widen the search, they never lose a pair.
constexpr std::size_t kMinCellCap = 1 << 12;
constexpr std::size_t kMaxCellCap = 1 << 22;

// Float to unsigned with saturation: negative or NaN gives 0, too large gives the maximum.
std::size_t saturating_size(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

// The whole number nearest to q, halves away from zero (what std::round gives, but inlinable
// and vectorisable, unlike the library call).
[[gnu::always_inline]] inline double round_away(double q) {
  double t = std::trunc(q);
  double s = std::fabs(q - t) >= 0.5 ? 1.0 : 0.0;
  return t + std::copysign(s, q);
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

// The kernels below are built for AVX2 and for the baseline, chosen at load time. FP exceptions
// are not observed, which lets trunc vectorise; multiply-adds are never fused, so every clone
// computes the same roundings as the plain formulas.

// Squared minimum-image distances of n points (x, y, z) from p in an orthorhombic box.
[[HLCY_TARGET_CLONES gnu::optimize("no-trapping-math", "fp-contract=off")]]
void ortho_dist2(const double* __restrict x, const double* __restrict y, const double* __restrict z, std::size_t n,
                 double px, double py, double pz, double lx, double ly, double lz, double* __restrict out) {
  for (std::size_t m = 0; m < n; ++m) {
    double dx = x[m] - px, dy = y[m] - py, dz = z[m] - pz;
    dx -= lx * round_away(dx / lx);
    dy -= ly * round_away(dy / ly);
    dz -= lz * round_away(dz / lz);
    out[m] = dx * dx + dy * dy + dz * dz;
  }
}

// Nearest-image distances of n points from p through fractional coordinates of any cell.
[[HLCY_TARGET_CLONES gnu::optimize("no-trapping-math", "fp-contract=off")]]
void general_dist(const double* __restrict x, const double* __restrict y, const double* __restrict z, std::size_t n,
                  double px, double py, double pz, const Mat3& h, const Mat3& hinv, double* __restrict out) {
  for (std::size_t m = 0; m < n; ++m) {
    double d0 = x[m] - px, d1 = y[m] - py, d2 = z[m] - pz;
    double s0 = d0 * hinv[0][0] + d1 * hinv[1][0] + d2 * hinv[2][0];
    double s1 = d0 * hinv[0][1] + d1 * hinv[1][1] + d2 * hinv[2][1];
    double s2 = d0 * hinv[0][2] + d1 * hinv[1][2] + d2 * hinv[2][2];
    s0 -= round_away(s0);
    s1 -= round_away(s1);
    s2 -= round_away(s2);
    double c0 = s0 * h[0][0] + s1 * h[1][0] + s2 * h[2][0];
    double c1 = s0 * h[0][1] + s1 * h[1][1] + s2 * h[2][1];
    double c2 = s0 * h[0][2] + s1 * h[1][2] + s2 * h[2][2];
    out[m] = std::sqrt(c0 * c0 + c1 * c1 + c2 * c2);
  }
}

// Group B's coordinates, gathered in group order (or in any order given by `order`).
struct Points {
  std::vector<double> x, y, z;
  std::vector<std::size_t> index;
};

void pair_by_pair(const Setup& s, std::size_t f, const Mat3& h, Histogram& hist) {
  const Array3& pos = *s.positions;
  Mat3 hinv = inverse_by_division(h);  // a singular cell gives non-finite entries, so no counts
  std::size_t nb = s.group_b.size();
  Points b;
  b.x.resize(nb);
  b.y.resize(nb);
  b.z.resize(nb);
  for (std::size_t m = 0; m < nb; ++m) {
    Vec3 p = vec3_at(pos, f, s.group_b[m]);
    b.x[m] = p[0];
    b.y[m] = p[1];
    b.z[m] = p[2];
  }
  std::vector<double> d(nb);
  for (std::size_t i : s.group_a) {
    Vec3 p = vec3_at(pos, f, i);
    general_dist(b.x.data(), b.y.data(), b.z.data(), nb, p[0], p[1], p[2], h, hinv, d.data());
    for (std::size_t m = 0; m < nb; ++m) {
      if (d[m] < s.r_max && s.group_b[m] != i) count_distance(s, d[m], hist);
    }
  }
}

// Cell coordinate along one axis: the coordinate wrapped into [0, L), then its slab of width w.
std::size_t cell_coord(double x, double len, double w, std::size_t n) {
  double u = std::fmod(x, len);
  if (u < 0.0) u += len;
  return std::min(saturating_size(std::floor(u / w)), n - 1);
}

// Cells along one axis to visit from cell c: either every cell once (when the offsets −k … k
// would name some cell twice) or the offsets −k … k; `dmin[o + k]` is the smallest distance along
// the axis between the home cell and a cell at offset o.
struct AxisPlan {
  bool all = false;
  std::size_t k = 0;
  double w = 0.0;
  std::size_t n = 0;
};

double gap(const AxisPlan& a, std::ptrdiff_t o) {
  if (a.all) return 0.0;
  std::size_t m = static_cast<std::size_t>(o < 0 ? -o : o);
  return m == 0 ? 0.0 : static_cast<double>(m - 1) * a.w;
}

void cell_list(const Setup& s, std::size_t f, const Mat3& h, std::size_t nx, std::size_t ny, std::size_t nz,
               Histogram& hist) {
  const Array3& pos = *s.positions;
  double lx = h[0][0], ly = h[1][1], lz = h[2][2];
  std::size_t nb = s.group_b.size();

  // Bound the grid, then refine it while it stays within the bound.
  std::size_t cap = std::clamp<std::size_t>(2 * nb, kMinCellCap, kMaxCellCap);
  std::size_t n3[3] = {std::min(nx, cap), std::min(ny, cap), std::min(nz, cap)};
  auto cells_of = [&] { return static_cast<double>(n3[0]) * static_cast<double>(n3[1]) * static_cast<double>(n3[2]); };
  while (cells_of() > static_cast<double>(cap)) {
    std::size_t* big = std::max_element(n3, n3 + 3);
    *big = std::max<std::size_t>(1, *big / 2);
  }
  std::size_t k = 1;
  if (cells_of() * static_cast<double>(kSubdivision * kSubdivision * kSubdivision) <= static_cast<double>(cap)) {
    k = kSubdivision;
    for (std::size_t& n : n3) n *= k;
  }
  AxisPlan ax[3];
  double lens[3] = {lx, ly, lz};
  for (int a = 0; a < 3; ++a) {
    ax[a].n = n3[a];
    ax[a].w = lens[a] / static_cast<double>(n3[a]);
    ax[a].k = k;
    ax[a].all = n3[a] < 2 * k + 1;
  }
  const std::size_t gx = n3[0], gy = n3[1], gz = n3[2];

  // Group B sorted into cells (counting sort), coordinates stored cell by cell.
  std::size_t n_cells = gx * gy * gz;
  std::vector<std::size_t> start(n_cells + 1, 0);
  std::vector<std::size_t> cell_of(nb);
  for (std::size_t m = 0; m < nb; ++m) {
    Vec3 p = vec3_at(pos, f, s.group_b[m]);
    std::size_t c = (cell_coord(p[0], lx, ax[0].w, gx) * gy + cell_coord(p[1], ly, ax[1].w, gy)) * gz +
                    cell_coord(p[2], lz, ax[2].w, gz);
    cell_of[m] = c;
    ++start[c + 1];
  }
  for (std::size_t c = 0; c < n_cells; ++c) start[c + 1] += start[c];
  Points b;
  b.x.resize(nb);
  b.y.resize(nb);
  b.z.resize(nb);
  b.index.resize(nb);
  {
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t m = 0; m < nb; ++m) {
      std::size_t slot = fill[cell_of[m]]++;
      Vec3 p = vec3_at(pos, f, s.group_b[m]);
      b.x[slot] = p[0];
      b.y[slot] = p[1];
      b.z[slot] = p[2];
      b.index[slot] = s.group_b[m];
    }
  }

  std::vector<double> d2(nb);
  auto scan = [&](std::size_t lo, std::size_t hi, std::size_t i, const Vec3& p) {
    std::size_t n = hi - lo;
    if (n == 0) return;
    ortho_dist2(b.x.data() + lo, b.y.data() + lo, b.z.data() + lo, n, p[0], p[1], p[2], lx, ly, lz, d2.data());
    for (std::size_t m = 0; m < n; ++m) {
      if (d2[m] < s.r_max2 && b.index[lo + m] != i) count_distance(s, std::sqrt(d2[m]), hist);
    }
  };
  // (cell, offset) pairs along one axis, each distinct cell once; at most 2k + 1 of them.
  struct Offsets {
    std::size_t count = 0;
    std::size_t cell[2 * kSubdivision + 1];
    std::ptrdiff_t offset[2 * kSubdivision + 1];
  };
  auto offsets = [](const AxisPlan& a, std::size_t c) {
    Offsets out;
    if (a.all) {
      for (std::size_t q = 0; q < a.n; ++q, ++out.count) {
        out.cell[out.count] = q;
        out.offset[out.count] = 0;
      }
    } else {
      auto kk = static_cast<std::ptrdiff_t>(a.k);
      auto nn = static_cast<std::ptrdiff_t>(a.n);
      for (std::ptrdiff_t o = -kk; o <= kk; ++o, ++out.count) {
        auto q = static_cast<std::ptrdiff_t>(c) + o;
        q = ((q % nn) + nn) % nn;
        out.cell[out.count] = static_cast<std::size_t>(q);
        out.offset[out.count] = o;
      }
    }
    return out;
  };

  for (std::size_t i : s.group_a) {
    Vec3 p = vec3_at(pos, f, i);
    std::size_t cx = cell_coord(p[0], lx, ax[0].w, gx);
    std::size_t cy = cell_coord(p[1], ly, ax[1].w, gy);
    std::size_t cz = cell_coord(p[2], lz, ax[2].w, gz);
    auto xs = offsets(ax[0], cx);
    auto ys = offsets(ax[1], cy);
    for (std::size_t ix = 0; ix < xs.count; ++ix) {
      std::size_t qx = xs.cell[ix];
      double gxd = gap(ax[0], xs.offset[ix]);
      for (std::size_t iy = 0; iy < ys.count; ++iy) {
        std::size_t qy = ys.cell[iy];
        double gyd = gap(ax[1], ys.offset[iy]);
        double rest = s.r_max2 - gxd * gxd - gyd * gyd;
        if (rest < 0.0) continue;
        std::size_t row = (qx * gy + qy) * gz;
        if (ax[2].all) {
          scan(start[row], start[row + gz], i, p);
          continue;
        }
        // Offsets along z whose gap still fits: |oz| − 1 < sqrt(rest) / wz.
        std::size_t kz = 0;
        while (kz < ax[2].k && static_cast<double>(kz) * ax[2].w * static_cast<double>(kz) * ax[2].w <= rest) ++kz;
        auto kzs = static_cast<std::ptrdiff_t>(kz);
        auto lo = static_cast<std::ptrdiff_t>(cz) - kzs, hi = static_cast<std::ptrdiff_t>(cz) + kzs;
        auto nzs = static_cast<std::ptrdiff_t>(gz);
        // The z run [lo, hi] is contiguous in cell order unless it wraps; then it is two runs.
        if (lo < 0) {
          scan(start[row + static_cast<std::size_t>(lo + nzs)], start[row + gz], i, p);
          lo = 0;
        }
        if (hi >= nzs) {
          scan(start[row], start[row + static_cast<std::size_t>(hi - nzs) + 1], i, p);
          hi = nzs - 1;
        }
        scan(start[row + static_cast<std::size_t>(lo)], start[row + static_cast<std::size_t>(hi) + 1], i, p);
      }
    }
  }
}

void frame_histogram(const Setup& s, std::size_t f, Histogram& hist) {
  if (s.group_a.empty()) return;
  Mat3 h = mat3_at(*s.cells, f);
  bool diagonal = true;
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b)
      if (a != b && !(std::fabs(h[a][b]) < kOrthoTolerance)) diagonal = false;
  if (diagonal && s.r_max <= std::min({h[0][0], h[1][1], h[2][2]})) {
    std::size_t nx = saturating_size(std::floor(h[0][0] / s.r_max));
    std::size_t ny = saturating_size(std::floor(h[1][1] / s.r_max));
    std::size_t nz = saturating_size(std::floor(h[2][2] / s.r_max));
    if (nx > 0 && ny > 0 && nz > 0) {
      cell_list(s, f, h, nx, ny, nz, hist);
      return;
    }
  }
  pair_by_pair(s, f, h, hist);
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
  if (auto ok = check_indices(group_a, positions.dim1); !ok) return std::unexpected(ok.error());
  if (auto ok = check_indices(group_b, positions.dim1); !ok) return std::unexpected(ok.error());

  RdfResult result;
  if (n_bins == 0) return result;
  Setup s{&positions, &cells, group_a, group_b, r_max, r_max * r_max, r_max / static_cast<double>(n_bins), n_bins};

  // Frames are split into a fixed number of tasks; counts are integers, so neither the split
  // nor the thread count changes the sum. Fewer tasks when histograms are large.
  const std::size_t n_tasks =
      std::min<std::size_t>({n_frames, 256, std::max<std::size_t>(1, (std::size_t{1} << 24) / n_bins)});
  // r, g(r), the total and one histogram per task.
  HLCY_CHECK(check_memory(bytes_for(bytes_plus(n_tasks, 3), bytes_for(n_bins, sizeof(double))),
                          fmt::format("The RDF histograms of {} bins", n_bins)));
  Histogram total;
  try {
    result.r.resize(n_bins);
    result.g_r.resize(n_bins);
    total.assign(n_bins, 0);
    if (n_tasks > 0) {
      auto parts = parallel_map(pool, n_tasks, [&](std::size_t t) {
        Histogram hist(n_bins, 0);
        std::size_t lo = t * n_frames / n_tasks, hi = (t + 1) * n_frames / n_tasks;
        for (std::size_t f = lo; f < hi; ++f) frame_histogram(s, f, hist);
        return hist;
      });
      for (const Histogram& h : parts)
        for (std::size_t k = 0; k < n_bins; ++k) total[k] += h[k];
    }
  } catch (const std::bad_alloc&) {
    return fail("Cannot allocate the RDF histograms of {} bins", n_bins);
  } catch (const std::length_error&) {
    return fail("Cannot allocate the RDF histograms of {} bins", n_bins);
  }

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
