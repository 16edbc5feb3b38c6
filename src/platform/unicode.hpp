// UTF-8 text helpers with Unicode rules: validity, White_Space trimming and splitting, and full
// lower-casing (SpecialCasing included, the final-sigma rule applied), for the query language and
// the trajectory readers. Invalid UTF-8 is never passed to these except is_valid_utf8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hlcy {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Unicode White_Space (tab, line feed, vertical tab, form feed, carriage return, space, U+0085,
// U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_whitespace(char32_t c);

// Leading and trailing Unicode white space removed.
std::string_view trim_unicode(std::string_view text);

// The words of a text: runs of non-white-space between runs of Unicode white space.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// Full Unicode lower-casing of valid UTF-8 ("İ" becomes "i̇", a word-final "Σ" becomes "ς").
std::string unicode_lower(std::string_view text);

}  // namespace hlcy
