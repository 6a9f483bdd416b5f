// The gate kinds' tags, a leaf so that the gate matrices can be computed without the IR.
#pragma once

#include <cstdint>

namespace vorn::ir {

// Numbered 0-16 in this order; the number is also the kind number of a gate op. Unitary carries
// a matrix (see ir::GateKind); the other kinds carry nothing.
enum class GateTag : std::uint8_t {
  I,
  X,
  Y,
  Z,
  H,
  S,
  Sdg,
  T,
  Tdg,
  Sx,
  Sxdg,
  Rx,
  Ry,
  Rz,
  R1,
  Swap,
  Unitary
};
inline constexpr int kGateTagCount = 17;

// Kinds whose matrix is diagonal whatever the angle: they commute with measurement in Z and with
// each other.
constexpr bool is_diagonal(GateTag t) {
  switch (t) {
  case GateTag::I:
  case GateTag::Z:
  case GateTag::S:
  case GateTag::Sdg:
  case GateTag::T:
  case GateTag::Tdg:
  case GateTag::Rz:
  case GateTag::R1:
    return true;
  default:
    return false;
  }
}

} // namespace vorn::ir
