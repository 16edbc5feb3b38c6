#include "ostrel/src/forcefield.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace ostrel {

Graph build_graph(std::vector<std::uint32_t> atomic_numbers, std::vector<Bond> bonds) {
  Graph g;
  g.atomic_numbers = std::move(atomic_numbers);
  g.bonds = std::move(bonds);
  const std::size_t n = g.atomic_numbers.size();
  auto& start = g.adjacency.start;
  start.assign(n + 1, 0);
  for (const Bond& bond : g.bonds) {
    if (bond.a >= n || bond.b >= n) continue;
    ++start[bond.a + 1];
    ++start[bond.b + 1];
  }
  for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
  std::vector<std::size_t> next(start.begin(), start.end() - 1);
  g.adjacency.entries.resize(start[n]);
  for (std::size_t k = 0; k < g.bonds.size(); ++k) {
    const Bond& bond = g.bonds[k];
    if (bond.a >= n || bond.b >= n) continue;
    g.adjacency.entries[next[bond.a]++] = {bond.b, k};
    g.adjacency.entries[next[bond.b]++] = {bond.a, k};
  }
  std::vector<std::size_t> steric = vsepr::steric_numbers(g.atomic_numbers, g.bonds);
  g.steric_classes.resize(n);
  for (std::size_t i = 0; i < n; ++i) g.steric_classes[i] = vsepr::steric_class(steric[i]);
  return g;
}

namespace {

Vec3 unit_or_x(const Vec3& v) {
  double len = norm(v);
  // A zero (or underflowing) normal has no direction; any fixed axis keeps the step finite.
  if (!(len > 0.0)) return {1.0, 0.0, 0.0};
  return v / len;
}

}  // namespace

void apply_bond_constraints(const Graph& g, std::span<const Vec3> pos, std::span<Vec3> disp) {
  const std::size_t n = g.size();
  for (const Bond& bond : g.bonds) {
    if (bond.a >= n || bond.b >= n) continue;
    Vec3 v = pos[bond.a] - pos[bond.b];
    double r = norm(v);
    double r0 = bond_target_length(g.atomic_numbers[bond.a], g.atomic_numbers[bond.b], bond.order);
    if (r > 0.001) {
      double delta = (r0 - r) * 1.2;
      Vec3 d = v * delta / r;
      disp[bond.a] += d;
      disp[bond.b] -= d;
    }
  }
}

void apply_angle_constraints(const Graph& g, std::span<const Vec3> pos, std::span<Vec3> disp) {
  const std::size_t n = g.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& adj = g.adjacency[i];
    if (adj.size() < 2) continue;
    const double c = std::cos(vsepr::ideal_angle(g.steric_classes[i]));
    // Arm lengths once per neighbour rather than once per pair (for the usual small centres).
    std::array<double, 16> arms;
    const bool cached = adj.size() <= arms.size();
    if (cached)
      for (std::size_t j = 0; j < adj.size(); ++j) arms[j] = norm(pos[adj[j].atom] - pos[i]);
    auto arm = [&](std::size_t j) { return cached ? arms[j] : norm(pos[adj[j].atom] - pos[i]); };
    for (std::size_t j = 0; j < adj.size(); ++j) {
      const std::size_t nj = adj[j].atom;
      for (std::size_t k = j + 1; k < adj.size(); ++k) {
        const std::size_t nk = adj[k].atom;
        Vec3 v = pos[nj] - pos[nk];
        double w = norm(v);
        if (!(w > 0.001)) continue;
        double r1 = arm(j);
        double r2 = arm(k);
        double t = std::sqrt(std::max(r1 * r1 + r2 * r2 - 2.0 * r1 * r2 * c, 0.0));
        double delta = (t - w) * 0.2;
        Vec3 d = delta * (v / w);
        disp[nj] += d;
        disp[nk] -= d;
      }
    }
  }
}

void apply_planarity_constraints(const Graph& g, std::span<const Vec3> pos, std::span<Vec3> disp) {
  const std::size_t n = g.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& adj = g.adjacency[i];
    if (g.steric_classes[i] != vsepr::kTrigonalPlanar || adj.size() != 3) continue;
    const std::size_t a = adj[0].atom, b = adj[1].atom, c = adj[2].atom;
    Vec3 normal = unit_or_x(cross(pos[b] - pos[a], pos[c] - pos[a]));
    if (norm2(normal) < 1e-6) continue;
    double h = dot(normal, pos[i] - pos[a]);
    double w = -0.5 * h;
    disp[i] += w * normal;
    Vec3 share = (-0.333 * w) * normal;
    disp[a] += share;
    disp[b] += share;
    disp[c] += share;
  }
}

void apply_torsion_constraints(const Graph& g, std::span<const Vec3> pos, std::span<Vec3> disp) {
  const std::size_t n = g.size();
  for (const Bond& bond : g.bonds) {
    if (!(bond.order >= 1.5f)) continue;
    const std::size_t a = bond.a, b = bond.b;
    if (a >= n || b >= n) continue;
    if (g.steric_classes[a] != vsepr::kTrigonalPlanar ||
        g.steric_classes[b] != vsepr::kTrigonalPlanar)
      continue;
    for (const Neighbor& ni : g.adjacency[a]) {
      if (ni.atom == b) continue;
      for (const Neighbor& nj : g.adjacency[b]) {
        if (nj.atom == a) continue;
        Vec3 axis = pos[b] - pos[a];
        Vec3 m1 = cross(pos[a] - pos[ni.atom], axis);
        Vec3 m2 = cross(axis, pos[nj.atom] - pos[b]);
        double l1 = norm2(m1), l2 = norm2(m2);
        if (!(l1 >= 1e-6) || !(l2 >= 1e-6)) continue;
        m1 = m1 / std::sqrt(l1);
        m2 = m2 / std::sqrt(l2);
        axis = axis / norm(axis);
        double sigma = 0.05 * dot(cross(m1, m2), axis);
        disp[ni.atom] -= m1 * sigma;
        disp[a] += m1 * sigma;
        disp[nj.atom] += m2 * sigma;
        disp[b] -= m2 * sigma;
      }
    }
  }
}

bool repulsion_applies(const Graph& g, std::size_t a, std::size_t b) {
  for (const Neighbor& na : g.adjacency[a]) {
    if (na.atom == b) return false;
    for (const Neighbor& nn : g.adjacency[na.atom])
      if (nn.atom == b) return false;
  }
  return true;
}

namespace {
// Far below the 64-bit limit, so cell numbers and offsets never overflow.
constexpr double kMaxCell = 1.0e15;
}  // namespace

void build_cells(std::span<const Vec3> pos, PairScratch& scratch) {
  auto& atoms = scratch.atoms;
  auto& cells = scratch.cells;
  auto& where = scratch.where;
  atoms.clear();
  cells.clear();
  where.clear();
  auto finite = [](const Vec3& p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
  };
  Vec3 lo{0.0, 0.0, 0.0}, hi{0.0, 0.0, 0.0};
  std::size_t binned = 0;  // atoms with finite positions
  for (const Vec3& p : pos) {
    if (!finite(p)) continue;
    if (binned++ == 0) lo = hi = p;
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  }
  if (binned == 0) {
    cells.push_back(0);
    scratch.dense = false;
    return;
  }
  // An atom with a non-finite coordinate is closer than the range to nobody, so it gets no cell.
  // A cell number too large for the integers is clamped, which can only add candidates.
  auto cell_of = [](double x, double origin) {
    double q = std::floor((x - origin) / kRepulsionRange);
    if (!(q > 0.0)) return std::int64_t{0};
    return static_cast<std::int64_t>(std::min(q, kMaxCell));
  };

  // Grid extent per axis: ceil(range / edge) + 1 cells.
  auto extent = [](double range) {
    double q = std::ceil(range / kRepulsionRange) + 1.0;
    return q < kMaxCell ? static_cast<std::int64_t>(q) : static_cast<std::int64_t>(kMaxCell);
  };
  const std::int64_t nx = extent(hi[0] - lo[0]), ny = extent(hi[1] - lo[1]), nz = extent(hi[2] - lo[2]);
  const double total = static_cast<double>(nx) * static_cast<double>(ny) * static_cast<double>(nz);
  const double dense_limit = 32.0 * static_cast<double>(binned) + 4096.0;
  scratch.dense = total <= dense_limit && binned < PairScratch::kSlotNone;

  if (scratch.dense) {
    // Counting sort by cell number; atoms stay in index order within a cell.
    scratch.nx = nx;
    scratch.ny = ny;
    scratch.nz = nz;
    auto& slot = scratch.slot;
    auto& fill = scratch.fill;
    auto& number = scratch.number;
    slot.assign(static_cast<std::size_t>(total), 0);
    number.resize(pos.size());
    for (std::size_t i = 0; i < pos.size(); ++i) {
      const Vec3& p = pos[i];
      if (!finite(p)) {
        number[i] = PairScratch::kNone;
        continue;
      }
      const std::int64_t ix = cell_of(p[0], lo[0]), iy = cell_of(p[1], lo[1]), iz = cell_of(p[2], lo[2]);
      number[i] = static_cast<std::size_t>((ix * ny + iy) * nz + iz);
      ++slot[number[i]];
    }
    fill.clear();
    std::size_t start = 0;
    const std::size_t plane = static_cast<std::size_t>(ny * nz), row = static_cast<std::size_t>(nz);
    for (std::size_t k = 0; k < slot.size(); ++k) {
      std::uint32_t& s = slot[k];
      if (s == 0) {
        s = PairScratch::kSlotNone;
        continue;
      }
      std::size_t count = s;
      s = static_cast<std::uint32_t>(cells.size());
      cells.push_back(start);
      fill.push_back(start);
      where.push_back({static_cast<std::int64_t>(k / plane), static_cast<std::int64_t>(k % plane / row),
                       static_cast<std::int64_t>(k % row)});
      start += count;
    }
    cells.push_back(start);
    atoms.resize(binned);
    for (std::size_t i = 0; i < pos.size(); ++i)
      if (number[i] != PairScratch::kNone) atoms[fill[slot[number[i]]]++] = i;
    return;
  }

  auto& sorted = scratch.sorted;
  sorted.clear();
  for (std::size_t i = 0; i < pos.size(); ++i) {
    const Vec3& p = pos[i];
    if (finite(p)) sorted.push_back({cell_of(p[0], lo[0]), cell_of(p[1], lo[1]), cell_of(p[2], lo[2]), i});
  }
  std::sort(sorted.begin(), sorted.end(), [](const PairScratch::Entry& x, const PairScratch::Entry& y) {
    if (x.ix != y.ix) return x.ix < y.ix;
    if (x.iy != y.iy) return x.iy < y.iy;
    if (x.iz != y.iz) return x.iz < y.iz;
    return x.atom < y.atom;
  });
  atoms.reserve(sorted.size());
  for (std::size_t k = 0; k < sorted.size(); ++k) {
    const PairScratch::Entry& e = sorted[k];
    if (k == 0 || e.ix != sorted[k - 1].ix || e.iy != sorted[k - 1].iy || e.iz != sorted[k - 1].iz) {
      cells.push_back(k);
      where.push_back({e.ix, e.iy, e.iz});
    }
    atoms.push_back(e.atom);
  }
  cells.push_back(atoms.size());
}

namespace {

template <class Visit>
void for_each_repulsion_pair(const Graph& g, std::span<const Vec3> pos, PairScratch& scratch,
                             Visit&& visit) {
  auto test = [&](std::size_t a, std::size_t b) {
    Vec3 v = pos[a] - pos[b];
    double q = norm2(v);
    if (in_repulsion_window(q) && repulsion_applies(g, a, b)) visit(a, b, v, q);
  };
  if (g.size() < kGridThreshold)
    for_each_pair_all(g.size(), test);
  else
    for_each_pair_grid(pos, scratch, test);
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> repulsion_pairs(const Graph& g,
                                                                 std::span<const Vec3> pos) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  PairScratch scratch;
  for_each_repulsion_pair(g, pos, scratch,
                          [&](std::size_t a, std::size_t b, const Vec3&, double) { out.emplace_back(a, b); });
  return out;
}

void apply_repulsion_constraints(const Graph& g, std::span<const Vec3> pos, std::span<Vec3> disp,
                                 PairScratch& scratch) {
  for_each_repulsion_pair(g, pos, scratch, [&](std::size_t a, std::size_t b, const Vec3& v, double q) {
    double r = std::sqrt(q);
    double s = kRepulsionRange - r;
    double f = 0.8 * (s * s);
    Vec3 d = f * v / r;
    disp[a] += d;
    disp[b] -= d;
  });
}

void apply_repulsion_constraints(const Graph& g, std::span<const Vec3> pos, std::span<Vec3> disp) {
  PairScratch scratch;
  apply_repulsion_constraints(g, pos, disp, scratch);
}

}  // namespace ostrel
