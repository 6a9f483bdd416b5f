// The whole compile pipeline on a random 1,000-gate, 10-qubit OpenQASM 2 program at levels 0 to
// 3, without and with a 4x4 grid, on the worker thread and on the calling thread: the worker's
// cost is the difference between the two.
#include <cstdint>
#include <random>
#include <string>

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

const std::string &source() {
  static const std::string text = generate(1000, 10);
  return text;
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
  std::uint64_t gates = 0;
  for (auto _ : state) {
    vorn::driver::Compilation c = Worker ? vorn::driver::compile_for(source(), level, false, t)
                                         : vorn::driver::compile_now(source(), level, false, t);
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
      b->Args({level, grid});
  // Wall time, and the CPU time of the whole process so that the worker's share counts too.
  b->ArgNames({"level", "grid"})
      ->UseRealTime()
      ->MeasureProcessCPUTime()
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Compile<true>)->Name("BM_CompileFor")->Apply(levels);
BENCHMARK(BM_Compile<false>)->Name("BM_CompileNow")->Apply(levels);

} // namespace
