#include "platform/geometry/cell_grid.hpp"

#include <algorithm>
#include <cmath>  // std::floor, std::isfinite
#include <limits>
#include <memory>
#include <span>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "platform/base/error.hpp"
#include "platform/parallel/cpu.hpp"
#include "platform/parallel/tsan_sync.hpp"

namespace hlcy {
namespace {

// Cells per axis: as many whole cutoffs as the width holds, made a hair wider so rounding in the
// binning cannot put two atoms within the cutoff two cells apart.
std::size_t cells_along(double width, double cutoff) {
  double n = std::floor(width / (cutoff * (1.0 + 1e-9)));
  if (!(n >= 1.0)) return 1;
  return n > 1e6 ? std::size_t{1000000} : static_cast<std::size_t>(n);
}

// A tiny cutoff would ask for more cells than atoms; wider cells lose no pair.
void limit_cells(std::size_t n[3], std::size_t atoms) {
  const double limit = std::max(64.0, 2.0 * static_cast<double>(atoms));
  while (static_cast<double>(n[0]) * static_cast<double>(n[1]) * static_cast<double>(n[2]) > limit) {
    std::size_t* big = std::max_element(n, n + 3);
    *big = std::max<std::size_t>(1, *big / 2);
  }
}

// Without a cell, a long molecule lying across the axes (a polymer chain on a diagonal) has a
// bounding box of far more cells than atoms, and coarsening the cells to fit puts thousands of
// atoms in each. Folding keeps the cells' width instead: along a folded axis cell i goes to bin
// i mod m, and the bins are visited as if periodic (the positions are not shifted, so a far atom
// folded into a nearby bin fails the distance test). Distinct primes of at least 5 (two reaches
// and the cell itself) keep a straight line from folding onto itself and each pair to one visit.
// A box only a few times too fine (a sparse cloud, a small molecule) is coarsened as before, by
// at most four per axis, which costs little. Returns false, leaving `bins` as given, when the box
// is not folded, or when the atoms are too few for five bins per axis.
bool fold_cells(const std::size_t full[3], std::size_t bins[3], std::size_t atoms) {
  const double limit = std::max(64.0, 2.0 * static_cast<double>(atoms));
  auto product = [](const std::size_t m[3]) {
    return static_cast<double>(m[0]) * static_cast<double>(m[1]) * static_cast<double>(m[2]);
  };
  if (product(full) <= 64.0 * limit) return false;
  std::size_t m[3] = {full[0], full[1], full[2]};
  while (product(m) > limit) {
    std::size_t* big = std::max_element(m, m + 3);
    if (*big / 2 < 5) return false;
    *big /= 2;
  }
  auto is_prime = [](std::size_t v) {
    for (std::size_t d = 2; d * d <= v; ++d)
      if (v % d == 0) return false;
    return v >= 2;
  };
  std::size_t used[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    if (m[k] == full[k]) continue;
    auto usable = [&](std::size_t v) { return is_prime(v) && v != used[0] && v != used[1] && v != used[2]; };
    // The largest free prime not above the bin count, else the smallest above it.
    std::size_t p = m[k];
    while (p >= 5 && !usable(p)) --p;
    if (p < 5) {
      p = m[k] + 1;
      while (!usable(p)) ++p;
    }
    m[k] = used[k] = p;
  }
  for (int k = 0; k < 3; ++k) bins[k] = m[k];
  return true;
}

std::size_t bin(double x, double size, std::size_t n) {
  if (!(size > 0.0)) return 0;
  double v = std::floor(x / size);
  if (!(v >= 0.0)) return 0;
  return std::min(static_cast<std::size_t>(std::min(v, 1e18)), n - 1);
}

constexpr std::size_t kSkipped = std::numeric_limits<std::size_t>::max();

// floor for the binning, without the library call: the value is at most a few million.
double floor_small(double x) {
  if (!(std::abs(x) < 1e15)) return std::floor(x);
  double t = static_cast<double>(static_cast<long long>(x));
  return t > x ? t - 1.0 : t;
}

// The grid's shape for a periodic cell: cells of half a cutoff where five fit along every axis,
// whole cutoffs otherwise. Leaves n at one cell per axis for a singular cell, whose separations
// are all non-finite, so no atom is binned.
bool periodic_shape(CellGrid& g, std::size_t count, double rc, std::size_t n[3]) {
  if (!all_finite(g.cell.inverse)) return false;
  g.face_width = face_widths(g.cell.inverse);
  // Half-width cells need five along every axis to stay free of repeated neighbours.
  g.reach = 2;
  for (int k = 0; k < 3; ++k) n[k] = cells_along(g.face_width[k], rc / 2.0);
  limit_cells(n, count);
  if (n[0] < 5 || n[1] < 5 || n[2] < 5) {
    g.reach = 1;
    for (int k = 0; k < 3; ++k) n[k] = cells_along(g.face_width[k], rc);
    limit_cells(n, count);
  }
  return true;
}

// The grid's shape without a cell: the bounding box of the finite positions, in half cutoffs.
// False when no position is finite.
bool free_shape(CellGrid& g, std::span<const Vec3> positions, double rc, std::size_t n[3]) {
  Vec3 lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
          std::numeric_limits<double>::infinity()};
  Vec3 hi = -lo;
  std::size_t kept = 0;
  for (const Vec3& p : positions) {
    if (!all_finite(p)) continue;
    ++kept;
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  }
  if (kept == 0) return false;
  Vec3 extent = hi - lo;
  g.reach = 2;
  for (int k = 0; k < 3; ++k) n[k] = cells_along(extent[k], rc / 2.0);
  std::size_t full[3] = {n[0], n[1], n[2]};
  if (fold_cells(full, n, kept)) {
    for (int k = 0; k < 3; ++k) g.folded[static_cast<std::size_t>(k)] = n[k] != full[k];
  } else {
    limit_cells(n, kept);
    for (int k = 0; k < 3; ++k) full[k] = n[k];
  }
  for (int k = 0; k < 3; ++k) {
    g.unfolded[static_cast<std::size_t>(k)] = full[k];
    g.cell_size[k] = extent[k] / static_cast<double>(full[k]);
  }
  g.origin = lo;
  return true;
}

// Cell and filter position of one atom; false when it can interact with nothing.
bool place(const CellGrid& g, const Vec3& p, std::size_t& cell, Vec3& image, Vec3& coord) {
  if (!all_finite(p)) return false;
  const std::size_t n[3] = {g.nx, g.ny, g.nz};
  std::size_t b[3];
  if (g.periodic) {
    Vec3 f = mul(p, g.cell.inverse);
    for (int k = 0; k < 3; ++k) {
      f[k] -= floor_small(f[k]);
      if (!(f[k] < 1.0) || !(f[k] >= 0.0)) f[k] = 0.0;  // a tiny negative can round up to 1
      b[k] = std::min(static_cast<std::size_t>(f[k] * static_cast<double>(n[k])), n[k] - 1);
    }
    image = mul(f, g.cell.matrix);
    coord = f;
  } else {
    for (int k = 0; k < 3; ++k) {
      const std::size_t u = static_cast<std::size_t>(k);
      b[k] = bin(p[k] - g.origin[k], g.cell_size[k], g.unfolded[u]) % n[k];
    }
    image = p;
    coord = p - g.origin;
  }
  cell = (b[0] * g.ny + b[1]) * g.nz + b[2];
  return true;
}

// Counting sort of the placed atoms by cell, which keeps ascending atom order within each cell.
// Only the counting and the atom of each slot are serial; each slot's images and position are
// then gathered by `for_range`, on the pool when the caller runs on one (the serial scatter of
// all five arrays was most of a big cell's grid build and left the pool idle).
template <class ForRange>
void fill_cells(CellGrid& g, std::span<const Vec3> positions, std::span<const std::size_t> cell_of,
                std::span<const Vec3> image, ForRange&& for_range) {
  const std::size_t cells = g.num_cells();
  g.cell_start.assign(cells + 1, 0);
  for (std::size_t c : cell_of)
    if (c != kSkipped) ++g.cell_start[c + 1];
  for (std::size_t c = 0; c < cells; ++c) g.cell_start[c + 1] += g.cell_start[c];
  const std::size_t kept = g.cell_start[cells];
  std::vector<std::size_t> fill(g.cell_start.begin(), g.cell_start.end() - 1);
  g.atoms.resize(kept);
  for (std::size_t i = 0; i < cell_of.size(); ++i)
    if (cell_of[i] != kSkipped) g.atoms[fill[cell_of[i]]++] = i;
  g.image_x.resize(kept);
  g.image_y.resize(kept);
  g.image_z.resize(kept);
  g.positions.resize(kept);
  for_range(kept, [&](std::size_t begin, std::size_t end) {
    for (std::size_t slot = begin; slot < end; ++slot) {
      const std::size_t i = g.atoms[slot];
      g.image_x[slot] = image[i][0];
      g.image_y[slot] = image[i][1];
      g.image_z[slot] = image[i][2];
      g.positions[slot] = positions[i];
    }
  });
}

// The grid for `positions`; for_range(count, body) runs body(begin, end) over [0, count), on the
// calling thread or on the pool the caller runs in.
template <class ForRange>
CellGrid build_grid(std::span<const Vec3> positions, const std::optional<PeriodicCell>& cell, double cutoff,
                    ForRange&& for_range) {
  CellGrid g;
  g.periodic = cell.has_value();
  if (cell) g.cell = *cell;
  const double rc = std::abs(cutoff);
  const std::size_t count = positions.size();
  std::size_t n[3] = {1, 1, 1};
  const bool binned = g.periodic ? periodic_shape(g, count, rc, n) : free_shape(g, positions, rc, n);
  g.nx = n[0], g.ny = n[1], g.nz = n[2];
  if (g.periodic) {
    for (int k = 0; k < 3; ++k) g.cell_size[k] = 1.0 / static_cast<double>(n[k]);
    g.half_shell = n[0] >= 2 * g.reach + 1 && n[1] >= 2 * g.reach + 1 && n[2] >= 2 * g.reach + 1;
  } else {
    g.half_shell = true;
  }
  // Per atom: its cell (kSkipped when it can interact with nothing) and its filter position, read
  // only for a placed atom, so the images start unfilled. The cells start as kSkipped: a loop run
  // while a caller's computation is being cancelled (an interrupt) may leave some atoms unvisited,
  // and those must count as skipped, not as cells of whatever the memory held.
  std::vector<std::size_t> cell_of(count, kSkipped);
  std::unique_ptr<Vec3[]> image(new Vec3[count]);
  if (binned) {
    for_range(count, [&](std::size_t begin, std::size_t end) {
      Vec3 coord;
      for (std::size_t i = begin; i < end; ++i)
        if (!place(g, positions[i], cell_of[i], image[i], coord)) cell_of[i] = kSkipped;
    });
  }
  fill_cells(g, positions, std::span<const std::size_t>(cell_of), std::span<const Vec3>(image.get(), count), for_range);
  return g;
}

}  // namespace

CellGrid CellGrid::build(std::span<const Vec3> positions, const std::optional<PeriodicCell>& cell, double cutoff) {
  return build_grid(positions, cell, cutoff, [](std::size_t count, auto&& body) { body(std::size_t{0}, count); });
}

CellGrid CellGrid::build_parallel(std::span<const Vec3> positions, const std::optional<PeriodicCell>& cell,
                                  double cutoff) {
  return build_grid(positions, cell, cutoff, [](std::size_t count, auto&& body) {
    tsan::Region region;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1024),
                      tsan::task([&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); }));
  });
}

#if defined(__x86_64__)
// Eight candidates at a time, the hits compressed into place in registers.
[[gnu::target("avx512f"), gnu::optimize("fp-contract=off")]]
std::size_t near_in_block_avx512(const double* xs, const double* ys, const double* zs, std::size_t n,
                                 const Vec3& from, double filter2, NearBlock& out) {
  const __m512d ax = _mm512_set1_pd(from[0]), ay = _mm512_set1_pd(from[1]), az = _mm512_set1_pd(from[2]);
  std::size_t count = 0;
  for (std::size_t m = 0; m < n; m += 8) {
    const __mmask8 valid = n - m >= 8 ? __mmask8{0xFF} : static_cast<__mmask8>((1u << (n - m)) - 1u);
    const __m512d dx = _mm512_sub_pd(ax, _mm512_maskz_loadu_pd(valid, xs + m));
    const __m512d dy = _mm512_sub_pd(ay, _mm512_maskz_loadu_pd(valid, ys + m));
    const __m512d dz = _mm512_sub_pd(az, _mm512_maskz_loadu_pd(valid, zs + m));
    count = near_keep_avx512<false>(valid, dx, dy, dz, -1.0, filter2, static_cast<std::uint32_t>(m), out, count);
  }
  return count;
}
#endif

std::size_t CellGrid::half_shell_columns(std::size_t c, std::array<Column, kMaxColumns>& out) const {
  const std::size_t n[3] = {nx, ny, nz};
  const std::size_t ic[3] = {c / (ny * nz), (c / nz) % ny, c % nz};
  const Vec3 zero{0.0, 0.0, 0.0};
  std::size_t count = 0;
  // The offsets lexicographically after (0, 0, 0), their negatives coming from the other side; the
  // cells of one (dx, dy) column are consecutive in memory, so each column is one run of slots
  // (or up to three where it crosses the periodic boundary along z).
  const long long r = static_cast<long long>(reach);
  const long long nzl = static_cast<long long>(nz);
  for (long long dx = 0; dx <= r; ++dx) {
    for (long long dy = dx == 0 ? 0 : -r; dy <= r; ++dy) {
      long long t[2] = {static_cast<long long>(ic[0]) + dx, static_cast<long long>(ic[1]) + dy};
      Vec3 shift = zero;
      CellShift cells{{0, 0, 0}, periodic};
      bool skip = false;
      for (int k = 0; k < 2; ++k) {
        long long nk = static_cast<long long>(n[k]);
        if (t[k] < 0 || t[k] >= nk) {
          if (!periodic && !folded[static_cast<std::size_t>(k)]) {
            skip = true;
            break;
          }
          double m = t[k] < 0 ? -1.0 : 1.0;
          t[k] = t[k] < 0 ? t[k] + nk : t[k] - nk;
          if (periodic) {
            shift += cell.matrix[static_cast<std::size_t>(k)] * m;
            cells.n[static_cast<std::size_t>(k)] = static_cast<int>(m);
          }
        }
      }
      if (skip) continue;
      long long z_lo = static_cast<long long>(ic[2]) + (dx == 0 && dy == 0 ? 1 : -r);
      long long z_hi = static_cast<long long>(ic[2]) + r;
      // Split the z range at the grid's ends: below 0, inside, at or above nz.
      for (int part = -1; part <= 1; ++part) {
        long long a = part < 0 ? z_lo : part == 0 ? std::max(z_lo, 0LL) : std::max(z_lo, nzl);
        long long b = part < 0 ? std::min(z_hi, -1LL) : part == 0 ? std::min(z_hi, nzl - 1) : z_hi;
        if (a > b) continue;
        if (part != 0 && !periodic && !folded[2]) continue;
        Column col{0, 0, shift, cells};
        if (part != 0) {
          a -= part * nzl;
          b -= part * nzl;
          if (periodic) col.shift += cell.matrix[2] * static_cast<double>(part);
          col.cells.n[2] = part;
        }
        std::size_t first = index(static_cast<std::size_t>(t[0]), static_cast<std::size_t>(t[1]),
                                  static_cast<std::size_t>(a));
        std::size_t last = first + static_cast<std::size_t>(b - a);
        col.lo = cell_start[first];
        col.hi = cell_start[last + 1];
        if (col.lo == col.hi) continue;
        if (count == kMaxColumns) internal_failure("cell grid: more than {} columns at reach {}", kMaxColumns, reach);
        out[count++] = col;
      }
    }
  }
  return count;
}

std::size_t CellGrid::full_scan_cells(std::size_t c, std::array<std::size_t, 27>& out) const {
  const std::size_t n[3] = {nx, ny, nz};
  const std::size_t ic[3] = {c / (ny * nz), (c / nz) % ny, c % nz};
  std::size_t cand[3][3];
  std::size_t count[3];
  for (int k = 0; k < 3; ++k) {
    count[k] = 0;
    for (int o = -1; o <= 1; ++o) {
      long long nk = static_cast<long long>(n[k]);
      long long v = ((static_cast<long long>(ic[k]) + o) % nk + nk) % nk;
      bool seen = false;
      for (std::size_t q = 0; q < count[k]; ++q) seen = seen || cand[k][q] == static_cast<std::size_t>(v);
      if (!seen) cand[k][count[k]++] = static_cast<std::size_t>(v);
    }
  }
  std::size_t total = 0;
  for (std::size_t qx = 0; qx < count[0]; ++qx)
    for (std::size_t qy = 0; qy < count[1]; ++qy)
      for (std::size_t qz = 0; qz < count[2]; ++qz) out[total++] = index(cand[0][qx], cand[1][qy], cand[2][qz]);
  return total;
}

std::optional<CellGrid::Location> CellGrid::locate(const Vec3& point) const {
  Location at;
  if (atoms.empty() || !place(*this, point, at.cell, at.image, at.grid_coord)) return std::nullopt;
  return at;
}

}  // namespace hlcy
