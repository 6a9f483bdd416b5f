#include "ir/matrix.hpp"

namespace vorn::ir {

namespace {

// The complex product written out, so no library routine or contraction changes the last bit.
Complex mul(Complex x, Complex y) {
  return {x.real() * y.real() - x.imag() * y.imag(), x.real() * y.imag() + x.imag() * y.real()};
}

Complex add(Complex x, Complex y) { return {x.real() + y.real(), x.imag() + y.imag()}; }

} // namespace

Matrix2 Matrix2::multiply(const Matrix2 &o) const {
  return {add(mul(a, o.a), mul(b, o.c)), add(mul(a, o.b), mul(b, o.d)),
          add(mul(c, o.a), mul(d, o.c)), add(mul(c, o.b), mul(d, o.d))};
}

} // namespace vorn::ir
