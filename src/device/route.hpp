// The device's coupling map, the renaming of qubits that every relabelling shares, and the
// elision of swap gates at the end of a program.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "ir/ir.hpp"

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

// Rewrites the qubits of one op through `map` (old id to new id): a gate's controls, then its
// targets; the qubit of a measurement or reset. Everything else, results, parameters and spans
// included, stays; classical ops come back unchanged.
template <std::invocable<ir::QubitId> Map> ir::Op remap(ir::Op op, Map &&map) {
  if (ir::Gate *g = op.as_gate()) {
    for (ir::QubitId &q : g->controls)
      q = static_cast<ir::QubitId>(map(q));
    for (ir::QubitId &q : g->targets)
      q = static_cast<ir::QubitId>(map(q));
  } else if (auto *m = op.as<ir::Op::Measure>()) {
    m->qubit = static_cast<ir::QubitId>(map(m->qubit));
  } else if (auto *r = op.as<ir::Op::Reset>()) {
    r->qubit = static_cast<ir::QubitId>(map(r->qubit));
  }
  return op;
}

// The same through a table: entry i is the new id of qubit i (narrowed to a qubit id). Every
// qubit of the op must have an entry; one without is a broken invariant of the caller (a panic),
// never a read outside the table.
ir::Op remap(ir::Op op, std::span<const std::uint64_t> table);

// Whether every qubit of every op in `ops` is below `count`.
bool qubits_below(std::span<const ir::Op> ops, std::uint64_t count);

// Removes every uncontrolled two-target swap from each block that ends the program (a return or
// unreachable), rewriting the later ops of the block to the exchanged qubits. Returns the final
// layout (entry v: the qubit that ends up holding what qubit v held; the identity unless the
// program has one block) and the number of swaps removed. A block that names a qubit at or above
// the program's qubit count is left as it is.
std::pair<std::vector<std::uint64_t>, std::uint64_t> elide_swaps(ir::Program &program);

} // namespace vorn::route
