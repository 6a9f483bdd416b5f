// Texts of numbers and quoted strings, shared by every writer so that one float prints the
// same way everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::text {

// The shortest decimal that reads back as exactly `x`, in positional notation (no exponent):
// 0.5, 1, 1000000000000000000000, 0.0000001, "-0", "NaN", "inf", "-inf".
std::string format_double(double x);
void append_double(std::string &out, double x);

// The debugging form of a double: the shortest decimal that reads back exactly with at least one
// digit after the point ("1.0", "0.25", "-0.0"), in scientific form ("1e-5", "2.5e16") when the
// magnitude is non-zero and below 1e-4 or at least 1e16; "NaN", "inf", "-inf".
void append_debug_double(std::string &out, double x);

// `x` with `precision` decimals, right-aligned in `width` characters ("{:>W.P}"); a negative
// value that rounds to zero keeps its sign ("-0.000000"); "NaN", "inf", "-inf".
void append_fixed(std::string &out, double x, int precision, std::size_t width = 0);

// A duration given in whole nanoseconds, in the largest of the units s, ms, µs and ns whose
// integer part is not zero, with the decimals it needs (at most nine, no trailing zeros) and the
// unit right after: "0ns", "250µs", "1.5ms", "1.000000001s".
std::string format_duration(std::uint64_t nanos);
void append_duration(std::string &out, std::uint64_t nanos);
// The same unit, chosen before rounding, with exactly three decimals rounded half up: "500.000ns",
// "1.235ms"; 999,999,600 ns stays in ms as "1000.000ms".
std::string format_duration_3(std::uint64_t nanos);
void append_duration_3(std::string &out, std::uint64_t nanos);

// Scientific form with two decimals: the mantissa, "e" and the exponent without a plus sign or
// leading zeros ("3.20e-7", "1.00e0", "-2.50e-10"); "NaN", "inf", "-inf".
std::string format_scientific_2(double x);
void append_scientific_2(std::string &out, double x);

// A text in double quotes with the escapes of the IR text form: \0 \t \n \r \\ \" as short
// escapes, non-printable characters and combining marks as \u{hex}, everything else itself.
std::string quote(std::string_view s);
void append_quoted(std::string &out, std::string_view s);

// A JSON string literal of UTF-8 text: \" and \\, the other control characters as \u00XX, or
// \n \r \t as short escapes when `short_escapes`; invalid UTF-8 becomes U+FFFD, so the result is
// always valid JSON.
void append_json_string(std::string &out, std::string_view s, bool short_escapes);

// An unsigned decimal: one optional leading "+", then one or more ASCII digits, at most `max`.
// Anything else (the empty text, a sign alone, other characters, a larger value) is nothing.
template <class Unsigned>
constexpr std::optional<Unsigned> parse_unsigned(std::string_view s, Unsigned max) {
  if (!s.empty() && s.front() == '+')
    s.remove_prefix(1);
  if (s.empty())
    return std::nullopt;
  Unsigned value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const auto digit = static_cast<Unsigned>(c - '0');
    if (value > (max - digit) / 10) // before the step, so it never wraps
      return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}
inline std::optional<std::uint64_t> parse_u64(std::string_view s) {
  return parse_unsigned<std::uint64_t>(s, UINT64_MAX);
}

// Decodes the UTF-8 scalar value starting at `pos` and advances `pos` past it. Invalid bytes
// decode as U+FFFD, one byte at a time, so a caller never loops forever.
char32_t decode_utf8(std::string_view s, std::size_t &pos);
void append_utf8(std::string &out, char32_t c);
// Number of Unicode scalar values (non-continuation bytes) in a UTF-8 text.
std::size_t count_chars(std::string_view s);

// `s` without the Unicode White_Space characters (space, tab, no-break space, ideographic space
// ...) at either end. Invalid UTF-8 is not white space and stays.
std::string_view trim_white_space(std::string_view s);

} // namespace vorn::text
