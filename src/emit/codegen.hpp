// Text writers of a compiled program. Each takes the program read-only and returns its whole
// text, or (QIR) one refusal message and no partial text.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ir/ir.hpp"
#include "opt/zyz.hpp" // codegen::zyz_angles, owned by the synthesis code

namespace vorn::codegen {

// ---- value types ----

// The IR types only assigned values; the writers need a declared type for every value and every
// memory slot too. Inferred once per writer call; absent entries are left to the readers.
struct Types {
  // Every value some assignment defines, with the assignment's type.
  std::unordered_map<ir::ValueId, ir::Scalar> values;
  // Every slot loaded or stored somewhere: the type of its last load, else of its first store.
  std::unordered_map<ir::SlotId, ir::Scalar> slots;

  Types() = default;
  // Reads every op of `blocks`, in stored order; cannot fail. Asked to stop, it ends early with
  // what it has, for a writer that gives up.
  explicit Types(std::span<const ir::Block> blocks);
};

// ---- QIR text ----

// The program as a QIR module: opaque %Qubit and %Result, static qubit and result addresses,
// one entry function, an attribute group and four module flags. Refuses a gate that neither has
// an intrinsic nor can be decomposed into gates that have one (the first refusal ends the call).
// Asked to stop, it gives up with the refusal "interrupted", for a caller that drops it.
[[nodiscard]] std::expected<std::string, std::string> emit_qir(const ir::Program &program);

// The QIS function of a kind with `controls` controls: exactly the native gate set's 27 shapes.
std::optional<std::string_view> intrinsic(const ir::GateKind &kind, std::size_t controls);
// One unique LLVM label per block, indexed by position: an empty, reserved ("slot7", "v3",
// "v3.f") or repeated label gets ".{id}" appended. Asked to stop, it names only the blocks before.
std::vector<std::string> block_names(std::span<const ir::Block> blocks);
// `text` as an LLVM identifier, quoted unless it is a plain name.
std::string llvm_name(std::string_view text);
// `text` escaped for inside c"..." or a quoted name: control bytes, bytes from 0x7F up, the
// double quote and the backslash as a backslash and two upper-case hex digits.
std::string c_string(std::string_view text);
// A constant as an LLVM operand of type `at` (without the type): "true"/"false" at i1, a
// decimal sign-extended from the width at integers, a 16-digit hex double pattern at floating
// types (narrowed to single precision first for "float").
std::string qir_constant(const ir::Const &c, ir::Scalar at);

// ---- OpenQASM 3 ----

// The program as OpenQASM 3: nested if/else for a loop-free program without switches, else one
// while loop that dispatches on a block number. Refuses (whole result, no partial text) an
// infinite or NaN constant, a value recorded inside a loop, and the first statement that
// OpenQASM 3 cannot express.
[[nodiscard]] std::expected<std::string, std::string> emit_qasm3(const ir::Program &program);

// Ids of the blocks from which a path of one or more edges leads back to the block itself,
// ascending; reachable or not. Strongly connected components, so linear in the edges.
std::vector<ir::BlockId> looping_blocks(const ir::Program &program);

// Where the nested form of each block's conditional branch resumes: the block's immediate
// post-dominator, absent when the block has none but the program's end (arms ending in different
// returns) or is not reachable from the entry. Nothing at all when the program needs the dispatch
// form: a Switch in any block, or a cycle reachable from the entry. Near-linear: post-dominators
// as a tree over one virtual exit, never as sets.
std::optional<std::vector<std::optional<ir::BlockId>>> join_blocks(const ir::Program &program);

// "q[{}]" for each control, then for each target.
std::vector<std::string> qasm_wires(std::span<const ir::QubitId> controls,
                                    std::span<const ir::QubitId> targets);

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
// a terminal; "(no qubits)\n" for a program without qubits. Refused when `draw::oversized`.
[[nodiscard]] std::expected<std::string, std::string> emit_circuit(const ir::Program &program);

} // namespace vorn::codegen
