// Window search and window resynthesis: after each operation appended to a block, the windows of
// gates that end at it are synthesised anew and the first strictly cheaper one is spliced in.
#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "opt/kak.hpp"
#include "opt/qsd.hpp"
#include "opt/synth.hpp"
#include "opt/transpile.hpp"
#include "support/interrupt.hpp"
#include "support/small_vector.hpp"

namespace vorn::synth {

namespace {

using Gates = std::vector<ir::Gate>;
using Wires = SmallVector<ir::QubitId, 3>;

// The limits of the two modes.
struct Limits {
  std::size_t windows;
  std::size_t look_back;
  std::size_t qubits;
};
constexpr Limits kNarrow{12, 64, 2};
constexpr Limits kWide{96, 160, 3};
// A three-qubit window is worth the Shannon decomposition only with this many two-qubit gates.
constexpr std::size_t kShannonMulti = 22;
// From this window on, a window is tried only when it has fewer wires than the next larger one.
constexpr std::size_t kLongWindow = 12;

constexpr std::array<ir::QubitId, 3> kLocal = {0, 1, 2};

struct Window {
  std::size_t earliest = 0;
  Wires wires;
  Unitary matrix;
  Cost cost_pair{};
  std::size_t multi = 0;
};

bool contains(std::span<const ir::QubitId> list, ir::QubitId q) {
  return std::find(list.begin(), list.end(), q) != list.end();
}

// The qubits of an operation without allocating: controls then targets, or the qubit of a
// measurement or reset.
SmallVector<ir::QubitId, 3> qubits_of(const ir::Op &op) {
  SmallVector<ir::QubitId, 3> q;
  if (const ir::Gate *g = op.as_gate()) {
    for (ir::QubitId c : g->controls)
      q.push_back(c);
    for (ir::QubitId t : g->targets)
      q.push_back(t);
  } else if (const auto *m = op.as<ir::Op::Measure>()) {
    q.push_back(m->qubit);
  } else if (const auto *r = op.as<ir::Op::Reset>()) {
    q.push_back(r->qubit);
  }
  return q;
}

bool constant_params(const ir::Gate &g) {
  for (const ir::Operand &p : g.params)
    if (!p.as_const())
      return false;
  return true;
}

// M on d states extended by identity on new high qubits to `dim` states.
Unitary extend(const Unitary &m, std::uint64_t dim) {
  Unitary e;
  e.dim = dim;
  e.data.assign(dim * dim, Complex{});
  const std::uint64_t d = m.dim;
  for (std::uint64_t r = 0; r < dim; ++r)
    for (std::uint64_t c = 0; c < dim; ++c)
      if (r / d == c / d)
        e.data[r * dim + c] = m.data[(r % d) * d + (c % d)];
  return e;
}

// Whether `gates` on the first wires still make `matrix` up to phase.
bool still_makes(const Gates &gates, const Unitary &matrix, std::size_t wires) {
  const auto u = Unitary::of(gates, std::span<const ir::QubitId>(kLocal.data(), wires));
  return u && u->same(matrix);
}

// Whether every gate of `gates` on two or more qubits joins two qubits that `joined` lists; a
// gate on more than two qubits joins no pair of a coupling map.
bool on_joined(const Gates &gates, std::span<const std::pair<ir::QubitId, ir::QubitId>> joined) {
  for (const ir::Gate &g : gates) {
    Wires q;
    for (ir::QubitId c : g.controls)
      if (!contains(q, c))
        q.push_back(c);
    for (ir::QubitId t : g.targets)
      if (!contains(q, t)) {
        if (q.size() == 2)
          return false;
        q.push_back(t);
      }
    if (q.size() == 2 && !std::binary_search(joined.begin(), joined.end(),
                                             std::pair{std::min(q[0], q[1]), std::max(q[0], q[1])}))
      return false;
  }
  return true;
}

} // namespace

std::size_t Search::CacheKeyHash::operator()(
    const std::pair<std::size_t, std::vector<std::int64_t>> &k) const noexcept {
  return KeyHash{}(k.second) ^ (k.first * 0x9e3779b97f4a7c15ULL);
}

std::optional<Search::Gates> Search::best(std::optional<Gates> a, std::optional<Gates> b,
                                          CostModel model) {
  if (!a)
    return b;
  if (!b)
    return a;
  if (cost(model, *b) < cost(model, *a))
    return b;
  return a;
}

std::optional<Search::Gates> Search::build(std::span<const kak::Piece> pieces,
                                           std::span<const ir::QubitId> qubits,
                                           const Unitary &target) const {
  if (narrow())
    return std::nullopt;
  Gates gates;
  for (const kak::Piece &p : pieces) {
    std::optional<Gates> part;
    if (const auto *one = p.as<kak::Piece::One>()) {
      if (one->qubit >= qubits.size())
        return std::nullopt;
      part = synthesizer.one(one->matrix, qubits[one->qubit], {});
    } else if (const auto *cx = p.as<kak::Piece::Cx>()) {
      if (cx->control >= qubits.size() || cx->target >= qubits.size())
        return std::nullopt;
      part = synthesizer.cx(qubits[cx->control], qubits[cx->target], {});
    }
    if (!part)
      return std::nullopt;
    gates.insert(gates.end(), part->begin(), part->end());
  }
  const auto u = Unitary::of(gates, qubits);
  if (!u || !u->same(target))
    return std::nullopt;
  return gates;
}

std::optional<Search::Replacement> Search::window(std::span<const ir::Op> ops) {
  const std::size_t n = ops.size();
  if (n == 0)
    return std::nullopt;
  const ir::Gate *last = ops[n - 1].as_gate();
  if (!last || !constant_params(*last))
    return std::nullopt;
  Wires w0;
  for (ir::QubitId q : qubits_of(ops[n - 1]))
    if (!contains(w0, q))
      w0.push_back(q);
  if (w0.size() > 2)
    return std::nullopt;
  auto g0 = Unitary::gate(*last, w0);
  if (!g0)
    return std::nullopt;

  const Limits limits = narrow() ? kNarrow : kWide;
  std::vector<Window> windows;
  windows.push_back({n - 1, w0, std::move(*g0), cost(cost_model, *last), w0.size() == 2 ? 1u : 0u});

  // Grow backwards: operations on other qubits are passed over, but block their qubits.
  SmallVector<ir::QubitId, 8> blocked;
  const std::size_t stop = n - 1 > limits.look_back ? n - 1 - limits.look_back : 0;
  for (std::size_t p = n - 1; p-- > stop && windows.size() < limits.windows;) {
    const Window &l = windows.back();
    const auto q = qubits_of(ops[p]);
    if (std::none_of(q.begin(), q.end(), [&](ir::QubitId x) { return contains(l.wires, x); })) {
      for (ir::QubitId x : q)
        if (!contains(blocked, x))
          blocked.push_back(x);
      continue;
    }
    const ir::Gate *op = ops[p].as_gate();
    if (!op)
      break;
    Wires wires = l.wires;
    bool refused = false;
    for (ir::QubitId x : q) {
      if (contains(wires, x))
        continue;
      if (wires.size() == limits.qubits || contains(blocked, x)) {
        refused = true;
        break;
      }
      wires.push_back(x);
    }
    if (refused || !constant_params(*op))
      break;
    auto g = Unitary::gate(*op, wires);
    if (!g)
      break;
    const Unitary base = wires.size() > l.wires.size() ? extend(l.matrix, g->dim) : l.matrix;
    const Cost c = cost(cost_model, *op);
    Window next{p,
                wires,
                base.after(*g),
                {l.cost_pair.first + c.first, l.cost_pair.second + c.second},
                l.multi + (op->controls.size() + op->targets.size() >= 2 ? 1 : 0)};
    windows.push_back(std::move(next));
  }
  if (windows.size() < 2)
    return std::nullopt;

  const std::size_t k = windows.size();
  for (std::size_t i = k - 1; i >= 1; --i) {
    const Window &win = windows[i];
    const bool largest = i == k - 1;
    if (win.wires.size() == 3 && (!largest || win.multi < kShannonMulti))
      continue;
    if (!largest && i >= kLongWindow && win.wires.size() >= windows[i + 1].wires.size())
      continue;

    std::pair<std::size_t, std::vector<std::int64_t>> key{win.wires.size(), win.matrix.key()};
    std::optional<Gates> candidate;
    bool known = false;
    if (auto hit = cache.find(key); hit != cache.end()) {
      // Keys are rounded: a hit counts only when its result still fits this very matrix.
      const Cached &cached = hit->second;
      known = cached.gates ? still_makes(*cached.gates, win.matrix, win.wires.size())
                           : cached.matrix.same(win.matrix);
      if (known)
        candidate = cached.gates;
    }
    if (known) {
      ++hits;
    } else {
      ++misses;
      if (win.wires.size() == 1) {
        const Matrix2 m{win.matrix.data[0], win.matrix.data[1], win.matrix.data[2],
                        win.matrix.data[3]};
        candidate = synthesizer.one(m, 0, {});
        if (candidate && candidate->size() > length)
          candidate.reset();
      } else if (win.wires.size() == 2) {
        candidate = pairs.find(win.matrix, synthesizer, length, cost_model);
        if (!narrow()) {
          std::optional<Gates> decomposed;
          if (const auto pieces = kak::synthesize(win.matrix))
            decomposed = build(*pieces, std::span(kLocal.data(), 2), win.matrix);
          candidate = best(std::move(candidate), std::move(decomposed), cost_model);
        }
      } else {
        if (const auto pieces = qsd::synthesize(win.matrix))
          candidate = build(*pieces, kLocal, win.matrix);
      }
      cache.insert_or_assign(std::move(key), Cached{win.matrix, candidate});
    }

    if (candidate && cost(cost_model, *candidate) < win.cost_pair) {
      Replacement r;
      for (std::size_t j = i + 1; j-- > 0;)
        r.positions.push_back(windows[j].earliest);
      r.gates = std::move(*candidate);
      for (ir::Gate &g : r.gates) {
        for (ir::QubitId &q : g.controls)
          q = win.wires[q];
        for (ir::QubitId &q : g.targets)
          q = win.wires[q];
        g.span = last->span;
      }
      // The cached list is on local qubits, so whether it fits the map is known only here; a
      // smaller window may still fit.
      if (joined && !on_joined(r.gates, *joined))
        continue;
      return r;
    }
  }
  return std::nullopt;
}

Search Search::assemble(const transpile::GateSet &set, std::size_t length, CostModel model) {
  Synth context(set);
  const std::size_t depth = std::min<std::size_t>(length - length / 2, 3);
  Pairs table(set, context, depth);
  return Search{std::move(context), std::move(table), {}, length, model, std::nullopt};
}

std::uint64_t resynthesize(ir::Program &program, const transpile::GateSet &set, std::size_t length,
                           CostModel model) {
  if (length == 0)
    return 0;
  Search search = Search::assemble(set, length, model);
  return resynthesize(program, search);
}

std::uint64_t resynthesize(ir::Program &program, const transpile::GateSet &set, std::size_t length,
                           CostModel model,
                           std::span<const std::pair<std::uint64_t, std::uint64_t>> edges) {
  if (length == 0)
    return 0;
  Search search = Search::assemble(set, length, model);
  std::vector<std::pair<ir::QubitId, ir::QubitId>> joined;
  joined.reserve(edges.size());
  // A loop joins nothing, and no program qubit lies beyond the range of a qubit number.
  for (const auto &[a, b] : edges)
    if (a != b && std::max(a, b) <= std::numeric_limits<ir::QubitId>::max())
      joined.emplace_back(static_cast<ir::QubitId>(std::min(a, b)),
                          static_cast<ir::QubitId>(std::max(a, b)));
  std::sort(joined.begin(), joined.end());
  joined.erase(std::unique(joined.begin(), joined.end()), joined.end());
  search.joined = std::move(joined);
  return resynthesize(program, search);
}

std::uint64_t resynthesize(ir::Program &program, Search &search) {
  std::uint64_t count = 0;
  for (ir::Block &block : program.blocks) {
    std::vector<ir::Op> stack(std::make_move_iterator(block.ops.rbegin()),
                              std::make_move_iterator(block.ops.rend()));
    std::vector<ir::Op> out;
    out.reserve(stack.size());
    while (!stack.empty() && !vorn::interrupted()) {
      out.push_back(std::move(stack.back()));
      stack.pop_back();
      auto found = search.window(out);
      if (!found)
        continue;
      for (auto it = found->positions.rbegin(); it != found->positions.rend(); ++it)
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(*it));
      for (auto it = found->gates.rbegin(); it != found->gates.rend(); ++it)
        stack.push_back(ir::Op{std::move(*it)});
      ++count;
    }
    block.ops = std::move(out);
  }
  return count;
}

} // namespace vorn::synth
