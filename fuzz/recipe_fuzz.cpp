// The recipe reader's text mapping on arbitrary bytes: a recipe or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/builder/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)hlcy::parse_recipe_yaml(text);
  return 0;
}
