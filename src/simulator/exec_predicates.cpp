// The predicates behind the engine choice: which engine a program needs, and the copies that
// the stabilizer-rank and matrix-product-state roads run.
#include <cmath>
#include <unordered_set>

#include "opt/transpile.hpp"
#include "simulator/exec.hpp"
#include "simulator/simd.hpp"
#include "simulator/tableau.hpp"
#include "support/num.hpp"

namespace vorn::simulator::exec {

namespace {

bool any_superposing(const ir::Program &program) {
  for (const ir::Block &block : program.blocks)
    for (const ir::Op &op : block.ops)
      if (const ir::Gate *gate = op.as_gate(); gate && superposing(gate->kind))
        return true;
  return false;
}

bool classical_range(std::size_t n) { return n >= kClassicalMin && n <= kClassicalMax; }
bool tableau_range(std::size_t n) { return n >= kClassicalMin && n <= kTableauMax; }

// An rz whose constant angle is not a multiple of a quarter turn: one that doubles the
// stabilizer-rank sum.
bool turns_off_clifford(const ir::Gate &gate) {
  if (gate.kind.tag != ir::GateKind::Rz || gate.params.empty())
    return false;
  const std::optional<double> angle = ir::constant_angle(gate);
  if (!angle)
    return false;
  const double quarters = *angle / tableau::kHalfPi;
  return std::abs(quarters - std::round(quarters)) >= num::kTolerance;
}

} // namespace

bool rank_gate(const ir::Gate &gate) {
  if (gate.targets.size() != 1)
    return false;
  switch (gate.kind.tag) {
  case ir::GateKind::Rz:
    return gate.controls.empty() && !gate.params.empty() && gate.params[0].is_const();
  case ir::GateKind::Sx:
    return gate.controls.empty();
  case ir::GateKind::X:
    return gate.controls.size() <= 1;
  default:
    return false;
  }
}

bool local_gate(const ir::Gate &gate) {
  return gate.kind.tag == ir::GateKind::Swap
             ? gate.controls.empty() && gate.targets.size() == 2
             : gate.controls.size() <= 1 && gate.targets.size() == 1;
}

bool classical(const ir::Program &program) {
  return classical_range(program.num_qubits) && !any_superposing(program);
}

bool stabilizer(const ir::Program &program) {
  return tableau_range(program.num_qubits) && tableau::all_clifford(program);
}

bool superposing(const ir::GateKind &kind) { return ir::gate_info(kind.tag).superposing; }

bool wide(const ir::Program &program) {
  const std::size_t n = program.num_qubits;
  if (n < state::kMaxQubits + 1)
    return false;
  if (n > kClassicalMax)
    return true;
  if (!any_superposing(program))
    return false;
  if (n > kTableauMax)
    return true;
  return !tableau::all_clifford(program);
}

std::string kernel(const ir::Program &program) {
  if (classical(program))
    return "classical bits";
  if (stabilizer(program))
    return "stabilizer tableau";
  if (ranked(program))
    return "stabilizer rank";
  if (wide(program))
    return "matrix product state";
  return simd::avx2_available() ? "AVX2 + FMA (4 x f64 lanes)" : "scalar";
}

bool scalable(const ir::Program &program) {
  if (classical(program) || stabilizer(program))
    return true;
  return wide(program) && local(program).has_value();
}

std::optional<ir::Program> ranked(const ir::Program &program) {
  if (!wide(program) || needs_per_shot(program))
    return std::nullopt;
  const auto set = transpile::GateSet::parse("rz-sx-cx");
  if (!set)
    return std::nullopt;
  ir::Program copy = program;
  (void)transpile::transpile(copy, *set);
  std::size_t rotations = 0;
  for (const ir::Block &block : copy.blocks)
    for (const ir::Op &op : block.ops)
      if (const ir::Gate *gate = op.as_gate()) {
        if (!rank_gate(*gate))
          return std::nullopt;
        rotations += turns_off_clifford(*gate) ? 1 : 0;
      }
  if (rotations > kRankedRotations)
    return std::nullopt;
  return copy;
}

std::optional<ir::Program> local(const ir::Program &program) {
  ir::Program copy = program;
  (void)transpile::transpile(copy, transpile::GateSet::local(transpile::GateSet::native()));
  for (const ir::Block &block : copy.blocks)
    for (const ir::Op &op : block.ops)
      if (const ir::Gate *gate = op.as_gate(); gate && !local_gate(*gate))
        return std::nullopt;
  return copy;
}

namespace {

// Whether the program is one straight-line block whose results decide nothing classical and
// are recorded only after their last measurement; with `terminal`, also without resets and with
// every measurement after the last gate on its qubit.
bool straight_line(const ir::Program &program, bool terminal) {
  if (program.blocks.size() != 1)
    return false;
  const ir::Block &block = program.blocks[0];
  if (!block.term.successors().empty())
    return false;
  // Only looked up, never iterated.
  std::unordered_set<ir::QubitId> measured;
  std::unordered_set<ir::ResultId> recorded_results;
  for (const ir::Op &op : block.ops) {
    if (const ir::Gate *gate = op.as_gate()) {
      if (!terminal)
        continue;
      for (const ir::QubitId q : gate->controls)
        if (measured.contains(q))
          return false;
      for (const ir::QubitId q : gate->targets)
        if (measured.contains(q))
          return false;
    } else if (const auto *m = op.as<ir::Op::Measure>()) {
      if (recorded_results.contains(m->result))
        return false;
      measured.insert(m->qubit);
    } else if (op.as<ir::Op::Reset>()) {
      if (terminal)
        return false;
    } else if (const auto *assign = op.as<ir::Op::Assign>()) {
      if (std::holds_alternative<ir::Expr::ReadResult>(assign->expr.v))
        return false;
    } else if (const auto *record = op.as<ir::Op::Record>()) {
      if (record->value && !record->value->is_const())
        return false;
      if (record->result)
        recorded_results.insert(*record->result);
    }
  }
  return true;
}

} // namespace

bool needs_per_shot(const ir::Program &program) { return !straight_line(program, true); }

bool feeds_nothing(const ir::Program &program) { return straight_line(program, false); }

} // namespace vorn::simulator::exec
