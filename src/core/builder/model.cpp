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
#include "platform/format.hpp"
#include "platform/interrupt.hpp"
#include "platform/memory.hpp"
#include "platform/out.hpp"
#include "platform/random.hpp"

namespace hlcy {

namespace {

constexpr double kMonomerSpacing = 1.54;    // Å: one C–C bond beyond the previous tail
constexpr double kCoincidenceLimit = 0.1;   // Å: head and tail closer than this count as one point
constexpr double kDefaultCellEdge = 20.0;   // Å, when neither a cell nor a density is given
constexpr std::size_t kProgressInterval = 2000;  // atoms between progress lines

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

// The plane a flipped monomer is mirrored in: through the head, containing the head-to-tail axis,
// perpendicular to the direction in which the side groups stick out. Returns that direction.
Vec3 mirror_normal(const MoleculeTemplate& monomer, std::size_t h, std::size_t t, const Vec3& d,
                   double length) {
  const std::size_t n = monomer.atoms.size();
  std::vector<std::vector<std::size_t>> adjacency(n);
  for (const BondTriple& b : monomer.bonds) {
    adjacency[b.a].push_back(b.b);
    adjacency[b.b].push_back(b.a);
  }

  // Backbone: the breadth-first path from head to tail; just {h, t} when they are not connected.
  std::vector<bool> on_backbone(n, false);
  {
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
    on_backbone[h] = true;
    on_backbone[t] = true;
    if (found) {
      for (std::size_t c = t; c != h && c != kNone; c = reached_from[c]) on_backbone[c] = true;
    }
  }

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

bool is_placeholder(const Atom& a) { return a.element == "R"; }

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

Result<MoleculeTemplate> lay_out_chain(const MoleculeTemplate& monomer, const PolymerParams& params) {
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

  std::vector<std::optional<std::size_t>> new_index(n);
  std::optional<std::size_t> previous_tail;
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
      if (is_placeholder(src)) {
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
    if (k > 0 && previous_tail && new_index[h]) chain.bonds.push_back({*previous_tail, *new_index[h], 1.0});
    previous_tail = new_index[t];
  }
  return chain;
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
  auto chain = lay_out_chain(monomer, params);
  if (!chain) return chain;
  // A broken chain starts again with its monomers turned; when that fails too, the monomer's own
  // shape is to blame, and the next start is laid out from another shape of it (embedded from
  // graph distances). Every monomer of a chain is still a copy or a mirror image of the one
  // template, so the tacticity holds; the whole chain may come out as its mirror image.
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
        if (auto again = lay_out_chain(other, params)) {
          laid_out = positions_of(*again);
          other_shape = std::move(other);
          shape = &other_shape;
        }
      }
    }
    return turned_monomers(*chain, laid_out, *shape, params);
  };
  HLCY_CHECK(embed::embed_template(*chain, fmt::format("a chain of {} monomers", params.degree),
                                   {.embed = false, .next_start = next_start}));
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

// The system's atoms and bonds and the lattice the molecules are placed on.
std::uint64_t placement_bytes(const Totals& n) {
  const std::uint64_t side = lattice_side(n.molecules);
  const std::uint64_t points = bytes_for(bytes_for(side, side), side);
  return bytes_plus(bytes_plus(bytes_for(n.atoms, sizeof(Atom)), bytes_for(n.bonds, sizeof(BondTriple))),
                    bytes_for(points, sizeof(Vec3)));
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

// Every copy on its own shuffled lattice point with a uniformly random orientation, wrapped
// into the cell diag(edges).
System place_molecules(const std::vector<Placement>& kinds, const Totals& n, const Vec3& edges) {
  std::vector<Vec3> points = lattice_points(n.molecules, edges);
  if (points.size() >= 2) shuffle(std::span<Vec3>(points));

  System built = System::new_system({{{edges[0], 0.0, 0.0}, {0.0, edges[1], 0.0}, {0.0, 0.0, edges[2]}}});
  built.atoms.reserve(n.atoms);
  built.bonds.reserve(n.bonds);

  out_write("Starting molecule placement...\n");
  out_flush();
  Progress progress;
  std::size_t t = 0, m = 0;
  for (const Placement& kind : kinds) {
    for (std::size_t copy = 0; copy < kind.copies; ++copy, ++m) {
      poll_interrupt();
      const Vec3& g = points[m];
      const Quaternion q = random_rotation();
      const std::size_t base = t;
      for (const Atom& src : kind.molecule.atoms) {
        Vec3 p = rotate(q, src.position) + g;
        // Into the cell exactly as System::wrap does it.
        const Vec3 wrapped = wrap_into(p, built.cell, built.inv_cell);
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
