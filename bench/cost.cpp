// Speed of the cost analysis on 50,000 branches nested one in another: 256 paths of about
// 100,000 blocks each, every one walked and measured, and the table written from them.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "device/cost.hpp"
#include "ir/ir.hpp"

namespace {

using vorn::ir::BlockId;

vorn::ir::Block block(std::string label, std::vector<vorn::ir::Op> ops, vorn::ir::Term term,
                      BlockId id) {
  vorn::ir::Block b;
  b.label = std::move(label);
  b.ops = std::move(ops);
  b.term = std::move(term);
  b.id = id;
  return b;
}

// Level i measures qubit 0 and goes a level deeper or to its join; the innermost level applies y
// to qubit 1, and the joins lead out.
vorn::ir::Program nest(std::uint32_t levels) {
  using vorn::ir::Term;
  vorn::ir::Program p;
  p.name = "bench";
  p.num_qubits = 2;
  p.num_results = levels;
  p.profile = vorn::ir::Profile::Adaptive;
  const auto join = [&](std::uint32_t i) { return levels + 1 + i; };
  for (std::uint32_t i = 0; i < levels; ++i)
    p.blocks.push_back(
        block("l" + std::to_string(i), {vorn::ir::Op{vorn::ir::Op::Measure{0, i, {}}}},
              Term{Term::CondBr{vorn::ir::Operand::boolean(true), i + 1, join(i)}}, i));
  vorn::ir::Gate y;
  y.kind = vorn::ir::GateKind::Y;
  y.targets.push_back(1);
  p.blocks.push_back(block("leaf", {vorn::ir::Op{y}}, Term{Term::Br{join(levels - 1)}}, levels));
  for (std::uint32_t i = 0; i < levels; ++i)
    p.blocks.push_back(block("j" + std::to_string(i), {},
                             i == 0 ? Term{Term::Ret{}} : Term{Term::Br{join(i - 1)}}, join(i)));
  return p;
}

void BM_AnalyseNestedBranches(benchmark::State &state) {
  const vorn::ir::Program p = nest(50000);
  for (auto _ : state) {
    vorn::cost::Report report = vorn::cost::analyse(p);
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_AnalyseNestedBranches)->Unit(benchmark::kMillisecond);

void BM_TableOfNestedBranches(benchmark::State &state) {
  const vorn::cost::Report report = vorn::cost::analyse(nest(50000));
  for (auto _ : state) {
    std::string table = vorn::cost::to_string(report);
    benchmark::DoNotOptimize(table);
  }
}
BENCHMARK(BM_TableOfNestedBranches)->Unit(benchmark::kMillisecond);

} // namespace
