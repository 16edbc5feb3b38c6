// parse_smiles up to the graph: the template with implicit hydrogens, before embedding (which
// is numerical work on a valid graph, not input handling).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/builder/smiles.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tmpl = hlcy::smiles::smiles_start_template(text);
  if (tmpl) {
    for (const auto& b : tmpl->bonds)
      if (b.a >= tmpl->atoms.size() || b.b >= tmpl->atoms.size()) __builtin_trap();
  }
  return 0;
}
