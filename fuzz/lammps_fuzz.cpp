// The LAMMPS dump reader on arbitrary bytes: it ends in arrays that agree with each other or in
// an error with a message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parsers/lammps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = hlcy::lammps::load_dump_text(text);
  if (d) {
    if (d->positions.values.size() != d->n_frames() * d->n_atoms() * 3 || d->atoms.size() != d->n_atoms() ||
        d->cells.values.size() != d->n_frames() * 9)
      __builtin_trap();
  } else if (d.error().message.empty()) {
    __builtin_trap();
  }
  return 0;
}
