// Branch exploration against hand-counted runs and against the state vector's own
// probabilities, the tableau against the state vector on one wide Clifford program, the
// comparison's lines, and the inconclusive roads: numbers that are not finite, the run limit,
// the memory budget and an engine that cannot be allocated.
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/equiv.hpp"
#include "ir/ir.hpp"
#include "program_builder.hpp"
#include "simulator/exec.hpp"
#include "simulator/rng.hpp"
#include "simulator/state.hpp"
#include "simulator/tableau.hpp"

namespace vorn::equiv {
namespace {

using namespace vorn::build;
// The builder's number, not the numeric helpers' namespace.
using ir::GateKind;
using ir::Op;
using ir::Program;
using simulator::SplitMix64;
using simulator::state::State;
using simulator::tableau::Tableau;
using vorn::build::num;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One block of ops that returns.
Program straight(Sizes sizes, std::vector<Op> ops) {
  return program(ir::Profile::Unrestricted, sizes, {block(std::move(ops), ret())});
}

Op g(GateKind kind, std::vector<QubitId> targets, std::vector<Operand> params = {}) {
  return gate(kind, {}, std::move(targets), std::move(params));
}
Op cx(QubitId c, QubitId t) { return gate(GateKind::X, {c}, {t}); }

Exploration explored(const Program &p, std::size_t budget = default_budget()) {
  auto e = explore(p, budget);
  if (!e)
    ADD_FAILURE() << e.error().message;
  return e ? std::move(*e) : Exploration{};
}

const State &state_of(const Branch &b) { return std::get<State>(b.state); }

// The amplitude of basis index i, for checking final states.
std::complex<double> amp(const State &s, std::size_t i) { return {s.re[i], s.im[i]}; }

// ---- exploration of small programs, runs counted by hand ----

TEST(Explore, NoResultsNoMeasurementsIsOneRun) {
  const Exploration e = explored(straight({.qubits = 1}, {g(GateKind::H, {0})}));
  EXPECT_EQ(e.runs, 1u);
  EXPECT_EQ(e.unexplored, 0.0);
  ASSERT_EQ(e.outcomes.size(), 1u);
  const auto &[key, branch] = *e.outcomes.begin();
  EXPECT_EQ(key, "(no measurements)");
  EXPECT_EQ(branch.probability, 1.0);
  EXPECT_EQ(branch.count, 1u);
  EXPECT_NEAR(amp(state_of(branch), 1).real(), std::numbers::sqrt2 / 2, 1e-15);
}

TEST(Explore, BellPairTakesFiveRuns) {
  const Exploration e = explored(straight(
      {.qubits = 2, .results = 2}, {g(GateKind::H, {0}), cx(0, 1), measure(0, 0), measure(1, 1)}));
  // The first run stops at the first measurement, the next two at the second (determined)
  // one, whose zero-probability children go to the unexplored sum as 0; the last two complete.
  EXPECT_EQ(e.runs, 5u);
  EXPECT_EQ(e.unexplored, 0.0);
  ASSERT_EQ(e.outcomes.size(), 2u);
  for (const auto &[key, index] : {std::pair{"00", 0}, std::pair{"11", 3}}) {
    ASSERT_TRUE(e.outcomes.contains(key)) << key;
    const Branch &b = e.outcomes.at(key);
    EXPECT_NEAR(b.probability, 0.5, 1e-15) << key;
    EXPECT_EQ(b.count, 1u) << key;
    EXPECT_NEAR(std::abs(amp(state_of(b), index)), 1.0, 1e-15) << key;
  }
}

TEST(Explore, UnrecordedResetJoinsTwoPaths) {
  const Exploration e = explored(straight({.qubits = 1}, {g(GateKind::H, {0}), reset(0)}));
  EXPECT_EQ(e.runs, 3u);
  ASSERT_EQ(e.outcomes.size(), 1u);
  const Branch &b = e.outcomes.at("(no measurements)");
  EXPECT_EQ(b.count, 2u);
  EXPECT_NEAR(b.probability, 1.0, 1e-15);
  EXPECT_NEAR(amp(state_of(b), 0).real(), 1.0, 1e-15); // the first path, reset from 0
}

TEST(Explore, ReturnedValuesJoinTheKey) {
  // r0 is measured and recorded, then a tuple of the bit and a constant.
  const Exploration e =
      explored(straight({.qubits = 1, .results = 1}, {g(GateKind::H, {0}), measure(0, 0),
                                                      record(ir::OutputKind::Tuple, {.count = 2}),
                                                      record_result(0), record_value(num(7))}));
  ASSERT_EQ(e.outcomes.size(), 2u);
  EXPECT_TRUE(e.outcomes.contains("0 returning (0, 7)"));
  EXPECT_TRUE(e.outcomes.contains("1 returning (1, 7)"));
}

TEST(Explore, RunsToTheStepLimitAreUnexplored) {
  // A loop without measurements: one run, cut at the step limit.
  const Program p =
      program(ir::Profile::Unrestricted, {.qubits = 1}, {block({g(GateKind::X, {0})}, br(0))});
  const Exploration e = explored(p);
  EXPECT_EQ(e.runs, 1u);
  EXPECT_TRUE(e.outcomes.empty());
  EXPECT_EQ(e.unexplored, 1.0);
}

TEST(Explore, StopsAfterExactlyTheRunLimit) {
  // Fourteen random measurements of one qubit: 2^15 - 1 runs would explore it all. Breadth
  // first, the first 2^14 - 1 runs split levels 0 to 13 and the rest complete the first paths
  // of level 14, 0 before 1, that is the smallest keys.
  std::vector<Op> ops;
  for (ResultId r = 0; r < 14; ++r) {
    ops.push_back(g(GateKind::H, {0}));
    ops.push_back(measure(0, r));
  }
  const Exploration e = explored(straight({.qubits = 1, .results = 14}, std::move(ops)));
  EXPECT_EQ(e.runs, kRunLimit);
  const std::size_t completed = kRunLimit - ((1u << 14) - 1);
  ASSERT_EQ(e.outcomes.size(), completed);
  EXPECT_NEAR(e.unexplored, static_cast<double>((1u << 14) - completed) / (1u << 14), 1e-12);
  std::string last;
  for (int bit = 13; bit >= 0; --bit)
    last += ((completed - 1) >> bit) & 1 ? '1' : '0';
  EXPECT_EQ(e.outcomes.rbegin()->first, last);
  EXPECT_EQ(e.outcomes.begin()->first, std::string(14, '0'));
}

TEST(Explore, BranchingLoopRunsToTheLimitWithEverythingUnexplored) {
  // Measures a fresh superposition forever: every run splits, none completes.
  const Program p = program(ir::Profile::Unrestricted, {.qubits = 1, .results = 1},
                            {block({g(GateKind::H, {0}), measure(0, 0)}, br(0))});
  const Exploration e = explored(p);
  EXPECT_EQ(e.runs, kRunLimit);
  EXPECT_TRUE(e.outcomes.empty());
  EXPECT_NEAR(e.unexplored, 1.0, 1e-12);
}

TEST(Explore, FeedbackLoopEndsWhenTheRestIsNegligible) {
  // Repeat until a measurement gives 1: outcome 1 after k rounds has probability 2^-k; the last
  // followed round is the one whose 0-child falls below 1e-12.
  const Program p = program(
      ir::Profile::Unrestricted, {.qubits = 1, .results = 1, .values = 1},
      {block({reset(0), g(GateKind::H, {0}), measure(0, 0), assign(0, ir::Scalar::i1(), read(0))},
             cond_br(val(0), 1, 0)),
       block({}, ret())});
  const Exploration e = explored(p);
  ASSERT_EQ(e.outcomes.size(), 1u);
  const Branch &b = e.outcomes.at("1");
  EXPECT_EQ(b.count, 39u); // 2^-40 < 1e-12 <= 2^-39
  EXPECT_NEAR(b.probability + e.unexplored, 1.0, 1e-15);
  EXPECT_NEAR(e.unexplored, std::ldexp(1.0, -39), 1e-20);
}

// ---- probabilities against the state vector ----

// Random circuits of four qubits with every qubit measured at the end: the probability of each
// key is the squared amplitude of its basis state before the measurements.
TEST(Explore, TerminalMeasurementsMatchSquaredAmplitudes) {
  constexpr std::uint32_t n = 4;
  static const GateKind::Tag kinds[] = {GateKind::H,  GateKind::T,  GateKind::Sx,
                                        GateKind::Rx, GateKind::Ry, GateKind::Y};
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    std::uint64_t rng = seed;
    std::vector<Op> gates;
    for (int i = 0; i < 24; ++i) {
      const auto q = static_cast<QubitId>(SplitMix64::next_u64(rng) % n);
      const GateKind::Tag kind = kinds[SplitMix64::next_u64(rng) % 6];
      if (i % 3 == 2)
        gates.push_back(cx(q, (q + 1) % n));
      else if (kind == GateKind::Rx || kind == GateKind::Ry)
        gates.push_back(g(kind, {q}, {real(6.0 * SplitMix64::next_f64(rng))}));
      else
        gates.push_back(g(kind, {q}));
    }
    // The reference: the gates alone, interpreted on a state vector.
    State reference = *State::create(n);
    const auto unused = [](State &, QubitId) { return 2u; };
    (void)simulator::exec::run_with(straight({.qubits = n}, gates), reference, unused,
                                    [](State &, const Op &, bool) {});
    std::vector<Op> ops = gates;
    for (QubitId q = 0; q < n; ++q)
      ops.push_back(measure(q, q));
    const Exploration e = explored(straight({.qubits = n, .results = n}, ops));
    double total = e.unexplored;
    for (std::size_t i = 0; i < (1u << n); ++i) {
      std::string key;
      for (QubitId q = 0; q < n; ++q)
        key += (i >> q) & 1 ? '1' : '0';
      const double want = std::norm(amp(reference, i));
      const auto it = e.outcomes.find(key);
      const double got = it == e.outcomes.end() ? 0.0 : it->second.probability;
      EXPECT_NEAR(got, want, 1e-12) << "seed " << seed << " key " << key;
      total += got;
    }
    EXPECT_NEAR(total, 1.0, 1e-12);
  }
}

// ---- the tableau against the state vector ----

// P|psi> for a stabilizer row of the canonical form: sign · i^(number of Y) · (-1)^|i & z| moves
// amplitude i to i xor x.
bool stabilizes(const State &s, std::uint64_t xmask, std::uint64_t zmask, bool minus) {
  const int ys = std::popcount(xmask & zmask);
  std::complex<double> factor = minus ? -1.0 : 1.0;
  for (int k = 0; k < ys % 4; ++k)
    factor *= std::complex<double>(0.0, 1.0);
  for (std::size_t i = 0; i < s.re.size(); ++i) {
    const double parity = std::popcount(i & zmask) % 2 ? -1.0 : 1.0;
    if (std::abs(factor * parity * amp(s, i) - amp(s, i ^ xmask)) > 1e-9)
      return false;
  }
  return true;
}

TEST(Explore, TableauAndStateVectorAgreeOnAWideCliffordProgram) {
  constexpr std::uint32_t n = 21;
  const Program p =
      straight({.qubits = n, .results = 4},
               {g(GateKind::H, {0}), cx(0, 1), cx(1, 2), g(GateKind::H, {3}), g(GateKind::S, {3}),
                cx(3, 20), measure(1, 0), g(GateKind::H, {1}), measure(1, 1), measure(20, 2),
                cx(0, 19), g(GateKind::Sxdg, {19}), g(GateKind::X, {2}), measure(2, 3),
                g(GateKind::Y, {5}), g(GateKind::H, {10}),
                g(GateKind::Rz, {7}, {real(std::numbers::pi / 2)}), g(GateKind::H, {7})});
  const auto tableau = explore_with<Tableau>(p);
  const auto vector = explore_with<State>(p);
  ASSERT_TRUE(tableau && vector);
  EXPECT_EQ(tableau->runs, vector->runs);
  EXPECT_NEAR(tableau->unexplored, vector->unexplored, 1e-12);
  ASSERT_EQ(tableau->outcomes.size(), 8u);
  ASSERT_EQ(vector->outcomes.size(), 8u);
  for (const auto &[key, tb] : tableau->outcomes) {
    ASSERT_TRUE(vector->outcomes.contains(key)) << key;
    const Branch &vb = vector->outcomes.at(key);
    EXPECT_NEAR(tb.probability, vb.probability, 1e-12) << key;
    // Every stabilizer of the tableau's final state holds the state vector's final state.
    const auto canon = std::get<Tableau>(tb.state).canonical();
    for (std::size_t row = 0; row < n; ++row)
      EXPECT_TRUE(stabilizes(state_of(vb), canon.x[row], canon.z[row], canon.phase[row] != 0))
          << key << " stabilizer " << row;
  }
  // Set side by side, only the engines differ.
  const Comparison c = compare(tableau->outcomes, vector->outcomes, true);
  ASSERT_EQ(c.lines.size(), 8u);
  auto key = tableau->outcomes.begin();
  for (const std::string &line : c.lines)
    EXPECT_EQ(line, "outcome " + (key++)->first +
                        ": one program is Clifford and the other is not, so their final states "
                        "cannot be compared");
  EXPECT_TRUE(compare(tableau->outcomes, vector->outcomes, false).lines.empty());
}

struct ChoiceCase {
  std::uint32_t qubits;
  bool t_gate;
  bool tableau;
};
class EngineChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(EngineChoice, TableauForWideCliffordPrograms) {
  const ChoiceCase c = GetParam();
  std::vector<Op> ops = {g(GateKind::H, {0}), cx(0, c.qubits - 1)};
  if (c.t_gate)
    ops.push_back(g(GateKind::T, {0}));
  const Exploration e = explored(straight({.qubits = c.qubits}, ops));
  ASSERT_EQ(e.outcomes.size(), 1u);
  EXPECT_EQ(std::holds_alternative<Tableau>(e.outcomes.begin()->second.state), c.tableau);
}
INSTANTIATE_TEST_SUITE_P(Widths, EngineChoice,
                         ::testing::Values(ChoiceCase{20, false, false},
                                           ChoiceCase{21, false, true}, ChoiceCase{21, true, false},
                                           ChoiceCase{5000, false, true}));

// ---- engines restarted in place ----

TEST(Start, ReusedEnginesEqualFreshOnes) {
  for (std::size_t n : {1u, 3u, 64u, 70u, 130u}) {
    std::optional<Tableau> spare = Tableau::create(n);
    for (std::size_t q = 0; q + 1 < n; ++q) {
      spare->h(q);
      spare->s(q);
      spare->cx(q, q + 1);
    }
    const auto restarted = start(spare, n);
    ASSERT_TRUE(restarted);
    EXPECT_FALSE(spare);
    const Tableau fresh = Tableau::create(n);
    EXPECT_EQ(restarted->x, fresh.x) << n;
    EXPECT_EQ(restarted->z, fresh.z) << n;
    EXPECT_EQ(restarted->phase, fresh.phase) << n;
  }
  std::optional<State> spare = *State::create(3);
  spare->gate(gate_of(GateKind::H, {}, {1}), {});
  const auto restarted = start(spare, 3);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->re, State::create(3)->re);
  EXPECT_EQ(restarted->im, State::create(3)->im);
}

// ---- comparison ----

State one_qubit(std::vector<GateKind> gates) {
  State s = *State::create(1);
  for (GateKind k : gates)
    s.gate(gate_of(k, {}, {0}), {});
  return s;
}
Tableau one_tableau(std::vector<GateKind> gates) {
  Tableau t = Tableau::create(1);
  for (GateKind k : gates)
    t.gate(gate_of(k, {}, {0}), {});
  return t;
}
OutcomeMap one(std::string key, FinalState state, double probability = 1.0,
               std::uint64_t count = 1) {
  OutcomeMap m;
  m.emplace(std::move(key), Branch{std::move(state), probability, count});
  return m;
}

struct CompareCase {
  std::string name;
  OutcomeMap first;
  OutcomeMap second;
  bool states;
  std::vector<std::string> lines;
  std::vector<std::string> undecided = {};
};
void PrintTo(const CompareCase &c, std::ostream *os) { *os << c.name; }

class Compare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(Compare, Lines) {
  const CompareCase &c = GetParam();
  const Comparison got = compare(c.first, c.second, c.states);
  EXPECT_EQ(got.lines, c.lines);
  EXPECT_EQ(got.undecided, c.undecided);
}

State with_nan() {
  State s = one_qubit({GateKind::H});
  s.im[1] = kNaN;
  return s;
}
OutcomeMap two_keys(double first, double second) {
  OutcomeMap m = one("00", one_qubit({}), first);
  m.emplace("11", Branch{one_qubit({GateKind::X}), second, 1});
  return m;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Compare,
    ::testing::Values(
        CompareCase{"only_in_first",
                    two_keys(0.5, 0.5),
                    one("11", one_qubit({GateKind::X}), 0.5),
                    true,
                    {"outcome 00: probability 0.500000 vs 0.000000"}},
        CompareCase{"only_in_second",
                    one("11", one_qubit({GateKind::X}), 0.5),
                    two_keys(0.5, 0.5),
                    true,
                    {"outcome 00: probability 0.000000 vs 0.500000"}},
        CompareCase{"within_tolerance",
                    one("0", one_qubit({}), 0.3),
                    one("0", one_qubit({}), 0.3000000005),
                    true,
                    {}},
        CompareCase{"beyond_tolerance",
                    one("0", one_qubit({}), 0.3),
                    one("0", one_qubit({}), 0.300000002),
                    true,
                    {"outcome 0: probability 0.300000 vs 0.300000"}},
        CompareCase{"orthogonal",
                    one("0", one_qubit({})),
                    one("0", one_qubit({GateKind::X})),
                    true,
                    {"outcome 0: final states differ, overlap 0.000000"}},
        CompareCase{"partial_overlap",
                    one("0", one_qubit({})),
                    one("0", one_qubit({GateKind::H})),
                    true,
                    {"outcome 0: final states differ, overlap 0.707107"}},
        CompareCase{"states_not_compared",
                    one("0", one_qubit({})),
                    one("0", one_qubit({GateKind::X})),
                    false,
                    {}},
        CompareCase{"two_paths_not_compared",
                    one("0", one_qubit({}), 1.0, 2),
                    one("0", one_qubit({GateKind::X}), 1.0, 1),
                    true,
                    {}},
        CompareCase{
            "global_phase",
            one("0", one_qubit({GateKind::H})),
            one("0", one_qubit({GateKind::H, GateKind::X, GateKind::Z, GateKind::X, GateKind::Z})),
            true,
            {}},
        CompareCase{"tableau_h_s_against_sxdg",
                    one("0", one_tableau({GateKind::H, GateKind::S})),
                    one("0", one_tableau({GateKind::Sxdg})),
                    true,
                    {}},
        CompareCase{"tableau_plus_against_minus",
                    one("0", one_tableau({GateKind::H})),
                    one("0", one_tableau({GateKind::X, GateKind::H})),
                    true,
                    {"outcome 0: final stabilizer states differ"}},
        CompareCase{"tableau_against_state",
                    one("0", one_tableau({})),
                    one("0", one_qubit({})),
                    true,
                    {"outcome 0: one program is Clifford and the other is not, so their final "
                     "states cannot be compared"}},
        CompareCase{"nan_probability",
                    one("0", one_qubit({}), kNaN),
                    one("0", one_qubit({}), 0.5),
                    true,
                    {},
                    {"0"}},
        CompareCase{"nan_probability_one_side",
                    two_keys(0.5, kNaN),
                    one("00", one_qubit({}), 0.5),
                    false,
                    {},
                    {"11"}},
        CompareCase{"infinite_probabilities",
                    one("0", one_qubit({}), kInf),
                    one("0", one_qubit({}), kInf),
                    false,
                    {},
                    {"0"}},
        CompareCase{
            "nan_state", one("0", with_nan()), one("0", one_qubit({GateKind::H})), true, {}, {"0"}},
        CompareCase{"nan_beside_a_difference",
                    two_keys(0.5, kNaN),
                    two_keys(0.25, 0.5),
                    true,
                    {"outcome 00: probability 0.500000 vs 0.250000"},
                    {"11"}}),
    [](const auto &info) { return info.param.name; });

// A global phase of a whole program: the same state up to e^(i pi/4) compares equal.
TEST(Compare, GlobalPhaseOfAProgramGivesNoLine) {
  const auto first =
      explored(straight({.qubits = 1, .results = 1}, {g(GateKind::H, {0}), g(GateKind::T, {0}),
                                                      measure(0, 0), g(GateKind::H, {0})}));
  const auto second =
      explored(straight({.qubits = 1, .results = 1},
                        {g(GateKind::H, {0}), g(GateKind::Rz, {0}, {real(std::numbers::pi / 4)}),
                         measure(0, 0), g(GateKind::Rz, {0}, {real(1.0)}), g(GateKind::H, {0})}));
  const Comparison c = compare(first.outcomes, second.outcomes, true);
  EXPECT_TRUE(c.lines.empty()) << c.lines.front();
  EXPECT_TRUE(c.undecided.empty());
}

TEST(Overlap, ConjugatesTheFirstState) {
  State a = *State::create(1), b = *State::create(1);
  a.re = {0.6, 0.0};
  a.im = {0.0, 0.8};
  b.re = {0.0, 0.0};
  b.im = {0.0, 1.0};
  // <a|b> = conj(0.8i) * i = 0.8.
  const std::complex<double> ov = overlap(a, b);
  EXPECT_NEAR(ov.real(), 0.8, 1e-15);
  EXPECT_NEAR(ov.imag(), 0.0, 1e-15);
  EXPECT_NEAR(overlap(b, a).imag(), 0.0, 1e-15);
  b.re = {1.0, 0.0};
  b.im = {0.0, 0.0};
  EXPECT_NEAR(overlap(a, b).real(), 0.6, 1e-15);
  EXPECT_NEAR(overlap(b, a).imag(), 0.0, 1e-15);
  // Over the common length only.
  State wide = *State::create(2);
  wide.re[0] = 0.0;
  wide.re[3] = 1.0;
  EXPECT_EQ(overlap(a, wide), std::complex<double>(0.0, 0.0));
}

// ---- numbers that are not finite make a path inconclusive ----

struct AngleCase {
  std::string name;
  double angle;
  bool measured;
};
void PrintTo(const AngleCase &c, std::ostream *os) { *os << c.name; }
class NonFinite : public ::testing::TestWithParam<AngleCase> {};

TEST_P(NonFinite, PathGoesToTheUnexploredSum) {
  const AngleCase c = GetParam();
  std::vector<Op> ops = {g(GateKind::H, {1}), measure(1, 1), g(GateKind::Rx, {0}, {real(c.angle)})};
  if (c.measured)
    ops.push_back(measure(0, 0));
  const Exploration e = explored(straight({.qubits = 2, .results = 2}, ops));
  // Both halves of the first split reach the bad rotation: nothing is decided.
  EXPECT_TRUE(e.outcomes.empty());
  EXPECT_EQ(e.unexplored, 1.0);
  // Against any program with the same keys the comparison finds nothing to pass.
  const Exploration sane =
      explored(straight({.qubits = 2, .results = 2}, {g(GateKind::H, {1}), measure(1, 1)}));
  EXPECT_GT(e.unexplored, kTolerance);
  EXPECT_FALSE(compare(e.outcomes, sane.outcomes, true).lines.empty());
}
INSTANTIATE_TEST_SUITE_P(Angles, NonFinite,
                         ::testing::Values(AngleCase{"nan_then_measured", kNaN, true},
                                           AngleCase{"nan_unmeasured", kNaN, false},
                                           AngleCase{"inf_then_measured", kInf, true},
                                           AngleCase{"inf_unmeasured", kInf, false}),
                         [](const auto &info) { return info.param.name; });

// An infinite chance rather than a NaN one: a unitary that overflows the amplitude of |1>.
TEST(NonFinite, OverflowingUnitaryIsUnexplored) {
  ir::Gate huge = gate_of(GateKind::Unitary, {}, {0});
  huge.kind.set_matrix(simulator::matrix::Matrix2{1e300, 0.0, 0.0, 1e300});
  const Program p = straight({.qubits = 1, .results = 1},
                             {g(GateKind::X, {0}), Op{huge}, Op{huge}, measure(0, 0)});
  const Exploration e = explored(p);
  EXPECT_TRUE(e.outcomes.empty());
  EXPECT_EQ(e.unexplored, 1.0);
}

// With no measurement after the last gate only the final state can tell: a run whose gates could
// have made an amplitude non-finite has its final state read, and a run whose gates are all sound
// completes without it.
struct LastGateCase {
  std::string name;
  std::vector<Op> ops;
  bool completes;
};
void PrintTo(const LastGateCase &c, std::ostream *os) { *os << c.name; }
class LastGate : public ::testing::TestWithParam<LastGateCase> {};

TEST_P(LastGate, NonFiniteFinalStateIsUnexplored) {
  const LastGateCase &c = GetParam();
  const Exploration e = explored(straight({.qubits = 2}, c.ops));
  EXPECT_EQ(e.runs, 1u);
  if (c.completes) {
    ASSERT_TRUE(e.outcomes.contains("(no measurements)"));
    EXPECT_EQ(e.outcomes.at("(no measurements)").probability, 1.0);
    EXPECT_EQ(e.unexplored, 0.0);
  } else {
    EXPECT_TRUE(e.outcomes.empty());
    EXPECT_EQ(e.unexplored, 1.0);
  }
}

Op unitary_gate(simulator::matrix::Matrix2 m, QubitId target) {
  return gate(GateKind::unitary(m), {}, {target});
}

std::vector<LastGateCase> last_gate_cases() {
  const double h = std::numbers::sqrt2 / 2;
  const simulator::matrix::Matrix2 huge{1e300, 0.0, 0.0, 1e300};
  return {
      // An angle computed at run time, 0/0.
      {"runtime_nan_angle",
       {g(GateKind::H, {0}),
        assign(0, ir::Scalar::f64(), binary(ast::BinOp::FDiv, real(0), real(0))),
        g(GateKind::Ry, {1}, {val(0)})},
       false},
      {"unitary_holding_nan", {g(GateKind::H, {1}), unitary_gate({kNaN, 0.0, 0.0, 1.0}, 0)}, false},
      // Not unitary: two of them take the amplitude of |00> past the largest double.
      {"overflowing_matrix", {unitary_gate(huge, 0), unitary_gate(huge, 0)}, false},
      // Not unitary either, but it stays finite: the final state is read and passes.
      {"slightly_off_unitary",
       {g(GateKind::H, {0}), unitary_gate({1.0 + 1e-6, 0.0, 0.0, 1.0}, 0)},
       true},
      {"sound_unitary",
       {unitary_gate({h, h, h, -h}, 1), g(GateKind::Rx, {0}, {real(1e300)})},
       true},
  };
}
INSTANTIATE_TEST_SUITE_P(Gates, LastGate, ::testing::ValuesIn(last_gate_cases()),
                         [](const auto &info) { return info.param.name; });

// ---- the memory budget ----

TEST(Budget, StatesBeyondItAreUnexplored) {
  const Program bell = straight({.qubits = 2, .results = 2},
                                {g(GateKind::H, {0}), cx(0, 1), measure(0, 0), measure(1, 1)});
  const std::size_t one_state = 4 * 16;
  for (const auto &[budget, kept] : {std::pair<std::size_t, std::size_t>{0, 0},
                                     {one_state - 1, 0},
                                     {one_state, 1},
                                     {2 * one_state - 1, 1},
                                     {2 * one_state, 2}}) {
    const Exploration e = explored(bell, budget);
    EXPECT_EQ(e.outcomes.size(), kept) << budget;
    EXPECT_NEAR(e.unexplored, 0.5 * static_cast<double>(2 - kept), 1e-15) << budget;
    if (kept == 1) {
      EXPECT_TRUE(e.outcomes.contains("00")) << budget; // the first to complete
    }
  }
  // A key already held costs nothing more: both reset paths count with room for one state.
  const Exploration e =
      explored(straight({.qubits = 2}, {g(GateKind::H, {0}), reset(0)}), one_state);
  ASSERT_EQ(e.outcomes.size(), 1u);
  EXPECT_EQ(e.outcomes.begin()->second.count, 2u);
  EXPECT_EQ(e.unexplored, 0.0);
}

TEST(Budget, DefaultIsAPartOfThePhysicalMemory) {
  EXPECT_GT(default_budget(), std::size_t{1} << 20);
}

// An engine whose memory runs out after the first kept state: the exploration ends with the
// error, not with a crash.
struct Scarce : State {
  explicit Scarce(State s) : State(std::move(s)) {}
};
int scarce_left = 0;
std::expected<Scarce, OutOfMemory> start(std::optional<Scarce> &spare, std::size_t n) {
  if (spare) {
    Scarce s = std::move(*spare);
    spare.reset();
    std::fill(s.re.begin(), s.re.end(), 0.0);
    std::fill(s.im.begin(), s.im.end(), 0.0);
    s.re[0] = 1.0;
    return s;
  }
  if (scarce_left-- <= 0)
    return std::unexpected(OutOfMemory{"cannot allocate a state vector over " + std::to_string(n) +
                                       " qubits: out of memory"});
  return Scarce(*State::create(n));
}

TEST(Budget, AllocationFailureIsAnErrorValue) {
  static_assert(Explore<Scarce>);
  const Program bell = straight({.qubits = 2, .results = 2},
                                {g(GateKind::H, {0}), cx(0, 1), measure(0, 0), measure(1, 1)});
  scarce_left = 1; // the first engine is reused until "00" keeps it
  const auto e = explore_with<Scarce>(bell);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "cannot allocate a state vector over 2 qubits: out of memory");
  scarce_left = 2;
  const auto whole = explore_with<Scarce>(bell);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->outcomes.size(), 2u);
}

} // namespace
} // namespace vorn::equiv
