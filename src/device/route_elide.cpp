// Swap elision: in a block after which the program ends, a swap is a relabelling, not a gate.
#include <cstdint>
#include <numeric>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "device/route.hpp"
#include "opt/remap.hpp"
#include "support/panic.hpp"

namespace vorn::route {

namespace {

bool ends_program(const ir::Term &term) {
  return term.as<ir::Term::Ret>() || term.as<ir::Term::Unreachable>();
}

bool is_plain_swap(const ir::Gate &g) {
  return g.kind.tag == ir::GateKind::Swap && g.controls.empty() && g.targets.size() == 2;
}

} // namespace

Departures departures(std::span<const std::uint64_t> end, std::span<const std::uint64_t> reported) {
  if (end.size() != reported.size())
    vorn::panic("a block's end layout of " + std::to_string(end.size()) +
                " qubits beside a reported one of " + std::to_string(reported.size()));
  Departures out;
  for (std::size_t v = 0; v < end.size(); ++v)
    if (end[v] != reported[v])
      out.emplace_back(v, end[v]);
  return out;
}

std::pair<std::vector<std::uint64_t>, std::uint64_t> elide_swaps(ir::Program &program,
                                                                 std::vector<Departures> *ends) {
  const std::uint64_t n = program.num_qubits;
  std::vector<std::uint64_t> layout(n);
  std::iota(layout.begin(), layout.end(), std::uint64_t{0});
  std::uint64_t removed = 0;
  const bool several = program.blocks.size() > 1;
  if (ends != nullptr)
    ends->assign(several ? program.blocks.size() : 0, {});
  for (std::size_t b = 0; b < program.blocks.size(); ++b) {
    ir::Block &block = program.blocks[b];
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
    if (!several)
      layout = std::move(map);
    else if (ends != nullptr)
      (*ends)[b] = departures(map, layout);
  }
  return {std::move(layout), removed};
}

} // namespace vorn::route
