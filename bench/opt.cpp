// The optimiser at level 3 on large random circuits: a long one on few qubits (many gates share
// each qubit, so the partner scans meet many candidates) and a wide layered one (many qubits,
// so scans pass far over gates on other qubits). Each size is timed with its half to show how
// the time grows with the number of ops.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "ir/ir.hpp"
#include "opt/opt.hpp"
#include "simulator/rng.hpp"

namespace {

using vorn::ir::GateKind;
using vorn::simulator::SplitMix64;
namespace ir = vorn::ir;

struct Draw {
  std::uint64_t state;
  std::uint64_t below(std::uint64_t n) { return SplitMix64::next_u64(state) % n; }
};

ir::Op one_qubit(Draw &rng, ir::QubitId q) {
  static const GateKind::Tag kinds[] = {GateKind::H,   GateKind::X,  GateKind::S,
                                        GateKind::Sdg, GateKind::T,  GateKind::Tdg,
                                        GateKind::Rz,  GateKind::Rx, GateKind::Z};
  ir::Gate g;
  g.kind = kinds[rng.below(std::size(kinds))];
  g.targets = {q};
  if (g.kind.tag == GateKind::Rz || g.kind.tag == GateKind::Rx)
    g.params = {ir::Operand::real(0.125 * static_cast<double>(1 + rng.below(8)))};
  return ir::Op{std::move(g)};
}

ir::Op two_qubit(Draw &rng, ir::QubitId a, ir::QubitId b) {
  ir::Gate g;
  g.kind = rng.below(3) == 0 ? GateKind::Z : GateKind::X;
  g.controls = {a};
  g.targets = {b};
  return ir::Op{std::move(g)};
}

ir::Program wrap(std::vector<ir::Op> ops, std::uint32_t qubits) {
  ir::Program p;
  p.name = "bench";
  p.num_qubits = qubits;
  ir::Block b;
  b.label = "entry";
  b.ops = std::move(ops);
  b.term = ir::Term{ir::Term::Ret{}};
  p.blocks.push_back(std::move(b));
  return p;
}

// `gates` random gates on five qubits, a third of them cx or cz.
ir::Program narrow(std::size_t gates) {
  Draw rng{1};
  std::vector<ir::Op> ops;
  ops.reserve(gates);
  while (ops.size() < gates) {
    const auto a = static_cast<ir::QubitId>(rng.below(5));
    if (rng.below(3) == 0)
      ops.push_back(two_qubit(rng, a, static_cast<ir::QubitId>((a + 1 + rng.below(4)) % 5)));
    else
      ops.push_back(one_qubit(rng, a));
  }
  return wrap(std::move(ops), 5);
}

// `layers` layers over `qubits` qubits: one-qubit gates on every qubit, alternating with cx or
// cz between neighbours.
ir::Program wide(std::uint32_t qubits, std::size_t layers) {
  Draw rng{2};
  std::vector<ir::Op> ops;
  for (std::size_t l = 0; l < layers; ++l) {
    if (l % 2 == 0) {
      for (ir::QubitId q = 0; q < qubits; ++q)
        ops.push_back(one_qubit(rng, q));
    } else {
      for (ir::QubitId q = (l / 2) % 2; q + 1 < qubits; q += 2)
        ops.push_back(two_qubit(rng, q, q + 1));
    }
  }
  return wrap(std::move(ops), qubits);
}

void run(benchmark::State &state, const ir::Program &program) {
  std::uint64_t after = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ir::Program p = program;
    state.ResumeTiming();
    const auto stats = vorn::opt::optimise(p, 3, false);
    after = stats.ops_after;
    benchmark::DoNotOptimize(after);
  }
  std::size_t ops = program.blocks[0].ops.size();
  state.counters["ops"] = static_cast<double>(ops);
  state.counters["ops_after"] = static_cast<double>(after);
  state.counters["time_per_op"] =
      benchmark::Counter(static_cast<double>(ops) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Level3Narrow(benchmark::State &state) {
  const ir::Program p = narrow(static_cast<std::size_t>(state.range(0)));
  run(state, p);
}
BENCHMARK(BM_Level3Narrow)->Arg(500000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_Level3Wide(benchmark::State &state) {
  const ir::Program p =
      wide(static_cast<std::uint32_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  run(state, p);
}
BENCHMARK(BM_Level3Wide)->Args({500, 100})->Args({1000, 100})->Unit(benchmark::kMillisecond);

} // namespace
