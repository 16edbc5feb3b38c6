// Read-only geometry queries on a periodic system: distances, neighbour lists, angles, dihedrals,
// mass, centre of mass, volume and density.
#include "core/model/system_geometry.hpp"

#include <algorithm>
#include <cmath>  // std::sqrt, std::acos, std::atan2, std::floor, std::cbrt
#include <cstdint>
#include <limits>
#include <span>

#include "platform/geometry/cell_grid.hpp"
#include "platform/geometry/periodic.hpp"
#include "platform/parallel/pool.hpp"

namespace hlcy {
namespace {

constexpr double kDegPerRad = 57.29577951308232;
// Below this many atoms the all-pairs test is cheaper than building a grid.
constexpr std::size_t kCellListMinAtoms = 1500;
// Atoms per task of the neighbour searches: one output list per task, joined in order.
constexpr std::size_t kNeighborChunk = 256;

// A cell of all zeros is no cell: no periodicity, plain differences.
inline bool periodic(const System& s) { return !is_zero_cell(s.cell); }

inline double squared_distance(const System& s, const Vec3& pi, const Vec3& pj) {
  Vec3 d = pi - pj;
  if (periodic(s)) d = nearest_image(d, s.cell, s.inv_cell);
  return d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
}

void check_indices(std::span<const std::size_t> indices, std::size_t n) {
  for (std::size_t i : indices)
    if (i >= n) internal_failure("atom index {} is not below the {} atoms", i, n);
}

// The grid for the neighbour search, or nullopt where testing all pairs is as good or the grid's
// wrapped positions could stray from the exact test: a non-finite input, coordinates so large
// that wrapping them loses more than the grid's margins, or fewer than three cells along every axis.
std::optional<CellGrid> make_grid(const System& s, std::span<const Vec3> pos, double cutoff) {
  const double rc = std::fabs(cutoff);
  if (!(rc > 0.0) || !std::isfinite(rc)) return std::nullopt;
  double pmax = 0.0;
  for (const Vec3& p : pos) {
    if (!all_finite(p)) return std::nullopt;
    for (double x : p) pmax = std::max(pmax, std::fabs(x));
  }
  std::optional<PeriodicCell> cell;
  if (periodic(s)) {
    if (!all_finite(s.cell) || !all_finite(s.inv_cell)) return std::nullopt;
    double scale = 0.0, length = 0.0;
    for (std::size_t k = 0; k < 3; ++k) {
      length = std::max(length, norm(s.cell[k]));
      for (double x : s.inv_cell[k]) scale = std::max(scale, std::fabs(x));
    }
    // Rounding of a wrapped fractional coordinate, against the grid's margins (1e-9 of a cell
    // in fractional terms, 1e-8 of the squared cutoff).
    double slack = 64.0 * std::numeric_limits<double>::epsilon() * (3.0 * pmax * scale + 1.0);
    if (slack > 1e-10 || slack * length > 1e-9 * rc) return std::nullopt;
    cell = PeriodicCell{s.cell, s.inv_cell};
  }
  CellGrid grid = CellGrid::build(pos, cell, rc);
  if (grid.nx < 3 && grid.ny < 3 && grid.nz < 3) return std::nullopt;
  return grid;
}

std::vector<Vec3> positions_of(const System& s) {
  std::vector<Vec3> pos(s.atoms.size());
  for (std::size_t i = 0; i < pos.size(); ++i) pos[i] = s.atoms[i].position;
  return pos;
}

}  // namespace

std::optional<std::array<std::size_t, 3>> neighbor_grid_shape(const System& system, double cutoff) {
  std::vector<Vec3> pos = positions_of(system);
  auto g = make_grid(system, pos, cutoff);
  if (!g) return std::nullopt;
  return std::array<std::size_t, 3>{g->nx, g->ny, g->nz};
}

std::vector<NeighborPair> neighbor_list_all_pairs(const System& s, double cutoff) {
  const std::size_t n = s.atoms.size();
  const double c2 = cutoff * cutoff;
  std::vector<Vec3> pos = positions_of(s);
  const std::size_t chunks = (n + kNeighborChunk - 1) / kNeighborChunk;
  return parallel_flat_map(chunks, [&](std::size_t c) {
    std::vector<NeighborPair> out;
    std::size_t hi = std::min(n, (c + 1) * kNeighborChunk);
    for (std::size_t i = c * kNeighborChunk; i < hi; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        double sq = squared_distance(s, pos[i], pos[j]);
        if (sq < c2) out.push_back({i, j, std::sqrt(sq)});
      }
    }
    return out;
  });
}

std::vector<NeighborPair> neighbor_list_cells(const System& s, double cutoff) {
  std::vector<Vec3> pos = positions_of(s);
  auto grid = make_grid(s, pos, cutoff);
  if (!grid) return neighbor_list_all_pairs(s, cutoff);
  const std::size_t n = s.atoms.size();
  const double c2 = cutoff * cutoff;
  const std::size_t chunks = (n + kNeighborChunk - 1) / kNeighborChunk;
  return parallel_flat_map(chunks, [&](std::size_t c) {
    std::vector<NeighborPair> out;
    std::vector<std::pair<std::size_t, double>> found;  // (j, squared distance) of one atom
    std::size_t hi = std::min(n, (c + 1) * kNeighborChunk);
    for (std::size_t i = c * kNeighborChunk; i < hi; ++i) {
      found.clear();
      auto at = grid->locate(pos[i]);
      if (!at) internal_failure("a finite position has no grid cell");
      // The grid visits every image within the cutoff; the pair's own test is the rounded image.
      bool visited = grid->for_each_near(*at, c2, std::numeric_limits<std::size_t>::max(),
                                         [&](std::size_t slot, const Vec3&, double) {
                                           std::size_t j = grid->atoms[slot];
                                           if (j <= i) return;
                                           double sq = squared_distance(s, pos[i], pos[j]);
                                           if (sq < c2) found.emplace_back(j, sq);
                                         });
      if (!visited) internal_failure("the neighbour grid refused a query");
      std::sort(found.begin(), found.end());
      found.erase(std::unique(found.begin(), found.end()), found.end());  // one atom seen through two images
      for (const auto& [j, sq] : found) out.push_back({i, j, std::sqrt(sq)});
    }
    return out;
  });
}

std::vector<double> System::get_all_distances(bool mic) const {
  const std::size_t n = atoms.size();
  std::vector<double> out(n * n, 0.0);
  if (n == 0) return out;
  std::vector<double> x(n), y(n), z(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = atoms[i].position[0];
    y[i] = atoms[i].position[1];
    z[i] = atoms[i].position[2];
  }
  const Mat3 c = cell, inv = inv_cell;
  mic = mic && periodic(*this);
  for_each_chunk(std::span<double>(out), n, [&](std::size_t a, std::span<double> row) {
    const double xa = x[a], ya = y[a], za = z[a];
    if (mic) {
      // nearest_image written out on scalars (same products and sums), so the loop vectorises.
      for (std::size_t i = 0; i < n; ++i) {
        double dx = xa - x[i], dy = ya - y[i], dz = za - z[i];
        double f0 = dx * inv[0][0] + dy * inv[1][0] + dz * inv[2][0];
        double f1 = dx * inv[0][1] + dy * inv[1][1] + dz * inv[2][1];
        double f2 = dx * inv[0][2] + dy * inv[1][2] + dz * inv[2][2];
        f0 -= round_half_away(f0);
        f1 -= round_half_away(f1);
        f2 -= round_half_away(f2);
        double d0 = f0 * c[0][0] + f1 * c[1][0] + f2 * c[2][0];
        double d1 = f0 * c[0][1] + f1 * c[1][1] + f2 * c[2][1];
        double d2 = f0 * c[0][2] + f1 * c[1][2] + f2 * c[2][2];
        row[i] = std::sqrt(d0 * d0 + d1 * d1 + d2 * d2);
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        double dx = xa - x[i], dy = ya - y[i], dz = za - z[i];
        row[i] = std::sqrt(dx * dx + dy * dy + dz * dz);
      }
    }
    row[a] = 0.0;  // not computed: a NaN or infinite position still has distance 0 to itself
  });
  return out;
}

std::vector<NeighborPair> System::get_neighbor_list(double cutoff) const {
  if (atoms.size() >= kCellListMinAtoms) return neighbor_list_cells(*this, cutoff);
  return neighbor_list_all_pairs(*this, cutoff);
}

std::vector<double> System::get_angles(std::span<const IndexTriple> triples, bool mic) const {
  for (const IndexTriple& t : triples) check_indices(t, atoms.size());
  return parallel_collect(triples, [&](const IndexTriple& t) {
    Vec3 u = atoms[t[0]].position - atoms[t[1]].position;
    Vec3 v = atoms[t[2]].position - atoms[t[1]].position;
    if (mic && periodic(*this)) {
      u = nearest_image(u, cell, inv_cell);
      v = nearest_image(v, cell, inv_cell);
    }
    double cosine = dot(u, v) / std::sqrt(norm2(u) * norm2(v));
    if (cosine < -1.0) cosine = -1.0;  // comparisons keep a NaN
    if (cosine > 1.0) cosine = 1.0;
    return std::acos(cosine) * kDegPerRad;
  });
}

std::vector<double> System::get_dihedrals(std::span<const IndexQuadruple> quadruples, bool mic) const {
  for (const IndexQuadruple& q : quadruples) check_indices(q, atoms.size());
  return parallel_collect(quadruples, [&](const IndexQuadruple& q) {
    Vec3 b1 = atoms[q[1]].position - atoms[q[0]].position;
    Vec3 b2 = atoms[q[2]].position - atoms[q[1]].position;
    Vec3 b3 = atoms[q[3]].position - atoms[q[2]].position;
    if (mic && periodic(*this)) {
      b1 = nearest_image(b1, cell, inv_cell);
      b2 = nearest_image(b2, cell, inv_cell);
      b3 = nearest_image(b3, cell, inv_cell);
    }
    Vec3 c1 = cross(b1, b2), c2 = cross(b2, b3);
    double xx = dot(c1, c2);
    double yy = dot(cross(c1, b2), c2) / norm(b2);
    return std::atan2(yy, xx) * kDegPerRad;
  });
}

double System::get_total_mass() const {
  return parallel_sum(atoms.size(), [&](std::size_t i) { return mass_of(atoms[i].element); });
}

Vec3 System::get_center_of_mass() const {
  using Acc = std::array<double, 4>;  // Σ m·x, Σ m·y, Σ m·z, Σ m
  Acc total = parallel_reduce(
      atoms.size(), Acc{0.0, 0.0, 0.0, 0.0},
      [&](std::size_t i) {
        double m = mass_of(atoms[i].element);
        const Vec3& p = atoms[i].position;
        return Acc{m * p[0], m * p[1], m * p[2], m};
      },
      [](Acc a, const Acc& b) {
        for (std::size_t k = 0; k < 4; ++k) a[k] += b[k];
        return a;
      });
  if (!(total[3] > 0.0)) return {0.0, 0.0, 0.0};
  return {total[0] / total[3], total[1] / total[3], total[2] / total[3]};
}

double System::get_volume() const { return std::fabs(dot(cell[2], cross(cell[0], cell[1]))); }

double System::get_density() const {
  double v = get_volume();
  if (v < 1e-9) return 0.0;
  return get_total_mass() / (v * 0.602214076);
}

}  // namespace hlcy
