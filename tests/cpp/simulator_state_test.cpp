#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ir/ir.hpp"
#include "limited_child.hpp"
#include "program_builder.hpp"
#include "simulator/rng.hpp"
#include "simulator/simd.hpp"
#include "simulator/state.hpp"
#include "support/panic.hpp"

namespace {

using vorn::build::gate_of;
using vorn::ir::Gate;
using vorn::ir::GateKind;
using vorn::simulator::SplitMix64;
using vorn::simulator::matrix::Complex;
using vorn::simulator::matrix::Matrix2;
using vorn::simulator::state::State;
namespace simd = vorn::simulator::simd;

State make(std::size_t n) {
  auto s = State::create(n);
  if (!s)
    throw std::runtime_error(s.error().message);
  return std::move(*s);
}

void apply(State &s, const Gate &g, std::vector<double> params = {}) { s.gate(g, params); }

// A random unitary from random Euler angles and phase.
Matrix2 random_unitary(std::uint64_t &rng) {
  const double two_pi = 2 * M_PI;
  const double alpha = SplitMix64::next_f64(rng) * two_pi,
               beta = SplitMix64::next_f64(rng) * two_pi;
  const double gamma = SplitMix64::next_f64(rng) * two_pi,
               delta = SplitMix64::next_f64(rng) * two_pi;
  const Complex phase = std::polar(1.0, alpha);
  const double c = std::cos(gamma / 2), s = std::sin(gamma / 2);
  return {phase * std::polar(c, -(beta + delta) / 2), -phase * std::polar(s, -(beta - delta) / 2),
          phase * std::polar(s, (beta - delta) / 2), phase * std::polar(c, (beta + delta) / 2)};
}

// ---- random numbers ----

TEST(SplitMix64, KnownSequenceAndUniform) {
  std::uint64_t state = 0;
  EXPECT_EQ(SplitMix64::next_u64(state), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(state, 0x9E3779B97F4A7C15ULL);
  EXPECT_EQ(SplitMix64::next_u64(state), 0x6E789E6AA1B965F4ULL);
  std::uint64_t a = 42, b = 42;
  const double u = SplitMix64::next_f64(a);
  EXPECT_EQ(u, static_cast<double>(SplitMix64::next_u64(b) >> 11) / 9007199254740992.0);
  EXPECT_GE(u, 0.0);
  EXPECT_LT(u, 1.0);
}

TEST(SplitMix64, StreamsOfASeed) {
  EXPECT_EQ(SplitMix64::measurement_stream(0), 0x9E3779B97F4A7C15ULL);
  EXPECT_EQ(SplitMix64::noise_stream(0), 0u);
  EXPECT_EQ(SplitMix64::noise_stream(0xFFFFFFFFFFFFFFFFULL), 1u);
  EXPECT_EQ(SplitMix64::measurement_stream(5), 5 ^ 0x9E3779B97F4A7C15ULL);
  EXPECT_EQ(SplitMix64::noise_stream(5), (5 + 0x9E3779B97F4A7C15ULL) ^ 0x9E3779B97F4A7C15ULL);
}

// ---- the kernel ----

// The gate applied pair by pair with std::complex: an independent account of which pairs act.
void reference_apply(std::vector<Complex> &v, const Matrix2 &m, std::size_t t,
                     std::uint64_t controls) {
  const std::size_t h = std::size_t{1} << t;
  for (std::size_t i0 = 0; i0 < v.size(); ++i0) {
    if ((i0 & h) || (i0 & controls) != controls)
      continue;
    const Complex x0 = v[i0], x1 = v[i0 + h];
    v[i0] = m.a * x0 + m.b * x1;
    v[i0 + h] = m.c * x0 + m.d * x1;
  }
}

struct Random {
  std::uint64_t rng;
  std::size_t below(std::size_t n) { return SplitMix64::next_u64(rng) % n; }
};

// Random circuits of random unitaries with random targets and controls (often on qubits 0 and
// 1, which the vector path handles as lane masks). Targets at the width and controls on the
// target or beyond the width are included: they must change nothing.
class KernelAgreement : public ::testing::TestWithParam<unsigned> {};

TEST_P(KernelAgreement, PathsAgreeWithEachOtherAndTheReference) {
  const unsigned n = GetParam();
  Random r{0x5EED0000u + n};
  const std::size_t size = std::size_t{1} << n;
  std::vector<double> re(size), im(size), re2, im2;
  std::vector<Complex> ref(size);
  for (std::size_t i = 0; i < size; ++i) {
    re[i] = SplitMix64::next_f64(r.rng) - 0.5;
    im[i] = SplitMix64::next_f64(r.rng) - 0.5;
    ref[i] = {re[i], im[i]};
  }
  re2 = re;
  im2 = im;
  for (int step = 0; step < 200; ++step) {
    const Matrix2 m = random_unitary(r.rng);
    std::size_t target = r.below(n);
    if (step % 50 == 49)
      target = n; // beyond the width
    std::uint64_t controls = 0;
    const std::size_t count = r.below(3);
    for (std::size_t k = 0; k < count; ++k)
      controls |= std::uint64_t{1} << r.below(n);
    if (step % 7 == 0)
      controls &= ~(std::uint64_t{1} << target);
    if (step % 61 == 60)
      controls |= std::uint64_t{1} << (n + 3);
    simd::apply_1q_portable(re, im, m, target, controls);
    if (simd::avx2_available())
      simd::apply_1q_avx2(re2, im2, m, target, controls);
    if (target < n)
      reference_apply(ref, m, target, controls);
  }
  for (std::size_t i = 0; i < size; ++i) {
    ASSERT_NEAR(re[i], ref[i].real(), 1e-12) << "index " << i;
    ASSERT_NEAR(im[i], ref[i].imag(), 1e-12) << "index " << i;
    if (simd::avx2_available()) {
      ASSERT_NEAR(re2[i], re[i], 1e-12) << "index " << i;
      ASSERT_NEAR(im2[i], im[i], 1e-12) << "index " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, KernelAgreement, ::testing::Range(2u, 13u));

// Every target and every single control of a 5-qubit state, on both paths.
TEST(Kernel, EveryTargetAndControlPair) {
  const unsigned n = 5;
  std::uint64_t rng = 7;
  for (unsigned t = 0; t < n; ++t) {
    for (unsigned c = 0; c <= n; ++c) { // c == n: no control
      const std::uint64_t controls = c == n ? 0 : std::uint64_t{1} << c;
      const Matrix2 m = random_unitary(rng);
      std::vector<double> re(32), im(32);
      std::vector<Complex> ref(32);
      for (std::size_t i = 0; i < 32; ++i) {
        re[i] = SplitMix64::next_f64(rng);
        im[i] = SplitMix64::next_f64(rng);
        ref[i] = {re[i], im[i]};
      }
      std::vector<double> re2 = re, im2 = im;
      simd::apply_1q_portable(re, im, m, t, controls);
      reference_apply(ref, m, t, c == t ? std::uint64_t{1} << 63 : controls); // never acts
      if (simd::avx2_available())
        simd::apply_1q_avx2(re2, im2, m, t, controls);
      for (std::size_t i = 0; i < 32; ++i) {
        EXPECT_NEAR(re[i], ref[i].real(), 1e-12) << "t " << t << " c " << c << " i " << i;
        EXPECT_NEAR(im[i], ref[i].imag(), 1e-12) << "t " << t << " c " << c << " i " << i;
        if (simd::avx2_available()) {
          EXPECT_NEAR(re2[i], ref[i].real(), 1e-12) << "t " << t << " c " << c << " i " << i;
          EXPECT_NEAR(im2[i], ref[i].imag(), 1e-12) << "t " << t << " c " << c << " i " << i;
        }
      }
    }
  }
}

// The portable path rounds every product and sum on its own, in the order written below, so
// its results do not depend on the compiler or on whether the processor could fuse a multiply
// and an add. The reference is this file's own arithmetic, built without contraction.
TEST(Kernel, PortablePathRoundsEveryStepAsWritten) {
  const unsigned n = 5;
  std::uint64_t rng = 0xF0F0;
  for (unsigned t = 0; t < n; ++t) {
    for (const std::uint64_t controls : {std::uint64_t{0}, std::uint64_t{1} << ((t + 1) % n)}) {
      const Matrix2 m = random_unitary(rng);
      std::vector<double> re(32), im(32);
      for (std::size_t i = 0; i < 32; ++i) {
        re[i] = SplitMix64::next_f64(rng) - 0.5;
        im[i] = SplitMix64::next_f64(rng) - 0.5;
      }
      std::vector<double> want_re = re, want_im = im;
      const std::size_t h = std::size_t{1} << t;
      for (std::size_t i0 = 0; i0 < 32; ++i0) {
        if ((i0 & h) || (i0 & controls) != controls)
          continue;
        const std::size_t i1 = i0 + h;
        const double r0 = re[i0], m0 = im[i0], r1 = re[i1], m1 = im[i1];
        // One rounding per operation, each product kept apart from the sum it enters.
        auto mul = [](double x, double y) {
          volatile double p = x * y;
          return static_cast<double>(p);
        };
        const Complex a = m.a, b = m.b, c = m.c, d = m.d;
        want_re[i0] =
            (mul(b.real(), r1) + (mul(a.real(), r0) - mul(a.imag(), m0))) - mul(b.imag(), m1);
        want_im[i0] =
            (mul(b.real(), m1) + (mul(a.imag(), r0) + mul(a.real(), m0))) + mul(b.imag(), r1);
        want_re[i1] =
            (mul(d.real(), r1) + (mul(c.real(), r0) - mul(c.imag(), m0))) - mul(d.imag(), m1);
        want_im[i1] =
            (mul(d.real(), m1) + (mul(c.imag(), r0) + mul(c.real(), m0))) + mul(d.imag(), r1);
      }
      simd::apply_1q_portable(re, im, m, t, controls);
      EXPECT_EQ(re, want_re) << "target " << t << " controls " << controls;
      EXPECT_EQ(im, want_im) << "target " << t << " controls " << controls;
    }
  }
}

TEST(Kernel, OneQubitStateTakesThePortablePath) {
  // Two amplitudes: the dispatching kernel must not touch memory past them.
  std::vector<double> re{1.0, 0.0}, im{0.0, 0.0};
  simd::apply_1q(re, im, Matrix2{0.0, 1.0, 1.0, 0.0}, 0, 0);
  EXPECT_EQ(re, (std::vector<double>{0.0, 1.0}));
}

TEST(Kernel, MismatchedArraysAreABrokenInvariant) {
  std::vector<double> re(4), im(3);
  EXPECT_THROW(simd::apply_1q_portable(re, im, Matrix2{}, 0, 0), vorn::Panic);
}

// ---- the state ----

TEST(State, NewStateIsAllZeros) {
  const State s = make(3);
  EXPECT_EQ(s.num_qubits, 3u);
  ASSERT_EQ(s.re.size(), 8u);
  ASSERT_EQ(s.im.size(), 8u);
  EXPECT_EQ(s.re[0], 1.0);
  for (std::size_t i = 1; i < 8; ++i)
    EXPECT_EQ(s.re[i], 0.0);
  for (double v : s.im)
    EXPECT_EQ(v, 0.0);
}

TEST(State, ControlledXActsOnlyWhenTheControlIsSet) {
  State s = make(2);
  apply(s, gate_of(GateKind::X, {0}, {1})); // |00>: unchanged
  EXPECT_EQ(s.re[0], 1.0);
  apply(s, gate_of(GateKind::X, {}, {0}));  // |01>
  apply(s, gate_of(GateKind::X, {0}, {1})); // |11>
  EXPECT_EQ(s.re[3], 1.0);
  EXPECT_EQ(s.re[1], 0.0);
}

TEST(State, GateAppliesToEachTarget) {
  State s = make(3);
  apply(s, gate_of(GateKind::X, {}, {0, 2}));
  EXPECT_EQ(s.re[0b101], 1.0);
  State t = make(2);
  apply(t, gate_of(GateKind::Rx, {}, {0}), {M_PI});
  EXPECT_NEAR(t.im[1], -1.0, 1e-15); // rx(pi)|0> = -i|1>
}

// A qubit at or beyond the width is a broken invariant of the engine choice: a panic before
// anything is queued. Qubit 0 is set, so a control that wrapped modulo 64 onto it (64, 128)
// would let the gate act.
TEST(State, QubitsBeyondTheWidthPanic) {
  for (const auto &controls : std::vector<std::vector<std::uint32_t>>{
           {2}, {63}, {64}, {0, 64}, {128}, {64, 0}, {0xFFFFFFFFu}}) {
    State s = make(2);
    apply(s, gate_of(GateKind::X, {}, {0}));
    EXPECT_THROW(apply(s, gate_of(GateKind::X, controls, {1})), vorn::Panic)
        << "control " << controls.back();
    EXPECT_THROW(apply(s, gate_of(GateKind::Swap, controls, {0, 1})), vorn::Panic)
        << "swap under control " << controls.back();
    EXPECT_EQ(s.re[0b01], 1.0) << "control " << controls.back();
  }
  State masked = make(2);
  EXPECT_THROW(masked.swap(0, 1, std::uint64_t{1} << 2), vorn::Panic); // the control mask, too
  for (const std::vector<std::uint32_t> &targets :
       std::vector<std::vector<std::uint32_t>>{{2}, {0, 2}, {64}, {0xFFFFFFFFu}}) {
    State s = make(2);
    EXPECT_THROW(apply(s, gate_of(GateKind::H, {}, targets)), vorn::Panic) << targets.back();
    EXPECT_THROW(apply(s, gate_of(GateKind::X, {0}, targets)), vorn::Panic) << targets.back();
    EXPECT_THROW(s.pauli(targets.back(), true, false), vorn::Panic) << targets.back();
    EXPECT_EQ(s.re[0], 1.0) << targets.back();
    EXPECT_EQ(s.re[1], 0.0) << targets.back();
  }
}

TEST(State, SwapExchangesQubitsUnderControls) {
  State s = make(3);
  apply(s, gate_of(GateKind::X, {}, {0}));
  apply(s, gate_of(GateKind::Swap, {2}, {0, 1})); // control clear: nothing
  EXPECT_EQ(s.re[0b001], 1.0);
  apply(s, gate_of(GateKind::Swap, {}, {0, 2}));
  EXPECT_EQ(s.re[0b100], 1.0);
  // A qubit with itself: nothing. Anything but two targets, or one beyond the width: a panic.
  State before = make(3);
  apply(before, gate_of(GateKind::X, {}, {2}));
  State after = before;
  apply(after, gate_of(GateKind::Swap, {}, {2, 2}));
  EXPECT_EQ(after.re, before.re);
  for (const auto &targets : std::vector<std::vector<std::uint32_t>>{{1}, {0, 1, 2}, {2, 9}}) {
    EXPECT_THROW(apply(after, gate_of(GateKind::Swap, {}, targets)), vorn::Panic)
        << targets.size() << " targets";
    EXPECT_EQ(after.re, before.re) << targets.size() << " targets";
  }
}

TEST(State, PauliAppliesXThenZ) {
  State s = make(2);
  s.pauli(1, true, true); // Z X |0> = -|1> on qubit 1
  EXPECT_EQ(s.re[2], -1.0);
}

TEST(State, MeasureDrawsOnceEvenWhenTheOutcomeIsCertain) {
  State s = make(2);
  apply(s, gate_of(GateKind::X, {}, {1}));
  std::uint64_t rng = 99;
  EXPECT_TRUE(s.measure(1, rng));
  EXPECT_EQ(rng, 99 + SplitMix64::kGamma);
  EXPECT_FALSE(s.measure(0, rng));
  EXPECT_FALSE(s.measure(4, rng)); // beyond the width: 0, after its draw
  EXPECT_EQ(rng, 99 + 3 * SplitMix64::kGamma);
  EXPECT_EQ(s.re[2], 1.0);
}

TEST(State, MeasureCollapsesAndRenormalises) {
  // Outcome 1 exactly when p1 > u: with p1 = 1/2, the draw decides.
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    State s = make(2);
    apply(s, gate_of(GateKind::H, {}, {0}));
    apply(s, gate_of(GateKind::X, {0}, {1}));
    std::uint64_t rng = seed, probe = seed;
    const double u = SplitMix64::next_f64(probe);
    const double p1 = s.chance(0);
    const bool outcome = s.measure(0, rng);
    EXPECT_EQ(outcome, p1 > u) << seed;
    const std::size_t kept = outcome ? 3 : 0;
    EXPECT_NEAR(s.re[kept], 1.0, 1e-15);
    EXPECT_EQ(s.re[3 - kept], 0.0);
  }
}

TEST(State, CollapseOntoAnImpossibleOutcomeLeavesTheZeroState) {
  State s = make(2);
  apply(s, gate_of(GateKind::X, {}, {0}));
  apply(s, gate_of(GateKind::X, {}, {1}));
  s.collapse(0, false);
  EXPECT_EQ(s.re[0], 1.0);
  EXPECT_EQ(s.re[3], 0.0);
  s.collapse(7, true); // beyond the width: unchanged
  EXPECT_EQ(s.re[0], 1.0);
}

TEST(State, ChanceSumsTheWeightOfOutcomeOne) {
  State s = make(3);
  apply(s, gate_of(GateKind::Ry, {}, {1}), {2 * std::acos(std::sqrt(0.75))});
  EXPECT_NEAR(s.chance(1), 0.25, 1e-15);
  EXPECT_EQ(s.chance(0), 0.0);
  EXPECT_EQ(s.chance(3), 0.0);
}

// ---- text form ----

TEST(StateText, BellState) {
  State s = make(2);
  apply(s, gate_of(GateKind::H, {}, {0}));
  apply(s, gate_of(GateKind::X, {0}, {1}));
  EXPECT_EQ(s.render(), "State vector (2 qubits, 4 amplitudes):\n"
                        "  |00>  0.707107 + 0.000000i   p = 0.500000\n"
                        "  |11>  0.707107 + 0.000000i   p = 0.500000\n");
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), s.render());
}

TEST(StateText, ZeroQubits) {
  EXPECT_EQ(make(0).render(), "State vector (0 qubits, 1 amplitudes):\n"
                              "  |0>  1.000000 + 0.000000i   p = 1.000000\n");
}

TEST(StateText, SignsPaddingAndNegligibleAmplitudes) {
  State s = make(3);
  s.re[0] = 0.0;
  s.re[1] = -0.5;
  s.im[1] = -0.0; // a negative zero shows '+'
  s.im[2] = -0.5;
  s.re[3] = 1e-7; // p = 1e-14: neither printed nor counted
  s.re[4] = 2e-6; // p = 4e-12: printed
  s.re[5] = -12.25;
  s.im[5] = 100.5;
  EXPECT_EQ(s.render(), "State vector (3 qubits, 8 amplitudes):\n"
                        "  |001> -0.500000 + 0.000000i   p = 0.250000\n"
                        "  |010>  0.000000 - 0.500000i   p = 0.250000\n"
                        "  |100>  0.000002 + 0.000000i   p = 0.000000\n"
                        "  |101> -12.250000 + 100.500000i   p = 10250.312500\n");
}

TEST(StateText, AllVanish) {
  State s = make(1);
  s.re[0] = 1e-7;
  EXPECT_EQ(s.render(), "State vector (1 qubits, 2 amplitudes):\n  (all amplitudes vanish)\n");
}

TEST(StateText, SevenQubitsShowSixtyFourRowsAndTheRest) {
  State s = make(7);
  // kH = 0.7071067811865476 lies just above 1/sqrt(2), so p lies just above 1/128.
  for (std::uint32_t q = 0; q < 7; ++q)
    apply(s, gate_of(GateKind::H, {}, {q}));
  const std::string text = s.render();
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  ASSERT_EQ(lines.size(), 66u);
  EXPECT_EQ(lines[0], "State vector (7 qubits, 128 amplitudes):");
  EXPECT_EQ(lines[1], "  |0000000>  0.088388 + 0.000000i   p = 0.007813");
  EXPECT_EQ(lines[64], "  |0111111>  0.088388 + 0.000000i   p = 0.007813");
  EXPECT_EQ(lines[65], "  ... and 64 more non-zero amplitudes");
}

// ---- limits ----

TEST(State, MoreThanThirtyQubitsIsRefused) {
  try {
    (void)State::create(31);
    FAIL() << "no panic";
  } catch (const vorn::Panic &p) {
    EXPECT_STREQ(p.what(), "cannot build a state vector over 31 qubits: the limit is 30");
  }
}

TEST(State, FailedAllocationIsAnErrorValue) {
  if (!vorn::fixture::kAddressCapsWork)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the cap allows";
  // 28 qubits need 4 GiB under a 1 GiB cap, so the allocation fails.
  const int code = vorn::fixture::in_capped_child(std::size_t{1} << 30, [] {
    auto s = State::create(28);
    if (s)
      return 1;
    return s.error().message == "cannot allocate a state vector over 28 qubits: out of memory" ? 0
                                                                                               : 2;
  });
  EXPECT_EQ(code, 0) << "1: allocated, 2: wrong message, 100: cap refused, 101: threw";
}

} // namespace
