// Full Unicode upper-casing (the simple mappings and the unconditional special ones, so "ß"
// becomes "SS"), for names that file formats write in upper case.
#pragma once

#include <string>
#include <string_view>

namespace hlcy {

// Every code point upper-cased; bytes that are not UTF-8 are copied as they are.
std::string unicode_upper(std::string_view text);

}  // namespace hlcy
