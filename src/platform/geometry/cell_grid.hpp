// The cell grid of the neighbour searches: every pair of atoms whose nearest-image separation is
// below the cutoff, for any cell shape and any positions, each pair once; and every atom near a
// query point, through every periodic image of it within the cutoff.
//
// Without a cell the grid spans the atoms' bounding box. With a cell it lives in fractional
// coordinates, wrapped into [0, 1), with as many cells per axis as the cell's perpendicular width
// holds (half) cutoffs; a pair within the cutoff then sits in nearby grid cells, including across
// tilted faces, which a Cartesian bounding-box grid misses. Atoms with a non-finite coordinate
// can interact with nothing and are left out.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>  // std::floor, std::sqrt
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/geometry/near_block.hpp"
#include "platform/geometry/periodic.hpp"
#include "platform/geometry/vec3.hpp"
#include "platform/parallel/cpu.hpp"

namespace hlcy {

// Fills `out` with the candidates among the n ≤ NearBlock::kSize points (xs, ys, zs) within filter2
// of `from` (places 0 .. n − 1); returns how many. AVX-512 where hlcy::avx512_kernels() says so,
// except for the short blocks of small systems, where the call costs more than the vectors save.
#if defined(__x86_64__)
std::size_t near_in_block_avx512(const double* xs, const double* ys, const double* zs, std::size_t n, const Vec3& from,
                                 double filter2, NearBlock& out);
#endif
inline std::size_t near_in_block(const double* xs, const double* ys, const double* zs, std::size_t n, const Vec3& from,
                                 double filter2, NearBlock& out) {
#if defined(__x86_64__)
  if (n >= 16 && avx512_kernels()) return near_in_block_avx512(xs, ys, zs, n, from, filter2, out);
#endif
  // A run of slots lies in memory in order: the distances first, in a loop that vectorises, then
  // the compaction by the filter's rule, which cannot, and the separations of the hits alone.
  const double ax = from[0], ay = from[1], az = from[2];
  double r2s[NearBlock::kSize];
  for (std::size_t m = 0; m < n; ++m) {
    double dx = ax - xs[m], dy = ay - ys[m], dz = az - zs[m];
    r2s[m] = dx * dx + dy * dy + dz * dz;
  }
  std::size_t count = 0;
  for (std::size_t m = 0; m < n; ++m) {
    out.hits[count] = static_cast<std::uint32_t>(m);
    count += static_cast<std::size_t>(near_passes<false>(r2s[m], -1.0, filter2));
  }
  for (std::size_t h = 0; h < count; ++h) {
    const std::size_t m = out.hits[h];
    out.dx[h] = ax - xs[m];
    out.dy[h] = ay - ys[m];
    out.dz[h] = az - zs[m];
    out.r2[h] = r2s[m];
  }
  return count;
}

struct CellGrid {
  // grid shape
  std::size_t nx = 1, ny = 1, nz = 1;
  Vec3 cell_size{0.0, 0.0, 0.0};  // edge per axis: Å without a cell, fractional units with one
  Vec3 origin{0.0, 0.0, 0.0};     // lower corner: Å without a cell, fractional 0 with one
  bool periodic = false;
  // Cells are at least cutoff / reach wide, so a pair within the cutoff is at most `reach` cells
  // apart along each axis. Half-width cells (reach 2) cut the candidates by about 40 % where the
  // grid has room for them.
  std::size_t reach = 1;
  // With at least 2·reach + 1 cells along every periodic axis, each pair is found from one side
  // only (half of the surrounding cells plus the cell itself) and the grid's own image of a pair is
  // the nearest one; otherwise every visited cell is taken once and pairs are filtered by index.
  bool half_shell = true;
  // Without a cell, an axis whose bounding box holds more cells than the grid has bins along it:
  // cell i (of `unfolded` along the axis) lies in bin i mod n, and the bins are visited as if
  // periodic, with no shift of the positions (see fold_cells in cell_grid.cpp).
  std::array<bool, 3> folded{false, false, false};
  std::array<std::size_t, 3> unfolded{1, 1, 1};

  // contents, by cell: cell c holds atoms[cell_start[c] .. cell_start[c + 1]), ascending
  std::vector<std::size_t> cell_start;
  std::vector<std::size_t> atoms;
  // filter position of atoms[k] (wrapped into the cell with one), by coordinate for the scan
  std::vector<double> image_x, image_y, image_z;
  std::vector<Vec3> positions;  // the atom's own position, for the exact arithmetic of an image
  PeriodicCell cell;            // read only when periodic
  Vec3 face_width{0.0, 0.0, 0.0};  // the cell's face-to-face widths (Å), periodic only

  // No cell (nullopt): the grid spans the atoms' bounding box.
  static CellGrid build(std::span<const Vec3> positions, const std::optional<PeriodicCell>& cell, double cutoff);
  // The same, binning the atoms in parallel on the pool the caller runs in.
  static CellGrid build_parallel(std::span<const Vec3> positions, const std::optional<PeriodicCell>& cell,
                                 double cutoff);

  std::size_t num_cells() const { return nx * ny * nz; }
  std::size_t index(std::size_t ix, std::size_t iy, std::size_t iz) const { return (ix * ny + iy) * nz + iz; }

  // The grid cell of a point and its image inside the grid (wrapped into the cell with one);
  // nullopt for a point that can be near nothing (a non-finite coordinate, an empty grid).
  struct Location {
    std::size_t cell = 0;
    Vec3 image{0.0, 0.0, 0.0};
    Vec3 grid_coord{0.0, 0.0, 0.0};  // fractional in [0, 1) with a cell; Å from `origin` without
  };
  std::optional<Location> locate(const Vec3& point) const;

  // Query-point iteration: f(slot, d, r2) for every image of every atom of the grid whose
  // separation d = image − point has r2 = |d|² < rc2 (up to a relative 1e-8 margin, which callers
  // with an exact test of their own apply after it), computed from the wrapped positions. With a
  // cell, every periodic image within the cutoff is visited, so when the cutoff exceeds half the
  // cell's narrowest width a slot can come more than once, once per image. Atoms[slot] is the
  // atom. Returns false, visiting nothing, when the images to visit would number more than
  // `max_images` grid cells (a cutoff far beyond a very thin cell): the caller then searches
  // some other way.
  template <class F>
  bool for_each_near(const Location& at, double rc2, std::size_t max_images, F&& f) const;

  // Pair iteration: f(a, b, d, r2) for every pair a < b with an atom in cells [cell_begin,
  // cell_end) whose nearest image d of pos_a − pos_b (nearest_image, the rounded image) has
  // r2 = |d|² < rc2; each such pair exactly once over the whole range of cells. d is that image
  // (computed from the wrapped positions in a periodic half-shell grid, so equal to nearest_image
  // up to rounding).
  template <class F>
  void for_each_pair(std::size_t cell_begin, std::size_t cell_end, double rc2, F&& f) const {
    for_each_slot_pair(cell_begin, cell_end, rc2, [&](std::size_t ka, std::size_t kb, const Vec3& d, double r2) {
      f(atoms[ka], atoms[kb], d, r2);
    });
  }

  // The same with the pair's slots in `atoms` (atoms[ka] < atoms[kb]), so a caller can keep its
  // per-atom data in grid order, where neighbours are close in memory.
  template <class F>
  void for_each_slot_pair(std::size_t cell_begin, std::size_t cell_end, double rc2, F&& f) const;

  // The whole cell vectors by which a pair's image was shifted: d = image_a − image_b − n·matrix
  // (n[0]·a + n[1]·b + n[2]·c) for the filter positions of the two slots. Known only in a
  // periodic half-shell grid, where the scan applies it to a whole column of cells at once;
  // elsewhere `known` is false and d is the nearest image of the positions. A caller that keeps a
  // pair's image finds it from the shift without a product by the inverse per pair.
  struct CellShift {
    std::array<int, 3> n{0, 0, 0};
    bool known = false;
  };

  // The same pairs grouped by slot, each with its shift: f(ka, kb, d, r2, shift) with ka a slot of cells [cell_begin,
  // cell_end), ascending, all pairs of one ka before those of the next, d the image of pos_ka −
  // pos_kb. In a half-shell grid ka is the slot the scan looks from, so either atom of a pair may
  // be the lower; elsewhere it holds the lower atom. A caller building lists per atom needs no sort.
  template <class F>
  void for_each_pair_by_slot(std::size_t cell_begin, std::size_t cell_end, double rc2, F&& f) const;

  // A run of consecutive slots that the atoms of a cell are scanned against in a half-shell grid:
  // a column of neighbour cells, whose images sit `shift` (whole cell vectors `cells`) away.
  struct Column {
    std::size_t lo = 0, hi = 0;
    Vec3 shift{0.0, 0.0, 0.0};
    CellShift cells;
  };
  // (reach + 1)(2 reach + 1) columns of up to three pieces each, for a reach of at most 2.
  static constexpr std::size_t kMaxColumns = 45;

  // The scan of for_each_pair_by_slot in a half-shell grid, for a caller that filters the runs of
  // slots itself: f(c_lo, c_hi, columns) for each cell of [cell_begin, cell_end) that holds atoms,
  // ascending, with its slots [c_lo, c_hi) and the non-empty columns of its half shell in the
  // scan's order. The scan takes each slot ka of the cell against the slots after it in the cell
  // (no shift), then against each column in turn.
  template <class F>
  void for_each_half_shell_cell(std::size_t cell_begin, std::size_t cell_end, F&& f) const;

 private:
  // The non-empty columns of cell c's half shell in the scan's order, the cell itself not
  // included (its pairs come from within it); returns how many.
  std::size_t half_shell_columns(std::size_t c, std::array<Column, kMaxColumns>& out) const;
  // Grids with fewer than 2·reach + 1 cells along some periodic axis (reach is 1 there): the
  // distinct cells around cell c, c included, each once; returns how many.
  std::size_t full_scan_cells(std::size_t c, std::array<std::size_t, 27>& out) const;
  // Slot ka against the slots [kb_begin, kb_end) of such a grid: the pairs whose lower atom is ka's,
  // by the nearest image of the positions.
  template <class F>
  void full_scan(std::size_t ka, std::size_t kb_begin, std::size_t kb_end, double rc2, F& f) const;
  // The slots [kb_begin, kb_end) of a column whose images sit `shift` away against slot ka:
  // f(kb, d, r2) with d the image of pos_ka − pos_kb, for r2 < rc2.
  template <class F>
  void scan_from(std::size_t ka, std::size_t kb_begin, std::size_t kb_end, const Vec3& shift, double rc2,
                 double filter2, F& f) const;
  template <class F>
  void emit(std::size_t ka, std::size_t kb, const Vec3& df, double r2f, double rc2, F& f) const;
  template <class F>
  void scan_near(const Vec3& from, std::size_t kb_begin, std::size_t kb_end, double filter2, F& f) const;
  template <class F>
  void scan(std::size_t ka, std::size_t kb_begin, std::size_t kb_end, const Vec3& shift, double rc2, double filter2,
            F& f) const;
};

template <class F>
void CellGrid::emit(std::size_t ka, std::size_t kb, const Vec3& df, double r2f, double rc2, F& f) const {
  std::size_t a = atoms[ka], b = atoms[kb];
  if (!periodic || half_shell) {
    // Without a cell the filter difference is the separation itself. With one and at least
    // 2·reach + 1 cells per axis, a pair within the cutoff is fewer than reach cells apart in
    // fractional terms, so the visited image is the unique one with every fractional component
    // below one half: the nearest image of the rounding rule, up to the rounding of the wrap.
    if (r2f < rc2) {
      if (a < b) f(ka, kb, df, r2f);
      else f(kb, ka, -df, r2f);
    }
    return;
  }
  std::size_t lo = a < b ? ka : kb, hi = a < b ? kb : ka;
  Vec3 d = nearest_image(positions[lo] - positions[hi], cell.matrix, cell.inverse);
  double r2 = norm2(d);
  if (r2 < rc2) f(lo, hi, d, r2);
}

// The slots [kb_begin, kb_end) against a point `from` (an image minus the cells' shift), in blocks
// whose candidates within the filter are collected without branching (most fail it,
// unpredictably), then handled: f(slot, from − image of the slot, r2).
template <class F>
void CellGrid::scan_near(const Vec3& from, std::size_t kb_begin, std::size_t kb_end, double filter2, F& f) const {
  // Half the record: the scans' runs of slots are mostly short.
  constexpr std::size_t kBlock = NearBlock::kSize / 2;
  NearBlock near;
  for (std::size_t block = kb_begin; block < kb_end; block += kBlock) {
    const std::size_t n = std::min(kb_end - block, kBlock);
    const double* xs = image_x.data() + block;
    const double* ys = image_y.data() + block;
    const double* zs = image_z.data() + block;
    const std::size_t count = near_in_block(xs, ys, zs, n, from, filter2, near);
    for (std::size_t h = 0; h < count; ++h)
      f(block + near.hits[h], Vec3{near.dx[h], near.dy[h], near.dz[h]}, near.r2[h]);
  }
}

// Atom ka against atoms [kb_begin, kb_end) of a cell whose images sit `shift` away.
template <class F>
void CellGrid::scan(std::size_t ka, std::size_t kb_begin, std::size_t kb_end, const Vec3& shift, double rc2,
                    double filter2, F& f) const {
  const Vec3 from{image_x[ka] - shift[0], image_y[ka] - shift[1], image_z[ka] - shift[2]};
  auto found = [&](std::size_t kb, const Vec3& d, double r2) { emit(ka, kb, d, r2, rc2, f); };
  scan_near(from, kb_begin, kb_end, filter2, found);
}

template <class F>
void CellGrid::for_each_slot_pair(std::size_t cell_begin, std::size_t cell_end, double rc2, F&& f) const {
  if (atoms.empty()) return;
  // The grid's image of a pair differs from the nearest image only by rounding; the margin keeps
  // pairs at the cutoff from being dropped by the filter.
  const double filter2 = rc2 * (1.0 + 1e-8);
  const Vec3 zero{0.0, 0.0, 0.0};
  for (std::size_t c = cell_begin; c < cell_end; ++c) {
    const std::size_t c_lo = cell_start[c], c_hi = cell_start[c + 1];
    if (c_lo == c_hi) continue;
    if (half_shell) {
      for (std::size_t ka = c_lo; ka < c_hi; ++ka) scan(ka, ka + 1, c_hi, zero, rc2, filter2, f);
      std::array<Column, kMaxColumns> columns;
      const std::size_t count = half_shell_columns(c, columns);
      for (std::size_t q = 0; q < count; ++q) {
        const Column& col = columns[q];
        for (std::size_t ka = c_lo; ka < c_hi; ++ka) scan(ka, col.lo, col.hi, col.shift, rc2, filter2, f);
      }
    } else {
      std::array<std::size_t, 27> others;
      const std::size_t count = full_scan_cells(c, others);
      auto found = [&](std::size_t a, std::size_t b, const Vec3& d, double r2, const CellShift&) { f(a, b, d, r2); };
      for (std::size_t q = 0; q < count; ++q) {
        const std::size_t o_lo = cell_start[others[q]], o_hi = cell_start[others[q] + 1];
        for (std::size_t ka = c_lo; ka < c_hi; ++ka) full_scan(ka, o_lo, o_hi, rc2, found);
      }
    }
  }
}

template <class F>
void CellGrid::scan_from(std::size_t ka, std::size_t kb_begin, std::size_t kb_end, const Vec3& shift, double rc2,
                         double filter2, F& f) const {
  const Vec3 from{image_x[ka] - shift[0], image_y[ka] - shift[1], image_z[ka] - shift[2]};
  auto found = [&](std::size_t kb, const Vec3& d, double r2) {
    if (r2 < rc2) f(kb, d, r2);
  };
  scan_near(from, kb_begin, kb_end, filter2, found);
}

template <class F>
void CellGrid::full_scan(std::size_t ka, std::size_t kb_begin, std::size_t kb_end, double rc2, F& f) const {
  for (std::size_t kb = kb_begin; kb < kb_end; ++kb) {
    if (atoms[ka] >= atoms[kb]) continue;
    Vec3 d = positions[ka] - positions[kb];
    if (periodic) d = nearest_image(d, cell.matrix, cell.inverse);
    double r2 = norm2(d);
    if (r2 < rc2) f(ka, kb, d, r2, CellShift{});
  }
}

template <class F>
void CellGrid::for_each_pair_by_slot(std::size_t cell_begin, std::size_t cell_end, double rc2, F&& f) const {
  if (atoms.empty()) return;
  const double filter2 = rc2 * (1.0 + 1e-8);
  const Vec3 zero{0.0, 0.0, 0.0};
  if (half_shell) {
    const CellShift none{{0, 0, 0}, periodic};
    for_each_half_shell_cell(cell_begin, cell_end, [&](std::size_t c_lo, std::size_t c_hi,
                                                       std::span<const Column> columns) {
      for (std::size_t ka = c_lo; ka < c_hi; ++ka) {
        const CellShift* cells = &none;
        auto found = [&](std::size_t kb, const Vec3& d, double r2) { f(ka, kb, d, r2, *cells); };
        scan_from(ka, ka + 1, c_hi, zero, rc2, filter2, found);
        for (const Column& col : columns) {
          cells = &col.cells;
          scan_from(ka, col.lo, col.hi, col.shift, rc2, filter2, found);
        }
      }
    });
    return;
  }
  std::array<std::size_t, 27> others;
  for (std::size_t c = cell_begin; c < cell_end; ++c) {
    const std::size_t c_lo = cell_start[c], c_hi = cell_start[c + 1];
    if (c_lo == c_hi) continue;
    const std::size_t count = full_scan_cells(c, others);
    for (std::size_t ka = c_lo; ka < c_hi; ++ka)
      for (std::size_t q = 0; q < count; ++q) full_scan(ka, cell_start[others[q]], cell_start[others[q] + 1], rc2, f);
  }
}

template <class F>
void CellGrid::for_each_half_shell_cell(std::size_t cell_begin, std::size_t cell_end, F&& f) const {
  if (atoms.empty()) return;
  std::array<Column, kMaxColumns> columns;
  for (std::size_t c = cell_begin; c < cell_end; ++c) {
    const std::size_t c_lo = cell_start[c], c_hi = cell_start[c + 1];
    if (c_lo == c_hi) continue;
    const std::size_t count = half_shell_columns(c, columns);
    f(c_lo, c_hi, std::span<const Column>(columns.data(), count));
  }
}

template <class F>
bool CellGrid::for_each_near(const Location& at, double rc2, std::size_t max_images, F&& f) const {
  if (atoms.empty()) return true;
  const double filter2 = rc2 * (1.0 + 1e-8);
  const double rc = std::sqrt(rc2);
  const std::size_t n[3] = {nx, ny, nz};
  // Per axis, the grid cells (numbered on past the grid's ends for the periodic images) that hold
  // points within rc of the query: an image within rc differs from it by at most rc / width in
  // that fractional coordinate. The margins cover the rounding of the binning.
  long long lo[3], hi[3];
  double images = 1.0;
  for (std::size_t k = 0; k < 3; ++k) {
    const double nk = static_cast<double>(n[k]);
    double reach_k, x = at.grid_coord[k];
    if (periodic) {
      reach_k = rc / face_width[k] * (1.0 + 1e-9) + 1e-9;
      x *= nk;
      reach_k *= nk;
    } else {
      if (!(cell_size[k] > 0.0)) {
        lo[k] = 0, hi[k] = static_cast<long long>(n[k]) - 1;
        images *= nk;
        continue;
      }
      x /= cell_size[k];
      reach_k = (rc * (1.0 + 1e-9) + 1e-9 * std::fabs(at.grid_coord[k])) / cell_size[k];
    }
    double a = std::floor(x - reach_k), b = std::floor(x + reach_k);
    if (!periodic) {
      a = std::max(a, 0.0);
      b = std::min(b, static_cast<double>(unfolded[k]) - 1.0);
      if (a > b) return true;
      // A folded axis: the cells a..b lie in bins a mod n ..; a range of n cells or more covers
      // every bin once.
      if (folded[k] && b - a + 1.0 >= nk) a = 0.0, b = nk - 1.0;
    }
    if (!(b - a < 1e9)) return false;
    lo[k] = static_cast<long long>(a);
    hi[k] = static_cast<long long>(b);
    images *= b - a + 1.0;
  }
  if (images > static_cast<double>(max_images)) return false;
  auto image_minus_point = [&f](std::size_t slot, const Vec3& d, double r2) { f(slot, -d, r2); };
  auto floor_div = [](long long t, long long m) { return t >= 0 ? t / m : -((-t + m - 1) / m); };
  const long long nxl = static_cast<long long>(nx), nyl = static_cast<long long>(ny), nzl = static_cast<long long>(nz);
  for (long long tx = lo[0]; tx <= hi[0]; ++tx) {
    const long long qx = floor_div(tx, nxl), cx = tx - qx * nxl;
    for (long long ty = lo[1]; ty <= hi[1]; ++ty) {
      const long long qy = floor_div(ty, nyl), cy = ty - qy * nyl;
      for (long long qz = floor_div(lo[2], nzl); qz <= floor_div(hi[2], nzl); ++qz) {
        const long long za = std::max(lo[2], qz * nzl) - qz * nzl, zb = std::min(hi[2], qz * nzl + nzl - 1) - qz * nzl;
        const std::size_t first = index(static_cast<std::size_t>(cx), static_cast<std::size_t>(cy),
                                        static_cast<std::size_t>(za));
        const std::size_t o_lo = cell_start[first], o_hi = cell_start[first + static_cast<std::size_t>(zb - za) + 1];
        if (o_lo == o_hi) continue;
        Vec3 from = at.image;
        if (periodic) {
          from -= cell.matrix[0] * static_cast<double>(qx) + cell.matrix[1] * static_cast<double>(qy) +
                  cell.matrix[2] * static_cast<double>(qz);
        }
        scan_near(from, o_lo, o_hi, filter2, image_minus_point);
      }
    }
  }
  return true;
}

}  // namespace hlcy
