// SMILES templates and polymer index resolution.
#include "core/builder/smiles.hpp"

#include <array>
#include <cmath>  // std::round
#include <string>
#include <vector>

#include "core/builder/embed.hpp"
#include "parsers/smiles_reader.hpp"
#include "platform/base/random.hpp"
#include "platform/text/text.hpp"

namespace hlcy::smiles {
namespace {

std::string upper_first(std::string_view s) {
  std::string out(s);
  if (!out.empty()) out[0] = ascii_upper(out[0]);
  return out;
}

Atom template_atom(std::size_t id, std::string element, float formal_charge, const Vec3& position) {
  Atom a;
  a.id = id;
  a.atom_type = element;
  a.element = std::move(element);
  a.res_name = "MOL";
  a.res_id = 0;
  a.position = position;
  a.charge = 0.0;
  a.formal_charge = formal_charge;
  a.component_index = 0;
  return a;
}

double bond_order(SmilesBondKind kind, bool both_aromatic) {
  switch (kind) {
    case SmilesBondKind::Elided: return both_aromatic ? 1.5 : 1.0;
    case SmilesBondKind::Single: return 1.0;
    case SmilesBondKind::Double: return 2.0;
    case SmilesBondKind::Triple: return 3.0;
    case SmilesBondKind::Aromatic: return 1.5;
    // Quadruple and directional bonds enter the force field as single bonds.
    case SmilesBondKind::Quadruple:
    case SmilesBondKind::Up:
    case SmilesBondKind::Down: return 1.0;
  }
  return 1.0;
}

// The valence the hydrogen rule fills up to, by upper-cased element text.
double valence_of(std::string_view element, float formal_charge) {
  const std::string e = ascii_upper(element);
  if (e == "C") return 4.0;
  if (e == "N" || e == "P") return formal_charge > 0.5f ? 4.0 : 3.0;
  if (e == "O" || e == "S") return 2.0;
  if (e == "F" || e == "CL" || e == "BR" || e == "I" || e == "H") return 1.0;
  return 0.0;
}

// Hydrogen k of a parent sits along ±y, then ±z.
constexpr std::array<Vec3, 4> kHydrogenOffsets{
    {{0.0, 1.1, 0.0}, {0.0, -1.1, 0.0}, {0.0, 0.0, 1.1}, {0.0, 0.0, -1.1}}};
static_assert(std::size(kHydrogenOffsets) == 4);

bool is_hydrogen(const Atom& a) { return a.element == "H"; }

// The first bonded neighbour of `r` that is not a hydrogen, in bond-list order. Bonds naming an
// atom outside the list are passed over rather than trusted.
std::optional<std::size_t> attachment_of(const MoleculeTemplate& t, std::size_t r) {
  const std::size_t n = t.atoms.size();
  for (const auto& b : t.bonds) {
    if (b.a >= n || b.b >= n) continue;
    if (b.a == r && !is_hydrogen(t.atoms[b.b])) return b.b;
    if (b.b == r && !is_hydrogen(t.atoms[b.a])) return b.a;
  }
  return std::nullopt;
}

// The first hydrogen bonded to `atom`, in bond-list order.
std::optional<std::size_t> first_hydrogen_of(const MoleculeTemplate& t, std::size_t atom) {
  const std::size_t n = t.atoms.size();
  for (const auto& b : t.bonds) {
    if (b.a >= n || b.b >= n) continue;
    std::optional<std::size_t> other;
    if (b.a == atom) {
      other = b.b;
    } else if (b.b == atom) {
      other = b.a;
    }
    if (other && is_hydrogen(t.atoms[*other])) return other;
  }
  return std::nullopt;
}

// What a graph atom gives its template atom: the element ("R" for a star), the formal charge and
// the hydrogen count of a bracket atom (kept within ±4 and 0 … 4), and whether it is aromatic.
struct HeavyAtom {
  std::string element;
  float formal_charge = 0.0f;
  bool aromatic = false;
  std::uint32_t explicit_h = 0;
};

HeavyAtom heavy_atom(const SmilesAtom& a) {
  HeavyAtom h;
  switch (a.kind) {
    case SmilesAtomKind::Star:
      h.element = "R";
      break;
    case SmilesAtomKind::Aliphatic:
      h.element = a.symbol;
      break;
    case SmilesAtomKind::Aromatic:
      h.element = upper_first(a.symbol);
      h.aromatic = true;
      break;
    case SmilesAtomKind::Bracket:
      if (a.symbol == "*") {
        h.element = "R";
      } else if (!a.symbol.empty() && a.symbol[0] >= 'a' && a.symbol[0] <= 'z') {
        h.element = upper_first(a.symbol);
        h.aromatic = true;
      } else {
        h.element = a.symbol;
      }
      if (a.hcount && *a.hcount <= 4) h.explicit_h = *a.hcount;
      if (a.charge && *a.charge >= -4 && *a.charge <= 4) h.formal_charge = static_cast<float>(*a.charge);
      break;
  }
  return h;
}

// The implicit hydrogens of the first n_heavy atoms (the graph's), each bonded to its parent near
// one of four tetrahedral offsets: none on a star; a bracket atom's own count; else none on an
// anion; else what the valence leaves beside the bond orders.
void add_hydrogens(MoleculeTemplate& t, std::size_t n_heavy, const std::vector<std::uint32_t>& explicit_h) {
  // Bond-order sums over the graph bonds; the hydrogens added below only touch their own parent,
  // which has been visited by then.
  std::vector<double> order_sum(n_heavy, 0.0);
  for (const BondTriple& b : t.bonds) {
    order_sum[b.a] += b.order;
    order_sum[b.b] += b.order;
  }
  for (std::size_t i = 0; i < n_heavy; ++i) {
    const Atom parent = t.atoms[i];
    long n = 0;
    if (parent.element == "R") {
      n = 0;
    } else if (explicit_h[i] > 0) {
      n = explicit_h[i];
    } else if (parent.formal_charge < -0.01f) {
      n = 0;
    } else {
      n = std::lround(valence_of(parent.element, parent.formal_charge) - order_sum[i]);
    }
    for (long k = 0; k < n; ++k) {
      const Vec3& off = kHydrogenOffsets[static_cast<std::size_t>(k % 4)];
      double jx = random_uniform(-0.1, 0.1);
      double jy = random_uniform(-0.1, 0.1);
      double jz = random_uniform(-0.1, 0.1);
      Vec3 p = parent.position + off + Vec3{jx, jy, jz};
      std::size_t h = t.atoms.size();
      t.atoms.push_back(template_atom(h, "H", 0.0f, p));
      t.bonds.push_back({i, h, 1.0});
    }
  }
}

}  // namespace

Result<MoleculeTemplate> smiles_start_template(std::string_view smiles) {
  SmilesGraphBuilder builder;
  if (auto r = read_smiles(smiles, builder); !r) {
    return fail("Failed to parse SMILES '{}': {}", smiles, debug_form(r.error()));
  }
  auto graph = builder.build();
  if (!graph) return fail("Failed to build graph: {}", debug_form(graph.error()));
  const std::vector<SmilesAtom>& g = *graph;

  MoleculeTemplate t;
  t.atoms.reserve(g.size() * 2);
  std::vector<bool> aromatic(g.size(), false);
  std::vector<std::uint32_t> explicit_h(g.size(), 0);
  for (std::size_t i = 0; i < g.size(); ++i) {
    HeavyAtom heavy = heavy_atom(g[i]);
    aromatic[i] = heavy.aromatic;
    explicit_h[i] = heavy.explicit_h;
    std::string element = std::move(heavy.element);
    const float formal_charge = heavy.formal_charge;
    // y before z: the order of the draws is part of the start geometry.
    double y = random_uniform(-0.3, 0.3);
    double z = random_uniform(-0.3, 0.3);
    Vec3 start{1.5 * static_cast<double>(i), y, z};
    t.atoms.push_back(template_atom(i, std::move(element), formal_charge, start));
  }

  for (std::size_t i = 0; i < g.size(); ++i) {
    for (const SmilesBond& b : g[i].bonds) {
      if (b.target <= i) continue;
      t.bonds.push_back({i, b.target, bond_order(b.kind, aromatic[i] && aromatic[b.target])});
    }
  }

  add_hydrogens(t, g.size(), explicit_h);
  return t;
}

Result<MoleculeTemplate> parse_smiles(std::string_view smiles) {
  auto t = smiles_start_template(smiles);
  if (!t) return t;
  // Every atom is embedded, placeholders and hydrogens included; the line start comes first.
  HLCY_CHECK(embed::embed_template(*t, fmt::format("SMILES '{}'", smiles)));
  return t;
}

Result<PolymerIndices> resolve_polymer_indices(const MoleculeTemplate& tmpl,
                                               std::optional<std::size_t> head,
                                               std::optional<std::size_t> tail) {
  std::vector<std::size_t> placeholders;
  for (std::size_t i = 0; i < tmpl.atoms.size(); ++i) {
    if (tmpl.atoms[i].is_placeholder()) placeholders.push_back(i);
  }
  if (placeholders.size() >= 2 && !tmpl.bonds.empty()) {
    auto h = attachment_of(tmpl, placeholders[0]);
    auto t = attachment_of(tmpl, placeholders[1]);
    if (h && t) return PolymerIndices{*h, *t, placeholders[0], placeholders[1]};
  }

  std::vector<std::size_t> heavy;
  for (std::size_t i = 0; i < tmpl.atoms.size(); ++i) {
    const Atom& a = tmpl.atoms[i];
    if (!is_hydrogen(a) && !a.is_placeholder()) heavy.push_back(i);
  }
  if (heavy.empty()) return fail("No heavy atoms found in template");
  std::size_t head_pos = head.value_or(0);
  std::size_t tail_pos = tail.value_or(heavy.size() - 1);
  if (head_pos >= heavy.size() || tail_pos >= heavy.size()) {
    return fail("Head/Tail index out of bounds. Found {} heavy atoms.", heavy.size());
  }
  PolymerIndices r;
  r.head = heavy[head_pos];
  r.tail = heavy[tail_pos];
  r.h_leaving = first_hydrogen_of(tmpl, r.head);
  r.t_leaving = first_hydrogen_of(tmpl, r.tail);
  return r;
}

}  // namespace hlcy::smiles
