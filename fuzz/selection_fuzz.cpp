// The Smart Query language on arbitrary bytes, as a single and as a pair query, over a small
// mixed system (organic atoms, water, an ion, non-ASCII labels, an empty element).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/selection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const hlcy::SelectionEngine engine({
      {"C", "MOL", 0, 1},
      {"H", "MOL", 1, 2},
      {"O", "WAT", 2, 3},
      {"H", "WAT", 3, 2},
      {"Na", "ION", 4, 4},
      {"\u00c4", "UNK", 5, 0},
      {"\u00e4", "UNK", 6, 0},
      {"", "", 7, 0},
      {"ca1", "MOL", 8, 1},
      {"\u03bf\u03c2", "UNK", 9, 0},
      {"i\u0307", "res-a", 10, 0},
  });
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)engine.select(text);
  (void)engine.select_pair(text);
  return 0;
}
