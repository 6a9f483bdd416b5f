// Sampling from one final state, through the sampled roads as a run takes them (single run,
// drawing and both tallies).
//   BM_VectorShots/qubits/shots: a 20- or 26-qubit state (ry on every qubit from SplitMix64 seeded
//   with 2026, then a cx chain), every qubit measured; counter shots_per_s.
//   BM_TableauShots/qubits/depth/shots: a random Clifford circuit (per layer a one-qubit Clifford
//   on every qubit, then cx on a random pairing), every qubit measured; counter shots_per_s.
#include <cstdint>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "ir/ir.hpp"
#include "simulator/exec.hpp"
#include "simulator/rng.hpp"
#include "simulator/tableau.hpp"

namespace {

using vorn::ir::Gate;
using vorn::ir::GateKind;
using vorn::ir::Op;
using vorn::ir::Operand;
using vorn::ir::Program;
using vorn::ir::QubitId;
using vorn::simulator::SplitMix64;
namespace exec = vorn::simulator::exec;

Op make(GateKind kind, std::vector<QubitId> controls, std::vector<QubitId> targets,
        std::vector<Operand> params = {}) {
  Gate g;
  g.kind = kind;
  g.controls = std::move(controls);
  g.targets = std::move(targets);
  g.params = std::move(params);
  return Op{std::move(g)};
}

Program measured(std::uint32_t qubits, std::vector<Op> ops) {
  for (QubitId q = 0; q < qubits; ++q)
    ops.push_back(Op{Op::Measure{q, q, {}}});
  Program p;
  p.num_qubits = qubits;
  p.num_results = qubits;
  p.blocks.resize(1);
  p.blocks[0].ops = std::move(ops);
  p.blocks[0].term.v = vorn::ir::Term::Ret{};
  return p;
}

void BM_VectorShots(benchmark::State &state) {
  const auto qubits = static_cast<std::uint32_t>(state.range(0));
  const auto shots = static_cast<std::uint64_t>(state.range(1));
  std::uint64_t rng = 2026;
  std::vector<Op> ops;
  for (QubitId q = 0; q < qubits; ++q)
    ops.push_back(make(GateKind::Ry, {}, {q}, {Operand::real(3.0 * SplitMix64::next_f64(rng))}));
  for (QubitId q = 1; q < qubits; ++q)
    ops.push_back(make(GateKind::X, {q - 1}, {q}));
  const Program p = measured(qubits, std::move(ops));
  std::size_t keys = 0;
  for (auto _ : state) {
    auto out = exec::execute_vector(p, {.shots = shots, .seed = 1});
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      return;
    }
    keys = out->counts.size();
  }
  state.counters["keys"] = static_cast<double>(keys);
  state.counters["shots_per_s"] =
      benchmark::Counter(static_cast<double>(shots), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TableauShots(benchmark::State &state) {
  const auto qubits = static_cast<std::uint32_t>(state.range(0));
  const auto depth = static_cast<std::uint32_t>(state.range(1));
  const auto shots = static_cast<std::uint64_t>(state.range(2));
  static const GateKind::Tag kinds[] = {GateKind::H, GateKind::S, GateKind::Sdg, GateKind::X,
                                        GateKind::Y, GateKind::Z, GateKind::Sx,  GateKind::Sxdg};
  std::uint64_t rng = 2026;
  std::vector<Op> ops;
  std::vector<QubitId> order(qubits);
  for (std::uint32_t layer = 0; layer < depth; ++layer) {
    for (QubitId q = 0; q < qubits; ++q)
      ops.push_back(make(kinds[SplitMix64::next_u64(rng) % 8], {}, {q}));
    for (QubitId q = 0; q < qubits; ++q)
      order[q] = q;
    for (std::uint32_t i = qubits - 1; i >= 1; --i)
      std::swap(order[i], order[SplitMix64::next_u64(rng) % (i + 1)]);
    for (std::uint32_t i = 0; i + 1 < qubits; i += 2)
      ops.push_back(make(GateKind::X, {order[i]}, {order[i + 1]}));
  }
  const Program p = measured(qubits, std::move(ops));
  std::size_t keys = 0;
  for (auto _ : state) {
    auto [out, prepared] = exec::execute_sampled(p, {.shots = shots, .seed = 1},
                                                 vorn::simulator::tableau::Tableau::create(qubits));
    keys = out.counts.size();
    benchmark::DoNotOptimize(prepared.phase.data());
  }
  state.counters["keys"] = static_cast<double>(keys);
  state.counters["shots_per_s"] =
      benchmark::Counter(static_cast<double>(shots), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_VectorShots)
    ->Args({20, 1'000'000})
    ->Args({26, 1'000'000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_TableauShots)->Args({100, 100, 10'000})->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
