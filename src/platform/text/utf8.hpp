// One UTF-8 code point decoded at a byte offset, or appended as bytes; each caller decides what a
// byte that starts no well-formed sequence means for it (copied through, never white space, ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hlcy::utf8 {

// The code point of a byte that starts no well-formed sequence (no code point is this large).
inline constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
  char32_t cp = kInvalid;
  std::size_t len = 1;  // bytes taken; 1 for an invalid byte
};

// The code point at text[i] (i < text.size()) and its length, read by the shape of the bytes alone:
// a lead byte and the continuation bytes it announces. Overlong forms, surrogates and values above
// U+10FFFF pass; a stray continuation byte and a sequence cut short or broken give kInvalid with
// length 1. For callers that have always counted such forms as characters.
inline Decoded decode_shape_at(std::string_view text, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[k])); };
  const std::uint32_t c = b(i);
  if (c < 0x80) return {c, 1};
  const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > text.size()) return {};
  std::uint32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  return {cp, n};
}

// The code point at text[i] (i < text.size()) and its length in bytes. Overlong forms, surrogates,
// values above U+10FFFF and sequences cut short or broken give kInvalid with length 1.
inline Decoded decode_at(std::string_view text, std::size_t i) {
  const Decoded d = decode_shape_at(text, i);
  if (d.len == 1) return d;
  const std::uint32_t cp = d.cp;
  const bool overlong = cp < (d.len == 2 ? 0x80u : d.len == 3 ? 0x800u : 0x10000u);
  // 0xF8 and up announce five bytes or more; read as four they could seem to fit.
  const bool long_lead = static_cast<unsigned char>(text[i]) >= 0xF8;
  if (overlong || long_lead || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return d;
}

// Appends the UTF-8 bytes of a code point (at most U+10FFFF).
inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace hlcy::utf8
