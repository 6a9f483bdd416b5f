// The classical passes: constant folding and control-flow simplification.
#include <algorithm>
#include <unordered_map>

#include "opt/opt.hpp"

namespace vorn::opt {
namespace {

// A phi holds one entry per incoming edge: when block `from` is left with `edges` edges into `to`,
// each phi of `to` keeps the first `edges` of its entries that name `from` and drops the rest.
// Written QIR with an entry for an edge that has gone is not LLVM IR.
void trim_phis(ir::Program &program, ir::BlockId from, ir::BlockId to, std::size_t edges) {
  if (to >= program.blocks.size())
    return;
  for (auto &op : program.blocks[to].ops) {
    auto *a = op.as<ir::Op::Assign>();
    auto *phi = a ? std::get_if<ir::Expr::Phi>(&a->expr.v) : nullptr;
    if (phi == nullptr)
      continue;
    std::size_t seen = 0;
    auto &entries = phi->entries;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].first == from && seen++ >= edges)
        continue;
      if (kept != i)
        entries[kept] = std::move(entries[i]);
      ++kept;
    }
    entries.resize(kept);
  }
}

// Gives block `b` a new terminator and drops the phi entries of the edges it no longer has.
void set_terminator(ir::Program &program, std::size_t b, ir::Term term) {
  std::vector<ir::BlockId> before = program.blocks[b].term.successors();
  std::sort(before.begin(), before.end());
  before.erase(std::unique(before.begin(), before.end()), before.end());
  program.blocks[b].term = std::move(term);
  const std::vector<ir::BlockId> after = program.blocks[b].term.successors();
  for (const ir::BlockId to : before) {
    const auto left = static_cast<std::size_t>(std::count(after.begin(), after.end(), to));
    trim_phis(program, static_cast<ir::BlockId>(b), to, left);
  }
}

} // namespace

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
  for (std::size_t b = 0; b < program.blocks.size(); ++b) {
    const ir::Term &term = program.blocks[b].term;
    std::optional<ir::BlockId> target;
    if (const auto *c = term.as<ir::Term::CondBr>()) {
      if (auto k = c->cond.as_const()) {
        // NaN is neither +0.0 nor -0.0, so it takes the then-block.
        target = ir::is_true(*k) ? c->then : c->else_;
      } else if (c->then == c->else_) {
        target = c->then;
      }
    } else if (const auto *s = term.as<ir::Term::Switch>()) {
      if (auto k = s->value.as_const()) {
        // Doubles truncate toward zero with saturation; NaN keys as 0.
        const std::int64_t key = ir::int_view(*k);
        target = s->default_;
        for (const auto &[value, to] : s->cases)
          if (value == key) {
            target = to;
            break;
          }
      }
    }
    if (target) {
      set_terminator(program, b, ir::Term{ir::Term::Br{*target}});
      ++changed;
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
    set_terminator(program, b, ir::Term{ir::Term::Unreachable{}});
    ++changed;
  }
  return changed;
}

} // namespace vorn::opt
