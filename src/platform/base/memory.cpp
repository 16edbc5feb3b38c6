#include "platform/base/memory.hpp"

#include <array>
#include <limits>
#include <string>

#include <sys/mman.h>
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

namespace {

// From this size on an array is mapped on its own in huge pages: below it the rounding up to a
// whole page would waste more than a tenth of it.
constexpr std::size_t kMapFrom = 8 * kLargePageBytes;

std::size_t mapped_bytes(std::size_t bytes) { return (bytes + kLargePageBytes - 1) / kLargePageBytes * kLargePageBytes; }

}  // namespace

void* allocate_large_bytes(std::size_t bytes) {
  if (bytes < kMapFrom) return ::operator new(bytes == 0 ? 1 : bytes);
  if (bytes > SIZE_MAX - 2 * kLargePageBytes) throw std::bad_alloc();
  const std::size_t size = mapped_bytes(bytes);
  // One page more than needed, so that a start on a page boundary can be cut out of it: only
  // whole aligned 2 MiB ranges become huge pages.
  const std::size_t reserve = size + kLargePageBytes;
  void* map = ::mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) throw std::bad_alloc();
  const auto at = reinterpret_cast<std::uintptr_t>(map);
  const std::uintptr_t start = (at + kLargePageBytes - 1) / kLargePageBytes * kLargePageBytes;
  const std::size_t head = start - at, tail = reserve - head - size;
  if (head != 0) ::munmap(map, head);
  if (tail != 0) ::munmap(reinterpret_cast<void*>(start + size), tail);
  // Only advice: where the kernel has no huge pages the array keeps small ones.
  ::madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(start);
}

void LargeFree::operator()(void* p) const noexcept {
  if (p == nullptr) return;
  if (bytes < kMapFrom) {
    ::operator delete(p);
    return;
  }
  ::munmap(p, mapped_bytes(bytes));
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
