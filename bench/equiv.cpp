// Branch exploration on the state vector. The program of n qubits with k mid-circuit
// measurements is, for i = 0 ... k - 1 and q = i mod n: h q; rz(0.3) on q + 1; cx(q, q + 1);
// measure q into result i (qubits taken mod n). Every measurement is random, so exploring it
// takes 2^(k+1) - 1 runs (16,383 for k = 13, under the 20,000-run limit).
//   BM_Explore/qubits/k: one whole exploration; counters runs (per exploration), runs_per_s, and
//   ratio_to_shot: the time of one exploration run over the time of one shot of the same
//   program (`run_with` on a fresh state with a hook that measures), both timed in this binary.
//   BM_Shot/qubits/k: that one shot alone.
// Kept final states are held to 1 GiB, so the widest cases do not take the machine's memory.
//   BM_Diff*: the whole diff as the Python function runs it (two compiles, two explorations and
//   the comparison): BM_DiffFinal/qubits/level a random circuit of 1,000 gates measured at the
//   end against itself compiled at that level; BM_DiffHadamard/14 h on every qubit, all
//   measured; BM_DiffMid/20/k a random circuit with k mid-circuit measurements (2^(k+1) - 1
//   runs, at about 50 ms each at 20 qubits, so k stays small here), each measured
//   qubit used again; BM_DiffLoop a loop on a measured bit that never ends; BM_DiffGhz/n/extra a
//   GHZ state on n - extra qubits and extra qubits in |+>, all measured, against itself (on the
//   tableau), one diff per repetition.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "analysis/equiv.hpp"
#include "driver/driver.hpp"
#include "ir/diag.hpp"
#include "ir/ir.hpp"
#include "random_circuit.hpp"
#include "simulator/exec.hpp"
#include "simulator/state.hpp"

namespace {

using vorn::ir::GateKind;
using vorn::ir::Op;
using vorn::ir::Program;
using vorn::ir::QubitId;
using vorn::simulator::state::State;
namespace exec = vorn::simulator::exec;
namespace equiv = vorn::equiv;

constexpr std::size_t kBudget = std::size_t{1} << 30;

Op gate(GateKind kind, std::vector<QubitId> controls, QubitId target, std::vector<double> params) {
  vorn::ir::Gate g;
  g.kind = kind;
  for (QubitId c : controls)
    g.controls.push_back(c);
  g.targets.push_back(target);
  for (double p : params)
    g.params.push_back(vorn::ir::Operand::real(p));
  return Op{g};
}

Program program(std::uint32_t n, std::uint32_t k) {
  std::vector<Op> ops;
  for (std::uint32_t i = 0; i < k; ++i) {
    const QubitId q = i % n, next = (i + 1) % n;
    ops.push_back(gate(GateKind::H, {}, q, {}));
    ops.push_back(gate(GateKind::Rz, {}, next, {0.3}));
    ops.push_back(gate(GateKind::X, {q}, next, {}));
    ops.push_back(Op{Op::Measure{q, i, {}}});
  }
  Program p;
  p.name = "main";
  p.profile = vorn::ir::Profile::Unrestricted;
  p.num_qubits = n;
  p.num_results = k;
  vorn::ir::Block b;
  b.ops = std::move(ops);
  b.term = vorn::ir::Term{vorn::ir::Term::Ret{}};
  p.blocks.push_back(std::move(b));
  return p;
}

// One shot on a fresh state with the engine's own measurement.
void shot(const Program &p, std::uint64_t &rng) {
  State s = *State::create(p.num_qubits);
  const exec::ShotRun run = exec::run_with(
      p, s, [&](State &e, QubitId q) { return e.measure(q, rng) ? 1u : 0u; },
      [](State &, const Op &, bool) {});
  benchmark::DoNotOptimize(run.results.size());
  benchmark::DoNotOptimize(s.re.data());
}

// Seconds per shot, from as many shots as fill a tenth of a second (at least three).
double seconds_per_shot(const Program &p) {
  using clock = std::chrono::steady_clock;
  std::uint64_t rng = 7;
  const auto begin = clock::now();
  std::uint64_t shots = 0;
  while (shots < 3 || clock::now() - begin < std::chrono::milliseconds(100)) {
    shot(p, rng);
    ++shots;
  }
  return std::chrono::duration<double>(clock::now() - begin).count() / static_cast<double>(shots);
}

void BM_Explore(benchmark::State &state) {
  const Program p = program(static_cast<std::uint32_t>(state.range(0)),
                            static_cast<std::uint32_t>(state.range(1)));
  std::uint64_t runs = 0;
  double seconds = 0.0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    auto e = equiv::explore(p, kBudget);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (!e) {
      state.SkipWithError(e.error().message.c_str());
      return;
    }
    runs += e->runs;
    benchmark::DoNotOptimize(e->outcomes.size());
  }
  const double per_run = seconds / static_cast<double>(runs);
  state.counters["runs"] = static_cast<double>(runs) / static_cast<double>(state.iterations());
  state.counters["runs_per_s"] = 1.0 / per_run;
  state.counters["ratio_to_shot"] = per_run / seconds_per_shot(p);
}

void BM_Shot(benchmark::State &state) {
  const Program p = program(static_cast<std::uint32_t>(state.range(0)),
                            static_cast<std::uint32_t>(state.range(1)));
  std::uint64_t rng = 7;
  for (auto _ : state)
    shot(p, rng);
}

void ten(benchmark::internal::Benchmark *b) {
  for (int k = 1; k <= 13; ++k)
    b->Args({10, k});
}
// At 20 qubits a run walks 16 MiB per gate, so k = 13 (16,383 runs) would take half an hour;
// runs per second there follow from the smaller k.
void twenty(benchmark::internal::Benchmark *b) {
  for (int k : {1, 2, 4, 6, 8})
    b->Args({20, k});
}

// One diff of `text` against itself compiled at `level`; the verdict word must be `want`.
void diff(benchmark::State &state, const std::string &text, std::uint8_t level,
          std::string_view want) {
  vorn::driver::Options options;
  options.diff = true;
  options.opt_level = level;
  options.color = vorn::driver::Color::Never;
  const vorn::diag::SourceFile file("program", text);
  for (auto _ : state) {
    vorn::driver::Output out;
    const auto code = vorn::driver::run_source(options, file, nullptr, out);
    if (!code || !out.std_out.starts_with(want)) {
      state.SkipWithError(("unexpected verdict: " + out.std_out + out.std_err).c_str());
      return;
    }
  }
}

void BM_DiffFinal(benchmark::State &state) {
  diff(state, vorn::bench::random_circuit(static_cast<int>(state.range(0)), 1000, true),
       static_cast<std::uint8_t>(state.range(1)), "equivalent");
}

void BM_DiffHadamard(benchmark::State &state) {
  const std::string n = std::to_string(state.range(0));
  diff(state,
       "OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit[" + n + "] q;\nbit[" + n +
           "] c;\nh q;\nc = measure q;\n",
       1, "equivalent");
}

void BM_DiffMid(benchmark::State &state) {
  const auto k = static_cast<int>(state.range(1));
  std::string text = vorn::bench::random_circuit(static_cast<int>(state.range(0)), 200, false);
  for (int i = 0; i < k; ++i)
    text += "measure q[" + std::to_string(i) + "] -> c[" + std::to_string(i) + "];\nh q[" +
            std::to_string(i) + "];\ncx q[" + std::to_string(i) + "],q[" + std::to_string(i + k) +
            "];\n";
  diff(state, text, 1, "");
}

// A GHZ state on n qubits, `extra` of them left in |+> instead, every qubit measured, against
// itself: on the tableau from 21 qubits, with 1 + extra random final outcomes.
void BM_DiffGhz(benchmark::State &state) {
  const std::int64_t n = state.range(0), ghz = n - state.range(1);
  std::string text = "OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit[" + std::to_string(n) +
                     "] q;\nbit[" + std::to_string(n) + "] c;\nh q[0];\n";
  for (std::int64_t k = 1; k < n; ++k)
    text += (k < ghz ? "cx q[0], q[" : "h q[") + std::to_string(k) + "];\n";
  text += "c = measure q;\n";
  diff(state, text, 1,
       "equivalent: " + std::to_string(std::int64_t{2} << state.range(1)) + " outcomes");
}

void BM_DiffLoop(benchmark::State &state) {
  diff(state,
       "OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit q;\nbit c;\nx q;\nc = measure q;\n"
       "while (c) { c = measure q; }\n",
       1, "inconclusive");
}

BENCHMARK(BM_DiffFinal)->Args({12, 0})->Args({20, 0})->Args({20, 3})->Unit(benchmark::kSecond);
BENCHMARK(BM_DiffHadamard)->Arg(14)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffMid)->Args({20, 4})->Args({20, 6})->Unit(benchmark::kSecond);
BENCHMARK(BM_DiffLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffGhz)
    ->Args({250, 0})
    ->Args({500, 0})
    ->Args({1000, 0})
    ->Args({5000, 0})
    ->Args({1000, 8})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

BENCHMARK(BM_Explore)->Apply(ten)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Explore)->Apply(twenty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Shot)->Apply(ten)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Shot)->Apply(twenty)->Unit(benchmark::kMillisecond);

} // namespace
