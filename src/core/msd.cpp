#include "core/msd.hpp"

#include <algorithm>
#include <cstring>  // std::memcpy: unaligned vector loads
#include <cmath>  // std::trunc, std::fabs, std::isfinite
#include <new>

#include "core/traj.hpp"
#include "platform/clones.hpp"
#include "platform/memory.hpp"
#include "platform/periodic.hpp"  // round_half_toward_zero, the cell's inverse
#include "platform/vec3.hpp"

namespace hlcy::msd {
namespace {

// One atom's unwrapped x, y, z and a zero pad: the three axes are the lanes of one vector, so
// each axis keeps its own running sum in exactly the loop order (origins outer, atoms inner).
// The coordinates are stored as plain doubles, four per atom, and loaded without alignment.
typedef double Lanes __attribute__((vector_size(32), aligned(8)));

// Through a reference: a vector return value would change the ABI between the clones.
[[gnu::always_inline]] inline void load(Lanes& v, const double* p) { std::memcpy(&v, p, sizeof v); }

// Lags handled together by one task: their origin rows are read once for the whole batch and the
// rows they are paired with overlap from one origin to the next, so the batch stays in cache.
constexpr std::size_t kLagBatch = 32;

// The selected atoms' coordinates unwrapped across the periodic boundaries, frame after frame,
// into rows of `out`: atom k of frame f at out[(f · n + k) · stride + axis]. Each frame-to-frame
// displacement is taken into the previous frame's cell in lattice coordinates and shifted by the
// nearest whole lattice vectors (a quotient exactly halfway going to the one nearer zero), so a
// crossing of a tilted face is undone as well as one of a rectangular box.
void unwrap_selected(const Array3& positions, const Array3& cells, std::span<const std::size_t> indices, double* out,
                     std::size_t stride) {
  const std::size_t n = indices.size();
  for (std::size_t k = 0; k < n; ++k) {
    const double* p = positions.block(0) + indices[k] * 3;
    std::copy(p, p + 3, out + k * stride);
  }
  for (std::size_t f = 1; f < positions.dim0; ++f) {
    const Mat3 h = mat3_at(cells, f - 1);
    const double* prev = out + (f - 1) * n * stride;
    double* row = out + f * n * stride;
    const bool diagonal = h[0][1] == 0.0 && h[0][2] == 0.0 && h[1][0] == 0.0 && h[1][2] == 0.0 && h[2][0] == 0.0 &&
                          h[2][1] == 0.0;
    const PeriodicCell cell = PeriodicCell::from_matrix(h);
    if (diagonal || !all_finite(cell.inverse)) {
      // Axis by axis against the box lengths. A negative length is taken by its size (the shift
      // m·L is the same either way); a zero or non-finite one leaves the coordinate as read. A
      // tilted cell with no inverse keeps this rule too: no lattice can be told from it.
      const double len[3] = {h[0][0], h[1][1], h[2][2]};
      for (std::size_t k = 0; k < n; ++k) {
        const double* p = positions.block(f) + indices[k] * 3;
        for (int a = 0; a < 3; ++a) {
          double l = len[a];
          double x = p[a];
          if (l != 0.0 && std::isfinite(l)) x -= round_half_toward_zero((x - prev[k * stride + a]) / l) * l;
          row[k * stride + a] = x;
        }
      }
      continue;
    }
    for (std::size_t k = 0; k < n; ++k) {
      const double* p = positions.block(f) + indices[k] * 3;
      const Vec3 d = {p[0] - prev[k * stride], p[1] - prev[k * stride + 1], p[2] - prev[k * stride + 2]};
      const Vec3 frac = to_fractional(d, cell.inverse);
      Vec3 x = {p[0], p[1], p[2]};
      for (int j = 0; j < 3; ++j) {
        const double m = round_half_toward_zero(frac[j]);
        if (m != 0.0) x -= h[j] * m;
      }
      std::copy(x.begin(), x.end(), row + k * stride);
    }
  }
}

struct Sums {
  Lanes s{0.0, 0.0, 0.0, 0.0};
};

// Adds the squared displacements of all atoms between row `origin` and each of G lag rows to the
// G sums, the atoms in order; G chains in flight hide the latency of the additions.
template <std::size_t G>
[[gnu::always_inline]] inline void add_group(const double* __restrict origin, const double* const* rows, std::size_t n,
                                             Sums* __restrict sums) {
  Lanes acc[G];
  for (std::size_t g = 0; g < G; ++g) acc[g] = sums[g].s;
  for (std::size_t k = 0; k < 4 * n; k += 4) {
    Lanes o;
    load(o, origin + k);
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) {
      Lanes x;
      load(x, rows[g] + k);
      Lanes d = x - o;
      acc[g] += d * d;
    }
  }
  for (std::size_t g = 0; g < G; ++g) sums[g].s = acc[g];
}

// One origin row against `count` lag rows, eight lags at a time.
[[HLCY_TARGET_CLONES gnu::optimize("fp-contract=off")]]
void add_origin(const double* __restrict origin, const double* const* lag_rows, std::size_t count, std::size_t n,
                Sums* __restrict sums) {
  std::size_t j = 0;
  for (; j + 8 <= count; j += 8) add_group<8>(origin, lag_rows + j, n, sums + j);
  for (; j + 4 <= count; j += 4) add_group<4>(origin, lag_rows + j, n, sums + j);
  for (; j < count; ++j) add_group<1>(origin, lag_rows + j, n, sums + j);
}

}  // namespace

Result<MsdResult> compute_msd_core(Pool& pool, const Array3& positions, const Array3& cells,
                                   std::span<const std::size_t> indices, std::size_t max_lag, double dt) {
  const std::size_t n_frames = positions.dim0;
  if (n_frames == 0) return fail("Trajectory has no frames");
  if (positions.dim2 != 3) internal_failure("positions must hold 3 coordinates per atom");
  if (cells.dim0 + 1 < n_frames || (cells.dim0 > 0 && (cells.dim1 != 3 || cells.dim2 != 3))) {
    return fail("Cells are given for {} frames, positions for {}", cells.dim0, n_frames);
  }
  HLCY_CHECK(check_indices(indices, positions.dim1));

  const std::size_t n = indices.size();
  const std::size_t n_lags = (max_lag == 0 || max_lag > n_frames - 1) ? n_frames : max_lag + 1;
  HLCY_CHECK(check_memory(bytes_plus(bytes_for(bytes_for(n_frames, n), 4 * sizeof(double)),
                                     bytes_for(n_lags, 5 * sizeof(double))),
                          fmt::format("The unwrapped coordinates of {} atoms over {} frames", n, n_frames)));
  MsdResult result;
  std::vector<double> u;  // F rows of n atoms × (x, y, z, 0)
  try {
    if (n != 0 && n_frames > u.max_size() / 4 / n) throw std::bad_alloc();
    u.assign(n_frames * n * 4, 0.0);
    for (auto* v : {&result.time, &result.msd, &result.msd_x, &result.msd_y, &result.msd_z}) v->assign(n_lags, 0.0);
  } catch (const std::bad_alloc&) {
    return fail("Cannot allocate the unwrapped coordinates of {} atoms over {} frames", n, n_frames);
  } catch (const std::length_error&) {
    return fail("Cannot allocate the unwrapped coordinates of {} atoms over {} frames", n, n_frames);
  }

  unwrap_selected(positions, cells, indices, u.data(), 4);

  // Lags 1 … M in batches; each lag's sums run over the origins in order and, within an origin,
  // over the atoms in order, whatever the batching or the thread count.
  const std::size_t n_batches = n_lags <= 1 ? 0 : (n_lags - 1 + kLagBatch - 1) / kLagBatch;
  parallel_for(pool, n_batches, [&](std::size_t b) {
    const std::size_t lag_lo = 1 + b * kLagBatch;
    const std::size_t lag_hi = std::min(n_lags, lag_lo + kLagBatch);  // exclusive
    Sums sums[kLagBatch];
    const double* rows[kLagBatch];
    // Lag τ uses origins 0 … F − 1 − τ, so as t grows the largest lags drop out of the batch.
    for (std::size_t t = 0; t + lag_lo < n_frames; ++t) {
      std::size_t active = std::min(lag_hi, n_frames - t) - lag_lo;
      for (std::size_t j = 0; j < active; ++j) rows[j] = u.data() + (t + lag_lo + j) * n * 4;
      add_origin(u.data() + t * n * 4, rows, active, n, sums);
    }
    for (std::size_t lag = lag_lo; lag < lag_hi; ++lag) {
      const Lanes& s = sums[lag - lag_lo].s;
      double c = static_cast<double>(n) * static_cast<double>(n_frames - lag);
      double inv = c > 0.0 ? 1.0 / c : 0.0;
      result.msd_x[lag] = c > 0.0 ? s[0] * inv : 0.0;
      result.msd_y[lag] = c > 0.0 ? s[1] * inv : 0.0;
      result.msd_z[lag] = c > 0.0 ? s[2] * inv : 0.0;
    }
  });
  for (std::size_t lag = 0; lag < n_lags; ++lag) {
    result.time[lag] = static_cast<double>(lag) * dt;
    result.msd[lag] = (result.msd_x[lag] + result.msd_y[lag]) + result.msd_z[lag];
  }
  result.time[0] = 0.0;  // exactly 0, also for an infinite or NaN dt
  return result;
}

Result<MsdResult> compute_msd_core(const Array3& positions, const Array3& cells,
                                   std::span<const std::size_t> indices, std::size_t max_lag, double dt) {
  return compute_msd_core(global_pool(), positions, cells, indices, max_lag, dt);
}

}  // namespace hlcy::msd
