/*
 * Upper-cases UTF-8 text with its own strict decoder and encoder. unicode_upper walks the bytes
 * and copies each one that starts no well-formed sequence as it is. It upper-cases each decoded
 * code point through append_upper, which handles ASCII directly, then looks c up in kUpper, then
 * kUpperMulti, and otherwise re-encodes c unchanged.
 */
#include "platform/unicode_upper.hpp"

#include <algorithm>  // std::lower_bound
#include <cstdint>

#include "platform/unicode_upper_tables.hpp"

namespace hlcy {
namespace {

constexpr std::uint32_t kInvalid = 0xFFFFFFFF;

// The code point at text[i] and its length in bytes; a byte that starts no well-formed sequence
// gives kInvalid with length 1.
std::uint32_t decode_at(std::string_view text, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[k])); };
  const std::uint32_t c = b(i);
  // Set first so that every kInvalid return below leaves len at 1.
  len = 1;
  if (c < 0x80) return c;
  // Leads 0xC0 and 0xC1 could only start overlong two-byte forms, so they count as invalid, as do
  // 0xF8 and up; "\xc0\xaf" gives two invalid bytes.
  const std::size_t n = c >= 0xF8 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || i + n > text.size()) return kInvalid;
  // The mask keeps the lead's payload bits (0x1F, 0x0F, 0x07). Example: E4 B8 AD gives 0x4, then
  // 0x138, then 0x4E2D.
  std::uint32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return kInvalid;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values above U+10FFFF are no code points.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return kInvalid;
  }
  len = n;
  return cp;
}

void encode(std::uint32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void append_upper(std::uint32_t c, std::string& out) {
  using namespace unicode_upper_data;
  // ASCII lower case is upper-cased by subtracting 0x20, so 'a' (0x61) becomes 'A' (0x41).
  if (c >= 'a' && c <= 'z') {
    out.push_back(static_cast<char>(c - 0x20));
    return;
  }
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
    return;
  }
  auto single = std::lower_bound(kUpper.begin(), kUpper.end(), c,
                                 [](const UpperMap& m, std::uint32_t v) { return m.from < v; });
  if (single != kUpper.end() && single->from == c) {
    encode(single->to, out);
    return;
  }
  auto multi = std::lower_bound(kUpperMulti.begin(), kUpperMulti.end(), c,
                                [](const UpperMulti& m, std::uint32_t v) { return m.from < v; });
  if (multi != kUpperMulti.end() && multi->from == c) {
    for (std::size_t k = 0; k < multi->count; ++k) encode(multi->to[k], out);
    return;
  }
  encode(c, out);
}

}  // namespace

std::string unicode_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const std::uint32_t c = decode_at(text, i, len);
    if (c == kInvalid) {
      out.push_back(text[i]);
    } else {
      append_upper(c, out);
    }
    i += len;
  }
  return out;
}

}  // namespace hlcy
