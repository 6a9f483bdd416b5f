#include "ir/gates.hpp"

#include <cmath>

namespace vorn::ir {

namespace {

constexpr bool indexed_by_tag() {
  for (std::size_t i = 0; i < kGates.size(); ++i)
    if (static_cast<std::size_t>(kGates[i].tag) != i)
      return false;
  return true;
}
static_assert(indexed_by_tag(), "the gate table is out of the tags' order");

constexpr bool inverses_pair_up() {
  for (const GateInfo &g : kGates)
    if (gate_info(g.inverse).inverse != g.tag || gate_info(g.inverse).params != g.params)
      return false;
  return true;
}
static_assert(inverses_pair_up(), "a kind's inverse must have it as inverse");

} // namespace

Matrix2 matrix_for(GateTag tag, const Matrix2 &unitary, std::span<const double> params) {
  const GateInfo &info = gate_info(tag);
  if (info.source == MatrixSource::Fixed)
    return info.matrix;
  if (info.source == MatrixSource::Payload)
    return unitary;
  const double theta = params.empty() ? 0.0 : params.front();
  // The rotations: each its own formula.
  switch (tag) {
  case GateTag::Rx: {
    double c = std::cos(theta / 2), s = std::sin(theta / 2);
    return {{c, 0}, {0, -s}, {0, -s}, {c, 0}};
  }
  case GateTag::Ry: {
    double c = std::cos(theta / 2), s = std::sin(theta / 2);
    return {{c, 0}, {-s, 0}, {s, 0}, {c, 0}};
  }
  case GateTag::Rz: {
    double c = std::cos(theta / 2), s = std::sin(theta / 2);
    return {{c, -s}, {0, 0}, {0, 0}, {c, s}};
  }
  default:
    return {{1, 0}, {0, 0}, {0, 0}, {std::cos(theta), std::sin(theta)}};
  }
}

} // namespace vorn::ir
