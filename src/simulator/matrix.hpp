// The engines' names for the 2x2 matrices of the one-qubit gate kinds, which the IR owns.
#pragma once

#include "ir/gates.hpp"
#include "ir/matrix.hpp"

namespace vorn::simulator::matrix {

using ir::Complex;
using ir::Matrix2;
using ir::matrix_for;

} // namespace vorn::simulator::matrix
