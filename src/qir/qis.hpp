// The QIR vocabulary: what a reserved quantum or runtime function name denotes. The one place
// that knows these names; the inliner and the lowering ask it before anything else.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ir/gate_tag.hpp"

namespace vorn::qis {

// What a name denotes. The values 0-15 are the gate kind numbers of the gate it names (never
// sdg, tdg or sxdg: adjoints come from the functor, nor unitary).
enum class IntrinsicKind : std::uint8_t {
  I = 0,
  X = 1,
  Y = 2,
  Z = 3,
  H = 4,
  S = 5,
  T = 7,
  Sx = 9,
  Rx = 11,
  Ry = 12,
  Rz = 13,
  R1 = 14,
  Swap = 15,
  PairRotation = 17, // detail: the axis as a gate kind number (rx 11, ry 12, rz 13)
  Measure,           // detail: 1 for the measure-and-reset name, else 0
  Reset,
  ReadResult,
  RecordOutput, // detail: the ir::OutputKind number
  QubitAllocate,
  QubitAllocateArray,
  QubitRelease,
  QubitReleaseArray,
  ArrayElement,
  ResultZero,
  ResultOne,
  ResultEqual,
  Initialize,
  Message,
  Ignored,
  ArrayCreate, // a classical array (qubit arrays come from the allocation)
  ArraySize,   // the length of an array
  StringCreate // a string made from bytes
};

// The suffix of a name: "__body" (or none), "__adj", "__ctl", "__ctladj".
enum class Functor : std::uint8_t { Body, Adj, Ctl, CtlAdj };

struct Intrinsic {
  IntrinsicKind kind = IntrinsicKind::Ignored;
  std::uint8_t detail = 0;
  // Gate kinds only: control qubits the name implies, target qubits, angle arguments (0 or 1).
  std::uint64_t controls = 0;
  std::uint64_t targets = 0;
  std::uint64_t angles = 0;
  Functor functor = Functor::Body;

  bool is_gate() const { return static_cast<std::uint8_t>(kind) < 16; }
  // The gate kind of a gate intrinsic.
  ir::GateTag gate() const { return static_cast<ir::GateTag>(kind); }
  bool operator==(const Intrinsic &) const = default;
};

// What the name denotes, or nothing for a name outside the vocabulary. Pure; exact and
// case-sensitive byte comparisons.
std::optional<Intrinsic> resolve(std::string_view name);

// The operation a reserved name names, without its namespace and functor suffix: "tuple_create"
// for "__quantum__rt__tuple_create". Empty for a name outside the reserved prefix.
std::string_view operation(std::string_view name);

} // namespace vorn::qis
