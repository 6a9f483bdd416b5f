// Exploration on the tableau that reads final measurements off the final tableau, against the
// exploration that re-runs the program for every random outcome (`explore_leaves` without
// `finals`, kept as the reference): the same outcomes, probabilities, path counts, runs,
// unexplored mass and difference lines, on seeded random Clifford programs of 21 to 60 qubits
// and where the run limit and the budget cut.
#include <algorithm>
#include <cstdint>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/equiv.hpp"
#include "equiv_fixture.hpp"
#include "ir/ir.hpp"

namespace vorn::equiv {
namespace {

using namespace vorn::equiv_fixture;

// Everything the verdict reads, equal on both explorations of `p`.
void expect_same(const Explored &got, const Explored &want, const std::string &context) {
  ASSERT_EQ(got.outcomes.size(), want.outcomes.size()) << context;
  for (std::size_t k = 0; k < got.outcomes.size(); ++k) {
    EXPECT_EQ(got.outcomes[k].first, want.outcomes[k].first) << context;
    EXPECT_EQ(got.outcomes[k].second.probability, want.outcomes[k].second.probability) << context;
    EXPECT_EQ(got.outcomes[k].second.count, want.outcomes[k].second.count) << context;
  }
  EXPECT_EQ(got.unexplored, want.unexplored) << context;
  EXPECT_EQ(got.runs, want.runs) << context;
}

// A random Clifford gate on the `active` qubits.
Op clifford_gate(Rng &rng, const std::vector<QubitId> &active) {
  const QubitId q = active[rng.below(active.size())];
  QubitId t = active[rng.below(active.size())];
  if (t == q)
    t = active[(std::find(active.begin(), active.end(), q) - active.begin() + 1) % active.size()];
  switch (rng.below(9)) {
  case 0:
  case 1:
    return g(GateKind::H, {q});
  case 2:
    return g(GateKind::S, {q});
  case 3:
    return g(GateKind::Sx, {q});
  case 4:
    return g(GateKind::Rz, {q}, {real(std::numbers::pi / 2)});
  case 5:
    return g(rng.below(2) == 0 ? GateKind::Y : GateKind::Z, {q});
  case 6:
    return gate(GateKind::Z, {q}, {t});
  default:
    return cx(q, t);
  }
}

// A random Clifford program of 21 to 60 qubits (some flipped to 1) whose gates act on 2 to 18
// of them (so that the random outcomes number up to about twenty, some beyond the run limit).
Program random_clifford(std::uint64_t seed) {
  Rng rng{seed};
  const auto n = static_cast<std::uint32_t>(21 + rng.below(40));
  const std::uint32_t results = 24;
  std::vector<QubitId> active;
  for (std::size_t k = 0, count = 2 + rng.below(17); k < count; ++k)
    if (const auto q = static_cast<QubitId>(rng.below(n));
        std::find(active.begin(), active.end(), q) == active.end())
      active.push_back(q);
  if (active.size() < 2)
    active.push_back((active.front() + 1) % n);
  std::vector<Op> ops;
  for (std::size_t k = 0, count = 3; k < count; ++k)
    ops.push_back(g(GateKind::X, {static_cast<QubitId>(rng.below(n))}));
  for (const QubitId q : active)
    if (rng.below(4) != 0)
      ops.push_back(g(GateKind::H, {q}));
  const std::size_t gates = 10 + rng.below(30);
  const auto make = [&](Rng &r) { return clifford_gate(r, active); };
  const auto pick = [&](Rng &r) { return active[r.below(active.size())]; };
  return random_program_of(seed, rng, std::move(ops),
                           Recipe{n, results, gates, 8, active[0], make, pick});
}

// A second program beside `p`: itself, or one more Clifford gate on any qubit in each block
// (which may change probabilities, only the states left behind, or nothing).
Program variant(const Program &p, std::uint64_t seed) {
  std::vector<QubitId> all(p.num_qubits);
  for (QubitId k = 0; k < p.num_qubits; ++k)
    all[k] = k;
  return variant_of(p, seed, [&](Rng &r) { return clifford_gate(r, all); });
}

TEST(TableauLeaves, AgreeWithTheReferenceOnRandomCliffordPrograms) {
  // What the table reaches, so that it cannot quietly shrink to easy cases.
  std::size_t limited = 0, state_lines = 0, agreeing = 0, several_draws = 0;
  for (std::uint64_t seed = 1; seed <= 120; ++seed) {
    const Program a = random_clifford(seed);
    const Program b = variant(a, seed);
    const Explored ra = explored(a, false), rb = explored(b, false);
    const Explored la = explored(a, true), lb = explored(b, true);
    const std::string context = "seed " + std::to_string(seed);
    expect_same(la, ra, context);
    expect_same(lb, rb, context);
    if (seed % 4 == 1) { // without final states, as when the compiled program moves qubits
      const auto bare = explore_leaves(a, true, false),
                 bare_reference = explore_leaves(a, false, false);
      ASSERT_TRUE(bare && bare_reference) << context;
      expect_same(*bare, *bare_reference, context + " without states");
    }
    for (const bool states : {true, false}) {
      const Comparison want = compare(ra, rb, states);
      const Comparison got = compare(la, lb, states);
      EXPECT_EQ(got.lines, want.lines) << context << "\n" << a << "\n" << b;
      EXPECT_EQ(got.undecided, want.undecided) << context;
      if (states) {
        state_lines += std::count_if(want.lines.begin(), want.lines.end(), [](const auto &l) {
          return l.find("final stabilizer states differ") != std::string::npos;
        });
        agreeing += want.lines.empty() ? 1 : 0;
      }
    }
    limited += ra.runs == kRunLimit ? 1 : 0;
    for (const Leaf &leaf : la.leaves)
      several_draws += leaf.map && leaf.map->draws() >= 2 && leaf.state ? 1 : 0;
  }
  EXPECT_GT(limited, 2u);
  EXPECT_GT(state_lines, 20u);
  EXPECT_GT(agreeing, 20u);
  EXPECT_GT(several_draws, 50u);
}

// A GHZ state on `n` qubits with `extra` more in |+>, every qubit but `unmeasured` measured.
Program ghz(std::uint32_t n, std::uint32_t extra, std::vector<Op> before_measuring = {},
            std::uint32_t unmeasured = 0) {
  const std::uint32_t width = n + extra;
  std::vector<Op> ops = {g(GateKind::H, {0})};
  for (QubitId q = 1; q < n; ++q)
    ops.push_back(cx(q - 1, q));
  for (QubitId q = n; q < width; ++q)
    ops.push_back(g(GateKind::H, {q}));
  ops.insert(ops.end(), before_measuring.begin(), before_measuring.end());
  for (QubitId q = 0; q + unmeasured < width; ++q)
    ops.push_back(measure(q, q));
  return straight({.qubits = width, .results = width - unmeasured}, std::move(ops));
}

TEST(TableauLeaves, GhzTakesOneRunOfItsOwnAndComparesEqual) {
  const Program p = ghz(300, 0);
  const Explored e = explored(p, true);
  expect_same(e, explored(p, false), "ghz");
  ASSERT_EQ(e.outcomes.size(), 2u);
  EXPECT_EQ(e.outcomes[0].first, std::string(300, '0'));
  EXPECT_EQ(e.outcomes[1].first, std::string(300, '1'));
  EXPECT_EQ(e.outcomes[0].second.probability, 0.5);
  // One leaf: the two runs after it are counted, not made.
  EXPECT_EQ(e.leaves.size(), 1u);
  const Comparison c = compare(e, explored(p, true), true);
  EXPECT_TRUE(c.lines.empty());
  EXPECT_TRUE(c.undecided.empty());
}

TEST(TableauLeaves, StatesLeftOnUnmeasuredQubitsAreCompared) {
  // The last qubit of a GHZ state left unmeasured is |0> or |1> after the others; an h on it
  // before keeps the probabilities but leaves |+> or |->; a z on it changes nothing but a
  // global phase.
  const Program plain = ghz(30, 0, {}, 1);
  const Program turned = ghz(30, 0, {g(GateKind::H, {29})}, 1);
  const Program phased = ghz(30, 0, {g(GateKind::Z, {29})}, 1);
  const Explored a = explored(plain, true);
  const std::string zeros(29, '0'), ones(29, '1');
  EXPECT_EQ(compare(a, explored(turned, true), true).lines,
            (std::vector<std::string>{"outcome " + zeros + ": final stabilizer states differ",
                                      "outcome " + ones + ": final stabilizer states differ"}));
  EXPECT_EQ(compare(a, explored(turned, false), true).lines,
            compare(explored(plain, false), explored(turned, false), true).lines);
  EXPECT_TRUE(compare(a, explored(phased, true), true).lines.empty());
}

TEST(TableauLeaves, RunLimitCutsWhereTheReferenceCuts) {
  // Fourteen random outcomes: 2^15 - 1 runs, cut at the limit part way through the last level.
  const Program p = ghz(10, 13);
  const Explored e = explored(p, true), want = explored(p, false);
  expect_same(e, want, "limit");
  EXPECT_EQ(e.runs, kRunLimit);
  EXPECT_GT(e.unexplored, 0.0);
  EXPECT_FALSE(e.outcomes.empty());
}

TEST(TableauLeaves, BudgetCutsWhereTheReferenceCuts) {
  // 32 outcomes, each a tableau's footprint in the reference: room for five of them.
  const Program p = ghz(20, 4);
  const auto t = simulator::tableau::Tableau::create(p.num_qubits);
  const std::size_t budget = 5 * footprint(t) + 1;
  const Explored e = explored(p, true, budget), want = explored(p, false, budget);
  expect_same(e, want, "budget");
  EXPECT_EQ(e.outcomes.size(), 5u);
  EXPECT_EQ(e.unexplored, 27.0 / 32.0);
}

} // namespace
} // namespace vorn::equiv
