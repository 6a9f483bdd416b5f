// OpenQASM control flow: `if`, `while` and unrolled `for` loops.
#include <string>

#include <gtest/gtest.h>

#include "ir/sema.hpp"
#include "ir/verify.hpp"
#include "qasm/qasm.hpp"
#include "qasm_harness.hpp"

namespace vorn::qasm {
namespace {

using testing_support::ir_of;

struct FlowCase {
  const char *name;
  const char *src;
  const char *ir;
};

class Flow : public testing::TestWithParam<FlowCase> {};

TEST_P(Flow, GivesExactIr) { EXPECT_EQ(ir_of(GetParam().src), GetParam().ir); }

// Every translated shape is well formed and valid under its own profile; these sources test bits
// that they never measure, which only the unmeasured-read check (QIR0308) minds.
TEST_P(Flow, IsValid) {
  auto [program, diags] = lower(GetParam().src);
  ASSERT_TRUE(diags.empty()) << diags[0].message;
  for (const auto &v : verify::verify(program))
    ADD_FAILURE() << verify::to_string(v);
  for (const auto &d : sema::validate(program))
    if (d.severity == diag::Severity::Error && d.code != "QIR0308")
      ADD_FAILURE() << d.message;
}

#define HEADER "OPENQASM 3;\nqubit q;\nbit c;\nbit d;\n"
#define RECORDS "  record Array -\n  record Result r0\n  record Result r1\n"

INSTANTIATE_TEST_SUITE_P(
    Qasm, Flow,
    testing::Values(
        FlowCase{"IfBit", HEADER "c = measure q;\nif (c) x q;\nh q;\n",
                 "program main [adaptive_profile] qubits=1 results=2\nentry:\n"
                 "  measure q0 -> r0\n  %0 = read r0\n  br %0 ? then_1 : join_1\nthen_1:\n"
                 "  x q0\n  br join_1\njoin_1:\n  h q0\n" RECORDS "  ret\n"},
        FlowCase{"IfNotBit", HEADER "if (!c) x q;\n",
                 "program main [adaptive_profile] qubits=1 results=2\nentry:\n  %0 = read r0\n"
                 "  br %0 ? join_1 : then_1\nthen_1:\n  x q0\n  br join_1\njoin_1:\n" RECORDS
                 "  ret\n"},
        FlowCase{"IfEqualsTwo", "OPENQASM 3;\nqubit q;\nbit[2] c;\nif (c == 2) x q;\n",
                 "program main [adaptive_profile] qubits=1 results=2\nentry:\n  %0 = read r0\n"
                 "  br %0 ? join_1 : check_1_1\nthen_1:\n  x q0\n  br join_1\njoin_1:\n" RECORDS
                 "  ret\ncheck_1_1:\n  %1 = read r1\n  br %1 ? then_1 : join_1\n"},
        FlowCase{"IfThreeBits", "OPENQASM 2.0;\nqreg q[1];\ncreg c[3];\nif (c == 1) x q[0];\n",
                 "program main [adaptive_profile] qubits=1 results=3\nentry:\n  %0 = read r0\n"
                 "  br %0 ? check_1_1 : join_1\nthen_1:\n  x q0\n  br join_1\njoin_1:\n" RECORDS
                 "  record Result r2\n  ret\ncheck_1_1:\n  %1 = read r1\n"
                 "  br %1 ? join_1 : check_1_2\ncheck_1_2:\n  %2 = read r2\n"
                 "  br %2 ? join_1 : then_1\n"},
        FlowCase{"IfElse", HEADER "if (c) x q; else { y q; z q; }\n",
                 "program main [adaptive_profile] qubits=1 results=2\nentry:\n  %0 = read r0\n"
                 "  br %0 ? then_1 : else_1\nthen_1:\n  x q0\n  br join_1\njoin_1:\n" RECORDS
                 "  ret\nelse_1:\n  y q0\n  z q0\n  br join_1\n"},
        FlowCase{"ElseIf", HEADER "if (c) x q; else if (d) y q;\n",
                 "program main [adaptive_profile] qubits=1 results=2\nentry:\n  %1 = read r0\n"
                 "  br %1 ? then_1 : else_1\nthen_1:\n  x q0\n  br join_1\njoin_1:\n" RECORDS
                 "  ret\nelse_1:\n  %0 = read r1\n  br %0 ? then_2 : join_2\nthen_2:\n  y q0\n"
                 "  br join_2\njoin_2:\n  br join_1\n"},
        FlowCase{"NestedIf", HEADER "if (c) { if (d) { x q; } }\n",
                 "program main [adaptive_profile] qubits=1 results=2\nentry:\n  %1 = read r0\n"
                 "  br %1 ? then_1 : join_1\nthen_1:\n  %0 = read r1\n  br %0 ? then_2 : join_2\n"
                 "join_1:\n" RECORDS "  ret\nthen_2:\n  x q0\n  br join_2\njoin_2:\n"
                 "  br join_1\n"},
        FlowCase{"IfIfWhile", HEADER "if (c) x q;\nif (d) y q;\nwhile (c) { x q; }\nz q;\n",
                 "program main [adaptive_profile] qubits=1 results=2\nentry:\n  %0 = read r0\n"
                 "  br %0 ? then_1 : join_1\nthen_1:\n  x q0\n  br join_1\njoin_1:\n"
                 "  %1 = read r1\n  br %1 ? then_2 : join_2\nthen_2:\n  y q0\n  br join_2\n"
                 "join_2:\n  br while_3\nwhile_3:\n  %2 = read r0\n  br %2 ? loop_3 : done_3\n"
                 "loop_3:\n  x q0\n  br while_3\ndone_3:\n  z q0\n" RECORDS "  ret\n"},
        FlowCase{"WhileCompare", "OPENQASM 3;\nqubit q;\nbit[2] c;\nwhile (c == 1) x q;\n",
                 "program main [adaptive_profile] qubits=1 results=2\nentry:\n  br while_1\n"
                 "while_1:\n  %0 = read r0\n  br %0 ? check_1_1 : done_1\nloop_1:\n  x q0\n"
                 "  br while_1\ndone_1:\n" RECORDS "  ret\ncheck_1_1:\n  %1 = read r1\n"
                 "  br %1 ? done_1 : loop_1\n"},
        // A comparison over an empty register holds: the body runs and the program goes on.
        FlowCase{"IfEmptyRegister", "OPENQASM 3;\nqubit q;\nbit[0] e;\nif (e == 0) x q;\nh q;\n",
                 "program main [adaptive_profile] qubits=1 results=0\nentry:\n  br then_1\n"
                 "then_1:\n  x q0\n  br join_1\njoin_1:\n  h q0\n  ret\n"},
        FlowCase{"IfElseEmptyRegister",
                 "OPENQASM 3;\nqubit q;\nbit[0] e;\nif (e == 0) x q; else y q;\nh q;\n",
                 "program main [adaptive_profile] qubits=1 results=0\nentry:\n  br then_1\n"
                 "then_1:\n  x q0\n  br join_1\njoin_1:\n  h q0\n  ret\nelse_1:\n  y q0\n"
                 "  br join_1\n"},
        FlowCase{"WhileEmptyRegister", "OPENQASM 3;\nqubit q;\nbit[0] e;\nwhile (e == 0) x q;\n",
                 "program main [adaptive_profile] qubits=1 results=0\nentry:\n  br while_1\n"
                 "while_1:\n  br loop_1\nloop_1:\n  x q0\n  br while_1\ndone_1:\n  ret\n"},
        FlowCase{"IfInsideFor", HEADER "for i in [0:1] { if (c) rx(i) q; }\n",
                 "program main [adaptive_profile] qubits=1 results=2\nentry:\n  %0 = read r0\n"
                 "  br %0 ? then_1 : join_1\nthen_1:\n  rx(0) q0\n  br join_1\njoin_1:\n"
                 "  %1 = read r0\n  br %1 ? then_2 : join_2\nthen_2:\n  rx(1) q0\n  br join_2\n"
                 "join_2:\n" RECORDS "  ret\n"},
        FlowCase{"ForRange", "OPENQASM 3;\nqubit[4] q;\nfor i in [0:3] { x q[i]; }\n",
                 "program main [base_profile] qubits=4 results=0\nentry:\n  x q0\n  x q1\n"
                 "  x q2\n  x q3\n  ret\n"},
        FlowCase{"ForSet", "OPENQASM 3;\nqubit[4] q;\nfor uint i in {2, 0, 2} h q[i];\n",
                 "program main [base_profile] qubits=4 results=0\nentry:\n  h q2\n  h q0\n"
                 "  h q2\n  ret\n"},
        FlowCase{"ForTypedWidth",
                 "OPENQASM 3;\nqubit[6] q;\nfor int[8] i in [0:2:5] x q[i];\n"
                 "for i in [10:-5:0] rx(i) q[0];\n",
                 "program main [base_profile] qubits=6 results=0\nentry:\n  x q0\n  x q2\n"
                 "  x q4\n  rx(10) q0\n  rx(5) q0\n  rx(0) q0\n  ret\n"},
        FlowCase{"ForEmptyAndSingle",
                 "OPENQASM 3;\nqubit q;\nfor i in [1:0] { x nowhere; }\nfor i in [3:0] if (c) "
                 "x q; else { y q; }\nfor i in [0:0] rx(i) q;\n",
                 "program main [base_profile] qubits=1 results=0\nentry:\n  rx(0) q0\n  ret\n"},
        FlowCase{"ForShadowsConstant",
                 "OPENQASM 3;\nqubit q;\nconst float k = 7;\nfor k in [0:1] rx(k) q;\nrx(k) q;\n",
                 "program main [base_profile] qubits=1 results=0\nentry:\n  rx(0) q0\n"
                 "  rx(1) q0\n  rx(7) q0\n  ret\n"},
        FlowCase{"ForNested",
                 "OPENQASM 3;\nqubit[4] q;\nfor i in [0:1] for j in [2:3] cx q[i], q[j];\n",
                 "program main [base_profile] qubits=4 results=0\nentry:\n  cx q0, q2\n"
                 "  cx q0, q3\n  cx q1, q2\n  cx q1, q3\n  ret\n"}),
    [](const testing::TestParamInfo<FlowCase> &info) { return std::string(info.param.name); });

struct ErrorCase {
  const char *src;
  const char *rendered;
};

class FlowErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(FlowErrors, RenderExactly) {
  auto [program, diags] = lower(GetParam().src);
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].code, "QIR0100");
  EXPECT_EQ(diags[0].render(diag::SourceFile("t.qasm", GetParam().src)), GetParam().rendered);
  EXPECT_EQ(program.blocks.size(), 1u);
  EXPECT_EQ(program.num_values, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Qasm, FlowErrors,
    testing::Values(
        ErrorCase{"OPENQASM 3;\nbit[2] c;\nif (!c == 1) {}",
                  "error[QIR0100]: `!` and a comparison cannot be combined, write the value to "
                  "compare with\n --> t.qasm:3:6\n  |\n3 | if (!c == 1) {}\n  |      ^ here\n"},
        ErrorCase{"OPENQASM 3;\nbit[2] c;\nif (c != 1) {}",
                  "error[QIR0100]: `!=` conditions are not supported, write the equal case\n"
                  " --> t.qasm:3:7\n  |\n3 | if (c != 1) {}\n  |       ^^ here\n"},
        ErrorCase{"OPENQASM 3;\nbit[3] c;\nif (c == 8) {}",
                  "error[QIR0100]: 8 does not fit in 3 bit(s)\n --> t.qasm:3:5\n  |\n"
                  "3 | if (c == 8) {}\n  |     ^ compared here\n"},
        ErrorCase{"OPENQASM 3;\nbit[0] e;\nif (e == 1) {}",
                  "error[QIR0100]: 1 does not fit in 0 bit(s)\n --> t.qasm:3:5\n  |\n"
                  "3 | if (e == 1) {}\n  |     ^ compared here\n"},
        ErrorCase{"OPENQASM 3;\nbit[3] c;\nwhile (c) {}",
                  "error[QIR0100]: a register condition needs `==` and a value\n"
                  " --> t.qasm:3:8\n  |\n3 | while (c) {}\n  |        ^ here\n"},
        ErrorCase{"OPENQASM 3;\nbit[0] e;\nif (e) {}",
                  "error[QIR0100]: a register condition needs `==` and a value\n"
                  " --> t.qasm:3:5\n  |\n3 | if (e) {}\n  |     ^ here\n"},
        ErrorCase{"OPENQASM 3;\nbit[2] c;\nif (c == 0.5) {}",
                  "error[QIR0100]: 0.5 is not a whole number of at least 0\n --> t.qasm:3:10\n"
                  "  |\n3 | if (c == 0.5) {}\n  |          ^^^ here\n"},
        ErrorCase{"OPENQASM 3;\nqubit q;\nif (q) {}",
                  "error[QIR0100]: `q` is not a declared bit register\n --> t.qasm:3:5\n  |\n"
                  "3 | if (q) {}\n  |     ^ unknown here\n"},
        ErrorCase{"OPENQASM 3;\nbit c;\nif c {}",
                  "error[QIR0100]: expected `(`\n --> t.qasm:3:4\n  |\n3 | if c {}\n"
                  "  |    ^ here\n"},
        ErrorCase{"OPENQASM 3;\nfor i j {}",
                  "error[QIR0100]: expected `in`\n --> t.qasm:2:9\n  |\n2 | for i j {}\n"
                  "  |         ^ here\n"},
        ErrorCase{"OPENQASM 3;\nfor i [0:1] {}",
                  "error[QIR0100]: expected `]`\n --> t.qasm:2:9\n  |\n2 | for i [0:1] {}\n"
                  "  |         ^ here\n"},
        ErrorCase{"OPENQASM 3;\nfor i in [0:0:3] {}",
                  "error[QIR0100]: a range is written [start:end] or [start:step:end] with a "
                  "step other than 0\n --> t.qasm:2:10\n  |\n2 | for i in [0:0:3] {}\n"
                  "  |          ^ here\n"},
        ErrorCase{"OPENQASM 3;\nfor i in [1:2:3:4] {}",
                  "error[QIR0100]: a range is written [start:end] or [start:step:end] with a "
                  "step other than 0\n --> t.qasm:2:10\n  |\n2 | for i in [1:2:3:4] {}\n"
                  "  |          ^ here\n"},
        ErrorCase{"OPENQASM 3;\nfor i in [0:5000000] {}",
                  "error[QIR0100]: the loop runs more than 5000000 times\n --> t.qasm:2:10\n"
                  "  |\n2 | for i in [0:5000000] {}\n  |          ^ here\n"},
        // The loop variable goes away with its loop.
        ErrorCase{"OPENQASM 3;\nqubit q;\nfor j in [0:0] rx(j) q;\nrx(j) q;\n",
                  "error[QIR0100]: unknown parameter `j`\n --> t.qasm:4:4\n  |\n4 | rx(j) q;\n"
                  "  |    ^ not defined here\n"},
        ErrorCase{"OPENQASM 3;\nfor i in {1, 2 {}",
                  "error[QIR0100]: expected `}`\n --> t.qasm:2:16\n  |\n2 | for i in {1, 2 {}\n"
                  "  |                ^ here\n"},
        ErrorCase{
            "OPENQASM 3;\nfor i in [0:1] { qubit q; }",
            "error[QIR0100]: `q` is already declared\n --> t.qasm:2:24\n  |\n"
            "2 | for i in [0:1] { qubit q; }\n  |                        ^ declared again here\n"},
        ErrorCase{"OPENQASM 3;\nfor i in [0:1] { i = measure q; }",
                  "error[QIR0100]: `i` cannot change, since vorn reads classical values that are "
                  "set once\n --> t.qasm:2:18\n  |\n2 | for i in [0:1] { i = measure q; }\n"
                  "  |                  ^ assigned here\n"},
        ErrorCase{"OPENQASM 3;\nfor i in [1:0] { x q;",
                  "error[QIR0100]: the loop body never ends\n --> t.qasm:2:21\n  |\n"
                  "2 | for i in [1:0] { x q;\n  |                     ^ here\n"},
        ErrorCase{"OPENQASM 3;\nfor i in",
                  "error[QIR0100]: expected `[`\n --> t.qasm:2:7\n  |\n2 | for i in\n"
                  "  |       ^^ here\n"},
        // The blocks and reads of a condition are tested against the block limit before any
        // is made: a comparison with 16777216 bits would make as many blocks.
        ErrorCase{"OPENQASM 3;\nqubit q;\nbit[16777216] c;\nif (c == 0) x q;",
                  "error[QIR0100]: the program branches into more than 5000000 blocks\n"
                  " --> t.qasm:4:5\n  |\n4 | if (c == 0) x q;\n  |     ^ here\n"},
        // A body that declares something fails on its second pass, which no forecast of its
        // ops preempts; nor one of a body around it.
        ErrorCase{"OPENQASM 3;\nqubit[2] q;\nfor i in [0:4999999] { x q; qubit a; }",
                  "error[QIR0100]: `a` is already declared\n --> t.qasm:3:35\n  |\n"
                  "3 | for i in [0:4999999] { x q; qubit a; }\n"
                  "  |                                   ^ declared again here\n"},
        ErrorCase{"OPENQASM 3;\nqubit q;\nfor i in [0:1048576] { for j in [0:999999] { x q; } "
                  "bit a; }",
                  "error[QIR0100]: `a` is already declared\n --> t.qasm:3:57\n  |\n"
                  "3 | for i in [0:1048576] { for j in [0:999999] { x q; } bit a; }\n"
                  "  |                                                         ^ declared again "
                  "here\n"},
        // Passes that branch past the block limit before their ops pass theirs are refused for
        // the blocks, where they pass them.
        ErrorCase{"OPENQASM 3;\nqubit q;\nbit[1000] w;\nfor i in [0:1048576] { for j in "
                  "[0:1048576] { if (w == 0) { } x q; } }",
                  "error[QIR0100]: the program branches into more than 5000000 blocks\n"
                  " --> t.qasm:4:51\n  |\n4 | for i in [0:1048576] { for j in [0:1048576] "
                  "{ if (w == 0) { } x q; } }\n  |                                            "
                  "       ^ here\n"},
        // Gates that make nothing count no ops but unroll to their calls: 15 million of u0
        // here, refused after the first pass, which shows what every pass unrolls to.
        ErrorCase{"OPENQASM 3;\nqubit q;\ngate e a { u0(0) a; u0(0) a; u0(0) a; }\n"
                  "for i in [0:4999999] { e q; }",
                  "error[QIR0100]: the program unrolls to more than 200000000 tokens of "
                  "statements\n --> t.qasm:4:10\n  |\n4 | for i in [0:4999999] { e q; }\n"
                  "  |          ^ while unrolling this loop\n"},
        // Every pass reads its body again, ops or none. A nest whose passes would unroll past
        // the bound before they pass the operation limit is refused after its first pass, at
        // the outermost loop needed to pass it.
        ErrorCase{"OPENQASM 3;\nqubit[2] q;\nfor i in [0:4999999] { barrier q; barrier q; barrier "
                  "q; barrier q; barrier q; barrier q; barrier q; barrier q; barrier q; barrier q; "
                  "barrier q; barrier q; barrier q; barrier q; barrier q; barrier q; barrier q; "
                  "barrier q; barrier q; barrier q; }",
                  "error[QIR0100]: the program unrolls to more than 200000000 tokens of "
                  "statements\n --> t.qasm:3:10\n  |\n3 | for i in [0:4999999] { barrier q; "
                  "barrier q; barrier q; barrier q; barrier q; barrier q; barrier q; barrier q; "
                  "barrier q; barrier q; barrier q; barrier q; barrier q; barrier q; barrier q; "
                  "barrier q; barrier q; barrier q; barrier q; barrier q; }\n"
                  "  |          ^ while unrolling this loop\n"},
        ErrorCase{
            "OPENQASM 3;\nqubit[1] q;\nfor int i in [0:1048576] { for int j in [0:1048576] "
            "{ x q[0]; barrier q; barrier q; barrier q; barrier q; barrier q; barrier q; barrier "
            "q; barrier q; barrier q; barrier q; barrier q; barrier q; barrier q; barrier q; "
            "barrier q; barrier q; barrier q; barrier q; barrier q; barrier q; } }",
            "error[QIR0100]: the program unrolls to more than 200000000 tokens of "
            "statements\n --> t.qasm:3:14\n  |\n3 | for int i in [0:1048576] { for int j "
            "in [0:1048576] { x q[0]; barrier q; barrier q; barrier q; barrier q; barrier q; "
            "barrier q; barrier q; barrier q; barrier q; barrier q; barrier q; barrier q; barrier "
            "q; barrier q; barrier q; barrier q; barrier q; barrier q; barrier q; barrier q; } }\n"
            "  |              ^ while unrolling this loop\n"},
        ErrorCase{"OPENQASM 3;\nfor a in [0:99] { for b in {0, 1, 2} { for c in [0:1666666] {} } }",
                  "error[QIR0100]: the program unrolls to more than 200000000 tokens of "
                  "statements\n --> t.qasm:2:10\n  |\n"
                  "2 | for a in [0:99] { for b in {0, 1, 2} { for c in [0:1666666] {} } }\n"
                  "  |          ^ while unrolling this loop\n"},
        // A count that follows an outer loop's variable is refused when its own loop comes.
        ErrorCase{
            "OPENQASM 3;\nqubit q;\nfor i in [0:1] { for j in [0:i * 4999999] { barrier q; barrier "
            "q; barrier q; barrier q; barrier q; barrier q; barrier q; barrier q; barrier q; "
            "barrier q; barrier q; barrier q; barrier q; barrier q; barrier q; barrier q; barrier "
            "q; barrier q; barrier q; barrier q; } }",
            "error[QIR0100]: the program unrolls to more than 200000000 tokens of "
            "statements\n --> t.qasm:3:27\n  |\n3 | for i in [0:1] { for j in [0:i * "
            "4999999] { barrier q; barrier q; barrier q; barrier q; barrier q; barrier q; barrier "
            "q; barrier q; barrier q; barrier q; barrier q; barrier q; barrier q; barrier q; "
            "barrier q; barrier q; barrier q; barrier q; barrier q; barrier q; } }\n"
            "  |                           ^ while unrolling this loop\n"}));

// A count that follows an outer loop's variable is not multiplied by that loop's passes: these
// nests shrink as they go and fit the bound (about 161 and 154 million tokens), though their
// first counts times the passes around them would not (321 and 281 million). A barrier of 1,000
// operands is 2,002 tokens that every pass reads cheaply.
TEST(Flow, NestsWhoseCountsFollowTheOuterVariableFit) {
  std::string barrier = "{ barrier q";
  for (int i = 1; i < 1000; ++i)
    barrier += ", q";
  barrier += "; }";
  for (const std::string &text :
       {"OPENQASM 3;\nqubit q;\nfor i in [0:399] { for j in [i:399] " + barrier + " }\n",
        "OPENQASM 3;\nqubit q;\nfor i in [0:9] { for j in [i:9] { for k in [0:1399] " + barrier +
            " } }\n"}) {
    auto [program, diags] = lower(text);
    EXPECT_TRUE(diags.empty()) << text << ": " << diags.front().message;
  }
  // The same nests with counts that read no outer variable are refused.
  for (const std::string &text :
       {"OPENQASM 3;\nqubit q;\nfor i in [0:399] { for j in [0:399] " + barrier + " }\n",
        "OPENQASM 3;\nqubit q;\nfor i in [0:9] { for j in [0:9] { for k in [0:1399] " + barrier +
            " } }\n"}) {
    auto [program, diags] = lower(text);
    ASSERT_EQ(diags.size(), 1u) << text;
    EXPECT_EQ(diags[0].message, "the program unrolls to more than 200000000 tokens of statements");
    EXPECT_EQ(diags[0].labels[0].span.start, text.find("[0:"));
  }
}

// A nest whose passes to come may make fewer ops than its first is not refused for what the
// first made: a gate defined again in the body around, and a count that follows the outer
// variable, here down to no pass at all.
TEST(Flow, NestsWhosePassesChangeAreNotRefusedForTheFirst) {
  std::string thousand = "gate g a {";
  for (int i = 0; i < 1000; ++i)
    thousand += " x a;";
  thousand += " }\n";
  const std::pair<std::string, std::size_t> cases[] = {
      {"OPENQASM 3;\nqubit q;\n" + thousand +
           "for i in [0:999] { for j in [0:9] { g q; } gate g a { } }\n",
       10000},
      {"OPENQASM 3;\nqubit q;\nfor i in [0:9999] { for j in [0:999 - i * 1000] { x q; } }\n",
       1000}};
  for (const auto &[text, ops] : cases) {
    auto [program, diags] = lower(text);
    ASSERT_TRUE(diags.empty()) << text << ": " << diags.front().message;
    EXPECT_EQ(program.blocks[0].ops.size(), ops) << text;
  }
}

// Each statement tests the blocks it makes before making them, so a program of exactly the
// block limit is accepted however it ends, and one of a block more is refused. A first `if`
// with an else part, and passes of an `if` of two blocks, bring the program to the blocks
// that the last statement needs.
struct Ending {
  const char *name;
  const char *text;
  std::uint64_t blocks;
};

class BlockLimit : public testing::TestWithParam<Ending> {};

std::string ending_at(std::uint64_t total, const Ending &end) {
  std::string s = "OPENQASM 3;\nqubit q;\nbit[2] c;\nc[0] = measure q;\n";
  std::uint64_t rest = total - 1 - end.blocks;
  if (rest % 2 == 1) {
    s += "if (c[0]) { } else { }\n";
    rest -= 3;
  }
  s += "for int i in [1:" + std::to_string(rest / 2) + "] { if (c[0]) { } }\n";
  return s + end.text + "\n";
}

TEST_P(BlockLimit, ExactlyTheLimitIsAccepted) {
  {
    auto [program, diags] = lower(ending_at(kMaxBlocks, GetParam()));
    ASSERT_TRUE(diags.empty()) << diags.front().message;
    EXPECT_EQ(program.blocks.size(), kMaxBlocks);
  }
  auto [program, diags] = lower(ending_at(kMaxBlocks + 1, GetParam()));
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].message, "the program branches into more than 5000000 blocks");
}

INSTANTIATE_TEST_SUITE_P(
    Qasm, BlockLimit,
    testing::Values(Ending{"If", "if (c[0]) { }", 2}, Ending{"IfElse", "if (c[0]) { } else { }", 3},
                    Ending{"While", "while (c[0]) { c[0] = measure q; }", 3},
                    Ending{"WhileOnTwoBits", "while (c == 1) { c[0] = measure q; }", 4},
                    // The check block of the outer `if` comes after its body, whose `if` must
                    // leave room for it.
                    Ending{"IfAroundAnIf", "if (c == 1) { if (c[0]) { x q; } }", 5}),
    [](const testing::TestParamInfo<Ending> &info) { return std::string(info.param.name); });

// A name counts one token more for every 512 bytes of it, which every pass hashes or compares
// whole: a body of five tokens with a name of 20,000 bytes unrolls to 44 a pass, 220 million in
// all, and is refused after its first pass (at 5 a pass it would fit, and take seconds).
TEST(Flow, LongNamesCountByTheirLength) {
  const std::string name(20000, 'r');
  const std::string text =
      "OPENQASM 3;\nqubit[0] " + name + ";\nfor i in [0:4999999] { x " + name + "; }\n";
  auto [program, diags] = lower(text);
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].message, "the program unrolls to more than 200000000 tokens of statements");
  EXPECT_EQ(diags[0].labels[0].span.start, text.find("[0:4999999]"));
}

// Each loop has its own limit of passes, whatever the loops before or around it ran.
TEST(Flow, EveryLoopRunsUpToItsOwnPassLimit) {
  for (const char *text : {"OPENQASM 3;\nfor i in [0:4999999] {}\n",
                           "OPENQASM 3;\nfor i in [0:2999999] {}\nfor j in [0:2999999] {}\n",
                           "OPENQASM 3;\nfor i in [0:0] {}\nfor j in [0:4999999] {}\n",
                           "OPENQASM 3;\nfor i in [0:2999] { for j in [0:2999] {} }\n"}) {
    auto [program, diags] = lower(text);
    EXPECT_TRUE(diags.empty()) << text << ": " << diags.front().message;
  }
}

TEST(Flow, NestingLimitOfBlocks) {
  auto nest = [](int n) {
    std::string s = "OPENQASM 3;\nqubit q;\nbit c;\n";
    for (int i = 0; i < n; ++i)
      s += "if (c) {\n";
    s += "x q;\n";
    for (int i = 0; i < n; ++i)
      s += "}\n";
    return s;
  };
  auto [ok, none] = lower(nest(64));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(ok.blocks.size(), 1u + 2u * 64u);
  const std::string deep = nest(65);
  auto [bad, diags] = lower(deep);
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].message, "blocks nest too deeply");
  const auto x = static_cast<std::uint32_t>(deep.find("x q"));
  EXPECT_EQ(diags[0].labels.at(0).span, (diag::Span{x, x + 1}));
  // Bodies without braces nest the same way.
  std::string chain = "OPENQASM 3;\nqubit q;\n";
  for (int i = 0; i < 1000; ++i)
    chain += "for i in [0:0] ";
  chain += "x q;\n";
  auto [p3, d3] = lower(chain);
  ASSERT_EQ(d3.size(), 1u);
  EXPECT_EQ(d3[0].message, "blocks nest too deeply");
}

} // namespace
} // namespace vorn::qasm
