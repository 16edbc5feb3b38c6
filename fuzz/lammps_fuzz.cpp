// The LAMMPS dump reader on arbitrary bytes, by both roads (frames, then arrays; straight into
// arrays): each ends in a result or an error, and the two agree.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parsers/lammps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = hlcy::lammps::parse_dump_text(text);
  auto d = hlcy::lammps::load_dump_text(text);
  if (t) {
    for (const auto& f : t->frames)
      if (f.positions.size() != f.n_atoms || (f.types && f.types->size() != f.n_atoms)) __builtin_trap();
    auto a = hlcy::lammps::traj_to_arrays(*t);
    if (a.has_value() != d.has_value()) __builtin_trap();
    if (!t->frames.empty()) (void)hlcy::lammps::atom_infos(t->frames.front());
  } else if (d) {
    __builtin_trap();
  }
  return 0;
}
