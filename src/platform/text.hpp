// Text helpers for the file formats: Unicode white-space trimming and splitting, line splitting
// with "\n" or "\r\n" ends, and padding to a width counted in characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace hlcy {

// Removes Unicode white space (the Pattern_White_Space and Zs characters) at both ends. Bytes that
// are not UTF-8 are kept as they are.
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

// Characters in the text (UTF-8 code points; a stray byte counts as one).
std::size_t char_count(std::string_view text);

// The text padded with blanks to at least `width` characters.
std::string pad_left(std::string_view text, std::size_t width);   // right-aligned
std::string pad_right(std::string_view text, std::size_t width);  // left-aligned

}  // namespace hlcy
