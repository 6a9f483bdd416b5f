// Translation speed of the OpenQASM front end on a generated 1,000,000-gate program.
#include <string>

#include <benchmark/benchmark.h>

#include "qasm/qasm.hpp"

namespace {

// A mix of the common forms: plain one-qubit gates, a rotation with an angle expression, a
// two-qubit gate and a prelude gate, over a 64-qubit register.
std::string generate(int gates) {
  std::string s = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[64];\ncreg c[64];\n";
  s.reserve(static_cast<std::size_t>(gates) * 20);
  for (int i = 0; i < gates; ++i) {
    const int a = i % 64, b = (i * 7 + 3) % 64 == a ? (a + 1) % 64 : (i * 7 + 3) % 64;
    switch (i % 4) {
    case 0:
      s += "h q[" + std::to_string(a) + "];\n";
      break;
    case 1:
      s += "rz(pi/" + std::to_string(i % 8 + 1) + ") q[" + std::to_string(a) + "];\n";
      break;
    case 2:
      s += "cx q[" + std::to_string(a) + "],q[" + std::to_string(b) + "];\n";
      break;
    default:
      s += "u3(0.1,0.2,-0.3) q[" + std::to_string(a) + "];\n";
      break;
    }
  }
  s += "measure q -> c;\n";
  return s;
}

void BM_Lower(benchmark::State &state) {
  const int gates = static_cast<int>(state.range(0));
  const std::string src = generate(gates);
  std::size_t ops = 0;
  for (auto _ : state) {
    auto [program, diags] = vorn::qasm::lower(src);
    if (!diags.empty())
      state.SkipWithError("translation failed");
    ops = program.blocks[0].ops.size();
    benchmark::DoNotOptimize(program);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * gates);
  state.counters["ops"] = static_cast<double>(ops);
  state.counters["ops/s"] =
      benchmark::Counter(static_cast<double>(ops), benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_Lower)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_Lex(benchmark::State &state) {
  const std::string src = generate(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto tokens = vorn::qasm::lex(src);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_Lex)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Unrolling loops near the bound of their work: a million rotations by a sum of 60 terms
// (129 million tokens), and 5,000,000 passes over 10 barriers (160 million).
void BM_Unroll(benchmark::State &state) {
  std::string src = "OPENQASM 3;\nqubit[2] q;\n";
  if (state.range(0) == 0) {
    src += "for int i in [0:999999] { rz(0.001";
    for (int i = 1; i < 60; ++i)
      src += " + 0.001";
    src += ") q[0]; }\n";
  } else {
    src += "for int i in [0:4999999] {";
    for (int i = 0; i < 10; ++i)
      src += " barrier q;";
    src += " }\n";
  }
  for (auto _ : state) {
    auto [program, diags] = vorn::qasm::lower(src);
    if (!diags.empty())
      state.SkipWithError("translation failed");
    benchmark::DoNotOptimize(program);
  }
  state.SetLabel(state.range(0) == 0 ? "rz of 60 terms x 1e6" : "10 barriers x 5e6");
}
BENCHMARK(BM_Unroll)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A gate of n parameters and n qubits called on n qubits: the call's operands are compared for a
// repeated qubit, and bound to the definition's names.
void BM_WideCall(benchmark::State &state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::string params, qubits, args, operands;
  for (std::size_t i = 0; i < n; ++i) {
    const char *sep = i ? ", " : "";
    params += sep + ("p" + std::to_string(i));
    qubits += sep + ("a" + std::to_string(i));
    args += sep + std::to_string(i % 7) + ".5";
    operands += sep + ("q[" + std::to_string(i) + "]");
  }
  const std::string last = std::to_string(n - 1);
  const std::string src = "OPENQASM 3;\nqubit[" + std::to_string(n) + "] q;\ngate g(" + params +
                          ") " + qubits + " { rz(p0 + p" + last + ") a0; cx a0, a" + last +
                          "; }\ng(" + args + ") " + operands + ";\n";
  for (auto _ : state) {
    auto [program, diags] = vorn::qasm::lower(src);
    if (!diags.empty() || program.blocks[0].ops.size() != 2)
      state.SkipWithError("translation failed");
    benchmark::DoNotOptimize(program);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_WideCall)->Arg(100000)->Arg(200000)->Arg(400000)->Unit(benchmark::kMillisecond);

// Nests whose operations pass the limit, refused once the first pass of the innermost loop shows
// what each pass makes, before they expand.
void BM_NestRefused(benchmark::State &state) {
  const char *nests[] = {
      "for int i in [0:1048576] { for int j in [0:1048576] { x q[0]; } }",
      "for int i in [0:100] { for int j in [0:1048576] { for int k in [0:1048576] { x q[0]; "
      "h q[1]; } } }",
      "for int i in [0:1000000] { for int j in [0:6] { cx q[0], q[1]; } }"};
  const std::string src = std::string("OPENQASM 3;\nqubit[2] q;\n") + nests[state.range(0)] + "\n";
  for (auto _ : state) {
    auto [program, diags] = vorn::qasm::lower(src);
    if (diags.size() != 1 ||
        diags[0].message != "the program expands to more than 5000000 operations")
      state.SkipWithError("not refused for its operations");
    benchmark::DoNotOptimize(program);
  }
  state.SetLabel(nests[state.range(0)]);
}
BENCHMARK(BM_NestRefused)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

} // namespace
