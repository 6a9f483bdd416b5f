// The one-line program summary shared by the check summary and the run report.
#include <string>

#include "driver/driver.hpp"

namespace vorn::driver {

std::string summary(const ir::Program &program) {
  // Only gate operations count: measurements, resets and classical ops are not gates.
  std::size_t gates = 0;
  for (const ir::Block &block : program.blocks)
    for (const ir::Op &op : block.ops)
      gates += op.as_gate() != nullptr;
  std::string s = std::to_string(program.num_qubits);
  s += " qubits, ";
  s += std::to_string(program.num_results);
  s += " results, ";
  s += std::to_string(gates);
  s += " gates, depth ";
  s += std::to_string(program.depth());
  s += ", profile ";
  s += ir::profile_name(program.profile);
  return s;
}

} // namespace vorn::driver
