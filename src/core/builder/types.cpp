/*
 * Finds an element row by symbol using an ASCII case-insensitive comparison, and derives the
 * atomic number and mass from that row. Symbols with no row give 0.
 */
#include "core/builder/types.hpp"

#include <algorithm>  // std::equal

namespace hlcy {

const ElementInfo* find_element(std::string_view symbol) {
  // Element symbols are at most three letters; anything longer matches no row.
  if (symbol.size() > 3) return nullptr;
  // Only a–z are raised to upper case, so every other byte must match exactly.
  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  // Linear scan of the table; the first row with equal length and letters wins.
  for (const ElementInfo& e : kElements) {
    if (e.symbol.size() != symbol.size()) continue;
    if (std::equal(symbol.begin(), symbol.end(), e.symbol.begin(),
                   [&](char a, char b) { return upper(a) == upper(b); }))
      return &e;
  }
  return nullptr;
}

std::uint32_t atomic_number_of(std::string_view symbol) {
  const ElementInfo* e = find_element(symbol);
  return e ? e->atomic_number : 0;
}

double mass_of(std::string_view symbol) {
  const ElementInfo* e = find_element(symbol);
  return e ? e->mass : 0.0;
}

std::uint32_t Atom::atomic_number() const { return atomic_number_of(element); }

}  // namespace hlcy
