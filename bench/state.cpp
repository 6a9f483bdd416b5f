// One-qubit gate sweeps over state vectors, on the AVX-512, AVX2 and portable paths, beside the
// memory floor: a loop that reads and writes every amplitude once over the same arrays. The
// counter ns_per_amp is the time of one pass divided by the number of amplitudes. At 11 and 15
// qubits the arrays are the size of the queue's inner and outer blocks, held in the first- and
// second-level caches: there the kernels' own arithmetic sets the time, the floor a queued gate
// can reach; at 20 to 26 qubits memory does.
//
// Whole circuits through State::gate, with gates queued and applied block by block and with
// every gate applied when it comes: random circuits of 1,000 gates, a QFT, layers of H and a
// Trotterised Ising chain. Each runs on the best kernels with flips and diagonal gates through
// their own kernels (circuit_batched), and on the AVX2 general kernel alone as the state vector
// computed before those existed (circuit_avx2_general). The counter ns_per_amp_gate is the time
// of the circuit divided by amplitudes times gates. With
// VORN_STATE_QASM set to a folder, the circuits are also written there as OpenQASM 2, for
// bench/peers_state.py to time the same circuits in other simulators.
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include "ir/ir.hpp"
#include "simulator/matrix.hpp"
#include "simulator/rng.hpp"
#include "simulator/simd.hpp"
#include "simulator/state.hpp"

namespace {

namespace simd = vorn::simulator::simd;
using vorn::simulator::matrix::Matrix2;
using vorn::simulator::state::Amplitudes;

// The arrays of the width last asked for; one width at a time keeps 26 qubits within memory.
struct Arrays {
  unsigned n = 0;
  Amplitudes re, im;
};

Arrays &arrays(unsigned n) {
  static Arrays a;
  if (a.n != n || a.re.empty()) {
    a = Arrays{};
    a.n = n;
    a.re.resize(std::size_t{1} << n);
    a.im.resize(std::size_t{1} << n);
    // A spread of non-zero values; unitaries and sign flips keep them far from denormals.
    const double scale = 1.0 / static_cast<double>(std::size_t{1} << (n / 2));
    for (std::size_t i = 0; i < a.re.size(); ++i) {
      a.re[i] = scale * (1.0 + static_cast<double>(i % 7) / 7.0);
      a.im[i] = -scale * (1.0 + static_cast<double>(i % 5) / 5.0);
    }
  }
  return a;
}

// A generic unitary (no zero or real-only entries), so no path can take a shortcut.
Matrix2 generic_unitary() {
  const double c = std::cos(0.7), s = std::sin(0.7);
  const std::complex<double> p = std::polar(1.0, 0.3), q = std::polar(1.0, -1.1);
  return {p * c, -q * s, std::conj(q) * s, std::conj(p) * c};
}

void ns_per_amp(benchmark::State &state, unsigned n) {
  state.counters["ns_per_amp"] = benchmark::Counter(
      static_cast<double>(std::size_t{1} << n) * 1e-9, // amplitudes per ns

      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Arguments: width, target (-1: the highest qubit), control (0 none, 1 a high qubit), path
// (0 portable, 1 AVX2, 2 AVX-512).
void BM_Gate(benchmark::State &state) {
  const auto n = static_cast<unsigned>(state.range(0));
  const std::size_t target = state.range(1) < 0 ? n - 1 : static_cast<std::size_t>(state.range(1));
  const std::uint64_t controls =
      state.range(2) ? std::uint64_t{1} << (target == n - 1 ? n - 2 : n - 1) : 0;
  const auto path = state.range(3);
  if ((path == 1 && !simd::avx2_available()) || (path == 2 && !simd::avx512_available())) {
    state.SkipWithError("the processor lacks this path's instructions");
    return;
  }
  Arrays &a = arrays(n);
  const Matrix2 m = generic_unitary();
  for (auto _ : state) {
    if (path == 2)
      simd::apply_1q_avx512(a.re, a.im, m, target, controls);
    else if (path == 1)
      simd::apply_1q_avx2(a.re, a.im, m, target, controls);
    else
      simd::apply_1q_portable(a.re, a.im, m, target, controls);
    benchmark::ClobberMemory();
  }
  ns_per_amp(state, n);
}

// A sign flip of both arrays, four lanes at a time: exact and stable, and as cheap per byte as
// a pass over memory can be, so the kernels are measured against the memory and not against
// a slow loop.
__attribute__((target("avx2"))) void flip(double *re, double *im, std::size_t size) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  for (std::size_t i = 0; i < size; i += 4) {
    _mm256_storeu_pd(re + i, _mm256_xor_pd(_mm256_loadu_pd(re + i), sign));
    _mm256_storeu_pd(im + i, _mm256_xor_pd(_mm256_loadu_pd(im + i), sign));
  }
}

// The floor: every amplitude read and written once.
void BM_Floor(benchmark::State &state) {
  const auto n = static_cast<unsigned>(state.range(0));
  if (!simd::avx2_available()) {
    state.SkipWithError("no AVX2/FMA on this processor");
    return;
  }
  Arrays &a = arrays(n);
  for (auto _ : state) {
    flip(a.re.data(), a.im.data(), a.re.size());
    benchmark::ClobberMemory();
  }
  ns_per_amp(state, n);
}

// ---- whole circuits ----

using vorn::ir::GateKind;
using vorn::simulator::SplitMix64;
using vorn::simulator::state::State;

struct Step {
  vorn::ir::Gate gate;
  double angle = 0;
};

struct Circuit {
  std::string name;
  unsigned n = 0;
  std::vector<Step> steps;
};

Step step(GateKind kind, std::vector<std::uint32_t> controls, std::vector<std::uint32_t> targets,
          double angle = 0) {
  Step s;
  s.gate.kind = kind;
  for (auto c : controls)
    s.gate.controls.push_back(c);
  for (auto t : targets)
    s.gate.targets.push_back(t);
  s.angle = angle;
  return s;
}

// Half one-qubit rotations (rx, ry or rz by a random angle on a random qubit), half cx on a
// random pair; SplitMix64 seeded with 2026.
Circuit random_circuit(unsigned n, unsigned gates) {
  Circuit c{"random_" + std::to_string(n), n, {}};
  std::uint64_t rng = 2026;
  auto below = [&](unsigned k) {
    return static_cast<std::uint32_t>(SplitMix64::next_u64(rng) % k);
  };
  for (unsigned g = 0; g < gates; ++g) {
    if (below(2) == 0) {
      static const GateKind kinds[] = {GateKind::Rx, GateKind::Ry, GateKind::Rz};
      const GateKind kind = kinds[below(3)];
      const std::uint32_t q = below(n);
      c.steps.push_back(step(kind, {}, {q}, SplitMix64::next_f64(rng) * 2 * M_PI));
    } else {
      const std::uint32_t a = below(n);
      std::uint32_t t = below(n - 1);
      if (t >= a)
        ++t;
      c.steps.push_back(step(GateKind::X, {a}, {t}));
    }
  }
  return c;
}

// The textbook QFT: h on each qubit from the highest down, controlled phases from the qubits
// below it, then the swaps that reverse the order.
Circuit qft(unsigned n) {
  Circuit c{"qft_" + std::to_string(n), n, {}};
  for (unsigned j = n; j-- > 0;) {
    c.steps.push_back(step(GateKind::H, {}, {j}));
    for (unsigned k = j; k-- > 0;)
      c.steps.push_back(step(GateKind::R1, {k}, {j}, M_PI / std::ldexp(1.0, int(j - k))));
  }
  for (unsigned q = 0; q < n / 2; ++q)
    c.steps.push_back(step(GateKind::Swap, {}, {q, n - 1 - q}));
  return c;
}

// A Trotterised transverse-field Ising chain: per step, exp(-i J dt ZZ) on each neighbouring pair
// as cx, rz, cx, then exp(-i h dt X) on each qubit as rx; ten steps.
Circuit ising(unsigned n) {
  Circuit c{"ising_" + std::to_string(n), n, {}};
  const double zz = 2 * 1.0 * 0.05, x = 2 * 0.7 * 0.05; // 2 J dt and 2 h dt
  for (int steps = 0; steps < 10; ++steps) {
    for (unsigned q = 0; q + 1 < n; ++q) {
      c.steps.push_back(step(GateKind::X, {q}, {q + 1}));
      c.steps.push_back(step(GateKind::Rz, {}, {q + 1}, zz));
      c.steps.push_back(step(GateKind::X, {q}, {q + 1}));
    }
    for (unsigned q = 0; q < n; ++q)
      c.steps.push_back(step(GateKind::Rx, {}, {q}, x));
  }
  return c;
}

Circuit h_layers(unsigned n, unsigned layers) {
  Circuit c{"hlayers_" + std::to_string(n), n, {}};
  for (unsigned l = 0; l < layers; ++l)
    for (unsigned q = 0; q < n; ++q)
      c.steps.push_back(step(GateKind::H, {}, {q}));
  return c;
}

std::string qasm2(const Circuit &c) {
  std::string out =
      "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[" + std::to_string(c.n) + "];\n";
  char angle[64];
  for (const Step &s : c.steps) {
    std::snprintf(angle, sizeof angle, "%.17g", s.angle);
    auto q = [](std::uint32_t i) { return "q[" + std::to_string(i) + "]"; };
    const auto &g = s.gate;
    switch (g.kind.tag) {
    case GateKind::Rx:
    case GateKind::Ry:
    case GateKind::Rz:
      out += std::string(g.kind.name()) + "(" + angle + ") " + q(g.targets[0]) + ";\n";
      break;
    case GateKind::X:
      out += "cx " + q(g.controls[0]) + "," + q(g.targets[0]) + ";\n";
      break;
    case GateKind::H:
      out += "h " + q(g.targets[0]) + ";\n";
      break;
    case GateKind::R1:
      out += "cu1(" + std::string(angle) + ") " + q(g.controls[0]) + "," + q(g.targets[0]) + ";\n";
      break;
    case GateKind::Swap:
      out += "swap " + q(g.targets[0]) + "," + q(g.targets[1]) + ";\n";
      break;
    default:
      break;
    }
  }
  return out;
}

const std::vector<Circuit> &circuits() {
  static const std::vector<Circuit> all = [] {
    std::vector<Circuit> v{random_circuit(20, 1000),
                           random_circuit(24, 1000),
                           random_circuit(26, 1000),
                           qft(26),
                           h_layers(26, 4),
                           ising(22),
                           ising(24)};
    if (const char *dir = std::getenv("VORN_STATE_QASM"))
      for (const Circuit &c : v)
        std::ofstream(std::string(dir) + "/" + c.name + ".qasm") << qasm2(c);
    return v;
  }();
  return all;
}

// Arguments: circuit index, block width (0: every gate applied when it comes), kernels (1: the
// best with shapes, 0: the AVX2 general kernel alone).
void BM_Circuit(benchmark::State &state) {
  const Circuit &c = circuits()[static_cast<std::size_t>(state.range(0))];
  State::Settings settings;
  settings.block_qubits = static_cast<std::size_t>(state.range(1));
  if (state.range(2) == 0) {
    settings.kernels = simd::Kernels::Avx2;
    settings.by_shape = false;
  }
  auto created = State::create(c.n);
  if (!created) {
    state.SkipWithError(created.error().message.c_str());
    return;
  }
  State &s = *created;
  s.configure(settings);
  for (auto _ : state) {
    for (const Step &step : c.steps)
      s.gate(step.gate, std::span<const double>(&step.angle, 1));
    s.flush();
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_amp_gate"] = benchmark::Counter(
      static_cast<double>(std::size_t{1} << c.n) * static_cast<double>(c.steps.size()) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetLabel(c.name);
}

void register_all() {
  for (int n : {11, 15, 20, 24, 26}) {
    benchmark::RegisterBenchmark("floor", BM_Floor)->Args({n})->Unit(benchmark::kMillisecond);
    for (int target : {0, 1, 6, -1})
      for (int control : {0, 1})
        for (int path : {2, 1, 0})
          benchmark::RegisterBenchmark(path == 2   ? "avx512"
                                       : path == 1 ? "avx2"
                                                   : "portable",
                                       BM_Gate)
              ->ArgNames({"n", "t", "ctl", "path"})
              ->Args({n, target, control, path})
              ->Unit(benchmark::kMillisecond);
  }
  const int batched = static_cast<int>(State::kBlockQubits);
  for (std::size_t c = 0; c < circuits().size(); ++c)
    for (const auto &[name, block, best] :
         {std::tuple{"circuit_batched", batched, 1}, std::tuple{"circuit_one_by_one", 0, 1},
          std::tuple{"circuit_avx2_general", batched, 0}})
      benchmark::RegisterBenchmark(name, BM_Circuit)
          ->ArgNames({"c", "block", "best"})
          ->Args({static_cast<int>(c), block, best})
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
}

const int registered = (register_all(), 0);

} // namespace
