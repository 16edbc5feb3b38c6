// The GRO reader on arbitrary bytes: the first frame's atoms, then every frame into arrays.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parsers/gromacs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = hlcy::gromacs::GromacsTrajectory::open_text(text);
  if (t) (void)hlcy::gromacs::load_gro(*t);
  return 0;
}
