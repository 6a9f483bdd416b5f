// Instruction lowering on both paths: calls, classical operations, casts, phis, memory, and the
// exact diagnostics.
#include <gtest/gtest.h>

#include "lower_harness.hpp"
#include "qir_front.hpp"

namespace vorn::lower {
namespace {

using fixture::BodyLowering;

struct Case {
  const char *name;
  const char *body;
  const char *structural;
  const char *execution = nullptr; // nullptr: the same as structural
  const char *globals = "";
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Instructions : public testing::TestWithParam<Case> {};

TEST_P(Instructions, StructuralPath) {
  EXPECT_EQ(BodyLowering(GetParam().body, false, "", GetParam().globals).show(),
            GetParam().structural);
}

// Compile-time calls nest as deep as the depth limit, which needs the compile worker's stack.
TEST_P(Instructions, ExecutionPath) {
  const char *expected = GetParam().execution ? GetParam().execution : GetParam().structural;
  fixture::on_large_stack([&] {
    EXPECT_EQ(BodyLowering(GetParam().body, true, "", GetParam().globals).show(), expected);
  });
}

#define RECORD_INT(v) "call void @__quantum__rt__int_record_output(i64 " v ", i8* null)\n"

INSTANTIATE_TEST_SUITE_P(
    Calls, Instructions,
    testing::Values(
        Case{"undefined", "call void @foo()\n",
             "error QIR0200: call to undefined function `foo` / no definition or declaration in "
             "this module / `call void @foo()`\n"},
        Case{"declared_only", "call void @ext(i64 1)\n",
             "warning: ignoring call to unknown external function `ext` / not a QIR intrinsic / "
             "`call void @ext(i64 1)`\n",
             nullptr, "declare void @ext(i64)\n"},
        Case{"unknown_qis_name", "call void @__quantum__qis__u3__body(%Qubit* null)\n",
             "error QIR0200: unsupported quantum instruction `__quantum__qis__u3__body` / "
             "dropping it would change what the program computes / `call void "
             "@__quantum__qis__u3__body(%Qubit* null)`\n"},
        Case{"declared_qis_name_is_still_unsupported",
             "call void @__quantum__qis__u3__body(%Qubit* null)\n",
             "error QIR0200: unsupported quantum instruction `__quantum__qis__u3__body` / "
             "dropping it would change what the program computes / `call void "
             "@__quantum__qis__u3__body(%Qubit* null)`\n",
             nullptr, "declare void @__quantum__qis__u3__body(%Qubit*)\n"},
        Case{"indirect", "call void %fp()\n",
             "error QIR0200: indirect calls are not supported / callee is not a symbol / `call "
             "void %fp()`\n"},
        Case{"a_defined_qis_name_is_the_intrinsic",
             "call void @__quantum__qis__h__body(%Qubit* null)\n", "h q0\n", nullptr,
             "define void @__quantum__qis__h__body(%Qubit* %q) {\n"
             "  call void @__quantum__qis__x__body(%Qubit* %q)\n  ret void\n}\n"},
        // The structural path expands a one-block callee in place; the execution path runs it
        // and folds what it computes.
        Case{"one_block_callee_in_place",
             "%r = call i64 @twice(i64 3, %Qubit* null)\n" RECORD_INT("%r"),
             "h q0\n%0 = mul 3 2\nrecord Int %0\n", "h q0\nrecord Int 6\n",
             "define i64 @twice(i64 %x, %Qubit* %q) {\n"
             "  call void @__quantum__qis__h__body(%Qubit* %q)\n"
             "  %y = mul i64 %x, 2\n  ret i64 %y\n}\n"},
        Case{"callee_sees_only_its_parameters", "%a = add i64 1, 1\ncall void @peek()\n",
             "%0 = add 1 1\n"
             "error QIR0200: `%a` is not defined / unknown value / `%b = add i64 %a, 1`\n",
             "error QIR0200: `%a` is not defined / unknown value / `%b = add i64 %a, 1`\n",
             "define void @peek() {\n  %b = add i64 %a, 1\n  ret void\n}\n"},
        // Every way through `loop` calls it again: refused before any expansion, on both
        // paths, once however often it is called.
        Case{"endless_recursion", "call void @loop()\ncall void @loop()\n",
             "error QIR0200: `loop` calls itself again on every way through it / this call never "
             "returns / `call void @loop()`\n",
             nullptr,
             "define void @loop() {\na:\n  call void @loop()\n  br label %b\nb:\n  ret "
             "void\n}\n"},
        // A way out that the program never takes is a way out all the same: the recursion runs
        // at compile time, and block by block it is refused.
        Case{"recursion_with_a_way_out", "call void @loop(i1 false)\n",
             "error QIR0200: `loop` calls itself, which cannot be expanded where the program is "
             "lowered block by block / a function that calls itself is expanded only when the "
             "whole program runs at compile time / `call void @loop(i1 false)` / note: block by "
             "block, only calls in tail position can become a loop\n",
             "error QIR0200: `loop` recurses more than 10000 calls deep / while expanding this "
             "call / `call void @loop(i1 %c)`\n",
             "define void @loop(i1 %c) {\na:\n  br i1 %c, label %b, label %r\n"
             "r:\n  call void @loop(i1 %c)\n  br label %b\nb:\n  ret void\n}\n"}));

INSTANTIATE_TEST_SUITE_P(
    Classical, Instructions,
    testing::Values(
        Case{"constant_addition", "%x = add i64 1, 2\n" RECORD_INT("%x"),
             "%0 = add 1 2\nrecord Int %0\n", "record Int 3\n"},
        Case{"i8_255_is_minus_one", "%x = add i8 255, 0\n" RECORD_INT("%x"),
             "%0 = add -1 0\nrecord Int %0\n", "record Int -1\n"},
        Case{"float_operands_are_single_precision",
             "%x = fadd float 0.1, 0.0\n"
             "call void @__quantum__rt__double_record_output(double %x, i8* null)\n",
             "%0 = fadd 0.10000000149011612 0\nrecord Double %0\n",
             "record Double 0.10000000149011612\n"},
        Case{"comparisons",
             "%c = icmp slt i8 255, 0\n%d = fcmp olt double 1.0, 0.5\n"
             "call void @__quantum__rt__bool_record_output(i1 %c, i8* null)\n"
             "call void @__quantum__rt__bool_record_output(i1 %d, i8* null)\n",
             "%0 = icmp slt -1 0\n%1 = fcmp olt 1 0.5\nrecord Bool %0\nrecord Bool %1\n",
             "record Bool true\nrecord Bool false\n"},
        Case{"run_time_values_stay_assignments",
             "%b = call i1 @__quantum__qis__read_result__body(%Result* null)\n"
             "%x = zext i1 %b to i64\n%y = select i1 %b, i64 %x, i64 7\n" RECORD_INT("%y"),
             "%0 = read r0\n%1 = zext %0 to i64\n%2 = select %0 %1 7\nrecord Int %2\n"},
        // A select on a constant is the value it chooses, on both paths.
        Case{"select_of_constants", "%y = select i1 true, i64 3, i64 7\n" RECORD_INT("%y"),
             "record Int 3\n"},
        Case{"unbound_operand", "%x = add i64 %nope, 1\n",
             "error QIR0200: `%nope` is not defined / unknown value / `%x = add i64 %nope, 1`\n"},
        Case{"select_reports_every_operand", "%s = select i1 %c, i64 %a, i64 %b\n",
             "error QIR0200: `%c` is not defined / unknown value / `%s = select i1 %c, i64 %a, "
             "i64 %b`\n"
             "error QIR0200: `%a` is not defined / unknown value / `%s = select i1 %c, i64 %a, "
             "i64 %b`\n"
             "error QIR0200: `%b` is not defined / unknown value / `%s = select i1 %c, i64 %a, "
             "i64 %b`\n"},
        Case{"freeze_of_a_constant_binds_nothing", "%f = freeze i64 1\n%x = add i64 %f, 1\n",
             "error QIR0200: `%f` is not defined / unknown value / `%x = add i64 %f, 1`\n"},
        Case{"aggregate_fields_are_reported_at_their_use_and_fences_do_nothing",
             "%e = extractvalue {i64, i64} zeroinitializer, 0\nfence seq_cst\n" RECORD_INT("%e"),
             "record Int -\n"
             "error QIR0200: `%e` comes from `extractvalue`, a field of an aggregate value / "
             "aggregate values are not supported / `%e = extractvalue {i64, i64} "
             "zeroinitializer, 0` / its value is needed here / `i64 %e`\n"},
        // The value of a dropped instruction is reported where it is used, as dropped.
        Case{"unsupported_opcode",
             "%x = extractelement <2 x i64> zeroinitializer, i32 0\n" RECORD_INT("%x"),
             "record Int -\n"
             "warning: ignoring unsupported instruction `extractelement` / this opcode has no "
             "quantum meaning / `%x = extractelement <2 x i64> zeroinitializer, i32 0`\n"
             "error QIR0200: `%x` comes from `extractelement`, which has no quantum meaning and "
             "was dropped / this instruction was dropped / `%x = extractelement <2 x i64> "
             "zeroinitializer, i32 0` / its value is needed here / `i64 %x`\n"}));

// A result or a qubit used as data is its address, never its measured bit; only comparisons with
// result one or zero read a measurement. An address the runtime hands out stands for an unknown
// value, reported where that is used, and accepted where it is not.
INSTANTIATE_TEST_SUITE_P(
    Addresses, Instructions,
    testing::Values(
        Case{"results_compared_by_address",
             "%r = inttoptr i64 2 to %Result*\n"
             "call void @__quantum__qis__mz__body(%Qubit* null, %Result* %r)\n"
             "%e = icmp eq %Result* %r, inttoptr (i64 1 to %Result*)\n"
             "%n = ptrtoint %Result* %r to i64\n" RECORD_INT("%n"),
             "measure q0 -> r2\nrecord Int 2\n"},
        // A choice between constant addresses at run time is the chosen address.
        Case{"choice_between_results_made_a_number",
             "%m = call i1 @__quantum__qis__read_result__body(%Result* null)\n"
             "%s = select i1 %m, %Result* inttoptr (i64 1 to %Result*), %Result* null\n"
             "%n = ptrtoint %Result* %s to i64\n%e = icmp eq %Result* %s, null\n" RECORD_INT("%n"),
             "%0 = read r0\n%1 = select %0 1 0\n%2 = icmp eq %1 0\nrecord Int %1\n"},
        Case{"address_moved_by_getelementptr",
             "%c = inttoptr i64 1 to ptr\n%g = getelementptr i8, ptr %c, i64 4\n"
             "%z = getelementptr i8, ptr %c, i64 0\n%n = ptrtoint ptr %g to i64\n"
             "call void @__quantum__qis__x__body(ptr %z)\n",
             "x q1\n"
             "error QIR0200: `%g` comes from an address moved by `getelementptr`, which is not "
             "modelled / this moves the address of a qubit or a result / `%g = getelementptr i8, "
             "ptr %c, i64 4` / its value is needed here / `%n = ptrtoint ptr %g to i64`\n"},
        Case{"measured_result_compared_with_one",
             "%r = call %Result* @__quantum__qis__m__body(%Qubit* null)\n"
             "%one = call %Result* @__quantum__rt__result_get_one()\n"
             "%e = icmp ne %Result* %one, %r\n",
             "measure q0 -> r0\n%0 = read r0\n%1 = icmp ne true %0\n"},
        Case{"address_of_an_allocated_qubit",
             "%q = call %Qubit* @__quantum__rt__qubit_allocate()\n"
             "%z = icmp eq %Qubit* %q, null\n%unused = icmp ne %Qubit* %q, null\n"
             "%k = zext i1 %z to i64\n",
             "error QIR0200: `%z` comes from the address of `%q`, which is only known when the "
             "program runs / the address is used as a number here / `%z = icmp eq %Qubit* %q, "
             "null` / its value is needed here / `%k = zext i1 %z to i64`\n"},
        Case{"address_kept_in_memory",
             "%one = call %Result* @__quantum__rt__result_get_one()\n%s = alloca i64\n"
             "%n = ptrtoint %Result* %one to i64\nstore i64 %n, i64* %s\n",
             "error QIR0200: `%n` comes from the address of `%one`, which is only known when the "
             "program runs / the address is used as a number here / `%n = ptrtoint %Result* "
             "%one to i64` / its value is needed here / `store i64 %n, i64* %s`\n",
             "gave up\n"}));

INSTANTIATE_TEST_SUITE_P(
    Casts, Instructions,
    testing::Values(
        Case{"inttoptr_to_a_qubit",
             "%q = inttoptr i64 3 to %Qubit*\ncall void @__quantum__qis__h__body(%Qubit* %q)\n",
             "h q3\n"},
        Case{"inttoptr_out_of_range", "%q = inttoptr i64 70000 to %Qubit*\n",
             "error QIR0200: index 70000 is out of range / ids must be below 65536 / `%q = "
             "inttoptr i64 70000 to %Qubit*`\n"},
        Case{"inttoptr_negative_to_ptr", "%q = inttoptr i64 -1 to ptr\n",
             "error QIR0200: index -1 is out of range / ids must be below 65536 / `%q = inttoptr "
             "i64 -1 to ptr`\n"},
        Case{"an_address_is_a_qubit_or_a_result",
             "%a = inttoptr i64 2 to i8*\n"
             "call void @__quantum__qis__mz__body(%Qubit* %a, %Result* %a)\n",
             "measure q2 -> r2\n"},
        Case{"inttoptr_to_a_result",
             "%r = inttoptr i64 4 to %Result*\n"
             "call void @__quantum__qis__mz__body(%Qubit* null, %Result* %r)\n",
             "measure q0 -> r4\n"},
        // A pointer cast keeps the qubit; made a number, the pointer is its address, on both
        // paths, which a cast back to a pointer makes the qubit again.
        Case{"pointer_casts_keep_the_qubit",
             "%q = inttoptr i64 3 to %Qubit*\n%p = bitcast %Qubit* %q to i8*\n"
             "%i = ptrtoint i8* %p to i64\n%r = inttoptr i64 %i to %Qubit*\n"
             "call void @__quantum__qis__h__body(%Qubit* %r)\n" RECORD_INT("%i"),
             "h q3\nrecord Int 3\n"}));

INSTANTIATE_TEST_SUITE_P(
    ConstantExpressions, Instructions,
    testing::Values(
        Case{"binary_is_folded", RECORD_INT("add (i64 2, i64 3)") RECORD_INT("mul (i8 16, i8 16)"),
             "record Int 5\nrecord Int 0\n"},
        Case{"numeric_casts_are_applied",
             RECORD_INT("trunc (i64 257 to i8)") RECORD_INT("zext (i8 -1 to i64)") RECORD_INT(
                 "fptosi (double 2.7 to i64)") "call void @__quantum__qis__rx__body(double sitofp "
                                               "(i64 3 to double), "
                                               "%Qubit* null)\n",
             "record Int 1\nrecord Int 255\nrecord Int 2\nrx(3) q0\n"},
        Case{"pointer_casts_pass_their_operand",
             RECORD_INT("ptrtoint (%Qubit* inttoptr (i64 3 to %Qubit*) to i64)"), "record Int 3\n"},
        Case{"nested_in_an_instruction", "%x = add i64 sub (i64 10, i64 3), 1\n" RECORD_INT("%x"),
             "%0 = add 7 1\nrecord Int %0\n", "record Int 8\n"},
        // The address of a global is only known when the program runs, on both paths.
        Case{"unfoldable_number", RECORD_INT("add (i64 ptrtoint (ptr @label to i64), i64 1)"),
             "record Int -\n"
             "error QIR0200: the address of `@label` is only known when the program runs / it is "
             "used as a number here / `i64 add (i64 ptrtoint (ptr @label to i64), i64 1)`\n"}));

INSTANTIATE_TEST_SUITE_P(
    Memory, Instructions,
    testing::Values(
        Case{"slot_store_and_load",
             "%a = alloca i64\nstore i64 5, ptr %a\n%v = load i64, ptr %a\n" RECORD_INT("%v"),
             "store s0 = 5\n%0 = load s0\nrecord Int %0\n", "record Int 5\n"},
        Case{"a_zero_index_is_the_cell_itself",
             "%a = alloca [2 x i64]\n%p = getelementptr [2 x i64], ptr %a, i64 0, i64 0\n"
             "store i64 5, ptr %p\n%v = load i64, ptr %a\n" RECORD_INT("%v"),
             "store s0 = 5\n%0 = load s0\nrecord Int %0\n", "record Int 5\n"},
        // Every element of a stack array would share one cell, so a[1] = 7 would overwrite
        // a[0] = 5.
        Case{
            "an_element_of_a_stack_array",
            "%a = alloca [2 x i64]\n%p0 = getelementptr [2 x i64], ptr %a, i64 0, i64 0\n"
            "%p1 = getelementptr [2 x i64], ptr %a, i64 0, i64 1\n"
            "store i64 5, ptr %p0\nstore i64 7, ptr %p1\n%v = load i64, ptr %p0\n" RECORD_INT("%v"),
            "store s0 = 5\n%0 = load s0\nrecord Int %0\n"
            "error QIR0200: cannot lower an access into an element of a stack array / only the "
            "first element of a stack allocation can be addressed / `%p1 = getelementptr [2 x "
            "i64], ptr %a, i64 0, i64 1`\n",
            "gave up\n"},
        Case{"a_run_time_index_into_a_stack_array",
             "%a = alloca [2 x i64]\n"
             "%i = call i64 @__quantum__rt__array_get_size_1d(%Array* %unknown)\n"
             "%p = getelementptr i64, ptr %a, i64 %i\n",
             "error QIR0200: cannot lower an access into an element of a stack array / only the "
             "first element of a stack allocation can be addressed / `%p = getelementptr i64, "
             "ptr %a, i64 %i`\n",
             "gave up\n"},
        Case{"a_qubit_through_a_cell",
             "%a = alloca %Qubit*\nstore %Qubit* inttoptr (i64 3 to %Qubit*), ptr %a\n"
             "%q = load %Qubit*, ptr %a\ncall void @__quantum__qis__h__body(%Qubit* %q)\n",
             "store s0 = 3\n%0 = load s0\n"
             "error QIR0200: cannot resolve this operand to a qubit / expected a static qubit "
             "reference / `%Qubit* %q` / note: use inttoptr, null, or a constant array index\n",
             "h q3\n"},
        // A result too, by typed or untyped pointer.
        Case{"a_result_through_a_cell",
             "%a = alloca %Result*\nstore %Result* inttoptr (i64 2 to %Result*), ptr %a\n"
             "%r = load %Result*, ptr %a\n"
             "call void @__quantum__rt__result_record_output(%Result* %r, i8* null)\n"
             "%b = alloca ptr\nstore ptr inttoptr (i64 1 to ptr), ptr %b\n%s = load ptr, ptr %b\n"
             "call void @__quantum__rt__result_record_output(ptr %s, ptr null)\n",
             "store s0 = 2\n%0 = load s0\nrecord Result -\nstore s1 = 1\n%1 = load s1\n"
             "record Result -\n"
             "error QIR0200: cannot resolve this operand to a measurement result / expected a "
             "static result reference / `%Result* %r`\n"
             "error QIR0200: cannot resolve this operand to a measurement result / expected a "
             "static result reference / `ptr %s`\n",
             "record Result r2\nrecord Result r1\n"},
        // A constant stored over a qubit replaces it.
        Case{"a_constant_over_a_qubit",
             "%a = alloca i64\nstore %Qubit* inttoptr (i64 3 to %Qubit*), ptr %a\n"
             "store i64 5, ptr %a\n%v = load i64, ptr %a\n" RECORD_INT("%v"),
             "store s0 = 3\nstore s0 = 5\n%0 = load s0\nrecord Int %0\n", "record Int 5\n"},
        Case{"a_run_time_value_into_a_cell",
             "%a = alloca i1\n%b = call i1 @__quantum__qis__read_result__body(%Result* null)\n"
             "store i1 %b, ptr %a\n",
             "%0 = read r0\nstore s0 = %0\n", "%0 = read r0\ngave up\n"},
        Case{"a_load_of_an_empty_cell", "%a = alloca i64\n%v = load i64, ptr %a\n",
             "%0 = load s0\n", "gave up\n"},
        Case{"an_element_of_a_global",
             "%p = getelementptr [2 x %Qubit*], ptr @table, i64 0, i64 1\n"
             "%q = load %Qubit*, ptr %p\ncall void @__quantum__qis__h__body(%Qubit* %q)\n",
             "error QIR0200: cannot resolve this operand to a qubit / expected a static qubit "
             "reference / `%Qubit* %q` / note: use inttoptr, null, or a constant array index\n",
             "h q4\n",
             "@table = constant [2 x %Qubit*] [%Qubit* null, %Qubit* inttoptr (i64 4 to "
             "%Qubit*)]\n"},
        // The execution path does not model global memory: a store into a global would leave
        // the load below reading the initializer.
        Case{"a_store_into_a_global",
             "%p = getelementptr [2 x i64], ptr @data, i64 0, i64 1\nstore i64 9, ptr %p\n"
             "%v = load i64, ptr %p\n" RECORD_INT("%v"),
             "record Int -\nerror QIR0200: `%v` is not defined / unknown value / `i64 %v`\n",
             "gave up\n", "@data = global [2 x i64] [i64 1, i64 2]\n"},
        Case{"a_store_straight_into_a_global", "store i64 9, ptr @data\n", "", "gave up\n",
             "@data = global [2 x i64] [i64 1, i64 2]\n"},
        Case{"a_string_loaded_from_a_global",
             "%s = load i8, ptr @label\ncall void @__quantum__rt__message(i8* %s)\n",
             "message \"té\"\n"},
        // An array of qubits kept in a cell is the whole array: as a control array it keeps
        // every control. The structural path does not follow it through memory.
        Case{"an_array_of_qubits_through_a_cell",
             "%a = alloca %Array*\n"
             "%arr = call %Array* @__quantum__rt__qubit_allocate_array(i64 3)\n"
             "store %Array* %arr, ptr %a\n%c = load %Array*, ptr %a\n"
             "call void @__quantum__qis__x__ctl(%Array* %c, %Qubit* inttoptr (i64 5 to "
             "%Qubit*))\n",
             "error QIR0200: `%c` comes from an array of qubits kept in memory, which is not "
             "modelled / this store keeps an array in memory / `store %Array* %arr, ptr %a` / its "
             "value is needed here / `%Array* %c`\n",
             "cccx q0, q1, q2, q5\n"},
        // A classical array kept in memory: its elements, read back through the loaded array,
        // are refused once, at the store; the uses of values computed from them add nothing.
        Case{"a_classical_array_through_a_cell",
             "%a = alloca %Array*\n"
             "%arr = call %Array* @__quantum__rt__array_create_1d(i32 8, i64 2)\n"
             "store %Array* %arr, ptr %a\n%c = load %Array*, ptr %a\n"
             "%p = call ptr @__quantum__rt__array_get_element_ptr_1d(%Array* %c, i64 1)\n"
             "%v = load i64, ptr %p\n%w = add i64 %v, 1\n" RECORD_INT("%w"),
             "record Int -\n"
             "error QIR0200: `%v` comes from a classical array kept in memory, which is not "
             "modelled / this store keeps a classical array in memory / `store %Array* %arr, ptr "
             "%a` / its value is needed here / `%w = add i64 %v, 1`\n"},
        // Loaded before any store into its slot is lowered (a loop), an array is not followed
        // either.
        Case{"an_array_loaded_before_its_store",
             "%a = alloca %Array*\n%c = load %Array*, %Array** %a\n"
             "%n = call i64 @__quantum__rt__array_get_size_1d(%Array* %c)\n" RECORD_INT("%n"),
             "record Int -\n"
             "error QIR0200: `%n` comes from an array kept in memory, which is not modelled / "
             "this load reads an array from memory / `%c = load %Array*, %Array** %a` / its "
             "value is needed here / `i64 %n`\n",
             "gave up\n"}));

// The text of a message comes from a global's initializer only while nothing may have written
// into the global; otherwise the message has the empty text.
INSTANTIATE_TEST_SUITE_P(
    GlobalTexts, Instructions,
    testing::Values(
        Case{"written_through_an_element",
             "%p = getelementptr [4 x i8], ptr @g, i64 0, i64 1\nstore i8 66, ptr %p\n"
             "call void @__quantum__rt__message(ptr @g)\n%s = load i8, ptr @g\n"
             "call void @__quantum__rt__message(ptr %s)\n",
             "message \"\"\nmessage \"\"\n", "gave up\n", "@g = global [4 x i8] c\"abc\\00\"\n"},
        Case{"written_by_a_function_it_is_passed_to",
             "call void @w(ptr @g)\ncall void @__quantum__rt__message(ptr @g)\n", "message \"\"\n",
             "gave up\n",
             "@g = global [4 x i8] c\"abc\\00\"\n"
             "define void @w(ptr %p) {\n  %q = getelementptr i8, ptr %p, i64 2\n"
             "  store i8 67, ptr %q\n  ret void\n}\n"},
        // A function that only reads the text, or the runtime, writes nothing.
        Case{"passed_to_a_function_that_reads_it",
             "call void @r(ptr @g)\ncall void @__quantum__rt__message(ptr @g)\n",
             "message \"abc\"\nmessage \"abc\"\n", nullptr,
             "@g = global [4 x i8] c\"abc\\00\"\n"
             "define void @r(ptr %p) {\n  %v = load i8, ptr %p\n"
             "  call void @__quantum__rt__message(ptr @g)\n  ret void\n}\n"},
        Case{"passed_to_an_external_function",
             "call void @ext(ptr @g)\ncall void @__quantum__rt__message(ptr @g)\n",
             "message \"\"\n"
             "warning: ignoring call to unknown external function `ext` / not a QIR intrinsic / "
             "`call void @ext(ptr @g)`\n",
             nullptr, "@g = global [4 x i8] c\"abc\\00\"\ndeclare void @ext(ptr)\n"},
        // Writing into a constant is undefined: a program that runs reads the initializer.
        Case{"a_constant_keeps_its_text",
             "store i8 65, ptr @g\ncall void @__quantum__rt__message(ptr @g)\n",
             "message \"abc\"\n", "gave up\n", "@g = constant [4 x i8] c\"abc\\00\"\n"}));

#undef RECORD_INT

TEST(Phi, StructuralPathReservesIdsForForwardReferences) {
  BodyLowering low("entry:\n  br label %loop\n"
                   "loop:\n  %i = phi i64 [ 0, %entry ], [ %next, %loop ], [ 1, %nowhere ]\n"
                   "  %next = add i64 %i, 1\n  br label %loop\n",
                   false);
  EXPECT_EQ(low.show(),
            "%1 = phi [0 0] [1 %0]\n%0 = add %1 1\n"
            "error QIR0200: phi refers to unknown block `nowhere` / no such block / `%i = phi "
            "i64 [ 0, %entry ], [ %next, %loop ], [ 1, %nowhere ]`\n");
  EXPECT_TRUE(low.lowerer.pending_phis.empty());
  EXPECT_EQ(low.lowerer.next_value, 2u);
}

TEST(Phi, AnOperandNeverAssignedStaysPending) {
  BodyLowering low("a:\n  %i = phi i64 [ %never, %a ]\n  ret void\n", false);
  ASSERT_TRUE(low.lowerer.pending_phis.contains("never"));
  EXPECT_EQ(low.lowerer.pending_phis.at("never").first, 0u);
}

TEST(Phi, ExecutionPathTakesTheValueFromTheBlockItCameFrom) {
  BodyLowering low("", true);
  Lowerer &l = low.lowerer;
  l.bind("q", Binding{Binding::Qubit{7}});
  const ast::Instruction phi{
      "p",
      ast::InstKind::Phi{ast::Ty::Int{64},
                         {{ast::Value::Int{1}, "a"}, {ast::Value::Local{"q"}, "b"}}},
      {}};
  l.lower_instruction(phi);
  EXPECT_TRUE(l.abandoned) << "no previous block";

  BodyLowering again("", true);
  again.lowerer.bind("q", Binding{Binding::Qubit{7}});
  again.lowerer.came_from = "b";
  again.lowerer.lower_instruction(phi);
  EXPECT_FALSE(again.lowerer.abandoned);
  EXPECT_EQ(again.lowerer.bindings.at("p"), Binding{Binding::Qubit{7}});

  BodyLowering elsewhere("", true);
  elsewhere.lowerer.came_from = "c";
  elsewhere.lowerer.lower_instruction(phi);
  EXPECT_TRUE(elsewhere.lowerer.abandoned) << "no pair for the previous block";
}

TEST(Values, TypedConvertsConstantsToTheScalar) {
  BodyLowering low("", false);
  Lowerer &l = low.lowerer;
  auto typed = [&](ast::Value v, ir::Scalar s) {
    auto o = l.typed(v, s, {});
    return o ? ir::render_operand(*o) : std::string("-");
  };
  EXPECT_EQ(typed(ast::Value::Int{255}, ir::Scalar::integer(8)), "-1");
  EXPECT_EQ(typed(ast::Value::Int{3}, ir::Scalar::i1()), "true");
  EXPECT_EQ(typed(ast::Value::Float{1e300}, ir::Scalar::integer(64)), "9223372036854775807");
  EXPECT_EQ(typed(ast::Value::Float{-2.5}, ir::Scalar::i1()), "false");
  EXPECT_EQ(typed(ast::Value::Bool{true}, ir::Scalar::f64()), "1");
  EXPECT_EQ(typed(ast::Value::Float{0.1}, ir::Scalar::f32()), "0.10000000149011612");
  EXPECT_EQ(typed(ast::Value::Int{(ast::Int128{1} << 64) + 5}, ir::Scalar::integer(64)), "5");
  EXPECT_EQ(typed(ast::Value::Undef{}, ir::Scalar::integer(64)), "0");
  EXPECT_EQ(typed(ast::Value::Global{"g"}, ir::Scalar::integer(64)), "-");
  EXPECT_TRUE(l.diagnostics.empty());
}

// fneg, and values that the lowering cannot know: each use names where the value comes from.
#define RECORD_DOUBLE(v) "call void @__quantum__rt__double_record_output(double " v ", i8* null)\n"
#define READ_AS_DOUBLE                                                                             \
  "%r = call i1 @__quantum__qis__read_result__body(%Result* null)\n"                               \
  "%d = uitofp i1 %r to double\n"

INSTANTIATE_TEST_SUITE_P(
    Fneg, Instructions,
    testing::Values(
        // The execution path folds a constant; the structural path assigns.
        Case{"constant", "%a = fneg double 1.5\n" RECORD_DOUBLE("%a"),
             "%0 = fsub -0 1.5\nrecord Double %0\n", "record Double -1.5\n"},
        // A zero changes sign: a subtraction from +0.0 would give +0.0.
        Case{"zero_changes_sign", "%a = fneg double 0.0\n" RECORD_DOUBLE("%a"),
             "%0 = fsub -0 0\nrecord Double %0\n", "record Double -0\n"},
        Case{"flags_and_single_precision",
             "%a = fneg nnan ninf float 0.1\n%b = fpext float %a to double\n" RECORD_DOUBLE("%b"),
             "%0 = fsub -0 0.10000000149011612\n%1 = fpext %0 to double\nrecord Double %1\n",
             "record Double -0.10000000149011612\n"},
        // A value known only at run time is negated at run time on both paths.
        Case{"run_time_value", READ_AS_DOUBLE "%n = fneg double %d\n" RECORD_DOUBLE("%n"),
             "%0 = read r0\n%1 = uitofp %0 to double\n%2 = fsub -0 %1\nrecord Double %2\n"},
        // The angle of a rotation, as the older generators negate it.
        Case{"rotation_angle",
             "%a = fneg double 0.25\ncall void @__quantum__qis__rx__body(double %a, %Qubit* "
             "null)\n",
             "%0 = fsub -0 0.25\nrx(%0) q0\n", "rx(-0.25) q0\n"}));

INSTANTIATE_TEST_SUITE_P(
    UnknownValues, Instructions,
    testing::Values(
        // A qubit from an external allocator: the use names the dropped call.
        Case{"dropped_call_as_qubit",
             "%q = call %Qubit* @ext_qubit()\ncall void @__quantum__qis__h__body(%Qubit* %q)\n",
             "warning: ignoring call to unknown external function `ext_qubit` / not a QIR "
             "intrinsic / `%q = call %Qubit* @ext_qubit()`\n"
             "error QIR0200: `%q` comes from a call to `@ext_qubit`, which has no quantum "
             "meaning and was dropped / this call was dropped / `%q = call %Qubit* "
             "@ext_qubit()` / its value is needed here / `%Qubit* %q`\n",
             nullptr, "declare %Qubit* @ext_qubit()\n"},
        Case{"dropped_call_as_result",
             "%r = call %Result* @ext_result()\n"
             "call void @__quantum__qis__mz__body(%Qubit* null, %Result* %r)\n",
             "warning: ignoring call to unknown external function `ext_result` / not a QIR "
             "intrinsic / `%r = call %Result* @ext_result()`\n"
             "error QIR0200: `%r` comes from a call to `@ext_result`, which has no quantum "
             "meaning and was dropped / this call was dropped / `%r = call %Result* "
             "@ext_result()` / its value is needed here / `%Result* %r`\n",
             nullptr, "declare %Result* @ext_result()\n"},
        // Passed on by a runtime function without effect, the value keeps its origin.
        Case{"origin_kept_through_a_runtime_copy",
             "%s = call %String* @ext_string()\n"
             "%t = call %String* @__quantum__rt__string_concatenate(%String* %s, %String* %s)\n"
             "%n = ptrtoint %String* %t to i64\n",
             "warning: ignoring call to unknown external function `ext_string` / not a QIR "
             "intrinsic / `%s = call %String* @ext_string()`\n"
             "error QIR0200: `%t` comes from a call to `@ext_string`, which has no quantum "
             "meaning and was dropped / this call was dropped / `%s = call %String* "
             "@ext_string()` / its value is needed here / `%n = ptrtoint %String* %t to i64`\n",
             nullptr, "%String = type opaque\ndeclare %String* @ext_string()\n"},
        // A call of a void external binds nothing.
        Case{"dropped_void_call", "call void @ext(i64 1)\n",
             "warning: ignoring call to unknown external function `ext` / not a QIR intrinsic / "
             "`call void @ext(i64 1)`\n",
             nullptr, "declare void @ext(i64)\n"},
        // A select on a constant is the value it chooses: the aggregate, reported where used.
        Case{"inserted_aggregate",
             "%v = insertvalue {i64, i64} undef, i64 1, 0\n"
             "%s = select i1 true, {i64, i64} %v, {i64, i64} zeroinitializer\n"
             "%t = select i1 false, {i64, i64} %v, {i64, i64} %s\n"
             "%u = freeze {i64, i64} %t\n",
             ""},
        Case{"inserted_aggregate_used",
             "%v = insertvalue {i64, i64} undef, i64 1, 0\n"
             "%s = select i1 true, {i64, i64} %v, {i64, i64} zeroinitializer\n"
             "call void @__quantum__rt__int_record_output(i64 %s, i8* null)\n"
             "call void @__quantum__rt__int_record_output(i64 %v, i8* null)\n",
             "record Int -\nrecord Int -\n"
             "error QIR0200: `%s` comes from `insertvalue`, an aggregate value / aggregate values "
             "are not supported / `%v = insertvalue {i64, i64} undef, i64 1, 0` / its value is "
             "needed here / `i64 %s`\n"},
        // An unused field is no error.
        Case{"unused_field", "%e = extractvalue {i64, i64} zeroinitializer, 1\n", ""}));

TEST(Values, ScalarOfTypes) {
  EXPECT_EQ(scalar_of(ast::Ty::Int{1}), ir::Scalar::i1());
  EXPECT_EQ(scalar_of(ast::Ty::Int{0}), ir::Scalar::integer(2));
  EXPECT_EQ(scalar_of(ast::Ty::Int{2}), ir::Scalar::integer(2));
  EXPECT_EQ(scalar_of(ast::Ty::Int{128}), ir::Scalar::integer(64));
  EXPECT_EQ(scalar_of(ast::Ty::Float{}), ir::Scalar::f32());
  EXPECT_EQ(scalar_of(ast::Ty::Half{}), ir::Scalar::f64());
  EXPECT_EQ(scalar_of(ast::Ty::Fp128{}), ir::Scalar::f64());
  EXPECT_EQ(scalar_of(ast::Ty::Ptr{}), ir::Scalar::integer(64));
}

TEST(Values, BindingForAQubitArrayIsItsFirstQubit) {
  BodyLowering low("", true);
  low.lowerer.bind("arr", Binding{Binding::QubitArray{3, 5}});
  // The runtime places the array: the qubit's address is only known when the program runs.
  EXPECT_EQ(low.lowerer.binding_for(ast::Value::Local{"arr"}), (Binding{Binding::Qubit{5, true}}));
  EXPECT_EQ(low.lowerer.binding_for(ast::Value::Local{"none"}), std::nullopt);
  EXPECT_EQ(low.lowerer.binding_for(ast::Value::Int{4}),
            Binding{Binding::Operand{ir::Operand::integer(4)}});
}

} // namespace
} // namespace vorn::lower

namespace vorn::lower {
namespace {

TEST(Diagnostics, RenderedWithCodeLabelAndNote) {
  BodyLowering low("call void @__quantum__qis__h__body(%Qubit* %q)\ncall void @ext()\n", false, "",
                   "declare void @ext()\n");
  ASSERT_EQ(low.lowerer.diagnostics.size(), 2u);
  const diag::SourceFile file("main.ll", low.text);
  EXPECT_EQ(low.lowerer.diagnostics[0].render(file),
            "error[QIR0200]: cannot resolve this operand to a qubit\n"
            " --> main.ll:7:36\n"
            "  |\n"
            "7 | call void @__quantum__qis__h__body(%Qubit* %q)\n"
            "  |                                    ^^^^^^^^^^ expected a static qubit reference\n"
            "  |\n"
            "  = note: use inttoptr, null, or a constant array index\n");
  EXPECT_EQ(low.lowerer.diagnostics[1].render(file),
            "warning: ignoring call to unknown external function `ext`\n"
            " --> main.ll:8:1\n"
            "  |\n"
            "8 | call void @ext()\n"
            "  | ^^^^^^^^^^^^^^^^ not a QIR intrinsic\n");
}

TEST(Calls, ExpansionStopsAtTheDepthLimit) {
  BodyLowering low("", false, "", "define void @one() {\n  ret void\n}\n");
  Lowerer &l = low.lowerer;
  l.depth = kMaxDepth;
  const ast::Call call{false, ast::Ty::Void{}, std::nullopt, ast::Value::Global{"one"}, {}, {}, {}};
  l.lower_instruction(ast::Instruction{"r", call, diag::Span{3, 5}});
  ASSERT_EQ(l.diagnostics.size(), 1u);
  EXPECT_EQ(l.diagnostics[0].message, "`one` recurses more than 10000 calls deep");
  EXPECT_EQ(l.diagnostics[0].labels,
            (std::vector<diag::Label>{{diag::Span{3, 5}, "while expanding this call"}}));
  EXPECT_EQ(l.depth, kMaxDepth);
  // The error named the cause: the call's result stands for a value whose uses report nothing.
  const auto *unknown = l.bindings.at("r").get_if<Binding::Unknown>();
  ASSERT_NE(unknown, nullptr);
  EXPECT_TRUE(unknown->silent);
}

} // namespace
} // namespace vorn::lower
