// Dense unitaries on up to three qubits and the commutation test built on them: the exact
// arithmetic under the optimiser's gate passes and, later, under synthesis.
#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ir/ir.hpp"

namespace vorn::synth {

using Complex = std::complex<double>;
using simulator::matrix::Matrix2;

// ---- gate parameters ----

// Every parameter as a float (Bool 1.0/0.0, Int its value, Double itself), or nothing when any
// of them is a value known only at run time. Unlike ir::Gate::constant_params, which skips such
// values, this refuses the whole list: a gate with a run-time angle has no matrix.
std::optional<std::vector<double>> gate_params(std::span<const ir::Operand> params);

// ---- dense unitaries ----

// The dim x dim matrix of an operator on a list of qubits, row-major. Bit k of a basis state's
// number is the qubit at position k of the list: the first listed qubit is the least significant.
struct Unitary {
  std::vector<Complex> data;
  std::uint64_t dim = 0;

  // The largest qubit list any operation here accepts.
  static constexpr std::size_t kMaxQubits = 3;

  static Unitary identity(std::size_t num_qubits);
  // The gate's matrix on `qubits` (at most three): the controls act on every target, a swap with
  // two targets exchanges them, another kind applies its 2x2 matrix to each target in turn.
  // Nothing when a control or target is not in the list, a parameter is a run-time value, or the
  // list is longer than three.
  static std::optional<Unitary> gate(const ir::Gate &gate, std::span<const ir::QubitId> qubits);
  // The product of the gates' matrices, in program order (the first gate acts first); the
  // identity for no gates; nothing as soon as one gate has no matrix.
  static std::optional<Unitary> of(std::span<const ir::Gate> gates,
                                   std::span<const ir::QubitId> qubits);
  // The 4x4 operator that applies `a` to the first qubit and `b` to the second (b ⊗ a).
  static Unitary kron(const Matrix2 &a, const Matrix2 &b);

  // self x other: `other` acts first. Requires equal dimensions.
  Unitary after(const Unitary &other) const;
  Unitary adjoint() const;
  // Whether `other` equals self times one phase of modulus 1 (within 1e-9 per entry).
  bool same(const Unitary &other) const;
  // The two one-qubit factors (first qubit, second qubit) of a 4x4 tensor product, each unitary
  // up to its own phase; nothing for another size or an entangling matrix.
  std::optional<std::pair<Matrix2, Matrix2>> split() const;
  // Integers that are equal for matrices equal up to phase and rounding to 1e-6: the entries
  // rotated so that the first one above 1e-6 is real and positive, scaled by 1e6 and rounded.
  std::vector<std::int64_t> key() const;
  static std::vector<std::int64_t> key(const Matrix2 &m);

  const Complex &operator()(std::size_t row, std::size_t col) const {
    return data[row * dim + col];
  }
  bool operator==(const Unitary &) const = default;
};

// ---- commutation ----

// Whether the two gates commute exactly (no allowance for a phase): their matrices on the qubits
// they name together, at most three, give products equal within 1e-9 in either order. False for
// more than three qubits, even disjoint ones, and for a run-time parameter.
bool commute(const ir::Gate &a, const ir::Gate &b);

} // namespace vorn::synth
