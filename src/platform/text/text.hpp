// Text helpers for the file formats: Unicode white-space trimming and splitting, line splitting
// with "\n" or "\r\n" ends, padding to a width counted in characters, ASCII case, and a map keyed
// by text that a string_view looks up without making a string.
#pragma once

#include <cstddef>
#include <functional>  // std::hash, std::equal_to
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace hlcy {

// White space is Unicode White_Space: tab, line feed, vertical tab, form feed, carriage return,
// space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. A byte
// that is not part of well-formed UTF-8 is never white space and stays as it is.

// Removes white space at both ends (a byte scan without decoding, in text_scan.cpp).
std::string_view trim(std::string_view text);

// The runs of non-white-space text, in order.
std::vector<std::string_view> split_whitespace(std::string_view text);

// The text with each white-space character that split_whitespace splits at replaced by `fill`,
// so that it stays one token.
std::string replace_whitespace(std::string_view text, char fill);

struct TextLine {
  std::string_view text;  // without its line end
  bool has_newline;       // ended by "\n" (a last line may not be)
};

// Splits at "\n"; a "\r" right before the "\n" belongs to the line end; a last line without "\n"
// is a line; the empty remainder after a final "\n" is not.
std::vector<TextLine> split_lines(std::string_view text);

// ASCII case: only 'A'-'Z' and 'a'-'z' change; every other byte, UTF-8 ones included, stays.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Equal byte for byte once both sides are ASCII lower-cased.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Characters in the text (UTF-8 code points; a stray byte counts as one).
std::size_t char_count(std::string_view text);

// The text padded with blanks to at least `width` characters.
std::string pad_left(std::string_view text, std::size_t width);   // right-aligned
std::string pad_right(std::string_view text, std::size_t width);  // left-aligned

// A hash map from texts, looked up by any string_view (heterogeneous lookup).
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

}  // namespace hlcy
