// The structural verifier: checks that a program is well formed (block structure, ranges,
// arities, definitions and their reach) and computes immediate dominators.
#pragma once

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "ir/ir.hpp"

namespace vorn::verify {

// One finding; `block` is the label of the block it concerns, absent for the whole program.
struct Violation {
  std::string message;
  std::optional<std::string> block;

  bool operator==(const Violation &) const = default;
};

// "[label] message", or the message alone when no block is named.
std::string to_string(const Violation &v);
std::ostream &operator<<(std::ostream &os, const Violation &v);

// Every violation, in the order found; empty for a well-formed program. The contents are checked
// only when the block structure is sound.
std::vector<Violation> verify(const ir::Program &program);

// The immediate dominator of every block, in block order: the entry's is itself, an unreachable
// block's is absent, and every entry is absent when `entry` names no block. Requires every
// block's id to equal its position. Iterative throughout, so any number of blocks is fine.
std::vector<std::optional<ir::BlockId>> immediate_dominators(const ir::Program &program);

// The same for a graph in compressed form, `first` holding one entry more than there are
// blocks: the successors of block b are targets[first[b]] up to targets[first[b + 1]]. A
// successor not below the number of blocks is ignored, and so is a repeated one. Near-linear in
// the edges, however many predecessors a block has. Asked to stop, it ends early with entries
// not to be used.
std::vector<std::optional<ir::BlockId>> immediate_dominators(std::span<const std::size_t> first,
                                                             std::span<const ir::BlockId> targets,
                                                             ir::BlockId entry);

} // namespace vorn::verify
