#include "platform/text.hpp"

#include <cstdint>

#include "platform/unicode.hpp"  // is_unicode_whitespace
#include "platform/utf8.hpp"

namespace hlcy {
namespace {

// Decodes the code point at `i`; `len` gets its byte length (1 for a byte that starts no valid
// sequence, which then decodes as 0xFFFFFFFF and is never white space). Sequences are read by
// their shape alone, so overlong forms, surrogates and values above U+10FFFF count as one
// character each; trimming and column widths have always treated them so.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const utf8::Decoded d = utf8::decode_shape_at(s, i);
  len = d.len;
  return d.cp;
}

// Start of the code point that ends just before `end`.
std::size_t prev_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  std::size_t steps = 0;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && steps < 3) --i, ++steps;
  std::size_t len = 0;
  decode_at(s, i, len);
  return i + len == end ? i : end - 1;
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t lo = 0, hi = text.size();
  while (lo < hi) {
    std::size_t len = 0;
    if (!is_unicode_whitespace(decode_at(text, lo, len))) break;
    lo += len;
  }
  while (hi > lo) {
    std::size_t start = prev_start(text, hi);
    std::size_t len = 0;
    if (start < lo || !is_unicode_whitespace(decode_at(text, start, len))) break;
    hi = start;
  }
  return text.substr(lo, hi - lo);
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_token = false;
  while (i < text.size()) {
    std::size_t len = 0;
    bool white = is_unicode_whitespace(decode_at(text, i, len));
    if (white && in_token) {
      out.push_back(text.substr(start, i - start));
      in_token = false;
    } else if (!white && !in_token) {
      start = i;
      in_token = true;
    }
    i += len;
  }
  if (in_token) out.push_back(text.substr(start));
  return out;
}

std::string replace_whitespace(std::string_view text, char fill) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    if (is_unicode_whitespace(decode_at(text, i, len))) {
      out += fill;
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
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
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back({line, true});
    pos = nl + 1;
  }
  return lines;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    decode_at(text, i, len);
    i += len;
    ++n;
  }
  return n;
}

std::string pad_left(std::string_view text, std::size_t width) {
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

}  // namespace hlcy
