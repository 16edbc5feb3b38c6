// Errors as values: Result<T> for every fallible operation, and the internal-failure exception for
// broken invariants, which only the Python boundary and the commands catch.
#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace hlcy {

struct Error {
  std::string message;               // outermost message: the only one callers show
  std::vector<std::string> context;  // wrapped causes, outermost first; never printed

  // Puts `outer` in front of this error, keeping the old message as the first cause.
  Error wrap(std::string outer) const {
    Error e{std::move(outer), {}};
    e.context.reserve(context.size() + 1);
    e.context.push_back(message);
    e.context.insert(e.context.end(), context.begin(), context.end());
    return e;
  }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message), {}});
}

template <class A, class... Args>
std::unexpected<Error> fail(fmt::format_string<A, Args...> f, A&& a, Args&&... args) {
  return std::unexpected(Error{fmt::format(f, std::forward<A>(a), std::forward<Args>(args)...), {}});
}

// Passing an error on. HLCY_TRY(decl, expr) evaluates a Result; on failure the enclosing function
// returns its error, else `decl` is initialised from the value:
//   HLCY_TRY(std::string text, read_text_file(path));
// HLCY_CHECK(expr) does the same for a Result whose value is not needed (Result<void> included).
#define HLCY_TRY(decl, ...) HLCY_TRY_IMPL_(HLCY_TRY_NAME_(__LINE__), decl, __VA_ARGS__)
#define HLCY_CHECK(...)                                                          \
  do {                                                                           \
    if (auto hlcy_check_ = (__VA_ARGS__); !hlcy_check_)                          \
      return std::unexpected(std::move(hlcy_check_).error());                    \
  } while (false)
#define HLCY_TRY_IMPL_(tmp, decl, ...)                                           \
  auto tmp = (__VA_ARGS__);                                                      \
  if (!tmp) return std::unexpected(std::move(tmp).error());                      \
  decl = std::move(*tmp)
#define HLCY_TRY_NAME_(line) HLCY_TRY_CONCAT_(hlcy_try_, line)
#define HLCY_TRY_CONCAT_(a, b) a##b

// A broken invariant (an index out of range, a missing value): never a user error.
struct InternalFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn, gnu::cold]] void internal_failure(const std::string& message);

template <class A, class... Args>
[[noreturn]] void internal_failure(fmt::format_string<A, Args...> f, A&& a, Args&&... args) {
  internal_failure(fmt::format(f, std::forward<A>(a), std::forward<Args>(args)...));
}

// Unwraps a Result whose failure would be a broken invariant.
template <class T>
T expect_ok(Result<T> r) {
  if (!r) internal_failure(r.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace hlcy
