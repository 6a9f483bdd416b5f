// The stabilizer tableau on random Clifford circuits. Each layer applies a one-qubit Clifford
// (h, s, sdg, x, y, z, sx or sxdg, drawn per qubit) to every qubit, then a cx on each pair of a
// random pairing of the qubits: 1.5 gates per qubit per layer. The circuit comes from SplitMix64
// seeded with 2026; bench/peers_tableau.py builds the same circuit for stim and Aer.
//   BM_Circuit/qubits/depth: one run of the circuit on the row layout (per-shot runs); counter
//   ns_per_gate.
//   BM_Columns/qubits/depth: the same on the transposed layout (sampled runs), with the
//   transposes in and out.
//   BM_Shots/qubits/depth/shots: the circuit once, then every qubit measured per shot: the plan
//   compiled once and each shot drawn from it; counter shots_per_s.
//   BM_ShotsPerShot/...: the same with a copy of the tableau measured per shot (the reference).
//   BM_Run/qubits/depth/shots: the whole sampled run of the program (gates, then a measurement of
//   every qubit) through exec::execute, tally included.
//   BM_Surface/distance/rounds/shots: the whole run of a rotated surface-code memory experiment
//   (mid-circuit measurements and resets, no feedback; tests/cpp/random_clifford.hpp) through
//   exec::execute, which compiles it by one symbolic run. bench/peers_tableau.py times stim's own
//   d = 5 circuit, as OpenQASM 2, through the Python API.
//   BM_SurfacePerShot/...: the same program through the per-shot driver (the reference).
//   BM_Stretches/qubits/stretch/hybrid: one per-shot run of the circuit (depth 20) with a
//   measurement of a qubit after every `stretch` gates, on the rows alone (hybrid 0) or on
//   tableau::Hybrid (1), which moves long stretches to the transposed layout.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "ir/ir.hpp"
#include "simulator/exec.hpp"
#include "simulator/rng.hpp"
#include "simulator/tableau.hpp"

#include "../tests/cpp/random_clifford.hpp"

namespace {

using vorn::ir::Gate;
using vorn::ir::GateKind;
using vorn::ir::QubitId;
using vorn::simulator::SplitMix64;
using vorn::simulator::tableau::Columns;
using vorn::simulator::tableau::Sampler;
using vorn::simulator::tableau::Tableau;

Gate make(GateKind kind, std::vector<QubitId> controls, std::vector<QubitId> targets) {
  Gate g;
  g.kind = kind;
  g.controls = std::move(controls);
  g.targets = std::move(targets);
  return g;
}

// Per layer: one draw per qubit for its gate (the draw modulo 8), then a Fisher-Yates shuffle of
// 0 ... n - 1 (for i from n - 1 down to 1, exchange i with the draw modulo i + 1), whose
// neighbours (0, 1), (2, 3), ... are the cx pairs, the first of each the control.
std::vector<Gate> circuit(std::uint32_t qubits, std::uint32_t depth) {
  static const GateKind::Tag kinds[] = {GateKind::H, GateKind::S, GateKind::Sdg, GateKind::X,
                                        GateKind::Y, GateKind::Z, GateKind::Sx,  GateKind::Sxdg};
  std::uint64_t rng = 2026;
  std::vector<Gate> out;
  std::vector<QubitId> order(qubits);
  for (std::uint32_t layer = 0; layer < depth; ++layer) {
    for (QubitId q = 0; q < qubits; ++q)
      out.push_back(make(kinds[SplitMix64::next_u64(rng) % 8], {}, {q}));
    for (QubitId q = 0; q < qubits; ++q)
      order[q] = q;
    for (std::uint32_t i = qubits - 1; i >= 1; --i)
      std::swap(order[i], order[SplitMix64::next_u64(rng) % (i + 1)]);
    for (std::uint32_t i = 0; i + 1 < qubits; i += 2)
      out.push_back(make(GateKind::X, {order[i]}, {order[i + 1]}));
  }
  return out;
}

void BM_Circuit(benchmark::State &state) {
  const auto qubits = static_cast<std::uint32_t>(state.range(0));
  const auto depth = static_cast<std::uint32_t>(state.range(1));
  const std::vector<Gate> gates = circuit(qubits, depth);
  for (auto _ : state) {
    Tableau t = Tableau::create(qubits);
    for (const Gate &g : gates)
      t.gate(g, {});
    benchmark::DoNotOptimize(t.phase.data());
  }
  state.counters["gates"] = static_cast<double>(gates.size());
  state.counters["ns_per_gate"] = benchmark::Counter(static_cast<double>(gates.size()) * 1e-9,
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_Columns(benchmark::State &state) {
  const auto qubits = static_cast<std::uint32_t>(state.range(0));
  const auto depth = static_cast<std::uint32_t>(state.range(1));
  const std::vector<Gate> gates = circuit(qubits, depth);
  for (auto _ : state) {
    Tableau t = Tableau::create(qubits);
    Columns c = Columns::of(t);
    for (const Gate &g : gates)
      c.gate(g, {});
    c.into(t);
    benchmark::DoNotOptimize(t.phase.data());
  }
  state.counters["ns_per_gate"] = benchmark::Counter(static_cast<double>(gates.size()) * 1e-9,
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

vorn::simulator::exec::Plan every_qubit(std::uint32_t qubits) {
  vorn::simulator::exec::Plan plan;
  for (QubitId q = 0; q < qubits; ++q)
    plan.push_back({q, q});
  return plan;
}

// The prepared tableau, then `shots` shots by `draw(tableau, plan, rng, results)`.
template <class Draw> void shots_with(benchmark::State &state, Draw &&draw) {
  const auto qubits = static_cast<std::uint32_t>(state.range(0));
  const auto depth = static_cast<std::uint32_t>(state.range(1));
  const auto shots = static_cast<std::uint64_t>(state.range(2));
  const std::vector<Gate> gates = circuit(qubits, depth);
  const vorn::simulator::exec::Plan plan = every_qubit(qubits);
  Tableau t = Tableau::create(qubits);
  for (const Gate &g : gates)
    t.gate(g, {});
  std::uint64_t ones = 0;
  for (auto _ : state) {
    std::uint64_t rng = SplitMix64::measurement_stream(1);
    ones += draw(t, plan, shots, rng);
  }
  benchmark::DoNotOptimize(ones);
  state.counters["shots_per_s"] =
      benchmark::Counter(static_cast<double>(shots), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Shots(benchmark::State &state) {
  shots_with(state, [](const Tableau &t, const vorn::simulator::exec::Plan &plan,
                       std::uint64_t shots, std::uint64_t &rng) {
    Sampler sampler = Sampler::compile(t, plan);
    std::vector<bool> results(t.num_qubits);
    std::uint64_t ones = 0;
    for (std::uint64_t s = 0; s < shots; ++s) {
      sampler.draw(rng, results);
      ones += results[0];
    }
    return ones;
  });
}

void BM_ShotsPerShot(benchmark::State &state) {
  shots_with(state, [](const Tableau &t, const vorn::simulator::exec::Plan &plan,
                       std::uint64_t shots, std::uint64_t &rng) {
    std::vector<bool> results(t.num_qubits);
    std::uint64_t ones = 0;
    for (std::uint64_t s = 0; s < shots; ++s) {
      t.draw(plan, rng, results);
      ones += results[0];
    }
    return ones;
  });
}

void BM_Run(benchmark::State &state) {
  const auto qubits = static_cast<std::uint32_t>(state.range(0));
  const auto depth = static_cast<std::uint32_t>(state.range(1));
  const auto shots = static_cast<std::uint64_t>(state.range(2));
  vorn::ir::Program program;
  program.num_qubits = qubits;
  program.num_results = qubits;
  vorn::ir::Block block;
  for (Gate &g : circuit(qubits, depth))
    block.ops.push_back(vorn::ir::Op{std::move(g)});
  for (QubitId q = 0; q < qubits; ++q)
    block.ops.push_back(vorn::ir::Op{vorn::ir::Op::Measure{q, q, {}}});
  block.term = vorn::ir::Term{vorn::ir::Term::Ret{}};
  program.blocks.push_back(std::move(block));
  std::size_t keys = 0;
  for (auto _ : state) {
    auto out = vorn::simulator::exec::execute_sampled(program, {.shots = shots, .seed = 1},
                                                      Tableau::create(qubits));
    keys += out.first.counts.size();
  }
  benchmark::DoNotOptimize(keys);
}

// The surface-code program of the arguments, then `run(program, settings)` per iteration, which
// answers the number of distinct outcomes.
template <class Run> void surface_with(benchmark::State &state, Run &&run) {
  const auto d = static_cast<std::uint32_t>(state.range(0));
  const auto rounds = static_cast<std::uint32_t>(state.range(1));
  const vorn::simulator::exec::RunSettings settings{
      .shots = static_cast<std::uint64_t>(state.range(2)), .seed = 1};
  const vorn::ir::Program program =
      vorn::fixture::surface_code(d, rounds, std::max(21u, 2 * d * d - 1)).program;
  std::size_t keys = 0;
  for (auto _ : state)
    keys += run(program, settings);
  benchmark::DoNotOptimize(keys);
}

void BM_Surface(benchmark::State &state) {
  surface_with(state, [](const vorn::ir::Program &program,
                         const vorn::simulator::exec::RunSettings &settings) {
    auto out = vorn::simulator::exec::execute(program, settings);
    return out ? out->counts.size() : 0;
  });
}

void BM_SurfacePerShot(benchmark::State &state) {
  surface_with(state, [](const vorn::ir::Program &program,
                         const vorn::simulator::exec::RunSettings &settings) {
    std::optional<Tableau> slot;
    auto out = vorn::simulator::exec::shots(
        program, settings, nullptr, slot,
        [&](std::optional<Tableau> &s) {
          return vorn::simulator::exec::detail::fresh(s, program.num_qubits);
        },
        [](const Tableau &) {});
    return out ? out->counts.size() : 0;
  });
}

void BM_Stretches(benchmark::State &state) {
  const auto qubits = static_cast<std::uint32_t>(state.range(0));
  const auto stretch = static_cast<std::size_t>(state.range(1));
  const bool hybrid = state.range(2) != 0;
  const std::vector<Gate> gates = circuit(qubits, 20);
  const auto run = [&](auto &engine) {
    std::uint64_t rng = 1, ones = 0;
    for (std::size_t i = 0; i < gates.size(); ++i) {
      engine.gate(gates[i], {});
      if ((i + 1) % stretch == 0)
        ones += engine.measure(i % qubits, rng);
    }
    return ones;
  };
  std::uint64_t ones = 0;
  for (auto _ : state) {
    if (hybrid) {
      vorn::simulator::tableau::Hybrid h(Tableau::create(qubits));
      ones += run(h);
    } else {
      Tableau t = Tableau::create(qubits);
      ones += run(t);
    }
  }
  benchmark::DoNotOptimize(ones);
}

BENCHMARK(BM_Circuit)
    ->Args({1000, 1000})
    ->Args({100, 100})
    ->Args({2000, 100})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_Columns)
    ->Args({1000, 1000})
    ->Args({100, 100})
    ->Args({2000, 100})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_Shots)
    ->Args({100, 100, 10000})
    ->Args({500, 100, 10000})
    ->Args({1000, 100, 1000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_ShotsPerShot)->Args({100, 100, 10000})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Run)
    ->Args({100, 100, 1000})
    ->Args({100, 100, 10000})
    ->Args({500, 100, 1000})
    ->Args({500, 100, 10000})
    ->Args({1000, 100, 1000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_Surface)
    ->Args({5, 5, 1000})
    ->Args({5, 5, 10000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_Stretches)
    ->ArgsProduct({{100, 1000}, {8, 64, 1000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_SurfacePerShot)
    ->Args({5, 5, 1000})
    ->Args({5, 5, 10000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace
