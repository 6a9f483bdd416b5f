// Random gates and blocks for the optimiser's tests, and the independent unitary of a list of
// gates: each gate run on the state vector (fixture::unitary_of), never through synth::Unitary.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ir/ir.hpp"
#include "opt/transpile.hpp"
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

// ---- blocks written as text ----

// Ops from a short text: "h q0; cx q0, q1; rz(0.3) q2; rz(%1) q0; r1(pi/4) q1; measure q0;
// reset q1". Each leading "c" of a gate name is one control; an angle is a float, "true" or
// "false", "%N" (a value) or a multiple of pi ("pi", "-pi/2", "3pi"). Measurements take results
// 0, 1, ... in order.
inline std::vector<ir::Op> ops_of(std::string_view text) {
  std::vector<ir::Op> ops;
  ir::ResultId result = 0;
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.front() == ' ')
      s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
      s.remove_suffix(1);
    return s;
  };
  auto qubit = [&](std::string_view s) {
    s = trim(s);
    if (s.empty() || s[0] != 'q')
      throw std::invalid_argument("not a qubit: " + std::string(s));
    return static_cast<ir::QubitId>(std::stoul(std::string(s.substr(1))));
  };
  auto angle = [&](std::string_view s) -> ir::Operand {
    s = trim(s);
    if (s == "true" || s == "false")
      return build::boolean(s == "true");
    if (!s.empty() && s[0] == '%')
      return build::val(static_cast<ir::ValueId>(std::stoul(std::string(s.substr(1)))));
    const auto pi = s.find("pi");
    if (pi == s.npos)
      return build::real(std::stod(std::string(s)));
    const std::string head(s.substr(0, pi));
    double x = head.empty() ? 1.0 : head == "-" ? -1.0 : std::stod(head);
    x *= 3.141592653589793;
    if (pi + 2 < s.size() && s[pi + 2] == '/')
      x /= std::stod(std::string(s.substr(pi + 3)));
    return build::real(x);
  };
  while (!text.empty()) {
    const auto end = text.find(';');
    const std::string_view item = trim(text.substr(0, end));
    text = end == text.npos ? std::string_view{} : text.substr(end + 1);
    if (item.empty())
      continue;
    const auto space = item.find(' ');
    std::string_view head = item.substr(0, space);
    const std::string_view rest = space == item.npos ? std::string_view{} : item.substr(space + 1);
    if (head == "measure") {
      ops.push_back(build::measure(qubit(rest), result++));
      continue;
    }
    if (head == "reset") {
      ops.push_back(build::reset(qubit(rest)));
      continue;
    }
    std::vector<ir::Operand> params;
    if (const auto open = head.find('('); open != head.npos) {
      std::string_view list = head.substr(open + 1, head.find(')') - open - 1);
      head = head.substr(0, open);
      while (!list.empty()) {
        const auto comma = list.find(',');
        params.push_back(angle(list.substr(0, comma)));
        list = comma == list.npos ? std::string_view{} : list.substr(comma + 1);
      }
    }
    std::size_t controls = 0;
    while (controls < head.size() && head[controls] == 'c')
      ++controls;
    const std::string_view name = head.substr(controls);
    std::optional<GateKind> kind;
    for (int t = 0; t < GateKind::kCount; ++t)
      if (GateKind(static_cast<GateKind::Tag>(t)).name() == name)
        kind = static_cast<GateKind::Tag>(t);
    if (!kind)
      throw std::invalid_argument("not a gate: " + std::string(item));
    std::vector<ir::QubitId> qubits;
    std::string_view list = rest;
    while (!list.empty()) {
      const auto comma = list.find(',');
      qubits.push_back(qubit(list.substr(0, comma)));
      list = comma == list.npos ? std::string_view{} : list.substr(comma + 1);
    }
    if (qubits.size() < controls)
      throw std::invalid_argument("too few qubits: " + std::string(item));
    std::vector<ir::QubitId> c(qubits.begin(), qubits.begin() + controls);
    std::vector<ir::QubitId> t(qubits.begin() + controls, qubits.end());
    ops.push_back(build::gate(*kind, std::move(c), std::move(t), std::move(params)));
  }
  return ops;
}

// A one-block program over `qubits` qubits; 0 means one past the largest qubit the ops name.
inline ir::Program program_of(std::vector<ir::Op> ops, std::uint32_t qubits = 0) {
  std::uint32_t results = 0, used = 0;
  for (const auto &op : ops) {
    for (ir::QubitId q : op.qubits())
      used = std::max(used, q + 1);
    if (const auto *m = op.as<ir::Op::Measure>())
      results = std::max(results, m->result + 1);
  }
  if (qubits == 0)
    qubits = used;
  return build::program(ir::Profile::Unrestricted, {.qubits = qubits, .results = results},
                        {build::block("entry", std::move(ops), build::ret())});
}
inline ir::Program program_of(std::string_view text, std::uint32_t qubits = 0) {
  return program_of(ops_of(text), qubits);
}

// The ops of a block in the IR's text form, joined by "; ".
inline std::string text_of(const ir::Block &block) {
  std::string out;
  for (const auto &op : block.ops) {
    if (!out.empty())
      out += "; ";
    out += ir::render_op(op);
  }
  return out;
}

// A gate set by its text, or "native"; a set the text does not parse to is a broken test.
inline transpile::GateSet set_of(const std::string &text) {
  if (text == "native")
    return transpile::GateSet::native();
  auto set = transpile::GateSet::parse(text);
  if (!set)
    throw std::invalid_argument(set.error());
  return *set;
}

} // namespace vorn::fixture
