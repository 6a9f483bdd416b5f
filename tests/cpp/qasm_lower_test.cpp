// OpenQASM translation: statements, declarations, gates and the failure result.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qasm/qasm.hpp"
#include "qasm_harness.hpp"

namespace vorn::qasm {
namespace {

using testing_support::ir_of;

std::string error_of(const std::string &src) {
  auto [program, diags] = lower(src);
  if (diags.size() != 1)
    return "no error:\n" + ir::render_program(program);
  EXPECT_EQ(diags[0].code, "QIR0100");
  EXPECT_EQ(diags[0].severity, diag::Severity::Error);
  EXPECT_EQ(diags[0].labels.size(), 1u);
  return diags[0].render(diag::SourceFile("t.qasm", src));
}

struct IrCase {
  const char *name;
  const char *src;
  const char *ir;
};

class Translate : public testing::TestWithParam<IrCase> {};

TEST_P(Translate, GivesExactIr) { EXPECT_EQ(ir_of(GetParam().src), GetParam().ir); }

INSTANTIATE_TEST_SUITE_P(
    Qasm, Translate,
    testing::Values(
        IrCase{"VersionOnly", "OPENQASM 3.0;",
               "program main [base_profile] qubits=0 results=0\nentry:\n  ret\n"},
        IrCase{"Qasm2Registers",
               "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[2];\ncreg c[2];\nh q[0];\n"
               "cx q[0], q[1];\nmeasure q -> c;\n",
               "program main [base_profile] qubits=2 results=2\nentry:\n  h q0\n  cx q0, q1\n"
               "  measure q0 -> r0\n  measure q1 -> r1\n  record Array -\n  record Result r0\n"
               "  record Result r1\n  ret\n"},
        IrCase{"AssignMeasure", "OPENQASM 3;\nqubit q;\nbit c;\nc = measure q;\n",
               "program main [base_profile] qubits=1 results=1\nentry:\n  measure q0 -> r0\n"
               "  record Array -\n  record Result r0\n  ret\n"},
        IrCase{"AssignMeasureIndexed",
               "OPENQASM 3;\nqubit[2] q;\nbit[2] c;\nc[1] = measure q[0];\n",
               "program main [base_profile] qubits=2 results=2\nentry:\n  measure q0 -> r1\n"
               "  record Array -\n  record Result r0\n  record Result r1\n  ret\n"},
        IrCase{"UnmeasuredBitsAreRecorded", "OPENQASM 3;\nbit[3] c;\n",
               "program main [base_profile] qubits=0 results=3\nentry:\n  record Array -\n"
               "  record Result r0\n  record Result r1\n  record Result r2\n  ret\n"},
        IrCase{"Numbering",
               "OPENQASM 3;\nqreg a[2];\nqubit b;\nqubit[3] c;\nbit d;\n"
               "x a[1];\nx b;\nx c[2];\nmeasure c[0] -> d;\n",
               "program main [base_profile] qubits=6 results=1\nentry:\n  x q1\n  x q2\n  x q5\n"
               "  measure q3 -> r0\n  record Array -\n  record Result r0\n  ret\n"},
        IrCase{"Broadcasting",
               "OPENQASM 3;\nqubit[3] q;\nqubit[3] r;\nqubit a;\nh q;\ncx q, r;\n"
               "cx a, r;\n",
               "program main [base_profile] qubits=7 results=0\nentry:\n  h q0\n  h q1\n  h q2\n"
               "  cx q0, q3\n  cx q1, q4\n  cx q2, q5\n  cx q6, q3\n  cx q6, q4\n  cx q6, q5\n"
               "  ret\n"},
        IrCase{"UOrder",
               "OPENQASM 2.0;\nqreg q[1];\nU(0.1, 0.2, 0.3) q[0];\nu2(0.2, 0.3) q[0];\n"
               "u3(1, 2, 3) q[0];\nu(1, 2, 3) q[0];\n",
               "program main [base_profile] qubits=1 results=0\nentry:\n  rz(0.3) q0\n"
               "  ry(0.1) q0\n  rz(0.2) q0\n  rz(0.3) q0\n  ry(1.5707963267948966) q0\n"
               "  rz(0.2) q0\n  rz(3) q0\n  ry(1) q0\n  rz(2) q0\n  rz(3) q0\n  ry(1) q0\n"
               "  rz(2) q0\n  ret\n"},
        IrCase{"OneQubitGates",
               "OPENQASM 3;\nqubit q;\nx q; y q; z q; h q; s q; sdg q; t q; tdg q; sx q;\n"
               "sxdg q; id q; i q; rx(1) q; ry(2) q; rz(3) q; p(4) q; phase(5) q; u1(6) q;\n",
               "program main [base_profile] qubits=1 results=0\nentry:\n  x q0\n  y q0\n  z q0\n"
               "  h q0\n  s q0\n  sdg q0\n  t q0\n  tdg q0\n  sx q0\n  sxdg q0\n  i q0\n  i q0\n"
               "  rx(1) q0\n  ry(2) q0\n  rz(3) q0\n  r1(4) q0\n  r1(5) q0\n  r1(6) q0\n  ret\n"},
        IrCase{"ControlledGates",
               "OPENQASM 3;\nqubit a;\nqubit b;\nqubit c;\ncx a, b; cy a, b; cz a, b; ch a, b;\n"
               "cs a, b; csdg a, b; ct a, b; ctdg a, b; csx a, b; csxdg a, b; cid a, b;\n"
               "ci a, b; crx(1) a, b; cry(2) a, b; crz(0.5) a, b; cp(0.5) a, b;\n"
               "cphase(3) a, b; cu1(4) a, b; CX a, b; cnot b, a; ccx a, b, c;\n"
               "toffoli a, b, c; ccz a, b, c; swap a, c; cswap a, b, c; fredkin c, b, a;\n",
               "program main [base_profile] qubits=3 results=0\nentry:\n  cx q0, q1\n"
               "  cy q0, q1\n  cz q0, q1\n  ch q0, q1\n  cs q0, q1\n  csdg q0, q1\n  ct q0, q1\n"
               "  ctdg q0, q1\n  csx q0, q1\n  csxdg q0, q1\n  ci q0, q1\n  ci q0, q1\n"
               "  crx(1) q0, q1\n  cry(2) q0, q1\n  crz(0.5) q0, q1\n  cr1(0.5) q0, q1\n"
               "  cr1(3) q0, q1\n  cr1(4) q0, q1\n  cx q0, q1\n  cx q1, q0\n  ccx q0, q1, q2\n"
               "  ccx q0, q1, q2\n  ccz q0, q1, q2\n  swap q0, q2\n  cswap q0, q1, q2\n"
               "  cswap q2, q1, q0\n  ret\n"},
        IrCase{"PreludeGates",
               "OPENQASM 3;\nqubit[3] q;\nrzz(0.5) q[0], q[1];\nu0(1) q[0];\nrxx(2) q[0], q[1];\n"
               "cu(1, 2, 3, 4) q[0], q[1];\nrccx q[0], q[1], q[2];\n",
               "program main [base_profile] qubits=3 results=0\nentry:\n  cx q0, q1\n"
               "  rz(0.5) q1\n  cx q0, q1\n  h q0\n  h q1\n  cx q0, q1\n  rz(2) q1\n  cx q0, q1\n"
               "  h q0\n  h q1\n  r1(4) q0\n  r1(2.5) q0\n  r1(0.5) q1\n  cx q0, q1\n"
               "  rz(-2.5) q1\n  ry(-0.5) q1\n  rz(0) q1\n  cx q0, q1\n  rz(0) q1\n  ry(0.5) q1\n"
               "  rz(2) q1\n  rz(3.141592653589793) q2\n  ry(1.5707963267948966) q2\n  rz(0) q2\n"
               "  r1(0.7853981633974483) q2\n  cx q1, q2\n  r1(-0.7853981633974483) q2\n"
               "  cx q0, q2\n  r1(0.7853981633974483) q2\n  cx q1, q2\n"
               "  r1(-0.7853981633974483) q2\n  rz(3.141592653589793) q2\n"
               "  ry(1.5707963267948966) q2\n  rz(0) q2\n  ret\n"},
        IrCase{"RyyFromPrelude", "OPENQASM 3;\nqubit[2] q;\nryy(1) q[0], q[1];\n",
               "program main [base_profile] qubits=2 results=0\nentry:\n"
               "  rx(1.5707963267948966) q0\n  rx(1.5707963267948966) q1\n  cx q0, q1\n"
               "  rz(1) q1\n  cx q0, q1\n  rx(-1.5707963267948966) q0\n"
               "  rx(-1.5707963267948966) q1\n  ret\n"},
        IrCase{"UserGates",
               "OPENQASM 2.0;\nqreg q[2];\nqreg r[2];\ngate g(a b) x, y { rz(a / 2) x; "
               "barrier x, y;\n  cx x, y; ry(b) y; }\n"
               "gate twice(t) x, y { g(t, -t) x, y; g(t, 2 * t) y, x; }\n"
               "twice(0.5) q[1], q[0];\ng(1, 2) q, r;\n",
               "program main [base_profile] qubits=4 results=0\nentry:\n  rz(0.25) q1\n"
               "  cx q1, q0\n  ry(-0.5) q0\n  rz(0.25) q0\n  cx q0, q1\n  ry(1) q1\n"
               "  rz(0.5) q0\n  cx q0, q2\n  ry(2) q2\n  rz(0.5) q1\n  cx q1, q3\n  ry(2) q3\n"
               "  ret\n"},
        // OpenQASM 2 reserves only pi: a parameter of another name is the parameter.
        IrCase{"Qasm2ParametersNamedTauAndEuler",
               "OPENQASM 2.0;\nqreg q[1];\ngate g(tau, euler) a { rz(tau) a; rx(euler) a; }\n"
               "g(1, 2) q[0];\nrz(tau) q[0];\n",
               "program main [base_profile] qubits=1 results=0\nentry:\n"
               "  rz(1) q0\n  rx(2) q0\n  rz(6.283185307179586) q0\n  ret\n"},
        // OpenQASM 3 integers divide as integers; OpenQASM 2 keeps real arithmetic.
        IrCase{"Qasm3IntegerDivision",
               "OPENQASM 3.0;\nconst int n = 7;\nconst float f = 7;\nqubit[n/2] q;\n"
               "rx(1/2*pi) q[0];\nrx(n/2) q[1];\nrx(f/2) q[2];\nrx(7/2.0) q[0];\n"
               "for uint i in [0:1] { rz(i/2 + 0.5) q[i]; }\n"
               "for x in {1.5, 3, 3.0} { ry(x/2) q[0]; }\n"
               "for float y in {3} { rx(y/2) q[1]; }\n"
               "for j in [1:2:3] { rx(j/2) q[2]; }\n",
               "program main [base_profile] qubits=3 results=0\nentry:\n"
               "  rx(0) q0\n  rx(3) q1\n  rx(3.5) q2\n  rx(3.5) q0\n  rz(0.5) q0\n  rz(0.5) q1\n"
               "  ry(0.75) q0\n  ry(1) q0\n  ry(1.5) q0\n  rx(1.5) q1\n  rx(0) q2\n  rx(1) q2\n"
               "  ret\n"},
        IrCase{"Qasm2RealDivision",
               "OPENQASM 2.0;\nqreg q[1];\nrx(1/2) q[0];\nrx(-7/2) q[0];\nrx(7 % -2) q[0];\n",
               "program main [base_profile] qubits=1 results=0\nentry:\n"
               "  rx(0.5) q0\n  rx(-3.5) q0\n  rx(1) q0\n  ret\n"},
        // Only the language's own gates and those of the included file are predefined: any
        // other name a program defines is its gate, from its definition on.
        IrCase{"DefinedGateUnderAnExtraName",
               "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[2];\ncnot q[0], q[1];\n"
               "gate cnot a, b { cx b, a; }\ncnot q[0], q[1];\n",
               "program main [base_profile] qubits=2 results=0\nentry:\n"
               "  cx q0, q1\n  cx q1, q0\n  ret\n"},
        IrCase{"Qasm3WithoutStdgatesDefinesX",
               "OPENQASM 3.0;\nqubit q;\ngate x a { U(0, 0, 0) a; }\nx q;\nh q;\n",
               "program main [base_profile] qubits=1 results=0\nentry:\n"
               "  rz(0) q0\n  ry(0) q0\n  rz(0) q0\n  h q0\n  ret\n"},
        // The built-in definitions keep vorn's gates.
        IrCase{"PreludeKeepsItsGates",
               "OPENQASM 3.0;\nqubit[2] q;\ngate cx a, b { }\ngate rz(t) a { }\n"
               "rzz(0.5) q[0], q[1];\ncx q[0], q[1];\n",
               "program main [base_profile] qubits=2 results=0\nentry:\n"
               "  cx q0, q1\n  rz(0.5) q1\n  cx q0, q1\n  ret\n"},
        IrCase{"Qasm2WithoutQelib1DefinesCx",
               "OPENQASM 2.0;\nqreg q[2];\ngate cx a, b { CX b, a; }\ncx q[0], q[1];\n",
               "program main [base_profile] qubits=2 results=0\nentry:\n  cx q1, q0\n  ret\n"},
        IrCase{"RedefinedPreludeGate",
               "OPENQASM 3;\nqubit[2] q;\ngate rzz(t) a, b { rz(t) a; }\nrzz(0.25) q[1], q[0];\n",
               "program main [base_profile] qubits=2 results=0\nentry:\n  rz(0.25) q1\n  ret\n"},
        IrCase{"ConstantsAndSizes",
               "OPENQASM 3;\nconst int n = 3;\nint[32] k = n - 1;\nfloat[w] th = pi / k;\n"
               "angle a = 7;\nuint b = -1;\nqubit[n] q;\nrx(th) q[k];\nrz(a + b) q[0];\n",
               "program main [base_profile] qubits=3 results=0\nentry:\n"
               "  rx(1.5707963267948966) q2\n  rz(6) q0\n  ret\n"},
        IrCase{"VersionAndIncludeAnywhere",
               "OPENQASM 3;\nqubit q;\nOPENQASM 2.0;\ninclude \"stdgates.inc\";\nx q;\n",
               "program main [base_profile] qubits=1 results=0\nentry:\n  x q0\n  ret\n"},
        IrCase{"EmptyRegister", "OPENQASM 3;\nqubit[0] e;\nh e;\nreset e;\n",
               "program main [adaptive_profile] qubits=0 results=0\nentry:\n  ret\n"},
        IrCase{"BarrierSkipped", "OPENQASM 2.0;\nqreg q[2];\nbarrier q[0], nothing, 7;\nx q;\n",
               "program main [base_profile] qubits=2 results=0\nentry:\n  x q0\n  x q1\n  ret\n"},
        IrCase{"ResetIsAdaptive", "OPENQASM 3;\nqubit[2] q;\nreset q;\n",
               "program main [adaptive_profile] qubits=2 results=0\nentry:\n  reset q0\n"
               "  reset q1\n  ret\n"}),
    [](const testing::TestParamInfo<IrCase> &info) { return std::string(info.param.name); });

struct ProfileCase {
  const char *src;
  ir::Profile profile;
};

TEST(Translate, Profile) {
  const ProfileCase cases[] = {
      {"OPENQASM 3; qubit[2] q; bit[2] c; h q; c = measure q;", ir::Profile::Base},
      {"OPENQASM 3; qubit q; bit[2] c; c[0] = measure q; c[1] = measure q;", ir::Profile::Adaptive},
      {"OPENQASM 3; qubit q; bit c; c = measure q; x q;", ir::Profile::Adaptive},
      {"OPENQASM 3; qubit[2] q; bit c; c = measure q[0]; x q[1];", ir::Profile::Base},
      {"OPENQASM 3; qubit q; reset q;", ir::Profile::Adaptive},
      {"OPENQASM 3; qubit q; bit c; for i in [0:2] { x q; } c = measure q;", ir::Profile::Base},
      {"OPENQASM 3; qubit q; bit c; c = measure q; if (c) x q;", ir::Profile::Adaptive},
  };
  for (const auto &c : cases) {
    auto [program, diags] = lower(c.src);
    ASSERT_TRUE(diags.empty()) << c.src;
    EXPECT_EQ(program.profile, c.profile) << c.src;
  }
}

TEST(Translate, SpansPointIntoTheSource) {
  const std::string src = "OPENQASM 3;\nqubit[2] q;\nbit c;\nh q[0];\nc = measure q[1];\n";
  auto [program, diags] = lower(src);
  ASSERT_TRUE(diags.empty());
  const auto &ops = program.blocks[0].ops;
  ASSERT_GE(ops.size(), 2u);
  const auto h = static_cast<std::uint32_t>(src.find("h q"));
  const auto c = static_cast<std::uint32_t>(src.find("c = "));
  EXPECT_EQ(ops[0].span(), (diag::Span{h, h + 1}));
  EXPECT_EQ(ops[1].span(), (diag::Span{c, c + 1}));
  EXPECT_EQ(ops[2].span(), (diag::Span{0, 0})); // the final records
}

// Ops made from a built-in definition carry the span of the call in the user's text, at any
// depth of expansion (cu expands through cu3), also inside a user gate.
TEST(Translate, PreludeOpsCarryTheCallSite) {
  const std::string src = "OPENQASM 3;\nqubit[2] q;\nrzz(1) q[0], q[1];\ncu(1,2,3,4) q[0], q[1];\n"
                          "gate w a, b { rxx(1) a, b; }\nw q[1], q[0];\n";
  auto [program, diags] = lower(src);
  ASSERT_TRUE(diags.empty());
  const diag::Span rzz{24, 27}, cu{43, 45};
  const auto rxx_at = static_cast<std::uint32_t>(src.find("rxx"));
  const diag::Span rxx{rxx_at, rxx_at + 3};
  const auto &ops = program.blocks[0].ops;
  ASSERT_EQ(ops.size(), 3u + 11u + 7u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(ops[i].span(), rzz) << i;
  for (std::size_t i = 3; i < 14; ++i)
    EXPECT_EQ(ops[i].span(), cu) << i;
  for (std::size_t i = 14; i < 21; ++i)
    EXPECT_EQ(ops[i].span(), rxx) << i;
  // A user gate's ops carry the spans of its body's calls.
  const std::string user = "OPENQASM 3;\nqubit q;\ngate g a { x a; }\ng q;\n";
  auto [p2, d2] = lower(user);
  ASSERT_TRUE(d2.empty());
  const auto x_at = static_cast<std::uint32_t>(user.find("x a"));
  EXPECT_EQ(p2.blocks[0].ops.at(0).span(), (diag::Span{x_at, x_at + 1}));
}

// Errors raised while expanding a built-in gate also point at the call in the user's text.
TEST(Translate, PreludeErrorsCarryTheCallSite) {
  EXPECT_EQ(
      error_of("OPENQASM 3;\nqubit[2] q;\ngate cu3(a) c, t { }\ncu(1, 2, 3, 4) q[0], q[1];\n"),
      "error[QIR0100]: `cu3` takes 1 parameter(s) and 2 qubit(s), not 3 and 2\n"
      " --> t.qasm:4:1\n  |\n4 | cu(1, 2, 3, 4) q[0], q[1];\n  | ^^ here\n");
}

struct ErrorCase {
  const char *src;
  const char *rendered;
  std::uint32_t qubits = 0;
  std::uint32_t results = 0;
};

class Errors : public testing::TestWithParam<ErrorCase> {};

TEST_P(Errors, FailureResult) {
  const std::string src = GetParam().src;
  EXPECT_EQ(error_of(src), GetParam().rendered);
  auto [program, diags] = lower(src);
  EXPECT_EQ(program.name, "main");
  ASSERT_EQ(program.blocks.size(), 1u);
  EXPECT_EQ(program.blocks[0].label, "entry");
  EXPECT_TRUE(program.blocks[0].ops.empty());
  EXPECT_EQ(program.blocks[0].term, ir::Term{ir::Term::Ret{}});
  EXPECT_EQ(program.num_qubits, GetParam().qubits);
  EXPECT_EQ(program.num_results, GetParam().results);
  EXPECT_EQ(program.num_values, 0u);
  EXPECT_EQ(program.profile, ir::Profile::Base);
}

INSTANTIATE_TEST_SUITE_P(
    Statements, Errors,
    testing::Values(
        ErrorCase{"OPENQASM 3;\nqubit[3] q;\nbit[2] c;\n$",
                  "error[QIR0100]: unexpected character `$`\n --> t.qasm:4:1\n  |\n4 | $\n"
                  "  | ^ not part of OpenQASM\n"},
        ErrorCase{"OPENQASM 3;\nqubit[3] q;\nbit[2] c;\nfoo q;",
                  "error[QIR0100]: unknown gate `foo`\n --> t.qasm:4:1\n  |\n4 | foo q;\n"
                  "  | ^^^ not a standard gate or one defined in this file\n",
                  3, 2},
        ErrorCase{"OPENQASM 3;\n; x q;",
                  "error[QIR0100]: expected a statement\n --> t.qasm:2:1\n  |\n2 | ; x q;\n"
                  "  | ^ here\n"},
        ErrorCase{"OPENQASM 3;\n3 q;",
                  "error[QIR0100]: expected a statement\n --> t.qasm:2:1\n  |\n2 | 3 q;\n"
                  "  | ^ here\n"},
        ErrorCase{"OPENQASM 3;\nconst float theta = 1;\ntheta[0] = measure q;",
                  "error[QIR0100]: `theta` cannot change, since vorn reads classical values that "
                  "are set once\n --> t.qasm:3:1\n  |\n3 | theta[0] = measure q;\n"
                  "  | ^^^^^ assigned here\n"},
        ErrorCase{"OPENQASM 2.0;\nopaque g a;",
                  "error[QIR0100]: opaque gates have no definition to compile\n"
                  " --> t.qasm:2:1\n  |\n2 | opaque g a;\n  | ^^^^^^ here\n"},
        ErrorCase{"OPENQASM 3;\ndef f() {}",
                  "error[QIR0100]: `def` is not supported yet: vorn reads OpenQASM gates, "
                  "registers, measurements, resets, constants, `if`, `for` and `while`\n"
                  " --> t.qasm:2:1\n  |\n2 | def f() {}\n  | ^^^ unsupported here\n"},
        ErrorCase{"OPENQASM 3;\nqubit q;\nbit c;\nif (c) {\n  x q;\n",
                  "error[QIR0100]: unclosed `{`\n --> t.qasm:5:6\n  |\n5 |   x q;\n"
                  "  |      ^ file ends here\n",
                  1, 1},
        ErrorCase{"OPENQASM 3;\nqubit[2.5] q;",
                  "error[QIR0100]: 2.5 is not a whole number of at least 0\n --> t.qasm:2:7\n"
                  "  |\n2 | qubit[2.5] q;\n  |       ^^^ here\n"},
        ErrorCase{"OPENQASM 3;\nqubit[-1] q;",
                  "error[QIR0100]: -1 is not a whole number of at least 0\n --> t.qasm:2:7\n"
                  "  |\n2 | qubit[-1] q;\n  |       ^ here\n"},
        ErrorCase{"OPENQASM 2.0;\nqreg q[4294967296];",
                  "error[QIR0100]: 4294967296 is not a whole number of at least 0\n"
                  " --> t.qasm:2:6\n  |\n2 | qreg q[4294967296];\n  |      ^ here\n"},
        ErrorCase{"OPENQASM 3;\nqubit q;\nx q",
                  "error[QIR0100]: expected `;`\n --> t.qasm:3:3\n"
                  "  |\n3 | x q\n  |   ^ here\n",
                  1},
        ErrorCase{"OPENQASM", "error[QIR0100]: expected `;`\n --> t.qasm:1:1\n  |\n"
                              "1 | OPENQASM\n  | ^^^^^^^^ here\n"}));

INSTANTIATE_TEST_SUITE_P(
    Declarations, Errors,
    testing::Values(
        ErrorCase{"OPENQASM 3;\nqubit[2] q;\nbit q;",
                  "error[QIR0100]: `q` is already declared\n --> t.qasm:3:5\n  |\n3 | bit q;\n"
                  "  |     ^ declared again here\n",
                  2},
        ErrorCase{"OPENQASM 3;\nbit[2] c;\nh c;",
                  "error[QIR0100]: `c` is not a declared qubit register\n --> t.qasm:3:3\n"
                  "  |\n3 | h c;\n  |   ^ unknown here\n",
                  0, 2},
        ErrorCase{"OPENQASM 3;\nqubit[0] e;\nh e[0];",
                  "error[QIR0100]: index 0 is out of range for `e`, which has 0 qubits\n"
                  " --> t.qasm:3:3\n  |\n3 | h e[0];\n  |   ^ out of range\n"},
        ErrorCase{"OPENQASM 3;\nbit b;\nqubit q;\nq = measure b[1];",
                  "error[QIR0100]: `q` is not a declared bit register\n --> t.qasm:4:1\n"
                  "  |\n4 | q = measure b[1];\n  | ^ unknown here\n",
                  1, 1},
        ErrorCase{"OPENQASM 3;\nqubit[2] q;\nbit[3] c;\nc = measure q;",
                  "error[QIR0100]: cannot measure 2 qubit(s) into 3 bit(s)\n --> t.qasm:4:1\n"
                  "  |\n4 | c = measure q;\n  | ^ here\n",
                  2, 3},
        ErrorCase{"OPENQASM 3;\nqubit[2] q;\nbit[3] c;\nmeasure q -> c;",
                  "error[QIR0100]: cannot measure 2 qubit(s) into 3 bit(s)\n --> t.qasm:4:1\n"
                  "  |\n4 | measure q -> c;\n  | ^^^^^^^ here\n",
                  2, 3},
        ErrorCase{"OPENQASM 3;\nmeasure nope;",
                  "error[QIR0100]: `nope` is not a declared qubit register\n --> t.qasm:2:9\n"
                  "  |\n2 | measure nope;\n  |         ^^^^ unknown here\n"},
        ErrorCase{"OPENQASM 3;\nqubit q;\nmeasure q;",
                  "error[QIR0100]: a measurement needs somewhere to store its result\n"
                  " --> t.qasm:3:1\n  |\n3 | measure q;\n"
                  "  | ^^^^^^^ write `c = measure q;` or `measure q -> c;`\n",
                  1},
        ErrorCase{"OPENQASM 3;\nbit c;\nc = 1;",
                  "error[QIR0100]: only measurements can be assigned to bits\n --> t.qasm:3:5\n"
                  "  |\n3 | c = 1;\n  |     ^ here\n",
                  0, 1},
        ErrorCase{"OPENQASM 3;\nconst bool b = 1;",
                  "error[QIR0100]: `bool` values are not supported, only int, uint, float and "
                  "angle\n --> t.qasm:2:12\n  |\n2 | const bool b = 1;\n  |            ^ here\n"},
        ErrorCase{"OPENQASM 3;\nconst n = 1;",
                  "error[QIR0100]: `n` values are not supported, only int, uint, float and "
                  "angle\n --> t.qasm:2:9\n  |\n2 | const n = 1;\n  |         ^ here\n"},
        ErrorCase{"OPENQASM 3;\nint x;",
                  "error[QIR0100]: `x` needs a value, since vorn reads classical values that are "
                  "set once\n --> t.qasm:2:5\n  |\n2 | int x;\n  |     ^ declared here\n"},
        ErrorCase{"OPENQASM 3;\nint x = y;",
                  "error[QIR0100]: unknown parameter `y`\n --> t.qasm:2:9\n  |\n2 | int x = y;\n"
                  "  |         ^ not defined here\n"},
        ErrorCase{"OPENQASM 3;\nconst int n = 3;\nqubit[n] q;\nconst int n = 4;",
                  "error[QIR0100]: `n` is already declared\n --> t.qasm:4:11\n  |\n"
                  "4 | const int n = 4;\n  |           ^ declared again here\n",
                  3},
        // Register sizes are bounded before anything is allocated.
        ErrorCase{"OPENQASM 3;\nqubit[4294967295] a;\nqubit[2] b;",
                  "error[QIR0100]: a program may declare at most 16777216 qubits\n"
                  " --> t.qasm:2:7\n  |\n2 | qubit[4294967295] a;\n  |       ^^^^^^^^^^ here\n"},
        ErrorCase{"OPENQASM 2.0;\nqreg a[16777215];\nqreg b[1];\nqreg c[1];",
                  "error[QIR0100]: a program may declare at most 16777216 qubits\n"
                  " --> t.qasm:4:8\n  |\n4 | qreg c[1];\n  |        ^ here\n",
                  16777216},
        ErrorCase{"OPENQASM 3;\nbit[16777216] a;\nbit b;",
                  "error[QIR0100]: a program may declare at most 16777216 bits\n"
                  " --> t.qasm:3:5\n  |\n3 | bit b;\n  |     ^ here\n",
                  0, 16777216},
        ErrorCase{"OPENQASM 3;\ncreg c[2 * 8388608 + 1];",
                  "error[QIR0100]: a program may declare at most 16777216 bits\n"
                  " --> t.qasm:2:8\n  |\n2 | creg c[2 * 8388608 + 1];\n"
                  "  |        ^^^^^^^^^^^^^^^ here\n"}));

// What cannot be read as the program says is refused at the place.
INSTANTIATE_TEST_SUITE_P(
    Reading, Errors,
    testing::Values(
        ErrorCase{"OPENQASM 2.0;\nqreg q[1];\nx q[0]; /* note\nx q[0];\n",
                  "error[QIR0100]: unterminated comment\n --> t.qasm:3:9\n  |\n"
                  "3 | x q[0]; /* note\n  |         ^^ starts here\n"},
        ErrorCase{"OPENQASM 2.0;\nqreg q[1];\ngate g(pi) a { rz(pi) a; }\n",
                  "error[QIR0100]: `pi` is a built-in constant, so it cannot name a parameter or "
                  "a variable\n --> t.qasm:3:8\n  |\n3 | gate g(pi) a { rz(pi) a; }\n"
                  "  |        ^^ declared here\n",
                  1},
        ErrorCase{"OPENQASM 3;\ngate g(t tau) a { }\n",
                  "error[QIR0100]: `tau` is a built-in constant, so it cannot name a parameter or "
                  "a variable\n --> t.qasm:2:10\n  |\n2 | gate g(t tau) a { }\n"
                  "  |          ^^^ declared here\n"},
        ErrorCase{"OPENQASM 3;\nconst float euler = 3;\n",
                  "error[QIR0100]: `euler` is a built-in constant, so it cannot name a parameter "
                  "or a variable\n --> t.qasm:2:13\n  |\n2 | const float euler = 3;\n"
                  "  |             ^^^^^ declared here\n"},
        ErrorCase{"OPENQASM 3;\nfor int[8] tau in [0:1] { }\n",
                  "error[QIR0100]: `tau` is a built-in constant, so it cannot name a parameter or "
                  "a variable\n --> t.qasm:2:12\n  |\n2 | for int[8] tau in [0:1] { }\n"
                  "  |            ^^^ declared here\n"},
        ErrorCase{"OPENQASM 3;\nqubit q;\nint n = -7;\nrx(n / 2) q;\n",
                  "error[QIR0100]: the integer division `-7 / 2` has a negative operand, and "
                  "OpenQASM 3 leaves open how it rounds\n --> t.qasm:4:6\n  |\n4 | rx(n / 2) q;\n"
                  "  |      ^ write a real operand, such as 2.0, to divide exactly\n",
                  1},
        ErrorCase{"OPENQASM 3;\nqubit[1 % 0] q;\n",
                  "error[QIR0100]: the integer division `1 % 0` divides by zero\n"
                  " --> t.qasm:2:9\n  |\n2 | qubit[1 % 0] q;\n  |         ^ divided here\n"},
        ErrorCase{"OPENQASM 2.0;\nqreg q[2];\nh q[1];\nrx(0/0) q[0];\n",
                  "error[QIR0100]: an infinite or NaN angle cannot be compiled\n"
                  " --> t.qasm:4:4\n  |\n4 | rx(0/0) q[0];\n  |    ^^^ this is NaN\n",
                  2},
        ErrorCase{"OPENQASM 3;\nqubit[2] q;\nrzz(-ln(0)) q[0], q[1];\n",
                  "error[QIR0100]: an infinite or NaN angle cannot be compiled\n"
                  " --> t.qasm:3:5\n  |\n3 | rzz(-ln(0)) q[0], q[1];\n"
                  "  |     ^^^^^^ this is inf\n",
                  2},
        ErrorCase{"OPENQASM 3;\nqubit q;\ngate g(t) a { ry(t * 1e308) a; }\ng(-10) q;\n",
                  "error[QIR0100]: an infinite or NaN angle cannot be compiled\n"
                  " --> t.qasm:3:18\n  |\n3 | gate g(t) a { ry(t * 1e308) a; }\n"
                  "  |                  ^^^^^^^^^ this is -inf\n",
                  1}));

INSTANTIATE_TEST_SUITE_P(
    Gates, Errors,
    testing::Values(
        ErrorCase{"OPENQASM 3;\nqubit[2] q;\ncx q[0], q[0];",
                  "error[QIR0100]: a gate cannot use the same qubit twice\n --> t.qasm:3:1\n"
                  "  |\n3 | cx q[0], q[0];\n  | ^^ here\n",
                  2},
        ErrorCase{"OPENQASM 3;\nqubit[2] a;\nqubit[3] b;\ncx a, b;",
                  "error[QIR0100]: registers of different sizes cannot be broadcast together\n"
                  " --> t.qasm:4:1\n  |\n4 | cx a, b;\n  | ^^ here\n",
                  5},
        ErrorCase{"OPENQASM 3;\nqubit q;\nrx q;",
                  "error[QIR0100]: `rx` takes 1 parameter(s) and 1 qubit(s), not 0 and 1\n"
                  " --> t.qasm:3:1\n  |\n3 | rx q;\n  | ^^ here\n",
                  1},
        ErrorCase{"OPENQASM 3;\nqubit[2] q;\ngate g(a) x { rx(a) x; }\ng(1, 2) q[0], q[1];",
                  "error[QIR0100]: `g` takes 1 parameter(s) and 1 qubit(s), not 2 and 2\n"
                  " --> t.qasm:4:1\n  |\n4 | g(1, 2) q[0], q[1];\n  | ^ here\n",
                  2},
        ErrorCase{"OPENQASM 3;\nqubit q;\nconst float k = 1;\ngate g(t) a { rx(t + k) a; }\n"
                  "g(1) q;",
                  "error[QIR0100]: unknown parameter `k`\n --> t.qasm:4:22\n  |\n"
                  "4 | gate g(t) a { rx(t + k) a; }\n  |                      ^ not defined here\n",
                  1},
        ErrorCase{"OPENQASM 3;\nqubit q;\ngate g a { g a; }\ng q;",
                  "error[QIR0100]: gate definitions nest too deeply\n --> t.qasm:3:12\n  |\n"
                  "3 | gate g a { g a; }\n  |            ^ while expanding this\n",
                  1},
        ErrorCase{"OPENQASM 3;\nqubit[2] q;\nrx(1) q[2];",
                  "error[QIR0100]: index 2 is out of range for `q`, which has 2 qubits\n"
                  " --> t.qasm:3:7\n  |\n3 | rx(1) q[2];\n  |       ^ out of range\n",
                  2},
        ErrorCase{
            "OPENQASM 3;\nqubit a;\ngate g x { h x[0]; }\ng a;",
            "error[QIR0100]: `x` is one qubit of `g`, which cannot be indexed\n"
            " --> t.qasm:3:14\n  |\n3 | gate g x { h x[0]; }\n  |              ^ indexed here\n",
            1},
        ErrorCase{"OPENQASM 3;\nqubit a;\nqubit[2] r;\ngate g b { rz(1) b; x r[1]; }\n",
                  "error[QIR0100]: `r` is not a qubit argument of `g`\n --> t.qasm:4:23\n  |\n"
                  "4 | gate g b { rz(1) b; x r[1]; }\n"
                  "  |                       ^ a gate's body can use only its qubit arguments\n",
                  3},
        // Each level multiplies the estimate by 10: 30 million for a6, refused before any op.
        ErrorCase{"OPENQASM 3;\nqubit q;\ngate a0 x { x x; x x; x x; x x; x x; x x; x x; x x; "
                  "x x; x x; }\n"
                  "gate a1 x { a0 x; a0 x; a0 x; a0 x; a0 x; a0 x; a0 x; a0 x; a0 x; a0 x; }\n"
                  "gate a2 x { a1 x; a1 x; a1 x; a1 x; a1 x; a1 x; a1 x; a1 x; a1 x; a1 x; }\n"
                  "gate a3 x { a2 x; a2 x; a2 x; a2 x; a2 x; a2 x; a2 x; a2 x; a2 x; a2 x; }\n"
                  "gate a4 x { a3 x; a3 x; a3 x; a3 x; a3 x; a3 x; a3 x; a3 x; a3 x; a3 x; }\n"
                  "gate a5 x { a4 x; a4 x; a4 x; a4 x; a4 x; a4 x; a4 x; a4 x; a4 x; a4 x; }\n"
                  "gate a6 x { a5 x; a5 x; a5 x; a5 x; a5 x; a5 x; a5 x; a5 x; a5 x; a5 x; }\n"
                  "a6 q;",
                  "error[QIR0100]: the program expands to more than 5000000 operations\n"
                  "  --> t.qasm:10:1\n   |\n10 | a6 q;\n   | ^^ while expanding this\n",
                  1},
        // A statement over whole registers must fit in the operation limit before it makes
        // any op: 16777216 qubits would take gigabytes.
        ErrorCase{"OPENQASM 3;\nqubit[16777216] q;\nh q;",
                  "error[QIR0100]: the program expands to more than 5000000 operations\n"
                  " --> t.qasm:3:1\n  |\n3 | h q;\n  | ^ while expanding this\n",
                  16777216},
        ErrorCase{"OPENQASM 3;\nqubit[16777216] q;\nreset q;",
                  "error[QIR0100]: the program expands to more than 5000000 operations\n"
                  " --> t.qasm:3:1\n  |\n3 | reset q;\n  | ^^^^^ while expanding this\n",
                  16777216},
        ErrorCase{"OPENQASM 3;\nqubit[6000000] q;\nbit[6000000] c;\nc = measure q;",
                  "error[QIR0100]: the program expands to more than 5000000 operations\n"
                  " --> t.qasm:4:1\n  |\n4 | c = measure q;\n  | ^ while expanding this\n",
                  6000000, 6000000},
        // U makes three ops an instance: over 1666667 qubits it would make 5000001.
        ErrorCase{"OPENQASM 3;\nqubit[1666667] q;\nU(0, 0, 0) q;",
                  "error[QIR0100]: the program expands to more than 5000000 operations\n"
                  " --> t.qasm:3:1\n  |\n3 | U(0, 0, 0) q;\n  | ^ while expanding this\n",
                  1666667},
        // Gates that make nothing make no ops, but every use unrolls to its calls: 10^8 empty
        // expansions are refused before the first.
        ErrorCase{"OPENQASM 3;\nqubit q;\ngate e a { }\n"
                  "gate b1 a { e a; e a; e a; e a; e a; e a; e a; e a; e a; e a; }\n"
                  "gate b2 a { b1 a; b1 a; b1 a; b1 a; b1 a; b1 a; b1 a; b1 a; b1 a; b1 a; }\n"
                  "gate b3 a { b2 a; b2 a; b2 a; b2 a; b2 a; b2 a; b2 a; b2 a; b2 a; b2 a; }\n"
                  "gate b4 a { b3 a; b3 a; b3 a; b3 a; b3 a; b3 a; b3 a; b3 a; b3 a; b3 a; }\n"
                  "gate b5 a { b4 a; b4 a; b4 a; b4 a; b4 a; b4 a; b4 a; b4 a; b4 a; b4 a; }\n"
                  "gate b6 a { b5 a; b5 a; b5 a; b5 a; b5 a; b5 a; b5 a; b5 a; b5 a; b5 a; }\n"
                  "gate b7 a { b6 a; b6 a; b6 a; b6 a; b6 a; b6 a; b6 a; b6 a; b6 a; b6 a; }\n"
                  "gate b8 a { b7 a; b7 a; b7 a; b7 a; b7 a; b7 a; b7 a; b7 a; b7 a; b7 a; }\n"
                  "b8 q;",
                  "error[QIR0100]: the program unrolls to more than 200000000 tokens of "
                  "statements\n  --> t.qasm:12:1\n   |\n12 | b8 q;\n   | ^^ while expanding this\n",
                  1},
        // Doubling through u0, which makes nothing: refused before the first of 2^24 calls.
        ErrorCase{"OPENQASM 3;\nqubit q;\ngate n1 a { u0(0) a; u0(1) a; }\n"
                  "gate n2 a { n1 a; n1 a; }\ngate n3 a { n2 a; n2 a; }\n"
                  "gate n4 a { n3 a; n3 a; }\ngate n5 a { n4 a; n4 a; }\n"
                  "gate n6 a { n5 a; n5 a; }\ngate n7 a { n6 a; n6 a; }\n"
                  "gate n8 a { n7 a; n7 a; }\ngate n9 a { n8 a; n8 a; }\n"
                  "gate n10 a { n9 a; n9 a; }\ngate n11 a { n10 a; n10 a; }\n"
                  "gate n12 a { n11 a; n11 a; }\ngate n13 a { n12 a; n12 a; }\n"
                  "gate n14 a { n13 a; n13 a; }\ngate n15 a { n14 a; n14 a; }\n"
                  "gate n16 a { n15 a; n15 a; }\ngate n17 a { n16 a; n16 a; }\n"
                  "gate n18 a { n17 a; n17 a; }\ngate n19 a { n18 a; n18 a; }\n"
                  "gate n20 a { n19 a; n19 a; }\ngate n21 a { n20 a; n20 a; }\n"
                  "gate n22 a { n21 a; n21 a; }\ngate n23 a { n22 a; n22 a; }\n"
                  "gate n24 a { n23 a; n23 a; }\nn24 q;",
                  "error[QIR0100]: the program unrolls to more than 200000000 tokens of "
                  "statements\n  --> t.qasm:27:1\n   |\n27 | n24 q;\n   | ^^^ while expanding "
                  "this\n",
                  1}));

// The operands of a call against the old comparison of every pair of each instance's qubits.
// Small calls draw from three registers of four qubits, whole ones among them, so that repeats
// are common, also in an instance after the first, and marks left by one instance would show in
// the next; wide calls of up to 400 distinct qubits are accepted, and refused with one of them
// repeated anywhere.
TEST(GateCall, RepeatedQubitsAgreeWithThePairwiseComparison) {
  struct Operand {
    int reg;   // a, b, c or w
    int index; // -1 for the whole register
  };
  const char *names[] = {"a", "b", "c", "w"};
  const int first[] = {0, 4, 8, 12};
  auto pairwise = [&](const std::vector<Operand> &ops) {
    bool whole = false;
    for (const Operand &o : ops)
      whole = whole || o.index < 0;
    for (int i = 0; i < (whole ? 4 : 1); ++i) {
      auto id = [&](const Operand &o) { return first[o.reg] + (o.index < 0 ? i : o.index); };
      for (std::size_t x = 0; x < ops.size(); ++x)
        for (std::size_t y = x + 1; y < ops.size(); ++y)
          if (id(ops[x]) == id(ops[y]))
            return true;
    }
    return false;
  };
  std::mt19937 rng(71);
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::vector<std::vector<Operand>> calls;
  for (int t = 0; t < 200; ++t) {
    std::vector<Operand> ops;
    for (int k = 2 + below(4); k > 0; --k)
      ops.push_back({below(3), below(4) == 0 ? -1 : below(4)});
    calls.push_back(ops);
  }
  for (int n : {40, 300, 400}) {
    std::vector<int> order(400);
    for (int k = 0; k < 400; ++k)
      order[k] = k;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<Operand> ops;
    for (int k = 0; k < n; ++k)
      ops.push_back({3, order[k]});
    calls.push_back(ops);
    for (int t = 0; t < 5; ++t) {
      auto copy = ops;
      const int x = below(n), y = (x + 1 + below(n - 1)) % n;
      copy[y] = copy[x];
      calls.push_back(copy);
    }
    auto ends = ops;
    ends.back() = ends.front();
    calls.push_back(ends);
  }
  int repeated = 0, distinct = 0;
  for (const auto &ops : calls) {
    std::string src = "OPENQASM 3;\nqubit[4] a;\nqubit[4] b;\nqubit[4] c;\nqubit[400] w;\n"
                      "gate g q0";
    for (std::size_t k = 1; k < ops.size(); ++k)
      src += ", q" + std::to_string(k);
    src += " { }\ng ";
    for (std::size_t k = 0; k < ops.size(); ++k) {
      src += (k ? ", " : "") + std::string(names[ops[k].reg]);
      if (ops[k].index >= 0)
        src += "[" + std::to_string(ops[k].index) + "]";
    }
    src += ";\n";
    auto [program, diags] = lower(src);
    if (pairwise(ops)) {
      ++repeated;
      ASSERT_EQ(diags.size(), 1u) << src;
      EXPECT_EQ(diags[0].message, "a gate cannot use the same qubit twice") << src;
    } else {
      ++distinct;
      EXPECT_TRUE(diags.empty()) << src << diags.front().message;
    }
  }
  EXPECT_GT(repeated, 50);
  EXPECT_GT(distinct, 50);
}

} // namespace
} // namespace vorn::qasm
