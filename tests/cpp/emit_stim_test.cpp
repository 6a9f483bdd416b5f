// The Stim writer: exact texts, refusals, calibration noise against the noise formulas, and stim
// itself as the independent reader: every text parses, Clifford programs give the state of our
// state vector, and sampled statistics match the program's meaning.
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/calibration.hpp"
#include "emit/stim.hpp"
#include "program_builder.hpp"
#include "python_check.hpp"
#include "simulator/exec.hpp"
#include "simulator/matrix.hpp"
#include "simulator/state.hpp"
#include "support/text.hpp"
#include "unitary_check.hpp"

namespace vorn::stim {
namespace {

using namespace vorn::build;
// The builder's number, not the numeric helpers' namespace.
using ir::GateKind;
using ir::Profile;
using vorn::build::num;

const double kPi = std::numbers::pi;
const double kHalfRoot = std::numbers::sqrt2 / 2;

ir::Program one_block(std::vector<ir::Op> ops, std::uint32_t qubits = 4) {
  return program(Profile::Adaptive, {.qubits = qubits, .results = 2, .slots = 1, .values = 2},
                 {block(std::move(ops), ret())});
}

std::string emitted(const ir::Program &p, const calibration::Calibration *noise = nullptr) {
  auto text = emit(p, noise);
  EXPECT_TRUE(text.has_value()) << text.error();
  return text.value_or("");
}

calibration::Calibration calibration_of(const std::string &text) {
  auto c = calibration::Calibration::parse(text);
  EXPECT_TRUE(c.has_value()) << c.error();
  return c.value_or(calibration::Calibration{});
}

// Measures q0 -> r0 and q1 -> r1, then an x on q3 that runs when r0 reads `value`.
ir::Program correction(bool value, ir::Op fix = gate(GateKind::X, {}, {3}),
                       std::vector<ir::Op> tail = {}) {
  std::vector<ir::Op> entry = {measure(0, 0), measure(1, 1), assign(0, ir::Scalar::i1(), read(0))};
  for (auto &op : tail)
    entry.push_back(std::move(op));
  return program(
      Profile::Adaptive, {.qubits = 4, .results = 2, .values = 1},
      {block("entry", std::move(entry), value ? cond_br(val(0), 1, 2) : cond_br(val(0), 2, 1)),
       block("fix", {std::move(fix)}, br(2)), block("join", {}, ret())});
}

TEST(StimEmit, Bell) {
  EXPECT_EQ(emitted(one_block({gate(GateKind::H, {}, {0}), gate(GateKind::X, {0}, {1}),
                               measure(0, 0), measure(1, 1), record_result(0), message("m")})),
            "H 0\nCX 0 1\nM 0\nM 1\n");
}

struct NameCase {
  std::string name;
  ir::Op op;
  std::string line;
};

class StimName : public ::testing::TestWithParam<NameCase> {};

TEST_P(StimName, Line) { EXPECT_EQ(emitted(one_block({GetParam().op})), GetParam().line); }

INSTANTIATE_TEST_SUITE_P(
    Gates, StimName,
    ::testing::Values(
        NameCase{"rz_pi", gate(GateKind::Rz, {}, {2}, {real(kPi)}), "Z 2\n"},
        NameCase{"rz_minus_half_pi", gate(GateKind::Rz, {}, {2}, {real(-kPi / 2)}), "S_DAG 2\n"},
        NameCase{"rx_half_pi", gate(GateKind::Rx, {}, {2}, {real(kPi / 2)}), "SQRT_X 2\n"},
        NameCase{"rx_minus_half_pi", gate(GateKind::Rx, {}, {2}, {real(-kPi / 2)}),
                 "SQRT_X_DAG 2\n"},
        NameCase{"ry_three_halves_pi", gate(GateKind::Ry, {}, {0}, {real(3 * kPi / 2)}),
                 "SQRT_Y_DAG 0\n"},
        NameCase{"ry_pi", gate(GateKind::Ry, {}, {0}, {real(kPi)}), "Y 0\n"},
        NameCase{"r1_two_pi", gate(GateKind::R1, {}, {1}, {real(2 * kPi)}), "I 1\n"},
        NameCase{"r1_int_zero", gate(GateKind::R1, {}, {1}, {num(0)}), "I 1\n"},
        NameCase{"i", gate(GateKind::I, {}, {3}), "I 3\n"},
        NameCase{"cz", gate(GateKind::Z, {2}, {0}), "CZ 2 0\n"},
        NameCase{"cy", gate(GateKind::Y, {0}, {1}), "CY 0 1\n"},
        NameCase{"sxdg", gate(GateKind::Sxdg, {}, {1}), "SQRT_X_DAG 1\n"},
        NameCase{"swap", gate(GateKind::Swap, {}, {3, 1}), "SWAP 3 1\n"},
        // Gates that only their matrices make Clifford: their steps, shortest first.
        NameCase{"unitary_h",
                 gate(GateKind::unitary({kHalfRoot, kHalfRoot, kHalfRoot, -kHalfRoot}), {}, {2}),
                 "H 2\n"},
        NameCase{"unitary_identity", gate(GateKind::unitary({{0, 1}, 0, 0, {0, 1}}), {}, {2}),
                 "I 2\n"},
        NameCase{"crz_minus_pi", gate(GateKind::Rz, {0}, {1}, {real(-kPi)}), "CZ 0 1\nS 0\n"},
        NameCase{"reset", reset(2), "R 2\n"},
        NameCase{"read_is_silent", assign(0, ir::Scalar::i1(), read(1)), ""}),
    [](const auto &info) { return info.param.name; });

TEST(StimEmit, CorrectionsByLookback) {
  EXPECT_EQ(emitted(correction(true)), "M 0\nM 1\nCX rec[-2] 3\n");
  EXPECT_EQ(emitted(correction(false)), "M 0\nM 1\nX 3\nCX rec[-2] 3\n");
  EXPECT_EQ(emitted(correction(true, gate(GateKind::Z, {}, {2}))), "M 0\nM 1\nCZ rec[-2] 2\n");
}

TEST(StimEmit, CorrectionOnAResultNeverMeasured) {
  auto p = [](bool value) {
    return program(Profile::Adaptive, {.qubits = 2, .results = 2, .values = 1},
                   {block({measure(0, 0), assign(0, ir::Scalar::i1(), read(1))},
                          value ? cond_br(val(0), 1, 2) : cond_br(val(0), 2, 1)),
                    block({gate(GateKind::Y, {}, {1})}, br(2)), block({}, ret())});
  };
  EXPECT_EQ(emitted(p(true)), "M 0\n");
  EXPECT_EQ(emitted(p(false)), "M 0\nY 1\n");
}

struct RefusalCase {
  std::string name;
  ir::Program program;
  bool noisy;
  std::string message;
};

class StimRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(StimRefusal, Message) {
  const calibration::Calibration noise = calibration_of("cx 0 1 0.01\n");
  auto text = emit(GetParam().program, GetParam().noisy ? &noise : nullptr);
  ASSERT_FALSE(text.has_value()) << *text;
  EXPECT_EQ(text.error(), GetParam().message);
}

const std::string kNoBranches =
    "Stim has no branches, only X, Y or Z gates that depend on one measurement";
const std::string kOnlyPaulis = "Stim can only apply X, Y or Z depending on a measurement";

INSTANTIATE_TEST_SUITE_P(
    Cases, StimRefusal,
    ::testing::Values(
        RefusalCase{"rz_tenth", one_block({gate(GateKind::Rz, {}, {0}, {real(0.1)})}), false,
                    "Stim only takes Clifford gates, and this `rz` is not one"},
        // The quotient by a quarter turn has no fractional digits left; the angle is no
        // multiple of a quarter turn.
        RefusalCase{"rz_huge", one_block({gate(GateKind::Rz, {}, {0}, {real(1e300)})}), false,
                    "Stim only takes Clifford gates, and this `rz` is not one"},
        RefusalCase{"rx_minus_huge", one_block({gate(GateKind::Rx, {}, {0}, {real(-1e300)})}),
                    false, "Stim only takes Clifford gates, and this `rx` is not one"},
        RefusalCase{"ry_infinite",
                    one_block({gate(GateKind::Ry, {}, {0},
                                    {real(std::numeric_limits<double>::infinity())})}),
                    false, "Stim only takes Clifford gates, and this `ry` is not one"},
        RefusalCase{"t", one_block({gate(GateKind::T, {}, {0})}), false,
                    "Stim only takes Clifford gates, and this `t` is not one"},
        RefusalCase{"ch", one_block({gate(GateKind::H, {0}, {1})}), false,
                    "Stim only takes Clifford gates, and `h` with 1 control(s) is not one"},
        RefusalCase{"ccx", one_block({gate(GateKind::X, {0, 1}, {2})}), false,
                    "Stim only takes Clifford gates, and `x` with 2 control(s) is not one"},
        RefusalCase{"assignment", one_block({assign(0, add(num(1), num(2)))}), false,
                    "Stim has no classical variables"},
        RefusalCase{"store", one_block({store(0, num(1))}), false,
                    "Stim has no classical variables"},
        RefusalCase{"noisy_correction", correction(true), true,
                    "Stim cannot make noise depend on a measurement, so it cannot write noisy "
                    "corrections"},
        RefusalCase{"conditional_h", correction(true, gate(GateKind::H, {}, {3})), false,
                    kOnlyPaulis},
        RefusalCase{"conditional_cx", correction(false, gate(GateKind::X, {0}, {3})), false,
                    kOnlyPaulis},
        // The no-branch refusal comes before any step, even a refused one.
        RefusalCase{
            "loop",
            program(Profile::Adaptive, {.qubits = 1}, {block({gate(GateKind::T, {}, {0})}, br(0))}),
            false, kNoBranches},
        // r0 is measured again after the read: a lookback would test the newer measurement.
        RefusalCase{"result_measured_again",
                    correction(true, gate(GateKind::X, {}, {3}), {measure(2, 0)}), false,
                    kNoBranches},
        RefusalCase{"first_step_wins", one_block({store(0, num(1)), gate(GateKind::T, {}, {0})}),
                    false, "Stim has no classical variables"}),
    [](const auto &info) { return info.param.name; });

TEST(StimNoise, GateAndReadoutErrors) {
  const calibration::Calibration noise = calibration_of("cx 0 1 0.01\nreadout 0 0.02\n");
  EXPECT_EQ(emitted(one_block({gate(GateKind::H, {}, {0}), gate(GateKind::X, {0}, {1}),
                               measure(0, 0), reset(0), measure(1, 1)}),
                    &noise),
            "H 0\nCX 0 1\nDEPOLARIZE2(0.01) 0 1\nM(0.02) 0\nR 0\nX_ERROR(0.02) 0\nM 1\n");
}

TEST(StimNoise, IdleChannelsFollowTheRelaxationFormula) {
  // q0's h takes 100 ns and q1's 20 ns, so q1 waits 80 ns for the cx; q0 waits nothing, which
  // writes no channel. T1 and T2 are given in microseconds.
  const calibration::Calibration noise =
      calibration_of("cx 0 1 0.01\nsingle 1 0.001\nt1 1 40\nt2 1 30\ntime single 0 100\n"
                     "time single 1 20\ntime cx 0 1 300\n");
  const double px = (1 - std::exp(-80.0 / 40000.0)) / 4;
  const double pz = std::max(0.0, (1 - std::exp(-80.0 / 30000.0)) / 2 - px);
  const std::string channel = "PAULI_CHANNEL_1(" + text::format_double(px) + ", " +
                              text::format_double(px) + ", " + text::format_double(pz) + ") 1\n";
  EXPECT_EQ(emitted(one_block({gate(GateKind::H, {}, {0}), gate(GateKind::H, {}, {1}),
                               gate(GateKind::X, {0}, {1})}),
                    &noise),
            "H 0\nH 1\nDEPOLARIZE1(0.001) 1\n" + channel + "CX 0 1\nDEPOLARIZE2(0.01) 0 1\n");
}

// ---- stim as the reader ----

// A seeded random Clifford program of `n` qubits: every Clifford form the writer takes, the
// rotations at quarter turns from -7 to 7. With `matrices`, also the gates that only their
// matrices make Clifford: unitaries of products of Clifford gates times a phase, and rotations
// by multiples of pi under one control.
ir::Program random_clifford(std::uint64_t seed, std::uint32_t n, bool matrices = false) {
  std::uint64_t s = seed;
  auto next = [&](std::uint64_t m) {
    s += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return (z ^ (z >> 31)) % m;
  };
  const GateKind::Tag one[] = {GateKind::I,    GateKind::X,  GateKind::Y,   GateKind::Z,
                               GateKind::H,    GateKind::S,  GateKind::Sdg, GateKind::Sx,
                               GateKind::Sxdg, GateKind::Rx, GateKind::Ry,  GateKind::Rz,
                               GateKind::R1};
  const GateKind::Tag two[] = {GateKind::X, GateKind::Y, GateKind::Z, GateKind::Swap};
  std::vector<ir::Op> ops;
  for (int i = 0; i < 60; ++i) {
    const auto a = static_cast<ir::QubitId>(next(n));
    const auto b = static_cast<ir::QubitId>((a + 1 + next(n - 1)) % n);
    if (matrices && next(2) == 0) {
      const GateKind::Tag rotation[] = {GateKind::Rx, GateKind::Ry, GateKind::Rz, GateKind::R1};
      if (next(2) == 0) {
        ops.push_back(
            gate(rotation[next(4)], {b}, {a}, {real((static_cast<double>(next(7)) - 3) * kPi)}));
        continue;
      }
      simulator::matrix::Matrix2 m{1, 0, 0, 1};
      for (std::uint64_t k = 0, parts = 1 + next(5); k < parts; ++k)
        m = simulator::matrix::matrix_for(one[4 + next(5)], {}, {}).multiply(m); // h ... sxdg
      const std::complex<double> phase = std::polar(1.0, static_cast<double>(next(628)) / 100);
      m = {phase * m.a, phase * m.b, phase * m.c, phase * m.d};
      ops.push_back(gate(GateKind::unitary(m), {}, {a}));
      continue;
    }
    if (next(3) == 0) {
      const GateKind::Tag tag = two[next(4)];
      ops.push_back(tag == GateKind::Swap ? gate(tag, {}, {a, b}) : gate(tag, {a}, {b}));
    } else {
      const GateKind::Tag tag = one[next(13)];
      std::vector<ir::Operand> params;
      if (tag >= GateKind::Rx && tag <= GateKind::R1)
        params.push_back(real((static_cast<double>(next(15)) - 7) * kPi / 2));
      ops.push_back(gate(tag, {}, {a}, params));
    }
  }
  return program(Profile::Base, {.qubits = n}, {block(std::move(ops), ret())});
}

// Parses every NAME.stim; where NAME.state holds amplitudes, stim's state of the circuit (over
// as many qubits) must equal them up to global phase; the named circuits are sampled at a fixed
// seed and their statistics checked.
const char *kStimCheck = R"PY(
import sys, pathlib
try:
    import numpy as np
    import stim
except ImportError as e:
    print("SKIP", e)
    sys.exit(0)
folder = pathlib.Path(sys.argv[1])
bad = []
SHOTS = 100000
def sample(c):
    return c.compile_sampler(seed=20261212).sample(SHOTS)
for path in sorted(folder.glob("*.stim")):
    try:
        c = stim.Circuit(path.read_text())
    except Exception as e:
        bad.append(f"{path.name} does not parse: {e}")
        continue
    state = path.with_suffix(".state")
    if state.exists():
        want = np.array([complex(float(a), float(b)) for a, b in
                         (line.split() for line in state.read_text().splitlines())])
        n = len(want).bit_length() - 1
        c.append("I", [n - 1])
        got = stim.Tableau.from_circuit(c).to_state_vector(endian="little")
        k = int(np.argmax(np.abs(want)))
        phase = got[k] / want[k]
        err = max(abs(abs(phase) - 1), float(np.max(np.abs(got - phase * want))))
        if err > 1e-6:
            bad.append(f"{path.name}: state differs by {err}")
    if path.stem == "bell":
        s = sample(c)
        if (s[:, 0] != s[:, 1]).any():
            bad.append("bell: a shot with 01 or 10")
        zeros = int((~s[:, 0]).sum())
        if abs(zeros - SHOTS / 2) > 5 * (SHOTS * 0.25) ** 0.5:
            bad.append(f"bell: {zeros} shots of 00")
    if path.stem == "feedback":
        s = sample(c)
        if (s[:, 0] == s[:, 1]).any():
            bad.append("feedback: a shot with r1 == r0")
    if path.stem == "readout":
        s = sample(c)
        zeros = int((~s[:, 0]).sum())
        if abs(zeros - SHOTS * 0.02) > 5 * (SHOTS * 0.02 * 0.98) ** 0.5:
            bad.append(f"readout: {zeros} zeros")
print("\n".join(bad))
print("CHECKED")
sys.exit(1 if bad else 0)
)PY";

TEST(StimReader, ParsesAndAgrees) {
  std::vector<std::pair<std::string, std::string>> files;
  for (std::uint64_t seed = 1; seed <= 10; ++seed) {
    const std::uint32_t n = 2 + static_cast<std::uint32_t>(seed % 4);
    const ir::Program p = random_clifford(seed, n);
    files.emplace_back("clifford" + std::to_string(seed) + ".stim", emitted(p));
    files.emplace_back("clifford" + std::to_string(seed) + ".state",
                       fixture::state_text(fixture::final_state(p)));
    const ir::Program q = random_clifford(seed, n, true);
    files.emplace_back("matrix" + std::to_string(seed) + ".stim", emitted(q));
    files.emplace_back("matrix" + std::to_string(seed) + ".state",
                       fixture::state_text(fixture::final_state(q)));
  }
  files.emplace_back("bell.stim",
                     emitted(one_block({gate(GateKind::H, {}, {0}), gate(GateKind::X, {0}, {1}),
                                        measure(0, 0), measure(1, 1)})));
  // h q0, measure -> r0, x q1 when r0 reads 0, measure -> r1: r1 is never r0.
  files.emplace_back(
      "feedback.stim",
      emitted(program(
          Profile::Adaptive, {.qubits = 2, .results = 2, .values = 1},
          {block({gate(GateKind::H, {}, {0}), measure(0, 0), assign(0, ir::Scalar::i1(), read(0))},
                 cond_br(val(0), 2, 1)),
           block({gate(GateKind::X, {}, {1})}, br(2)), block({measure(1, 1)}, ret())})));
  const calibration::Calibration noise = calibration_of("cx 0 1 0.01\nreadout 0 0.02\n");
  files.emplace_back("readout.stim",
                     emitted(one_block({gate(GateKind::X, {}, {0}), measure(0, 0)}), &noise));
  files.emplace_back("noisy.stim",
                     emitted(one_block({gate(GateKind::H, {}, {0}), gate(GateKind::X, {0}, {1}),
                                        measure(0, 0), reset(0)}),
                             &noise));
  const calibration::Calibration idle =
      calibration_of("cx 0 1 0.01\nt1 1 40\nt2 1 30\ntime single 0 100\ntime single 1 20\n");
  files.emplace_back("idle.stim",
                     emitted(one_block({gate(GateKind::H, {}, {0}), gate(GateKind::H, {}, {1}),
                                        gate(GateKind::X, {0}, {1})}),
                             &idle));
  auto run = fixture::run_python(kStimCheck, files);
  if (const auto skip = fixture::oracle_skip(run, "stim"))
    GTEST_SKIP() << *skip;
  fixture::expect_checked(*run);
}

} // namespace
} // namespace vorn::stim
