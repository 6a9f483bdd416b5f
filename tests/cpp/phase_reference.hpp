// The phase folding as it was first written, kept as the reference of the one in src/opt: every
// parity is a sorted list of the block's variables, copied into each open term, and every term
// stays open until an op closes them all. On a long block whose parities keep growing it takes
// time and memory that grow with the square of the ops, which is why the pass no longer works
// this way; its output must be the same, op for op.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "ir/ir.hpp"
#include "opt/phase.hpp"
#include "support/num.hpp"

namespace vorn::fixture::plain_phase {

using phase::Term;

using K = ir::GateKind;
using num::kPi;

// Variable ids are 64-bit here so that fresh ones never wrap into the qubits' own, whatever
// num_qubits a malformed program declares.
using Var = std::uint64_t;
using Parity = std::vector<Var>; // sorted, distinct

struct Wire {
  Parity parity;
  bool negated = false;
};

// The angle of a phase gate (z, s, sdg, t, tdg, or rz, r1 with a constant angle), as r1 reads
// it, or nothing for any other gate.
inline std::optional<double> phase_angle(const ir::Gate &g) {
  const ir::PauliRotation &r = ir::gate_info(g.kind.tag).rotation;
  if (!r.any || r.x || !r.z)
    return std::nullopt;
  return r.by_parameter ? ir::constant_angle(g) : std::optional<double>(r.angle);
}

inline Parity symmetric_difference(const Parity &a, const Parity &b) {
  Parity out;
  out.reserve(a.size() + b.size());
  std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// Rewrites the anchor of a group whose reduced total is v into the plainest gate of that angle.
inline void rewrite_anchor(ir::Gate &g, double v) {
  const double tol = num::kTolerance;
  auto near = [&](double target) { return std::abs(v - target) <= tol; };
  std::optional<K::Tag> kind;
  if (near(kPi) || near(-kPi))
    kind = K::Z;
  else if (near(kPi / 2))
    kind = K::S;
  else if (near(-kPi / 2))
    kind = K::Sdg;
  else if (near(kPi / 4))
    kind = K::T;
  else if (near(-kPi / 4))
    kind = K::Tdg;
  if (kind) {
    g.kind = *kind;
    g.params.clear();
    return;
  }
  if (g.kind.tag != K::Rz && g.kind.tag != K::R1)
    g.kind = K::Rz;
  g.params = {ir::Operand::real(v)};
}

inline std::uint64_t fold_block(std::vector<ir::Op> &ops, std::uint32_t num_qubits) {
  // Wires exist for the qubits the block names; a qubit beyond the program's count cannot be
  // tracked, so such a block is left as it is.
  std::unordered_map<ir::QubitId, std::size_t> index;
  std::vector<Wire> wires;
  for (const auto &op : ops)
    for (ir::QubitId q : op.qubits()) {
      if (q >= num_qubits)
        return 0;
      if (index.try_emplace(q, wires.size()).second)
        wires.push_back(Wire{{Var{q}}, false});
    }

  Var next_var = num_qubits;
  std::map<Parity, std::size_t> open; // parity -> its term
  std::vector<Term> terms;
  std::vector<std::size_t> closed;
  std::vector<bool> keep(ops.size(), true);
  auto close_all = [&] {
    for (const auto &[parity, t] : open)
      closed.push_back(t);
    open.clear();
  };
  auto fresh = [&](ir::QubitId q) { wires[index.at(q)] = Wire{{next_var++}, false}; };

  for (std::size_t p = 0; p < ops.size(); ++p) {
    const ir::Op &op = ops[p];
    const ir::Gate *g = op.as_gate();
    if (g == nullptr) {
      if (const auto *m = op.as<ir::Op::Measure>()) {
        close_all();
        fresh(m->qubit);
      } else if (const auto *r = op.as<ir::Op::Reset>()) {
        close_all();
        fresh(r->qubit);
      }
      continue;
    }
    const K::Tag tag = g->kind.tag;
    const bool plain = g->controls.empty();
    const std::size_t nt = g->targets.size();
    if (plain && nt == 1) {
      Wire &w = wires[index.at(g->targets[0])];
      if (const auto theta = phase_angle(*g)) {
        const double a = w.negated ? -*theta : *theta;
        if (w.parity.empty()) {
          keep[p] = false; // a constant wire: only a global phase
        } else if (auto it = open.find(w.parity); it != open.end()) {
          terms[it->second].angle += a;
          keep[p] = false;
        } else {
          open.emplace(w.parity, terms.size());
          terms.push_back(Term{p, a, w.negated});
        }
        continue;
      }
      if (tag == K::X) {
        w.negated = !w.negated;
        continue;
      }
      if (tag == K::H) {
        w = Wire{{next_var++}, false};
        continue;
      }
    }
    if (tag == K::X && g->controls.size() == 1 && nt == 1 && g->controls[0] != g->targets[0]) {
      const Wire &c = wires[index.at(g->controls[0])];
      Wire &t = wires[index.at(g->targets[0])];
      t.parity = symmetric_difference(t.parity, c.parity);
      t.negated = t.negated != c.negated;
      continue;
    }
    if (tag == K::Swap && plain && nt == 2) {
      std::swap(wires[index.at(g->targets[0])], wires[index.at(g->targets[1])]);
      continue;
    }
    // Gates that change no wire: the identity, controlled phases, and rotations about Z whose
    // angle is not known here.
    if (tag == K::I)
      continue;
    if (!plain && (tag == K::Z || tag == K::S || tag == K::Sdg || tag == K::T || tag == K::Tdg ||
                   tag == K::Rz || tag == K::R1))
      continue;
    if (plain && (tag == K::Rz || tag == K::R1) && !ir::constant_angle(*g))
      continue;
    // Anything else that touches qubits ends every group and forgets what its qubits held. That
    // includes malformed gates (a cx whose control is its target, phases on several targets).
    if (g->controls.empty() && g->targets.empty())
      continue;
    close_all();
    for (ir::QubitId q : g->controls)
      fresh(q);
    for (ir::QubitId q : g->targets)
      fresh(q);
  }
  close_all();

  for (std::size_t t : closed) {
    const Term &term = terms[t];
    const double v = num::reduce_angle(term.negated ? -term.angle : term.angle);
    if (std::abs(v) < num::kTightTolerance) {
      keep[term.anchor] = false;
      continue;
    }
    ir::Gate &anchor = *ops[term.anchor].as_gate();
    const auto own = phase_angle(anchor);
    if (own && std::abs(num::reduce_angle(*own) - v) <= num::kTightTolerance)
      continue;
    rewrite_anchor(anchor, v);
  }

  return ir::keep_marked(ops, keep);
}

} // namespace vorn::fixture::plain_phase
