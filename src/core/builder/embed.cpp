/*
 * Turns a molecule template's atoms and bonds into the element numbers, plain bonds and positions
 * that ostrel's shape check takes, formats that check's findings as one readable sentence, and
 * runs embedding as a loop of starts. Each start sets positions (the template's own first, unless
 * options say otherwise, then positions from next_start or a graph-distance layout), optionally
 * embeds them with kEmbedding, relaxes them and checks the result. The first start that passes
 * ends the loop; if none passes, the positions are put back and an error describing the last
 * start's faults is returned.
 */
#include "core/builder/embed.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "core/builder/relax.hpp"
#include "ostrel/src/start.hpp"

namespace hlcy::embed {
namespace {

std::vector<ostrel::Bond> plain_bonds(const MoleculeTemplate& t) {
  std::vector<ostrel::Bond> bonds;
  bonds.reserve(t.bonds.size());
  // Bond orders become floats, the form ostrel's bonds carry.
  for (const BondTriple& b : t.bonds) bonds.push_back({b.a, b.b, static_cast<float>(b.order)});
  return bonds;
}

std::vector<std::uint32_t> atomic_numbers(const MoleculeTemplate& t) {
  std::vector<std::uint32_t> z;
  z.reserve(t.atoms.size());
  for (const Atom& a : t.atoms) z.push_back(a.atomic_number());
  return z;
}

// Picks the singular only for exactly one: plural(1, "start", "starts") gives "1 start", 6 gives
// "6 starts".
std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

ostrel::EmbeddingFaults check_template(const MoleculeTemplate& t) {
  std::vector<Vec3> positions;
  positions.reserve(t.atoms.size());
  for (const Atom& a : t.atoms) positions.push_back(a.position);
  return ostrel::check_embedding(atomic_numbers(t), plain_bonds(t), positions);
}

std::string describe_faults(const MoleculeTemplate& t, const ostrel::EmbeddingFaults& f) {
  std::vector<std::string> parts;
  if (f.stretched > 0 && f.worst_bond) {
    // worst_bond holds an index into t.bonds; the printed limit is kMaxBondStretch times that
    // bond's target length.
    const BondTriple& b = t.bonds[f.worst_bond->bond];
    parts.push_back(fmt::format("{} stretched, the worst {}-{} ({}-{}) {:.2f} Å long (at most {:.2f} Å)",
                                plural(f.stretched, "bond", "bonds"), b.a, b.b, t.atoms[b.a].element,
                                t.atoms[b.b].element, f.worst_bond->length,
                                ostrel::kMaxBondStretch * f.worst_bond->target));
  }
  if (f.contacts > 0 && f.closest) {
    const auto& c = *f.closest;
    parts.push_back(fmt::format("{} too close, the closest {} and {} ({}, {}) {:.2f} Å apart (at least {:.2f} Å)",
                                plural(f.contacts, "pair of atoms", "pairs of atoms"), c.a, c.b,
                                t.atoms[c.a].element, t.atoms[c.b].element, c.distance, ostrel::kMinContact));
  }
  if (f.non_finite > 0) {
    parts.push_back(fmt::format("{} without a finite position", plural(f.non_finite, "atom", "atoms")));
  }
  std::string joined;
  // Joins the found parts with "; "; a template with no faults yields an empty string.
  for (const std::string& part : parts) joined += (joined.empty() ? "" : "; ") + part;
  return joined;
}

Result<void> embed_template(MoleculeTemplate& t, std::string_view what, const Options& options) {
  const std::size_t n = t.atoms.size();
  // Every bond is checked against the atom count before any position is touched, so no later step
  // indexes past the atoms.
  for (const BondTriple& b : t.bonds)
    if (b.a >= n || b.b >= n) internal_failure("embedding: bond ({}, {}) beyond {} atoms", b.a, b.b, n);
  // An empty template passes at once, with no start, relaxation or check.
  if (n == 0) return {};

  // Only the positions change; they are kept to put back when no start passes.
  std::vector<Vec3> original;
  original.reserve(n);
  for (const Atom& a : t.atoms) original.push_back(a.position);
  std::vector<std::uint32_t> z;
  std::vector<ostrel::Bond> bonds;
  ostrel::EmbeddingFaults faults;
  // With max_starts of 0 the loop never runs and the error is returned without any check.
  for (std::size_t start = 0; start < options.max_starts; ++start) {
    if (start > 0 || !options.own_start_first) {
      std::vector<Vec3> positions;
      if (options.next_start) {
        positions = options.next_start();
      } else {
        // Element numbers and bonds are built once, at the first graph-distance start, and reused
        // by later ones.
        if (z.empty()) {
          z = atomic_numbers(t);
          bonds = plain_bonds(t);
        }
        positions = ostrel::graph_distance_start(z, bonds);
      }
      // A start must give exactly one position per atom, since positions are copied by index.
      if (positions.size() != n) internal_failure("embedding: a start of {} positions for {} atoms", positions.size(), n);
      for (std::size_t i = 0; i < n; ++i) t.atoms[i].position = positions[i];
    }
    if (options.embed) kEmbedding.optimize(t.atoms, t.bonds);
    if (options.relax) options.relax(t);
    else relax::pre_relax(t);
    faults = check_template(t);
    if (faults.ok()) return {};
  }
  // The error is built from the last start's faults before the original positions are copied back
  // over that start.
  auto error = fail("Could not embed {}: after {} it still has {}", what, plural(options.max_starts, "start", "starts"),
                    describe_faults(t, faults));
  for (std::size_t i = 0; i < n; ++i) t.atoms[i].position = original[i];
  return error;
}

}  // namespace hlcy::embed
