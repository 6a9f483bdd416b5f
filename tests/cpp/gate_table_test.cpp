// Every record of the gate table against what acts on the gate: the state-vector engine, the
// tableau engine, each dialect's own reader, and Qiskit and Stim as independent accounts of the
// gates by their names.
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ir/gates.hpp"
#include "ir/ir.hpp"
#include "opt/transpile.hpp"
#include "program_builder.hpp"
#include "python_check.hpp"
#include "qasm/qasm.hpp"
#include "qir/qis.hpp"
#include "simulator/rng.hpp"
#include "simulator/state.hpp"
#include "simulator/tableau.hpp"

namespace vorn::ir {
namespace {

using simulator::state::State;
using Dense = std::vector<Complex>; // a square matrix, row-major, qubit 0 the lowest index bit

constexpr double kPi = std::numbers::pi;

// One gate to test: a kind with 0 or 1 controls and its angles. Qubit 0 is the control, the
// targets follow.
struct Shape {
  GateTag tag;
  unsigned controls = 0;
  std::vector<double> angles;
};

// The angles of the OpenQASM `U` a Unitary is written as, and its matrix by the defining formula.
constexpr double kTheta = 0.9, kPhi = 0.4, kLambda = -1.3;
Matrix2 u3_matrix() {
  const double c = std::cos(kTheta / 2), s = std::sin(kTheta / 2);
  return {c, -std::polar(s, kLambda), std::polar(s, kPhi), std::polar(c, kPhi + kLambda)};
}

unsigned width(const Shape &s) { return s.controls + gate_info(s.tag).targets; }

Gate gate_of(const Shape &s) {
  std::vector<QubitId> controls, targets;
  for (QubitId q = 0; q < width(s); ++q)
    (q < s.controls ? controls : targets).push_back(q);
  std::vector<Operand> params;
  for (const double a : s.angles)
    params.push_back(Operand::real(a));
  Gate g = build::gate_of(GateKind(s.tag), controls, targets, params);
  if (gate_info(s.tag).source == MatrixSource::Payload)
    g.kind = GateKind::unitary(u3_matrix());
  return g;
}

// The shapes worth testing for a kind: alone, and with one control where a dialect or the
// tableau has a controlled form.
std::vector<Shape> shapes(GateTag tag, std::vector<double> angles) {
  const GateInfo &info = gate_info(tag);
  std::vector<Shape> out{{tag, 0, angles}};
  if (!info.qasm2_controlled.empty() || !info.qasm3_controlled.empty() ||
      !info.qir_controlled.empty() || !info.stim_controlled.empty() || info.clifford.controlled)
    out.push_back({tag, 1, angles});
  return out;
}

std::vector<double> default_angles(GateTag tag) {
  return std::vector<double>(gate_info(tag).params, 0.7);
}

// The matrix the state-vector engine applies for the gates, one basis state at a time.
Dense engine_matrix(const std::vector<Gate> &gates, unsigned n) {
  const std::size_t dim = std::size_t{1} << n;
  Dense m(dim * dim);
  for (std::size_t col = 0; col < dim; ++col) {
    auto made = State::create(n);
    EXPECT_TRUE(made.has_value());
    State &s = *made;
    for (unsigned q = 0; q < n; ++q)
      if ((col >> q) & 1)
        s.pauli(q, true, false);
    for (const Gate &g : gates)
      s.gate(g, g.constant_params());
    for (std::size_t row = 0; row < dim; ++row)
      m[row * dim + col] = {s.re[row], s.im[row]};
  }
  return m;
}

// The matrix of a one-target gate on qubit `target` of `n`, applied when every control is 1.
Dense expand(const Matrix2 &u, unsigned controls, unsigned n) {
  const std::size_t dim = std::size_t{1} << n;
  const std::size_t mask = (std::size_t{1} << controls) - 1, bit = std::size_t{1} << controls;
  Dense m(dim * dim);
  for (std::size_t col = 0; col < dim; ++col)
    for (std::size_t row = 0; row < dim; ++row) {
      if ((row & ~bit) != (col & ~bit))
        continue;
      if ((col & mask) != mask) {
        m[row * dim + col] = row == col ? 1.0 : 0.0;
        continue;
      }
      const bool r = row & bit, c = col & bit;
      m[row * dim + col] = r ? (c ? u.d : u.c) : (c ? u.b : u.a);
    }
  return m;
}

// Whether a == e^(i phi) b for one phi, entry by entry within `tol`.
bool equal_up_to_phase(const Dense &a, const Dense &b, double tol) {
  if (a.size() != b.size() || b.empty())
    return false;
  std::size_t k = 0; // the largest entry of b fixes the phase
  for (std::size_t i = 1; i < b.size(); ++i)
    if (std::abs(b[i]) > std::abs(b[k]))
      k = i;
  if (std::abs(b[k]) < 0.5)
    return false;
  const Complex phase = a[k] / b[k];
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::abs(a[i] - phase * b[i]) > tol)
      return false;
  return std::abs(std::abs(phase) - 1) < tol;
}

bool near(const Dense &a, const Dense &b, double tol) {
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::abs(a[i] - b[i]) > tol)
      return false;
  return a.size() == b.size();
}

std::string kind_label(GateTag tag) { return std::string(gate_info(tag).name); }

class GateTable : public ::testing::TestWithParam<GateTag> {};

// The table's matrix is the one the state-vector engine applies, alone and under a control.
TEST_P(GateTable, MatrixIsWhatTheStateVectorApplies) {
  const GateInfo &info = gate_info(GetParam());
  for (const Shape &s : shapes(GetParam(), default_angles(GetParam()))) {
    const Gate g = gate_of(s);
    const Dense engine = engine_matrix({g}, width(s));
    if (info.targets == 2) {
      // A swap exchanges its targets where the control holds; its one-qubit matrix is unused.
      Dense swap(engine.size());
      const std::size_t dim = std::size_t{1} << width(s), hi = dim >> 1, lo = hi >> 1;
      for (std::size_t col = 0; col < dim; ++col) {
        const bool on = s.controls == 0 || (col & 1);
        const std::size_t row = on && bool(col & hi) != bool(col & lo) ? col ^ (hi | lo) : col;
        swap[row * dim + col] = 1.0;
      }
      EXPECT_TRUE(near(engine, swap, 1e-15)) << s.controls << " control(s)";
      continue;
    }
    const Matrix2 m = matrix_for(s.tag, g.kind.matrix(), s.angles);
    EXPECT_TRUE(near(engine, expand(m, s.controls, width(s)), 1e-15))
        << s.controls << " control(s)";
  }
}

// The inverse kind undoes the kind exactly (a rotation with its angle negated, a unitary with
// its conjugate transpose), with and without a control.
TEST_P(GateTable, InverseUndoesTheKind) {
  const GateInfo &info = gate_info(GetParam());
  EXPECT_EQ(gate_info(info.inverse).inverse, GetParam());
  for (const Shape &s : shapes(GetParam(), default_angles(GetParam()))) {
    const Gate g = gate_of(s);
    Shape undo = s;
    undo.tag = info.inverse;
    if (info.source == MatrixSource::Angle)
      for (double &a : undo.angles)
        a = -a;
    Gate inverse = gate_of(undo);
    if (info.source == MatrixSource::Payload) {
      const Matrix2 &m = g.kind.matrix();
      inverse.kind =
          GateKind::unitary({std::conj(m.a), std::conj(m.c), std::conj(m.b), std::conj(m.d)});
    }
    const Dense product = engine_matrix({g, inverse}, width(s));
    Dense identity(product.size());
    const std::size_t dim = std::size_t{1} << width(s);
    for (std::size_t i = 0; i < dim; ++i)
      identity[i * dim + i] = 1.0;
    EXPECT_TRUE(near(product, identity, 1e-12)) << s.controls << " control(s)";
  }
}

// The diagonal kinds are diagonal at any angle, and only they; the superposing kinds are the
// ones that take some basis state out of the computational basis.
TEST_P(GateTable, DiagonalAndSuperposingFollowTheMatrix) {
  const GateInfo &info = gate_info(GetParam());
  bool diagonal = true, superposing = false;
  for (const double angle : {0.0, 0.3, 1.9, -2.4}) {
    const Shape s{GetParam(), 0, std::vector<double>(info.params, angle)};
    const unsigned n = width(s);
    const std::size_t dim = std::size_t{1} << n;
    const Dense m = engine_matrix({gate_of(s)}, n);
    for (std::size_t col = 0; col < dim; ++col) {
      unsigned nonzero = 0;
      for (std::size_t row = 0; row < dim; ++row) {
        const bool zero = m[row * dim + col] == Complex{};
        nonzero += zero ? 0 : 1;
        diagonal = diagonal && (zero || row == col);
      }
      superposing = superposing || nonzero > 1;
    }
  }
  EXPECT_EQ(info.diagonal, diagonal);
  EXPECT_EQ(is_diagonal(GetParam()), diagonal);
  EXPECT_EQ(info.superposing, superposing);
}

// A kind's Pauli rotation, exp(-i angle P / 2) = cos(angle / 2) I - i sin(angle / 2) P, is its
// matrix up to a global phase, at a fixed angle or at its parameter.
TEST_P(GateTable, PauliRotationIsTheMatrix) {
  const GateInfo &info = gate_info(GetParam());
  const PauliRotation &r = info.rotation;
  if (!r.any) {
    // Only the kinds no single Pauli rotation gives lack one.
    EXPECT_TRUE(GetParam() == GateTag::I || GetParam() == GateTag::H ||
                info.source == MatrixSource::Payload || info.targets == 2);
    return;
  }
  EXPECT_EQ(r.by_parameter, info.params == 1);
  for (const double parameter : {0.7, -2.2}) {
    const Shape s{GetParam(), 0, std::vector<double>(info.params, parameter)};
    const double angle = r.by_parameter ? parameter : r.angle;
    const Complex i(0, 1), c = std::cos(angle / 2), sn = std::sin(angle / 2);
    const Matrix2 p = r.x && r.z ? Matrix2{0, -i, i, 0}
                      : r.x      ? Matrix2{0, 1, 1, 0}
                                 : Matrix2{1, 0, 0, -1};
    const Matrix2 rotation{c - i * sn * p.a, -i * sn * p.b, -i * sn * p.c, c - i * sn * p.d};
    EXPECT_TRUE(equal_up_to_phase(expand(rotation, 0, 1),
                                  expand(matrix_for(s.tag, {}, s.angles), 0, 1), 1e-12))
        << angle;
  }
}

// A step of a Clifford word as the kind of the same name.
Matrix2 step_matrix(char c) {
  const std::optional<GateTag> tag =
      gate_named(std::string(1, static_cast<char>(c - 'A' + 'a')), &GateInfo::name);
  EXPECT_TRUE(tag.has_value()) << c;
  return matrix_for(tag.value_or(GateTag::I), {}, {});
}

// The angles at which a kind is Clifford by its kind: none, or every quarter turn.
std::vector<std::vector<double>> clifford_angles(const GateInfo &info) {
  if (info.clifford.when == CliffordWhen::QuarterTurns)
    return {{0.0}, {kPi / 2}, {kPi}, {3 * kPi / 2}, {-kPi / 2}};
  return {default_angles(info.tag)};
}

// The word of H, S and Pauli steps is the kind's matrix up to a global phase, and the tableau
// takes exactly the kinds the table calls Clifford.
TEST_P(GateTable, CliffordWordIsTheMatrix) {
  const GateInfo &info = gate_info(GetParam());
  for (const auto &angles : clifford_angles(info)) {
    const Gate g = gate_of({GetParam(), 0, angles});
    const bool clifford = simulator::tableau::clifford(g).has_value();
    if (info.clifford.when == CliffordWhen::Never) {
      EXPECT_FALSE(simulator::tableau::by_kind(g));
      continue;
    }
    EXPECT_TRUE(clifford);
    EXPECT_TRUE(simulator::tableau::by_kind(g));
    if (info.targets != 1)
      continue;
    std::string word(info.clifford.before);
    if (info.clifford.when == CliffordWhen::QuarterTurns)
      word += std::string(simulator::tableau::quarter_turns(angles[0]), 'S');
    word += info.clifford.after;
    Matrix2 product = matrix_for(GateTag::I, {}, {});
    for (const char c : word)
      product = step_matrix(c).multiply(product);
    EXPECT_TRUE(equal_up_to_phase(expand(product, 0, 1),
                                  expand(matrix_for(g.kind.tag, {}, angles), 0, 1), 1e-12))
        << word;
  }
  const Gate controlled = gate_of({GetParam(), 1, default_angles(GetParam())});
  EXPECT_EQ(simulator::tableau::by_kind(controlled), info.clifford.controlled);
}

// Each name reads back as the kind it names: the IR names through the gate-set reader, the
// QIR intrinsics through the QIR vocabulary, the OpenQASM names through the front end to the
// same matrix (a unitary is read as its U angles).
TEST_P(GateTable, NamesReadBack) {
  const GateInfo &info = gate_info(GetParam());
  const auto kind = transpile::named(info.name);
  if (info.source == MatrixSource::Payload) {
    EXPECT_FALSE(kind.has_value());
  } else {
    ASSERT_TRUE(kind.has_value()) << kind.error();
    EXPECT_EQ(kind->first.tag, GetParam());
    EXPECT_EQ(kind->second, 0u);
  }

  for (const auto &[field, controls] :
       {std::pair{&GateInfo::qir, 0u}, std::pair{&GateInfo::qir_controlled, 1u}}) {
    const std::string_view name = info.*field;
    if (name.empty())
      continue;
    const std::optional<qis::Intrinsic> read = qis::resolve(name);
    ASSERT_TRUE(read.has_value()) << name;
    ASSERT_TRUE(read->is_gate()) << name;
    const bool adjoint = read->functor == qis::Functor::Adj;
    EXPECT_EQ(adjoint ? gate_info(read->gate()).inverse : read->gate(), GetParam()) << name;
    EXPECT_EQ(read->controls, controls) << name;
    EXPECT_EQ(read->targets, info.targets) << name;
    EXPECT_EQ(read->angles, info.params) << name;
  }

  const bool payload = info.source == MatrixSource::Payload;
  const std::vector<double> angles =
      payload ? std::vector<double>{kTheta, kPhi, kLambda} : default_angles(GetParam());
  struct Dialect {
    std::string_view name, header;
    unsigned controls;
  };
  const Dialect dialects[] = {
      {info.qasm2, "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[3];\n", 0},
      {info.qasm2_controlled, "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[3];\n", 1},
      {info.qasm3, "OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit[3] q;\n", 0},
      {info.qasm3_controlled, "OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit[3] q;\n", 1},
  };
  for (const Dialect &d : dialects) {
    if (d.name.empty())
      continue;
    const Shape s{GetParam(), d.controls, default_angles(GetParam())};
    std::string text = std::string(d.header) + std::string(d.name);
    for (std::size_t i = 0; i < angles.size(); ++i) {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", angles[i]);
      text += (i == 0 ? "(" : ", ") + std::string(buf) + (i + 1 == angles.size() ? ")" : "");
    }
    for (unsigned q = 0; q < width(s); ++q)
      text += (q == 0 ? " q[" : ", q[") + std::to_string(q) + "]";
    text += ";\n";
    auto [program, diags] = qasm::lower(text);
    ASSERT_TRUE(diags.empty()) << text;
    std::vector<Gate> gates;
    for (const Gate *g : program.gates())
      gates.push_back(*g);
    if (!payload) {
      ASSERT_EQ(gates.size(), 1u) << text;
      EXPECT_EQ(gates[0].kind.tag, GetParam()) << text;
      EXPECT_EQ(gates[0].controls.size(), d.controls) << text;
    }
    EXPECT_TRUE(equal_up_to_phase(engine_matrix(gates, width(s)),
                                  engine_matrix({gate_of(s)}, width(s)), 1e-12))
        << text;
  }
}

std::vector<GateTag> every_kind() {
  std::vector<GateTag> out;
  for (const GateInfo &info : kGates)
    out.push_back(info.tag);
  return out;
}

INSTANTIATE_TEST_SUITE_P(EveryKind, GateTable, ::testing::ValuesIn(every_kind()),
                         [](const ::testing::TestParamInfo<GateTag> &p) {
                           return kind_label(p.param);
                         });

// ---- Qiskit and Stim ----

std::string number(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

std::string json_string(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The images of X and Z on every qubit under the tableau engine's gate, as Stim writes Pauli
// strings ("+X_", "-_Z").
std::string tableau_images(const Gate &g, unsigned n) {
  auto t = simulator::tableau::Tableau::create(n);
  t.gate(g, g.constant_params());
  std::string out = "[";
  for (unsigned row = 0; row < 2 * n; ++row) {
    std::string p(1, t.phase[row] ? '-' : '+');
    for (unsigned q = 0; q < n; ++q) {
      const auto [x, z] = t.get(row, q);
      p += x ? (z ? 'Y' : 'X') : (z ? 'Z' : '_');
    }
    out += (row ? ", " : "") + json_string(p);
  }
  return out + "]";
}

// One case per shape and angle: the engine's matrix, the names that mean it, and for Clifford
// cases the tableau's images.
std::string case_json(const Shape &s) {
  const GateInfo &info = gate_info(s.tag);
  const Gate g = gate_of(s);
  const unsigned n = width(s);
  const bool payload = info.source == MatrixSource::Payload;
  std::string out = "{\"label\": " + json_string(std::string(info.name) + " with " +
                                                 std::to_string(s.controls) + " control(s)");
  out += ", \"qubits\": " + std::to_string(n);
  out += ", \"qasm2\": " + json_string(s.controls ? info.qasm2_controlled : info.qasm2);
  out += ", \"qasm3\": " + json_string(s.controls ? info.qasm3_controlled : info.qasm3);
  out += ", \"stim\": " + json_string(s.controls ? info.stim_controlled : info.stim);
  out += ", \"args\": [";
  const std::vector<double> args = payload ? std::vector<double>{kTheta, kPhi, kLambda} : s.angles;
  for (std::size_t i = 0; i < args.size(); ++i)
    out += (i ? ", " : "") + number(args[i]);
  out += "], \"matrix\": [";
  const Dense m = engine_matrix({g}, n);
  for (std::size_t i = 0; i < m.size(); ++i)
    out +=
        (i ? ", " : "") + std::string("[") + number(m[i].real()) + ", " + number(m[i].imag()) + "]";
  out += "], \"images\": ";
  out += simulator::tableau::clifford(g) ? tableau_images(g, n) : "null";
  return out + "}";
}

constexpr const char *kOracleCheck = R"py(
import json, sys
try:
    import numpy as np
    import stim
    from qiskit import qasm2
    from qiskit.circuit.library import get_standard_gate_name_mapping
    from qiskit.quantum_info import Operator
except ImportError as e:
    print("SKIP", e)
    sys.exit(0)
cases = json.load(open(sys.argv[1] + "/cases.json"))
standard = get_standard_gate_name_mapping()
bad = []
for c in cases:
    n, args = c["qubits"], c["args"]
    m = np.array([complex(re, im) for re, im in c["matrix"]]).reshape(2**n, 2**n)
    call = "(" + ", ".join(repr(a) for a in args) + ")" if args else ""
    qubits = ", ".join("q[%d]" % i for i in range(n))
    if c["qasm2"]:
        circuit = qasm2.loads('OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[%d];\n%s%s %s;\n'
                              % (n, c["qasm2"], call, qubits),
                              custom_instructions=qasm2.LEGACY_CUSTOM_INSTRUCTIONS)
        if not np.allclose(Operator(circuit).data, m, atol=1e-12):
            bad.append((c["label"], "OpenQASM 2", c["qasm2"]))
    if c["qasm3"]:
        # OpenQASM 3's built-in U is stdgates' u.
        gate = standard["u" if c["qasm3"] == "U" else c["qasm3"]]
        gate = type(gate)(*args)
        if gate.num_qubits != n or not np.allclose(Operator(gate).data, m, atol=1e-12):
            bad.append((c["label"], "OpenQASM 3", c["qasm3"]))
    if c["images"] is not None:
        t = stim.Tableau.from_unitary_matrix(m, endian="little")
        mine = c["images"]
        theirs = [str(t.x_output(q)) for q in range(n)] + [str(t.z_output(q)) for q in range(n)]
        if mine != theirs:
            bad.append((c["label"], "tableau", mine, theirs))
        if c["stim"] and stim.Tableau.from_named_gate(c["stim"]) != t:
            bad.append((c["label"], "Stim", c["stim"]))
    elif c["stim"]:
        bad.append((c["label"], "a Stim name for a gate the tableau refuses", c["stim"]))
for b in bad:
    print("MISMATCH", *b)
print("CHECKED", len(cases))
sys.exit(1 if bad else 0)
)py";

TEST(GateTableOracles, QiskitAndStimAgreeWithEveryEntry) {
  std::string cases = "[";
  bool first = true;
  for (const GateInfo &info : kGates) {
    std::vector<std::vector<double>> angle_sets = clifford_angles(info);
    if (info.params > 0)
      angle_sets.push_back(default_angles(info.tag));
    for (const auto &angles : angle_sets)
      for (const Shape &s : shapes(info.tag, angles)) {
        cases += (first ? "" : ",\n") + case_json(s);
        first = false;
      }
  }
  cases += "]";
  auto run = fixture::run_python(kOracleCheck, {{"cases.json", cases}});
  if (const auto skip = fixture::oracle_skip(run, "an oracle"))
    GTEST_SKIP() << *skip;
  fixture::expect_checked(*run);
}

} // namespace
} // namespace vorn::ir
