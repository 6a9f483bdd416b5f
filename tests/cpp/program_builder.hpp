// The one way tests build IR by hand. Every gate is made here, controls before targets before
// parameters, so that no test file can take them in another order; a change of how the IR stores
// a gate is adapted in this header alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ir/diag.hpp"
#include "ir/ir.hpp"
#include "simulator/matrix.hpp"

namespace vorn::build {

using diag::Span;
using ir::BlockId;
using ir::Operand;
using ir::QubitId;
using ir::ResultId;
using ir::ValueId;

// Source text assembled line by line; each added line gives the span of its non-blank part.
class SourceText {
public:
  Span line(std::string_view text) {
    const auto lead = text.find_first_not_of(' ');
    const auto start = static_cast<std::uint32_t>(text_.size() + (lead == text.npos ? 0 : lead));
    text_ += text;
    const auto end = static_cast<std::uint32_t>(text_.size());
    text_ += '\n';
    return {start, end};
  }
  diag::SourceFile file() const { return diag::SourceFile("prog.ll", text_); }

private:
  std::string text_;
};

// ---- operands ----

inline Operand val(ValueId v) { return Operand::value(v); }
inline Operand num(std::int64_t i) { return Operand::integer(i); }
inline Operand real(double d) { return Operand::real(d); }
inline Operand boolean(bool b) { return Operand::boolean(b); }

// ---- gates ----

inline ir::Gate gate_of(ir::GateKind kind, std::vector<QubitId> controls,
                        std::vector<QubitId> targets, std::vector<Operand> params = {},
                        Span span = {}) {
  ir::Gate g;
  g.kind = kind;
  g.controls = std::move(controls);
  g.targets = std::move(targets);
  g.params = std::move(params);
  g.span = span;
  return g;
}
inline ir::Op gate(ir::GateKind kind, std::vector<QubitId> controls, std::vector<QubitId> targets,
                   std::vector<Operand> params = {}, Span span = {}) {
  return ir::Op{gate_of(kind, std::move(controls), std::move(targets), std::move(params), span)};
}

// ---- other ops ----

inline ir::Op measure(QubitId q, ResultId r, Span span = {}) {
  return ir::Op{ir::Op::Measure{q, r, span}};
}
inline ir::Op reset(QubitId q, Span span = {}) { return ir::Op{ir::Op::Reset{q, span}}; }
inline ir::Op assign(ValueId dst, ir::Scalar ty, ir::Expr expr, Span span = {}) {
  return ir::Op{ir::Op::Assign{dst, ty, std::move(expr), span}};
}
// An assignment of a 64-bit integer.
inline ir::Op assign(ValueId dst, ir::Expr expr, Span span = {}) {
  return assign(dst, ir::Scalar::integer(64), std::move(expr), span);
}

// The optional fields of an output record, named at the call: record(Tuple, {.count = 2}).
struct RecordFields {
  std::optional<ResultId> result = {};
  std::optional<Operand> value = {};
  std::optional<std::int64_t> count = {};
  std::optional<std::string> label = {};
};
inline ir::Op record(ir::OutputKind kind, RecordFields f = {}, Span span = {}) {
  return ir::Op{
      ir::Op::Record{kind, f.result, std::move(f.value), f.count, std::move(f.label), span}};
}
inline ir::Op record_result(ResultId r, Span span = {}) {
  return record(ir::OutputKind::Result, {.result = r}, span);
}
inline ir::Op record_value(Operand value, Span span = {}) {
  return record(ir::OutputKind::Int, {.value = std::move(value)}, span);
}
inline ir::Op store(ir::SlotId slot, Operand value, Span span = {}) {
  return ir::Op{ir::Op::Store{slot, std::move(value), span}};
}
inline ir::Op message(std::string text, Span span = {}) {
  return ir::Op{ir::Op::Message{std::move(text), span}};
}

// ---- expressions ----

inline ir::Expr constant(ir::Const c) { return ir::Expr{c}; }
inline ir::Expr read(ResultId r) { return ir::Expr{ir::Expr::ReadResult{r}}; }
inline ir::Expr load(ir::SlotId s) { return ir::Expr{ir::Expr::Load{s}}; }
inline ir::Expr binary(ast::BinOp op, Operand a, Operand b) {
  return ir::Expr{ir::Expr::Binary{op, std::move(a), std::move(b)}};
}
inline ir::Expr add(Operand a, Operand b) {
  return binary(ast::BinOp::Add, std::move(a), std::move(b));
}
inline ir::Expr icmp(ast::IntPredicate pred, Operand a, Operand b, ir::Scalar ty) {
  return ir::Expr{ir::Expr::ICmp{pred, std::move(a), std::move(b), ty}};
}
inline ir::Expr phi(std::vector<std::pair<BlockId, Operand>> entries) {
  return ir::Expr{ir::Expr::Phi{std::move(entries)}};
}

// ---- terminators, blocks and programs ----

inline ir::Term ret() { return ir::Term{ir::Term::Ret{}}; }
inline ir::Term ret(Operand v) { return ir::Term{ir::Term::Ret{std::move(v)}}; }
inline ir::Term br(BlockId t) { return ir::Term{ir::Term::Br{t}}; }
inline ir::Term cond_br(Operand c, BlockId then, BlockId else_) {
  return ir::Term{ir::Term::CondBr{std::move(c), then, else_}};
}
inline ir::Term switch_(Operand v, std::vector<std::pair<std::int64_t, BlockId>> cases,
                        BlockId default_) {
  return ir::Term{ir::Term::Switch{std::move(v), std::move(cases), default_}};
}
inline ir::Term unreachable() { return ir::Term{ir::Term::Unreachable{}}; }

inline ir::Block block(std::string label, std::vector<ir::Op> ops, ir::Term term, Span span = {}) {
  ir::Block b;
  b.label = std::move(label);
  b.ops = std::move(ops);
  b.term = std::move(term);
  b.span = span;
  return b;
}
// A block whose label does not matter to the test.
inline ir::Block block(std::vector<ir::Op> ops, ir::Term term) {
  return block("", std::move(ops), std::move(term));
}

// The register sizes of a program, named at the call: program(profile, {.qubits = 2}, ...).
struct Sizes {
  std::uint32_t qubits = 0;
  std::uint32_t results = 0;
  std::uint32_t slots = 0;
  std::uint32_t values = 0;
};

// A program "main" whose block ids are their positions and whose entry is block 0.
inline ir::Program program(ir::Profile profile, Sizes sizes, std::vector<ir::Block> blocks) {
  ir::Program p;
  p.name = "main";
  p.profile = profile;
  p.num_qubits = sizes.qubits;
  p.num_results = sizes.results;
  p.num_slots = sizes.slots;
  p.num_values = sizes.values;
  p.blocks = std::move(blocks);
  for (std::size_t i = 0; i < p.blocks.size(); ++i)
    p.blocks[i].id = static_cast<BlockId>(i);
  return p;
}

} // namespace vorn::build
