// The MOL V2000 reader on arbitrary bytes; what it reads can be written again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parsers/mol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tmpl = hlcy::mol::parse_mol(text);
  if (tmpl) {
    for (const auto& b : tmpl->bonds)
      if (b.a >= tmpl->atoms.size() || b.b >= tmpl->atoms.size()) __builtin_trap();
    // Whatever reads fits the format: at most 999 atoms and bonds, charges within -15 to +15.
    if (!hlcy::mol::write_mol(*tmpl, "fuzz")) __builtin_trap();
  }
  return 0;
}
