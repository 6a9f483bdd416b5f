// OpenQASM control flow: `if` and `while` as blocks with branches on measured bits, `for`
// unrolled by reading its body once per value.
#include <algorithm>
#include <cmath>
#include <limits>

#include "qasm/qasm.hpp"
#include "support/num.hpp"

namespace vorn::qasm {

namespace {

using diag::Span;

std::string label(std::string_view stem, std::uint64_t n) {
  return std::string(stem) + "_" + std::to_string(n);
}

} // namespace

// Every statement tests the blocks it appends before appending them, so that a program of
// exactly the limit is accepted however it ends. The check blocks of an `if` come after its
// bodies, so it tests them first and holds room for them while the bodies are read: a comparison
// with a wide register makes a block per bit, and is refused before any.
Builder::Result<void> Builder::room_for_blocks(std::uint64_t blocks, Span blame) const {
  const std::uint64_t made = program_.blocks.size() + reserved_blocks_;
  if (blocks <= kMaxBlocks - std::min(made, kMaxBlocks))
    return {};
  return std::unexpected(error(
      "the program branches into more than " + std::to_string(kMaxBlocks) + " blocks", blame));
}

Builder::Result<Condition> Builder::condition(Parser &p) {
  if (auto r = p.expect("("); !r)
    return std::unexpected(std::move(r.error()));
  bool negated = false;
  if (p.symbol("!")) {
    p.next();
    negated = true;
  }
  auto w = p.operand();
  if (!w)
    return std::unexpected(std::move(w.error()));
  auto bits = resolve(*w, true);
  if (!bits)
    return std::unexpected(std::move(bits.error()));
  const std::uint64_t m = bits->count;
  Condition cond;
  cond.operand = w->span;
  if (p.symbol("==") || p.symbol("!=")) {
    if (negated)
      return std::unexpected(error(
          "`!` and a comparison cannot be combined, write the value to compare with", w->span));
    if (p.symbol("!="))
      return std::unexpected(
          error("`!=` conditions are not supported, write the equal case", p.span()));
    p.next();
    const Span blame = p.span();
    auto e = p.expr();
    if (!e)
      return std::unexpected(std::move(e.error()));
    auto v = whole(*e, blame);
    if (!v)
      return std::unexpected(std::move(v.error()));
    if (m < 64 && *v >= (std::uint64_t{1} << m))
      return std::unexpected(
          error(std::to_string(*v) + " does not fit in " + std::to_string(m) + " bit(s)", w->span,
                "compared here"));
    cond.bits.reserve(m);
    for (std::uint64_t i = 0; i < m; ++i)
      cond.bits.emplace_back(bits->first + i, i < 64 && ((*v >> i) & 1) != 0);
  } else if (m == 1) {
    cond.bits.emplace_back(bits->first, !negated);
  } else {
    return std::unexpected(error("a register condition needs `==` and a value", w->span));
  }
  if (auto r = p.expect(")"); !r)
    return std::unexpected(std::move(r.error()));
  return cond;
}

void Builder::chain(ir::BlockId start, const Condition &c, ir::BlockId holds, ir::BlockId fails,
                    std::uint64_t n) {
  const auto &bits = c.bits;
  // A comparison of no bits at all holds.
  if (bits.empty()) {
    program_.blocks[start].term = ir::Term{ir::Term::Br{holds}};
    return;
  }
  ir::BlockId b = start;
  for (std::size_t i = 1; i <= bits.size(); ++i) {
    const ir::BlockId next =
        i == bits.size() ? holds
                         : append_block("check_" + std::to_string(n) + "_" + std::to_string(i));
    const ir::ValueId v = program_.num_values++;
    program_.blocks[b].ops.push_back(ir::Op{ir::Op::Assign{
        v, ir::Scalar::i1(),
        ir::Expr{ir::Expr::ReadResult{static_cast<ir::ResultId>(bits[i - 1].first)}}, Span{0, 0}}});
    const bool expected = bits[i - 1].second;
    program_.blocks[b].term = ir::Term{
        ir::Term::CondBr{ir::Operand::value(v), expected ? next : fails, expected ? fails : next}};
    b = next;
  }
}

Builder::Result<void> Builder::branch(Parser &p, unsigned depth) {
  adaptive_ = true;
  const std::uint64_t n = ++branches_;
  auto cond = condition(p);
  if (!cond)
    return std::unexpected(std::move(cond.error()));
  if (auto r = room_for_blocks(2 + cond->checks(), cond->operand); !r)
    return r;
  reserved_blocks_ += cond->checks();
  const ir::BlockId then = append_block(label("then", n));
  const ir::BlockId join = append_block(label("join", n));
  const ir::BlockId start = current_;
  current_ = then;
  if (auto r = body(p, depth); !r)
    return r;
  program_.blocks[current_].term = ir::Term{ir::Term::Br{join}};
  ir::BlockId fails = join;
  if (p.ident("else")) {
    if (auto r = room_for_blocks(1, p.span()); !r)
      return r;
    p.next();
    fails = append_block(label("else", n));
    current_ = fails;
    if (auto r = body(p, depth); !r)
      return r;
    program_.blocks[current_].term = ir::Term{ir::Term::Br{join}};
  }
  reserved_blocks_ -= cond->checks();
  chain(start, *cond, then, fails, n);
  current_ = join;
  return {};
}

// The condition is read before the blocks are appended, which changes nothing else: a failure
// drops them all the same.
Builder::Result<void> Builder::repeat_while(Parser &p, unsigned depth) {
  adaptive_ = true;
  const std::uint64_t n = ++branches_;
  auto cond = condition(p);
  if (!cond)
    return std::unexpected(std::move(cond.error()));
  if (auto r = room_for_blocks(3 + cond->checks(), cond->operand); !r)
    return r;
  const ir::BlockId head = append_block(label("while", n));
  const ir::BlockId loop = append_block(label("loop", n));
  const ir::BlockId done = append_block(label("done", n));
  program_.blocks[current_].term = ir::Term{ir::Term::Br{head}};
  chain(head, *cond, loop, done, n);
  current_ = loop;
  if (auto r = body(p, depth); !r)
    return r;
  program_.blocks[current_].term = ir::Term{ir::Term::Br{head}};
  current_ = done;
  return {};
}

Builder::Result<void> Builder::repeat_for(Parser &p, unsigned depth) {
  auto first = p.name();
  if (!first)
    return std::unexpected(std::move(first.error()));
  if (p.symbol("[")) {
    p.next();
    auto width = p.expr();
    if (!width)
      return std::unexpected(std::move(width.error()));
    if (auto r = p.expect("]"); !r)
      return std::unexpected(std::move(r.error()));
  }
  std::string_view var = first->first;
  Span var_span = first->second;
  // The type word; without one, each value has the type of its expression.
  std::string_view type;
  if (!p.ident("in")) {
    auto second = p.name();
    if (!second)
      return std::unexpected(std::move(second.error()));
    type = var;
    var = second->first;
    var_span = second->second;
  }
  if (auto r = bindable(var, var_span); !r)
    return r;
  if (!p.ident("in"))
    return std::unexpected(error("expected `in`", p.span()));
  p.next();
  const Span S = p.span();
  const Scope consts = constants_scope();
  // Whether a bound of the range reads the variable of a loop around this one.
  bool varies = false;
  auto value = [&]() -> Result<Evaluated> {
    auto e = p.expr();
    if (!e)
      return std::unexpected(std::move(e.error()));
    for (const Angle::Node &node : e->nodes)
      if (node.kind == Angle::Node::Kind::Name)
        for (const Unrolling &loop : unrolling_)
          varies = varies || node.name == loop.var;
    return e->evaluate(consts);
  };

  // The values: a list for a set; start, step and count for a range.
  std::vector<Evaluated> set;
  double start = 0, step = 1;
  bool whole_steps = false; // a range of integers
  std::uint64_t count = 0;
  bool is_set = false;
  if (p.symbol("{")) {
    is_set = true;
    p.next();
    for (;;) {
      auto v = value();
      if (!v)
        return std::unexpected(std::move(v.error()));
      set.push_back(*v);
      if (!p.symbol(","))
        break;
      p.next();
    }
    if (auto r = p.expect("}"); !r)
      return std::unexpected(std::move(r.error()));
    count = set.size();
  } else {
    if (auto r = p.expect("["); !r)
      return std::unexpected(std::move(r.error()));
    std::vector<Evaluated> parts;
    for (;;) {
      auto v = value();
      if (!v)
        return std::unexpected(std::move(v.error()));
      parts.push_back(*v);
      if (!p.symbol(":"))
        break;
      p.next();
    }
    if (auto r = p.expect("]"); !r)
      return std::unexpected(std::move(r.error()));
    double end = 0;
    if (parts.size() == 2) {
      start = parts[0].value;
      end = parts[1].value;
      whole_steps = parts[0].integer;
    } else if (parts.size() == 3) {
      start = parts[0].value;
      step = parts[1].value;
      end = parts[2].value;
      whole_steps = parts[0].integer && parts[1].integer;
    }
    if ((parts.size() != 2 && parts.size() != 3) || step == 0)
      return std::unexpected(
          error("a range is written [start:end] or [start:step:end] with a step other than 0", S));
    const double c = std::floor((end - start) / step) + 1;
    if (c > static_cast<double>(kMaxLoopPasses))
      return std::unexpected(
          error("the loop runs more than " + std::to_string(kMaxLoopPasses) + " times", S));
    count = c > 0 ? num::saturate<std::uint64_t>(c) : 0; // NaN compares false and gives 0
  }

  auto noted = constants_.find(var);
  std::optional<Bound> saved;
  if (noted != constants_.end())
    saved = noted->second;

  if (count == 0)
    return p.skip_body();
  const std::size_t P = p.pos();
  // The body's length, what every pass unrolls to; a body that never ends is left for the
  // first pass to report as it does.
  std::size_t end = p.size();
  if (p.skip_body())
    end = p.pos();
  p.seek(P);
  const std::uint64_t tokens = p.length(P, end);
  // Every pass reads the same statements, and unrolls to as much as the first, unless a loop in
  // the body may run a different count, or a definition in it change what a call expands to.
  const bool steady = !p.holds(P, end, "for") && !p.holds(P, end, "gate");

  // The number of values of a set never varies; a range's may, with the loops around it.
  unrolling_.push_back(Unrolling{var, S, count, count, is_set || !varies, p.declares(P, end)});
  const std::uint64_t room = kMaxUnrolled - std::min(unrolled_, kMaxUnrolled);
  const std::uint64_t ops_before = num_ops_, unrolled_before = unrolled_;
  const std::uint64_t blocks_before = program_.blocks.size();
  for (std::uint64_t i = 0; i < count; ++i) {
    unrolling_.back().left = count - i;
    if (num_ops_ > kMaxOps)
      return std::unexpected(over_the_limit(p.span_at(P)));
    if (i == 1) {
      const std::uint64_t unrolled = unrolled_ - unrolled_before;
      const FirstPass first{ops_before, num_ops_ - ops_before, unrolled,
                            program_.blocks.size() - blocks_before};
      // A body that declares nothing makes the same ops on every pass, whatever the values.
      if (steady && !unrolling_.back().declares)
        if (auto r = ops_budget(tokens, first, p.span_at(P)); !r)
          return r;
      if (auto r = nest_budget(count, steady ? unrolled : tokens, room, first); !r)
        return r;
    }
    if (auto r = unroll(tokens, S, "while unrolling this loop"); !r)
      return r;
    unrolled_ += tokens;
    p.seek(P);
    const Evaluated v =
        is_set ? set[i] : Evaluated{start + static_cast<double>(i) * step, whole_steps};
    constants_.insert_or_assign(
        var, type.empty() ? Bound{v.value, v.integer && std::fabs(v.value) <= kMaxExactInteger}
                          : typed(type, v.value));
    if (auto r = body(p, depth); !r)
      return r;
  }
  unrolling_.pop_back();
  if (saved)
    constants_.insert_or_assign(var, *saved);
  else
    constants_.erase(var);
  return {};
}

// Each loop around runs the innermost one again in each of its passes to come, as now, as long
// as the count of every loop in between reads no variable of the loops around it and no body in
// between declares anything: a gate defined again may change what a pass makes, and a register
// or constant declared again ends the translation on the next pass.
std::uint64_t Builder::passes_to_come() const {
  std::size_t outer = unrolling_.size() - 1;
  while (outer > 0 && unrolling_[outer].fixed && !unrolling_[outer - 1].declares)
    --outer;
  std::uint64_t later = unrolling_[outer].left - 1; // passes after the current one
  for (std::size_t j = outer + 1; j < unrolling_.size(); ++j)
    later = num::add_saturating(unrolling_[j].left - 1,
                                num::mul_saturating(unrolling_[j].count, later));
  return num::add_saturating(later, 1);
}

// The operation limit is tested before every pass, and every pass to come of the innermost loop
// makes at least the ops of its first: when the test before the last of them would find the
// limit passed, the nest is refused now, before it expands, rather than after five million ops.
// The refusal would come anyway, with this message, unless the passes unroll past the token
// bound or branch past the block limit first, at the rates of the first pass; those are then
// left to refuse the nest as they do.
Builder::Result<void> Builder::ops_budget(std::uint64_t tokens, FirstPass first, Span blame) const {
  if (first.ops == 0)
    return {};
  // Which test, counting from the one before this pass as 0, first finds the limit passed.
  const std::uint64_t ops_test = (kMaxOps - std::min(num_ops_, kMaxOps)) / first.ops + 1;
  if (ops_test >= passes_to_come())
    return {};
  const std::uint64_t room = kMaxUnrolled - std::min(unrolled_, kMaxUnrolled);
  const std::uint64_t token_test =
      room < tokens ? 0 : (room - tokens) / std::max<std::uint64_t>(first.unrolled, 1) + 1;
  // The pass in which an `if` or `while` would find the block limit passed.
  const std::uint64_t made = program_.blocks.size() + reserved_blocks_;
  const std::uint64_t block_pass = first.blocks == 0
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : (kMaxBlocks - std::min(made, kMaxBlocks)) / first.blocks;
  if (token_test < ops_test || block_pass < ops_test)
    return {};
  return std::unexpected(over_the_limit(blame));
}

// Every pass of every loop unrolls its body again, and all passes share one bound, so a nest
// that would pass it is refused in any case, once unrolling reaches that pass. At least this
// many tokens were left to unroll when this loop began: its count times what a pass unrolls to
// at least (`per_pass`), times the passes left of each loop around it, as far out as the counts
// in between read no variable of the loops around them (else a later pass may run fewer). When
// that passes the bound, the refusal comes at once and names the outermost loop needed to pass
// it; unless the passes make ops enough to pass the operation limit first, at the rates of the
// first pass, which then refuses the program where the ops pass it.
Builder::Result<void> Builder::nest_budget(std::uint64_t count, std::uint64_t per_pass,
                                           std::uint64_t room, FirstPass first) const {
  // No overflow: a count is within the pass limit, and what a pass unrolls to within the bound.
  std::uint64_t reads = count * per_pass;
  const Unrolling *blame = &unrolling_.back();
  for (std::size_t j = unrolling_.size() - 1; reads <= room; --j) {
    if (j == 0 || !unrolling_[j].fixed)
      return {};
    blame = &unrolling_[j - 1];
    // No overflow: `reads` is within the bound, and a count within the pass limit.
    reads *= blame->left;
  }
  if (first.ops != 0) {
    // The passes after which the ops pass the limit, and the first pass that would unroll past
    // the bound (a pass reads at least its body, at least one token).
    const std::uint64_t ops_pass = (kMaxOps - std::min(first.ops_before, kMaxOps)) / first.ops + 1;
    const std::uint64_t unroll_pass = room / first.unrolled + 1;
    if (ops_pass < unroll_pass)
      return {};
  }
  return std::unexpected(unrolled_too_far(blame->range, "while unrolling this loop"));
}

} // namespace vorn::qasm
