// The 2x2 complex matrix: the payload of a Unitary gate kind and the matrix of every one-qubit
// kind.
#pragma once

#include <complex>

namespace vorn::ir {

using Complex = std::complex<double>;

// Row-major [[a, b], [c, d]]: as a gate it maps (x0, x1) to (a x0 + b x1, c x0 + d x1).
// Equality is per entry under IEEE comparison (NaN is unequal to itself, 0.0 == -0.0).
struct Matrix2 {
  Complex a{}, b{}, c{}, d{};

  // self x other: applies `other` first, then `self`. No fused multiply-add, so results are
  // the same on every machine.
  Matrix2 multiply(const Matrix2 &other) const;
  bool operator==(const Matrix2 &) const = default;
};

} // namespace vorn::ir
