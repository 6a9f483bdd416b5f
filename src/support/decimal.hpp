// The one reader of decimal floating-point literals, shared by the front ends so that every
// language rounds, overflows and underflows alike.
#pragma once

#include <optional>
#include <string_view>

namespace vorn::decimal {

// Reads the whole of `text` with the standard decimal-to-double conversion (nearest double; an
// optional leading '-', digits with an optional point and fraction, an optional exponent). A
// value beyond the range of a double reads as an infinity, one below its smallest subnormal as
// a zero, each with the literal's sign. Nothing when the conversion does not take the whole
// text. Each front end checks its own literal syntax before calling this.
std::optional<double> read(std::string_view text);

} // namespace vorn::decimal
