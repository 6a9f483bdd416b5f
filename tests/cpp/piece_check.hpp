// An independent model of synthesised pieces for the KAK and Shannon tests: the matrix of each
// piece written entry by entry and their product, with conversions between the matrices of the
// code under test and the test's own.
#pragma once

#include <complex>
#include <cstddef>
#include <variant>
#include <vector>

#include "opt/kak.hpp"
#include "unitary_check.hpp"

namespace vorn::fixture {

using kak::Piece;
using synth::Matrix2;
using synth::Unitary;

inline Matrix two(Complex a, Complex b, Complex c, Complex d) { return Matrix(2, {a, b, c, d}); }
inline Matrix from2(const Matrix2 &m) { return two(m.a, m.b, m.c, m.d); }
inline Matrix2 to2(const Matrix &m) { return {m(0, 0), m(0, 1), m(1, 0), m(1, 1)}; }

inline Matrix from_unitary(const Unitary &u) {
  Matrix m(u.dim);
  m.m = u.data;
  return m;
}

inline Unitary to_unitary(const Matrix &m) {
  Unitary u;
  u.dim = m.dim;
  u.data = m.m;
  return u;
}

// The matrix of one piece on `qubits` qubits, entry by entry: a one-qubit matrix touches only
// the bit of its qubit; a CX flips the target bit of the columns whose control bit is set.
inline Matrix piece_matrix(const Piece &p, std::size_t qubits) {
  const std::size_t dim = std::size_t{1} << qubits;
  Matrix g(dim);
  for (std::size_t r = 0; r < dim; ++r)
    for (std::size_t c = 0; c < dim; ++c) {
      if (const auto *o = p.as<Piece::One>()) {
        const std::size_t bit = std::size_t{1} << o->qubit;
        if ((r & ~bit) == (c & ~bit))
          g(r, c) = from2(o->matrix)((r & bit) ? 1 : 0, (c & bit) ? 1 : 0);
      } else {
        const auto &x = std::get<Piece::Cx>(p.v);
        const std::size_t image = (c >> x.control) & 1 ? c ^ (std::size_t{1} << x.target) : c;
        g(r, c) = r == image ? 1.0 : 0.0;
      }
    }
  return g;
}

// The product of the pieces, the first acting first.
inline Matrix rebuild(const std::vector<Piece> &pieces, std::size_t qubits) {
  Matrix acc = Matrix::identity(std::size_t{1} << qubits);
  for (const Piece &p : pieces)
    acc = piece_matrix(p, qubits) * acc;
  return acc;
}

inline std::size_t count_cx(const std::vector<Piece> &pieces) {
  std::size_t n = 0;
  for (const Piece &p : pieces)
    n += p.as<Piece::Cx>() ? 1 : 0;
  return n;
}

inline Matrix adjoint(const Matrix &a) {
  Matrix r(a.dim);
  for (std::size_t i = 0; i < a.dim; ++i)
    for (std::size_t j = 0; j < a.dim; ++j)
      r(j, i) = std::conj(a(i, j));
  return r;
}

} // namespace vorn::fixture
