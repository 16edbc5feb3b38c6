#include "core/builder/model.hpp"

#include <algorithm>  // std::min, std::max
#include <cmath>  // std::pow, std::ceil, std::sqrt, std::cos, std::sin
#include <cstdint>  // SIZE_MAX
#include <deque>
#include <limits>
#include <numbers>
#include <span>
#include <utility>

#include "core/builder/embed.hpp"
#include "core/builder/relax.hpp"
#include "platform/geometry/cell_grid.hpp"
#include "platform/text/format.hpp"
#include "platform/parallel/interrupt.hpp"
#include "platform/geometry/periodic.hpp"
#include "platform/base/memory.hpp"
#include "platform/io/out.hpp"
#include "platform/base/random.hpp"

namespace hlcy {

namespace {

constexpr double kMonomerSpacing = 1.54;    // Å: one C–C bond beyond the previous tail
constexpr double kCoincidenceLimit = 0.1;   // Å: head and tail closer than this count as one point
constexpr double kDefaultCellEdge = 20.0;   // Å, when neither a cell nor a density is given
constexpr std::size_t kProgressInterval = 2000;  // atoms between progress lines
// Atoms of different molecules closer than this after placement count as a contact: the
// relaxation pushes such atoms through each other's rings.
constexpr double kContactDistance = 1.0;  // Å
// A bond of another molecule that crosses a ring's plane this close to its centre threads the
// ring: it may keep 1 Å from every ring atom, and no relaxation pulls it out again.
constexpr double kThreadRadius = 1.2;  // Å
// An atom of another molecule this close to a ring's centre counts as a contact: the relaxation
// would push it through the ring.
constexpr double kRingClearance = 2.0;  // Å
constexpr std::size_t kMinThreadedRing = 5, kMaxThreadedRing = 8;  // ring sizes checked, atoms
// Two molecules farther apart than their radii plus this can neither touch nor thread each other.
constexpr double kPairMargin = std::max({kContactDistance, kThreadRadius, kRingClearance});
// Molecules of at most this many atoms are scanned whole for contacts, not through their grid.
constexpr std::size_t kScanWhole = 16;
// Grid cells a neighbour query may visit before the placement gives up looking (thin cells).
constexpr std::size_t kMaxImages = std::size_t{1} << 22;
constexpr std::size_t kPlacementDraws = 256;  // orientations tried per molecule at most, per pass
constexpr std::size_t kMinDraws = 8;             // ... and at least
// Atom-neighbour products a molecule's draws of one pass may cost (atoms × copies nearby × draws).
constexpr std::size_t kDrawWork = std::size_t{1} << 19;
constexpr double kMaxShift = 1.0;  // Å along each axis, where the lattice cell leaves that room

// From one monomer's head to the next one's: along the head-to-tail vector d (of length `length`),
// one C–C bond beyond the tail.
Vec3 chain_step(const Vec3& d, double length) {
  return length < kCoincidenceLimit ? Vec3{kMonomerSpacing, d[1], d[2]} : d * (1.0 + kMonomerSpacing / length);
}

Result<void> check_monomer(const MoleculeTemplate& monomer, std::size_t head, std::size_t tail) {
  const std::size_t n = monomer.atoms.size();
  if (head >= n) return fail("Head index {} is out of range for a monomer of {} atoms", head, n);
  if (tail >= n) return fail("Tail index {} is out of range for a monomer of {} atoms", tail, n);
  for (const BondTriple& b : monomer.bonds) {
    if (b.a >= n || b.b >= n) {
      return fail("Monomer bond ({}, {}) names an atom beyond the monomer's {} atoms", b.a, b.b, n);
    }
  }
  return {};
}

// Any unit vector perpendicular to the unit vector `axis`: the coordinate axis least aligned with
// it, with its component along `axis` removed.
Vec3 any_perpendicular(const Vec3& axis) {
  std::size_t k = 0;
  for (std::size_t i = 1; i < 3; ++i) {
    if (std::abs(axis[i]) < std::abs(axis[k])) k = i;
  }
  Vec3 e{0.0, 0.0, 0.0};
  e[k] = 1.0;
  Vec3 p = e - axis * dot(e, axis);
  return p / norm(p);
}

// The breadth-first path from head to tail over the bonds (neighbours in bond order), head first;
// empty when the two are not connected.
std::vector<std::size_t> backbone_path(const std::vector<std::vector<std::size_t>>& adjacency, std::size_t h,
                                       std::size_t t) {
  const std::size_t n = adjacency.size();
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> reached_from(n, kNone);
  std::vector<bool> visited(n, false);
  std::deque<std::size_t> queue{h};
  visited[h] = true;
  bool found = false;
  while (!queue.empty()) {
    std::size_t c = queue.front();
    queue.pop_front();
    if (c == t) {
      found = true;
      break;
    }
    for (std::size_t m : adjacency[c]) {
      if (!visited[m]) {
        visited[m] = true;
        reached_from[m] = c;
        queue.push_back(m);
      }
    }
  }
  std::vector<std::size_t> path;
  if (!found) return path;
  for (std::size_t c = t; c != kNone; c = c == h ? kNone : reached_from[c]) path.push_back(c);
  std::reverse(path.begin(), path.end());
  return path;
}

std::vector<std::vector<std::size_t>> adjacency_of(std::size_t n, const std::vector<BondTriple>& bonds) {
  std::vector<std::vector<std::size_t>> adjacency(n);
  for (const BondTriple& b : bonds) {
    adjacency[b.a].push_back(b.b);
    adjacency[b.b].push_back(b.a);
  }
  return adjacency;
}

// The plane a flipped monomer is mirrored in: through the head, containing the head-to-tail axis,
// perpendicular to the direction in which the side groups stick out. Returns that direction.
Vec3 mirror_normal(const MoleculeTemplate& monomer, std::size_t h, std::size_t t, const Vec3& d,
                   double length) {
  const std::size_t n = monomer.atoms.size();
  // Backbone: the breadth-first path from head to tail; just {h, t} when they are not connected.
  std::vector<bool> on_backbone(n, false);
  on_backbone[h] = true;
  on_backbone[t] = true;
  for (std::size_t c : backbone_path(adjacency_of(n, monomer.bonds), h, t)) on_backbone[c] = true;

  const Vec3& head = monomer.atoms[h].position;
  Vec3 centroid{0.0, 0.0, 0.0};
  std::size_t sides = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (on_backbone[i]) continue;
    centroid += monomer.atoms[i].position;
    ++sides;
  }
  centroid = sides == 0 ? head + Vec3{1.0, 0.0, 0.0} : centroid / static_cast<double>(sides);

  // With head and tail on one point the axis has no direction; x is the direction the chain then
  // steps along.
  Vec3 axis = length > 0.0 && std::isfinite(length) ? d / length : Vec3{1.0, 0.0, 0.0};
  Vec3 v = centroid - head;
  Vec3 p = v - axis * dot(v, axis);
  double plen = norm(p);
  // A centroid on the axis leaves the side direction undefined: any perpendicular serves.
  if (!(plen > 1e-8 * std::max(1.0, norm(v))) || !std::isfinite(plen)) return any_perpendicular(axis);
  return p / plen;
}

const std::string kHydrogen = "H";
// How far a join centre on a straight backbone is moved to bend it, Å.
constexpr double kBendNudge = 0.25;

// The atoms reached from `start` without passing `centre`; empty when the walk meets another of
// the centre's neighbours (the two lie on a ring through the centre).
std::vector<std::size_t> branch_of(const std::vector<std::vector<std::size_t>>& adjacency, std::size_t centre,
                                   std::size_t start, const std::array<std::size_t, 4>& neighbours,
                                   std::vector<char>& seen) {
  std::vector<std::size_t> branch{start};
  std::fill(seen.begin(), seen.end(), 0);
  seen[centre] = 1;
  seen[start] = 1;
  for (std::size_t k = 0; k < branch.size(); ++k) {
    for (std::size_t m : adjacency[branch[k]]) {
      if (seen[m]) continue;
      if (std::find(neighbours.begin(), neighbours.end(), m) != neighbours.end()) return {};
      seen[m] = 1;
      branch.push_back(m);
    }
  }
  return branch;
}

// A join atom whose configuration the chain keeps: at a join the neighbouring monomer's atom takes
// the place of the leaving atom, and the two side neighbours should stay on the sides of the
// backbone plane (the centre, its backbone neighbour and its new partner) they had in the monomer,
// swapped in a mirrored monomer.
struct JoinCentre {
  std::size_t atom = 0;     // in the chain
  std::size_t backbone = 0; // its neighbour on the monomer's head-to-tail path
  std::size_t partner = 0;  // the other monomer's join atom, in the leaving atom's place
  std::size_t side = 0;     // the side neighbour with the larger branch (the side group)
  std::size_t other = 0;    // the other side neighbour
  int sense = 0;            // the side of the plane `side` is wanted on (`other` on the opposite)
};

// The side of the plane through c, a and b on which p lies: +1, -1, or 0 when p or the plane
// is too close to flat to tell.
int side_of(const Vec3& c, const Vec3& a, const Vec3& b, const Vec3& p) {
  const Vec3 u = a - c, v = b - c, w = p - c;
  const double x = dot(cross(u, v), w);
  if (!(std::abs(x) > 0.1 * norm(u) * norm(v) * norm(w))) return 0;
  return x > 0.0 ? 1 : -1;
}

// A monomer's join atom as a JoinCentre in monomer indices (the leaving atom as the partner), or
// nullopt when it is no stereocentre for this purpose: not four distinct neighbours, the leaving
// atom not among them, the two side neighbours both hydrogens, or a side neighbour on a ring
// through the centre.
std::optional<JoinCentre> monomer_join(const MoleculeTemplate& monomer,
                                       const std::vector<std::vector<std::size_t>>& adjacency, std::size_t centre,
                                       std::optional<std::size_t> backbone, std::optional<std::size_t> leaving) {
  const std::vector<std::size_t>& nb = adjacency[centre];
  if (!leaving || !backbone || nb.size() != 4) return std::nullopt;
  std::array<std::size_t, 4> four{nb[0], nb[1], nb[2], nb[3]};
  std::vector<std::size_t> sides;
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (nb[i] == nb[j]) return std::nullopt;
    }
    if (nb[i] != *leaving && nb[i] != *backbone) sides.push_back(nb[i]);
  }
  if (sides.size() != 2) return std::nullopt;
  if (monomer.atoms[sides[0]].element == kHydrogen && monomer.atoms[sides[1]].element == kHydrogen) {
    return std::nullopt;
  }
  std::vector<char> seen(monomer.atoms.size(), 0);
  const std::size_t b0 = branch_of(adjacency, centre, sides[0], four, seen).size();
  const std::size_t b1 = branch_of(adjacency, centre, sides[1], four, seen).size();
  if (b0 == 0 || b1 == 0) return std::nullopt;
  JoinCentre j;
  j.atom = centre;
  j.backbone = *backbone;
  j.partner = *leaving;
  j.side = b0 >= b1 ? sides[0] : sides[1];
  j.other = b0 >= b1 ? sides[1] : sides[0];
  const auto& a = monomer.atoms;
  const auto& c = a[centre].position;
  // A template embedded with a flat or squashed centre still fixes the chain's tacticity: every
  // monomer copies its side, or its mirror image's.
  const double x = dot(cross(a[j.backbone].position - c, a[j.partner].position - c), a[j.side].position - c);
  j.sense = x < 0.0 ? -1 : 1;
  return j;
}

// Puts the side neighbours of the join centres back on their sides of the backbone plane: a side
// branch on the wrong side is reflected in the plane (both reflected invert the centre; one alone
// undoes a squashed centre). Returns whether the chain needs another relaxation: a branch was
// moved, or a backbone is still too straight to tell.
bool restore_join_senses(MoleculeTemplate& chain, const std::vector<JoinCentre>& centres) {
  std::vector<std::vector<std::size_t>> adjacency;
  std::vector<char> seen;
  bool unsettled = false;
  for (const JoinCentre& j : centres) {
    const auto& a = chain.atoms;
    const Vec3 c = a[j.atom].position;
    const Vec3 normal = cross(a[j.backbone].position - c, a[j.partner].position - c);
    const int s1 = side_of(c, a[j.backbone].position, a[j.partner].position, a[j.side].position);
    const int s2 = side_of(c, a[j.backbone].position, a[j.partner].position, a[j.other].position);
    // The side group on its side settles the centre; the other neighbour may still sit flat in
    // the plane.
    if (s1 == j.sense && s2 != j.sense) continue;
    unsettled = true;
    const double len = norm(normal);
    // A straight backbone (a saddle the relaxation stays on) has no plane yet: the centre moves a
    // little towards its side neighbours, which bends the backbone away from them, as at a
    // tetrahedral centre.
    if (!(len > 0.05 * norm(a[j.backbone].position - c) * norm(a[j.partner].position - c))) {
      const Vec3 towards = (a[j.side].position - c) / norm(a[j.side].position - c) +
                           (a[j.other].position - c) / norm(a[j.other].position - c);
      const double t_len = norm(towards);
      if (t_len > 1e-6 && std::isfinite(t_len)) chain.atoms[j.atom].position = c + towards * (kBendNudge / t_len);
      continue;
    }
    const Vec3 unit = normal / len;
    if (adjacency.empty()) {
      adjacency = adjacency_of(chain.atoms.size(), chain.bonds);
      seen.assign(chain.atoms.size(), 0);
    }
    const std::array<std::size_t, 4> four{j.backbone, j.partner, j.side, j.other};
    auto reflect = [&](const std::vector<std::size_t>& branch) {
      for (std::size_t atom : branch) {
        Vec3& p = chain.atoms[atom].position;
        p = p - unit * (2.0 * dot(p - c, unit));
      }
    };
    // The side group on the wrong side: both side branches reflected invert the centre.
    if (s1 != j.sense && dot(a[j.side].position - c, unit) * j.sense <= 0.0) {
      reflect(branch_of(adjacency, j.atom, j.side, four, seen));
      reflect(branch_of(adjacency, j.atom, j.other, four, seen));
    }
    // The other neighbour squashed onto the side group's side: a lone atom (a hydrogen) goes where
    // a tetrahedral centre has it, opposite its three neighbours; a larger branch is reflected.
    if (side_of(c, a[j.backbone].position, a[j.partner].position, a[j.other].position) == j.sense) {
      const std::vector<std::size_t> branch = branch_of(adjacency, j.atom, j.other, four, seen);
      if (branch.size() == 1) {
        auto dir = [&](std::size_t i) { return (a[i].position - c) / norm(a[i].position - c); };
        const Vec3 away = -(dir(j.backbone) + dir(j.partner) + dir(j.side));
        const double r = norm(a[j.other].position - c);
        if (norm(away) > 1e-6) chain.atoms[j.other].position = c + away * (r / norm(away));
      } else {
        reflect(branch);
      }
    }
  }
  return unsettled;
}

// How often a chain whose join centres were put back is relaxed again before it is returned as
// it stands.
constexpr int kSenseRounds = 8;
// How often such a chain starts again from its layout, and the jitter of that start, Å.
constexpr int kSenseStarts = 3;
constexpr double kStartJitter = 0.1;

}  // namespace

double template_mass(const MoleculeTemplate& t) {
  double m = 0.0;
  for (const Atom& a : t.atoms) m += mass_of(a.element);
  return m;
}

double cube_edge_for_density(double mass, double density) {
  return std::pow(mass / (density * kDensityFactor), 0.3333333333333333);
}

std::uint32_t lattice_side(std::size_t n_molecules) {
  if (n_molecules == 0) return 0;
  double side = std::ceil(std::pow(static_cast<double>(n_molecules), 1.0 / 3.0));
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t n = !(side > 0.0) ? 0u : side >= kMax ? std::numeric_limits<std::uint32_t>::max()
                                                      : static_cast<std::uint32_t>(side);
  // The power may round below a cube root that lies just above an integer; every molecule needs
  // its own point.
  auto cube = [](std::uint64_t s) { return s * s * s; };
  while (n < std::numeric_limits<std::uint32_t>::max() && n < 2642245u && cube(n) < n_molecules) ++n;
  return n;
}

std::vector<Vec3> lattice_points(std::size_t n_molecules, const Vec3& edges) {
  const std::uint32_t n = lattice_side(n_molecules);
  std::vector<Vec3> points;
  if (n == 0) return points;
  const double dx = edges[0] / n, dy = edges[1] / n, dz = edges[2] / n;
  points.reserve(static_cast<std::size_t>(n) * n * n);
  for (std::uint32_t i = 0; i < n; ++i) {
    for (std::uint32_t j = 0; j < n; ++j) {
      for (std::uint32_t k = 0; k < n; ++k) {
        points.push_back({(i + 0.5) * dx, (j + 0.5) * dy, (k + 0.5) * dz});
      }
    }
  }
  return points;
}

Quaternion rotation_from_uniforms(double u1, double u2, double u3) {
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  const double a = std::sqrt(1.0 - u1), b = std::sqrt(u1);
  return {a * std::cos(kTwoPi * u2), b * std::sin(kTwoPi * u3), b * std::cos(kTwoPi * u3),
          a * std::sin(kTwoPi * u2)};
}

Quaternion random_rotation() {
  // Three draws in this order.
  const double u1 = random_unit();
  const double u2 = random_unit();
  const double u3 = random_unit();
  return rotation_from_uniforms(u1, u2, u3);
}

Vec3 rotate(const Quaternion& q, const Vec3& v) {
  const Vec3 b{q.x, q.y, q.z};
  return v * (q.w * q.w - norm2(b)) + b * (2.0 * dot(b, v)) + cross(b, v) * (2.0 * q.w);
}

namespace {

// The layout of lay_out_chain; with `centres`, also the join atoms whose sense the relaxation
// must keep.
Result<MoleculeTemplate> lay_out(const MoleculeTemplate& monomer, const PolymerParams& params,
                                 std::vector<JoinCentre>* centres) {
  const std::size_t n = monomer.atoms.size();
  const std::size_t h = params.head_index.value_or(0);
  const std::size_t t = params.tail_index ? *params.tail_index : (n == 0 ? 0 : n - 1);
  HLCY_CHECK(check_monomer(monomer, h, t));

  const Vec3 head = monomer.atoms[h].position;
  const Vec3 d = monomer.atoms[t].position - head;
  const double length = norm(d);
  const Vec3 step = chain_step(d, length);

  const Tacticity tacticity = params.tacticity.value_or(Tacticity::Isotactic);
  const bool mirrors = tacticity == Tacticity::Syndiotactic || tacticity == Tacticity::Atactic;
  const Vec3 normal = mirrors ? mirror_normal(monomer, h, t, d, length) : Vec3{0.0, 0.0, 0.0};

  const std::size_t degree = params.degree;
  const std::optional<std::size_t> head_leaving = params.head_leaving_index;
  const std::optional<std::size_t> tail_leaving = params.tail_leaving_index;

  MoleculeTemplate chain;
  if (degree == 0) return chain;
  std::size_t max_atoms = 0, max_bonds = 0;
  if (__builtin_mul_overflow(degree, n, &max_atoms) ||
      __builtin_mul_overflow(degree, monomer.bonds.size() + 1, &max_bonds) || max_atoms > chain.atoms.max_size() ||
      max_bonds > chain.bonds.max_size()) {
    return fail("A chain of {} monomers of {} atoms is too large", degree, n);
  }
  chain.atoms.reserve(max_atoms);
  chain.bonds.reserve(max_bonds);

  // The join centres whose sides the relaxation must keep, from the monomer with its leaving atoms
  // in place.
  std::optional<JoinCentre> head_join, tail_join;
  if (centres && degree > 1 && h != t) {
    const auto adjacency = adjacency_of(n, monomer.bonds);
    const std::vector<std::size_t> path = backbone_path(adjacency, h, t);
    if (path.size() >= 2) {
      head_join = monomer_join(monomer, adjacency, h, path[1], head_leaving);
      tail_join = monomer_join(monomer, adjacency, t, path[path.size() - 2], tail_leaving);
    }
  }
  // A monomer's join centre in the chain: `partner` takes the leaving atom's place.
  auto join_centre = [&](const std::optional<JoinCentre>& mj, std::size_t partner,
                         const std::vector<std::optional<std::size_t>>& index, bool flipped) {
    if (!mj || !index[mj->atom] || !index[mj->backbone] || !index[mj->side] || !index[mj->other]) return;
    centres->push_back({*index[mj->atom], *index[mj->backbone], partner, *index[mj->side], *index[mj->other],
                        flipped ? -mj->sense : mj->sense});
  };

  std::vector<std::optional<std::size_t>> new_index(n), previous_index(n);
  std::optional<std::size_t> previous_tail;
  bool previous_flipped = false;
  for (std::size_t k = 0; k < degree; ++k) {
    poll_interrupt();
    bool flipped = false;
    if (tacticity == Tacticity::Syndiotactic) flipped = k % 2 == 1;
    if (tacticity == Tacticity::Atactic) flipped = random_bool();
    const Vec3 offset = step * static_cast<double>(k);
    const bool first = k == 0, last = k + 1 == degree;

    for (std::size_t i = 0; i < n; ++i) {
      new_index[i].reset();
      const bool is_head_leaving = head_leaving == i, is_tail_leaving = tail_leaving == i;
      // Leaving atoms leave where a neighbouring monomer joins.
      if (is_head_leaving && !first) continue;
      if (is_tail_leaving && !last) continue;
      const Atom& src = monomer.atoms[i];
      Atom atom = src;
      if (src.is_placeholder()) {
        // A placeholder survives only as the cap of a chain end.
        if (!((is_head_leaving && first) || (is_tail_leaving && last))) continue;
        atom.element = kHydrogen;
        atom.atom_type = kHydrogen;
      }
      Vec3 p = src.position;
      if (flipped) p = p - normal * (2.0 * dot(p - head, normal));
      atom.id = chain.atoms.size();
      atom.res_id = static_cast<std::uint32_t>(k + 1);
      atom.position = p + offset;
      new_index[i] = atom.id;
      chain.atoms.push_back(std::move(atom));
    }
    for (const BondTriple& b : monomer.bonds) {
      if (new_index[b.a] && new_index[b.b]) chain.bonds.push_back({*new_index[b.a], *new_index[b.b], b.order});
    }
    if (k > 0 && previous_tail && new_index[h]) {
      chain.bonds.push_back({*previous_tail, *new_index[h], 1.0});
      if (centres) {
        join_centre(tail_join, *new_index[h], previous_index, previous_flipped);
        join_centre(head_join, *previous_tail, new_index, flipped);
      }
    }
    previous_tail = new_index[t];
    previous_index = new_index;
    previous_flipped = flipped;
  }
  return chain;
}

// Relaxes a laid-out chain keeping its join centres' configurations. Each link bond starts on the
// monomer's head-to-tail line, straight through the join atom, so the relaxation decides which way
// the join bends, and with it the join's configuration: where the monomer's leaving atoms are not
// anti to each other, the two ends of a link pull opposite ways and a stereocentre can come out
// inverted or squashed. Such centres are put back and the chain relaxed again.
void relax_keeping_senses(MoleculeTemplate& chain, const std::vector<JoinCentre>& centres) {
  std::vector<Vec3> start;
  start.reserve(chain.atoms.size());
  for (const Atom& a : chain.atoms) start.push_back(a.position);
  bool unsettled = true;
  for (int attempt = 0; attempt < kSenseStarts && unsettled; ++attempt) {
    // A chain that kept fighting starts again from its layout with every atom jittered, so that
    // the relaxation leaves the straight backbone another way.
    if (attempt > 0) {
      for (std::size_t i = 0; i < start.size(); ++i) {
        for (std::size_t k = 0; k < 3; ++k) {
          chain.atoms[i].position[k] = start[i][k] + random_uniform(-kStartJitter, kStartJitter);
        }
      }
    }
    relax::pre_relax(chain);
    for (int round = 0; round < kSenseRounds; ++round) {
      unsettled = restore_join_senses(chain, centres);
      if (!unsettled) break;
      relax::pre_relax(chain);
    }
  }
  // Still fighting after the last relaxation: the centres are put back once more and left so.
  if (unsettled) restore_join_senses(chain, centres);
}

}  // namespace

Result<MoleculeTemplate> lay_out_chain(const MoleculeTemplate& monomer, const PolymerParams& params) {
  return lay_out(monomer, params, nullptr);
}

Result<void> tidy_template(MoleculeTemplate& t, std::string_view what) {
  return embed::embed_template(t, what);
}

std::vector<Vec3> turned_monomers(const MoleculeTemplate& chain, std::span<const Vec3> laid_out,
                                  const MoleculeTemplate& monomer, const PolymerParams& params) {
  if (laid_out.size() != chain.atoms.size())
    internal_failure("turning monomers: {} positions for {} atoms", laid_out.size(), chain.atoms.size());
  const std::size_t h = params.head_index.value_or(0);
  const std::size_t t = params.tail_index ? *params.tail_index : monomer.atoms.size() - 1;
  const Vec3 head = monomer.atoms[h].position;
  const Vec3 d = monomer.atoms[t].position - head;
  const Vec3 step = chain_step(d, norm(d));
  const Vec3 axis = norm(step) > 0.0 ? step / norm(step) : Vec3{1.0, 0.0, 0.0};
  // Each monomer its own angle: a pattern of turns that fails would fail again from any first
  // angle.
  std::vector<Vec3> positions;
  positions.reserve(laid_out.size());
  std::uint32_t current = 0;
  Quaternion turn;
  for (std::size_t i = 0; i < laid_out.size(); ++i) {
    const Atom& a = chain.atoms[i];
    if (a.res_id != current) {
      current = a.res_id;
      const double half = std::numbers::pi * random_unit();  // half of an angle in [0, 2π)
      turn = {axis[0] * std::sin(half), axis[1] * std::sin(half), axis[2] * std::sin(half), std::cos(half)};
    }
    const Vec3 pivot = head + step * (static_cast<double>(a.res_id) - 1.0);
    positions.push_back(pivot + rotate(turn, laid_out[i] - pivot));
  }
  return positions;
}

Result<MoleculeTemplate> Builder::generate_chain(const MoleculeTemplate& monomer,
                                                 const PolymerParams& params) {
  HLCY_CHECK(check_chain_memory(monomer, params));
  std::vector<JoinCentre> centres;
  auto chain = lay_out(monomer, params, &centres);
  if (!chain) return chain;
  // A broken chain starts again with its monomers turned; when that fails too, the monomer's own
  // shape is to blame, and the next start is laid out from another shape of it (embedded from
  // graph distances), with that shape's join centres. Every monomer of a chain is still a copy or
  // a mirror image of the one template, so the tacticity holds; the whole chain may come out as
  // its mirror image.
  auto positions_of = [](const MoleculeTemplate& t) {
    std::vector<Vec3> p;
    p.reserve(t.atoms.size());
    for (const Atom& a : t.atoms) p.push_back(a.position);
    return p;
  };
  std::vector<Vec3> laid_out = positions_of(*chain);
  const MoleculeTemplate* shape = &monomer;
  MoleculeTemplate other_shape;
  std::size_t restarts = 0;
  auto next_start = [&] {
    if (++restarts % 2 == 0) {
      MoleculeTemplate other = monomer;
      if (embed::embed_template(other, "the monomer", {.own_start_first = false})) {
        std::vector<JoinCentre> other_centres;
        if (auto again = lay_out(other, params, &other_centres)) {
          laid_out = positions_of(*again);
          other_shape = std::move(other);
          shape = &other_shape;
          centres = std::move(other_centres);
        }
      }
    }
    return turned_monomers(*chain, laid_out, *shape, params);
  };
  auto relax_start = [&](MoleculeTemplate& c) { relax_keeping_senses(c, centres); };
  HLCY_CHECK(embed::embed_template(*chain, fmt::format("a chain of {} monomers", params.degree),
                                   {.embed = false, .next_start = next_start, .relax = relax_start}));
  return chain;
}

namespace {

// One kind of molecule to place: the prepared template, its component and how many copies.
struct Placement {
  MoleculeTemplate molecule;
  std::string name;
  std::size_t component = 0;
  std::size_t copies = 0;
};

Result<Vec3> cell_edges(Recipe& recipe, const std::map<std::string, MoleculeTemplate>& templates) {
  SystemConfig& sys = recipe.system;
  if (sys.cell_shape) {
    const auto& cs = *sys.cell_shape;
    Vec3 edges{cs[0], cs[1], cs[2]};
    for (double e : edges) {
      // A zero, negative or non-finite edge would leave every position non-finite.
      if (!(e > 0.0) || !std::isfinite(e)) {
        return fail("Invalid cell shape [{}, {}, {}]: every edge must be a positive length",
                    format_shortest(edges[0]), format_shortest(edges[1]), format_shortest(edges[2]));
      }
    }
    // Edges so short or long that the volume or an inverse edge leaves the doubles would wrap
    // every position to NaN.
    const double volume = edges[0] * edges[1] * edges[2];
    const bool invertible = std::isfinite(1.0 / edges[0]) && std::isfinite(1.0 / edges[1]) && std::isfinite(1.0 / edges[2]);
    if (!(volume >= std::numeric_limits<double>::min()) || !std::isfinite(volume) || !invertible) {
      return fail("Invalid cell shape [{}, {}, {}]: the cell is too small or too large to place atoms in",
                  format_debug(edges[0]), format_debug(edges[1]), format_debug(edges[2]));
    }
    return edges;
  }
  if (!(sys.density > 0.0)) return Vec3{kDefaultCellEdge, kDefaultCellEdge, kDefaultCellEdge};

  double mass = 0.0;
  for (const ComponentConfig& c : recipe.components) {
    auto it = templates.find(c.name);
    if (it == templates.end()) return fail("No template for {}", c.name);
    if (c.role == ComponentRole::Polymer) {
      if (!c.polymer_params) return fail("No polymer params for {}", c.name);
      // The chain's mass does not depend on its conformation, so the unrelaxed layout weighs it.
      HLCY_TRY(const MoleculeTemplate chain, lay_out_chain(it->second, *c.polymer_params));
      mass += static_cast<double>(c.polymer_params->n_chains) * template_mass(chain);
    } else {
      mass += static_cast<double>(c.count.value_or(1)) * template_mass(it->second);
    }
  }
  // Nothing to weigh would give a cell of edge 0, whose inverse is not finite.
  if (!(mass > 0.0)) {
    return fail("Cannot size the cell from density {}: the components weigh nothing",
                format_shortest(sys.density));
  }
  const double edge = cube_edge_for_density(mass, sys.density);
  if (!(edge > 0.0) || !std::isfinite(edge)) {
    return fail("Cannot size the cell from density {}: the edge comes out as {}",
                format_shortest(sys.density), format_shortest(edge));
  }
  sys.cell_shape = {edge, edge, edge};
  return Vec3{edge, edge, edge};
}

}  // namespace

namespace {

// What a placement will hold, counted before anything is allocated for it.
struct Totals {
  std::size_t molecules = 0;
  std::size_t atoms = 0;
  std::size_t bonds = 0;
};

// The lattice point, its grid entries and the record of the copy placed on it, generously.
constexpr std::uint64_t kBytesPerSite = 160;

// The system's atoms and bonds and the lattice the molecules are placed on.
std::uint64_t placement_bytes(const Totals& n) {
  const std::uint64_t side = lattice_side(n.molecules);
  const std::uint64_t points = bytes_for(bytes_for(side, side), side);
  return bytes_plus(bytes_plus(bytes_for(n.atoms, sizeof(Atom)), bytes_for(n.bonds, sizeof(BondTriple))),
                    bytes_for(points, kBytesPerSite));
}

}  // namespace

Result<void> check_chain_memory(const MoleculeTemplate& monomer, const PolymerParams& params) {
  // Every monomer atom and bond, plus one link a monomer: a bound a few percent above the chain.
  const std::uint64_t atoms = bytes_for(params.degree, monomer.atoms.size());
  const std::uint64_t bonds = bytes_for(params.degree, monomer.bonds.size() + 1);
  const std::uint64_t bytes = bytes_plus(bytes_for(atoms, sizeof(Atom) + kPreRelaxBytesPerAtom),
                                         bytes_for(bonds, sizeof(BondTriple)));
  return check_memory(bytes, fmt::format("A chain of {} monomers of {} atoms", params.degree, monomer.atoms.size()));
}

namespace {

Result<void> check_placement_memory(const Totals& n) {
  return check_memory(placement_bytes(n), fmt::format("A system of {} atoms and {} bonds", n.atoms, n.bonds));
}

// Adds `copies` molecules of the given size; a count a vector cannot hold is refused.
Result<void> add_copies(Totals& n, std::size_t copies, std::size_t atoms_each, std::size_t bonds_each) {
  std::size_t atoms = 0, bonds = 0;
  if (__builtin_mul_overflow(copies, atoms_each, &atoms) || __builtin_mul_overflow(copies, bonds_each, &bonds) ||
      __builtin_add_overflow(n.molecules, copies, &n.molecules) || __builtin_add_overflow(n.atoms, atoms, &n.atoms) ||
      __builtin_add_overflow(n.bonds, bonds, &n.bonds) || n.atoms > std::vector<Atom>{}.max_size() ||
      n.bonds > std::vector<BondTriple>{}.max_size()) {
    return fail("The recipe asks for more atoms than a system can hold");
  }
  return {};
}

// Refuses a recipe that could never be held before any template is tidied or chain grown: the
// counts come from the stored templates, and a chain holds at least its monomers less their two
// leaving atoms (and bonds) each. Components without a template or parameters are left to the
// steps that report them.
Result<void> check_recipe_memory(const Recipe& recipe, const std::map<std::string, MoleculeTemplate>& templates) {
  Totals n;
  // Beside the placed system, every grown chain is held until placement ends, and the largest one
  // is pre-relaxed while the others are held.
  std::uint64_t chains_held = 0, largest_relax = 0;
  for (const ComponentConfig& c : recipe.components) {
    auto it = templates.find(c.name);
    if (it == templates.end()) continue;
    const std::size_t atoms = it->second.atoms.size(), bonds = it->second.bonds.size();
    Result<void> added;
    if (c.role == ComponentRole::Polymer) {
      if (!c.polymer_params) continue;
      const PolymerParams& p = *c.polymer_params;
      // The one chain all copies are made from is grown even when no copy is placed.
      const std::size_t chains = std::max<std::size_t>(p.n_chains, 1);
      std::size_t chain_atoms = 0, chain_bonds = 0;
      if (__builtin_mul_overflow(p.degree, atoms - std::min<std::size_t>(atoms, 2), &chain_atoms) ||
          __builtin_mul_overflow(p.degree, bonds - std::min<std::size_t>(bonds, 2), &chain_bonds) ||
          chain_atoms > std::vector<Atom>{}.max_size()) {
        continue;  // no chain can be that long: growing it reports so, before it allocates
      }
      added = add_copies(n, chains, chain_atoms, chain_bonds);
      chains_held = bytes_plus(chains_held, bytes_plus(bytes_for(chain_atoms, sizeof(Atom)),
                                                       bytes_for(chain_bonds, sizeof(BondTriple))));
      largest_relax = std::max(largest_relax, bytes_for(chain_atoms, kPreRelaxBytesPerAtom));
    } else {
      added = add_copies(n, c.count.value_or(1), atoms, bonds);
    }
    if (!added) return added;
  }
  const std::uint64_t bytes = bytes_plus(placement_bytes(n), bytes_plus(chains_held, largest_relax));
  return check_memory(bytes, fmt::format("A system of {} atoms and {} bonds", n.atoms, n.bonds));
}

// Tidies each component template once, however many copies of it are placed, and grows the
// polymer chains. Neither the stored templates nor the builder change.
Result<std::vector<Placement>> prepare_components(const Recipe& r,
                                                  const std::map<std::string, MoleculeTemplate>& templates) {
  std::vector<Placement> kinds;
  kinds.reserve(r.components.size());
  for (std::size_t c = 0; c < r.components.size(); ++c) {
    const ComponentConfig& comp = r.components[c];
    auto it = templates.find(comp.name);
    if (it == templates.end()) return fail("No template");
    out_write(fmt::format("Optimizing template for {}...\n", comp.name));
    out_flush();
    MoleculeTemplate copy = it->second;
    for (const BondTriple& b : copy.bonds) {
      if (b.a >= copy.atoms.size() || b.b >= copy.atoms.size()) {
        return fail("Template for {} has a bond ({}, {}) beyond its {} atoms", comp.name, b.a, b.b,
                    copy.atoms.size());
      }
    }
    HLCY_CHECK(tidy_template(copy, fmt::format("the template for {}", comp.name)));
    if (comp.role == ComponentRole::Polymer) {
      if (!comp.polymer_params) return fail("No params");
      HLCY_TRY(MoleculeTemplate chain, Builder::generate_chain(copy, *comp.polymer_params));
      assign_partial_charges(chain);
      kinds.push_back({std::move(chain), comp.name, c, comp.polymer_params->n_chains});
    } else {
      assign_partial_charges(copy);
      kinds.push_back({std::move(copy), comp.name, c, comp.count.value_or(1)});
    }
  }
  return kinds;
}

// The exact counts of the prepared molecules.
Result<Totals> count_placement(const std::vector<Placement>& kinds) {
  Totals n;
  for (const Placement& k : kinds) {
    HLCY_CHECK(add_copies(n, k.copies, k.molecule.atoms.size(), k.molecule.bonds.size()));
  }
  return n;
}

// Progress while atoms are placed: a line every kProgressInterval atoms.
struct Progress {
  std::size_t reported = 0;

  void atom_placed(std::size_t total) {
    if (total - reported < kProgressInterval) return;
    out_write(fmt::format("... {} atoms generated\n", total));
    out_flush();
    reported = total;
  }
};

// A molecule kind as the contact search sees it: its atoms about the template origin, the radius
// they reach from it, and a grid over them for the atoms of a placed copy near a point.
struct KindShape {
  std::vector<Vec3> atoms;
  double radius = 0.0;
  CellGrid grid;
  // its rings of kMinThreadedRing to kMaxThreadedRing atoms, by centre
  std::vector<Vec3> ring_centres, ring_normals;
  CellGrid ring_grid;
  // its bonds between finite atoms, by midpoint
  std::vector<std::pair<std::size_t, std::size_t>> bonds;
  double half_bond = 0.0;  // half its longest bond
  CellGrid bond_grid;
};

struct Ring {
  Vec3 centre, normal;
};

// Whether the segment p–q crosses the ring's plane within kThreadRadius of its centre.
bool threads(const Vec3& centre, const Vec3& normal, const Vec3& p, const Vec3& q) {
  const double dp = dot(p - centre, normal), dq = dot(q - centre, normal);
  if (!(dp * dq < 0.0)) return false;
  const Vec3 x = p + (q - p) * (dp / (dp - dq));
  return norm2(x - centre) < kThreadRadius * kThreadRadius;
}

// The molecule's rings of kMinThreadedRing to kMaxThreadedRing atoms, each once, by centre and
// normal (the sum of the cross products of consecutive atoms about the centre): for every bond,
// the shortest other path between its atoms closes the smallest ring
// through it.
std::vector<Ring> rings_of(const MoleculeTemplate& t) {
  const std::size_t n = t.atoms.size();
  std::vector<Ring> found_rings;
  for (const BondTriple& b : t.bonds) {
    if (b.a >= n || b.b >= n || b.a == b.b) return {};
  }
  const auto adjacency = adjacency_of(n, t.bonds);
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> from(n, kNone), depth(n, 0), touched;
  std::vector<std::vector<std::size_t>> seen_rings;
  for (const BondTriple& b : t.bonds) {
    // Breadth-first from b.a to b.b, not over the bond itself, at most kMaxThreadedRing − 1 steps.
    std::deque<std::size_t> queue{b.a};
    from[b.a] = b.a;
    touched.assign(1, b.a);
    bool found = false;
    while (!queue.empty() && !found) {
      const std::size_t c = queue.front();
      queue.pop_front();
      if (depth[c] + 1 >= kMaxThreadedRing) continue;
      for (std::size_t m : adjacency[c]) {
        if (from[m] != kNone || (c == b.a && m == b.b)) continue;
        from[m] = c;
        depth[m] = depth[c] + 1;
        touched.push_back(m);
        if (m == b.b) {
          found = true;
          break;
        }
        queue.push_back(m);
      }
    }
    if (found) {
      std::vector<std::size_t> ring;  // in ring order
      for (std::size_t c = b.b; c != b.a; c = from[c]) ring.push_back(c);
      ring.push_back(b.a);
      std::vector<std::size_t> key = ring;
      std::sort(key.begin(), key.end());
      if (ring.size() >= kMinThreadedRing && std::find(seen_rings.begin(), seen_rings.end(), key) == seen_rings.end()) {
        Ring r{{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
        for (std::size_t i : ring) r.centre += t.atoms[i].position;
        r.centre = r.centre / static_cast<double>(ring.size());
        for (std::size_t k = 0; k < ring.size(); ++k) {
          const Vec3& next = t.atoms[ring[(k + 1) % ring.size()]].position;
          r.normal += cross(t.atoms[ring[k]].position - r.centre, next - r.centre);
        }
        const double len = norm(r.normal);
        if (len > 1e-9 && std::isfinite(len) && std::isfinite(norm(r.centre))) {
          r.normal = r.normal / len;
          found_rings.push_back(r);
        }
        seen_rings.push_back(std::move(key));
      }
    }
    for (std::size_t i : touched) from[i] = kNone, depth[i] = 0;
  }
  return found_rings;
}

// The molecule about its own centre (the mean of its finite atom positions): copies turn about it
// and it sits on the lattice point, so a template far from its coordinate origin does not land on
// a neighbour's point.
KindShape kind_shape(const MoleculeTemplate& t) {
  KindShape k;
  Vec3 centre{0.0, 0.0, 0.0};
  std::size_t finite = 0;
  for (const Atom& a : t.atoms) {
    if (!std::isfinite(norm(a.position))) continue;
    centre += a.position;
    ++finite;
  }
  if (finite > 0) centre = centre / static_cast<double>(finite);
  k.atoms.reserve(t.atoms.size());
  for (const Atom& a : t.atoms) {
    k.atoms.push_back(a.position - centre);
    if (std::isfinite(norm(k.atoms.back()))) k.radius = std::max(k.radius, norm(k.atoms.back()));
  }
  k.grid = CellGrid::build(k.atoms, std::nullopt, kContactDistance);
  for (const Ring& r : rings_of(t)) {
    k.ring_centres.push_back(r.centre - centre);
    k.ring_normals.push_back(r.normal);
  }
  k.ring_grid = CellGrid::build(k.ring_centres, std::nullopt, kThreadRadius);
  std::vector<Vec3> midpoints;
  for (const BondTriple& b : t.bonds) {
    if (b.a >= k.atoms.size() || b.b >= k.atoms.size()) continue;
    const Vec3 mid = (k.atoms[b.a] + k.atoms[b.b]) * 0.5;
    const double half = 0.5 * norm(k.atoms[b.a] - k.atoms[b.b]);
    if (!std::isfinite(half) || !std::isfinite(norm(mid))) continue;
    k.bonds.push_back({b.a, b.b});
    midpoints.push_back(mid);
    k.half_bond = std::max(k.half_bond, half);
  }
  k.bond_grid = CellGrid::build(midpoints, std::nullopt, kThreadRadius);
  return k;
}

// A placed copy: its kind, its turn and where its centre sits (lattice point + shift).
struct PlacedCopy {
  std::size_t kind = 0;
  Quaternion turn;
  Vec3 shift{0.0, 0.0, 0.0};
};

// A placed copy near the molecule being placed: its site's image (a lattice point plus whole cell
// vectors) and its copy.
struct NearCopy {
  Vec3 origin{0.0, 0.0, 0.0};  // the copy's centre, this image
  std::size_t copy = 0;
};

// The contacts of one draw with the copies already placed: how many of its bonds thread a placed
// ring or placed bonds thread its rings, how many contacts there are in all (atoms closer than
// kContactDistance, atoms closer than kRingClearance to a ring centre, and the threadings), and how
// deep (the sum of the limit − r, plus kThreadRadius per threading). Fewer threadings are better,
// then fewer contacts, then shallower.
struct Contacts {
  std::size_t rings = 0;
  std::size_t count = 0;
  double depth = 0.0;
  bool better_than(const Contacts& o) const {
    if (rings != o.rings) return rings < o.rings;
    return count != o.count ? count < o.count : depth < o.depth;
  }
};

Quaternion inverse(const Quaternion& q) { return {-q.x, -q.y, -q.z, q.w}; }

// Every copy centred on its own shuffled lattice point, wrapped into the cell diag(edges). Each
// copy takes the first of up to kPlacementDraws random orientations about its centre (with, where
// its lattice cell leaves room, a random shift inside it) that keeps its atoms kContactDistance
// from the atoms already placed and kRingClearance from their ring centres (theirs from its ring
// centres), and threads none of their rings with its bonds nor its rings with theirs, else the
// draw with the fewest threadings and then the fewest and shallowest contacts.
System place_molecules(const std::vector<Placement>& kinds, const Totals& n, const Vec3& edges) {
  std::vector<Vec3> points = lattice_points(n.molecules, edges);
  if (points.size() >= 2) shuffle(std::span<Vec3>(points));

  System built = System::new_system({{{edges[0], 0.0, 0.0}, {0.0, edges[1], 0.0}, {0.0, 0.0, edges[2]}}});
  built.atoms.reserve(n.atoms);
  built.bonds.reserve(n.bonds);

  out_write("Starting molecule placement...\n");
  out_flush();

  std::vector<KindShape> shapes;
  shapes.reserve(kinds.size());
  double widest = 0.0;
  for (const Placement& kind : kinds) {
    shapes.push_back(kind_shape(kind.molecule));
    if (kind.copies > 0) widest = std::max(widest, shapes.back().radius);
  }
  const std::uint32_t side = lattice_side(n.molecules);
  Vec3 spacing{0.0, 0.0, 0.0};
  if (side > 0) spacing = edges / static_cast<double>(side);
  // The lattice points (the first n.molecules take the copies in order), for the copies placed near
  // a point.
  std::optional<CellGrid> sites;
  if (!points.empty()) {
    const double bin = std::max({spacing[0], spacing[1], spacing[2], kContactDistance});
    sites = CellGrid::build(points, PeriodicCell::from_matrix(built.cell), bin);
  }
  // A shift keeps the copy's atoms inside its lattice cell; the widest shift any copy may have.
  auto room_of = [&](double radius) {
    Vec3 r;
    for (std::size_t k = 0; k < 3; ++k) r[k] = std::clamp(0.5 * spacing[k] - radius, 0.0, kMaxShift);
    return r;
  };
  // The largest shift of a copy placed so far (one in contact may have moved anywhere in its cell).
  double widest_shift = 0.0;

  // The larger molecules choose first, among fewer neighbours: a small molecule finds room
  // around a chain far more easily than a chain among small molecules. Each copy keeps its
  // lattice point and its place in the system.
  std::vector<std::size_t> kind_of(n.molecules), first_of(kinds.size());
  for (std::size_t ki = 0, m = 0; ki < kinds.size(); ++ki) {
    first_of[ki] = m;
    for (std::size_t copy = 0; copy < kinds[ki].copies; ++copy) kind_of[m++] = ki;
  }
  std::vector<std::size_t> order(kinds.size());
  for (std::size_t ki = 0; ki < kinds.size(); ++ki) order[ki] = ki;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return kinds[x].molecule.atoms.size() > kinds[y].molecule.atoms.size();
  });

  std::vector<PlacedCopy> placed(n.molecules);
  std::vector<char> is_placed(n.molecules, 0);
  std::vector<NearCopy> near;
  std::vector<Vec3> draw_atoms, draw_rings;
  // Places copy m of kind ki among the copies placed so far; an incumbent placement, when given,
  // is judged first. Returns the contacts of the placement chosen.
  auto place_copy = [&](std::size_t ki, std::size_t m, const PlacedCopy* incumbent) {
    poll_interrupt();
    const KindShape& shape = shapes[ki];
    const Vec3 room = room_of(shape.radius);
    const bool shifts = room[0] > 0.0 || room[1] > 0.0 || room[2] > 0.0;
    const Vec3& g = points[m];
    // The copies already placed whose atoms may come within reach of this one's when it is
    // shifted up to `shift` from its point.
    auto gather_near = [&](double shift) {
      near.clear();
      if (shape.atoms.empty()) return;
      const double own_reach = shape.radius + shift;
      const double reach = own_reach + widest + widest_shift + kPairMargin;
      auto at = sites->locate(g);
      if (!at) return;
      auto visit = [&](std::size_t slot, const Vec3& d, double) {
        const std::size_t j = sites->atoms[slot];
        if (j >= n.molecules || !is_placed[j]) return;
        const PlacedCopy& pj = placed[j];
        if (norm(d + pj.shift) < own_reach + shapes[pj.kind].radius + kPairMargin) {
          near.push_back({g + d + pj.shift, j});
        }
      };
      const bool all = sites->for_each_near(*at, reach * reach, kMaxImages, visit);
      // Far more images than grid cells: the copy is placed without a look at its neighbours.
      if (!all) near.clear();
    };
    gather_near(norm(room));

    Contacts best;
    PlacedCopy choice;
    choice.kind = ki;
    // Draws for a large molecule among many neighbours are fewer, so that a dense melt of long
    // chains stays quick to place.
    auto draws_for = [&] {
      const std::size_t work = std::max<std::size_t>(1, shape.atoms.size() * std::max<std::size_t>(1, near.size()));
      return std::clamp<std::size_t>(kDrawWork / work, kMinDraws, kPlacementDraws);
    };
    std::size_t turns = draws_for(), end = 2 * turns;
    for (std::size_t draw = 0; draw < end; ++draw) {
      // A copy in contact whichever way it turns (a ring of a chain sits on its point, say)
      // tries again shifted anywhere in its lattice cell.
      const bool rescue = draw >= turns;
      if (draw == turns) {
        gather_near(norm(spacing * 0.5));
        end = turns + draws_for();
      }
      PlacedCopy trial;
      trial.kind = ki;
      if (draw == 0 && incumbent) {
        trial = *incumbent;
      } else {
        trial.turn = random_rotation();
        if (rescue) {
          for (std::size_t k = 0; k < 3; ++k) trial.shift[k] = 0.5 * spacing[k] * (2.0 * random_unit() - 1.0);
        } else if (shifts) {
          for (std::size_t k = 0; k < 3; ++k) trial.shift[k] = room[k] * (2.0 * random_unit() - 1.0);
        }
      }
      const Vec3 centre = g + trial.shift;
      draw_atoms.clear();
      for (const Vec3& p : shape.atoms) draw_atoms.push_back(rotate(trial.turn, p) + centre);
      draw_rings.clear();
      for (const Vec3& p : shape.ring_centres) draw_rings.push_back(rotate(trial.turn, p) + centre);
      Contacts found;
      for (const NearCopy& nc : near) {
        const PlacedCopy& pj = placed[nc.copy];
        const KindShape& other = shapes[pj.kind];
        const double apart = shape.radius + other.radius + kPairMargin;
        if (norm2(nc.origin - centre) >= apart * apart) continue;
        const Quaternion back = inverse(pj.turn);
        // This draw's atoms within kContactDistance of the placed copy's, in its frame.
        const double reach2 = (other.radius + kContactDistance) * (other.radius + kContactDistance);
        auto contact = [&](double r2) {
          if (!(r2 < kContactDistance * kContactDistance)) return;
          ++found.count;
          found.depth += kContactDistance - std::sqrt(r2);
        };
        for (const Vec3& x : draw_atoms) {
          if (norm2(x - nc.origin) >= reach2) continue;
          const Vec3 y = rotate(back, x - nc.origin);
          // A small molecule is quicker to scan whole than through its grid.
          if (other.atoms.size() <= kScanWhole) {
            for (const Vec3& a : other.atoms) contact(norm2(a - y));
            continue;
          }
          auto loc = other.grid.locate(y);
          if (!loc) continue;
          other.grid.for_each_near(*loc, kContactDistance * kContactDistance, kMaxImages,
                                   [&](std::size_t, const Vec3&, double r2) { contact(r2); });
        }
        // This draw's atoms near the faces of the placed copy's rings, and its ring centres near
        // the placed copy's atoms: a relaxation pushes such atoms through the ring.
        auto near_faces = [&](const std::vector<Vec3>& mine, const CellGrid& grid) {
          if (grid.atoms.empty()) return;
          const double reach_faces = (other.radius + kRingClearance) * (other.radius + kRingClearance);
          for (const Vec3& x : mine) {
            if (norm2(x - nc.origin) >= reach_faces) continue;
            auto loc = grid.locate(rotate(back, x - nc.origin));
            if (!loc) continue;
            constexpr double kClear2 = kRingClearance * kRingClearance;
            grid.for_each_near(*loc, kClear2, kMaxImages, [&](std::size_t, const Vec3&, double r2) {
              if (!(r2 < kClear2)) return;
              ++found.count;
              found.depth += kRingClearance - std::sqrt(r2);
            });
          }
        };
        near_faces(draw_atoms, other.ring_grid);
        near_faces(draw_rings, other.grid);
        auto thread = [&] {
          ++found.rings;
          ++found.count;
          found.depth += kThreadRadius;
        };
        // This draw's bonds through the placed copy's rings.
        if (!other.ring_centres.empty()) {
          const double rc = kThreadRadius + shape.half_bond;
          for (const auto& [ia, ib] : shape.bonds) {
            const Vec3 ya = rotate(back, draw_atoms[ia] - nc.origin), yb = rotate(back, draw_atoms[ib] - nc.origin);
            auto loc = other.ring_grid.locate((ya + yb) * 0.5);
            if (!loc) continue;
            other.ring_grid.for_each_near(*loc, rc * rc, kMaxImages, [&](std::size_t slot, const Vec3&, double) {
              const std::size_t r = other.ring_grid.atoms[slot];
              if (threads(other.ring_centres[r], other.ring_normals[r], ya, yb)) thread();
            });
          }
        }
        // The placed copy's bonds through this draw's rings.
        if (!shape.ring_centres.empty() && !other.bonds.empty()) {
          const double rc = kThreadRadius + other.half_bond;
          for (std::size_t r = 0; r < shape.ring_centres.size(); ++r) {
            const Vec3 yc = rotate(back, draw_rings[r] - nc.origin);
            const Vec3 yn = rotate(back, rotate(trial.turn, shape.ring_normals[r]));
            auto loc = other.bond_grid.locate(yc);
            if (!loc) continue;
            other.bond_grid.for_each_near(*loc, rc * rc, kMaxImages, [&](std::size_t slot, const Vec3&, double) {
              const auto& [ia, ib] = other.bonds[other.bond_grid.atoms[slot]];
              if (threads(yc, yn, other.atoms[ia], other.atoms[ib])) thread();
            });
          }
        }
        if (draw > 0 && best.better_than(found)) break;  // this draw can no longer win
      }
      if (draw == 0 || found.better_than(best)) {
        best = found;
        choice = trial;
      }
      if (best.count == 0) break;
    }
    placed[m] = choice;
    is_placed[m] = 1;
    widest_shift = std::max(widest_shift, norm(choice.shift));
    return best;
  };
  std::vector<std::size_t> in_contact(kinds.size(), 0);
  for (std::size_t ki : order) {
    for (std::size_t m = first_of[ki]; m < first_of[ki] + kinds[ki].copies; ++m) {
      in_contact[ki] += place_copy(ki, m, nullptr).count > 0;
    }
  }
  // The copies placed early saw none of the later ones: where a kind was left in contact, each of
  // its copies, in the same order, is judged again among all the others and keeps the better.
  for (std::size_t ki : order) {
    if (in_contact[ki] == 0) continue;
    for (std::size_t m = first_of[ki]; m < first_of[ki] + kinds[ki].copies; ++m) {
      const PlacedCopy incumbent = placed[m];
      is_placed[m] = 0;
      place_copy(ki, m, &incumbent);
    }
  }

  Progress progress;
  std::size_t t = 0;
  for (std::size_t m = 0; m < n.molecules; ++m) {
    const Placement& kind = kinds[kind_of[m]];
    const KindShape& shape = shapes[kind_of[m]];
    const PlacedCopy& pc = placed[m];
    const Vec3 at = points[m] + pc.shift;
    const std::size_t base = t;
    for (std::size_t i = 0; i < kind.molecule.atoms.size(); ++i) {
      const Atom& src = kind.molecule.atoms[i];
      // The position the draw was judged at, into the cell exactly as System::wrap does it.
      const Vec3 wrapped = wrap_into(rotate(pc.turn, shape.atoms[i]) + at, built.cell, built.inv_cell);
      Atom atom;
      atom.id = t;
      atom.element = src.element;
      atom.atom_type = src.atom_type;
      atom.charge = src.charge;
      atom.formal_charge = src.formal_charge;
      atom.res_name = kind.name;
      atom.res_id = static_cast<std::uint32_t>(m + 1);
      atom.position = wrapped;
      atom.component_index = kind.component;
      built.atoms.push_back(std::move(atom));
      progress.atom_placed(++t);
    }
    for (const BondTriple& b : kind.molecule.bonds) built.bonds.push_back({b.a + base, b.b + base, b.order});
  }
  out_write(fmt::format("Finished placement (Total {} atoms).\n", t));
  out_flush();
  return built;
}

}  // namespace

Result<void> Builder::build() {
  if (!recipe) return fail("No recipe");
  HLCY_CHECK(check_recipe_memory(*recipe, templates));
  HLCY_TRY(const Vec3 edges, cell_edges(*recipe, templates));
  HLCY_TRY(const std::vector<Placement> kinds, prepare_components(*recipe, templates));
  HLCY_TRY(const Totals totals, count_placement(kinds));
  HLCY_CHECK(check_placement_memory(totals));
  system = place_molecules(kinds, totals, edges);
  return {};
}

}  // namespace hlcy
