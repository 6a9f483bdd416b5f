// The gate kinds' tags, a leaf: the gate table (ir/gates.hpp) is indexed by them.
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

} // namespace vorn::ir
