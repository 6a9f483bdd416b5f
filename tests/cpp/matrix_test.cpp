// Gate matrices are fixed to the last bit: the optimiser's exact comparisons depend on it.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "ir/ir.hpp"
#include "simulator/matrix.hpp"

namespace vorn::simulator::matrix {
namespace {

using ir::GateKind;

Matrix2 of(GateKind k, std::vector<double> params = {}) {
  return matrix_for(k.tag, k.matrix(), params);
}

TEST(Matrix, FixedEntries) {
  EXPECT_EQ(of(GateKind::H).a.real(), 0.7071067811865476);
  EXPECT_EQ(of(GateKind::H).d.real(), -0.7071067811865476);
  EXPECT_EQ(of(GateKind::S).d, Complex(6.123233995736766e-17, 1));
  EXPECT_EQ(of(GateKind::Sdg).d, Complex(6.123233995736766e-17, -1));
  Complex t = of(GateKind::T).d;
  EXPECT_EQ(t, Complex(0.7071067811865476, 0.7071067811865475));
  EXPECT_NE(t.real(), t.imag());
  EXPECT_EQ(of(GateKind::Tdg).d, Complex(0.7071067811865476, -0.7071067811865475));
  EXPECT_EQ(of(GateKind::Y).b, Complex(0, -1));
  EXPECT_EQ(of(GateKind::Y).c, Complex(0, 1));
  EXPECT_EQ(of(GateKind::Sxdg).a, Complex(0.5, -0.5));
  // Swap has no one-qubit matrix; it gives the identity, as does i.
  EXPECT_EQ(of(GateKind::Swap), of(GateKind::I));
  EXPECT_EQ(of(GateKind::I), (Matrix2{{1, 0}, {0, 0}, {0, 0}, {1, 0}}));
}

TEST(Matrix, Rotations) {
  // No parameter means angle 0: the identity, with exact zeros.
  EXPECT_EQ(of(GateKind::Rz), of(GateKind::I));
  EXPECT_EQ(of(GateKind::Rx), of(GateKind::I));
  const double c = std::cos(M_PI / 2), s = std::sin(M_PI / 2);
  EXPECT_EQ(of(GateKind::Rz, {M_PI}), (Matrix2{{c, -s}, {0, 0}, {0, 0}, {c, s}}));
  EXPECT_EQ(of(GateKind::Rz, {M_PI}).a.real(), 6.123233995736766e-17);
  EXPECT_EQ(of(GateKind::Rx, {M_PI, 99.0}), (Matrix2{{c, 0}, {0, -s}, {0, -s}, {c, 0}}));
  EXPECT_EQ(of(GateKind::Ry, {M_PI}), (Matrix2{{c, 0}, {-s, 0}, {s, 0}, {c, 0}}));
  // r1 uses the full angle.
  EXPECT_EQ(of(GateKind::R1, {M_PI / 2}), of(GateKind::S));
}

TEST(Matrix, UnitaryIsItsPayloadBitForBit) {
  Matrix2 m{{std::bit_cast<double>(0x7ff8000000000123ull), -0.0}, {1e-300, 2}, {3, 4}, {5, 6}};
  Matrix2 got = of(GateKind::unitary(m), {1.0});
  EXPECT_EQ(std::bit_cast<std::uint64_t>(got.a.real()), 0x7ff8000000000123ull);
  EXPECT_TRUE(std::signbit(got.a.imag()));
  EXPECT_EQ(got.b, m.b);
  EXPECT_EQ(got.d, m.d);
}

TEST(Matrix, Products) {
  Matrix2 hh = of(GateKind::H).multiply(of(GateKind::H));
  EXPECT_EQ(hh.a, Complex(1.0000000000000002, 0));
  EXPECT_EQ(hh.d, Complex(1.0000000000000002, 0));
  EXPECT_EQ(hh.b, Complex(0, 0));
  EXPECT_EQ(hh.c, Complex(0, 0));
  EXPECT_EQ(of(GateKind::Sx).multiply(of(GateKind::Sx)), of(GateKind::X));
  EXPECT_EQ(of(GateKind::Sx).multiply(of(GateKind::Sxdg)), of(GateKind::I));
  // The order: self x other applies other first. X then Z differs from Z then X by a sign.
  Matrix2 zx = of(GateKind::Z).multiply(of(GateKind::X));
  EXPECT_EQ(zx.b, Complex(1, 0));
  EXPECT_EQ(zx.c, Complex(-1, 0));
}

} // namespace
} // namespace vorn::simulator::matrix
