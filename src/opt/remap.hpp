// The one rule by which qubit reuse, swap elision, routing and the expectation's pruning of
// measurements rename the qubits of an op.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>

#include "ir/ir.hpp"

namespace vorn::opt {

// Rewrites the qubits of one op through `map` (old id to new id): a gate's controls, then its
// targets; the qubit of a measurement or reset. Everything else, results, parameters and spans
// included, stays; classical ops come back unchanged.
template <std::invocable<ir::QubitId> Map> ir::Op remap(ir::Op op, Map &&map) {
  if (ir::Gate *g = op.as_gate()) {
    for (ir::QubitId &q : g->controls)
      q = static_cast<ir::QubitId>(map(q));
    for (ir::QubitId &q : g->targets)
      q = static_cast<ir::QubitId>(map(q));
  } else if (auto *m = op.as<ir::Op::Measure>()) {
    m->qubit = static_cast<ir::QubitId>(map(m->qubit));
  } else if (auto *r = op.as<ir::Op::Reset>()) {
    r->qubit = static_cast<ir::QubitId>(map(r->qubit));
  }
  return op;
}

// The same through a table: entry i is the new id of qubit i (narrowed to a qubit id). Every
// qubit of the op must have an entry; one without is a broken invariant of the caller (a panic),
// never a read outside the table.
ir::Op remap(ir::Op op, std::span<const std::uint64_t> table);

// Whether every qubit of every op in `ops` is below `count`.
bool qubits_below(std::span<const ir::Op> ops, std::uint64_t count);

} // namespace vorn::opt
