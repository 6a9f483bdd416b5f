// 2x2 complex matrices of the one-qubit gate kinds.
#pragma once

#include <complex>
#include <span>

#include "ir/gate_tag.hpp"

namespace vorn::simulator::matrix {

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

// The matrix of a one-qubit gate kind (controls ignored): `unitary` for Unitary, which is the
// gate's own matrix and is ignored for the other kinds. Only the first parameter is used; with
// none the angle is 0.0. Swap gives the identity.
Matrix2 matrix_for(ir::GateTag tag, const Matrix2 &unitary, std::span<const double> params);

} // namespace vorn::simulator::matrix
