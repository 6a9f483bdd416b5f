// The classical passes: constant folding and control-flow simplification.
#include <unordered_map>

#include "opt/opt.hpp"

namespace vorn::opt {

std::uint64_t fold_constants(ir::Program &program) {
  // Filled in op order, blocks in program order: a use before its definition in block order is
  // never folded here.
  std::unordered_map<ir::ValueId, ir::Const> known;
  auto lookup = [&](ir::ValueId v) -> std::optional<ir::Const> {
    const auto it = known.find(v);
    if (it == known.end())
      return std::nullopt;
    return it->second;
  };
  std::uint64_t folded = 0;
  for (auto &block : program.blocks)
    for (auto &op : block.ops) {
      auto *a = op.as<ir::Op::Assign>();
      if (a == nullptr)
        continue;
      if (const auto *c = std::get_if<ir::Const>(&a->expr.v)) {
        known.insert_or_assign(a->dst, *c);
        continue;
      }
      if (std::holds_alternative<ir::Expr::Phi>(a->expr.v) ||
          std::holds_alternative<ir::Expr::ReadResult>(a->expr.v) ||
          std::holds_alternative<ir::Expr::Load>(a->expr.v))
        continue;
      if (auto c = a->expr.fold(a->ty, lookup)) {
        a->expr = ir::Expr{*c};
        known.insert_or_assign(a->dst, *c);
        ++folded;
      }
    }
  if (folded == 0)
    return 0;

  auto rewrite = [&](ir::Operand &o) {
    if (auto v = o.as_value())
      if (auto c = lookup(*v))
        o = ir::Operand::constant(*c);
  };
  for (auto &block : program.blocks) {
    for (auto &op : block.ops) {
      if (auto *g = op.as_gate()) {
        for (std::size_t i = 0; i < g->params.size(); ++i)
          rewrite(g->params.data()[i]);
      } else if (auto *r = op.as<ir::Op::Record>()) {
        if (r->value)
          rewrite(*r->value);
      } else if (auto *s = op.as<ir::Op::Store>()) {
        rewrite(s->value);
      }
    }
    if (auto *r = block.term.as<ir::Term::Ret>(); r != nullptr && r->value)
      rewrite(*r->value);
    else if (auto *c = block.term.as<ir::Term::CondBr>())
      rewrite(c->cond);
    else if (auto *s = block.term.as<ir::Term::Switch>())
      rewrite(s->value);
  }
  return folded;
}

std::uint64_t simplify_cfg(ir::Program &program) {
  std::uint64_t changed = 0;
  for (auto &block : program.blocks) {
    if (const auto *c = block.term.as<ir::Term::CondBr>()) {
      if (auto k = c->cond.as_const()) {
        // NaN is neither +0.0 nor -0.0, so it takes the then-block.
        const ir::BlockId target = ir::is_true(*k) ? c->then : c->else_;
        block.term = ir::Term{ir::Term::Br{target}};
        ++changed;
      } else if (c->then == c->else_) {
        block.term = ir::Term{ir::Term::Br{c->then}};
        ++changed;
      }
    } else if (const auto *s = block.term.as<ir::Term::Switch>()) {
      if (auto k = s->value.as_const()) {
        // Doubles truncate toward zero with saturation; NaN keys as 0.
        const std::int64_t key = ir::int_view(*k);
        ir::BlockId target = s->default_;
        for (const auto &[value, to] : s->cases)
          if (value == key) {
            target = to;
            break;
          }
        block.term = ir::Term{ir::Term::Br{target}};
        ++changed;
      }
    }
  }
  // An entry that names no block would make every block unreachable; such a program is already
  // in error, and emptying all of it would only hide what the error is about.
  if (program.entry >= program.blocks.size())
    return changed;
  const std::vector<bool> reachable = program.reachable();
  for (std::size_t b = 0; b < program.blocks.size(); ++b) {
    auto &block = program.blocks[b];
    if (reachable[b] || block.ops.empty())
      continue;
    block.ops.clear();
    block.term = ir::Term{ir::Term::Unreachable{}};
    ++changed;
  }
  return changed;
}

} // namespace vorn::opt
