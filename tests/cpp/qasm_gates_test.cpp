// Every built-in OpenQASM gate, translated alone and run on the state vector, makes the matrix of
// its standard definition (up to global phase). The expected matrices are written out here from
// those definitions, not from the front end's expansions, so a wrong sign or angle in an
// expansion shows.
#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qasm/qasm.hpp"
#include "unitary_check.hpp"

namespace vorn::qasm {
namespace {

using fixture::Complex;
using fixture::kron;
using fixture::Matrix;

constexpr Complex kI{0, 1};
constexpr double kTol = 1e-12;

Complex expi(double a) { return std::polar(1.0, a); }

Matrix m2(Complex a, Complex b, Complex c, Complex d) { return Matrix(2, {a, b, c, d}); }

// Control on the first operand (qubit 0), the gate on the second (qubit 1).
Matrix controlled(const Matrix &u) {
  Matrix r(4);
  r(0, 0) = r(2, 2) = 1;
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 2; ++j)
      r(1 + 2 * i, 1 + 2 * j) = u(i, j);
  return r;
}

// A permutation of basis states times a phase per state: column k holds phase(k) at row to(k).
Matrix permutation(std::size_t dim, const std::function<std::size_t(std::size_t)> &to,
                   const std::function<Complex(std::size_t)> &phase) {
  Matrix r(dim);
  for (std::size_t k = 0; k < dim; ++k)
    r(to(k), k) = phase(k);
  return r;
}

const Matrix kX = m2(0, 1, 1, 0);
const Matrix kY = m2(0, -kI, kI, 0);
const Matrix kZ = m2(1, 0, 0, -1);

// exp(-i theta/2 P(x)P) = cos(theta/2) I - i sin(theta/2) P(x)P.
Matrix pauli_rotation(const Matrix &p, double theta) {
  const Matrix pp = kron(p, p);
  Matrix r = std::cos(theta / 2) * Matrix::identity(4);
  for (std::size_t i = 0; i < r.m.size(); ++i)
    r.m[i] += -kI * std::sin(theta / 2) * pp.m[i];
  return r;
}

// The OpenQASM 3 built-in U(theta, phi, lambda).
Matrix u3(double theta, double phi, double lambda) {
  const double c = std::cos(theta / 2), s = std::sin(theta / 2);
  return m2(c, -expi(lambda) * s, expi(phi) * s, expi(phi + lambda) * c);
}

using Angles = std::vector<double>;

struct GateRow {
  std::string name;
  unsigned qubits;
  unsigned params;
  std::function<Matrix(const Angles &)> matrix;
};

void PrintTo(const GateRow &g, std::ostream *os) { *os << g.name; }

std::vector<GateRow> one_qubit_rows() {
  const double r = 1 / std::sqrt(2.0);
  auto fixed = [](Matrix m) { return [m](const Angles &) { return m; }; };
  return {
      {"x", 1, 0, fixed(kX)},
      {"y", 1, 0, fixed(kY)},
      {"z", 1, 0, fixed(kZ)},
      {"h", 1, 0, fixed(m2(r, r, r, -r))},
      {"s", 1, 0, fixed(m2(1, 0, 0, kI))},
      {"sdg", 1, 0, fixed(m2(1, 0, 0, -kI))},
      {"t", 1, 0, fixed(m2(1, 0, 0, Complex(r, r)))},
      {"tdg", 1, 0, fixed(m2(1, 0, 0, Complex(r, -r)))},
      {"sx", 1, 0, fixed(0.5 * m2(1.0 + kI, 1.0 - kI, 1.0 - kI, 1.0 + kI))},
      {"sxdg", 1, 0, fixed(0.5 * m2(1.0 - kI, 1.0 + kI, 1.0 + kI, 1.0 - kI))},
      {"id", 1, 0, fixed(Matrix::identity(2))},
      {"i", 1, 0, fixed(Matrix::identity(2))},
      {"rx", 1, 1,
       [](const Angles &a) {
         const double c = std::cos(a[0] / 2), s = std::sin(a[0] / 2);
         return m2(c, -kI * s, -kI * s, c);
       }},
      {"ry", 1, 1,
       [](const Angles &a) {
         const double c = std::cos(a[0] / 2), s = std::sin(a[0] / 2);
         return m2(c, -s, s, c);
       }},
      {"rz", 1, 1, [](const Angles &a) { return m2(expi(-a[0] / 2), 0, 0, expi(a[0] / 2)); }},
      {"p", 1, 1, [](const Angles &a) { return m2(1, 0, 0, expi(a[0])); }},
      {"phase", 1, 1, [](const Angles &a) { return m2(1, 0, 0, expi(a[0])); }},
      {"u1", 1, 1, [](const Angles &a) { return m2(1, 0, 0, expi(a[0])); }},
  };
}

// Every name the front end knows without a definition in the source: the one-qubit gates, their
// controlled forms "c" + name, the other built-in names, and the gates of the prelude.
std::vector<GateRow> gate_rows() {
  std::vector<GateRow> rows = one_qubit_rows();
  for (const GateRow &one : one_qubit_rows())
    rows.push_back({"c" + one.name, 2, one.params,
                    [m = one.matrix](const Angles &a) { return controlled(m(a)); }});

  const Matrix cx = controlled(kX);
  const Matrix swap = permutation(
      4, [](std::size_t k) { return ((k & 1) << 1) | (k >> 1); }, [](std::size_t) { return 1; });
  const Matrix ccx = permutation(
      8, [](std::size_t k) { return (k & 3) == 3 ? k ^ 4 : k; }, [](std::size_t) { return 1; });
  const Matrix ccz = permutation(
      8, [](std::size_t k) { return k; }, [](std::size_t k) { return k == 7 ? -1.0 : 1.0; });
  // Control qubit 0 exchanges qubits 1 and 2.
  const Matrix cswap = permutation(
      8,
      [](std::size_t k) {
        const bool b1 = k & 2, b2 = k & 4;
        return (k & 1) && b1 != b2 ? k ^ 6 : k;
      },
      [](std::size_t) { return 1; });
  // The relative-phase Toffoli: with both controls set the target gets iY (|0> -> i|1>,
  // |1> -> -i|0>), with only the first control set Z; otherwise nothing.
  Matrix rccx = Matrix::identity(8);
  rccx(3, 3) = rccx(7, 7) = 0;
  rccx(7, 3) = kI;
  rccx(3, 7) = -kI;
  rccx(5, 5) = -1;

  auto fixed = [](Matrix m) { return [m](const Angles &) { return m; }; };
  const std::vector<GateRow> others = {
      {"CX", 2, 0, fixed(cx)},
      {"cnot", 2, 0, fixed(cx)},
      {"ccx", 3, 0, fixed(ccx)},
      {"toffoli", 3, 0, fixed(ccx)},
      {"ccz", 3, 0, fixed(ccz)},
      {"swap", 2, 0, fixed(swap)},
      {"cswap", 3, 0, fixed(cswap)},
      {"fredkin", 3, 0, fixed(cswap)},
      {"U", 1, 3, [](const Angles &a) { return u3(a[0], a[1], a[2]); }},
      {"u", 1, 3, [](const Angles &a) { return u3(a[0], a[1], a[2]); }},
      {"u3", 1, 3, [](const Angles &a) { return u3(a[0], a[1], a[2]); }},
      {"u2", 1, 2,
       [](const Angles &a) {
         const double r = 1 / std::sqrt(2.0);
         return m2(r, -r * expi(a[1]), r * expi(a[0]), r * expi(a[0] + a[1]));
       }},
      // The prelude.
      {"u0", 1, 1, fixed(Matrix::identity(2))},
      {"rzz", 2, 1, [](const Angles &a) { return pauli_rotation(kZ, a[0]); }},
      {"rxx", 2, 1, [](const Angles &a) { return pauli_rotation(kX, a[0]); }},
      {"ryy", 2, 1, [](const Angles &a) { return pauli_rotation(kY, a[0]); }},
      {"cu3", 2, 3, [](const Angles &a) { return controlled(u3(a[0], a[1], a[2])); }},
      {"cu", 2, 4, [](const Angles &a) { return controlled(expi(a[3]) * u3(a[0], a[1], a[2])); }},
      {"rccx", 3, 0, fixed(rccx)},
  };
  rows.insert(rows.end(), others.begin(), others.end());
  return rows;
}

// Angles away from multiples of pi/2, where sign and half-angle slips would cancel.
const std::vector<Angles> kAngleSets = {{0.3, -1.1, 2.4, 0.7}, {2.9, 0.45, -0.8, -2.2}};

std::string source(const GateRow &g, const Angles &angles) {
  std::string text = "OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit[" + std::to_string(g.qubits) +
                     "] q;\n" + g.name;
  if (g.params > 0) {
    text += "(";
    char buf[32];
    for (unsigned i = 0; i < g.params; ++i) {
      std::snprintf(buf, sizeof buf, "%s%.17g", i ? ", " : "", angles[i]);
      text += buf;
    }
    text += ")";
  }
  for (unsigned q = 0; q < g.qubits; ++q)
    text += (q ? ", q[" : " q[") + std::to_string(q) + "]";
  return text + ";\n";
}

class BuiltinGate : public ::testing::TestWithParam<GateRow> {};

TEST_P(BuiltinGate, MakesItsStandardMatrix) {
  const GateRow &g = GetParam();
  for (const Angles &angles : kAngleSets) {
    const std::string text = source(g, angles);
    auto [program, diags] = lower(text);
    ASSERT_TRUE(diags.empty()) << text << diags[0].message;
    ASSERT_EQ(program.num_qubits, g.qubits);
    const auto u = fixture::unitary_of(program);
    ASSERT_TRUE(u) << u.error();
    EXPECT_TRUE(fixture::equal_up_to_phase(*u, g.matrix(angles), kTol)) << text;
    if (g.params == 0)
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Qasm, BuiltinGate, ::testing::ValuesIn(gate_rows()),
                         [](const ::testing::TestParamInfo<GateRow> &info) {
                           return info.param.name;
                         });

// The check itself: it tells a phase apart from a relative phase, and sees qubit order.
TEST(UnitaryCheck, SeesRelativePhaseAndQubitOrder) {
  const Matrix s = m2(1, 0, 0, kI);
  EXPECT_TRUE(fixture::equal_up_to_phase(expi(0.7) * s, s, kTol));
  EXPECT_FALSE(fixture::equal_up_to_phase(m2(1, 0, 0, -kI), s, kTol));
  EXPECT_FALSE(fixture::equal_up_to_phase(2.0 * s, s, kTol));

  auto [program, diags] = lower("OPENQASM 3.0;\nqubit[2] q;\ncx q[1], q[0];\n");
  ASSERT_TRUE(diags.empty());
  const auto u = fixture::unitary_of(program);
  ASSERT_TRUE(u);
  EXPECT_FALSE(fixture::equal_up_to_phase(*u, controlled(kX), kTol));
  // Control qubit 1, target qubit 0.
  const Matrix reversed = permutation(
      4, [](std::size_t k) { return (k & 2) ? k ^ 1 : k; }, [](std::size_t) { return 1; });
  EXPECT_TRUE(fixture::equal_up_to_phase(*u, reversed, kTol));

  auto [measured, errors] = lower("OPENQASM 3.0;\nqubit q;\nbit c;\nc = measure q;\n");
  ASSERT_TRUE(errors.empty());
  EXPECT_EQ(fixture::unitary_of(measured).error(),
            "the program measures or resets a qubit, so it has no unitary");
}

// A definition under the name of a gate of the included file is never used: the file's gate
// is resolved first, as programs that copy its definitions mean, and the user is told. Without
// the include, the definition is the gate.
TEST(Definitions, ShadowingAnIncludedGateWarns) {
  const std::string src =
      "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[1];\ngate h a { U(pi,0,pi) a; }\nh q[0];\n";
  auto [program, diags] = lower(src);
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].severity, diag::Severity::Warning);
  EXPECT_FALSE(diags[0].code);
  EXPECT_EQ(diags[0].render(diag::SourceFile("t.qasm", src)),
            "warning: `h` is a built-in gate; this definition is never used\n"
            " --> t.qasm:4:6\n"
            "  |\n"
            "4 | gate h a { U(pi,0,pi) a; }\n"
            "  |      ^ defined here\n");
  auto [plain, none] = lower("OPENQASM 2.0;\nqreg q[1];\nh q[0];\n");
  ASSERT_TRUE(none.empty());
  EXPECT_EQ(ir::render_program(program), ir::render_program(plain));
  const auto u = fixture::unitary_of(program);
  ASSERT_TRUE(u);
  const double r = 1 / std::sqrt(2.0);
  EXPECT_TRUE(fixture::equal_up_to_phase(*u, m2(r, r, r, -r), kTol)); // a Hadamard, not an X

  auto [own, quiet] = lower("OPENQASM 2.0;\nqreg q[1];\ngate h a { U(pi,0,pi) a; }\nh q[0];\n");
  ASSERT_TRUE(quiet.empty());
  const auto x = fixture::unitary_of(own);
  ASSERT_TRUE(x);
  EXPECT_TRUE(fixture::equal_up_to_phase(*x, kX, kTol)); // the program's own h
}

struct ShadowCase {
  const char *head;
  const char *definition;
  const char *warning; // empty when the definition is the gate
};

void PrintTo(const ShadowCase &c, std::ostream *os) { *os << c.head << c.definition; }

class Shadowing : public testing::TestWithParam<ShadowCase> {};

TEST_P(Shadowing, OnlyTheLanguagesAndTheIncludedGatesWarn) {
  const std::string src = std::string(GetParam().head) + GetParam().definition + "\n";
  auto [program, diags] = lower(src);
  if (*GetParam().warning == 0) {
    EXPECT_TRUE(diags.empty()) << src;
    return;
  }
  ASSERT_EQ(diags.size(), 1u) << src;
  EXPECT_EQ(diags[0].message, "`" + std::string(GetParam().warning) +
                                  "` is a built-in gate; this definition is never used");
}

constexpr const char *kQ2 = "OPENQASM 2.0;\n";
constexpr const char *kQ2Lib = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\n";
constexpr const char *kQ3 = "OPENQASM 3.0;\n";
constexpr const char *kQ3Lib = "OPENQASM 3.0;\ninclude \"stdgates.inc\";\n";

INSTANTIATE_TEST_SUITE_P(
    Qasm, Shadowing,
    testing::Values(
        ShadowCase{kQ2, "gate U(a, b, c) q { }", "U"}, ShadowCase{kQ2, "gate CX a, b { }", "CX"},
        ShadowCase{kQ2, "gate cx a, b { }", ""},
        ShadowCase{kQ2Lib, "gate cx a, b { CX a, b; }", "cx"},
        ShadowCase{kQ2Lib, "gate cu1(t) a, b { }", "cu1"},
        ShadowCase{kQ2Lib, "gate id a { }", "id"}, ShadowCase{kQ2Lib, "gate cnot a, b { }", ""},
        ShadowCase{kQ2Lib, "gate swap a, b { }", ""}, ShadowCase{kQ2Lib, "gate sx a { }", ""},
        ShadowCase{kQ2Lib, "gate p(t) a { }", ""}, ShadowCase{kQ3, "gate U(a, b, c) q { }", "U"},
        ShadowCase{kQ3, "gate x a { }", ""}, ShadowCase{kQ3, "gate CX a, b { }", ""},
        ShadowCase{kQ3Lib, "gate CX a, b { }", "CX"},
        ShadowCase{kQ3Lib, "gate phase(t) a { }", "phase"},
        ShadowCase{kQ3Lib, "gate cswap a, b, c { }", "cswap"},
        ShadowCase{kQ3Lib, "gate cu1(t) a, b { }", ""}, ShadowCase{kQ3Lib, "gate sxdg a { }", ""},
        ShadowCase{kQ3Lib, "gate ccz a, b, c { }", ""},
        // Including one file does not give the other's gates.
        ShadowCase{"OPENQASM 3.0;\ninclude \"qelib1.inc\";\n", "gate cu1(t) a, b { }", "cu1"},
        ShadowCase{"OPENQASM 3.0;\ninclude \"mine.inc\";\n", "gate x a { }", ""},
        // The prelude's gates may be redefined, and other names are the user's own.
        ShadowCase{kQ3Lib, "gate rzz(t) a, b { }", ""},
        ShadowCase{kQ3Lib, "gate cu(a, b, c, d) e, f { }", ""},
        ShadowCase{kQ3Lib, "gate hh a { h a; }", ""}, ShadowCase{kQ3Lib, "gate H a { h a; }", ""}));

// A definition the program makes is used from there on; before it, the name is vorn's gate.
TEST(Definitions, UsedFromTheirDefinitionOn) {
  auto [program, diags] = lower("OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit[3] q;\n"
                                "ccz q[0], q[1], q[2];\ngate ccz a, b, c { x c; }\n"
                                "ccz q[0], q[1], q[2];\ngate ccz a, b, c { y a; }\n"
                                "ccz q[0], q[1], q[2];\ngate g a, b, c { ccz a, b, c; }\n"
                                "g q[2], q[1], q[0];\n");
  ASSERT_TRUE(diags.empty());
  EXPECT_EQ(ir::render_program(program), "program main [base_profile] qubits=3 results=0\nentry:\n"
                                         "  ccz q0, q1, q2\n  x q2\n  y q0\n  y q2\n  ret\n");
  // An error ends the translation with that one diagnostic, as it always does.
  auto [failed, errors] = lower("OPENQASM 3.0;\ngate x a { }\nqubit q;\nnope q;\n");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "unknown gate `nope`");
}

// A long body is checked name by name like a short one: every operand is one of the gate's
// qubit arguments, the last as well as the first.
TEST(Definitions, EveryOperandOfALongBodyIsAnArgument) {
  std::string body;
  for (int i = 0; i < 40; ++i)
    body += "cx a" + std::to_string(i) + ", a" + std::to_string((i + 1) % 40) + "; ";
  std::string args = "a0";
  for (int i = 1; i < 40; ++i)
    args += ", a" + std::to_string(i);
  const std::string head = "OPENQASM 3.0;\nqubit[40] q;\ngate g " + args + " { " + body;
  auto [program, diags] = lower(head + "}\ng q[0]" + [] {
    std::string rest;
    for (int i = 1; i < 40; ++i)
      rest += ", q[" + std::to_string(i) + "]";
    return rest;
  }() + ";\n");
  ASSERT_TRUE(diags.empty()) << diags[0].message;
  EXPECT_EQ(program.blocks[0].ops.size(), 40u);
  auto [bad, errors] = lower(head + "x a39; h q; }\n");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "`q` is not a qubit argument of `g`");
}

} // namespace
} // namespace vorn::qasm
