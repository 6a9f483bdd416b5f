// Small builders for hand-made IR programs in the checker tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ir/diag.hpp"
#include "ir/ir.hpp"

namespace vorn::testing {

using diag::Span;
using ir::BlockId;
using ir::Operand;
using ir::QubitId;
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

inline ir::Op gate(ir::GateKind kind, std::vector<QubitId> controls, std::vector<QubitId> targets,
                   std::vector<Operand> params = {}, Span span = {}) {
  return ir::Op{ir::Gate{kind, std::move(controls), std::move(targets), std::move(params), span}};
}
inline ir::Op measure(QubitId q, ir::ResultId r, Span span = {}) {
  return ir::Op{ir::Op::Measure{q, r, span}};
}
inline ir::Op reset(QubitId q, Span span = {}) { return ir::Op{ir::Op::Reset{q, span}}; }
inline ir::Op assign(ValueId dst, ir::Expr expr, Span span = {}) {
  return ir::Op{ir::Op::Assign{dst, ir::Scalar::integer(64), std::move(expr), span}};
}
inline ir::Op record_result(ir::ResultId r, Span span = {}) {
  return ir::Op{
      ir::Op::Record{ir::OutputKind::Result, r, std::nullopt, std::nullopt, std::nullopt, span}};
}
inline ir::Op record_value(Operand value, Span span = {}) {
  return ir::Op{
      ir::Op::Record{ir::OutputKind::Int, std::nullopt, value, std::nullopt, std::nullopt, span}};
}
inline ir::Op store(ir::SlotId slot, Operand value, Span span = {}) {
  return ir::Op{ir::Op::Store{slot, value, span}};
}
inline ir::Op message(std::string text, Span span = {}) {
  return ir::Op{ir::Op::Message{std::move(text), span}};
}

inline ir::Expr constant(std::int64_t c) { return ir::Expr{ir::Const{c}}; }
inline ir::Expr read(ir::ResultId r) { return ir::Expr{ir::Expr::ReadResult{r}}; }
inline ir::Expr load(ir::SlotId s) { return ir::Expr{ir::Expr::Load{s}}; }
inline ir::Expr add(Operand a, Operand b) {
  return ir::Expr{ir::Expr::Binary{ast::BinOp::Add, a, b}};
}
inline ir::Expr phi(std::vector<std::pair<BlockId, Operand>> entries) {
  return ir::Expr{ir::Expr::Phi{std::move(entries)}};
}

inline Operand val(ValueId v) { return Operand::value(v); }
inline Operand num(std::int64_t i) { return Operand::integer(i); }

inline ir::Term ret() { return ir::Term{ir::Term::Ret{}}; }
inline ir::Term ret(Operand v) { return ir::Term{ir::Term::Ret{v}}; }
inline ir::Term br(BlockId t) { return ir::Term{ir::Term::Br{t}}; }
inline ir::Term cond_br(Operand c, BlockId then, BlockId else_) {
  return ir::Term{ir::Term::CondBr{c, then, else_}};
}
inline ir::Term switch_(Operand v, std::vector<std::pair<std::int64_t, BlockId>> cases,
                        BlockId default_) {
  return ir::Term{ir::Term::Switch{v, std::move(cases), default_}};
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

// A program whose block ids are their positions and whose entry is block 0.
inline ir::Program program(ir::Profile profile, std::uint32_t qubits, std::uint32_t results,
                           std::vector<ir::Block> blocks) {
  ir::Program p;
  p.name = "main";
  p.profile = profile;
  p.num_qubits = qubits;
  p.num_results = results;
  p.blocks = std::move(blocks);
  for (std::size_t i = 0; i < p.blocks.size(); ++i)
    p.blocks[i].id = static_cast<BlockId>(i);
  return p;
}

} // namespace vorn::testing
