// Parsing speed of a generated QIR module of about a million instructions.
#include <benchmark/benchmark.h>

#include <string>

#include "qir/parse.hpp"

namespace {

// An adaptive-profile style module: gates with constant qubit operands, measurements, reads,
// arithmetic and branches, as LLVM-based generators write them.
std::string generate_module(int instructions) {
  std::string text;
  text.reserve(static_cast<std::size_t>(instructions) * 70);
  text += "; generated\nsource_filename = \"bench\"\n\n"
          "@0 = internal constant [4 x i8] c\"0_r\\00\"\n\n"
          "define void @main() #0 {\nentry:\n";
  int n = 0, block = 0, value = 0;
  while (n < instructions) {
    for (int i = 0; i < 40 && n < instructions; ++i, ++n) {
      const std::string q = std::to_string((n * 7) % 64);
      const std::string v = std::to_string(value);
      switch (i % 8) {
      case 0:
        text += "  call void @__quantum__qis__h__body(ptr inttoptr (i64 " + q + " to ptr))\n";
        break;
      case 1:
        text += "  call void @__quantum__qis__cx__body(ptr null, ptr inttoptr (i64 " + q +
                " to ptr))\n";
        break;
      case 2:
        text += "  call void @__quantum__qis__rz__body(double 0x3FE921FB54442D18, ptr null)\n";
        break;
      case 3:
        text += "  call void @__quantum__qis__mz__body(ptr null, ptr inttoptr (i64 " + q +
                " to ptr)) #1\n";
        break;
      case 4:
        text += "  %v" + v + " = call i1 @__quantum__qis__read_result__body(ptr null)\n";
        break;
      case 5:
        text += "  %z" + v + " = zext i1 %v" + v + " to i64\n";
        break;
      case 6:
        text += "  %s" + v + " = add nuw nsw i64 %z" + v + ", 1\n";
        break;
      default:
        text += "  %c" + v + " = icmp eq i64 %s" + v + ", 2\n";
        ++value;
        break;
      }
    }
    ++block;
    const std::string b = std::to_string(block);
    text += "  br i1 %c" + std::to_string(value - 1) + ", label %b" + b + ", label %b" + b +
            "\n\nb" + b + ":\n";
  }
  text += "  call void @__quantum__rt__result_record_output(ptr null, ptr @0)\n  ret void\n}\n\n"
          "declare void @__quantum__qis__h__body(ptr)\n"
          "declare void @__quantum__qis__cx__body(ptr, ptr)\n"
          "declare void @__quantum__qis__rz__body(double, ptr)\n"
          "declare void @__quantum__qis__mz__body(ptr, ptr writeonly) #1\n"
          "declare i1 @__quantum__qis__read_result__body(ptr)\n"
          "declare void @__quantum__rt__result_record_output(ptr, ptr)\n\n"
          "attributes #0 = { \"entry_point\" \"qir_profiles\"=\"adaptive_profile\" }\n"
          "attributes #1 = { \"irreversible\" }\n";
  return text;
}

void BM_ParseModule(benchmark::State &state) {
  const std::string text = generate_module(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    vorn::parse::ParseResult result = vorn::parse::parse_module(text);
    if (!result.diagnostics.empty())
      state.SkipWithError("the generated module has errors");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ParseModule)->Arg(1'000'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_Tokenize(benchmark::State &state) {
  const std::string text = generate_module(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    vorn::lex::Lexed lexed = vorn::lex::tokenize(text);
    benchmark::DoNotOptimize(lexed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Tokenize)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

} // namespace
