#include "core/model/types.hpp"

#include "platform/text/text.hpp"

namespace hlcy {

const ElementInfo* find_element(std::string_view symbol) {
  // Element symbols are at most three letters; anything longer matches no row.
  if (symbol.size() > 3) return nullptr;
  for (const ElementInfo& e : kElements)
    if (ascii_iequals(symbol, e.symbol)) return &e;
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
