// Writing speed of the OpenQASM 3 writer on long chains of sequential `if` statements, as the
// OpenQASM front end builds them: every branch needs its join, so the control-flow analysis is
// what grows with the program. The peak resident size of the process is reported beside it, and
// the peak before the first text was written.
#include <string>

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "emit/codegen.hpp"
#include "qasm/qasm.hpp"

namespace {

std::string sequential_ifs(int count) {
  std::string src = "OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit[2] q;\nbit[1] c;\n";
  for (int i = 0; i < count; ++i)
    src += "h q[0];\nc[0] = measure q[0];\nif (c[0]) { x q[1]; } else { z q[1]; }\n";
  return src;
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
}

void BM_SequentialIfs(benchmark::State &state) {
  auto [program, diags] = vorn::qasm::lower(sequential_ifs(static_cast<int>(state.range(0))));
  if (!diags.empty()) {
    state.SkipWithError("the front end rejected the benchmark program");
    return;
  }
  const double before = peak_rss_mib(); // the program and the front end's own peak
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = vorn::codegen::emit_qasm3(program);
    if (!text) {
      state.SkipWithError(text.error().c_str());
      return;
    }
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["blocks"] = static_cast<double>(program.blocks.size());
  state.counters["text_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["peak_before_MiB"] = before;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_SequentialIfs)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
