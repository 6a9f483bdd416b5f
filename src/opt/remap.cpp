#include "opt/remap.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "support/panic.hpp"

namespace vorn::opt {

ir::Op remap(ir::Op op, std::span<const std::uint64_t> table) {
  return remap(std::move(op), [&](ir::QubitId q) {
    if (q >= table.size())
      panic("remap: qubit " + std::to_string(q) + " has no entry in a table of " +
            std::to_string(table.size()));
    return table[q];
  });
}

bool qubits_below(std::span<const ir::Op> ops, std::uint64_t count) {
  auto below = [&](ir::QubitId q) { return q < count; };
  for (const ir::Op &op : ops) {
    if (const ir::Gate *g = op.as_gate()) {
      if (!std::ranges::all_of(g->controls, below) || !std::ranges::all_of(g->targets, below))
        return false;
    } else if (const auto *m = op.as<ir::Op::Measure>()) {
      if (!below(m->qubit))
        return false;
    } else if (const auto *r = op.as<ir::Op::Reset>()) {
      if (!below(r->qubit))
        return false;
    }
  }
  return true;
}

} // namespace vorn::opt
