// Qubit reuse: a straight-line program hands the wire of a qubit whose work is done to a qubit
// that starts later, with a reset in between, so that it needs fewer qubits.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ir/ir.hpp"

namespace vorn::reuse {

// The outcome of a reuse that gained something.
struct Counts {
  std::uint64_t qubits = 0; // the declared qubit count before, used or not
  std::uint64_t wires = 0;  // the qubit count after
  std::uint64_t resets = 0; // resets inserted: used qubits minus wires
  bool operator==(const Counts &) const = default;
};

// Reorders one run of gates, measurements and resets so that, at each step, the op that brings
// the fewest not-yet-live qubits into use runs first (the earlier op among equals). An op stays
// after the previous op on each of its qubits and after the previous measurement into the same
// result, so every qubit sees its ops, and every result its writes, in the given order.
std::vector<ir::Op> schedule(std::vector<ir::Op> segment);

// Schedules every run of quantum ops between classical ops of the program's one block, places
// each used qubit on the lowest wire free before its first op (in order of first use), inserts
// the resets (span (0, 0)) and renumbers. A Base profile becomes Adaptive. Gives nothing, and
// leaves the program exactly as it was, when there is not exactly one block, when no qubit can
// take over another's wire, or when an op names a qubit at or above the qubit count.
std::optional<Counts> reuse(ir::Program &program);

} // namespace vorn::reuse
