#include "platform/text/text_scan.hpp"

#include <array>
#include <cstdint>
#include <algorithm>
#include <cstring>  // std::memcpy, std::memset

#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>  // the sixteen-byte white-space masks of split_ascii
#endif

namespace hlcy::scan {
namespace {

constexpr std::array<bool, 128> kAsciiSpace = [] {
  std::array<bool, 128> t{};
  for (unsigned char c : {'\t', '\n', '\v', '\f', '\r', ' '}) t[c] = true;
  return t;
}();

// Byte classes for the tokenizer: 0 never starts white space, 1 is ASCII white space, 2 may start
// a multi-byte white-space character (0xC2, 0xE1, 0xE2, 0xE3).
constexpr std::array<unsigned char, 256> kClass = [] {
  std::array<unsigned char, 256> t{};
  for (unsigned char c : {'\t', '\n', '\v', '\f', '\r', ' '}) t[c] = 1;
  for (unsigned c : {0xC2u, 0xE1u, 0xE2u, 0xE3u}) t[c] = 2;
  return t;
}();

inline unsigned char byte(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// Length of a multi-byte white-space sequence at s[i] (U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000), or 0.
std::size_t multibyte_space_len(std::string_view s, std::size_t i) {
  std::size_t left = s.size() - i;
  unsigned char b0 = byte(s, i);
  if (b0 == 0xC2 && left >= 2) {
    unsigned char b1 = byte(s, i + 1);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if (left < 3) return 0;
  unsigned char b1 = byte(s, i + 1), b2 = byte(s, i + 2);
  if (b0 == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;
  if (b0 == 0xE2) {
    if (b1 == 0x80) return (b2 <= 0x8A && b2 >= 0x80) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
    if (b1 == 0x81) return b2 == 0x9F ? 3 : 0;
    return 0;
  }
  if (b0 == 0xE3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;
  return 0;
}

// Length of the white-space character that ends s, or 0.
std::size_t trailing_space_len(std::string_view s) {
  std::size_t n = s.size();
  if (n == 0) return 0;
  unsigned char last = byte(s, n - 1);
  if (last < 0x80) return kAsciiSpace[last] ? 1 : 0;
  if (n >= 2 && multibyte_space_len(s, n - 2) == 2) return 2;
  if (n >= 3 && multibyte_space_len(s, n - 3) == 3) return 3;
  return 0;
}

}  // namespace

std::size_t space_len_at(std::string_view s, std::size_t i) {
  unsigned char c = byte(s, i);
  if (c < 0x80) return kAsciiSpace[c] ? 1 : 0;
  return multibyte_space_len(s, i);
}

std::string_view SpaceTokens::next() {
  const std::size_t n = rest.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char k = kClass[byte(rest, i)];
    if (k == 0) break;
    if (k == 1) {
      ++i;
      continue;
    }
    std::size_t len = multibyte_space_len(rest, i);
    if (len == 0) break;
    i += len;
  }
  if (i == n) {
    rest = {};
    return {};
  }
  std::size_t start = i;
  for (;;) {
    while (i < n && kClass[byte(rest, i)] == 0) ++i;
    if (i == n || kClass[byte(rest, i)] == 1 || multibyte_space_len(rest, i) != 0) break;
    ++i;  // a lead byte of some other character
  }
  std::string_view token = rest.substr(start, i - start);
  rest.remove_prefix(i);
  return token;
}

std::size_t split_ascii(std::string_view s, std::string_view* out, std::size_t max) {
#if defined(__SSE2__)
  const std::size_t n = s.size();
  std::size_t count = 0, start = 0;
  bool in_token = false;
  if (max == 0) return 0;
  for (std::size_t base = 0; base < n; base += 16) {
    __m128i v;
    if (base + 16 <= n) {
      v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + base));
    } else {
      char tail[16];
      std::memset(tail, ' ', sizeof tail);
      std::memcpy(tail, s.data() + base, n - base);
      v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tail));
    }
    // ' ', or '\t' … '\r' (byte − 9 at most 4, unsigned)
    const __m128i shifted = _mm_sub_epi8(v, _mm_set1_epi8(9));
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(shifted, _mm_set1_epi8(4)), _mm_set1_epi8(4));
    const __m128i blank = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), control);
    const unsigned space = static_cast<unsigned>(_mm_movemask_epi8(blank));
    const unsigned word = ~space & 0xFFFFu;
    unsigned from = 0xFFFFu;  // the bits at or after the place reached in this chunk
    for (;;) {
      const unsigned look = (in_token ? space : word) & from;
      if (look == 0) break;
      const unsigned i = static_cast<unsigned>(__builtin_ctz(look));
      if (!in_token) {
        start = base + i;
        in_token = true;
      } else {
        out[count++] = s.substr(start, base + i - start);
        in_token = false;
        if (count == max) return count;
      }
      from = ~((2u << i) - 1u) & 0xFFFFu;
    }
  }
  if (in_token) out[count++] = s.substr(start, std::min(n, s.size()) - start);
  return count;
#else
  AsciiSpaceTokens tokens{s};
  std::size_t count = 0;
  for (std::string_view t = tokens.next(); count < max && !t.empty(); t = tokens.next()) out[count++] = t;
  return count;
#endif
}

}  // namespace hlcy::scan

// The white-space trim of text.hpp and the UTF-8 check of unicode.hpp live here, beside the
// tables the readers' scanning uses, so that every caller has the fast forms.
namespace hlcy {

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  while (i < n) {
    // Most trajectory text is ASCII: test eight bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const utf8::Decoded d = utf8::decode_at(bytes, i);
    if (d.cp == utf8::kInvalid) return false;
    i += d.len;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t k = scan::space_len_at(s, i);
    if (k == 0) break;
    i += k;
  }
  s.remove_prefix(i);
  while (std::size_t k = scan::trailing_space_len(s)) s.remove_suffix(k);
  return s;
}

}  // namespace hlcy
