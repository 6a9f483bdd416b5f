// Lowering of constants: constant expressions and getelementptr over constant addresses, as
// LLVM computes them, and integers wider than 64 bits, which the IR holds in 64.
#include "qir/lower.hpp"

namespace vorn::lower {

namespace {

std::int64_t low64(ast::Int128 v) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(static_cast<unsigned __int128>(v)));
}

std::uint32_t int_width(const ast::Ty &ty) {
  const auto *i = ty.get_if<ast::Ty::Int>();
  return i ? i->width : 0;
}

// The IR operand of a constant integer of `width` bits.
ir::Operand integer_operand(ast::Int128 v, std::uint32_t width) {
  return width == 1 ? ir::Operand::boolean((v & 1) != 0) : ir::Operand::integer(low64(v));
}

// What a name of an integer of `width` bits, every bit of it known, is bound to.
Binding whole(ast::Int128 v, std::uint32_t width) {
  return Binding{Binding::Operand{integer_operand(v, width), std::nullopt,
                                  width > 64 ? std::optional(v) : std::nullopt}};
}

// The text of a literal for a known value in a constant expression built to evaluate it.
ast::TypedValue literal(const ast::Ty &ty, const ir::Const &c) {
  if (const auto *d = std::get_if<double>(&c))
    return ast::TypedValue{ty, ast::Value::Float{*d}, {}};
  return ast::TypedValue{ty, ast::Value::Int{ir::int_view(c)}, {}};
}

} // namespace

std::int64_t switch_case(const ast::Value::Int &value, const ast::Ty &ty) {
  return ir::int_view(ir::convert(ir::Const{low64(value.value)}, scalar_of(ty)));
}

const constants::Evaluator &Lowerer::evaluator() const {
  if (!constants_)
    constants_.emplace(module);
  return *constants_;
}

std::optional<ir::Operand> Lowerer::const_expr(const ast::ConstExpr &expr, diag::Span span) {
  // A pointer cast of a local name (which LLVM does not allow in a constant) stands for the name.
  for (const ast::ConstExpr *e = &expr;;) {
    const auto *c = e->get_if<ast::ConstExpr::Cast>();
    if (!c || (c->op != ast::CastOp::IntToPtr && c->op != ast::CastOp::PtrToInt &&
               c->op != ast::CastOp::BitCast && c->op != ast::CastOp::AddrSpaceCast))
      break;
    if (c->value.value.is<ast::Value::Local>())
      return operand(c->value.value, span);
    const auto *inner = c->value.value.get_if<ast::Value::Expr>();
    if (!inner)
      break;
    e = inner->expr.get();
  }
  auto value = evaluator().evaluate(expr);
  if (!value) {
    if (value.error().local)
      return cannot_evaluate(span);
    error(value.error().message, span, value.error().label);
    return std::nullopt;
  }
  if (const auto *i = std::get_if<constants::Constant::Integer>(&value->v))
    return integer_operand(i->value, i->width);
  if (const auto *r = std::get_if<constants::Constant::Real>(&value->v))
    return ir::Operand::real(r->value);
  const auto &a = std::get<constants::Constant::Address>(value->v);
  const constants::Refusal why = constants::Evaluator::unknown_address(a.global);
  error(why.message, span, why.label);
  return std::nullopt;
}

std::optional<std::uint32_t> Lowerer::static_id(const ast::Value &value,
                                                std::string_view kind) const {
  if (value.is<ast::Value::Null>())
    return 0;
  const auto *e = value.get_if<ast::Value::Expr>();
  if (!e)
    return std::nullopt;
  if (const auto *c = e->expr->get_if<ast::ConstExpr::Cast>()) {
    if (c->op != ast::CastOp::IntToPtr)
      return std::nullopt;
    if (const auto *p = c->ty.get_if<ast::Ty::Ptr>(); p && p->pointee)
      if (const auto *named = (**p->pointee).get_if<ast::Ty::Named>(); named && named->name != kind)
        return std::nullopt;
  } else if (!e->expr->is<ast::ConstExpr::GetElementPtr>()) {
    return std::nullopt;
  }
  auto address = evaluator().evaluate(*e->expr);
  const auto *i = address ? std::get_if<constants::Constant::Integer>(&address->v) : nullptr;
  if (!i || i->value < 0 || i->value >= kMaxIds)
    return std::nullopt;
  return static_cast<std::uint32_t>(i->value);
}

std::optional<ast::Int128> Lowerer::wide_value(const ast::Value &value, std::uint32_t width) const {
  if (width == 0 || width > constants::kMaxWidth)
    return std::nullopt;
  if (const auto *l = value.get_if<ast::Value::Local>()) {
    auto it = bindings.find(l->name);
    const auto *o = it == bindings.end() ? nullptr : it->second.get_if<Binding::Operand>();
    if (!o)
      return std::nullopt;
    if (o->wide)
      return constants::wrap(*o->wide, width);
    // Held in 64 bits, a narrower integer is all there.
    if (const auto c = o->operand.as_const();
        c && width <= 64 && !std::holds_alternative<double>(*c))
      return constants::wrap(ir::int_view(*c), width);
    return std::nullopt;
  }
  auto c = evaluator().evaluate(value, ast::Ty::Int{width});
  const auto *i = c ? std::get_if<constants::Constant::Integer>(&c->v) : nullptr;
  if (!i)
    return std::nullopt;
  return i->value;
}

std::optional<Binding> Lowerer::wide_constant(const ast::Value &value, const ast::Ty &ty) const {
  const std::uint32_t width = int_width(ty);
  if (width <= 64 || value.is<ast::Value::Local>())
    return std::nullopt;
  if (auto v = wide_value(value, width))
    return whole(*v, width);
  return std::nullopt;
}

void Lowerer::refuse_wide(std::initializer_list<const ast::Value *> operands, std::uint32_t width,
                          const std::string &what, diag::Span span) {
  for (const ast::Value *v : operands) {
    if (wide_value(*v, width))
      continue;
    const auto *l = v->get_if<ast::Value::Local>();
    error("the bits of " + (l ? local_name(l->name) : std::string("this operand")) +
              " above the lowest 64 are not known at compile time",
          span, "`" + what + "` needs them");
    return;
  }
  // Every bit is known, and still no constant: an operation that LLVM does not define on them.
  error("cannot lower `" + what + "`", span, "it has no 64-bit form");
}

bool Lowerer::lower_wide_binary(const std::optional<std::string> &name,
                                const ast::InstKind::Binary &b, diag::Span span) {
  using B = ast::BinOp;
  const std::uint32_t width = int_width(b.ty);
  if (width <= 64)
    return false;
  auto x = wide_value(b.lhs, width);
  auto y = wide_value(b.rhs, width);
  if (x && y) {
    bind(name, whole(constants::apply(b.op, width, *x, *y), width));
    return true;
  }
  // The low 64 bits of a sum, a difference, a product and bitwise operations are those of the
  // operands' low 64 bits: the IR computes them in its 64.
  if (b.op == B::Add || b.op == B::Sub || b.op == B::Mul || b.op == B::And || b.op == B::Or ||
      b.op == B::Xor)
    return false;
  // Report what the operands lack first, as the 64-bit lowering would.
  if (!typed(b.lhs, ir::Scalar::integer(64), span) || !typed(b.rhs, ir::Scalar::integer(64), span))
    return true;
  const std::string what = std::string(ast::keyword(b.op)) + " i" + std::to_string(width);
  if (b.op == B::Shl) {
    // A shift by less than 64 keeps a 64-bit form; by 64 or more, the low 64 bits are zero.
    if (y && static_cast<unsigned __int128>(*y) < 64)
      return false;
    if (y) {
      bind(name, Binding{Binding::Operand{ir::Operand::integer(0)}});
      return true;
    }
    const auto *l = b.rhs.get_if<ast::Value::Local>();
    error("the shift amount " + (l ? local_name(l->name) : std::string("of this operand")) +
              " is not known at compile time",
          span, "`" + what + "` by 64 or more has no 64-bit form");
    return true;
  }
  refuse_wide({&b.lhs, &b.rhs}, width, what, span);
  return true;
}

bool Lowerer::lower_wide_icmp(const std::optional<std::string> &name,
                              const ast::InstKind::ICmp &cmp, diag::Span span) {
  const std::uint32_t width = int_width(cmp.ty);
  if (width <= 64)
    return false;
  auto x = wide_value(cmp.lhs, width);
  auto y = wide_value(cmp.rhs, width);
  if (x && y) {
    bind(name,
         Binding{Binding::Operand{ir::Operand::boolean(constants::test(cmp.pred, width, *x, *y))}});
    return true;
  }
  if (typed(cmp.lhs, ir::Scalar::integer(64), span) &&
      typed(cmp.rhs, ir::Scalar::integer(64), span))
    refuse_wide({&cmp.lhs, &cmp.rhs}, width,
                "icmp " + std::string(ast::keyword(cmp.pred)) + " i" + std::to_string(width), span);
  return true;
}

bool Lowerer::lower_wide_cast(const std::optional<std::string> &name,
                              const ast::InstKind::Cast &cast, diag::Span span) {
  using C = ast::CastOp;
  const std::uint32_t from = int_width(cast.value.ty);
  const std::uint32_t to = int_width(cast.to);
  if (from <= 64 && to <= 64)
    return false;
  const ast::Value &v = cast.value.value;
  // A value known whole is cast by LLVM's rule, as the constant expression of it would be.
  std::optional<ast::TypedValue> known;
  if (from > 0) {
    if (auto x = wide_value(v, from))
      known = ast::TypedValue{cast.value.ty, ast::Value::Int{*x}, {}};
  } else if (auto c = cast.value.ty.is<ast::Ty::Ptr>() ? std::nullopt : const_of(v)) {
    known = literal(cast.value.ty, *c);
  } else if (cast.value.ty.is<ast::Ty::Ptr>()) {
    if (auto q = static_id(v, ""))
      known = ast::TypedValue{cast.value.ty, ast::Value::Int{*q}, {}};
    else if (auto a = const_of(v))
      known = literal(cast.value.ty, *a);
  }
  if (known) {
    auto c = evaluator().evaluate(ast::ConstExpr{ast::ConstExpr::Cast{cast.op, *known, cast.to}});
    if (const auto *i = c ? std::get_if<constants::Constant::Integer>(&c->v) : nullptr) {
      bind(name, whole(i->value, i->width));
      return true;
    }
    if (const auto *r = c ? std::get_if<constants::Constant::Real>(&c->v) : nullptr) {
      bind(name, Binding{Binding::Operand{ir::Operand::real(r->value)}});
      return true;
    }
  }
  // Between integers and pointers the low 64 bits of the result are those of the operand, cut or
  // extended in 64 bits.
  if (cast.op == C::Trunc || cast.op == C::ZExt || cast.op == C::SExt || cast.op == C::PtrToInt ||
      cast.op == C::IntToPtr)
    return false;
  const auto type = [](const ast::Ty &t) -> std::string {
    if (const auto *i = t.get_if<ast::Ty::Int>())
      return "i" + std::to_string(i->width);
    return t.is<ast::Ty::Float>()     ? "float"
           : t.is<ast::Ty::Double>()  ? "double"
           : t.is<ast::Ty::Fp128>()   ? "fp128"
           : t.is<ast::Ty::X86Fp80>() ? "x86_fp80"
                                      : "this type";
  };
  const std::string what =
      std::string(ast::keyword(cast.op)) + " from " + type(cast.value.ty) + " to " + type(cast.to);
  if (!typed(v, scalar_of(cast.value.ty), span))
    return true;
  if (from > 64) {
    refuse_wide({&v}, from, what, span);
    return true;
  }
  // From a floating-point value known only at run time: the IR converts in 64 bits.
  const auto *l = v.get_if<ast::Value::Local>();
  error("the value of " + (l ? local_name(l->name) : std::string("this operand")) +
            " is not known at compile time",
        span, "`" + what + "` has no 64-bit form");
  return true;
}

bool Lowerer::lower_constant_gep(const std::optional<std::string> &name,
                                 const ast::InstKind::GetElementPtr &gep, diag::Span span) {
  const ast::Value &base = gep.base.value;
  if (!base.is<ast::Value::Null>() && !base.is<ast::Value::Expr>())
    return false;
  auto address = evaluator().evaluate(base, gep.base.ty);
  if (!address) {
    if (address.error().local)
      return false;
    error(address.error().message, span, address.error().label);
    return true;
  }
  // An element of a global is read as the global's element, as before.
  const auto *p = std::get_if<constants::Constant::Integer>(&address->v);
  if (!p)
    return false;
  std::vector<ast::Int128> indices;
  for (const ast::TypedValue &index : gep.indices) {
    const std::uint32_t width = int_width(index.ty);
    if (width == 0) {
      error("cannot evaluate this `getelementptr`: an index that is not an integer is not "
            "supported",
            span, constants::Evaluator::not_constant);
      return true;
    }
    if (!typed(index.value, scalar_of(index.ty), span))
      return true;
    auto k = wide_value(index.value, width);
    if (!k) {
      bind(name, Binding{Binding::Unknown{"an address that `getelementptr` moves by an index known "
                                          "only when the program runs, which is not modelled",
                                          span, "this index is not a constant"}});
      return true;
    }
    indices.push_back(*k);
  }
  auto offset = evaluator().offset(gep.ty, indices);
  if (!offset) {
    error(offset.error().message, span, offset.error().label);
    return true;
  }
  const auto moved = static_cast<std::uint64_t>(low64(evaluator().advance(p->value, *offset)));
  if (moved < kMaxIds)
    bind(name, Binding{Binding::Address{static_cast<std::uint32_t>(moved)}});
  else
    bind(name, Binding{Binding::Operand{ir::Operand::integer(static_cast<std::int64_t>(moved))}});
  return true;
}

} // namespace vorn::lower
