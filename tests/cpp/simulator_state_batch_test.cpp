// Gates queued in a state vector and applied block by block must give the amplitudes that
// applying each gate when it comes gives, bit for bit, on every kernel; flips and diagonal gates
// through their own kernels the amplitudes of the general kernel (==); and so the same
// measurement outcomes, per-shot counts and sampled counts at a fixed seed.
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ir/ir.hpp"
#include "program_builder.hpp"
#include "simulator/exec.hpp"
#include "simulator/rng.hpp"
#include "simulator/simd.hpp"
#include "simulator/state.hpp"

namespace {

namespace b = vorn::build;
namespace exec = vorn::simulator::exec;
using vorn::ir::GateKind;
using vorn::ir::QubitId;
using vorn::simulator::SplitMix64;
using vorn::simulator::matrix::Complex;
using vorn::simulator::matrix::Matrix2;
using vorn::simulator::state::State;

State make(std::size_t n, State::Settings settings) {
  auto s = State::create(n);
  if (!s)
    throw std::runtime_error(s.error().message);
  s->configure(settings);
  return std::move(*s);
}

// Every double of both arrays the same, bit for bit (a sign of zero included).
::testing::AssertionResult identical(const State &batched, const State &plain) {
  if (batched.re.size() != plain.re.size())
    return ::testing::AssertionFailure() << "sizes differ";
  for (std::size_t i = 0; i < plain.re.size(); ++i) {
    const double a[2] = {batched.re[i], batched.im[i]}, p[2] = {plain.re[i], plain.im[i]};
    for (int c = 0; c < 2; ++c)
      if (!(a[c] == p[c]) ||
          std::bit_cast<std::uint64_t>(a[c]) != std::bit_cast<std::uint64_t>(p[c]))
        return ::testing::AssertionFailure() << (c ? "im" : "re") << "[" << i << "]: " << a[c]
                                             << " batched, " << p[c] << " one at a time";
  }
  return ::testing::AssertionSuccess();
}

struct Random {
  std::uint64_t rng;
  std::size_t below(std::size_t n) { return SplitMix64::next_u64(rng) % n; }
  double angle() { return SplitMix64::next_f64(rng) * 2 * M_PI; }
  bool chance(double p) { return SplitMix64::next_f64(rng) < p; }
  // Mostly the lowest and the highest qubits, where blocks are laid out differently.
  QubitId qubit(std::size_t n) {
    const std::size_t k = below(4);
    if (k == 0)
      return static_cast<QubitId>(below(std::min<std::size_t>(n, 3)));
    if (k == 1)
      return static_cast<QubitId>(n - 1 - below(std::min<std::size_t>(n, 3)));
    return static_cast<QubitId>(below(n));
  }
  Matrix2 unitary() {
    const Complex phase = std::polar(1.0, angle());
    const double g = angle() / 2, p = angle(), q = angle();
    return {phase * std::polar(std::cos(g), -(p + q) / 2),
            -phase * std::polar(std::sin(g), -(p - q) / 2),
            phase * std::polar(std::sin(g), (p - q) / 2),
            phase * std::polar(std::cos(g), (p + q) / 2)};
  }
};

// A random gate: one of several kinds on one or two targets, with up to two controls; now and
// then a control on a target, which never lets the gate act.
vorn::ir::Gate random_gate(Random &r, std::size_t n, std::vector<double> &params) {
  static const GateKind kinds[] = {GateKind::H,   GateKind::X,   GateKind::Rx,  GateKind::Ry,
                                   GateKind::Rz,  GateKind::R1,  GateKind::Sx,  GateKind::T,
                                   GateKind::Z,   GateKind::Sdg, GateKind::Tdg, GateKind::Y,
                                   GateKind::Swap};
  const std::size_t pick = r.below(std::size(kinds) + 4);
  GateKind kind = pick < std::size(kinds) ? kinds[pick] : GateKind::unitary(r.unitary());
  if (pick == std::size(kinds)) { // a diagonal payload
    Matrix2 m = kind.matrix();
    kind = GateKind::unitary(Matrix2{std::polar(1.0, r.angle()), 0.0, 0.0, m.d / std::abs(m.d)});
  }
  std::vector<QubitId> targets{r.qubit(n)};
  if (kind.tag == GateKind::Swap || r.chance(0.1))
    targets.push_back(r.qubit(n));
  std::vector<QubitId> controls;
  for (std::size_t c = r.below(3); c > 0; --c)
    controls.push_back(r.qubit(n));
  params.assign(1, r.angle());
  return b::gate_of(kind, controls, targets);
}

using Kernels = vorn::simulator::simd::Kernels;

struct Case {
  std::size_t qubits;
  std::size_t block;
  Kernels kernels;
};

const char *kernels_name(Kernels k) {
  return k == Kernels::Best ? "best" : k == Kernels::Avx2 ? "avx2" : "portable";
}

void PrintTo(const Case &c, std::ostream *os) {
  *os << c.qubits << " qubits, blocks of " << c.block << ", " << kernels_name(c.kernels);
}

std::string name_of(const ::testing::TestParamInfo<Case> &info) {
  return std::to_string(info.param.qubits) + "q_block" + std::to_string(info.param.block) + "_" +
         kernels_name(info.param.kernels);
}

// Every double of both arrays equal (==: the sign of a zero may differ).
::testing::AssertionResult equal(const State &got, const State &want) {
  for (std::size_t i = 0; i < want.re.size(); ++i)
    if (!(got.re[i] == want.re[i]) || !(got.im[i] == want.im[i]))
      return ::testing::AssertionFailure() << "[" << i << "]: " << got.re[i] << ", " << got.im[i]
                                           << " against " << want.re[i] << ", " << want.im[i];
  return ::testing::AssertionSuccess();
}

class Batched : public ::testing::TestWithParam<Case> {};

// Random circuits with measurements, resets (a measurement, then X on outcome 1, as the
// interpreter does), Paulis and probability reads between the gates; each read and each
// outcome is compared as it comes, the amplitudes at every read and at the end. The reference
// applies every gate when it comes through the general kernel, the four-lane one for the
// vector paths (the AVX-512 kernels must give its amplitudes).
TEST_P(Batched, SameAmplitudesAsOneGateAtATime) {
  const Case c = GetParam();
  if (c.kernels != Kernels::Portable && !vorn::simulator::simd::avx2_available())
    GTEST_SKIP() << "no AVX2/FMA on this processor: the dispatching kernel is the portable one";
  const Kernels general = c.kernels == Kernels::Portable ? Kernels::Portable : Kernels::Avx2;
  for (std::uint64_t seed = 0; seed < 6; ++seed) {
    Random r{0xB10C0000u + 97 * c.qubits + 13 * c.block + seed};
    State batched = make(c.qubits, {.block_qubits = c.block, .kernels = c.kernels});
    State plain = make(c.qubits, {.block_qubits = 0, .kernels = c.kernels});
    State reference = make(c.qubits, {.block_qubits = 0, .kernels = general, .by_shape = false});
    std::uint64_t rng_batched = seed, rng_plain = seed, rng_reference = seed;
    std::vector<double> params;
    for (int step = 0; step < 300; ++step) {
      const std::size_t what = r.below(40);
      const auto q = r.qubit(c.qubits);
      if (what == 0) {
        const bool one = batched.measure(q, rng_batched);
        ASSERT_EQ(one, plain.measure(q, rng_plain)) << "step " << step;
        ASSERT_EQ(one, reference.measure(q, rng_reference)) << "step " << step;
      } else if (what == 1) {
        const bool one = batched.measure(q, rng_batched);
        ASSERT_EQ(one, plain.measure(q, rng_plain)) << "step " << step;
        ASSERT_EQ(one, reference.measure(q, rng_reference)) << "step " << step;
        for (State *s : {&batched, &plain, &reference})
          s->pauli(q, one, false);
      } else if (what == 2) {
        const bool x = r.chance(0.5), z = r.chance(0.5);
        for (State *s : {&batched, &plain, &reference})
          s->pauli(q, x, z);
      } else if (what == 3) {
        const double p = batched.chance(q);
        ASSERT_EQ(std::bit_cast<std::uint64_t>(p), std::bit_cast<std::uint64_t>(plain.chance(q)))
            << "step " << step;
        ASSERT_EQ(p, reference.chance(q)) << "step " << step;
        ASSERT_TRUE(identical(batched, plain)) << "step " << step;
        ASSERT_TRUE(equal(batched, reference)) << "step " << step;
      } else {
        const vorn::ir::Gate g = random_gate(r, c.qubits, params);
        for (State *s : {&batched, &plain, &reference})
          s->gate(g, params);
      }
    }
    EXPECT_TRUE(identical(batched, plain)) << "seed " << seed;
    EXPECT_TRUE(equal(batched, reference)) << "seed " << seed;
    EXPECT_EQ(batched.render(), plain.render()) << "seed " << seed;
  }
}

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const Kernels kernels : {Kernels::Best, Kernels::Avx2, Kernels::Portable})
    for (const auto &[qubits, block] : std::vector<std::pair<std::size_t, std::size_t>>{{2, 4},
                                                                                        {4, 4},
                                                                                        {5, 4},
                                                                                        {7, 4},
                                                                                        {8, 5},
                                                                                        {10, 6},
                                                                                        {12, 7},
                                                                                        {13, 9},
                                                                                        {16, 5},
                                                                                        {16, 12},
                                                                                        {16, 14}})
      out.push_back({qubits, block, kernels});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Circuits, Batched, ::testing::ValuesIn(cases()), name_of);

// Writes through the arrays land after every gate handed over before them, and copies and moves
// carry the gates that still wait.
TEST(BatchedState, ReadsWritesCopiesAndMovesSeeEveryGate) {
  const State::Settings narrow{.block_qubits = 4};
  State s = make(8, narrow);
  for (QubitId q = 0; q < 8; ++q)
    s.gate(b::gate_of(GateKind::H, {}, {q}), {});
  s.gate(b::gate_of(GateKind::X, {}, {7}), {});
  const State copy = s; // copied while gates wait
  State moved = std::move(s);
  State plain = make(8, {.block_qubits = 0});
  for (QubitId q = 0; q < 8; ++q)
    plain.gate(b::gate_of(GateKind::H, {}, {q}), {});
  plain.gate(b::gate_of(GateKind::X, {}, {7}), {});
  EXPECT_TRUE(identical(copy, plain));
  EXPECT_TRUE(identical(moved, plain));

  // Reset to |0...0> through the arrays, as a run that reuses its state does, after more gates.
  moved.gate(b::gate_of(GateKind::Ry, {}, {6}), std::vector<double>{0.3});
  std::fill(moved.re.begin(), moved.re.end(), 0.0);
  std::fill(moved.im.begin(), moved.im.end(), 0.0);
  moved.re[0] = 1.0;
  moved.gate(b::gate_of(GateKind::X, {}, {5}), {});
  EXPECT_EQ(moved.re[0b100000], 1.0);
  EXPECT_EQ(moved.chance(6), 0.0);
}

// A one-qubit program of 17 qubits (wider than the default block) with mid-circuit measurements
// and resets, and final measurements.
vorn::ir::Program shot_program() {
  Random r{0x5407};
  std::vector<vorn::ir::Op> ops;
  const std::uint32_t n = 17;
  std::uint32_t result = 0;
  for (int layer = 0; layer < 4; ++layer) {
    for (QubitId q = 0; q < n; ++q)
      ops.push_back(b::gate(GateKind::Ry, {}, {q}, {b::real(r.angle())}));
    for (QubitId q = layer % 2; q + 1 < n; q += 2)
      ops.push_back(b::gate(GateKind::X, {q}, {q + 1}));
    ops.push_back(b::gate(GateKind::Rz, {3}, {n - 1}, {b::real(r.angle())}));
    if (layer == 1) {
      ops.push_back(b::measure(n - 2, result++));
      ops.push_back(b::reset(1));
    }
  }
  for (QubitId q = 0; q < n; q += 4)
    ops.push_back(b::measure(q, result++));
  return b::program(vorn::ir::Profile::Unrestricted, {.qubits = n, .results = result},
                    {b::block(std::move(ops), b::ret())});
}

std::map<std::string, int> per_shot_counts(const vorn::ir::Program &program,
                                           State::Settings settings) {
  std::map<std::string, int> counts;
  std::uint64_t rng = SplitMix64::measurement_stream(2026);
  for (int shot = 0; shot < 60; ++shot) {
    State s = make(program.num_qubits, settings);
    const exec::ShotRun run = exec::run_with(
        program, s, [&](State &e, QubitId q) { return e.measure(q, rng) ? 1 : 0; },
        [](State &, const vorn::ir::Op &, bool) {});
    ++counts[exec::count_key(run.results)];
  }
  return counts;
}

// Counts with every change on (batching, shapes, the widest kernels) against each one off.
TEST(BatchedState, PerShotCountsMatchWithEachChangeOnAndOff) {
  const vorn::ir::Program program = shot_program();
  const auto on = per_shot_counts(program, {});
  EXPECT_GT(on.size(), 5u); // the shots spread over many outcomes, so a changed draw would show
  const State::Settings offs[] = {{.block_qubits = 0},
                                  {.by_shape = false},
                                  {.kernels = Kernels::Avx2},
                                  {.block_qubits = 0, .kernels = Kernels::Avx2, .by_shape = false}};
  for (const State::Settings &off : offs)
    EXPECT_EQ(on, per_shot_counts(program, off))
        << "block " << off.block_qubits << ", " << kernels_name(off.kernels)
        << (off.by_shape ? "" : ", general kernel only");
}

// The sampler prepares its state with the default settings (batching on, since the program is
// wider than a block). Its kept state must equal the one prepared gate by gate, and its counts
// the ones drawn from that state by the sampling rule: one uniform per shot scaled by the total
// weight, the first index whose running total exceeds it.
TEST(BatchedState, SampledCountsMatchWithBatchingOnAndOff) {
  vorn::ir::Program program = shot_program();
  auto &ops = program.blocks[0].ops;
  std::erase_if(ops, [](const vorn::ir::Op &op) { return op.as<vorn::ir::Op::Reset>(); });
  std::erase_if(ops, [&](const vorn::ir::Op &op) {
    const auto *m = op.as<vorn::ir::Op::Measure>();
    return m && m->result == 0; // the mid-circuit one
  });
  ASSERT_FALSE(exec::needs_per_shot(program));
  const std::uint64_t shots = 2000, seed = 77;
  auto batched = exec::execute_vector(program, {.shots = shots, .seed = seed, .keep_state = true});
  ASSERT_TRUE(batched.has_value());
  ASSERT_TRUE(batched->state.has_value());

  State plain = make(program.num_qubits, {.block_qubits = 0});
  exec::run_with(
      program, plain, [](State &, QubitId) { return 0; },
      [](State &, const vorn::ir::Op &, bool) {});
  ASSERT_TRUE(identical(*batched->state, plain));

  std::vector<double> cumulative(plain.re.size());
  double total = 0;
  for (std::size_t i = 0; i < cumulative.size(); ++i)
    cumulative[i] = total += plain.re[i] * plain.re[i] + plain.im[i] * plain.im[i];
  const exec::Plan plan = exec::measurement_plan(program);
  std::map<std::string, std::uint64_t> counts;
  std::uint64_t rng = SplitMix64::measurement_stream(seed);
  for (std::uint64_t shot = 0; shot < shots; ++shot) {
    const double u = SplitMix64::next_f64(rng) * total;
    const auto at = std::upper_bound(cumulative.begin(), cumulative.end(), u);
    const std::size_t index = std::min<std::size_t>(at - cumulative.begin(), cumulative.size() - 1);
    std::vector<bool> results(program.num_results);
    for (const auto &[q, r] : plan)
      results.at(r) = (index >> q) & 1;
    ++counts[exec::count_key(results)];
  }
  EXPECT_EQ(batched->counts, counts);
}

} // namespace
