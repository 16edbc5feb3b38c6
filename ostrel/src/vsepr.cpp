/*
 * Computes steric numbers, each the bond count plus the lone pairs left from the atom's valence
 * electrons after its bond orders. steric_number scans every bond for one atom, steric_numbers
 * tallies all atoms in one pass, and both finish in steric_number_from, so the two agree.
 */
#include "ostrel/src/vsepr.hpp"

#include <cmath>  // std::round
#include <limits>

namespace ostrel::vsepr {

std::size_t steric_number_from(std::uint32_t z, std::size_t bond_count, double order_sum) {
  double spare = static_cast<double>(valence_electrons(z)) - order_sum;
  // NaN orders leave no spare electrons rather than an undefined conversion.
  if (!(spare > 0.0)) spare = 0.0;
  // Oxygen with two single bonds: 6 − 2 = 4 spare electrons, 2 lone pairs, steric number 4. A half
  // pair rounds up: 1 spare electron gives 1 pair.
  double pairs = std::round(spare / 2.0);
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  std::size_t lone_pairs =
      pairs >= static_cast<double>(kMax) ? kMax : static_cast<std::size_t>(pairs);
  // Saturates rather than wrapping when the sum would exceed the size_t range.
  return lone_pairs > kMax - bond_count ? kMax : bond_count + lone_pairs;
}

std::size_t steric_number(std::size_t index, std::uint32_t z, std::span<const Bond> bonds) {
  std::size_t count = 0;
  double sum = 0.0;
  for (const Bond& bond : bonds) {
    if (bond.a == index || bond.b == index) {
      ++count;
      sum += static_cast<double>(bond.order);
    }
  }
  return steric_number_from(z, count, sum);
}

std::vector<std::size_t> steric_numbers(std::span<const std::uint32_t> atomic_numbers,
                                        std::span<const Bond> bonds) {
  const std::size_t n = atomic_numbers.size();
  std::vector<std::size_t> count(n, 0);
  std::vector<double> sum(n, 0.0);
  // Bonds in order, so each atom's order sum adds up in the same order as the per-atom loop.
  auto add = [&](std::size_t i, float order) {
    // Ends outside the atom list are skipped; the other end still counts.
    if (i < n) {
      ++count[i];
      sum[i] += static_cast<double>(order);
    }
  };
  for (const Bond& bond : bonds) {
    add(bond.a, bond.order);
    // A bond from an atom to itself counts once, as in steric_number.
    if (bond.b != bond.a) add(bond.b, bond.order);
  }
  std::vector<std::size_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = steric_number_from(atomic_numbers[i], count[i], sum[i]);
  return out;
}

}  // namespace ostrel::vsepr
