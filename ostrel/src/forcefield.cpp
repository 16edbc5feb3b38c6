#include "ostrel/src/forcefield.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>

#include "platform/geometry/cell_grid.hpp"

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

// The bond term's push on bond.a (bond.b gets its negative); false when the ends coincide.
inline bool bond_proposal(const Graph& g, std::span<const Vec3> pos, const Bond& bond, Vec3& d) {
  Vec3 v = pos[bond.a] - pos[bond.b];
  double r = norm(v);
  double r0 = bond_target_length(g.atomic_numbers[bond.a], g.atomic_numbers[bond.b], bond.order);
  if (!(r > 0.001)) return false;
  double delta = (r0 - r) * 1.2;
  d = v * delta / r;
  return true;
}

// The angle term of the pair (nj, nk) at a centre of ideal-angle cosine c with arms r1, r2 (read
// only when the pair is not degenerate): its push on nj (nk gets its negative).
template <class Arm1, class Arm2>
inline bool angle_proposal(std::span<const Vec3> pos, std::size_t nj, std::size_t nk, double c, Arm1&& arm1,
                           Arm2&& arm2, Vec3& d) {
  Vec3 v = pos[nj] - pos[nk];
  double w = norm(v);
  if (!(w > 0.001)) return false;
  double r1 = arm1();
  double r2 = arm2();
  double t = std::sqrt(std::max(r1 * r1 + r2 * r2 - 2.0 * r1 * r2 * c, 0.0));
  double delta = (t - w) * 0.2;
  d = delta * (v / w);
  return true;
}

}  // namespace

void apply_bond_constraints(const Graph& g, std::span<const Vec3> pos, std::span<Vec3> disp) {
  const std::size_t n = g.size();
  for (const Bond& bond : g.bonds) {
    if (bond.a >= n || bond.b >= n) continue;
    Vec3 d{};
    if (bond_proposal(g, pos, bond, d)) {
      disp[bond.a] += d;
      disp[bond.b] -= d;
    }
  }
}

// Every pair (j, k), j < k, of centre i's neighbours in loop order: f(j, k, proposal or false).
// The serial pass and the pooled pushes walk the pairs here, so both do the same arithmetic.
template <class F>
void for_each_angle_pair(const Graph& g, std::span<const Vec3> pos, std::size_t i, F&& f) {
  const auto& adj = g.adjacency[i];
  if (adj.size() < 2) return;
  const double c = std::cos(vsepr::ideal_angle(g.steric_classes[i]));
  // Arm lengths once per neighbour rather than once per pair (for the usual small centres).
  std::array<double, 16> arms;
  const bool cached = adj.size() <= arms.size();
  if (cached)
    for (std::size_t j = 0; j < adj.size(); ++j) arms[j] = norm(pos[adj[j].atom] - pos[i]);
  auto arm = [&](std::size_t j) { return cached ? arms[j] : norm(pos[adj[j].atom] - pos[i]); };
  for (std::size_t j = 0; j < adj.size(); ++j) {
    for (std::size_t k = j + 1; k < adj.size(); ++k) {
      Vec3 d{};
      const bool applies =
          angle_proposal(pos, adj[j].atom, adj[k].atom, c, [&] { return arm(j); }, [&] { return arm(k); }, d);
      f(j, k, applies, d);
    }
  }
}

void apply_angle_constraints(const Graph& g, std::span<const Vec3> pos, std::span<Vec3> disp) {
  for (std::size_t i = 0; i < g.size(); ++i) {
    const auto& adj = g.adjacency[i];
    for_each_angle_pair(g, pos, i, [&](std::size_t j, std::size_t k, bool applies, const Vec3& d) {
      if (!applies) return;
      disp[adj[j].atom] += d;
      disp[adj[k].atom] -= d;
    });
  }
}

Centres build_centres(const Graph& g) {
  const std::size_t n = g.size();
  Centres out;
  out.start.assign(n + 1, 0);
  out.pair_start.assign(n + 1, 0);
  std::vector<std::size_t> row;
  for (std::size_t x = 0; x < n; ++x) {
    row.clear();
    for (const Neighbor& nb : g.adjacency[x])
      if (g.adjacency[nb.atom].size() >= 2) row.push_back(nb.atom);
    std::sort(row.begin(), row.end());
    row.erase(std::unique(row.begin(), row.end()), row.end());
    out.atoms.insert(out.atoms.end(), row.begin(), row.end());
    out.start[x + 1] = out.atoms.size();
    const std::size_t m = g.adjacency[x].size();
    out.pair_start[x + 1] = out.pair_start[x] + (m >= 2 ? m * (m - 1) / 2 : 0);
  }
  out.pushes.resize(out.pair_start[n]);
  out.applies.resize(out.pair_start[n]);
  out.bond_pushes.resize(g.bonds.size());
  out.bond_applies.resize(g.bonds.size());
  return out;
}

void bond_pushes(const Graph& g, std::span<const Vec3> pos, Centres& centres, std::size_t begin, std::size_t end) {
  const std::size_t n = g.size();
  for (std::size_t k = begin; k < end; ++k) {
    const Bond& bond = g.bonds[k];
    centres.bond_applies[k] =
        bond.a < n && bond.b < n && bond_proposal(g, pos, bond, centres.bond_pushes[k]);
  }
}

void angle_pushes(const Graph& g, std::span<const Vec3> pos, Centres& centres, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    std::size_t slot = centres.pair_start[i];
    for_each_angle_pair(g, pos, i, [&](std::size_t, std::size_t, bool applies, const Vec3& d) {
      centres.applies[slot] = applies;
      centres.pushes[slot] = d;
      ++slot;
    });
  }
}

Vec3 bond_and_angle_proposals(const Graph& g, const Centres& centres, std::size_t x) {
  // The same terms as the two passes above, added in the order those passes add them to x:
  // its bonds in bond order, then its centres in index order, each centre's pairs in loop order.
  Vec3 acc{0.0, 0.0, 0.0};
  for (const Neighbor& nb : g.adjacency[x]) {
    if (!centres.bond_applies[nb.bond]) continue;
    if (g.bonds[nb.bond].a == x) acc += centres.bond_pushes[nb.bond];
    else acc -= centres.bond_pushes[nb.bond];
  }
  for (std::size_t s = centres.start[x]; s < centres.start[x + 1]; ++s) {
    const std::size_t i = centres.atoms[s];
    const auto& adj = g.adjacency[i];
    const std::size_t m = adj.size();
    const std::size_t base = centres.pair_start[i];
    // Pair (j, k), j < k, is the centre's slot j·m − j(j+1)/2 + (k − j − 1).
    auto slot = [&](std::size_t j, std::size_t k) { return base + j * m - j * (j + 1) / 2 + (k - j - 1); };
    std::size_t seen = 0, p = 0;
    for (std::size_t j = 0; j < m; ++j)
      if (adj[j].atom == x) {
        ++seen;
        p = j;
      }
    if (seen == 1) {
      // x at place p: it ends the pairs (j, p) and starts the pairs (p, k).
      for (std::size_t j = 0; j < p; ++j)
        if (centres.applies[slot(j, p)]) acc -= centres.pushes[slot(j, p)];
      for (std::size_t k = p + 1; k < m; ++k)
        if (centres.applies[slot(p, k)]) acc += centres.pushes[slot(p, k)];
      continue;
    }
    // x bonded to the centre more than once: every pair, in loop order.
    for (std::size_t j = 0; j < m; ++j)
      for (std::size_t k = j + 1; k < m; ++k) {
        if (!centres.applies[slot(j, k)]) continue;
        if (adj[j].atom == x) acc += centres.pushes[slot(j, k)];
        if (adj[k].atom == x) acc -= centres.pushes[slot(j, k)];
      }
  }
  return acc;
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

// True when no two atoms can have closed the skin since the last search: each has moved less than
// half of it. A non-finite position fails the test, so the list is searched again.
bool list_holds(const RepulsionList& list, std::span<const Vec3> pos) {
  if (list.searched_at.size() != pos.size()) return false;
  // A hair below half the skin, for the rounding of the distances.
  const double limit = 0.5 * kRepulsionSkin * (1.0 - 1e-6);
  const double limit2 = limit * limit;
  for (std::size_t i = 0; i < pos.size(); ++i)
    if (!(norm2(pos[i] - list.searched_at[i]) < limit2)) return false;
  return true;
}

void search(const Graph& g, std::span<const Vec3> pos, RepulsionList& list) {
  list.pairs.clear();
  list.searched_at.assign(pos.begin(), pos.end());
  const double reach = kRepulsionRange + kRepulsionSkin;
  // The grid leaves out atoms with a non-finite coordinate, which are near nobody.
  const hlcy::CellGrid grid = hlcy::CellGrid::build(pos, std::nullopt, reach);
  grid.for_each_pair(0, grid.num_cells(), reach * reach, [&](std::size_t a, std::size_t b, const Vec3&, double) {
    if (a > b) std::swap(a, b);
    if (repulsion_applies(g, a, b)) list.pairs.emplace_back(a, b);
  });
}

template <class Visit>
void for_each_repulsion_pair(const Graph& g, std::span<const Vec3> pos, RepulsionList& list, Visit&& visit) {
  if (g.size() < kGridThreshold) {
    for_each_pair_all(g.size(), [&](std::size_t a, std::size_t b) {
      Vec3 v = pos[a] - pos[b];
      double q = norm2(v);
      if (in_repulsion_window(q) && repulsion_applies(g, a, b)) visit(a, b, v, q);
    });
    return;
  }
  if (!list_holds(list, pos)) search(g, pos, list);
  for (const auto& [a, b] : list.pairs) {
    Vec3 v = pos[a] - pos[b];
    double q = norm2(v);
    if (in_repulsion_window(q)) visit(a, b, v, q);
  }
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> repulsion_pairs(const Graph& g, std::span<const Vec3> pos,
                                                                 RepulsionList& list) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for_each_repulsion_pair(g, pos, list,
                          [&](std::size_t a, std::size_t b, const Vec3&, double) { out.emplace_back(a, b); });
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> repulsion_pairs(const Graph& g, std::span<const Vec3> pos) {
  RepulsionList list;
  return repulsion_pairs(g, pos, list);
}

void apply_repulsion_constraints(const Graph& g, std::span<const Vec3> pos, std::span<Vec3> disp,
                                 RepulsionList& list) {
  for_each_repulsion_pair(g, pos, list, [&](std::size_t a, std::size_t b, const Vec3& v, double q) {
    double r = std::sqrt(q);
    double s = kRepulsionRange - r;
    double f = 0.8 * (s * s);
    Vec3 d = f * v / r;
    disp[a] += d;
    disp[b] -= d;
  });
}

void apply_repulsion_constraints(const Graph& g, std::span<const Vec3> pos, std::span<Vec3> disp) {
  RepulsionList list;
  apply_repulsion_constraints(g, pos, disp, list);
}

}  // namespace ostrel
