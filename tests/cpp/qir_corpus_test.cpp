// Real-world QIR through the whole front end (parse, lower, validate): the fixtures in the forms
// that QIR generators write, each with its exact IR text, and the published corpus when present.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "file_fixture.hpp"
#include "ir/verify.hpp"
#include "qir_front.hpp"

namespace vorn::fixture {
namespace {

namespace fs = std::filesystem;

using vorn::fixture::read_file;

QirFront front(const std::string &text) {
  QirFront out;
  on_large_stack([&] { out = qir_front(text); });
  return out;
}

// "line:col code message" per diagnostic (code "-" for none), or "ok" without any.
std::string outcome(const std::vector<diag::Diagnostic> &ds, const std::string &name,
                    const std::string &text) {
  if (ds.empty())
    return "ok";
  const diag::SourceFile file(name, text);
  std::string out;
  for (const diag::Diagnostic &d : ds) {
    if (!out.empty())
      out += "; ";
    if (!d.labels.empty()) {
      const auto [line, col] = file.line_col(d.labels[0].span.start);
      out += std::to_string(line) + ":" + std::to_string(col) + " ";
    }
    out += d.code.value_or("-") + " " + d.message;
  }
  return out;
}

struct Fixture {
  const char *name; // tests/data/ll/{name}.ll, its IR in {name}.ir
  const char *diagnostics;
};

void PrintTo(const Fixture &f, std::ostream *os) { *os << f.name; }

class CorpusFixtures : public testing::TestWithParam<Fixture> {};

TEST_P(CorpusFixtures, ExactIr) {
  const fs::path base = fs::path(VORN_TEST_DATA) / "ll" / GetParam().name;
  const std::string text = read_file(base.string() + ".ll");
  ASSERT_FALSE(text.empty());
  const QirFront out = front(text);
  EXPECT_EQ(ir::render_program(out.program), read_file(base.string() + ".ir"));
  EXPECT_EQ(describe_lowerings(out.diagnostics, text), GetParam().diagnostics);
  if (!out.program.blocks.empty())
    for (const auto &v : verify::verify(out.program))
      ADD_FAILURE() << verify::to_string(v);
}

INSTANTIATE_TEST_SUITE_P(
    Ll, CorpusFixtures,
    testing::Values(
        // Base profile, static qubit and result ids, output records (opaque pointers).
        Fixture{"qir_bell", ""},
        // The same with typed pointers and label strings reached through getelementptr.
        Fixture{"qir_base_typed", ""},
        // Adaptive profile: branches on a measured result, a phi and a switch.
        Fixture{"qir_adaptive_opaque", ""},
        // Dynamic allocation: a qubit array, its elements, a controlled gate on the array.
        Fixture{"qir_dynamic_arrays", ""},
        // Counted loops and helpers: one-block, inlined and recursive, all run at compile time.
        Fixture{"qir_loops_helpers", ""},
        // Debug metadata attached to instructions. Debug builds also call llvm.dbg.* with
        // `metadata !DIExpression()` arguments, which the parser refuses.
        Fixture{"qir_debug", ""},
        // Full-runtime Q#: the older attribute "EntryPoint" marks the entry point, and its
        // "requiredQubits" is the declared count, after which the array is allocated. Its
        // message is a string made from a constant.
        Fixture{"qir_full_typed", ""},
        // Messages made from constants, one passed through the Message function.
        Fixture{"qir_messages", ""},
        // A helper copied into the entry function whose loop bound another helper computes:
        // the bound is written above the loop, and placed after it by inlining.
        Fixture{"qir_inlined_order", ""},
        // The older attribute alone, with its counts.
        Fixture{"qir_entrypoint_attr", ""},
        // An angle negated by fneg folds to a constant.
        Fixture{"qir_fneg", ""},
        // Barriers named by their width, and an ordering barrier, constrain nothing.
        Fixture{"qir_barrier_variants", ""},
        // A branch on a field of an aggregate: refused at the extractvalue.
        Fixture{"qir_aggregate",
                "error QIR0200: `%b` comes from `extractvalue`, a field of an aggregate value / "
                "aggregate values are not supported / `%b = extractvalue { i1, i1 } %v, 0`\n"},
        // An angle from an external random number generator: refused at the dropped call, once;
        // the angle computed from it is not reported again.
        Fixture{"qir_external_value",
                "warning: ignoring call to unknown external function `random_int` / not a QIR "
                "intrinsic / `%0 = call i64 @random_int(i64 8)`\n"
                "error QIR0200: `%0` comes from a call to `@random_int`, which has no quantum "
                "meaning and was dropped / this call was dropped / `%0 = call i64 "
                "@random_int(i64 8)` / its value is needed here / `%1 = sitofp i64 %0 to "
                "double`\n"},
        // An invoke of a C++ function: the value it returns is refused at the invoke.
        Fixture{"qir_invoke_external",
                "warning: ignoring call to unknown external function `_Z5countv` / not a QIR "
                "intrinsic / `%n = invoke i64 @_Z5countv()`\n"
                "error QIR0200: `%n` comes from a call to `@_Z5countv`, which has no quantum "
                "meaning and was dropped / this call was dropped / `%n = invoke i64 @_Z5countv()` "
                "/ its value is needed here / `%c = icmp sgt i64 %n, 0`\n"},
        // The same inside a helper that inlining copied: named as the helper writes it.
        Fixture{"qir_inlined_external",
                "warning: ignoring call to unknown external function `random_int` / not a QIR "
                "intrinsic / `%0 = call i64 @random_int(i64 %k)`\n"
                "error QIR0200: `%0` in `@App__Angle__body` comes from a call to `@random_int`, "
                "which has no quantum meaning and was dropped / this call was dropped / `%0 = "
                "call i64 @random_int(i64 %k)` / its value is needed here / `%1 = icmp sgt i64 "
                "%0, 4`\n"},
        // A number kept in a classical array and read back: refused once, at the load.
        Fixture{"qir_classical_array",
                "error QIR0200: `%n` comes from an element read back from a classical array, "
                "which is not modelled / this load reads an element of a classical array / `%2 = "
                "load i64, i64* %1` / its value is needed here / `%c = icmp eq i64 %n, 3`\n"},
        // The length of a classical array that a helper returns: refused where it is read.
        Fixture{"qir_array_length",
                "error QIR0200: `%3` comes from the length of a classical array, which is not "
                "modelled / this call reads the length of a classical array / `%3 = call i64 "
                "@__quantum__rt__array_get_size_1d(%Array* %arr)` / its value is needed here / "
                "`%4 = sub i64 %3, 1`\n"},
        // An entry point with a parameter: refused at the parameter.
        Fixture{"qir_entry_parameter",
                "error QIR0200: `%angle` comes from a parameter of the entry point, which has no "
                "value when the program runs / the entry point takes this parameter / `double "
                "%angle` / its value is needed here / `double %angle`\n"},
        // A result that a helper returns through an inlined branch is the one result, which the
        // record names.
        Fixture{"qir_inlined_result", ""},
        // An aggregate that a helper returns through a branch, never used: no error, nothing
        // written for it.
        Fixture{"qir_inlined_aggregate", ""},
        // Phis choosing between results, qubits and addresses of globals, never used: no error,
        // and no phi that no number could stand for.
        Fixture{"qir_unwritable_phis", ""},
        // A result used as a number: each use reads its bit, widened to the type used.
        Fixture{"qir_result_as_number", ""},
        // A classical array kept in a stack variable: refused once, at the store; its copy, the
        // element read back and the angle computed from it add nothing.
        Fixture{"qir_array_in_alloca",
                "error QIR0200: `%5` comes from a classical array kept in memory, which is not "
                "modelled / this store keeps a classical array in memory / `store %Array* %0, "
                "%Array** %arr` / its value is needed here / `%6 = sitofp i64 %5 to double`\n"},
        // A qubit operand that does not resolve, in a helper: the result the helper returns, its
        // comparison and the branch on it add nothing.
        Fixture{"qir_unresolved_in_helper",
                "error QIR0200: cannot resolve this operand to a qubit / expected a static qubit "
                "reference / `%Array* %bases` / note: use inttoptr, null, or a constant array "
                "index\n"},
        // The same error in each of 1,000 passes of a loop is one error.
        Fixture{"qir_loop_element",
                "error QIR0200: `%a` comes from an element read back from a classical array, "
                "which is not modelled / this load reads an element of a classical array / `%a = "
                "load double, double* %d` / its value is needed here / `double %a`\n"},
        // The text of a global the program writes into is not its initializer: the message is
        // empty. A global that nothing writes keeps its text.
        Fixture{"qir_written_global", ""}));

TEST(QirCorpus, EveryFileLowersAsRecorded) {
  const fs::path dir = fs::path(VORN_CORPUS) / "qir-pyqir";
  std::vector<fs::path> files;
  if (fs::is_directory(dir))
    for (const auto &e : fs::directory_iterator(dir))
      if (e.path().extension() == ".ll")
        files.push_back(e.path());
  if (files.empty())
    GTEST_SKIP() << "no corpus at " << dir;
  std::sort(files.begin(), files.end());
  // Reads of results that nothing measured (QIR0308) are the source's own. Calls of an external
  // function are ignored with a warning, and a use of their results names the call. A module
  // without an "entry_point" attribute or @main has nothing to lower.
  const std::map<std::string, std::string> refused = {
      {"pyqir_tests_attributes.ll", "QIR0201 no entry point found"},
      {"pyqir_tests_resources_test_empty_false_block.ll",
       "6:3 QIR0308 r0 is read before it is measured"},
      {"pyqir_tests_resources_test_empty_true_block.ll",
       "6:3 QIR0308 r0 is read before it is measured"},
      {"pyqir_tests_resources_test_if_empty_blocks.ll",
       "6:3 QIR0308 r0 is read before it is measured"},
      {"pyqir_tests_resources_test_nested_blocks.ll",
       "6:3 QIR0308 r0 is read before it is measured; 10:3 QIR0308 r1 is read before it is "
       "measured; 14:3 QIR0308 r2 is read before it is measured"},
      {"pyqir_tests_resources_test_trunc.ll",
       "6:3 - ignoring call to unknown external function `random_int`; 6:3 QIR0200 `%0` comes "
       "from a call to `@random_int`, which has no quantum meaning and was dropped"},
      {"pyqir_tests_resources_test_zext.ll",
       "6:3 - ignoring call to unknown external function `random_int`; 6:3 QIR0200 `%0` comes "
       "from a call to `@random_int`, which has no quantum meaning and was dropped"},
      {"qirlib_resources_tests_qis_if_unmeasured_result.ll",
       "5:3 QIR0308 r0 is read before it is measured"},
      {"qirlib_resources_tests_qis_read_result.ll", "5:3 QIR0308 r0 is read before it is measured"},
      {"qirlib_resources_tests_rt_result_record_output.ll",
       "5:3 - r0 is recorded as output but never measured"},
  };
  for (const fs::path &f : files) {
    const std::string name = f.filename().string();
    const std::string text = read_file(f);
    const QirFront out = front(text);
    const std::string got = outcome(out.diagnostics, name, text);
    auto it = refused.find(name);
    EXPECT_EQ(got, it == refused.end() ? "ok" : it->second) << name;
    if (!out.program.blocks.empty())
      for (const auto &v : verify::verify(out.program))
        ADD_FAILURE() << name << ": " << verify::to_string(v);
  }
}

} // namespace
} // namespace vorn::fixture
