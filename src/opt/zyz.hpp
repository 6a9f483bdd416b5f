// The Z-Y-Z Euler angles of a one-qubit unitary. The synthesis code owns them; the writers see
// them through emit/codegen.hpp under the same name.
#pragma once

#include "ir/ir.hpp" // ir::Matrix2, the payload of a unitary gate

namespace vorn::codegen {

// m = e^(i a) Rz(phi) Ry(theta) Rz(lambda) for some a: in time order Rz(lambda), Ry(theta),
// Rz(phi). Meaningless, but defined, for a matrix that is not unitary.
struct ZyzAngles {
  double theta = 0.0;
  double phi = 0.0;
  double lambda = 0.0;
  bool operator==(const ZyzAngles &) const = default;
};

ZyzAngles zyz_angles(const ir::Matrix2 &m);

} // namespace vorn::codegen
