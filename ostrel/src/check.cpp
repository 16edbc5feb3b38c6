/*
 * Counts three kinds of fault in an embedding: atoms with a non-finite position, bonds longer than
 * kMaxBondStretch times their target length, and pairs that are neither bonded nor 1–3 yet closer
 * than kMinContact. It also keeps the worst bond and the closest pair. Molecules below
 * kGridThreshold atoms test every pair; larger ones ask a cell grid for pairs within reach.
 */
#include "ostrel/src/check.hpp"

#include <cmath>  // std::isfinite, std::sqrt, HUGE_VAL

#include "ostrel/src/forcefield.hpp"
#include "platform/geometry/cell_grid.hpp"
#include "platform/geometry/periodic.hpp"

namespace ostrel {

EmbeddingFaults check_embedding(std::span<const std::uint32_t> atomic_numbers, std::span<const Bond> bonds,
                                std::span<const Vec3> positions) {
  const std::size_t n = atomic_numbers.size();
  if (positions.size() != n) hlcy::internal_failure("check: {} positions for {} atoms", positions.size(), n);
  EmbeddingFaults faults;
  for (const Vec3& p : positions)
    if (!hlcy::all_finite(p)) ++faults.non_finite;

  double worst = 0.0;
  for (std::size_t k = 0; k < bonds.size(); ++k) {
    const Bond& bond = bonds[k];
    if (bond.a >= n || bond.b >= n) continue;
    const double target = bond_target_length(atomic_numbers[bond.a], atomic_numbers[bond.b], bond.order);
    const double length = norm(positions[bond.a] - positions[bond.b]);
    // Written so that a length that is not a number fails too.
    if (length <= kMaxBondStretch * target) continue;
    ++faults.stretched;
    // A non-finite length ranks above any finite ratio. For example, length 2.0 Å against target
    // 1.5 Å gives 1.33.
    const double ratio = std::isfinite(length) ? length / target : HUGE_VAL;
    // The first stretched bond is always kept; a tie keeps the earlier bond.
    if (!faults.worst_bond || ratio > worst) {
      worst = ratio;
      faults.worst_bond = StretchedBond{k, length, target};
    }
  }

  // Bonded and 1–3 pairs are told apart by the same adjacency the embedding's repulsion uses.
  const Graph g = build_graph(std::vector<std::uint32_t>(atomic_numbers.begin(), atomic_numbers.end()),
                              std::vector<Bond>(bonds.begin(), bonds.end()));
  auto consider = [&](std::size_t a, std::size_t b, double r2) {
    // Written with a negation so that an r2 that is not a number is not counted.
    if (!(r2 < kMinContact * kMinContact) || !repulsion_applies(g, a, b)) return;
    ++faults.contacts;
    const double r = std::sqrt(r2);
    if (!faults.closest || r < faults.closest->distance) faults.closest = CloseContact{a, b, r};
  };
  if (n < kGridThreshold) {
    for_each_pair_all(n, [&](std::size_t a, std::size_t b) { consider(a, b, norm2(positions[a] - positions[b])); });
  } else {
    // The grid leaves out atoms with a non-finite coordinate; those are counted above.
    const hlcy::CellGrid grid = hlcy::CellGrid::build(positions, std::nullopt, kMinContact);
    grid.for_each_pair(0, grid.num_cells(), kMinContact * kMinContact,
                       [&](std::size_t a, std::size_t b, const Vec3&, double r2) {
                         // The grid may give either order, and CloseContact keeps a < b.
                         if (a > b) std::swap(a, b);
                         consider(a, b, r2);
                       });
  }
  return faults;
}

}  // namespace ostrel
