// Straight-line steps of a program, and the OpenQASM 2 writer built on them. OpenQASM 2 (and
// Stim) have no control flow beyond one classical condition on a single gate, so the block graph
// is walked from the entry and the one branch shape they can express, a measured bit deciding
// whether a short block of gates runs, becomes conditional steps.
#pragma once

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "ir/ir.hpp"

namespace vorn::qasm2 {

// One step of the flattened program. It points into the program and lives no longer than it.
struct Step {
  // An op of a walked block, in block order; any kind of op.
  struct Op {
    const ir::Op *op = nullptr;
  };
  // A gate that runs only when the measured bit `result` reads back as `value`.
  struct Conditional {
    bool value = false;
    ir::ResultId result = 0;
    const ir::Op *op = nullptr; // always a gate
  };
  std::variant<Op, Conditional> v;
};

struct Steps {
  std::vector<Step> steps;
  // True when the walk ended at a return or an unreachable terminator; false when it met what
  // it cannot flatten (a switch, another branch shape, a block reached twice) and stopped there.
  bool complete = false;
};

// The program from its entry block as straight-line steps; the steps gathered before an early
// stop are kept. Each block is walked at most once, so the work is bounded by the program's size.
Steps steps(const ir::Program &program);

// The program as OpenQASM 2 text, or the first refusal met in step order.
[[nodiscard]] std::expected<std::string, std::string> emit(const ir::Program &program);

// One gate statement without its line feed ("crz(0.25) q[0], q[1];"), or a refusal.
[[nodiscard]] std::expected<std::string, std::string> gate_line(const ir::Gate &gate);

} // namespace vorn::qasm2
