// The quantum Shannon decomposition of a three-qubit unitary into one-qubit matrices and CX:
// a cosine-sine split on qubit 2, two demultiplexings, three multiplexed rotations and four
// two-qubit unitaries on qubits 0 and 1 left to the KAK synthesis. A generic unitary takes 21 CX.
#pragma once

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "opt/kak.hpp"

namespace vorn::qsd {

using kak::Piece;
using synth::Complex;
using synth::Unitary;

using Column = std::array<Complex, 4>;
// Four optional columns of a 4x4 matrix.
using Columns = std::array<std::optional<Column>, 4>;

// A ⊕ B = (I⊗v) · RZ-mux(angles) · (I⊗w): v and w act on qubits 0 and 1, and the rotation about
// Z on qubit 2 takes angle j when qubits 0 and 1 hold j = b0 + 2·b1.
struct Demultiplexed {
  Unitary v;
  std::array<double, 4> angles{};
  Unitary w;
};

// The eigenvectors, as the columns of a 4x4 unitary, of a Hermitian 4x4 matrix given by its 16
// entries row by row (complex Jacobi; the columns are not sorted).
Unitary hermitian(const std::array<Complex, 16> &h);

// Fills every missing column with a unit vector orthogonal to the columns present (those filled
// earlier included), built from the unit vector e_j that keeps the largest norm.
void complete(Columns &columns);

// Splits a pair of 4x4 unitaries (A, B) into a common v and w around a multiplexed rotation about
// Z; none when no mixing angle diagonalises A·B† to below 1e-10 off the diagonal.
std::optional<Demultiplexed> demultiplex(const Unitary &a, const Unitary &b);

// (U′, D) with U = D·U′, D diagonal and U′ of one zero canonical coefficient, so that U′ needs at
// most two CX.
std::pair<Unitary, Unitary> up_to_diagonal(const Unitary &u);

// A circuit on qubits 0, 1 and 2 of one-qubit pieces and 12 to 24 CX reproducing u up to a
// global phase, or none (for an input that is not an 8x8 unitary, or when a step finds nothing).
std::optional<std::vector<Piece>> synthesize(const Unitary &u);

} // namespace vorn::qsd
