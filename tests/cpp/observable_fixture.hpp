// Seeded random circuits and observables, and an independent reference for expectation values:
// the full program's state vector, the Pauli product applied to a copy gate by gate, and the
// inner product of the two.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/equiv.hpp"
#include "analysis/observable.hpp"
#include "ir/ir.hpp"
#include "program_builder.hpp"
#include "simulator/exec.hpp"
#include "simulator/rng.hpp"
#include "simulator/state.hpp"

namespace vorn::fixture {

using ir::GateKind;

struct Rng {
  std::uint64_t state;
  std::uint64_t below(std::uint64_t n) { return simulator::SplitMix64::next_u64(state) % n; }
  double uniform() { return simulator::SplitMix64::next_f64(state); }
  double angle() { return (uniform() * 2 - 1) * std::numbers::pi; }
};

// What a random circuit may hold.
struct Mix {
  bool clifford_only = false;
  std::size_t rotations = SIZE_MAX; // the most non-Clifford rotations (t, tdg, rx, ry, rz)
};

// A random circuit of `gates` gates on `qubits` qubits (at least 3): one-qubit Clifford kinds,
// cx, cz, swap, and, unless Clifford only, t, tdg and rotations by random angles up to the
// mix's limit. No measurements.
inline ir::Program random_circuit(std::uint32_t qubits, std::size_t gates, std::uint64_t seed,
                                  Mix mix = {}) {
  using namespace build;
  Rng rng{seed};
  static const GateKind::Tag kCliffords[] = {GateKind::H,  GateKind::S,   GateKind::Sdg,
                                             GateKind::X,  GateKind::Y,   GateKind::Z,
                                             GateKind::Sx, GateKind::Sxdg};
  static const GateKind::Tag kOthers[] = {GateKind::T, GateKind::Tdg, GateKind::Rx, GateKind::Ry,
                                          GateKind::Rz};
  std::size_t rotations = 0;
  std::vector<ir::Op> ops;
  for (std::size_t i = 0; i < gates; ++i) {
    const auto a = static_cast<QubitId>(rng.below(qubits));
    const auto b = static_cast<QubitId>((a + 1 + rng.below(qubits - 1)) % qubits);
    const std::uint64_t choice = rng.below(10);
    if (choice < 2) {
      ops.push_back(gate(GateKind::X, {b}, {a}));
    } else if (choice == 2) {
      if (rng.below(2) == 0)
        ops.push_back(gate(GateKind::Z, {b}, {a}));
      else
        ops.push_back(gate(GateKind::Swap, {}, {a, b}));
    } else if (choice < 6 || mix.clifford_only || rotations >= mix.rotations) {
      ops.push_back(gate(kCliffords[rng.below(std::size(kCliffords))], {}, {a}));
    } else {
      const GateKind::Tag kind = kOthers[rng.below(std::size(kOthers))];
      ++rotations;
      if (kind == GateKind::T || kind == GateKind::Tdg)
        ops.push_back(gate(kind, {}, {a}));
      else
        ops.push_back(gate(kind, {}, {a}, {real(rng.angle())}));
    }
  }
  return program(ir::Profile::Unrestricted, {.qubits = qubits},
                 {block("entry", std::move(ops), ret())});
}

// A random observable of `terms` terms on `qubits` qubits, each with 1 to `weight` factors (a
// constant term now and then) and a coefficient in [-2, 2).
inline observable::Observable random_observable(std::uint64_t qubits, std::size_t terms,
                                                std::size_t weight, std::uint64_t seed) {
  Rng rng{seed};
  observable::Observable o;
  for (std::size_t t = 0; t < terms; ++t) {
    observable::Product term;
    term.coefficient = rng.uniform() * 4 - 2;
    const std::size_t n = rng.below(8) == 0 ? 0 : 1 + rng.below(weight);
    std::vector<bool> used(qubits, false);
    for (std::size_t f = 0; f < n; ++f) {
      const std::uint64_t q = rng.below(qubits);
      if (used[q])
        continue;
      used[q] = true;
      term.factors.emplace_back(q, static_cast<observable::Pauli>(rng.below(3)));
    }
    std::sort(term.factors.begin(), term.factors.end());
    for (const auto &[q, p] : term.factors)
      o.width = std::max(o.width, q + 1);
    o.terms.push_back(std::move(term));
  }
  return o;
}

inline simulator::state::State full_state(const ir::Program &program) {
  auto out = simulator::exec::execute_vector(program, {.shots = 0, .seed = 1, .keep_state = true});
  if (!out || !out->state)
    throw std::runtime_error("the reference state vector could not be made");
  return std::move(*out->state);
}

// <state| P |state> × coefficient per term, P applied to a copy by the engine's own X, Y and Z
// gates: independent of the observable code's index arithmetic.
inline double reference_value(const simulator::state::State &state,
                              const observable::Observable &o) {
  double sum = 0.0;
  for (const observable::Product &term : o.terms) {
    simulator::state::State applied = state;
    for (const auto &[q, p] : term.factors) {
      const GateKind kind = p == observable::Pauli::X   ? GateKind::X
                            : p == observable::Pauli::Y ? GateKind::Y
                                                        : GateKind::Z;
      applied.gate(build::gate_of(kind, {}, {static_cast<ir::QubitId>(q)}), {});
    }
    sum += term.coefficient * equiv::overlap(state, applied).real();
  }
  return sum;
}

// The reference expectation of `o` in the state `program` prepares (measurement-free programs).
inline double reference_expectation(const ir::Program &program, const observable::Observable &o) {
  return reference_value(full_state(program), o);
}

} // namespace vorn::fixture
