// OpenQASM control flow: `if` and `while` as blocks with branches on measured bits, `for`
// unrolled by reading its body once per value.
#include <algorithm>
#include <cmath>

#include "qasm/qasm.hpp"
#include "support/num.hpp"

namespace vorn::qasm {

namespace {

using diag::Span;

std::string label(std::string_view stem, std::uint64_t n) {
  return std::string(stem) + "_" + std::to_string(n);
}

} // namespace

// The blocks and reads that an `if` or `while` on m bits makes (at most 3 + 2m) count with the
// operation limit, before any of them is made: a comparison with a wide register makes one
// block per bit.
Builder::Result<void> Builder::charge(std::uint64_t bits, Span blame) {
  const std::uint64_t cost = 3 + 2 * bits;
  auto sum = budget(expanded(), cost, blame);
  if (!sum)
    return std::unexpected(std::move(sum.error()));
  work_ += cost;
  return {};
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
    if (auto r = charge(m, w->span); !r)
      return std::unexpected(std::move(r.error()));
    cond.reserve(m);
    for (std::uint64_t i = 0; i < m; ++i)
      cond.emplace_back(bits->first + i, i < 64 && ((*v >> i) & 1) != 0);
  } else if (m == 1) {
    if (auto r = charge(m, w->span); !r)
      return std::unexpected(std::move(r.error()));
    cond.emplace_back(bits->first, !negated);
  } else {
    return std::unexpected(error("a register condition needs `==` and a value", w->span));
  }
  if (auto r = p.expect(")"); !r)
    return std::unexpected(std::move(r.error()));
  return cond;
}

void Builder::chain(ir::BlockId start, const Condition &c, ir::BlockId holds, ir::BlockId fails,
                    std::uint64_t n) {
  // A comparison of no bits at all holds.
  if (c.empty()) {
    program_.blocks[start].term = ir::Term{ir::Term::Br{holds}};
    return;
  }
  ir::BlockId b = start;
  for (std::size_t i = 1; i <= c.size(); ++i) {
    const ir::BlockId next =
        i == c.size() ? holds
                      : append_block("check_" + std::to_string(n) + "_" + std::to_string(i));
    const ir::ValueId v = program_.num_values++;
    program_.blocks[b].ops.push_back(ir::Op{ir::Op::Assign{
        v, ir::Scalar::i1(),
        ir::Expr{ir::Expr::ReadResult{static_cast<ir::ResultId>(c[i - 1].first)}}, Span{0, 0}}});
    const bool expected = c[i - 1].second;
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
  const ir::BlockId then = append_block(label("then", n));
  const ir::BlockId join = append_block(label("join", n));
  const ir::BlockId start = current_;
  current_ = then;
  if (auto r = body(p, depth); !r)
    return r;
  program_.blocks[current_].term = ir::Term{ir::Term::Br{join}};
  ir::BlockId fails = join;
  if (p.ident("else")) {
    p.next();
    fails = append_block(label("else", n));
    current_ = fails;
    if (auto r = body(p, depth); !r)
      return r;
    program_.blocks[current_].term = ir::Term{ir::Term::Br{join}};
  }
  chain(start, *cond, then, fails, n);
  current_ = join;
  return {};
}

Builder::Result<void> Builder::repeat_while(Parser &p, unsigned depth) {
  adaptive_ = true;
  const std::uint64_t n = ++branches_;
  const ir::BlockId head = append_block(label("while", n));
  const ir::BlockId loop = append_block(label("loop", n));
  const ir::BlockId done = append_block(label("done", n));
  program_.blocks[current_].term = ir::Term{ir::Term::Br{head}};
  auto cond = condition(p);
  if (!cond)
    return std::unexpected(std::move(cond.error()));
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
  if (!p.ident("in")) {
    auto second = p.name();
    if (!second)
      return std::unexpected(std::move(second.error()));
    var = second->first;
  }
  if (!p.ident("in"))
    return std::unexpected(error("expected `in`", p.span()));
  p.next();
  const Span S = p.span();
  const Scope consts{&constants_, {}, {}};
  // Whether a bound of the range reads the variable of a loop around this one.
  bool varies = false;
  auto value = [&]() -> Result<double> {
    auto e = p.expr();
    if (!e)
      return std::unexpected(std::move(e.error()));
    for (const Angle::Node &node : e->nodes)
      if (node.kind == Angle::Node::Kind::Name)
        for (const Unrolling &loop : unrolling_)
          varies = varies || node.name == loop.var;
    return e->eval(consts);
  };

  // The values: a list for a set; start, step and count for a range.
  std::vector<double> set;
  double start = 0, step = 1;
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
    std::vector<double> parts;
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
      start = parts[0];
      end = parts[1];
    } else if (parts.size() == 3) {
      start = parts[0];
      step = parts[1];
      end = parts[2];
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
  std::optional<double> saved;
  if (noted != constants_.end())
    saved = noted->second;

  if (count == 0)
    return p.skip_body();
  const std::size_t P = p.pos();
  // The body's length, for the budget of unrolling; a body that never ends is left for the
  // first pass to report as it does.
  std::uint64_t tokens = p.size() - P;
  if (p.skip_body())
    tokens = p.pos() - P;
  p.seek(P);
  // The number of values of a set never varies; a range's may, with the loops around it.
  if (auto r = unroll_budget(count, tokens, is_set || !varies, S); !r)
    return r;

  unrolling_.push_back(Unrolling{var, S, count, is_set || !varies});
  for (std::uint64_t i = 0; i < count; ++i) {
    unrolling_.back().left = count - i;
    if (expanded() > kMaxOps)
      return std::unexpected(
          error("the program expands to more than " + std::to_string(kMaxOps) + " operations",
                p.span_at(P), "while expanding this"));
    // A count that varies with an outer loop escapes the estimate before the first pass.
    if (auto r = unroll_budget(1, tokens, false, S); !r)
      return r;
    unrolled_tokens_ += tokens;
    p.seek(P);
    constants_.insert_or_assign(var, is_set ? set[i] : start + static_cast<double>(i) * step);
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

// Every pass of every loop reads its body again, and all passes share one budget of tokens, so
// a nest that would pass it is refused in any case, once unrolling reaches that pass. At least
// this many tokens are still to be read: this loop's count times its body's length, times the
// passes left of each loop around it, as far out as the counts in between read no variable of
// the loops around them (else a later pass may run fewer). The refusal comes at once and names
// the outermost loop needed to pass the budget.
Builder::Result<void> Builder::unroll_budget(std::uint64_t count, std::uint64_t tokens, bool fixed,
                                             diag::Span range) const {
  const std::uint64_t room = kMaxUnrolledTokens - std::min(unrolled_tokens_, kMaxUnrolledTokens);
  auto refuse = [&](diag::Span at) -> Result<void> {
    return std::unexpected(error("the loops read more than " + std::to_string(kMaxUnrolledTokens) +
                                     " tokens as they unroll",
                                 at));
  };
  // No overflow: both factors are far below 2^32 (passes per loop, tokens of the text).
  std::uint64_t reads = count * tokens;
  if (reads > room)
    return refuse(range);
  for (std::size_t j = unrolling_.size(); fixed && j-- > 0;) {
    const Unrolling &around = unrolling_[j];
    // No overflow: `reads` is within the budget, and a count within the pass limit.
    reads *= around.left;
    if (reads > room)
      return refuse(around.range);
    fixed = around.fixed;
  }
  return {};
}

} // namespace vorn::qasm
