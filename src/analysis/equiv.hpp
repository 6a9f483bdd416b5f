// Branch exploration and the equivalence comparison. Exploration enumerates every run of a
// program exactly: it re-runs the program from the start with a list of forced measurement
// outcomes and splits a run in two wherever it meets a measurement the list does not decide.
// The result maps each observable outcome (result bits and returned values) to its total
// probability and one final state; `compare` then sets two such maps side by side.
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ir/ir.hpp"
#include "simulator/exec.hpp"
#include "simulator/state.hpp"
#include "simulator/tableau.hpp"
#include "support/interrupt.hpp"
#include "support/num.hpp"

namespace vorn::equiv {

using simulator::state::OutOfMemory;

// The most interpreter runs one exploration makes; what is left then is unexplored.
inline constexpr std::uint64_t kRunLimit = 20'000;
// A path less likely than this is not followed.
inline constexpr double kNegligible = num::kTightTolerance;
// Probabilities and overlaps closer than this compare equal.
inline constexpr double kTolerance = num::kTolerance;
// A one-qubit matrix whose columns are orthonormal to within this is trusted to keep a state
// finite: its norm grows by at most this much per gate, which no bounded run can blow up.
inline constexpr double kUnitaryTolerance = num::kTightTolerance;

// The engine state a path ended with: a state vector or a stabilizer tableau.
using FinalState = std::variant<simulator::state::State, simulator::tableau::Tableau>;

// One explored outcome: the final state of the first path that reached it, the summed
// probability of all paths that did, and their number (at least 1).
struct Branch {
  FinalState state;
  double probability = 0.0;
  std::uint64_t count = 0;
};

// Outcome key to branch, in byte order of the keys. A key is the result bits ("0"/"1", result 0
// first) or "(no measurements)" for a program without results, followed by " returning {}" with
// the captured values when the run's output records captured any.
using OutcomeMap = std::map<std::string, Branch>;

struct Exploration {
  OutcomeMap outcomes;
  // The probability mass given up on: splits below kNegligible, runs cut at the step limit,
  // paths beyond the run limit, paths whose chance or final state is not a finite number, and
  // paths whose final state would pass the memory budget.
  double unexplored = 0.0;
  std::uint64_t runs = 0; // interpreter runs made, at most kRunLimit
};

// The memory the final states kept by one exploration may take together: an eighth of the
// physical memory (1 GiB when the system does not tell), so that the two explorations of a
// comparison hold at most a quarter. A state vector of n qubits takes 2^n × 16 bytes, so without
// a budget a 20-qubit program with 13 measured results could keep 8,192 states of 16 MiB each.
std::size_t default_budget();

// What exploration needs of an engine beyond the interpreter's interface; each engine's
// operations are overloads found here.
// - start: the all-zero state over n qubits, reusing the memory of `spare` (an earlier run's
//   engine over the same width) when there is one; an allocation that fails is an error value.
// - finite: whether every number of the state is finite.
// - footprint: the bytes of the state, charged to the budget when a branch keeps it.
[[nodiscard]] std::expected<simulator::state::State, OutOfMemory>
start(std::optional<simulator::state::State> &spare, std::size_t n);
[[nodiscard]] std::expected<simulator::tableau::Tableau, OutOfMemory>
start(std::optional<simulator::tableau::Tableau> &spare, std::size_t n);
bool finite(const simulator::state::State &s);
bool finite(const simulator::tableau::Tableau &t);
std::size_t footprint(const simulator::state::State &s);
std::size_t footprint(const simulator::tableau::Tableau &t);

// An engine exploration can drive: an interpreter back end that tells the probability of
// outcome 1 on a qubit without changing (`chance`) and measures with a given outcome
// (`settle`), and whose final state a branch can keep.
template <class E>
concept Explore = simulator::exec::Backend<E> && std::constructible_from<FinalState, E &&> &&
    requires(E &engine, const E &view, std::optional<E> &spare, std::size_t qubit, bool outcome) {
  { view.chance(qubit) } -> std::convertible_to<double>;
  engine.settle(qubit, outcome);
  { start(spare, qubit) } -> std::same_as<std::expected<E, OutOfMemory>>;
  { finite(view) } -> std::same_as<bool>;
  { footprint(view) } -> std::same_as<std::size_t>;
};

// The differences between two explorations, key by key in byte order.
struct Comparison {
  // "outcome {}: probability {:.6} vs {:.6}" where the probabilities differ by more than
  // kTolerance; where they agree and `states` is set and both sides reached the key on one path,
  // a line for final states that differ beyond a global phase, for differing stabilizer states,
  // or for a state vector set against a tableau.
  std::vector<std::string> lines;
  // The keys whose probabilities or overlap are not finite numbers: neither passing nor a
  // difference, so a verdict built on them is inconclusive.
  std::vector<std::string> undecided;
};
namespace detail {

// The pending paths, first in first out. The forced outcomes of all paths form a tree (a path
// is its parent's outcomes and one more), so a path costs one node however deep it lies.
class Paths {
public:
  Paths() : nodes_{{0, false}}, queue_{{0, 1.0}} {}

  // The front path: its node and the probability of reaching it; nothing when none is left.
  std::optional<std::pair<std::uint32_t, double>> pop() {
    if (queue_.empty())
      return std::nullopt;
    const auto front = queue_.front();
    queue_.pop_front();
    return front;
  }
  // A path extending `parent` by `outcome`, queued at the back; its node.
  std::uint32_t push(std::uint32_t parent, bool outcome, double probability) {
    const std::uint32_t node = extend(parent, outcome);
    queue_.push_back({node, probability});
    return node;
  }
  // The node extending `parent` by `outcome`, not queued: the run that reached it goes on.
  std::uint32_t extend(std::uint32_t parent, bool outcome) {
    nodes_.push_back({parent, outcome});
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }
  // The two children of a path of probability `p` that stopped where outcome 1 has chance `c`,
  // queued 0 first; a child below kNegligible, or the whole path when `c` is not a number
  // (which decides nothing), goes to `unexplored` instead.
  void split(std::uint32_t node, double p, double c, double &unexplored) {
    if (!std::isfinite(c)) {
      unexplored += p;
      return;
    }
    const double p0 = (1.0 - c) * p;
    if (p0 < kNegligible)
      unexplored += p0;
    else
      push(node, false, p0);
    const double p1 = c * p;
    if (p1 < kNegligible)
      unexplored += p1;
    else
      push(node, true, p1);
  }
  // The forced outcomes of `node`, first measurement first.
  void outcomes(std::uint32_t node, std::vector<bool> &out) const;

private:
  struct Node {
    std::uint32_t parent; // the root (0) is its own parent and carries no outcome
    bool outcome;
  };
  std::vector<Node> nodes_;
  std::deque<std::pair<std::uint32_t, double>> queue_;
};

std::string outcome_key(const ir::Program &program, const simulator::exec::ShotRun &run);

// Whether exploration runs the program on the tableau: 21 to 5,000 qubits and every gate
// Clifford.
bool on_tableau(const ir::Program &program);

// Whether applying `gate` with `params` keeps every amplitude of a finite state finite: its
// parameters are finite, and a one-qubit unitary's matrix is finite and unitary to within
// kUnitaryTolerance. Gates of the other kinds build their matrices from the parameters by sines
// and cosines, so finite parameters give finite entries.
bool keeps_finite(const ir::Gate &gate, std::span<const double> params);

// The outcome a run goes on with at a measurement whose outcome 1 has chance `c`, on a path of
// probability `p`, when exactly one of the two children is below kNegligible: `p` becomes the
// other child's and the negligible one's mass goes to `unexplored`. Nothing when the run must
// split (both children to follow, or neither, or a chance that is not a number).
inline std::optional<bool> certain(double c, double &p, double &unexplored) {
  if (!std::isfinite(c))
    return std::nullopt;
  const double p0 = (1.0 - c) * p, p1 = c * p;
  if ((p0 < kNegligible) == (p1 < kNegligible))
    return std::nullopt;
  const bool outcome = p0 < kNegligible;
  unexplored += outcome ? p0 : p1;
  p = outcome ? p1 : p0;
  return outcome;
}

// An engine as one exploration run drives it: every call goes through unchanged, and the run
// notes whether a gate could have made an amplitude infinite or not a number. A forced
// measurement renormalises what it keeps, so a run without such a gate ends finite and its
// final state need not be read once more to tell. A run that starts from a snapshot is not
// `live` until it reaches the snapshot's measurement: the ops before it are in the engine already,
// and only the classical side is walked again (gates are still checked for finiteness).
template <class E> struct Watched {
  E &engine;
  bool suspect = false;
  bool live = true;

  void gate(const ir::Gate &g, std::span<const double> params) {
    suspect = suspect || !keeps_finite(g, params);
    if (live)
      engine.gate(g, params);
  }
  void pauli(ir::QubitId qubit, bool x, bool z) {
    if (live)
      engine.pauli(qubit, x, z);
  }
  std::size_t width() const { return engine.width(); }
  bool supports(const ir::Gate &g) const { return engine.supports(g); }
};

// The verdict on an overlap of two final states of `key`: a difference line, nothing when its
// magnitude is 1 (a global phase), or `undecided` when it is not a number.
std::optional<std::string> overlap_verdict(const std::string &key, std::complex<double> ov,
                                           bool &undecided);
// The verdict on the final states of one key reached on one path by each side: the overlap's
// for two state vectors, equal canonical forms for two tableaus, else the line that they cannot
// be compared.
std::optional<std::string> compare_states(const std::string &key, const FinalState &a,
                                          const FinalState &b, bool &undecided);
// The line for a key whose two stabilizer states differ.
std::string stabilizers_differ(const std::string &key);
// The probability test of one key: true when the two agree; otherwise a difference line or the
// undecided key has been added to `out`.
bool probabilities_agree(const std::string &key, double p1, double p2, Comparison &out);

// Calls `visit(key, one, two)` for every key of two key-sorted sequences of (key, value) pairs, in
// ascending order, with each side's value or null where that side lacks the key.
template <class First, class Second, class Visit>
void walk_union(const First &first, const Second &second, Visit &&visit) {
  auto a = first.begin();
  auto b = second.begin();
  while (a != first.end() || b != second.end()) {
    const bool in_first = a != first.end() && (b == second.end() || a->first <= b->first);
    const bool in_second = b != second.end() && (a == first.end() || b->first <= a->first);
    visit(in_first ? a->first : b->first, in_first ? &a->second : nullptr,
          in_second ? &b->second : nullptr);
    if (in_first)
      ++a;
    if (in_second)
      ++b;
  }
}

// The engine for the next run of path `node` (of probability `p`), its forced outcomes put in
// `forced` and the run counted; nothing once `runs` has reached kRunLimit, when the path's mass
// goes to `unexplored` instead. Fails when the engine cannot be allocated.
template <Explore E>
[[nodiscard]] std::expected<std::optional<E>, OutOfMemory>
next_run(const Paths &paths, std::uint32_t node, double p, std::size_t n, std::optional<E> &spare,
         std::vector<bool> &forced, std::uint64_t &runs, double &unexplored) {
  if (runs == kRunLimit) {
    unexplored += p;
    return std::nullopt;
  }
  paths.outcomes(node, forced);
  std::expected<E, OutOfMemory> made = start(spare, n);
  if (!made)
    return std::unexpected(std::move(made.error()));
  ++runs;
  return std::optional<E>(std::move(*made));
}

} // namespace detail

// Explores `program` on engine E, breadth first in measurement order with outcome 0 before 1,
// for at most kRunLimit runs. Each run starts from |0...0> and interprets the program; at each
// measurement or reset it takes the next forced outcome, or, when none is left, stops and
// queues the two children weighted by `chance`. Final states of new outcomes are kept while
// they fit in `budget` bytes together. Fails only when an engine cannot be allocated.
template <Explore E>
[[nodiscard]] std::expected<Exploration, OutOfMemory>
explore_with(const ir::Program &program, std::size_t budget = default_budget()) {
  Exploration out;
  detail::Paths paths;
  std::optional<E> spare;
  std::size_t kept = 0;
  std::vector<bool> forced;
  while (const auto next = paths.pop()) {
    if (vorn::interrupted())
      break;
    const auto [node, p] = *next;
    auto made = detail::next_run(paths, node, p, program.num_qubits, spare, forced, out.runs,
                                 out.unexplored);
    if (!made)
      return std::unexpected(std::move(made.error()));
    if (!*made)
      continue;
    E engine = std::move(**made);

    std::size_t point = 0;
    std::optional<double> split;
    // The chance is only needed where the run splits: a forced outcome gives the same state.
    auto measure = [&](detail::Watched<E> &w, ir::QubitId qubit) -> unsigned {
      if (point < forced.size()) {
        const bool outcome = forced[point++];
        w.engine.settle(qubit, outcome);
        return outcome ? 1 : 0;
      }
      split = static_cast<double>(w.engine.chance(qubit));
      return 2;
    };
    detail::Watched<E> watched{engine};
    const simulator::exec::ShotRun run = simulator::exec::run_with(
        program, watched, measure, [](detail::Watched<E> &, const ir::Op &, bool) {});

    if (split) {
      paths.split(node, p, *split, out.unexplored);
    } else if (run.stopped || (watched.suspect && !finite(engine))) {
      out.unexplored += p;
    } else {
      std::string key = detail::outcome_key(program, run);
      if (const auto it = out.outcomes.find(key); it != out.outcomes.end()) {
        it->second.probability += p;
        ++it->second.count;
      } else if (const std::size_t size = footprint(engine);
                 size > budget || kept > budget - size) {
        out.unexplored += p;
      } else {
        kept += size;
        out.outcomes.emplace(std::move(key), Branch{FinalState(std::move(engine)), p, 1});
        continue; // the engine now belongs to the branch
      }
    }
    spare = std::move(engine);
  }
  return out;
}

// What an exploration that hands its paths to the caller could not follow.
struct Walked {
  // The probability mass given up on, as in Exploration.
  double unexplored = 0.0;
  std::uint64_t runs = 0; // interpreter runs made, at most kRunLimit
  bool stopped = false;   // some run was cut at the step limit
};

namespace detail {

// The state of a run just before the measurement at which it split: the engine, and the number
// of measurements and resets the run met before it. A run of a later path with the same forced
// outcomes up to there starts from a copy and applies no gate until it gets there.
template <class E> struct Snapshot {
  E engine;
  std::size_t point = 0;
  std::uint32_t users = 0; // pending paths that start from it
};

} // namespace detail

// Explores `program` on engine E like `explore_with`, for at most kRunLimit runs, but depth first
// (outcome 0 before 1), and hands each completed path, as it ends, to `end(engine, p, run)`: its
// final engine, its probability and its run; `end` answers whether it kept the engine (moved
// from it), else the engine's memory serves a later run. A run at a split whose one child is
// below kNegligible goes on with the other (the negligible mass is unexplored). Where a run
// splits, its engine is kept for the runs of the two children while all kept engines fit in
// `budget` bytes: they start from it instead of from |0...0>, and walk the program's classical
// part alone up to the split, so a path costs its own ops, not those of all its ancestors; depth
// first, only the splits along one path are held at a time. Paths that end in a state that is
// not finite, or at the step limit, add their mass to `out.unexplored`. Fails only when an
// engine cannot be allocated.
template <Explore E, class End>
[[nodiscard]] std::expected<void, OutOfMemory>
explore_depth(const ir::Program &program, std::size_t budget, Walked &out, End &&end) {
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  struct Pending {
    std::uint32_t node;
    double p;
    std::uint32_t from; // the snapshot it starts from, or kNone
  };
  detail::Paths tree; // only its nodes: the stack below holds the pending paths
  std::vector<Pending> stack;
  if (const auto root = tree.pop())
    stack.push_back({root->first, root->second, kNone});
  std::vector<std::optional<detail::Snapshot<E>>> snapshots;
  std::vector<std::uint32_t> free_slots;
  std::size_t held = 0;
  // Engines of paths that ended, whose memory later starts or copies reuse: a path that splits
  // gives its engine to the snapshot, so one spare would rarely be at hand for the next copy.
  std::vector<E> spares;
  constexpr std::size_t kSpares = 2;
  std::vector<bool> forced;
  const std::size_t n = program.num_qubits;

  // The engine of a snapshot that no pending path starts from any more, its slot freed.
  const auto take = [&](std::uint32_t slot) {
    held -= footprint(snapshots[slot]->engine);
    E engine = std::move(snapshots[slot]->engine);
    snapshots[slot].reset();
    free_slots.push_back(slot);
    return engine;
  };
  // The engine a path starts from, and the measurement at which it goes live: none for |0...0>.
  using Start = std::pair<E, std::optional<std::size_t>>;
  const auto engine_for = [&](std::uint32_t from) -> std::expected<Start, OutOfMemory> {
    if (from != kNone) {
      detail::Snapshot<E> &s = *snapshots[from];
      const std::size_t point = s.point;
      if (--s.users == 0)
        return Start(take(from), point);
      try {
        if (!spares.empty()) {
          E engine = std::move(spares.back());
          spares.pop_back();
          engine = s.engine;
          return Start(std::move(engine), point);
        }
        return Start(E(s.engine), point);
      } catch (const std::bad_alloc &) {
        // No room for a copy: the path runs from the start instead.
      }
    }
    std::optional<E> spare;
    if (!spares.empty()) {
      spare.emplace(std::move(spares.back()));
      spares.pop_back();
    }
    std::expected<E, OutOfMemory> made = start(spare, n);
    if (!made)
      return std::unexpected(std::move(made.error()));
    return Start(std::move(*made), std::nullopt);
  };

  while (!stack.empty()) {
    if (vorn::interrupted())
      break;
    const Pending next = stack.back();
    stack.pop_back();
    if (out.runs == kRunLimit) {
      out.unexplored += next.p;
      if (next.from != kNone && --snapshots[next.from]->users == 0)
        (void)take(next.from);
      continue;
    }
    // The snapshot outlives the path's start when other paths start from it too: the path's
    // children may then share it.
    const std::uint32_t from =
        next.from != kNone && snapshots[next.from]->users > 1 ? next.from : kNone;
    auto made = engine_for(next.from);
    if (!made)
      return std::unexpected(std::move(made.error()));
    E engine = std::move(made->first);
    const std::optional<std::size_t> live_from = made->second;
    tree.outcomes(next.node, forced);
    ++out.runs;

    std::uint32_t node = next.node;
    double p = next.p;
    std::size_t point = 0;
    std::optional<double> split;
    auto measure = [&](detail::Watched<E> &w, ir::QubitId qubit) -> unsigned {
      if (live_from && point == *live_from)
        w.live = true;
      if (point < forced.size()) {
        const bool outcome = forced[point++];
        if (w.live)
          w.engine.settle(qubit, outcome);
        return outcome ? 1 : 0;
      }
      const double c = static_cast<double>(w.engine.chance(qubit));
      if (const std::optional<bool> outcome = detail::certain(c, p, out.unexplored)) {
        node = tree.extend(node, *outcome);
        forced.push_back(*outcome);
        ++point;
        w.engine.settle(qubit, *outcome);
        return *outcome ? 1 : 0;
      }
      split = c;
      return 2;
    };
    detail::Watched<E> watched{engine, false, !live_from};
    const simulator::exec::ShotRun run = simulator::exec::run_with(
        program, watched, measure, [](detail::Watched<E> &, const ir::Op &, bool) {});

    if (split) {
      const double c = *split;
      std::uint32_t children = 0;
      std::array<std::pair<std::uint32_t, double>, 2> queued{};
      if (std::isfinite(c)) {
        // Pushed 1 first, so that 0 is taken first.
        for (const bool outcome : {true, false}) {
          const double q = outcome ? c * p : (1.0 - c) * p;
          if (q < kNegligible)
            out.unexplored += q;
          else
            queued[children++] = {tree.extend(node, outcome), q};
        }
      } else {
        out.unexplored += p; // a chance that is not a number decides nothing
      }
      std::uint32_t start_at = kNone;
      if (children > 0) {
        if (const std::size_t size = footprint(engine); size <= budget && held <= budget - size) {
          std::uint32_t slot = 0;
          if (!free_slots.empty()) {
            slot = free_slots.back();
            free_slots.pop_back();
          } else {
            slot = static_cast<std::uint32_t>(snapshots.size());
            snapshots.emplace_back();
          }
          snapshots[slot].emplace(detail::Snapshot<E>{std::move(engine), point, children});
          held += size;
          start_at = slot;
        } else if (from != kNone && snapshots[from]) {
          snapshots[from]->users += children;
          start_at = from;
        }
      }
      for (std::uint32_t k = 0; k < children; ++k)
        stack.push_back({queued[k].first, queued[k].second, start_at});
      if (start_at != kNone && start_at != from)
        continue; // the engine now belongs to the snapshot
    } else if (run.stopped) {
      out.unexplored += p;
      // An interrupted run is cut short too, and the loop ends at the next path.
      out.stopped = out.stopped || !vorn::interrupted();
    } else if (watched.suspect && !finite(engine)) {
      out.unexplored += p;
    } else if (end(engine, p, run)) {
      continue; // the engine now belongs to the caller
    }
    if (spares.size() < kSpares)
      spares.push_back(std::move(engine));
  }
  return {};
}

// The program moved onto the qubits it touches (`simulator::exec::narrowed`): those that a gate,
// measurement or reset names stay, with qubits 0 and 1, and the others, |0> throughout, go.
// Exploring costs 2^n per run on the state vector, so a program routed onto a large map costs
// what its own qubits cost. Nothing when no qubit can be left out, or when the program explores
// on the tableau and the narrower one would not (the tableau grows only with the square).
std::optional<simulator::exec::Narrowed> narrowed(const ir::Program &program);

// Explores on the stabilizer tableau when the program has 21 to 5,000 qubits and every gate is
// Clifford, else on the state vector (which refuses more than 30 qubits: callers keep wider
// non-Clifford programs away).
[[nodiscard]] std::expected<Exploration, OutOfMemory>
explore(const ir::Program &program, std::size_t budget = default_budget());

// The differences between two outcome maps.
Comparison compare(const OutcomeMap &first, const OutcomeMap &second, bool states);

// The inner product <a|b>, over the amplitudes both states have.
std::complex<double> overlap(const simulator::state::State &a, const simulator::state::State &b);

// ---- exploration that reads final measurements off the final state ----
//
// `explore_with` re-runs the program for every outcome of every measurement. A measurement that
// nothing after it can see needs no run of its own: its outcomes, and the states they leave, are
// read from the state the run ends in. And a measurement one of whose outcomes is too unlikely
// to follow needs no new run either: the run goes on with the other outcome, as the run forced
// to it would.

// Clears `keep[k]` (sized to the block's ops) for each measurement of `block` whose outcome no
// later op of the block can see: no later gate or reset on its qubit, no later measurement of it
// that stays, and no later `read` of its result. With `strict`, an output record of the result
// also counts as a read, and a later measurement that stays and writes the same result keeps
// this one too, so that the outcome can be filled in after the run without changing anything
// the run produced. Blocks that do not return or stop keep everything.
void mark_final(const ir::Block &block, bool strict, std::vector<bool> &keep);

// One completed path: its final state before its final measurements (kept only when asked), the
// distinct qubits those measured, and the probability of each pattern of their values in that
// state (pattern bit k is the value of qubits[k]; the qubits are in the order that makes pattern
// order the order of the outcome keys). Without final measurements both lists are empty and the
// one pattern, 0, has weight 1.
//
// On the tableau a leaf keeps no weights: the outcomes of its final measurements (`qubits` in
// the order the run measured them) are uniform over the values of `map`'s k random draws, and a
// pattern is those draws (bit j the j-th), each of probability 2^-k of the path's.
struct Leaf {
  std::optional<FinalState> state;
  std::vector<ir::QubitId> qubits;
  std::vector<double> weights;
  std::optional<simulator::tableau::Sampler> map;
};

// One outcome: its summed probability, the number of (path, pattern) pairs that reached it, and
// the first of them in exploration order.
struct Outcome {
  double probability = 0.0;
  std::uint64_t count = 0;
  std::uint32_t leaf = 0;
  std::uint64_t pattern = 0;
};

struct Explored {
  std::vector<Leaf> leaves;
  // Ascending byte order of the keys (as in OutcomeMap), each key once.
  std::vector<std::pair<std::string, Outcome>> outcomes;
  double unexplored = 0.0; // as in Exploration, with patterns below kNegligible added
  std::uint64_t runs = 0;
  bool stopped = false; // some run was cut at the step limit
};

// Explores like `explore` (same engine choice, run limit, negligible mass and budget), but with
// `finals` the state vector defers the measurements `mark_final` marks strictly and reads their
// outcomes off each final state in one pass; a split whose one child is negligible continues the
// run with the other. With `keep` the leaves keep their final states, charged to `budget`
// together with their weights; a leaf that does not fit goes to the unexplored mass.
// On the tableau `finals` defers those of them that no kept measurement or reset follows and
// reads their outcomes off the final tableau (`Leaf::map`); the runs the re-running exploration
// would have made for their random outcomes are counted, queued and charged as it would, so the
// run limit, the negligible mass and the budget cut exactly where they cut there, and nothing
// else changes. A leaf also keeps its tableau only while it fits in `budget` beside the others
// kept; its outcomes that need it are unexplored otherwise.
[[nodiscard]] std::expected<Explored, OutOfMemory>
explore_leaves(const ir::Program &program, bool finals, bool keep,
               std::size_t budget = default_budget());

// `compare` on two explorations: the same lines for the same outcomes. The final state of an
// outcome is its leaf's state projected onto its pattern, so the overlaps of all outcomes that
// two leaves share come from one pass over their amplitudes.
Comparison compare(const Explored &first, const Explored &second, bool states);

} // namespace vorn::equiv
