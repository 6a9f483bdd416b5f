// The lowering of control flow that the runtime follows: allocations on every pass of a loop
// lowered block by block, allocations beside constant addresses, phis checked against the edges
// into their block, and loop phis that read a value defined further down.
#include <gtest/gtest.h>

#include <string>

#include "qir_front.hpp"

namespace vorn::lower {
namespace {

constexpr const char *kPrelude = "%Qubit = type opaque\n%Result = type opaque\n"
                                 "%Array = type opaque\n";

std::string module(const std::string &body, const std::string &extra = "") {
  return std::string(kPrelude) + extra + "define void @main() #0 {\n" + body +
         "}\nattributes #0 = { \"entry_point\" \"required_num_qubits\"=\"1\" "
         "\"required_num_results\"=\"1\" }\n";
}

// The IR text of the lowered program, then one line per lowering diagnostic.
std::string lowered(const std::string &text) {
  std::string out;
  fixture::on_large_stack([&] {
    const parse::ParseResult parsed = parse::parse_module(text);
    EXPECT_EQ(fixture::describe_lowerings(parsed.diagnostics, text), "");
    const Lowered l = lower(parsed.module);
    out = ir::render_program(l.program) + fixture::describe_lowerings(l.diagnostics, text);
  });
  return out;
}

#define ALLOCATE(q) "  " q " = call %Qubit* @__quantum__rt__qubit_allocate()\n"
#define X(q) "  call void @__quantum__qis__x__body(%Qubit* " q ")\n"
#define RECORD(v) "  call void @__quantum__rt__int_record_output(i64 " v ", i8* null)\n"
// Measures q0 into r0, runs `before`, then loops on r0 from `entry` to `loop`, whose body ends
// the block.
#define LOOP_ON_A_MEASUREMENT(before, body)                                                        \
  "entry:\n  call void @__quantum__qis__mz__body(%Qubit* null, %Result* null)\n" before            \
  "  br label %loop\nloop:\n" body                                                                 \
  "  %m = call i1 @__quantum__qis__read_result__body(%Result* null)\n"                             \
  "  br i1 %m, label %loop, label %exit\nexit:\n  ret void\n"

struct Case {
  const char *name;
  std::string text;
  const char *expected;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class LoweredFlow : public testing::TestWithParam<Case> {};

TEST_P(LoweredFlow, ExactIrAndDiagnostics) {
  EXPECT_EQ(lowered(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lowering, LoweredFlow,
    testing::Values(
        // Every pass resets the qubit the allocation stands for, as a new one would be in |0>;
        // the allocation before the loop runs once.
        Case{"allocation_in_a_loop_is_reset_on_every_pass",
             module(LOOP_ON_A_MEASUREMENT(ALLOCATE("%a") X("%a"), ALLOCATE("%q") X("%q"))),
             "program main [unrestricted] qubits=3 results=1\n"
             "entry:\n  measure q0 -> r0\n  x q1\n  br loop\n"
             "loop:\n  reset q2\n  x q2\n  %0 = read r0\n  br %0 ? loop : exit\n"
             "exit:\n  ret\n"},
        Case{"array_in_a_loop_is_reset_on_every_pass",
             module(LOOP_ON_A_MEASUREMENT(
                 "", "  %a = call %Array* @__quantum__rt__qubit_allocate_array(i64 2)\n")),
             "program main [unrestricted] qubits=3 results=1\n"
             "entry:\n  measure q0 -> r0\n  br loop\n"
             "loop:\n  reset q1\n  reset q2\n  %0 = read r0\n  br %0 ? loop : exit\n"
             "exit:\n  ret\n"},
        // The qubit the runtime gives `%q` is not q2; `%r` gets q3 all the same.
        Case{"allocation_after_a_constant_address",
             module("entry:\n" X("inttoptr (i64 2 to %Qubit*)") ALLOCATE("%p") ALLOCATE("%q")
                        ALLOCATE("%r") X("%q") X("%r") "  ret void\n"),
             "program main [unrestricted] qubits=4 results=1\nentry:\n  x q2\n  x q3\n  ret\n"
             "error QIR0200: the allocation of `%q` would get qubit 2, which the program already "
             "uses by its constant address / the runtime allocates a qubit of its own here / `%q = "
             "call %Qubit* @__quantum__rt__qubit_allocate()` / qubit 2 is used here / `%Qubit* "
             "inttoptr (i64 2 to %Qubit*)`\n"},
        // The reserved value of the phi copies the chosen address; the choice itself is read.
        Case{"loop_phi_of_a_later_address",
             module(LOOP_ON_A_MEASUREMENT(
                 "", "  %acc = phi i64 [ 0, %entry ], [ %i, %loop ]\n"
                     "  %b = call i1 @__quantum__qis__read_result__body(%Result* null)\n"
                     "  %x = select i1 %b, ptr inttoptr (i64 1 to ptr), ptr null\n"
                     "  %i = ptrtoint ptr %x to i64\n" RECORD("%acc"))),
             "program main [unrestricted] qubits=1 results=1\n"
             "entry:\n  measure q0 -> r0\n  br loop\n"
             "loop:\n  %1 = phi [0 0] [1 %0]\n  %2 = read r0\n  %3 = select %2 1 0\n"
             "  %0 = bitcast %3 to i64\n  record Int %1\n  %4 = read r0\n  br %4 ? loop : exit\n"
             "exit:\n  ret\n"},
        // A phi that reads an allocated qubit as a number says why it has none.
        Case{"loop_phi_of_a_later_allocation",
             module(LOOP_ON_A_MEASUREMENT("", "  %acc = phi ptr [ undef, %entry ], [ %q, %loop ]\n"
                                              "  %n = ptrtoint ptr %acc to i64\n" ALLOCATE("%q")
                                                  RECORD("%n"))),
             "program main [unrestricted] qubits=2 results=1\n"
             "entry:\n  measure q0 -> r0\n  br loop\n"
             "loop:\n  %1 = phi [0 0] [1 %0]\n  %2 = ptrtoint %1 to i64\n  reset q1\n"
             "  record Int %2\n  %3 = read r0\n  br %3 ? loop : exit\nexit:\n  ret\n"
             "error QIR0200: the address of `%q` is only known when the program runs / it is "
             "used as a number here / `%acc = phi ptr [ undef, %entry ], [ %q, %loop ]`\n"},
        // A parser keeps no unwinding edge: the phi of the landing pad's block is left alone.
        Case{"phi_of_an_unwind_destination",
             std::string(
                 "declare i32 @pers(...)\ndefine internal void @f() {\nentry:\n  ret void\n}\n"
                 "define void @main() #0 personality ptr @pers {\nentry:\n"
                 "  invoke void @f() to label %ok unwind label %lp\nok:\n"
                 "  %p = phi i64 [ 1, %entry ]\n") +
                 RECORD("%p") "  ret void\nlp:\n  %q = phi i64 [ 2, %entry ]\n"
                              "  %l = landingpad { ptr, i32 } cleanup\n" RECORD(
                                  "%q") "  ret void\n}\nattributes #0 = { \"entry_point\" }\n",
             "program main [unrestricted] qubits=0 results=0\nentry:\n  record Int 1\n  ret\n"},
        // In a function that nothing calls, the label names its function.
        Case{"phi_edges_of_a_helper",
             module("entry:\n  ret void\n",
                    "define i64 @f(i1 %c) {\nentry:\n  br i1 %c, label %a, label %b\na:\n"
                    "  br label %b\nb:\n  %v = phi i64 [ 1, %a ], [ 2, %a ], [ 3, %entry ]\n"
                    "  ret i64 %v\n}\n"),
             "program main [unrestricted] qubits=1 results=1\nentry:\n  ret\n"
             "error QIR0200: phi takes different values from block `a` in `@f` / one block passes "
             "one value / `%v = phi i64 [ 1, %a ], [ 2, %a ], [ 3, %entry ]`\n"}));

} // namespace
} // namespace vorn::lower
