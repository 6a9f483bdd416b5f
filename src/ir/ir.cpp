// The IR's queries and its text form.
#include "ir/ir.hpp"

#include <array>
#include <sstream>
#include <unordered_map>

#include "support/interrupt.hpp"
#include "support/text.hpp"

namespace vorn::ir {

namespace {

// The ops a pass over a whole program goes through between two looks at the caller's stop
// request.
constexpr std::size_t kPollOps = std::size_t{1} << 16;

template <class... F> struct Overloaded : F... { using F::operator()...; };

constexpr std::array<std::string_view, 8> kOutputKindNames = {
    "Result", "Bool", "Int", "Double", "Tuple", "Array", "TupleEnd", "ArrayEnd"};

void append_operand(std::string &out, const Operand &o) {
  if (auto c = o.as_const()) {
    out += render_const(*c);
  } else {
    out += '%';
    out += std::to_string(*o.as_value());
  }
}

void append_qubit(std::string &out, QubitId q) {
  out += 'q';
  out += std::to_string(q);
}

// A missing block is shown rather than refused: the text form is what one reads to debug a
// program that the verifier rejects.
std::string label_of(const Program &p, BlockId b) {
  if (b < p.blocks.size())
    return p.blocks[b].label;
  return "<missing block " + std::to_string(b) + ">";
}

constexpr Matrix2 kNoMatrix{};

} // namespace

std::string_view profile_name(Profile p) {
  switch (p) {
  case Profile::Base:
    return "base_profile";
  case Profile::Adaptive:
    return "adaptive_profile";
  case Profile::Unrestricted:
    break;
  }
  return "unrestricted";
}

std::string_view GateKind::name() const { return gate_info(tag).name; }

const Matrix2 &GateKind::matrix() const {
  const Matrix2 *m = matrix_.get();
  return m != nullptr ? *m : kNoMatrix;
}

void GateKind::set_matrix(const Matrix2 &m) {
  if (matrix_)
    *matrix_ = m;
  else
    matrix_ = m;
}

std::string_view output_kind_name(OutputKind k) {
  return kOutputKindNames[static_cast<std::size_t>(k)];
}

// ---- queries ----

std::vector<Operand> Expr::operands() const {
  return std::visit(Overloaded{
                        [](const Binary &e) {
                          return std::vector<Operand>{e.a, e.b};
                        },
                        [](const ICmp &e) {
                          return std::vector<Operand>{e.a, e.b};
                        },
                        [](const FCmp &e) {
                          return std::vector<Operand>{e.a, e.b};
                        },
                        [](const Select &e) {
                          return std::vector<Operand>{e.cond, e.a, e.b};
                        },
                        [](const Cast &e) { return std::vector<Operand>{e.value}; },
                        [](const Phi &e) {
                          std::vector<Operand> out;
                          out.reserve(e.entries.size());
                          for (const auto &[block, operand] : e.entries)
                            out.push_back(operand);
                          return out;
                        },
                        [](const auto &) { return std::vector<Operand>{}; },
                    },
                    v);
}

std::vector<double> Gate::constant_params() const {
  std::vector<double> out;
  out.reserve(params.size());
  for (const auto &p : params)
    if (auto c = p.as_const())
      out.push_back(float_view(*c));
  return out;
}

unsigned Op::number() const {
  if (auto g = as_gate())
    return g->kind.number();
  return static_cast<unsigned>(GateKind::kCount + v.index() - 1);
}

diag::Span Op::span() const {
  return std::visit([](const auto &x) { return x.span; }, v);
}

std::vector<QubitId> Op::qubits() const {
  std::vector<QubitId> out;
  append_qubits(out);
  return out;
}

void Op::append_qubits(std::vector<QubitId> &out) const {
  if (const Gate *g = as_gate()) {
    out.insert(out.end(), g->controls.begin(), g->controls.end());
    out.insert(out.end(), g->targets.begin(), g->targets.end());
  } else if (const auto *m = as<Measure>()) {
    out.push_back(m->qubit);
  } else if (const auto *r = as<Reset>()) {
    out.push_back(r->qubit);
  }
}

std::vector<Operand> Op::operands() const {
  return std::visit(
      Overloaded{
          [](const Gate &g) { return std::vector<Operand>(g.params.begin(), g.params.end()); },
          [](const Assign &a) { return a.expr.operands(); },
          [](const Record &r) {
            return r.value ? std::vector<Operand>{*r.value} : std::vector<Operand>{};
          },
          [](const Store &s) { return std::vector<Operand>{s.value}; },
          [](const auto &) { return std::vector<Operand>{}; },
      },
      v);
}

std::vector<BlockId> Term::successors() const {
  return std::visit(Overloaded{
                        [](const Br &t) { return std::vector<BlockId>{t.target}; },
                        [](const CondBr &t) {
                          return std::vector<BlockId>{t.then, t.else_};
                        },
                        [](const Switch &t) {
                          std::vector<BlockId> out;
                          out.reserve(t.cases.size() + 1);
                          for (const auto &[value, target] : t.cases)
                            out.push_back(target);
                          out.push_back(t.default_);
                          return out;
                        },
                        [](const auto &) { return std::vector<BlockId>{}; },
                    },
                    v);
}

std::vector<bool> Program::reachable() const {
  std::vector<bool> seen(blocks.size(), false);
  std::vector<BlockId> stack{entry};
  // Asked to stop, the walk ends part done, for a caller that drops what it finds.
  interrupt::Poll stop_asked(kPollOps);
  while (!stack.empty() && !stop_asked()) {
    BlockId b = stack.back();
    stack.pop_back();
    if (b >= blocks.size() || seen[b])
      continue;
    seen[b] = true;
    for (BlockId s : blocks[b].term.successors())
      stack.push_back(s);
  }
  return seen;
}

std::vector<BlockId> Program::predecessors(BlockId b) const {
  std::vector<BlockId> out;
  for (const auto &block : blocks) {
    for (BlockId s : block.term.successors()) {
      if (s == b) {
        out.push_back(block.id);
        break;
      }
    }
  }
  return out;
}

std::vector<const Op *> Program::ops() const {
  std::vector<const Op *> out;
  for (const auto &block : blocks)
    for (const auto &op : block.ops)
      out.push_back(&op);
  return out;
}

std::vector<const Gate *> Program::gates() const {
  std::vector<const Gate *> out;
  for (const auto &block : blocks)
    for (const auto &op : block.ops)
      if (auto g = op.as_gate())
        out.push_back(g);
  return out;
}

std::size_t Program::depth() const {
  std::unordered_map<QubitId, std::size_t> layer;
  std::size_t depth = 0;
  interrupt::Poll stop_asked(kPollOps);
  for (const auto &block : blocks) {
    for (const auto &op : block.ops) {
      // A look at the caller's stop request now and then: a count asked to stop is part done,
      // for a caller that drops it.
      if (stop_asked())
        return depth;
      const Gate *g = op.as_gate();
      if (g == nullptr)
        continue;
      std::size_t top = 0;
      auto visit = [&](auto &&f) {
        for (QubitId q : g->controls)
          f(q);
        for (QubitId q : g->targets)
          f(q);
      };
      visit([&](QubitId q) {
        auto it = layer.find(q);
        if (it != layer.end() && it->second > top)
          top = it->second;
      });
      if (g->controls.empty() && g->targets.empty())
        continue;
      visit([&](QubitId q) { layer[q] = top + 1; });
      if (top + 1 > depth)
        depth = top + 1;
    }
  }
  return depth;
}

bool contains_kind(std::span<const std::pair<GateKind, std::uint32_t>> set, const GateKind &kind,
                   std::uint32_t controls) {
  for (const auto &[k, c] : set)
    if (k == kind && c == controls)
      return true;
  return false;
}

std::uint64_t keep_marked(std::vector<Op> &ops, const std::vector<bool> &marks) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    // Asked to stop, the ops not yet moved go too: what is left is for a caller that drops it.
    if (i % kPollOps == 0 && i != 0 && vorn::interrupted())
      break;
    if (i >= marks.size() || marks[i]) {
      if (out != i)
        ops[out] = std::move(ops[i]);
      ++out;
    }
  }
  const std::uint64_t removed = ops.size() - out;
  ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(out), ops.end());
  return removed;
}

// ---- text form ----

std::string render_const(const Const &c) {
  return std::visit(Overloaded{
                        [](bool b) { return std::string(b ? "true" : "false"); },
                        [](std::int64_t i) { return std::to_string(i); },
                        [](double d) { return text::format_double(d); },
                    },
                    c);
}

std::string render_operand(const Operand &o) {
  std::string out;
  append_operand(out, o);
  return out;
}

std::string render_scalar(const Scalar &s) {
  switch (s.kind) {
  case Scalar::I1:
    return "i1";
  case Scalar::Int:
    return "i" + std::to_string(s.width);
  case Scalar::Float:
    return "float";
  case Scalar::Double:
    break;
  }
  return "double";
}

std::string render_expr(const Expr &e) {
  std::string out;
  auto three = [&](std::string_view head, const Operand &a, const Operand &b) {
    out += head;
    out += ' ';
    append_operand(out, a);
    out += ' ';
    append_operand(out, b);
  };
  std::visit(Overloaded{
                 [&](const Const &c) { out += render_const(c); },
                 [&](const Expr::Binary &x) { three(ast::keyword(x.op), x.a, x.b); },
                 [&](const Expr::ICmp &x) {
                   out += "icmp ";
                   three(ast::keyword(x.pred), x.a, x.b);
                 },
                 [&](const Expr::FCmp &x) {
                   out += "fcmp ";
                   three(ast::keyword(x.pred), x.a, x.b);
                 },
                 [&](const Expr::Select &x) {
                   out += "select ";
                   append_operand(out, x.cond);
                   out += ' ';
                   append_operand(out, x.a);
                   out += ' ';
                   append_operand(out, x.b);
                 },
                 [&](const Expr::Cast &x) {
                   out += ast::keyword(x.op);
                   out += ' ';
                   append_operand(out, x.value);
                 },
                 [&](const Expr::Phi &x) {
                   out += "phi";
                   for (const auto &[block, operand] : x.entries) {
                     out += " [";
                     out += std::to_string(block);
                     out += ' ';
                     append_operand(out, operand);
                     out += ']';
                   }
                 },
                 [&](const Expr::ReadResult &x) { out += "read r" + std::to_string(x.result); },
                 [&](const Expr::Load &x) { out += "load s" + std::to_string(x.slot); },
             },
             e.v);
  return out;
}

std::string render_op(const Op &op) {
  std::string out;
  std::visit(Overloaded{
                 [&](const Gate &g) {
                   out.append(g.controls.size(), 'c');
                   out += g.kind.name();
                   if (!g.params.empty()) {
                     out += '(';
                     for (std::size_t i = 0; i < g.params.size(); ++i) {
                       if (i > 0)
                         out += ", ";
                       append_operand(out, g.params[i]);
                     }
                     out += ')';
                   }
                   out += ' ';
                   bool first = true;
                   for (QubitId q : op.qubits()) {
                     if (!first)
                       out += ", ";
                     first = false;
                     append_qubit(out, q);
                   }
                 },
                 [&](const Op::Measure &m) {
                   out += "measure ";
                   append_qubit(out, m.qubit);
                   out += " -> r" + std::to_string(m.result);
                 },
                 [&](const Op::Reset &r) {
                   out += "reset ";
                   append_qubit(out, r.qubit);
                 },
                 [&](const Op::Assign &a) {
                   out += '%' + std::to_string(a.dst) + " = " + render_expr(a.expr);
                   if (std::holds_alternative<Expr::Cast>(a.expr.v))
                     out += " to " + render_scalar(a.ty);
                 },
                 [&](const Op::Record &r) {
                   out += "record ";
                   out += output_kind_name(r.kind);
                   out += ' ';
                   if (r.result)
                     out += "r" + std::to_string(*r.result);
                   else if (r.value)
                     append_operand(out, *r.value);
                   else
                     out += '-';
                   if (r.label) {
                     out += " as ";
                     text::append_quoted(out, *r.label);
                   }
                 },
                 [&](const Op::Message &m) {
                   out += "message ";
                   text::append_quoted(out, m.text);
                 },
                 [&](const Op::Store &s) {
                   out += "store s" + std::to_string(s.slot) + " = ";
                   append_operand(out, s.value);
                 },
             },
             op.v);
  return out;
}

std::string render_term(const Term &t, const Program &p) {
  std::string out;
  std::visit(Overloaded{
                 [&](const Term::Ret &r) {
                   out += "ret";
                   if (r.value) {
                     out += ' ';
                     append_operand(out, *r.value);
                   }
                 },
                 [&](const Term::Br &b) { out += "br " + label_of(p, b.target); },
                 [&](const Term::CondBr &b) {
                   out += "br ";
                   append_operand(out, b.cond);
                   out += " ? " + label_of(p, b.then) + " : " + label_of(p, b.else_);
                 },
                 [&](const Term::Switch &s) {
                   out += "switch ";
                   append_operand(out, s.value);
                   out += " [";
                   for (std::size_t i = 0; i < s.cases.size(); ++i) {
                     if (i > 0)
                       out += ", ";
                     out +=
                         std::to_string(s.cases[i].first) + " => " + label_of(p, s.cases[i].second);
                   }
                   out += "] else " + label_of(p, s.default_);
                 },
                 [&](const Term::Unreachable &) { out += "unreachable"; },
             },
             t.v);
  return out;
}

std::string render_program(const Program &p) {
  std::string out = "program " + p.name + " [" + std::string(profile_name(p.profile)) +
                    "] qubits=" + std::to_string(p.num_qubits) +
                    " results=" + std::to_string(p.num_results) + "\n";
  for (const auto &block : p.blocks) {
    out += block.label;
    out += ":\n";
    for (const auto &op : block.ops) {
      out += "  ";
      out += render_op(op);
      out += '\n';
    }
    out += "  ";
    out += render_term(block.term, p);
    out += '\n';
  }
  return out;
}

std::ostream &operator<<(std::ostream &os, const Program &p) { return os << render_program(p); }
std::ostream &operator<<(std::ostream &os, const Scalar &s) { return os << render_scalar(s); }
std::ostream &operator<<(std::ostream &os, OutputKind k) { return os << output_kind_name(k); }

} // namespace vorn::ir
