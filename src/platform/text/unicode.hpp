// UTF-8 text helpers with Unicode rules: validity, and full lower-casing (SpecialCasing included,
// the final-sigma rule applied) for the query language. Invalid UTF-8 is never passed to
// unicode_lower. White-space trimming and splitting are text.hpp's.
#pragma once

#include <string>
#include <string_view>

namespace hlcy {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Full Unicode lower-casing of valid UTF-8 ("İ" becomes "i̇", a word-final "Σ" becomes "ς").
std::string unicode_lower(std::string_view text);

}  // namespace hlcy
