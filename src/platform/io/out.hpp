// The system's own line-buffered writer on file descriptor 1. Progress text goes here rather than
// through Python's sys.stdout, so it keeps its order with the native code's other output.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace hlcy {

// Appends text; every complete line is written to fd 1 at once.
void out_write(std::string_view text);
// Writes whatever is buffered, complete line or not.
void out_flush();

inline void out_line(std::string_view line) {
  std::string s(line);
  s.push_back('\n');
  out_write(s);
}

template <class... Args>
void out_print(fmt::format_string<Args...> f, Args&&... args) {
  std::string s = fmt::format(f, std::forward<Args>(args)...);
  s.push_back('\n');
  out_write(s);
}

}  // namespace hlcy
