// The cost analysis: every control-flow path of a program from its entry block, each with its
// gate counts, depth, peak of live qubits and, given a calibration, its duration and chance of
// success; the worst row over the paths, and the report's table text.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "device/calibration.hpp"
#include "ir/ir.hpp"

namespace vorn::cost {

// One row of the report.
struct Tally {
  std::optional<double> success; // present exactly when a calibration is given
  std::optional<double> time;    // ns; present when the calibration has any time entry
  std::uint64_t t = 0;           // t and tdg gates without controls
  std::uint64_t cx = 0;          // gates on two or more qubits
  std::uint64_t gates = 0;
  std::uint64_t depth = 0;
  std::uint64_t live = 0; // the largest number of qubits live in one layer

  // The tally of one path: its blocks in order, each counted once. Asked to stop, part of it.
  static Tally of(std::span<const ir::Block *const> blocks,
                  const calibration::Calibration *calibration);

  bool operator==(const Tally &) const = default;
};

// A path names its blocks by id and the report holds each label once: one block may lie on all
// 256 paths, and a caller that turns the paths into strings of its own makes one per label, not
// one per occurrence.
struct Path {
  Tally tally;
  std::vector<ir::BlockId> blocks;  // from the entry block on
  std::optional<ir::BlockId> again; // the block the path branches back to

  bool operator==(const Path &) const = default;
};

struct Report {
  Tally worst;
  std::vector<Path> paths;         // in the order the walk finds them; at most kMaxPaths
  bool truncated = false;          // the walk found more than kMaxPaths paths and stopped
  std::vector<std::string> labels; // the label of every block of the program, by id

  bool operator==(const Report &) const = default;
};

// The number of paths a report lists.
inline constexpr std::size_t kMaxPaths = 256;

// One entry of the walk's stack.
struct Frame {
  std::vector<ir::BlockId> successors; // adjacent duplicates removed
  std::uint64_t next = 0;              // the next successor to visit
  ir::BlockId block = 0;
};

// Walks every path from the entry block, depth first, stopping at the first path past the limit.
// The entry block and every branch target must name blocks of the program. Asked to stop
// (`vorn::interrupted`), it ends early with part of the report, which the caller drops.
Report analyse(const ir::Program &program, const calibration::Calibration *calibration = nullptr);

// The path made of the frames' blocks (entry first), looping back to `again` when given.
Path path(const ir::Program &program, std::span<const Frame> frames,
          std::optional<ir::BlockId> again, const calibration::Calibration *calibration);

// The largest number of the live intervals (first layer, last layer; both included) that share
// one layer; 0 for none.
std::uint64_t peak(std::span<const std::pair<std::uint64_t, std::uint64_t>> intervals);

// The report's table; asked to stop, part of it.
std::string to_string(const Report &report);
std::ostream &operator<<(std::ostream &os, const Report &report);

} // namespace vorn::cost
