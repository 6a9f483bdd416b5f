// Lowering state, the translation of syntax-tree values, and the lowering of one instruction.
#include "qir/lower.hpp"

#include <algorithm>

#include "support/text.hpp"

namespace vorn::lower {

namespace {

template <class... F> struct Overloaded : F... { using F::operator()...; };

std::int64_t low64(ast::Int128 v) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(static_cast<unsigned __int128>(v)));
}

bool is_pointer_cast(ast::CastOp op) {
  return op == ast::CastOp::IntToPtr || op == ast::CastOp::PtrToInt || op == ast::CastOp::BitCast ||
         op == ast::CastOp::AddrSpaceCast;
}

// The name of a typed pointer's named pointee ("Qubit" for %Qubit*), else nothing.
std::optional<std::string_view> pointee_name(const ast::Ty &ty) {
  const auto *p = ty.get_if<ast::Ty::Ptr>();
  if (!p || !p->pointee)
    return std::nullopt;
  if (const auto *n = (**p->pointee).get_if<ast::Ty::Named>())
    return n->name;
  return std::nullopt;
}

bool is_constant_zero(const std::optional<ir::Const> &c) { return c && ir::int_view(*c) == 0; }

// The text of a label from its byte k on: empty past its end, or where byte k does not start a
// character.
std::string text_from(const std::string &whole, ast::Int128 k) {
  if (k < 0 || k >= static_cast<ast::Int128>(whole.size()) ||
      (static_cast<unsigned char>(whole[static_cast<std::size_t>(k)]) & 0xC0) == 0x80)
    return std::string();
  return whole.substr(static_cast<std::size_t>(k));
}

// A string whose text is known: a constant, or one that the runtime made of a constant.
bool is_string(const Binding &b) {
  const auto *o = b.get_if<Binding::Operand>();
  return o && o->text;
}

// Strings that differ by the way a program takes: a label or a message it chooses at run time.
Binding string_choice(diag::Span span) {
  return Binding{Binding::Unknown{"a choice between strings at run time", span,
                                  "labels and messages must be known at compile time"}};
}

} // namespace

ir::Scalar scalar_of(const ast::Ty &ty) {
  if (const auto *i = ty.get_if<ast::Ty::Int>()) {
    if (i->width == 1)
      return ir::Scalar::i1();
    return ir::Scalar::integer(std::clamp<std::uint32_t>(i->width, 2, 64));
  }
  if (ty.is<ast::Ty::Float>())
    return ir::Scalar::f32();
  if (ty.is<ast::Ty::Half>() || ty.is<ast::Ty::Double>() || ty.is<ast::Ty::X86Fp80>() ||
      ty.is<ast::Ty::Fp128>())
    return ir::Scalar::f64();
  return ir::Scalar::integer(64);
}

// ---- diagnostics and bookkeeping ----

void Lowerer::error(std::string message, diag::Span span, std::string label) {
  report(diag::Diagnostic::error(std::move(message))
             .with_code(diag::code::kCannotLower)
             .primary(span, std::move(label)));
}

void Lowerer::warn(std::string message, diag::Span span, std::string label) {
  report(diag::Diagnostic::warning(std::move(message)).primary(span, std::move(label)));
}

void Lowerer::report(diag::Diagnostic diagnostic) {
  if (diagnostic.severity == diag::Severity::Error)
    ++errors_raised;
  if (!reported.insert(diagnostic.identity()).second)
    return;
  diagnostics.push_back(std::move(diagnostic));
}

std::string Lowerer::label_name(const std::string &label) const {
  if (source_names)
    if (auto it = source_names->find(label); it != source_names->end()) {
      const inliner::SourceName &source = it->second;
      std::string out = "`" + source.name + "`";
      if (!source.function.empty())
        out += " in `@" + source.function + "`";
      return out;
    }
  return "`" + label + "`";
}

std::string Lowerer::local_name(const std::string &name) const {
  std::string out = label_name(name);
  out.insert(1, "%");
  return out;
}

void Lowerer::use_qubit(std::uint64_t id) {
  num_qubits = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(num_qubits, id + 1), UINT32_MAX));
}

void Lowerer::use_result(std::uint64_t id) {
  num_results = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(num_results, id + 1), UINT32_MAX));
}

void Lowerer::append_assign(ir::ValueId dst, ir::Scalar ty, ir::Expr expr, diag::Span span) {
  // Built in place: moving a whole Op through a temporary trips a false uninitialised-use
  // warning of GCC 12.
  new_op().v.emplace<ir::Op::Assign>(dst, ty, std::move(expr), span);
}

// ---- values ----

std::optional<ir::Operand> Lowerer::cannot_evaluate(diag::Span span) {
  if (executing)
    give_up();
  else
    error("cannot evaluate this constant expression", span, "no constant value at compile time");
  return std::nullopt;
}

std::optional<ir::Operand> Lowerer::operand(const ast::Value &value, diag::Span span) {
  using V = ast::Value;
  return std::visit(
      Overloaded{
          [&](const V::Local &l) -> std::optional<ir::Operand> {
            auto it = bindings.find(l.name);
            if (it == bindings.end()) {
              error(local_name(l.name) + " is not defined", span, "unknown value");
              return std::nullopt;
            }
            const Binding &b = it->second;
            if (const auto *o = b.get_if<Binding::Operand>()) {
              // A string's address is the runtime's (or the linker's, for a constant's).
              if (o->text) {
                unknown_address(l.name, span);
                return std::nullopt;
              }
              return o->operand;
            }
            if (const auto *c = b.get_if<Binding::Choice>())
              return read_choice(*c);
            // A qubit or a result used as data is its address, never its measured bit: only
            // reads and comparisons of results read a measurement.
            if (auto address = address_of(b))
              return ir::Operand::integer(*address);
            if (!report_unknown(value, span))
              unknown_address(l.name, span);
            return std::nullopt;
          },
          [](const V::Int &i) -> std::optional<ir::Operand> {
            return ir::Operand::integer(low64(i.value));
          },
          [](const V::Float &f) -> std::optional<ir::Operand> {
            return ir::Operand::real(f.value);
          },
          [](const V::Bool &b) -> std::optional<ir::Operand> {
            return ir::Operand::boolean(b.value);
          },
          [](const V::Null &) -> std::optional<ir::Operand> { return ir::Operand::integer(0); },
          [](const V::None &) -> std::optional<ir::Operand> { return ir::Operand::integer(0); },
          [](const V::Undef &) -> std::optional<ir::Operand> { return ir::Operand::integer(0); },
          [](const V::Poison &) -> std::optional<ir::Operand> { return ir::Operand::integer(0); },
          [](const V::ZeroInit &) -> std::optional<ir::Operand> { return ir::Operand::integer(0); },
          [&](const V::Expr &e) -> std::optional<ir::Operand> { return const_expr(*e.expr, span); },
          [](const auto &) -> std::optional<ir::Operand> { return std::nullopt; },
      },
      value.v);
}

bool Lowerer::report_unknown(const ast::Value &value, diag::Span use, Role role) {
  const auto *l = value.get_if<ast::Value::Local>();
  auto it = l ? bindings.find(l->name) : bindings.end();
  if (it == bindings.end())
    return false;
  const auto *u = it->second.get_if<Binding::Unknown>();
  // A choice between addresses is a number; only the qubit or the result it stands for is
  // unknown, and what the use needs says which of the two it is.
  std::optional<Binding::Unknown> chosen;
  if (const auto *c = it->second.get_if<Binding::Choice>(); c && role != Role::Value)
    u = &chosen.emplace(role == Role::Qubit
                            ? Binding::Unknown{"a choice between qubits at run time", c->at,
                                               "qubit operands must be known at compile time"}
                            : Binding::Unknown{"a choice between measurement results at run time",
                                               c->at,
                                               "result operands must be known at compile time"});
  if (!u)
    return false;
  if (!unknown_use) {
    unknown_use = *u;
    unknown_use->silent = true;
  }
  // One cause, one error: the first use of an unknown value reports where it comes from, and
  // every other use, of it or of a copy of it, adds nothing.
  if (u->silent ||
      !reported_unknowns
           .insert(u->origin + '\0' + std::to_string(u->at.start) + ':' + std::to_string(u->at.end))
           .second)
    return true;
  diag::Diagnostic d = diag::Diagnostic::error(local_name(l->name) + " comes from " + u->origin)
                           .with_code(diag::code::kCannotLower)
                           .primary(u->at, u->label);
  // A terminator's use lies on its whole block, which says nothing more when it holds the origin.
  if (use.start > u->at.start || use.end < u->at.end)
    d.labels.push_back(diag::Label{use, "its value is needed here"});
  report(std::move(d));
  return true;
}

std::optional<std::uint32_t> Lowerer::address_of(const Binding &binding) {
  if (const auto *q = binding.get_if<Binding::Qubit>(); q && !q->dynamic)
    return q->id;
  if (const auto *r = binding.get_if<Binding::Result>(); r && !r->dynamic)
    return r->id;
  if (const auto *a = binding.get_if<Binding::Address>())
    return a->id;
  return std::nullopt;
}

void Lowerer::unknown_address(const std::string &name, diag::Span span) {
  const auto &b = bindings.at(name);
  const bool bytes = b.get_if<Binding::Bytes>() != nullptr;
  const std::string what =
      bytes ? local_name(name) + ", bytes read from a global, which are not modelled as numbers"
            : "the address of " + local_name(name) + ", which is only known when the program runs";
  if (defer_addresses) {
    // The value being computed stands for it: reported where that is used, if anywhere.
    if (!unknown_use)
      unknown_use = Binding::Unknown{what, span,
                                     bytes ? "the bytes are used as a number here"
                                           : "the address is used as a number here"};
    return;
  }
  error(bytes ? local_name(name) + " holds bytes read from a global, which are not modelled as "
                                   "numbers"
              : "the address of " + local_name(name) + " is only known when the program runs",
        span, "it is used as a number here");
  if (!unknown_use)
    unknown_use = Binding::Unknown{{}, span, {}, true};
}

std::optional<ir::Const> Lowerer::const_of(const ast::Value &value) const {
  if (const auto *l = value.get_if<ast::Value::Local>()) {
    auto it = bindings.find(l->name);
    if (it == bindings.end())
      return std::nullopt;
    const Binding &b = it->second;
    if (const auto *o = b.get_if<Binding::Operand>())
      return o->operand.as_const();
    if (auto address = address_of(b))
      return ir::Const{std::int64_t{*address}};
    if (const auto *c = b.get_if<Binding::Cell>())
      return c->index < cells.size() ? cells[c->index] : std::nullopt;
    return std::nullopt;
  }
  if (const auto *i = value.get_if<ast::Value::Int>())
    return ir::Const{low64(i->value)};
  if (const auto *f = value.get_if<ast::Value::Float>())
    return ir::Const{f->value};
  if (const auto *b = value.get_if<ast::Value::Bool>())
    return ir::Const{b->value};
  if (value.is<ast::Value::Null>() || value.is<ast::Value::ZeroInit>())
    return ir::Const{std::int64_t{0}};
  return std::nullopt;
}

std::optional<ir::Operand> Lowerer::typed(const ast::Value &value, ir::Scalar scalar,
                                          diag::Span span) {
  auto x = operand(value, span);
  if (!x || !x->is_const())
    return x;
  return ir::Operand::constant(ir::convert(*x->as_const(), scalar));
}

std::optional<ir::QubitId> Lowerer::static_qubit(const ast::Value &value) const {
  if (auto q = qubit_of(value))
    return q->id;
  return std::nullopt;
}

std::optional<ir::ResultId> Lowerer::static_result(const ast::Value &value) const {
  if (const auto *l = value.get_if<ast::Value::Local>()) {
    auto it = bindings.find(l->name);
    if (it == bindings.end())
      return std::nullopt;
    if (const auto *r = it->second.get_if<Binding::Result>())
      return r->id;
    if (const auto *a = it->second.get_if<Binding::Address>())
      return a->id;
    return std::nullopt;
  }
  return static_id(value, "Result");
}

ir::Operand Lowerer::read_result(ir::ResultId result, diag::Span span) {
  use_result(result);
  const ir::ValueId v = fresh_value();
  append_assign(v, ir::Scalar::i1(), ir::Expr{ir::Expr::ReadResult{result}}, span);
  return ir::Operand::value(v);
}

void Lowerer::assign(const std::optional<std::string> &name, ir::Scalar scalar, ir::Expr expr,
                     diag::Span span) {
  if (executing) {
    auto folded = expr.fold(scalar, [](ir::ValueId) { return std::optional<ir::Const>{}; });
    if (folded) {
      bind(name, Binding{Binding::Operand{ir::Operand::constant(*folded)}});
      return;
    }
  }
  ir::ValueId dst = 0;
  // Pending phi operands are names of the entry function: a callee's local of the same name
  // is another value.
  auto pending = name && depth == 0 ? pending_phis.find(*name) : pending_phis.end();
  if (pending != pending_phis.end()) {
    dst = pending->second.first;
    pending_phis.erase(pending);
  } else {
    dst = fresh_value();
  }
  append_assign(dst, scalar, std::move(expr), span);
  bind(name, Binding{Binding::Operand{ir::Operand::value(dst)}});
}

void Lowerer::bind(const std::optional<std::string> &name, Binding binding) {
  if (name)
    bindings.insert_or_assign(*name, std::move(binding));
}

void Lowerer::propagate_binding(const std::optional<std::string> &name, const ast::Value &value) {
  const auto *l = value.get_if<ast::Value::Local>();
  if (!name || !l)
    return;
  auto it = bindings.find(l->name);
  if (it != bindings.end())
    bind(name, Binding(it->second));
}

std::optional<Binding::Qubit> Lowerer::qubit_of(const ast::Value &value) const {
  if (const auto *l = value.get_if<ast::Value::Local>()) {
    auto it = bindings.find(l->name);
    if (it == bindings.end())
      return std::nullopt;
    if (const auto *q = it->second.get_if<Binding::Qubit>())
      return *q;
    if (const auto *a = it->second.get_if<Binding::Address>())
      return Binding::Qubit{a->id};
    // An array's address, and so its first qubit's, is the runtime's.
    if (const auto *arr = it->second.get_if<Binding::QubitArray>())
      return Binding::Qubit{arr->first, true};
    return std::nullopt;
  }
  if (auto q = static_id(value, "Qubit"))
    return Binding::Qubit{*q};
  return std::nullopt;
}

std::optional<Binding> Lowerer::binding_for(const ast::Value &value) {
  if (auto q = qubit_of(value))
    return Binding{*q};
  if (const auto *l = value.get_if<ast::Value::Local>()) {
    auto it = bindings.find(l->name);
    if (it == bindings.end())
      return std::nullopt;
    return it->second;
  }
  // A constant string passed on is its text, for the labels and messages that read it.
  if (auto text = resolve_label(value))
    return Binding{Binding::Operand{ir::Operand::integer(0), std::move(text)}};
  // The address of a global is no number, as the global itself is none.
  if (const auto *e = value.get_if<ast::Value::Expr>()) {
    auto c = evaluator().evaluate(*e->expr);
    if (c ? std::holds_alternative<constants::Constant::Address>(c->v) : !c.error().local)
      return std::nullopt;
  }
  if (auto o = operand(value, diag::Span{}))
    return Binding{Binding::Operand{*o}};
  return std::nullopt;
}

std::optional<Binding> Lowerer::typed_binding(const ast::Value &value, const ast::Ty &ty) {
  if (auto w = wide_constant(value, ty))
    return w;
  const auto *p = ty.get_if<ast::Ty::Ptr>();
  if (p && p->pointee) {
    // A constant passed as a result is that result, not the qubit of the same number.
    if (pointee_name(ty) == "Result") {
      if (const auto *l = value.get_if<ast::Value::Local>())
        if (auto it = bindings.find(l->name);
            it != bindings.end() && it->second.get_if<Binding::Result>())
          return it->second;
      if (auto r = static_result(value))
        return Binding{Binding::Result{*r}};
    }
  } else if (p) {
    // An untyped pointer of a static id may be a qubit or a result: it stays an address.
    if (const auto *l = value.get_if<ast::Value::Local>()) {
      auto it = bindings.find(l->name);
      if (it != bindings.end() && it->second.get_if<Binding::Address>())
        return it->second;
    } else if (auto id = static_id(value, "")) {
      return Binding{Binding::Address{*id}};
    }
  }
  return binding_for(value);
}

void Lowerer::bind_params(const std::vector<ast::Param> &params) {
  for (const ast::Param &p : params) {
    if (!p.name)
      continue;
    const auto named = pointee_name(p.ty);
    if (named == "Qubit") {
      const ir::QubitId id = next_qubit;
      if (id < kMaxIds) {
        ++next_qubit;
        use_qubit(id);
      } else {
        too_wide = true;
      }
      bind(p.name, Binding{Binding::Qubit{id, true}});
    } else if (named == "Result") {
      const ir::ResultId id = next_result;
      if (next_result < UINT32_MAX)
        ++next_result;
      use_result(id);
      bind(p.name, Binding{Binding::Result{id, true}});
    } else {
      // Nothing calls the entry point with an argument.
      bind(p.name, Binding{Binding::Unknown{
                       "a parameter of the entry point, which has no value when the program runs",
                       p.span, "the entry point takes this parameter"}});
    }
  }
}

std::optional<std::vector<std::uint8_t>>
Lowerer::global_bytes(const std::vector<ast::GlobalVar> &globals, std::string_view name) {
  for (const ast::GlobalVar &g : globals) {
    if (g.name != name)
      continue;
    if (g.init)
      if (const auto *b = g.init->get_if<ast::Value::Bytes>())
        return b->bytes;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<ast::Value> Lowerer::global_element(const std::vector<ast::GlobalVar> &globals,
                                                  std::string_view name, std::uint64_t index) {
  for (const ast::GlobalVar &g : globals) {
    if (g.name != name)
      continue;
    if (g.init)
      if (const auto *a = g.init->get_if<ast::Value::Aggregate>(); a && index < a->elems.size())
        return a->elems[index].value;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> Lowerer::resolve_label(const ast::Value &value) const {
  const ast::Value *v = &value;
  for (;;) {
    const auto *e = v->get_if<ast::Value::Expr>();
    const auto *c = e ? e->expr->get_if<ast::ConstExpr::Cast>() : nullptr;
    if (!c)
      break;
    v = &c->value.value;
  }
  if (const auto *e = v->get_if<ast::Value::Expr>()) {
    const auto *g = e->expr->get_if<ast::ConstExpr::GetElementPtr>();
    if (!g)
      return std::nullopt;
    auto whole = resolve_label(g->base.value);
    if (!whole || g->indices.empty())
      return whole;
    const auto *k = g->indices.back().value.get_if<ast::Value::Int>();
    if (!k)
      return whole;
    return text_from(*whole, k->value);
  }

  std::optional<std::vector<std::uint8_t>> bytes;
  if (const auto *l = v->get_if<ast::Value::Local>()) {
    auto it = bindings.find(l->name);
    if (it != bindings.end()) {
      if (const auto *b = it->second.get_if<Binding::Bytes>())
        bytes = b->bytes;
      else if (const auto *o = it->second.get_if<Binding::Operand>())
        return o->text;
    }
  } else if (const auto *g = v->get_if<ast::Value::Global>()) {
    if (!global_written(g->name))
      bytes = global_bytes(module.globals, g->name);
  } else if (const auto *b = v->get_if<ast::Value::Bytes>()) {
    bytes = b->bytes;
  }
  if (!bytes)
    return std::nullopt;
  const auto end = std::find(bytes->begin(), bytes->end(), std::uint8_t{0});
  const std::string raw(bytes->begin(), end);
  std::string out;
  for (std::size_t pos = 0; pos < raw.size();)
    text::append_utf8(out, text::decode_utf8(raw, pos));
  return out;
}

// ---- instructions ----

void Lowerer::lower_instruction(const ast::Instruction &inst) {
  using K = ast::InstKind;
  const std::optional<std::string> &n = inst.result;
  const diag::Span s = inst.span;
  // A call of a defined function lowers the callee's instructions in between.
  std::optional<Binding::Unknown> outer = std::exchange(unknown_use, std::nullopt);
  // A loop runs the instruction again: what it bound before is not its value now.
  if (n)
    bindings.erase(*n);
  const std::uint64_t errors = errors_raised;
  const bool outer_defer =
      std::exchange(defer_addresses, n && (inst.kind.is<K::Binary>() || inst.kind.is<K::ICmp>() ||
                                           inst.kind.is<K::FCmp>() || inst.kind.is<K::Cast>() ||
                                           inst.kind.is<K::Select>() || inst.kind.is<K::Phi>()));
  std::visit(Overloaded{
                 [&](const ast::Call &call) { lower_call(n, call, s); },
                 [&](const K::Binary &b) {
                   if (lower_wide_binary(n, b, s))
                     return;
                   const ir::Scalar scalar = scalar_of(b.ty);
                   auto x = typed(b.lhs, scalar, s);
                   auto y = typed(b.rhs, scalar, s);
                   if (!x || !y)
                     return;
                   assign(n, scalar, ir::Expr{ir::Expr::Binary{b.op, *x, *y}}, s);
                 },
                 [&](const K::ICmp &c) { lower_icmp(n, c, s); },
                 [&](const K::FCmp &c) {
                   const ir::Scalar scalar = scalar_of(c.ty);
                   auto x = typed(c.lhs, scalar, s);
                   auto y = typed(c.rhs, scalar, s);
                   if (!x || !y)
                     return;
                   assign(n, ir::Scalar::i1(), ir::Expr{ir::Expr::FCmp{c.pred, *x, *y, scalar}}, s);
                 },
                 [&](const K::Cast &c) { lower_cast(n, c, s); },
                 [&](const K::Select &sel) { lower_select(n, sel, s); },
                 [&](const K::Phi &phi) { lower_phi(n, phi, s); },
                 [&](const K::Alloca &) {
                   if (executing) {
                     cells.emplace_back();
                     cell_objects.emplace_back();
                     bind(n, Binding{Binding::Cell{cells.size() - 1}});
                   } else {
                     bind(n, Binding{Binding::Slot{next_slot}});
                     ++next_slot;
                   }
                 },
                 [&](const K::Load &load) { lower_load(n, load, s); },
                 [&](const K::Store &store) { lower_store(store, s); },
                 [&](const K::GetElementPtr &gep) { lower_gep(n, gep, s); },
                 [&](const K::Freeze &f) { propagate_binding(n, f.value.value); },
                 // Aggregates have no place among the IR's scalars; a use of a field says so.
                 [&](const K::ExtractValue &) {
                   bind(n, Binding{Binding::Unknown{"`extractvalue`, a field of an aggregate value",
                                                    s, "aggregate values are not supported"}});
                 },
                 [&](const K::InsertValue &) {
                   bind(n, Binding{Binding::Unknown{"`insertvalue`, an aggregate value", s,
                                                    "aggregate values are not supported"}});
                 },
                 [](const K::Fence &) {},
                 [&](const K::Unsupported &u) {
                   // A landing pad opens an unwind destination, and invokes never unwind.
                   if (u.opcode == "landingpad")
                     return;
                   warn("ignoring unsupported instruction `" + u.opcode + "`", s,
                        "this opcode has no quantum meaning");
                   bind(n, Binding{Binding::Unknown{"`" + u.opcode +
                                                        "`, which has no quantum meaning and "
                                                        "was dropped",
                                                    s, "this instruction was dropped"}});
                 },
             },
             inst.kind.v);
  // What an instruction computes from an unknown value is unknown for the same reason, which the
  // use just reported (its own uses stay silent), or which they report (an address deferred).
  if (unknown_use)
    bind(n, Binding{*std::move(unknown_use)});
  else if (n && errors_raised != errors && !bindings.contains(*n))
    // The error named the cause; the uses of a value it left undefined add nothing.
    bind(n, Binding{Binding::Unknown{{}, s, {}, true}});
  else if (n && !bindings.contains(*n))
    // Computed from a constant that is no number (the address of a global ...): its uses say so.
    if (const ast::Value *v = numberless_operand(inst.kind))
      bind(n, numberless_phi(*v, s));
  if (n && !executing && depth == 0 && !pending_phis.empty())
    settle_pending_phi(*n, inst);
  unknown_use = std::move(outer);
  defer_addresses = outer_defer;
}

namespace {

// The type of the value that an instruction defines, as the IR holds it.
ir::Scalar result_scalar(const ast::InstKind &kind) {
  using K = ast::InstKind;
  return std::visit(Overloaded{
                        [](const ast::Call &c) { return scalar_of(c.ret); },
                        [](const K::Binary &b) { return scalar_of(b.ty); },
                        [](const K::ICmp &) { return ir::Scalar::i1(); },
                        [](const K::FCmp &) { return ir::Scalar::i1(); },
                        [](const K::Cast &c) { return scalar_of(c.to); },
                        [](const K::Select &s) { return scalar_of(s.if_true.ty); },
                        [](const K::Phi &p) { return scalar_of(p.ty); },
                        [](const K::Load &l) { return scalar_of(l.ty); },
                        [](const K::Freeze &f) { return scalar_of(f.value.ty); },
                        [](const auto &) { return ir::Scalar::integer(64); },
                    },
                    kind.v);
}

} // namespace

void Lowerer::settle_pending_phi(const std::string &name, const ast::Instruction &inst) {
  auto pending = pending_phis.find(name);
  auto it = bindings.find(name);
  // An unknown value is reported where the phi reads it, once every block is lowered.
  if (pending == pending_phis.end() || it == bindings.end() ||
      it->second.get_if<Binding::Unknown>())
    return;
  const auto [reserved, read_at] = pending->second;
  std::optional<ir::Operand> value;
  if (const auto *o = it->second.get_if<Binding::Operand>(); o && !o->text)
    value = o->operand;
  else if (const auto *c = it->second.get_if<Binding::Choice>())
    value = read_choice(*c);
  else if (auto address = address_of(it->second))
    value = ir::Operand::integer(*address);
  else if (it->second.get_if<Binding::Operand>())
    return; // the text of a string, which has no number
  pending_phis.erase(pending);
  if (!value) {
    // A phi that an earlier block lowered reads it as a number: say why it has none.
    defer_addresses = false;
    unknown_address(name, read_at);
    return;
  }
  // The name stands for a value computed before it (a copy, a chosen address ...): the phi
  // reads it under the id it reserved.
  const ir::Scalar scalar = result_scalar(inst.kind);
  append_assign(reserved, scalar, ir::Expr{ir::Expr::Cast{ast::CastOp::BitCast, *value, scalar}},
                inst.span);
}

void Lowerer::lower_call(const std::optional<std::string> &name, const ast::Call &call,
                         diag::Span span) {
  const auto *g = call.callee.get_if<ast::Value::Global>();
  if (!g) {
    error("indirect calls are not supported", span, "callee is not a symbol");
    return;
  }
  if (auto intrinsic = qis::resolve(g->name)) {
    lower_intrinsic(name, call, *intrinsic, intrinsic->functor, span);
    return;
  }
  if (const ast::Function *callee = function_named(g->name)) {
    inline_call(name, call, *callee, span);
    return;
  }
  if (g->name.starts_with("__quantum__qis__")) {
    error("unsupported quantum instruction `" + g->name + "`", span,
          "dropping it would change what the program computes");
    return;
  }
  for (const ast::FuncSig &d : module.declarations) {
    if (d.name == g->name) {
      warn("ignoring call to unknown external function `" + g->name + "`", span,
           "not a QIR intrinsic");
      bind(name, Binding{Binding::Unknown{"a call to `@" + g->name +
                                              "`, which has no quantum meaning and was dropped",
                                          span, "this call was dropped"}});
      return;
    }
  }
  error("call to undefined function `" + g->name + "`", span,
        "no definition or declaration in this module");
}

void Lowerer::lower_cast(const std::optional<std::string> &name, const ast::InstKind::Cast &cast,
                         diag::Span span) {
  if (lower_wide_cast(name, cast, span))
    return;
  const ast::Value &v = cast.value.value;
  // A string retyped as another pointer is the same string, for the labels that read it.
  if (cast.value.ty.is<ast::Ty::Ptr>() && cast.to.is<ast::Ty::Ptr>())
    if (auto b = incoming_binding(v, cast.value.ty); b && is_string(*b)) {
      bind(name, std::move(*b));
      return;
    }
  const auto target = pointee_name(cast.to);
  if (auto q = qubit_of(v); q && target == "Qubit") {
    bind(name, Binding{*q});
    return;
  }
  const std::string_view t = target.value_or("ptr");
  if (cast.op == ast::CastOp::IntToPtr && (t == "Qubit" || t == "Result" || t == "ptr") && name) {
    if (auto c = const_of(v)) {
      std::int64_t k = ir::int_view(*c);
      // An address is its integer zero-extended: inttoptr of i8 -1 is 255.
      if (const auto *i = cast.value.ty.get_if<ast::Ty::Int>(); i && i->width < 64)
        k = static_cast<std::int64_t>(constants::bits(k, i->width));
      if (static_cast<std::uint64_t>(k) >= kMaxIds) {
        error("index " + std::to_string(k) + " is out of range", span,
              "ids must be below " + std::to_string(kMaxIds));
        return;
      }
      const auto id = static_cast<std::uint32_t>(k);
      if (t == "Qubit")
        bind(name, Binding{Binding::Qubit{id}});
      else if (t == "Result")
        bind(name, Binding{Binding::Result{id}});
      else
        bind(name, Binding{Binding::Address{id}});
      return;
    }
  }
  if (const auto *l = v.get_if<ast::Value::Local>(); l && name) {
    auto it = bindings.find(l->name);
    // A choice between addresses made a number is the chosen address, computed below; made
    // another pointer, it is the same choice.
    if (const auto *c = it != bindings.end() ? it->second.get_if<Binding::Choice>() : nullptr) {
      if (cast.to.is<ast::Ty::Ptr>())
        bind(name, Binding(it->second));
      else if (scalar_of(cast.to) == scalar_of(cast.value.ty))
        bind(name, Binding{Binding::Operand{read_choice(*c)}});
      else
        assign(name, scalar_of(cast.to),
               ir::Expr{ir::Expr::Cast{cast.op, read_choice(*c), scalar_of(cast.value.ty)}}, span);
      return;
    }
    // A pointer made a number is the address of what it points to.
    if (it != bindings.end() && !cast.to.is<ast::Ty::Ptr>() &&
        !it->second.get_if<Binding::Operand>() && !it->second.get_if<Binding::Unknown>()) {
      if (auto address = address_of(it->second))
        bind(name, Binding{Binding::Operand{ir::Operand::constant(
                       ir::convert(ir::Const{std::int64_t{*address}}, scalar_of(cast.to)))}});
      else
        unknown_address(l->name, span);
      return;
    }
    // An unknown value is reported at its first use, here, unless the cast only retypes a
    // pointer: what it points to is used later, if at all.
    const bool retyped = cast.value.ty.is<ast::Ty::Ptr>() && cast.to.is<ast::Ty::Ptr>();
    if (it != bindings.end() && !it->second.get_if<Binding::Operand>() &&
        (retyped || !it->second.get_if<Binding::Unknown>())) {
      bind(name, Binding(it->second));
      return;
    }
  }
  const ir::Scalar from = scalar_of(cast.value.ty);
  auto x = typed(v, from, span);
  if (!x)
    return;
  // The IR keeps the operand of inttoptr as it is, sign-extended; LLVM zero-extends it.
  const ast::CastOp op =
      cast.op == ast::CastOp::IntToPtr && from.kind == ir::Scalar::Int && from.width < 64
          ? ast::CastOp::ZExt
          : cast.op;
  assign(name, scalar_of(cast.to), ir::Expr{ir::Expr::Cast{op, *x, from}}, span);
}

std::optional<Binding> Lowerer::incoming_object(const ast::Value &value, const ast::Ty &ty) const {
  if (const auto *l = value.get_if<ast::Value::Local>()) {
    auto it = bindings.find(l->name);
    if (it == bindings.end() || it->second.get_if<Binding::Operand>())
      return std::nullopt;
    return it->second;
  }
  // A constant typed as a qubit or a result is that qubit or result.
  const auto named = pointee_name(ty);
  if (named == "Qubit")
    if (auto q = static_qubit(value))
      return Binding{Binding::Qubit{*q}};
  if (named == "Result")
    if (auto r = static_result(value))
      return Binding{Binding::Result{*r}};
  return std::nullopt;
}

std::optional<Binding> Lowerer::incoming_binding(const ast::Value &value, const ast::Ty &ty) const {
  if (auto w = wide_constant(value, ty))
    return w;
  if (auto object = incoming_object(value, ty))
    return object;
  if (const auto *l = value.get_if<ast::Value::Local>()) {
    auto it = bindings.find(l->name);
    return it == bindings.end() ? std::nullopt : std::optional(it->second);
  }
  // An untyped pointer of a static id may be a qubit or a result: it stays an address.
  if (const auto *p = ty.get_if<ast::Ty::Ptr>(); p && !p->pointee)
    if (auto id = static_id(value, ""))
      return Binding{Binding::Address{*id}};
  if (auto text = resolve_label(value))
    return Binding{Binding::Operand{ir::Operand::integer(0), std::move(text)}};
  if (auto c = const_of(value))
    return Binding{Binding::Operand{ir::Operand::constant(ir::convert(*c, scalar_of(ty)))}};
  return std::nullopt;
}

std::optional<Binding::Unknown> Lowerer::object_choice(const std::vector<Binding> &objects,
                                                       diag::Span span) {
  // A typed operand says what is chosen; an untyped address may be either.
  for (const Binding &b : objects) {
    if (b.get_if<Binding::Result>() || b.get_if<Binding::Outcome>())
      return Binding::Unknown{"a choice between measurement results at run time", span,
                              "result operands must be known at compile time"};
    if (b.get_if<Binding::Qubit>() || b.get_if<Binding::QubitArray>())
      return Binding::Unknown{"a choice between qubits at run time", span,
                              "qubit operands must be known at compile time"};
  }
  for (const Binding &b : objects)
    if (b.get_if<Binding::Address>() || b.get_if<Binding::Choice>())
      return Binding::Unknown{"a choice between qubits or results at run time", span,
                              "qubit and result operands must be known at compile time"};
  return std::nullopt;
}

bool Lowerer::has_address(const Binding &binding) {
  if (const auto *o = binding.get_if<Binding::Operand>())
    return !o->text; // a string's address is not modelled
  return address_of(binding) || binding.get_if<Binding::Choice>();
}

void Lowerer::drop_unread_choices(std::vector<ir::Op> &out) const {
  if (unread_choices.empty())
    return;
  std::erase_if(out, [&](const ir::Op &op) {
    const auto *a = std::get_if<ir::Op::Assign>(&op.v);
    return a && unread_choices.contains(a->dst);
  });
}

void Lowerer::assign_choice(const std::optional<std::string> &name, ir::Expr expr,
                            diag::Span span) {
  // A phi lowered earlier may already read the value under the id reserved for the name.
  const bool read = name && depth == 0 && pending_phis.contains(*name);
  assign(name, ir::Scalar::integer(64), std::move(expr), span);
  auto it = name ? bindings.find(*name) : bindings.end();
  if (it == bindings.end())
    return;
  if (const auto *o = it->second.get_if<Binding::Operand>()) {
    if (const auto v = o->operand.as_value(); v && !read)
      unread_choices.insert(*v);
    it->second = Binding{Binding::Choice{o->operand, span}};
  }
}

bool Lowerer::numberless(const ast::Value &operand) {
  // A pointer cast stands for its operand, as `operand` reads it.
  const ast::Value *v = &operand;
  for (const ast::Value::Expr *e; (e = v->get_if<ast::Value::Expr>());) {
    const auto *c = e->expr->get_if<ast::ConstExpr::Cast>();
    // An element of a global is an address inside it.
    if (const auto *g = e->expr->get_if<ast::ConstExpr::GetElementPtr>())
      v = &g->base.value;
    else if (c && is_pointer_cast(c->op))
      v = &c->value.value;
    else
      break;
  }
  const ast::Value &value = *v;
  return value.is<ast::Value::Aggregate>() || value.is<ast::Value::Global>() ||
         value.is<ast::Value::Bytes>() || value.is<ast::Value::Str>() ||
         value.is<ast::Value::Metadata>() || value.is<ast::Value::BlockAddress>();
}

const ast::Value *Lowerer::numberless_operand(const ast::InstKind &kind) {
  using K = ast::InstKind;
  auto first = [](std::initializer_list<const ast::Value *> values) -> const ast::Value * {
    for (const ast::Value *v : values)
      if (numberless(*v))
        return v;
    return nullptr;
  };
  if (const auto *b = kind.get_if<K::Binary>())
    return first({&b->lhs, &b->rhs});
  if (const auto *c = kind.get_if<K::ICmp>())
    return first({&c->lhs, &c->rhs});
  if (const auto *c = kind.get_if<K::FCmp>())
    return first({&c->lhs, &c->rhs});
  if (const auto *c = kind.get_if<K::Cast>())
    return first({&c->value.value});
  if (const auto *sel = kind.get_if<K::Select>())
    return first({&sel->cond.value, &sel->if_true.value, &sel->if_false.value});
  return nullptr;
}

Binding Lowerer::numberless_phi(const ast::Value &value, diag::Span span) {
  if (value.is<ast::Value::Aggregate>())
    return Binding{Binding::Unknown{"an aggregate value, which is not modelled", span,
                                    "aggregate values are not supported"}};
  return Binding{Binding::Unknown{"the address of a global, which is not modelled as a number",
                                  span, "an address is not a number here"}};
}

bool Lowerer::edge_taken(const std::string &from, const std::string &to) const {
  auto it = block_ids.find(from);
  if (!structural || it == block_ids.end())
    return true;
  if (it->second < reachable.size() && !reachable[it->second])
    return false;
  const ast::Terminator &term = structural->blocks[it->second].terminator;
  if (const std::string *target = constant_target(term))
    return *target == to && reached_now(it->second);
  const auto targets = term.targets();
  return std::any_of(targets.begin(), targets.end(),
                     [&](const std::string *label) { return *label == to; }) &&
         reached_now(it->second);
}

bool Lowerer::reached_now(std::size_t block) const {
  const auto &blocks = structural->blocks;
  if (only_pred.empty()) {
    // The one block that branches to each block, if exactly one does.
    only_pred.assign(blocks.size(), kNoPred);
    std::vector<bool> seen(blocks.size(), false);
    for (std::size_t b = 0; b < blocks.size(); ++b)
      for (const std::string *label : blocks[b].terminator.targets())
        if (auto it = block_ids.find(*label); it != block_ids.end()) {
          const std::size_t t = it->second;
          only_pred[t] = seen[t] && only_pred[t] != b ? kManyPreds : b;
          seen[t] = true;
        }
  }
  // A chain of blocks, each entered from the one before alone, is not reached when a branch on
  // a constant, known only once a block above was lowered (a comparison of constant addresses
  // in an inlined helper), leaves it. Longer chains are taken as reached.
  constexpr int kChain = 64;
  for (int step = 0; step < kChain && block != 0; ++step) {
    const std::size_t pred = only_pred[block];
    if (pred == kNoPred || pred == kManyPreds)
      return true;
    if (pred < reachable.size() && !reachable[pred])
      return false;
    if (const std::string *target = constant_target(blocks[pred].terminator);
        target && *target != blocks[block].label)
      return false;
    block = pred;
  }
  return true;
}

void Lowerer::lower_select(const std::optional<std::string> &name, const ast::InstKind::Select &sel,
                           diag::Span span) {
  const ast::Ty &ty = sel.if_true.ty;
  // A choice that is no choice is its value: a constant condition chooses now, and two
  // operands that stand for the same thing are that thing, a qubit or a result included.
  std::optional<Binding> same;
  bool choice = false;
  if (auto c = const_of(sel.cond.value)) {
    same =
        incoming_binding((ir::int_view(*c) & 1) != 0 ? sel.if_true.value : sel.if_false.value, ty);
  } else {
    auto a = incoming_binding(sel.if_true.value, ty);
    auto b = incoming_binding(sel.if_false.value, ty);
    if (a && b && *a == *b) {
      same = std::move(a);
    } else if ((a && is_string(*a)) || (b && is_string(*b))) {
      bind(name, string_choice(span));
      return;
    } else {
      // What is no number: qubits, results, untyped addresses, arrays, unknown values ...
      std::vector<Binding> objects;
      for (const auto &o : {a, b})
        if (o && !o->get_if<Binding::Operand>())
          objects.push_back(*o);
      // Between two addresses, the choice is a number: the select of the two.
      choice = !objects.empty() && a && b && has_address(*a) && has_address(*b);
      if (!choice)
        if (auto unknown = object_choice(objects, span)) {
          bind(name, Binding{*std::move(unknown)});
          return;
        }
    }
  }
  if (same) {
    bind(name, std::move(*same));
    return;
  }
  auto c = operand(sel.cond.value, span);
  if (c && c->is_const())
    c = ir::Operand::boolean((ir::int_view(*c->as_const()) & 1) != 0);
  const ir::Scalar scalar = scalar_of(ty);
  auto a = typed(sel.if_true.value, scalar, span);
  auto b = typed(sel.if_false.value, scalar, span);
  if (!c || !a || !b)
    return;
  ir::Expr expr{ir::Expr::Select{*c, *a, *b}};
  if (choice)
    assign_choice(name, std::move(expr), span);
  else
    assign(name, scalar, std::move(expr), span);
}

void Lowerer::lower_icmp(const std::optional<std::string> &name, const ast::InstKind::ICmp &cmp,
                         diag::Span span) {
  if (auto equal = global_equality(cmp)) {
    bind(name, Binding{Binding::Operand{
                   ir::Operand::boolean(*equal == (cmp.pred == ast::IntPredicate::Eq))}});
    return;
  }
  if (lower_wide_icmp(name, cmp, span))
    return;
  // Comparing a result with result one or result zero, as result_equal does, compares
  // measurements; comparing pointers otherwise compares addresses.
  if (cmp.pred == ast::IntPredicate::Eq || cmp.pred == ast::IntPredicate::Ne) {
    auto x = result_side(cmp.lhs);
    auto y = result_side(cmp.rhs);
    if (x && y && (x->get_if<Binding::Outcome>() || y->get_if<Binding::Outcome>())) {
      if (auto expr = result_comparison(*x, *y, cmp.pred, span))
        assign(name, ir::Scalar::i1(), std::move(*expr), span);
      else
        bind(name, Binding{Binding::Unknown{{}, span, {}, true}});
      return;
    }
    // Result one or zero compared with a choice between results reads the chosen measurement.
    if ((x && x->get_if<Binding::Outcome>()) || (y && y->get_if<Binding::Outcome>()))
      if (report_unknown(x ? cmp.rhs : cmp.lhs, span, Role::Result))
        return;
  }
  const ir::Scalar scalar = scalar_of(cmp.ty);
  auto x = typed(cmp.lhs, scalar, span);
  auto y = typed(cmp.rhs, scalar, span);
  if (!x || !y)
    return;
  ir::Expr expr{ir::Expr::ICmp{cmp.pred, *x, *y, scalar}};
  // Addresses that the program writes as constants compare now, also block by block: a choice
  // made on their comparison is then no choice.
  if (cmp.ty.is<ast::Ty::Ptr>() && x->is_const() && y->is_const())
    if (auto folded =
            expr.fold(ir::Scalar::i1(), [](ir::ValueId) { return std::optional<ir::Const>{}; })) {
      bind(name, Binding{Binding::Operand{ir::Operand::constant(*folded)}});
      return;
    }
  assign(name, ir::Scalar::i1(), std::move(expr), span);
}

void Lowerer::lower_phi(const std::optional<std::string> &name, const ast::InstKind::Phi &phi,
                        diag::Span span) {
  if (executing) {
    if (!came_from) {
      give_up();
      return;
    }
    for (const auto &[value, label] : phi.incoming) {
      if (label != *came_from)
        continue;
      auto b = typed_binding(value, phi.ty);
      if (!b && numberless(value))
        b = numberless_phi(value, span);
      if (!b) {
        give_up();
        return;
      }
      bind(name, std::move(*b));
      return;
    }
    give_up();
    return;
  }
  // What the phi may take: not an edge that a branch on a constant never takes, nor the phi's
  // own value round a loop. When all of that stands for one thing (a qubit, a result, an array,
  // an unknown value, a number ...), the phi is that thing, as on the execution path. The
  // inliner makes such a phi of the one value that a callee returns.
  std::vector<Binding> live;
  std::vector<const ast::Value *> dead;
  bool all_known = true;
  for (const auto &[value, label] : phi.incoming) {
    const auto *l = value.get_if<ast::Value::Local>();
    if (l && name && l->name == *name)
      continue;
    if (current_label && !edge_taken(label, *current_label)) {
      dead.push_back(&value);
      continue;
    }
    if (auto b = block_ids.contains(label) ? incoming_binding(value, phi.ty) : std::nullopt)
      live.push_back(std::move(*b));
    else
      all_known = false;
  }
  if (all_known && !live.empty() &&
      std::all_of(live.begin(), live.end(), [&](const Binding &b) { return b == live.front(); })) {
    // A value computed at run time on the way that is taken does not dominate the phi while
    // the other way is still written: then the edges never taken must carry it too.
    const auto *o = live.front().get_if<Binding::Operand>();
    if (!o || o->operand.is_const() ||
        std::all_of(dead.begin(), dead.end(), [&](const ast::Value *v) {
          return incoming_binding(*v, phi.ty) == live.front();
        })) {
      bind(name, std::move(live.front()));
      return;
    }
  }
  if (std::any_of(live.begin(), live.end(), is_string)) {
    bind(name, string_choice(span));
    return;
  }
  // Qubits and results differing from edge to edge: no number stands for them. When every edge
  // brings an address, the phi of those addresses is the number that the choice is.
  std::vector<Binding> objects;
  for (Binding &b : live)
    if (!b.get_if<Binding::Operand>() && !b.get_if<Binding::Unknown>())
      objects.push_back(std::move(b));
  const bool choice = !objects.empty() && all_known &&
                      std::all_of(phi.incoming.begin(), phi.incoming.end(), [&](const auto &edge) {
                        const auto *l = edge.first.template get_if<ast::Value::Local>();
                        if (l && name && l->name == *name)
                          return true;
                        auto b = incoming_binding(edge.first, phi.ty);
                        return b && has_address(*b);
                      });
  if (!choice)
    if (auto unknown = object_choice(objects, span)) {
      bind(name, Binding{*std::move(unknown)});
      return;
    }
  const ir::Scalar scalar = scalar_of(phi.ty);
  ir::Expr::Phi out;
  for (const auto &[value, label] : phi.incoming) {
    auto block = block_ids.find(label);
    if (block == block_ids.end()) {
      error("phi refers to unknown block " + label_name(label), span, "no such block");
      continue;
    }
    // A constant that is no number (an aggregate, the address of a global) has no IR operand: a
    // phi without it would miss the edge it comes by.
    if (numberless(value)) {
      bind(name, numberless_phi(value, span));
      return;
    }
    const auto *l = value.get_if<ast::Value::Local>();
    if (l && depth == 0 && !bindings.contains(l->name)) {
      auto [it, fresh] = pending_phis.try_emplace(l->name, 0, span);
      if (fresh)
        it->second.first = fresh_value();
      out.entries.emplace_back(block->second, ir::Operand::value(it->second.first));
      continue;
    }
    // A phi without the value of one of its edges is no phi: the name stands for what that
    // value lacks (reported, or unknown where it is used).
    auto x = typed(value, scalar, span);
    if (!x)
      return;
    out.entries.emplace_back(block->second, *x);
  }
  if (choice)
    assign_choice(name, ir::Expr{std::move(out)}, span);
  else
    assign(name, scalar, ir::Expr{std::move(out)}, span);
}

void Lowerer::lower_load(const std::optional<std::string> &name, const ast::InstKind::Load &load,
                         diag::Span span) {
  const ast::Value &p = load.ptr.value;
  const auto *l = p.get_if<ast::Value::Local>();
  const Binding *b = nullptr;
  if (l)
    if (auto it = bindings.find(l->name); it != bindings.end())
      b = &it->second;
  if (executing && b) {
    if (const auto *c = b->get_if<Binding::Cell>()) {
      if (c->index < cell_objects.size() && cell_objects[c->index]) {
        bind(name, Binding(*cell_objects[c->index]));
      } else if (c->index < cells.size() && cells[c->index]) {
        bind(name, Binding{Binding::Operand{ir::Operand::constant(*cells[c->index])}});
      } else {
        give_up();
      }
      return;
    }
    if (const auto *e = b->get_if<Binding::GlobalElement>()) {
      auto element = global_element(module.globals, e->global, e->index);
      auto found = element ? binding_for(*element) : std::nullopt;
      if (!found) {
        give_up();
        return;
      }
      bind(name, std::move(*found));
      return;
    }
  }
  if (const auto *g = p.get_if<ast::Value::Global>()) {
    if (auto bytes = global_written(g->name) ? std::nullopt : global_bytes(module.globals, g->name))
      bind(name, Binding{Binding::Bytes{std::move(*bytes)}});
    else
      bind(name, global_load(g->name, load.ty, span));
    return;
  }
  if (b) {
    if (const auto *slot = b->get_if<Binding::Slot>()) {
      if (auto it = slot_objects.find(slot->slot); it != slot_objects.end())
        bind(name, Binding{it->second});
      else if (pointee_name(load.ty) == "Array")
        // Lowered before any store into the slot (a loop): an array all the same.
        bind(name, Binding{Binding::Unknown{"an array kept in memory, which is not modelled", span,
                                            "this load reads an array from memory"}});
      else
        assign(name, scalar_of(load.ty), ir::Expr{ir::Expr::Load{slot->slot}}, span);
      return;
    }
    if (b->get_if<Binding::ClassicalElement>()) {
      bind(name, Binding{Binding::Unknown{
                     "an element read back from a classical array, which is not modelled", span,
                     "this load reads an element of a classical array"}});
      return;
    }
  }
  propagate_binding(name, p);
}

const ast::GlobalVar *Lowerer::global_named(std::string_view name) const {
  for (const ast::GlobalVar &g : module.globals)
    if (g.name == name)
      return &g;
  return nullptr;
}

Binding Lowerer::global_load(const std::string &global, const ast::Ty &ty, diag::Span span) const {
  const ast::GlobalVar *g = global_named(global);
  if (g && global_written(global))
    return Binding{Binding::Unknown{"a load from `@" + global +
                                        "`, a global that the program writes, which is not "
                                        "modelled",
                                    span, "this load reads a global that the program writes"}};
  // Nothing writes into it: the load reads its initializer, a number of the loaded type.
  const bool scalar = ty.is<ast::Ty::Int>() || ty.is<ast::Ty::Float>() ||
                      ty.is<ast::Ty::Double>() || ty.is<ast::Ty::Ptr>();
  if (g && g->init && scalar && g->ty == ty)
    if (auto c = const_of(*g->init))
      return Binding{Binding::Operand{ir::Operand::constant(ir::convert(*c, scalar_of(ty)))}};
  return Binding{Binding::Unknown{"a load from `@" + global + "`, which is not modelled", span,
                                  "this load reads a global"}};
}

std::optional<bool> Lowerer::global_equality(const ast::InstKind::ICmp &cmp) const {
  if (cmp.pred != ast::IntPredicate::Eq && cmp.pred != ast::IntPredicate::Ne)
    return std::nullopt;
  auto stripped = [](const ast::Value *v) {
    for (const ast::Value::Expr *e; (e = v->get_if<ast::Value::Expr>());) {
      const auto *c = e->expr->get_if<ast::ConstExpr::Cast>();
      if (!c || !is_pointer_cast(c->op))
        break;
      v = &c->value.value;
    }
    return v;
  };
  // A global variable that is not weak, or a defined function: its address is its own and never
  // null, as LLVM folds it.
  auto known = [&](const ast::Value *v) -> const std::string * {
    const auto *g = v->get_if<ast::Value::Global>();
    if (!g)
      return nullptr;
    if (const ast::GlobalVar *var = global_named(g->name))
      return std::find(var->attrs.begin(), var->attrs.end(), "extern_weak") == var->attrs.end()
                 ? &g->name
                 : nullptr;
    return module.function(g->name) ? &g->name : nullptr;
  };
  auto null = [](const ast::Value *v) {
    return v->is<ast::Value::Null>() || v->is<ast::Value::ZeroInit>();
  };
  const ast::Value *a = stripped(&cmp.lhs), *b = stripped(&cmp.rhs);
  const std::string *x = known(a), *y = known(b);
  if (x && y && *x == *y)
    return true;
  if ((x && null(b)) || (y && null(a)))
    return false;
  return std::nullopt;
}

const Binding *Lowerer::array_binding(const ast::Value &value) const {
  const auto *l = value.get_if<ast::Value::Local>();
  auto it = l ? bindings.find(l->name) : bindings.end();
  if (it == bindings.end())
    return nullptr;
  const Binding &b = it->second;
  return b.get_if<Binding::QubitArray>() || b.get_if<Binding::ClassicalArray>() ||
                 b.get_if<Binding::ClassicalElement>()
             ? &b
             : nullptr;
}

Binding::Unknown Lowerer::array_in_memory(diag::Span store) {
  return Binding::Unknown{"a classical array kept in memory, which is not modelled", store,
                          "this store keeps a classical array in memory"};
}

void Lowerer::lower_store(const ast::InstKind::Store &store, diag::Span span) {
  const ast::Value &p = store.ptr.value;
  const auto *l = p.get_if<ast::Value::Local>();
  const Binding *pb = nullptr;
  if (l)
    if (auto it = bindings.find(l->name); it != bindings.end())
      pb = &it->second;
  if (executing) {
    if (const auto *cell = pb ? pb->get_if<Binding::Cell>() : nullptr) {
      const std::size_t i = cell->index;
      if (i >= cells.size()) {
        give_up();
        return;
      }
      // An array is kept whole: its first qubit alone would stand for it as a single control.
      if (const Binding *whole = array_binding(store.value.value)) {
        const auto *qubits = whole->get_if<Binding::QubitArray>();
        cells[i] = qubits ? std::optional(ir::Const{std::int64_t{qubits->first}}) : std::nullopt;
        cell_objects[i] = qubits ? *whole : Binding{array_in_memory(span)};
        return;
      }
      auto b = typed_binding(store.value.value, store.value.ty);
      if (!b) {
        give_up();
        return;
      }
      if (is_string(*b)) {
        // A label kept in a variable is still that label when loaded back.
        cells[i].reset();
        cell_objects[i] = *b;
      } else if (const auto *o = b->get_if<Binding::Operand>(); o && o->operand.is_const()) {
        cells[i] = *o->operand.as_const();
        cell_objects[i].reset(); // the cell no longer holds the object stored before
      } else if (const auto *q = b->get_if<Binding::Qubit>()) {
        cells[i] = q->dynamic ? std::nullopt : std::optional(ir::Const{std::int64_t{q->id}});
        cell_objects[i] = *b;
      } else if (b->get_if<Binding::Result>() || b->get_if<Binding::Address>()) {
        // A result kept in a variable is still that result when loaded back.
        cells[i].reset();
        cell_objects[i] = *b;
      } else {
        give_up();
      }
      return;
    }
    (void)binding_for(store.value.value);
    // Memory outside the cells is not modelled: a store that may reach a global (directly, through
    // an element of one, or through a pointer of unknown origin) would leave later loads of that
    // global reading its initial value, so the execution gives up instead.
    const bool unknown = !pb || pb->get_if<Binding::GlobalElement>();
    if (l ? unknown : (p.is<ast::Value::Global>() || p.is<ast::Value::Expr>()))
      give_up();
    return;
  }
  if (const auto *slot = pb ? pb->get_if<Binding::Slot>() : nullptr) {
    if (const Binding *whole = array_binding(store.value.value)) {
      slot_objects.insert_or_assign(
          slot->slot, whole->get_if<Binding::QubitArray>()
                          ? Binding::Unknown{"an array of qubits kept in memory, "
                                             "which is not modelled",
                                             span, "this store keeps an array in memory"}
                          : array_in_memory(span));
      return;
    }
    if (auto b = incoming_binding(store.value.value, store.value.ty); b && is_string(*b)) {
      slot_objects.insert_or_assign(
          slot->slot, Binding::Unknown{"a string kept in memory, which is not modelled", span,
                                       "this store keeps a string in memory"});
      return;
    }
    auto x = typed(store.value.value, scalar_of(store.value.ty), span);
    if (!x)
      return;
    new_op().v.emplace<ir::Op::Store>(slot->slot, *x, span);
  }
}

void Lowerer::lower_gep(const std::optional<std::string> &name,
                        const ast::InstKind::GetElementPtr &gep, diag::Span span) {
  if (lower_constant_gep(name, gep, span))
    return;
  const ast::Value &base = gep.base.value;
  // A label read from within a string global: its byte k, stepped to by i8 or within the array.
  if (base.is<ast::Value::Global>()) {
    auto is_byte = [](const ast::Ty &t) {
      const auto *i = t.get_if<ast::Ty::Int>();
      return i && i->width == 8;
    };
    const auto *array = gep.ty.get_if<ast::Ty::Array>();
    std::optional<ir::Const> k;
    if (is_byte(gep.ty) && gep.indices.size() == 1)
      k = const_of(gep.indices[0].value);
    else if (array && is_byte(*array->elem) && gep.indices.size() == 2 &&
             is_constant_zero(const_of(gep.indices[0].value)))
      k = const_of(gep.indices[1].value);
    if (auto whole = k ? resolve_label(base) : std::nullopt) {
      // Past the global's bytes lies another object, whose text is not this one's.
      const auto size =
          global_bytes(module.globals, base.get_if<ast::Value::Global>()->name)->size();
      if (ir::int_view(*k) < 0 || static_cast<std::uint64_t>(ir::int_view(*k)) >= size)
        bind(name, Binding{Binding::Unknown{"an address past the end of a string, which is not "
                                            "modelled",
                                            span, "this points outside its string"}});
      else
        bind(name, Binding{Binding::Operand{ir::Operand::integer(0),
                                            text_from(*whole, ir::int_view(*k))}});
      return;
    }
  }
  const bool zero_offset =
      std::all_of(gep.indices.begin(), gep.indices.end(),
                  [&](const ast::TypedValue &i) { return is_constant_zero(const_of(i.value)); });
  if (const auto *l = base.get_if<ast::Value::Local>()) {
    auto it = bindings.find(l->name);
    // An address that the program uses as a number, moved: neither the qubit or result it was,
    // nor a number that the lowering knows.
    if (it != bindings.end() && !zero_offset && has_address(it->second)) {
      bind(name, Binding{Binding::Unknown{"an address moved by `getelementptr`, which is not "
                                          "modelled",
                                          span, "this moves the address of a qubit or a result"}});
      return;
    }
    const bool stack = it != bindings.end() &&
                       (it->second.get_if<Binding::Cell>() || it->second.get_if<Binding::Slot>());
    // A stack allocation is one cell or slot: only its first element has a place of its own.
    if (stack && !zero_offset) {
      if (executing)
        give_up();
      else
        error("cannot lower an access into an element of a stack array", span,
              "only the first element of a stack allocation can be addressed");
      return;
    }
  }
  if (executing && !gep.indices.empty()) {
    if (const auto *g = base.get_if<ast::Value::Global>()) {
      const bool exists = std::any_of(module.globals.begin(), module.globals.end(),
                                      [&](const ast::GlobalVar &v) { return v.name == g->name; });
      auto c = const_of(gep.indices.back().value);
      if (exists && c && ir::int_view(*c) >= 0) {
        bind(name, Binding{Binding::GlobalElement{g->name,
                                                  static_cast<std::uint64_t>(ir::int_view(*c))}});
        return;
      }
    }
  }
  propagate_binding(name, base);
}

} // namespace vorn::lower
