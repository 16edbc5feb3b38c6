#include "ostrel/src/start.hpp"

#include <algorithm>
#include <array>
#include <cmath>  // std::sqrt, std::abs
#include <deque>
#include <limits>

#include "ostrel/src/forcefield.hpp"
#include "platform/base/random.hpp"

namespace ostrel {
namespace {

constexpr std::size_t kUnreached = std::numeric_limits<std::size_t>::max();
constexpr double kZigzagSpan = 0.816;

Vec3 random_direction() {
  // Rejection from the cube keeps the direction uniform.
  for (;;) {
    Vec3 v{hlcy::random_uniform(-1.0, 1.0), hlcy::random_uniform(-1.0, 1.0), hlcy::random_uniform(-1.0, 1.0)};
    double q = norm2(v);
    if (q > 1e-4 && q <= 1.0) return v / std::sqrt(q);
  }
}

// Breadth-first distances (in bonds) from `from` over the atoms with `in_core` set.
void distances_from(const Graph& g, const std::vector<bool>& in_core, std::size_t from, std::vector<std::size_t>& dist,
                    std::deque<std::size_t>& queue) {
  std::fill(dist.begin(), dist.end(), kUnreached);
  dist[from] = 0;
  queue.assign(1, from);
  while (!queue.empty()) {
    std::size_t c = queue.front();
    queue.pop_front();
    for (const Neighbor& nb : g.adjacency[c]) {
      if (!in_core[nb.atom] || dist[nb.atom] != kUnreached) continue;
      dist[nb.atom] = dist[c] + 1;
      queue.push_back(nb.atom);
    }
  }
}

// The three leading eigenvectors of the symmetric k × k matrix m (row-major) by orthogonal
// iteration, with their eigenvalues. A small matrix and a start of random vectors: a degenerate
// pair (a cube's three axes) comes out as any basis of its plane, which serves a layout as well.
void leading_eigenvectors(const std::vector<double>& m, std::size_t k, std::array<std::vector<double>, 3>& vecs,
                          std::array<double, 3>& values) {
  for (auto& v : vecs) {
    v.resize(k);
    for (double& x : v) x = hlcy::random_uniform(-1.0, 1.0);
  }
  std::vector<double> y(k);
  auto orthonormalise = [&](std::size_t l) {
    for (std::size_t p = 0; p < l; ++p) {
      double d = 0.0;
      for (std::size_t i = 0; i < k; ++i) d += vecs[l][i] * vecs[p][i];
      for (std::size_t i = 0; i < k; ++i) vecs[l][i] -= d * vecs[p][i];
    }
    double q = 0.0;
    for (double x : vecs[l]) q += x * x;
    if (q > 1e-300) {
      const double s = 1.0 / std::sqrt(q);
      for (double& x : vecs[l]) x *= s;
    } else {
      std::fill(vecs[l].begin(), vecs[l].end(), 0.0);
    }
  };
  for (std::size_t l = 0; l < 3; ++l) orthonormalise(l);
  for (int iteration = 0; iteration < 200; ++iteration) {
    for (std::size_t l = 0; l < 3; ++l) {
      for (std::size_t i = 0; i < k; ++i) {
        double s = 0.0;
        for (std::size_t j = 0; j < k; ++j) s += m[i * k + j] * vecs[l][j];
        y[i] = s;
      }
      vecs[l] = y;
      orthonormalise(l);
    }
  }
  for (std::size_t l = 0; l < 3; ++l) {
    double s = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
      double r = 0.0;
      for (std::size_t j = 0; j < k; ++j) r += m[i * k + j] * vecs[l][j];
      s += vecs[l][i] * r;
    }
    values[l] = s;
  }
}

// Lays out one connected fragment (its core atoms `members`) into `pos`, centred on the origin.
void lay_out_fragment(const Graph& g, const std::vector<bool>& in_core, const std::vector<std::size_t>& members,
                      std::vector<Vec3>& pos) {
  const std::size_t m = members.size();
  if (m == 1) {
    pos[members[0]] = {0.0, 0.0, 0.0};
    return;
  }
  std::vector<std::size_t> local(g.size(), kUnreached);
  for (std::size_t i = 0; i < m; ++i) local[members[i]] = i;

  // Pivots farthest first from a random atom: they spread over the fragment, so far parts of a
  // large molecule are placed by pivots near them.
  const std::size_t k = std::min(m, kMaxPivots);
  std::vector<double> c(m * k);  // squared graph distances, atom-major, later double-centred
  std::vector<std::size_t> dist(g.size()), nearest(m, kUnreached);
  std::deque<std::size_t> queue;
  std::size_t pivot = members[static_cast<std::size_t>(hlcy::random_int(0, m - 1))];
  for (std::size_t p = 0; p < k; ++p) {
    distances_from(g, in_core, pivot, dist, queue);
    std::size_t far = 0;
    for (std::size_t i = 0; i < m; ++i) {
      const double d = static_cast<double>(dist[members[i]]);
      c[i * k + p] = d * d;
      nearest[i] = std::min(nearest[i], dist[members[i]]);
      if (nearest[i] > nearest[far]) far = i;
    }
    pivot = members[far];
  }

  std::vector<double> row(m, 0.0), col(k, 0.0);
  double all = 0.0;
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t p = 0; p < k; ++p) {
      row[i] += c[i * k + p];
      col[p] += c[i * k + p];
    }
  for (double& r : row) all += r;
  for (double& r : row) r /= static_cast<double>(k);
  for (double& r : col) r /= static_cast<double>(m);
  all /= static_cast<double>(m * k);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t p = 0; p < k; ++p) c[i * k + p] = -0.5 * (c[i * k + p] - row[i] - col[p] + all);

  std::vector<double> ctc(k * k, 0.0);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t p = 0; p < k; ++p) {
      const double a = c[i * k + p];
      if (a == 0.0) continue;
      for (std::size_t q = 0; q < k; ++q) ctc[p * k + q] += a * c[i * k + q];
    }
  std::array<std::vector<double>, 3> vecs;
  std::array<double, 3> values{};
  leading_eigenvectors(ctc, k, vecs, values);

  // Coordinate l is C·v_l / √σ_l with σ_l² the eigenvalue of CᵀC: with every atom a pivot that is
  // the classical-scaling √λ_l·u_l. Axes without spread (a chain has one) stay flat; a random
  // mirror keeps the starts free of any handedness.
  for (std::size_t l = 0; l < 3; ++l) {
    const double sigma = std::sqrt(std::max(values[l], 0.0));
    const double scale = sigma > 1e-9 ? (hlcy::random_bool() ? 1.0 : -1.0) / std::sqrt(sigma) : 0.0;
    for (std::size_t i = 0; i < m; ++i) {
      double s = 0.0;
      for (std::size_t p = 0; p < k; ++p) s += c[i * k + p] * vecs[l][p];
      pos[members[i]][l] = s * scale;
    }
  }

  // Scaled so that the fragment's bonds come out, on average, as long as a zigzag of tetrahedral
  // angles spans per bond (sin(109.47°/2) of the bond length). A chain or large ring laid out by
  // graph distances is straight or round where the molecule zigzags: at full bond length the
  // angles pull against the bonds and the ring stays stretched; bonds a little short just grow.
  double want = 0.0, have = 0.0;
  for (const Bond& b : g.bonds) {
    if (b.a >= g.size() || b.b >= g.size() || local[b.a] == kUnreached || local[b.b] == kUnreached) continue;
    want += bond_target_length(g.atomic_numbers[b.a], g.atomic_numbers[b.b], b.order);
    have += norm(pos[b.a] - pos[b.b]);
  }
  const double s = have > 1e-9 ? kZigzagSpan * want / have : 1.0;
  Vec3 centre{0.0, 0.0, 0.0};
  for (std::size_t i : members) {
    pos[i] = pos[i] * s + Vec3{hlcy::random_uniform(-kStartNoise, kStartNoise),
                               hlcy::random_uniform(-kStartNoise, kStartNoise),
                               hlcy::random_uniform(-kStartNoise, kStartNoise)};
    centre += pos[i];
  }
  centre = centre / static_cast<double>(m);
  for (std::size_t i : members) pos[i] -= centre;
}

}  // namespace

std::vector<Vec3> graph_distance_start(std::span<const std::uint32_t> atomic_numbers, std::span<const Bond> bonds) {
  const std::size_t n = atomic_numbers.size();
  std::vector<Vec3> pos(n, Vec3{0.0, 0.0, 0.0});
  if (n == 0) return pos;
  const Graph g = build_graph(std::vector<std::uint32_t>(atomic_numbers.begin(), atomic_numbers.end()),
                              std::vector<Bond>(bonds.begin(), bonds.end()));

  // A hydrogen on one heavier atom adds nothing to the shape; it is put in afterwards.
  std::vector<std::size_t> parent(n, kUnreached);
  std::vector<bool> in_core(n, true);
  for (std::size_t i = 0; i < n; ++i) {
    const auto adj = g.adjacency[i];
    if (atomic_numbers[i] == 1 && adj.size() == 1 && atomic_numbers[adj[0].atom] != 1) {
      parent[i] = adj[0].atom;
      in_core[i] = false;
    }
  }

  std::vector<bool> seen(n, false);
  double x = 0.0;
  for (std::size_t s = 0; s < n; ++s) {
    if (!in_core[s] || seen[s]) continue;
    std::vector<std::size_t> members{s};
    seen[s] = true;
    for (std::size_t q = 0; q < members.size(); ++q)
      for (const Neighbor& nb : g.adjacency[members[q]])
        if (in_core[nb.atom] && !seen[nb.atom]) {
          seen[nb.atom] = true;
          members.push_back(nb.atom);
        }
    std::sort(members.begin(), members.end());
    lay_out_fragment(g, in_core, members, pos);
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (std::size_t i : members) {
      lo = std::min(lo, pos[i][0]);
      hi = std::max(hi, pos[i][0]);
    }
    for (std::size_t i : members) pos[i][0] += x - lo;
    x += hi - lo + kFragmentGap;
  }

  for (std::size_t i = 0; i < n; ++i) {
    if (in_core[i]) continue;
    const std::size_t p = parent[i];
    Vec3 away{0.0, 0.0, 0.0};
    for (const Neighbor& nb : g.adjacency[p])
      if (in_core[nb.atom]) away += pos[p] - pos[nb.atom];
    const double len = norm(away);
    Vec3 dir = random_direction();
    if (len > 1e-9) {
      dir = away / len + dir * 0.8;
      dir = dir / std::max(norm(dir), 1e-9);
    }
    pos[i] = pos[p] + dir * bond_target_length(atomic_numbers[i], atomic_numbers[p], 1.0f);
  }
  return pos;
}

}  // namespace ostrel
