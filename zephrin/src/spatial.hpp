// The cell grid of the non-bonded search: every pair of atoms whose nearest-image separation is
// below the cutoff, for any cell shape and any positions, each pair once.
//
// Without a cell the grid spans the atoms' bounding box. With a cell it lives in fractional
// coordinates, wrapped into [0, 1), with as many cells per axis as the cell's perpendicular width
// holds cutoffs; a pair within the cutoff then sits in neighbouring grid cells, including across
// tilted faces, which a Cartesian bounding-box grid misses. Atoms with a non-finite coordinate
// can interact with nothing and are left out.
#pragma once

#include <cstddef>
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
  // With at least three cells along every periodic axis, each pair is found from one side only
  // (13 neighbour cells plus the cell itself) and the grid's own image of a pair is the nearest
  // one; otherwise every visited cell is taken once and pairs are filtered by atom index.
  bool half_shell = true;

  // contents, by cell: cell c holds atoms[cell_start[c] .. cell_start[c + 1]), ascending
  std::vector<std::size_t> cell_start;
  std::vector<std::size_t> atoms;
  std::vector<Vec3> images;     // filter position of atoms[k] (wrapped into the cell with one)
  std::vector<Vec3> positions;  // the atom's own position, for the exact nearest image
  cell::UnitCell cell;

  static CellList build(std::span<const Vec3> positions, const cell::UnitCell& cell, double cutoff);

  std::size_t num_cells() const { return nx * ny * nz; }
  std::size_t index(std::size_t ix, std::size_t iy, std::size_t iz) const { return (ix * ny + iy) * nz + iz; }

  // Every atom in the grid cells around the point's cell (and in it), sorted, without repeats.
  std::vector<std::size_t> neighbors(const Vec3& point) const;

  // f(a, b, d, r2) for every pair a < b with an atom in cells [cell_begin, cell_end) whose nearest
  // image d = distance_vector(pos_a, pos_b) has r2 = |d|² < rc2; each such pair exactly once
  // over the whole range of cells.
  template <class F>
  void for_each_pair(std::size_t cell_begin, std::size_t cell_end, double rc2, F&& f) const;

 private:
  template <class F>
  void visit(std::size_t ka, std::size_t kb, const Vec3& shift, double rc2, double filter2, F& f) const;
};

template <class F>
void CellList::visit(std::size_t ka, std::size_t kb, const Vec3& shift, double rc2, double filter2, F& f) const {
  const Vec3& pa = images[ka];
  Vec3 pb = images[kb] + shift;
  Vec3 df = pa - pb;
  if (!(hlcy::norm2(df) < filter2)) return;
  std::size_t a = atoms[ka], b = atoms[kb];
  if (!periodic) {
    // Without a cell the filter difference is the separation itself.
    double r2 = hlcy::norm2(df);
    if (r2 < rc2) {
      if (a < b) f(a, b, df, r2);
      else f(b, a, -df, r2);
    }
    return;
  }
  std::size_t lo = a < b ? ka : kb, hi = a < b ? kb : ka;
  Vec3 d = cell.minimum_image(positions[lo] - positions[hi]);
  double r2 = hlcy::norm2(d);
  if (r2 < rc2) f(atoms[lo], atoms[hi], d, r2);
}

template <class F>
void CellList::for_each_pair(std::size_t cell_begin, std::size_t cell_end, double rc2, F&& f) const {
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
      for (std::size_t ka = c_lo; ka < c_hi; ++ka)
        for (std::size_t kb = ka + 1; kb < c_hi; ++kb) visit(ka, kb, zero, rc2, filter2, f);
      // The 13 offsets lexicographically after (0, 0, 0); their negatives come from the other side.
      for (int dx = 0; dx <= 1; ++dx) {
        for (int dy = dx == 0 ? 0 : -1; dy <= 1; ++dy) {
          for (int dz = (dx == 0 && dy == 0) ? 1 : -1; dz <= 1; ++dz) {
            const int off[3] = {dx, dy, dz};
            std::size_t t[3] = {0, 0, 0};
            Vec3 shift = zero;
            bool skip = false;
            for (int k = 0; k < 3 && !skip; ++k) {
              long long v = static_cast<long long>(ic[k]) + off[k];
              long long nk = static_cast<long long>(n[k]);
              if (v < 0 || v >= nk) {
                if (!periodic) {
                  skip = true;
                  break;
                }
                double m = v < 0 ? -1.0 : 1.0;
                v = v < 0 ? v + nk : v - nk;
                shift += cell.matrix[static_cast<std::size_t>(k)] * m;
              }
              t[k] = static_cast<std::size_t>(v);
            }
            if (skip) continue;
            std::size_t other = index(t[0], t[1], t[2]);
            const std::size_t o_lo = cell_start[other], o_hi = cell_start[other + 1];
            for (std::size_t ka = c_lo; ka < c_hi; ++ka)
              for (std::size_t kb = o_lo; kb < o_hi; ++kb) visit(ka, kb, shift, rc2, filter2, f);
          }
        }
      }
    } else {
      // Fewer than three cells along some axis: each distinct neighbour cell once, pairs by index.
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
                if (r2 < rc2) f(atoms[ka], atoms[kb], d, r2);
              }
            }
          }
    }
  }
}

}  // namespace zephrin::spatial
