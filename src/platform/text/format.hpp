// Number and text formatting in the forms the system prints: fixed decimals, the shortest
// round-trip decimal, debug (quoted) strings, optional indices and durations.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hlcy {

// `decimals` places after the point; NaN prints "NaN", infinities "inf" and "-inf".
std::string format_fixed(double value, int decimals);

// Shortest decimal text that reads back as the same double, never in exponent form:
// 1.0 -> "1", 0.85 -> "0.85", 1e21 -> "1000000000000000000000", -0.0 -> "-0".
std::string format_shortest(double value);
std::string format_shortest(float value);

// As format_shortest, but integral values keep one decimal and very large or small magnitudes
// use an exponent: 1.0 -> "1.0", 1e16 -> "1e16", 1e-5 -> "1e-5" (the debug form of a number).
std::string format_debug(double value);

// The quoted, escaped form of a string or path: a"b -> "a\"b".
std::string debug_quoted(std::string_view text);

// "None" or "Some(3)".
std::string debug_optional(std::optional<std::size_t> value);

// Durations with a unit chosen by magnitude (s, ms, µs, ns) and `decimals` places:
// 1.2345 s -> "1.235s" (3), 340.17 ms -> "340.17ms" (2), 999 ns -> "999.00ns" (2).
std::string format_duration(std::chrono::nanoseconds d, int decimals);

}  // namespace hlcy
