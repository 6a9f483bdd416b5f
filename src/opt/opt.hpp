// The optimiser: a fixed list of named passes run in rounds at levels 0 to 3, with statistics of
// what each pass changed. Every pass rewrites the program in place and returns its change count
// (0: unchanged); none adds, removes, reorders or renumbers blocks or moves an op between them.
// Passes tolerate programs that failed earlier checks (qubits at or above num_qubits, a qubit
// named twice by one gate, no blocks): they never index out of range and may leave such ops be.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ir/ir.hpp"

namespace vorn::opt {

struct OptStats {
  // One row per pass that changed something over all rounds: largest count first, equal counts
  // by name. The names are static texts; the driver appends rows of its own.
  std::vector<std::pair<std::string_view, std::uint64_t>> passes;
  // "after {pass}: {violation}" per verifier finding per pass run, when verify-each is on.
  std::vector<std::string> violations;
  std::uint64_t gates_before = 0;
  std::uint64_t gates_after = 0;
  std::uint64_t depth_before = 0;
  std::uint64_t depth_after = 0;
  std::uint64_t ops_before = 0;
  std::uint64_t ops_after = 0;
  std::uint64_t rounds = 0;

  bool operator==(const OptStats &) const = default;
};

// "gates {} -> {}, depth {} -> {}, ops {} -> {} ({} rounds)\n", then "  {name}: {count}\n" per
// row. The violations are not part of it.
std::string to_string(const OptStats &stats);
std::ostream &operator<<(std::ostream &os, const OptStats &stats);

// Runs the passes of `level` (0 changes nothing; above 3 counts as 3) in rounds: one round at
// level 1, at levels 2 and 3 until a round changes nothing or 16 rounds have run. With
// `verify_each`, the structural verifier runs after every pass and its findings are collected.
OptStats optimise(ir::Program &program, std::uint8_t level, bool verify_each);

// ---- the passes, in the order a round runs them ----

// "drop-identity": removes every gate for which is_identity_gate holds.
std::uint64_t drop_identity_gates(ir::Program &program);
// An identity whatever its controls: i; rx, ry, rz, r1 with a constant angle below 1e-12 in
// magnitude; swap of a qubit with itself; a unitary within 1e-12 of I entry by entry (-I is not).
bool is_identity_gate(const ir::Gate &gate);

// "drop-before-measure": removes diagonal gates (i, z, s, sdg, t, tdg, rz, r1, with any controls
// and any angle) whose qubits are all measured or reset next in the same block.
std::uint64_t drop_before_measure(ir::Program &program);

// "cancel-inverses": removes pairs of gates that undo each other exactly, moving the first past
// commuting gates; counts each removed gate.
std::uint64_t cancel_inverses(ir::Program &program);

// "merge-rotations": joins two rx, ry, rz or r1 with constant angles on the same qubits into one
// whose angle is the sum; counts merges.
std::uint64_t merge_rotations(ir::Program &program);

// "fold-constants": folds assignments whose operands are known into constants and writes known
// values into gate parameters, record and store values and terminator operands; counts folds.
std::uint64_t fold_constants(ir::Program &program);

// "peephole": h x h becomes z and h z h becomes x, on three adjacent ops; counts rewrites.
std::uint64_t peephole(ir::Program &program);

// "simplify-cfg": branches on constants become plain branches and blocks no longer reachable are
// emptied and end in unreachable; counts both.
std::uint64_t simplify_cfg(ir::Program &program);

// "fuse-single-qubit": multiplies one-qubit gates that meet on a qubit into one unitary gate;
// counts fusions.
std::uint64_t fuse_single_qubit(ir::Program &program);

// "dead-code": removes assignments whose values nothing reads (never a result read or a load);
// a chain of such assignments loses one link per run.
std::uint64_t eliminate_dead_code(ir::Program &program);

} // namespace vorn::opt
