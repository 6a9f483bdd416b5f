// What the OpenQASM tests compare: the IR text of a translation, or its one rendered error.
#pragma once

#include <string>

#include "qasm/qasm.hpp"

namespace vorn::qasm::testing_support {

inline std::string ir_of(const std::string &src) {
  auto [program, diags] = lower(src);
  if (!diags.empty())
    return diags[0].render(diag::SourceFile("t.qasm", src));
  return ir::render_program(program);
}

} // namespace vorn::qasm::testing_support
