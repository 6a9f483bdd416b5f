// The QIR text writer: one pass over the blocks into a body text, then the module around it
// (label globals first, which are only known once the body is written).
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "emit/codegen.hpp"
#include "opt/synth.hpp"
#include "opt/transpile.hpp"
#include "support/interrupt.hpp"
#include "support/num.hpp"
#include "support/pieces.hpp"

namespace vorn::codegen {

namespace {

template <class... F> struct Overloaded : F... { using F::operator()...; };

// The ops, blocks or lines passed between two looks at the caller's stop request. A text asked
// to stop is never finished: its refusal goes to a caller that drops it.
constexpr std::size_t kPollOps = std::size_t{1} << 14;

std::unexpected<std::string> stopped() { return std::unexpected(interrupt::failure().message); }

void append_int(std::string &out, std::int64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

void append_uint(std::string &out, std::uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// "0x" and the 16 upper-case hex digits of the IEEE pattern.
void append_hex_double(std::string &out, double y) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const auto bits = std::bit_cast<std::uint64_t>(y);
  out += "0x";
  for (int shift = 60; shift >= 0; shift -= 4)
    out += kDigits[(bits >> shift) & 0xF];
}

// The nearest single-precision value, as a double. Beyond the single range a plain conversion
// is undefined, so those values are rounded by hand: from halfway past the largest single
// (ties go to the even infinity) they become infinite.
double narrow(double x) {
  if (!(std::fabs(x) > static_cast<double>(FLT_MAX)))
    return static_cast<double>(static_cast<float>(x)); // in range, or NaN
  constexpr double halfway = 0x1.ffffffp127;
  if (std::fabs(x) >= halfway)
    return std::copysign(std::numeric_limits<double>::infinity(), x);
  return std::copysign(static_cast<double>(FLT_MAX), x);
}

// n sign-extended from its low `width` bits; unchanged from 64 bits on.
std::int64_t sign_extend(std::int64_t n, std::uint32_t width) {
  if (width >= 64)
    return n;
  if (width == 0)
    return 0;
  const unsigned shift = 64 - width;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(n) << shift) >> shift;
}

std::uint32_t bit_width(ir::Scalar s) {
  switch (s.kind) {
  case ir::Scalar::I1:
    return 1;
  case ir::Scalar::Int:
    return s.width;
  case ir::Scalar::Float:
    return 32;
  case ir::Scalar::Double:
    return 64;
  }
  return 64;
}

bool is_integer(ir::Scalar s) { return s.kind == ir::Scalar::I1 || s.kind == ir::Scalar::Int; }

bool same_type(ir::Scalar a, ir::Scalar b) {
  return a.kind == b.kind && (a.kind != ir::Scalar::Int || a.width == b.width);
}

std::string_view cast_name(ast::CastOp op, ir::Scalar from, ir::Scalar to) {
  const bool int_from = is_integer(from), int_to = is_integer(to);
  const bool same_width = bit_width(from) == bit_width(to);
  if (int_from && int_to) {
    if (bit_width(to) < bit_width(from))
      return "trunc";
    return op == ast::CastOp::SExt ? "sext" : "zext";
  }
  if (!int_from && int_to) {
    if (op == ast::CastOp::FPToUI)
      return "fptoui";
    return op == ast::CastOp::BitCast && same_width ? "bitcast" : "fptosi";
  }
  if (int_from && !int_to) {
    if (op == ast::CastOp::UIToFP)
      return "uitofp";
    return op == ast::CastOp::BitCast && same_width ? "bitcast" : "sitofp";
  }
  return from.kind == ir::Scalar::Double ? "fptrunc" : "fpext";
}

std::string_view record_function(const ir::Op::Record &r) {
  const bool start = !r.count && !r.value;
  switch (r.kind) {
  case ir::OutputKind::Result:
    return "__quantum__rt__result_record_output";
  case ir::OutputKind::Bool:
    return "__quantum__rt__bool_record_output";
  case ir::OutputKind::Int:
    return "__quantum__rt__int_record_output";
  case ir::OutputKind::Double:
    return "__quantum__rt__double_record_output";
  case ir::OutputKind::Tuple:
    return start ? "__quantum__rt__tuple_start_record_output"
                 : "__quantum__rt__tuple_record_output";
  case ir::OutputKind::Array:
    return start ? "__quantum__rt__array_start_record_output"
                 : "__quantum__rt__array_record_output";
  case ir::OutputKind::TupleEnd:
    return "__quantum__rt__tuple_end_record_output";
  case ir::OutputKind::ArrayEnd:
    return "__quantum__rt__array_end_record_output";
  }
  return "__quantum__rt__result_record_output";
}

void append_qubit(std::string &out, ir::QubitId q) {
  out += "%Qubit* inttoptr (i64 ";
  append_uint(out, q);
  out += " to %Qubit*)";
}

void append_result(std::string &out, ir::ResultId r) {
  out += "%Result* inttoptr (i64 ";
  append_uint(out, r);
  out += " to %Result*)";
}

// "c" per control and the kind's name, as refusals name a gate.
std::string gate_name(const ir::Gate &g) {
  std::string d(g.controls.size(), 'c');
  d += g.kind.name();
  return d;
}

// Reserved: the writer's own names "slot{digits}", "v{digits}" and "v{digits}.f".
bool reserved(std::string_view label) {
  auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (label.starts_with("slot"))
    return digits(label.substr(4));
  if (label.starts_with("v")) {
    auto rest = label.substr(1);
    if (rest.ends_with(".f"))
      rest.remove_suffix(2);
    return digits(rest);
  }
  return false;
}

// The block names given so far, for the test of each new one. An LLVM name stands for one text
// only, so a label is in use exactly when its LLVM name is among them. Open addressing over one
// table of positions in the list of names: millions of names are let go of as two buffers, where
// a set of nodes would walk and free them one by one (a quarter of a second for 1.4 million, in
// a stretch that no stop request can cut short).
class UsedNames {
public:
  UsedNames(const std::vector<std::string> &names, std::size_t expected)
      : names_(names), slots_(std::bit_ceil(2 * expected + 2)) {}

  // Whether `name` is not in use yet; then it is taken as the one the list gets next.
  bool claim(std::string_view name) { return add(name, true); }
  // Takes `name`, in use or not, as the one the list gets next.
  void take(std::string_view name) { add(name, false); }

private:
  struct Slot {
    std::uint32_t tag = 0;   // the hash's high half, which saves most text comparisons
    std::uint32_t index = 0; // position in the list plus one; 0 for an empty slot
  };

  bool add(std::string_view name, bool unless_used) {
    const std::size_t hash = std::hash<std::string_view>{}(name);
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = hash & mask;
    for (; slots_[at].index != 0; at = (at + 1) & mask)
      if (unless_used && slots_[at].tag == tag && names_[slots_[at].index - 1] == name)
        return false;
    slots_[at] = {tag, static_cast<std::uint32_t>(names_.size() + 1)};
    return true;
  }

  const std::vector<std::string> &names_;
  std::vector<Slot> slots_; // at most half full
};

// The arguments of one call and the parameter types of its declaration, built side by side.
struct Call {
  std::string args, types;

  // Starts the next argument: its type joins the declaration, its text is appended to `args`.
  std::string &add(std::string_view type) {
    if (!types.empty()) {
      types += ", ";
      args += ", ";
    }
    types += type;
    return args;
  }
};

class QirEmitter {
public:
  explicit QirEmitter(const ir::Program &program)
      : program_(program), types_(program.blocks), names_(block_names(program.blocks)) {
    // Asked to stop, the state stays partial and `emit` gives up at once.
    for (const auto &block : program.blocks)
      for (const auto &op : block.ops) {
        if (stop_asked_())
          return;
        if (const auto *a = op.as<ir::Op::Assign>()) {
          if (const auto *c = std::get_if<ir::Const>(&a->expr.v))
            constants_.insert_or_assign(a->dst, *c);
        } else if (const auto *r = op.as<ir::Op::Record>()) {
          const bool start =
              (r->kind == ir::OutputKind::Tuple || r->kind == ir::OutputKind::Array) && !r->count &&
              !r->value;
          if (start || r->kind == ir::OutputKind::TupleEnd || r->kind == ir::OutputKind::ArrayEnd)
            no_labels_ = true;
        }
      }
    label_prefix_ =
        program.name.size() >= 5 && program.name.starts_with("label") ? "output" : "label";
  }

  std::expected<std::string, std::string> emit() {
    if (vorn::interrupted())
      return stopped();
    text::Pieces pieces;
    std::string &body = pieces.text();
    for (std::size_t i = 0; i < program_.blocks.size(); ++i) {
      if (stop_asked_())
        return stopped();
      const auto &block = program_.blocks[i];
      body += block_label(block.id);
      body += ":\n";
      if (i == 0)
        for (ir::SlotId s = 0; s < program_.num_slots; ++s) {
          if (stop_asked_())
            return stopped();
          body += "  %slot";
          append_uint(body, s);
          body += " = alloca ";
          body += ir::render_scalar(slot_type(s));
          body += '\n';
          pieces.settle();
        }
      for (const auto &op : block.ops) {
        if (stop_asked_())
          return stopped();
        if (auto done = emit_op(op, body); !done)
          return std::unexpected(std::move(done.error()));
        pieces.settle();
      }
      emit_term(block.term, body);
      pieces.settle();
    }

    const std::string name = c_string(program_.name);
    out_ += "; ModuleID = '" + name + "'\n";
    out_ += "source_filename = \"" + name + "\"\n\n";
    out_ += "%Result = type opaque\n%Qubit = type opaque\n\n";
    for (std::size_t k = 0; k < labels_.size(); ++k) {
      if (stop_asked_())
        return stopped();
      out_ += '@' + label_prefix_;
      append_uint(out_, k);
      out_ += " = internal constant [";
      append_uint(out_, labels_[k].size() + 1);
      out_ += " x i8] c\"" + c_string(labels_[k]) + "\\00\"\n";
    }
    if (!labels_.empty())
      out_ += '\n';
    out_ += "define void @" + llvm_name(program_.name) + "() #0 {\n";

    // What follows the body is written first, so that the body is copied once into a text with
    // room for all of it.
    std::string tail = "}\n\n";
    for (const auto &[signature, params] : declarations_)
      tail += "declare " + signature + "(" + params + ")\n";
    tail += '\n';
    tail += "attributes #0 = { \"entry_point\" \"output_labeling_schema\" \"qir_profiles\"=\"";
    tail += ir::profile_name(program_.profile);
    tail += "\" \"required_num_qubits\"=\"";
    append_uint(tail, program_.num_qubits);
    tail += "\" \"required_num_results\"=\"";
    append_uint(tail, program_.num_results);
    tail += "\" }\n\n";
    tail += "!llvm.module.flags = !{!0, !1, !2, !3}\n\n";
    tail += "!0 = !{i32 1, !\"qir_major_version\", i32 1}\n";
    tail += "!1 = !{i32 7, !\"qir_minor_version\", i32 0}\n";
    tail += "!2 = !{i32 1, !\"dynamic_qubit_management\", i1 false}\n";
    tail += "!3 = !{i32 1, !\"dynamic_result_management\", i1 false}\n";
    out_.reserve(out_.size() + pieces.size() + tail.size());
    std::move(pieces).append_to(out_);
    if (vorn::interrupted())
      return stopped();
    out_ += tail;
    return std::move(out_);
  }

private:
  struct Native {
    transpile::GateSet set;
    synth::Synth synth;
    Native() : set(transpile::GateSet::native()), synth(set) {}
  };

  const ir::Program &program_;
  Types types_;
  std::vector<std::string> names_;
  std::unordered_map<ir::ValueId, ir::Const> constants_;
  std::string label_prefix_;
  bool no_labels_ = false;

  std::string out_;
  interrupt::Poll stop_asked_{kPollOps}; // counts the ops, blocks and lines passed
  std::vector<std::pair<std::string, std::string>> declarations_;
  std::vector<std::string> labels_;
  std::unordered_map<std::string, std::size_t> label_index_; // text -> index in labels_
  std::unique_ptr<Native> native_;                           // built on first need

  // A terminator or phi may name a block that does not exist in a malformed program: it gets a
  // name of its own rather than a read past the list.
  std::string block_label(ir::BlockId b) const {
    if (b < names_.size())
      return names_[b];
    return llvm_name("missing." + std::to_string(b));
  }

  ir::Scalar slot_type(ir::SlotId s) const {
    if (auto it = types_.slots.find(s); it != types_.slots.end())
      return it->second;
    return ir::Scalar::integer(64);
  }

  void declare(std::string signature, std::string_view params) {
    for (const auto &d : declarations_)
      if (d.first == signature)
        return;
    declarations_.emplace_back(std::move(signature), std::string(params));
  }

  void append_operand(std::string &out, const ir::Operand &x, ir::Scalar at) const {
    if (auto c = x.as_const()) {
      out += qir_constant(*c, at);
      return;
    }
    const ir::ValueId v = *x.as_value();
    if (auto it = constants_.find(v); it != constants_.end())
      out += qir_constant(it->second, at);
    else if (types_.values.contains(v)) {
      out += "%v";
      append_uint(out, v);
    } else
      out += "undef";
  }

  std::expected<void, std::string> emit_op(const ir::Op &op, std::string &body) {
    return std::visit(
        Overloaded{
            [&](const ir::Gate &g) { return emit_gate(g, body); },
            [&](const ir::Op::Measure &m) -> std::expected<void, std::string> {
              Call call;
              append_qubit(call.add("%Qubit*"), m.qubit);
              append_result(call.add("%Result* writeonly"), m.result);
              emit_call("__quantum__qis__mz__body", call, body);
              return {};
            },
            [&](const ir::Op::Reset &r) -> std::expected<void, std::string> {
              Call call;
              append_qubit(call.add("%Qubit*"), r.qubit);
              emit_call("__quantum__qis__reset__body", call, body);
              return {};
            },
            [&](const ir::Op::Assign &a) -> std::expected<void, std::string> {
              emit_assign(a, body);
              return {};
            },
            [&](const ir::Op::Record &r) -> std::expected<void, std::string> {
              emit_record(r, body);
              return {};
            },
            [](const ir::Op::Message &) -> std::expected<void, std::string> { return {}; },
            [&](const ir::Op::Store &s) -> std::expected<void, std::string> {
              const ir::Scalar ty = slot_type(s.slot); // a stored slot always has its entry
              body += "  store " + ir::render_scalar(ty) + ' ';
              append_operand(body, s.value, ty);
              body += ", ptr %slot";
              append_uint(body, s.slot);
              body += '\n';
              return {};
            },
        },
        op.v);
  }

  void emit_assign(const ir::Op::Assign &a, std::string &body) {
    if (std::holds_alternative<ir::Const>(a.expr.v))
      return; // every use shows the constant itself
    const std::string t = ir::render_scalar(a.ty);
    body += "  %v";
    append_uint(body, a.dst);
    body += " = ";
    std::visit(Overloaded{
                   [](const ir::Const &) {},
                   [&](const ir::Expr::Binary &e) {
                     body += ast::keyword(e.op);
                     body += ' ' + t + ' ';
                     append_operand(body, e.a, a.ty);
                     body += ", ";
                     append_operand(body, e.b, a.ty);
                   },
                   [&](const ir::Expr::ICmp &e) { emit_compare("icmp ", e, body); },
                   [&](const ir::Expr::FCmp &e) { emit_compare("fcmp ", e, body); },
                   [&](const ir::Expr::Select &e) {
                     body += "select i1 ";
                     append_operand(body, e.cond, ir::Scalar::i1());
                     body += ", " + t + ' ';
                     append_operand(body, e.a, a.ty);
                     body += ", " + t + ' ';
                     append_operand(body, e.b, a.ty);
                   },
                   [&](const ir::Expr::Cast &e) {
                     body += same_type(e.from, a.ty) ? std::string_view("bitcast")
                                                     : cast_name(e.op, e.from, a.ty);
                     body += ' ' + ir::render_scalar(e.from) + ' ';
                     append_operand(body, e.value, e.from);
                     body += " to " + t;
                   },
                   [&](const ir::Expr::Phi &e) {
                     body += "phi " + t + ' ';
                     bool first = true;
                     for (const auto &[from, value] : e.entries) {
                       if (!first)
                         body += ", ";
                       first = false;
                       body += "[ ";
                       append_operand(body, value, a.ty);
                       body += ", %" + block_label(from) + " ]";
                     }
                   },
                   [&](const ir::Expr::ReadResult &e) {
                     body += "call i1 @__quantum__qis__read_result__body(";
                     append_result(body, e.result);
                     body += ')';
                     declare("i1 @__quantum__qis__read_result__body", "%Result*");
                   },
                   [&](const ir::Expr::Load &e) {
                     body += "load " + t + ", ptr %slot";
                     append_uint(body, e.slot);
                   },
               },
               a.expr.v);
    body += '\n';
  }

  // An integer or floating-point comparison: both carry the predicate and the operands' type.
  template <class Compare>
  void emit_compare(std::string_view instruction, const Compare &e, std::string &body) const {
    body += instruction;
    body += ast::keyword(e.pred);
    body += ' ' + ir::render_scalar(e.ty) + ' ';
    append_operand(body, e.a, e.ty);
    body += ", ";
    append_operand(body, e.b, e.ty);
  }

  // "  call void @function(args)" and the function's declaration.
  void emit_call(std::string_view function, const Call &call, std::string &body) {
    body += "  call void @";
    body += function;
    body += '(' + call.args + ")\n";
    declare("void @" + std::string(function), call.types);
  }

  void emit_record(const ir::Op::Record &r, std::string &body) {
    Call call;
    if (r.result) {
      append_result(call.add("%Result*"), *r.result);
    } else if (r.value) {
      const ir::Scalar u = r.kind == ir::OutputKind::Bool     ? ir::Scalar::i1()
                           : r.kind == ir::OutputKind::Double ? ir::Scalar::f64()
                                                              : ir::Scalar::integer(64);
      const std::string us = ir::render_scalar(u);
      append_operand(call.add(us) += us + ' ', *r.value, u);
    } else if (r.count) {
      append_int(call.add("i64") += "i64 ", *r.count);
    }
    if (!no_labels_) {
      std::string &args = call.add("i8*");
      // An empty label is a label: the runtime writes its empty field, and none for null.
      if (!r.label)
        args += "i8* null";
      else {
        auto [it, fresh] = label_index_.try_emplace(*r.label, labels_.size());
        if (fresh)
          labels_.push_back(*r.label);
        std::string size;
        append_uint(size, r.label->size() + 1);
        args += "i8* getelementptr inbounds ([" + size + " x i8], [" + size + " x i8]* @" +
                label_prefix_;
        append_uint(args, it->second);
        args += ", i64 0, i64 0)";
      }
    }
    emit_call(record_function(r), call, body);
  }

  void emit_term(const ir::Term &term, std::string &body) const {
    std::visit(
        Overloaded{
            [&](const ir::Term::Ret &) { body += "  ret void\n"; },
            [&](const ir::Term::Br &b) { body += "  br label %" + block_label(b.target) + '\n'; },
            [&](const ir::Term::CondBr &b) {
              body += "  br i1 ";
              append_operand(body, b.cond, ir::Scalar::i1());
              body += ", label %" + block_label(b.then) + ", label %" + block_label(b.else_) + '\n';
            },
            [&](const ir::Term::Switch &s) {
              ir::Scalar u = ir::Scalar::integer(64);
              switch (s.value.v.index()) {
              case 0:
                u = ir::Scalar::i1();
                break;
              case 1:
                break;
              case 2:
                u = ir::Scalar::f64();
                break;
              default:
                if (auto it = types_.values.find(*s.value.as_value()); it != types_.values.end())
                  u = it->second;
              }
              const std::string us = ir::render_scalar(u);
              body += "  switch " + us + ' ';
              append_operand(body, s.value, u);
              body += ", label %" + block_label(s.default_) + " [\n";
              for (const auto &[key, target] : s.cases) {
                body += "    " + us + ' ' + qir_constant(ir::Const{key}, u) + ", label %" +
                        block_label(target) + '\n';
              }
              body += "  ]\n";
            },
            [&](const ir::Term::Unreachable &) { body += "  unreachable\n"; },
        },
        term.v);
  }

  std::expected<void, std::string> emit_gate(const ir::Gate &g, std::string &body) {
    if (g.kind.tag == ir::GateKind::Unitary && g.controls.empty()) {
      const ZyzAngles a = zyz_angles(g.kind.matrix());
      const std::pair<ir::GateKind::Tag, double> steps[] = {
          {ir::GateKind::Rz, a.lambda}, {ir::GateKind::Ry, a.theta}, {ir::GateKind::Rz, a.phi}};
      std::vector<ir::Gate> rotations;
      for (const auto &[tag, angle] : steps) {
        ir::Gate &step = rotations.emplace_back();
        step.kind = tag;
        step.targets = g.targets;
        step.params.push_back(ir::Operand::real(angle));
        step.span = g.span;
      }
      return emit_gates(rotations, body);
    }
    if (auto f = intrinsic(g.kind, g.controls.size())) {
      Call call;
      for (const auto &p : g.params)
        append_operand(call.add("double") += "double ", p, ir::Scalar::f64());
      for (auto q : g.controls)
        append_qubit(call.add("%Qubit*"), q);
      for (auto q : g.targets)
        append_qubit(call.add("%Qubit*"), q);
      emit_call(*f, call, body);
      return {};
    }
    for (const auto &p : g.params)
      if (!p.is_const())
        return std::unexpected("`" + gate_name(g) + "` with a runtime angle has no QIR intrinsic");
    // A decomposition is real work, and one gate of many controls makes tens of thousands.
    if (vorn::interrupted())
      return stopped();
    if (!native_)
      native_ = std::make_unique<Native>();
    auto gates = transpile::translate(g, native_->set, native_->synth);
    bool usable = gates.has_value();
    if (usable)
      for (const auto &h : *gates)
        usable = usable && intrinsic(h.kind, h.controls.size()).has_value();
    const std::string refusal =
        "`" + gate_name(g) + "` has no QIR intrinsic and cannot be decomposed into one";
    if (!usable) {
      // The translation stops at two controls; more controls are peeled off one at a time.
      auto peeled = peel_control(g);
      if (!peeled)
        return std::unexpected(refusal);
      if (auto done = emit_gates(*peeled, body); !done)
        return vorn::interrupted() ? done : std::unexpected(refusal);
      return {};
    }
    return emit_gates(*gates, body);
  }

  std::expected<void, std::string> emit_gates(std::span<const ir::Gate> gates, std::string &body) {
    for (const auto &h : gates)
      if (auto done = emit_gate(h, body); !done)
        return done;
    return {};
  }

  // A gate with constant parameters and at least two controls (swap: its second target as an x
  // with the first target as one more control, between two cx) as gates with fewer controls:
  // with V a square root of the base matrix U and c the last control,
  //   C^n(U) = C^(n-1)(V) on the target · C^(n-1)(X) on c · C_c(V†) · C^(n-1)(X) on c · C_c(V),
  // in time order from the right. The gate count grows threefold per control, so the controls
  // are capped.
  static std::optional<std::vector<ir::Gate>> peel_control(const ir::Gate &g) {
    constexpr std::size_t kMaxControls = 10;
    const auto params = synth::gate_params(g.params);
    if (!params || g.controls.size() < 2 || g.controls.size() > kMaxControls)
      return std::nullopt;
    auto gate = [&](ir::GateKind kind, std::span<const ir::QubitId> controls, ir::QubitId target) {
      ir::Gate h;
      h.kind = std::move(kind);
      for (auto q : controls)
        h.controls.push_back(q);
      h.targets.push_back(target);
      h.span = g.span;
      return h;
    };
    std::vector<ir::Gate> out;
    if (g.kind.tag == ir::GateKind::Swap) {
      if (g.targets.size() != 2)
        return std::nullopt;
      std::vector<ir::QubitId> controls(g.controls.begin(), g.controls.end());
      controls.push_back(g.targets[0]);
      const ir::QubitId pair[] = {g.targets[1]};
      out.push_back(gate(ir::GateKind::X, pair, g.targets[0]));
      out.push_back(gate(ir::GateKind::X, controls, g.targets[1]));
      out.push_back(gate(ir::GateKind::X, pair, g.targets[0]));
      return out;
    }
    if (g.targets.size() != 1)
      return std::nullopt;
    const auto u = ir::matrix_for(g.kind.tag, g.kind.matrix(), *params);
    const auto v = square_root(u);
    const ir::Matrix2 v_dagger{std::conj(v.a), std::conj(v.c), std::conj(v.b), std::conj(v.d)};
    const std::span<const ir::QubitId> all(g.controls.begin(), g.controls.end());
    const auto rest = all.first(all.size() - 1);
    const ir::QubitId last = all.back(), target = g.targets[0];
    out.push_back(gate(ir::GateKind::unitary(v), all.last(1), target));
    out.push_back(gate(ir::GateKind::X, rest, last));
    out.push_back(gate(ir::GateKind::unitary(v_dagger), all.last(1), target));
    out.push_back(gate(ir::GateKind::X, rest, last));
    out.push_back(gate(ir::GateKind::unitary(v), rest, target));
    return out;
  }

  // A square root of a 2x2 matrix: (M + s I) / sqrt(tr M + 2 s) with s = ±sqrt(det M), the sign
  // that keeps the divisor away from zero (it vanishes only for one sign when M is unitary).
  static ir::Matrix2 square_root(const ir::Matrix2 &m) {
    using C = std::complex<double>;
    const C det = m.a * m.d - m.b * m.c, trace = m.a + m.d;
    C s = std::sqrt(det);
    if (std::abs(trace - 2.0 * s) > std::abs(trace + 2.0 * s))
      s = -s;
    const C t = std::sqrt(trace + 2.0 * s);
    if (t == C(0.0))
      return m; // not unitary; any result will do, the translation judges it
    return {(m.a + s) / t, m.b / t, m.c / t, (m.d + s) / t};
  }
};

} // namespace

std::optional<std::string_view> intrinsic(const ir::GateKind &kind, std::size_t controls) {
  const ir::GateInfo &info = ir::gate_info(kind.tag);
  std::string_view name;
  if (controls == 0)
    name = info.qir;
  else if (controls == 1)
    name = info.qir_controlled;
  else if (controls == 2 && kind.tag == ir::GateKind::X)
    name = "__quantum__qis__ccx__body";
  else if (controls == 2 && kind.tag == ir::GateKind::Z)
    name = "__quantum__qis__ccz__body";
  if (name.empty())
    return std::nullopt;
  return name;
}

std::vector<std::string> block_names(std::span<const ir::Block> blocks) {
  std::vector<std::string> names;
  names.reserve(blocks.size());
  UsedNames used(names, blocks.size());
  interrupt::Poll stop_asked(kPollOps);
  for (const auto &block : blocks) {
    if (stop_asked())
      break;
    std::string name = llvm_name(block.label);
    if (block.label.empty() || reserved(block.label) || !used.claim(name)) {
      name = llvm_name(block.label + '.' + std::to_string(block.id));
      used.take(name); // not tested again
    }
    names.push_back(std::move(name));
  }
  return names;
}

std::string llvm_name(std::string_view text) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' ||
           c == '.' || c == '_' || c == '-';
  };
  bool ok = !text.empty() && !(text[0] >= '0' && text[0] <= '9');
  for (char c : text)
    ok = ok && plain(c);
  if (ok)
    return std::string(text);
  return '"' + c_string(text) + '"';
}

std::string c_string(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') {
      out += '\\';
      out += kDigits[b >> 4];
      out += kDigits[b & 0xF];
    } else
      out += ch;
  }
  return out;
}

std::string qir_constant(const ir::Const &c, ir::Scalar at) {
  std::string out;
  // The integer the constant stands for at an integer type: doubles truncate, saturating.
  auto as_integer = [&]() -> std::int64_t {
    switch (c.index()) {
    case 0:
      return std::get<0>(c) ? 1 : 0;
    case 1:
      return std::get<1>(c);
    default:
      return num::saturate<std::int64_t>(std::get<2>(c));
    }
  };
  auto as_double = [&]() -> double {
    switch (c.index()) {
    case 0:
      return std::get<0>(c) ? 1.0 : 0.0;
    case 1:
      return static_cast<double>(std::get<1>(c));
    default:
      return std::get<2>(c);
    }
  };
  switch (at.kind) {
  case ir::Scalar::I1:
    return (static_cast<std::uint64_t>(as_integer()) & 1) != 0 ? "true" : "false";
  case ir::Scalar::Int:
    append_int(out, sign_extend(as_integer(), at.width));
    return out;
  case ir::Scalar::Float:
    append_hex_double(out, narrow(as_double()));
    return out;
  case ir::Scalar::Double:
    append_hex_double(out, as_double());
    return out;
  }
  return out;
}

std::expected<std::string, std::string> emit_qir(const ir::Program &program) {
  return QirEmitter(program).emit();
}

} // namespace vorn::codegen
