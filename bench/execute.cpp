// Whole runs as `run` makes them, on the OpenQASM programs of bench/data:
//   BM_PerShot/ghz{10,20}_reset: GHZ with a mid-circuit measure and reset, per shot on the state
//   vector (`execute`).
//   BM_Noisy/ghz{5,12,20}: `execute_noisy` under one-qubit error 0.001, cx error 0.01 and readout
//   error 0.02 on every qubit, no T1 or T2.
//   BM_Noisy/xcx1000: the same noise on a 1000-qubit x/cx program (classical bits).
//   BM_Bonded/brick50: a 50-qubit ry/rz/cx brickwork of depth 10, sampled from one chain of bond
//   32 (`execute`).
//   BM_PerShot/sparse26_mid: 26 qubits declared and 4 touched, a mid-circuit measurement deciding
//   a later gate; per shot on the state vector over the touched qubits.
//   BM_Sampled/distinct22_{40k,400k}: 22 qubits in h, rz and a cx chain, every qubit measured into
//   a register: one state, then shots nearly all distinct, tallied under their bits and under the
//   register's returned values (`execute`).
//   BM_IdealPerShot/ghz5 and BM_ZeroNoise/ghz5: GHZ-5 per shot on the state vector without a
//   calibration and under an all-zero one, the price of the noise machinery itself.
// Counter shots_per_s. bench/peers_execute.py times Qiskit Aer on the same files.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "device/calibration.hpp"
#include "ir/ir.hpp"
#include "qasm/qasm.hpp"
#include "simulator/exec.hpp"
#include "simulator/state.hpp"

namespace {

namespace exec = vorn::simulator::exec;
using vorn::calibration::Calibration;
using vorn::ir::Program;

std::optional<Program> load(const std::string &name) {
  const auto path = std::filesystem::path(__FILE__).parent_path() / "data" / (name + ".qasm");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto [program, diags] = vorn::qasm::lower(text.str());
  for (const auto &d : diags)
    if (d.severity == vorn::diag::Severity::Error)
      return std::nullopt;
  return std::move(program);
}

// One-qubit error e1 and readout error on every qubit, cx error e2 on every chain edge.
Calibration uniform(std::uint32_t qubits, double e1, double e2, double readout) {
  Calibration cal;
  for (std::uint64_t q = 0; q < qubits; ++q) {
    cal.single_error.set(q, e1);
    cal.readout_error.set(q, readout);
    if (q + 1 < qubits)
      cal.cx_error.set({q, q + 1}, e2);
  }
  cal.qubits = qubits;
  return cal;
}

// `make(program)` builds what the runs share (a calibration) outside the timed loop and returns
// the run.
template <class Make>
void time_runs(benchmark::State &state, const std::string &name, std::uint64_t shots, Make make) {
  const std::optional<Program> p = load(name);
  if (!p) {
    state.SkipWithError(("cannot read bench/data/" + name + ".qasm").c_str());
    return;
  }
  auto run = make(*p);
  std::size_t keys = 0;
  for (auto _ : state) {
    auto out = run(*p, exec::RunSettings{.shots = shots, .seed = 1});
    if (!out) {
      state.SkipWithError("out of memory");
      return;
    }
    keys = out->counts.size();
  }
  state.counters["keys"] = static_cast<double>(keys);
  state.counters["shots_per_s"] =
      benchmark::Counter(static_cast<double>(shots), benchmark::Counter::kIsIterationInvariantRate);
}

// `execute`, which chooses the road that each benchmark's name says its program takes.
const auto kExecute = [](const Program &) {
  return [](const Program &p, const exec::RunSettings &s) { return exec::execute(p, s); };
};

void BM_PerShot(benchmark::State &state, const std::string &name, std::uint64_t shots) {
  time_runs(state, name, shots, kExecute);
}

void BM_Noisy(benchmark::State &state, const std::string &name, std::uint64_t shots) {
  time_runs(state, name, shots, [](const Program &program) {
    return [cal = uniform(program.num_qubits, 0.001, 0.01, 0.02)](const Program &p,
                                                                  const exec::RunSettings &s) {
      return exec::execute_noisy(p, s, cal);
    };
  });
}

void BM_Bonded(benchmark::State &state, const std::string &name, std::uint64_t shots) {
  time_runs(state, name, shots, kExecute);
}

void BM_Sampled(benchmark::State &state, const std::string &name, std::uint64_t shots) {
  time_runs(state, name, shots, kExecute);
}

// The per-shot driver on the state vector, as `execute` runs a per-shot program, for a
// straight-line program that `execute` itself would sample.
void BM_IdealPerShot(benchmark::State &state, const std::string &name, std::uint64_t shots) {
  time_runs(state, name, shots, [](const Program &) {
    return [](const Program &p, const exec::RunSettings &s) {
      std::optional<vorn::simulator::state::State> slot;
      return exec::shots(
          p, s, nullptr, slot,
          [&](auto &engine) { return exec::detail::fresh(engine, p.num_qubits); },
          [](const auto &) {});
    };
  });
}

void BM_ZeroNoise(benchmark::State &state, const std::string &name, std::uint64_t shots) {
  time_runs(state, name, shots, [](const Program &program) {
    return [cal = uniform(program.num_qubits, 0.0, 0.0, 0.0)](const Program &p,
                                                              const exec::RunSettings &s) {
      return exec::execute_noisy(p, s, cal);
    };
  });
}

BENCHMARK_CAPTURE(BM_PerShot, ghz10_reset, "ghz10_reset", 1000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PerShot, ghz20_reset, "ghz20_reset", 10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PerShot, sparse26_mid, "sparse26_mid", 1000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Noisy, ghz5, "ghz5", 10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Noisy, ghz12, "ghz12", 1000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Noisy, ghz20, "ghz20", 10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Noisy, xcx1000, "xcx1000", 1000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bonded, brick50, "brick50", 10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sampled, distinct22_40k, "distinct22", 40'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sampled, distinct22_400k, "distinct22", 400'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IdealPerShot, ghz5, "ghz5", 10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZeroNoise, ghz5, "ghz5", 10000)->Unit(benchmark::kMillisecond);

} // namespace
