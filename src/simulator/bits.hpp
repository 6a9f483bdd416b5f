// The classical-bits engine: for programs whose gates only permute basis states, one bit per
// qubit is the whole register. Phases are not tracked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ir/ir.hpp"

namespace vorn::simulator::bits {

class Bits {
public:
  // |0...0> over `n` qubits; at least one word, so that 0 qubits still hold a register.
  static Bits create(std::size_t n);

  // The engine side of the interpreter (exec::Backend). Every gate that is not superposing
  // (exec::superposing): the first control found at 0 stops the gate; x and y flip every target,
  // a swap with exactly two targets exchanges them, and the phase-only kinds do nothing. The
  // superposing kinds never reach this engine (the engine choice keeps them away) and are a
  // broken invariant. Parameters are not needed.
  std::size_t width() const { return num_qubits; }
  bool supports(const ir::Gate &gate) const;
  void gate(const ir::Gate &gate, std::span<const double> params);
  // Flips the qubit when `x`; a Z only changes a phase.
  void pauli(std::size_t qubit, bool x, bool z);
  // The qubit's bit. Nothing is drawn and nothing changes; `rng` is there so that every engine's
  // measurement has the same shape.
  bool measure(std::size_t qubit, std::uint64_t &rng) const;

  bool get(std::size_t qubit) const { return (word(qubit) >> (qubit % 64)) & 1; }
  void flip(std::size_t qubit) { word(qubit) ^= std::uint64_t{1} << (qubit % 64); }

  // Qubit q is bit q % 64 of word q / 64; 1 means |1>. Bits at and above the width stay 0.
  std::vector<std::uint64_t> words;
  std::size_t num_qubits = 0;

private:
  // A qubit at or beyond the width is a broken invariant of the caller (a panic, never a stray
  // write).
  std::uint64_t &word(std::size_t qubit);
  const std::uint64_t &word(std::size_t qubit) const;
};

} // namespace vorn::simulator::bits
