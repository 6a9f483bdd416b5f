// Phase folding: diagonal phase gates that act on the same parity of the block's inputs are
// summed into the first of them, across cx, x and swap gates that move parities between qubits.
// It may change the program's global phase.
#pragma once

#include <cstdint>
#include <vector>

#include "ir/ir.hpp"

namespace vorn::phase {

// One group of phase gates on the same parity: the position of its first gate (the anchor), the
// sum of the group's angles written for the parity without complement, and whether the anchor's
// wire held the complement when the group opened.
struct Term {
  std::uint64_t anchor = 0;
  double angle = 0.0;
  bool negated = false;
};

// When fold_block writes its parities over a new basis (see phase.cpp). `every_op` does it after
// every op, for the tests of that step; the result is the same whichever is chosen.
struct Schedule {
  bool every_op = false;
};

// "fold-phases": runs fold_block on every block; returns the number of ops removed.
std::uint64_t fold(ir::Program &program);

// Folds the phase gates of one block's ops, given the program's qubit count; returns the number
// of ops removed. A block that names a qubit at or above `num_qubits` is left unchanged, and so is
// a block whose folding was asked to stop (vorn::interrupted).
std::uint64_t fold_block(std::vector<ir::Op> &ops, std::uint32_t num_qubits,
                         Schedule schedule = {});

} // namespace vorn::phase
