// Translation of a program into a gate set: gates the set holds are kept, the others are
// decomposed by fixed rules into one-qubit unitaries and CX, which the set's synthesis context
// expresses in the set's gates.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>

#include "opt/synth.hpp"
#include "opt/transpile.hpp"
#include "opt/zyz.hpp"
#include "support/num.hpp"

namespace vorn::transpile {

namespace {

using K = ir::GateKind;
using Gates = std::vector<ir::Gate>;
using ir::Matrix2;

// How many operations the scan for a Toffoli's partner may pass over.
constexpr std::uint64_t kPairBudget = 1023;

Matrix2 matrix_of(K::Tag tag, double angle = 0.0) {
  const std::array<double, 1> params{angle};
  return ir::matrix_for(tag, {}, params);
}
Matrix2 rz(double a) { return matrix_of(K::Rz, a); }
Matrix2 ry(double a) { return matrix_of(K::Ry, a); }

ir::Gate unitary(const Matrix2 &m, ir::QubitId q, diag::Span span) {
  ir::Gate g;
  g.kind = K::unitary(m);
  g.targets = {q};
  g.span = span;
  return g;
}

bool is_plain_unitary(const ir::Gate &g) {
  return g.kind.tag == K::Unitary && g.controls.empty() && g.targets.size() == 1;
}

// "c" per control, then the kind's name.
std::string gate_name(const ir::Gate &g) {
  std::string name(g.controls.size(), 'c');
  name += g.kind.name();
  return name;
}

// The controlled U with control c and target t, phase included: with U = e^(ia) A X B X C and
// A B C = I, the sequence C, CX, B, CX, A on t and diag(1, e^(ia)) on c.
Gates controlled_unitary(const Matrix2 &u, ir::QubitId c, ir::QubitId t, diag::Span span) {
  const auto [theta, phi, lambda] = codegen::zyz_angles(u);
  const Matrix2 v = rz(phi).multiply(ry(theta)).multiply(rz(lambda));
  double alpha = 0.0;
  const std::array<std::pair<std::complex<double>, std::complex<double>>, 4> entries = {
      {{u.a, v.a}, {u.b, v.b}, {u.c, v.c}, {u.d, v.d}}};
  for (const auto &[ue, ve] : entries)
    if (std::abs(ve) > num::kTolerance) {
      alpha = std::arg(ue * std::conj(ve));
      break;
    }
  const Matrix2 phase{{1, 0}, {0, 0}, {0, 0}, std::polar(1.0, alpha)};
  return {unitary(rz((lambda - phi) / 2), t, span),
          cx(c, t, span),
          unitary(ry(-theta / 2).multiply(rz(-(phi + lambda) / 2)), t, span),
          cx(c, t, span),
          unitary(rz(phi).multiply(ry(theta / 2)), t, span),
          unitary(phase, c, span)};
}

// The relative-phase Toffoli: a Toffoli up to a diagonal phase that its partner undoes.
Gates relative_toffoli(ir::QubitId c0, ir::QubitId c1, ir::QubitId t, diag::Span span) {
  const Matrix2 h = matrix_of(K::H), tg = matrix_of(K::T), tdg = matrix_of(K::Tdg);
  return {unitary(h, t, span),   unitary(tg, t, span),  cx(c1, t, span),
          unitary(tdg, t, span), cx(c0, t, span),       unitary(tg, t, span),
          cx(c1, t, span),       unitary(tdg, t, span), unitary(h, t, span)};
}

// A gate with a malformed target list is never paired: it has no exact form either way.
bool is_toffoli(const ir::Gate &g) {
  return g.kind.tag == K::X && g.controls.size() == 2 && g.targets.size() == 1 && g.params.empty();
}

// Per op of a block: the controls, in the first gate's order, of the pair it belongs to.
using Pairing = std::vector<std::optional<std::pair<ir::QubitId, ir::QubitId>>>;

Pairing pair_toffolis(const std::vector<ir::Op> &ops) {
  Pairing paired(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const ir::Gate *first = ops[i].as_gate();
    if (!first || !is_toffoli(*first) || paired[i])
      continue;
    const ir::QubitId c0 = first->controls[0], c1 = first->controls[1];
    const ir::QubitId target = first->targets[0];
    auto in_q = [&](ir::QubitId q) { return q == c0 || q == c1 || q == target; };
    std::uint64_t budget = kPairBudget;
    for (std::size_t j = i + 1; j < ops.size(); ++j) {
      const ir::Gate *g = ops[j].as_gate();
      if (!g) {
        const auto qubits = ops[j].qubits();
        if (budget == 0 || std::any_of(qubits.begin(), qubits.end(), in_q))
          break;
      } else if (is_toffoli(*g) && !paired[j] && g->targets == first->targets &&
                 ((g->controls[0] == c0 && g->controls[1] == c1) ||
                  (g->controls[0] == c1 && g->controls[1] == c0))) {
        paired[i] = paired[j] = std::pair{c0, c1};
        break;
      } else if (ir::is_diagonal(g->kind.tag)) {
        if (budget == 0)
          break;
      } else if (budget == 0 || std::any_of(g->targets.begin(), g->targets.end(), in_q)) {
        break;
      }
      --budget;
    }
  }
  return paired;
}

} // namespace

ir::Gate cx(ir::QubitId control, ir::QubitId target, diag::Span span) {
  ir::Gate g;
  g.kind = K::X;
  g.controls = {control};
  g.targets = {target};
  g.span = span;
  return g;
}

Gates toffoli(ir::QubitId a, ir::QubitId b, ir::QubitId c, diag::Span span) {
  const Matrix2 h = matrix_of(K::H), t = matrix_of(K::T), tdg = matrix_of(K::Tdg);
  return {unitary(h, c, span), cx(b, c, span),        unitary(tdg, c, span), cx(a, c, span),
          unitary(t, c, span), cx(b, c, span),        unitary(tdg, c, span), cx(a, c, span),
          unitary(t, b, span), unitary(t, c, span),   unitary(h, c, span),   cx(a, b, span),
          unitary(t, a, span), unitary(tdg, b, span), cx(a, b, span)};
}

std::optional<Gates> lower(std::span<const ir::Gate> gates, const synth::Synth &synth) {
  // Fuse: a unitary-kind gate joins the last gate on its qubit when that is one too.
  Gates fused;
  fused.reserve(gates.size());
  for (const ir::Gate &g : gates) {
    if (is_plain_unitary(g)) {
      const ir::QubitId q = g.targets[0];
      const auto last = std::find_if(fused.rbegin(), fused.rend(), [&](const ir::Gate &f) {
        return std::find(f.controls.begin(), f.controls.end(), q) != f.controls.end() ||
               std::find(f.targets.begin(), f.targets.end(), q) != f.targets.end();
      });
      if (last != fused.rend() && last->kind.tag == K::Unitary && last->controls.empty()) {
        last->kind.set_matrix(g.kind.matrix().multiply(last->kind.matrix()));
        continue;
      }
    }
    fused.push_back(g);
  }
  // Emit each in the set's gates.
  Gates out;
  for (const ir::Gate &g : fused) {
    if (g.targets.empty())
      return std::nullopt;
    std::optional<Gates> part;
    if (g.controls.empty()) {
      const auto params = synth::gate_params(g.params);
      if (!params)
        return std::nullopt;
      part = synth.one(ir::matrix_for(g.kind.tag, g.kind.matrix(), *params), g.targets[0], g.span);
    } else if (g.controls.size() == 1 && g.kind.tag == K::X) {
      part = synth.cx(g.controls[0], g.targets[0], g.span);
    }
    if (!part)
      return std::nullopt;
    out.insert(out.end(), std::make_move_iterator(part->begin()),
               std::make_move_iterator(part->end()));
  }
  return out;
}

std::optional<Gates> translate(const ir::Gate &gate, const GateSet &set,
                               const synth::Synth &synth) {
  const K::Tag tag = gate.kind.tag;
  if (tag != K::Unitary && gate.targets.size() == gate.kind.num_targets() &&
      set.contains(gate.kind, gate.controls.size()))
    return Gates{gate};

  const auto params = synth::gate_params(gate.params);
  if (!params) {
    if (!gate.controls.empty() || gate.targets.size() != 1)
      return std::nullopt;
    switch (tag) {
    case K::Rx:
      return synth.rotate(synth::Axis::X, gate.params[0], gate.targets[0], gate.span);
    case K::Ry:
      return synth.rotate(synth::Axis::Y, gate.params[0], gate.targets[0], gate.span);
    case K::Rz:
    case K::R1: // r1 and rz differ by a global phase only
      return synth.rotate(synth::Axis::Z, gate.params[0], gate.targets[0], gate.span);
    default:
      return std::nullopt;
    }
  }

  const Matrix2 u = ir::matrix_for(tag, gate.kind.matrix(), *params);
  const diag::Span span = gate.span;
  const auto &c = gate.controls;
  const auto &t = gate.targets;
  Gates seq;
  if (c.empty() && t.size() == 1) {
    seq = {unitary(u, t[0], span)};
  } else if (c.empty() && t.size() == 2 && tag == K::Swap) {
    seq = {cx(t[0], t[1], span), cx(t[1], t[0], span), cx(t[0], t[1], span)};
  } else if (c.size() == 1 && t.size() == 1) {
    if (tag == K::X)
      seq = {cx(c[0], t[0], span)};
    else if (tag == K::Z)
      seq = {unitary(matrix_of(K::H), t[0], span), cx(c[0], t[0], span),
             unitary(matrix_of(K::H), t[0], span)};
    else
      seq = controlled_unitary(u, c[0], t[0], span);
  } else if (c.size() == 1 && t.size() == 2 && tag == K::Swap) {
    seq.push_back(cx(t[1], t[0], span));
    for (ir::Gate &g : toffoli(c[0], t[0], t[1], span))
      seq.push_back(std::move(g));
    seq.push_back(cx(t[1], t[0], span));
  } else if (c.size() == 2 && t.size() == 1 && (tag == K::X || tag == K::Z)) {
    if (tag == K::Z)
      seq.push_back(unitary(matrix_of(K::H), t[0], span));
    for (ir::Gate &g : toffoli(c[0], c[1], t[0], span))
      seq.push_back(std::move(g));
    if (tag == K::Z)
      seq.push_back(unitary(matrix_of(K::H), t[0], span));
  } else {
    return std::nullopt;
  }
  return lower(seq, synth);
}

TranspileStats transpile(ir::Program &program, const GateSet &set) {
  const synth::Synth synth(set);
  TranspileStats stats;
  stats.name = set.name;
  auto name_once = [&](const ir::Gate &g) {
    std::string name = gate_name(g);
    if (std::find(stats.untranslated.begin(), stats.untranslated.end(), name) ==
        stats.untranslated.end())
      stats.untranslated.push_back(std::move(name));
  };
  const bool pair = !set.contains(K::X, 2);
  for (ir::Block &block : program.blocks) {
    std::vector<ir::Op> ops = std::move(block.ops);
    block.ops.clear();
    block.ops.reserve(ops.size());
    const Pairing paired = pair ? pair_toffolis(ops) : Pairing(ops.size());
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const ir::Gate *g = ops[i].as_gate();
      if (!g) {
        block.ops.push_back(std::move(ops[i]));
        continue;
      }
      ++stats.gates_before;
      std::optional<Gates> out;
      if (paired[i]) {
        const Gates seq =
            relative_toffoli(paired[i]->first, paired[i]->second, g->targets[0], g->span);
        out = lower(seq, synth);
      } else {
        out = translate(*g, set, synth);
      }
      if (!out) {
        name_once(*g);
        block.ops.push_back(std::move(ops[i]));
        continue;
      }
      for (ir::Gate &made : *out)
        block.ops.push_back(ir::Op{std::move(made)});
    }
  }
  for (const ir::Block &block : program.blocks)
    for (const ir::Op &op : block.ops)
      if (const ir::Gate *g = op.as_gate()) {
        ++stats.gates_after;
        if (!g->controls.empty() || g->targets.size() >= 2)
          ++stats.two_qubit;
      }
  return stats;
}

std::string to_string(const TranspileStats &stats) {
  return "gate set " + stats.name + ": " + std::to_string(stats.gates_before) + " gates became " +
         std::to_string(stats.gates_after) + " (" + std::to_string(stats.two_qubit) + " two qubit)";
}

std::ostream &operator<<(std::ostream &os, const TranspileStats &stats) {
  return os << to_string(stats);
}

} // namespace vorn::transpile
