// Clifford fixtures for the tableau tests and benchmarks: random gates of every form the engine
// accepts, drawn from a SplitMix64 stream, and a rotated surface-code memory experiment.
#pragma once

#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

#include "ir/ir.hpp"
#include "program_builder.hpp"
#include "simulator/matrix.hpp"
#include "simulator/rng.hpp"

namespace vorn::fixture {
namespace clifford_draw {

using build::gate_of;
using build::real;
using ir::GateKind;
using ir::QubitId;
using simulator::SplitMix64;
inline constexpr double kPi = std::numbers::pi;

// A random Clifford gate of every accepted form: alone, with one control (x, y, z), swaps, and
// rotations by whole quarter turns given as doubles, integers or booleans.
inline ir::Gate random_gate(std::uint32_t qubits, std::uint64_t &rng) {
  auto pick = [&](std::uint64_t n) { return SplitMix64::next_u64(rng) % n; };
  static const std::vector<GateKind::Tag> kinds = {
      GateKind::I,   GateKind::X,    GateKind::Y,    GateKind::Z,  GateKind::H,  GateKind::S,
      GateKind::Sdg, GateKind::Sx,   GateKind::Sxdg, GateKind::Rx, GateKind::Ry, GateKind::Rz,
      GateKind::R1,  GateKind::Swap, GateKind::X,    GateKind::Z};
  const GateKind::Tag kind = kinds[pick(kinds.size())];
  const auto a = static_cast<QubitId>(pick(qubits));
  const auto b = qubits < 2 ? a : static_cast<QubitId>((a + 1 + pick(qubits - 1)) % qubits);
  if (kind == GateKind::Swap)
    return gate_of(kind, {}, {a, b});
  if ((kind == GateKind::X || kind == GateKind::Y || kind == GateKind::Z) && qubits > 1 &&
      pick(2) == 0)
    return gate_of(kind, {b}, {a});
  if (kind >= GateKind::Rx && kind <= GateKind::R1) {
    const auto k = static_cast<std::int64_t>(pick(13)) - 6;
    switch (pick(3)) {
    case 0:
      return gate_of(kind, {}, {a}, {real(static_cast<double>(k) * kPi / 2)});
    case 1: // a whole number of radians is a quarter turn only at 0
      return gate_of(kind, {}, {a}, {build::num(0)});
    default:
      return gate_of(kind, {}, {a}, {build::boolean(false)});
    }
  }
  return gate_of(kind, {}, {a});
}

// A gate that only its matrix makes Clifford, as resynthesis writes them: a unitary that is a
// random product of Clifford matrices times a random global phase; rx, ry, rz or r1 under one
// control at a multiple of pi; a unitary i^k P under one control; rz(4 pi k) under two controls.
inline ir::Gate matrix_gate(std::uint32_t qubits, std::uint64_t &rng) {
  using simulator::matrix::Matrix2;
  auto pick = [&](std::uint64_t n) { return SplitMix64::next_u64(rng) % n; };
  const auto a = static_cast<QubitId>(pick(qubits));
  const auto b = qubits < 2 ? a : static_cast<QubitId>((a + 1 + pick(qubits - 1)) % qubits);
  const auto c = static_cast<QubitId>(3 - (a % 3) - (b % 3)); // the third of 0, 1, 2
  const std::uint64_t form = qubits < 2 ? 0 : pick(qubits < 3 ? 3 : 4);
  const std::complex<double> i(0, 1);
  if (form == 1) {
    static const GateKind::Tag rotations[] = {GateKind::Rx, GateKind::Ry, GateKind::Rz,
                                              GateKind::R1};
    const double k = static_cast<double>(pick(7)) - 3;
    return gate_of(rotations[pick(4)], {b}, {a}, {real(k * kPi)});
  }
  if (form == 2) {
    static const Matrix2 paulis[] = {
        {1, 0, 0, 1}, {0, 1, 1, 0}, {0, {0, -1}, {0, 1}, 0}, {1, 0, 0, -1}};
    Matrix2 m = paulis[pick(4)];
    const std::complex<double> f = std::pow(i, static_cast<int>(pick(4)));
    m = {f * m.a, f * m.b, f * m.c, f * m.d};
    return gate_of(GateKind::unitary(m), {b}, {a});
  }
  if (form == 3 && a < 3 && b < 3)
    return gate_of(GateKind::Rz, {b, c}, {a}, {real(4 * kPi * (pick(2) ? 1.0 : -1.0))});
  static const GateKind::Tag parts[] = {GateKind::H,  GateKind::S,    GateKind::Sdg,
                                        GateKind::Sx, GateKind::Sxdg, GateKind::X,
                                        GateKind::Y,  GateKind::Z,    GateKind::T};
  Matrix2 m{1, 0, 0, 1};
  for (std::uint64_t k = 0, n = 1 + pick(6); k < n; ++k) {
    const GateKind::Tag part = parts[pick(9)];
    m = simulator::matrix::matrix_for(part, {}, {}).multiply(m);
    if (part == GateKind::T) // t only in pairs, which make an s with rounding in it
      m = simulator::matrix::matrix_for(part, {}, {}).multiply(m);
  }
  const std::complex<double> phase = std::polar(1.0, static_cast<double>(pick(1000)) / 100);
  m = {phase * m.a, phase * m.b, phase * m.c, phase * m.d};
  return gate_of(GateKind::unitary(m), {}, {a});
}

// The rotated surface code of distance d as a Z-memory experiment: data qubit (r, c) is
// r * d + c, every qubit starts reset, and each round measures every check onto its ancilla
// (d * d + k for check k) with cx gates, h around them for an X check, then measures and resets
// the ancilla; last, every data qubit is measured. Check k of round i writes result
// i * checks + k; data qubit j writes rounds * checks + j. Check (r, c) covers the data qubits
// of rows r, r + 1 and columns c, c + 1 that exist, for r and c from -1 to d - 1, and is an X
// check when r + c is even; the d * d - 1 checks are the inner ones, the X checks on the top and
// bottom edges and the Z checks on the left and right. `qubits` pads the register (at least
// 2 d^2 - 1).
struct SurfaceCode {
  ir::Program program;
  std::vector<std::vector<QubitId>> support; // per check, its data qubits
  std::vector<bool> x_check;                 // per check
};

inline SurfaceCode surface_code(std::uint32_t d, std::uint32_t rounds, std::uint32_t qubits) {
  SurfaceCode out;
  const int n = static_cast<int>(d);
  for (int r = -1; r < n; ++r)
    for (int c = -1; c < n; ++c) {
      const bool x = (r + c) % 2 == 0;
      const bool row_edge = r == -1 || r == n - 1, column_edge = c == -1 || c == n - 1;
      if ((row_edge && column_edge) || (row_edge && !x) || (column_edge && x))
        continue;
      std::vector<QubitId> support;
      for (const int rr : {r, r + 1})
        for (const int cc : {c, c + 1})
          if (rr >= 0 && rr < n && cc >= 0 && cc < n)
            support.push_back(static_cast<QubitId>(rr * n + cc));
      out.support.push_back(support);
      out.x_check.push_back(x);
    }
  const auto checks = static_cast<std::uint32_t>(out.support.size());
  std::vector<ir::Op> ops;
  for (QubitId q = 0; q < d * d + checks; ++q)
    ops.push_back(build::reset(q));
  for (std::uint32_t round = 0; round < rounds; ++round)
    for (std::uint32_t k = 0; k < checks; ++k) {
      const QubitId a = d * d + k;
      if (out.x_check[k])
        ops.push_back(build::gate(GateKind::H, {}, {a}));
      for (const QubitId q : out.support[k])
        ops.push_back(out.x_check[k] ? build::gate(GateKind::X, {a}, {q})
                                     : build::gate(GateKind::X, {q}, {a}));
      if (out.x_check[k])
        ops.push_back(build::gate(GateKind::H, {}, {a}));
      ops.push_back(build::measure(a, round * checks + k));
      ops.push_back(build::reset(a));
    }
  for (QubitId q = 0; q < d * d; ++q)
    ops.push_back(build::measure(q, rounds * checks + q));
  out.program =
      build::program(ir::Profile::Adaptive, {.qubits = qubits, .results = rounds * checks + d * d},
                     {build::block("entry", std::move(ops), build::ret())});
  return out;
}

} // namespace clifford_draw

using clifford_draw::matrix_gate;
using clifford_draw::random_gate;
using clifford_draw::surface_code;
using clifford_draw::SurfaceCode;

} // namespace vorn::fixture
