// The stabilizer tableau against the state vector: measurement probabilities and post-measurement
// states on random Clifford circuits, the engine fixture per shot and sampled, stim on circuits
// too wide for a state vector, and the Clifford test with its edge cases.
#include <bit>
#include <cctype>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "ir/ir.hpp"
#include "program_builder.hpp"
#include "python_check.hpp"
#include "random_clifford.hpp"
#include "simulator/exec.hpp"
#include "simulator/rng.hpp"
#include "simulator/state.hpp"
#include "simulator/tableau.hpp"
#include "support/panic.hpp"
#include "unitary_check.hpp"

namespace vorn::fixture {
namespace {

using build::gate_of;
using build::real;
using ir::Gate;
using ir::GateKind;
using ir::QubitId;
using simulator::SplitMix64;
using simulator::state::State;
using simulator::tableau::Canonical;
using simulator::tableau::clifford;
using simulator::tableau::quarter_turns;
using simulator::tableau::Tableau;
constexpr double kPi = std::numbers::pi;

void apply(Tableau &t, const Gate &g) {
  const auto params = clifford(g);
  ASSERT_TRUE(params) << g.kind.name() << " is not Clifford";
  t.gate(g, *params);
}

// ---- the Clifford test ----

// The Hadamard matrix times a phase.
simulator::matrix::Matrix2 hadamard_times(std::complex<double> phase) {
  const std::complex<double> h = phase / std::sqrt(2.0);
  return {h, h, h, -h};
}

struct CliffordCase {
  std::string name;
  Gate gate;
  std::optional<std::vector<double>> want;
};
void PrintTo(const CliffordCase &c, std::ostream *os) { *os << c.name; }

class CliffordOf : public ::testing::TestWithParam<CliffordCase> {};

TEST_P(CliffordOf, GivesTheConstantParameters) {
  EXPECT_EQ(clifford(GetParam().gate), GetParam().want);
}

using Params = std::optional<std::vector<double>>;
INSTANTIATE_TEST_SUITE_P(
    Gates, CliffordOf,
    ::testing::Values(
        CliffordCase{"rz_pi", gate_of(GateKind::Rz, {}, {0}, {real(kPi)}), Params{{kPi}}},
        CliffordCase{"rz_minus_half_pi", gate_of(GateKind::Rz, {}, {0}, {real(-kPi / 2)}),
                     Params{{-kPi / 2}}},
        CliffordCase{"rz_quarter_pi", gate_of(GateKind::Rz, {}, {0}, {real(kPi / 4)}), Params{}},
        CliffordCase{"rz_1e300", gate_of(GateKind::Rz, {}, {0}, {real(1e300)}), Params{{1e300}}},
        CliffordCase{
            "rz_nan",
            gate_of(GateKind::Rz, {}, {0}, {real(std::numeric_limits<double>::quiet_NaN())}),
            Params{}},
        CliffordCase{
            "rz_inf",
            gate_of(GateKind::Rz, {}, {0}, {real(std::numeric_limits<double>::infinity())}),
            Params{}},
        CliffordCase{"rz_within_tolerance", gate_of(GateKind::Rz, {}, {0}, {real(kPi / 2 + 5e-10)}),
                     Params{{kPi / 2 + 5e-10}}},
        CliffordCase{"rz_beyond_tolerance", gate_of(GateKind::Rz, {}, {0}, {real(kPi / 2 + 3e-9)}),
                     Params{}},
        CliffordCase{"rz_no_angle", gate_of(GateKind::Rz, {}, {0}), Params{}},
        CliffordCase{"r1_int_zero", gate_of(GateKind::R1, {}, {0}, {build::num(0)}), Params{{0.0}}},
        CliffordCase{"ry_bool_true", gate_of(GateKind::Ry, {}, {0}, {build::boolean(true)}),
                     Params{}},
        CliffordCase{"rx_runtime_angle", gate_of(GateKind::Rx, {}, {0}, {build::val(0)}), Params{}},
        // A controlled rotation by pi is a controlled Pauli times a phase on the control.
        CliffordCase{"crz_pi", gate_of(GateKind::Rz, {1}, {0}, {real(kPi)}), Params{{kPi}}},
        CliffordCase{"crx_minus_pi", gate_of(GateKind::Rx, {1}, {0}, {real(-kPi)}), Params{{-kPi}}},
        CliffordCase{"cr1_pi", gate_of(GateKind::R1, {1}, {0}, {real(kPi)}), Params{{kPi}}},
        CliffordCase{"crz_pi_within_tolerance",
                     gate_of(GateKind::Rz, {1}, {0}, {real(kPi + 5e-10)}), Params{{kPi + 5e-10}}},
        CliffordCase{"crz_pi_beyond_tolerance", gate_of(GateKind::Rz, {1}, {0}, {real(kPi + 6e-9)}),
                     Params{}},
        CliffordCase{"crz_half_pi", gate_of(GateKind::Rz, {1}, {0}, {real(kPi / 2)}), Params{}},
        CliffordCase{"crz_runtime_angle", gate_of(GateKind::Rz, {1}, {0}, {build::val(0)}),
                     Params{}},
        CliffordCase{"crz_on_its_control", gate_of(GateKind::Rz, {0}, {0}, {real(kPi)}), Params{}},
        CliffordCase{"cs", gate_of(GateKind::S, {1}, {0}), Params{}},
        // rz(4 pi) is the identity, which stays Clifford under any number of controls.
        CliffordCase{"ccrz_four_pi", gate_of(GateKind::Rz, {1, 2}, {0}, {real(4 * kPi)}),
                     Params{{4 * kPi}}},
        CliffordCase{"ccrz_two_pi", gate_of(GateKind::Rz, {1, 2}, {0}, {real(2 * kPi)}), Params{}},
        CliffordCase{"unitary_h", gate_of(GateKind::unitary(hadamard_times(1.0)), {}, {0}),
                     Params{std::vector<double>{}}},
        CliffordCase{"unitary_h_with_phase",
                     gate_of(GateKind::unitary(hadamard_times(std::polar(1.0, 0.3))), {}, {0}),
                     Params{std::vector<double>{}}},
        CliffordCase{"unitary_t",
                     gate_of(GateKind::unitary({1, 0, 0, std::polar(1.0, kPi / 4)}), {}, {0}),
                     Params{}},
        CliffordCase{"unitary_not_unitary", gate_of(GateKind::unitary({2, 0, 0, 2}), {}, {0}),
                     Params{}},
        CliffordCase{"controlled_unitary_minus_i_y",
                     gate_of(GateKind::unitary({0, -1, 1, 0}), {1}, {0}),
                     Params{std::vector<double>{}}},
        CliffordCase{"controlled_unitary_h",
                     gate_of(GateKind::unitary(hadamard_times(1.0)), {1}, {0}), Params{}},
        CliffordCase{"cx", gate_of(GateKind::X, {1}, {0}), Params{std::vector<double>{}}},
        CliffordCase{"cy", gate_of(GateKind::Y, {1}, {0}), Params{std::vector<double>{}}},
        CliffordCase{"cz", gate_of(GateKind::Z, {1}, {0}), Params{std::vector<double>{}}},
        CliffordCase{"ccx", gate_of(GateKind::X, {1, 2}, {0}), Params{}},
        CliffordCase{"ch", gate_of(GateKind::H, {1}, {0}), Params{}},
        CliffordCase{"cswap", gate_of(GateKind::Swap, {2}, {0, 1}), Params{}},
        CliffordCase{"swap", gate_of(GateKind::Swap, {}, {0, 1}), Params{std::vector<double>{}}},
        CliffordCase{"sxdg", gate_of(GateKind::Sxdg, {}, {0}), Params{std::vector<double>{}}},
        CliffordCase{"t", gate_of(GateKind::T, {}, {0}), Params{}},
        CliffordCase{"tdg", gate_of(GateKind::Tdg, {}, {0}), Params{}},
        CliffordCase{"unitary", gate_of(GateKind::unitary(simulator::matrix::Matrix2{}), {}, {0}),
                     Params{}}),
    [](const ::testing::TestParamInfo<CliffordCase> &info) { return info.param.name; });

TEST(QuarterTurns, RoundsAndSaturates) {
  EXPECT_EQ(quarter_turns(kPi), 2u);
  EXPECT_EQ(quarter_turns(-kPi / 2), 3u);
  EXPECT_EQ(quarter_turns(-kPi / 2 - 1e-10), 3u);
  EXPECT_EQ(quarter_turns(5 * simulator::tableau::kHalfPi), 1u);
  // 1e300 quarter turns saturate to 2^63 - 1, which is 3 modulo 4; -1e300 to -2^63, 0 modulo 4.
  EXPECT_EQ(quarter_turns(1e300), 3u);
  EXPECT_EQ(quarter_turns(-1e300), 0u);
  EXPECT_EQ(quarter_turns(std::numeric_limits<double>::quiet_NaN()), 0u);
}

// The count used where the processor has no popcnt (the row products are otherwise the same
// code).
TEST(PortableCount, CountsEveryBit) {
  std::uint64_t rng = 3;
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t a = SplitMix64::next_u64(rng), b = SplitMix64::next_u64(rng);
    EXPECT_EQ(simulator::tableau::detail::portable_count(a & b), std::popcount(a & b));
  }
  EXPECT_EQ(simulator::tableau::detail::portable_count(0), 0u);
  EXPECT_EQ(simulator::tableau::detail::portable_count(~std::uint64_t{0}), 64u);
}

// ---- an independent view of a tableau through the state vector ----

State make_state(std::size_t n) {
  auto s = State::create(n);
  if (!s)
    throw std::runtime_error(s.error().message);
  return std::move(*s);
}

// <psi| P |psi> for the Pauli string of a tableau row, its sign included. Y is i·X·Z.
std::complex<double> expectation(const State &psi, const Tableau &t, std::size_t row) {
  std::uint64_t xmask = 0, zmask = 0;
  int ys = 0;
  for (std::size_t q = 0; q < t.num_qubits; ++q) {
    const auto [xb, zb] = t.get(row, q);
    xmask |= std::uint64_t{xb} << q;
    zmask |= std::uint64_t{zb} << q;
    ys += xb && zb;
  }
  std::complex<double> factor = t.phase[row] ? -1.0 : 1.0;
  for (int i = 0; i < ys % 4; ++i)
    factor *= std::complex<double>(0, 1);
  std::complex<double> sum = 0;
  for (std::uint64_t b = 0; b < psi.re.size(); ++b) {
    const std::complex<double> amp(psi.re[b], psi.im[b]);
    const std::uint64_t c = b ^ xmask;
    const std::complex<double> out(psi.re[c], psi.im[c]);
    const double z_sign = std::popcount(b & zmask) % 2 ? -1.0 : 1.0;
    sum += std::conj(out) * factor * z_sign * amp;
  }
  return sum;
}

// The state vector is the +1 eigenstate of every stabilizer row: the same state.
::testing::AssertionResult same_state(const State &psi, const Tableau &t) {
  const std::size_t n = t.num_qubits;
  for (std::size_t r = n; r < 2 * n; ++r) {
    const std::complex<double> e = expectation(psi, t, r);
    if (std::abs(e - 1.0) > 1e-10)
      return ::testing::AssertionFailure() << "stabilizer row " << r << " has expectation " << e;
  }
  return ::testing::AssertionSuccess();
}

void apply_both(Tableau &t, State &s, const Gate &g) {
  const auto params = clifford(g);
  ASSERT_TRUE(params) << g.kind.name();
  t.gate(g, *params);
  s.gate(g, *params);
}

class AgainstStateVector : public ::testing::TestWithParam<std::uint32_t> {};

// Gates, then measurements of random qubits with random allowed outcomes, then more gates and
// measurements: every probability within 1e-12 of the state vector's, and the states equal after
// every step.
TEST_P(AgainstStateVector, ProbabilitiesAndStatesAgree) {
  const std::uint32_t n = GetParam();
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    std::uint64_t rng = seed * 7919 + n;
    Tableau t = Tableau::create(n);
    State s = make_state(n);
    for (int round = 0; round < 3; ++round) {
      for (std::uint32_t g = 0; g < 12 * n; ++g)
        apply_both(t, s, random_gate(n, rng));
      ASSERT_TRUE(same_state(s, t)) << "seed " << seed << ", round " << round;
      // The canonical rows, signs included, stabilize the same state.
      const Canonical c = t.canonical();
      Tableau reduced = t;
      std::copy(c.x.begin(), c.x.end(), reduced.x.begin() + n * t.words);
      std::copy(c.z.begin(), c.z.end(), reduced.z.begin() + n * t.words);
      std::copy(c.phase.begin(), c.phase.end(), reduced.phase.begin() + n);
      ASSERT_TRUE(same_state(s, reduced)) << "canonical form, seed " << seed;
      for (std::uint32_t m = 0; m < n; ++m) {
        const auto q = static_cast<QubitId>(SplitMix64::next_u64(rng) % n);
        for (std::uint32_t p = 0; p < n; ++p)
          ASSERT_NEAR(t.chance(p), s.chance(p), 1e-12) << "qubit " << p << ", seed " << seed;
        const double p1 = t.chance(q);
        const bool outcome = p1 == 0.5 ? (SplitMix64::next_u64(rng) & 1) != 0 : p1 == 1.0;
        t.settle(q, outcome);
        s.collapse(q, outcome);
        ASSERT_TRUE(same_state(s, t)) << "after measuring " << q << ", seed " << seed;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, AgainstStateVector, ::testing::Values(1u, 2u, 3u, 5u, 8u, 12u));

class MatrixCliffords : public ::testing::TestWithParam<std::uint32_t> {};

// Gates that only their matrices make Clifford, mixed with the others: the state equals the
// state vector's after every gate, and every measurement chance agrees.
TEST_P(MatrixCliffords, ActAsTheirMatrices) {
  const std::uint32_t n = GetParam();
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    std::uint64_t rng = seed * 104729 + n;
    Tableau t = Tableau::create(n);
    State s = make_state(n);
    for (int round = 0; round < 3; ++round) {
      for (std::uint32_t g = 0; g < 10 * n; ++g) {
        const Gate gate = SplitMix64::next_u64(rng) % 2 ? matrix_gate(n, rng) : random_gate(n, rng);
        apply_both(t, s, gate);
        ASSERT_TRUE(same_state(s, t)) << gate.kind.name() << ", seed " << seed;
      }
      for (std::uint32_t m = 0; m < n; ++m) {
        for (std::uint32_t p = 0; p < n; ++p)
          ASSERT_NEAR(t.chance(p), s.chance(p), 1e-12) << "qubit " << p << ", seed " << seed;
        const auto q = static_cast<QubitId>(SplitMix64::next_u64(rng) % n);
        const double p1 = t.chance(q);
        const bool outcome = p1 == 0.5 ? (SplitMix64::next_u64(rng) & 1) != 0 : p1 == 1.0;
        t.settle(q, outcome);
        s.collapse(q, outcome);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, MatrixCliffords, ::testing::Values(1u, 2u, 3u, 6u));

constexpr const char *kStimActions = R"(import sys
try:
    import numpy as np
    import stim
except ImportError as e:
    print("SKIP", e)
    sys.exit(77)
bad = []
for number, line in enumerate(open(sys.argv[1] + "/cases.txt")):
    word = line.split()
    n, rows, values = int(word[0]), word[1:1 + 2 * int(word[0])], word[1 + 2 * int(word[0]):]
    d = 2 ** n
    u = np.array([complex(float(values[2 * k]), float(values[2 * k + 1]))
                  for k in range(d * d)]).reshape(d, d)
    want = stim.Tableau.from_unitary_matrix(u, endian="little")
    got = stim.Tableau.from_conjugated_generators(
        xs=[stim.PauliString(r) for r in rows[:n]], zs=[stim.PauliString(r) for r in rows[n:]])
    if got != want:
        bad.append(f"case {number}: the tableau gives\n{got}\nstim\n{want}")
print("\n".join(bad))
sys.exit(1 if bad else 0)
)";

// The rows of a fresh tableau after one gate are the images of X and Z of each qubit under the
// gate: stim's tableau of the gate's unitary (rebuilt on the state vector) must have the same.
TEST(MatrixCliffords, ConjugateLikeStimsTableauOfTheirUnitary) {
  if (!python_available())
    GTEST_SKIP() << "python3 cannot be run";
  std::ostringstream cases;
  cases.precision(17);
  std::uint64_t rng = 42;
  for (int k = 0; k < 200; ++k) {
    const std::uint32_t n = k % 3 == 0 ? 1 : k % 3 == 1 ? 2 : 3;
    const Gate g = matrix_gate(n, rng);
    Tableau t = Tableau::create(n);
    apply(t, g);
    cases << n;
    for (std::size_t r = 0; r < 2 * n; ++r) {
      cases << ' ' << (t.phase[r] ? '-' : '+');
      for (std::size_t q = 0; q < n; ++q) {
        const auto [xb, zb] = t.get(r, q);
        cases << (xb ? (zb ? 'Y' : 'X') : (zb ? 'Z' : '_'));
      }
    }
    const auto u = unitary_of(build::program(ir::Profile::Base, {.qubits = n},
                                             {build::block({ir::Op{g}}, build::ret())}));
    ASSERT_TRUE(u) << u.error();
    for (const auto &e : u->m)
      cases << ' ' << e.real() << ' ' << e.imag();
    cases << '\n';
  }
  const auto run = run_python(kStimActions, {{"cases.txt", cases.str()}});
  ASSERT_TRUE(run);
  if (run->status == 77)
    GTEST_SKIP() << run->output;
  EXPECT_EQ(run->status, 0) << run->output;
}

// The measurement outcome itself: a random outcome is the draw's lowest bit, a determined one
// equals the state vector's certain outcome and takes no draw.
TEST(TableauMeasure, DrawsOnlyForRandomOutcomes) {
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    std::uint64_t rng = seed;
    Tableau t = Tableau::create(6);
    State s = make_state(6);
    for (int g = 0; g < 60; ++g)
      apply_both(t, s, random_gate(6, rng));
    for (QubitId q = 0; q < 6; ++q) {
      const double p1 = s.chance(q);
      std::uint64_t stream = seed * 31 + q, expected_stream = stream;
      const bool outcome = t.measure(q, stream);
      if (std::abs(p1 - 0.5) < 1e-12) {
        EXPECT_EQ(outcome, (SplitMix64::next_u64(expected_stream) & 1) != 0);
      } else {
        EXPECT_EQ(outcome, p1 > 0.5);
      }
      EXPECT_EQ(stream, expected_stream);
      s.collapse(q, outcome);
      ASSERT_TRUE(same_state(s, t));
    }
  }
}

TEST(TableauMeasure, EdgeCases) {
  // A new tableau measures 0 everywhere with no draw.
  Tableau fresh = Tableau::create(70);
  std::uint64_t rng = 99;
  for (QubitId q = 0; q < 70; ++q)
    EXPECT_FALSE(fresh.measure(q, rng));
  EXPECT_EQ(rng, 99u);
  // After X the outcome is 1, determined.
  Tableau flipped = Tableau::create(2);
  apply(flipped, gate_of(GateKind::X, {}, {1}));
  EXPECT_TRUE(flipped.measure(1, rng));
  EXPECT_FALSE(flipped.measure(0, rng));
  EXPECT_EQ(rng, 99u);
  // After H, the first measurement draws once; the second agrees and draws nothing.
  for (std::uint64_t seed : {1u, 2u, 3u, 4u}) {
    Tableau plus = Tableau::create(1);
    apply(plus, gate_of(GateKind::H, {}, {0}));
    std::uint64_t stream = seed, copy = seed;
    const bool first = plus.measure(0, stream);
    EXPECT_EQ(first, (SplitMix64::next_u64(copy) & 1) != 0);
    EXPECT_EQ(stream, copy);
    EXPECT_EQ(plus.measure(0, stream), first);
    EXPECT_EQ(stream, copy);
  }
  // measure_with takes the chooser's value for a random outcome only.
  Tableau bell = Tableau::create(2);
  apply(bell, gate_of(GateKind::H, {}, {0}));
  apply(bell, gate_of(GateKind::X, {0}, {1}));
  int calls = 0;
  EXPECT_TRUE(bell.measure_with(0, [&] { return ++calls, true; }));
  EXPECT_TRUE(bell.measure_with(1, [&] { return ++calls, false; }));
  EXPECT_EQ(calls, 1);
}

TEST(TableauExplore, ChanceAndSettle) {
  Tableau bell = Tableau::create(2);
  apply(bell, gate_of(GateKind::H, {}, {0}));
  apply(bell, gate_of(GateKind::X, {0}, {1}));
  const Tableau before = bell;
  EXPECT_EQ(bell.chance(0), 0.5);
  EXPECT_EQ(bell.x, before.x);
  EXPECT_EQ(bell.z, before.z);
  EXPECT_EQ(bell.phase, before.phase);
  bell.settle(0, true);
  EXPECT_EQ(bell.chance(1), 1.0);
  EXPECT_EQ(bell.chance(0), 1.0);
  // A determined outcome ignores the outcome it is given.
  bell.settle(1, false);
  EXPECT_EQ(bell.chance(1), 1.0);
}

// ---- the canonical form ----

Canonical canonical_of(std::size_t n, const std::vector<Gate> &gates) {
  Tableau t = Tableau::create(n);
  for (const Gate &g : gates)
    apply(t, g);
  return t.canonical();
}

TEST(TableauCanonical, SameStateSameForm) {
  // H then S, and sxdg, differ in their destabilizer (Z against X) but share the stabilizer +Y.
  Tableau hs = Tableau::create(1), sxdg = Tableau::create(1);
  apply(hs, gate_of(GateKind::H, {}, {0}));
  apply(hs, gate_of(GateKind::S, {}, {0}));
  apply(sxdg, gate_of(GateKind::Sxdg, {}, {0}));
  EXPECT_EQ(hs.get(0, 0), std::make_pair(false, true));
  EXPECT_EQ(sxdg.get(0, 0), std::make_pair(true, false));
  EXPECT_EQ(hs.canonical(), sxdg.canonical());
  EXPECT_EQ(hs.canonical(), (Canonical{{1}, {1}, {0}}));
  // |+> and |->: the same bits, opposite signs.
  const Canonical plus = canonical_of(1, {gate_of(GateKind::H, {}, {0})});
  const Canonical minus =
      canonical_of(1, {gate_of(GateKind::X, {}, {0}), gate_of(GateKind::H, {}, {0})});
  EXPECT_EQ(plus.x, minus.x);
  EXPECT_EQ(plus.z, minus.z);
  EXPECT_NE(plus.phase, minus.phase);
  // rz(1e300) turns by 3 quarter turns (the saturated count), as sdg does.
  EXPECT_EQ(canonical_of(
                1, {gate_of(GateKind::H, {}, {0}), gate_of(GateKind::Rz, {}, {0}, {real(1e300)})}),
            canonical_of(1, {gate_of(GateKind::H, {}, {0}), gate_of(GateKind::Sdg, {}, {0})}));
  // A Bell pair made two ways.
  EXPECT_EQ(canonical_of(2, {gate_of(GateKind::H, {}, {0}), gate_of(GateKind::X, {0}, {1})}),
            canonical_of(2, {gate_of(GateKind::H, {}, {1}), gate_of(GateKind::X, {1}, {0})}));
}

// Random circuits over 70 qubits (rows of two words): other generators of the same stabilizer
// group, products of stabilizer rows, give the same canonical form; a Pauli that anticommutes
// with a stabilizer changes it.
TEST(TableauCanonical, SameGroupSameForm) {
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    std::uint64_t rng = seed;
    Tableau t = Tableau::create(70);
    for (int g = 0; g < 400; ++g)
      apply(t, random_gate(70, rng));
    Tableau u = t;
    for (int k = 0; k < 200; ++k) {
      const std::size_t i = SplitMix64::next_u64(rng) % 70, j = SplitMix64::next_u64(rng) % 70;
      if (i != j) {
        u.rowsum(70 + i, 70 + j);
        u.rowsum(i, 70 + j); // a destabilizer times a stabilizer changes nothing of the state
      }
    }
    EXPECT_NE(t.x, u.x);                     // the generators moved ...
    EXPECT_EQ(t.canonical(), u.canonical()); // ... the state did not
    // A Pauli that anticommutes with some stabilizer changes the state; the canonical form sees it.
    Tableau v = t;
    v.pauli(69, true, true);
    v.pauli(5, true, false);
    EXPECT_NE(v.canonical(), t.canonical());
  }
}

// ---- stim on circuits too wide for a state vector ----

// The stim name of a Clifford gate (with its constant parameters), controls first.
std::string stim_line(const Gate &g, const std::vector<double> &params) {
  const std::string t = std::to_string(g.targets[0]);
  if (!g.controls.empty()) {
    const std::string name = g.kind == GateKind::X ? "CX" : g.kind == GateKind::Y ? "CY" : "CZ";
    return name + " " + std::to_string(g.controls[0]) + " " + t;
  }
  const unsigned k = params.empty() ? 0 : quarter_turns(params[0]);
  static const char *rz[] = {"I", "S", "Z", "S_DAG"}, *rx[] = {"I", "SQRT_X", "X", "SQRT_X_DAG"},
                    *ry[] = {"I", "SQRT_Y", "Y", "SQRT_Y_DAG"};
  switch (g.kind.tag) {
  case GateKind::Swap:
    return "SWAP " + t + " " + std::to_string(g.targets[1]);
  case GateKind::Sdg:
    return "S_DAG " + t;
  case GateKind::Sx:
    return "SQRT_X " + t;
  case GateKind::Sxdg:
    return "SQRT_X_DAG " + t;
  case GateKind::Rx:
    return std::string(rx[k]) + " " + t;
  case GateKind::Ry:
    return std::string(ry[k]) + " " + t;
  case GateKind::Rz:
  case GateKind::R1:
    return std::string(rz[k]) + " " + t;
  default: // i, x, y, z, h, s share their names
    return std::string(1, static_cast<char>(std::toupper(g.kind.name()[0]))) +
           std::string(g.kind.name().substr(1)) + " " + t;
  }
}

constexpr const char *kStimCheck = R"(import os, sys
try:
    import stim
except ImportError:
    print("stim is not installed")
    sys.exit(77)
d = sys.argv[1]
sim = stim.TableauSimulator()
for line in open(os.path.join(d, "ops.txt")):
    word = line.split()
    if word[0] == "CHANCE":
        z = sim.peek_z(int(word[1]))
        got = 0.5 if z == 0 else (0.0 if z == 1 else 1.0)
        if got != float(word[2]):
            sys.exit(f"qubit {word[1]}: stim gives chance {got}, the tableau {word[2]}")
    elif word[0] == "SETTLE":
        sim.postselect_z(int(word[1]), desired_value=word[2] == "1")
    else:
        sim.do(stim.Circuit(line))
for i, line in enumerate(open(os.path.join(d, "stabilizers.txt"))):
    if sim.peek_observable_expectation(stim.PauliString(line.strip())) != 1:
        sys.exit(f"stabilizer {i} does not hold in stim's state")
print("ok")
)";

// 150 qubits (rows of three words): random Clifford gates and measurements with chosen outcomes
// replayed in stim; every measurement's chance agrees, and stim's final state holds every
// stabilizer row of the tableau.
TEST(TableauStim, WideCircuitsAgree) {
  if (!python_available())
    GTEST_SKIP() << "python3 cannot be run";
  const std::uint32_t n = 150;
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    std::uint64_t rng = seed;
    Tableau t = Tableau::create(n);
    std::ostringstream ops;
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 3000; ++i) {
        const Gate g = random_gate(n, rng);
        const auto params = clifford(g);
        ASSERT_TRUE(params);
        t.gate(g, *params);
        ops << stim_line(g, *params) << "\n";
      }
      for (int m = 0; m < 40; ++m) {
        const std::size_t q = SplitMix64::next_u64(rng) % n;
        const double p1 = t.chance(q);
        const bool outcome = t.measure(q, rng);
        ops << "CHANCE " << q << " "
            << (p1 == 0.5   ? "0.5"
                : p1 == 1.0 ? "1.0"
                            : "0.0")
            << "\n"
            << "SETTLE " << q << " " << outcome << "\n";
      }
    }
    std::string stabilizers;
    for (std::size_t r = n; r < 2 * n; ++r) {
      stabilizers += t.phase[r] ? '-' : '+';
      for (std::size_t q = 0; q < n; ++q) {
        const auto [xb, zb] = t.get(r, q);
        stabilizers += xb ? (zb ? 'Y' : 'X') : (zb ? 'Z' : '_');
      }
      stabilizers += '\n';
    }
    const auto run =
        run_python(kStimCheck, {{"ops.txt", ops.str()}, {"stabilizers.txt", stabilizers}});
    ASSERT_TRUE(run);
    if (run->status == 77)
      GTEST_SKIP() << run->output;
    EXPECT_EQ(run->status, 0) << run->output;
  }
}

// ---- sampling ----

TEST(TableauSample, ResultsBeyondTheVectorStillMeasure) {
  Tableau t = Tableau::create(2);
  apply(t, gate_of(GateKind::H, {}, {0}));
  apply(t, gate_of(GateKind::H, {}, {1}));
  std::vector<bool> results(1);
  std::uint64_t rng = 5, copy = 5;
  t.sample(t, simulator::exec::Plan{{0, 7}, {1, 0}}, rng, results);
  SplitMix64::next_u64(copy);
  EXPECT_EQ(results[0], (SplitMix64::next_u64(copy) & 1) != 0);
  EXPECT_EQ(rng, copy);
  // The prepared tableau is unchanged.
  EXPECT_EQ(t.chance(0), 0.5);
}

TEST(TableauSample, SameQubitTwiceGivesEqualBits) {
  Tableau t = Tableau::create(3);
  apply(t, gate_of(GateKind::H, {}, {0}));
  apply(t, gate_of(GateKind::X, {0}, {2}));
  std::uint64_t rng = 17;
  Counts counts;
  for (int shot = 0; shot < 2000; ++shot) {
    std::vector<bool> results(3);
    t.sample(t, simulator::exec::Plan{{0, 0}, {0, 1}, {2, 2}}, rng, results);
    ++counts[simulator::exec::format_results(results)];
  }
  EXPECT_TRUE(counts_match(counts, {{"000", 0.5}, {"111", 0.5}}));
}

// ---- broken invariants ----

TEST(Tableau, BrokenInvariantsPanicAndSelfControlsDoNothing) {
  Tableau t = Tableau::create(3);
  EXPECT_THROW(t.gate(gate_of(GateKind::T, {}, {0}), {}), Panic);
  EXPECT_THROW(t.gate(gate_of(GateKind::X, {1, 2}, {0}), {}), Panic);
  EXPECT_THROW(t.gate(gate_of(GateKind::H, {1}, {0}), {}), Panic);
  EXPECT_THROW(t.gate(gate_of(GateKind::X, {}, {}), {}), Panic);
  EXPECT_THROW(t.gate(gate_of(GateKind::X, {}, {3}), {}), Panic);
  EXPECT_THROW(t.pauli(3, true, false), Panic);
  apply(t, gate_of(GateKind::H, {}, {0}));
  const Tableau before = t;
  t.gate(gate_of(GateKind::X, {0}, {0}), {});
  t.gate(gate_of(GateKind::Swap, {}, {0, 0}), {});
  EXPECT_EQ(t.x, before.x);
  EXPECT_EQ(t.z, before.z);
  EXPECT_EQ(t.phase, before.phase);
}

// ---- the engine fixture ----

bool all_clifford(const ir::Program &p) {
  for (const ir::Block &b : p.blocks)
    for (const ir::Op &op : b.ops)
      if (const Gate *g = op.as_gate(); g && !clifford(*g))
        return false;
  return true;
}

std::vector<EngineProgram> clifford_programs() {
  using namespace build;
  std::vector<EngineProgram> out;
  for (EngineProgram &p : engine_programs())
    if (all_clifford(p.program))
      out.push_back(std::move(p));
  // Measurement, reset and a branch in the middle, with every kind of Clifford gate around them.
  out.push_back(
      {"clifford_branch",
       program(
           ir::Profile::Adaptive, {.qubits = 3, .results = 3, .values = 1},
           {block("entry",
                  {gate(GateKind::H, {}, {0}), gate(GateKind::Y, {0}, {1}),
                   gate(GateKind::Sx, {}, {2}), measure(0, 0), reset(0),
                   gate(GateKind::Ry, {}, {0}, {real(kPi / 2)}),
                   assign(0, ir::Scalar::i1(), read(0))},
                  cond_br(val(0), 1, 2)),
            block("one",
                  {gate(GateKind::Z, {0}, {2}), gate(GateKind::Rx, {}, {1}, {real(-kPi / 2)})},
                  br(3)),
            block("zero", {gate(GateKind::Swap, {}, {1, 2}), gate(GateKind::Sdg, {}, {1})}, br(3)),
            block("end", {gate(GateKind::H, {}, {2}), measure(1, 1), measure(2, 2)}, ret())})});
  return out;
}

struct TableauEngine {
  using Engine = Tableau;
  static Engine make(const ir::Program &p) { return Tableau::create(p.num_qubits); }
  static int measure(Engine &e, ir::QubitId q, std::uint64_t &rng) {
    return e.measure(q, rng) ? 1 : 0;
  }
};

class TableauRuns : public ::testing::TestWithParam<EngineProgram> {};

TEST_P(TableauRuns, MatchTheReference) { EXPECT_TRUE(check_engine<TableauEngine>(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Engines, TableauRuns, ::testing::ValuesIn(clifford_programs()),
                         [](const ::testing::TestParamInfo<EngineProgram> &info) {
                           return info.param.name;
                         });

// Sampled: the gates once, then every shot drawn from the prepared tableau in plan order.
struct SampledTableau {
  static Counts counts(const ir::Program &program, std::uint64_t shots, std::uint64_t seed) {
    Tableau t = Tableau::create(program.num_qubits);
    simulator::exec::run_with(
        program, t, [](Tableau &, ir::QubitId) { return 0; },
        [](Tableau &, const ir::Op &, bool) {});
    const simulator::exec::Plan plan = simulator::exec::measurement_plan(program);
    std::uint64_t rng = SplitMix64::measurement_stream(seed);
    Counts out;
    for (std::uint64_t s = 0; s < shots; ++s) {
      std::vector<bool> results(program.num_results);
      t.sample(t, plan, rng, results);
      ++out[simulator::exec::format_results(results)];
    }
    return out;
  }
};

// Programs whose measurements all come last, so that sampling applies.
std::vector<EngineProgram> sampled_programs() {
  std::vector<EngineProgram> out;
  for (EngineProgram &p : clifford_programs())
    if (StateVectorEngine::probabilities(p.program))
      out.push_back(std::move(p));
  return out;
}

class SampledTableauRuns : public ::testing::TestWithParam<EngineProgram> {};

TEST_P(SampledTableauRuns, MatchTheReference) {
  EXPECT_TRUE(check_engine<SampledTableau>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Engines, SampledTableauRuns, ::testing::ValuesIn(sampled_programs()),
                         [](const ::testing::TestParamInfo<EngineProgram> &info) {
                           return info.param.name;
                         });

} // namespace
} // namespace vorn::fixture
