/*
 * Parses whole strings as integers or floats on top of std::from_chars, and reports each failure
 * through fail() with a fixed text. Each parser checks the shape of the text itself and peels off
 * any sign before from_chars converts, so every shape error maps to one message. Integer range
 * errors become "too large" or "too small" according to the sign. parse_f64 tries the exact fast
 * path simple_decimal first, and falls back to parse_float for everything else.
 */
#include "platform/text/numparse.hpp"

#include <charconv>
#include <limits>
#include <optional>

#include "platform/text/text.hpp"  // ascii_iequals

namespace hlcy {
namespace {

constexpr const char* kEmptyInt = "cannot parse integer from empty string";
constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";
constexpr const char* kEmptyFloat = "cannot parse float from empty string";
constexpr const char* kInvalidFloat = "invalid float literal";

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

template <class T>
Result<T> parse_unsigned(std::string_view text) {
  if (text.empty()) return fail(kEmptyInt);
  std::string_view digits = text;
  // std::from_chars does not accept a leading '+', so it is removed here. A '-' stays in place and
  // fails all_digits, so "-5" reports an invalid digit.
  if (digits.front() == '+') digits.remove_prefix(1);
  // A lone sign counts as an invalid digit, not as an empty string.
  if (!all_digits(digits)) return fail(kInvalidDigit);
  T value{};
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return fail(kTooLarge);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return fail(kInvalidDigit);
  return value;
}

template <class T>
Result<T> parse_signed(std::string_view text) {
  if (text.empty()) return fail(kEmptyInt);
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!all_digits(digits)) return fail(kInvalidDigit);
  // A negative number is converted with its '-' so that the most negative value still fits:
  // "-2147483648" parses as an int32, while "2147483648" is too large.
  std::string_view num = negative ? text : digits;
  T value{};
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), value);
  // A negative text that is out of range is too small.
  if (ec == std::errc::result_out_of_range) return fail(negative ? kTooSmall : kTooLarge);
  if (ec != std::errc() || ptr != num.data() + num.size()) return fail(kInvalidDigit);
  return value;
}

// Digits, at most one '.', then an optional exponent with digits: the only shapes accepted.
bool is_decimal_literal(std::string_view s) {
  std::size_t i = 0, n = s.size();
  std::size_t mantissa_digits = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa_digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa_digits;
  }
  // Accepts ".5" and "5.", but not "." or "e5": the mantissa needs a digit somewhere.
  if (mantissa_digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    // An exponent mark needs digits, so "1e" and "1e+" are rejected.
    if (exp_digits == 0) return false;
  }
  return i == n;
}

template <class T>
Result<T> parse_float(std::string_view text) {
  if (text.empty()) return fail(kEmptyFloat);
  bool negative = false;
  std::string_view body = text;
  // The sign is applied after conversion, so "-0" gives -0.0 and "+1.5" is accepted.
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // Matched in any ASCII case, so "INF", "Infinity" and "-nan" all parse.
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
  }
  if (ascii_iequals(body, "nan")) {
    return negative ? -std::numeric_limits<T>::quiet_NaN() : std::numeric_limits<T>::quiet_NaN();
  }
  if (!is_decimal_literal(body)) return fail(kInvalidFloat);
  T value{};
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // from_chars refuses overflow and underflow; a literal still names ±inf or ±0.
    std::size_t e = body.find_first_of("eE");
    long exponent = 0;
    if (e != std::string_view::npos) {
      std::string_view ex = body.substr(e + 1);
      bool eneg = !ex.empty() && ex.front() == '-';
      if (!ex.empty() && (ex.front() == '+' || ex.front() == '-')) ex.remove_prefix(1);
      // The cap at 100000 keeps a very long exponent string from overflowing the long.
      for (char c : ex) exponent = std::min(exponent * 10 + (c - '0'), 100000L);
      if (eneg) exponent = -exponent;
    }
    // Count the mantissa's integer digits (after leading zeros) to decide which way it ran out.
    std::string_view mant = body.substr(0, e);
    long int_digits = 0;
    bool seen = false;
    std::size_t dot = mant.find('.');
    std::string_view ip = mant.substr(0, dot);
    for (char c : ip) {
      if (c != '0') seen = true;
      if (seen) ++int_digits;
    }
    if (!seen && dot != std::string_view::npos) {
      std::string_view fp = mant.substr(dot + 1);
      long zeros = 0;
      for (char c : fp) {
        if (c != '0') break;
        ++zeros;
      }
      int_digits = -zeros;
    }
    // The exponent plus this count gives the decimal magnitude. "1e400" gives 400 + 1 and so
    // infinity, "0.5e309" gives 309 + 0 and so infinity, and "0.001e-400" gives -400 - 2 and so
    // zero.
    bool overflow = exponent + int_digits > 0;
    T v = overflow ? std::numeric_limits<T>::infinity() : T(0);
    return negative ? -v : v;
  }
  if (ec != std::errc() || ptr != body.data() + body.size()) return fail(kInvalidFloat);
  return negative ? -value : value;
}

}  // namespace

Result<std::uint64_t> parse_u64(std::string_view t) { return parse_unsigned<std::uint64_t>(t); }
Result<std::uint32_t> parse_u32(std::string_view t) { return parse_unsigned<std::uint32_t>(t); }
Result<std::size_t> parse_usize(std::string_view t) { return parse_unsigned<std::size_t>(t); }
Result<std::int64_t> parse_i64(std::string_view t) { return parse_signed<std::int64_t>(t); }
Result<std::int32_t> parse_i32(std::string_view t) { return parse_signed<std::int32_t>(t); }
// A plain decimal such as "-12.3456789012": at most 19 digits with a value below 2^53 and at most
// 22 after the point. The digits as a whole number and the power of ten are then both exact
// doubles, so their quotient is the correctly rounded value, the same one from_chars gives.
// Anything else (an exponent, more digits) takes the general road.
static std::optional<double> simple_decimal(std::string_view s) {
  std::size_t i = 0, n = s.size();
  bool negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::uint64_t m = 0;
  std::size_t digits = 0, frac = 0;
  // m wraps for texts of more than 19 digits. Unsigned arithmetic allows this, and the digits > 19
  // test then rejects those texts before m is used.
  for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) m = m * 10 + static_cast<unsigned>(s[i] - '0');
  if (i < n && s[i] == '.') {
    ++i;
    for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i, ++digits, ++frac) m = m * 10 + static_cast<unsigned>(s[i] - '0');
  }
  // An exponent, an empty or sign-only text, or digits above 2^53 fall back to parse_float, which
  // reports the errors. For "-12.3456789012", m is 123456789012 and frac is 10, so v is
  // 123456789012 / 1e10, negated.
  if (i != n || digits == 0 || digits > 19 || frac > 22 || m > (std::uint64_t{1} << 53)) return std::nullopt;
  static constexpr double kPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  double v = static_cast<double>(m) / kPow10[frac];
  return negative ? -v : v;
}

Result<double> parse_f64(std::string_view t) {
  // Only the double parser takes this fast path; parse_f32 always goes through parse_float.
  if (auto v = simple_decimal(t)) return *v;
  return parse_float<double>(t);
}
Result<float> parse_f32(std::string_view t) { return parse_float<float>(t); }

}  // namespace hlcy
