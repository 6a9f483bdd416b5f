// Matrix product states on a nearest-neighbour brickwork: every layer rotates each qubit (ry, rz
// with seeded angles) and then joins the pairs (i, i + 1), i even on even layers and odd on odd
// ones, with a cx. Arguments: qubits, depth, bond cap. Counters: us_per_2q (the time of one run
// over its two-qubit gates), discarded (the weight the cap cut off) and norm_error (|norm − 1| of
// the final chain). bench/peers_mps.py times qiskit-aer on the same circuit.
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "ir/ir.hpp"
#include "simulator/mps.hpp"
#include "simulator/rng.hpp"

namespace {

using vorn::ir::Gate;
using vorn::ir::GateKind;
using vorn::ir::QubitId;
using vorn::simulator::SplitMix64;
using vorn::simulator::mps::Mps;

struct Step {
  Gate gate;
  std::vector<double> params;
};

Gate make(GateKind kind, std::vector<QubitId> controls, std::vector<QubitId> targets) {
  Gate g;
  g.kind = kind;
  g.controls = std::move(controls);
  g.targets = std::move(targets);
  return g;
}

// The angles come from SplitMix64 seeded with 2026, drawn ry then rz per qubit, layer by layer;
// bench/peers_mps.py draws them the same way.
std::vector<Step> brickwork(std::uint32_t qubits, std::uint32_t depth) {
  std::uint64_t rng = 2026;
  std::vector<Step> out;
  for (std::uint32_t layer = 0; layer < depth; ++layer) {
    for (QubitId q = 0; q < qubits; ++q) {
      const double a = SplitMix64::next_f64(rng) * 2 * M_PI;
      const double b = SplitMix64::next_f64(rng) * 2 * M_PI;
      out.push_back({make(GateKind::Ry, {}, {q}), {a}});
      out.push_back({make(GateKind::Rz, {}, {q}), {b}});
    }
    for (QubitId q = layer % 2; q + 1 < qubits; q += 2)
      out.push_back({make(GateKind::X, {q}, {q + 1}), {}});
  }
  return out;
}

void BM_Brickwork(benchmark::State &state) {
  const auto qubits = static_cast<std::uint32_t>(state.range(0));
  const auto depth = static_cast<std::uint32_t>(state.range(1));
  const auto bond = static_cast<std::size_t>(state.range(2));
  const std::vector<Step> steps = brickwork(qubits, depth);
  std::size_t two_qubit = 0;
  for (const Step &s : steps)
    two_qubit += s.gate.controls.empty() ? 0 : 1;
  double discarded = 0, norm_error = 0;
  for (auto _ : state) {
    Mps m = Mps::create(qubits, bond);
    for (const Step &s : steps)
      m.gate(s.gate, s.params);
    double sum = 0;
    for (const auto &x : m.sites[m.centre].data)
      sum += std::norm(x);
    discarded = m.discarded;
    norm_error = std::abs(std::sqrt(sum) - 1);
    benchmark::DoNotOptimize(m);
  }
  state.counters["us_per_2q"] = benchmark::Counter(static_cast<double>(two_qubit) * 1e-6,
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
  state.counters["discarded"] = discarded;
  state.counters["norm_error"] = norm_error;
}

BENCHMARK(BM_Brickwork)
    ->Args({50, 20, 16})
    ->Args({50, 20, 32})
    ->Args({50, 20, 64})
    ->Args({100, 20, 32})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace
