// The KAK decomposition of a two-qubit unitary and its synthesis into one-qubit matrices and at
// most three CX, reproducing the unitary up to a global phase.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "opt/synth.hpp"

namespace vorn::kak {

using synth::Complex;
using synth::Matrix2;
using synth::Unitary;

// One element of a synthesised circuit. A list of pieces is in time order: the first acts first.
struct Piece {
  // A 2x2 matrix on one qubit (0 or 1 here; 0, 1 or 2 in the Shannon decomposition).
  struct One {
    std::uint64_t qubit = 0;
    Matrix2 matrix;
    bool operator==(const One &) const = default;
  };
  struct Cx {
    std::uint64_t control = 0;
    std::uint64_t target = 0;
    bool operator==(const Cx &) const = default;
  };

  std::variant<One, Cx> v;

  template <class T> const T *as() const { return std::get_if<T>(&v); }
  template <class T> T *as() { return std::get_if<T>(&v); }
  bool operator==(const Piece &) const = default;
};

// u ≅ left · A(coefficients) · right, with A(c) = exp(i·(c0·XX + c1·YY + c2·ZZ)) the canonical
// gate and left, right tensor products of one-qubit unitaries.
struct Kak {
  Unitary left;
  Unitary right;
  std::array<double, 3> coefficients{};
};

// The magic basis as the columns of a 4x4 matrix.
const Unitary &magic();
// Row k: the real diagonal of M†·(Pk ⊗ Pk)·M for P0 = X, P1 = Y, P2 = Z.
inline constexpr std::array<std::array<double, 4>, 3> weights = {{
    {1, 1, -1, -1},
    {-1, 1, -1, 1},
    {1, -1, -1, 1},
}};

// Whether u is a square matrix of finite entries with u†·u equal to the identity within 1e-9 per
// entry. Every decomposition here starts with it: the later checks compare up to a phase of
// modulus 1, which a matrix that is not unitary could still pass.
bool is_unitary(const Unitary &u);

// The determinant of a 4x4 matrix by elimination with partial pivoting; 0 when a pivot falls
// below 1e-9, and 0 for a matrix of another size.
Complex det(const Unitary &u);

// A(c) = M · diag(e^{iθ'}) · M† with θ'j = Σk weights[k][j]·ck.
Unitary canonical(const std::array<double, 3> &c);

// The decomposition step: none for a matrix that is not a 4x4 unitary or when no mixing angle
// gives a diagonalisation whose reconstruction matches u.
std::optional<Kak> decompose(const Unitary &u);

// Splits a local (tensor-product) 4x4 matrix into its two factors and appends them as pieces on
// qubits 0 and 1. False, appending nothing, when it is not a tensor product.
bool locals(const Unitary &u, std::vector<Piece> &pieces);

// The 4x4 unitary of a list of pieces on qubits 0 and 1.
Unitary product(const std::vector<Piece> &pieces);

// Merges each one-qubit piece into the previous one on its qubit when no CX stands between
// them, then drops the pieces that are multiples of the identity within 1e-9.
std::vector<Piece> merge(const std::vector<Piece> &raw);

// A circuit of one-qubit pieces and 0 to 3 CX reproducing u up to a global phase, or none.
std::optional<std::vector<Piece>> synthesize(const Unitary &u);

} // namespace vorn::kak
