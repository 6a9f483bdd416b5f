// Window resynthesis of 1,000-gate circuits into the native set, at lengths 1, 3 and 6 under
// each cost model: random-angle circuits (one- and two-qubit gates of the native shapes with
// random angles) and Clifford+T circuits, both on four qubits. Each iteration resynthesises a
// fresh copy with a fresh search (context, word table, cache), as one compile does; the copy is
// not timed. The counters give the cache hit rate, the share of windows passed over without
// synthesis, and the gates left.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ir/ir.hpp"
#include "opt/synth.hpp"
#include "opt/transpile.hpp"
#include "simulator/rng.hpp"

namespace {

using vorn::ir::GateKind;
using vorn::simulator::SplitMix64;
using vorn::synth::CostModel;
namespace ir = vorn::ir;
namespace synth = vorn::synth;

constexpr std::uint32_t kQubits = 4;
constexpr std::size_t kGates = 1000;

struct Draw {
  std::uint64_t state;
  std::uint64_t below(std::uint64_t n) { return SplitMix64::next_u64(state) % n; }
  double angle() { return (SplitMix64::next_f64(state) * 2 - 1) * 4; }
};

ir::Gate make(GateKind::Tag tag, std::vector<ir::QubitId> controls, ir::QubitId target) {
  ir::Gate g;
  g.kind = tag;
  for (ir::QubitId c : controls)
    g.controls.push_back(c);
  g.targets.push_back(target);
  return g;
}

ir::Program circuit(bool clifford_t) {
  Draw rng{clifford_t ? 7u : 11u};
  static const GateKind::Tag angled[] = {GateKind::Rx, GateKind::Ry, GateKind::Rz, GateKind::H,
                                         GateKind::X};
  static const GateKind::Tag clifford[] = {GateKind::H, GateKind::S,   GateKind::Sdg,
                                           GateKind::T, GateKind::Tdg, GateKind::X};
  ir::Block block;
  for (std::size_t i = 0; i < kGates; ++i) {
    const auto a = static_cast<ir::QubitId>(rng.below(kQubits));
    const auto b = static_cast<ir::QubitId>((a + 1 + rng.below(kQubits - 1)) % kQubits);
    ir::Gate g;
    if (rng.below(3) == 0) {
      g = make(clifford_t || rng.below(2) == 0 ? GateKind::X : GateKind::Rz, {a}, b);
    } else if (clifford_t) {
      g = make(clifford[rng.below(std::size(clifford))], {}, a);
    } else {
      g = make(angled[rng.below(std::size(angled))], {}, a);
    }
    if (g.kind.num_params() == 1)
      g.params = {ir::Operand::real(rng.angle())};
    block.ops.push_back(ir::Op{std::move(g)});
  }
  block.term = ir::Term{ir::Term::Ret{}};
  ir::Program p;
  p.name = "main";
  p.num_qubits = kQubits;
  p.blocks.push_back(std::move(block));
  return p;
}

void BM_Resynthesize(benchmark::State &state) {
  const bool clifford_t = state.range(0) != 0;
  const auto length = static_cast<std::size_t>(state.range(1));
  const auto model = static_cast<CostModel>(state.range(2));
  const ir::Program original = circuit(clifford_t);
  const auto set = vorn::transpile::GateSet::native();
  std::uint64_t hits = 0, misses = 0, screened = 0, left = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ir::Program p = original;
    state.ResumeTiming();
    auto search = synth::Search::assemble(set, length, model);
    benchmark::DoNotOptimize(synth::resynthesize(p, search));
    hits += search.hits;
    misses += search.misses;
    screened += search.screened;
    left = p.blocks[0].ops.size();
  }
  state.counters["hit_rate"] =
      hits + misses == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(hits + misses);
  const std::uint64_t windows = hits + misses + screened;
  state.counters["screened"] =
      windows == 0 ? 0.0 : static_cast<double>(screened) / static_cast<double>(windows);
  state.counters["gates_left"] = static_cast<double>(left);
  state.SetLabel(std::string(clifford_t ? "clifford+t" : "random angles") + ", length " +
                 std::to_string(length) + ", " + std::string(synth::keyword(model)));
}

void Cases(benchmark::internal::Benchmark *b) {
  for (int family : {0, 1})
    for (int length : {1, 3, 6})
      for (int model : {0, 1, 2})
        b->Args({family, length, model});
}

BENCHMARK(BM_Resynthesize)->Apply(Cases)->Unit(benchmark::kMillisecond);

} // namespace
