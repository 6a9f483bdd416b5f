// The stabilizer-rank engine: a weighted sum of stabilizer states in CH form, for programs that
// are Clifford except for a few rz rotations, on any number of qubits. Every shot carries a bit
// string that is resampled gate by gate, so all shots are drawn in one pass over the gates.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "ir/ir.hpp"
#include "simulator/state.hpp"

namespace vorn::simulator::rank {

using Complex = std::complex<double>;
// A bit vector or one row of a bit matrix: bit j is bit j % 64 of word j / 64.
using Bits = std::vector<std::uint64_t>;

// The most terms the engine holds: ten non-Clifford rotations, each doubling the sum.
inline constexpr std::size_t kMaxTerms = 1024;

// The positions of the set bits, ascending.
std::vector<std::size_t> ones(std::span<const std::uint64_t> bits);

// Where a Pauli sends the state: P |phi> = phase * omega U_C U_H |t>.
struct Image {
  Bits t;
  Complex phase;
};

// One stabilizer state |phi> = omega U_C U_H |s>. U_C is a Clifford that fixes |0...0> and maps
// Z-type Paulis to Z-type Paulis, described by how it conjugates each one-qubit Pauli:
//   U_C^-1 Z_p U_C = prod_j Z_j^g[p][j]
//   U_C^-1 X_p U_C = i^gamma[p] prod_j X_j^f[p][j] Z_j^m[p][j]   (each Z acting first)
// U_H is a Hadamard on every qubit marked in v; s is a basis vector.
class Ch {
public:
  // |0...0> over n qubits.
  explicit Ch(std::size_t n);

  Image x_image(std::size_t q) const;
  Image z_image(std::size_t q) const;

  void right_s(std::size_t q);                            // U_C := U_C S_q
  void right_cx(std::size_t control, std::size_t target); // U_C := U_C CX
  void left_s(std::size_t q);                             // U_C := S_q U_C
  void left_cx(std::size_t control, std::size_t target);  // U_C := CX U_C
  // |phi> := H_q |phi>, kept as one CH-form state.
  void h(std::size_t q);
  // Rewrites U_C U_H (|t> + i^c |u>), t != u, as w' U_C' U_H' |s'> in place and returns w'.
  Complex combine(const Bits &t, const Bits &u, unsigned c);
  // <x|phi>. Bits of x at n or above are ignored, and missing words read as zero.
  Complex amplitude(std::span<const std::uint64_t> x) const;

  std::uint64_t *row(Bits &matrix, std::size_t p) { return matrix.data() + p * words; }
  const std::uint64_t *row(const Bits &matrix, std::size_t p) const {
    return matrix.data() + p * words;
  }

  std::size_t num_qubits = 0;
  std::size_t words = 1; // per row and per vector: max(1, ceil(n / 64))
  Bits f, g, m;          // n x n, row-major
  std::vector<std::uint32_t> gamma;
  Bits v, s;
  Complex omega{1, 0};

private:
  friend class Rank;
  void right_cz(std::size_t a, std::size_t b);
  // Multiplies i^l X^xs Z^zs on the right by U_C^-1 X_p U_C; l stays below 4.
  void accumulate(std::size_t p, unsigned &l, std::uint64_t *xs, std::uint64_t *zs) const;
  // <x|phi> from U_C^-1 X^x U_C = i^l X^xs Z^zs.
  Complex project(unsigned l, const std::uint64_t *xs) const;
};

// The engine. Created once per run, driven gate by gate (exec::Backend), read once at the end.
class Rank {
public:
  // One term of weight 1 holding |0...0>, `shots` all-zero records, and the generator started
  // like the measurement stream of `seed`. Memory for the records that cannot be had is an
  // error value.
  [[nodiscard]] static std::expected<Rank, state::OutOfMemory>
  create(std::size_t n, std::uint64_t shots, std::uint64_t seed);

  // The engine side of the interpreter (exec::Backend): uncontrolled x, x with one control,
  // uncontrolled sx and rz (`supports` is exec::rank_gate). Every other gate, a qubit beyond the
  // width, and an rz that would take the sum past kMaxTerms are broken invariants of the caller
  // (a panic, before anything changes). A control on the target never holds, so that cx does
  // nothing.
  std::size_t width() const { return num_qubits; }
  bool supports(const ir::Gate &gate) const;
  void gate(const ir::Gate &gate, std::span<const double> params);
  // X when `x`, then Z when `z`; a qubit beyond the width is a panic.
  void pauli(std::size_t qubit, bool x, bool z);

  // The current sample of every qubit in one shot.
  std::span<const std::uint64_t> record(std::uint64_t shot) const {
    return {records.data() + shot * words, words};
  }
  std::span<std::uint64_t> record(std::uint64_t shot) {
    return {records.data() + shot * words, words};
  }
  std::uint64_t shots() const { return records.size() / words; }

  // The sum of weight x <x|term> over the terms, in order.
  Complex amplitude(std::span<const std::uint64_t> x) const;

  std::vector<std::pair<Complex, Ch>> terms; // never merged, reordered or dropped
  Bits records;                              // one record of `words` words per shot
  std::uint64_t rng = 0;                     // SplitMix64 state
  std::size_t num_qubits = 0;
  std::size_t words = 1;

private:
  Rank() = default;
  void check(std::size_t qubit) const;
  void cx(std::size_t control, std::size_t target);
  void sx(std::size_t q);
  void rz(std::size_t q, double theta);
  void resample(std::size_t q);
};

} // namespace vorn::simulator::rank
