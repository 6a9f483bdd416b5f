#include "ir/sema.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_builder.hpp"

namespace vorn {
namespace {

using namespace vorn::build;
// The builder's number, not the numeric helpers' namespace.
using ir::GateKind;
using ir::Profile;
using vorn::build::num;

std::vector<std::string> render_all(const std::vector<diag::Diagnostic> &ds,
                                    const diag::SourceFile &file) {
  std::vector<std::string> out;
  for (const auto &d : ds)
    out.push_back(d.render(file));
  return out;
}

// Code, message and label of a single-label diagnostic, for tables that share one span.
std::string summary(const diag::Diagnostic &d) {
  std::string s = d.severity == diag::Severity::Error ? "error" : "warning";
  if (d.code)
    s += "[" + *d.code + "]";
  s += ": " + d.message;
  for (const auto &l : d.labels)
    s += " / " + l.message;
  return s;
}

std::vector<std::string> summaries(const std::vector<diag::Diagnostic> &ds) {
  std::vector<std::string> out;
  for (const auto &d : ds)
    out.push_back(summary(d));
  return out;
}

// Every rule broken once, laid out so that visiting blocks in order would give a different
// sequence than running the checks as separate passes.
TEST(Validate, ReportsEveryRuleInPassOrder) {
  SourceText src;
  Span entry = src.line("entry:");
  Span m0 = src.line("  measure q0 -> r0");
  Span rd = src.line("  %0 = read r1");
  Span rs = src.line("  reset q0");
  Span next = src.line("next:");
  Span cx = src.line("  cx q5, q5");
  Span m4 = src.line("  measure q4 -> r2");
  Span rec = src.line("  record Result r1");
  Span dead = src.line("dead:");
  Span h = src.line("  h q0");

  auto p = program(
      Profile::Base, {.qubits = 4, .results = 2},
      {block("entry", {measure(0, 0, m0), assign(0, read(1), rd), reset(0, rs)}, br(1), entry),
       block("next",
             {gate(GateKind::X, {5}, {5}, {}, cx), measure(4, 2, m4), record_result(1, rec)},
             cond_br(val(0), 1, 7), next),
       block("dead", {gate(GateKind::H, {}, {0}, {}, h)}, ret(), dead)});

  const std::vector<std::string> expected = {
      "error[QIR0300]: the Base Profile forbids branching\n"
      " --> prog.ll:1:1\n"
      "  |\n"
      "1 | entry:\n"
      "  | ^^^^^^ this program has more than one basic block\n"
      "  |\n"
      "  = note: branching needs the Adaptive Profile\n",

      "error[QIR0301]: the Base Profile forbids reading a measurement result\n"
      " --> prog.ll:3:3\n"
      "  |\n"
      "3 |   %0 = read r1\n"
      "  |   ^^^^^^^^^^^^ r1 is read back into the program\n",

      "warning: the Base Profile does not guarantee qubit reset\n"
      " --> prog.ll:4:3\n"
      "  |\n"
      "4 |   reset q0\n"
      "  |   ^^^^^^^^ this reset may not be supported by the target\n",

      "error[QIR0302]: qubit q5 is outside the declared register of 4\n"
      " --> prog.ll:6:3\n"
      "  |\n"
      "6 |   cx q5, q5\n"
      "  |   ^^^^^^^^^ out of range\n",

      "error[QIR0302]: qubit q5 is outside the declared register of 4\n"
      " --> prog.ll:6:3\n"
      "  |\n"
      "6 |   cx q5, q5\n"
      "  |   ^^^^^^^^^ out of range\n",

      "error[QIR0303]: gate `x` uses q5 more than once\n"
      " --> prog.ll:6:3\n"
      "  |\n"
      "6 |   cx q5, q5\n"
      "  |   ^^^^^^^^^ a gate cannot act twice on the same qubit\n",

      "error[QIR0302]: measuring undeclared qubit q4\n"
      " --> prog.ll:7:3\n"
      "  |\n"
      "7 |   measure q4 -> r2\n"
      "  |   ^^^^^^^^^^^^^^^^ out of range\n",

      "error[QIR0306]: result r2 is outside the declared 2 results\n"
      " --> prog.ll:7:3\n"
      "  |\n"
      "7 |   measure q4 -> r2\n"
      "  |   ^^^^^^^^^^^^^^^^ out of range\n",

      "error[QIR0307]: branch target does not exist\n"
      " --> prog.ll:5:1\n"
      "  |\n"
      "5 | next:\n"
      "  | ^^^^^ dangling edge\n",

      "warning: block `dead` is unreachable\n"
      " --> prog.ll:9:1\n"
      "  |\n"
      "9 | dead:\n"
      "  | ^^^^^ no path reaches this block\n",

      "error[QIR0308]: r1 is read before it is measured\n"
      " --> prog.ll:3:3\n"
      "  |\n"
      "3 |   %0 = read r1\n"
      "  |   ^^^^^^^^^^^^ no measurement writes this result\n",

      "warning: r1 is recorded as output but never measured\n"
      " --> prog.ll:8:3\n"
      "  |\n"
      "8 |   record Result r1\n"
      "  |   ^^^^^^^^^^^^^^^^ this will always record zero\n",
  };
  EXPECT_EQ(render_all(sema::validate(p), src.file()), expected);

  // The same program under the Adaptive Profile loses exactly the three Base Profile findings.
  p.profile = Profile::Adaptive;
  EXPECT_EQ(render_all(sema::validate(p), src.file()),
            std::vector<std::string>(expected.begin() + 3, expected.end()));
}

TEST(Validate, BaseProfileStraightLineProgramIsClean) {
  SourceText src;
  Span entry = src.line("entry:");
  Span h = src.line("  h q0");
  Span m = src.line("  measure q0 -> r0");
  Span rec = src.line("  record Result r0");
  auto p = program(
      Profile::Base, {.qubits = 1, .results = 1},
      {block("entry", {gate(GateKind::H, {}, {0}, {}, h), measure(0, 0, m), record_result(0, rec)},
             ret(), entry)});
  EXPECT_TRUE(sema::validate(p).empty());

  // A reset is only a warning, and an out-of-range reset is reported by both passes.
  Span rs = src.line("  reset q3");
  p.blocks[0].ops.push_back(reset(3, rs));
  EXPECT_EQ(summaries(sema::validate(p)),
            (std::vector<std::string>{
                "warning: the Base Profile does not guarantee qubit reset / this reset may not be "
                "supported by the target",
                "error[QIR0302]: resetting undeclared qubit q3 / out of range"}));
}

TEST(Validate, BranchingWithoutBlocksPointsAtTheStart) {
  const diag::SourceFile file("prog.ll", "");
  auto p = program(Profile::Base, {}, {});
  EXPECT_EQ(render_all(sema::validate(p), file),
            std::vector<std::string>{"error[QIR0300]: the Base Profile forbids branching\n"
                                     " --> prog.ll:1:1\n"
                                     "  |\n"
                                     "1 | \n"
                                     "  | ^ this program has more than one basic block\n"
                                     "  |\n"
                                     "  = note: branching needs the Adaptive Profile\n"});
}

// Which Base Profile shapes branch, and which block the error points at.
TEST(Validate, BranchingLabelIsTheFirstBranchingBlock) {
  const Span s0{10, 11}, s1{20, 21}, s2{30, 31};
  struct Case {
    const char *name;
    std::vector<ir::Term> terms;
    std::optional<Span> label; // absent: no QIR0300
  };
  const std::vector<Case> cases = {
      {"one block that returns", {ret()}, std::nullopt},
      {"one block that is unreachable at its end", {unreachable()}, std::nullopt},
      {"one block that loops on itself", {br(0)}, s0},
      {"chain of three", {br(1), br(2), ret()}, s0},
      {"two blocks, no branch", {ret(), ret()}, Span{0, 0}},
      {"conditional branch in the middle", {ret(), cond_br(num(1), 2, 2), ret()}, s1},
      {"switch last", {ret(), ret(), switch_(num(0), {}, 0)}, s2},
  };
  const Span spans[] = {s0, s1, s2};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ir::Block> blocks;
    for (std::size_t i = 0; i < c.terms.size(); ++i) {
      blocks.push_back(block("b" + std::to_string(i), {}, c.terms[i], spans[i]));
    }
    auto p = program(Profile::Base, {.qubits = 1}, blocks);
    auto ds = sema::validate(p);
    if (!c.label) {
      EXPECT_TRUE(ds.empty());
      continue;
    }
    ASSERT_EQ(ds.size(), 1u);
    EXPECT_EQ(ds[0].code, "QIR0300");
    ASSERT_EQ(ds[0].labels.size(), 1u);
    EXPECT_EQ(ds[0].labels[0].span, *c.label);
    EXPECT_EQ(ds[0].notes, std::vector<std::string>{"branching needs the Adaptive Profile"});

    p.profile = Profile::Adaptive;
    EXPECT_TRUE(sema::validate(p).empty());
  }
}

TEST(Validate, GateChecks) {
  struct Case {
    const char *name;
    ir::Op op;
    std::vector<std::string> expected;
  };
  const Span span{3, 9};
  const std::vector<Case> cases = {
      {"cswap is fine", gate(GateKind::Swap, {0}, {1, 2}, {}, span), {}},
      {"rz with its angle is fine", gate(GateKind::Rz, {}, {4}, {val(3)}, span), {}},
      {"swap with one target",
       gate(GateKind::Swap, {}, {1}, {}, span),
       {"error[QIR0305]: gate `swap` expects 2 target(s) but has 1 / wrong number of targets"}},
      {"h with two targets",
       gate(GateKind::H, {}, {0, 1}, {}, span),
       {"error[QIR0305]: gate `h` expects 1 target(s) but has 2 / wrong number of targets"}},
      {"control equals target",
       gate(GateKind::X, {1}, {1}, {}, span),
       {"error[QIR0303]: gate `x` uses q1 more than once / a gate cannot act twice on the same "
        "qubit"}},
      {"first repeated occurrence is named, once",
       gate(GateKind::Z, {0, 1, 1}, {0}, {}, span),
       {"error[QIR0303]: gate `z` uses q1 more than once / a gate cannot act twice on the same "
        "qubit"}},
      {"qubit just past the register",
       gate(GateKind::H, {}, {5}, {}, span),
       {"error[QIR0302]: qubit q5 is outside the declared register of 5 / out of range"}},
      {"one error per qubit, controls first",
       gate(GateKind::X, {7}, {6}, {}, span),
       {"error[QIR0302]: qubit q7 is outside the declared register of 5 / out of range",
        "error[QIR0302]: qubit q6 is outside the declared register of 5 / out of range"}},
      {"rotation without angle",
       gate(GateKind::Rx, {}, {0}, {}, span),
       {"error[QIR0304]: gate `rx` expects 1 parameter(s) but has 0 / wrong number of "
        "parameters"}},
      {"unitary takes no parameter",
       gate(GateKind::unitary({}), {}, {0}, {num(1)}, span),
       {"error[QIR0304]: gate `unitary` expects 0 parameter(s) but has 1 / wrong number of "
        "parameters"}},
      {"everything wrong at once",
       gate(GateKind::Swap, {9}, {9}, {num(1), num(2)}, span),
       {"error[QIR0302]: qubit q9 is outside the declared register of 5 / out of range",
        "error[QIR0302]: qubit q9 is outside the declared register of 5 / out of range",
        "error[QIR0303]: gate `swap` uses q9 more than once / a gate cannot act twice on the "
        "same qubit",
        "error[QIR0304]: gate `swap` expects 0 parameter(s) but has 2 / wrong number of "
        "parameters",
        "error[QIR0305]: gate `swap` expects 2 target(s) but has 1 / wrong number of targets"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto p = program(Profile::Unrestricted, {.qubits = 5}, {block("entry", {c.op}, ret())});
    auto ds = sema::validate(p);
    EXPECT_EQ(summaries(ds), c.expected);
    for (const auto &d : ds) {
      ASSERT_EQ(d.labels.size(), 1u);
      EXPECT_EQ(d.labels[0].span, span);
      EXPECT_TRUE(d.notes.empty());
    }
  }
}

TEST(Validate, MeasurementRanges) {
  auto p = program(
      Profile::Adaptive, {.qubits = 5, .results = 1},
      {block("entry", {measure(5, 0), measure(0, 3), measure(6, 1), reset(5), measure(4, 0)},
             ret())});
  EXPECT_EQ(summaries(sema::validate(p)),
            (std::vector<std::string>{
                "error[QIR0302]: measuring undeclared qubit q5 / out of range",
                "error[QIR0306]: result r3 is outside the declared 1 results / out of range",
                "error[QIR0302]: measuring undeclared qubit q6 / out of range",
                "error[QIR0306]: result r1 is outside the declared 1 results / out of range",
                "error[QIR0302]: resetting undeclared qubit q5 / out of range"}));
}

TEST(Validate, DanglingEdgesOnePerSuccessor) {
  const Span s1{4, 8};
  auto p = program(Profile::Adaptive, {},
                   {block("entry", {}, br(1)),
                    block("fork", {}, switch_(num(0), {{1, 4}, {2, 0}, {3, 4}}, 3), s1)});
  auto ds = sema::validate(p);
  EXPECT_EQ(summaries(ds), std::vector<std::string>(3, "error[QIR0307]: branch target does not "
                                                       "exist / dangling edge"));
  for (const auto &d : ds)
    EXPECT_EQ(d.labels[0].span, s1);
}

TEST(Validate, ResultsMeasuredAnywhereCount) {
  // r0 is read before the block that measures it: not reported. r1 is never measured.
  auto p =
      program(Profile::Adaptive, {.qubits = 1, .results = 2},
              {block("entry", {assign(0, read(0)), assign(1, read(1)), record_result(1)}, br(1)),
               block("later", {measure(0, 0), record_result(0)}, ret()),
               block("empty_and_unreachable", {}, ret())});
  EXPECT_EQ(summaries(sema::validate(p)),
            (std::vector<std::string>{
                "error[QIR0308]: r1 is read before it is measured / no measurement writes this "
                "result",
                "warning: r1 is recorded as output but never measured / this will always record "
                "zero"}));
}

} // namespace
} // namespace vorn
