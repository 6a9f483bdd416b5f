// The OpenQASM 3 writer: the checks that must pass before any text exists, the header and
// declarations, the nested if/else form of loop-free programs with its fallback to a
// block-dispatch loop, and the statement and expression texts of single ops.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "emit/codegen.hpp"
#include "ir/verify.hpp"
#include "support/interrupt.hpp"
#include "support/num.hpp"
#include "support/pieces.hpp"
#include "support/text.hpp"

namespace vorn::codegen {

namespace {

using ast::BinOp;
using ast::CastOp;
using ast::FloatPredicate;
using ast::IntPredicate;
using ir::Scalar;

// A phase of a controlled unitary below this is no phase at all.
constexpr double kZeroPhase = num::kTightTolerance;

using Refusal = std::unexpected<std::string>;
using Status = std::expected<void, std::string>;

// How many ops and blocks the writer passes between looks at the stop request. A text asked to
// stop is never finished: its refusal goes to a caller that drops it.
constexpr std::size_t kPollOps = std::size_t{1} << 14;

Refusal stopped() { return Refusal(interrupt::failure().message); }

std::string decimal(std::int64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, end);
}

std::string decimal(std::uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, end);
}

std::string decimal(std::uint32_t n) { return decimal(std::uint64_t{n}); }

std::string_view type_word(Scalar s) {
  switch (s.kind) {
  case Scalar::I1:
    return "bool";
  case Scalar::Int:
    return "int[64]";
  case Scalar::Float:
    return "float[32]";
  case Scalar::Double:
    break;
  }
  return "float[64]";
}

std::string_view initial_value(Scalar s) {
  switch (s.kind) {
  case Scalar::I1:
    return "false";
  case Scalar::Int:
    return "0";
  default:
    return "0.0";
  }
}

bool narrower_int(Scalar s) { return s.kind == Scalar::Int && s.width < 64; }
bool is_float(Scalar s) { return s.kind == Scalar::Float || s.kind == Scalar::Double; }

// The value back in its own width after an operation that may leave it.
std::string narrow(Scalar d, const std::string &e) {
  if (d.kind == Scalar::I1)
    return "(" + e + " & 1) == 1";
  if (narrower_int(d))
    return "int[64](int[" + decimal(d.width) + "](" + e + "))";
  return e;
}

std::string wrap(Scalar d, const std::string &e) {
  if (narrower_int(d))
    return "int[64](int[" + decimal(d.width) + "](" + e + "))";
  return e;
}

// The unsigned reading of a value of type `s`.
std::string unsigned_of(Scalar s, const std::string &e) {
  const std::uint32_t w = narrower_int(s) ? s.width : 64;
  return "uint[" + decimal(w) + "](" + e + ")";
}

// The name of a gate kind with `controls` controls: the standard library's controlled names
// where it has one, else one "ctrl @ " per control.
std::string controlled_name(ir::GateTag tag, std::size_t controls) {
  const ir::GateInfo &info = ir::gate_info(tag);
  if (controls == 1 && !info.qasm3_controlled.empty())
    return std::string(info.qasm3_controlled);
  if (controls == 2 && (tag == ir::GateTag::X || tag == ir::GateTag::Z))
    return tag == ir::GateTag::X ? "ccx" : "ccz";
  std::string name;
  for (std::size_t i = 0; i < controls; ++i)
    name += "ctrl @ ";
  name += info.qasm3;
  return name;
}

std::string join_wires(std::span<const ir::QubitId> controls,
                       std::span<const ir::QubitId> targets) {
  std::string out;
  for (const auto &w : qasm_wires(controls, targets)) {
    if (!out.empty())
      out += ", ";
    out += w;
  }
  return out;
}

std::string plain(double x) { return text::format_double(x); }

// OpenQASM 3's U(theta, phi, lambda), entry by entry, row-major.
std::array<std::complex<double>, 4> u_matrix(const ZyzAngles &a) {
  const double c = std::cos(a.theta / 2), s = std::sin(a.theta / 2);
  return {std::complex<double>(c, 0.0), -std::polar(s, a.lambda), std::polar(s, a.phi),
          std::polar(c, a.phi + a.lambda)};
}

std::string_view compare_word(IntPredicate p) {
  switch (p) {
  case IntPredicate::Ugt:
  case IntPredicate::Sgt:
    return ">";
  case IntPredicate::Uge:
  case IntPredicate::Sge:
    return ">=";
  case IntPredicate::Ult:
  case IntPredicate::Slt:
    return "<";
  default:
    return "<=";
  }
}

bool is_signed(IntPredicate p) {
  return p == IntPredicate::Sgt || p == IntPredicate::Sge || p == IntPredicate::Slt ||
         p == IntPredicate::Sle;
}

std::uint64_t op_key(ir::BlockId b, std::size_t i) {
  return (std::uint64_t{b} << 32) | static_cast<std::uint32_t>(i);
}

bool carries_value(const ir::Op::Record &r) {
  return r.value.has_value() && (r.kind == ir::OutputKind::Bool || r.kind == ir::OutputKind::Int ||
                                 r.kind == ir::OutputKind::Double);
}

class QasmWriter {
public:
  explicit QasmWriter(const ir::Program &p) : program(p) {}

  std::expected<std::string, std::string> emit();

private:
  // The header and declarations, then the statements in pieces (see `region`), of which `out`
  // is the one being written.
  std::string head;
  text::Pieces pieces;
  std::string &out = pieces.text();
  const ir::Program &program;
  Types types;
  std::unordered_map<ir::ValueId, ir::ResultId> direct_reads;
  std::unordered_map<ir::BlockId, std::vector<std::pair<ir::ValueId, ir::Operand>>> phi_copies;
  std::unordered_map<std::uint64_t, std::size_t> outputs;
  std::vector<bool> emitted;
  std::optional<std::vector<std::optional<ir::BlockId>>> joins;
  bool unstructured = false;
  interrupt::Poll stop_asked_{kPollOps}; // counts the ops and blocks passed
  std::size_t looked_at_ = 0;            // the text's size at the last look by its growth
  std::string blanks;                    // the indentation of the deepest level so far

  // The indentation of `depth` levels, valid until a deeper one is asked for.
  std::string_view indent(std::size_t depth) {
    if (blanks.size() < 4 * depth)
      blanks.resize(std::max(4 * depth, 2 * blanks.size()), ' ');
    return std::string_view(blanks).substr(0, 4 * depth);
  }
  std::expected<std::string, std::string> finish();
  // A look every kPollOps ops or blocks, and every piece of text written: deep in a nest, each
  // statement comes with tens of kilobytes of indentation.
  bool stop_asked() {
    if (pieces.size() - looked_at_ < text::Pieces::kPiece)
      return stop_asked_();
    looked_at_ = pieces.size();
    return vorn::interrupted();
  }

  void find_direct_reads(const std::unordered_map<ir::ResultId, std::size_t> &measured,
                         bool acyclic);
  void header();
  void declare();
  Status region(ir::BlockId start, std::optional<ir::BlockId> stop, std::size_t depth);
  Status dispatch();
  Status body(ir::BlockId b, std::string_view ind);
  Status op(const ir::Op &op, std::string_view ind);
  void gate(const ir::Gate &g, std::string_view ind);

public:
  std::string value(const ir::Operand &x) const;
  std::string condition(const ir::Operand &x) const;
  std::string angle(const ir::Operand &x) const;

private:
  std::expected<std::string, std::string> expression(const ir::Op::Assign &a) const;
  std::expected<std::string, std::string> binary(const ir::Expr::Binary &e, Scalar d) const;
  std::string icmp(const ir::Expr::ICmp &e) const;
  std::string fcmp(const ir::Expr::FCmp &e) const;
  std::expected<std::string, std::string> cast(const ir::Expr::Cast &e, Scalar d) const;

  std::optional<Scalar> type_of(ir::ValueId v) const {
    if (auto it = types.values.find(v); it != types.values.end())
      return it->second;
    return std::nullopt;
  }
};

std::expected<std::string, std::string> QasmWriter::emit() {
  // Everything the later steps need is gathered in one walk.
  bool bad_constant = false;
  std::unordered_map<ir::ResultId, std::size_t> measured;
  auto check = [&](const ir::Operand &x) {
    if (const double *d = std::get_if<double>(&x.v); d != nullptr && !std::isfinite(*d))
      bad_constant = true;
  };
  for (const auto &block : program.blocks) {
    for (const auto &o : block.ops) {
      if (stop_asked_())
        return stopped();
      for (const auto &x : o.operands())
        check(x);
      if (const auto *a = o.as<ir::Op::Assign>()) {
        if (const auto *c = std::get_if<ir::Const>(&a->expr.v))
          check(ir::Operand::constant(*c));
        if (const auto *phi = std::get_if<ir::Expr::Phi>(&a->expr.v))
          for (const auto &[pred, x] : phi->entries)
            phi_copies[pred].emplace_back(a->dst, x);
      } else if (const auto *m = o.as<ir::Op::Measure>()) {
        ++measured[m->result];
      }
    }
    // Branch conditions and switch operands are written too, so they must be finite as well.
    if (const auto *cb = block.term.as<ir::Term::CondBr>())
      check(cb->cond);
    else if (const auto *sw = block.term.as<ir::Term::Switch>())
      check(sw->value);
  }
  if (bad_constant)
    return Refusal("an infinite or NaN constant cannot be written as OpenQASM 3");

  // The analyses stop short when asked to, and what they return then is not used.
  joins = join_blocks(program);
  const auto looping = looping_blocks(program);
  if (vorn::interrupted())
    return stopped();
  for (ir::BlockId b : looping)
    for (const auto &o : program.blocks[b].ops)
      if (const auto *r = o.as<ir::Op::Record>(); r != nullptr && carries_value(*r))
        return Refusal("a value recorded inside a loop cannot be written as OpenQASM 3");

  find_direct_reads(measured, looping.empty());
  if (vorn::interrupted())
    return stopped();
  types = Types(program.blocks);
  emitted.assign(program.blocks.size(), false);

  header();
  declare();
  if (vorn::interrupted())
    return stopped();
  out += '\n';
  head = std::move(out);
  out.clear();
  if (program.blocks.empty())
    return finish();
  if (joins) {
    if (auto r = region(program.entry, std::nullopt, 0); !r)
      return Refusal(std::move(r.error()));
    if (!unstructured)
      return finish();
    pieces = text::Pieces(); // `out` is still its current piece
  }
  if (auto r = dispatch(); !r)
    return Refusal(std::move(r.error()));
  return finish();
}

std::expected<std::string, std::string> QasmWriter::finish() {
  std::string text = std::move(head);
  std::move(pieces).append_to(text);
  if (vorn::interrupted())
    return stopped();
  return text;
}

// A read of a result measured exactly once, after the measurement and where the measurement
// certainly happened, is the bit itself. Across blocks that needs dominance, which a loop could
// defeat (a later iteration's read would see an earlier measurement), so only loop-free programs
// share bits across blocks.
void QasmWriter::find_direct_reads(const std::unordered_map<ir::ResultId, std::size_t> &measured,
                                   bool acyclic) {
  const auto n = program.blocks.size();
  // Dominance by numbering the dominator tree: M dominates B when B's interval nests in M's.
  std::vector<std::uint32_t> enter(n, 0), leave(n, 0);
  std::vector<bool> numbered(n, false);
  if (acyclic && n > 0) {
    const auto idom = verify::immediate_dominators(program);
    if (vorn::interrupted())
      return;
    std::vector<std::vector<ir::BlockId>> children(n);
    for (std::size_t b = 0; b < n && b < idom.size(); ++b)
      if (stop_asked_())
        return;
      else if (idom[b] && *idom[b] != b && *idom[b] < n)
        children[*idom[b]].push_back(static_cast<ir::BlockId>(b));
    if (program.entry < n) {
      std::uint32_t clock = 0;
      std::vector<std::pair<ir::BlockId, std::size_t>> work{{program.entry, 0}};
      numbered[program.entry] = true;
      enter[program.entry] = clock++;
      while (!work.empty()) {
        if (stop_asked_())
          return;
        auto &[b, next] = work.back();
        if (next < children[b].size()) {
          const ir::BlockId c = children[b][next++];
          numbered[c] = true;
          enter[c] = clock++;
          work.emplace_back(c, 0);
          continue;
        }
        leave[b] = clock++;
        work.pop_back();
      }
    }
  }
  auto dominates = [&](ir::BlockId m, ir::BlockId b) {
    return numbered[m] && numbered[b] && enter[m] <= enter[b] && leave[b] <= leave[m];
  };

  std::unordered_map<ir::ResultId, std::pair<ir::BlockId, std::size_t>> seen;
  for (std::size_t b = 0; b < n; ++b) {
    const auto &ops = program.blocks[b].ops;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (stop_asked_())
        return;
      if (const auto *m = ops[i].as<ir::Op::Measure>()) {
        seen[m->result] = {static_cast<ir::BlockId>(b), i};
        continue;
      }
      const auto *a = ops[i].as<ir::Op::Assign>();
      if (a == nullptr)
        continue;
      const auto *rr = std::get_if<ir::Expr::ReadResult>(&a->expr.v);
      if (rr == nullptr)
        continue;
      const auto count = measured.find(rr->result);
      const auto where = seen.find(rr->result);
      if (count == measured.end() || count->second != 1 || where == seen.end())
        continue;
      const auto [mb, mi] = where->second;
      if (mb == b ? mi < i : acyclic && dominates(mb, static_cast<ir::BlockId>(b)))
        direct_reads.emplace(a->dst, rr->result);
    }
  }
}

void QasmWriter::header() {
  out += "OPENQASM 3.0;\n";
  out += "include \"stdgates.inc\";\n";
  bool sxdg = false, ccz = false;
  for (const auto &block : program.blocks)
    for (const auto &o : block.ops)
      if (stop_asked_())
        return;
      else if (const auto *g = o.as_gate()) {
        sxdg = sxdg || g->kind.tag == ir::GateTag::Sxdg;
        ccz = ccz || (g->kind.tag == ir::GateTag::Z && g->controls.size() == 2);
      }
  // The standard library has neither gate.
  if (sxdg)
    out += "gate sxdg a { inv @ sx a; }\n";
  if (ccz)
    out += "gate ccz a, b, c { h c; ccx a, b, c; h c; }\n";
  out += '\n';
}

void QasmWriter::declare() {
  if (program.num_qubits != 0)
    out += "qubit[" + decimal(program.num_qubits) + "] q;\n";
  if (program.num_results != 0)
    out += "bit[" + decimal(program.num_results) + "] c;\n";
  for (const auto &block : program.blocks)
    for (const auto &o : block.ops) {
      if (stop_asked_())
        return;
      const auto *a = o.as<ir::Op::Assign>();
      if (a == nullptr || direct_reads.contains(a->dst))
        continue;
      const std::string v = "v" + decimal(a->dst);
      const std::string tail = " = " + std::string(initial_value(a->ty)) + ";\n";
      out += std::string(type_word(a->ty)) + " " + v + tail;
      if (std::holds_alternative<ir::Expr::Phi>(a->expr.v))
        out += std::string(type_word(a->ty)) + " " + v + "_in" + tail;
    }
  std::vector<std::pair<ir::SlotId, Scalar>> slots(types.slots.begin(), types.slots.end());
  std::sort(slots.begin(), slots.end(),
            [](const auto &x, const auto &y) { return x.first < y.first; });
  for (const auto &[s, ty] : slots)
    out += std::string(type_word(ty)) + " s" + decimal(s) + " = " + std::string(initial_value(ty)) +
           ";\n";
  for (std::size_t b = 0; b < program.blocks.size(); ++b) {
    const auto &ops = program.blocks[b].ops;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (stop_asked_())
        return;
      const auto *r = ops[i].as<ir::Op::Record>();
      if (r == nullptr || !carries_value(*r))
        continue;
      const std::size_t k = outputs.size();
      outputs.emplace(op_key(static_cast<ir::BlockId>(b), i), k);
      const std::string_view word = r->kind == ir::OutputKind::Bool  ? "bool"
                                    : r->kind == ir::OutputKind::Int ? "int[64]"
                                                                     : "float[64]";
      out += "output " + std::string(word) + " out" + decimal(std::uint64_t{k}) + ";\n";
    }
  }
}

// The nested form, in one pass over the blocks and straight into the text. An arm's header
// ("if (...) {", " else {") waits until something is written inside the arm, so that an if
// statement whose arms stay empty costs no text at all, however deep it lies. The open
// statements are frames of an explicit stack, so nesting depth costs heap, not native stack.
Status QasmWriter::region(ir::BlockId start, std::optional<ir::BlockId> stop, std::size_t depth) {
  struct Frame {
    ir::BlockId current;
    std::optional<ir::BlockId> stop;
    std::size_t depth;
    // 0 while walking blocks; 1 or 2 while the then- or the else-arm is written.
    int arm = 0;
    bool opened = false;       // the current arm's header is written: the arm is not empty
    bool then_written = false; // the then-arm was not empty
    std::string cond;
    ir::BlockId else_target = 0;
    std::optional<ir::BlockId> join;

    Frame(ir::BlockId c, std::optional<ir::BlockId> s, std::size_t d)
        : current(c), stop(s), depth(d) {}
  };
  std::vector<Frame> stack;
  // The lowest frame whose open arm waits for its header, if any: the frames above it are inside
  // that arm, so those with an open arm wait too.
  std::size_t waiting = SIZE_MAX;
  // The headers of a deep run of empty arms are hundreds of megabytes of indentation, so they
  // are written in pieces with a look between them. False when asked to stop.
  auto write_headers = [&] {
    for (std::size_t k = waiting; k < stack.size(); ++k) {
      Frame &f = stack[k];
      if (f.arm == 0)
        continue;
      if (f.arm == 2 && f.then_written) {
        out += " else {\n";
      } else {
        out += indent(f.depth);
        out += f.arm == 1 ? "if (" + f.cond + ") {\n" : "if (!(" + f.cond + ")) {\n";
      }
      f.opened = true;
      pieces.settle();
      if (stop_asked())
        return false;
    }
    waiting = SIZE_MAX;
    return true;
  };
  auto open_arm = [&](Frame &f, int arm, ir::BlockId target) {
    f.arm = arm;
    f.opened = false;
    waiting = std::min(waiting, stack.size() - 1);
    const Frame child(target, f.join, f.depth + 1);
    stack.push_back(child); // invalidates f
  };

  stack.emplace_back(start, stop, depth);
  bool child_done = false;
  while (!stack.empty()) {
    // Closing a deep nest writes a line of indentation per level without reading a block.
    if (stop_asked())
      return stopped();
    Frame &f = stack.back();
    if (child_done) {
      child_done = false;
      if (f.arm == 1) {
        // The then-arm is over; the else-arm follows it, or stands alone, negated.
        f.then_written = f.opened;
        if (f.opened) {
          out += indent(f.depth);
          out += '}';
        }
        open_arm(f, 2, f.else_target);
        continue;
      }
      if (f.opened) {
        out += indent(f.depth);
        out += "}\n";
      } else if (f.then_written) {
        out += '\n';
      }
      if (f.then_written || f.opened)
        pieces.settle();
      f.arm = 0;
      if (waiting >= stack.size() - 1)
        waiting = SIZE_MAX; // this frame's arm was the last one waiting
      if (!f.join) {
        stack.pop_back();
        child_done = true;
        continue;
      }
      f.current = *f.join;
    }
    // Walk blocks until this frame ends or opens an arm.
    bool descended = false;
    while (true) {
      if (f.stop && f.current == *f.stop)
        break;
      const ir::BlockId e = f.current;
      if (e >= program.blocks.size())
        break;
      if (emitted[e]) {
        unstructured = true;
        break;
      }
      emitted[e] = true;
      const std::size_t before = out.size();
      if (auto r = body(e, indent(f.depth)); !r)
        return r;
      if (out.size() != before) {
        if (waiting < stack.size()) {
          // The first statement of arms still empty: their headers go before it.
          const std::string statements = out.substr(before);
          out.resize(before);
          if (!write_headers())
            return stopped();
          out += statements;
        }
        pieces.settle();
      }
      const ir::Term &term = program.blocks[e].term;
      if (const auto *br = term.as<ir::Term::Br>()) {
        f.current = br->target;
        continue;
      }
      if (const auto *cb = term.as<ir::Term::CondBr>()) {
        f.join = (*joins)[e];
        f.cond = condition(cb->cond);
        f.else_target = cb->else_;
        open_arm(f, 1, cb->then); // invalidates f
        descended = true;
        break;
      }
      break; // Ret, Switch, Unreachable
    }
    if (descended)
      continue;
    stack.pop_back();
    child_done = true;
  }
  return {};
}

Status QasmWriter::dispatch() {
  out += "uint[32] block = " + decimal(std::uint64_t{program.entry} + 1) + ";\n";
  out += "while (block != 0) {\n";
  const std::string_view ind = indent(2);
  auto target = [](ir::BlockId t) { return decimal(std::uint64_t{t} + 1); };
  for (std::size_t b = 0; b < program.blocks.size(); ++b) {
    out += "    if (block == " + decimal(std::uint64_t{b} + 1) + ") {\n";
    if (auto r = body(static_cast<ir::BlockId>(b), ind); !r)
      return r;
    const ir::Term &term = program.blocks[b].term;
    std::string stmt;
    if (const auto *br = term.as<ir::Term::Br>()) {
      stmt = "block = " + target(br->target) + ";";
    } else if (const auto *cb = term.as<ir::Term::CondBr>()) {
      stmt = "if (" + condition(cb->cond) + ") { block = " + target(cb->then) +
             "; } else { block = " + target(cb->else_) + "; }";
    } else if (const auto *sw = term.as<ir::Term::Switch>()) {
      const std::string v = value(sw->value);
      for (const auto &[key, t] : sw->cases)
        stmt += "if (" + v + " == " + decimal(key) + ") { block = " + target(t) + "; } else ";
      stmt += "{ block = " + target(sw->default_) + "; }";
    } else {
      stmt = "block = 0;";
    }
    out += ind;
    out += stmt + "\n    }\n";
    pieces.settle();
  }
  out += "}\n";
  return {};
}

Status QasmWriter::body(ir::BlockId b, std::string_view ind) {
  if (stop_asked())
    return stopped();
  const auto &ops = program.blocks[b].ops;
  for (const auto &o : ops)
    if (const auto *a = o.as<ir::Op::Assign>();
        a && std::holds_alternative<ir::Expr::Phi>(a->expr.v)) {
      out += ind;
      out += "v" + decimal(a->dst) + " = v" + decimal(a->dst) + "_in;\n";
    }
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (stop_asked())
      return stopped();
    if (auto r = op(ops[i], ind); !r)
      return r;
    const auto it = outputs.find(op_key(b, i));
    if (it == outputs.end())
      continue;
    if (const auto *rec = ops[i].as<ir::Op::Record>(); rec && rec->value) {
      out += ind;
      out += "out" + decimal(std::uint64_t{it->second}) + " = " + value(*rec->value) + ";\n";
    }
  }
  if (const auto it = phi_copies.find(b); it != phi_copies.end())
    for (const auto &[d, x] : it->second) {
      out += ind;
      out += "v" + decimal(d) + "_in = " + value(x) + ";\n";
    }
  return {};
}

void QasmWriter::gate(const ir::Gate &g, std::string_view ind) {
  const std::string wires = join_wires(g.controls, g.targets);
  if (g.kind.tag != ir::GateTag::Unitary) {
    out += ind;
    out += controlled_name(g.kind.tag, g.controls.size());
    if (!g.params.empty()) {
      out += '(';
      for (std::size_t i = 0; i < g.params.size(); ++i) {
        if (i > 0)
          out += ", ";
        out += angle(g.params[i]);
      }
      out += ')';
    }
    out += ' ' + wires + ";\n";
    return;
  }
  const auto &m = g.kind.matrix();
  const ZyzAngles a = zyz_angles(m);
  out += ind;
  for (std::size_t i = 0; i < g.controls.size(); ++i)
    out += "ctrl @ ";
  out +=
      "U(" + plain(a.theta) + ", " + plain(a.phi) + ", " + plain(a.lambda) + ") " + wires + ";\n";
  if (g.controls.empty())
    return;
  // U(theta, phi, lambda) matches the matrix only up to a phase, which the controls turn into a
  // relative phase: it follows as a phase gate on the controls.
  const auto u = u_matrix(a);
  const std::complex<double> entries[4] = {m.a, m.b, m.c, m.d};
  std::size_t largest = 0;
  for (std::size_t i = 1; i < 4; ++i)
    if (std::abs(u[i]) > std::abs(u[largest]))
      largest = i;
  const double gamma = std::arg(entries[largest] * std::conj(u[largest]));
  if (std::fabs(gamma) <= kZeroPhase)
    return;
  const std::vector<ir::QubitId> controls(g.controls.begin(), g.controls.end() - 1);
  const std::vector<ir::QubitId> target{g.controls.back()};
  out += ind;
  out += controlled_name(ir::GateTag::R1, controls.size()) + "(" + plain(gamma) + ") " +
         join_wires(controls, target) + ";\n";
}

Status QasmWriter::op(const ir::Op &o, std::string_view ind) {
  if (const auto *g = o.as_gate()) {
    gate(*g, ind);
  } else if (const auto *m = o.as<ir::Op::Measure>()) {
    out += ind;
    out += "c[" + decimal(m->result) + "] = measure q[" + decimal(m->qubit) + "];\n";
  } else if (const auto *r = o.as<ir::Op::Reset>()) {
    out += ind;
    out += "reset q[" + decimal(r->qubit) + "];\n";
  } else if (const auto *s = o.as<ir::Op::Store>()) {
    out += ind;
    out += "s" + decimal(s->slot) + " = " + value(s->value) + ";\n";
  } else if (const auto *a = o.as<ir::Op::Assign>()) {
    if (direct_reads.contains(a->dst) || std::holds_alternative<ir::Expr::Phi>(a->expr.v))
      return {};
    const std::string v = "v" + decimal(a->dst);
    if (const auto *sel = std::get_if<ir::Expr::Select>(&a->expr.v)) {
      out += ind;
      out += "if (" + condition(sel->cond) + ") { " + v + " = " + value(sel->a) + "; } else { " +
             v + " = " + value(sel->b) + "; }\n";
      return {};
    }
    auto e = expression(*a);
    if (!e)
      return Refusal(std::move(e.error()));
    out += ind;
    out += v + " = " + *e + ";\n";
  }
  return {}; // records and messages have no statement
}

std::string QasmWriter::value(const ir::Operand &x) const {
  switch (x.v.index()) {
  case 0:
    return std::get<0>(x.v) ? "true" : "false";
  case 1: {
    const auto i = std::get<1>(x.v);
    return i < 0 ? "(" + decimal(i) + ")" : decimal(i);
  }
  case 2: {
    const double d = std::get<2>(x.v);
    std::string t;
    text::append_debug_double(t, d);
    return d < 0 ? "(" + t + ")" : t;
  }
  default:
    break;
  }
  const ir::ValueId v = std::get<3>(x.v);
  if (auto it = direct_reads.find(v); it != direct_reads.end())
    return "c[" + decimal(it->second) + "]";
  return "v" + decimal(v);
}

std::string QasmWriter::condition(const ir::Operand &x) const {
  const std::string t = value(x);
  if (x.v.index() == 0)
    return t;
  if (auto v = x.as_value(); v && type_of(*v) == Scalar::i1())
    return t;
  return t + " != 0";
}

std::string QasmWriter::angle(const ir::Operand &x) const {
  switch (x.v.index()) {
  case 0:
    return std::get<0>(x.v) ? "1" : "0";
  case 1:
    return plain(static_cast<double>(std::get<1>(x.v)));
  case 2:
    return plain(std::get<2>(x.v));
  default:
    break;
  }
  if (type_of(*x.as_value()) == Scalar::f64())
    return value(x);
  return "float[64](" + value(x) + ")";
}

std::expected<std::string, std::string> QasmWriter::expression(const ir::Op::Assign &a) const {
  const auto &e = a.expr.v;
  if (const auto *c = std::get_if<ir::Const>(&e))
    return value(ir::Operand::constant(*c));
  if (const auto *rr = std::get_if<ir::Expr::ReadResult>(&e))
    return "bool(c[" + decimal(rr->result) + "])";
  if (const auto *ld = std::get_if<ir::Expr::Load>(&e))
    return "s" + decimal(ld->slot);
  if (const auto *b = std::get_if<ir::Expr::Binary>(&e))
    return binary(*b, a.ty);
  if (const auto *ic = std::get_if<ir::Expr::ICmp>(&e))
    return icmp(*ic);
  if (const auto *fc = std::get_if<ir::Expr::FCmp>(&e))
    return fcmp(*fc);
  if (const auto *ca = std::get_if<ir::Expr::Cast>(&e))
    return cast(*ca, a.ty);
  return std::string(); // Select and Phi are written by the caller
}

std::expected<std::string, std::string> QasmWriter::binary(const ir::Expr::Binary &e,
                                                           Scalar d) const {
  const std::string a = value(e.a), b = value(e.b);
  if (d.kind == Scalar::I1) {
    switch (e.op) {
    case BinOp::Add:
    case BinOp::Sub:
    case BinOp::Xor:
      return a + " != " + b;
    case BinOp::Mul:
    case BinOp::And:
      return a + " && " + b;
    case BinOp::Or:
      return a + " || " + b;
    default:
      return Refusal("`" + std::string(ast::keyword(e.op)) + "` on booleans cannot be written " +
                     "as OpenQASM 3");
    }
  }
  switch (e.op) {
  case BinOp::Add:
    return wrap(d, a + " + " + b);
  case BinOp::Sub:
    return wrap(d, a + " - " + b);
  case BinOp::Mul:
    return wrap(d, a + " * " + b);
  case BinOp::SDiv:
    return wrap(d, a + " / " + b);
  case BinOp::Shl:
    return wrap(d, a + " << " + b);
  case BinOp::UDiv:
    return wrap(d, "int[64](" + unsigned_of(d, a) + " / " + unsigned_of(d, b) + ")");
  case BinOp::URem:
    return wrap(d, "int[64](" + unsigned_of(d, a) + " % " + unsigned_of(d, b) + ")");
  case BinOp::LShr:
    return wrap(d, "int[64](" + unsigned_of(d, a) + " >> " + unsigned_of(d, b) + ")");
  case BinOp::SRem:
    return a + " % " + b;
  case BinOp::AShr:
    return a + " >> " + b;
  case BinOp::And:
    return a + " & " + b;
  case BinOp::Or:
    return a + " | " + b;
  case BinOp::Xor:
    return a + " ^ " + b;
  case BinOp::FAdd:
    return a + " + " + b;
  case BinOp::FSub:
    return a + " - " + b;
  case BinOp::FMul:
    return a + " * " + b;
  case BinOp::FDiv:
    return a + " / " + b;
  case BinOp::FRem:
    break;
  }
  return Refusal("a floating point remainder cannot be written as OpenQASM 3");
}

std::string QasmWriter::icmp(const ir::Expr::ICmp &e) const {
  const std::string a = value(e.a), b = value(e.b);
  if (e.pred == IntPredicate::Eq)
    return a + " == " + b;
  if (e.pred == IntPredicate::Ne)
    return a + " != " + b;
  const bool sign = is_signed(e.pred);
  auto read = [&](const std::string &y) {
    if (e.ty.kind == Scalar::I1)
      return (sign ? "-int[64](" : "int[64](") + y + ")";
    return sign ? y : unsigned_of(e.ty, y);
  };
  return read(a) + " " + std::string(compare_word(e.pred)) + " " + read(b);
}

std::string QasmWriter::fcmp(const ir::Expr::FCmp &e) const {
  const std::string a = value(e.a), b = value(e.b);
  switch (e.pred) {
  case FloatPredicate::False:
    return "false";
  case FloatPredicate::True:
    return "true";
  case FloatPredicate::Oeq:
    return a + " == " + b;
  case FloatPredicate::Ogt:
    return a + " > " + b;
  case FloatPredicate::Oge:
    return a + " >= " + b;
  case FloatPredicate::Olt:
    return a + " < " + b;
  case FloatPredicate::Ole:
    return a + " <= " + b;
  case FloatPredicate::Une:
    return a + " != " + b;
  case FloatPredicate::One:
    return "(" + a + " < " + b + " || " + a + " > " + b + ")";
  case FloatPredicate::Ueq:
    return "!(" + a + " < " + b + " || " + a + " > " + b + ")";
  case FloatPredicate::Ugt:
    return "!(" + a + " <= " + b + ")";
  case FloatPredicate::Uge:
    return "!(" + a + " < " + b + ")";
  case FloatPredicate::Ult:
    return "!(" + a + " >= " + b + ")";
  case FloatPredicate::Ule:
    return "!(" + a + " > " + b + ")";
  case FloatPredicate::Ord:
    return "(" + a + " == " + a + " && " + b + " == " + b + ")";
  case FloatPredicate::Uno:
    break;
  }
  return "(" + a + " != " + a + " || " + b + " != " + b + ")";
}

std::expected<std::string, std::string> QasmWriter::cast(const ir::Expr::Cast &e, Scalar d) const {
  const std::string x = value(e.value);
  const Scalar s = e.from;
  if (s == d || (s.kind == d.kind && s.kind != Scalar::Int))
    return x;
  const std::string ty(type_word(d));
  switch (e.op) {
  case CastOp::PtrToInt:
  case CastOp::IntToPtr:
  case CastOp::BitCast:
  case CastOp::AddrSpaceCast:
    return Refusal("`" + std::string(ast::keyword(e.op)) + "` cannot be written as OpenQASM 3");
  case CastOp::FPTrunc:
  case CastOp::FPExt:
    return ty + "(" + x + ")";
  case CastOp::FPToUI:
  case CastOp::FPToSI:
    return narrow(d, "int[64](" + x + ")");
  default:
    break;
  }
  if (s.kind == Scalar::I1) {
    switch (e.op) {
    case CastOp::ZExt:
    case CastOp::UIToFP:
      return is_float(d) ? ty + "(int[64](" + x + "))" : "int[64](" + x + ")";
    case CastOp::SExt:
    case CastOp::SIToFP:
      return is_float(d) ? ty + "(-int[64](" + x + "))" : "-int[64](" + x + ")";
    default: // trunc
      return narrow(d, x);
    }
  }
  switch (e.op) {
  case CastOp::Trunc:
  case CastOp::SExt:
    return narrow(d, x);
  case CastOp::ZExt:
    return narrow(d, "int[64](" + unsigned_of(s, x) + ")");
  case CastOp::UIToFP:
    return ty + "(" + unsigned_of(s, x) + ")";
  default: // sitofp
    return ty + "(" + x + ")";
  }
}

} // namespace

std::vector<std::string> qasm_wires(std::span<const ir::QubitId> controls,
                                    std::span<const ir::QubitId> targets) {
  std::vector<std::string> out;
  out.reserve(controls.size() + targets.size());
  for (auto q : controls)
    out.push_back("q[" + decimal(q) + "]");
  for (auto q : targets)
    out.push_back("q[" + decimal(q) + "]");
  return out;
}

std::expected<std::string, std::string> emit_qasm3(const ir::Program &program) {
  return QasmWriter(program).emit();
}

} // namespace vorn::codegen
