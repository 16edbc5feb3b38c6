#include "platform/base/memory.hpp"

#include <array>
#include <limits>
#include <string>

#include <unistd.h>

namespace hlcy {

std::uint64_t physical_memory_bytes() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return bytes_for(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size));
}

std::uint64_t bytes_for(std::uint64_t count, std::uint64_t bytes_each) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(count, bytes_each, &product)) return std::numeric_limits<std::uint64_t>::max();
  return product;
}

std::uint64_t bytes_plus(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

std::string format_bytes(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  constexpr std::array<const char*, 6> units = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t u = 0;
  while (value >= 1024.0 && u + 1 < units.size()) {
    value /= 1024.0;
    ++u;
  }
  return fmt::format("{:.1f} {}", value, units[u]);
}

Result<void> check_memory(std::uint64_t bytes, std::string_view what) {
  return check_memory(bytes, what, physical_memory_bytes());
}

Result<void> check_memory(std::uint64_t bytes, std::string_view what, std::uint64_t available) {
  if (available == 0 || bytes <= available) return {};
  return fail("{} would need {} of memory, more than the {} of physical memory this machine has", what,
              format_bytes(bytes), format_bytes(available));
}

}  // namespace hlcy
