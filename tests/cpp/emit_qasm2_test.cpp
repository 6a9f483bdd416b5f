// Straight-line steps and the OpenQASM 2 writer: the flattening of each branch shape, exact
// texts and refusals, and round trips of random and corpus programs through our own OpenQASM
// reader and through qiskit's, each compared with the original's state.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emit/qasm2.hpp"
#include "file_fixture.hpp"
#include "haar.hpp"
#include "program_builder.hpp"
#include "python_check.hpp"
#include "qasm/qasm.hpp"
#include "simulator/exec.hpp"
#include "simulator/state.hpp"
#include "unitary_check.hpp"

namespace vorn::qasm2 {
namespace {

namespace fs = std::filesystem;
using namespace vorn::build;
// The builder's number, not the numeric helpers' namespace.
using ir::GateKind;
using ir::OutputKind;
using ir::Profile;
using vorn::build::num;

// ---- flattening ----

// A step as text: "op:<kind number>" or "if:<result>=<value>:<kind number>".
std::vector<std::string> describe(const Steps &s) {
  std::vector<std::string> out;
  for (const Step &step : s.steps) {
    if (const auto *c = std::get_if<Step::Conditional>(&step.v))
      out.push_back("if:" + std::to_string(c->result) + "=" + (c->value ? "1" : "0") + ":" +
                    std::to_string(c->op->number()));
    else
      out.push_back("op:" + std::to_string(std::get<Step::Op>(step.v).op->number()));
  }
  return out;
}

// Entry: measure q0 -> r4, read r4 into v0, then `term`; block 1 holds x and h on q1 and
// branches to block 2; block 2 measures q1 -> r0 and returns.
ir::Program branch_program(ir::Term term, std::vector<ir::Op> entry_tail = {},
                           ir::Term gates_term = br(2)) {
  std::vector<ir::Op> entry = {measure(0, 4), assign(0, ir::Scalar::i1(), read(4))};
  for (auto &op : entry_tail)
    entry.push_back(std::move(op));
  return program(Profile::Adaptive, {.qubits = 2, .results = 5, .values = 2},
                 {block("entry", std::move(entry), std::move(term)),
                  block("then", {gate(GateKind::X, {}, {1}), gate(GateKind::H, {}, {1})},
                        std::move(gates_term)),
                  block("join", {measure(1, 0)}, ret())});
}

struct StepsCase {
  std::string name;
  ir::Program program;
  std::vector<std::string> steps;
  bool complete;
};

class Flatten : public ::testing::TestWithParam<StepsCase> {};

TEST_P(Flatten, Steps) {
  const Steps s = steps(GetParam().program);
  EXPECT_EQ(describe(s), GetParam().steps);
  EXPECT_EQ(s.complete, GetParam().complete);
}

const std::vector<std::string> kHead = {"op:17", "op:19"}; // measure, the read

std::vector<std::string> with_head(std::vector<std::string> tail) {
  std::vector<std::string> out = kHead;
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Flatten,
    ::testing::Values(
        StepsCase{"then_side", branch_program(cond_br(val(0), 1, 2)),
                  with_head({"if:4=1:1", "if:4=1:4", "op:17"}), true},
        StepsCase{"else_side", branch_program(cond_br(val(0), 2, 1)),
                  with_head({"if:4=0:1", "if:4=0:4", "op:17"}), true},
        StepsCase{"empty_gate_block",
                  program(Profile::Adaptive, {.qubits = 2, .results = 5, .values = 1},
                          {block("entry", {measure(0, 4), assign(0, ir::Scalar::i1(), read(4))},
                                 cond_br(val(0), 1, 2)),
                           block("then", {}, br(2)), block("join", {measure(1, 0)}, ret())}),
                  with_head({"op:17"}), true},
        StepsCase{"straight_branches",
                  program(Profile::Adaptive, {.qubits = 1},
                          {block({gate(GateKind::H, {}, {0})}, br(1)),
                           block({gate(GateKind::X, {}, {0})}, unreachable())}),
                  {"op:4", "op:1"},
                  true},
        StepsCase{"loop",
                  program(Profile::Adaptive, {.qubits = 1},
                          {block({gate(GateKind::H, {}, {0})}, br(1)),
                           block({gate(GateKind::X, {}, {0})}, br(0))}),
                  {"op:4", "op:1"},
                  false},
        StepsCase{"switch",
                  program(Profile::Adaptive, {.qubits = 1},
                          {block({gate(GateKind::H, {}, {0})}, switch_(num(0), {{1, 1}}, 1)),
                           block({}, ret())}),
                  {"op:4"},
                  false},
        StepsCase{"constant_condition", branch_program(cond_br(boolean(true), 1, 2)), kHead, false},
        StepsCase{"not_a_read",
                  branch_program(cond_br(val(1), 1, 2), {assign(1, add(num(1), num(2)))}),
                  with_head({"op:19"}), false},
        StepsCase{"condition_from_other_block",
                  program(Profile::Adaptive, {.qubits = 2, .results = 1, .values = 1},
                          {block({measure(0, 0), assign(0, ir::Scalar::i1(), read(0))}, br(1)),
                           block({}, cond_br(val(0), 2, 3)),
                           block({gate(GateKind::X, {}, {1})}, br(3)), block({}, ret())}),
                  kHead, false},
        StepsCase{"gate_block_measures",
                  program(Profile::Adaptive, {.qubits = 2, .results = 5, .values = 1},
                          {block({measure(0, 4), assign(0, ir::Scalar::i1(), read(4))},
                                 cond_br(val(0), 1, 2)),
                           block({measure(1, 1)}, br(2)), block({}, ret())}),
                  kHead, false},
        StepsCase{"gate_block_elsewhere", branch_program(cond_br(val(0), 1, 2), {}, ret()), kHead,
                  false},
        // The bit is measured again after the read: it no longer holds the value branched on.
        StepsCase{"result_measured_again", branch_program(cond_br(val(0), 1, 2), {measure(1, 4)}),
                  with_head({"op:17"}), false},
        StepsCase{
            "result_measured_before_read",
            program(Profile::Adaptive, {.qubits = 2, .results = 5, .values = 1},
                    {block({measure(1, 4), measure(0, 4), assign(0, ir::Scalar::i1(), read(4))},
                           cond_br(val(0), 1, 2)),
                     block({gate(GateKind::X, {}, {1})}, br(2)), block({}, ret())}),
            {"op:17", "op:17", "op:19", "if:4=1:1"},
            true},
        StepsCase{"no_blocks", program(Profile::Adaptive, {}, {}), {}, false}),
    [](const auto &info) { return info.param.name; });

// ---- exact texts ----

std::string emitted(const ir::Program &p) {
  auto text = emit(p);
  EXPECT_TRUE(text.has_value()) << text.error();
  return text.value_or("");
}

TEST(Qasm2Emit, BellInOneBlock) {
  auto p = program(Profile::Base, {.qubits = 2, .results = 2},
                   {block({gate(GateKind::H, {}, {0}), gate(GateKind::X, {0}, {1}), measure(0, 0),
                           measure(1, 1), record_result(0), message("hi")},
                          ret())});
  EXPECT_EQ(emitted(p), "OPENQASM 2.0;\ninclude \"qelib1.inc\";\n\nqreg q[2];\ncreg c[2];\n\n"
                        "h q[0];\ncx q[0], q[1];\nmeasure q[0] -> c[0];\nmeasure q[1] -> c[1];\n");
}

TEST(Qasm2Emit, NoQubitsNoResults) {
  auto p = program(Profile::Base, {}, {block({}, ret())});
  EXPECT_EQ(emitted(p), "OPENQASM 2.0;\ninclude \"qelib1.inc\";\n\nqreg q[1];\n\n");
}

TEST(Qasm2Emit, OneBlockThreeResults) {
  auto p = program(Profile::Base, {.qubits = 1, .results = 3}, {block({measure(0, 2)}, ret())});
  EXPECT_EQ(emitted(p), "OPENQASM 2.0;\ninclude \"qelib1.inc\";\n\nqreg q[1];\ncreg c[3];\n\n"
                        "measure q[0] -> c[2];\n");
}

TEST(Qasm2Emit, TwoBlocksThreeResults) {
  auto p = program(Profile::Adaptive, {.qubits = 1, .results = 3},
                   {block({reset(0)}, br(1)), block({measure(0, 2)}, ret())});
  EXPECT_EQ(emitted(p), "OPENQASM 2.0;\ninclude \"qelib1.inc\";\n\nqreg q[1];\n"
                        "creg c0[1];\ncreg c1[1];\ncreg c2[1];\n\n"
                        "reset q[0];\nmeasure q[0] -> c2[0];\n");
}

TEST(Qasm2Emit, ConditionalGates) {
  const std::string head = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\n\nqreg q[2];\n"
                           "creg c0[1];\ncreg c1[1];\ncreg c2[1];\ncreg c3[1];\ncreg c4[1];\n\n"
                           "measure q[0] -> c4[0];\n";
  EXPECT_EQ(emitted(branch_program(cond_br(val(0), 1, 2))),
            head + "if(c4==1) x q[1];\nif(c4==1) h q[1];\nmeasure q[1] -> c0[0];\n");
  EXPECT_EQ(emitted(branch_program(cond_br(val(0), 2, 1))),
            head + "if(c4==0) x q[1];\nif(c4==0) h q[1];\nmeasure q[1] -> c0[0];\n");
}

const std::string kBranchRefusal =
    "OpenQASM 2 can only branch on one measurement to a block of gates, use --emit qasm3";

TEST(Qasm2Emit, BranchOnAResultMeasuredAgainIsRefused) {
  EXPECT_EQ(emit(branch_program(cond_br(val(0), 1, 2), {measure(1, 4)})).error(), kBranchRefusal);
}

struct RefusalCase {
  std::string name;
  ir::Program program;
  std::string message;
};

class Qasm2Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Qasm2Refusal, Message) {
  auto text = emit(GetParam().program);
  ASSERT_FALSE(text.has_value()) << *text;
  EXPECT_EQ(text.error(), GetParam().message);
}

ir::Program one_block(std::vector<ir::Op> ops, ir::Term term = ret()) {
  return program(Profile::Adaptive, {.qubits = 4, .results = 2, .slots = 1, .values = 2},
                 {block(std::move(ops), std::move(term))});
}

const std::string kNoVariables = "OpenQASM 2 has no classical variables, use --emit qasm3";
const std::string kRuntime =
    "OpenQASM 2 cannot write a rotation whose angle is only known at run time";
const std::string kNotFinite = "OpenQASM 2 cannot write an infinite or NaN angle";

INSTANTIATE_TEST_SUITE_P(
    Cases, Qasm2Refusal,
    ::testing::Values(
        RefusalCase{"assignment", one_block({assign(0, add(num(1), num(2)))}), kNoVariables},
        RefusalCase{"store", one_block({store(0, num(1))}), kNoVariables},
        RefusalCase{"runtime_angle",
                    one_block({measure(0, 0), assign(0, ir::Scalar::f64(), read(0)),
                               gate(GateKind::Rz, {}, {0}, {val(0)})}),
                    kRuntime},
        RefusalCase{"controlled_s", one_block({gate(GateKind::S, {0}, {1})}),
                    "OpenQASM 2 has no gate for `s` with 1 control(s), compile with --gates "
                    "first"},
        RefusalCase{"three_controls", one_block({gate(GateKind::X, {0, 1, 2}, {3})}),
                    "OpenQASM 2 has no gate for `x` with 3 control(s), compile with --gates "
                    "first"},
        RefusalCase{"nan", one_block({gate(GateKind::Rx, {}, {0}, {real(std::nan(""))})}),
                    kNotFinite},
        RefusalCase{"infinity",
                    one_block({gate(GateKind::Rz, {0}, {1},
                                    {real(-std::numeric_limits<double>::infinity())})}),
                    kNotFinite},
        RefusalCase{
            "nan_unitary",
            one_block({gate(GateKind::unitary({{std::nan(""), 0}, {}, {}, {1, 0}}), {}, {0})}),
            kNotFinite},
        RefusalCase{"switch", one_block({}, switch_(num(0), {}, 0)), kBranchRefusal},
        // A step refusal before the stop comes first; the loop's stop comes after it.
        RefusalCase{"step_before_branch",
                    program(Profile::Adaptive, {.qubits = 1, .slots = 1},
                            {block({store(0, num(1))}, br(0))}),
                    kNoVariables},
        // The first refused step wins.
        RefusalCase{"first_step_wins", one_block({gate(GateKind::T, {0}, {1}), store(0, num(1))}),
                    "OpenQASM 2 has no gate for `t` with 1 control(s), compile with --gates "
                    "first"}),
    [](const auto &info) { return info.param.name; });

struct LineCase {
  std::string name;
  ir::Gate gate;
  std::string line;
};

class Qasm2GateLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(Qasm2GateLine, Text) {
  auto line = gate_line(GetParam().gate);
  ASSERT_TRUE(line.has_value()) << line.error();
  EXPECT_EQ(*line, GetParam().line);
}

const double kPi = std::numbers::pi;

INSTANTIATE_TEST_SUITE_P(
    Names, Qasm2GateLine,
    ::testing::Values(
        LineCase{"id", gate_of(GateKind::I, {}, {3}), "id q[3];"},
        LineCase{"ccx", gate_of(GateKind::X, {0, 1}, {2}), "ccx q[0], q[1], q[2];"},
        LineCase{"ch", gate_of(GateKind::H, {2}, {0}), "ch q[2], q[0];"},
        LineCase{"csx", gate_of(GateKind::Sx, {0}, {1}), "csx q[0], q[1];"},
        LineCase{"sxdg", gate_of(GateKind::Sxdg, {}, {1}), "sxdg q[1];"},
        LineCase{"cu1", gate_of(GateKind::R1, {0}, {1}, {real(0.5)}), "cu1(0.5) q[0], q[1];"},
        LineCase{"crz", gate_of(GateKind::Rz, {0}, {1}, {real(0.25)}), "crz(0.25) q[0], q[1];"},
        LineCase{"u1_int", gate_of(GateKind::R1, {}, {0}, {num(-3)}), "u1(-3) q[0];"},
        LineCase{"rx_bool", gate_of(GateKind::Rx, {}, {0}, {boolean(true)}), "rx(1) q[0];"},
        LineCase{"ry_small", gate_of(GateKind::Ry, {}, {0}, {real(1e-7)}), "ry(0.0000001) q[0];"},
        LineCase{"cswap", gate_of(GateKind::Swap, {2}, {0, 1}), "cswap q[2], q[0], q[1];"},
        LineCase{"h_unitary",
                 gate_of(GateKind::unitary({{1 / std::numbers::sqrt2, 0},
                                            {1 / std::numbers::sqrt2, 0},
                                            {1 / std::numbers::sqrt2, 0},
                                            {-1 / std::numbers::sqrt2, 0}}),
                         {}, {2}),
                 "u3(1.5707963267948966, 0, 3.141592653589793) q[2];"},
        LineCase{"rz_minus_half_pi", gate_of(GateKind::Rz, {}, {1}, {real(-kPi / 2)}),
                 "rz(-1.5707963267948966) q[1];"}),
    [](const auto &info) { return info.param.name; });

// ---- round trips ----

using fixture::final_state;

::testing::AssertionResult same_state(const std::vector<std::complex<double>> &got,
                                      const std::vector<std::complex<double>> &want) {
  fixture::Matrix a(1), b(1);
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size();
  a.m = got;
  b.m = want;
  return fixture::equal_up_to_phase(a, b, 1e-9);
}

// Every kind and control count the writer takes, as (kind, controls).
struct Writable {
  GateKind::Tag tag;
  std::size_t controls;
};
const std::vector<Writable> kWritable = {
    {GateKind::I, 0},    {GateKind::X, 0},    {GateKind::X, 1},    {GateKind::X, 2},
    {GateKind::Y, 0},    {GateKind::Y, 1},    {GateKind::Z, 0},    {GateKind::Z, 1},
    {GateKind::H, 0},    {GateKind::H, 1},    {GateKind::S, 0},    {GateKind::Sdg, 0},
    {GateKind::T, 0},    {GateKind::Tdg, 0},  {GateKind::Sx, 0},   {GateKind::Sx, 1},
    {GateKind::Sxdg, 0}, {GateKind::Rx, 0},   {GateKind::Rx, 1},   {GateKind::Ry, 0},
    {GateKind::Ry, 1},   {GateKind::Rz, 0},   {GateKind::Rz, 1},   {GateKind::R1, 0},
    {GateKind::R1, 1},   {GateKind::Swap, 0}, {GateKind::Swap, 1}, {GateKind::Unitary, 0},
};

// A seeded random program of 2 to 6 qubits in which every writable gate appears at least once.
ir::Program random_program(std::uint64_t seed) {
  fixture::Gaussian g{seed};
  auto pick = [&](std::size_t n) {
    return std::min<std::size_t>(n - 1, static_cast<std::size_t>(g.uniform() * n));
  };
  const auto n = static_cast<std::uint32_t>(3 + pick(4)); // 3 to 6: room for cswap and ccx
  std::vector<ir::Op> ops;
  for (std::size_t i = 0; i < 2 * kWritable.size(); ++i) {
    const Writable w = kWritable[i < kWritable.size() ? i : pick(kWritable.size())];
    // Distinct qubits in random order.
    std::vector<ir::QubitId> qs(n);
    for (std::uint32_t q = 0; q < n; ++q)
      qs[q] = q;
    for (std::size_t k = n - 1; k > 0; --k)
      std::swap(qs[k], qs[pick(k + 1)]);
    const std::size_t targets = w.tag == GateKind::Swap ? 2 : 1;
    std::vector<ir::QubitId> controls(qs.begin(), qs.begin() + w.controls);
    std::vector<ir::QubitId> tgts(qs.begin() + w.controls, qs.begin() + w.controls + targets);
    std::vector<ir::Operand> params;
    if (w.tag >= GateKind::Rx && w.tag <= GateKind::R1)
      params.push_back(real(4 * kPi * (g.uniform() - 0.5)));
    GateKind kind(w.tag);
    if (w.tag == GateKind::Unitary) {
      const auto u = fixture::haar_unitary(2, g);
      kind = GateKind::unitary({u[0], u[1], u[2], u[3]});
    }
    ops.push_back(gate(kind, controls, tgts, params));
  }
  return program(Profile::Base, {.qubits = n}, {block(std::move(ops), ret())});
}

// Lowers OpenQASM text and expects no diagnostics.
ir::Program read_back(const std::string &text) {
  auto [p, diags] = qasm::lower(text);
  EXPECT_TRUE(diags.empty()) << text << "\n" << (diags.empty() ? "" : diags[0].message);
  return p;
}

// Drops measurements and resets: the gate content of a program, for a state comparison.
ir::Program gates_only(ir::Program p) {
  for (ir::Block &b : p.blocks)
    std::erase_if(
        b.ops, [](const ir::Op &op) { return op.as<ir::Op::Measure>() || op.as<ir::Op::Reset>(); });
  return p;
}

// Loads every NAME.qasm with qiskit's OpenQASM 2 reader (the legacy custom instructions give
// sx, sxdg and csx, which the first qelib1.inc lacks); where NAME.state holds amplitudes, the
// circuit's Statevector must equal them up to global phase.
const char *kQiskitCheck = R"PY(
import sys, pathlib
try:
    import numpy as np
    import qiskit.qasm2
    from qiskit.quantum_info import Statevector
except ImportError as e:
    print("SKIP", e)
    sys.exit(0)
folder = pathlib.Path(sys.argv[1])
bad = 0
for path in sorted(folder.glob("*.qasm")):
    try:
        circ = qiskit.qasm2.loads(path.read_text(),
                                  custom_instructions=qiskit.qasm2.LEGACY_CUSTOM_INSTRUCTIONS)
    except Exception as e:
        print(path.name, "does not load:", e)
        bad += 1
        continue
    state = path.with_suffix(".state")
    if not state.exists():
        continue
    want = np.array([complex(float(a), float(b)) for a, b in
                     (line.split() for line in state.read_text().splitlines())])
    got = Statevector(circ).data
    k = int(np.argmax(np.abs(want)))
    phase = got[k] / want[k]
    err = max(abs(abs(phase) - 1), float(np.max(np.abs(got - phase * want))))
    if err > 1e-9:
        print(path.name, "differs by", err)
        bad += 1
print("CHECKED")
sys.exit(1 if bad else 0)
)PY";

void check_with_qiskit(const std::vector<std::pair<std::string, std::string>> &files) {
  auto run = fixture::run_python(kQiskitCheck, files);
  if (const auto skip = fixture::oracle_skip(run, "qiskit"))
    GTEST_SKIP() << *skip;
  fixture::expect_checked(*run);
}

TEST(Qasm2RoundTrip, RandomProgramsKeepTheirState) {
  std::vector<std::pair<std::string, std::string>> files;
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    const ir::Program p = random_program(seed);
    const std::string text = emitted(p);
    const ir::Program back = read_back(text);
    const auto want = final_state(p);
    EXPECT_TRUE(same_state(final_state(back), want)) << text;
    const std::string name = "random" + std::to_string(seed);
    files.emplace_back(name + ".qasm", text);
    files.emplace_back(name + ".state", fixture::state_text(want));
  }
  check_with_qiskit(files);
}

TEST(Qasm2RoundTrip, GoldensLoad) {
  std::vector<std::pair<std::string, std::string>> files;
  const ir::Program bell = program(Profile::Base, {.qubits = 2, .results = 2},
                                   {block({gate(GateKind::H, {}, {0}), gate(GateKind::X, {0}, {1}),
                                           measure(0, 0), measure(1, 1)},
                                          ret())});
  const std::string bell_text = emitted(bell);
  EXPECT_TRUE(
      same_state(final_state(gates_only(read_back(bell_text))), final_state(gates_only(bell))));
  files.emplace_back("bell.qasm", bell_text);
  const std::string cond_text = emitted(branch_program(cond_br(val(0), 2, 1)));
  (void)read_back(cond_text);
  files.emplace_back("conditional.qasm", cond_text);
  const std::string reset_text =
      emitted(program(Profile::Adaptive, {.qubits = 1, .results = 3},
                      {block({reset(0)}, br(1)), block({measure(0, 2)}, ret())}));
  (void)read_back(reset_text);
  files.emplace_back("reset.qasm", reset_text);
  // Extreme angles are written in full positional form; both readers must take them.
  const ir::Program extreme =
      program(Profile::Base, {.qubits = 2},
              {block({gate(GateKind::H, {}, {0}), gate(GateKind::Rz, {}, {0}, {real(1e300)}),
                      gate(GateKind::R1, {0}, {1}, {real(-0.0)}),
                      gate(GateKind::Rx, {}, {1}, {real(-1e-300)}),
                      gate(GateKind::Ry, {1}, {0}, {real(123456789.125)})},
                     ret())});
  const std::string extreme_text = emitted(extreme);
  const auto extreme_state = final_state(extreme);
  EXPECT_TRUE(same_state(final_state(read_back(extreme_text)), extreme_state)) << extreme_text;
  files.emplace_back("extreme.qasm", extreme_text);
  files.emplace_back("extreme.state", fixture::state_text(extreme_state));
  check_with_qiskit(files);
}

using vorn::fixture::read_file;

// Every corpus program that our reader takes and the writer can write reads back, through our
// reader and qiskit's, into the same gates: compared by the state of the gates alone.
TEST(Qasm2RoundTrip, Corpus) {
  const fs::path dir = fs::path(VORN_CORPUS) / "qasm2-qasmbench-small";
  if (!fs::is_directory(dir))
    GTEST_SKIP() << "no corpus at " << dir;
  std::vector<fs::path> paths;
  for (const auto &e : fs::directory_iterator(dir))
    if (e.path().extension() == ".qasm")
      paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  std::vector<std::pair<std::string, std::string>> files;
  std::size_t written = 0;
  for (const fs::path &path : paths) {
    auto [p, diags] = qasm::lower(read_file(path));
    if (!diags.empty())
      continue; // refused by the reader: covered by the corpus test of the front end
    auto text = emit(p);
    if (!text)
      continue;
    ++written;
    const ir::Program back = read_back(*text);
    const std::string name = path.stem().string();
    files.emplace_back(name + ".qasm", *text);
    const ir::Program plain = gates_only(p);
    auto plain_text = emit(plain);
    ASSERT_TRUE(plain_text.has_value()) << name << ": " << plain_text.error();
    if (p.num_qubits <= 10 && p.blocks.size() == 1) {
      const auto want = final_state(plain);
      EXPECT_TRUE(same_state(final_state(gates_only(back)), want)) << name;
      EXPECT_TRUE(same_state(final_state(read_back(*plain_text)), want)) << name;
      files.emplace_back(name + "_gates.qasm", *plain_text);
      files.emplace_back(name + "_gates.state", fixture::state_text(want));
    }
  }
  EXPECT_GT(written, 20u);
  check_with_qiskit(files);
}

} // namespace
} // namespace vorn::qasm2
