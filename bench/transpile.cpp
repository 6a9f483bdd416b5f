// Gate-set translation of 100,000 random gates on eight qubits: one- and two-qubit gates of the
// native shapes with random angles, Toffolis and random unitaries. Each iteration translates a
// fresh copy, so the time includes building the set's synthesis context; the copy is not timed.
#include <algorithm>
#include <cmath>
#include <complex>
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
namespace ir = vorn::ir;
namespace transpile = vorn::transpile;

constexpr std::uint32_t kQubits = 8;

struct Draw {
  std::uint64_t state;
  std::uint64_t below(std::uint64_t n) { return SplitMix64::next_u64(state) % n; }
  double angle() { return (SplitMix64::next_f64(state) * 2 - 1) * 4; }
};

ir::Gate random_gate(Draw &rng) {
  static const std::pair<GateKind::Tag, std::uint32_t> shapes[] = {
      {GateKind::X, 0},  {GateKind::Y, 0},      {GateKind::Z, 0},  {GateKind::H, 0},
      {GateKind::S, 0},  {GateKind::Sdg, 0},    {GateKind::T, 0},  {GateKind::Tdg, 0},
      {GateKind::Sx, 0}, {GateKind::Rx, 0},     {GateKind::Ry, 0}, {GateKind::Rz, 0},
      {GateKind::R1, 0}, {GateKind::Swap, 0},   {GateKind::X, 1},  {GateKind::Y, 1},
      {GateKind::Z, 1},  {GateKind::H, 1},      {GateKind::Rz, 1}, {GateKind::R1, 1},
      {GateKind::X, 2},  {GateKind::Unitary, 0}};
  const auto [tag, controls] = shapes[rng.below(std::size(shapes))];
  ir::Gate g;
  g.kind = tag;
  std::vector<ir::QubitId> used;
  auto fresh = [&] {
    while (true) {
      const auto q = static_cast<ir::QubitId>(rng.below(kQubits));
      if (std::find(used.begin(), used.end(), q) == used.end()) {
        used.push_back(q);
        return q;
      }
    }
  };
  for (std::uint32_t i = 0; i < controls; ++i)
    g.controls.push_back(fresh());
  for (unsigned i = 0; i < g.kind.num_targets(); ++i)
    g.targets.push_back(fresh());
  if (g.kind.num_params() == 1)
    g.params = {ir::Operand::real(rng.angle())};
  if (tag == GateKind::Unitary) {
    const double a = rng.angle(), b = rng.angle(), c = rng.angle();
    const std::complex<double> e0 = std::polar(std::cos(c / 2), -(a + b) / 2);
    const std::complex<double> e1 = std::polar(std::sin(c / 2), (a - b) / 2);
    g.kind = GateKind::unitary({e0, -std::conj(e1), e1, std::conj(e0)});
  }
  return g;
}

ir::Program random_program(std::size_t gates) {
  Draw rng{5};
  ir::Program p;
  p.name = "bench";
  p.num_qubits = kQubits;
  ir::Block b;
  b.label = "entry";
  b.term = ir::Term{ir::Term::Ret{}};
  b.ops.reserve(gates);
  for (std::size_t i = 0; i < gates; ++i)
    b.ops.push_back(ir::Op{random_gate(rng)});
  p.blocks.push_back(std::move(b));
  return p;
}

void BM_Transpile(benchmark::State &state, const std::string &text) {
  const ir::Program program = random_program(100000);
  const auto set = transpile::GateSet::parse(text);
  if (!set) {
    state.SkipWithError(set.error().c_str());
    return;
  }
  transpile::TranspileStats stats;
  for (auto _ : state) {
    state.PauseTiming();
    ir::Program p = program;
    state.ResumeTiming();
    stats = transpile::transpile(p, *set);
    benchmark::DoNotOptimize(stats);
  }
  const double gates = static_cast<double>(stats.gates_before);
  state.counters["gates_after"] = static_cast<double>(stats.gates_after);
  state.counters["untranslated_kinds"] = static_cast<double>(stats.untranslated.size());
  state.counters["gates_per_s"] = benchmark::Counter(
      gates * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_Transpile, rz_sx_cx, std::string("rz-sx-cx"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Transpile, rz_ry_cz, std::string("rz-ry-cz"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Transpile, h_t_cx, std::string("h,t,cx"))->Unit(benchmark::kMillisecond);

// The synthesis context alone, which every translation call builds once.
void BM_SynthContext(benchmark::State &state, const std::string &text) {
  const auto set = transpile::GateSet::parse(text);
  for (auto _ : state) {
    vorn::synth::Synth context(*set);
    benchmark::DoNotOptimize(context.words.size());
  }
}

BENCHMARK_CAPTURE(BM_SynthContext, rz_sx_cx, std::string("rz-sx-cx"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SynthContext, rz_ry_cz, std::string("rz-ry-cz"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SynthContext, h_t_cx, std::string("h,t,cx"))->Unit(benchmark::kMicrosecond);

} // namespace
