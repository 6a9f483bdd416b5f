// Swap elision: in a block after which the program ends, a swap is a relabelling, not a gate.
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "device/route.hpp"
#include "opt/remap.hpp"

namespace vorn::route {

namespace {

bool ends_program(const ir::Term &term) {
  return term.as<ir::Term::Ret>() || term.as<ir::Term::Unreachable>();
}

bool is_plain_swap(const ir::Gate &g) {
  return g.kind.tag == ir::GateKind::Swap && g.controls.empty() && g.targets.size() == 2;
}

} // namespace

std::pair<std::vector<std::uint64_t>, std::uint64_t> elide_swaps(ir::Program &program) {
  const std::uint64_t n = program.num_qubits;
  std::vector<std::uint64_t> layout(n);
  std::iota(layout.begin(), layout.end(), std::uint64_t{0});
  std::uint64_t removed = 0;
  for (ir::Block &block : program.blocks) {
    // A block naming a qubit beyond the map (after a front-end error) is left as it is.
    if (!ends_program(block.term) || !opt::qubits_below(block.ops, n))
      continue;
    std::vector<std::uint64_t> map(n);
    std::iota(map.begin(), map.end(), std::uint64_t{0});
    std::vector<ir::Op> ops = std::move(block.ops);
    block.ops.clear();
    block.ops.reserve(ops.size());
    for (ir::Op &op : ops) {
      if (const ir::Gate *g = op.as_gate(); g && is_plain_swap(*g)) {
        // The indices as written: what was on one is now found on the other.
        std::swap(map[g->targets[0]], map[g->targets[1]]);
        ++removed;
        continue;
      }
      block.ops.push_back(opt::remap(std::move(op), map));
    }
    if (program.blocks.size() == 1)
      layout = std::move(map);
  }
  return {std::move(layout), removed};
}

} // namespace vorn::route
