// Swap insertion in one segment: the router's tables, the dependency front of a segment, and the
// scored choice of one swap at a time when no gate of the front can run.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "device/calibration.hpp"
#include "device/route.hpp"
#include "opt/remap.hpp"
#include "support/interrupt.hpp"
#include "support/panic.hpp"

namespace vorn::route {

namespace {

constexpr std::uint64_t kNone = UINT64_MAX;
constexpr std::uint32_t kNoOp = UINT32_MAX;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The score's constants.
constexpr std::size_t kLookahead = 20;   // pairs in the lookahead set
constexpr double kDiscount = 0.9;        // weight of each further lookahead pair
constexpr double kLookShare = 0.5;       // weight of the lookahead against the front
constexpr double kEdgeShare = 0.3;       // weight of the swap's own edge quality
constexpr double kMergeBonus = 0.25;     // a swap right after a gate on the same pair
constexpr double kDecayStep = 0.001;     // added to both qubits of each chosen swap
constexpr std::uint64_t kMergedCost = 1; // a swap merged with the gate before it
constexpr std::uint64_t kSwapCost = 3;   // a swap on its own, in CX gates

// Whole weights up to this size add up exactly in any order.
constexpr double kExactWhole = 4294967296.0;

// A uniform number in [0, 1) from the next state of the generator.
double draw(std::uint64_t &state) {
  state = lcg_step(state);
  return static_cast<double>(state >> 11) * 0x1p-53;
}

// The exchange of physical qubits a and b applied to x, without a branch: which qubits a swap
// meets is hard to foresee.
struct Exchange {
  std::uint64_t a, b;
  std::uint64_t operator()(std::uint64_t x) const {
    const auto hit = static_cast<std::uint64_t>(x == a) | static_cast<std::uint64_t>(x == b);
    return x ^ ((a ^ b) & (0 - hit));
  }
};

ir::Gate make_swap(std::uint64_t a, std::uint64_t b, diag::Span span) {
  ir::Gate g;
  g.kind = ir::GateKind::Swap;
  g.targets.push_back(static_cast<ir::QubitId>(a));
  g.targets.push_back(static_cast<ir::QubitId>(b));
  g.span = span;
  return g;
}

std::uint64_t gate_width(const ir::Gate &g) { return g.controls.size() + g.targets.size(); }

} // namespace

// ---- layout ----

Layout::Layout(std::vector<std::uint64_t> physical)
    : to_physical(std::move(physical)), to_virtual(to_physical.size(), kNone) {
  for (std::uint64_t v = 0; v < to_physical.size(); ++v) {
    const std::uint64_t p = to_physical[v];
    if (p >= to_virtual.size() || to_virtual[p] != kNone)
      panic("route::Layout: the physical list is not a permutation");
    to_virtual[p] = v;
  }
}

void Layout::exchange(std::uint64_t a, std::uint64_t b) {
  std::swap(to_virtual[a], to_virtual[b]);
  to_physical[to_virtual[a]] = a;
  to_physical[to_virtual[b]] = b;
}

std::optional<PhysicalPair> pair(const ir::Op &op, std::span<const std::uint64_t> to_physical) {
  const ir::Gate *g = op.as_gate();
  if (!g || gate_width(*g) != 2)
    return std::nullopt;
  const ir::QubitId first = g->controls.empty() ? g->targets[0] : g->controls[0];
  const ir::QubitId second = g->controls.size() == 2   ? g->controls[1]
                             : g->controls.size() == 1 ? g->targets[0]
                                                       : g->targets[1];
  if (first >= to_physical.size() || second >= to_physical.size())
    panic("route::pair: a qubit beyond the layout");
  return PhysicalPair{to_physical[first], to_physical[second]};
}

// ---- tables ----

std::expected<Router, std::string> Router::make(const Coupling &coupling,
                                                const calibration::Calibration *calibration) {
  const std::uint64_t n = coupling.qubits;
  if (n > kMaxQubits)
    return std::unexpected("cannot route onto " + std::to_string(n) +
                           " qubits: the router supports at most " + std::to_string(kMaxQubits));
  Router r;
  r.coupling_ = &coupling;
  r.n_ = n;
  try {
    r.adjacency_ = Adjacency(coupling);
    // Hop counts by one breadth-first search per source; n <= kMaxQubits keeps them below
    // kNoHops.
    r.hops_.assign(n * n, kNoHops);
    std::vector<std::uint64_t> queue;
    queue.reserve(n);
    for (std::uint64_t s = 0; s < n; ++s) {
      // A search costs one pass over the edges, up to a million of them.
      if (vorn::interrupted())
        return std::unexpected(interrupt::failure().message);
      std::uint16_t *row = r.hops_.data() + s * n;
      row[s] = 0;
      queue.assign(1, s);
      for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::uint64_t t = queue[head];
        for (const std::uint64_t u : r.adjacency_.of(t)) {
          if (row[u] == kNoHops) {
            row[u] = static_cast<std::uint16_t>(row[t] + 1);
            queue.push_back(u);
          }
        }
      }
    }

    if (calibration) {
      // Each edge weighs its two-qubit infidelity over the mean of all edges', so that weights
      // average 1 and the score's edge term favours better-than-average edges.
      std::vector<double> infidelity;
      infidelity.reserve(coupling.edges.size());
      double total = -0.0;
      for (const auto &[a, b] : coupling.edges) {
        const double e = calibration::lookup(calibration->cx_error,
                                             calibration::Pair{std::min(a, b), std::max(a, b)});
        infidelity.push_back(-std::log1p(-e));
        total += infidelity.back();
      }
      const double mean =
          total / static_cast<double>(std::max<std::size_t>(coupling.edges.size(), 1));
      // Without a positive mean every edge weighs 1 and the lightest chains are the hop
      // counts, which the table already holds.
      if (mean > 0) {
        std::vector<double> &w = r.weights_;
        w.assign(n * n, kInfinity);
        for (std::uint64_t i = 0; i < n; ++i)
          w[i * n + i] = 0.0;
        for (std::size_t k = 0; k < coupling.edges.size(); ++k) {
          const auto [a, b] = coupling.edges[k];
          if (a >= n || b >= n)
            continue;
          const double edge = infidelity[k] / mean;
          if (edge < w[a * n + b])
            w[a * n + b] = edge;
          if (edge < w[b * n + a])
            w[b * n + a] = edge;
        }
        // Floyd-Warshall. A row that cannot reach k gains nothing through it, and row k itself
        // cannot improve on its own zero diagonal; skipping both keeps every result and lets
        // the inner loop run over two distinct rows.
        for (std::uint64_t k = 0; k < n; ++k) {
          if (vorn::interrupted())
            return std::unexpected(interrupt::failure().message);
          const double *row_k = w.data() + k * n;
          for (std::uint64_t i = 0; i < n; ++i) {
            const double wik = w[i * n + k];
            if (i == k || wik == kInfinity)
              continue;
            double *row_i = w.data() + i * n;
            for (std::uint64_t j = 0; j < n; ++j) {
              const double through = wik + row_k[j];
              row_i[j] = through < row_i[j] ? through : row_i[j];
            }
          }
        }
        r.whole_weights_ = std::all_of(w.begin(), w.end(), [](double x) {
          return x == kInfinity || (x >= 0 && x <= kExactWhole && x == std::floor(x));
        });
      }
    }
    if (r.weights_.empty()) {
      std::uint16_t most = 0;
      for (const std::uint16_t d : r.hops_)
        most = d != kNoHops && d > most ? d : most;
      r.max_weight_ = most;
    } else {
      for (const double x : r.weights_)
        r.max_weight_ = x != kInfinity && x > r.max_weight_ ? x : r.max_weight_;
    }
    r.decay_.assign(n, 1.0);
    r.partner_.assign(n, kNone);
    r.front_of_.assign(n, 0);
    r.first_look_.assign(n, 0);
    r.look_head_.assign(n, 0);
    // A loop moves nothing: a swap of a qubit with itself is no candidate. The candidates read
    // the neighbour lists without loops.
    {
      Adjacency &adj = r.adjacency_;
      std::size_t kept = 0;
      for (std::uint64_t t = 0; t < n; ++t) {
        const std::size_t from = adj.start[t], to = adj.start[t + 1];
        adj.start[t] = kept;
        for (std::size_t k = from; k < to; ++k)
          if (adj.next[k] != t)
            adj.next[kept++] = adj.next[k];
      }
      adj.start[n] = kept;
      adj.next.resize(kept);
    }
    r.changes_.assign(r.adjacency_.next.size(), Change{});
    r.touched_at_.assign(n, 0);
  } catch (const std::bad_alloc &) {
    return std::unexpected("cannot route onto " + std::to_string(n) +
                           " qubits: not enough memory for the routing tables");
  }
  return r;
}

double Router::weight(std::uint64_t a, std::uint64_t b) const {
  if (!weights_.empty())
    return weights_[a * n_ + b];
  const std::uint16_t d = hops_[a * n_ + b];
  return d == kNoHops ? kInfinity : static_cast<double>(d);
}

void Router::merge(Layout &layout, std::uint64_t a, std::uint64_t b, bool merged, diag::Span span,
                   std::vector<ir::Op> &out) {
  layout.exchange(a, b);
  ++swaps;
  cost += merged ? kMergedCost : kSwapCost;
  out.push_back(ir::Op{make_swap(a, b, span)});
}

// ---- one segment ----

struct Router::Segment {
  // What the passes need of an op, read once.
  struct Node {
    ir::QubitId q0 = 0, q1 = 0; // the two virtual qubits of a two-qubit gate
    bool two = false;           // a gate on exactly two qubits: the only op that can wait
    bool clears = false;        // a measurement or reset: it ends its qubit's partnership
  };

  Router &r;
  std::span<const ir::Op> ops;
  Layout &layout;
  std::vector<ir::Op> *out;

  std::vector<Node> nodes;
  std::vector<std::uint32_t> pending;    // unfinished predecessors of each op
  std::vector<std::uint32_t> succ_start; // successors of op i: succ[succ_start[i] .. [i + 1])
  std::vector<std::uint32_t> succ;
  std::vector<std::uint32_t> front;
  std::uint64_t stall = 1;

  // Qubits whose decay or partner record left its resting value, to restore them cheaply, and
  // the largest decay.
  std::vector<std::uint64_t> decayed, partnered;
  double decay_top = 1.0;

  // The physical pairs of the front and lookahead ops; within an epoch (below) they follow each
  // swap.
  std::vector<PhysicalPair> front_pairs, look_pairs;
  // Per front or lookahead pair: its term of the score before any swap, and the sum of the terms
  // before it, in list order.
  std::vector<double> front_terms, front_prefix, look_weights, look_terms, look_prefix;
  double look_norm = 0.0; // the sum of the lookahead weights, in list order
  std::vector<std::uint32_t> queue;
  std::vector<std::uint32_t> visited; // stamp per op
  std::uint32_t visit_stamp = 0;
  // Per physical qubit, the router's and at rest (all 0) outside an epoch, so that no segment
  // pays for tables as long as the map: the index of its front pair + 1, or 0; its first
  // lookahead pair + 1, or 0.
  std::vector<std::uint32_t> &front_of, &first_look;
  // The lookahead pairs on each physical qubit, as chains of slots (2k: first qubit of pair k,
  // 2k + 1: its second): look_head[x] is a slot + 1 or 0, look_next[slot] the next one + 1 or 0.
  std::vector<std::uint32_t> &look_head; // the router's, at rest like front_of
  std::vector<std::uint32_t> look_next;
  std::vector<ir::Op> discard; // the swaps of a pass that keeps no output
  // The ops of the lookahead set; they depend only on the front list, so they stay valid from
  // one swap step to the next until an op runs.
  std::vector<std::uint32_t> look_ops;
  bool look_valid = false;
  // Whether the front and lookahead pairs, their terms and the per-qubit indices describe the
  // present layout: from the first swap step after an op ran until the next op runs or a
  // fallback moves many qubits at once.
  bool epoch = false;
  // Every candidate of a swap step with its draw and an estimate of its score; the list follows
  // each swap within an epoch.
  // Physical qubits fit 32 bits (the router takes at most kMaxQubits), which keeps a candidate
  // to half a cache line.
  struct Candidate {
    std::uint32_t a, b;
    std::size_t slot; // of b in a's neighbours
    double u, estimate;
  };
  std::vector<Candidate> candidates;
  std::vector<std::size_t> block;   // where each front place's candidates start, and the end
  std::vector<std::uint32_t> stale; // candidates whose kept corrections no longer hold
  std::vector<std::uint64_t> touched_qubits; // the qubits the last swap touched
  std::vector<std::uint32_t> near;           // candidates whose estimate may be close to the lowest

  Segment(Router &router, std::span<const ir::Op> segment_ops, Layout &l,
          std::vector<ir::Op> *output)
      : r(router), ops(segment_ops), layout(l), out(output), front_of(router.front_of_),
        first_look(router.first_look_), look_head(router.look_head_) {}

  ~Segment() {
    // The router's per-qubit state returns to rest, whether the segment finished or failed.
    close_epoch();
    for (const std::uint64_t q : decayed)
      r.decay_[q] = 1.0;
    for (const std::uint64_t q : partnered)
      r.partner_[q] = kNone;
  }

  Segment(const Segment &) = delete;
  Segment &operator=(const Segment &) = delete;

  void build_graph();
  std::expected<void, std::string> run();
  void run_op(std::uint32_t i);
  std::expected<void, std::string> swap_step();
  template <class Weight> std::expected<void, std::string> step(const Weight &weight);
  template <class Weight> PhysicalPair choose(const Weight &weight);
  // The parts of `choose`, in order. The front and lookahead totals and what they turn into:
  struct Totals {
    double front, look;          // the sums of the terms
    double norm;                 // the lookahead's divisor: the sum of its weights, 1 without pairs
    double per_pair, per_weight; // 1 / front pairs, and 1 / norm (0 without lookahead pairs)
  };
  // The lowest estimate plus the margin, how many candidates were noted as close to it, and
  // whether the estimates are all numbers under a finite bound.
  struct Estimates {
    double threshold;
    std::size_t closes;
    bool estimated;
  };
  Totals sum_terms();
  template <class Weight>
  void renew_changes(const Weight &weight, const Totals &totals, std::uint64_t now);
  double rounding_bound(const Totals &totals) const;
  Estimates estimate(const Totals &totals, double bound);
  template <class Weight>
  PhysicalPair lowest_score(const Weight &weight, const Estimates &estimates);
  void touch(PhysicalPair swap, std::uint64_t now);
  void list_stale(std::uint64_t now);
  template <class Weight> void open_epoch(const Weight &weight);
  void close_epoch();
  // The candidates of the front places (place 2k: the first qubit of front pair k, 2k + 1: its
  // second): all of them; one place's, written from c on; those of place t when qubit a stands
  // there now.
  void list_candidates();
  void fill_candidates(std::size_t c, std::uint64_t a);
  void replace_candidates(std::size_t t, std::uint64_t a);
  std::uint64_t at_position(std::size_t t) const {
    return t % 2 == 0 ? front_pairs[t / 2].first : front_pairs[t / 2].second;
  }
  template <class Weight> void exchange(std::uint64_t a, std::uint64_t b, const Weight &weight);
  template <class Weight> double score(const Weight &weight, const Candidate &c) const;
  void upcoming();
  void fallback(diag::Span span);
  void set_partner(std::uint64_t q, std::uint64_t partner) {
    r.partner_[q] = partner;
    partnered.push_back(q);
  }
  std::span<const std::uint32_t> successors(std::uint32_t i) const {
    return std::span(succ).subspan(succ_start[i], succ_start[i + 1] - succ_start[i]);
  }
};

void Router::Segment::build_graph() {
  const std::size_t count = ops.size();
  if (count >= kNoOp)
    panic("route: a segment of more ops than the router can index");
  const std::uint64_t width = layout.to_physical.size();
  nodes.assign(count, Node{});
  pending.assign(count, 0);

  // Measurements into one result keep their order: each depends on the one before it.
  std::vector<std::uint32_t> previous_write(count, kNoOp);
  {
    std::vector<std::pair<ir::ResultId, std::uint32_t>> writes;
    for (std::uint32_t i = 0; i < count; ++i)
      if (const auto *m = ops[i].as<ir::Op::Measure>())
        writes.emplace_back(m->result, i);
    std::sort(writes.begin(), writes.end());
    for (std::size_t k = 1; k < writes.size(); ++k)
      if (writes[k].first == writes[k - 1].first)
        previous_write[writes[k].second] = writes[k - 1].second;
  }

  // Predecessors: the last op on each qubit, and the previous write of the result. The last-op
  // table is the router's, at rest (all kNoOp) outside this loop.
  std::vector<std::uint32_t> &last = r.last_;
  std::vector<std::uint32_t> preds_start(count + 1, 0);
  std::vector<std::uint32_t> preds;
  std::vector<std::uint32_t> touched;
  std::vector<std::uint32_t> mine;
  auto visit = [&](std::uint32_t i, ir::QubitId q) {
    if (q >= width)
      panic("route: qubit " + std::to_string(q) + " is beyond the layout of " +
            std::to_string(width));
    const std::uint32_t p = last[q];
    if (p == i)
      panic("route: an op names qubit " + std::to_string(q) + " twice");
    if (p != kNoOp)
      mine.push_back(p);
    else
      touched.push_back(q);
    last[q] = i;
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    const ir::Op &op = ops[i];
    mine.clear();
    Node &node = nodes[i];
    if (const ir::Gate *g = op.as_gate()) {
      for (const ir::QubitId q : g->controls)
        visit(i, q);
      for (const ir::QubitId q : g->targets)
        visit(i, q);
      if (gate_width(*g) == 2) {
        node.two = true;
        node.q0 = g->controls.empty() ? g->targets[0] : g->controls[0];
        node.q1 = g->controls.size() == 2   ? g->controls[1]
                  : g->controls.size() == 1 ? g->targets[0]
                                            : g->targets[1];
      }
    } else if (const auto *m = op.as<ir::Op::Measure>()) {
      visit(i, m->qubit);
      node.clears = true;
      node.q0 = m->qubit;
    } else if (const auto *rs = op.as<ir::Op::Reset>()) {
      visit(i, rs->qubit);
      node.clears = true;
      node.q0 = rs->qubit;
    }
    if (previous_write[i] != kNoOp)
      mine.push_back(previous_write[i]);
    std::sort(mine.begin(), mine.end());
    mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
    preds.insert(preds.end(), mine.begin(), mine.end());
    preds_start[i + 1] = static_cast<std::uint32_t>(preds.size());
    pending[i] = static_cast<std::uint32_t>(mine.size());
  }
  for (const std::uint32_t q : touched)
    last[q] = kNoOp;

  // Successor lists come out ascending, as ops are appended in index order.
  succ_start.assign(count + 1, 0);
  for (const std::uint32_t p : preds)
    ++succ_start[p + 1];
  for (std::size_t i = 0; i < count; ++i)
    succ_start[i + 1] += succ_start[i];
  succ.resize(preds.size());
  std::vector<std::uint32_t> fill(succ_start.begin(), succ_start.end() - 1);
  for (std::uint32_t i = 0; i < count; ++i)
    for (std::uint32_t k = preds_start[i]; k < preds_start[i + 1]; ++k)
      succ[fill[preds[k]]++] = i;

  front.clear();
  for (std::uint32_t i = 0; i < count; ++i)
    if (pending[i] == 0)
      front.push_back(i);
}

void Router::Segment::run_op(std::uint32_t i) {
  const Node &node = nodes[i];
  const std::vector<std::uint64_t> &physical = layout.to_physical;
  if (node.two) {
    const std::uint64_t pa = physical[node.q0], pb = physical[node.q1];
    set_partner(pa, pb);
    set_partner(pb, pa);
  } else if (node.clears) {
    set_partner(physical[node.q0], kNone);
  }
  if (out)
    out->push_back(opt::remap(ops[i], physical));
}

std::expected<void, std::string> Router::Segment::run() {
  build_graph();
  if (front.empty())
    return {};
  visited.assign(ops.size(), 0);
  const std::vector<std::uint64_t> &physical = layout.to_physical;
  for (;;) {
    if (vorn::interrupted())
      return std::unexpected(interrupt::failure().message);
    bool ran = false;
    for (std::size_t pos = 0; pos < front.size();) {
      const std::uint32_t i = front[pos];
      const Node &node = nodes[i];
      if (node.two && r.distance(physical[node.q0], physical[node.q1]) > 1) {
        ++pos;
        continue;
      }
      run_op(i);
      front[pos] = front.back();
      front.pop_back();
      for (const std::uint32_t s : successors(i))
        if (--pending[s] == 0)
          front.push_back(s);
      ran = true;
    }
    if (ran) {
      close_epoch();
      look_valid = false;
      for (const std::uint64_t q : decayed)
        r.decay_[q] = 1.0;
      decayed.clear();
      decay_top = 1.0;
      stall = 1;
      if (front.empty())
        return {};
      continue;
    }
    if (auto step = swap_step(); !step)
      return step;
  }
}

void Router::Segment::upcoming() {
  const std::vector<std::uint64_t> &physical = layout.to_physical;
  if (!look_valid) {
    look_ops.clear();
    queue.clear();
    if (++visit_stamp == 0) { // the stamp wrapped: clear the marks once
      std::fill(visited.begin(), visited.end(), 0);
      visit_stamp = 1;
    }
    for (const std::uint32_t f : front)
      visited[f] = visit_stamp;
    for (const std::uint32_t f : front)
      for (const std::uint32_t s : successors(f))
        queue.push_back(s);
    for (std::size_t head = 0; look_ops.size() < kLookahead && head < queue.size(); ++head) {
      const std::uint32_t o = queue[head];
      if (visited[o] == visit_stamp)
        continue;
      visited[o] = visit_stamp;
      // Every op reached here waits on a front op, so none has run.
      if (nodes[o].two)
        look_ops.push_back(o);
      for (const std::uint32_t s : successors(o))
        queue.push_back(s);
    }
    look_valid = true;
  }
  look_pairs.clear();
  for (const std::uint32_t o : look_ops)
    look_pairs.emplace_back(physical[nodes[o].q0], physical[nodes[o].q1]);
}

void Router::Segment::fallback(diag::Span span) {
  // Walks the first qubit of the first front gate along a shortest path until it stands next to
  // the second.
  const auto [p, q] = front_pairs.front();
  const std::optional<std::vector<std::uint64_t>> path = r.coupling_->shortest_path(p, q);
  if (!path)
    panic("route: no path between qubits whose distance is known");
  for (std::size_t i = 0; i + 2 < path->size(); ++i) {
    const std::uint64_t a = (*path)[i], b = (*path)[i + 1];
    r.merge(layout, a, b, false, span, out ? *out : discard);
    discard.clear();
    set_partner(a, kNone);
    set_partner(b, kNone);
  }
  stall = 1;
}

namespace {

// The weights of the score, read inline: the hop counts themselves, or a table of calibrated
// weights.
struct HopWeight {
  const std::uint16_t *hops;
  std::uint64_t n;
  double operator()(std::uint64_t a, std::uint64_t b) const {
    const std::uint16_t d = hops[a * n + b];
    return d == UINT16_MAX ? kInfinity : static_cast<double>(d);
  }
};
struct TableWeight {
  const double *weights;
  std::uint64_t n;
  double operator()(std::uint64_t a, std::uint64_t b) const { return weights[a * n + b]; }
};

} // namespace

// The score of one candidate, evaluated as the rule writes it: each sum in list order. The terms
// on neither qubit of the swap, and the sums before the first term that changes, are the same
// numbers for every candidate and come from the tables `choose` fills, so reusing them gives the
// same bits. Whole weights add up exactly in any order, so with them the front's sum is the total
// corrected by the (at most two) pairs that change.
template <class Weight>
double Router::Segment::score(const Weight &weight, const Candidate &c) const {
  const std::uint64_t a = c.a, b = c.b;
  const Exchange sigma{a, b};
  const std::size_t m = front_pairs.size(), l = look_pairs.size();
  const std::uint32_t ka = front_of[a], kb = front_of[b]; // ka is never 0
  double front_sum;
  if (r.whole_weights_) {
    front_sum = front_prefix[m];
    for (const std::uint32_t k : {ka, kb == ka ? 0u : kb}) {
      if (k == 0)
        continue;
      const auto [p, q] = front_pairs[k - 1];
      front_sum += weight(sigma(p), sigma(q)) - front_terms[k - 1];
    }
  } else {
    const std::uint32_t k0 = kb == 0 ? ka : std::min(ka, kb);
    front_sum = front_prefix[k0 - 1];
    for (std::size_t k = k0 - 1; k < m; ++k) {
      const auto [p, q] = front_pairs[k];
      front_sum += k + 1 == ka || k + 1 == kb ? weight(sigma(p), sigma(q)) : front_terms[k];
    }
  }
  const double front_term = front_sum / static_cast<double>(m);

  double look = l == 0 ? 0.0 : look_prefix[l] / look_norm;
  const std::uint32_t la = first_look[a], lb = first_look[b];
  if (la != 0 || lb != 0) {
    const std::uint32_t k0 = la == 0 ? lb : lb == 0 ? la : std::min(la, lb);
    double sum = look_prefix[k0 - 1];
    for (std::size_t k = k0 - 1; k < l; ++k) {
      const auto [e, f] = look_pairs[k];
      sum += e == a || e == b || f == a || f == b ? look_weights[k] * weight(sigma(e), sigma(f))
                                                  : look_terms[k];
    }
    look = sum / look_norm;
  }

  const double bonus = r.partner_[a] == b ? kMergeBonus : 0.0;
  const double h = kEdgeShare * (weight(a, b) - 1.0) + (front_term + kLookShare * look) - bonus;
  return (1.0 + r.jitter * c.u) * (std::max(r.decay_[a], r.decay_[b]) * h);
}

// Returns the first candidate swap with the lowest score. Evaluating every score as written
// costs a pass over the front and lookahead lists per candidate, so each candidate first gets an
// estimate from the totals corrected by the pairs on its two qubits (those corrections kept
// from the last swap step where its pairs did not move), and a bound on how far
// rounding can put any estimate from its score. A candidate whose estimate exceeds the lowest
// estimate by more than twice the bound cannot reach the lowest score; the others are scored as
// written, in candidate order, and the first lowest wins as it would among all. Where an
// estimate is not a finite number, every candidate is scored as written.
template <class Weight> PhysicalPair Router::Segment::choose(const Weight &weight) {
  const Totals totals = sum_terms();
  const std::uint64_t now = ++r.clock_;
  renew_changes(weight, totals, now);
  const Estimates estimates = estimate(totals, rounding_bound(totals));
  const PhysicalPair best = lowest_score(weight, estimates);
  if (best.first != kNone)
    touch(best, now);
  return best;
}

Router::Segment::Totals Router::Segment::sum_terms() {
  // The sums of the terms before each pair, in list order.
  const std::size_t m = front_pairs.size(), l = look_pairs.size();
  front_prefix.resize(m + 1);
  front_prefix[0] = 0.0;
  for (std::size_t k = 0; k < m; ++k)
    front_prefix[k + 1] = front_prefix[k] + front_terms[k];
  look_prefix.resize(l + 1);
  look_prefix[0] = 0.0;
  for (std::size_t k = 0; k < l; ++k)
    look_prefix[k + 1] = look_prefix[k] + look_terms[k];
  Totals t;
  t.front = front_prefix[m];
  t.look = look_prefix[l];
  t.norm = l == 0 ? 1.0 : look_norm;
  t.per_pair = 1.0 / static_cast<double>(m);
  t.per_weight = l == 0 ? 0.0 : 1.0 / t.norm;
  return t;
}

// First the candidates whose kept corrections no longer hold are listed, then their corrections
// made again.
template <class Weight>
void Router::Segment::renew_changes(const Weight &weight, const Totals &totals, std::uint64_t now) {
  // Plain pointers, so that the stores below cannot be taken for changes of the tables.
  const PhysicalPair *fpairs = front_pairs.data();
  const PhysicalPair *lpairs = look_pairs.data();
  const double *fterms = front_terms.data(), *lterms = look_terms.data();
  const double *lweights = look_weights.data();
  const std::uint32_t *front_index = front_of.data(), *head = look_head.data();
  const std::uint32_t *next = look_next.data();
  const std::uint64_t *partner = r.partner_.data();
  const double *decays = r.decay_.data();
  const Candidate *cand = candidates.data();
  Change *changes = r.changes_.data();
  list_stale(now);
  const std::uint32_t *old = stale.data();
  const std::size_t olds = stale.size();
  for (std::size_t k = 0; k < olds; ++k) {
    const std::size_t c = old[k];
    const std::uint64_t a = cand[c].a, b = cand[c].b;
    Change &kept = changes[cand[c].slot];
    const Exchange sigma{a, b};
    // The front: at most the pairs of a and b change.
    double front = 0.0;
    const std::uint32_t ka = front_index[a], kb = front_index[b];
    {
      const auto [p, q] = fpairs[ka - 1];
      front += weight(sigma(p), sigma(q)) - fterms[ka - 1];
    }
    {
      // b's pair, when it has one apart from a's. Whether it has one is as hard to foresee, so
      // the pair read is a's when it has none (a valid index either way) and its change is
      // cleared by a mask, not skipped by a branch: an unforeseeable branch per stale candidate.
      const bool second = (kb != 0) & (kb != ka);
      const std::uint32_t k = ka ^ ((ka ^ kb) & (0u - static_cast<std::uint32_t>(second)));
      const auto [p, q] = fpairs[k - 1];
      const double change = weight(sigma(p), sigma(q)) - fterms[k - 1];
      front += std::bit_cast<double>(std::bit_cast<std::uint64_t>(change) &
                                     (0 - static_cast<std::uint64_t>(second)));
    }
    // The lookahead: the pairs on a, then those on b but not on a.
    double look = 0.0;
    for (std::uint32_t s = head[a]; s != 0; s = next[s - 1]) {
      const std::size_t k = (s - 1) / 2;
      const auto [e, f] = lpairs[k];
      look += lweights[k] * weight(sigma(e), sigma(f)) - lterms[k];
    }
    for (std::uint32_t s = head[b]; s != 0; s = next[s - 1]) {
      const std::size_t k = (s - 1) / 2;
      const auto [e, f] = lpairs[k];
      if (e != a && f != a)
        look += lweights[k] * weight(sigma(e), sigma(f)) - lterms[k];
    }
    // Multiplying by reciprocals costs each quotient an ulp or two, within the bound.
    const double bonus = partner[a] == b ? kMergeBonus : 0.0;
    kept = Change{front * totals.per_pair + kLookShare * (look * totals.per_weight) +
                      kEdgeShare * (weight(a, b) - 1.0) - bonus,
                  std::max(decays[a], decays[b]), now};
  }
}

// The candidates whose kept changes no longer hold: every one on the first swap step of a front;
// later, those on a qubit the last swap touched (`touch`), whether as the front qubit or as its
// neighbour. A candidate that stayed since the step that renewed it, and whose qubits no swap
// touched since, keeps its change; one that came back to the list came with the last swap, which
// touched its front qubit. A candidate may be listed twice; renewing it again changes nothing.
void Router::Segment::list_stale(std::uint64_t now) {
  const std::size_t made = block[2 * front_pairs.size()];
  stale.clear();
  if (r.fresh_from_ == now) {
    stale.resize(made);
    for (std::size_t c = 0; c < made; ++c)
      stale[c] = static_cast<std::uint32_t>(c);
    return;
  }
  const Adjacency &adj = r.adjacency_;
  auto place = [&](std::uint64_t q, std::uint32_t k) {
    return 2 * std::size_t{k - 1} + (front_pairs[k - 1].first == q ? 0 : 1);
  };
  for (const std::uint64_t x : touched_qubits) {
    if (const std::uint32_t k = front_of[x]; k != 0)
      for (std::size_t c = block[place(x, k)], end = block[place(x, k) + 1]; c < end; ++c)
        stale.push_back(static_cast<std::uint32_t>(c));
    for (const std::uint64_t y : adj.of(x)) {
      const std::uint32_t k = front_of[y];
      if (k == 0)
        continue;
      const std::size_t first = block[place(y, k)];
      const std::span<const std::uint64_t> row = adj.of(y);
      for (std::size_t i = 0; i < row.size(); ++i)
        if (row[i] == x)
          stale.push_back(static_cast<std::uint32_t>(first + i));
    }
  }
}

// How far rounding can put any estimate from its score. Each changed term is at most the
// largest finite weight (an infinite one makes the estimate infinite); a sum of k terms taken
// in any order lies within k ulps of their magnitude of the exact sum, and the remaining
// operations add a few ulps of the result each. No decay exceeds `decay_top`.
double Router::Segment::rounding_bound(const Totals &totals) const {
  constexpr double kUlp = 0x1p-52;
  const std::size_t m = front_pairs.size(), l = look_pairs.size();
  const double count = static_cast<double>(m);
  const double wmax = r.max_weight_;
  const double front_most = (totals.front + 4.0 * wmax) / count;
  const double look_most = l == 0 ? 0.0 : (totals.look + 2.0 * totals.norm * wmax) / totals.norm;
  const double sums = static_cast<double>(2 * m + 8) * kUlp * front_most +
                      static_cast<double>(2 * l + 8) * kUlp * look_most;
  const double terms = kEdgeShare * (wmax + 1.0) + front_most + look_most + kMergeBonus;
  const double scale = (1.0 + std::abs(r.jitter)) * decay_top;
  return 4.0 * scale * (sums + 32.0 * kUlp * (terms + sums));
}

// The draws and estimates, in order, with the part of every score that all candidates share.
// A candidate within twice the bound of the lowest estimate so far is noted: the lowest can
// only fall, so every candidate within twice the bound of the final lowest is among them.
Router::Segment::Estimates Router::Segment::estimate(const Totals &totals, double bound) {
  const Change *changes = r.changes_.data();
  const double jitter = r.jitter;
  std::uint64_t rng = r.rng;
  Candidate *cand = candidates.data();
  const std::size_t made = block[2 * front_pairs.size()];
  const double shared =
      totals.front * totals.per_pair + kLookShare * (totals.look * totals.per_weight);
  const double margin = 2.0 * bound;
  near.resize(made);
  std::uint32_t *close = near.data();
  std::size_t closes = 0;
  // Whether every estimate is a number, summed without a test per candidate: x - x is 0 for
  // every finite x and NaN otherwise, so one check after the pass does for all.
  double lowest = kInfinity, finite = 0.0;
  for (std::size_t c = 0; c < made; ++c) {
    const Change &kept = changes[cand[c].slot];
    const double u = draw(rng);
    const double estimate = (1.0 + jitter * u) * (kept.decay * (shared + kept.own));
    finite += estimate - estimate;
    lowest = std::min(lowest, estimate);
    cand[c].u = u;
    cand[c].estimate = estimate;
    // Noted as the stale ones are listed: written always, counted when close, since which
    // estimates come close is random (the draws) and a branch on it would often miss.
    close[closes] = static_cast<std::uint32_t>(c);
    closes += static_cast<std::size_t>(estimate <= lowest + margin);
  }
  r.rng = rng;
  return Estimates{lowest + margin, closes, finite == 0.0 && std::isfinite(bound)};
}

// The first candidate with the lowest score as written, among the noted ones whose estimate is
// within the final threshold, or among all when the estimates cannot be trusted.
template <class Weight>
PhysicalPair Router::Segment::lowest_score(const Weight &weight, const Estimates &estimates) {
  const Candidate *cand = candidates.data();
  double best_score = 0.0;
  std::uint64_t best_a = kNone, best_b = kNone;
  auto consider = [&](const Candidate &c) {
    const double s = score(weight, c);
    if (best_a == kNone || s < best_score) {
      best_score = s;
      best_a = c.a;
      best_b = c.b;
    }
  };
  if (estimates.estimated) {
    const std::uint32_t *close = near.data();
    for (std::size_t k = 0; k < estimates.closes; ++k)
      if (cand[close[k]].estimate <= estimates.threshold)
        consider(cand[close[k]]);
  } else {
    const std::size_t made = block[2 * front_pairs.size()];
    for (std::size_t c = 0; c < made; ++c)
      consider(cand[c]);
  }
  return {best_a, best_b};
}

// The winning swap moves the pairs on its two qubits: those qubits, and the other ends of their
// pairs, now carry changed pairs, so their kept changes no longer hold.
void Router::Segment::touch(PhysicalPair swap, std::uint64_t now) {
  const PhysicalPair *fpairs = front_pairs.data();
  const PhysicalPair *lpairs = look_pairs.data();
  const std::uint32_t *front_index = front_of.data(), *head = look_head.data();
  const std::uint32_t *next = look_next.data();
  std::uint64_t *touched_at = r.touched_at_.data();
  touched_qubits.clear();
  auto mark = [&](std::uint64_t q) {
    if (touched_at[q] != now) {
      touched_at[q] = now;
      touched_qubits.push_back(q);
    }
  };
  for (const std::uint64_t x : {swap.first, swap.second}) {
    mark(x);
    if (const std::uint32_t k = front_index[x]; k != 0) {
      mark(fpairs[k - 1].first);
      mark(fpairs[k - 1].second);
    }
    for (std::uint32_t s = head[x]; s != 0; s = next[s - 1]) {
      const auto [e, f] = lpairs[(s - 1) / 2];
      mark(e);
      mark(f);
    }
  }
}

template <class Weight> void Router::Segment::open_epoch(const Weight &weight) {
  const std::size_t m = front_pairs.size();
  front_terms.resize(m);
  for (std::size_t k = 0; k < m; ++k) {
    const auto [p, q] = front_pairs[k];
    front_of[p] = front_of[q] = static_cast<std::uint32_t>(k + 1);
    front_terms[k] = weight(p, q);
  }
  const std::size_t l = look_pairs.size();
  look_weights.resize(l);
  look_terms.resize(l);
  look_next.resize(2 * l);
  look_norm = 0.0;
  double w = 1.0;
  for (std::size_t k = 0; k < l; ++k) {
    const auto [e, f] = look_pairs[k];
    look_weights[k] = w;
    look_norm += w;
    look_terms[k] = w * weight(e, f);
    for (const std::uint64_t x : {e, f})
      if (first_look[x] == 0)
        first_look[x] = static_cast<std::uint32_t>(k + 1);
    const auto slot = static_cast<std::uint32_t>(2 * k);
    look_next[slot] = look_head[e];
    look_head[e] = slot + 1;
    look_next[slot + 1] = look_head[f];
    look_head[f] = slot + 2;
    w *= kDiscount;
  }
  list_candidates();
  // No kept score change holds for a new front: it may have other pairs and other weights.
  r.fresh_from_ = r.clock_ + 1;
  epoch = true;
}

void Router::Segment::list_candidates() {
  const std::size_t positions = 2 * front_pairs.size();
  const std::size_t *row_start = r.adjacency_.start.data();
  block.resize(positions + 1);
  std::size_t most = 0;
  for (std::size_t t = 0; t < positions; ++t) {
    const std::uint64_t a = at_position(t);
    most += row_start[a + 1] - row_start[a];
  }
  if (candidates.size() < most)
    candidates.resize(most);
  std::size_t made = 0;
  for (std::size_t t = 0; t < positions; ++t) {
    block[t] = made;
    fill_candidates(made, at_position(t));
    made += row_start[at_position(t) + 1] - row_start[at_position(t)];
  }
  block[positions] = made;
}

void Router::Segment::fill_candidates(std::size_t c, std::uint64_t a) {
  const std::uint64_t *neighbours = r.adjacency_.next.data();
  for (std::size_t slot = r.adjacency_.start[a]; slot < r.adjacency_.start[a + 1]; ++slot, ++c)
    candidates[c] = Candidate{static_cast<std::uint32_t>(a),
                              static_cast<std::uint32_t>(neighbours[slot]), slot, 0.0, 0.0};
}

void Router::Segment::replace_candidates(std::size_t t, std::uint64_t a) {
  const std::size_t positions = block.size() - 1;
  const std::size_t size = r.adjacency_.start[a + 1] - r.adjacency_.start[a];
  const std::size_t old_end = block[t + 1], new_end = block[t] + size;
  if (new_end != old_end) {
    const std::size_t end = block[positions];
    const std::size_t moved = end - old_end;
    if (candidates.size() < new_end + moved)
      candidates.resize(new_end + moved);
    std::memmove(candidates.data() + new_end, candidates.data() + old_end,
                 moved * sizeof(Candidate));
    for (std::size_t u = t + 1; u <= positions; ++u)
      block[u] = block[u] + new_end - old_end;
  }
  fill_candidates(block[t], a);
}

void Router::Segment::close_epoch() {
  if (!epoch)
    return;
  for (const auto &[p, q] : front_pairs)
    front_of[p] = front_of[q] = 0;
  for (const auto &[e, f] : look_pairs)
    first_look[e] = first_look[f] = look_head[e] = look_head[f] = 0;
  epoch = false;
}

template <class Weight>
void Router::Segment::exchange(std::uint64_t a, std::uint64_t b, const Weight &weight) {
  // Whatever stood on a now stands on b and the other way round: the pairs on the two qubits
  // are renamed and their terms made again; every other pair keeps its term.
  const Exchange sigma{a, b};
  std::swap(front_of[a], front_of[b]);
  for (const std::uint64_t x : {a, b}) {
    if (const std::uint32_t k = front_of[x]; k != 0) {
      PhysicalPair &pq = front_pairs[k - 1];
      pq = {sigma(pq.first), sigma(pq.second)};
      front_terms[k - 1] = weight(pq.first, pq.second);
      if (front_of[a] == front_of[b])
        break; // the pair joins a and b: renamed once
    }
  }
  // The candidates of the front places now held by a and b become the other qubit's
  // neighbours; the places after them shift when the number differs.
  for (const std::uint64_t x : {a, b})
    if (const std::uint32_t k = front_of[x]; k != 0)
      replace_candidates(2 * (k - 1) + (front_pairs[k - 1].first == x ? 0 : 1), x);

  std::swap(look_head[a], look_head[b]);
  std::swap(first_look[a], first_look[b]);
  for (const std::uint64_t x : {a, b}) {
    for (std::uint32_t s = look_head[x]; s != 0; s = look_next[s - 1]) {
      const std::size_t k = (s - 1) / 2;
      PhysicalPair &ef = look_pairs[k];
      ((s - 1) % 2 == 0 ? ef.first : ef.second) = x;
    }
  }
  for (const std::uint64_t x : {a, b}) {
    for (std::uint32_t s = look_head[x]; s != 0; s = look_next[s - 1]) {
      const std::size_t k = (s - 1) / 2;
      look_terms[k] = look_weights[k] * weight(look_pairs[k].first, look_pairs[k].second);
    }
  }
}

std::expected<void, std::string> Router::Segment::swap_step() {
  return r.weights_.empty() ? step(HopWeight{r.hops_.data(), r.n_})
                            : step(TableWeight{r.weights_.data(), r.n_});
}

template <class Weight>
std::expected<void, std::string> Router::Segment::step(const Weight &weight) {
  // Every op of the front is now a two-qubit gate whose qubits are not adjacent. While no op
  // runs, the front's pairs, the lookahead's and their terms follow each swap (`exchange`);
  // swaps keep every qubit in its component, so a pair that can meet stays so.
  if (!epoch) {
    const std::vector<std::uint64_t> &physical = layout.to_physical;
    front_pairs.clear();
    for (const std::uint32_t f : front)
      front_pairs.emplace_back(physical[nodes[f].q0], physical[nodes[f].q1]);
    for (const auto &[p, q] : front_pairs)
      if (r.distance(p, q) == kUnreachable)
        return std::unexpected(kNoPath);
  }
  const ir::Gate *first = ops[front.front()].as_gate();
  const diag::Span span = first ? first->span : diag::Span{};
  if (stall > 2 * r.n_ + 8) {
    close_epoch();
    fallback(span);
    return {};
  }
  if (!epoch) {
    upcoming();
    open_epoch(weight);
  }

  const auto [best_a, best_b] = choose(weight);
  if (best_a == kNone)
    panic("route: a blocked gate on a qubit without neighbours");

  r.merge(layout, best_a, best_b, r.partner_[best_a] == best_b, span, out ? *out : discard);
  discard.clear();
  set_partner(best_a, kNone);
  set_partner(best_b, kNone);
  r.decay_[best_a] += kDecayStep;
  r.decay_[best_b] += kDecayStep;
  decay_top = std::max({decay_top, r.decay_[best_a], r.decay_[best_b]});
  decayed.push_back(best_a);
  decayed.push_back(best_b);
  ++stall;
  exchange(best_a, best_b, weight);
  return {};
}

std::expected<void, std::string> Router::route_segment(std::span<const ir::Op> ops, Layout &layout,
                                                       std::vector<ir::Op> *out) {
  if (layout.to_physical.size() != n_)
    panic("route: a layout of " + std::to_string(layout.to_physical.size()) +
          " qubits on a map of " + std::to_string(n_));
  if (last_.size() != n_)
    last_.assign(n_, kNoOp);
  Segment segment(*this, ops, layout, out);
  return segment.run();
}

std::expected<void, std::string> Router::segment(std::span<const ir::Op> ops, Layout &layout,
                                                 std::vector<ir::Op> &out) {
  return route_segment(ops, layout, &out);
}

std::expected<void, std::string> Router::segment(std::span<const ir::Op> ops, Layout &layout) {
  return route_segment(ops, layout, nullptr);
}

} // namespace vorn::route
