// CH-form stabilizer states and the stabilizer-rank engine, checked against the state vector:
// every amplitude of random circuits, including the global phase.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "ir/ir.hpp"
#include "program_builder.hpp"
#include "simulator/exec.hpp"
#include "simulator/rank.hpp"
#include "simulator/rng.hpp"
#include "simulator/state.hpp"
#include "support/panic.hpp"

namespace {

using vorn::build::gate_of;
using vorn::ir::GateKind;
using vorn::simulator::SplitMix64;
using vorn::simulator::rank::Bits;
using vorn::simulator::rank::Ch;
using vorn::simulator::rank::Complex;
using vorn::simulator::rank::Rank;
using vorn::simulator::state::State;

constexpr double kAmplitudeTolerance = 1e-10;
const Complex kI{0, 1};

State make_state(std::size_t n) {
  auto s = State::create(n);
  if (!s)
    throw std::runtime_error(s.error().message);
  return std::move(*s);
}

std::uint64_t pick(std::uint64_t &rng, std::uint64_t n) { return SplitMix64::next_u64(rng) % n; }

// The basis vector of a Ch of `width` qubits that puts bit i of `index` on qubit map[i].
Bits spread(std::uint64_t index, const std::vector<std::size_t> &map, std::size_t width) {
  Bits x(std::max<std::size_t>(1, (width + 63) / 64));
  for (std::size_t i = 0; i < map.size(); ++i)
    if ((index >> i) & 1)
      x[map[i] / 64] |= std::uint64_t{1} << (map[i] % 64);
  return x;
}

// Every amplitude of the state vector against the Ch, whose qubit map[i] plays qubit i.
::testing::AssertionResult same_amplitudes(const Ch &ch, const State &state,
                                           const std::vector<std::size_t> &map,
                                           Complex factor = {1, 0}) {
  for (std::uint64_t i = 0; i < state.re.size(); ++i) {
    const Complex want{state.re[i], state.im[i]};
    const Complex got = factor * ch.amplitude(spread(i, map, ch.num_qubits));
    if (std::abs(got - want) > kAmplitudeTolerance)
      return ::testing::AssertionFailure()
             << "amplitude of basis state " << i << " is " << got << ", expected " << want;
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::size_t> identity_map(std::size_t n) {
  std::vector<std::size_t> map(n);
  for (std::size_t i = 0; i < n; ++i)
    map[i] = i;
  return map;
}

// One random Clifford gate on both: h, s, cx (left multiplications), or x or z through their
// images.
void random_clifford_gate(Ch &ch, State &state, const std::vector<std::size_t> &map,
                          std::uint64_t &rng) {
  const std::size_t n = map.size();
  const auto a = pick(rng, n);
  switch (pick(rng, n > 1 ? 5 : 4)) {
  case 0:
    ch.h(map[a]);
    state.gate(gate_of(GateKind::H, {}, {static_cast<std::uint32_t>(a)}), {});
    break;
  case 1:
    ch.left_s(map[a]);
    state.gate(gate_of(GateKind::S, {}, {static_cast<std::uint32_t>(a)}), {});
    break;
  case 2: {
    const auto [t, phase] = ch.x_image(map[a]);
    ch.s = t;
    ch.omega *= phase;
    state.pauli(a, true, false);
    break;
  }
  case 3: {
    const auto [t, phase] = ch.z_image(map[a]);
    ch.s = t;
    ch.omega *= phase;
    state.pauli(a, false, true);
    break;
  }
  default: {
    const auto b = (a + 1 + pick(rng, n - 1)) % n;
    ch.left_cx(map[a], map[b]);
    state.gate(
        gate_of(GateKind::X, {static_cast<std::uint32_t>(a)}, {static_cast<std::uint32_t>(b)}), {});
    break;
  }
  }
}

// ---- CH form ----

struct CliffordCase {
  std::string name;
  std::size_t width;            // qubits of the Ch
  std::vector<std::size_t> map; // the Ch qubits the circuit acts on
  std::uint64_t seed;
};

class ChCircuits : public ::testing::TestWithParam<CliffordCase> {};

// Random Clifford circuits, checked every few gates so that a wrong update is caught near where
// it happens; the wide cases put the circuit's qubits across word boundaries.
TEST_P(ChCircuits, MatchTheStateVectorWithPhase) {
  const CliffordCase &c = GetParam();
  Ch ch(c.width);
  State state = make_state(c.map.size());
  std::uint64_t rng = c.seed;
  for (int gate = 1; gate <= 300; ++gate) {
    random_clifford_gate(ch, state, c.map, rng);
    if (gate % 10 == 0) {
      ASSERT_TRUE(same_amplitudes(ch, state, c.map)) << "after gate " << gate;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ch, ChCircuits,
    ::testing::Values(CliffordCase{"one", 1, {0}, 1}, CliffordCase{"two", 2, {0, 1}, 2},
                      CliffordCase{"three", 3, {0, 1, 2}, 3},
                      CliffordCase{"five", 5, identity_map(5), 5},
                      CliffordCase{"eight", 8, identity_map(8), 8},
                      CliffordCase{"eight_again", 8, identity_map(8), 88},
                      CliffordCase{"across_words", 130, {0, 63, 64, 65, 127, 128, 129}, 9},
                      CliffordCase{"high_words", 200, {199, 3, 150, 64, 100, 63}, 10}),
    [](const ::testing::TestParamInfo<CliffordCase> &info) { return info.param.name; });

// Right multiplications change U_C on the other side: from U_C = I with a random s and Hadamard
// layer, omega L_m..L_1 R_1..R_k U_H |s> is built on the state vector gate by gate.
TEST(Ch, LeftAndRightMultiplicationsMatchTheStateVector) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    const std::size_t n = 2 + seed % 5;
    std::uint64_t rng = seed * 7919;
    Ch ch(n);
    ch.s[0] = SplitMix64::next_u64(rng) & ((std::uint64_t{1} << n) - 1);
    ch.v[0] = SplitMix64::next_u64(rng) & ((std::uint64_t{1} << n) - 1);
    const Complex omega = std::polar(1.0, 0.3 * static_cast<double>(seed));
    ch.omega = omega;
    std::vector<vorn::ir::Gate> left, right;
    for (int i = 0; i < 60; ++i) {
      const auto a = static_cast<std::uint32_t>(pick(rng, n));
      const auto b = static_cast<std::uint32_t>((a + 1 + pick(rng, n - 1)) % n);
      switch (pick(rng, 4)) {
      case 0:
        ch.left_s(a);
        left.push_back(gate_of(GateKind::S, {}, {a}));
        break;
      case 1:
        ch.left_cx(a, b);
        left.push_back(gate_of(GateKind::X, {a}, {b}));
        break;
      case 2:
        ch.right_s(a);
        right.push_back(gate_of(GateKind::S, {}, {a}));
        break;
      default:
        ch.right_cx(a, b);
        right.push_back(gate_of(GateKind::X, {a}, {b}));
        break;
      }
    }
    State state = make_state(n);
    for (std::uint32_t q = 0; q < n; ++q) {
      if ((ch.s[0] >> q) & 1)
        state.pauli(q, true, false);
      if ((ch.v[0] >> q) & 1)
        state.gate(gate_of(GateKind::H, {}, {q}), {});
    }
    for (auto it = right.rbegin(); it != right.rend(); ++it)
      state.gate(*it, {});
    for (const auto &g : left)
      state.gate(g, {});
    EXPECT_TRUE(same_amplitudes(ch, state, identity_map(n), 1.0 / omega)) << "seed " << seed;
  }
}

// combine against its definition: U_C U_H (|t> + i^c |u>) from two copies with s = t and s = u,
// for every c, with the differing bits all under Hadamards (the table) or not (the pivot
// without one), over random states so that both orders of the pair occur.
TEST(Ch, CombineRewritesTheSumOfTwoBasisVectors) {
  const std::size_t n = 5;
  const auto map = identity_map(n);
  for (unsigned c = 0; c < 4; ++c)
    for (const bool hadamards_only : {true, false})
      for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        std::uint64_t rng = seed * 1000 + c * 10 + hadamards_only;
        Ch ch(n);
        State scratch = make_state(n);
        for (int i = 0; i < 40; ++i)
          random_clifford_gate(ch, scratch, map, rng);
        for (std::size_t q = 0; q < n; ++q) // at least two Hadamards to choose from
          if (pick(rng, 2) == 0)
            ch.v[0] |= std::uint64_t{1} << q;
        ch.v[0] |= 0b11;
        const std::uint64_t t = SplitMix64::next_u64(rng) & 0b11111;
        std::uint64_t d = SplitMix64::next_u64(rng) & ch.v[0];
        if (d == 0)
          d = 0b1;
        if (!hadamards_only) {
          std::vector<std::size_t> plain;
          for (std::size_t q = 0; q < n; ++q)
            if (!((ch.v[0] >> q) & 1))
              plain.push_back(q);
          if (plain.empty())
            continue; // every qubit carries a Hadamard in this draw
          d |= std::uint64_t{1} << plain[pick(rng, plain.size())];
        }
        const Bits tb{t}, ub{t ^ d};
        Ch at = ch, au = ch;
        at.s = tb;
        au.s = ub;
        Ch combined = ch;
        const Complex w = combined.combine(tb, ub, c);
        for (std::uint64_t x = 0; x < (1u << n); ++x) {
          const Bits xb{x};
          const Complex want = at.amplitude(xb) + std::pow(kI, c) * au.amplitude(xb);
          ASSERT_LT(std::abs(w * combined.amplitude(xb) - want), kAmplitudeTolerance)
              << "c " << c << ", seed " << seed << ", x " << x;
        }
      }
}

TEST(Ch, HadamardOnZeroAndBack) {
  Ch ch(3);
  ch.h(1);
  EXPECT_EQ(ch.v, Bits{0b010});
  EXPECT_EQ(ch.s, Bits{0});
  ch.h(1);
  const Complex one{1, 0};
  EXPECT_LT(std::abs(ch.omega - one), 1e-15);
  EXPECT_LT(std::abs(ch.amplitude(Bits{0}) - one), 1e-15);
  for (std::uint64_t x = 1; x < 8; ++x)
    EXPECT_EQ(ch.amplitude(Bits{x}), Complex{}) << x;
}

TEST(Ch, InitialStateAndItsImages) {
  Ch ch(4);
  EXPECT_EQ(ch.amplitude(Bits{0}), Complex(1, 0));
  for (std::uint64_t x = 1; x < 16; ++x)
    EXPECT_EQ(ch.amplitude(Bits{x}), Complex{}) << x;
  const auto xi = ch.x_image(2);
  EXPECT_EQ(xi.t, Bits{0b100});
  EXPECT_EQ(xi.phase, Complex(1, 0));
  const auto zi = ch.z_image(2);
  EXPECT_EQ(zi.t, Bits{0});
  EXPECT_EQ(zi.phase, Complex(1, 0));
  ch.h(0);
  EXPECT_LT(std::abs(ch.amplitude(Bits{0}) - std::sqrt(0.5)), 1e-15);
  EXPECT_LT(std::abs(ch.amplitude(Bits{1}) - std::sqrt(0.5)), 1e-15);
  // Bits at the width or beyond are not qubits of the state; missing words read as zero.
  EXPECT_EQ(ch.amplitude(Bits{0b10001}), ch.amplitude(Bits{1}));
  EXPECT_EQ(ch.amplitude(Bits{1, 1}), ch.amplitude(Bits{1}));
  EXPECT_EQ(ch.amplitude(Bits{}), ch.amplitude(Bits{0}));
}

TEST(Ch, BellState) {
  Ch ch(2);
  ch.h(0);
  ch.left_cx(0, 1);
  EXPECT_LT(std::abs(ch.amplitude(Bits{0b00}) - std::sqrt(0.5)), 1e-15);
  EXPECT_LT(std::abs(ch.amplitude(Bits{0b11}) - std::sqrt(0.5)), 1e-15);
  EXPECT_EQ(ch.amplitude(Bits{0b01}), Complex{});
  EXPECT_EQ(ch.amplitude(Bits{0b10}), Complex{});
}

// S twice is Z and four times the identity, on a state where every amplitude is non-zero.
TEST(Ch, LeftSPowers) {
  Ch plus(2);
  plus.h(0);
  plus.h(1);
  Ch twice = plus, four = plus;
  for (int i = 0; i < 2; ++i)
    twice.left_s(0);
  for (int i = 0; i < 4; ++i)
    four.left_s(0);
  for (std::uint64_t x = 0; x < 4; ++x) {
    const Complex base = plus.amplitude(Bits{x});
    EXPECT_LT(std::abs(twice.amplitude(Bits{x}) - (x & 1 ? -base : base)), 1e-15) << x;
    EXPECT_LT(std::abs(four.amplitude(Bits{x}) - base), 1e-15) << x;
  }
}

TEST(Ch, OnesListsSetBitsAcrossWords) {
  const Bits bits{(std::uint64_t{1} << 63) | 1, 1, 0, 0b100};
  EXPECT_EQ(vorn::simulator::rank::ones(bits), (std::vector<std::size_t>{0, 63, 64, 194}));
  EXPECT_TRUE(vorn::simulator::rank::ones(Bits{0, 0}).empty());
}

// ---- the engine ----

Rank make_rank(std::size_t n, std::uint64_t shots, std::uint64_t seed) {
  auto r = Rank::create(n, shots, seed);
  if (!r)
    throw std::runtime_error(r.error().message);
  return std::move(*r);
}

// Every amplitude of the state vector against the weighted sum, whose qubit map[i] plays qubit i.
::testing::AssertionResult same_amplitudes(const Rank &rank, const State &state,
                                           const std::vector<std::size_t> &map) {
  for (std::uint64_t i = 0; i < state.re.size(); ++i) {
    const Complex want{state.re[i], state.im[i]};
    const Complex got = rank.amplitude(spread(i, map, rank.num_qubits));
    if (std::abs(got - want) > kAmplitudeTolerance)
      return ::testing::AssertionFailure()
             << "amplitude of basis state " << i << " is " << got << ", expected " << want << " ("
             << rank.terms.size() << " terms)";
  }
  return ::testing::AssertionSuccess();
}

// One gate of a random program in the engine's gate set, with its parameters. `rotations` counts
// down the non-Clifford rz still allowed.
struct RandomGate {
  vorn::ir::Gate gate;
  std::vector<double> params;
};

RandomGate random_gate(std::uint64_t &rng, std::size_t n, int &rotations) {
  const auto a = static_cast<std::uint32_t>(pick(rng, n));
  const auto b = static_cast<std::uint32_t>(n > 1 ? (a + 1 + pick(rng, n - 1)) % n : a);
  switch (pick(rng, 6)) {
  case 0:
  case 1:
    return {gate_of(GateKind::Sx, {}, {a}), {}};
  case 2: {
    // A multiple of pi/2, some far from the first turn, or a rotation that splits the terms.
    const auto k = static_cast<double>(pick(rng, 41)) - 20;
    double theta = k * M_PI / 2;
    if (rotations > 0 && pick(rng, 2) == 0) {
      --rotations;
      theta = (SplitMix64::next_f64(rng) - 0.5) * 4 * M_PI;
    }
    return {gate_of(GateKind::Rz, {}, {a}, {vorn::build::real(theta)}), {theta}};
  }
  case 3:
    return {gate_of(GateKind::X, {}, {a}), {}};
  default:
    if (n == 1)
      return {gate_of(GateKind::Sx, {}, {a}), {}};
    return {gate_of(GateKind::X, {a}, {b}), {}};
  }
}

struct ProgramCase {
  std::string name;
  std::size_t width;            // qubits of the engine
  std::vector<std::size_t> map; // the engine qubits the program acts on
  int rotations;                // non-Clifford rz
  int gates;
  std::uint64_t seed;
};

class RankPrograms : public ::testing::TestWithParam<ProgramCase> {};

// Random rz-sx-x-cx programs with Paulis between the gates, checked every few gates and once
// every allowed rotation has split the sum.
TEST_P(RankPrograms, WeightedSumMatchesTheStateVector) {
  const ProgramCase &c = GetParam();
  Rank rank = make_rank(c.width, 3, c.seed);
  State state = make_state(c.map.size());
  std::uint64_t rng = c.seed;
  int rotations = c.rotations;
  for (int i = 1; i <= c.gates; ++i) {
    RandomGate g = random_gate(rng, c.map.size(), rotations);
    state.gate(g.gate, g.params);
    for (auto &q : g.gate.controls)
      q = static_cast<std::uint32_t>(c.map[q]);
    for (auto &q : g.gate.targets)
      q = static_cast<std::uint32_t>(c.map[q]);
    rank.gate(g.gate, g.params);
    if (pick(rng, 8) == 0) {
      const auto q = pick(rng, c.map.size());
      const bool x = pick(rng, 2), z = !x || pick(rng, 2);
      // Both engines apply X, then Z: with both, the amplitudes carry the same sign.
      state.pauli(q, x, z);
      rank.pauli(c.map[q], x, z);
    }
    if (i % 15 == 0 || i == c.gates) {
      ASSERT_TRUE(same_amplitudes(rank, state, c.map)) << "after gate " << i;
    }
  }
  EXPECT_EQ(rank.terms.size(), std::size_t{1} << (c.rotations - rotations));
  EXPECT_EQ(rotations, 0) << "the program should use every rotation";
}

INSTANTIATE_TEST_SUITE_P(
    Rank, RankPrograms,
    ::testing::Values(ProgramCase{"one_qubit", 1, {0}, 3, 60, 1},
                      ProgramCase{"two_qubits", 2, {0, 1}, 4, 80, 2},
                      ProgramCase{"three_clifford", 3, identity_map(3), 0, 120, 3},
                      ProgramCase{"six_qubits", 6, identity_map(6), 6, 150, 4},
                      ProgramCase{"ten_qubits_one", 10, identity_map(10), 1, 150, 5},
                      ProgramCase{"ten_qubits_ten", 10, identity_map(10), 10, 260, 6},
                      ProgramCase{"ten_qubits_ten_again", 10, identity_map(10), 10, 200, 66},
                      ProgramCase{"across_words", 140, {0, 1, 63, 64, 65, 139}, 5, 150, 7}),
    [](const ::testing::TestParamInfo<ProgramCase> &info) { return info.param.name; });

// Clifford angles keep one term, with their phase; k of a huge angle saturates.
TEST(Rank, CliffordRotationsKeepOneTerm) {
  for (const double theta : {M_PI / 2, M_PI / 2 + 5e-10, -3 * M_PI, 1e300, -1e300, 0.0}) {
    Rank rank = make_rank(2, 4, 1);
    rank.gate(gate_of(GateKind::Sx, {}, {0}), {});
    rank.gate(gate_of(GateKind::Rz, {}, {0}, {vorn::build::real(theta)}), std::vector{theta});
    EXPECT_EQ(rank.terms.size(), 1u) << theta;
  }
  Rank rank = make_rank(2, 4, 1);
  rank.gate(gate_of(GateKind::Sx, {}, {1}), {});
  const auto before = rank.records;
  rank.gate(gate_of(GateKind::Rz, {}, {1}, {vorn::build::real(0.3)}), std::vector{0.3});
  EXPECT_EQ(rank.terms.size(), 2u);
  EXPECT_EQ(rank.records, before);
}

// Gates outside the engine's shapes and qubits beyond the width are broken invariants of the
// engine choice: a panic, before anything changes.
TEST(Rank, OtherGatesAndQubitsBeyondTheWidthPanic) {
  Rank rank = make_rank(3, 2, 1);
  rank.gate(gate_of(GateKind::Sx, {}, {0}), {});
  const Rank before = rank;
  const std::vector<RandomGate> others = {
      {gate_of(GateKind::H, {}, {1}), {}},
      {gate_of(GateKind::Sx, {2}, {1}), {}},
      {gate_of(GateKind::Rz, {0}, {1}, {vorn::build::real(0.3)}), {0.3}},
      {gate_of(GateKind::Rz, {}, {1}), {}},
      {gate_of(GateKind::X, {0, 1}, {2}), {}},
      {gate_of(GateKind::X, {}, {1, 2}), {}},
      {gate_of(GateKind::X, {}, {3}), {}},
      {gate_of(GateKind::X, {5}, {1}), {}},
      {gate_of(GateKind::Sx, {}, {7}), {}},
  };
  for (const auto &g : others)
    EXPECT_THROW(rank.gate(g.gate, g.params), vorn::Panic) << g.gate.kind.name();
  EXPECT_THROW(rank.pauli(3, true, true), vorn::Panic);
  ASSERT_EQ(rank.terms.size(), before.terms.size());
  EXPECT_EQ(rank.records, before.records);
  EXPECT_EQ(rank.rng, before.rng);
  for (std::uint64_t x = 0; x < 8; ++x)
    EXPECT_EQ(rank.amplitude(Bits{x}), before.amplitude(Bits{x})) << x;
}

// An eleventh splitting rotation is beyond what the engine choice hands over.
TEST(Rank, MoreThanTheTermLimitIsABrokenInvariant) {
  Rank rank = make_rank(1, 0, 1);
  for (int i = 0; i < 10; ++i)
    rank.gate(gate_of(GateKind::Rz, {}, {0}, {vorn::build::real(0.1)}), std::vector{0.1});
  EXPECT_EQ(rank.terms.size(), 1024u);
  EXPECT_THROW(
      rank.gate(gate_of(GateKind::Rz, {}, {0}, {vorn::build::real(0.1)}), std::vector{0.1}),
      vorn::Panic);
}

// ---- sampling ----

using vorn::fixture::Counts;
using vorn::fixture::counts_match;
using vorn::fixture::Distribution;

bool record_bit(const Rank &rank, std::uint64_t shot, std::size_t q) {
  return (rank.record(shot)[q / 64] >> (q % 64)) & 1;
}

std::string record_key(const Rank &rank, std::uint64_t shot) {
  std::string key;
  for (std::size_t q = 0; q < rank.num_qubits; ++q)
    key += record_bit(rank, shot, q) ? '1' : '0';
  return key;
}

Counts counts_of_records(const Rank &rank) {
  Counts counts;
  for (std::uint64_t k = 0; k < rank.shots(); ++k)
    ++counts[record_key(rank, k)];
  return counts;
}

void apply(Rank &rank, GateKind kind, std::vector<std::uint32_t> controls,
           std::vector<std::uint32_t> targets, std::optional<double> theta = std::nullopt) {
  std::vector<double> params;
  std::vector<vorn::ir::Operand> operands;
  if (theta) {
    params.push_back(*theta);
    operands.push_back(vorn::build::real(*theta));
  }
  rank.gate(gate_of(kind, std::move(controls), std::move(targets), std::move(operands)), params);
}

// H up to a global phase, in the engine's gates.
void hadamard(Rank &rank, std::uint32_t q) {
  apply(rank, GateKind::Rz, {}, {q}, M_PI / 2);
  apply(rank, GateKind::Sx, {}, {q});
  apply(rank, GateKind::Rz, {}, {q}, M_PI / 2);
}

// A 40-qubit Clifford circuit with four T gates: six core qubits in superposition and
// interference, copied across the register by CNOTs, then a second layer on two of them and on
// the last qubit: outcomes reach across the register while eight bits decide them all.
void forty_qubit_circuit(Rank &rank) {
  for (std::uint32_t q = 0; q < 6; ++q)
    hadamard(rank, q);
  apply(rank, GateKind::Rz, {}, {0}, M_PI / 4);
  apply(rank, GateKind::Rz, {}, {3}, M_PI / 4);
  for (std::uint32_t q = 0; q < 6; ++q)
    apply(rank, GateKind::X, {q}, {(q + 1) % 6});
  hadamard(rank, 0);
  hadamard(rank, 3);
  for (std::uint32_t q = 6; q < 40; ++q)
    apply(rank, GateKind::X, {q % 6}, {q});
  for (std::uint32_t q : {2u, 39u})
    hadamard(rank, q);
  apply(rank, GateKind::Rz, {}, {2}, -M_PI / 4);
  apply(rank, GateKind::Rz, {}, {39}, M_PI / 4);
  for (std::uint32_t q : {2u, 39u})
    hadamard(rank, q);
  apply(rank, GateKind::X, {}, {17});
}

// Every outcome of that circuit: eight free bits, the final values of qubits 0 to 5 and 39 and
// the value of qubit 2 when it was copied, the other qubits copies of the core, qubit 17 flipped.
// The probabilities come from the terms and must add up to 1, which confirms the enumeration.
Distribution forty_qubit_exact(const Rank &rank) {
  Distribution out;
  double total = 0;
  for (std::uint64_t free = 0; free < 256; ++free) {
    Bits x(1);
    std::string key(40, '0');
    for (std::size_t q = 0; q < 40; ++q) {
      const std::size_t core = q % 6;
      bool value = q == 39               ? (free >> 7) & 1
                   : q >= 6 && core == 2 ? (free >> 6) & 1
                                         : (free >> core) & 1;
      if (q == 17)
        value = !value;
      if (value) {
        x[0] |= std::uint64_t{1} << q;
        key[q] = '1';
      }
    }
    const double p = std::norm(rank.amplitude(x));
    out[key] = p;
    total += p;
  }
  EXPECT_NEAR(total, 1.0, 1e-9) << "the enumeration misses outcomes";
  return out;
}

TEST(RankSampling, FortyQubitsMatchTheExactProbabilities) {
  Rank rank = make_rank(40, 100'000, 20261212);
  forty_qubit_circuit(rank);
  EXPECT_EQ(rank.terms.size(), 16u);
  EXPECT_TRUE(counts_match(counts_of_records(rank), forty_qubit_exact(rank)));
}

// The same seed gives the same records; another seed other records.
TEST(RankSampling, SeedDeterminesTheRecords) {
  const auto run = [](std::uint64_t seed) {
    Rank rank = make_rank(8, 500, seed);
    std::uint64_t rng = 77;
    int rotations = 4;
    for (int i = 0; i < 80; ++i) {
      const RandomGate g = random_gate(rng, 8, rotations);
      rank.gate(g.gate, g.params);
    }
    return rank;
  };
  const Rank a = run(5), b = run(5), c = run(6);
  EXPECT_EQ(a.records, b.records);
  EXPECT_EQ(a.rng, b.rng);
  EXPECT_NE(a.records, c.records);
}

// x and cx give every shot the same classical bits and draw nothing.
TEST(RankSampling, ClassicalProgramsDrawNothing) {
  const std::size_t n = 70;
  Rank rank = make_rank(n, 6, 42);
  std::vector<bool> bits(n);
  std::uint64_t rng = 3;
  for (int i = 0; i < 300; ++i) {
    const auto a = static_cast<std::uint32_t>(pick(rng, n));
    const auto b = static_cast<std::uint32_t>((a + 1 + pick(rng, n - 1)) % n);
    if (pick(rng, 3) == 0) {
      apply(rank, GateKind::X, {}, {a});
      bits[a] = !bits[a];
    } else {
      apply(rank, GateKind::X, {a}, {b});
      bits[b] = bits[b] != bits[a];
    }
  }
  EXPECT_EQ(rank.rng, SplitMix64::measurement_stream(42));
  for (std::uint64_t k = 0; k < rank.shots(); ++k)
    for (std::size_t q = 0; q < n; ++q)
      ASSERT_EQ(record_bit(rank, k, q), bits[q]) << "shot " << k << ", qubit " << q;
  // The amplitude of that string is a pure phase.
  Bits x(2);
  for (std::size_t q = 0; q < n; ++q)
    if (bits[q])
      x[q / 64] |= std::uint64_t{1} << (q % 64);
  EXPECT_NEAR(std::abs(rank.amplitude(x)), 1.0, 1e-12);
}

TEST(RankSampling, OneQubitSx) {
  Rank half = make_rank(1, 10'000, 9);
  apply(half, GateKind::Sx, {}, {0});
  EXPECT_TRUE(counts_match(counts_of_records(half), {{"0", 0.5}, {"1", 0.5}}));
  Rank twice = make_rank(1, 1'000, 9);
  apply(twice, GateKind::Sx, {}, {0});
  apply(twice, GateKind::Sx, {}, {0});
  EXPECT_EQ(counts_of_records(twice), (Counts{{"1", 1'000}}));
}

TEST(RankSampling, ZeroShotsStillUpdateTheTerms) {
  Rank rank = make_rank(1, 0, 9);
  apply(rank, GateKind::Sx, {}, {0});
  EXPECT_TRUE(rank.records.empty());
  EXPECT_EQ(rank.rng, SplitMix64::measurement_stream(9));
  EXPECT_LT(std::abs(rank.amplitude(Bits{1}) - Complex(0.5, -0.5)), 1e-15);
}

// A record the state cannot hold has amplitude 0 both ways: its bit becomes 0, with its draw
// still made in turn.
TEST(RankSampling, ImpossibleGroupGivesZero) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    Rank rank = make_rank(2, 3, seed);
    rank.record(1)[0] = 0b11;
    apply(rank, GateKind::Sx, {}, {0});
    EXPECT_EQ(rank.record(1)[0], 0b10u) << seed;
    std::uint64_t rng = SplitMix64::measurement_stream(seed);
    for (int i = 0; i < 3; ++i)
      SplitMix64::next_u64(rng);
    EXPECT_EQ(rank.rng, rng);
  }
}

// The draws of one sx, replayed with an ordered map of groups: keys in ascending order word by
// word from the first, shots in ascending order within a group, one uniform per shot.
TEST(RankSampling, DrawOrderFollowsTheGroups) {
  const std::size_t n = 70;
  Rank rank = make_rank(n, 300, 11);
  const std::vector<std::uint32_t> active = {0, 1, 5, 63, 64, 65, 69};
  for (std::uint32_t q : active)
    hadamard(rank, q);
  apply(rank, GateKind::Rz, {}, {64}, 0.7);
  apply(rank, GateKind::X, {1}, {69});
  apply(rank, GateKind::X, {65}, {0});
  hadamard(rank, 64);
  apply(rank, GateKind::Rz, {}, {5}, 0.3);
  for (const std::uint32_t q : {5u, 64u}) {
    // The terms after the gate, without resampling, from a copy with no shots.
    Rank terms_only = rank;
    terms_only.records.clear();
    apply(terms_only, GateKind::Sx, {}, {q});
    std::map<Bits, std::vector<std::uint64_t>> groups;
    for (std::uint64_t k = 0; k < rank.shots(); ++k) {
      Bits key(rank.record(k).begin(), rank.record(k).end());
      key[q / 64] &= ~(std::uint64_t{1} << (q % 64));
      groups[key].push_back(k);
    }
    ASSERT_GT(groups.size(), 4u);
    Bits want = rank.records;
    std::uint64_t rng = rank.rng;
    for (const auto &[key, shots] : groups) {
      Bits one = key;
      one[q / 64] |= std::uint64_t{1} << (q % 64);
      const double p0 = std::norm(terms_only.amplitude(key)),
                   p1 = std::norm(terms_only.amplitude(one));
      for (const std::uint64_t k : shots) {
        const double u = SplitMix64::next_f64(rng);
        const bool bit = !(p1 <= u * (p0 + p1));
        std::uint64_t &word = want[k * rank.words + q / 64];
        word = (word & ~(std::uint64_t{1} << (q % 64))) | (std::uint64_t{bit} << (q % 64));
      }
    }
    apply(rank, GateKind::Sx, {}, {q});
    EXPECT_EQ(rank.records, want) << "sx on qubit " << q;
    EXPECT_EQ(rank.rng, rng);
  }
}

} // namespace

// ---- the engine fixture ----

namespace vorn::fixture {
namespace {

// The table's gates in the engine's gate set (rz, sx, x with at most one control), equal up to a
// global phase.
ir::Program rz_sx_cx(const ir::Program &program) {
  using namespace build;
  ir::Program out = program;
  for (ir::Block &block : out.blocks) {
    std::vector<ir::Op> ops;
    for (const ir::Op &op : block.ops) {
      const ir::Gate *g = op.as_gate();
      if (!g) {
        ops.push_back(op);
        continue;
      }
      const std::vector<QubitId> c(g->controls.begin(), g->controls.end()),
          t(g->targets.begin(), g->targets.end());
      const auto rz = [&](QubitId q, double theta) {
        ops.push_back(gate(GateKind::Rz, {}, {q}, {real(theta)}));
      };
      const auto sx = [&](QubitId q) { ops.push_back(gate(GateKind::Sx, {}, {q})); };
      const auto cx = [&](QubitId a, QubitId b) { ops.push_back(gate(GateKind::X, {a}, {b})); };
      const auto h = [&](QubitId q) {
        rz(q, M_PI / 2);
        sx(q);
        rz(q, M_PI / 2);
      };
      switch (g->kind.tag) {
      case GateKind::H:
        h(t[0]);
        break;
      case GateKind::S:
        rz(t[0], M_PI / 2);
        break;
      case GateKind::Sdg:
        rz(t[0], -M_PI / 2);
        break;
      case GateKind::T:
        rz(t[0], M_PI / 4);
        break;
      case GateKind::Tdg:
        rz(t[0], -M_PI / 4);
        break;
      case GateKind::Sx:
        sx(t[0]);
        break;
      case GateKind::Sxdg:
        sx(t[0]);
        sx(t[0]);
        sx(t[0]);
        break;
      case GateKind::Swap:
        cx(t[0], t[1]);
        cx(t[1], t[0]);
        cx(t[0], t[1]);
        break;
      case GateKind::X:
        ops.push_back(op);
        break;
      case GateKind::Y: // S X S^-1 under a control, X Z alone
        if (c.empty()) {
          rz(t[0], M_PI);
          ops.push_back(gate(GateKind::X, {}, {t[0]}));
        } else {
          rz(t[0], -M_PI / 2);
          cx(c[0], t[0]);
          rz(t[0], M_PI / 2);
        }
        break;
      case GateKind::Z:
        if (c.empty()) {
          rz(t[0], M_PI);
        } else {
          h(t[0]);
          cx(c[0], t[0]);
          h(t[0]);
        }
        break;
      default:
        throw std::runtime_error("no rz-sx-cx form for this gate");
      }
    }
    block.ops = std::move(ops);
  }
  return out;
}

// Programs that sample their measurements from one final state: one block without successors,
// no reset, no gate after a measurement of its qubits.
bool sampled(const ir::Program &program) {
  if (program.blocks.size() != 1 || !program.blocks[0].term.successors().empty())
    return false;
  std::vector<bool> measured(program.num_qubits);
  for (const ir::Op &op : program.blocks[0].ops) {
    if (const auto *m = op.as<ir::Op::Measure>())
      measured.at(m->qubit) = true;
    else if (op.as<ir::Op::Reset>())
      return false;
    else if (op.as_gate())
      for (ir::QubitId q : op.qubits())
        if (measured.at(q))
          return false;
  }
  return true;
}

// The rank engine draws every shot in its one run; the planned pairs read the records.
struct RankEngine {
  static simulator::rank::Rank run(const ir::Program &program, std::uint64_t shots,
                                   std::uint64_t seed) {
    Rank rank = make_rank(program.num_qubits, shots, seed);
    simulator::exec::run_with(
        rz_sx_cx(program), rank, [](Rank &, ir::QubitId) { return 0; },
        [](Rank &, const ir::Op &, bool) {});
    return rank;
  }

  static Counts counts(const ir::Program &program, std::uint64_t shots, std::uint64_t seed) {
    const Rank rank = run(program, shots, seed);
    const simulator::exec::Plan plan = simulator::exec::measurement_plan(program);
    Counts out;
    for (std::uint64_t k = 0; k < shots; ++k) {
      std::vector<bool> results(program.num_results);
      for (const auto &[q, r] : plan)
        results.at(r) = record_bit(rank, k, q);
      ++out[simulator::exec::format_results(results)];
    }
    return out;
  }

  // Every basis state's probability from the terms.
  static std::optional<Distribution> probabilities(const ir::Program &program) {
    const Rank rank = run(program, 0, 0);
    const simulator::exec::Plan plan = simulator::exec::measurement_plan(program);
    Distribution out;
    for (std::uint64_t i = 0; i < (std::uint64_t{1} << program.num_qubits); ++i) {
      const double p = std::norm(rank.amplitude(Bits{i}));
      if (p == 0)
        continue;
      std::vector<bool> results(program.num_results);
      for (const auto &[q, r] : plan)
        results.at(r) = (i >> q) & 1;
      out[simulator::exec::format_results(results)] += p;
    }
    return out;
  }
};

std::vector<EngineProgram> sampled_programs() {
  std::vector<EngineProgram> out;
  for (EngineProgram &p : engine_programs())
    if (sampled(p.program))
      out.push_back(std::move(p));
  return out;
}

class RankRuns : public ::testing::TestWithParam<EngineProgram> {};

TEST_P(RankRuns, MatchTheReference) { EXPECT_TRUE(check_engine<RankEngine>(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Engines, RankRuns, ::testing::ValuesIn(sampled_programs()),
                         [](const ::testing::TestParamInfo<EngineProgram> &info) {
                           return info.param.name;
                         });

} // namespace
} // namespace vorn::fixture
