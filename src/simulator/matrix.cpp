#include "simulator/matrix.hpp"

#include <cmath>

namespace vorn::simulator::matrix {

namespace {

// The complex product written out, so no library routine or contraction changes the last bit.
Complex mul(Complex x, Complex y) {
  return {x.real() * y.real() - x.imag() * y.imag(), x.real() * y.imag() + x.imag() * y.real()};
}

Complex add(Complex x, Complex y) { return {x.real() + y.real(), x.imag() + y.imag()}; }

constexpr double kH = 0.7071067811865476;    // nearest double to 1/sqrt(2) and to cos(pi/4)
constexpr double kT = 0.7071067811865475;    // sin(pi/4) in doubles, one ulp below kH
constexpr double kE = 6.123233995736766e-17; // cos(pi/2) in doubles

} // namespace

Matrix2 Matrix2::multiply(const Matrix2 &o) const {
  return {add(mul(a, o.a), mul(b, o.c)), add(mul(a, o.b), mul(b, o.d)),
          add(mul(c, o.a), mul(d, o.c)), add(mul(c, o.b), mul(d, o.d))};
}

Matrix2 matrix_for(ir::GateTag tag, const Matrix2 &unitary, std::span<const double> params) {
  const double theta = params.empty() ? 0.0 : params.front();
  using K = ir::GateTag;
  switch (tag) {
  case K::I:
  case K::Swap:
    return {{1, 0}, {0, 0}, {0, 0}, {1, 0}};
  case K::X:
    return {{0, 0}, {1, 0}, {1, 0}, {0, 0}};
  case K::Y:
    return {{0, 0}, {0, -1}, {0, 1}, {0, 0}};
  case K::Z:
    return {{1, 0}, {0, 0}, {0, 0}, {-1, 0}};
  case K::H:
    return {{kH, 0}, {kH, 0}, {kH, 0}, {-kH, 0}};
  case K::S:
    return {{1, 0}, {0, 0}, {0, 0}, {kE, 1}};
  case K::Sdg:
    return {{1, 0}, {0, 0}, {0, 0}, {kE, -1}};
  case K::T:
    return {{1, 0}, {0, 0}, {0, 0}, {kH, kT}};
  case K::Tdg:
    return {{1, 0}, {0, 0}, {0, 0}, {kH, -kT}};
  case K::Sx:
    return {{0.5, 0.5}, {0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}};
  case K::Sxdg:
    return {{0.5, -0.5}, {0.5, 0.5}, {0.5, 0.5}, {0.5, -0.5}};
  case K::Rx: {
    double c = std::cos(theta / 2), s = std::sin(theta / 2);
    return {{c, 0}, {0, -s}, {0, -s}, {c, 0}};
  }
  case K::Ry: {
    double c = std::cos(theta / 2), s = std::sin(theta / 2);
    return {{c, 0}, {-s, 0}, {s, 0}, {c, 0}};
  }
  case K::Rz: {
    double c = std::cos(theta / 2), s = std::sin(theta / 2);
    return {{c, -s}, {0, 0}, {0, 0}, {c, s}};
  }
  case K::R1:
    return {{1, 0}, {0, 0}, {0, 0}, {std::cos(theta), std::sin(theta)}};
  case K::Unitary:
    break;
  }
  return unitary;
}

} // namespace vorn::simulator::matrix
