#include "platform/text/unicode.hpp"

#include <algorithm>
#include <cstdint>

#include "platform/text/text.hpp"  // ascii_lower
#include "platform/text/unicode_tables.hpp"
#include "platform/text/utf8.hpp"

namespace hlcy {
namespace {

// Decodes the code point starting at text[i] (text is valid UTF-8) and advances i past it.
char32_t decode(std::string_view text, std::size_t& i) {
  const utf8::Decoded d = utf8::decode_at(text, i);
  i += d.len;
  return d.cp;
}

// Decodes the code point ending just before text[end] and moves end to its first byte.
char32_t decode_back(std::string_view text, std::size_t& end) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t i = start;
  char32_t c = decode(text, i);
  end = start;
  return c;
}

template <std::size_t N>
bool in_ranges(const std::array<unicode_data::Range, N>& table, char32_t c) {
  auto it = std::upper_bound(table.begin(), table.end(), static_cast<std::uint32_t>(c),
                             [](std::uint32_t v, const unicode_data::Range& r) { return v < r.lo; });
  return it != table.begin() && static_cast<std::uint32_t>(c) <= std::prev(it)->hi;
}

bool is_case_ignorable(char32_t c) { return in_ranges(unicode_data::kCaseIgnorable, c); }
bool is_cased(char32_t c) { return in_ranges(unicode_data::kCased, c); }

char32_t lower_one(char32_t c) {
  if (c < 0x80) return static_cast<char32_t>(ascii_lower(static_cast<char>(c)));
  const auto& t = unicode_data::kLower;
  auto it = std::lower_bound(t.begin(), t.end(), static_cast<std::uint32_t>(c),
                             [](const unicode_data::CaseMap& m, std::uint32_t v) { return m.from < v; });
  return (it != t.end() && it->from == c) ? static_cast<char32_t>(it->to) : c;
}

// The final-sigma condition of SpecialCasing: a cased letter before (skipping case-ignorable
// ones) and none after.
bool sigma_is_final(std::string_view text, std::size_t start, std::size_t end) {
  bool cased_before = false;
  for (std::size_t j = start; j > 0;) {
    char32_t c = decode_back(text, j);
    if (is_case_ignorable(c)) continue;
    cased_before = is_cased(c);
    break;
  }
  if (!cased_before) return false;
  for (std::size_t j = end; j < text.size();) {
    char32_t c = decode(text, j);
    if (is_case_ignorable(c)) continue;
    return !is_cased(c);
  }
  return true;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t c = decode(text, i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(lower_one(c)));
    } else if (c == 0x130) {  // İ: i followed by a combining dot above
      out.push_back('i');
      utf8::append(out, 0x307);
    } else if (c == 0x3A3) {  // Σ
      utf8::append(out, sigma_is_final(text, start, i) ? 0x3C2 : 0x3C3);
    } else {
      utf8::append(out, lower_one(c));
    }
  }
  return out;
}

}  // namespace hlcy
