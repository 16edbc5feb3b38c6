// The trajectory readers' hot-path text scanning: Unicode White_Space tokens without allocating
// (views into the line) and the ASCII split. text.hpp's trim and unicode.hpp's is_valid_utf8 are
// made from the same tables in text_scan.cpp.
#pragma once

#include <cstddef>
#include <string_view>

namespace hlcy::scan {

// Byte length of the white-space character starting at s[i], or 0 when there is none there.
// Bytes that are not valid UTF-8 never count as white space.
std::size_t space_len_at(std::string_view s, std::size_t i);

// Whitespace-separated tokens, one at a time: `while (auto t = tokens.next()) ...`.
struct SpaceTokens {
  std::string_view rest;

  // The next token, or an empty view when none is left (tokens are never empty).
  std::string_view next();
};

inline SpaceTokens space_tokens(std::string_view s) { return SpaceTokens{s}; }

// The first `max` whitespace-separated tokens of ASCII text (white space "\t\n\v\f\r ") into
// `out`, sixteen bytes at a time; returns how many there were.
std::size_t split_ascii(std::string_view s, std::string_view* out, std::size_t max);

// The same split one token at a time, for text known to be ASCII.
struct AsciiSpaceTokens {
  std::string_view rest;

  static bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

  std::string_view next() {
    const char* p = rest.data();
    const char* end = p + rest.size();
    while (p != end && is_space(*p)) ++p;
    const char* start = p;
    while (p != end && !is_space(*p)) ++p;
    rest = std::string_view(p, static_cast<std::size_t>(end - p));
    return std::string_view(start, static_cast<std::size_t>(p - start));
  }
};

}  // namespace hlcy::scan
