#include "opt/zyz.hpp"

#include <cmath>
#include <complex>
#include <numbers>

#include "support/num.hpp"

namespace vorn::codegen {

namespace {

using Complex = std::complex<double>;

// arg(u / w), with the quotient formed as u conj(w) / |w|^2; the positive divisor leaves the
// argument alone.
double arg_of_quotient(Complex u, Complex w) {
  const Complex q{u.real() * w.real() + u.imag() * w.imag(),
                  u.imag() * w.real() - u.real() * w.imag()};
  return std::atan2(q.imag(), q.real());
}

} // namespace

ZyzAngles zyz_angles(const ir::Matrix2 &m) {
  constexpr double tight = num::kTightTolerance;
  if (std::abs(m.b) < tight && std::abs(m.c) < tight)
    return {0.0, arg_of_quotient(m.d, m.a), 0.0};
  if (std::abs(m.a) < tight)
    return {num::kPi, arg_of_quotient(-m.c, m.b), 0.0};
  // atan2 of the two moduli rather than acos of one: near theta = 0 the cosine is within an ulp
  // of 1 and acos would return 0 for every rotation below about 1e-8.
  return {2.0 * std::atan2(std::abs(m.c), std::abs(m.a)), arg_of_quotient(m.c, m.a),
          arg_of_quotient(-m.b, m.a)};
}

} // namespace vorn::codegen
