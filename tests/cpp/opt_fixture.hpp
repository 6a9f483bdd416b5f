// Random gates and blocks for the optimiser's tests, and the independent unitary of a list of
// gates: each gate run on the state vector (fixture::unitary_of), never through synth::Unitary.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "ir/ir.hpp"
#include "program_builder.hpp"
#include "simulator/rng.hpp"
#include "unitary_check.hpp"

namespace vorn::fixture {

using ir::GateKind;

struct Random {
  std::uint64_t state;

  std::uint64_t below(std::uint64_t n) { return simulator::SplitMix64::next_u64(state) % n; }
  double uniform() { return simulator::SplitMix64::next_f64(state); }
  double angle() { return (uniform() * 2 - 1) * 4; }

  // A random 2x2 unitary from Euler angles and a global phase.
  simulator::matrix::Matrix2 unitary() {
    using C = std::complex<double>;
    const double alpha = angle(), beta = angle(), gamma = angle(), delta = angle();
    const C phase = std::polar(1.0, alpha);
    const double c = std::cos(gamma / 2), s = std::sin(gamma / 2);
    return {phase * std::polar(c, -(beta + delta) / 2), -phase * std::polar(s, -(beta - delta) / 2),
            phase * std::polar(s, (beta - delta) / 2), phase * std::polar(c, (beta + delta) / 2)};
  }

  // A constant angle, as a Double, an Int or a Bool.
  ir::Operand constant_angle() {
    switch (below(6)) {
    case 0:
      return build::num(static_cast<std::int64_t>(below(7)) - 3);
    case 1:
      return build::boolean(below(2) == 0);
    default:
      return build::real(angle());
    }
  }

  // A gate of any kind on distinct qubits drawn from 0 .. qubits-1, with up to `qubits` qubits in
  // all (controls plus targets) and constant parameters.
  ir::Gate gate(std::uint32_t qubits) {
    auto kind = static_cast<GateKind::Tag>(below(GateKind::kCount));
    if (kind == GateKind::Swap && qubits < 2)
      kind = GateKind::X;
    std::vector<ir::QubitId> order(qubits);
    for (std::uint32_t q = 0; q < qubits; ++q)
      order[q] = q;
    for (std::uint32_t q = qubits; q > 1; --q)
      std::swap(order[q - 1], order[below(q)]);
    const std::uint32_t targets = kind == GateKind::Swap ? 2 : 1;
    const std::uint32_t controls = static_cast<std::uint32_t>(below(qubits - targets + 1));
    std::vector<ir::QubitId> c(order.begin(), order.begin() + controls);
    std::vector<ir::QubitId> t(order.begin() + controls, order.begin() + controls + targets);
    std::vector<ir::Operand> params;
    if (kind >= GateKind::Rx && kind <= GateKind::R1)
      params.push_back(constant_angle());
    GateKind k = kind;
    if (kind == GateKind::Unitary)
      k = GateKind::unitary(unitary());
    return build::gate_of(k, std::move(c), std::move(t), std::move(params));
  }
};

// The unitary of `gates` on qubits 0 .. qubits-1, computed by the state-vector engine.
inline Matrix gates_unitary(const std::vector<ir::Gate> &gates, std::uint32_t qubits) {
  std::vector<ir::Op> ops;
  for (const auto &g : gates)
    ops.push_back(ir::Op{g});
  const auto p = build::program(ir::Profile::Unrestricted, {.qubits = qubits},
                                {build::block("entry", std::move(ops), build::ret())});
  auto u = unitary_of(p);
  if (!u)
    throw std::runtime_error(u.error());
  return std::move(*u);
}

// The unitary of a one-block program's gates; the block must hold nothing that measures.
inline Matrix block_unitary(const ir::Program &p) {
  auto u = unitary_of(p);
  if (!u)
    throw std::runtime_error(u.error());
  return std::move(*u);
}

} // namespace vorn::fixture
