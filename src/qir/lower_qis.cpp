// Lowering of QIS and runtime calls: gates, pair rotations, measurements, result reads and
// comparisons, output records, messages and the compile-time bookkeeping of qubit allocation.
#include <numbers>
#include <unordered_set>

#include "qir/lower.hpp"
#include "support/num.hpp"

namespace vorn::lower {

namespace {

using ir::GateKind;
using qis::Functor;
using qis::IntrinsicKind;

// A signed 128-bit integer in decimal.
std::string int128_text(ast::Int128 v) {
  if (v == 0)
    return "0";
  const bool negative = v < 0;
  unsigned __int128 u =
      negative ? ~static_cast<unsigned __int128>(v) + 1 : static_cast<unsigned __int128>(v);
  std::string digits;
  while (u) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  return negative ? "-" + digits : digits;
}

// The text of a string that the program made from a constant, when its bytes are whole: a text
// in which an invalid byte was replaced has another length than the runtime's string.
std::optional<std::string_view> string_text(const Bindings &bindings, const ast::Value &value) {
  const auto *l = value.get_if<ast::Value::Local>();
  auto it = l ? bindings.find(l->name) : bindings.end();
  const auto *o = it == bindings.end() ? nullptr : it->second.get_if<Binding::Operand>();
  if (!o || !o->text || o->text->find("\xEF\xBF\xBD") != std::string::npos)
    return std::nullopt;
  return *o->text;
}

// What the runtime's string functions give for strings made from constants: the length in bytes
// and equality. Nothing for any other function or string.
std::optional<ir::Operand> string_function(const Bindings &bindings, std::string_view op,
                                           const std::vector<ast::Argument> &args) {
  if (op == "string_get_length" && !args.empty())
    if (auto text = string_text(bindings, args[0].value))
      return ir::Operand::integer(static_cast<std::int64_t>(text->size()));
  if (op == "string_equal" && args.size() >= 2)
    if (auto a = string_text(bindings, args[0].value))
      if (auto b = string_text(bindings, args[1].value))
        return ir::Operand::boolean(*a == *b);
  return std::nullopt;
}

// The integer of a constant inttoptr expression, whatever its target type.
std::optional<ast::Int128> inttoptr_integer(const ast::Value &v) {
  const auto *e = v.get_if<ast::Value::Expr>();
  const auto *c = e ? e->expr->get_if<ast::ConstExpr::Cast>() : nullptr;
  if (!c || c->op != ast::CastOp::IntToPtr)
    return std::nullopt;
  const auto *n = c->value.value.get_if<ast::Value::Int>();
  if (!n)
    return std::nullopt;
  // A narrow integer is zero-extended to an address.
  if (const auto *i = c->value.ty.get_if<ast::Ty::Int>(); i && i->width < 64)
    return static_cast<ast::Int128>(constants::bits(n->value, i->width));
  return n->value;
}

bool is_adjoint(Functor f) { return f == Functor::Adj || f == Functor::CtlAdj; }
bool is_controlled(Functor f) { return f == Functor::Ctl || f == Functor::CtlAdj; }

// The adjoint kind; rotations keep their kind (their angle is negated instead).
std::optional<GateKind::Tag> adjoint(GateKind::Tag t) {
  const ir::GateInfo &info = ir::gate_info(t);
  if (info.source == ir::MatrixSource::Payload)
    return std::nullopt;
  return info.inverse;
}

ir::Gate make_gate(GateKind::Tag kind, ir::GateQubits controls, ir::GateQubits targets,
                   ir::GateParams params, diag::Span span) {
  return ir::Gate{GateKind(kind), std::move(controls), std::move(targets), std::move(params), span};
}

} // namespace

std::optional<ir::QubitId> Lowerer::qubit_arg(const ast::Call &call, std::size_t index,
                                              diag::Span span) {
  if (index >= call.args.size()) {
    error("missing qubit argument " + std::to_string(index + 1), span, "not enough arguments");
    return std::nullopt;
  }
  const ast::Argument &arg = call.args[index];
  if (auto q = qubit_of(arg.value)) {
    if (!q->dynamic && note_static_qubit(q->id, arg.span))
      return std::nullopt;
    use_qubit(q->id);
    return q->id;
  }
  if (auto n = inttoptr_integer(arg.value); n && (*n < 0 || *n >= kMaxIds)) {
    error("qubit index " + int128_text(*n) + " is out of range", arg.span,
          "qubit ids must be below " + std::to_string(kMaxIds));
    return std::nullopt;
  }
  if (report_unknown(arg.value, arg.span, Role::Qubit))
    return std::nullopt;
  report(diag::Diagnostic::error("cannot resolve this operand to a qubit")
             .with_code(diag::code::kCannotLower)
             .primary(arg.span, "expected a static qubit reference")
             .note("use inttoptr, null, or a constant array index"));
  return std::nullopt;
}

std::optional<std::vector<ir::QubitId>>
Lowerer::qubit_args(const ast::Call &call, std::size_t first, std::size_t end, diag::Span span) {
  std::vector<ir::QubitId> out;
  for (std::size_t i = first; i < end; ++i) {
    auto q = qubit_arg(call, i, span);
    if (!q)
      return std::nullopt;
    out.push_back(*q);
  }
  return out;
}

std::optional<ir::ResultId> Lowerer::result_arg(const std::vector<ast::Argument> &args,
                                                std::size_t index, diag::Span span) {
  if (index >= args.size()) {
    error("missing result argument " + std::to_string(index + 1), span, "not enough arguments");
    return std::nullopt;
  }
  const ast::Argument &arg = args[index];
  if (auto r = static_result(arg.value)) {
    use_result(*r);
    return r;
  }
  if (auto n = inttoptr_integer(arg.value); n && (*n < 0 || *n >= kMaxIds)) {
    error("result index " + int128_text(*n) + " is out of range", arg.span,
          "result ids must be below " + std::to_string(kMaxIds));
    return std::nullopt;
  }
  if (report_unknown(arg.value, arg.span, Role::Result))
    return std::nullopt;
  error("cannot resolve this operand to a measurement result", arg.span,
        "expected a static result reference");
  return std::nullopt;
}

std::optional<ir::Operand> Lowerer::angle_arg(const std::vector<ast::Argument> &args,
                                              std::size_t index, bool negate, diag::Span span) {
  if (index >= args.size()) {
    error("missing rotation angle", span, "expected a double argument");
    return std::nullopt;
  }
  const ast::Argument &arg = args[index];
  auto x = operand(arg.value, arg.span);
  if (!x) {
    // An unknown value has been reported with its origin.
    if (!abandoned && !unknown_use)
      error("rotation angle is not a value", arg.span, "expected a number");
    return std::nullopt;
  }
  if (!negate)
    return x;
  if (auto c = x->as_const()) {
    if (const bool *b = std::get_if<bool>(&*c))
      return ir::Operand::real(*b ? -1.0 : -0.0);
    if (const auto *i = std::get_if<std::int64_t>(&*c))
      return ir::Operand::real(-static_cast<double>(*i));
    return ir::Operand::real(-std::get<double>(*c));
  }
  const ir::ValueId t = fresh_value();
  append_assign(t, ir::Scalar::f64(),
                ir::Expr{ir::Expr::Binary{ast::BinOp::FSub, ir::Operand::real(0.0), *x}}, span);
  return ir::Operand::value(t);
}

const Binding::QubitArray *Lowerer::control_array_of(const ast::Value &value) const {
  const auto *l = value.get_if<ast::Value::Local>();
  if (!l)
    return nullptr;
  auto it = bindings.find(l->name);
  // An array is bound only when all of its ids are below kMaxIds.
  return it == bindings.end() ? nullptr : it->second.get_if<Binding::QubitArray>();
}

bool Lowerer::take_qubit_operands(std::uint64_t count, diag::Span span) {
  if (count <= kMaxQubitOperands - std::min(qubit_operands, kMaxQubitOperands)) {
    qubit_operands += count;
    return true;
  }
  if (executing)
    give_up();
  else
    error("the program expands to more than " + std::to_string(kMaxQubitOperands) +
              " qubit operands",
          span, "this call passes the limit");
  return false;
}

void Lowerer::lower_gate(const ast::Call &call, const qis::Intrinsic &intrinsic, Functor functor,
                         diag::Span span) {
  GateKind::Tag kind = intrinsic.gate();
  const bool negate = is_adjoint(functor) && GateKind(kind).num_params() > 0;
  if (is_adjoint(functor)) {
    auto adj = adjoint(kind);
    if (!adj) {
      error("gate `" + std::string(GateKind(kind).name()) + "` has no adjoint", span,
            "cannot invert this gate");
      return;
    }
    kind = *adj;
  }
  const std::uint64_t controls = intrinsic.controls + (is_controlled(functor) ? 1 : 0);
  ir::GateParams params;
  for (std::uint64_t j = 0; j < intrinsic.angles; ++j) {
    auto a = angle_arg(call.args, j, negate, span);
    if (!a)
      return;
    params.push_back(*a);
  }
  const std::size_t first = intrinsic.angles;
  auto qubits = qubit_args(call, first, first + controls + intrinsic.targets, span);
  if (!qubits)
    return;
  const auto *array = is_controlled(functor) && first < call.args.size()
                          ? control_array_of(call.args[first].value)
                          : nullptr;
  if (!take_qubit_operands(qubits->size() - (array ? 1 : 0) + (array ? array->len : 0), span))
    return;
  if (array) {
    const Binding::QubitArray list = *array;
    qubits->erase(qubits->begin());
    qubits->insert(qubits->begin(), list.len, 0);
    for (std::uint64_t k = 0; k < list.len; ++k)
      (*qubits)[k] = static_cast<ir::QubitId>(list.first + k);
  }
  const std::size_t split = qubits->size() - intrinsic.targets;
  ir::GateQubits c, t;
  for (std::size_t i = 0; i < qubits->size(); ++i)
    (i < split ? c : t).push_back((*qubits)[i]);
  new_op().v.emplace<ir::Gate>(
      make_gate(kind, std::move(c), std::move(t), std::move(params), span));
}

void Lowerer::lower_pair_rotation(const ast::Call &call, const qis::Intrinsic &intrinsic,
                                  Functor functor, diag::Span span) {
  auto theta = angle_arg(call.args, 0, is_adjoint(functor), span);
  if (!theta)
    return;
  auto qubits = qubit_args(call, 1, is_controlled(functor) ? 4 : 3, span);
  if (!qubits)
    return;
  const auto *array = is_controlled(functor) && call.args.size() >= 2
                          ? control_array_of(call.args[1].value)
                          : nullptr;
  // Taken before the checks below, so that a refused call costs budget too. The rz has the
  // controls and one target, each cx two qubits, each basis change two one-qubit gates.
  const auto axis = static_cast<GateKind::Tag>(intrinsic.detail);
  const std::uint64_t n_controls = array ? array->len : qubits->size() - 2;
  if (!take_qubit_operands(n_controls + 1 + 4 + (axis == GateKind::Rz ? 0 : 4), span))
    return;
  if (array) {
    const Binding::QubitArray list = *array;
    qubits->erase(qubits->begin());
    qubits->insert(qubits->begin(), list.len, 0);
    for (std::uint64_t k = 0; k < list.len; ++k)
      (*qubits)[k] = static_cast<ir::QubitId>(list.first + k);
  }
  const char *name = axis == GateKind::Rx ? "rxx" : axis == GateKind::Ry ? "ryy" : "rzz";
  std::unordered_set<ir::QubitId> seen;
  for (ir::QubitId q : *qubits) {
    if (!seen.insert(q).second) {
      error("`" + std::string(name) + "` uses q" + std::to_string(q) + " more than once", span,
            "each qubit may appear once");
      return;
    }
  }
  const ir::QubitId a = (*qubits)[qubits->size() - 2];
  const ir::QubitId b = qubits->back();
  ir::GateQubits controls(qubits->begin(), qubits->end() - 2);

  auto one = [&](GateKind::Tag kind, ir::QubitId q, ir::GateParams params = {}) {
    new_op().v.emplace<ir::Gate>(make_gate(kind, {}, {q}, std::move(params), span));
  };
  auto basis = [&](bool after) {
    if (axis == GateKind::Rx) {
      one(GateKind::H, a);
      one(GateKind::H, b);
    } else if (axis == GateKind::Ry) {
      const double half_pi = after ? -num::kHalfPi : num::kHalfPi;
      one(GateKind::Rx, a, {ir::Operand::real(half_pi)});
      one(GateKind::Rx, b, {ir::Operand::real(half_pi)});
    }
  };
  auto cx = [&] { new_op().v.emplace<ir::Gate>(make_gate(GateKind::X, {a}, {b}, {}, span)); };
  basis(false);
  cx();
  new_op().v.emplace<ir::Gate>(make_gate(GateKind::Rz, std::move(controls), {b}, {*theta}, span));
  cx();
  basis(true);
}

void Lowerer::lower_record(const ast::Call &call, const qis::Intrinsic &intrinsic,
                           diag::Span span) {
  const auto kind = static_cast<ir::OutputKind>(intrinsic.detail);
  ir::Op::Record rec{kind, std::nullopt, std::nullopt, std::nullopt, std::nullopt, span};
  const auto &args = call.args;
  switch (kind) {
  case ir::OutputKind::Result:
    rec.result = result_arg(args, 0, span);
    if (rec.result && refused_results.contains(*rec.result))
      rec.result.reset();
    break;
  case ir::OutputKind::Bool:
  case ir::OutputKind::Int:
  case ir::OutputKind::Double:
    if (!args.empty()) {
      const ir::Scalar scalar = kind == ir::OutputKind::Bool  ? ir::Scalar::i1()
                                : kind == ir::OutputKind::Int ? ir::Scalar::integer(64)
                                                              : ir::Scalar::f64();
      rec.value = typed(args[0].value, scalar, args[0].span);
    }
    break;
  case ir::OutputKind::Tuple:
  case ir::OutputKind::Array:
    // A count known only at run time is the record's value, as for the other kinds.
    if (args.size() >= 2)
      if (auto x = operand(args[0].value, args[0].span)) {
        if (x->is_const())
          rec.count = ir::int_view(*x->as_const());
        else
          rec.value = x;
      }
    break;
  case ir::OutputKind::TupleEnd:
  case ir::OutputKind::ArrayEnd:
    break;
  }
  if (abandoned)
    return;
  if (!args.empty()) {
    rec.label = resolve_label(args.back().value);
    // A label argument (a pointer after the payload) whose text is not known now: refused rather
    // than dropped.
    const bool labelled =
        args.back().ty.is<ast::Ty::Ptr>() && (kind != ir::OutputKind::Result || args.size() >= 2);
    if (!rec.label && labelled && !report_unknown(args.back().value, args.back().span))
      if (const auto *l = args.back().value.get_if<ast::Value::Local>()) {
        auto it = bindings.find(l->name);
        const auto *o = it == bindings.end() ? nullptr : it->second.get_if<Binding::Operand>();
        if (it == bindings.end() || (o && !o->operand.is_const()))
          error("the label of this record is not known at compile time", args.back().span,
                "labels must be constant strings");
      }
  }
  new_op().v.emplace<ir::Op::Record>(std::move(rec)); // see append_assign
}

std::optional<Binding> Lowerer::result_side(const ast::Value &value) const {
  if (auto r = static_result(value))
    return Binding{Binding::Result{*r}};
  if (const auto *l = value.get_if<ast::Value::Local>())
    if (auto it = bindings.find(l->name);
        it != bindings.end() && it->second.get_if<Binding::Outcome>())
      return it->second;
  return std::nullopt;
}

std::optional<ir::Expr> Lowerer::result_comparison(const Binding &x, const Binding &y,
                                                   ast::IntPredicate pred, diag::Span span) {
  // A result whose measurement was refused has no outcome to compare: that refusal said why.
  for (const Binding *b : {&x, &y})
    if (const auto *r = b->get_if<Binding::Result>(); r && refused_results.contains(r->id))
      return std::nullopt;
  const bool eq = pred == ast::IntPredicate::Eq;
  const auto *u = x.get_if<Binding::Outcome>();
  const auto *v = y.get_if<Binding::Outcome>();
  if (u && v)
    return ir::Expr{ir::Const{(u->one == v->one) == eq}};
  auto read = [&](const Binding &b) -> ir::Operand {
    if (const auto *r = b.get_if<Binding::Result>())
      return read_result(r->id, span);
    return ir::Operand::boolean(b.get_if<Binding::Outcome>()->one);
  };
  const ir::Operand a = read(x);
  const ir::Operand b = read(y);
  return ir::Expr{ir::Expr::ICmp{pred, a, b, ir::Scalar::i1()}};
}

void Lowerer::lower_result_equal(const std::optional<std::string> &name,
                                 const std::vector<ast::Argument> &args, diag::Span span) {
  const auto x = args.size() > 0 ? result_side(args[0].value) : std::nullopt;
  const auto y = args.size() > 1 ? result_side(args[1].value) : std::nullopt;
  if (!x || !y) {
    if (unknown_arg(args, 0, Role::Result) || unknown_arg(args, 1, Role::Result))
      return;
    error("cannot compare these results", span, "operands do not resolve to measurement results");
    return;
  }
  if (auto expr = result_comparison(*x, *y, ast::IntPredicate::Eq, span))
    assign(name, ir::Scalar::i1(), std::move(*expr), span);
  else
    bind(name, Binding{Binding::Unknown{{}, span, {}, true}});
}

bool Lowerer::unknown_arg(const std::vector<ast::Argument> &args, std::size_t index, Role role) {
  return index < args.size() && report_unknown(args[index].value, args[index].span, role);
}

void Lowerer::lower_array_size(const std::optional<std::string> &name,
                               const std::vector<ast::Argument> &args, diag::Span span) {
  const auto *l = args.empty() ? nullptr : args[0].value.get_if<ast::Value::Local>();
  auto it = l ? bindings.find(l->name) : bindings.end();
  if (l && it == bindings.end())
    return; // an array that was never made: it has no length either
  if (it != bindings.end()) {
    if (const auto *array = it->second.get_if<Binding::QubitArray>()) {
      bind(name,
           Binding{Binding::Operand{ir::Operand::integer(static_cast<std::int64_t>(array->len))}});
      return;
    }
    if (it->second.get_if<Binding::Unknown>()) {
      bind(name, Binding(it->second));
      return;
    }
  }
  bind(name, Binding{Binding::Unknown{"the length of a classical array, which is not modelled",
                                      span, "this call reads the length of a classical array"}});
}

void Lowerer::lower_ignored(const std::optional<std::string> &name, const ast::Call &call,
                            diag::Span span) {
  const auto &args = call.args;
  const auto *g = call.callee.get_if<ast::Value::Global>();
  const std::string callee = g ? g->name : std::string();
  const std::string_view op = qis::operation(callee);
  const bool counts =
      op.ends_with("_update_reference_count") || op.ends_with("_update_alias_count");
  const bool copy = op.ends_with("_copy");
  // Invoking a callable runs its body, and making its adjoint or controlled form changes what an
  // invocation runs: code the lowering does not model, so dropping the call would be wrong.
  if (op.starts_with("callable_") && op != "callable_create" && !copy && !counts) {
    error("unsupported runtime call `" + callee + "`", span, "callables are not modelled");
    return;
  }
  if (!name)
    return;
  // A copy of an array of qubits is that array; a slice, a concatenation or another function of
  // one is another array, which its first qubit does not stand for (as a control array, it
  // would drop the other controls).
  if (const Binding *whole = args.empty() ? nullptr : array_binding(args[0].value);
      whole && whole->get_if<Binding::QubitArray>()) {
    if (op == "array_copy")
      bind(name, *whole);
    else
      bind(name,
           Binding{Binding::Unknown{"an array made from an array of qubits, which is not modelled",
                                    span, "this call makes another array of qubits"}});
    return;
  }
  if (auto computed = string_function(bindings, op, args)) {
    bind(name, Binding{Binding::Operand{*computed}});
    return;
  }
  auto b = args.empty() ? std::nullopt : binding_for(args[0].value);
  // A copy, or a count update, stands for what it is given; what other runtime functions make of
  // a value (a tuple of a size, a big integer, the length of a string ...) is the runtime's own,
  // unknown here, unless it comes from an unknown value, whose origin it keeps.
  if (!counts && !copy && !(b && b->get_if<Binding::Unknown>())) {
    bind(name, Binding{Binding::Unknown{"a call to `@" + callee + "`, which is not modelled", span,
                                        "the runtime computes this value"}});
    return;
  }
  if (b)
    bind(name, std::move(*b));
}

void Lowerer::lower_intrinsic(const std::optional<std::string> &name, const ast::Call &call,
                              const qis::Intrinsic &intrinsic, Functor functor, diag::Span span) {
  if (intrinsic.is_gate()) {
    lower_gate(call, intrinsic, functor, span);
    return;
  }
  const auto &args = call.args;
  switch (intrinsic.kind) {
  case IntrinsicKind::PairRotation:
    lower_pair_rotation(call, intrinsic, functor, span);
    return;
  case IntrinsicKind::Measure: {
    auto q = qubit_arg(call, 0, span);
    if (!q) {
      // The result it would write is never measured: its reads follow from this refusal.
      if (args.size() > 1)
        if (auto r = static_result(args[1].value))
          refused_results.insert(*r);
      return;
    }
    ir::ResultId r = 0;
    bool dynamic = false;
    if (args.size() > 1) {
      auto given = result_arg(args, 1, span);
      if (!given)
        return;
      r = *given;
    } else {
      // The runtime hands out the result, and its address.
      r = next_result;
      if (next_result < UINT32_MAX)
        ++next_result;
      use_result(r);
      dynamic = true;
    }
    bind(name, Binding{Binding::Result{r, dynamic}});
    new_op().v.emplace<ir::Op::Measure>(*q, r, span);
    if (intrinsic.detail != 0)
      new_op().v.emplace<ir::Op::Reset>(*q, span);
    return;
  }
  case IntrinsicKind::Reset:
    if (auto q = qubit_arg(call, 0, span))
      new_op().v.emplace<ir::Op::Reset>(*q, span);
    return;
  case IntrinsicKind::ReadResult:
    if (auto r = result_arg(args, 0, span)) {
      if (refused_results.contains(*r))
        bind(name, Binding{Binding::Unknown{{}, span, {}, true}});
      else
        assign(name, ir::Scalar::i1(), ir::Expr{ir::Expr::ReadResult{*r}}, span);
    }
    return;
  case IntrinsicKind::RecordOutput:
    lower_record(call, intrinsic, span);
    return;
  case IntrinsicKind::QubitAllocate: {
    const ir::QubitId id = next_qubit;
    bind(name, Binding{Binding::Qubit{id, true}});
    if (id < kMaxIds) {
      ++next_qubit;
      use_qubit(id);
      hand_out_qubits(id, 1, name, span);
    } else {
      too_wide = true;
    }
    return;
  }
  case IntrinsicKind::QubitAllocateArray: {
    auto c = args.empty() ? std::nullopt : const_of(args[0].value);
    if (!c || ir::int_view(*c) < 0) {
      if (unknown_arg(args, 0))
        return;
      error("qubit array length must be a compile time constant", span,
            "this length is not known at compile time");
      return;
    }
    const auto n = static_cast<std::uint64_t>(ir::int_view(*c));
    const std::uint64_t first = next_qubit;
    if (first + n > kMaxIds) {
      // No array of that length exists, so nothing may expand it. The count error names the
      // cause once; the uses of the array add nothing.
      too_wide = true;
      bind(name, Binding{Binding::Unknown{{}, span, {}, true}});
      return;
    }
    next_qubit = static_cast<std::uint32_t>(first + n);
    num_qubits = std::max(num_qubits, next_qubit);
    bind(name, Binding{Binding::QubitArray{n, static_cast<ir::QubitId>(first)}});
    hand_out_qubits(static_cast<ir::QubitId>(first), n, name, span);
    return;
  }
  case IntrinsicKind::ArrayElement: {
    const auto *l = args.empty() ? nullptr : args[0].value.get_if<ast::Value::Local>();
    auto it = l ? bindings.find(l->name) : bindings.end();
    if (it == bindings.end())
      return;
    if (it->second.get_if<Binding::ClassicalArray>()) {
      bind(name, Binding{Binding::ClassicalElement{}});
      return;
    }
    // An element of an unknown array is unknown for the same reason.
    if (it->second.get_if<Binding::Unknown>()) {
      bind(name, Binding(it->second));
      return;
    }
    const auto *arr = it->second.get_if<Binding::QubitArray>();
    if (!arr)
      return;
    const Binding::QubitArray array = *arr;
    auto c = args.size() < 2 ? std::nullopt : const_of(args[1].value);
    if (!c || ir::int_view(*c) < 0) {
      if (unknown_arg(args, 1))
        return;
      error("qubit array index must be a compile time constant", span,
            "this index depends on runtime state");
      return;
    }
    const auto i = static_cast<std::uint64_t>(ir::int_view(*c));
    if (i >= array.len) {
      error("qubit index " + std::to_string(i) + " is out of bounds for an array of " +
                std::to_string(array.len),
            span, "out of range");
      return;
    }
    use_qubit(array.first + i);
    bind(name, Binding{Binding::Qubit{static_cast<ir::QubitId>(array.first + i), true}});
    return;
  }
  case IntrinsicKind::ResultZero:
    bind(name, Binding{Binding::Outcome{false}});
    return;
  case IntrinsicKind::ResultOne:
    bind(name, Binding{Binding::Outcome{true}});
    return;
  case IntrinsicKind::ResultEqual:
    lower_result_equal(name, args, span);
    return;
  case IntrinsicKind::Message: {
    std::optional<std::string> text;
    if (!args.empty())
      text = resolve_label(args[0].value);
    new_op().v.emplace<ir::Op::Message>(text.value_or(std::string()), span);
    return;
  }
  case IntrinsicKind::ArrayCreate:
    bind(name, Binding{Binding::ClassicalArray{}});
    return;
  case IntrinsicKind::ArraySize:
    lower_array_size(name, args, span);
    return;
  case IntrinsicKind::StringCreate:
    // The string is the constant's bytes; its address reads as 0, as the constant pointer would.
    if (auto text = args.empty() ? std::nullopt : resolve_label(args[0].value)) {
      bind(name, Binding{Binding::Operand{ir::Operand::integer(0), std::move(text)}});
      return;
    }
    lower_ignored(name, call, span);
    return;
  case IntrinsicKind::QubitRelease:
  case IntrinsicKind::QubitReleaseArray:
    released = true;
    return;
  case IntrinsicKind::Initialize:
    return;
  case IntrinsicKind::Ignored:
    lower_ignored(name, call, span);
    return;
  default:
    return;
  }
}

} // namespace vorn::lower
