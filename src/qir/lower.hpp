// The QIR lowering: the state of one lowering, what each local name stands for, and the
// lowering of single instructions and of QIS and runtime calls into the circuit IR.
//
// Qubits and results are static: every qubit and result argument resolves at compile time to a
// fixed id below kMaxIds. A local name never holds a run-time value of its own; it is bound to
// an IR operand or to a compile-time object (a qubit, an array, a result, a memory cell ...).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "ir/diag.hpp"
#include "ir/ir.hpp"
#include "qir/ast.hpp"
#include "qir/constant.hpp"
#include "qir/inline.hpp"
#include "qir/qis.hpp"

namespace vorn::lower {

// Qubit and result ids are below this bound.
inline constexpr std::uint32_t kMaxIds = 65536;
// Calls of defined functions nest at most this deep.
inline constexpr std::uint64_t kMaxDepth = 10000;
// Execution: function entries and branches taken over one lowering.
inline constexpr std::uint64_t kMaxSteps = 200000;
// Execution: ops held before a block runs. Structural: ops that expansions of one-block callees
// may add, and instructions that they may lower.
inline constexpr std::uint64_t kMaxOps = 2000000;
// Execution: instructions run, and diagnostics raised, before the execution gives up. Steps and
// ops alone leave a long block without ops, run in a loop, unbounded.
inline constexpr std::uint64_t kMaxExecuted = 20000000;
inline constexpr std::uint64_t kMaxExecutionDiagnostics = 100000;
// Qubit operands (controls and targets) that a lowering may append: a control array of 65,536
// qubits is expanded at every use, so a count of ops alone does not bound the memory.
inline constexpr std::uint64_t kMaxQubitOperands = 16777216;

// What a local name stands for. The variant order is the binding's number.
struct Binding {
  struct Operand { // every assignment, constants
    ir::Operand operand;
    // A string made from constant bytes reads as an address; messages and labels read its text.
    std::optional<std::string> text = std::nullopt;
    // An integer wider than 64 bits held as its low 64 bits in `operand`: its whole value, when
    // every bit of it is known at compile time.
    std::optional<ast::Int128> wide = std::nullopt;
    bool operator==(const Operand &) const = default;
  };
  // A qubit or a result used as data is its address. That is the id when the program writes the
  // address as a constant; one that the runtime hands out (an allocation, a measurement that
  // returns its result, a parameter of the entry point) has an address only known when the
  // program runs.
  struct Qubit {
    ir::QubitId id;
    bool dynamic = false;
    bool operator==(const Qubit &) const = default;
  };
  struct QubitArray { // ids first .. first + len - 1
    std::uint64_t len;
    ir::QubitId first;
    bool operator==(const QubitArray &) const = default;
  };
  struct Result {
    ir::ResultId id;
    bool dynamic = false;
    bool operator==(const Result &) const = default;
  };
  struct Outcome { // the constant results zero (false) and one (true)
    bool one;
    bool operator==(const Outcome &) const = default;
  };
  struct Bytes { // a load from a global byte string
    std::vector<std::uint8_t> bytes;
    bool operator==(const Bytes &) const = default;
  };
  struct Slot { // an alloca on the structural path
    ir::SlotId slot;
    bool operator==(const Slot &) const = default;
  };
  struct Cell { // an alloca on the execution path: index into Lowerer::cells
    std::uint64_t index;
    bool operator==(const Cell &) const = default;
  };
  struct GlobalElement { // an element of a global's aggregate initializer (execution path)
    std::string global;
    std::uint64_t index;
    bool operator==(const GlobalElement &) const = default;
  };
  struct Address { // inttoptr of a constant to another pointer type: a qubit or a result
    std::uint32_t id;
    bool operator==(const Address &) const = default;
  };

  // An array of classical values, and a pointer into one. Their memory is not modelled: what is
  // read back from it, and their length, are unknown values.
  struct ClassicalArray {
    bool operator==(const ClassicalArray &) const = default;
  };
  struct ClassicalElement {
    bool operator==(const ClassicalElement &) const = default;
  };

  // A value the lowering cannot know, with where it comes from: the result of a call that was
  // dropped, a field of an aggregate, an element or the length of a classical array, or a
  // parameter of the entry point. A use reports the origin rather than a missing name.
  struct Unknown {
    std::string origin; // completes "`%x` comes from ..."
    diag::Span at;      // the instruction that made it
    std::string label;  // what is wrong there
    // A value computed from one whose origin was reported at that computation: its uses are
    // silent, so that one cause gives one error.
    bool silent = false;
    bool operator==(const Unknown &) const = default;
  };

  // A choice made at run time (a select on a measured bit, a phi after a branch on one) between
  // qubits or results whose addresses the program writes as constants. Its address is a value,
  // the chosen constant; which qubit or result it is, is only known when the program runs.
  struct Choice {
    ir::Operand address;
    diag::Span at; // the select or the phi
    bool operator==(const Choice &) const = default;
  };

  std::variant<Operand, Qubit, QubitArray, Result, Outcome, Bytes, Slot, Cell, GlobalElement,
               Address, ClassicalArray, ClassicalElement, Unknown, Choice>
      v;

  template <class T> const T *get_if() const { return std::get_if<T>(&v); }
  bool operator==(const Binding &) const = default;
};

using Bindings = std::unordered_map<std::string, Binding>;

struct Lowered {
  ir::Program program;
  // The inliner's, then those of the path that produced the program, in the order raised.
  std::vector<diag::Diagnostic> diagnostics;
};

// Lowers the entry function of a parsed QIR module: inlining first, then a run at compile time
// into one block "entry"; when that gives up, block by block with the control flow kept. Never
// fails: every problem is a diagnostic, and a program always comes back. Reads the module only.
Lowered lower(const ast::Module &module);

// The entry function with what its attributes declare.
struct Entry {
  const ast::Function *function;
  ir::Profile profile;
  std::uint32_t qubits;
  std::uint32_t results;
};

// The number under the first attribute with the first key, else under the first with the next
// key, and so on; 0 when none holds an unsigned 32-bit decimal ("+" allowed).
std::uint32_t attribute_count(const std::vector<const ast::Attribute *> &attributes,
                              std::initializer_list<std::string_view> keys);

// The IR scalar of a syntax-tree type: i1; other integers clamped to widths 2..64; float;
// the other floating types as double; anything else (pointers, aggregates ...) as i64.
ir::Scalar scalar_of(const ast::Ty &ty);

// A switch's case value as the IR holds a value of the switch's type: i8 255 is -1, i1 1 is 1.
std::int64_t switch_case(const ast::Value::Int &value, const ast::Ty &ty);

// The state of one path of one lowering: the execution path (the entry function run at compile
// time, `executing`) or the structural path (block by block). Counters start at 0 or at the
// declared counts; every handed-out or referenced id raises the matching count.
class Lowerer {
public:
  Lowerer(const ast::Module &module, bool executing) : module(module), executing(executing) {}

  std::vector<diag::Diagnostic> diagnostics;
  std::vector<ir::Op> ops; // the IR block under construction
  // Compile-time memory of the execution path: one cell per alloca, a constant or empty.
  std::vector<std::optional<ir::Const>> cells;
  // Beside each cell, the compile-time object last stored into it, if that store is its latest:
  // a qubit, a result, an address, an array of qubits, or the unknown value that a classical
  // array kept in memory is. Kept outside `bindings` so that it survives the swap of scopes
  // around a call.
  std::vector<std::optional<Binding>> cell_objects;
  std::optional<std::string> came_from; // execution: the block run just before this one
  const ast::Module &module;            // the inliner's output; read only
  Bindings bindings;                    // local names of the function being lowered or executed
  ast::LabelTable block_ids;            // structural: entry block labels, viewing the module's
  // Structural: phi operands naming a value not yet assigned, with the id reserved for it.
  std::unordered_map<std::string, std::pair<ir::ValueId, diag::Span>> pending_phis;
  std::uint64_t depth = 0;    // calls of defined functions being expanded
  std::uint64_t steps = 0;    // execution: function entries and branches taken
  std::uint64_t executed = 0; // execution: instructions run
  std::uint32_t next_value = 0;
  std::uint32_t next_qubit = 0;
  std::uint32_t next_result = 0;
  std::uint32_t num_qubits = 0;
  std::uint32_t num_results = 0;
  std::uint32_t next_slot = 0;
  bool too_wide = false; // an id of kMaxIds or more was to be handed out
  const bool executing;
  bool abandoned = false;           // the execution path gave up
  std::uint64_t qubit_operands = 0; // controls and targets appended so far
  // Structural: ops appended and instructions lowered inside expansions (depth > 0), and
  // whether they have passed kMaxOps, which unwinds the expansion up to the entry function.
  std::uint64_t expanded_ops = 0;
  std::uint64_t expanded_instructions = 0;
  bool expansion_overflow = false;
  // Structural: the slots that an array was stored into, with the unknown value that a load
  // from them gives.
  std::unordered_map<ir::SlotId, Binding::Unknown> slot_objects;
  // Every diagnostic reported so far, by its message, labels and notes: the same cause at the
  // same place (a loop body run a thousand times, a function called from two places) is
  // reported once. `errors_raised` counts the errors raised, reported or not.
  std::unordered_set<std::string> reported;
  std::uint64_t errors_raised = 0;
  // The names that the inliner made, with the names the source gives them; none when unset.
  const inliner::SourceNames *source_names = nullptr;
  // The unknown value that an operand of the instruction being lowered came from, if any.
  std::optional<Binding::Unknown> unknown_use;
  // Whether the instruction being lowered computes a value that may stand for an unknown one:
  // an address only known at run time used among its operands is then reported where that
  // value is used, if anywhere, instead of here.
  bool defer_addresses = false;
  // The unknown values reported so far, by origin: one cause, one error, however many uses.
  std::unordered_set<std::string> reported_unknowns;
  // The addresses of choices that nothing has read as a number yet: a choice that is only ever
  // refused as a qubit or a result, or never used, leaves no op (`drop_unread_choices`).
  std::unordered_set<ir::ValueId> unread_choices;
  ir::Operand read_choice(const Binding::Choice &choice) {
    if (const auto v = choice.address.as_value())
      unread_choices.erase(*v);
    return choice.address;
  }
  // Removes the assignments of the addresses in `unread_choices` from `ops`.
  void drop_unread_choices(std::vector<ir::Op> &ops) const;
  // The results whose measurement was refused: what reads them follows from that refusal.
  std::unordered_set<ir::ResultId> refused_results;
  // Functions whose calls were refused (recursion that cannot end, expansion past the work
  // bound): their later calls are dropped without another error.
  std::unordered_set<const ast::Function *> refused_functions;
  // The calls of defined functions being expanded, outermost first, with their spans.
  std::vector<std::pair<const ast::Function *, diag::Span>> calls;
  // The branch on a measurement at which the execution path stopped, with the functions being
  // run there, outermost first; handed to the structural path, whose refusals of recursive
  // functions say why the program is lowered block by block.
  struct MeasuredBranch {
    diag::Span at;
    std::vector<const ast::Function *> within;
  };
  std::optional<MeasuredBranch> measured_branch;
  // The first call at which the execution path reached the call-depth limit, with the functions
  // being run there; handed to the structural path like `measured_branch`, whose refusals of
  // those functions name the limit.
  std::optional<MeasuredBranch> depth_reached;
  // Structural path: whether each block of the entry function can be reached from its first
  // block when branches on constants take only their constant way.
  std::vector<bool> reachable;

  // ---- the entry function ----
  // The entry point of `module` with its profile and declared counts; nothing without one.
  std::optional<Entry> entry() const;
  // The structural path: the entry function block by block into a program, counts unsettled.
  ir::Program run(const Entry &entry);
  // The IR terminator of a block on the structural path; errors lie on the block's span.
  ir::Term terminator(const ast::BasicBlock &block);
  // Hands out `count` qubits from `first` to the allocation at `span` that binds `name`: refused
  // when one of them is a qubit the program already used by its constant address; reset first
  // when the allocation runs on every pass of a loop lowered block by block.
  void hand_out_qubits(ir::QubitId first, std::uint64_t count,
                       const std::optional<std::string> &name, diag::Span span);
  // Notes a qubit used by its constant address at `span`, which an allocation may not share;
  // true, after reporting, when an earlier allocation may share it.
  bool note_static_qubit(ir::QubitId q, diag::Span span);
  // Reports every phi of the module as written that names a block which does not branch to its
  // block, or lacks the value of one that does: an LLVM parser refuses such a module. The
  // structural path's report of an unknown block is the same diagnostic, reported once.
  void report_phi_edges(const ast::Module &written);

  // ---- functions ----
  // Runs the function at compile time from its first block; the binding of the returned value,
  // or nothing (no value, unreachable, or the execution gave up and set `abandoned`).
  std::optional<Binding> execute_function(const ast::Function &function);
  // The first function of the module with that name; nothing for a name it does not define.
  const ast::Function *function_named(std::string_view name);
  // Whether the caller asked the lowering to stop; looked at every so many instructions, and
  // once asked, always true (`stopped`). Both paths then end at once, part done, for a caller
  // that drops what they return.
  bool stop_asked();
  bool stopped = false;
  // The label that a branch on a constant takes; nothing for any other terminator.
  const std::string *constant_target(const ast::Terminator &term) const;

  // ---- instructions ----
  // Lowers one non-terminator instruction: appends ops, binds its result name, or reports.
  void lower_instruction(const ast::Instruction &inst);
  void lower_call(const std::optional<std::string> &name, const ast::Call &call, diag::Span span);
  // A call of a function that the module defines (the name is no QIS name). The execution path
  // runs the callee; the structural path expands a one-block callee in place.
  void inline_call(const std::optional<std::string> &name, const ast::Call &call,
                   const ast::Function &callee, diag::Span span);
  // The bindings a callee starts with: each named parameter bound to its argument's binding.
  Bindings scope(const std::vector<ast::Param> &params, const std::vector<ast::Argument> &args);

  // ---- values ----
  // The IR operand of a value; an error for an unbound name. A numeric constant expression is
  // folded; one that cannot be is an error (the execution path gives up instead).
  std::optional<ir::Operand> operand(const ast::Value &value, diag::Span span);
  // How an operand is used: as a number, or as a qubit or a result.
  enum class Role { Value, Qubit, Result };
  // When the value is a name bound to an Unknown, or to a Choice used as a qubit or a result,
  // reports its origin, with `use` as a second label (unless the unknown is silent or its origin
  // was reported before), notes it in `unknown_use`, and returns true.
  bool report_unknown(const ast::Value &value, diag::Span use, Role role = Role::Value);
  // The address of what a binding stands for, used as data: the id of a qubit, a result or an
  // address that the program writes as a constant; nothing when it is only known at run time
  // (or the binding is a value, or unknown).
  static std::optional<std::uint32_t> address_of(const Binding &binding);
  // The name `name`, bound to an object whose address is only known at run time, used as data
  // at `span`: reported there, or deferred to the value being computed (`defer_addresses`).
  void unknown_address(const std::string &name, diag::Span span);
  // A constant known now; never reports.
  std::optional<ir::Const> const_of(const ast::Value &value) const;
  // `operand`, with a constant converted to the scalar.
  std::optional<ir::Operand> typed(const ast::Value &value, ir::Scalar scalar, diag::Span span);
  std::optional<ir::QubitId> static_qubit(const ast::Value &value) const;
  std::optional<ir::ResultId> static_result(const ast::Value &value) const;
  // Appends a read of the result into a fresh value and returns it.
  ir::Operand read_result(ir::ResultId result, diag::Span span);
  // Execution path: folds to a constant when it can. Otherwise appends an Assign (to the id a
  // pending phi reserved for the name, if any) and binds the name to its value.
  void assign(const std::optional<std::string> &name, ir::Scalar scalar, ir::Expr expr,
              diag::Span span);
  void bind(const std::optional<std::string> &name, Binding binding);
  void propagate_binding(const std::optional<std::string> &name, const ast::Value &value);
  std::optional<Binding> binding_for(const ast::Value &value);
  // `binding_for` of a value passed on as type `ty` (an argument, a returned value, a phi's or a
  // stored value): a constant passed as a %Result* is that result, and one passed as an untyped
  // pointer an address, rather than the qubit of the same number.
  std::optional<Binding> typed_binding(const ast::Value &value, const ast::Ty &ty);
  // The qubit that a value stands for: a name bound to a qubit, an address or an array (its
  // first qubit), or a constant qubit.
  std::optional<Binding::Qubit> qubit_of(const ast::Value &value) const;
  // Binds each named %Qubit* and %Result* parameter of the entry function to a fresh id, and
  // every other named one to an unknown value.
  void bind_params(const std::vector<ast::Param> &params);

  static std::optional<std::vector<std::uint8_t>>
  global_bytes(const std::vector<ast::GlobalVar> &globals, std::string_view name);
  static std::optional<ast::Value> global_element(const std::vector<ast::GlobalVar> &globals,
                                                  std::string_view name, std::uint64_t index);
  // The text of an output label or message.
  std::optional<std::string> resolve_label(const ast::Value &value) const;

  // ---- constants ----
  // The module's constant expressions and type layouts, made on first use.
  const constants::Evaluator &evaluator() const;
  // The id of a qubit or a result written as a constant: null, or an inttoptr or getelementptr
  // expression whose address is below kMaxIds. An inttoptr to a typed pointer to a named type
  // must name `kind`.
  std::optional<std::uint32_t> static_id(const ast::Value &value, std::string_view kind) const;
  // Every bit of an integer of `width` bits (at most 128), when all are known: a literal, a
  // constant expression, a name bound to a constant (of 64 bits or fewer) or to a whole wide
  // value.
  std::optional<ast::Int128> wide_value(const ast::Value &value, std::uint32_t width) const;
  // What a constant (not a name) of an integer type wider than 64 bits stands for, every bit of
  // it kept; nothing for other values and types.
  std::optional<Binding> wide_constant(const ast::Value &value, const ast::Ty &ty) const;
  // Whether the program may write into the global (a store through an address that comes from
  // it, or its address passed to a function that may), unless it is a constant: its
  // initializer is then not what the program reads.
  bool global_written(std::string_view name) const;

  // A local name as messages show it: `%x`, or for a copy that the inliner made, the name in
  // the source with the function it stands in, `%x` in `@f`. `label_name` is the same without
  // the sigil.
  std::string local_name(const std::string &name) const;
  std::string label_name(const std::string &label) const;

  // A QIR0200 error, or a warning without code, with one primary label.
  void error(std::string message, diag::Span span, std::string label);
  void warn(std::string message, diag::Span span, std::string label);
  // Appends a diagnostic, unless the same one was already reported.
  void report(diag::Diagnostic diagnostic);

  // ---- QIS and runtime calls ----
  void lower_intrinsic(const std::optional<std::string> &name, const ast::Call &call,
                       const qis::Intrinsic &intrinsic, qis::Functor functor, diag::Span span);
  std::optional<ir::QubitId> qubit_arg(const ast::Call &call, std::size_t index, diag::Span span);
  std::optional<std::vector<ir::QubitId>> qubit_args(const ast::Call &call, std::size_t first,
                                                     std::size_t end, diag::Span span);
  std::optional<ir::ResultId> result_arg(const std::vector<ast::Argument> &args, std::size_t index,
                                         diag::Span span);
  std::optional<ir::Operand> angle_arg(const std::vector<ast::Argument> &args, std::size_t index,
                                       bool negate, diag::Span span);
  // The qubit array that a control argument names, if it names one.
  const Binding::QubitArray *control_array_of(const ast::Value &value) const;
  void lower_result_equal(const std::optional<std::string> &name,
                          const std::vector<ast::Argument> &args, diag::Span span);
  // What a comparison of a result reads: a result (a constant one or a name bound to one), or
  // the result one or zero; nothing for anything else.
  std::optional<Binding> result_side(const ast::Value &value) const;
  // The measurements that two result sides compare, equal (`eq`) or not: a read of each result,
  // or a constant for two outcomes; nothing when a side is a result whose measurement was
  // refused.
  std::optional<ir::Expr> result_comparison(const Binding &x, const Binding &y,
                                            ast::IntPredicate pred, diag::Span span);
  // `report_unknown` for argument `index`, if there is one: an argument that comes from an
  // unknown value is reported as such rather than as the wrong kind of operand.
  bool unknown_arg(const std::vector<ast::Argument> &args, std::size_t index,
                   Role role = Role::Value);
  // The length of an array: a qubit array's is known; any other array's is an unknown value. A
  // name that was never bound leaves the result unbound.
  void lower_array_size(const std::optional<std::string> &name,
                        const std::vector<ast::Argument> &args, diag::Span span);
  // A runtime function with no effect on the circuit: its result stands for its first argument
  // (copies, reference counts), without the text of a string.
  void lower_ignored(const std::optional<std::string> &name, const ast::Call &call,
                     diag::Span span);

  // ---- bookkeeping ----
  ir::ValueId fresh_value() { return next_value++; }
  // A new op at the end of `ops`, to be filled in place; counted while expanding.
  ir::Op &new_op() {
    if (depth > 0)
      ++expanded_ops;
    return ops.emplace_back();
  }
  // Takes `count` qubit operands from the budget. Past it, the execution path gives up and the
  // structural path reports at `span`; nothing is taken then and the op must not be appended.
  bool take_qubit_operands(std::uint64_t count, diag::Span span);
  void append_assign(ir::ValueId dst, ir::Scalar ty, ir::Expr expr, diag::Span span);
  void give_up() { abandoned = true; }
  void use_qubit(std::uint64_t id);  // raises num_qubits to id + 1
  void use_result(std::uint64_t id); // raises num_results to id + 1

private:
  // Each executed function's labels with the index of their block (a later block wins), built
  // once per function.
  using LabelMap = ast::LabelTable;
  std::unordered_map<const ast::Function *, LabelMap> label_maps;
  // The module's functions by name (the first of a name), built on the first call.
  std::optional<std::unordered_map<std::string_view, const ast::Function *>> functions_by_name;
  // The module's recursive functions, and those that cannot end their recursion, found on the
  // first call of a defined function.
  std::optional<inliner::Recursion> recursion_;
  const inliner::Recursion &recursion();
  // Execution path: the position in `calls` of the call being unwound to, after expansions ran
  // over the work bound inside a recursion; kNoOverrun otherwise.
  static constexpr std::size_t kNoOverrun = SIZE_MAX;
  std::size_t overrun = kNoOverrun;
  // The entry function on the structural path, and the label of the block being lowered.
  const ast::Function *structural = nullptr;
  const std::string *current_label = nullptr;
  std::uint64_t stop_polls = 0;
  // Execution path: notes a branch on `cond`, not known at compile time, in `measured_branch`
  // when it comes from reading a measurement.
  void note_measured_branch(const ast::TypedValue &cond);
  // Structural path: refuses a call of a recursive function that branches.
  void refuse_recursion(const ast::Function &callee, diag::Span span);
  // The refusal of a call of `callee` at the call-depth limit.
  static std::string depth_message(const ast::Function &callee);
  // Refuses the call of `callee` before it is expanded when it is endless, or when an earlier
  // call of it was refused; true when the call is refused.
  bool refuse_call(const std::optional<std::string> &name, const ast::Function &callee,
                   diag::Span span);
  // Counts one instruction read inside an expansion; false once the expansions have read more
  // than the work bound allows.
  bool within_expansion_bound();
  // The globals that the module may write into, found on the first text read from a global.
  mutable std::optional<std::unordered_set<std::string>> written_globals;
  const LabelMap &labels_of(const ast::Function &function);

  std::optional<ir::Operand> const_expr(const ast::ConstExpr &expr, diag::Span span);
  mutable std::optional<constants::Evaluator> constants_;
  // Instructions on integers wider than 64 bits: computed at their width when every bit is
  // known, on the low 64 bits where only those matter, refused where the bits above them matter
  // and are not known. False when no integer involved is that wide.
  bool lower_wide_binary(const std::optional<std::string> &name, const ast::InstKind::Binary &b,
                         diag::Span span);
  bool lower_wide_icmp(const std::optional<std::string> &name, const ast::InstKind::ICmp &cmp,
                       diag::Span span);
  bool lower_wide_cast(const std::optional<std::string> &name, const ast::InstKind::Cast &cast,
                       diag::Span span);
  // The bits above the lowest 64 of an operand of `what` (an instruction and its type) are
  // needed and not known: refuses it, naming the first operand that lacks them (or the
  // instruction, when none does).
  void refuse_wide(std::initializer_list<const ast::Value *> operands, std::uint32_t width,
                   const std::string &what, diag::Span span);
  // A getelementptr instruction on a constant address (null or a constant expression): binds the
  // address it computes. False for any other base (a name, a global, undef).
  bool lower_constant_gep(const std::optional<std::string> &name,
                          const ast::InstKind::GetElementPtr &gep, diag::Span span);
  std::optional<ir::Operand> cannot_evaluate(diag::Span span);
  void lower_gate(const ast::Call &call, const qis::Intrinsic &intrinsic, qis::Functor functor,
                  diag::Span span);
  void lower_pair_rotation(const ast::Call &call, const qis::Intrinsic &intrinsic,
                           qis::Functor functor, diag::Span span);
  void lower_record(const ast::Call &call, const qis::Intrinsic &intrinsic, diag::Span span);
  void lower_store(const ast::InstKind::Store &store, diag::Span span);
  // The binding of a name that stands for an array (of qubits, or classical, or a pointer into
  // one), which a store keeps whole.
  const Binding *array_binding(const ast::Value &value) const;
  // What a load gives back of a classical array kept in memory by the store at `store`.
  static Binding::Unknown array_in_memory(diag::Span store);
  void lower_load(const std::optional<std::string> &name, const ast::InstKind::Load &load,
                  diag::Span span);
  const ast::GlobalVar *global_named(std::string_view name) const;
  // What a load of type `ty` from the global gives: its initializer when nothing writes into it
  // and that is a number of the type; otherwise an unknown value.
  Binding global_load(const std::string &global, const ast::Ty &ty, diag::Span span) const;
  // Whether the two sides of an equality are the same address, where one is a global's and the
  // other null or a global's, as LLVM decides it; nothing for anything else.
  std::optional<bool> global_equality(const ast::InstKind::ICmp &cmp) const;
  void lower_gep(const std::optional<std::string> &name, const ast::InstKind::GetElementPtr &gep,
                 diag::Span span);
  void lower_cast(const std::optional<std::string> &name, const ast::InstKind::Cast &cast,
                  diag::Span span);
  void lower_phi(const std::optional<std::string> &name, const ast::InstKind::Phi &phi,
                 diag::Span span);
  // Structural path: a phi lowered before `name` reserved a value for it; `inst`, which defines
  // `name` without assigning that value, copies what it stands for into it, or reports why it
  // has no number.
  void settle_pending_phi(const std::string &name, const ast::Instruction &inst);
  void lower_select(const std::optional<std::string> &name, const ast::InstKind::Select &select,
                    diag::Span span);
  void lower_icmp(const std::optional<std::string> &name, const ast::InstKind::ICmp &cmp,
                  diag::Span span);
  // Structural path: whether the block labelled `from` is reached and may branch to the block
  // labelled `to`, when a branch on a constant takes only its constant way.
  bool edge_taken(const std::string &from, const std::string &to) const;
  // Structural path: whether the block at that position may still be reached, given the
  // branches on constants known so far above it.
  bool reached_now(std::size_t block) const;
  // Per block of the entry function, the one block that branches to it, or one of these.
  static constexpr std::size_t kNoPred = SIZE_MAX, kManyPreds = SIZE_MAX - 1;
  mutable std::vector<std::size_t> only_pred;
  // Structural path: per block of the entry function, whether it lies on a loop; empty until an
  // allocation asks.
  std::vector<bool> looping;
  // The qubits used by their constant address, with the first such use.
  std::vector<bool> static_qubits;
  std::unordered_map<ir::QubitId, diag::Span> static_qubit_at;
  // The first qubit that allocations handed out, the last allocation with the name it binds, how
  // many qubits allocations have handed out, and whether one runs on every pass of a loop.
  struct Allocations {
    ir::QubitId first;
    diag::Span last;
    std::optional<std::string> name;
  };
  std::optional<Allocations> allocations;
  std::unordered_set<ir::QubitId> shared_qubits; // refused by `note_static_qubit`
  std::uint64_t allocated = 0;
  bool allocated_in_loop = false;
  bool released = false; // a qubit or an array of qubits was released
  // The compile-time object that a choice (a phi's incoming value, a select's operand) of type
  // `ty` stands for: a name's binding other than a value, or a constant qubit or result of that
  // pointer type.
  std::optional<Binding> incoming_object(const ast::Value &value, const ast::Ty &ty) const;
  // What such a choice stands for, object or value, found without reporting anything: nothing
  // for a name not bound yet or a constant without a number.
  std::optional<Binding> incoming_binding(const ast::Value &value, const ast::Ty &ty) const;
  // The unknown value that a choice stands for when the qubits or results it chooses between
  // differ: nothing when none of them is a qubit or a result.
  static std::optional<Binding::Unknown> object_choice(const std::vector<Binding> &objects,
                                                       diag::Span span);
  // Whether what a choice may stand for has an address known as a value: a number, a qubit or a
  // result that the program writes as a constant, or a choice between such.
  static bool has_address(const Binding &binding);
  // Assigns the address that a choice at `span` takes (a select or a phi of addresses) and binds
  // `name` to the choice.
  void assign_choice(const std::optional<std::string> &name, ir::Expr expr, diag::Span span);
  // A constant with no IR operand (an aggregate, the address of a global ...), and the unknown
  // value that a phi of one stands for.
  static bool numberless(const ast::Value &value);
  static Binding numberless_phi(const ast::Value &value, diag::Span span);
  // The first operand of a value-computing instruction that is such a constant.
  static const ast::Value *numberless_operand(const ast::InstKind &kind);
};

} // namespace vorn::lower
