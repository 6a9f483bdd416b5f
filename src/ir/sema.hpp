// Profile validation: checks a finished program against the rules of its profile and against its
// declared registers, after either front end.
#pragma once

#include <vector>

#include "ir/diag.hpp"
#include "ir/ir.hpp"

namespace vorn::sema {

// Every finding, in the fixed order of the checks (branching, reads and resets, gates,
// measurements and resets, branch targets, unreachable blocks, unmeasured results). Never stops
// early and never changes the program.
std::vector<diag::Diagnostic> validate(const ir::Program &program);

} // namespace vorn::sema
