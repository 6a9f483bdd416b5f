#include "support/decimal.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace vorn::decimal {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a literal that the conversion found out of range: infinity when its magnitude is
// at least one, zero otherwise (the range ends are far from 1, so the decimal position of the
// leading nonzero digit plus the exponent decides).
double out_of_range(std::string_view s) {
  const bool negative = !s.empty() && s[0] == '-';
  std::size_t i = negative ? 1 : 0;
  // The digits give a value in [10^(lead-1), 10^lead): lead counts the integer digits from the
  // first nonzero one, or is minus the zeros after the point before it.
  bool seen = false, after_point = false;
  std::int64_t int_digits = 0, frac_zeros = 0;
  bool seen_in_fraction = false;
  for (; i < s.size() && (is_digit(s[i]) || s[i] == '.'); ++i) {
    if (s[i] == '.') {
      after_point = true;
      continue;
    }
    if (!seen && s[i] != '0') {
      seen = true;
      seen_in_fraction = after_point;
    }
    if (!after_point && seen)
      ++int_digits;
    if (after_point && !seen)
      ++frac_zeros;
  }
  const std::int64_t lead = seen_in_fraction ? -frac_zeros : int_digits;
  // |lead| is below the text's length, so an exponent capped just above that length still
  // gives lead + exponent its true sign; neither the sum nor exponent * 10 can overflow.
  constexpr std::size_t kLongest = std::numeric_limits<std::int64_t>::max() / 16;
  const auto cap = static_cast<std::int64_t>(std::min(s.size(), kLongest)) + 1;
  std::int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
      exp_negative = s[i++] == '-';
    for (; i < s.size() && is_digit(s[i]); ++i)
      exponent = std::min<std::int64_t>(exponent * 10 + (s[i] - '0'), cap);
    if (exp_negative)
      exponent = -exponent;
  }
  const double magnitude =
      seen && lead + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}

} // namespace

std::optional<double> read(std::string_view text) {
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ptr != text.data() + text.size())
    return std::nullopt;
  if (ec == std::errc::result_out_of_range)
    return out_of_range(text);
  if (ec != std::errc())
    return std::nullopt;
  return value;
}

} // namespace vorn::decimal
