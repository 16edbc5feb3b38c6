// Decimal number parsing on std::from_chars, locale-independent, with the system's error texts.
// The whole text must be the number: no surrounding space, no trailing characters.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/error.hpp"

namespace hlcy {

// Unsigned integers: one leading "+" is accepted. Errors: "cannot parse integer from empty string",
// "invalid digit found in string", "number too large to fit in target type".
Result<std::uint64_t> parse_u64(std::string_view text);
Result<std::uint32_t> parse_u32(std::string_view text);
Result<std::size_t> parse_usize(std::string_view text);

// Signed integers: one leading "+" or "-"; adds "number too small to fit in target type".
Result<std::int64_t> parse_i64(std::string_view text);
Result<std::int32_t> parse_i32(std::string_view text);

// Doubles: optional sign, decimal digits with optional fraction and exponent, or "inf",
// "infinity", "nan" in any case. Errors: "cannot parse float from empty string",
// "invalid float literal".
Result<double> parse_f64(std::string_view text);
Result<float> parse_f32(std::string_view text);

}  // namespace hlcy
