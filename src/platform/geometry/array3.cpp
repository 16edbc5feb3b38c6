/*
 * Builds Array3 buffers after checking the element count for overflow and the byte size against
 * physical memory, so an oversized request becomes an Error.
 */
#include "platform/geometry/array3.hpp"

#include <limits>

#include "platform/base/memory.hpp"

namespace hlcy {

namespace {

Result<Array3> allocate(std::size_t d0, std::size_t d1, std::size_t d2, bool zeroed) {
  auto too_big = [&] { return fail("Cannot allocate an array of {} × {} × {} doubles", d0, d1, d2); };
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max() / sizeof(double);
  std::size_t n = d0;
  // Each factor is checked before multiplying, so n · sizeof(double) cannot wrap. A zero dimension
  // skips the check and leaves n at 0.
  if (d1 != 0 && n > kMax / d1) return too_big();
  n *= d1;
  if (d2 != 0 && n > kMax / d2) return too_big();
  n *= d2;
  HLCY_CHECK(check_memory(bytes_for(n, sizeof(double)), fmt::format("An array of {} × {} × {} doubles", d0, d1, d2)));
  Array3 a{d0, d1, d2, {}};
  // An allocation that still fails returns the same too_big message.
  HLCY_CHECK(guard_allocation(
      [&] {
        if (zeroed) a.values.assign(n, 0.0);
        else a.values.resize(n);
      },
      too_big));
  return a;
}

}  // namespace

Result<Array3> Array3::zeros(std::size_t d0, std::size_t d1, std::size_t d2) { return allocate(d0, d1, d2, true); }

Result<Array3> Array3::for_overwrite(std::size_t d0, std::size_t d1, std::size_t d2) {
  return allocate(d0, d1, d2, false);
}

}  // namespace hlcy
