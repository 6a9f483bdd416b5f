// The lowering driver end to end: compile-time execution and its fall-back to the structural
// path, calls of defined functions on both paths, the entry attributes, the counts and their
// bound, pending phis, and the limits that keep every input bounded.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "file_fixture.hpp"
#include "qir_front.hpp"

namespace vorn::lower {
namespace {

using fixture::on_large_stack;

constexpr const char *kPrelude = "%Qubit = type opaque\n%Result = type opaque\n"
                                 "%Array = type opaque\n";

// A module whose entry function @main has `body` and the attribute group #0 = { attrs }.
std::string module(const std::string &body, const std::string &extra = "",
                   const std::string &attrs = "\"entry_point\"") {
  return std::string(kPrelude) + extra + "define void @main() #0 {\n" + body +
         "}\nattributes #0 = { " + attrs + " }\n";
}

// The IR text of the lowered program, then one line per lowering diagnostic. Runs on the
// compile worker's stack.
std::string lowered(const std::string &text) {
  std::string out;
  on_large_stack([&] {
    const parse::ParseResult parsed = parse::parse_module(text);
    EXPECT_EQ(fixture::describe_lowerings(parsed.diagnostics, text), "");
    const Lowered l = lower(parsed.module);
    out = ir::render_program(l.program) + fixture::describe_lowerings(l.diagnostics, text);
  });
  return out;
}

Lowered lowered_whole(const std::string &text) {
  Lowered out;
  on_large_stack([&] { out = lower(parse::parse_module(text).module); });
  return out;
}

#define H(q) "  call void @__quantum__qis__h__body(%Qubit* " q ")\n"
#define X(q) "  call void @__quantum__qis__x__body(%Qubit* " q ")\n"
#define Q1 "inttoptr (i64 1 to %Qubit*)"
#define RECORD(v) "  call void @__quantum__rt__int_record_output(i64 " v ", i8* null)\n"
// Measures q0 into r0 and branches on it: the execution path gives up there.
#define MEASURE_BRANCH(then, else_)                                                                \
  "  call void @__quantum__qis__mz__body(%Qubit* null, %Result* null)\n"                           \
  "  %m = call i1 @__quantum__qis__read_result__body(%Result* null)\n"                             \
  "  br i1 %m, label %" then ", label %" else_ "\n"

struct Case {
  const char *name;
  std::string text;
  const char *expected;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Lowering : public testing::TestWithParam<Case> {};

TEST_P(Lowering, ExactIrAndDiagnostics) {
  EXPECT_EQ(lowered(GetParam().text), GetParam().expected);
}

// Loops that end at compile time unroll into the one block "entry"; branches and switches on
// constants are followed; phis take their values from the block executed before.
INSTANTIATE_TEST_SUITE_P(
    Execution, Lowering,
    testing::Values(
        Case{"counted_loop_unrolls",
             module("entry:\n  br label %head\n"
                    "head:\n  %i = phi i64 [ 0, %entry ], [ %n, %body ]\n"
                    "  %c = icmp slt i64 %i, 3\n  br i1 %c, label %body, label %exit\n"
                    "body:\n  %q = inttoptr i64 %i to %Qubit*\n" H("%q") "  %n = add i64 %i, 1\n"
                                                                         "  br label %head\n"
                                                                         "exit:\n  ret void\n"),
             "program main [unrestricted] qubits=3 results=0\n"
             "entry:\n  h q0\n  h q1\n  h q2\n  ret\n"},
        // Both phis read the bindings from before the block: a sequential reading would give
        // 2 and 2.
        Case{"phis_swap",
             module("entry:\n  br label %loop\n"
                    "loop:\n  %a = phi i64 [ 1, %entry ], [ %b, %loop ]\n"
                    "  %b = phi i64 [ 2, %entry ], [ %a, %loop ]\n"
                    "  %i = phi i64 [ 0, %entry ], [ %j, %loop ]\n"
                    "  %j = add i64 %i, 1\n  %c = icmp slt i64 %j, 2\n"
                    "  br i1 %c, label %loop, label %exit\n"
                    "exit:\n" RECORD("%a") RECORD("%b") "  ret void\n"),
             "program main [unrestricted] qubits=0 results=0\n"
             "entry:\n  record Int 2\n  record Int 1\n  ret\n"},
        Case{"cond_br_on_nan_is_true",
             module("entry:\n  %x = fadd double 0x7FF8000000000000, 0.0\n"
                    "  br i1 %x, label %t, label %f\n"
                    "t:\n" X("null") "  ret void\nf:\n" H("null") "  ret void\n"),
             "program main [unrestricted] qubits=1 results=0\nentry:\n  x q0\n  ret\n"},
        Case{"cond_br_on_negative_zero_is_false",
             module("entry:\n  %x = fmul double -1.0, 0.0\n"
                    "  br i1 %x, label %t, label %f\n"
                    "t:\n" X("null") "  ret void\nf:\n" H("null") "  ret void\n"),
             "program main [unrestricted] qubits=1 results=0\nentry:\n  h q0\n  ret\n"},
        Case{"switch_takes_the_matching_case",
             module("entry:\n  %v = add i64 1, 1\n"
                    "  switch i64 %v, label %d [ i64 1, label %one\n i64 2, label %two ]\n"
                    "one:\n" X("null") "  ret void\ntwo:\n" H("null") "  ret void\n"
                                                                      "d:\n  ret void\n"),
             "program main [unrestricted] qubits=1 results=0\nentry:\n  h q0\n  ret\n"},
        Case{"switch_case_undef_is_never_taken",
             module("entry:\n  %v = add i64 0, 0\n"
                    "  switch i64 %v, label %d [ i64 undef, label %u ]\n"
                    "u:\n" X("null") "  ret void\nd:\n" H("null") "  ret void\n"),
             "program main [unrestricted] qubits=1 results=0\nentry:\n  h q0\n  ret\n"},
        Case{"switch_on_a_bool_case",
             module("entry:\n  %v = icmp eq i64 1, 1\n"
                    "  switch i1 %v, label %d [ i1 false, label %u\n i1 true, label %t ]\n"
                    "u:\n  ret void\nt:\n" X("null") "  ret void\nd:\n" H("null") "  ret void\n"),
             "program main [unrestricted] qubits=1 results=0\nentry:\n  x q0\n  ret\n"},
        // A recursive helper with several blocks is not inlined; it runs at compile time.
        Case{"recursive_helper_runs",
             module("entry:\n  %f = call i64 @fact(i64 5)\n" RECORD("%f") "  ret void\n",
                    "define i64 @fact(i64 %n) {\nentry:\n  %z = icmp eq i64 %n, 0\n"
                    "  br i1 %z, label %base, label %rec\n"
                    "base:\n  ret i64 1\n"
                    "rec:\n  %m = sub i64 %n, 1\n  %r = call i64 @fact(i64 %m)\n"
                    "  %p = mul i64 %n, %r\n  ret i64 %p\n}\n"),
             "program main [unrestricted] qubits=0 results=0\nentry:\n  record Int 120\n  ret\n"},
        Case{"extra_arguments_are_ignored",
             module("  call void @g(%Qubit* " Q1 ", i64 7)\n  ret void\n",
                    "define void @g(%Qubit* %q) {\n" H("%q") "  ret void\n}\n"),
             "program main [unrestricted] qubits=2 results=0\nentry:\n  h q1\n  ret\n"},
        // Memory that a callee changes is the caller's: the qubit stored into a cell before
        // the call must not survive the callee's store of a constant.
        Case{"a_callee_store_replaces_the_qubit_in_a_cell",
             module("  %p = alloca i64\n"
                    "  store %Qubit* " Q1 ", ptr %p\n"
                    "  call void @put(ptr %p)\n"
                    "  %v = load i64, ptr %p\n" RECORD("%v") "  ret void\n",
                    "define void @put(ptr %p) {\n  store i64 5, ptr %p\n  ret void\n}\n"),
             "program main [unrestricted] qubits=0 results=0\nentry:\n  record Int 5\n  ret\n"},
        Case{"a_callee_sees_the_qubit_stored_by_the_caller",
             module("  %p = alloca ptr\n"
                    "  store %Qubit* " Q1 ", ptr %p\n"
                    "  call void @use(ptr %p)\n  ret void\n",
                    "define void @use(ptr %p) {\n  %q = load %Qubit*, ptr %p\n" X(
                        "%q") "  ret void\n}\n"),
             "program main [unrestricted] qubits=2 results=0\nentry:\n  x q1\n  ret\n"},
        // An invoke is its call and a branch to the normal label; the unwind block is never
        // entered.
        Case{"invoke_calls_and_goes_on_at_the_normal_label",
             module("entry:\n"
                    "  invoke void @__quantum__qis__x__body(%Qubit* null)\n"
                    "          to label %ok unwind label %bad\n"
                    "ok:\n"
                    "  call void @__quantum__qis__mz__body(%Qubit* null, %Result* null)\n"
                    "  call void @__quantum__rt__result_record_output(%Result* null, i8* null)\n"
                    "  ret void\n"
                    "bad:\n  %lp = landingpad { i8*, i32 } cleanup\n" X("null") "  ret void\n"),
             "program main [unrestricted] qubits=1 results=1\n"
             "entry:\n  x q0\n  measure q0 -> r0\n  record Result r0\n  ret\n"}));

// What the execution path cannot decide hands the program to the structural path, which keeps
// the blocks with their labels and ids; nothing of the abandoned attempt shows.
INSTANTIATE_TEST_SUITE_P(
    Structural, Lowering,
    testing::Values(
        // The loop ran three times (three warnings) before the branch on a measurement.
        Case{"branch_on_a_measurement",
             module("entry:\n  br label %loop\n"
                    "loop:\n  %i = phi i64 [ 0, %entry ], [ %j, %loop ]\n"
                    "  call void @ext()\n  %j = add i64 %i, 1\n  %c = icmp slt i64 %j, 3\n"
                    "  br i1 %c, label %loop, label %measure\n"
                    "measure:\n" MEASURE_BRANCH("one",
                                                "done") "one:\n" X("null") "  br label %done\n"
                                                                           "done:\n  ret void\n",
                    "declare void @ext()\n"),
             "program main [unrestricted] qubits=1 results=1\n"
             "entry:\n  br loop\n"
             "loop:\n  %1 = phi [0 0] [1 %0]\n  %0 = add %1 1\n  %2 = icmp slt %0 3\n"
             "  br %2 ? loop : measure\n"
             "measure:\n  measure q0 -> r0\n  %3 = read r0\n  br %3 ? one : done\n"
             "one:\n  x q0\n  br done\n"
             "done:\n  ret\n"
             "warning: ignoring call to unknown external function `ext` / not a QIR intrinsic / "
             "`call void @ext()`\n"},
        Case{"phis_swap",
             module("entry:\n" MEASURE_BRANCH(
                 "loop", "exit") "loop:\n"
                                 "  %a = phi i64 [ 1, %entry ], [ %b, %loop ]\n"
                                 "  %b = phi i64 [ 2, %entry ], [ %a, %loop ]\n"
                                 "  br i1 %m, label %loop, label %exit\n"
                                 "exit:\n  ret void\n"),
             "program main [unrestricted] qubits=1 results=1\n"
             "entry:\n  measure q0 -> r0\n  %0 = read r0\n  br %0 ? loop : exit\n"
             "loop:\n  %2 = phi [0 1] [1 %1]\n  %1 = phi [0 2] [1 %2]\n  br %0 ? loop : exit\n"
             "exit:\n  ret\n"},
        Case{"phi_in_the_first_block",
             module("entry:\n  %p = phi i64 [ 1, %entry ]\n" RECORD("%p") "  ret void\n"),
             "program main [unrestricted] qubits=0 results=0\n"
             "entry:\n  %0 = phi [0 1]\n  record Int %0\n  ret\n"
             // No block branches to the first one: LLVM refuses the phi.
             "error QIR0200: phi names block `entry`, which does not branch to `entry` / not a "
             "predecessor / `%p = phi i64 [ 1, %entry ]`\n"},
        Case{"switch_with_unknown_labels_and_an_undef_case",
             module("entry:\n" MEASURE_BRANCH(
                 "s",
                 "s") "s:\n  %v = zext i1 %m to i64\n"
                      "  switch i64 %v, label %s [ i64 undef, label %s\n i64 1, label %nowhere\n"
                      " i64 -1, label %s\n i1 true, label %s ]\n"),
             "program main [unrestricted] qubits=1 results=1\n"
             "entry:\n  measure q0 -> r0\n  %0 = read r0\n  br %0 ? s : s\n"
             "s:\n  %1 = zext %0 to i64\n  switch %1 [-1 => s, 1 => s] else s\n"
             "error QIR0200: switch case targets unknown block `nowhere` / no such block / `s:\n"
             "  %v = zext i1 %m to i64\n  switch i64 %v, label %s [ i64 undef, label %s\n"
             " i64 1, label %nowhere\n i64 -1, label %s\n i1 true, label %s ]`\n"},
        Case{"terminators_to_unknown_blocks",
             module("entry:\n" MEASURE_BRANCH("a",
                                              "b") "a:\n  br label %gone\n"
                                                   "b:\n  br i1 %undefined, label %x, label %y\n"
                                                   "c:\n  switch i64 0, label %none [ ]\n"
                                                   "d:\n  ret i64 %undefined\n"),
             "program main [unrestricted] qubits=1 results=1\n"
             "entry:\n  measure q0 -> r0\n  %0 = read r0\n  br %0 ? a : b\n"
             "a:\n  unreachable\nb:\n  unreachable\nc:\n  unreachable\nd:\n  ret\n"
             "error QIR0200: branch to unknown block `gone` / no such block / `a:\n  br label "
             "%gone`\n"
             "error QIR0200: `%undefined` is not defined / unknown value / `b:\n  br i1 "
             "%undefined, label %x, label %y`\n"
             "error QIR0200: conditional branch to unknown block / no such block / `b:\n  br i1 "
             "%undefined, label %x, label %y`\n"
             "error QIR0200: switch default targets an unknown block / no such block / `c:\n  "
             "switch i64 0, label %none [ ]`\n"
             "error QIR0200: `%undefined` is not defined / unknown value / `d:\n  ret i64 "
             "%undefined`\n"},
        Case{"cond_br_on_an_unbound_value_is_false",
             module("entry:\n" MEASURE_BRANCH(
                 "a", "a") "a:\n"
                           "  br i1 %undefined, label %a, label %b\nb:\n  ret void\n"),
             "program main [unrestricted] qubits=1 results=1\n"
             "entry:\n  measure q0 -> r0\n  %0 = read r0\n  br %0 ? a : a\n"
             "a:\n  br false ? a : b\nb:\n  ret\n"
             "error QIR0200: `%undefined` is not defined / unknown value / `a:\n  br i1 "
             "%undefined, label %a, label %b`\n"},
        // Blocks may be written in any order that keeps values above their uses in the flow
        // of control: each is lowered after the block that dominates it, and keeps its place.
        Case{"block_written_above_the_value_it_uses",
             module("entry:\n" MEASURE_BRANCH("def", "def") "use:\n  %y = add i64 %x, 1\n" RECORD(
                 "%y") "  ret void\n"
                       "dead:\n  %z = add i64 2, 3\n  ret void\n"
                       "def:\n  %x = zext i1 %m to i64\n  br label %use\n"),
             "program main [unrestricted] qubits=1 results=1\n"
             "entry:\n  measure q0 -> r0\n  %0 = read r0\n  br %0 ? def : def\n"
             "use:\n  %3 = add %2 1\n  record Int %3\n  ret\n"
             "dead:\n  %1 = add 2 3\n  ret\n"
             "def:\n  %2 = zext %0 to i64\n  br use\n"},
        // A one-block callee is expanded in place; its return value becomes the call's result.
        Case{"one_block_callee_expanded",
             module("entry:\n" MEASURE_BRANCH("a", "a") "a:\n  %v = zext i1 %m to i64\n"
                                                        "  %r = call i64 @twice(i64 %v, %Qubit* " Q1
                                                        ")\n" RECORD("%r") "  ret void\n",
                    "define i64 @twice(i64 %x, %Qubit* %q) {\n" H(
                        "%q") "  %y = mul i64 %x, 2\n  ret i64 %y\n}\n"),
             "program main [unrestricted] qubits=2 results=1\n"
             "entry:\n  measure q0 -> r0\n  %0 = read r0\n  br %0 ? a : a\n"
             "a:\n  %1 = zext %0 to i64\n  h q1\n  %2 = mul %1 2\n  record Int %2\n  ret\n"},
        // A pending phi operand names a value of the entry function, not a callee's local of
        // the same name.
        Case{"pending_phi_is_not_taken_by_a_callee",
             module(
                 "entry:\n" MEASURE_BRANCH(
                     "a",
                     "a") "a:\n"
                          "  %p = phi i64 [ %y, %a ], [ 0, %entry ]\n  call void @rec(i64 %p)\n"
                          "  %y = add i64 %p, 2\n  br i1 %m, label %a, label %b\nb:\n  ret void\n",
                 "define void @rec(i64 %x) {\n  %y = add i64 %x, 1\n" RECORD(
                     "%y") "  ret void\n}\n"),
             "program main [unrestricted] qubits=1 results=1\n"
             "entry:\n  measure q0 -> r0\n  %0 = read r0\n  br %0 ? a : a\n"
             "a:\n  %2 = phi [1 %1] [0 0]\n  %3 = add %2 1\n  record Int %3\n  %1 = add %2 2\n"
             "  br %0 ? a : b\nb:\n  ret\n"
             // Both ways of the first branch lead to `a`: LLVM wants an entry for each.
             "error QIR0200: phi takes 1 value from block `entry`, which branches to `a` 2 "
             "times / one entry per branch / `%p = phi i64 [ %y, %a ], [ 0, %entry ]`\n"},
        // A callee sees only its parameters; an argument without a binding leaves its
        // parameter unbound. The result that its error left without a value adds no error of
        // its own where the caller uses it.
        Case{"unbound_argument",
             module("entry:\n" MEASURE_BRANCH("a", "a") "a:\n"
                                                        "  %r = call i64 @twice(i64 %v)\n" RECORD(
                                                            "%r") "  ret void\n",
                    "define i64 @twice(i64 %x) {\n  %y = mul i64 %x, 2\n  ret i64 %y\n}\n"),
             "program main [unrestricted] qubits=1 results=1\n"
             "entry:\n  measure q0 -> r0\n  %0 = read r0\n  br %0 ? a : a\n"
             "a:\n  record Int -\n  ret\n"
             "error QIR0200: `%x` is not defined / unknown value / `%y = mul i64 %x, 2`\n"},
        // A one-block function between the entry function and a branching one is no recursion:
        // both are copied into the entry function.
        Case{"branching_function_behind_a_one_block_function",
             module("entry:\n  call void @mid(%Qubit* null)\n"
                    "  call void @__quantum__qis__mz__body(%Qubit* " Q1
                    ", %Result* inttoptr (i64 1 to %Result*))\n  ret void\n",
                    "define internal void @corr(%Qubit* %q) {\nentry:\n" H(
                        "%q") "  call void @__quantum__qis__mz__body(%Qubit* %q, %Result* null)\n"
                              "  %r = call i1 @__quantum__qis__read_result__body(%Result* null)\n"
                              "  br i1 %r, label %t, label %e\nt:\n" X(
                                  Q1) "  br label %e\ne:\n"
                                      "  ret void\n}\n"
                                      "define internal void @mid(%Qubit* %q) {\nentry:\n"
                                      "  call void @corr(%Qubit* %q)\n  ret void\n}\n"),
             "program main [unrestricted] qubits=2 results=2\n"
             "entry:\n  br mid.1.entry\n"
             "mid.1.entry:\n  br corr.2.entry\n"
             "mid.1.continue:\n  measure q1 -> r1\n  ret\n"
             "corr.2.entry:\n  h q0\n  measure q0 -> r0\n  %0 = read r0\n"
             "  br %0 ? corr.2.t : corr.2.e\n"
             "corr.2.t:\n  x q1\n  br corr.2.e\n"
             "corr.2.e:\n  br corr.2.continue\n"
             "corr.2.continue:\n  br mid.1.continue\n"},
        // A real cycle through a one-block function is still refused as recursion.
        Case{"cycle_through_a_one_block_function",
             module("entry:\n  call void @mid(%Qubit* null)\n  ret void\n",
                    "define void @corr(%Qubit* %q) {\nentry:\n"
                    "  call void @__quantum__qis__mz__body(%Qubit* %q, %Result* null)\n"
                    "  %r = call i1 @__quantum__qis__read_result__body(%Result* null)\n"
                    "  br i1 %r, label %t, label %e\nt:\n  call void @mid(%Qubit* %q)\n"
                    "  br label %e\ne:\n  ret void\n}\n"
                    "define void @mid(%Qubit* %q) {\nentry:\n"
                    "  call void @corr(%Qubit* %q)\n  ret void\n}\n"),
             "program main [unrestricted] qubits=0 results=0\nentry:\n  ret\n"
             "error QIR0200: `corr` calls itself in a way that depends on a measurement / only "
             "calls in tail position can become a loop / `call void @corr(%Qubit* %q)`\n"},
        // On the structural path too an invoke is its call and a branch; the unwind block stays
        // as written, its landing pad without a warning.
        Case{"invoke_after_a_branch_on_a_measurement",
             module("entry:\n" MEASURE_BRANCH(
                        "a", "a") "a:\n"
                                  "  %v = invoke i64 @twice(i64 3) #1 [ \"funclet\"(token none) ]\n"
                                  "          to label %ok unwind label %bad\n"
                                  "ok:\n" RECORD("%v") "  ret void\n"
                                                       "bad:\n  %lp = landingpad { i8*, i32 } "
                                                       "cleanup\n  resume { i8*, i32 } %lp\n",
                    "define i64 @twice(i64 %x) {\n  %y = mul i64 %x, 2\n  ret i64 %y\n}\n"),
             "program main [unrestricted] qubits=1 results=1\n"
             "entry:\n  measure q0 -> r0\n  %0 = read r0\n  br %0 ? a : a\n"
             "a:\n  %1 = mul 3 2\n  br ok\n"
             "ok:\n  record Int %1\n  ret\n"
             "bad:\n  unreachable\n"}));

// The entry function's attributes: the profile spellings and both count attribute names.
// One cause, one error: the same error raised again at the same place (a function called from
// two places, on either path) is reported once, and a phi that chooses between qubits or
// results at run time is refused where it is used, not as a number it cannot be.
#define RESULT_OF(name, id) "  %" name " = inttoptr i64 " #id " to %Result*\n"
#define QUBIT_OF(name, id) "  %" name " = inttoptr i64 " #id " to %Qubit*\n"
INSTANTIATE_TEST_SUITE_P(
    OneErrorPerCause, Lowering,
    testing::Values(
        Case{"same_error_from_two_calls_executed",
             module("entry:\n  call void @f()\n  call void @f()\n  ret void\n",
                    "define void @f() {\n" H("%nope") "  ret void\n}\n"),
             "program main [unrestricted] qubits=0 results=0\nentry:\n  ret\n"
             "error QIR0200: cannot resolve this operand to a qubit / expected a static qubit "
             "reference / `%Qubit* %nope` / note: use inttoptr, null, or a constant array "
             "index\n"},
        Case{"same_error_from_two_calls_expanded",
             module("entry:\n" MEASURE_BRANCH("a", "a") "a:\n  call void @f()\n  call void @f()\n"
                                                        "  ret void\n",
                    "define void @f() {\n" H("%nope") "  ret void\n}\n"),
             "program main [unrestricted] qubits=1 results=1\n"
             "entry:\n  measure q0 -> r0\n  %0 = read r0\n  br %0 ? a : a\na:\n  ret\n"
             "error QIR0200: cannot resolve this operand to a qubit / expected a static qubit "
             "reference / `%Qubit* %nope` / note: use inttoptr, null, or a constant array "
             "index\n"},
        Case{"phi_of_two_results",
             module("entry:\n" MEASURE_BRANCH("a", "b") "a:\n" RESULT_OF(
                 "r1", 1) "  br label %j\n"
                          "b:\n" RESULT_OF(
                              "r2", 2) "  br label %j\n"
                                       "j:\n  %r = phi %Result* [ %r1, %a ], [ %r2, %b ]\n"
                                       "  call void @__quantum__rt__result_record_output(%Result* "
                                       "%r, i8* null)\n"
                                       "  ret void\n"),
             "program main [unrestricted] qubits=1 results=1\n"
             "entry:\n  measure q0 -> r0\n  %0 = read r0\n  br %0 ? a : b\n"
             "a:\n  br j\nb:\n  br j\nj:\n  record Result -\n  ret\n"
             "error QIR0200: `%r` comes from a choice between measurement results at "
             "run time / result operands must be known at compile time / `%r = phi %Result* [ "
             "%r1, %a ], [ %r2, %b ]` / its value is needed here / `%Result* %r`\n"},
        Case{"phi_of_two_qubits",
             module("entry:\n" MEASURE_BRANCH("a", "b") "a:\n" QUBIT_OF(
                 "q1", 1) "  br label %j\n"
                          "b:\n" QUBIT_OF("q2",
                                          2) "  br label %j\n"
                                             "j:\n  %q = phi %Qubit* [ %q1, %a ], [ %q2, %b ]\n" H(
                                                 "%q") "  ret void\n"),
             "program main [unrestricted] qubits=1 results=1\n"
             "entry:\n  measure q0 -> r0\n  %0 = read r0\n  br %0 ? a : b\n"
             "a:\n  br j\nb:\n  br j\nj:\n  ret\n"
             "error QIR0200: `%q` comes from a choice between qubits at run time / "
             "qubit operands must be known at compile time / `%q = phi %Qubit* [ %q1, %a ], [ "
             "%q2, %b ]` / its value is needed here / `%Qubit* %q`\n"},
        // The same result on every edge is that result.
        Case{"phi_of_one_result",
             module("entry:\n" RESULT_OF("r0", 0) MEASURE_BRANCH(
                 "a",
                 "b") "a:\n  br label %j\nb:\n  br label %j\n"
                      "j:\n  %r = phi %Result* [ %r0, %a ], [ %r0, %b ]\n"
                      "  call void @__quantum__rt__result_record_output(%Result* %r, i8* null)\n"
                      "  ret void\n"),
             "program main [unrestricted] qubits=1 results=1\n"
             "entry:\n  measure q0 -> r0\n  %0 = read r0\n  br %0 ? a : b\n"
             "a:\n  br j\nb:\n  br j\nj:\n  record Result r0\n  ret\n"}));
#undef RESULT_OF
#undef QUBIT_OF

// Qubits and results passed to, returned from and chosen among by functions of the module: a
// constant passed as a result is that result, by typed or untyped pointer, and a qubit that a
// helper returns through a branch on a measurement is that qubit.
#define RECORD_RESULT(r) "  call void @__quantum__rt__result_record_output(" r ", i8* null)\n"
INSTANTIATE_TEST_SUITE_P(
    Objects, Lowering,
    testing::Values(
        Case{"constant_results_through_calls",
             module("entry:\n  call void @rec(%Result* null)\n"
                    "  %g = call %Result* @get()\n" RECORD_RESULT("%Result* %g") "  ret void\n",
                    "define void @rec(%Result* %r) {\n" RECORD_RESULT(
                        "%Result* %r") "  ret void\n}\n"
                                       "define %Result* @get() {\n  ret %Result* inttoptr (i64 1 "
                                       "to %Result*)\n}\n"),
             "program main [unrestricted] qubits=0 results=2\n"
             "entry:\n  record Result r0\n  record Result r1\n  ret\n"},
        Case{"constant_addresses_through_calls",
             module("entry:\n  call void @rec(ptr null)\n"
                    "  %g = call ptr @get()\n" RECORD_RESULT("ptr %g") "  ret void\n",
                    "define void @rec(ptr %r) {\n" RECORD_RESULT(
                        "ptr %r") "  ret void\n}\n"
                                  "define ptr @get() {\n  ret ptr inttoptr (i64 1 to ptr)\n}\n"),
             "program main [unrestricted] qubits=0 results=2\n"
             "entry:\n  record Result r0\n  record Result r1\n  ret\n"},
        Case{"qubit_returned_through_an_inlined_branch",
             module("entry:\n  %q = call %Qubit* @pick(%Qubit* " Q1 ")\n" X("%q") "  ret void\n",
                    "define %Qubit* @pick(%Qubit* %p) {\nentry:\n" MEASURE_BRANCH(
                        "a", "b") "a:\n  ret %Qubit* %p\nb:\n  ret %Qubit* %p\n}\n"),
             "program main [unrestricted] qubits=2 results=1\n"
             "entry:\n  br pick.1.entry\n"
             "pick.1.entry:\n  measure q0 -> r0\n  %0 = read r0\n"
             "  br %0 ? pick.1.a : pick.1.b\n"
             "pick.1.a:\n  br pick.1.continue\npick.1.b:\n  br pick.1.continue\n"
             "pick.1.continue:\n  x q1\n  ret\n"}));
#undef RECORD_RESULT

struct AttrCase {
  const char *attrs;
  const char *header;
};

class Attributes : public testing::TestWithParam<AttrCase> {};

TEST_P(Attributes, ProfileAndCounts) {
  const std::string out =
      lowered(module("  ret void\n", "", std::string("\"entry_point\" ") + GetParam().attrs));
  EXPECT_EQ(out.substr(0, out.find('\n')), GetParam().header) << GetParam().attrs;
}

INSTANTIATE_TEST_SUITE_P(
    Entry, Attributes,
    testing::Values(
        AttrCase{"\"qir_profiles\"=\"base_profile\"",
                 "program main [base_profile] qubits=0 results=0"},
        AttrCase{"\"qir_profiles\"=\"base\"", "program main [base_profile] qubits=0 results=0"},
        AttrCase{"\"qir_profiles\"=\"adaptive_profile\"",
                 "program main [adaptive_profile] qubits=0 results=0"},
        AttrCase{"\"qir_profiles\"=\"adaptive\"",
                 "program main [adaptive_profile] qubits=0 results=0"},
        AttrCase{"\"qir_profiles\"=\"Base_Profile\"",
                 "program main [unrestricted] qubits=0 results=0"},
        AttrCase{"\"qir_profiles\"=\"base \"", "program main [unrestricted] qubits=0 results=0"},
        AttrCase{"\"qir_profiles\"=\"\"", "program main [unrestricted] qubits=0 results=0"},
        AttrCase{"\"qir_profiles\"", "program main [unrestricted] qubits=0 results=0"},
        AttrCase{"\"qir_profiles\"=\"x\" \"qir_profiles\"=\"base\"",
                 "program main [unrestricted] qubits=0 results=0"},
        AttrCase{"\"required_num_qubits\"=\"x\" \"num_required_qubits\"=\"3\"",
                 "program main [unrestricted] qubits=3 results=0"},
        AttrCase{"\"required_num_qubits\"=\"-1\"",
                 "program main [unrestricted] qubits=0 results=0"},
        AttrCase{"\"required_num_qubits\"=\"+7\" \"num_required_qubits\"=\"3\"",
                 "program main [unrestricted] qubits=7 results=0"},
        AttrCase{"\"required_num_qubits\" \"num_required_qubits\"=\"2\"",
                 "program main [unrestricted] qubits=2 results=0"},
        // A second attribute with the first key is never looked at.
        AttrCase{"\"required_num_qubits\"=\"\" \"required_num_qubits\"=\"6\"",
                 "program main [unrestricted] qubits=0 results=0"},
        AttrCase{"\"required_num_results\"=\"2\" \"num_required_results\"=\"9\"",
                 "program main [unrestricted] qubits=0 results=2"},
        AttrCase{"\"num_required_results\"=\"0009\"",
                 "program main [unrestricted] qubits=0 results=9"},
        AttrCase{"\"required_num_qubits\"=\"65536\" \"required_num_results\"=\"65536\"",
                 "program main [unrestricted] qubits=65536 results=65536"}));

TEST(Attributes, CountIsAnUnsigned32BitDecimal) {
  auto count = [](const char *value) {
    const ast::Attribute a{ast::Attribute::KeyValue{"n", value}};
    return attribute_count({&a}, {"n", "m"});
  };
  EXPECT_EQ(count("4294967295"), 4294967295u);
  EXPECT_EQ(count("4294967296"), 0u);
  EXPECT_EQ(count("99999999999999999999999"), 0u);
  EXPECT_EQ(count("+"), 0u);
  EXPECT_EQ(count("1e3"), 0u);
  EXPECT_EQ(count(" 1"), 0u);
  const ast::Attribute word{ast::Attribute::Word{"n"}};
  const ast::Attribute second{ast::Attribute::KeyValue{"m", "12"}};
  EXPECT_EQ(attribute_count({&word, &second}, {"n", "m"}), 12u);
}

TEST(Counts, HandedOutIdsFollowTheDeclaredOnes) {
  EXPECT_EQ(lowered(module(
                "  %q = call %Qubit* @__quantum__rt__qubit_allocate()\n" H("%q") "  ret void\n", "",
                "\"entry_point\" \"required_num_qubits\"=\"4\"")),
            "program main [unrestricted] qubits=5 results=0\nentry:\n  h q4\n  ret\n");
}

// 65,536 qubits or results are accepted; one more is QIR0202 and the counts become 0, on the
// execution path (the declared count) and on the structural path (a static id) alike.
TEST(Counts, AboveTheBound) {
  EXPECT_EQ(lowered(module(H("null") "  ret void\n", "",
                           "\"entry_point\" \"required_num_qubits\"=\"65537\"")),
            "program main [unrestricted] qubits=0 results=0\nentry:\n  h q0\n  ret\n"
            "error QIR0202: the program uses more than 65536 qubits or results\n");
  EXPECT_EQ(lowered(module("entry:\n" MEASURE_BRANCH("a", "a") "a:\n  ret void\n", "",
                           "\"entry_point\" \"required_num_results\"=\"65537\"")),
            "program main [unrestricted] qubits=0 results=0\n"
            "entry:\n  measure q0 -> r0\n  %0 = read r0\n  br %0 ? a : a\na:\n  ret\n"
            "error QIR0202: the program uses more than 65536 qubits or results\n");
}

TEST(EntryPoint, MissingGivesAnEmptyProgram) {
  const std::string text = std::string(kPrelude) + "define void @helper() {\n  ret void\n}\n";
  const Lowered l = lowered_whole(text);
  ir::Program empty;
  empty.name = "empty";
  EXPECT_EQ(l.program, empty);
  EXPECT_EQ(fixture::describe_lowerings(l.diagnostics, text),
            "error QIR0201: no entry point found / note: expected a function with the "
            "\"entry_point\" attribute, or one named @main\n");
}

TEST(EntryPoint, TheAttributeWinsOverMain) {
  const std::string text = std::string(kPrelude) +
                           "define void @main() {\n" X("null") "  ret void\n}\n" +
                           "define void @start() #0 {\n" H("null") "  ret void\n}\n" +
                           "attributes #0 = { \"entry_point\" }\n";
  EXPECT_EQ(lowered(text),
            "program start [unrestricted] qubits=1 results=0\nentry:\n  h q0\n  ret\n");
}

TEST(DuplicateLabels, InAnInlinedCalleeReportedOnce) {
  const std::string text = module("  call void @two()\n  ret void\n",
                                  "define void @two() {\nentry:\n  br label %b\nb:\n" H(
                                      "null") "  ret void\nb:\n" X("null") "  ret void\n}\n");
  EXPECT_EQ(lowered(text),
            "program main [unrestricted] qubits=1 results=0\nentry:\n  x q0\n  ret\n"
            "error QIR0200: label `b` is defined twice / defined again here / `b:\n" X(
                "null") "  ret void`\n");
}

// Pending phi operands are reported by offset, then by name, a prefix first.
TEST(PendingPhis, ReportedInSourceOrder) {
  const std::string text = module("entry:\n" MEASURE_BRANCH(
      "x", "y") "x:\n  %p = phi i64 [ %zz, %entry ]\n  br label %y\n"
                "y:\n  %q = phi i64 [ %b, %entry ], [ %ab, %x ], [ %a, %y ]\n"
                "  ret void\n");
  EXPECT_EQ(lowered(text),
            "program main [unrestricted] qubits=1 results=1\n"
            "entry:\n  measure q0 -> r0\n  %0 = read r0\n  br %0 ? x : y\n"
            "x:\n  %2 = phi [0 %1]\n  br y\n"
            "y:\n  %6 = phi [0 %3] [1 %4] [2 %5]\n  ret\n"
            "error QIR0200: phi names block `y`, which does not branch to `y` / not a "
            "predecessor / `%q = phi i64 [ %b, %entry ], [ %ab, %x ], [ %a, %y ]`\n"
            "error QIR0200: `%zz` is not defined / a phi refers to a value that is never assigned "
            "/ `%p = phi i64 [ %zz, %entry ]`\n"
            "error QIR0200: `%a` is not defined / a phi refers to a value that is never assigned "
            "/ `%q = phi i64 [ %b, %entry ], [ %ab, %x ], [ %a, %y ]`\n"
            "error QIR0200: `%ab` is not defined / a phi refers to a value that is never assigned "
            "/ `%q = phi i64 [ %b, %entry ], [ %ab, %x ], [ %a, %y ]`\n"
            "error QIR0200: `%b` is not defined / a phi refers to a value that is never assigned "
            "/ `%q = phi i64 [ %b, %entry ], [ %ab, %x ], [ %a, %y ]`\n");
}

// Two blocks with one label: reported once before either path runs, and every block keeps its
// position as its id; a branch to the label goes to the later block on both paths.
TEST(DuplicateLabels, ReportedOnceAndIdsArePositions) {
  const char *error = "error QIR0200: label `a` is defined twice / defined again here / `a:\n" X(
      "null") "  ret void`\n";
  const std::string executed =
      module("entry:\n  br label %a\na:\n" H("null") "  ret void\n"
                                                     "a:\n" X("null") "  ret void\n");
  EXPECT_EQ(lowered(executed),
            std::string("program main [unrestricted] qubits=1 results=0\nentry:\n  x q0\n  ret\n") +
                error);

  const std::string text = module("entry:\n" MEASURE_BRANCH("a", "a") "a:\n" H(
      "null") "  ret void\na:\n" X("null") "  ret void\n");
  const Lowered l = lowered_whole(text);
  ASSERT_EQ(l.program.blocks.size(), 3u);
  for (ir::BlockId b = 0; b < 3; ++b)
    EXPECT_EQ(l.program.blocks[b].id, b);
  EXPECT_EQ(l.program.blocks[0].term, (ir::Term{ir::Term::CondBr{ir::Operand::value(0), 2, 2}}));
  EXPECT_EQ(fixture::describe_lowerings(l.diagnostics, text), error);
}

// ---- the limits ----

// A single-block loop of `n` iterations, each with `body`, then `exit`.
std::string counted_loop(std::uint64_t n, const std::string &body, const std::string &exit = "") {
  return module("entry:\n  br label %loop\n"
                "loop:\n  %i = phi i64 [ 0, %entry ], [ %j, %loop ]\n" +
                body + "  %j = add i64 %i, 1\n  %c = icmp slt i64 %j, " + std::to_string(n) +
                "\n  br i1 %c, label %loop, label %exit\nexit:\n" + exit + "  ret void\n");
}

// `count` additions to `%{of}`, whose values nothing uses: instructions for the work bounds to
// count.
std::string additions(int count, const std::string &of) {
  std::string out;
  for (int k = 0; k < count; ++k)
    out += "  %a" + std::to_string(k) + " = add i64 %" + of + ", " + std::to_string(k) + "\n";
  return out;
}

// Steps: the entry, the branch into the loop, one branch per iteration: n + 2.
TEST(Limits, StepsBeyond200000FallBack) {
  EXPECT_EQ(lowered(counted_loop(199998, "", RECORD("%j"))),
            "program main [unrestricted] qubits=0 results=0\nentry:\n  record Int 199998\n  ret\n");
  EXPECT_EQ(lowered(counted_loop(199999, "", RECORD("%j"))),
            "program main [unrestricted] qubits=0 results=0\n"
            "entry:\n  br loop\n"
            "loop:\n  %1 = phi [0 0] [1 %0]\n  %0 = add %1 1\n  %2 = icmp slt %0 199999\n"
            "  br %2 ? loop : exit\n"
            "exit:\n  record Int %0\n  ret\n");
}

// Ops are tested before each block: 2,000,000 of them are kept, one block more falls back.
TEST(Limits, OpsBeyond2000000FallBack) {
  std::string twenty;
  for (int k = 0; k < 20; ++k)
    twenty += H("null");
  {
    const Lowered kept = lowered_whole(counted_loop(100000, twenty));
    ASSERT_EQ(kept.program.blocks.size(), 1u);
    EXPECT_EQ(kept.program.blocks[0].ops.size(), 2000000u);
    EXPECT_TRUE(kept.diagnostics.empty());
  }
  const Lowered over = lowered_whole(counted_loop(100001, twenty));
  ASSERT_EQ(over.program.blocks.size(), 3u);
  EXPECT_EQ(over.program.blocks[1].ops.size(), 23u); // phi, 20 gates, add, icmp
  EXPECT_TRUE(over.diagnostics.empty());
}

// A recursive helper whose self-call is not in tail position runs at compile time, nesting one
// level per call: the call made at depth 10,000 is refused and the execution goes on.
TEST(Limits, CallDepthOnTheExecutionPath) {
  auto run = [](int n) {
    return lowered_whole(module("  call void @f(i64 " + std::to_string(n) + ")\n  ret void\n",
                                "define void @f(i64 %n) {\nentry:\n  %z = icmp eq i64 %n, 0\n"
                                "  br i1 %z, label %done, label %rec\n"
                                "rec:\n  %m = sub i64 %n, 1\n  call void @f(i64 %m)\n" H(
                                    "null") "  br label %done\ndone:\n  ret void\n}\n"));
  };
  const Lowered fits = run(9999);
  ASSERT_EQ(fits.program.blocks.size(), 1u);
  EXPECT_EQ(fits.program.blocks[0].ops.size(), 9999u);
  EXPECT_TRUE(fits.diagnostics.empty());
  const Lowered deep = run(10000);
  ASSERT_EQ(deep.program.blocks.size(), 1u);
  EXPECT_EQ(deep.program.blocks[0].ops.size(), 10000u);
  ASSERT_EQ(deep.diagnostics.size(), 1u);
  EXPECT_EQ(deep.diagnostics[0].message, "`f` recurses more than 10000 calls deep");
}

// A function that calls itself again on every way through it never returns: its call is
// refused before any expansion, on the structural path as on the execution path, and a second
// call of it adds nothing. Expanding it would cost its size times the depth limit.
TEST(Limits, EndlessRecursionIsRefusedBeforeExpanding) {
  for (const std::string &callee :
       {std::string(
            "define void @g() {\n" H("null") "  call void @g()\n" X("null") "  ret void\n}\n"),
        // Through another function that calls it back on both of its ways.
        std::string("define void @g() {\na:\n" H(
            "null") "  call void @k(i1 true)\n"
                    "  br label %b\nb:\n  ret void\n}\n"
                    "define void @k(i1 %c) {\na:\n  br i1 %c, label %b, label %d\n"
                    "b:\n  call void @g()\n  br label %e\nd:\n  call void @g()\n"
                    "  br label %e\ne:\n  ret void\n}\n")}) {
    const std::string text =
        module("entry:\n" MEASURE_BRANCH("a", "a") "a:\n  call void @g()\n  call void @g()\n"
                                                   "  ret void\n",
               callee);
    const Lowered l = lowered_whole(text);
    ASSERT_EQ(l.program.blocks.size(), 2u) << callee;
    EXPECT_TRUE(l.program.blocks[1].ops.empty()) << callee;
    EXPECT_EQ(fixture::describe_lowerings(l.diagnostics, text),
              "error QIR0200: `g` calls itself again on every way through it / this call never "
              "returns / `call void @g()`\n")
        << callee;
  }
}

// Functions without recursion that call the next one twice would expand 2^k times. What
// expansions add is bounded (2,000,000 ops, or as many instructions when they add none), the
// error names the function that the entry function calls, and the partial expansion is dropped.
// The execution path gives up first (steps), so this is also the structural path's outcome.
TEST(Limits, ExponentialExpansionIsBounded) {
  for (const char *body : {H("null") "  call void @g0()\n  call void @g0()\n" X("null"),
                           "  call void @g0()\n  call void @g0()\n"}) {
    std::string helpers = "define void @g0() {\n  ret void\n}\n";
    for (int k = 1; k <= 24; ++k) {
      std::string twice = body;
      for (std::size_t at; (at = twice.find("@g0()")) != std::string::npos;)
        twice.replace(at, 5, "@G" + std::to_string(k - 1) + "()");
      helpers += "define void @g" + std::to_string(k) + "() {\n" + twice + "  ret void\n}\n";
    }
    for (std::size_t at; (at = helpers.find("@G")) != std::string::npos;)
      helpers.replace(at, 2, "@g");
    const std::string text =
        module(X(Q1) "  call void @g24()\n" H(Q1) "  call void @g24()\n  ret void\n", helpers);
    const Lowered l = lowered_whole(text);
    ASSERT_EQ(l.program.blocks.size(), 1u) << body;
    EXPECT_EQ(ir::render_program(l.program),
              "program main [unrestricted] qubits=2 results=0\n0:\n  x q1\n  h q1\n  ret\n");
    const std::string overflow = "error QIR0200: `g24` expands to more than 2000000 operations / "
                                 "while expanding this call / `call void @g24()`\n";
    EXPECT_EQ(fixture::describe_lowerings(l.diagnostics, text), overflow + overflow) << body;
  }
}

// A control array of 65,536 qubits is expanded at every use: the qubit operands that a lowering
// appends are bounded. The loop unrolls 256 gates, then the execution path gives up and the
// structural path keeps the loop; written out, the 257th gate is refused.
TEST(Limits, QubitOperandsAreBounded) {
  const std::string alloc =
      "  %arr = call %Array* @__quantum__rt__qubit_allocate_array(i64 65535)\n"
      "  %t = call %Qubit* @__quantum__rt__qubit_allocate()\n";
  const std::string gate = "  call void @__quantum__qis__x__ctl(%Array* %arr, %Qubit* %t)\n";
  const Lowered looped =
      lowered_whole(module("entry:\n" + alloc +
                           "  br label %loop\n"
                           "loop:\n  %i = phi i64 [ 0, %entry ], [ %j, %loop ]\n" +
                           gate +
                           "  %j = add i64 %i, 1\n  %c = icmp slt i64 %j, 100000\n"
                           "  br i1 %c, label %loop, label %exit\nexit:\n  ret void\n"));
  ASSERT_EQ(looped.program.blocks.size(), 3u);
  EXPECT_EQ(looped.program.num_qubits, 65536u);
  ASSERT_EQ(looped.program.blocks[1].ops.size(), 4u);
  EXPECT_EQ(looped.program.blocks[1].ops[1].as_gate()->controls.size(), 65535u);
  EXPECT_TRUE(looped.diagnostics.empty());

  std::string body = "entry:\n" + alloc + MEASURE_BRANCH("a", "a") "a:\n";
  for (int k = 0; k < 257; ++k)
    body += gate;
  const std::string text = module(body + "  ret void\n");
  const Lowered written = lowered_whole(text);
  ASSERT_EQ(written.program.blocks.size(), 2u);
  EXPECT_EQ(written.program.blocks[1].ops.size(), 256u);
  ASSERT_EQ(written.diagnostics.size(), 1u);
  EXPECT_EQ(fixture::describe_lowerings(written.diagnostics, text),
            "error QIR0200: the program expands to more than 16777216 qubit operands / this "
            "call passes the limit / `call void @__quantum__qis__x__ctl(%Array* %arr, %Qubit* "
            "%t)`\n");
  EXPECT_EQ(written.diagnostics[0].labels[0].span.start,
            text.rfind("  call void @__quantum__qis__x__ctl") + 2);
}

// Calls refused at the depth limit, and long blocks without ops run in a loop, cost execution
// budget too: such programs fall back to the structural path instead of running without end.
TEST(Limits, ManyCallsAtTheDepthLimitFallBack) {
  std::string calls;
  for (int k = 0; k < 1000; ++k)
    calls += "  call void @g(i64 %m)\n";
  const std::string text = module("  call void @g(i64 100000)\n  ret void\n",
                                  "define void @g(i64 %n) {\na:\n  %z = icmp eq i64 %n, 0\n"
                                  "  br i1 %z, label %b, label %c\nc:\n  %m = sub i64 %n, 1\n" +
                                      calls + "  br label %b\nb:\n  ret void\n}\n");
  // Nothing in it depends on a measurement: the recursion is refused for the depth it reached.
  EXPECT_EQ(lowered(text),
            "program main [unrestricted] qubits=0 results=0\n0:\n  ret\n"
            "error QIR0200: `g` recurses more than 10000 calls deep / while expanding this call / "
            "`call void @g(i64 100000)` / the limit is reached at this call / `call void @g(i64 "
            "%m)`\n");
}

// A recursion that can end but reads more than the work bound before it does is refused on the
// execution path, naming the recursive function at its outermost call; the structural path could
// not expand it either. Calls without recursion that run over the bound fall back instead.
TEST(Limits, RecursionPastTheWorkBound) {
  const std::string text =
      module("  call void @outer()\n" H("null") "  ret void\n",
             "define void @outer() {\n  call void @g(i64 9000)\n  ret void\n}\n"
             "define void @g(i64 %n) {\na:\n  %z = icmp eq i64 %n, 0\n"
             "  br i1 %z, label %b, label %c\nc:\n" +
                 additions(500, "n") +
                 "  %m = sub i64 %n, 1\n  call void @g(i64 %m)\n  call void @g(i64 %m)\n"
                 "  br label %b\nb:\n  ret void\n}\n");
  const Lowered l = lowered_whole(text);
  ASSERT_EQ(l.program.blocks.size(), 1u);
  EXPECT_EQ(ir::render_program(l.program),
            "program main [unrestricted] qubits=1 results=0\nentry:\n  h q0\n  ret\n");
  EXPECT_EQ(fixture::describe_lowerings(l.diagnostics, text),
            "error QIR0200: `g` expands to more than 2000000 operations / while expanding this "
            "call / `call void @g(i64 9000)`\n");
}

// A branching function that is still a call when inlining stops is refused, but not as
// recursion: nothing calls it back.
TEST(Limits, BranchingCalleeLeftAtTheRoundLimitIsNoRecursion) {
  std::string calls;
  for (int k = 0; k < 65; ++k)
    calls += "  call void @g()\n";
  const std::string text =
      module("entry:\n" MEASURE_BRANCH("a", "a") "a:\n" + calls + "  ret void\n",
             "define void @g() {\na:\n  br label %b\nb:\n  ret void\n}\n");
  const Lowered l = lowered_whole(text);
  ASSERT_EQ(l.diagnostics.size(), 2u);
  EXPECT_EQ(fixture::describe_lowerings(l.diagnostics, text),
            "warning: stopped inlining after the round limit / note: the program may call "
            "helper functions recursively\n"
            "error QIR0200: `g` branches and was not inlined at this call / only functions "
            "without branches can be expanded in place / `call void @g()`\n");
}

TEST(Limits, InstructionsRunBeyond20000000FallBack) {
  const Lowered l = lowered_whole(counted_loop(150000, additions(150, "i")));
  EXPECT_EQ(l.program.blocks.size(), 3u);
  EXPECT_TRUE(l.diagnostics.empty());
}

// A refusal names its real cause: what a choice made at run time is between, as the use that
// needs it says, and why a function that calls itself is not expanded.
class Causes : public testing::TestWithParam<Case> {};

TEST_P(Causes, TheMessageNamesIt) {
  const Lowered l = lowered_whole(GetParam().text);
  EXPECT_EQ(fixture::describe_lowerings(l.diagnostics, GetParam().text), GetParam().expected);
}

std::string data_file(const char *name) {
  return fixture::read_file(std::filesystem::path(VORN_TEST_DATA) / "ll" / name);
}

#define SELECT_OF_RESULTS                                                                          \
  "  %s = select i1 %m, %Result* inttoptr (i64 1 to %Result*), %Result* inttoptr (i64 2 to "       \
  "%Result*)\n  %one = call %Result* @__quantum__rt__result_get_one()\n"
#define OPAQUE_PHI                                                                                 \
  "a:\n  br label %j\nb:\n  br label %j\n"                                                         \
  "j:\n  %p = phi ptr [ inttoptr (i64 1 to ptr), %a ], [ inttoptr (i64 2 to ptr), %b ]\n"
// Counts down from `n` to 0, an x on every return.
#define COUNTDOWN(branch_on_a_measurement)                                                         \
  "define internal void @rec(i64 %n) {\nentry:\n" branch_on_a_measurement                          \
  "  %c = icmp eq i64 %n, 0\n  br i1 %c, label %done, label %go\n"                                 \
  "go:\n  %k = sub i64 %n, 1\n  call void @rec(i64 %k)\n" X("null") "  ret void\n"                 \
                                                                    "done:\n  ret void\n}\n"

INSTANTIATE_TEST_SUITE_P(
    Refusals, Causes,
    testing::Values(
        // The operands are untyped pointers; recording one as a result says what is chosen.
        Case{"helper_returns_a_choice_between_results", data_file("qir_result_choice_message.ll"),
             "error QIR0200: `%r` comes from a choice between measurement results at run time / "
             "result operands must be known at compile time / `%r = phi ptr [null, %one], "
             "[inttoptr (i64 1 to ptr), %zero]` / its value is needed here / `ptr %r`\n"},
        Case{"choice_between_addresses_used_as_a_qubit",
             module("entry:\n" MEASURE_BRANCH("a", "b") OPAQUE_PHI
                    "  call void @__quantum__qis__x__body(ptr %p)\n  ret void\n"),
             "error QIR0200: `%p` comes from a choice between qubits at run time / qubit operands "
             "must be known at compile time / `%p = phi ptr [ inttoptr (i64 1 to ptr), %a ], [ "
             "inttoptr (i64 2 to ptr), %b ]` / its value is needed here / `ptr %p`\n"},
        // Comparing with result one reads the chosen measurement; comparing addresses does not.
        Case{"choice_between_results_compared_with_result_one",
             module("entry:\n" MEASURE_BRANCH(
                 "a", "a") "a:\n" SELECT_OF_RESULTS
                           "  %e = icmp eq %Result* %s, %one\n  %f = icmp eq %Result* %s, null\n"
                           "  call void @__quantum__rt__bool_record_output(i1 %e, i8* null)\n"
                           "  call void @__quantum__rt__bool_record_output(i1 %f, i8* null)\n"
                           "  ret void\n"),
             "error QIR0200: `%s` comes from a choice between measurement results at run time / "
             "result operands must be known at compile time / `%s = select i1 %m, %Result* "
             "inttoptr (i64 1 to %Result*), %Result* inttoptr (i64 2 to %Result*)` / its value "
             "is needed here / `%e = icmp eq %Result* %s, %one`\n"},
        Case{"choice_between_results_in_result_equal",
             module("entry:\n" MEASURE_BRANCH(
                 "a",
                 "a") "a:\n" SELECT_OF_RESULTS
                      "  %e = call i1 @__quantum__rt__result_equal(%Result* %one, %Result* %s)\n"
                      "  ret void\n"),
             "error QIR0200: `%s` comes from a choice between measurement results at run time / "
             "result operands must be known at compile time / `%s = select i1 %m, %Result* "
             "inttoptr (i64 1 to %Result*), %Result* inttoptr (i64 2 to %Result*)` / its value "
             "is needed here / `%Result* %s`\n"},
        // Nothing in the recursion depends on the measurement.
        Case{"recursion_on_a_counter_after_a_branch_on_a_measurement",
             data_file("qir_counter_recursion_after_branch.ll"),
             "error QIR0200: `rec` calls itself, which cannot be expanded where the program is "
             "lowered block by block / a function that calls itself is expanded only when the "
             "whole program runs at compile time / `call void @rec(i64 5)` / this branch on a "
             "measurement makes the program be lowered block by block / `i1 %m` / note: block by "
             "block, only calls in tail position can become a loop\n"},
        Case{"recursion_on_a_counter_before_a_branch_on_a_measurement",
             module("entry:\n  call void @rec(i64 3)\n" MEASURE_BRANCH("a", "a") "a:\n  ret void\n",
                    COUNTDOWN("")),
             "error QIR0200: `rec` calls itself, which cannot be expanded where the program is "
             "lowered block by block / a function that calls itself is expanded only when the "
             "whole program runs at compile time / `call void @rec(i64 3)` / this branch on a "
             "measurement makes the program be lowered block by block / `i1 %m` / note: block by "
             "block, only calls in tail position can become a loop\n"},
        Case{"recursion_that_branches_on_a_measurement",
             module("entry:\n  call void @rec(i64 3)\n  ret void\n",
                    COUNTDOWN(MEASURE_BRANCH("more", "more") "more:\n")),
             "error QIR0200: `rec` calls itself in a way that depends on a measurement / only "
             "calls in tail position can become a loop / `call void @rec(i64 3)`\n"}));

#undef COUNTDOWN
#undef OPAQUE_PHI
#undef SELECT_OF_RESULTS
#undef MEASURE_BRANCH

} // namespace
} // namespace vorn::lower
