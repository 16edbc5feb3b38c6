/*
 * Implements the text.hpp helpers other than trim. White-space detection comes from the scan
 * helpers, and character counting reads UTF-8 by sequence shape.
 */
#include "platform/text/text.hpp"

#include "platform/text/text_scan.hpp"  // space_tokens, space_len_at
#include "platform/text/utf8.hpp"

namespace hlcy {

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  auto tokens = scan::space_tokens(text);
  // The loop stops at the first empty view that next() returns, so an empty view marks the end of
  // the tokens.
  for (std::string_view t = tokens.next(); !t.empty(); t = tokens.next()) out.push_back(t);
  return out;
}

std::string replace_whitespace(std::string_view text, char fill) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // A nonzero length replaces the whole white-space sequence with one fill byte, so the three
    // bytes of U+3000 become a single fill. Otherwise one byte is copied and the scan moves on by
    // one byte.
    if (std::size_t len = scan::space_len_at(text, i)) {
      out += fill;
      i += len;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::vector<TextLine> split_lines(std::string_view text) {
  std::vector<TextLine> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back({text.substr(pos), false});
      break;
    }
    std::string_view line = text.substr(pos, nl - pos);
    // Only a '\r' directly before '\n' is dropped. "a\r\nb" gives "a", ended, and "b", not ended;
    // a '\r' anywhere else stays in the line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back({line, true});
    pos = nl + 1;
  }
  return lines;
}

std::size_t char_count(std::string_view text) {
  // Sequences are read by their shape alone: overlong forms, surrogates and values above U+10FFFF
  // count as one character each, as column widths have always counted them.
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += utf8::decode_shape_at(text, i).len) ++n;
  return n;
}

std::string pad_left(std::string_view text, std::size_t width) {
  // The width counts characters, not bytes, so "é" (two bytes) padded to 3 gets two blanks.
  std::size_t n = char_count(text);
  std::string out;
  if (n < width) out.assign(width - n, ' ');
  out.append(text);
  return out;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::size_t n = char_count(text);
  std::string out(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

}  // namespace hlcy
