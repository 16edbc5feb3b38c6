/*
 * Turns doubles, strings, optional indices and durations into their printed text. format_shortest
 * and format_debug share one path: shortest_digits takes the round-trip digits and decimal
 * exponent from std::to_chars, and plain_from_digits lays them out without an exponent. NaN,
 * infinities and the sign are handled before that path, so the digit helpers only see finite
 * magnitudes. format_duration works in whole nanoseconds with integer arithmetic.
 */
#include "platform/text/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace hlcy {
namespace {

// Splits the shortest round-trip form of |v| into its digits and decimal exponent:
// |v| = 0.d1d2d3... × 10^point.
template <class T>
void shortest_digits(T v, std::string& digits, int& point) {
  char buf[64];
  // Scientific form puts exactly one digit before the point, so the printed exponent plus one is
  // the point position: 0.85 prints "8.5e-01", which gives digits "85" and point 0.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  // The exponent text carries a sign and leading zeros, such as "+00" or "-05", which stoi reads
  // as 0 and -5.
  int exp10 = std::stoi(std::string(s.substr(e + 1)));
  digits.clear();
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  point = exp10 + 1;
}

std::string plain_from_digits(const std::string& digits, int point) {
  std::string out;
  if (digits == "0") return "0";
  // Digits "85" with point -1 give "0.085"; digits "1" with point 22 give a 1 and 21 zeros;
  // otherwise the point falls between digits.
  if (point <= 0) {
    out = "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

template <class T>
std::string shortest_impl(T value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string digits;
  int point = 0;
  shortest_digits(value, digits, point);
  std::string body = plain_from_digits(digits, point);
  // signbit rather than value < 0, so that -0.0 prints "-0".
  return std::signbit(value) ? "-" + body : body;
}

}  // namespace

std::string format_fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return fmt::format("{:.{}f}", value, decimals);
}

std::string format_shortest(double value) { return shortest_impl(value); }
std::string format_shortest(float value) { return shortest_impl(value); }

std::string format_debug(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  double a = std::fabs(value);
  std::string sign = std::signbit(value) ? "-" : "";
  // Zero is left out so that it prints "0.0". For 1e-5, to_chars gives "1e-05", so the digits are
  // "1" and the point is -4, and the result is "1e-5".
  if (a != 0.0 && (a >= 1e16 || a < 1e-4)) {
    std::string digits;
    int point = 0;
    shortest_digits(value, digits, point);
    std::string m = digits.substr(0, 1);
    if (digits.size() > 1) m += "." + digits.substr(1);
    return sign + m + "e" + std::to_string(point - 1);
  }
  std::string s = shortest_impl(a);
  if (s.find('.') == std::string::npos) s += ".0";
  return sign + s;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_optional(std::optional<std::size_t> value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::string format_duration(std::chrono::nanoseconds d, int decimals) {
  // Negative durations print as zero.
  std::uint64_t total = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  std::uint64_t integer = 0, fraction = 0, divisor = 1;
  const char* unit = "ns";
  if (total >= 1'000'000'000ULL) {
    // divisor is the place value of the first fraction digit in nanoseconds; for seconds,
    // 100'000'000 ns is one tenth.
    integer = total / 1'000'000'000ULL, fraction = total % 1'000'000'000ULL, divisor = 100'000'000ULL, unit = "s";
  } else if (total >= 1'000'000ULL) {
    integer = total / 1'000'000ULL, fraction = total % 1'000'000ULL, divisor = 100'000ULL, unit = "ms";
  } else if (total >= 1'000ULL) {
    integer = total / 1'000ULL, fraction = total % 1'000ULL, divisor = 100ULL, unit = "\u00b5s";
  } else {
    integer = total, fraction = 0, divisor = 1, unit = "ns";
  }
  // Decimal digits of the fraction, rounded half up at the last printed place.
  std::string frac;
  std::uint64_t rest = fraction;
  std::uint64_t div = divisor;
  bool have_more = fraction > 0 && divisor > 1;
  for (int i = 0; i < decimals; ++i) {
    if (have_more && div > 0) {
      frac.push_back(static_cast<char>('0' + rest / div));
      rest %= div;
      div /= 10;
    } else {
      frac.push_back('0');
    }
  }
  // With 1'234'500'000 ns and 3 decimals, the digits are "234" and the rest is 500000 against div
  // 100000, so the last digit rounds to give "1.235s".
  if (div > 0 && have_more && rest / div >= 5 && divisor > 1) {
    // Round up, carrying into the integer part when every digit is 9.
    int i = decimals - 1;
    for (; i >= 0; --i) {
      if (frac[static_cast<std::size_t>(i)] == '9') {
        frac[static_cast<std::size_t>(i)] = '0';
      } else {
        ++frac[static_cast<std::size_t>(i)];
        break;
      }
    }
    // With 1'999'600 ns and 3 decimals, the digits "999" carry into "000" and the result is
    // "2.000ms". With 0 decimals, i starts at -1, so the integer is raised directly.
    if (i < 0) ++integer;
  }
  std::string out = std::to_string(integer);
  if (decimals > 0) out += "." + frac;
  return out + unit;
}

}  // namespace hlcy
