/*
 * Upper-cases UTF-8 text one code point at a time. unicode_upper copies each byte that starts no
 * well-formed sequence as it is. It passes each decoded code point to append_upper, which tries
 * ASCII first, then the one-to-one table kUpper, then the one-to-many table kUpperMulti, and
 * otherwise writes the code point back unchanged.
 */
#include "platform/text/unicode_upper.hpp"

#include <algorithm>  // std::lower_bound
#include <cstdint>

#include "platform/text/text.hpp"  // ascii_upper
#include "platform/text/unicode_upper_tables.hpp"
#include "platform/text/utf8.hpp"

namespace hlcy {
namespace {

void append_upper(std::uint32_t c, std::string& out) {
  using namespace unicode_upper_data;
  if (c < 0x80) {
    out.push_back(ascii_upper(static_cast<char>(c)));
    return;
  }
  // Both searches need their table sorted by from; lower_bound finds the first entry not below c,
  // so from is compared again.
  auto single = std::lower_bound(kUpper.begin(), kUpper.end(), c,
                                 [](const UpperMap& m, std::uint32_t v) { return m.from < v; });
  if (single != kUpper.end() && single->from == c) {
    utf8::append(out, single->to);
    return;
  }
  auto multi = std::lower_bound(kUpperMulti.begin(), kUpperMulti.end(), c,
                                [](const UpperMulti& m, std::uint32_t v) { return m.from < v; });
  if (multi != kUpperMulti.end() && multi->from == c) {
    for (std::size_t k = 0; k < multi->count; ++k) utf8::append(out, multi->to[k]);
    return;
  }
  utf8::append(out, c);
}

}  // namespace

std::string unicode_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode_at(text, i);
    if (d.cp == utf8::kInvalid) {
      out.push_back(text[i]);
    } else {
      append_upper(d.cp, out);
    }
    // A byte that starts no well-formed sequence advances i by one, so the bytes after it are
    // decoded afresh.
    i += d.len;
  }
  return out;
}

}  // namespace hlcy
