// Writing speed of the QIR text writer: a 1,000,000-gate program, and a program with 100,000
// distinct record labels (each label found through an index, not a search of all before it).
#include <string>

#include <benchmark/benchmark.h>

#include "emit/codegen.hpp"
#include "ir/ir.hpp"

namespace {

using vorn::ir::GateKind;

vorn::ir::Op gate(GateKind kind, std::initializer_list<vorn::ir::QubitId> controls,
                  std::initializer_list<vorn::ir::QubitId> targets, double angle = 0) {
  vorn::ir::Gate g;
  g.kind = kind;
  for (auto q : controls)
    g.controls.push_back(q);
  for (auto q : targets)
    g.targets.push_back(q);
  if (kind.num_params() == 1)
    g.params.push_back(vorn::ir::Operand::real(angle));
  return vorn::ir::Op{g};
}

// h, rz with a constant angle, cx and t over 64 qubits, then a measurement of each.
vorn::ir::Program gates(int count) {
  vorn::ir::Program p;
  p.name = "bench";
  p.num_qubits = 64;
  p.num_results = 64;
  p.profile = vorn::ir::Profile::Base;
  vorn::ir::Block b;
  b.label = "entry";
  b.term = vorn::ir::Term{vorn::ir::Term::Ret{}};
  b.ops.reserve(static_cast<std::size_t>(count) + 64);
  for (int i = 0; i < count; ++i) {
    const auto a = static_cast<vorn::ir::QubitId>(i % 64);
    auto c = static_cast<vorn::ir::QubitId>((i * 7 + 3) % 64);
    if (c == a)
      c = (a + 1) % 64;
    switch (i % 4) {
    case 0:
      b.ops.push_back(gate(GateKind::H, {}, {a}));
      break;
    case 1:
      b.ops.push_back(gate(GateKind::Rz, {}, {a}, 0.1 * (i % 8 + 1)));
      break;
    case 2:
      b.ops.push_back(gate(GateKind::X, {a}, {c}));
      break;
    default:
      b.ops.push_back(gate(GateKind::T, {}, {a}));
      break;
    }
  }
  for (vorn::ir::QubitId q = 0; q < 64; ++q)
    b.ops.push_back(vorn::ir::Op{vorn::ir::Op::Measure{q, q, {}}});
  p.blocks.push_back(std::move(b));
  return p;
}

// One result record per label, every label distinct.
vorn::ir::Program labels(int count) {
  vorn::ir::Program p;
  p.name = "bench";
  p.num_qubits = 1;
  p.num_results = 1;
  p.profile = vorn::ir::Profile::Adaptive;
  vorn::ir::Block b;
  b.label = "entry";
  b.term = vorn::ir::Term{vorn::ir::Term::Ret{}};
  for (int i = 0; i < count; ++i) {
    vorn::ir::Op::Record r{vorn::ir::OutputKind::Result, 0u, {}, {}, {}, {}};
    r.label = "result_" + std::to_string(i);
    b.ops.push_back(vorn::ir::Op{std::move(r)});
  }
  p.blocks.push_back(std::move(b));
  return p;
}

void run(benchmark::State &state, const vorn::ir::Program &p) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = vorn::codegen::emit_qir(p);
    if (!text) {
      state.SkipWithError("refused");
      return;
    }
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["out_bytes"] = static_cast<double>(bytes);
}

void BM_EmitQirGates(benchmark::State &state) {
  run(state, gates(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_EmitQirGates)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_EmitQirLabels(benchmark::State &state) {
  run(state, labels(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_EmitQirLabels)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace
