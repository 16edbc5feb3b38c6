// Read-only geometry queries on a periodic system: distances, neighbour lists, angles, dihedrals,
// mass, centre of mass, volume and density.
#include "core/builder/system_geometry.hpp"

#include <algorithm>
#include <cmath>  // std::sqrt, std::acos, std::atan2, std::floor, std::cbrt
#include <cstdint>
#include <limits>
#include <span>

#include "platform/pool.hpp"

namespace hlcy {
namespace {

constexpr double kDegPerRad = 57.29577951308232;
// Below this many atoms the all-pairs test is cheaper than building a grid.
constexpr std::size_t kCellListMinAtoms = 1500;
// Atoms per task of the neighbour searches: one output list per task, joined in order.
constexpr std::size_t kNeighborChunk = 256;

// Squared length of the nearest-image difference. Callers compare it with cutoff² and take the
// square root only for the pairs they keep.
inline double squared_image_distance(const Vec3& pi, const Vec3& pj, const Mat3& cell, const Mat3& inv) {
  Vec3 d = nearest_image(pi - pj, cell, inv);
  return d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
}

// Stops through internal_failure at the first index that is not below n. The parallel lambdas that
// follow can then index atoms without checking bounds.
void check_indices(std::span<const std::size_t> indices, std::size_t n) {
  for (std::size_t i : indices)
    if (i >= n) internal_failure("atom index {} is not below the {} atoms", i, n);
}

// True only when all nine entries are finite. make_grid uses it to refuse a cell or inverse that
// holds NaN or infinity.
bool finite(const Mat3& m) {
  for (const Vec3& r : m)
    for (double x : r)
      if (!std::isfinite(x)) return false;
  return true;
}

// bins holds the bin count along each axis. bin_of[i] is atom i's flat bin, (x * bins[1] + y) *
// bins[2] + z, which neighbor_list_cells decodes again.
struct Grid {
  std::array<std::size_t, 3> bins{};
  std::vector<std::size_t> bin_of;  // per atom
};

// Returns nullopt whenever it cannot size the bins so that every pair within the cutoff lies in
// the same bin or an adjacent one. That covers a zero, NaN or infinite cutoff, a non-finite cell,
// inverse or position, too much rounding slack, and the case where no axis reaches 3 bins. The
// sign of the cutoff is dropped, just as squaring drops it in the distance test.
std::optional<Grid> make_grid(const System& s, double cutoff) {
  const std::size_t n = s.atoms.size();
  const double rc = std::fabs(cutoff);
  if (!(rc > 0.0) || !std::isfinite(rc) || !finite(s.cell) || !finite(s.inv_cell)) return std::nullopt;
  // Per axis m, the fractional component of an image within rc is below rc / h_m, h_m being the
  // spacing of the lattice planes: h_m = 1 / |column m of inv_cell|.
  std::array<double, 3> reach{}, scale{};
  // c is the length of column m of inv_cell, that is 1 / h_m, so reach is the cutoff in fractional
  // units. Example: a cubic 20 Å cell gives c = 0.05. With rc = 5, reach is 0.25, width is
  // slightly above 0.25, 1 / width is slightly below 4, and the axis gets 3 bins.
  for (std::size_t m = 0; m < 3; ++m) {
    double c = std::sqrt(s.inv_cell[0][m] * s.inv_cell[0][m] + s.inv_cell[1][m] * s.inv_cell[1][m] +
                         s.inv_cell[2][m] * s.inv_cell[2][m]);
    reach[m] = rc * c;
    scale[m] = 0.0;
    // scale[m] is the largest |inv_cell[k][m]| in column m; only the rounding bound below uses it.
    for (std::size_t k = 0; k < 3; ++k) scale[m] = std::max(scale[m], std::fabs(s.inv_cell[k][m]));
  }
  // Largest coordinate magnitude: it bounds the rounding error between the binned fractional
  // coordinates and the fractional difference the exact test computes.
  double pmax = 0.0;
  for (const Atom& a : s.atoms)
    for (double x : a.position) {
      // A NaN or infinite position cannot be binned, so the grid is refused.
      if (!std::isfinite(x)) return std::nullopt;
      pmax = std::max(pmax, std::fabs(x));
    }
  std::array<std::size_t, 3> bins{};
  for (std::size_t m = 0; m < 3; ++m) {
    // The rounding bound grows with coordinate magnitude. Past 1e-3 of a cell fraction, the
    // widened bins are no longer known to hold every pair.
    double slack = 64.0 * std::numeric_limits<double>::epsilon() * (3.0 * pmax * scale[m] + 1.0);
    if (slack > 1e-3) return std::nullopt;
    // The small relative widening plus the slack keep a pair at exactly the cutoff within adjacent
    // bins, even after rounding.
    double width = reach[m] * (1.0 + 1e-9) + slack;  // smallest safe bin width, fractional
    double count = std::floor(1.0 / width);
    // The cap keeps the double-to-size_t conversion in range, and every axis gets at least one
    // bin.
    bins[m] = count >= 1e6 ? 1000000 : static_cast<std::size_t>(std::max(count, 1.0));
  }
  // Fewer bins are always safe (wider bins); keep the grid no larger than a few per atom.
  const double max_bins = std::max<double>(27.0, 2.0 * static_cast<double>(n));
  // Cuts the largest axis by a quarter (the first axis on ties) until the product is at most
  // max(27, 2n). Example with n = 10: 4×4×4 = 64 becomes 3×4×4 = 48, then 3×3×4 = 36, then 3×3×3 =
  // 27, where the loop stops.
  while (static_cast<double>(bins[0]) * static_cast<double>(bins[1]) * static_cast<double>(bins[2]) > max_bins) {
    std::size_t m = static_cast<std::size_t>(std::max_element(bins.begin(), bins.end()) - bins.begin());
    bins[m] = std::max<std::size_t>(1, bins[m] * 3 / 4);
  }
  // When every axis has fewer than 3 bins, each bin neighbours every other bin, so the grid would
  // test all pairs anyway.
  if (bins[0] < 3 && bins[1] < 3 && bins[2] < 3) return std::nullopt;
  Grid g;
  g.bins = bins;
  g.bin_of.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    Vec3 f = s.to_fractional(s.atoms[i].position);
    std::size_t flat = 0;
    for (std::size_t m = 0; m < 3; ++m) {
      // u lies in [0, 1) for any finite f, which folds atoms outside the cell back into it.
      double u = f[m] - std::floor(f[m]);
      auto b = static_cast<std::size_t>(u * static_cast<double>(bins[m]));
      // The min catches u * bins rounding up to bins when u is just below 1.
      flat = flat * bins[m] + std::min(b, bins[m] - 1);
    }
    g.bin_of[i] = flat;
  }
  return g;
}

// Distinct bin offsets along one axis: the two neighbours and itself, or every bin of a short axis.
std::vector<std::size_t> axis_offsets(std::size_t bins) {
  // bins - 1 acts as -1 because it is added modulo bins. With fewer than 3 bins, the offsets -1,
  // 0, 1 would name some bin twice and report its pairs twice, so each bin is listed once instead.
  if (bins >= 3) return {bins - 1, 0, 1};
  std::vector<std::size_t> all(bins);
  for (std::size_t k = 0; k < bins; ++k) all[k] = k;
  return all;
}

}  // namespace

// The grid neighbor_list_cells would use for this cutoff, or nullopt when it would fall back to
// all pairs.
std::optional<std::array<std::size_t, 3>> neighbor_grid_shape(const System& system, double cutoff) {
  auto g = make_grid(system, cutoff);
  if (!g) return std::nullopt;
  return g->bins;
}

// Tests each pair i < j once, so no atom is paired with itself. Rows are split into chunks of 256
// atoms (600 atoms give 3 tasks). Because the lists join in chunk order, pairs come out sorted by
// i, then by j.
std::vector<NeighborPair> neighbor_list_all_pairs(const System& s, double cutoff) {
  const std::size_t n = s.atoms.size();
  const double c2 = cutoff * cutoff;
  // Positions are copied into one contiguous array for the inner loop.
  std::vector<Vec3> pos(n);
  for (std::size_t i = 0; i < n; ++i) pos[i] = s.atoms[i].position;
  const std::size_t chunks = (n + kNeighborChunk - 1) / kNeighborChunk;
  return parallel_flat_map(chunks, [&](std::size_t c) {
    std::vector<NeighborPair> out;
    std::size_t hi = std::min(n, (c + 1) * kNeighborChunk);
    for (std::size_t i = c * kNeighborChunk; i < hi; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        double sq = squared_image_distance(pos[i], pos[j], s.cell, s.inv_cell);
        if (sq < c2) out.push_back({i, j, std::sqrt(sq)});
      }
    }
    return out;
  });
}

// Gives the same pairs in the same order as neighbor_list_all_pairs. It only tests atoms in the
// bins around each atom: at most 27 bins, fewer on short axes.
std::vector<NeighborPair> neighbor_list_cells(const System& s, double cutoff) {
  auto grid = make_grid(s, cutoff);
  if (!grid) return neighbor_list_all_pairs(s, cutoff);
  const std::size_t n = s.atoms.size();
  const double c2 = cutoff * cutoff;
  const auto& bins = grid->bins;
  const std::size_t n_bins = bins[0] * bins[1] * bins[2];

  // Atoms sorted by bin (counting sort, so each bin lists its atoms in increasing index).
  std::vector<std::size_t> start(n_bins + 1, 0);
  // Counting pass: start[b + 1] counts the atoms in bin b. The prefix sum then makes start[b] the
  // first slot of bin b and start[n_bins] equal to n.
  for (std::size_t b : grid->bin_of) ++start[b + 1];
  for (std::size_t b = 0; b < n_bins; ++b) start[b + 1] += start[b];
  std::vector<std::size_t> members(n);
  {
    // fill is a write cursor per bin. Scanning i upward keeps each bin's members in index order.
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) members[fill[grid->bin_of[i]]++] = i;
  }
  std::vector<Vec3> pos(n);
  for (std::size_t i = 0; i < n; ++i) pos[i] = s.atoms[i].position;
  const std::array<std::vector<std::size_t>, 3> offsets{axis_offsets(bins[0]), axis_offsets(bins[1]),
                                                        axis_offsets(bins[2])};

  const std::size_t chunks = (n + kNeighborChunk - 1) / kNeighborChunk;
  return parallel_flat_map(chunks, [&](std::size_t c) {
    std::vector<NeighborPair> out;
    std::vector<std::pair<std::size_t, double>> found;  // (j, squared distance) of one atom
    std::size_t hi = std::min(n, (c + 1) * kNeighborChunk);
    for (std::size_t i = c * kNeighborChunk; i < hi; ++i) {
      found.clear();
      std::size_t b = grid->bin_of[i];
      // Inverse of the flat index built in make_grid.
      std::size_t bz = b % bins[2], by = (b / bins[2]) % bins[1], bx = b / (bins[1] * bins[2]);
      for (std::size_t ox : offsets[0]) {
        std::size_t x = (bx + ox) % bins[0];
        for (std::size_t oy : offsets[1]) {
          std::size_t y = (by + oy) % bins[1];
          for (std::size_t oz : offsets[2]) {
            std::size_t nb = (x * bins[1] + y) * bins[2] + (bz + oz) % bins[2];
            for (std::size_t k = start[nb]; k < start[nb + 1]; ++k) {
              std::size_t j = members[k];
              // Each pair is reported only from its lower index, matching the i < j rule of the
              // all-pairs search.
              if (j <= i) continue;
              double sq = squared_image_distance(pos[i], pos[j], s.cell, s.inv_cell);
              if (sq < c2) found.emplace_back(j, sq);
            }
          }
        }
      }
      // Bins are visited in offset order, not index order; sorting by j restores the all-pairs
      // ordering.
      std::sort(found.begin(), found.end());
      for (const auto& [j, sq] : found) out.push_back({i, j, std::sqrt(sq)});
    }
    return out;
  });
}

// Fills an n × n row-major matrix: entry a * n + i is the distance from atom a to atom i, using
// the nearest image when mic is set. for_each_chunk hands out one row per atom a. Zero atoms give
// an empty vector.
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
  // Local copies of both matrices for the inner loop.
  const Mat3 c = cell, inv = inv_cell;
  for_each_chunk(std::span<double>(out), n, [&](std::size_t a, std::span<double> row) {
    const double xa = x[a], ya = y[a], za = z[a];
    if (mic) {
      // nearest_image written out on scalars (same products and sums), so the loop vectorises.
      for (std::size_t i = 0; i < n; ++i) {
        double dx = xa - x[i], dy = ya - y[i], dz = za - z[i];
        double f0 = dx * inv[0][0] + dy * inv[1][0] + dz * inv[2][0];
        double f1 = dx * inv[0][1] + dy * inv[1][1] + dz * inv[2][1];
        double f2 = dx * inv[0][2] + dy * inv[1][2] + dz * inv[2][2];
        // Subtracting the nearest integer brings each fractional component into [-0.5, 0.5]. For
        // example, 0.7 becomes -0.3, and 0.5 rounds away to 1, giving -0.5.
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

// Below kCellListMinAtoms (1500) atoms the all-pairs search runs; both searches return the same
// list.
std::vector<NeighborPair> System::get_neighbor_list(double cutoff) const {
  if (atoms.size() >= kCellListMinAtoms) return neighbor_list_cells(*this, cutoff);
  return neighbor_list_all_pairs(*this, cutoff);
}

// Angle at the middle atom t[1] between the arms to t[0] and t[2], in degrees within [0, 180]. All
// triples are checked before any parallel work, so one bad index fails the whole call. A
// zero-length arm makes 0 / 0, and that NaN is returned as the angle.
std::vector<double> System::get_angles(std::span<const IndexTriple> triples, bool mic) const {
  for (const IndexTriple& t : triples) check_indices(t, atoms.size());
  return parallel_collect(triples, [&](const IndexTriple& t) {
    Vec3 u = atoms[t[0]].position - atoms[t[1]].position;
    Vec3 v = atoms[t[2]].position - atoms[t[1]].position;
    if (mic) {
      u = nearest_image(u, cell, inv_cell);
      v = nearest_image(v, cell, inv_cell);
    }
    // Rounding can push the ratio slightly past ±1, where acos would give NaN; the clamps below
    // pull it back.
    double cosine = dot(u, v) / std::sqrt(norm2(u) * norm2(v));
    if (cosine < -1.0) cosine = -1.0;  // comparisons keep a NaN
    if (cosine > 1.0) cosine = 1.0;
    return std::acos(cosine) * kDegPerRad;
  });
}

// Signed torsion about the q[1]–q[2] bond, in degrees within [-180, 180], taken as atan2 of its
// sine and cosine parts. Indices are checked first, as in get_angles.
std::vector<double> System::get_dihedrals(std::span<const IndexQuadruple> quadruples, bool mic) const {
  for (const IndexQuadruple& q : quadruples) check_indices(q, atoms.size());
  return parallel_collect(quadruples, [&](const IndexQuadruple& q) {
    Vec3 b1 = atoms[q[1]].position - atoms[q[0]].position;
    Vec3 b2 = atoms[q[2]].position - atoms[q[1]].position;
    Vec3 b3 = atoms[q[3]].position - atoms[q[2]].position;
    if (mic) {
      b1 = nearest_image(b1, cell, inv_cell);
      b2 = nearest_image(b2, cell, inv_cell);
      b3 = nearest_image(b3, cell, inv_cell);
    }
    Vec3 c1 = cross(b1, b2), c2 = cross(b2, b3);
    double xx = dot(c1, c2);
    // Dividing by |b2| puts yy on the same scale as xx, so atan2 receives a matching sine and
    // cosine pair.
    double yy = dot(cross(c1, b2), c2) / norm(b2);
    return std::atan2(yy, xx) * kDegPerRad;
  });
}

// Sum of element masses. mass_of gives 0 for symbols not in the table, so such atoms add nothing.
double System::get_total_mass() const {
  return parallel_sum(atoms.size(), [&](std::size_t i) { return mass_of(atoms[i].element); });
}

Vec3 System::get_center_of_mass() const {
  using Acc = std::array<double, 4>;  // Σ m·x, Σ m·y, Σ m·z, Σ m
  // Each atom maps to (m·x, m·y, m·z, m) and the arrays are summed. Positions are used as stored,
  // with no periodic images.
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
  // No mass at all (no atoms, or only unknown symbols) or a NaN sum returns the origin rather than
  // dividing by zero.
  if (!(total[3] > 0.0)) return {0.0, 0.0, 0.0};
  return {total[0] / total[3], total[1] / total[3], total[2] / total[3]};
}

// Absolute triple product of the three cell rows, so a left-handed cell still gives a positive
// volume.
double System::get_volume() const { return std::fabs(dot(cell[2], cross(cell[0], cell[1]))); }

double System::get_density() const {
  double v = get_volume();
  // A volume under 1e-9 gives density 0 instead of a huge or infinite quotient.
  if (v < 1e-9) return 0.0;
  return get_total_mass() / (v * 0.602214076);
}

}  // namespace hlcy
