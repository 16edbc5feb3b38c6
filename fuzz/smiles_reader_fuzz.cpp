// The OpenSMILES reader on arbitrary bytes: an atom graph or a read or graph error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parsers/smiles_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto graph = hlcy::parse_smiles_graph(text);
  if (graph) {
    // Every bond names an atom of the graph.
    for (const auto& atom : *graph)
      for (const auto& bond : atom.bonds)
        if (bond.target >= graph->size()) __builtin_trap();
  }
  return 0;
}
