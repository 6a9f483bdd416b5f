// The device's coupling map, the elision of swap gates at the end of a program, and the router
// that places a program on a coupling map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ir/ir.hpp"

namespace vorn::calibration {
struct Calibration;
} // namespace vorn::calibration

namespace vorn::route {

// Which pairs of physical qubits one two-qubit gate may join. Edges are undirected and kept as
// created (not normalised, deduplicated or sorted): their order decides every tie-break.
struct Coupling {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
  std::uint64_t qubits = 0; // physical qubits are 0 .. qubits - 1

  // Texts that name maps larger than these are refused before anything is allocated.
  static constexpr std::uint64_t kMaxQubits = 1'000'000;
  static constexpr std::uint64_t kMaxEdges = 1'000'000;

  // "line:N", "ring:N", "full:N", "grid:RxC" or an edge list "a-b,c-d,..."; nothing when the text
  // is not a coupling map (or names one beyond the size limits). The text is taken as given.
  static std::optional<Coupling> parse(std::string_view text);
  // R x C qubits, qubit (r, c) = r * C + c; edges row by row, each qubit's right edge, then down.
  static Coupling grid(std::uint64_t rows, std::uint64_t columns);

  // Hop counts between every pair (row s: from qubit s), kUnreachable where no chain of edges
  // joins them; a qubits x qubits table. Endpoints at or above `qubits` are ignored.
  std::vector<std::vector<std::uint64_t>> distances() const;
  // A shortest chain of qubits from `from` to `to`, both included, the first found when the
  // neighbours of each qubit are scanned in edge order; nothing when `to` cannot be reached.
  std::optional<std::vector<std::uint64_t>> shortest_path(std::uint64_t from,
                                                          std::uint64_t to) const;

  bool operator==(const Coupling &) const = default;
};

inline constexpr std::uint64_t kUnreachable = UINT64_MAX;

// The neighbours of every qubit below `qubits`, in edge order (compressed rows): an edge (a, b)
// gives a's list b and, unless it is a loop, b's list a, exactly as one scan of the edges for
// each qubit would find them. Neighbours at or above `qubits` are left out, as every search
// ignores them.
struct Adjacency {
  std::vector<std::size_t> start; // row t is next[start[t] .. start[t + 1])
  std::vector<std::uint64_t> next;

  explicit Adjacency(const Coupling &c);
  std::span<const std::uint64_t> of(std::uint64_t t) const {
    return std::span(next).subspan(start[t], start[t + 1] - start[t]);
  }
};

// Where the paths that end in one block leave the qubits, as far as that differs from a layout
// reported for the whole program: (v, the qubit that holds v at the block's end), ascending in v.
// In a program of several blocks each block that ends the program has its own end.
using Departures = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
// The entries of `end` that differ from `reported` (of the same length).
Departures departures(std::span<const std::uint64_t> end, std::span<const std::uint64_t> reported);

// Removes every uncontrolled two-target swap from each block that ends the program (a return or
// unreachable), rewriting the later ops of the block to the exchanged qubits. Returns the final
// layout (entry v: the qubit that ends up holding what qubit v held; the identity unless the
// program has one block) and the number of swaps removed. A block that names a qubit at or above
// the program's qubit count is left as it is. With several blocks, `ends` (when given) gets one
// entry per block: where that block's relabelling departs from the identity, empty for a block
// that does not end the program; with one block it is left empty.
std::pair<std::vector<std::uint64_t>, std::uint64_t>
elide_swaps(ir::Program &program, std::vector<Departures> *ends = nullptr);

// ---- routing ----

// Where each virtual qubit (a qubit of the program) sits on the physical qubits. Both lists have
// the coupling map's qubit count as length and are inverse permutations; virtual qubits beyond
// the program's own count are spare slots.
struct Layout {
  std::vector<std::uint64_t> to_physical; // entry v: the physical qubit holding virtual v
  std::vector<std::uint64_t> to_virtual;  // entry p: the virtual qubit held by physical p

  Layout() = default;
  // From `to_physical`, which must be a permutation of 0 .. n - 1 (else a panic).
  explicit Layout(std::vector<std::uint64_t> to_physical);
  // The virtual qubits of physical a and b trade places.
  void exchange(std::uint64_t a, std::uint64_t b);

  bool operator==(const Layout &) const = default;
};

using PhysicalPair = std::pair<std::uint64_t, std::uint64_t>;

// One step of the router's 64-bit linear congruential generators.
inline std::uint64_t lcg_step(std::uint64_t state) {
  return state * 6364136223846793005ULL + 1442695040888963407ULL;
}

// The physical qubits of a gate on exactly two qubits (controls, then targets); else nothing.
std::optional<PhysicalPair> pair(const ir::Op &op, std::span<const std::uint64_t> to_physical);

// The state of one routing trial: the tables of the map, shared by every trial of a call, and the
// counters and generator of the trial. Swap insertion works on one segment at a time: a
// straight-line list of gates on one or two qubits, measurements and resets.
class Router {
public:
  // Maps larger than this are refused before any table is built: the tables grow as the square.
  static constexpr std::uint64_t kMaxQubits = 4096;

  // Builds the hop distances and the weights of the score: the hop distances themselves, or with
  // a calibration its per-edge infidelities over their mean, summed along the lightest chains.
  // The coupling map must outlive the router. A map above kMaxQubits is refused.
  [[nodiscard]] static std::expected<Router, std::string>
  make(const Coupling &coupling, const calibration::Calibration *calibration);

  // Hop count between two physical qubits, kUnreachable where no chain of edges joins them.
  std::uint64_t distance(std::uint64_t a, std::uint64_t b) const {
    const std::uint16_t d = hops_[a * n_ + b];
    return d == kNoHops ? kUnreachable : d;
  }
  // The weight the score uses; +infinity where unreachable.
  double weight(std::uint64_t a, std::uint64_t b) const;
  const Coupling &coupling() const { return *coupling_; }
  std::uint64_t qubits() const { return n_; }

  std::uint64_t swaps = 0; // swaps inserted so far
  std::uint64_t cost = 0;  // their CX cost: 3 each, 1 when merged with the gate just run
  double jitter = 0.0;     // amplitude of the score's random factor
  std::uint64_t rng = 0;   // state of the trial's generator

  // Exchanges the virtual qubits of physical a and b, counts the swap (cost 1 when `merged`,
  // else 3) and appends a swap gate with targets a, b and `span` to `out`.
  void merge(Layout &layout, std::uint64_t a, std::uint64_t b, bool merged, diag::Span span,
             std::vector<ir::Op> &out);

  // Routes one segment from `layout` (left as it stands after the segment): appends its ops,
  // rewritten to physical qubits, with the swaps that bring every two-qubit gate onto an edge.
  // Ops on a common qubit, and measurements into a common result, keep their order. Every op
  // must name distinct qubits below the layout's length (a panic otherwise). On failure `out`
  // holds what was appended before it.
  [[nodiscard]] std::expected<void, std::string> segment(std::span<const ir::Op> ops,
                                                         Layout &layout, std::vector<ir::Op> &out);
  // The same without keeping the routed ops (the refinement passes).
  [[nodiscard]] std::expected<void, std::string> segment(std::span<const ir::Op> ops,
                                                         Layout &layout);

private:
  Router() = default;
  struct Segment;
  [[nodiscard]] std::expected<void, std::string>
  route_segment(std::span<const ir::Op> ops, Layout &layout, std::vector<ir::Op> *out);

  static constexpr std::uint16_t kNoHops = UINT16_MAX;

  const Coupling *coupling_ = nullptr;
  std::uint64_t n_ = 0;
  Adjacency adjacency_{Coupling{}}; // without loops: the swap candidates, in edge order
  std::vector<std::uint16_t> hops_; // n x n, row-major
  std::vector<double> weights_;     // n x n, or empty when the weights are the hop counts
  bool whole_weights_ = true;       // every finite weight is a whole number
  double max_weight_ = 0.0;         // the largest finite weight
  // Per physical qubit, kept at their resting values between segments.
  std::vector<double> decay_;
  std::vector<std::uint64_t> partner_;
  std::vector<std::uint32_t> last_; // last op on each virtual qubit while a segment is read
  std::vector<std::uint32_t> front_of_, first_look_, look_head_; // scratch of one swap step
  // Each candidate swap's own part of the score (what its front and lookahead changes, its edge
  // and the merge bonus add to the part all candidates share) and its decay, per adjacency
  // slot, kept from one swap step to the next: they depend only on the pairs and records of the
  // swap's two qubits, which most swaps leave alone. An entry holds while it is newer than the
  // last change on either qubit (per qubit, `touched_at_`) and than the last change of the front
  // (`fresh_from_`); `clock_` counts the swap steps of the router's life.
  struct Change {
    double own = 0.0, decay = 1.0;
    std::uint64_t at = 0;
  };
  std::vector<Change> changes_;
  std::vector<std::uint64_t> touched_at_;
  std::uint64_t clock_ = 0, fresh_from_ = 0;
};

// The starting layouts of `trials` trials on `qubits` physical qubits: the identity, the
// reversed list, then shuffles from one fixed-seed generator.
std::vector<std::vector<std::uint64_t>> starts(std::uint64_t qubits, std::uint64_t trials);

// The number of trials for a program of `ops` ops.
std::uint64_t trial_count(std::uint64_t ops);

// One refinement pass: `gates` routed as one segment from `start`; the layout it ends in.
[[nodiscard]] std::expected<std::vector<std::uint64_t>, std::string>
layout_pass(Router &router, std::span<const ir::Op> gates, std::vector<std::uint64_t> start);

// A breadth-first spanning forest of the map: each tree starts at the lowest qubit not yet
// reached; roots are their own parents. `order` is the visiting order of all trees together.
struct Forest {
  std::vector<std::uint64_t> parent;
  std::vector<std::uint64_t> order;
};
Forest spanning_forest(const Coupling &coupling);
// `qubit`, its parent, that one's parent and so on up to the root of its tree.
std::vector<std::uint64_t> tree_path(const Forest &forest, std::uint64_t qubit);

// The result of routing.
struct RouteStats {
  // Entry v: the physical qubit holding virtual qubit v at the end of the only block, or, with
  // several blocks, where every block starts (and every branching block ends).
  std::vector<std::uint64_t> layout;
  std::uint64_t swaps = 0; // swaps inserted, restoring ones included

  bool operator==(const RouteStats &) const = default;
};

// One trial's routed program.
struct Routed {
  std::vector<std::vector<ir::Op>> blocks; // per block, its ops on physical qubits
  std::vector<std::uint64_t> layout;       // as in RouteStats
  std::vector<Departures> ends;            // as `route` reports them
  std::uint64_t swaps = 0;
  std::uint64_t cost = 0; // CX cost of the swaps
};

// The refusal of two interacting qubits that the map does not join.
inline constexpr const char *kNoPath =
    "the coupling map has no path between two interacting qubits";

// What `route` refuses that the program and the map alone decide, whatever routing would choose,
// with its message, in the order `route` checks: a program wider than the map; a gate on more
// than two qubits; a qubit outside the program, or one gate naming a qubit twice (input that a
// front end has already refused); two interacting qubits that some trial's starting layout puts
// on parts of the map that no chain of edges joins (kNoPath). Builds no table and routes nothing,
// so it takes maps of any size: the router's own limit on the map's size is not among these.
[[nodiscard]] std::optional<std::string> refusal(const ir::Program &program,
                                                 const Coupling &coupling);

// Places `program` on `coupling`: every two-qubit gate of the result acts on an edge. Tries
// several starting layouts and keeps the best trial: the lowest infidelity under `calibration`
// when one is given, else the lowest swap cost. Refuses what `refusal` refuses, and a map above
// Router::kMaxQubits (checked after the program's shape, before the map's parts). On success the
// program's ops are on physical qubits and its qubit count is the map's; on failure (a message) it
// is left unchanged. With several blocks, `ends` (when given) gets on success one entry per block:
// where a block that ends the program (and so is not restored) leaves the virtual qubits, as far as
// that departs from the reported layout; empty for the others. With one block it is left empty.
[[nodiscard]] std::expected<RouteStats, std::string>
route(ir::Program &program, const Coupling &coupling,
      const calibration::Calibration *calibration = nullptr,
      std::vector<Departures> *ends = nullptr);

// Whether a trial with (measure, swaps) replaces the best so far: a strictly lower measure, or
// an equal one with strictly fewer swaps. A NaN measure never wins, and a NaN best is replaced
// by any trial with a number.
bool better(double measure, std::uint64_t swaps, double best_measure, std::uint64_t best_swaps);

// "routing inserted {} swap(s), final layout [1, 0, 2]".
std::string to_string(const RouteStats &stats);
std::ostream &operator<<(std::ostream &os, const RouteStats &stats);

} // namespace vorn::route
