// Text writers of a compiled program. Each takes the program read-only and returns its whole
// text; the writers here cannot fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ir/ir.hpp"
#include "opt/zyz.hpp" // codegen::zyz_angles, owned by the synthesis code

namespace vorn::codegen {

// ---- JSON summary ----

// The program's name, profile, register sizes, depth and gate count, then per block its label,
// its quantum ops and its terminator, in a fixed layout.
std::string emit_json(const ir::Program &program);
// The line of one op in the summary (eight blanks of indent, no line feed), or nothing for the
// ops the summary leaves out (assignments, messages, stores).
std::optional<std::string> json_op(const ir::Op &op);
// `text` as a JSON string literal, quotes included.
std::string json_string(std::string_view text);

// ---- text circuit diagram ----

// One row per qubit and one column per gate, measurement or reset of every block in order, for
// a terminal; "(no qubits)\n" for a program without qubits.
std::string emit_circuit(const ir::Program &program);

} // namespace vorn::codegen
