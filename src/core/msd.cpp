#include "core/msd.hpp"

#include <algorithm>
#include <array>
#include <cstring>  // std::memcpy: unaligned vector loads
#include <cmath>  // std::trunc, std::fabs, std::isfinite
#include <complex>
#include <cstdint>
#include <memory>
#include <new>  // std::bad_alloc for a size beyond the address space

#include <unsupported/Eigen/FFT>

#include "core/traj.hpp"
#include "platform/base/memory.hpp"
#include "platform/geometry/periodic.hpp"  // round_half_toward_zero, the cell's inverse
#include "platform/geometry/vec3.hpp"
#include "platform/parallel/clones.hpp"
#include "platform/parallel/interrupt.hpp"

namespace hlcy::msd {
namespace {

// One atom's unwrapped x, y, z in the first three lanes of one vector, so each axis keeps its own
// running sum in exactly the loop order (origins outer, atoms inner). The coordinates are stored
// as plain doubles, three per atom, and loaded four at a time without alignment: the fourth lane
// holds the next atom's x (or the array's one trailing pad) and its sum is never read.
typedef double Lanes __attribute__((vector_size(32), aligned(8)));

// Through a reference: a vector return value would change the ABI between the clones.
[[gnu::always_inline]] inline void load(Lanes& v, const double* p) { std::memcpy(&v, p, sizeof v); }

// Lags handled together by one task: their origin rows are read once for the whole batch and the
// rows they are paired with overlap from one origin to the next, so the batch stays in cache.
constexpr std::size_t kLagBatch = 32;

// What the unwrap of the step into frame f needs of the previous frame's cell.
struct StepCell {
  bool by_axis = true;  // a diagonal cell, or one with no inverse: axis by axis
  Mat3 h{};
  Mat3 inverse{};
};

// Atoms unwrapped by one task: each atom is a chain over all frames, independent of the others.
// 64 atoms are 1,536 bytes of a row, whole cache lines, and a thousand atoms still make 16 tasks.
constexpr std::size_t kUnwrapChunk = 64;

// The cell of each step f − 1 → f (entry 0 unused), worked out once for all atoms.
std::vector<StepCell> step_cells(Pool& pool, const Array3& cells, std::size_t n_frames) {
  std::vector<StepCell> steps(n_frames);
  parallel_for_ranges(pool, n_frames, 1024, [&](std::size_t begin, std::size_t end) {
    for (std::size_t f = std::max<std::size_t>(begin, 1); f < end; ++f) {
      StepCell& c = steps[f];
      c.h = mat3_at(cells, f - 1);
      const Mat3& h = c.h;
      const bool diagonal = h[0][1] == 0.0 && h[0][2] == 0.0 && h[1][0] == 0.0 && h[1][2] == 0.0 &&
                            h[2][0] == 0.0 && h[2][1] == 0.0;
      c.inverse = PeriodicCell::from_matrix(h).inverse;
      c.by_axis = diagonal || !all_finite(c.inverse);
    }
  });
  return steps;
}

// Where the selected atoms' frames come from and how they are unwrapped.
struct Source {
  std::span<const double* const> frames;  // frame f's atoms, three doubles each
  std::span<const StepCell> steps;         // empty for coordinates taken as they are
  std::span<const std::size_t> indices;
};

// How many frames ahead the unwrap asks for the atoms it will read.
constexpr std::size_t kPrefetchFrames = 4;

// Selected atoms k0 … k1 − 1 unwrapped across the periodic boundaries, frame after frame:
// slot(f, k, axis) is where atom k's coordinate of frame f goes, and the value of the frame
// before is read back from there. Each frame-to-frame displacement is taken into the previous
// frame's cell in lattice coordinates and shifted by the nearest whole lattice vectors (a
// quotient exactly halfway going to the one nearer zero), so a crossing of a tilted face is
// undone as well as one of a rectangular box. Every atom is a chain of its own, so any split of
// the atoms gives the same values. `poll_each_frame` asks for an interrupt at every frame (the
// caller polls otherwise).
template <class Slot>
void unwrap_atoms(const Source& src, std::size_t k0, std::size_t k1, bool poll_each_frame, Slot&& slot) {
  const std::size_t n_frames = src.frames.size();
  const auto& indices = src.indices;
  if (src.steps.empty()) {
    // The paths as given: unwrapping them again would fold back any step of more than half a cell.
    for (std::size_t f = 0; f < n_frames; ++f)
      for (std::size_t k = k0; k < k1; ++k) {
        const double* p = src.frames[f] + indices[k] * 3;
        for (std::size_t a = 0; a < 3; ++a) slot(f, k, a) = p[a];
      }
    return;
  }
  for (std::size_t k = k0; k < k1; ++k) {
    const double* p = src.frames[0] + indices[k] * 3;
    for (std::size_t a = 0; a < 3; ++a) slot(0, k, a) = p[a];
  }
  for (std::size_t f = 1; f < n_frames; ++f) {
    if (poll_each_frame) poll_interrupt();
    // The frames are buffers of their own, apart in memory: the atoms of a frame a few steps on
    // are asked for early, so that their page walks and cache misses overlap this frame's work.
    if (f + kPrefetchFrames < n_frames) {
      for (std::size_t k = k0; k < k1; ++k) __builtin_prefetch(src.frames[f + kPrefetchFrames] + indices[k] * 3);
    }
    const StepCell& c = src.steps[f];
    const Mat3& h = c.h;
    if (c.by_axis) {
      // Axis by axis against the box lengths. A negative length is taken by its size (the shift
      // m·L is the same either way); a zero or non-finite one leaves the coordinate as read. A
      // tilted cell with no inverse keeps this rule too: no lattice can be told from it.
      const double len[3] = {h[0][0], h[1][1], h[2][2]};
      for (std::size_t k = k0; k < k1; ++k) {
        const double* p = src.frames[f] + indices[k] * 3;
        for (std::size_t a = 0; a < 3; ++a) {
          double l = len[a];
          double x = p[a];
          if (l != 0.0 && std::isfinite(l)) x -= round_half_toward_zero((x - slot(f - 1, k, a)) / l) * l;
          slot(f, k, a) = x;
        }
      }
      continue;
    }
    for (std::size_t k = k0; k < k1; ++k) {
      const double* p = src.frames[f] + indices[k] * 3;
      const Vec3 d = {p[0] - slot(f - 1, k, 0), p[1] - slot(f - 1, k, 1), p[2] - slot(f - 1, k, 2)};
      const Vec3 frac = to_fractional(d, c.inverse);
      Vec3 x = {p[0], p[1], p[2]};
      for (int j = 0; j < 3; ++j) {
        const double m = round_half_toward_zero(frac[j]);
        if (m != 0.0) x -= h[j] * m;
      }
      for (std::size_t a = 0; a < 3; ++a) slot(f, k, a) = x[a];
    }
  }
}

// All selected atoms unwrapped into rows of `out`: atom k of frame f at out[(f · n + k) · 3 +
// axis]. In parallel over fixed chunks of atoms, so the rows are the same on any pool.
void unwrap_selected(Pool& pool, const Source& src, double* out) {
  const std::size_t n = src.indices.size();
  const FixedChunks chunks{n, kUnwrapChunk};
  parallel_for(pool, chunks.count(), [&](std::size_t chunk) {
    unwrap_atoms(src, chunks.begin(chunk), chunks.end(chunk), true,
                 [&](std::size_t f, std::size_t k, std::size_t a) -> double& { return out[(f * n + k) * 3 + a]; });
  });
}

// The first write to each large page of a fresh array of `bytes`, on the workers: the kernel
// clears a page at its first touch, and these clears then run side by side instead of one after
// another on whichever thread reaches a page first.
void touch_pages(Pool& pool, double* data, std::size_t bytes) {
  const std::size_t pages = bytes / kLargePageBytes;
  char* base = reinterpret_cast<char*>(data);
  parallel_for(pool, pages, [&](std::size_t p) { base[p * kLargePageBytes] = 0; });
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
  for (std::size_t k = 0; k < 3 * n; k += 3) {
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

// Lags 1 … M (M = n_lags − 1) summed directly, in batches; each lag's sums run over the origins
// in order and, within an origin, over the atoms in order, whatever the batching or the thread
// count. `u` holds F rows of n atoms × (x, y, z) and one trailing pad.
void direct_lags(Pool& pool, const double* u, std::size_t n, std::size_t n_frames, std::size_t n_lags,
                 MsdResult& result) {
  const std::size_t n_batches = n_lags <= 1 ? 0 : (n_lags - 1 + kLagBatch - 1) / kLagBatch;
  parallel_for(pool, n_batches, [&](std::size_t b) {
    const std::size_t lag_lo = 1 + b * kLagBatch;
    const std::size_t lag_hi = std::min(n_lags, lag_lo + kLagBatch);  // exclusive
    Sums sums[kLagBatch];
    const double* rows[kLagBatch];
    // Lag τ uses origins 0 … F − 1 − τ, so as t grows the largest lags drop out of the batch.
    for (std::size_t t = 0; t + lag_lo < n_frames; ++t) {
      poll_interrupt();
      std::size_t active = std::min(lag_hi, n_frames - t) - lag_lo;
      for (std::size_t j = 0; j < active; ++j) rows[j] = u + (t + lag_lo + j) * n * 3;
      add_origin(u + t * n * 3, rows, active, n, sums);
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
}

// ---- every lag at once (the Wiener–Khinchin form) ----
//
// For one coordinate series x[0 … F − 1] and a lag τ,
//   Σ_{t=0}^{F−1−τ} (x[t+τ] − x[t])² = Σ_{t<F−τ} x[t]² + Σ_{t≥τ} x[t]² − 2·Σ_t x[t]·x[t+τ].
// The first two are a prefix and a suffix sum of the squares, the last the autocorrelation: the
// inverse FFT of |X|², x zero-padded to L ≥ F + M points so that no lag up to M wraps around.
// The transform is linear, so the power spectra of all series of an axis are added first and
// each axis needs one inverse transform.
//
// The subtraction cancels: its terms grow with the spread of the series, the result only with
// the displacements over τ. So each series is first centred on its mean (coordinates near 10⁴ Å
// would otherwise lose the digits of the displacements) and rid of the straight line through
// its end points, x[t] = a·(t − (F − 1)/2) + y[t] (a steady drift would otherwise lose them as
// the trajectory grows). The line comes back exactly:
//   Σ_t (x[t+τ] − x[t])² = Σ_t (y[t+τ] − y[t])² + 2aτ·(Σ_{t≥F−τ} y[t] − Σ_{t<τ} y[t]) + a²τ²(F − τ),
// and over the series of an axis the middle term needs only Σ a·y[t], the last only Σ a².

using Fft = Eigen::FFT<double>;
using Complex = std::complex<double>;

// The smallest length ≥ min of the form 4·2^a·3^b·5^c: the kissfft back end has radix 2, 3, 4
// and 5 butterflies, and its real transforms take their fast path on multiples of 4.
std::size_t fft_length(std::size_t min) {
  const std::size_t q = std::max<std::size_t>(1, (min + 3) / 4);
  std::size_t best = 1;
  while (best < q) best *= 2;
  for (std::size_t p5 = 1; p5 < best; p5 *= 5)
    for (std::size_t p35 = p5; p35 < best; p35 *= 3) {
      std::size_t v = p35;
      while (v < q) v *= 2;
      best = std::min(best, v);
    }
  return 4 * best;
}

// Longest transform taken: the back end counts its lengths in int.
constexpr std::size_t kMaxFftLength = std::size_t{1} << 30;

// Atoms per task: at least 4, and at most 32 tasks, so that the per-task sums stay small beside
// the unwrapped array and the tasks are still many more than the threads. The split depends on
// the atom count only.
constexpr std::size_t kMinAtomsPerTask = 4;
constexpr std::size_t kMaxTasks = 32;
// Atoms whose three series are unwrapped out of the frames in one pass: 8 atoms are 192
// contiguous bytes of a frame.
constexpr std::size_t kGather = 8;

// One axis's part of the sums over a run of atoms.
struct AxisSums {
  std::vector<double> squares;  // Σ y[t]², t = 0 … F − 1
  std::vector<double> trend;    // Σ a·y[t]
  std::vector<double> power;    // Σ |Y(ω)|², ω = 0 … L/2
  double slopes = 0.0;          // Σ a²
};

// Lags 1 … M from the FFT form into result, each task unwrapping its own atoms' series straight
// from the frames (no array of all the unwrapped rows is made); false when the transform would
// be too long or its buffers would not fit (the caller then sums directly).
bool fft_lags(Pool& pool, const Source& src, std::size_t n_lags, MsdResult& result) {
  const std::size_t n = src.indices.size();
  const std::size_t n_frames = src.frames.size();
  const std::size_t max_lag = n_lags - 1;
  const std::size_t len = fft_length(n_frames + max_lag);
  if (len > kMaxFftLength) return false;
  const std::size_t half = len / 2 + 1;
  const std::size_t per_task = std::max(kMinAtomsPerTask, (n + kMaxTasks - 1) / kMaxTasks);
  const FixedChunks chunks{n, per_task};
  const std::size_t n_tasks = chunks.count();
  // Every task's sums and, at worst all at once, its buffers.
  const std::uint64_t frames = n_frames;
  const std::uint64_t per_task_values = 3 * (2 * frames + half) + std::min(kGather, per_task) * 3 * frames + len + 2 * half;
  const std::uint64_t extra = bytes_for(bytes_for(n_tasks, per_task_values), sizeof(double));
  if (!check_memory(extra, "the FFT form")) return false;
  auto transform = [&] {
    auto make = [&](std::size_t, std::size_t, std::size_t) {
      std::array<AxisSums, 3> sums;
      for (AxisSums& acc : sums) {
        acc.squares.assign(n_frames, 0.0);
        acc.trend.assign(n_frames, 0.0);
        acc.power.assign(half, 0.0);
      }
      return sums;
    };
    auto body = [&](std::array<AxisSums, 3>& sums, std::size_t begin, std::size_t hi) {
      Fft fft;
      fft.SetFlag(Fft::HalfSpectrum);
      std::vector<double> x(len, 0.0);  // the padding stays zero
      std::vector<Complex> spectrum(half);
      // Series (atom j, axis a) of a pass at (3j + a)·F.
      std::vector<double> block(std::min(kGather, hi - begin) * 3 * n_frames);
      for (std::size_t lo = begin; lo < hi; lo += kGather) {
        poll_interrupt();
        const std::size_t count = std::min(kGather, hi - lo);
        unwrap_atoms(src, lo, lo + count, false, [&](std::size_t t, std::size_t k, std::size_t a) -> double& {
          return block[(3 * (k - lo) + a) * n_frames + t];
        });
        // Atom by atom, x, y, z: each axis's sums take the atoms in order.
        for (std::size_t j = 0; j < count; ++j)
          for (std::size_t axis = 0; axis < 3; ++axis) {
            const double* column = block.data() + (3 * j + axis) * n_frames;
            AxisSums& acc = sums[axis];
            double total = 0.0;
            for (std::size_t t = 0; t < n_frames; ++t) total += column[t];
            const double mean = total / static_cast<double>(n_frames);
            const double last = static_cast<double>(n_frames - 1);
            const double a = (column[n_frames - 1] - column[0]) / last, mid = 0.5 * last;
            for (std::size_t t = 0; t < n_frames; ++t) {
              double y = (column[t] - mean) - a * (static_cast<double>(t) - mid);
              x[t] = y;
              acc.squares[t] += y * y;
              acc.trend[t] += a * y;
            }
            acc.slopes += a * a;
            fft.fwd(spectrum.data(), x.data(), static_cast<Eigen::Index>(len));
            for (std::size_t w = 0; w < half; ++w) acc.power[w] += std::norm(spectrum[w]);
          }
      }
    };
    auto parts = accumulate_chunks(pool, chunks, make, body);

    // The chunks' sums added in chunk order, then one inverse transform per axis; the three axes
    // side by side.
    std::vector<double>* out[3] = {&result.msd_x, &result.msd_y, &result.msd_z};
    parallel_for(pool, 3, [&](std::size_t axis) {
      Fft fft;
      fft.SetFlag(Fft::HalfSpectrum);
      std::vector<double> squares(n_frames, 0.0), trend(n_frames, 0.0), acf(len), drift(n_lags);
      std::vector<Complex> power(half);
      double slopes = 0.0;
      for (const auto& part : parts) {
        const AxisSums& p = part[axis];
        for (std::size_t t = 0; t < n_frames; ++t) squares[t] += p.squares[t];
        for (std::size_t t = 0; t < n_frames; ++t) trend[t] += p.trend[t];
        for (std::size_t w = 0; w < half; ++w) power[w] += p.power[w];
        slopes += p.slopes;
      }
      fft.inv(acf.data(), power.data(), static_cast<Eigen::Index>(len));  // scaled by 1/L
      // The line's share of each lag: the sums over the last and the first τ frames (equal to
      // Σ_{t≥τ} − Σ_{t<F−τ}, without the cancelling middle).
      double first = 0.0, final_frames = 0.0;
      for (std::size_t lag = 1; lag <= max_lag; ++lag) {
        first += trend[lag - 1];
        final_frames += trend[n_frames - lag];
        double tau = static_cast<double>(lag);
        drift[lag] = 2.0 * tau * (final_frames - first) + slopes * tau * tau * static_cast<double>(n_frames - lag);
      }
      // From τ = M down to 1: head = Σ_{t<F−τ} squares, tail = Σ_{t≥τ} squares, each a sum of
      // non-negative terms grown by one term per lag.
      double head = 0.0, tail = 0.0;
      for (std::size_t t = 0; t < n_frames - max_lag; ++t) head += squares[t];
      for (std::size_t t = n_frames; t-- > max_lag + 1;) tail += squares[t];
      std::vector<double>& msd = *out[axis];
      for (std::size_t lag = max_lag; lag >= 1; --lag) {
        tail += squares[lag];
        double sum = (head + tail - 2.0 * acf[lag]) + drift[lag];
        double c = static_cast<double>(n) * static_cast<double>(n_frames - lag);
        // A true sum of squares is never negative; rounding may take a tiny one below zero.
        msd[lag] = std::max(sum, 0.0) * (1.0 / c);
        head += squares[n_frames - lag];
      }
    });
    return true;
  };
  return guard_allocation(transform, [] { return false; });
}

// Costs measured at one thread (ns): one squared difference of an atom's three axes in the
// direct sum, 0.5–0.6 while the rows of a lag batch stay in a core's cache (1,000 atoms) and
// 1.2–1.45 when they do not (10,000 atoms); a series' transform per L·log2(L), its copying and
// centring included (1.1 at L = 2,000 … 20,000); reading one more frame of a series.
constexpr double kDirectNs = 0.6;
constexpr double kDirectUncachedNs = 1.3;
constexpr std::size_t kCacheBytes = std::size_t{2} << 20;
constexpr double kFftNs = 1.0;
constexpr double kSeriesNs = 1.0;

}  // namespace

MsdMethod msd_method_for(std::size_t atoms, std::size_t frames, std::size_t max_lag_used) {
  if (atoms == 0 || max_lag_used == 0 || frames < 2) return MsdMethod::direct;
  const std::size_t len = fft_length(frames + max_lag_used);
  if (len > kMaxFftLength) return MsdMethod::direct;
  const double n = static_cast<double>(atoms), f = static_cast<double>(frames), m = static_cast<double>(max_lag_used);
  const double pairs = m * f - m * (m + 1.0) / 2.0;  // (origin, lag) pairs of lags 1 … M
  const double l = static_cast<double>(len), transform = kFftNs * l * std::log2(l);
  const bool cached = atoms <= kCacheBytes / (4 * sizeof(double) * (kLagBatch + 1));
  const double direct = (cached ? kDirectNs : kDirectUncachedNs) * n * pairs;
  const double fft = 3.0 * n * (transform + kSeriesNs * f) + 3.0 * transform;
  return fft < direct ? MsdMethod::fft : MsdMethod::direct;
}

Result<MsdResult> compute_msd_core(Pool& pool, std::span<const double* const> frames, std::size_t n_atoms,
                                   const Array3& cells, std::span<const std::size_t> indices, std::size_t max_lag,
                                   double dt, MsdMethod method, Coordinates coordinates) {
  const std::size_t n_frames = frames.size();
  if (n_frames == 0) return fail("Trajectory has no frames");
  if (cells.dim0 + 1 < n_frames || (cells.dim0 > 0 && (cells.dim1 != 3 || cells.dim2 != 3))) {
    return fail("Cells are given for {} frames, positions for {}", cells.dim0, n_frames);
  }
  HLCY_CHECK(check_indices(indices, n_atoms));

  const std::size_t n = indices.size();
  const std::size_t n_lags = (max_lag == 0 || max_lag > n_frames - 1) ? n_frames : max_lag + 1;
  HLCY_CHECK(check_memory(bytes_plus(bytes_for(bytes_for(n_frames, n), 3 * sizeof(double)),
                                     bytes_for(n_lags, 5 * sizeof(double))),
                          fmt::format("The unwrapped coordinates of {} atoms over {} frames", n, n_frames)));
  MsdResult result;
  auto allocate_result = [&] {
    for (auto* v : {&result.time, &result.msd, &result.msd_x, &result.msd_y, &result.msd_z}) v->assign(n_lags, 0.0);
  };
  HLCY_CHECK(guard_allocation(allocate_result, [&] {
    return fail("Cannot allocate the unwrapped coordinates of {} atoms over {} frames", n, n_frames);
  }));

  const std::vector<StepCell> steps =
      coordinates == Coordinates::wrapped ? step_cells(pool, cells, n_frames) : std::vector<StepCell>{};
  const Source src{frames, steps, indices};
  const MsdMethod use = method == MsdMethod::automatic ? msd_method_for(n, n_frames, n_lags - 1) : method;
  if (use != MsdMethod::fft || n == 0 || n_lags <= 1 || !fft_lags(pool, src, n_lags, result)) {
    // F rows of n atoms × (x, y, z), every value written by the unwrap, and a pad that the last
    // atom's four-lane load reads
    LargeArray<double> u;
    auto allocate = [&] {
      if (n != 0 && n_frames > (PTRDIFF_MAX / sizeof(double) - 1) / 3 / n) throw std::bad_alloc();
      u = allocate_large<double>(n_frames * n * 3 + 1);
      touch_pages(pool, u.get(), (n_frames * n * 3 + 1) * sizeof(double));
      u[n_frames * n * 3] = 0.0;
    };
    HLCY_CHECK(guard_allocation(allocate, [&] {
      return fail("Cannot allocate the unwrapped coordinates of {} atoms over {} frames", n, n_frames);
    }));
    unwrap_selected(pool, src, u.get());
    direct_lags(pool, u.get(), n, n_frames, n_lags, result);
  }
  for (std::size_t lag = 0; lag < n_lags; ++lag) {
    result.time[lag] = static_cast<double>(lag) * dt;
    result.msd[lag] = (result.msd_x[lag] + result.msd_y[lag]) + result.msd_z[lag];
  }
  result.time[0] = 0.0;  // exactly 0, also for an infinite or NaN dt
  return result;
}

Result<MsdResult> compute_msd_core(Pool& pool, const Array3& positions, const Array3& cells,
                                   std::span<const std::size_t> indices, std::size_t max_lag, double dt,
                                   MsdMethod method, Coordinates coordinates) {
  if (positions.dim0 == 0) return fail("Trajectory has no frames");
  if (positions.dim2 != 3) internal_failure("positions must hold 3 coordinates per atom");
  std::vector<const double*> frames(positions.dim0);
  for (std::size_t f = 0; f < frames.size(); ++f) frames[f] = positions.block(f);
  return compute_msd_core(pool, frames, positions.dim1, cells, indices, max_lag, dt, method, coordinates);
}

Result<MsdResult> compute_msd_core(Pool& pool, const Array3& positions, const Array3& cells,
                                   std::span<const std::size_t> indices, std::size_t max_lag, double dt,
                                   MsdMethod method) {
  return compute_msd_core(pool, positions, cells, indices, max_lag, dt, method, Coordinates::wrapped);
}

Result<void> check_even_timesteps(std::span<const std::uint64_t> timesteps) {
  // Differences taken modulo 2^64 and shown signed: a run appended after a restart steps back.
  auto step = [&](std::size_t i) { return static_cast<std::int64_t>(timesteps[i + 1] - timesteps[i]); };
  for (std::size_t i = 1; i + 1 < timesteps.size(); ++i) {
    if (timesteps[i + 1] - timesteps[i] == timesteps[1] - timesteps[0]) continue;
    return fail("MSD needs evenly spaced frames, but the timesteps are not: {} to {} is a step of {}, {} to {} one of {}",
                timesteps[0], timesteps[1], step(0), timesteps[i], timesteps[i + 1], step(i));
  }
  return {};
}

Result<MsdResult> compute_msd_core(Pool& pool, const Array3& positions, const Array3& cells,
                                   std::span<const std::size_t> indices, std::size_t max_lag, double dt) {
  return compute_msd_core(pool, positions, cells, indices, max_lag, dt, MsdMethod::automatic);
}

Result<MsdResult> compute_msd_core(const Array3& positions, const Array3& cells,
                                   std::span<const std::size_t> indices, std::size_t max_lag, double dt) {
  return compute_msd_core(global_pool(), positions, cells, indices, max_lag, dt, MsdMethod::automatic);
}

}  // namespace hlcy::msd
