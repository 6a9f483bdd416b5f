#include "opt/phase.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <optional>
#include <unordered_map>

#include "support/interrupt.hpp"
#include "support/num.hpp"
#include "support/panic.hpp"

namespace vorn::phase {

namespace {

using K = ir::GateKind;
using num::kPi;

// The parities are written over variables: at first each qubit's own, then one more for every
// qubit that an h or a closing op gives a fresh value. Along a ring of cx gates fed by h gates, a
// wire's parity over those variables takes in every variable that the ring ever carried, and
// grows with the gates before it, though the wires, which stay linearly independent, span only
// one dimension each. So when the ops' work has grown enough, the pass writes everything over a
// new basis (`rebase`), the wires themselves: each wire's parity becomes a single variable again,
// and an open term's parity the set of wires that sum to it. The open terms outside the span of
// the wires are closed there, since every later wire lies in that span plus variables fresher
// than any term. Equal parities stay equal and unequal ones unequal, so the groups, and the
// program the pass leaves, are those of the rule as written; and a term's parity is copied only
// when it opens and at a rebase, where it is short.
//
// Variable ids are 64-bit so that fresh ones never wrap, whatever num_qubits a malformed program
// declares.
using Var = std::uint64_t;
using Parity = std::vector<Var>; // sorted, distinct

struct Wire {
  Parity parity;
  bool negated = false;
};

// The elements (variable ids, and one per op) the pass goes through between two looks at the
// caller's stop request: about a millisecond at the most.
constexpr std::uint64_t kPollWork = std::uint64_t{1} << 14;
// A rebase is tried once the ops since the last one went through this many elements, and on
// average this many times what an op went through on the wires that the last one left (a cx goes
// through two wires): a block whose parities keep their sizes is never rebased.
constexpr std::uint64_t kMinRebaseWork = std::uint64_t{1} << 10;
constexpr std::uint64_t kRebaseGrowth = 2;
// A rebase may go through this many times the elements that the ops since the last one went
// through; past that it is given up, the block left as it was, and the next try waits for twice
// the work. So rebasing never costs more than a few times the ops themselves.
constexpr std::uint64_t kRebaseBudget = 4;

// The angle of a phase gate (z, s, sdg, t, tdg, or rz, r1 with a constant angle), as r1 reads
// it, or nothing for any other gate.
std::optional<double> phase_angle(const ir::Gate &g) {
  const ir::PauliRotation &r = ir::gate_info(g.kind.tag).rotation;
  if (!r.any || r.x || !r.z)
    return std::nullopt;
  return r.by_parameter ? ir::constant_angle(g) : std::optional<double>(r.angle);
}

// Rewrites the anchor of a group whose reduced total is v into the plainest gate of that angle.
void rewrite_anchor(ir::Gate &g, double v) {
  const double tol = num::kTolerance;
  auto near = [&](double target) { return std::abs(v - target) <= tol; };
  std::optional<K::Tag> kind;
  if (near(kPi) || near(-kPi))
    kind = K::Z;
  else if (near(kPi / 2))
    kind = K::S;
  else if (near(-kPi / 2))
    kind = K::Sdg;
  else if (near(kPi / 4))
    kind = K::T;
  else if (near(-kPi / 4))
    kind = K::Tdg;
  if (kind) {
    g.kind = *kind;
    g.params.clear();
    return;
  }
  if (g.kind.tag != K::Rz && g.kind.tag != K::R1)
    g.kind = K::Rz;
  g.params = {ir::Operand::real(v)};
}

// The wire states and open terms of one block, and how much work they took.
class Block {
public:
  Block(std::size_t wires, Var next_var, Schedule schedule)
      : next_var_(next_var), first_fresh_(next_var), schedule_(schedule), wires_(wires) {}

  Wire &wire(std::size_t w) { return wires_[w]; }
  // Gives wire w the parity [v], not negated.
  void set(std::size_t w, Var v) {
    support_ -= wires_[w].parity.size();
    wires_[w] = Wire{{v}, false};
    support_ += 1;
  }
  Var fresh() { return next_var_++; }

  // A phase gate at position p on wire w with angle theta. True when the gate stays: it is the
  // anchor of a new term. False when it goes: its wire is constant (it adds only a global phase)
  // or it folds into the open term of its parity.
  bool phase(std::uint64_t p, std::size_t w, double theta, std::vector<Term> &terms) {
    const Wire &wire = wires_[w];
    const double a = wire.negated ? -theta : theta;
    done_ += wire.parity.size();
    if (wire.parity.empty())
      return false;
    if (auto it = open_.find(wire.parity); it != open_.end()) {
      terms[it->second].angle += a;
      return false;
    }
    done_ += wire.parity.size();
    open_.emplace(wire.parity, terms.size());
    terms.push_back(Term{p, a, wire.negated});
    return true;
  }

  // cx from wire c onto wire t, c != t: the target's parity becomes the symmetric difference.
  void cx(std::size_t c, std::size_t t) {
    Wire &target = wires_[t];
    const Wire &control = wires_[c];
    scratch_.clear();
    std::set_symmetric_difference(target.parity.begin(), target.parity.end(),
                                  control.parity.begin(), control.parity.end(),
                                  std::back_inserter(scratch_));
    done_ += target.parity.size() + control.parity.size();
    support_ += scratch_.size();
    support_ -= target.parity.size();
    target.parity.swap(scratch_);
    target.negated = target.negated != control.negated;
  }

  void close_all(std::vector<std::size_t> &closed) {
    for (const auto &[parity, t] : open_)
      closed.push_back(t);
    open_.clear();
  }

  // Counts one op, and rebases when that is due. False when asked to stop.
  bool next_op(std::vector<std::size_t> &closed) {
    ++ops_;
    ++done_;
    if (stop_asked())
      return false;
    if (schedule_.every_op)
      return rebase(closed, UINT64_MAX) != Rebase::Stopped;
    // Without fresh variables since the last rebase, the parities are written over the wires'
    // own variables of then, at most one per wire: rebasing would not make them shorter.
    const std::uint64_t work = done_ - rebased_at_;
    if (next_var_ == first_fresh_ || work < try_at_)
      return true;
    if (work < kRebaseGrowth * ops_ * op_cost_)
      return true;
    switch (rebase(closed, kRebaseBudget * work)) {
    case Rebase::Done:
      return true;
    case Rebase::GivenUp:
      try_at_ = 2 * work;
      return true;
    case Rebase::Stopped:
      break;
    }
    return false;
  }

private:
  enum class Rebase { Done, GivenUp, Stopped };

  bool stop_asked() {
    if (done_ - polled_ < kPollWork)
      return false;
    polled_ = done_;
    return vorn::interrupted();
  }

  // Writes the wires and the open terms over a new basis: the wires themselves, which are always
  // linearly independent (they start as distinct variables; a cx is invertible, a swap a
  // permutation, and a fresh variable is in no other wire). Wire i's new variable is i, and its
  // parity [i]. A term's new parity is the set of wires that sum to its old one, found through an
  // echelon form of the wires; the open terms outside their span are closed. Gives up, leaving
  // everything as it was, once it has gone through more than `budget` elements.
  Rebase rebase(std::vector<std::size_t> &closed, std::uint64_t budget) {
    const std::uint64_t start = done_;
    const std::size_t n = wires_.size();
    // Row k: wire k less the earlier rows in `used[k]`, so that its smallest variable (its pivot)
    // is no earlier row's pivot.
    std::vector<Parity> rows;
    std::vector<std::vector<Var>> used(n);
    std::unordered_map<Var, Var> pivot; // pivot variable -> row
    Parity rest, steps;
    // Reduces p by the rows: what is left goes into `rest`, the rows used into `steps`. A row is
    // used at most once: each step removes the smallest variable left and adds only larger ones
    // (a row's other variables are larger than its pivot). True when nothing is left: p is then
    // the sum of the rows in `steps`.
    auto reduce = [&](const Parity &p) {
      rest = p;
      steps.clear();
      done_ += p.size();
      while (!rest.empty()) {
        const auto it = pivot.find(rest.front());
        if (it == pivot.end())
          break;
        const Parity &row = rows[it->second];
        scratch_.clear();
        std::set_symmetric_difference(rest.begin(), rest.end(), row.begin(), row.end(),
                                      std::back_inserter(scratch_));
        done_ += rest.size() + row.size();
        rest.swap(scratch_);
        steps.push_back(it->second);
      }
      return rest.empty();
    };
    auto over = [&] { return done_ - start > budget; };
    rows.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      if (reduce(wires_[k].parity))
        vorn::panic("phase folding: a wire's parity is a sum of the others'");
      pivot.emplace(rest.front(), k);
      rows.push_back(rest);
      used[k] = steps;
      if (stop_asked())
        return Rebase::Stopped;
      if (over())
        return Rebase::GivenUp;
    }
    // The rows that sum to each open term's parity, in the map's order, or nothing for a term
    // outside the span of the wires: no later wire can carry its parity.
    std::vector<std::optional<Parity>> term_rows;
    term_rows.reserve(open_.size());
    for (const auto &[parity, t] : open_) {
      term_rows.push_back(reduce(parity) ? std::optional<Parity>(steps) : std::nullopt);
      if (stop_asked())
        return Rebase::Stopped;
      if (over())
        return Rebase::GivenUp;
    }
    // Row k is the sum of the wires in `wires_of[k]`: wire k and those of the rows in used[k],
    // all below k. Only the rows that the kept terms reach are worked out, earlier ones first.
    std::vector<char> needed(n, 0);
    for (const auto &r : term_rows)
      if (r)
        for (Var j : *r)
          needed[j] = 1;
    for (std::size_t k = n; k-- > 0;)
      if (needed[k])
        for (Var j : used[k])
          needed[j] = 1;
    std::vector<Parity> wires_of(n);
    // Marks per wire: bit 0 whether an odd number of the sets met so far hold it, bit 1 whether
    // any did.
    std::vector<std::uint8_t> mark(n, 0);
    Parity touched;
    // The wires that an odd number of the sets wires_of[j], j in `parts`, hold, sorted.
    auto sum = [&](const Parity &parts, Parity &out) {
      touched.clear();
      for (Var j : parts)
        for (Var w : wires_of[j]) {
          if ((mark[w] & 2) == 0) {
            mark[w] = 2;
            touched.push_back(w);
          }
          mark[w] ^= 1;
        }
      out.clear();
      for (Var w : touched) {
        if ((mark[w] & 1) != 0)
          out.push_back(w);
        mark[w] = 0;
      }
      std::sort(out.begin(), out.end());
      done_ += touched.size() + out.size();
    };
    for (std::size_t k = 0; k < n; ++k) {
      if (!needed[k])
        continue;
      sum(used[k], wires_of[k]);
      wires_of[k].push_back(k);
      if (stop_asked())
        return Rebase::Stopped;
      if (over())
        return Rebase::GivenUp;
    }
    for (auto &r : term_rows) {
      if (!r)
        continue;
      sum(*r, rest);
      r->swap(rest);
      if (stop_asked())
        return Rebase::Stopped;
      if (over())
        return Rebase::GivenUp;
    }
    // Within the budget: now the state changes.
    for (std::size_t k = 0; k < n; ++k)
      wires_[k].parity.assign(1, Var{k});
    support_ = n;
    std::map<Parity, std::size_t> kept;
    for (auto &r : term_rows) {
      auto node = open_.extract(open_.begin());
      if (!r) {
        closed.push_back(node.mapped());
        continue;
      }
      node.key() = std::move(*r);
      // Distinct parities of the span have distinct coordinates.
      if (!kept.insert(std::move(node)).inserted)
        vorn::panic("phase folding: two open terms on one parity after a rebase");
    }
    open_.swap(kept);
    next_var_ = n;
    first_fresh_ = next_var_;
    rebased_at_ = done_;
    try_at_ = kMinRebaseWork;
    ops_ = 0;
    op_cost_ = cost_of_op();
    return Rebase::Done;
  }

  Var next_var_;
  Var first_fresh_; // the first variable made since the last rebase (or the start)
  Schedule schedule_;
  std::vector<Wire> wires_;
  std::map<Parity, std::size_t> open_; // parity -> its term
  Parity scratch_;
  // The sum of the wires' parity sizes.
  std::uint64_t support_ = 0;
  // What an op went through just after the last rebase (at the start, with one variable a wire):
  // a cx goes through two wires.
  std::uint64_t cost_of_op() const {
    return 2 * (support_ / std::max<std::size_t>(wires_.size(), 1)) + 2;
  }
  std::uint64_t op_cost_ = 4;
  // Elements (variable ids) gone through in all, at the last rebase and at the last look at the
  // stop request; ops since the last rebase.
  std::uint64_t done_ = 0;
  std::uint64_t rebased_at_ = 0;
  std::uint64_t polled_ = 0;
  // The work since the last rebase at which the next may be tried.
  std::uint64_t try_at_ = kMinRebaseWork;
  std::uint64_t ops_ = 0;
};

} // namespace

std::uint64_t fold_block(std::vector<ir::Op> &ops, std::uint32_t num_qubits, Schedule schedule) {
  // Wires exist for the qubits the block names; a qubit beyond the program's count cannot be
  // tracked, so such a block is left as it is.
  std::unordered_map<ir::QubitId, std::size_t> index;
  std::vector<ir::QubitId> named;
  interrupt::Poll listing(std::size_t{1} << 13);
  for (const auto &op : ops) {
    // Asked to stop while the qubits are listed, the block stays as it is.
    if (listing())
      return 0;
    for (ir::QubitId q : op.qubits()) {
      if (q >= num_qubits)
        return 0;
      if (index.try_emplace(q, named.size()).second)
        named.push_back(q);
    }
  }
  if (vorn::interrupted())
    return 0;

  Block block(named.size(), num_qubits, schedule);
  for (std::size_t w = 0; w < named.size(); ++w)
    block.set(w, Var{named[w]});
  std::vector<Term> terms;
  std::vector<std::size_t> closed;
  std::vector<bool> keep(ops.size(), true);
  auto fresh = [&](ir::QubitId q) { block.set(index.at(q), block.fresh()); };

  for (std::size_t p = 0; p < ops.size(); ++p) {
    // Asked to stop, the block stays as it is: its marks and terms are part made.
    if (!block.next_op(closed))
      return 0;
    const ir::Op &op = ops[p];
    const ir::Gate *g = op.as_gate();
    if (g == nullptr) {
      if (const auto *m = op.as<ir::Op::Measure>()) {
        block.close_all(closed);
        fresh(m->qubit);
      } else if (const auto *r = op.as<ir::Op::Reset>()) {
        block.close_all(closed);
        fresh(r->qubit);
      }
      continue;
    }
    const K::Tag tag = g->kind.tag;
    const bool plain = g->controls.empty();
    const std::size_t nt = g->targets.size();
    if (plain && nt == 1) {
      const std::size_t w = index.at(g->targets[0]);
      if (const auto theta = phase_angle(*g)) {
        if (!block.phase(p, w, *theta, terms))
          keep[p] = false;
        continue;
      }
      if (tag == K::X) {
        block.wire(w).negated = !block.wire(w).negated;
        continue;
      }
      if (tag == K::H) {
        fresh(g->targets[0]);
        continue;
      }
    }
    if (tag == K::X && g->controls.size() == 1 && nt == 1 && g->controls[0] != g->targets[0]) {
      block.cx(index.at(g->controls[0]), index.at(g->targets[0]));
      continue;
    }
    if (tag == K::Swap && plain && nt == 2) {
      std::swap(block.wire(index.at(g->targets[0])), block.wire(index.at(g->targets[1])));
      continue;
    }
    // Gates that change no wire: the identity, controlled phases, and rotations about Z whose
    // angle is not known here.
    if (tag == K::I)
      continue;
    if (!plain && (tag == K::Z || tag == K::S || tag == K::Sdg || tag == K::T || tag == K::Tdg ||
                   tag == K::Rz || tag == K::R1))
      continue;
    if (plain && (tag == K::Rz || tag == K::R1) && !ir::constant_angle(*g))
      continue;
    // Anything else that touches qubits ends every group and forgets what its qubits held. That
    // includes malformed gates (a cx whose control is its target, phases on several targets).
    if (g->controls.empty() && g->targets.empty())
      continue;
    block.close_all(closed);
    for (ir::QubitId q : g->controls)
      fresh(q);
    for (ir::QubitId q : g->targets)
      fresh(q);
  }
  block.close_all(closed);

  interrupt::Poll stop_asked(std::size_t{1} << 13);
  std::vector<std::pair<std::size_t, double>> rewrites;
  for (std::size_t t : closed) {
    if (stop_asked())
      return 0;
    const Term &term = terms[t];
    const double v = num::reduce_angle(term.negated ? -term.angle : term.angle);
    if (std::abs(v) < num::kTightTolerance) {
      keep[term.anchor] = false;
      continue;
    }
    const auto own = phase_angle(*ops[term.anchor].as_gate());
    if (own && std::abs(num::reduce_angle(*own) - v) <= num::kTightTolerance)
      continue;
    rewrites.emplace_back(term.anchor, v);
  }
  // Only now, past the last look, does the block change.
  for (const auto &[anchor, v] : rewrites)
    rewrite_anchor(*ops[anchor].as_gate(), v);
  return ir::keep_marked(ops, keep);
}

std::uint64_t fold(ir::Program &program) {
  std::uint64_t removed = 0;
  for (auto &block : program.blocks) {
    if (vorn::interrupted())
      break;
    removed += fold_block(block.ops, program.num_qubits);
  }
  return removed;
}

} // namespace vorn::phase
