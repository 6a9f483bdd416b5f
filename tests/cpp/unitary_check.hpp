// The unitary a program applies, rebuilt on the state vector, and a comparison up to global
// phase: how gate definitions, syntheses and decompositions are checked against the matrix they
// should make.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdio>
#include <expected>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ir/ir.hpp"
#include "simulator/exec.hpp"
#include "simulator/state.hpp"

namespace vorn::fixture {

using Complex = std::complex<double>;

// A dense square matrix, row-major. Over qubits, bit q of a row or column index is the value of
// qubit q (qubit 0 is the least significant bit), as in the state vector.
struct Matrix {
  std::size_t dim = 0;
  std::vector<Complex> m;

  Matrix() = default;
  explicit Matrix(std::size_t d) : dim(d), m(d * d) {}
  Matrix(std::size_t d, std::initializer_list<Complex> rows) : dim(d), m(rows) {
    if (m.size() != d * d)
      throw std::invalid_argument("a matrix of " + std::to_string(d) + " rows needs " +
                                  std::to_string(d * d) + " entries");
  }
  static Matrix identity(std::size_t d) {
    Matrix r(d);
    for (std::size_t i = 0; i < d; ++i)
      r(i, i) = 1;
    return r;
  }

  Complex &operator()(std::size_t row, std::size_t col) { return m[row * dim + col]; }
  const Complex &operator()(std::size_t row, std::size_t col) const { return m[row * dim + col]; }
};

inline Matrix operator*(const Matrix &a, const Matrix &b) {
  Matrix r(a.dim);
  for (std::size_t i = 0; i < a.dim; ++i)
    for (std::size_t k = 0; k < a.dim; ++k)
      for (std::size_t j = 0; j < a.dim; ++j)
        r(i, j) += a(i, k) * b(k, j);
  return r;
}

inline Matrix operator*(Complex c, Matrix a) {
  for (Complex &x : a.m)
    x *= c;
  return a;
}

// The Kronecker product: `high` acts on the upper index bits, `low` on the lower ones, so
// kron(B, A) applies A to qubit 0 and B to qubit 1.
inline Matrix kron(const Matrix &high, const Matrix &low) {
  Matrix r(high.dim * low.dim);
  for (std::size_t i = 0; i < r.dim; ++i)
    for (std::size_t j = 0; j < r.dim; ++j)
      r(i, j) = high(i / low.dim, j / low.dim) * low(i % low.dim, j % low.dim);
  return r;
}

inline std::string to_string(const Matrix &a) {
  std::string out;
  char buf[64];
  for (std::size_t i = 0; i < a.dim; ++i) {
    out += "  ";
    for (std::size_t j = 0; j < a.dim; ++j) {
      std::snprintf(buf, sizeof buf, " %+.6f%+.6fi", a(i, j).real(), a(i, j).imag());
      out += buf;
    }
    out += '\n';
  }
  return out;
}

// The unitary of a program's gates: column k is the state that running the program on the
// state vector makes from basis state k. A program that measures or resets has none.
inline std::expected<Matrix, std::string> unitary_of(const ir::Program &program) {
  const std::size_t dim = std::size_t{1} << program.num_qubits;
  Matrix u(dim);
  for (std::size_t k = 0; k < dim; ++k) {
    auto state = simulator::state::State::create(program.num_qubits);
    if (!state)
      return std::unexpected(state.error().message);
    state->re[0] = 0;
    state->re[k] = 1;
    const auto run = simulator::exec::run_with(
        program, *state, [](auto &, ir::QubitId) { return 2; },
        [](auto &, const ir::Op &, bool) {});
    if (run.stopped)
      return std::unexpected("the program measures or resets a qubit, so it has no unitary");
    for (std::size_t j = 0; j < dim; ++j)
      u(j, k) = {state->re[j], state->im[j]};
  }
  return u;
}

// Whether got = c * want for one complex c of modulus 1, entry by entry within `tol`.
inline ::testing::AssertionResult equal_up_to_phase(const Matrix &got, const Matrix &want,
                                                    double tol) {
  if (got.dim != want.dim)
    return ::testing::AssertionFailure() << "dimension " << got.dim << ", expected " << want.dim;
  // The phase is read off the largest entry of `want`, where it is best defined.
  std::size_t at = 0;
  for (std::size_t i = 0; i < want.m.size(); ++i)
    if (std::abs(want.m[i]) > std::abs(want.m[at]))
      at = i;
  Complex phase = 1;
  if (std::abs(want.m[at]) > 0)
    phase = got.m[at] / want.m[at];
  double worst = std::abs(std::abs(phase) - 1);
  for (std::size_t i = 0; i < got.m.size(); ++i)
    worst = std::max(worst, std::abs(got.m[i] - phase * want.m[i]));
  if (worst <= tol)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "differs by " << worst << " after the phase " << phase << "\ngot:\n"
         << to_string(got) << "expected:\n"
         << to_string(want);
}

// The final amplitudes of a program that neither measures nor resets, run from |0...0>.
inline std::vector<Complex> final_state(const ir::Program &p) {
  auto state = simulator::state::State::create(p.num_qubits);
  EXPECT_TRUE(state.has_value());
  if (!state)
    return {};
  const auto run = simulator::exec::run_with(
      p, *state, [](auto &, ir::QubitId) { return 2; }, [](auto &, const ir::Op &, bool) {});
  EXPECT_FALSE(run.stopped);
  std::vector<Complex> out(std::size_t{1} << p.num_qubits);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = {state->re[i], state->im[i]};
  return out;
}

} // namespace vorn::fixture
