/*
 * Computes Gasteiger–Marsili charges starting from the formal charges. Each atom's parameter row
 * is picked by how many in-range bond ends name it. Each iteration then evaluates every χ at the
 * current charges and moves damped charge along the bonds. Transfers are collected in delta before
 * any charge changes, so the order of the bond list cannot alter a step, and each transfer
 * conserves the total charge.
 */
#include "quelm/src/solver.hpp"

#include <cmath>  // std::pow
#include <optional>

namespace quelm {

std::vector<double> GasteigerSolver::compute_charges_plain(
    std::span<const ChargeAtom> atoms, std::span<const std::pair<std::size_t, std::size_t>> bonds,
    std::size_t iterations, double damping) const {
  const std::size_t n = atoms.size();
  std::vector<double> q(n);
  for (std::size_t i = 0; i < n; ++i) q[i] = atoms[i].formal_charge;
  if (n == 0) return q;

  std::vector<std::size_t> bond_count(n, 0);
  for (auto [a, b] : bonds) {
    if (a < n) ++bond_count[a];
    // A self-bond adds one to its atom's count, not two.
    if (b < n && b != a) ++bond_count[b];
  }
  std::vector<std::optional<GasteigerParams>> params(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t z = atoms[i].atomic_number;
    params[i] = parameters::get_params(z, parameters::classify(z, bond_count[i]));
  }

  std::vector<double> delta(n);
  std::vector<double> chi(n);
  for (std::size_t k = 1; k <= iterations; ++k) {
    // With damping 0.5 the first step makes full transfers and the third makes quarter-sized ones.
    const double f = std::pow(damping, static_cast<double>(k - 1));
    // Once the factor has underflowed no later iteration can move any charge.
    if (f == 0.0) break;
    for (std::size_t i = 0; i < n; ++i) chi[i] = params[i] ? params[i]->electronegativity(q[i]) : 0.0;
    std::fill(delta.begin(), delta.end(), 0.0);
    for (auto [i, j] : bonds) {
      // Atoms with no row, such as Si or Na, neither give nor take charge.
      if (i >= n || j >= n || !params[i] || !params[j]) continue;
      // Density flows to the more electronegative end; the donor's χ(+1) scales the amount.
      if (chi[j] > chi[i]) {
        double u = (chi[j] - chi[i]) * f / params[i]->cation_electronegativity();
        delta[i] += u;
        delta[j] -= u;
      } else if (chi[i] > chi[j]) {
        double u = (chi[i] - chi[j]) * f / params[j]->cation_electronegativity();
        delta[j] += u;
        delta[i] -= u;
      }
    }
    for (std::size_t i = 0; i < n; ++i) q[i] += delta[i];
  }
  return q;
}

}  // namespace quelm
