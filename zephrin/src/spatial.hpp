// The cell grid of the non-bonded search: every pair of atoms whose nearest-image separation is
// below the cutoff, for any cell shape and any positions, each pair once.
//
// Without a cell the grid spans the atoms' bounding box. With a cell it lives in fractional
// coordinates, wrapped into [0, 1), with as many cells per axis as the cell's perpendicular width
// holds (half) cutoffs; a pair within the cutoff then sits in nearby grid cells, including across
// tilted faces, which a Cartesian bounding-box grid misses. Atoms with a non-finite coordinate
// can interact with nothing and are left out.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zephrin/src/vec.hpp"
#include "zephrin/src/cell.hpp"

namespace zephrin::spatial {

using hlcy::Vec3;

struct CellList {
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
  // Without a cell, an axis whose cells outnumber the bins: cell i along it lies in bin i mod n,
  // and the bins are visited as if periodic, with no shift (see fold_cells in spatial.cpp).
  std::array<bool, 3> folded{false, false, false};

  // contents, by cell: cell c holds atoms[cell_start[c] .. cell_start[c + 1]), ascending
  std::vector<std::size_t> cell_start;
  std::vector<std::size_t> atoms;
  // filter position of atoms[k] (wrapped into the cell with one), by coordinate for the scan
  std::vector<double> image_x, image_y, image_z;
  std::vector<Vec3> positions;  // the atom's own position, for the exact nearest image
  cell::UnitCell cell;

  static CellList build(std::span<const Vec3> positions, const cell::UnitCell& cell, double cutoff);
  // The same, binning the atoms in parallel on the pool the caller runs in.
  static CellList build_parallel(std::span<const Vec3> positions, const cell::UnitCell& cell, double cutoff);

  std::size_t num_cells() const { return nx * ny * nz; }
  std::size_t index(std::size_t ix, std::size_t iy, std::size_t iz) const { return (ix * ny + iy) * nz + iz; }

  // Every atom in the grid cells around the point's cell (and in it), sorted, without repeats.
  std::vector<std::size_t> neighbors(const Vec3& point) const;

  // f(a, b, d, r2) for every pair a < b with an atom in cells [cell_begin, cell_end) whose nearest
  // image d = distance_vector(pos_a, pos_b) has r2 = |d|² < rc2; each such pair exactly once
  // over the whole range of cells. d is that image (computed from the wrapped positions in a
  // periodic half-shell grid, so equal to distance_vector up to rounding).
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

 private:
  template <class F>
  void emit(std::size_t ka, std::size_t kb, const Vec3& df, double r2f, double rc2, F& f) const;
  template <class F>
  void scan(std::size_t ka, std::size_t kb_begin, std::size_t kb_end, const Vec3& shift, double rc2, double filter2,
            F& f) const;
};

template <class F>
void CellList::emit(std::size_t ka, std::size_t kb, const Vec3& df, double r2f, double rc2, F& f) const {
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
  Vec3 d = cell.minimum_image(positions[lo] - positions[hi]);
  double r2 = hlcy::norm2(d);
  if (r2 < rc2) f(lo, hi, d, r2);
}

// Atom ka against atoms [kb_begin, kb_end) of a cell whose images sit `shift` away. The filter
// collects candidates without branching (most fail it, unpredictably), then handles them.
template <class F>
void CellList::scan(std::size_t ka, std::size_t kb_begin, std::size_t kb_end, const Vec3& shift, double rc2,
                    double filter2, F& f) const {
  const double ax = image_x[ka] - shift[0], ay = image_y[ka] - shift[1], az = image_z[ka] - shift[2];
  const double* xs = image_x.data();
  const double* ys = image_y.data();
  const double* zs = image_z.data();
  constexpr std::size_t kBlock = 64;
  std::uint32_t hits[kBlock];
  for (std::size_t block = kb_begin; block < kb_end; block += kBlock) {
    const std::size_t stop = std::min(kb_end, block + kBlock);
    std::size_t count = 0;
    for (std::size_t kb = block; kb < stop; ++kb) {
      double dx = ax - xs[kb], dy = ay - ys[kb], dz = az - zs[kb];
      double r2f = dx * dx + dy * dy + dz * dz;
      hits[count] = static_cast<std::uint32_t>(kb - block);
      count += r2f < filter2 ? 1 : 0;
    }
    for (std::size_t h = 0; h < count; ++h) {
      std::size_t kb = block + hits[h];
      Vec3 df{ax - xs[kb], ay - ys[kb], az - zs[kb]};
      emit(ka, kb, df, df[0] * df[0] + df[1] * df[1] + df[2] * df[2], rc2, f);
    }
  }
}

template <class F>
void CellList::for_each_slot_pair(std::size_t cell_begin, std::size_t cell_end, double rc2, F&& f) const {
  if (atoms.empty()) return;
  // The grid's image of a pair differs from the nearest image only by rounding; the margin keeps
  // pairs at the cutoff from being dropped by the filter.
  const double filter2 = rc2 * (1.0 + 1e-8);
  const std::size_t n[3] = {nx, ny, nz};
  const Vec3 zero{0.0, 0.0, 0.0};
  for (std::size_t c = cell_begin; c < cell_end; ++c) {
    const std::size_t c_lo = cell_start[c], c_hi = cell_start[c + 1];
    if (c_lo == c_hi) continue;
    const std::size_t ic[3] = {c / (ny * nz), (c / nz) % ny, c % nz};
    if (half_shell) {
      for (std::size_t ka = c_lo; ka < c_hi; ++ka) scan(ka, ka + 1, c_hi, zero, rc2, filter2, f);
      // The offsets lexicographically after (0, 0, 0), their negatives coming from the other
      // side; the cells of one (dx, dy) column are consecutive in memory, so each column is one
      // scan (or up to three where it crosses the periodic boundary along z).
      const long long r = static_cast<long long>(reach);
      const long long nzl = static_cast<long long>(nz);
      for (long long dx = 0; dx <= r; ++dx) {
        for (long long dy = dx == 0 ? 0 : -r; dy <= r; ++dy) {
          long long t[2] = {static_cast<long long>(ic[0]) + dx, static_cast<long long>(ic[1]) + dy};
          Vec3 shift = zero;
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
              if (periodic) shift += cell.matrix[static_cast<std::size_t>(k)] * m;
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
            Vec3 seg_shift = shift;
            if (part != 0) {
              a -= part * nzl;
              b -= part * nzl;
              if (periodic) seg_shift += cell.matrix[2] * static_cast<double>(part);
            }
            std::size_t first = index(static_cast<std::size_t>(t[0]), static_cast<std::size_t>(t[1]),
                                      static_cast<std::size_t>(a));
            std::size_t last = first + static_cast<std::size_t>(b - a);
            const std::size_t o_lo = cell_start[first], o_hi = cell_start[last + 1];
            if (o_lo == o_hi) continue;
            for (std::size_t ka = c_lo; ka < c_hi; ++ka) scan(ka, o_lo, o_hi, seg_shift, rc2, filter2, f);
          }
        }
      }
    } else {
      // Fewer than three cells along some periodic axis (reach is 1 here): each distinct
      // neighbour cell once, pairs by atom index.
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
      for (std::size_t qx = 0; qx < count[0]; ++qx)
        for (std::size_t qy = 0; qy < count[1]; ++qy)
          for (std::size_t qz = 0; qz < count[2]; ++qz) {
            std::size_t other = index(cand[0][qx], cand[1][qy], cand[2][qz]);
            const std::size_t o_lo = cell_start[other], o_hi = cell_start[other + 1];
            for (std::size_t ka = c_lo; ka < c_hi; ++ka) {
              for (std::size_t kb = o_lo; kb < o_hi; ++kb) {
                if (atoms[ka] >= atoms[kb]) continue;
                Vec3 d = cell.distance_vector(positions[ka], positions[kb]);
                double r2 = hlcy::norm2(d);
                if (r2 < rc2) f(ka, kb, d, r2);
              }
            }
          }
    }
  }
}

}  // namespace zephrin::spatial
