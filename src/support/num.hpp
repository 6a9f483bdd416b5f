// Numeric helpers shared by every component: saturating conversions and the common tolerances.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace vorn::num {

// Tolerances used across the system; a component names its use of one by an alias of these.
inline constexpr double kLooseTolerance = 1e-7;  // diagonalisations that count as exact
inline constexpr double kTolerance = 1e-9;       // equal angles, matrices and probabilities
inline constexpr double kFineTolerance = 1e-10;  // off-diagonal entries of a demultiplexing
inline constexpr double kTightTolerance = 1e-12; // identity, zero phase, negligible probability

// pi and the multiples the angles use, exact as doubles.
inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 2 * kPi;
inline constexpr double kHalfPi = kPi / 2;

// An angle into (-pi, pi]: the remainder with the sign of x, plus 2 pi when negative, minus 2 pi
// above pi.
inline double reduce_angle(double x) {
  double r = std::fmod(x, kTwoPi);
  if (r < 0)
    r += kTwoPi;
  if (r > kPi)
    r -= kTwoPi;
  return r;
}

// Truncates toward zero and saturates: NaN gives 0, values beyond the range give its ends.
// A plain cast of such a value is undefined behaviour, so every double-to-integer conversion
// goes through here.
template <class Int> inline Int saturate(double x) {
  static_assert(std::numeric_limits<Int>::is_integer);
  if (std::isnan(x))
    return 0;
  // One past the largest value, 2^digits, exact as a double for every type up to 64 bits.
  constexpr double upper = 2.0 * static_cast<double>(std::numeric_limits<Int>::max() / 2 + 1);
  if (x >= upper)
    return std::numeric_limits<Int>::max();
  if constexpr (std::numeric_limits<Int>::is_signed) {
    if (x < -upper)
      return std::numeric_limits<Int>::min();
  } else {
    if (x <= -1.0)
      return 0;
  }
  return static_cast<Int>(x);
}

// Rounds half away from zero, then saturates.
template <class Int> inline Int round_saturate(double x) { return saturate<Int>(std::round(x)); }

// Sums and products of counts, which stop at the largest value rather than wrap.
inline std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}
inline std::uint64_t mul_saturating(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b
             ? std::numeric_limits<std::uint64_t>::max()
             : a * b;
}

} // namespace vorn::num
