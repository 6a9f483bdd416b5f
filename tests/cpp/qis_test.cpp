// The QIR name table: every reserved name, the functor suffixes with their length guards, the
// aliases, the runtime ignore rules and the names that resolve to nothing.
#include "qir/qis.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::qis {
namespace {

// "kind detail/controls/targets/angles functor", or "-" for nothing. Counts are shown for gates
// only, detail only for the kinds that carry one.
std::string describe(const std::optional<Intrinsic> &r) {
  if (!r)
    return "-";
  static constexpr const char *kFunctor[] = {"body", "adj", "ctl", "ctladj"};
  const unsigned kind = static_cast<unsigned>(r->kind);
  std::string out = std::to_string(kind);
  if (r->is_gate())
    out += " c" + std::to_string(r->controls) + " t" + std::to_string(r->targets) + " a" +
           std::to_string(r->angles);
  if (r->kind == IntrinsicKind::PairRotation || r->kind == IntrinsicKind::Measure ||
      r->kind == IntrinsicKind::RecordOutput)
    out += " d" + std::to_string(r->detail);
  return out + " " + kFunctor[static_cast<unsigned>(r->functor)];
}

struct Case {
  const char *name;
  const char *expected;
};

class Resolve : public testing::TestWithParam<Case> {};

TEST_P(Resolve, Name) { EXPECT_EQ(describe(resolve(GetParam().name)), GetParam().expected); }

// Kind numbers: gates 0-15, 17 PairRotation, 18 Measure, 19 Reset, 20 ReadResult,
// 21 RecordOutput, 22 QubitAllocate, 23 QubitAllocateArray, 24 QubitRelease,
// 25 QubitReleaseArray, 26 ArrayElement, 27 ResultZero, 28 ResultOne, 29 ResultEqual,
// 30 Initialize, 31 Message, 32 Ignored.
INSTANTIATE_TEST_SUITE_P(QisTable, Resolve,
                         testing::Values(Case{"__quantum__qis__i__body", "0 c0 t1 a0 body"},
                                         Case{"__quantum__qis__id__body", "0 c0 t1 a0 body"},
                                         Case{"__quantum__qis__x__body", "1 c0 t1 a0 body"},
                                         Case{"__quantum__qis__y__body", "2 c0 t1 a0 body"},
                                         Case{"__quantum__qis__z__body", "3 c0 t1 a0 body"},
                                         Case{"__quantum__qis__h__body", "4 c0 t1 a0 body"},
                                         Case{"__quantum__qis__s__body", "5 c0 t1 a0 body"},
                                         Case{"__quantum__qis__t__body", "7 c0 t1 a0 body"},
                                         Case{"__quantum__qis__sx__body", "9 c0 t1 a0 body"},
                                         Case{"__quantum__qis__rx__body", "11 c0 t1 a1 body"},
                                         Case{"__quantum__qis__ry__body", "12 c0 t1 a1 body"},
                                         Case{"__quantum__qis__rz__body", "13 c0 t1 a1 body"},
                                         Case{"__quantum__qis__r1__body", "14 c0 t1 a1 body"},
                                         Case{"__quantum__qis__p__body", "14 c0 t1 a1 body"},
                                         Case{"__quantum__qis__phase__body", "14 c0 t1 a1 body"},
                                         Case{"__quantum__qis__cx__body", "1 c1 t1 a0 body"},
                                         Case{"__quantum__qis__cnot__body", "1 c1 t1 a0 body"},
                                         Case{"__quantum__qis__cy__body", "2 c1 t1 a0 body"},
                                         Case{"__quantum__qis__cz__body", "3 c1 t1 a0 body"},
                                         Case{"__quantum__qis__ch__body", "4 c1 t1 a0 body"},
                                         Case{"__quantum__qis__crx__body", "11 c1 t1 a1 body"},
                                         Case{"__quantum__qis__cry__body", "12 c1 t1 a1 body"},
                                         Case{"__quantum__qis__crz__body", "13 c1 t1 a1 body"},
                                         Case{"__quantum__qis__cr1__body", "14 c1 t1 a1 body"},
                                         Case{"__quantum__qis__cp__body", "14 c1 t1 a1 body"},
                                         Case{"__quantum__qis__ccx__body", "1 c2 t1 a0 body"},
                                         Case{"__quantum__qis__toffoli__body", "1 c2 t1 a0 body"},
                                         Case{"__quantum__qis__ccz__body", "3 c2 t1 a0 body"},
                                         Case{"__quantum__qis__swap__body", "15 c0 t2 a0 body"},
                                         Case{"__quantum__qis__cswap__body", "15 c1 t2 a0 body"},
                                         Case{"__quantum__qis__fredkin__body", "15 c1 t2 a0 body"},
                                         Case{"__quantum__qis__rxx__body", "17 d11 body"},
                                         Case{"__quantum__qis__ryy__body", "17 d12 body"},
                                         Case{"__quantum__qis__rzz__body", "17 d13 body"},
                                         Case{"__quantum__qis__m__body", "18 d0 body"},
                                         Case{"__quantum__qis__mz__body", "18 d0 body"},
                                         Case{"__quantum__qis__measure__body", "18 d0 body"},
                                         Case{"__quantum__qis__mresetz__body", "18 d1 body"},
                                         Case{"__quantum__qis__reset__body", "19 body"},
                                         Case{"__quantum__qis__read_result__body", "20 body"},
                                         Case{"__quantum__qis__barrier__body", "32 body"}));

INSTANTIATE_TEST_SUITE_P(
    RuntimeTable, Resolve,
    testing::Values(Case{"__quantum__rt__initialize", "30 body"},
                    Case{"__quantum__rt__message", "31 body"},
                    Case{"__quantum__rt__read_result", "20 body"},
                    Case{"__quantum__rt__result_equal", "29 body"},
                    Case{"__quantum__rt__result_get_zero", "27 body"},
                    Case{"__quantum__rt__result_get_one", "28 body"},
                    Case{"__quantum__rt__qubit_allocate", "22 body"},
                    Case{"__quantum__rt__qubit_allocate_array", "23 body"},
                    Case{"__quantum__rt__qubit_release", "24 body"},
                    Case{"__quantum__rt__qubit_release_array", "25 body"},
                    Case{"__quantum__rt__array_get_element_ptr_1d", "26 body"},
                    // Classical arrays and strings made from constants: kinds of their own.
                    Case{"__quantum__rt__array_create_1d", "33 body"},
                    Case{"__quantum__rt__array_get_size_1d", "34 body"},
                    Case{"__quantum__rt__string_create", "35 body"},
                    Case{"__quantum__rt__result_record_output", "21 d0 body"},
                    Case{"__quantum__rt__bool_record_output", "21 d1 body"},
                    Case{"__quantum__rt__int_record_output", "21 d2 body"},
                    Case{"__quantum__rt__double_record_output", "21 d3 body"},
                    Case{"__quantum__rt__tuple_record_output", "21 d4 body"},
                    Case{"__quantum__rt__tuple_start_record_output", "21 d4 body"},
                    Case{"__quantum__rt__array_record_output", "21 d5 body"},
                    Case{"__quantum__rt__array_start_record_output", "21 d5 body"},
                    Case{"__quantum__rt__tuple_end_record_output", "21 d6 body"},
                    Case{"__quantum__rt__array_end_record_output", "21 d7 body"}));

INSTANTIATE_TEST_SUITE_P(
    IgnoreRules, Resolve,
    testing::Values(Case{"__quantum__rt__array_copy", "32 body"},
                    Case{"__quantum__rt__string_concatenate", "32 body"},
                    Case{"__quantum__rt__tuple_copy", "32 body"},
                    Case{"__quantum__rt__callable_invoke", "32 body"},
                    Case{"__quantum__rt__bigint_add", "32 body"},
                    Case{"__quantum__rt__qubit_update_reference_count", "32 body"},
                    Case{"__quantum__rt__result_update_alias_count", "32 body"},
                    Case{"__quantum__rt__fail", "-"},
                    Case{"__quantum__rt__qubit_allocate_arrays", "-"},
                    // Any operation of the "qir" namespace, even an empty one.
                    Case{"__quantum__qir__anything", "32 body"},
                    Case{"__quantum__qir__", "32 body"}));

INSTANTIATE_TEST_SUITE_P(
    Functors, Resolve,
    testing::Values(
        Case{"__quantum__qis__h", "4 c0 t1 a0 body"},
        Case{"__quantum__qis__s__adj", "5 c0 t1 a0 adj"},
        Case{"__quantum__qis__x__ctl", "1 c0 t1 a0 ctl"},
        Case{"__quantum__qis__rz__ctladj", "13 c0 t1 a1 ctladj"},
        Case{"__quantum__qis__rzz__adj", "17 d13 adj"},
        Case{"__quantum__rt__message__body", "31 body"},
        Case{"__quantum__rt__qubit_allocate__ctl", "22 ctl"},
        // Only one suffix is cut.
        Case{"__quantum__qis__x__body__adj", "-"}, Case{"__quantum__qis__x__adj__ctl", "-"},
        // Length guards: the operation text must be at least as long as the
        // suffix, so a bare "adj" or "ctl" keeps everything.
        Case{"__quantum__qir__adj", "32 body"}, Case{"__quantum__qir__ctl", "32 body"},
        Case{"__quantum__qir__body", "32 body"}, Case{"__quantum__qir__ctladj", "32 body"},
        Case{"__quantum__qir____ctladj", "32 ctladj"}, Case{"__quantum__qir____adj", "32 adj"},
        Case{"__quantum__qir____body", "32 body"}, Case{"__quantum__qir__x__adj", "32 adj"},
        // "__ctladj" is tested first; "x__ctladj" is not read as ctl.
        Case{"__quantum__qis__x__ctladj", "1 c0 t1 a0 ctladj"}));

INSTANTIATE_TEST_SUITE_P(
    Unknown, Resolve,
    testing::Values(Case{"__quantum__qis__H__body", "-"}, Case{"__quantum__qis__u3__body", "-"},
                    Case{"__quantum__qis__sdg__body", "-"}, Case{"__quantum__qis__", "-"},
                    Case{"__quantum__", "-"}, Case{"__quantum__rt", "-"}, Case{"__quantum", "-"},
                    Case{"", "-"}, Case{"__Quantum__qis__h", "-"}, Case{"__quantum____h", "-"},
                    Case{"__quantum__QIS__h", "-"}, Case{"__quantum__other__h", "-"},
                    Case{"x__quantum__qis__h", "-"}, Case{"__quantum__qis__h__bodyx", "-"}));

} // namespace
} // namespace vorn::qis
