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
// Atoms per task of the all-pairs search: one output list per task, joined in order.
constexpr std::size_t kNeighborChunk = 256;
// The grid search: about this many atoms' cells per task, and the pairs then sorted into place
// by runs of this many first atoms, so each run's stretch of the result stays in cache.
constexpr std::size_t kGridTaskAtoms = 4096;
constexpr std::size_t kRunAtoms = 4096;
// The grid is built and scanned for a cutoff this much wider (relative), so the rounding of its
// wrapped positions (make_grid keeps it below 1e-9 of the cutoff) cannot drop a pair that the
// exact test keeps.
constexpr double kGridWiden = 1e-7;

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
  CellGrid grid = global_pool().run([&] { return CellGrid::build_parallel(pos, cell, rc * (1.0 + kGridWiden)); });
  if (grid.nx < 3 && grid.ny < 3 && grid.nz < 3) return std::nullopt;
  return grid;
}

std::vector<Vec3> positions_of(const System& s) {
  std::vector<Vec3> pos(s.atoms.size());
  for (std::size_t i = 0; i < pos.size(); ++i) pos[i] = s.atoms[i].position;
  return pos;
}

// A pair of the grid search that passed the exact test: the two atoms (i < j) and the squared
// distance of their rounded image. Index is 32 bits where the atoms allow, halving the traffic.
template <class Index>
struct FoundPair {
  Index i, j;
  double sq;
};

// The pairs of a task, grouped by the run of their first atom: run r holds pairs[start[r] ..
// start[r + 1]).
template <class Index>
struct TaskPairs {
  std::vector<FoundPair<Index>> pairs;
  std::vector<std::size_t> start;
};

// The neighbour list through the grid. The cells are scanned in grid order with a half shell, so
// every pair comes once and the atoms a scan reads are close in memory; each candidate then gets
// the same exact test and distance as in the all-pairs search, from the atoms' own positions.
// The pairs are put into the result's order (by i, then j) in two counting sorts, the second one
// run by run of first atoms, each pair put in place by j on arrival. The order is that of the
// result alone, so it is the same on every pool and however the work was split.
template <class Index>
std::vector<NeighborPair> pairs_from_grid(const System& s, const CellGrid& grid, double cutoff) {
  const std::size_t n = s.atoms.size();
  const double c2 = cutoff * cutoff;
  const double widened = std::fabs(cutoff) * (1.0 + kGridWiden);
  const bool pbc = periodic(s);
  const Mat3 cell = s.cell, inv = s.inv_cell;
  const std::size_t runs = (n + kRunAtoms - 1) / kRunAtoms;

  // Tasks: runs of consecutive cells holding about kGridTaskAtoms atoms.
  std::vector<std::size_t> task_cells{0};
  for (std::size_t c = 0; c < grid.num_cells(); ++c)
    if (grid.cell_start[c + 1] - grid.cell_start[task_cells.back()] >= kGridTaskAtoms) task_cells.push_back(c + 1);
  if (task_cells.back() != grid.num_cells()) task_cells.push_back(grid.num_cells());
  const std::size_t tasks = task_cells.size() - 1;

  std::vector<TaskPairs<Index>> found(tasks);
  parallel_for(tasks, [&](std::size_t t) {
    thread_local std::vector<FoundPair<Index>> kept_scratch;
    std::vector<FoundPair<Index>>& scratch = kept_scratch;
    scratch.clear();
    grid.for_each_slot_pair(task_cells[t], task_cells[t + 1], widened * widened,
                            [&](std::size_t ka, std::size_t kb, const Vec3&, double) {
                              // ka holds the lower atom: the difference is taken as all pairs take it.
                              Vec3 d = grid.positions[ka] - grid.positions[kb];
                              if (pbc) d = nearest_image(d, cell, inv);
                              const double sq = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
                              if (sq < c2)
                                scratch.push_back({static_cast<Index>(grid.atoms[ka]), static_cast<Index>(grid.atoms[kb]), sq});
                            });
    TaskPairs<Index>& out = found[t];
    out.start.assign(runs + 1, 0);
    for (const auto& p : scratch) ++out.start[p.i / kRunAtoms + 1];
    for (std::size_t r = 0; r < runs; ++r) out.start[r + 1] += out.start[r];
    std::vector<std::size_t> at(out.start.begin(), out.start.end() - 1);
    out.pairs.resize(scratch.size());
    for (const auto& p : scratch) out.pairs[at[p.i / kRunAtoms]++] = p;
  });

  std::vector<std::size_t> run_start(runs + 1, 0);
  for (std::size_t r = 0; r < runs; ++r) {
    std::size_t count = 0;
    for (const auto& part : found) count += part.start[r + 1] - part.start[r];
    run_start[r + 1] = run_start[r] + count;
  }
  std::vector<NeighborPair> result(run_start[runs]);
  parallel_for(runs, [&](std::size_t r) {
    const std::size_t lo = r * kRunAtoms, hi = std::min(n, lo + kRunAtoms);
    // begin[k]: where the pairs of atom lo + k start, counted from the run's first place; fill[k]:
    // where its next pair goes. Each pair is put in place by j as it arrives (an atom has a handful).
    std::vector<std::size_t> begin(hi - lo + 1, 0);
    for (const auto& part : found)
      for (std::size_t e = part.start[r]; e < part.start[r + 1]; ++e) ++begin[part.pairs[e].i - lo + 1];
    for (std::size_t k = 0; k < hi - lo; ++k) begin[k + 1] += begin[k];
    std::vector<std::size_t> fill(begin.begin(), begin.end() - 1);
    NeighborPair* out = result.data() + run_start[r];
    for (const auto& part : found) {
      for (std::size_t e = part.start[r]; e < part.start[r + 1]; ++e) {
        const FoundPair<Index>& p = part.pairs[e];
        const std::size_t k = p.i - lo, first = begin[k];
        std::size_t w = fill[k]++;
        for (; w > first && out[w - 1].j > p.j; --w) out[w] = out[w - 1];
        if (w > first && out[w - 1].j == p.j) internal_failure("the neighbour grid gave the pair ({}, {}) twice", p.i, p.j);
        out[w] = {p.i, p.j, std::sqrt(p.sq)};
      }
    }
  });
  return result;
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
  if (s.atoms.size() <= std::numeric_limits<std::uint32_t>::max())
    return pairs_from_grid<std::uint32_t>(s, *grid, cutoff);
  return pairs_from_grid<std::size_t>(s, *grid, cutoff);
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
