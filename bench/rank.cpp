// The stabilizer-rank engine on wide Clifford circuits with a few non-Clifford rz rotations,
// 1,000 shots drawn gate by gate. Each iteration is one whole run: the engine is created, every
// gate applied, and the records are there at the end. The counter `terms` is 2^t.
//
// The circuit over n qubits: a Hadamard layer (rz(pi/2) sx rz(pi/2)) and a CNOT chain, then t
// rotations rz(0.3) spread over the register, then another Hadamard layer and CNOT chain.
#include <cmath>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "ir/ir.hpp"
#include "simulator/rank.hpp"

namespace {

using vorn::ir::Gate;
using vorn::ir::GateKind;
using vorn::ir::Operand;
using vorn::simulator::rank::Rank;

struct Step {
  Gate gate;
  std::vector<double> params;
};

Step make(GateKind kind, std::vector<std::uint32_t> controls, std::uint32_t target,
          std::vector<double> params = {}) {
  Gate g;
  g.kind = kind;
  for (const auto c : controls)
    g.controls.push_back(c);
  g.targets.push_back(target);
  for (const double p : params)
    g.params.push_back(Operand::real(p));
  return {std::move(g), std::move(params)};
}

std::vector<Step> circuit(std::uint32_t n, std::uint32_t t) {
  std::vector<Step> steps;
  const auto layer = [&] {
    for (std::uint32_t q = 0; q < n; ++q) {
      steps.push_back(make(GateKind::Rz, {}, q, {M_PI / 2}));
      steps.push_back(make(GateKind::Sx, {}, q));
      steps.push_back(make(GateKind::Rz, {}, q, {M_PI / 2}));
    }
    for (std::uint32_t q = 0; q + 1 < n; ++q)
      steps.push_back(make(GateKind::X, {q}, q + 1));
  };
  layer();
  for (std::uint32_t k = 0; k < t; ++k)
    steps.push_back(make(GateKind::Rz, {}, k * n / t, {0.3}));
  layer();
  return steps;
}

// Arguments: qubits, non-Clifford rotations.
void BM_Rank(benchmark::State &state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const auto t = static_cast<std::uint32_t>(state.range(1));
  const std::vector<Step> steps = circuit(n, t);
  std::size_t terms = 0;
  for (auto _ : state) {
    auto rank = Rank::create(n, 1000, 7);
    if (!rank) {
      state.SkipWithError(rank.error().message.c_str());
      return;
    }
    for (const Step &s : steps)
      rank->gate(s.gate, s.params);
    benchmark::DoNotOptimize(rank->records.data());
    terms = rank->terms.size();
  }
  state.counters["terms"] = static_cast<double>(terms);
}

BENCHMARK(BM_Rank)
    ->ArgsProduct({{40, 60, 100}, {1, 5, 10}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace
