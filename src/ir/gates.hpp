// The gate table: every fact about a gate kind that does not depend on its use, in one record
// per kind, indexed by the tag. Writers, readers, the optimiser and the engines look facts up
// here; code keeps a per-kind switch only where it does something different per kind.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <optional>
#include <span>
#include <string_view>

#include "ir/gate_tag.hpp"
#include "ir/matrix.hpp"

namespace vorn::ir {

// Where a kind's 2x2 matrix comes from: the table, the kind's angle, or the gate's payload.
enum class MatrixSource : std::uint8_t { Fixed, Angle, Payload };

// When the stabilizer tableau can apply a kind without looking at its matrix.
enum class CliffordWhen : std::uint8_t { Never, Always, QuarterTurns };

// The Clifford action of an uncontrolled kind as H, S and Pauli steps (X, Y, Z), applied in
// order. A rotation by k quarter turns is `before`, k S steps, then `after`. Swap has no word:
// it exchanges its two targets.
struct CliffordAction {
  CliffordWhen when = CliffordWhen::Never;
  std::string_view before{};
  std::string_view after{};
  bool controlled = false; // also Clifford with one control, whatever the angle
};

// The Pauli rotation exp(-i angle P / 2) that a one-qubit kind is up to a global phase: P is X,
// Z, or Y when both bits are set; the angle is fixed or the kind's parameter. None for i, h, swap
// and unitary.
struct PauliRotation {
  bool any = false;
  bool x = false;
  bool z = false;
  bool by_parameter = false;
  double angle = 0;
};

// An empty name means the dialect has none for the kind.
struct GateInfo {
  GateTag tag = GateTag::I;
  std::string_view name{};             // the IR text
  std::string_view qasm2{};            // OpenQASM 2, qelib1.inc with the legacy csx
  std::string_view qasm2_controlled{}; // ... with one control
  std::string_view qasm3{};            // OpenQASM 3, stdgates.inc
  std::string_view qasm3_controlled{};
  std::string_view qir{}; // the QIR intrinsic
  std::string_view qir_controlled{};
  std::string_view stim{}; // a fixed Stim name (the rotations' depend on the angle)
  std::string_view stim_controlled{};
  std::string_view ionq{};
  std::string_view label{}; // the drawing's text label
  std::string_view latex{}; // the drawing's LaTeX label
  unsigned targets = 1;
  unsigned params = 0;
  // The kind of the inverse with the same qubits; a rotation is its own with the angle negated,
  // a Unitary its own with the conjugate transpose of its payload.
  GateTag inverse = GateTag::I;
  bool diagonal = false;    // diagonal whatever the angle
  bool superposing = false; // can take a basis state into a superposition
  CliffordAction clifford{};
  PauliRotation rotation{};
  MatrixSource source = MatrixSource::Fixed;
  Matrix2 matrix{}; // Fixed kinds only; Swap holds the identity
};

namespace gate_constants {
inline constexpr double kH = 0.7071067811865476;    // nearest double to 1/sqrt(2) and cos(pi/4)
inline constexpr double kT = 0.7071067811865475;    // sin(pi/4) in doubles, one ulp below kH
inline constexpr double kE = 6.123233995736766e-17; // cos(pi/2) in doubles
inline constexpr Matrix2 kIdentity{{1, 0}, {0, 0}, {0, 0}, {1, 0}};
} // namespace gate_constants

inline constexpr std::array<GateInfo, kGateTagCount> kGates = [] {
  using G = GateTag;
  using C = CliffordWhen;
  using namespace gate_constants;
  constexpr double kPi = std::numbers::pi;
  constexpr CliffordAction never{};
  return std::array<GateInfo, kGateTagCount>{{
      {.tag = G::I,
       .name = "i",
       .qasm2 = "id",
       .qasm3 = "id",
       .qir = "__quantum__qis__i__body",
       .stim = "I",
       .label = "I",
       .latex = "I",
       .inverse = G::I,
       .diagonal = true,
       .clifford = {C::Always, "", ""},
       .matrix = kIdentity},
      {.tag = G::X,
       .name = "x",
       .qasm2 = "x",
       .qasm2_controlled = "cx",
       .qasm3 = "x",
       .qasm3_controlled = "cx",
       .qir = "__quantum__qis__x__body",
       .qir_controlled = "__quantum__qis__cx__body",
       .stim = "X",
       .stim_controlled = "CX",
       .ionq = "x",
       .label = "X",
       .latex = "X",
       .inverse = G::X,
       .clifford = {C::Always, "X", "", true},
       .rotation = {true, true, false, false, kPi},
       .matrix = {{0, 0}, {1, 0}, {1, 0}, {0, 0}}},
      {.tag = G::Y,
       .name = "y",
       .qasm2 = "y",
       .qasm2_controlled = "cy",
       .qasm3 = "y",
       .qasm3_controlled = "cy",
       .qir = "__quantum__qis__y__body",
       .qir_controlled = "__quantum__qis__cy__body",
       .stim = "Y",
       .stim_controlled = "CY",
       .ionq = "y",
       .label = "Y",
       .latex = "Y",
       .inverse = G::Y,
       .clifford = {C::Always, "Y", "", true},
       .rotation = {true, true, true, false, kPi},
       .matrix = {{0, 0}, {0, -1}, {0, 1}, {0, 0}}},
      {.tag = G::Z,
       .name = "z",
       .qasm2 = "z",
       .qasm2_controlled = "cz",
       .qasm3 = "z",
       .qasm3_controlled = "cz",
       .qir = "__quantum__qis__z__body",
       .qir_controlled = "__quantum__qis__cz__body",
       .stim = "Z",
       .stim_controlled = "CZ",
       .ionq = "z",
       .label = "Z",
       .latex = "Z",
       .inverse = G::Z,
       .diagonal = true,
       .clifford = {C::Always, "Z", "", true},
       .rotation = {true, false, true, false, kPi},
       .matrix = {{1, 0}, {0, 0}, {0, 0}, {-1, 0}}},
      {.tag = G::H,
       .name = "h",
       .qasm2 = "h",
       .qasm2_controlled = "ch",
       .qasm3 = "h",
       .qasm3_controlled = "ch",
       .qir = "__quantum__qis__h__body",
       .qir_controlled = "__quantum__qis__ch__body",
       .stim = "H",
       .ionq = "h",
       .label = "H",
       .latex = "H",
       .inverse = G::H,
       .superposing = true,
       .clifford = {C::Always, "H", ""},
       .matrix = {{kH, 0}, {kH, 0}, {kH, 0}, {-kH, 0}}},
      {.tag = G::S,
       .name = "s",
       .qasm2 = "s",
       .qasm3 = "s",
       .qir = "__quantum__qis__s__body",
       .stim = "S",
       .ionq = "s",
       .label = "S",
       .latex = "S",
       .inverse = G::Sdg,
       .diagonal = true,
       .clifford = {C::Always, "S", ""},
       .rotation = {true, false, true, false, kPi / 2},
       .matrix = {{1, 0}, {0, 0}, {0, 0}, {kE, 1}}},
      {.tag = G::Sdg,
       .name = "sdg",
       .qasm2 = "sdg",
       .qasm3 = "sdg",
       .qir = "__quantum__qis__s__adj",
       .stim = "S_DAG",
       .ionq = "si",
       .label = "S†",
       .latex = "S^\\dagger",
       .inverse = G::S,
       .diagonal = true,
       .clifford = {C::Always, "SSS", ""},
       .rotation = {true, false, true, false, -kPi / 2},
       .matrix = {{1, 0}, {0, 0}, {0, 0}, {kE, -1}}},
      {.tag = G::T,
       .name = "t",
       .qasm2 = "t",
       .qasm3 = "t",
       .qir = "__quantum__qis__t__body",
       .ionq = "t",
       .label = "T",
       .latex = "T",
       .inverse = G::Tdg,
       .diagonal = true,
       .clifford = never,
       .rotation = {true, false, true, false, kPi / 4},
       .matrix = {{1, 0}, {0, 0}, {0, 0}, {kH, kT}}},
      {.tag = G::Tdg,
       .name = "tdg",
       .qasm2 = "tdg",
       .qasm3 = "tdg",
       .qir = "__quantum__qis__t__adj",
       .ionq = "ti",
       .label = "T†",
       .latex = "T^\\dagger",
       .inverse = G::T,
       .diagonal = true,
       .clifford = never,
       .rotation = {true, false, true, false, -kPi / 4},
       .matrix = {{1, 0}, {0, 0}, {0, 0}, {kH, -kT}}},
      {.tag = G::Sx,
       .name = "sx",
       .qasm2 = "sx",
       .qasm2_controlled = "csx",
       .qasm3 = "sx",
       .qir = "__quantum__qis__sx__body",
       .stim = "SQRT_X",
       .ionq = "v",
       .label = "SX",
       .latex = "\\sqrt{X}",
       .inverse = G::Sxdg,
       .superposing = true,
       .clifford = {C::Always, "HSH", ""},
       .rotation = {true, true, false, false, kPi / 2},
       .matrix = {{0.5, 0.5}, {0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}}},
      {.tag = G::Sxdg,
       .name = "sxdg",
       .qasm2 = "sxdg",
       .qasm3 = "sxdg",
       .qir = "__quantum__qis__sx__adj",
       .stim = "SQRT_X_DAG",
       .ionq = "vi",
       .label = "SX†",
       .latex = "\\sqrt{X}^\\dagger",
       .inverse = G::Sx,
       .superposing = true,
       .clifford = {C::Always, "HSSSH", ""},
       .rotation = {true, true, false, false, -kPi / 2},
       .matrix = {{0.5, -0.5}, {0.5, 0.5}, {0.5, 0.5}, {0.5, -0.5}}},
      {.tag = G::Rx,
       .name = "rx",
       .qasm2 = "rx",
       .qasm2_controlled = "crx",
       .qasm3 = "rx",
       .qasm3_controlled = "crx",
       .qir = "__quantum__qis__rx__body",
       .qir_controlled = "__quantum__qis__crx__body",
       .ionq = "rx",
       .label = "Rx",
       .latex = "R_x",
       .params = 1,
       .inverse = G::Rx,
       .superposing = true,
       .clifford = {C::QuarterTurns, "H", "H"},
       .rotation = {true, true, false, true},
       .source = MatrixSource::Angle},
      {.tag = G::Ry,
       .name = "ry",
       .qasm2 = "ry",
       .qasm2_controlled = "cry",
       .qasm3 = "ry",
       .qasm3_controlled = "cry",
       .qir = "__quantum__qis__ry__body",
       .qir_controlled = "__quantum__qis__cry__body",
       .ionq = "ry",
       .label = "Ry",
       .latex = "R_y",
       .params = 1,
       .inverse = G::Ry,
       .superposing = true,
       .clifford = {C::QuarterTurns, "SSSH", "HS"},
       .rotation = {true, true, true, true},
       .source = MatrixSource::Angle},
      {.tag = G::Rz,
       .name = "rz",
       .qasm2 = "rz",
       .qasm2_controlled = "crz",
       .qasm3 = "rz",
       .qasm3_controlled = "crz",
       .qir = "__quantum__qis__rz__body",
       .qir_controlled = "__quantum__qis__crz__body",
       .ionq = "rz",
       .label = "Rz",
       .latex = "R_z",
       .params = 1,
       .inverse = G::Rz,
       .diagonal = true,
       .clifford = {C::QuarterTurns, "", ""},
       .rotation = {true, false, true, true},
       .source = MatrixSource::Angle},
      {.tag = G::R1,
       .name = "r1",
       .qasm2 = "u1",
       .qasm2_controlled = "cu1",
       .qasm3 = "p",
       .qasm3_controlled = "cp",
       .qir = "__quantum__qis__r1__body",
       .qir_controlled = "__quantum__qis__cr1__body",
       .label = "P",
       .latex = "P",
       .params = 1,
       .inverse = G::R1,
       .diagonal = true,
       .clifford = {C::QuarterTurns, "", ""},
       .rotation = {true, false, true, true},
       .source = MatrixSource::Angle},
      {.tag = G::Swap,
       .name = "swap",
       .qasm2 = "swap",
       .qasm2_controlled = "cswap",
       .qasm3 = "swap",
       .qasm3_controlled = "cswap",
       .qir = "__quantum__qis__swap__body",
       .qir_controlled = "__quantum__qis__cswap__body",
       .stim = "SWAP",
       .ionq = "swap",
       .targets = 2,
       .inverse = G::Swap,
       .clifford = {C::Always, "", ""},
       .matrix = kIdentity},
      {.tag = G::Unitary,
       .name = "unitary",
       .qasm2 = "u3",
       .qasm3 = "U",
       .label = "U",
       .latex = "U",
       .inverse = G::Unitary,
       .superposing = true,
       .clifford = never,
       .source = MatrixSource::Payload},
  }};
}();

constexpr const GateInfo &gate_info(GateTag t) { return kGates[static_cast<std::size_t>(t)]; }

// The kind whose name in one dialect (`field`) is `name`, or nothing.
constexpr std::optional<GateTag> gate_named(std::string_view name,
                                            std::string_view GateInfo::*field) {
  if (name.empty())
    return std::nullopt;
  for (const GateInfo &g : kGates)
    if (g.*field == name)
      return g.tag;
  return std::nullopt;
}

// Kinds whose matrix is diagonal whatever the angle: they commute with measurement in Z and with
// each other.
constexpr bool is_diagonal(GateTag t) { return gate_info(t).diagonal; }

// The matrix of a one-qubit gate kind (controls ignored): `unitary` for Unitary, which is the
// gate's own matrix and is ignored for the other kinds. Only the first parameter is used; with
// none the angle is 0.0. Swap gives the identity.
Matrix2 matrix_for(GateTag tag, const Matrix2 &unitary, std::span<const double> params);

} // namespace vorn::ir
