// Expectation values on OpenQASM programs: ten ZZ terms on 20-qubit brickworks of depth 4 and
// 10 (bench/peers_expectation.py times qiskit on the same text); 4,000 noisy trajectories on a
// 10-qubit brickwork, beside `execute_noisy` with as many shots on the same program; and Pauli
// propagation through a 100-qubit GHZ cone with 1 to 16 non-Clifford rz rotations; twenty
// terms on a 20-qubit random circuit of 1,000 gates beside one `execute` of it (BM_Terms20 over
// BM_RunOnce20 is the cost of the value in runs); the value of a loop that never ends; and a
// 15-qubit random program of 3,000 gates with a 20-term sum as written, with ten idle qubits
// declared and routed onto a line of 25 qubits (BM_IdleQubits times the whole call, compile
// included; BM_IdleQubitsValue only the value of the compiled program); and three qubits measured
// mid-circuit with gates after, unsteered or steered by the outcomes, as written and routed onto
// lines of 3, 25 and 28 qubits (BM_BranchesOnAMap the whole call, BM_BranchesOnAMapValue the value
// of the compiled program); 14 of 19 declared qubits with four mid-circuit measurements that steer
// corrections, unrouted and routed onto a distance-7 heavy-hex map (opt 2, gates "rz-sx-cx") and
// onto grid:8x8 (opt 0, resynth 2), each beside the same options without the map
// (BM_RoutedBranches the whole call, BM_RoutedBranchesValue the value alone; run one case per
// process under /usr/bin/time -v for its peak memory); and a 3-qubit program with a measurement
// and a correction under the noise of 8-qubit and 22-qubit line calibrations, noisy and
// extrapolated at 4,000 shots (BM_NoisyOnALine, compile included); and a branching Clifford
// program of 1,000 qubits with 12 steering measurements or one, and of 5,000 with one, without a
// map and on a line 10 qubits longer, where the exact value routes nothing (BM_ExactOnALine,
// compile included: each row on the map over its row without it is what the map costs); and the
// whole exact call (compile at level 3 and value) on hhl_n7 of the qasmbench corpus, 7 qubits and
// 700 statements, without and with window resynthesis of length 5 under the cx cost model
// (BM_ExactResynthesised, argument 1 over argument 0 is what the option costs an exact value).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "analysis/observable.hpp"
#include "device/calibration.hpp"
#include "driver/driver.hpp"
#include "opt/synth.hpp"
#include "opt/transpile.hpp"
#include "qasm/qasm.hpp"
#include "random_circuit.hpp"
#include "simulator/exec.hpp"
#include "simulator/rng.hpp"

namespace {

using namespace vorn;

// Layer l: ry(pi*a/17) and rz(pi*b/13) on every qubit, then cx on the pairs (q, q + 1) from
// q = l mod 2. The angles are fixed fractions so that the peer script writes the same text.
std::string brickwork(int qubits, int depth) {
  std::string text =
      "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[" + std::to_string(qubits) + "];\n";
  for (int l = 0; l < depth; ++l) {
    for (int q = 0; q < qubits; ++q) {
      const std::string on = " q[" + std::to_string(q) + "];\n";
      text += "ry(pi*" + std::to_string((7 * l + 3 * q) % 17 + 1) + "/17)" + on;
      text += "rz(pi*" + std::to_string((5 * l + 2 * q) % 13 + 1) + "/13)" + on;
    }
    for (int q = l % 2; q + 1 < qubits; q += 2)
      text += "cx q[" + std::to_string(q) + "],q[" + std::to_string(q + 1) + "];\n";
  }
  return text;
}

// h on qubit 0, a cx chain over all qubits, then rz(0.1 * (i + 1)) on qubits 0 ... k - 1.
std::string ghz_with_rotations(int qubits, int rotations) {
  std::string text =
      "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[" + std::to_string(qubits) + "];\nh q[0];\n";
  for (int q = 0; q + 1 < qubits; ++q)
    text += "cx q[" + std::to_string(q) + "],q[" + std::to_string(q + 1) + "];\n";
  for (int i = 0; i < rotations; ++i)
    text += "rz(" + std::to_string(i + 1) + "/10) q[" + std::to_string(i) + "];\n";
  return text;
}

ir::Program lowered(const std::string &text) {
  auto [program, diagnostics] = qasm::lower(text);
  if (!diagnostics.empty())
    throw std::runtime_error("the fixture does not lower: " + diagnostics.front().message);
  return program;
}

observable::Observable parsed(const std::string &text) {
  auto o = observable::Observable::parse(text);
  if (!o)
    throw std::runtime_error(o.error());
  return *o;
}

// Times the exact expectation value of `o` on `program`; the value of the last run.
double timed_expectation(benchmark::State &state, const ir::Program &program,
                         const observable::Observable &o) {
  double value = 0;
  for (auto _ : state) {
    const auto got = observable::expectation(program, o);
    if (!got)
      throw std::runtime_error(got.error().message);
    benchmark::DoNotOptimize(got);
    value = *got;
  }
  return value;
}

void BM_Brickwork(benchmark::State &state) {
  const int depth = static_cast<int>(state.range(0));
  const ir::Program program = lowered(brickwork(20, depth));
  std::string sum;
  for (int i = 0; i < 10; ++i)
    sum += (i ? " + Z" : "Z") + std::to_string(2 * i) + " Z" + std::to_string(2 * i + 1);
  const observable::Observable o = parsed(sum);
  const double value = timed_expectation(state, program, o);
  state.counters["value"] = value;
}
BENCHMARK(BM_Brickwork)->Arg(4)->Arg(10)->Unit(benchmark::kMillisecond);

// A device of `qubits` qubits on a line: gate, readout and idle errors, gate times.
calibration::Calibration line_device(std::uint64_t qubits) {
  calibration::Calibration cal;
  for (std::uint64_t q = 0; q < qubits; ++q) {
    cal.single_error.set(q, 1e-3);
    cal.readout_error.set(q, 2e-2);
    cal.single_time.set(q, 35.0);
    cal.t1.set(q, 100'000.0);
    cal.t2.set(q, 80'000.0);
    if (q + 1 < qubits) {
      cal.cx_error.set({q, q + 1}, 1e-2);
      cal.cx_time.set({q, q + 1}, 300.0);
    }
  }
  cal.qubits = qubits;
  return cal;
}

constexpr std::uint64_t kTrajectories = 4000;

// The 10-qubit brickwork of depth 4, measured at the end (the noisy value drops the
// measurements; `execute_noisy` keeps them).
ir::Program measured_brickwork() {
  std::string text = brickwork(10, 4);
  text += "creg c[10];\nmeasure q -> c;\n";
  return lowered(text);
}

void BM_NoisyExpectation(benchmark::State &state) {
  const ir::Program program = measured_brickwork();
  const calibration::Calibration cal = line_device(10);
  const observable::Observable o = parsed("Z0 Z1 + Z4 Z5 - 0.5 X9");
  double value = 0;
  for (auto _ : state) {
    const auto got = observable::noisy_expectation(program, o, cal, kTrajectories, 7);
    if (!got)
      throw std::runtime_error(got.error().message);
    benchmark::DoNotOptimize(got);
    value = *got;
  }
  state.counters["value"] = value;
}
BENCHMARK(BM_NoisyExpectation)->Unit(benchmark::kMillisecond);

void BM_ExecuteNoisy(benchmark::State &state) {
  const ir::Program program = measured_brickwork();
  const calibration::Calibration cal = line_device(10);
  for (auto _ : state) {
    auto got = simulator::exec::execute_noisy(
        program, {.shots = kTrajectories, .seed = 7, .keep_state = false}, cal);
    if (!got)
      throw std::runtime_error(got.error().message);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_ExecuteNoisy)->Unit(benchmark::kMillisecond);

void BM_Propagation(benchmark::State &state) {
  const int rotations = static_cast<int>(state.range(0));
  const ir::Program program = lowered(ghz_with_rotations(100, rotations));
  std::string all_x;
  for (int q = 0; q < 100; ++q)
    all_x += "X" + std::to_string(q) + " ";
  const observable::Observable o = parsed(all_x);
  const double value = timed_expectation(state, program, o);
  // The GHZ state's relative phase is the sum of the angles: X on every qubit reads its cosine.
  double angle = 0;
  for (int i = 0; i < rotations; ++i)
    angle += (i + 1) / 10.0;
  state.counters["error"] = std::abs(value - std::cos(angle));
}
BENCHMARK(BM_Propagation)->Arg(1)->Arg(4)->Arg(8)->Arg(12)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_Terms20(benchmark::State &state) {
  const ir::Program program = lowered(bench::random_circuit(20, 1000, false));
  std::string sum;
  for (int i = 0; i < 20; ++i)
    sum += (i ? " + " : "") + (i % 2 ? "Z" + std::to_string(i) + " Z" + std::to_string((i + 1) % 20)
                                     : "X" + std::to_string(i));
  state.counters["value"] = timed_expectation(state, program, parsed(sum));
}
BENCHMARK(BM_Terms20)->Unit(benchmark::kMillisecond);

void BM_RunOnce20(benchmark::State &state) {
  const ir::Program program = lowered(bench::random_circuit(20, 1000, true));
  for (auto _ : state) {
    auto got = simulator::exec::execute(program, {.shots = 1000, .seed = 7, .keep_state = false});
    if (!got)
      throw std::runtime_error(got.error().message);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_RunOnce20)->Unit(benchmark::kMillisecond);

// x; then measure for as long as the bit reads 1: the value is the step limit's failure.
void BM_NeverEndingLoop(benchmark::State &state) {
  auto [program, diagnostics] = qasm::lower("OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit q;\n"
                                            "bit c;\nx q;\nc = measure q;\nwhile (c) { c = "
                                            "measure q; }\n");
  if (!diagnostics.empty())
    throw std::runtime_error(diagnostics.front().message);
  const observable::Observable o = parsed("Z0");
  for (auto _ : state) {
    const auto got = observable::expectation(program, o);
    if (got || got.error().kind != vorn::Failure::Kind::StepLimit)
      throw std::runtime_error("the loop did not end at the step limit");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_NeverEndingLoop)->Unit(benchmark::kMillisecond);

// 15 qubits, 3,000 gates: cx on a random pair three times in ten, else rx, ry or rz by a random
// angle in [0, 3) on a random qubit. `padded` declares ten more qubits that no gate touches.
std::string idle_program(bool padded) {
  constexpr std::uint64_t kQubits = 15;
  std::uint64_t rng = 3;
  const auto below = [&](std::uint64_t n) { return simulator::SplitMix64::next_u64(rng) % n; };
  const auto on = [](std::uint64_t q) { return "q[" + std::to_string(q) + "]"; };
  std::string text = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[15];\n";
  if (padded)
    text += "qreg pad[10];\n";
  static const char *const kTurns[] = {"rx", "ry", "rz"};
  for (int k = 0; k < 3000; ++k) {
    if (below(10) < 3) {
      const std::uint64_t a = below(kQubits), b = (a + 1 + below(kQubits - 1)) % kQubits;
      text += "cx " + on(a) + "," + on(b) + ";\n";
    } else {
      const std::string angle = std::to_string(static_cast<double>(below(30000)) / 10000.0);
      text += std::string(kTurns[below(3)]) + "(" + angle + ") " + on(below(kQubits)) + ";\n";
    }
  }
  return text;
}

// Z on every qubit with weights 0.1 ... 1.5, then five products on a few qubits.
observable::Observable idle_sum() {
  std::string sum;
  for (int k = 0; k < 15; ++k)
    sum += (k ? " + " : "") + std::to_string(0.1 * (k + 1)) + " Z" + std::to_string(k);
  return parsed(sum + " + Z0 Z1 + 0.5 X0 X1 + 0.3 Y0 Y1 + 0.2 X1 Z2 + 0.15 Z0 Z14");
}

// Argument 0: the program as written; 1: padded; 2: as written, routed onto line:25.
struct IdleCase {
  std::string text;
  driver::Target target;
};
IdleCase idle_case(std::int64_t which) {
  IdleCase c{idle_program(which == 1), {}};
  c.target.observed = true;
  c.target.exact = true;
  if (which == 2)
    c.target.coupling = route::Coupling::parse("line:25");
  return c;
}

// What `expectation` does with a source text: compile for the observed state, compute the exact
// value.
double idle_value(const driver::Compilation &c, const observable::Observable &given) {
  const auto got = driver::exact_expectation(c, given);
  if (!got)
    throw std::runtime_error(got.error().message);
  return *got;
}

void BM_IdleQubits(benchmark::State &state) {
  const IdleCase c = idle_case(state.range(0));
  const observable::Observable o = idle_sum();
  double value = 0;
  for (auto _ : state) {
    const driver::Compilation compiled = driver::compile_now(c.text, 1, false, c.target);
    value = idle_value(compiled, o);
    benchmark::DoNotOptimize(value);
  }
  state.counters["value"] = value;
}
BENCHMARK(BM_IdleQubits)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_IdleQubitsValue(benchmark::State &state) {
  const IdleCase c = idle_case(state.range(0));
  const observable::Observable o = idle_sum();
  const driver::Compilation compiled = driver::compile_now(c.text, 1, false, c.target);
  double value = 0;
  for (auto _ : state) {
    value = idle_value(compiled, o);
    benchmark::DoNotOptimize(value);
  }
  state.counters["value"] = value;
}
BENCHMARK(BM_IdleQubitsValue)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// Three qubits in |+>, measured mid-circuit; then rx, ry (each only on outcome 1 when `steered`)
// and a cx: 8 paths.
std::string measured_three(bool steered) {
  const std::string when0 = steered ? "if (m[0]) " : "", when1 = steered ? "if (m[1]) " : "";
  return "OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit[3] q;\nbit[3] m;\nh q[0];\nh q[1];\n"
         "h q[2];\nm[0] = measure q[0];\nm[1] = measure q[1];\nm[2] = measure q[2];\n" +
         when0 + "rx(0.3) q[0];\n" + when1 + "ry(0.7) q[1];\ncx q[0], q[2];\n";
}

// Argument 0: steered or not; argument 1: the line's length, 0 for none.
driver::Target branch_target(std::int64_t line) {
  driver::Target target;
  target.observed = true;
  target.exact = true;
  if (line > 0)
    target.coupling = route::Coupling::parse("line:" + std::to_string(line));
  return target;
}

void BM_BranchesOnAMap(benchmark::State &state) {
  const std::string text = measured_three(state.range(0) != 0);
  const driver::Target target = branch_target(state.range(1));
  const observable::Observable o = parsed("Z0 + 0.5 X1 + Z0 Z2");
  double value = 0;
  for (auto _ : state) {
    const driver::Compilation compiled = driver::compile_now(text, 1, false, target);
    value = idle_value(compiled, o);
    benchmark::DoNotOptimize(value);
  }
  state.counters["value"] = value;
}
BENCHMARK(BM_BranchesOnAMap)->ArgsProduct({{0, 1}, {0, 3, 25, 28}})->Unit(benchmark::kMicrosecond);

void BM_BranchesOnAMapValue(benchmark::State &state) {
  const driver::Compilation compiled = driver::compile_now(measured_three(state.range(0) != 0), 1,
                                                           false, branch_target(state.range(1)));
  const observable::Observable o = parsed("Z0 + 0.5 X1 + Z0 Z2");
  double value = 0;
  for (auto _ : state) {
    value = idle_value(compiled, o);
    benchmark::DoNotOptimize(value);
  }
  state.counters["value"] = value;
}
BENCHMARK(BM_BranchesOnAMapValue)
    ->ArgsProduct({{0, 1}, {0, 3, 25, 28}})
    ->Unit(benchmark::kMicrosecond);

// 19 declared qubits, 14 of them used: ten layers of ry and rz on each used qubit and seven cx
// on random pairs, the first four layers each ending in a measurement that steers an x on
// another qubit. Routing spreads it over 24 physical qubits of the heavy-hex map and 17 of the
// grid.
std::string routed_branches() {
  std::uint64_t rng = 7;
  const auto below = [&](std::uint64_t n) { return simulator::SplitMix64::next_u64(rng) % n; };
  std::vector<std::uint64_t> used; // 14 of 0 ... 18, ascending
  for (std::uint64_t q = 0; q < 19; ++q)
    used.push_back(q);
  while (used.size() > 14)
    used.erase(used.begin() + static_cast<std::ptrdiff_t>(below(used.size())));
  const auto on = [](std::uint64_t q) { return "q[" + std::to_string(q) + "]"; };
  const auto angle = [&] { return std::to_string(static_cast<double>(below(30000)) / 10000.0); };
  std::string text = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[19];\n";
  for (int l = 0; l < 4; ++l)
    text += "creg f" + std::to_string(l) + "[1];\n";
  for (int l = 0; l < 10; ++l) {
    for (const std::uint64_t q : used) {
      text += "ry(" + angle() + ") " + on(q) + ";\n";
      text += "rz(" + angle() + ") " + on(q) + ";\n";
    }
    for (int k = 0; k < 7; ++k) {
      const std::uint64_t a = below(14), b = (a + 1 + below(13)) % 14;
      text += "cx " + on(used[a]) + "," + on(used[b]) + ";\n";
    }
    if (l < 4) {
      const std::string bit = "f" + std::to_string(l);
      text += "measure " + on(used[(3 * l + 1) % 14]) + " -> " + bit + "[0];\n";
      text += "if(" + bit + "==1) x " + on(used[(3 * l + 5) % 14]) + ";\n";
    }
  }
  return text;
}

// The heavy-hex lattice of a distance-`d` code: d rows of 2d - 1 qubits, neighbouring rows
// joined through bridge qubits at positions 0, 3, 7, ... and 1, 5, 9, ..., last, alternately
// (115 qubits and 132 edges for d = 7; tests/python/test_expectation.py checks the same
// construction against rustworkx's heavy_hex_graph).
route::Coupling heavy_hex(std::uint64_t d) {
  const std::uint64_t width = 2 * d - 1;
  std::string edges;
  const auto edge = [&](std::uint64_t a, std::uint64_t b) {
    edges += (edges.empty() ? "" : ",") + std::to_string(a) + "-" + std::to_string(b);
  };
  for (std::uint64_t r = 0; r < d; ++r)
    for (std::uint64_t p = 0; p + 1 < width; ++p)
      edge(r * width + p, r * width + p + 1);
  std::uint64_t bridge = d * width;
  for (std::uint64_t gap = 0; gap + 1 < d; ++gap) {
    std::vector<std::uint64_t> at;
    if (gap % 2 == 0) {
      at.push_back(0);
      for (std::uint64_t p = 3; p < width; p += 4)
        at.push_back(p);
    } else {
      for (std::uint64_t p = 1; p + 1 < width; p += 4)
        at.push_back(p);
      at.push_back(width - 1);
    }
    for (const std::uint64_t p : at) {
      edge(gap * width + p, bridge);
      edge(bridge, (gap + 1) * width + p);
      ++bridge;
    }
  }
  auto coupling = route::Coupling::parse(edges);
  if (!coupling)
    throw std::runtime_error("the heavy-hex map does not parse");
  return *coupling;
}

// Argument 0: the options of the heavy-hex row (opt 2, "rz-sx-cx") or of the grid row (opt 0,
// resynth 2); argument 1: with the map or without it.
std::pair<driver::Target, std::uint8_t> routed_target(std::int64_t row, bool mapped) {
  driver::Target target;
  target.observed = true;
  target.exact = true;
  if (row == 0) {
    target.gates = transpile::GateSet::parse("rz-sx-cx").value();
    if (mapped)
      target.coupling = heavy_hex(7);
    return {target, 2};
  }
  target.resynth = 2;
  if (mapped)
    target.coupling = route::Coupling::parse("grid:8x8");
  return {target, 0};
}

observable::Observable routed_sum() {
  return parsed("Z0 + Z3 + Z6 + Z9 + Z12 + Z15 + Z18 + 0.5 X2 X3");
}

// The qubits a compiled program names: what the branches were explored over before.
double touched(const ir::Program &program) {
  return static_cast<double>(simulator::exec::touched(program).value().size());
}

void BM_RoutedBranches(benchmark::State &state) {
  const std::string text = routed_branches();
  const auto [target, level] = routed_target(state.range(0), state.range(1) != 0);
  const observable::Observable o = routed_sum();
  double value = 0, spread = 0;
  for (auto _ : state) {
    const driver::Compilation compiled = driver::compile_now(text, level, false, target);
    value = idle_value(compiled, o);
    spread = touched(compiled.program);
    benchmark::DoNotOptimize(value);
  }
  state.counters["value"] = value;
  state.counters["touched"] = spread;
}
BENCHMARK(BM_RoutedBranches)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_RoutedBranchesValue(benchmark::State &state) {
  const auto [target, level] = routed_target(state.range(0), state.range(1) != 0);
  const driver::Compilation compiled = driver::compile_now(routed_branches(), level, false, target);
  const observable::Observable o = routed_sum();
  double value = 0;
  for (auto _ : state) {
    value = idle_value(compiled, o);
    benchmark::DoNotOptimize(value);
  }
  state.counters["value"] = value;
}
BENCHMARK(BM_RoutedBranchesValue)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

// A measurement that steers a correction, on three qubits.
constexpr const char *kSteeredThree =
    "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[3];\ncreg f[1];\nh q[0];\ncx q[0],q[1];\n"
    "ry(0.4) q[2];\nmeasure q[0] -> f[0];\nif(f==1) x q[2];\ncx q[1],q[2];\nh q[0];\n";

// Argument 0: the calibration's qubits; argument 1: noisy (0) or extrapolated (1). The compile
// routes onto the calibration's line, as `expectation` does with a calibration.
void BM_NoisyOnALine(benchmark::State &state) {
  const auto qubits = static_cast<std::uint64_t>(state.range(0));
  const bool zne = state.range(1) != 0;
  driver::Target target;
  target.observed = true;
  target.calibration = line_device(qubits);
  const observable::Observable o = parsed("Z0 + Z1 Z2 + 0.5 X2");
  double value = 0;
  for (auto _ : state) {
    const driver::Compilation compiled = driver::compile_now(kSteeredThree, 1, false, target);
    const auto placed = driver::placement(compiled, o);
    if (!placed)
      throw std::runtime_error(placed.error());
    if (zne) {
      const auto got = observable::extrapolate(compiled.program, *placed, o, *target.calibration,
                                               kTrajectories, 3);
      if (!got)
        throw std::runtime_error(got.error().message);
      value = got->extrapolated;
    } else {
      const auto got = observable::noisy_expectation(compiled.program, *placed, o,
                                                     *target.calibration, kTrajectories, 3);
      if (!got)
        throw std::runtime_error(got.error().message);
      value = *got;
    }
    benchmark::DoNotOptimize(value);
  }
  state.counters["value"] = value;
}
BENCHMARK(BM_NoisyOnALine)->ArgsProduct({{8, 22}, {0, 1}})->Unit(benchmark::kMillisecond);

// h on every qubit, a cx chain, then `measurements` measurements, each steering an x or a z
// (alternately) onto a qubit 41 further on; each into a register of its own.
std::string branching_clifford(std::uint64_t qubits, std::uint64_t measurements) {
  std::string text =
      "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[" + std::to_string(qubits) + "];\n";
  const auto on = [](std::uint64_t q) { return "q[" + std::to_string(q) + "]"; };
  for (std::uint64_t j = 0; j < measurements; ++j)
    text += "creg f" + std::to_string(j) + "[1];\n";
  for (std::uint64_t q = 0; q < qubits; ++q)
    text += "h " + on(q) + ";\n";
  for (std::uint64_t q = 0; q + 1 < qubits; ++q)
    text += "cx " + on(q) + "," + on(q + 1) + ";\n";
  for (std::uint64_t j = 0; j < measurements; ++j) {
    const std::uint64_t a = 83 * j % qubits;
    const std::string bit = "f" + std::to_string(j);
    text += "measure " + on(a) + " -> " + bit + "[0];\n";
    text += "if(" + bit + "==1) " + (j % 2 ? "x " : "z ") + on((a + 41) % qubits) + ";\n";
  }
  return text;
}

// Argument 0: the qubits; argument 1: the measurements; argument 2: on a line of 10 more qubits
// (1) or without a map (0).
void BM_ExactOnALine(benchmark::State &state) {
  const auto qubits = static_cast<std::uint64_t>(state.range(0));
  const std::string text = branching_clifford(qubits, static_cast<std::uint64_t>(state.range(1)));
  driver::Target target;
  target.observed = true;
  target.exact = true;
  if (state.range(2) != 0)
    target.coupling = route::Coupling::parse("line:" + std::to_string(qubits + 10));
  const observable::Observable o = parsed("Z0 Z1 + X5 - 0.5 Z41 + 0.25 X0 X1 X2");
  double value = 0;
  for (auto _ : state) {
    const driver::Compilation compiled = driver::compile_now(text, 1, false, target);
    if (!compiled.diagnostics.empty())
      throw std::runtime_error(compiled.diagnostics.front().message);
    value = idle_value(compiled, o);
    benchmark::DoNotOptimize(value);
  }
  state.counters["value"] = value;
}
BENCHMARK(BM_ExactOnALine)
    ->Args({1000, 12, 0})
    ->Args({1000, 12, 1})
    ->Args({1000, 1, 0})
    ->Args({1000, 1, 1})
    ->Args({5000, 1, 0})
    ->Args({5000, 1, 1})
    ->Unit(benchmark::kMillisecond);

// Argument 0: the options opt=3 alone (0), or with resynth=5 and cost="cx" (1), as `expectation`
// compiles for an exact value.
void BM_ExactResynthesised(benchmark::State &state) {
  std::ifstream file(std::string(VORN_CORPUS) + "/qasm2-qasmbench-small/hhl_n7.qasm");
  if (!file) {
    state.SkipWithError("no corpus at " VORN_CORPUS);
    return;
  }
  std::ostringstream text;
  text << file.rdbuf();
  driver::Target target;
  target.observed = true;
  target.exact = true;
  if (state.range(0) != 0) {
    target.resynth = 5;
    target.cost_model = synth::CostModel::Cx;
  }
  const observable::Observable o = parsed("Z0 + 0.5 X1 Z2 - 0.25 Y3 + Z6");
  double value = 0;
  for (auto _ : state) {
    const driver::Compilation compiled = driver::compile_now(text.str(), 3, false, target);
    value = idle_value(compiled, o);
    benchmark::DoNotOptimize(value);
  }
  state.counters["value"] = value;
}
BENCHMARK(BM_ExactResynthesised)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

} // namespace
