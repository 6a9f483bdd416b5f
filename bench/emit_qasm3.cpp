// Writing speed of the OpenQASM 3 writer: long chains of sequential `if` statements, as the
// OpenQASM front end builds them, where every branch needs its join, so the control-flow analysis
// is what grows with the program; a QIR program of branches nested hundreds deep, each on a fresh
// measurement, whose text grows with the square of the depth (every line is indented once per
// level around it); and 100,000 nested branches whose arms are all empty, which leave no text.
// The peak resident size of the process is reported beside the first, and the peak before the
// first text was written.
#include <string>

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "driver/driver.hpp"
#include "emit/codegen.hpp"
#include "qasm/qasm.hpp"

namespace {

std::string sequential_ifs(int count) {
  std::string src = "OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit[2] q;\nbit[1] c;\n";
  for (int i = 0; i < count; ++i)
    src += "h q[0];\nc[0] = measure q[0];\nif (c[0]) { x q[1]; } else { z q[1]; }\n";
  return src;
}

// An adaptive-profile entry point: level i measures qubit 0 into result i, reads the result and
// goes one level deeper when it is 1; the innermost level applies y to qubit 1, and every level
// joins again on the way out.
std::string nested_branches(int levels) {
  auto n = [](int i) { return std::to_string(i); };
  std::string src = "define void @main() #0 {\nentry:\n  br label %l0\n";
  for (int i = 0; i < levels; ++i) {
    const std::string result = "ptr inttoptr (i64 " + n(i) + " to ptr)";
    src += "l" + n(i) + ":\n  call void @__quantum__qis__mz__body(ptr null, " + result + ")\n";
    src += "  %m" + n(i) + " = call i1 @__quantum__qis__read_result__body(" + result + ")\n";
    src += "  br i1 %m" + n(i) + ", label %" + (i + 1 < levels ? "l" + n(i + 1) : "leaf") +
           ", label %j" + n(i) + "\n";
  }
  src += "leaf:\n  call void @__quantum__qis__y__body(ptr inttoptr (i64 1 to ptr))\n";
  src += "  br label %j" + n(levels - 1) + "\n";
  for (int i = levels - 1; i >= 0; --i)
    src += "j" + n(i) + ":\n  " + (i > 0 ? "br label %j" + n(i - 1) : "ret void") + "\n";
  src += "}\n";
  src += "declare void @__quantum__qis__y__body(ptr)\n";
  src += "declare void @__quantum__qis__mz__body(ptr, ptr)\n";
  src += "declare i1 @__quantum__qis__read_result__body(ptr)\n";
  src += "attributes #0 = { \"entry_point\" \"qir_profiles\"=\"adaptive_profile\" "
         "\"required_num_qubits\"=\"2\" \"required_num_results\"=\"" +
         n(levels) + "\" }\n";
  return src;
}

// Branches nested `levels` deep on one measurement, with nothing in any arm: no if statement is
// written at all, whatever the depth.
std::string empty_branches(int levels) {
  auto n = [](int i) { return std::to_string(i); };
  std::string src = "define void @main() #0 {\nentry:\n"
                    "  call void @__quantum__qis__mz__body(ptr null, ptr null)\n"
                    "  %m = call i1 @__quantum__qis__read_result__body(ptr null)\n"
                    "  br label %l0\n";
  for (int i = 0; i < levels; ++i)
    src += "l" + n(i) + ":\n  br i1 %m, label %" + (i + 1 < levels ? "l" + n(i + 1) : "j" + n(i)) +
           ", label %j" + n(i) + "\n";
  for (int i = levels - 1; i >= 0; --i)
    src += "j" + n(i) + ":\n  " + (i > 0 ? "br label %j" + n(i - 1) : "ret void") + "\n";
  src += "}\n";
  src += "declare void @__quantum__qis__mz__body(ptr, ptr)\n";
  src += "declare i1 @__quantum__qis__read_result__body(ptr)\n";
  src += "attributes #0 = { \"entry_point\" \"qir_profiles\"=\"adaptive_profile\" "
         "\"required_num_qubits\"=\"1\" \"required_num_results\"=\"1\" }\n";
  return src;
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
}

// Writes `program` as often as the state asks; false after a refusal, reported to the state.
bool write(benchmark::State &state, const vorn::ir::Program &program, std::size_t &bytes) {
  for (auto _ : state) {
    auto text = vorn::codegen::emit_qasm3(program);
    if (!text) {
      state.SkipWithError(text.error().c_str());
      return false;
    }
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  return true;
}

void BM_SequentialIfs(benchmark::State &state) {
  auto [program, diags] = vorn::qasm::lower(sequential_ifs(static_cast<int>(state.range(0))));
  if (!diags.empty()) {
    state.SkipWithError("the front end rejected the benchmark program");
    return;
  }
  const double before = peak_rss_mib(); // the program and the front end's own peak
  std::size_t bytes = 0;
  if (!write(state, program, bytes))
    return;
  state.counters["blocks"] = static_cast<double>(program.blocks.size());
  state.counters["text_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["peak_before_MiB"] = before;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_SequentialIfs)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The program as `compile` gives it to the writer: the default level, no target.
template <std::string (*Source)(int)> void BM_Nested(benchmark::State &state) {
  const std::string source = Source(static_cast<int>(state.range(0)));
  const auto compiled = vorn::driver::compile_now(source, 1, false, {});
  if (!compiled.diagnostics.empty()) {
    state.SkipWithError("the benchmark program did not compile cleanly");
    return;
  }
  std::size_t bytes = 0;
  if (!write(state, compiled.program, bytes))
    return;
  state.counters["source_KiB"] = static_cast<double>(source.size()) / 1024.0;
  state.counters["text_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_Nested<nested_branches>)
    ->Name("BM_NestedBranches")
    ->Arg(800)
    ->Arg(1200)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nested<empty_branches>)
    ->Name("BM_NestedEmptyBranches")
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
