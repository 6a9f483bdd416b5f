// The JSON summary: direct formatting with a fixed layout, not a general serialiser.
#include <cmath>
#include <string>
#include <utility>
#include <variant>

#include "emit/codegen.hpp"
#include "support/interrupt.hpp"
#include "support/pieces.hpp"
#include "support/text.hpp"

namespace vorn::codegen {

namespace {

template <class... F> struct Overloaded : F... { using F::operator()...; };

// How many ops the summary passes between looks at the stop request. A summary asked to stop
// ends where it is, for a caller that drops it.
constexpr std::size_t kPollOps = std::size_t{1} << 14;

// A block's label as stored; a terminator may name a block that does not exist in a malformed
// program, which the summary shows rather than reading past the list.
std::string label_of(const ir::Program &p, ir::BlockId b) {
  if (b < p.blocks.size())
    return p.blocks[b].label;
  return "<missing block " + std::to_string(b) + ">";
}

std::string terminator_text(const ir::Program &p, const ir::Term &t) {
  return std::visit(
      Overloaded{
          [](const ir::Term::Ret &) -> std::string { return "ret"; },
          [&](const ir::Term::Br &b) { return "br " + label_of(p, b.target); },
          [&](const ir::Term::CondBr &b) {
            return "condbr " + label_of(p, b.then) + " " + label_of(p, b.else_);
          },
          [&](const ir::Term::Switch &s) { return "switch " + label_of(p, s.default_); },
          [](const ir::Term::Unreachable &) -> std::string { return "unreachable"; },
      },
      t.v);
}

void append_qubits(std::string &out, const ir::GateQubits &qubits) {
  for (std::size_t i = 0; i < qubits.size(); ++i) {
    if (i > 0)
      out += ", ";
    out += std::to_string(qubits[i]);
  }
}

// A parameter as a JSON number; what has no finite value (a run-time value, an infinity, a NaN)
// is null, since JSON has no literal for the last two.
void append_param(std::string &out, const ir::Operand &o) {
  const auto c = o.as_const();
  if (!c) {
    out += "null";
    return;
  }
  const double x = std::visit(Overloaded{
                                  [](bool b) { return b ? 1.0 : 0.0; },
                                  [](std::int64_t i) { return static_cast<double>(i); },
                                  [](double d) { return d; },
                              },
                              *c);
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  text::append_double(out, x);
}

std::string lower_case(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

} // namespace

std::string json_string(std::string_view text) {
  // Labels may hold any byte (quoted LLVM names); JSON text must be UTF-8, so a byte that does not
  // start a valid sequence becomes U+FFFD.
  std::string out;
  out.reserve(text.size() + 2);
  text::append_json_string(out, text, /*short_escapes=*/false);
  return out;
}

std::optional<std::string> json_op(const ir::Op &op) {
  constexpr std::string_view indent = "        ";
  return std::visit(Overloaded{
                        [&](const ir::Gate &g) -> std::optional<std::string> {
                          std::string out(indent);
                          out += "{ \"op\": \"gate\", \"name\": \"";
                          out += g.kind.name();
                          out += "\", \"controls\": [";
                          append_qubits(out, g.controls);
                          out += "], \"targets\": [";
                          append_qubits(out, g.targets);
                          out += "], \"params\": [";
                          for (std::size_t i = 0; i < g.params.size(); ++i) {
                            if (i > 0)
                              out += ", ";
                            append_param(out, g.params[i]);
                          }
                          out += "] }";
                          return out;
                        },
                        [&](const ir::Op::Measure &m) -> std::optional<std::string> {
                          return std::string(indent) +
                                 "{ \"op\": \"measure\", \"qubit\": " + std::to_string(m.qubit) +
                                 ", \"result\": " + std::to_string(m.result) + " }";
                        },
                        [&](const ir::Op::Reset &r) -> std::optional<std::string> {
                          return std::string(indent) +
                                 "{ \"op\": \"reset\", \"qubit\": " + std::to_string(r.qubit) +
                                 " }";
                        },
                        [&](const ir::Op::Record &r) -> std::optional<std::string> {
                          return std::string(indent) + "{ \"op\": \"record\", \"kind\": \"" +
                                 lower_case(ir::output_kind_name(r.kind)) + "\", \"result\": " +
                                 (r.result ? std::to_string(*r.result) : std::string("null")) +
                                 " }";
                        },
                        [](const auto &) -> std::optional<std::string> { return std::nullopt; },
                    },
                    op.v);
}

std::string emit_json(const ir::Program &program) {
  interrupt::Poll stop_asked(kPollOps);
  std::size_t gate_count = 0;
  for (const auto &block : program.blocks)
    for (const auto &op : block.ops)
      if (stop_asked())
        return {};
      else if (op.as_gate() != nullptr)
        ++gate_count;

  text::Pieces pieces;
  std::string &out = pieces.text();
  out = "{\n";
  out += "  \"name\": " + json_string(program.name) + ",\n";
  out += "  \"profile\": \"";
  out += ir::profile_name(program.profile);
  out += "\",\n";
  out += "  \"qubits\": " + std::to_string(program.num_qubits) + ",\n";
  out += "  \"results\": " + std::to_string(program.num_results) + ",\n";
  out += "  \"depth\": " + std::to_string(program.depth()) + ",\n";
  out += "  \"gateCount\": " + std::to_string(gate_count) + ",\n";
  out += "  \"blocks\": [\n";
  for (std::size_t b = 0; b < program.blocks.size(); ++b) {
    if (stop_asked())
      return std::move(pieces).join();
    pieces.settle();
    const ir::Block &block = program.blocks[b];
    out += "    {\n";
    out += "      \"label\": " + json_string(block.label) + ",\n";
    out += "      \"ops\": [\n";
    bool any = false;
    for (const auto &op : block.ops) {
      if (stop_asked())
        return std::move(pieces).join();
      auto line = json_op(op);
      if (!line)
        continue;
      if (any)
        out += ",\n";
      out += *line;
      any = true;
      pieces.settle();
    }
    if (any)
      out += '\n';
    out += "      ],\n";
    out += "      \"terminator\": " + json_string(terminator_text(program, block.term)) + "\n";
    out += "    }";
    if (b + 1 < program.blocks.size())
      out += ',';
    out += '\n';
  }
  out += "  ]\n}\n";
  return std::move(pieces).join();
}

} // namespace vorn::codegen
