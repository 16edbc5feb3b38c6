// Memory asked for before it is taken: a computation whose arrays are known in size up front
// refuses, with both figures, what the machine could never hold, instead of growing until the
// kernel's out-of-memory killer ends the process.
#pragma once

#include <cstdint>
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

// A byte count for a person: "512 bytes", "3.4 MiB", "7.6 GiB", "1.2 TiB".
std::string format_bytes(std::uint64_t bytes);

}  // namespace hlcy
