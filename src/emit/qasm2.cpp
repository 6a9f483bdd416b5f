#include "emit/qasm2.hpp"

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "opt/synth.hpp"
#include "opt/zyz.hpp"
#include "support/text.hpp"

namespace vorn::qasm2 {

namespace {

using Tag = ir::GateKind::Tag;

// The result whose read sets the condition `cond` in `block`, when the branch may be written as
// a test of that result's bit: the value is set by the block's last assignment to it, that
// assignment reads a measurement result, and the block does not measure into that result again
// after the read (the bit would then hold the newer measurement, not the one branched on).
std::optional<ir::ResultId> condition_result(const ir::Block &block, const ir::Operand &cond) {
  const std::optional<ir::ValueId> value = cond.as_value();
  if (!value)
    return std::nullopt;
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < block.ops.size(); ++i)
    if (const auto *a = block.ops[i].as<ir::Op::Assign>(); a && a->dst == *value)
      at = i;
  if (!at)
    return std::nullopt;
  const auto *read =
      std::get_if<ir::Expr::ReadResult>(&block.ops[*at].as<ir::Op::Assign>()->expr.v);
  if (!read)
    return std::nullopt;
  for (std::size_t i = *at + 1; i < block.ops.size(); ++i)
    if (const auto *m = block.ops[i].as<ir::Op::Measure>(); m && m->result == read->result)
      return std::nullopt;
  return read->result;
}

// A block of gates only that ends in a branch to `join`.
bool gate_block_to(const ir::Block &block, ir::BlockId join) {
  const auto *br = block.term.as<ir::Term::Br>();
  if (!br || br->target != join)
    return false;
  for (const ir::Op &op : block.ops)
    if (!op.as_gate())
      return false;
  return true;
}

// The OpenQASM 2 name of a kind with `controls` controls, or nothing when qelib1.inc (with the
// legacy csx) has none.
std::optional<std::string> gate_name(Tag tag, std::size_t controls) {
  const ir::GateInfo &info = ir::gate_info(tag);
  std::string_view name = controls == 0                    ? info.qasm2
                          : controls == 1                  ? info.qasm2_controlled
                          : controls == 2 && tag == Tag::X ? std::string_view("ccx")
                                                           : std::string_view();
  if (name.empty())
    return std::nullopt;
  return std::string(name);
}

void append_qubit(std::string &out, ir::QubitId q) {
  out += "q[";
  out += std::to_string(q);
  out += ']';
}

} // namespace

Steps steps(const ir::Program &program) {
  Steps out;
  std::vector<bool> visited(program.blocks.size(), false);
  ir::BlockId current = program.entry;
  for (;;) {
    // A block id that names no block cannot be followed.
    if (current >= program.blocks.size() || visited[current])
      return out;
    visited[current] = true;
    const ir::Block &block = program.blocks[current];
    for (const ir::Op &op : block.ops)
      out.steps.push_back(Step{Step::Op{&op}});
    if (block.term.as<ir::Term::Ret>() || block.term.as<ir::Term::Unreachable>()) {
      out.complete = true;
      return out;
    }
    if (const auto *br = block.term.as<ir::Term::Br>()) {
      current = br->target;
      continue;
    }
    const auto *cond = block.term.as<ir::Term::CondBr>();
    if (!cond)
      return out; // a switch
    const std::optional<ir::ResultId> result = condition_result(block, cond->cond);
    if (!result)
      return out;
    auto qualifies = [&](ir::BlockId gates, ir::BlockId join) {
      return gates < program.blocks.size() && gate_block_to(program.blocks[gates], join);
    };
    ir::BlockId gates = 0;
    bool value = false;
    if (qualifies(cond->then, cond->else_)) {
      gates = cond->then;
      value = true;
      current = cond->else_;
    } else if (qualifies(cond->else_, cond->then)) {
      gates = cond->else_;
      value = false;
      current = cond->then;
    } else {
      return out;
    }
    for (const ir::Op &op : program.blocks[gates].ops)
      out.steps.push_back(Step{Step::Conditional{value, *result, &op}});
    visited[gates] = true;
  }
}

std::expected<std::string, std::string> gate_line(const ir::Gate &gate) {
  const std::optional<std::vector<double>> params = synth::gate_params(gate.params);
  if (!params)
    return std::unexpected(
        std::string("OpenQASM 2 cannot write a rotation whose angle is only known at run time"));
  const std::optional<std::string> name = gate_name(gate.kind.tag, gate.controls.size());
  if (!name)
    return std::unexpected("OpenQASM 2 has no gate for `" + std::string(gate.kind.name()) +
                           "` with " + std::to_string(gate.controls.size()) +
                           " control(s), compile with --gates first");
  std::vector<double> numbers = *params;
  if (gate.kind.tag == Tag::Unitary && gate.controls.empty()) {
    const codegen::ZyzAngles a = codegen::zyz_angles(gate.kind.matrix());
    numbers = {a.theta, a.phi, a.lambda};
  }
  std::string out = *name;
  if (!numbers.empty()) {
    out += '(';
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      // No OpenQASM 2 reader takes "NaN" or "inf" for a number.
      if (!std::isfinite(numbers[i]))
        return std::unexpected(std::string("OpenQASM 2 cannot write an infinite or NaN angle"));
      if (i > 0)
        out += ", ";
      text::append_double(out, numbers[i]);
    }
    out += ')';
  }
  out += ' ';
  bool first = true;
  for (const auto *list : {&gate.controls, &gate.targets})
    for (const ir::QubitId q : *list) {
      if (!first)
        out += ", ";
      first = false;
      append_qubit(out, q);
    }
  out += ';';
  return out;
}

std::expected<std::string, std::string> emit(const ir::Program &program) {
  const Steps flat = steps(program);
  const bool one_block = program.blocks.size() <= 1;
  std::string out = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\n\n";
  out += "qreg q[" + std::to_string(program.num_qubits == 0 ? 1 : program.num_qubits) + "];\n";
  if (!one_block) {
    for (std::uint32_t r = 0; r < program.num_results; ++r)
      out += "creg c" + std::to_string(r) + "[1];\n";
  } else if (program.num_results > 0) {
    out += "creg c[" + std::to_string(program.num_results) + "];\n";
  }
  out += '\n';
  for (const Step &step : flat.steps) {
    if (const auto *c = std::get_if<Step::Conditional>(&step.v)) {
      auto line = gate_line(*c->op->as_gate());
      if (!line)
        return std::unexpected(line.error());
      out += "if(c" + std::to_string(c->result) + "==" + (c->value ? "1" : "0") + ") ";
      out += *line;
      out += '\n';
      continue;
    }
    const ir::Op &op = *std::get<Step::Op>(step.v).op;
    if (const ir::Gate *g = op.as_gate()) {
      auto line = gate_line(*g);
      if (!line)
        return std::unexpected(line.error());
      out += *line;
      out += '\n';
    } else if (const auto *m = op.as<ir::Op::Measure>()) {
      out += "measure ";
      append_qubit(out, m->qubit);
      out += " -> ";
      out += one_block ? "c[" + std::to_string(m->result) + "]"
                       : "c" + std::to_string(m->result) + "[0]";
      out += ";\n";
    } else if (const auto *r = op.as<ir::Op::Reset>()) {
      out += "reset ";
      append_qubit(out, r->qubit);
      out += ";\n";
    } else if (const auto *a = op.as<ir::Op::Assign>()) {
      // A measurement read is the condition of a conditional step, already written there.
      if (!std::holds_alternative<ir::Expr::ReadResult>(a->expr.v))
        return std::unexpected(
            std::string("OpenQASM 2 has no classical variables, use --emit qasm3"));
    } else if (op.as<ir::Op::Store>()) {
      return std::unexpected(
          std::string("OpenQASM 2 has no classical variables, use --emit qasm3"));
    }
    // Output records and messages have no OpenQASM 2 form and leave no trace.
  }
  if (!flat.complete)
    return std::unexpected(std::string(
        "OpenQASM 2 can only branch on one measurement to a block of gates, use --emit qasm3"));
  return out;
}

} // namespace vorn::qasm2
