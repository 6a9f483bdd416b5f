// Routing a whole program: the checks, the trials from several starting layouts with their
// refinement passes, block-by-block routing with the restoration of branching blocks, and the
// choice of the best trial.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "device/calibration.hpp"
#include "device/route.hpp"
#include "support/interrupt.hpp"
#include "support/panic.hpp"

namespace vorn::route {

namespace {

constexpr std::uint64_t kMaxTrials = 16;
constexpr std::uint64_t kTrialBudget = 160'000; // trials x ops
constexpr std::uint64_t kShuffleSeed = 11400714819323198485ULL;
constexpr double kLaterJitter = 0.05;

std::string num(std::uint64_t x) { return std::to_string(x); }

// "cx", "ccx", "swap": one "c" per control, then the kind's name.
std::string gate_text(const ir::Gate &g) {
  return std::string(g.controls.size(), 'c') + std::string(g.kind.name());
}

// The refusals that the program's shape decides, and its width against the map's, in the order
// they are checked.
std::optional<std::string> check(const ir::Program &program, const Coupling &coupling) {
  if (program.num_qubits > coupling.qubits)
    return "the program needs " + num(program.num_qubits) + " qubits but the coupling map has " +
           num(coupling.qubits);
  for (const ir::Block &block : program.blocks)
    for (const ir::Op &op : block.ops)
      if (const ir::Gate *g = op.as_gate())
        if (const std::uint64_t k = g->controls.size() + g->targets.size(); k > 2)
          return "`" + gate_text(*g) + "` acts on " + num(k) +
                 " qubits, the router only handles one and two qubit gates";
  // A front end that reported an error may still hand over ops on qubits the program does not
  // have, or a gate on one qubit twice; neither can be placed.
  for (const ir::Block &block : program.blocks) {
    for (const ir::Op &op : block.ops) {
      const std::vector<ir::QubitId> qubits = op.qubits();
      for (const ir::QubitId q : qubits)
        if (q >= program.num_qubits)
          return "qubit " + num(q) + " is outside the " + num(program.num_qubits) +
                 "-qubit program the router was given";
      if (qubits.size() == 2 && qubits[0] == qubits[1])
        return "`" + gate_text(*op.as_gate()) + "` names q" + num(qubits[0]) +
               " twice, the router cannot place it";
    }
  }
  return std::nullopt;
}

// The starting layout of trial `t` into `layout`, whose length is the map's qubit count: the
// identity, the reversed list, then shuffles of the identity by a generator whose `state` carries
// from one shuffle to the next (kShuffleSeed before the first).
void start_layout(std::uint64_t t, std::vector<std::uint64_t> &layout, std::uint64_t &state) {
  const std::uint64_t n = layout.size();
  for (std::uint64_t i = 0; i < n; ++i)
    layout[i] = t == 1 ? n - 1 - i : i;
  if (t >= 2) {
    for (std::uint64_t k = n; k-- > 1;) {
      state = lcg_step(state);
      std::swap(layout[k], layout[(state >> 33) % (k + 1)]);
    }
  }
}

// Two interacting qubits that some trial's starting layout puts on parts of the map that no chain
// of edges joins. Swaps move a qubit along edges only, so every qubit keeps the part its start
// gave it; and the first pass of a trial routes every two-qubit gate of the program as one
// segment, which fails on such a pair. So routing refuses exactly when this finds one, with the
// same message, whatever it would have chosen otherwise.
std::optional<std::string> split(const ir::Program &program, const Coupling &coupling) {
  const std::uint64_t n = coupling.qubits;
  // The trees of a breadth-first forest are the map's parts; a parent is visited before its
  // children.
  const Forest forest = spanning_forest(coupling);
  std::vector<std::uint64_t> part(n);
  std::uint64_t parts = 0;
  for (const std::uint64_t q : forest.order)
    part[q] = forest.parent[q] == q ? parts++ : part[forest.parent[q]];
  if (parts <= 1)
    return std::nullopt;

  std::vector<PhysicalPair> pairs;
  std::uint64_t ops = 0;
  for (const ir::Block &block : program.blocks) {
    ops += block.ops.size();
    for (const ir::Op &op : block.ops)
      if (const ir::Gate *g = op.as_gate(); g && g->controls.size() + g->targets.size() == 2) {
        const std::vector<ir::QubitId> q = op.qubits();
        pairs.emplace_back(std::min(q[0], q[1]), std::max(q[0], q[1]));
      }
  }
  std::ranges::sort(pairs);
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  if (pairs.empty())
    return std::nullopt;

  std::vector<std::uint64_t> layout(n);
  std::uint64_t state = kShuffleSeed;
  for (std::uint64_t t = 0, trials = trial_count(ops); t < trials; ++t) {
    // A start costs a shuffle of the whole map, up to a million qubits, as the router's do.
    if (vorn::interrupted())
      return interrupt::failure().message;
    start_layout(t, layout, state);
    for (const auto &[a, b] : pairs)
      if (part[layout[a]] != part[layout[b]])
        return kNoPath;
  }
  return std::nullopt;
}

bool branches(const ir::Term &term) {
  return term.as<ir::Term::Br>() || term.as<ir::Term::CondBr>() || term.as<ir::Term::Switch>();
}

bool takes_part(const ir::Op &op) {
  return op.as_gate() || op.as<ir::Op::Measure>() || op.as<ir::Op::Reset>();
}

// Brings every virtual qubit back to where `initial` put it, fixing the qubits from the leaves of
// the forest towards its roots so that a fixed qubit is never moved again.
void restore(Router &router, const Forest &forest, const Layout &initial, Layout &current,
             diag::Span span, std::vector<ir::Op> &out, std::vector<std::uint64_t> &mark,
             std::uint64_t &stamp) {
  for (auto it = forest.order.rbegin(); it != forest.order.rend(); ++it) {
    const std::uint64_t p = *it;
    const std::uint64_t c = current.to_physical[initial.to_virtual[p]];
    if (c == p)
      continue;
    const std::vector<std::uint64_t> from = tree_path(forest, c), to = tree_path(forest, p);
    ++stamp;
    for (const std::uint64_t x : to)
      mark[x] = stamp;
    const auto meet =
        std::find_if(from.begin(), from.end(), [&](auto x) { return mark[x] == stamp; });
    if (meet == from.end())
      panic("route: a qubit left its tree of the spanning forest");
    const auto below = std::find(to.begin(), to.end(), *meet);
    std::vector<std::uint64_t> path(from.begin(), meet + 1);
    path.insert(path.end(), std::make_reverse_iterator(below), to.rend());
    for (std::size_t k = 0; k + 1 < path.size(); ++k)
      router.merge(current, path[k], path[k + 1], false, span, out);
  }
}

} // namespace

std::uint64_t trial_count(std::uint64_t ops) {
  if (ops > kTrialBudget)
    return 1;
  return std::min(kMaxTrials, kTrialBudget / std::max<std::uint64_t>(ops, 1));
}

std::vector<std::vector<std::uint64_t>> starts(std::uint64_t qubits, std::uint64_t trials) {
  std::vector<std::vector<std::uint64_t>> out;
  std::uint64_t state = kShuffleSeed;
  for (std::uint64_t t = 0; t < trials; ++t) {
    std::vector<std::uint64_t> layout(qubits);
    start_layout(t, layout, state);
    out.push_back(std::move(layout));
  }
  return out;
}

std::optional<std::string> refusal(const ir::Program &program, const Coupling &coupling) {
  if (std::optional<std::string> refused = check(program, coupling))
    return refused;
  return split(program, coupling);
}

std::expected<std::vector<std::uint64_t>, std::string>
layout_pass(Router &router, std::span<const ir::Op> gates, std::vector<std::uint64_t> start) {
  Layout layout(std::move(start));
  if (auto routed = router.segment(gates, layout); !routed)
    return std::unexpected(std::move(routed.error()));
  return std::move(layout.to_physical);
}

Forest spanning_forest(const Coupling &coupling) {
  const std::uint64_t n = coupling.qubits;
  const Adjacency adjacency(coupling);
  Forest forest;
  forest.parent.assign(n, kUnreachable);
  forest.order.reserve(n);
  for (std::uint64_t root = 0; root < n; ++root) {
    if (forest.parent[root] != kUnreachable)
      continue;
    forest.parent[root] = root;
    const std::size_t first = forest.order.size();
    forest.order.push_back(root);
    for (std::size_t head = first; head < forest.order.size(); ++head) {
      const std::uint64_t t = forest.order[head];
      for (const std::uint64_t u : adjacency.of(t)) {
        if (forest.parent[u] == kUnreachable) {
          forest.parent[u] = t;
          forest.order.push_back(u);
        }
      }
    }
  }
  return forest;
}

std::vector<std::uint64_t> tree_path(const Forest &forest, std::uint64_t qubit) {
  std::vector<std::uint64_t> path{qubit};
  while (forest.parent[path.back()] != path.back())
    path.push_back(forest.parent[path.back()]);
  return path;
}

bool better(double measure, std::uint64_t swaps, double best_measure, std::uint64_t best_swaps) {
  if (std::isnan(measure))
    return false;
  if (std::isnan(best_measure))
    return true;
  return measure < best_measure || (measure == best_measure && swaps < best_swaps);
}

std::expected<RouteStats, std::string> route(ir::Program &program, const Coupling &coupling,
                                             const calibration::Calibration *calibration,
                                             std::vector<Departures> *ends) {
  if (std::optional<std::string> refused = check(program, coupling))
    return std::unexpected(std::move(*refused));
  // A map too large for the tables is refused before any is built, and so before its parts are
  // judged, which the trials would do.
  if (coupling.qubits > Router::kMaxQubits)
    return std::unexpected("cannot route onto " + num(coupling.qubits) +
                           " qubits: the router supports at most " + num(Router::kMaxQubits));
  if (std::optional<std::string> refused = split(program, coupling))
    return std::unexpected(std::move(*refused));
  std::expected<Router, std::string> made = Router::make(coupling, calibration);
  if (!made)
    return std::unexpected(std::move(made.error()));
  Router &router = *made;
  const std::uint64_t n = coupling.qubits;

  // The refinement passes route the two-qubit gates alone, forwards and backwards, as if the
  // program were one straight line.
  std::vector<ir::Op> forward;
  std::uint64_t op_count = 0;
  for (const ir::Block &block : program.blocks) {
    op_count += block.ops.size();
    for (const ir::Op &op : block.ops)
      if (const ir::Gate *g = op.as_gate(); g && g->controls.size() + g->targets.size() == 2)
        forward.push_back(op);
  }
  const std::vector<ir::Op> backward(forward.rbegin(), forward.rend());

  const std::uint64_t trials = trial_count(op_count);
  const std::vector<std::vector<std::uint64_t>> start_layouts = starts(n, trials);

  const std::size_t block_count = program.blocks.size();
  const bool restores =
      block_count > 1 &&
      std::ranges::any_of(program.blocks, [](const ir::Block &b) { return branches(b.term); });
  const Forest forest = restores ? spanning_forest(coupling) : Forest{};
  std::vector<std::uint64_t> mark(restores ? n : 0, 0);
  std::uint64_t stamp = 0;

  std::optional<Routed> best;
  double best_measure = 0.0;
  std::vector<const ir::Op *> all_ops;
  for (std::uint64_t t = 0; t < trials; ++t) {
    router.jitter = t == 0 ? 0.0 : kLaterJitter;
    router.rng = t;
    std::vector<std::uint64_t> refined = start_layouts[t];
    for (const int pass : {0, 1, 0, 1}) {
      auto next = layout_pass(router, pass == 0 ? forward : backward, std::move(refined));
      if (!next)
        return std::unexpected(std::move(next.error()));
      refined = std::move(*next);
    }
    router.swaps = 0;
    router.cost = 0;
    const Layout initial(std::move(refined));

    Routed routed;
    routed.blocks.resize(block_count);
    if (block_count > 1)
      routed.ends.resize(block_count);
    for (std::size_t b = 0; b < block_count; ++b) {
      const ir::Block &block = program.blocks[b];
      std::vector<ir::Op> &out = routed.blocks[b];
      out.reserve(block.ops.size());
      Layout current = initial;
      const std::span<const ir::Op> ops(block.ops);
      std::size_t begin = 0;
      for (std::size_t i = 0; i < ops.size(); ++i) {
        if (takes_part(ops[i]))
          continue;
        if (auto done = router.segment(ops.subspan(begin, i - begin), current, out); !done)
          return std::unexpected(std::move(done.error()));
        out.push_back(ops[i]);
        begin = i + 1;
      }
      if (auto done = router.segment(ops.subspan(begin), current, out); !done)
        return std::unexpected(std::move(done.error()));
      if (block_count == 1)
        routed.layout = current.to_physical;
      else if (branches(block.term))
        restore(router, forest, initial, current, block.span, out, mark, stamp);
      else
        routed.ends[b] = departures(current.to_physical, initial.to_physical);
    }
    if (block_count != 1)
      routed.layout = initial.to_physical;
    routed.swaps = router.swaps;
    routed.cost = router.cost;

    double measure = static_cast<double>(routed.cost);
    if (calibration) {
      all_ops.clear();
      for (const std::vector<ir::Op> &ops : routed.blocks)
        for (const ir::Op &op : ops)
          all_ops.push_back(&op);
      measure = calibration->infidelity(std::span<const ir::Op *const>(all_ops));
    }
    if (!best || better(measure, routed.swaps, best_measure, best->swaps)) {
      best = std::move(routed);
      best_measure = measure;
    }
  }

  for (std::size_t b = 0; b < block_count; ++b)
    program.blocks[b].ops = std::move(best->blocks[b]);
  program.num_qubits = static_cast<std::uint32_t>(n); // n <= Router::kMaxQubits
  if (ends != nullptr)
    *ends = std::move(best->ends);
  return RouteStats{std::move(best->layout), best->swaps};
}

std::string to_string(const RouteStats &stats) {
  std::string out = "routing inserted " + num(stats.swaps) + " swap(s), final layout [";
  for (std::size_t i = 0; i < stats.layout.size(); ++i) {
    if (i)
      out += ", ";
    out += num(stats.layout[i]);
  }
  out += "]";
  return out;
}

std::ostream &operator<<(std::ostream &os, const RouteStats &stats) {
  return os << to_string(stats);
}

} // namespace vorn::route
