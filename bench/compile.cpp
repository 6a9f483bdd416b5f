// The whole compile pipeline at levels 0 to 3 on the worker thread and on the calling thread (the
// worker's cost is the difference between the two): a random 1,000-gate, 10-qubit OpenQASM 2
// program without and with a 4x4 grid, and a quantum-volume circuit of 32 qubits and 32 layers,
// each layer a random pairing of the qubits with a random two-qubit block on every pair. And a
// QIR ladder of measured branches whose false edges all go to one exit block, beside its twin
// with an exit block per rung: the one block with a predecessor per rung costs what the rungs do.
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

// A ladder of `rungs` measured branches on qubits 0-2 and results 0-1: each rung applies h,
// measures, reads the result and goes on to the next rung when it reads 1. Its false edge goes to
// the one `done` block, or with `exits` to an exit block of its own.
std::string ladder(unsigned rungs, bool exits) {
  auto pointer = [](unsigned id) {
    return id == 0 ? std::string("ptr null")
                   : "ptr inttoptr (i64 " + std::to_string(id) + " to ptr)";
  };
  std::string s = "define void @main() #0 {\nentry:\n  br label %r0\n";
  for (unsigned i = 0; i < rungs; ++i) {
    const std::string n = std::to_string(i), q = pointer(i % 3), r = pointer(i % 2);
    const std::string next = i + 1 < rungs ? "r" + std::to_string(i + 1) : "done";
    s += "r" + n + ":\n  call void @__quantum__qis__h__body(" + q + ")\n";
    s += "  call void @__quantum__qis__mz__body(" + q + ", " + r + ")\n";
    s += "  %c" + n + " = call i1 @__quantum__qis__read_result__body(" + r + ")\n";
    s += "  br i1 %c" + n + ", label %" + next + ", label %" + (exits ? "e" + n : "done") + "\n";
    if (exits)
      s += "e" + n + ":\n  ret void\n";
  }
  s += "done:\n  ret void\n}\n"
       "declare void @__quantum__qis__h__body(ptr)\n"
       "declare void @__quantum__qis__mz__body(ptr, ptr)\n"
       "declare i1 @__quantum__qis__read_result__body(ptr)\n"
       "attributes #0 = { \"entry_point\" \"qir_profiles\"=\"adaptive_profile\" "
       "\"required_num_qubits\"=\"3\" \"required_num_results\"=\"2\" }\n";
  return s;
}

// The whole compile at level 1 on the calling thread.
void BM_Ladder(benchmark::State &state) {
  const std::string text = ladder(static_cast<unsigned>(state.range(0)), state.range(1) != 0);
  std::uint64_t blocks = 0;
  for (auto _ : state) {
    vorn::driver::Compilation c = vorn::driver::compile_now(text, 1, false, target(false));
    if (!c.diagnostics.empty())
      state.SkipWithError("the ladder did not compile cleanly");
    blocks = c.program.blocks.size();
    benchmark::DoNotOptimize(c);
  }
  state.counters["blocks"] = static_cast<double>(blocks);
}

BENCHMARK(BM_Ladder)
    ->ArgNames({"rungs", "exits"})
    ->ArgsProduct({{10'000, 20'000, 40'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

} // namespace
