// The whole compile pipeline at levels 0 to 3 on the worker thread and on the calling thread (the
// worker's cost is the difference between the two): a random 1,000-gate, 10-qubit OpenQASM 2
// program without and with a 4x4 grid, and a quantum-volume circuit of 32 qubits and 32 layers,
// each layer a random pairing of the qubits with a random two-qubit block on every pair.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "device/route.hpp"
#include "driver/driver.hpp"

namespace {

std::string generate(unsigned gates, unsigned qubits) {
  static const char *one[] = {"h", "x", "s", "t", "tdg", "sx"};
  static const char *two[] = {"cx", "cz", "swap"};
  std::mt19937_64 rng(1000);
  std::uniform_int_distribution<unsigned> pick(0, 99);
  std::uniform_int_distribution<unsigned> qubit(0, qubits - 1);
  std::uniform_real_distribution<double> angle(-3.14, 3.14);
  std::string s = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[" + std::to_string(qubits) +
                  "];\ncreg c[" + std::to_string(qubits) + "];\n";
  for (unsigned i = 0; i < gates; ++i) {
    const unsigned kind = pick(rng), a = qubit(rng);
    if (kind < 35) {
      unsigned b = qubit(rng);
      while (b == a)
        b = qubit(rng);
      s += std::string(two[kind % 3]) + " q[" + std::to_string(a) + "],q[" + std::to_string(b) +
           "];\n";
    } else if (kind < 60) {
      s += "rz(" + std::to_string(angle(rng)) + ") q[" + std::to_string(a) + "];\n";
    } else {
      s += std::string(one[kind % 6]) + " q[" + std::to_string(a) + "];\n";
    }
  }
  s += "measure q -> c;\n";
  return s;
}

// A generic two-qubit block: three CX between layers of random u3 gates on both qubits.
std::string volume(unsigned qubits, unsigned layers) {
  std::mt19937_64 rng(32);
  std::uniform_real_distribution<double> angle(-3.14, 3.14);
  std::string s = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[" + std::to_string(qubits) +
                  "];\ncreg c[" + std::to_string(qubits) + "];\n";
  auto u3 = [&](unsigned q) {
    s += "u3(" + std::to_string(angle(rng));
    s += "," + std::to_string(angle(rng));
    s += "," + std::to_string(angle(rng)) + ") q[" + std::to_string(q) + "];\n";
  };
  auto cx = [&](unsigned a, unsigned b) {
    s += "cx q[" + std::to_string(a) + "],q[" + std::to_string(b) + "];\n";
  };
  std::vector<unsigned> order(qubits);
  for (unsigned layer = 0; layer < layers; ++layer) {
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), rng);
    for (unsigned k = 0; k + 1 < qubits; k += 2) {
      const unsigned a = order[k], b = order[k + 1];
      for (unsigned step = 0; step < 3; ++step) {
        u3(a);
        u3(b);
        step == 1 ? cx(b, a) : cx(a, b);
      }
      u3(a);
      u3(b);
    }
  }
  s += "measure q -> c;\n";
  return s;
}

// Program 0 is the random program, 1 the quantum-volume circuit.
const std::string &source(std::int64_t program) {
  static const std::string random = generate(1000, 10);
  static const std::string qv = volume(32, 32);
  return program == 0 ? random : qv;
}

vorn::driver::Target target(bool grid) {
  vorn::driver::Target t;
  if (grid)
    t.coupling = vorn::route::Coupling::parse("grid:4x4");
  return t;
}

template <bool Worker> void BM_Compile(benchmark::State &state) {
  const auto level = static_cast<std::uint8_t>(state.range(0));
  const vorn::driver::Target t = target(state.range(1) != 0);
  const std::string &text = source(state.range(2));
  std::uint64_t gates = 0;
  for (auto _ : state) {
    vorn::driver::Compilation c = Worker ? vorn::driver::compile_for(text, level, false, t).value()
                                         : vorn::driver::compile_now(text, level, false, t);
    if (!c.diagnostics.empty())
      state.SkipWithError("the program did not compile cleanly");
    gates = c.program.gates().size();
    benchmark::DoNotOptimize(c);
  }
  state.counters["gates"] = static_cast<double>(gates);
}

void levels(benchmark::internal::Benchmark *b) {
  for (int grid : {0, 1})
    for (int level = 0; level <= 3; ++level)
      b->Args({level, grid, 0});
  // 32 qubits do not fit the grid.
  for (int level = 0; level <= 3; ++level)
    b->Args({level, 0, 1});
  // Wall time, and the CPU time of the whole process so that the worker's share counts too.
  b->ArgNames({"level", "grid", "program"})
      ->UseRealTime()
      ->MeasureProcessCPUTime()
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Compile<true>)->Name("BM_CompileFor")->Apply(levels);
BENCHMARK(BM_Compile<false>)->Name("BM_CompileNow")->Apply(levels);

} // namespace
