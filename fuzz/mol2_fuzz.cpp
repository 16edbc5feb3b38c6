// The MOL2 reader on arbitrary bytes, both as data and as a system; a system read is written again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parsers/mol2.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = hlcy::mol2::parse_mol2_internal(text);
  if (d) {
    for (const auto& b : d->bonds)
      if (b.a >= d->atoms.size() || b.b >= d->atoms.size()) __builtin_trap();
  }
  auto s = hlcy::mol2::parse_mol2_as_system(text);
  if (s) (void)hlcy::mol2::write_mol2_full(*s, true);
  return 0;
}
