// The gate passes: the partner scan shared by inverse cancellation, rotation merging and
// single-qubit fusion; the h-x-h peephole; diagonal gates before measurement.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "opt/opt.hpp"
#include "opt/synth.hpp"
#include "support/interrupt.hpp"
#include "support/num.hpp"

namespace vorn::opt {

namespace {

using K = ir::GateKind;

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
// A candidate passes at most kMaxSteps - 1 gates on its qubits, and after an action the cursor
// goes back by kMaxSteps remaining ops, so pairs that an action made meet without a rescan.
constexpr std::uint32_t kMaxSteps = 32;
constexpr std::uint32_t kPollCandidates = 256;
constexpr std::size_t kPollOps = std::size_t{1} << 13;

bool is_rotation(K::Tag t) { return ir::gate_info(t).source == ir::MatrixSource::Angle; }

bool same_controls(const ir::Gate &a, const ir::Gate &b) {
  if (a.controls.size() != b.controls.size())
    return false;
  if (a.controls.size() == 1)
    return a.controls[0] == b.controls[0];
  std::vector<ir::QubitId> x(a.controls.begin(), a.controls.end());
  std::vector<ir::QubitId> y(b.controls.begin(), b.controls.end());
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

bool same_targets(const ir::Gate &a, const ir::Gate &b) {
  return std::equal(a.targets.begin(), a.targets.end(), b.targets.begin(), b.targets.end());
}

// A swap's two targets in ascending order, so that swap a, b matches swap b, a.
bool same_swap_targets(const ir::Gate &a, const ir::Gate &b) {
  if (a.targets.size() != 2 || b.targets.size() != 2)
    return same_targets(a, b);
  return std::minmax(a.targets[0], a.targets[1]) == std::minmax(b.targets[0], b.targets[1]);
}

// The kind that undoes a fixed kind with the same qubits; rotations and unitaries have none.
std::optional<K::Tag> inverse_kind(K::Tag t) {
  const ir::GateInfo &info = ir::gate_info(t);
  if (info.source != ir::MatrixSource::Fixed)
    return std::nullopt;
  return info.inverse;
}

bool is_inverse(const ir::Gate &a, const ir::Gate &b) {
  const K::Tag t = a.kind.tag;
  if (is_rotation(t)) {
    if (b.kind.tag != t)
      return false;
    const auto x = ir::constant_angle(a), y = ir::constant_angle(b);
    return x && y && std::abs(*x + *y) < num::kTightTolerance;
  }
  if (t == K::Unitary) {
    if (b.kind.tag != K::Unitary)
      return false;
    // Exactly the identity: a product of -I is not an inverse.
    const auto p = b.kind.matrix().multiply(a.kind.matrix());
    const double tol = num::kTightTolerance;
    return std::abs(p.a - 1.0) < tol && std::abs(p.b) < tol && std::abs(p.c) < tol &&
           std::abs(p.d - 1.0) < tol;
  }
  const auto inv = inverse_kind(t);
  return inv && b.kind.tag == *inv;
}

// Whether the pass may fuse this gate: no controls, one target, a known angle if it has one.
bool fusable(const ir::Gate &g) {
  if (!g.controls.empty() || g.targets.size() != 1)
    return false;
  return !is_rotation(g.kind.tag) || ir::constant_angle(g).has_value();
}

ir::Matrix2 matrix_of(const ir::Gate &g) {
  const auto params = g.constant_params();
  return ir::matrix_for(g.kind.tag, g.kind.matrix(), params);
}

// Which slots an action empties.
struct Cleared {
  bool candidate = false;
  bool partner = false;
};

// The partner scan over one block. Each op is linked into one chain per distinct qubit it
// names, so a candidate visits only the ops that share a qubit with it, in order; emptied slots
// are unlinked, and the remaining ops form one more list that the cursor walks.
//
//   starts(candidate)           whether a scan from this gate can find a partner at all
//   accepts(candidate, gate)    the partner test
//   act(candidate op, partner op, passed) -> Cleared   rewrites the two slots
class Scan {
public:
  explicit Scan(std::vector<ir::Op> &ops) : ops_(ops) { link(); }

  template <class Starts, class Accepts, class Act>
  std::uint64_t run(Starts &&starts, Accepts &&accepts, Act &&act) {
    std::uint64_t actions = 0;
    std::size_t cursor = head_;
    // A candidate's scan is at most kMaxSteps commutation tests: a look at the caller's stop
    // request every so many candidates costs nothing beside them. A scan asked to stop keeps
    // what it did so far, for a computation that drops it.
    for (std::uint64_t visited = 0; cursor != kNone; ++visited) {
      if (visited % kPollCandidates == 0 && vorn::interrupted())
        break;
      const ir::Gate *cand = ops_[cursor].as_gate();
      if (cand == nullptr || !starts(*cand)) {
        cursor = next_live_[cursor];
        continue;
      }
      const auto partner = find(cursor, *cand, accepts);
      if (!partner) {
        cursor = next_live_[cursor];
        continue;
      }
      const std::size_t land = landing(cursor);
      const Cleared cleared = act(ops_[cursor], ops_[partner->slot], partner->passed);
      if (cleared.candidate)
        remove(cursor);
      if (cleared.partner)
        remove(partner->slot);
      ++actions;
      cursor = land == kNone ? head_ : land;
    }
    if (actions != 0) {
      std::vector<bool> keep(alive_.begin(), alive_.end());
      ir::keep_marked(ops_, keep);
    }
    return actions;
  }

private:
  struct Partner {
    std::size_t slot;
    bool passed;
  };

  // Chains per qubit (occurrences) and the list of remaining ops.
  void link() {
    const std::size_t n = ops_.size();
    occ_begin_.assign(n + 1, 0);
    alive_.assign(n, 1);
    next_live_.resize(n);
    prev_live_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      next_live_[i] = i + 1 < n ? i + 1 : kNone;
      prev_live_[i] = i == 0 ? kNone : i - 1;
    }
    head_ = n == 0 ? kNone : 0;
    std::unordered_map<ir::QubitId, std::size_t> last; // qubit -> its latest occurrence
    std::vector<ir::QubitId> qubits;
    for (std::size_t i = 0; i < n; ++i) {
      // A third of a second on the largest blocks. Linking asked to stop leaves the chains part
      // made, which `run` never reads: it looks at the request before anything else.
      if (i % kPollOps == 0 && vorn::interrupted())
        return;
      occ_begin_[i] = occ_op_.size();
      qubits_of(ops_[i], qubits);
      for (ir::QubitId q : qubits) {
        const std::size_t o = occ_op_.size();
        occ_op_.push_back(i);
        occ_next_.push_back(kNone);
        auto [it, fresh] = last.try_emplace(q, o);
        if (fresh) {
          occ_prev_.push_back(kNone);
        } else {
          occ_prev_.push_back(it->second);
          occ_next_[it->second] = o;
          it->second = o;
        }
      }
    }
    occ_begin_[n] = occ_op_.size();
  }

  // The distinct qubits of an op (a gate may name one twice when it is malformed).
  static void qubits_of(const ir::Op &op, std::vector<ir::QubitId> &out) {
    out.clear();
    op.append_qubits(out);
    if (out.size() > 1) {
      std::sort(out.begin(), out.end());
      out.erase(std::unique(out.begin(), out.end()), out.end());
    }
  }

  template <class Accepts>
  std::optional<Partner> find(std::size_t c, const ir::Gate &cand, Accepts &accepts) {
    cursors_.clear();
    for (std::size_t o = occ_begin_[c]; o < occ_begin_[c + 1]; ++o)
      if (occ_next_[o] != kNone)
        cursors_.push_back(occ_next_[o]);
    std::uint32_t steps = 0;
    bool passed = false;
    for (;;) {
      // The next op after the candidate that shares one of its qubits.
      std::size_t j = kNone;
      for (std::size_t cur : cursors_)
        if (cur != kNone)
          j = std::min(j, occ_op_[cur]);
      if (j == kNone)
        return std::nullopt;
      for (std::size_t &cur : cursors_)
        if (cur != kNone && occ_op_[cur] == j)
          cur = occ_next_[cur];
      const ir::Gate *g = ops_[j].as_gate();
      if (g == nullptr) // a measurement or reset on one of its qubits
        return std::nullopt;
      if (accepts(cand, *g))
        return Partner{j, passed};
      if (++steps >= kMaxSteps)
        return std::nullopt;
      passed = true;
      if (!synth::commute(cand, *g))
        return std::nullopt;
    }
  }

  // Where the cursor goes after an action at candidate c: back over kMaxSteps remaining ops
  // before c, or to the block's first slot (kNone) when there are fewer.
  std::size_t landing(std::size_t c) const {
    std::size_t at = prev_live_[c];
    for (std::uint32_t counted = 1; at != kNone; ++counted) {
      if (counted == kMaxSteps)
        return at;
      at = prev_live_[at];
    }
    return kNone;
  }

  void remove(std::size_t i) {
    alive_[i] = 0;
    const std::size_t p = prev_live_[i], n = next_live_[i];
    if (p == kNone)
      head_ = n;
    else
      next_live_[p] = n;
    if (n != kNone)
      prev_live_[n] = p;
    for (std::size_t o = occ_begin_[i]; o < occ_begin_[i + 1]; ++o) {
      if (occ_prev_[o] != kNone)
        occ_next_[occ_prev_[o]] = occ_next_[o];
      if (occ_next_[o] != kNone)
        occ_prev_[occ_next_[o]] = occ_prev_[o];
    }
  }

  std::vector<ir::Op> &ops_;
  std::vector<std::size_t> occ_begin_, occ_op_, occ_next_, occ_prev_;
  std::vector<std::size_t> next_live_, prev_live_;
  std::vector<char> alive_;
  std::size_t head_ = kNone;
  std::vector<std::size_t> cursors_;
};

template <class Starts, class Accepts, class Act>
std::uint64_t scan(ir::Program &program, Starts &&starts, Accepts &&accepts, Act &&act) {
  std::uint64_t actions = 0;
  for (auto &block : program.blocks) {
    if (block.ops.size() < 2)
      continue;
    Scan s(block.ops);
    actions += s.run(starts, accepts, act);
  }
  return actions;
}

// The rewritten gate takes the candidate's slot when nothing on its qubits stood between the
// two, else the partner's: a candidate moved past commuting gates lands where its partner was.
Cleared place(ir::Op &cand, ir::Op &partner, bool passed, ir::Gate gate) {
  if (passed) {
    partner = ir::Op{std::move(gate)};
    return {.candidate = true, .partner = false};
  }
  cand = ir::Op{std::move(gate)};
  return {.candidate = false, .partner = true};
}

} // namespace

std::uint64_t cancel_inverses(ir::Program &program) {
  const std::uint64_t pairs = scan(
      program, [](const ir::Gate &) { return true; },
      [](const ir::Gate &a, const ir::Gate &b) {
        const bool swaps = a.kind.tag == K::Swap && b.kind.tag == K::Swap;
        return same_controls(a, b) && (swaps ? same_swap_targets(a, b) : same_targets(a, b)) &&
               is_inverse(a, b);
      },
      [](ir::Op &, ir::Op &, bool) { return Cleared{.candidate = true, .partner = true}; });
  return 2 * pairs;
}

std::uint64_t merge_rotations(ir::Program &program) {
  return scan(
      program, [](const ir::Gate &g) { return is_rotation(g.kind.tag); },
      [](const ir::Gate &a, const ir::Gate &b) {
        return b.kind.tag == a.kind.tag && same_controls(a, b) && same_targets(a, b) &&
               ir::constant_angle(a) && ir::constant_angle(b);
      },
      [](ir::Op &cand, ir::Op &partner, bool passed) {
        ir::Gate merged = *cand.as_gate();
        // Not reduced modulo 2 pi; a sum near 0 is left to drop-identity.
        const double sum = *ir::constant_angle(merged) + *ir::constant_angle(*partner.as_gate());
        merged.params = {ir::Operand::real(sum)};
        return place(cand, partner, passed, std::move(merged));
      });
}

std::uint64_t fuse_single_qubit(ir::Program &program) {
  return scan(
      program, fusable,
      [](const ir::Gate &a, const ir::Gate &b) {
        return fusable(b) && a.targets[0] == b.targets[0];
      },
      [](ir::Op &cand, ir::Op &partner, bool passed) {
        const ir::Gate &a = *cand.as_gate();
        const auto m = matrix_of(*partner.as_gate()).multiply(matrix_of(a));
        ir::Gate fused;
        fused.kind = ir::GateKind::unitary(m);
        fused.targets = {a.targets[0]};
        fused.span = a.span;
        return place(cand, partner, passed, std::move(fused));
      });
}

std::uint64_t peephole(ir::Program &program) {
  auto single = [](const ir::Op &op, K::Tag a, K::Tag b) -> const ir::Gate * {
    const ir::Gate *g = op.as_gate();
    if (g == nullptr || !g->controls.empty() || g->targets.size() != 1)
      return nullptr;
    return g->kind.tag == a || g->kind.tag == b ? g : nullptr;
  };
  std::uint64_t rewrites = 0;
  for (auto &block : program.blocks) {
    auto &ops = block.ops;
    if (ops.size() < 3)
      continue;
    // `current` is the op at the window's start; positions before it are final.
    std::vector<ir::Op> out;
    out.reserve(ops.size());
    ir::Op current = std::move(ops[0]);
    std::size_t next = 1;
    std::uint64_t here = 0;
    while (next + 1 < ops.size()) {
      const ir::Gate *h1 = single(current, K::H, K::H);
      const ir::Gate *mid = single(ops[next], K::X, K::Z);
      const ir::Gate *h2 = single(ops[next + 1], K::H, K::H);
      if (h1 != nullptr && mid != nullptr && h2 != nullptr && h1->targets[0] == mid->targets[0] &&
          mid->targets[0] == h2->targets[0]) {
        ir::Gate g = *mid;
        g.kind = g.kind.tag == K::X ? K::Z : K::X;
        current = ir::Op{std::move(g)};
        next += 2;
        ++here;
        continue;
      }
      out.push_back(std::move(current));
      current = std::move(ops[next]);
      ++next;
    }
    if (here == 0) {
      // Nothing matched: put the moved ops back where they were.
      ops[next - 1] = std::move(current);
      for (std::size_t i = 0; i < out.size(); ++i)
        ops[i] = std::move(out[i]);
      continue;
    }
    out.push_back(std::move(current));
    for (; next < ops.size(); ++next)
      out.push_back(std::move(ops[next]));
    ops = std::move(out);
    rewrites += here;
  }
  return rewrites;
}

std::uint64_t drop_before_measure(ir::Program &program) {
  std::unordered_set<ir::QubitId> pending; // measured or reset next, later in the block
  return ir::drop_marked(program, [&](const ir::Block &block, std::vector<bool> &keep) {
    pending.clear();
    for (std::size_t i = block.ops.size(); i-- > 0;) {
      // Marks asked to stop are part made, for a caller that drops the program.
      if (i % kPollOps == 0 && vorn::interrupted())
        return;
      const ir::Op &op = block.ops[i];
      if (const auto *m = op.as<ir::Op::Measure>()) {
        pending.insert(m->qubit);
      } else if (const auto *r = op.as<ir::Op::Reset>()) {
        pending.insert(r->qubit);
      } else if (const ir::Gate *g = op.as_gate()) {
        auto is_pending = [&](ir::QubitId q) { return pending.contains(q); };
        if (ir::is_diagonal(g->kind.tag) &&
            std::all_of(g->controls.begin(), g->controls.end(), is_pending) &&
            std::all_of(g->targets.begin(), g->targets.end(), is_pending)) {
          keep[i] = false;
          continue;
        }
        for (ir::QubitId q : g->controls)
          pending.erase(q);
        for (ir::QubitId q : g->targets)
          pending.erase(q);
      }
    }
  });
}

} // namespace vorn::opt
