// Memory asked for before it is taken: a computation whose arrays are known in size up front
// refuses, with both figures, what the machine could never hold, instead of growing until the
// kernel's out-of-memory killer ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>          // std::bad_alloc
#include <stdexcept>    // std::length_error
#include <string_view>
#include <type_traits>

#include "platform/base/error.hpp"

namespace hlcy {

// The machine's physical memory in bytes (sysconf), or 0 when it cannot be told.
std::uint64_t physical_memory_bytes();

// count × bytes_each, saturating at the largest value instead of wrapping.
std::uint64_t bytes_for(std::uint64_t count, std::uint64_t bytes_each);
// a + b, saturating likewise.
std::uint64_t bytes_plus(std::uint64_t a, std::uint64_t b);

// Fails with "{what} would need {needed} of memory, more than the {available} of physical memory
// this machine has" when `bytes` exceed physical memory; succeeds when that cannot be told.
Result<void> check_memory(std::uint64_t bytes, std::string_view what);
// The same against `available` bytes (0: cannot be told), for callers that hold the figure.
Result<void> check_memory(std::uint64_t bytes, std::string_view what, std::uint64_t available);

// Runs body() and returns what it returns (a body that returns nothing gives Result<void>). When an
// allocation inside it fails, std::bad_alloc or std::length_error (a size beyond what a container can
// hold), returns on_failure() instead: the caller's message, where the exception would end the process.
template <class Body, class OnFailure>
auto guard_allocation(Body&& body, OnFailure&& on_failure) {
  using R = std::invoke_result_t<Body&>;
  using Out = std::conditional_t<std::is_void_v<R>, Result<void>, R>;
  try {
    if constexpr (std::is_void_v<R>) {
      body();
      return Out{};
    } else {
      return Out(body());
    }
  } catch (const std::bad_alloc&) {
    return Out(on_failure());
  } catch (const std::length_error&) {
    return Out(on_failure());
  }
}

// Big scratch arrays (tens of MiB and more, made and dropped within one call) in whole 2 MiB
// pages where the kernel offers transparent huge pages: one page fault then maps 512 times the
// memory of a small page, and a walk across frames far apart in the array stays within the TLB.
// Smaller arrays come from the heap as usual.
struct LargeFree {
  std::size_t bytes = 0;  // as allocated: tells the mapping from the heap block
  void operator()(void* p) const noexcept;
};
template <class T>
using LargeArray = std::unique_ptr<T[], LargeFree>;

// `bytes` of memory, not initialised (a mapping reads as zeros); throws std::bad_alloc when it
// cannot be had (guard_allocation turns that into the caller's error).
void* allocate_large_bytes(std::size_t bytes);

// `count` values of a trivial type, not initialised.
template <class T>
LargeArray<T> allocate_large(std::size_t count) {
  static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
  static_assert(alignof(T) <= alignof(std::max_align_t));
  if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
  const std::size_t bytes = count * sizeof(T);
  return LargeArray<T>(static_cast<T*>(allocate_large_bytes(bytes)), LargeFree{bytes});
}

// The size of the pages allocate_large maps its big arrays in: whoever writes such an array
// first can make the faults, one per page, on several threads at once.
inline constexpr std::size_t kLargePageBytes = std::size_t{2} << 20;

// A byte count for a person: "512 bytes", "3.4 MiB", "7.6 GiB", "1.2 TiB".
std::string format_bytes(std::uint64_t bytes);

}  // namespace hlcy
