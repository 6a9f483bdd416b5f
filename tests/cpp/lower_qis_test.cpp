// Lowering of QIS and runtime calls: the exact ops, bindings and diagnostics of each intrinsic.
#include <gtest/gtest.h>

#include "lower_harness.hpp"

namespace vorn::lower {
namespace {

using fixture::BodyLowering;

struct Case {
  const char *name;
  const char *body;
  const char *structural;
  const char *execution = nullptr; // nullptr: the same as structural
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Intrinsics : public testing::TestWithParam<Case> {};

TEST_P(Intrinsics, StructuralPath) {
  EXPECT_EQ(BodyLowering(GetParam().body, false).show(), GetParam().structural);
}

TEST_P(Intrinsics, ExecutionPath) {
  const char *expected = GetParam().execution ? GetParam().execution : GetParam().structural;
  EXPECT_EQ(BodyLowering(GetParam().body, true).show(), expected);
}

#define Q(n) "%Qubit* inttoptr (i64 " #n " to %Qubit*)"
#define R(n) "%Result* inttoptr (i64 " #n " to %Result*)"

INSTANTIATE_TEST_SUITE_P(
    Gates, Intrinsics,
    testing::Values(
        Case{"body", "call void @__quantum__qis__h__body(%Qubit* null)\n", "h q0\n"},
        Case{"no_suffix_alias", "call void @__quantum__qis__cnot(" Q(1) ", " Q(2) ")\n",
             "cx q1, q2\n"},
        Case{"toffoli", "call void @__quantum__qis__toffoli__body(" Q(0) ", " Q(1) ", " Q(2) ")\n",
             "ccx q0, q1, q2\n"},
        Case{"cswap", "call void @__quantum__qis__fredkin__body(" Q(0) ", " Q(1) ", " Q(2) ")\n",
             "cswap q0, q1, q2\n"},
        Case{"crz", "call void @__quantum__qis__crz__body(double 0.5, " Q(0) ", " Q(1) ")\n",
             "crz(0.5) q0, q1\n"},
        Case{"adjoint_s", "call void @__quantum__qis__s__adj(" Q(1) ")\n", "sdg q1\n"},
        Case{"adjoint_t_and_sx",
             "call void @__quantum__qis__t__adj(" Q(0) ")\n"
                                                       "call void @__quantum__qis__sx__adj(" Q(
                                                           0) ")\n",
             "tdg q0\nsxdg q0\n"},
        Case{"adjoint_rz", "call void @__quantum__qis__rz__adj(double 0.5, " Q(0) ")\n",
             "rz(-0.5) q0\n"},
        Case{"adjoint_of_integer_and_bool_angles",
             "call void @__quantum__qis__rx__adj(i64 2, " Q(
                 0) ")\n"
                    "call void @__quantum__qis__ry__adj(i1 true, " Q(
                        0) ")\n"
                           "call void @__quantum__qis__r1__adj(i1 false, " Q(0) ")\n",
             "rx(-2) q0\nry(-1) q0\nr1(-0) q0\n"},
        Case{"body_keeps_an_integer_angle",
             "call void @__quantum__qis__rx__body(i64 2, " Q(0) ")\n", "rx(2) q0\n"},
        Case{"adjoint_of_a_runtime_angle",
             "%b = call i1 @__quantum__qis__read_result__body(%Result* null)\n"
             "%a = uitofp i1 %b to double\n"
             "call void @__quantum__qis__rx__adj(double %a, " Q(0) ")\n",
             "%0 = read r0\n%1 = uitofp %0 to double\n%2 = fsub 0 %1\nrx(%2) q0\n"},
        Case{"controlled_by_a_qubit", "call void @__quantum__qis__x__ctl(%Qubit* null, " Q(1) ")\n",
             "cx q0, q1\n"},
        Case{"controlled_by_an_array_of_3",
             "%arr = call %Array* @__quantum__rt__qubit_allocate_array(i64 3)\n"
             "call void @__quantum__qis__x__ctl(%Array* %arr, " Q(5) ")\n",
             "cccx q0, q1, q2, q5\n"},
        Case{"controlled_by_an_empty_array",
             "%arr = call %Array* @__quantum__rt__qubit_allocate_array(i64 0)\n"
             "call void @__quantum__qis__x__ctl(%Array* %arr, " Q(5) ")\n",
             "x q5\n"},
        Case{"controlled_adjoint_with_angle",
             "%arr = call %Array* @__quantum__rt__qubit_allocate_array(i64 2)\n"
             "call void @__quantum__qis__rz__ctladj(double 0.25, %Array* %arr, " Q(4) ")\n",
             "ccrz(-0.25) q0, q1, q4\n"},
        Case{"controlled_two_control_name",
             "%arr = call %Array* @__quantum__rt__qubit_allocate_array(i64 2)\n"
             "call void @__quantum__qis__cx__ctl(%Array* %arr, " Q(3) ", " Q(4) ")\n",
             "cccx q0, q1, q3, q4\n"},
        // A copy of an array is the whole array, not its first qubit: every control stays.
        Case{"copy_of_an_array_is_the_array",
             "%arr = call %Array* @__quantum__rt__qubit_allocate_array(i64 3)\n"
             "%c = call %Array* @__quantum__rt__array_copy(%Array* %arr, i1 false)\n"
             "call void @__quantum__qis__x__ctl(%Array* %c, " Q(5) ")\n",
             "cccx q0, q1, q2, q5\n"},
        Case{"repeated_qubits_are_left_to_validation",
             "call void @__quantum__qis__cz__body(" Q(1) ", " Q(1) ")\n", "cz q1, q1\n"}));

INSTANTIATE_TEST_SUITE_P(
    PairRotations, Intrinsics,
    testing::Values(
        Case{"rzz", "call void @__quantum__qis__rzz__body(double 0.5, " Q(0) ", " Q(1) ")\n",
             "cx q0, q1\nrz(0.5) q1\ncx q0, q1\n"},
        Case{"rxx", "call void @__quantum__qis__rxx__body(double 0.5, " Q(0) ", " Q(1) ")\n",
             "h q0\nh q1\ncx q0, q1\nrz(0.5) q1\ncx q0, q1\nh q0\nh q1\n"},
        Case{"ryy", "call void @__quantum__qis__ryy__body(double 0.5, " Q(0) ", " Q(1) ")\n",
             "rx(1.5707963267948966) q0\nrx(1.5707963267948966) q1\ncx q0, q1\nrz(0.5) q1\n"
             "cx q0, q1\nrx(-1.5707963267948966) q0\nrx(-1.5707963267948966) q1\n"},
        Case{"rzz_adjoint", "call void @__quantum__qis__rzz__adj(double 0.5, " Q(0) ", " Q(1) ")\n",
             "cx q0, q1\nrz(-0.5) q1\ncx q0, q1\n"},
        Case{"rzz_controlled_by_an_array",
             "%arr = call %Array* @__quantum__rt__qubit_allocate_array(i64 2)\n"
             "call void @__quantum__qis__rzz__ctl(double 0.5, %Array* %arr, " Q(3) ", " Q(4) ")\n",
             "cx q3, q4\nccrz(0.5) q0, q1, q4\ncx q3, q4\n"},
        Case{"rxx_controlled_by_a_qubit",
             "call void @__quantum__qis__rxx__ctl(double 0.5, " Q(2) ", " Q(3) ", " Q(4) ")\n",
             "h q3\nh q4\ncx q3, q4\ncrz(0.5) q2, q4\ncx q3, q4\nh q3\nh q4\n"},
        Case{"rxx_repeated_qubit",
             "call void @__quantum__qis__rxx__body(double 0.5, " Q(2) ", " Q(2) ")\n",
             "error QIR0200: `rxx` uses q2 more than once / each qubit may appear once / "
             "`call void @__quantum__qis__rxx__body(double 0.5, %Qubit* inttoptr (i64 2 to "
             "%Qubit*), %Qubit* inttoptr (i64 2 to %Qubit*))`\n"}));

INSTANTIATE_TEST_SUITE_P(
    Measurements, Intrinsics,
    testing::Values(
        Case{"measure_into_a_result",
             "call void @__quantum__qis__mz__body(%Qubit* null, " R(1) ")\n", "measure q0 -> r1\n"},
        Case{"mresetz", "call void @__quantum__qis__mresetz__body(" Q(2) ", " R(0) ")\n",
             "measure q2 -> r0\nreset q2\n"},
        Case{
            "measure_returning_a_fresh_result",
            "%r = call %Result* @__quantum__qis__m__body(" Q(
                1) ")\n"
                   "%s = call %Result* @__quantum__qis__m__body(" Q(
                       0) ")\n"
                          "call void @__quantum__rt__result_record_output(%Result* %s, i8* null)\n",
            "measure q1 -> r0\nmeasure q0 -> r1\nrecord Result r1\n"},
        Case{"reset", "call void @__quantum__qis__reset__body(" Q(3) ")\n", "reset q3\n"},
        Case{"read_result",
             "%b = call i1 @__quantum__qis__read_result__body(" R(
                 2) ")\n"
                    "call void @__quantum__rt__bool_record_output(i1 %b, i8* null)\n",
             "%0 = read r2\nrecord Bool %0\n"},
        Case{"result_equal_of_two_results",
             "%e = call i1 @__quantum__rt__result_equal(%Result* null, " R(1) ")\n",
             "%0 = read r0\n%1 = read r1\n%2 = icmp eq %0 %1\n"},
        Case{"result_equal_of_a_result_and_an_outcome",
             "%one = call %Result* @__quantum__rt__result_get_one()\n"
             "%e = call i1 @__quantum__rt__result_equal(%Result* %one, " R(1) ")\n",
             "%0 = read r1\n%1 = icmp eq true %0\n"},
        Case{"result_equal_of_two_outcomes",
             "%z = call %Result* @__quantum__rt__result_get_zero()\n"
             "%one = call %Result* @__quantum__rt__result_get_one()\n"
             "%e = call i1 @__quantum__rt__result_equal(%Result* %z, %Result* %one)\n"
             "call void @__quantum__rt__bool_record_output(i1 %e, i8* null)\n",
             "%0 = false\nrecord Bool %0\n", "record Bool false\n"},
        Case{"result_equal_of_non_results",
             "%e = call i1 @__quantum__rt__result_equal(i64 1, %Result* null)\n",
             "error QIR0200: cannot compare these results / operands do not resolve to "
             "measurement results / `%e = call i1 @__quantum__rt__result_equal(i64 1, %Result* "
             "null)`\n"}));

INSTANTIATE_TEST_SUITE_P(
    Records, Intrinsics,
    testing::Values(
        Case{"result_with_label",
             "call void @__quantum__rt__result_record_output(" R(
                 1) ", i8* getelementptr "
                    "inbounds ([4 x i8], [4 x i8]* @label, i32 0, i32 0))\n",
             "record Result r1 as \"té\"\n"},
        Case{"label_from_an_offset",
             "call void @__quantum__rt__bool_record_output(i1 true, i8* getelementptr ([4 x "
             "i8], [4 x i8]* @label, i64 0, i64 1))\n"
             "call void @__quantum__rt__bool_record_output(i1 true, i8* getelementptr ([4 x "
             "i8], [4 x i8]* @label, i64 0, i64 2))\n"
             "call void @__quantum__rt__bool_record_output(i1 true, i8* getelementptr ([4 x "
             "i8], [4 x i8]* @label, i64 0, i64 9))\n",
             "record Bool true as \"é\"\nrecord Bool true as \"\"\nrecord Bool true as \"\"\n"},
        Case{"int_of_true_and_double_of_int",
             "call void @__quantum__rt__int_record_output(i1 true, i8* null)\n"
             "call void @__quantum__rt__double_record_output(i64 3, i8* @label)\n",
             "record Int 1\nrecord Double 3 as \"té\"\n"},
        Case{"tuple_and_array_counts",
             "call void @__quantum__rt__tuple_start_record_output(i64 2, i8* null)\n"
             "call void @__quantum__rt__array_record_output(double 3.9, i8* null)\n"
             "call void @__quantum__rt__tuple_record_output(i64 5)\n"
             "call void @__quantum__rt__array_end_record_output()\n"
             "call void @__quantum__rt__tuple_end_record_output(i8* @label)\n",
             "record Tuple - count=2\nrecord Array - count=3\nrecord Tuple -\nrecord ArrayEnd -\n"
             "record TupleEnd - as \"té\"\n"},
        Case{"record_kept_without_its_result", "call void @__quantum__rt__result_record_output()\n",
             "record Result -\n"
             "error QIR0200: missing result argument 1 / not enough arguments / `call void "
             "@__quantum__rt__result_record_output()`\n"},
        Case{"message",
             "call void @__quantum__rt__message(i8* @label)\n"
             "call void @__quantum__rt__message(i8* null)\n"
             "call void @__quantum__rt__message()\n",
             "message \"té\"\nmessage \"\"\nmessage \"\"\n"},
        // A string made from a constant carries its text to the message, by typed and by opaque
        // pointer; what other runtime functions make of strings does not.
        Case{"string_made_from_a_constant",
             "%a = call %String* @__quantum__rt__string_create(i8* getelementptr ([4 x i8], [4 x "
             "i8]* @label, i64 0, i64 0))\n"
             "%b = call ptr @__quantum__rt__string_create(ptr @label)\n"
             "call void @__quantum__rt__message(%String* %a)\n"
             "call void @__quantum__rt__message(ptr %b)\n"
             "%c = call ptr @__quantum__rt__string_concatenate(ptr %b, ptr %a)\n"
             "call void @__quantum__rt__message(ptr %c)\n"
             "%d = call ptr @__quantum__rt__string_create(ptr %unknown)\n"
             "call void @__quantum__rt__message(ptr %d)\n",
             "message \"té\"\nmessage \"té\"\nmessage \"\"\nmessage \"\"\n"},
        Case{"ignored_and_bookkeeping",
             "call void @__quantum__rt__initialize(i8* null)\n"
             "call void @__quantum__qis__barrier__body()\n"
             "%q = call %Qubit* @__quantum__rt__qubit_allocate()\n"
             "call void @__quantum__rt__qubit_release(%Qubit* %q)\n"
             "call void @__quantum__rt__qubit_update_reference_count(%Qubit* %q, i32 1)\n",
             ""}));

INSTANTIATE_TEST_SUITE_P(
    Arrays, Intrinsics,
    testing::Values(
        Case{"element",
             "%arr = call %Array* @__quantum__rt__qubit_allocate_array(i64 2)\n"
             "%p = call i8* @__quantum__rt__array_get_element_ptr_1d(%Array* %arr, i64 1)\n"
             "%pp = bitcast i8* %p to %Qubit**\n"
             "%q = load %Qubit*, %Qubit** %pp\n"
             "call void @__quantum__qis__h__body(%Qubit* %q)\n",
             "h q1\n"},
        Case{"allocations_follow_each_other",
             "%a = call %Qubit* @__quantum__rt__qubit_allocate()\n"
             "%arr = call %Array* @__quantum__rt__qubit_allocate_array(i64 2)\n"
             "%b = call %Qubit* @__quantum__rt__qubit_allocate()\n"
             "call void @__quantum__qis__ccx__body(%Qubit* %a, %Array* %arr, %Qubit* %b)\n",
             "ccx q0, q1, q3\n"},
        Case{"index_at_the_length",
             "%arr = call %Array* @__quantum__rt__qubit_allocate_array(i64 2)\n"
             "%p = call i8* @__quantum__rt__array_get_element_ptr_1d(%Array* %arr, i64 2)\n",
             "error QIR0200: qubit index 2 is out of bounds for an array of 2 / out of range / "
             "`%p = call i8* @__quantum__rt__array_get_element_ptr_1d(%Array* %arr, i64 2)`\n"},
        Case{"index_not_constant",
             "%arr = call %Array* @__quantum__rt__qubit_allocate_array(i64 2)\n"
             "%b = call i1 @__quantum__qis__read_result__body(%Result* null)\n"
             "%i = zext i1 %b to i64\n"
             "%p = call i8* @__quantum__rt__array_get_element_ptr_1d(%Array* %arr, i64 %i)\n"
             "%n = call i8* @__quantum__rt__array_get_element_ptr_1d(%Array* %arr, i64 -1)\n",
             "%0 = read r0\n%1 = zext %0 to i64\n"
             "error QIR0200: qubit array index must be a compile time constant / this index "
             "depends on runtime state / `%p = call i8* "
             "@__quantum__rt__array_get_element_ptr_1d(%Array* %arr, i64 %i)`\n"
             "error QIR0200: qubit array index must be a compile time constant / this index "
             "depends on runtime state / `%n = call i8* "
             "@__quantum__rt__array_get_element_ptr_1d(%Array* %arr, i64 -1)`\n"},
        Case{"length_not_constant",
             "%arr = call %Array* @__quantum__rt__qubit_allocate_array(i64 %n)\n"
             "%neg = call %Array* @__quantum__rt__qubit_allocate_array(i64 -2)\n",
             "error QIR0200: qubit array length must be a compile time constant / this length "
             "is not known at compile time / `%arr = call %Array* "
             "@__quantum__rt__qubit_allocate_array(i64 %n)`\n"
             "error QIR0200: qubit array length must be a compile time constant / this length "
             "is not known at compile time / `%neg = call %Array* "
             "@__quantum__rt__qubit_allocate_array(i64 -2)`\n"},
        // The length of a qubit array is its number of qubits, on both paths; that of any other
        // array is not known.
        Case{"length_of_a_qubit_array",
             "%arr = call %Array* @__quantum__rt__qubit_allocate_array(i64 3)\n"
             "%n = call i64 @__quantum__rt__array_get_size_1d(%Array* %arr)\n"
             "call void @__quantum__rt__int_record_output(i64 %n, i8* null)\n",
             "record Int 3\n"},
        Case{"length_of_a_classical_array",
             "%arr = call %Array* @__quantum__rt__array_create_1d(i32 8, i64 3)\n"
             "%n = call i64 @__quantum__rt__array_get_size_1d(%Array* %arr)\n"
             "%m = add i64 %n, 1\n"
             "%qs = call %Array* @__quantum__rt__qubit_allocate_array(i64 %m)\n"
             "%two = call %Array* @__quantum__rt__qubit_allocate_array(i64 2)\n"
             "%p = call i8* @__quantum__rt__array_get_element_ptr_1d(%Array* %two, i64 %m)\n"
             "call void @__quantum__rt__int_record_output(i64 %m, i8* null)\n",
             "record Int -\n"
             "error QIR0200: `%n` comes from the length of a classical array, which is not "
             "modelled / this call reads the length of a classical array / `%n = call i64 "
             "@__quantum__rt__array_get_size_1d(%Array* %arr)` / its value is needed here / `%m = "
             "add i64 %n, 1`\n"},
        // Stores into a classical array are not kept: what is read back is refused at the load,
        // and what is computed from it is not reported again.
        Case{"element_of_a_classical_array",
             "%arr = call %Array* @__quantum__rt__array_create_1d(i32 8, i64 2)\n"
             "%p = call i8* @__quantum__rt__array_get_element_ptr_1d(%Array* %arr, i64 1)\n"
             "%pp = bitcast i8* %p to %Qubit**\n"
             "store %Qubit* null, %Qubit** %pp\n"
             "%q = load %Qubit*, %Qubit** %pp\n"
             "%r = call %Result* @__quantum__qis__m__body(%Qubit* %q)\n"
             "call void @__quantum__rt__result_record_output(%Result* %r, i8* null)\n"
             "%one = call %Result* @__quantum__rt__result_get_one()\n"
             "%e = call i1 @__quantum__rt__result_equal(%Result* %r, %Result* %one)\n"
             "call void @__quantum__rt__bool_record_output(i1 %e, i8* null)\n",
             "record Result -\nrecord Bool -\n"
             "error QIR0200: `%q` comes from an element read back from a classical array, which is "
             "not modelled / this load reads an element of a classical array / `%q = load %Qubit*, "
             "%Qubit** %pp` / its value is needed here / `%Qubit* %q`\n"},
        Case{"element_of_something_else_is_silent",
             "%p = call i8* @__quantum__rt__array_get_element_ptr_1d(%Array* null, i64 0)\n", ""}));

INSTANTIATE_TEST_SUITE_P(
    ArgumentErrors, Intrinsics,
    testing::Values(
        Case{"missing_qubit", "call void @__quantum__qis__cx__body(%Qubit* null)\n",
             "error QIR0200: missing qubit argument 2 / not enough arguments / `call void "
             "@__quantum__qis__cx__body(%Qubit* null)`\n"},
        Case{"qubit_out_of_range", "call void @__quantum__qis__h__body(" Q(70000) ")\n",
             "error QIR0200: qubit index 70000 is out of range / qubit ids must be below 65536 / "
             "`%Qubit* inttoptr (i64 70000 to %Qubit*)`\n"},
        Case{"negative_qubit", "call void @__quantum__qis__h__body(" Q(-3) ")\n",
             "error QIR0200: qubit index -3 is out of range / qubit ids must be below 65536 / "
             "`%Qubit* inttoptr (i64 -3 to %Qubit*)`\n"},
        Case{"qubit_not_static",
             "%q = call %Qubit* @__quantum__rt__array_get_element_ptr_1d(%Array* null, i64 0)\n"
             "call void @__quantum__qis__h__body(%Qubit* %q)\n",
             "error QIR0200: cannot resolve this operand to a qubit / expected a static qubit "
             "reference / `%Qubit* %q` / note: use inttoptr, null, or a constant array index\n"},
        Case{"first_failing_qubit_ends_the_list",
             "call void @__quantum__qis__cx__body(%Qubit* %a, %Qubit* %b)\n",
             "error QIR0200: cannot resolve this operand to a qubit / expected a static qubit "
             "reference / `%Qubit* %a` / note: use inttoptr, null, or a constant array index\n"},
        Case{"result_out_of_range",
             "call void @__quantum__qis__mz__body(%Qubit* null, " R(-5) ")\n",
             "error QIR0200: result index -5 is out of range / result ids must be below 65536 / "
             "`%Result* inttoptr (i64 -5 to %Result*)`\n"},
        Case{"result_not_static", "call void @__quantum__qis__mz__body(%Qubit* null, i64 1)\n",
             "error QIR0200: cannot resolve this operand to a measurement result / expected a "
             "static result reference / `i64 1`\n"},
        Case{"missing_angle", "call void @__quantum__qis__rx__body()\n",
             "error QIR0200: missing rotation angle / expected a double argument / `call void "
             "@__quantum__qis__rx__body()`\n"},
        Case{"angle_not_a_value", "call void @__quantum__qis__rx__body(double* @label, " Q(0) ")\n",
             "error QIR0200: rotation angle is not a value / expected a number / `double* "
             "@label`\n"},
        Case{"angle_unbound", "call void @__quantum__qis__rx__body(double %t, " Q(0) ")\n",
             "error QIR0200: `%t` is not defined / unknown value / `double %t`\n"
             "error QIR0200: rotation angle is not a value / expected a number / `double %t`\n"}));

#undef Q
#undef R

TEST(Allocation, HandsOutIdsAfterTheDeclaredOnesAndStopsAtTheBound) {
  BodyLowering low("", true);
  Lowerer &l = low.lowerer;
  const ast::Call call{};
  const auto allocate = *qis::resolve("__quantum__rt__qubit_allocate");
  l.next_qubit = l.num_qubits = 4;
  l.lower_intrinsic("a", call, allocate, allocate.functor, {});
  // The runtime hands out the qubit, and its address.
  EXPECT_EQ(l.bindings.at("a"), (Binding{Binding::Qubit{4, true}}));
  EXPECT_EQ(l.num_qubits, 5u);
  EXPECT_FALSE(l.too_wide);

  l.next_qubit = kMaxIds;
  l.lower_intrinsic("b", call, allocate, allocate.functor, {});
  EXPECT_EQ(l.bindings.at("b"), (Binding{Binding::Qubit{kMaxIds, true}}));
  EXPECT_TRUE(l.too_wide);
  EXPECT_EQ(l.next_qubit, kMaxIds);
  EXPECT_EQ(l.num_qubits, 5u);
}

TEST(Allocation, AnArrayOfExactlyTheBoundIsBound) {
  BodyLowering low("%arr = call %Array* @__quantum__rt__qubit_allocate_array(i64 65536)\n", true);
  EXPECT_EQ(low.lowerer.bindings.at("arr"), (Binding{Binding::QubitArray{65536, 0}}));
  EXPECT_EQ(low.lowerer.num_qubits, kMaxIds);
  EXPECT_FALSE(low.lowerer.too_wide);
}

// An oversized array must not be bound at its requested length: nothing may expand it.
// The count error at the end of the lowering names the cause; the uses of an array that cannot
// exist add nothing, nor does anything expand it.
TEST(Allocation, AnOversizedArrayIsReportedByTheCountAlone) {
  for (bool executing : {true, false}) {
    BodyLowering low("%arr = call %Array* @__quantum__rt__qubit_allocate_array(i64 4000000000)\n"
                     "call void @__quantum__qis__x__ctl(%Array* %arr, %Qubit* null)\n"
                     "%p = call i8* @__quantum__rt__array_get_element_ptr_1d(%Array* %arr, i64 7)\n"
                     "%q = bitcast i8* %p to %Qubit*\n"
                     "call void @__quantum__qis__h__body(%Qubit* %q)\n",
                     executing);
    EXPECT_TRUE(low.lowerer.too_wide);
    EXPECT_EQ(low.lowerer.num_qubits, 0u);
    EXPECT_EQ(low.lowerer.next_qubit, 0u);
    EXPECT_EQ(low.show(), "");
  }
}

TEST(Allocation, QubitAndResultParametersTakeTheNextIds) {
  BodyLowering low("call void @__quantum__qis__mz__body(%Qubit* %b, %Result* %r)\n", false,
                   "%Qubit* %a, %Qubit* %b, i64 %n, %Result* %r");
  EXPECT_EQ(low.show(), "measure q1 -> r0\n");
  EXPECT_EQ(low.lowerer.num_qubits, 2u);
  EXPECT_EQ(low.lowerer.num_results, 1u);
  // Nothing passes the entry point a number: its uses report the parameter.
  ASSERT_TRUE(low.lowerer.bindings.contains("n"));
  EXPECT_TRUE(low.lowerer.bindings.at("n").get_if<Binding::Unknown>());
}

// Runtime calls that compute values (tuples, strings, big integers, callables), and output
// records whose labels and counts a program chooses: what is computed, what is carried, and the
// one error that names what is not modelled.
#define LABEL "i8* getelementptr ([4 x i8], [4 x i8]* @label, i64 0, i64 0)"
#define STRING "%a = call %String* @__quantum__rt__string_create(" LABEL ")\n"

INSTANTIATE_TEST_SUITE_P(
    RuntimeValues, Intrinsics,
    testing::Values(
        Case{"tuple_field_read_back",
             "%t = call ptr @__quantum__rt__tuple_create(i64 24)\n"
             "store i64 5, ptr %t\n"
             "%v = load i64, ptr %t\n"
             "call void @__quantum__rt__int_record_output(i64 %v, i8* null)\n",
             "record Int -\n"
             "error QIR0200: `%v` comes from a call to `@__quantum__rt__tuple_create`, which is "
             "not modelled / the runtime computes this value / `%t = call ptr "
             "@__quantum__rt__tuple_create(i64 24)` / its value is needed here / `i64 %v`\n"},
        // The bytes of "té", and the same string.
        Case{"string_length_and_equality",
             STRING "%n = call i32 @__quantum__rt__string_get_length(%String* %a)\n"
                    "%e = call i1 @__quantum__rt__string_equal(%String* %a, %String* %a)\n"
                    "call void @__quantum__rt__int_record_output(i32 %n, i8* null)\n"
                    "call void @__quantum__rt__bool_record_output(i1 %e, i8* null)\n",
             "record Int 3\nrecord Bool true\n"},
        Case{"string_address_as_a_number",
             STRING "%n = ptrtoint %String* %a to i64\n"
                    "call void @__quantum__rt__int_record_output(i64 %n, i8* null)\n",
             "record Int -\n"
             "error QIR0200: `%n` comes from the address of `%a`, which is only known when the "
             "program runs / the address is used as a number here / `%n = ptrtoint %String* %a to "
             "i64` / its value is needed here / `i64 %n`\n"},
        // Copies and counts keep the origin of an unknown value.
        Case{"big_integer_through_a_copy_and_a_count",
             "%b = call ptr @__quantum__rt__bigint_create_i64(i64 6)\n"
             "call void @__quantum__rt__bigint_update_reference_count(ptr %b, i32 1)\n"
             "%c = call ptr @__quantum__rt__bigint_negate(ptr %b)\n"
             "%e = call i1 @__quantum__rt__bigint_equal(ptr %c, ptr %b)\n"
             "call void @__quantum__rt__bool_record_output(i1 %e, i8* null)\n",
             "record Bool -\n"
             "error QIR0200: `%e` comes from a call to `@__quantum__rt__bigint_create_i64`, which "
             "is not modelled / the runtime computes this value / `%b = call ptr "
             "@__quantum__rt__bigint_create_i64(i64 6)` / its value is needed here / `i1 %e`\n"},
        Case{"callable_invoked",
             "%f = call ptr @__quantum__rt__callable_create(ptr null, ptr null, ptr null)\n"
             "%g = call ptr @__quantum__rt__callable_copy(ptr %f, i1 true)\n"
             "call void @__quantum__rt__callable_update_reference_count(ptr %g, i32 1)\n"
             "call void @__quantum__rt__callable_invoke(ptr %g, ptr null, ptr null)\n",
             "error QIR0200: unsupported runtime call `__quantum__rt__callable_invoke` / callables "
             "are not modelled / `call void @__quantum__rt__callable_invoke(ptr %g, ptr null, ptr "
             "null)`\n"}));

INSTANTIATE_TEST_SUITE_P(
    ChosenLabelsAndCounts, Intrinsics,
    testing::Values(
        // A count read from a measurement is the record's value; the label stays.
        Case{"count_known_at_run_time",
             "%b = call i1 @__quantum__qis__read_result__body(%Result* null)\n"
             "%n = zext i1 %b to i64\n"
             "call void @__quantum__rt__array_record_output(i64 %n, " LABEL ")\n",
             "%0 = read r0\n%1 = zext %0 to i64\nrecord Array %1 as \"té\"\n"},
        Case{"label_chosen_by_a_constant",
             "%l = select i1 false, i8* null, " LABEL "\n"
             "call void @__quantum__rt__bool_record_output(i1 true, i8* %l)\n",
             "record Bool true as \"té\"\n"},
        Case{"label_chosen_at_run_time",
             "%b = call i1 @__quantum__qis__read_result__body(%Result* null)\n"
             "%l = select i1 %b, i8* getelementptr ([4 x i8], [4 x i8]* @label, i64 0, i64 "
             "1), " LABEL "\n"
             "call void @__quantum__rt__bool_record_output(i1 true, i8* %l)\n",
             "%0 = read r0\nrecord Bool true\n"
             "error QIR0200: `%l` comes from a choice between strings at run time / labels and "
             "messages must be known at compile time / `%l = select i1 %b, i8* getelementptr ([4 "
             "x i8], [4 x i8]* @label, i64 0, i64 1), i8* getelementptr ([4 x i8], [4 x i8]* "
             "@label, i64 0, i64 0)` / its value is needed here / `i8* %l`\n"},
        // Kept in a variable: carried when run at compile time, refused block by block.
        Case{"label_kept_in_a_variable",
             "%v = alloca i8*\n"
             "store " LABEL ", i8** %v\n"
             "%l = load i8*, i8** %v\n"
             "call void @__quantum__rt__bool_record_output(i1 true, i8* %l)\n",
             "record Bool true\n"
             "error QIR0200: `%l` comes from a string kept in memory, which is not modelled / this "
             "store keeps a string in memory / `store i8* getelementptr ([4 x i8], [4 x i8]* "
             "@label, i64 0, i64 0), i8** %v` / its value is needed here / `i8* %l`\n",
             "record Bool true as \"té\"\n"},
        Case{"label_retyped",
             "%l = bitcast [4 x i8]* @label to i8*\n"
             "call void @__quantum__rt__bool_record_output(i1 true, i8* %l)\n",
             "record Bool true as \"té\"\n"},
        Case{"label_from_within_a_string",
             "%l = getelementptr i8, i8* @label, i64 1\n"
             "call void @__quantum__rt__bool_record_output(i1 true, i8* %l)\n",
             "record Bool true as \"é\"\n"},
        Case{"label_that_is_a_measured_value",
             "%b = call i1 @__quantum__qis__read_result__body(%Result* null)\n"
             "%n = zext i1 %b to i64\n"
             "%l = inttoptr i64 %n to i8*\n"
             "call void @__quantum__rt__bool_record_output(i1 true, i8* %l)\n",
             "%0 = read r0\n%1 = zext %0 to i64\n%2 = inttoptr %1 to i64\nrecord Bool true\n"
             "error QIR0200: the label of this record is not known at compile time / "
             "labels must be constant strings / `i8* %l`\n"}));

} // namespace
} // namespace vorn::lower
