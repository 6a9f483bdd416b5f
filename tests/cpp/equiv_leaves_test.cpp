// Exploration that reads final measurements off the final state, against the exploration that
// re-runs the program for every outcome (`explore`, kept as the reference): the same outcomes,
// probabilities, path counts, difference lines and unexplored mass on a seeded random table; the
// runs it saves; which measurements count as final; and the prompt end of a loop that never
// stops. Depth-first exploration from snapshots against the same reference.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/equiv.hpp"
#include "equiv_fixture.hpp"
#include "ir/ir.hpp"
#include "simulator/state.hpp"

namespace vorn::equiv {
namespace {

using namespace vorn::equiv_fixture;
using simulator::state::State;

Explored leaves(const Program &p, std::size_t budget = default_budget()) {
  return explored(p, true, budget);
}
Exploration reference(const Program &p) {
  auto e = explore(p);
  if (!e)
    ADD_FAILURE() << e.error().message;
  return e ? std::move(*e) : Exploration{};
}

// The same outcomes in the same order as the reference's, with the same probabilities and path
// counts; `got` holds (key, outcome) pairs in key order.
template <class Outcomes>
void expect_reference_outcomes(const Outcomes &got, const Exploration &want, std::uint64_t seed) {
  ASSERT_EQ(got.size(), want.outcomes.size()) << seed;
  auto it = want.outcomes.begin();
  for (const auto &[key, outcome] : got) {
    EXPECT_EQ(key, it->first) << seed;
    EXPECT_NEAR(outcome.probability, it->second.probability, 1e-12) << seed << " " << key;
    EXPECT_EQ(outcome.count, it->second.count) << seed << " " << key;
    ++it;
  }
}

// ---- a seeded random table against the reference ----

// A random gate on `n` qubits: Clifford kinds, t, rotations by random angles, cx and cz.
Op random_gate(Rng &rng, std::uint32_t n) {
  const auto q = static_cast<QubitId>(rng.below(n));
  switch (rng.below(n > 1 ? 7 : 5)) {
  case 0:
    return g(GateKind::H, {q});
  case 1:
    return g(GateKind::T, {q});
  case 2:
    return g(GateKind::Sx, {q});
  case 3:
    return g(GateKind::Rx, {q}, {real(rng.angle())});
  case 4:
    return g(GateKind::Ry, {q}, {real(rng.angle())});
  default: {
    const auto t = static_cast<QubitId>((q + 1 + rng.below(n - 1)) % n);
    return gate(rng.below(2) == 0 ? GateKind::X : GateKind::Z, {q}, {t});
  }
  }
}

// A random program of 1 to 4 qubits: gates, mid-circuit measurements and resets whose qubits
// are used again, and final measurements; every third one branches on a measured result into
// two blocks that end differently.
Program random_program(std::uint64_t seed) {
  Rng rng{seed};
  const auto n = static_cast<std::uint32_t>(1 + rng.below(4));
  const std::size_t gates = 4 + rng.below(8);
  const auto make = [n](Rng &r) { return random_gate(r, n); };
  const auto pick = [n](Rng &r) { return static_cast<QubitId>(r.below(n)); };
  return random_program_of(seed, rng, {}, Recipe{n, n + 1, gates, 4, 0, make, pick});
}

// A second program beside `p`: itself, or one more random gate in each block.
Program variant(const Program &p, std::uint64_t seed) {
  return variant_of(p, seed, [&](Rng &r) { return random_gate(r, p.num_qubits); });
}

TEST(ExploreLeaves, AgreesWithTheReferenceOnRandomPrograms) {
  // What the table reaches, so that it cannot quietly shrink to easy cases.
  std::size_t fewer_runs = 0, returning = 0, state_lines = 0, agreeing = 0;
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    const Program a = random_program(seed);
    const Program b = variant(a, seed);
    const Exploration ra = reference(a), rb = reference(b);
    const Explored la = leaves(a), lb = leaves(b);
    expect_reference_outcomes(la.outcomes, ra, seed);
    EXPECT_NEAR(la.unexplored, ra.unexplored, 1e-12) << seed;
    EXPECT_LE(la.runs, ra.runs) << seed;
    for (const bool states : {true, false}) {
      const Comparison want = compare(ra.outcomes, rb.outcomes, states);
      const Comparison got = compare(la, lb, states);
      EXPECT_EQ(got.lines, want.lines) << seed << "\n" << a << "\n" << b;
      EXPECT_EQ(got.undecided, want.undecided) << seed;
      if (states) {
        state_lines += std::count_if(want.lines.begin(), want.lines.end(), [](const auto &l) {
          return l.find("final states differ") != std::string::npos;
        });
        agreeing += want.lines.empty() ? 1 : 0;
      }
    }
    fewer_runs += la.runs < ra.runs ? 1 : 0;
    returning +=
        !la.outcomes.empty() && la.outcomes.front().first.find("returning") != std::string::npos;
  }
  EXPECT_GT(fewer_runs, 100u);
  EXPECT_GT(returning, 50u);
  EXPECT_GT(state_lines, 50u);
  EXPECT_GT(agreeing, 50u);
}

// ---- runs saved ----

TEST(ExploreLeaves, FinalMeasurementsTakeOneRun) {
  constexpr std::uint32_t n = 12;
  std::vector<Op> ops;
  for (QubitId q = 0; q < n; ++q)
    ops.push_back(g(GateKind::H, {q}));
  for (QubitId q = 0; q < n; ++q)
    ops.push_back(measure(q, q));
  const Explored e = leaves(straight({.qubits = n, .results = n}, std::move(ops)));
  EXPECT_EQ(e.runs, 1u);
  ASSERT_EQ(e.outcomes.size(), std::size_t{1} << n);
  for (const auto &[key, outcome] : e.outcomes)
    EXPECT_NEAR(outcome.probability, std::ldexp(1.0, -static_cast<int>(n)), 1e-18) << key;
  EXPECT_EQ(e.outcomes.front().first, std::string(n, '0'));
  EXPECT_EQ(e.outcomes.back().first, std::string(n, '1'));
  EXPECT_EQ(e.unexplored, 0.0);
}

TEST(ExploreLeaves, DeterminedMeasurementsDoNotStopTheRun) {
  // A Bell pair measured mid-circuit: the second measurement is decided by the first, so the
  // reference's five runs become three (one split, two completed paths).
  const Program p = straight({.qubits = 2, .results = 2},
                             {g(GateKind::H, {0}), cx(0, 1), measure(0, 0), measure(1, 1),
                              g(GateKind::H, {0}), g(GateKind::H, {1})});
  EXPECT_EQ(reference(p).runs, 5u);
  const Explored e = leaves(p);
  EXPECT_EQ(e.runs, 3u);
  ASSERT_EQ(e.outcomes.size(), 2u);
  EXPECT_EQ(e.outcomes[0].first, "00");
  EXPECT_EQ(e.outcomes[1].first, "11");
  EXPECT_EQ(e.unexplored, 0.0);
}

// x; then measure into r0 for as long as r0 reads 1: it always does.
Program decided_loop() {
  return program(
      ir::Profile::Unrestricted, {.qubits = 1, .results = 1, .values = 1},
      {block({g(GateKind::X, {0})}, br(1)),
       block({measure(0, 0), assign(0, ir::Scalar::i1(), read(0))}, cond_br(val(0), 1, 2)),
       block({}, ret())});
}

TEST(ExploreLeaves, LoopOnADecidedBitEndsAtTheStepLimitInOneRun) {
  const Explored e = leaves(decided_loop());
  EXPECT_EQ(e.runs, 1u);
  EXPECT_TRUE(e.stopped);
  EXPECT_TRUE(e.outcomes.empty());
  EXPECT_EQ(e.unexplored, 1.0);
}

// ---- the final states of outcomes read from one state ----

TEST(ExploreLeaves, ProjectedStatesAreCompared) {
  // A Bell pair with only qubit 0 measured: each outcome leaves qubit 1 in |0> or |1>. An h on
  // qubit 1 before the measurement keeps the outcome probabilities at one half but turns the
  // states left behind into |+> and |->, each at overlap 1/sqrt(2).
  const Program a =
      straight({.qubits = 2, .results = 1}, {g(GateKind::H, {0}), cx(0, 1), measure(0, 0)});
  const Program b = straight({.qubits = 2, .results = 1},
                             {g(GateKind::H, {0}), cx(0, 1), g(GateKind::H, {1}), measure(0, 0)});
  const Comparison c = compare(leaves(a), leaves(b), true);
  EXPECT_EQ(c.lines,
            (std::vector<std::string>{"outcome 0: final states differ, overlap 0.707107",
                                      "outcome 1: final states differ, overlap 0.707107"}));
  EXPECT_TRUE(compare(leaves(a), leaves(a), true).lines.empty());
}

TEST(ExploreLeaves, StatesBeyondTheBudgetAreUnexplored) {
  // One leaf: a state of 4 amplitudes (64 bytes) and the weights of two patterns (16 bytes).
  const Program p =
      straight({.qubits = 2, .results = 1}, {g(GateKind::H, {0}), cx(0, 1), measure(0, 0)});
  EXPECT_EQ(leaves(p, 79).unexplored, 1.0);
  EXPECT_TRUE(leaves(p, 79).outcomes.empty());
  EXPECT_EQ(leaves(p, 80).unexplored, 0.0);
  EXPECT_EQ(leaves(p, 80).outcomes.size(), 2u);
  // Without the states only the weights are charged.
  const auto bare = explore_leaves(p, true, false, 16);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->outcomes.size(), 2u);
  EXPECT_FALSE(bare->leaves.front().state);
}

// ---- depth first, from snapshots, each path handed over as it ends ----

// What `explore_depth` hands over, gathered as the reference gathers it: per outcome key the
// summed probability, the number of paths and the final state of the first.
struct Gathered {
  std::map<std::string, Branch> outcomes;
  Walked walked;
};

Gathered depth_first(const Program &p, std::size_t budget) {
  Gathered out;
  const auto done = explore_depth<State>(
      p, budget, out.walked, [&](State &engine, double prob, const simulator::exec::ShotRun &run) {
        const auto [it, added] =
            out.outcomes.try_emplace(detail::outcome_key(p, run), Branch{engine, 0.0, 0});
        it->second.probability += prob;
        ++it->second.count;
        return false;
      });
  if (!done)
    ADD_FAILURE() << done.error().message;
  return out;
}

// The same paths with the same probabilities and final states as the re-running reference,
// whether runs start from snapshots (a budget for them) or all from |0...0> (none).
TEST(ExploreDepth, SeesThePathsOfTheReference) {
  std::size_t from_snapshots = 0, shared_outcomes = 0;
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    const Program a = random_program(seed);
    const Exploration want = reference(a);
    for (const std::size_t budget : {default_budget(), std::size_t{0}}) {
      const Gathered got = depth_first(a, budget);
      expect_reference_outcomes(got.outcomes, want, seed);
      for (const auto &[key, branch] : got.outcomes) {
        shared_outcomes += branch.count > 1 ? 1 : 0;
        const auto it = want.outcomes.find(key);
        if (branch.count != 1 || it == want.outcomes.end())
          continue;
        const std::complex<double> ov =
            overlap(std::get<State>(branch.state), std::get<State>(it->second.state));
        EXPECT_NEAR(std::abs(ov), 1.0, 1e-12) << seed << " " << key;
      }
      EXPECT_NEAR(got.walked.unexplored, want.unexplored, 1e-12) << seed;
      EXPECT_LE(got.walked.runs, want.runs) << seed;
      from_snapshots += budget > 0 && got.walked.runs > 1 ? 1 : 0;
    }
  }
  EXPECT_GT(from_snapshots, 100u);
  EXPECT_GT(shared_outcomes, 20u);
}

TEST(ExploreDepth, StopsAtTheRunLimit) {
  // Fifteen coin flips on one qubit: 2^16 - 1 runs would be needed.
  std::vector<Op> ops;
  for (ResultId r = 0; r < 15; ++r) {
    ops.push_back(g(GateKind::H, {0}));
    ops.push_back(measure(0, r));
  }
  ops.push_back(g(GateKind::H, {0}));
  const Gathered got =
      depth_first(straight({.qubits = 1, .results = 15}, std::move(ops)), default_budget());
  EXPECT_EQ(got.walked.runs, kRunLimit);
  double explored = 0.0;
  for (const auto &[key, branch] : got.outcomes)
    explored += branch.probability;
  EXPECT_GT(got.walked.unexplored, 0.1);
  EXPECT_NEAR(explored + got.walked.unexplored, 1.0, 1e-12);
  EXPECT_FALSE(got.walked.stopped);
}

TEST(ExploreDepth, LoopOnADecidedBitEndsAtTheStepLimit) {
  const Gathered got = depth_first(decided_loop(), default_budget());
  EXPECT_EQ(got.walked.runs, 1u);
  EXPECT_TRUE(got.walked.stopped);
  EXPECT_TRUE(got.outcomes.empty());
  EXPECT_EQ(got.walked.unexplored, 1.0);
}

// ---- which measurements are final ----

struct FinalCase {
  std::string name;
  std::vector<Op> ops;
  std::vector<bool> lax;    // kept by `terminal`'s rule
  std::vector<bool> strict; // kept when the outcome is filled in after the run
};
void PrintTo(const FinalCase &c, std::ostream *os) { *os << c.name; }

class MarkFinal : public ::testing::TestWithParam<FinalCase> {};

TEST_P(MarkFinal, Table) {
  const FinalCase &c = GetParam();
  const ir::Block b = block(c.ops, ret());
  std::vector<bool> keep(c.ops.size(), true);
  mark_final(b, false, keep);
  EXPECT_EQ(keep, c.lax);
  keep.assign(c.ops.size(), true);
  mark_final(b, true, keep);
  EXPECT_EQ(keep, c.strict);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MarkFinal,
    ::testing::Values(
        FinalCase{"gate_after", {measure(0, 0), g(GateKind::H, {0})}, {1, 1}, {1, 1}},
        FinalCase{"other_qubit", {measure(0, 0), g(GateKind::H, {1})}, {0, 1}, {0, 1}},
        FinalCase{
            "read_after", {measure(0, 0), assign(0, ir::Scalar::i1(), read(0))}, {1, 1}, {1, 1}},
        FinalCase{"recorded_after", {measure(0, 0), record_result(0)}, {0, 1}, {0, 1}},
        FinalCase{"twice_on_one_qubit", {measure(0, 0), measure(0, 1)}, {0, 0}, {0, 0}},
        // The kept later write into r0 must stay the last one.
        FinalCase{"overwritten_by_a_kept_one",
                  {measure(0, 0), measure(1, 0), g(GateKind::H, {1})},
                  {0, 1, 1},
                  {1, 1, 1}},
        // A value record may add nothing to the returned values: what precedes it stays.
        FinalCase{"before_a_value_record",
                  {measure(0, 0), record(ir::OutputKind::Int, {}), measure(1, 1)},
                  {0, 1, 0},
                  {1, 1, 0}}),
    [](const auto &info) { return info.param.name; });

TEST(MarkFinal, BranchingBlocksKeepEverything) {
  const ir::Block b = block({measure(0, 0)}, br(0));
  std::vector<bool> keep(1, true);
  mark_final(b, true, keep);
  EXPECT_TRUE(keep[0]);
}

} // namespace
} // namespace vorn::equiv
