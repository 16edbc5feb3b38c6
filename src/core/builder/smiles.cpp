// SMILES templates and polymer index resolution.
#include <vector>

#include "core/builder/smiles.hpp"

namespace hlcy::smiles {
namespace {

bool is_hydrogen(const Atom& a) { return a.element == "H"; }
bool is_placeholder(const Atom& a) { return a.element == "R"; }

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

}  // namespace

Result<PolymerIndices> resolve_polymer_indices(const MoleculeTemplate& tmpl,
                                               std::optional<std::size_t> head,
                                               std::optional<std::size_t> tail) {
  std::vector<std::size_t> placeholders;
  for (std::size_t i = 0; i < tmpl.atoms.size(); ++i) {
    if (is_placeholder(tmpl.atoms[i])) placeholders.push_back(i);
  }
  if (placeholders.size() >= 2 && !tmpl.bonds.empty()) {
    auto h = attachment_of(tmpl, placeholders[0]);
    auto t = attachment_of(tmpl, placeholders[1]);
    if (h && t) return PolymerIndices{*h, *t, placeholders[0], placeholders[1]};
  }

  std::vector<std::size_t> heavy;
  for (std::size_t i = 0; i < tmpl.atoms.size(); ++i) {
    const Atom& a = tmpl.atoms[i];
    if (!is_hydrogen(a) && !is_placeholder(a)) heavy.push_back(i);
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
