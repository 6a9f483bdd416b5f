// Lowering of runtime calls that compute values (tuples, strings, big integers, callables) and of
// output records whose labels and counts a program chooses: what is computed, what is carried,
// and the one error that names what is not modelled.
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

class RuntimeValues : public testing::TestWithParam<Case> {};

TEST_P(RuntimeValues, StructuralPath) {
  EXPECT_EQ(BodyLowering(GetParam().body, false).show(), GetParam().structural);
}

TEST_P(RuntimeValues, ExecutionPath) {
  const char *expected = GetParam().execution ? GetParam().execution : GetParam().structural;
  EXPECT_EQ(BodyLowering(GetParam().body, true).show(), expected);
}

#define LABEL "i8* getelementptr ([4 x i8], [4 x i8]* @label, i64 0, i64 0)"
#define STRING "%a = call %String* @__quantum__rt__string_create(" LABEL ")\n"

INSTANTIATE_TEST_SUITE_P(
    Calls, RuntimeValues,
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
    Records, RuntimeValues,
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
             "error QIR0200: the label of this record is only known when the program runs / "
             "labels must be constant strings / `i8* %l`\n"}));

} // namespace
} // namespace vorn::lower
