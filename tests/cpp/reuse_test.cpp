// Qubit reuse and the renaming rule of opt::remap. Rewritten programs are checked against the
// exact outcome distribution of the original on the state vector, and the scheduler against a
// direct rendering of its rule (rescan every ready op at every step).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine_fixture.hpp"
#include "opt/remap.hpp"
#include "opt/reuse.hpp"
#include "program_builder.hpp"
#include "support/panic.hpp"

namespace vorn::reuse {
namespace {

using namespace vorn::build;
// The builder's number, not the numeric helpers' namespace.
using ir::GateKind;
using ir::Profile;
using vorn::build::num;

ir::Op h(QubitId q) { return gate(GateKind::H, {}, {q}); }
ir::Op x(QubitId q) { return gate(GateKind::X, {}, {q}); }
ir::Op cx(QubitId c, QubitId t) { return gate(GateKind::X, {c}, {t}); }

ir::Program straight(std::uint32_t qubits, std::uint32_t results, std::vector<ir::Op> ops,
                     Profile profile = Profile::Base) {
  return program(profile, {.qubits = qubits, .results = results}, {block(std::move(ops), ret())});
}

struct Rewrite {
  std::string name;
  ir::Program before;
  std::vector<ir::Op> after;
  std::uint32_t wires;
  Counts counts;
};
void PrintTo(const Rewrite &r, std::ostream *os) { *os << r.name; }

class ReuseRewrites : public ::testing::TestWithParam<Rewrite> {};

TEST_P(ReuseRewrites, GivesTheProgramAndCounts) {
  const Rewrite &c = GetParam();
  ir::Program p = c.before;
  const std::optional<Counts> counts = reuse(p);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(*counts, c.counts);
  EXPECT_EQ(p.blocks[0].ops, c.after) << ir::render_program(p);
  EXPECT_EQ(p.num_qubits, c.wires);
  EXPECT_EQ(p.profile, Profile::Adaptive);
  EXPECT_TRUE(fixture::distributions_match(fixture::reference_distribution(p),
                                           fixture::reference_distribution(c.before), 1e-9));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReuseRewrites,
    ::testing::Values(
        Rewrite{"in_order",
                straight(2, 2, {h(0), measure(0, 0), h(1), measure(1, 1)}),
                {h(0), measure(0, 0), reset(0), h(0), measure(0, 1)},
                1,
                {2, 1, 1}},
        // After h q0 the measurement of q0 opens no qubit, while h q1 would open one.
        Rewrite{"reordered",
                straight(2, 2, {h(0), h(1), measure(0, 0), measure(1, 1)}),
                {h(0), measure(0, 0), reset(0), h(0), measure(0, 1)},
                1,
                {2, 1, 1}},
        // Five declared, three used, two of which can share.
        Rewrite{"unused_declared",
                straight(5, 3, {cx(1, 3), measure(1, 0), measure(3, 1), h(4), measure(4, 2)}),
                {h(0), measure(0, 2), reset(0), cx(0, 1), measure(0, 0), measure(1, 1)},
                2,
                {5, 2, 1}},
        // Two qubits first used by one gate take the two lowest free wires, the lower index the
        // lower wire, their resets in that order before the gate.
        Rewrite{"two_free_wires",
                straight(4, 4,
                         {cx(0, 1), measure(0, 0), measure(1, 1), cx(3, 2), measure(2, 2),
                          measure(3, 3)}),
                {cx(0, 1), measure(0, 0), measure(1, 1), reset(0), reset(1), cx(1, 0),
                 measure(0, 2), measure(1, 3)},
                2,
                {4, 2, 2}},
        // A classical op is a barrier, and a qubit used on both sides of it is live across it.
        Rewrite{"live_across_barrier",
                straight(2, 2, {h(0), message("m"), measure(0, 0), h(1), measure(1, 1)}),
                {h(0), message("m"), measure(0, 0), reset(0), h(0), measure(0, 1)},
                1,
                {2, 1, 1}},
        // Two measurements into r0 keep their order, so r0 stays 1 (the second write wins).
        Rewrite{"one_result_written_twice",
                straight(3, 2, {x(0), h(1), measure(1, 0), measure(0, 0), h(2), measure(2, 1)}),
                {x(0), h(1), measure(1, 0), measure(0, 0), reset(0), h(0), measure(0, 1)},
                2,
                {3, 2, 1}},
        Rewrite{"adaptive_stays",
                straight(2, 2, {h(0), measure(0, 0), h(1), measure(1, 1)}, Profile::Adaptive),
                {h(0), measure(0, 0), reset(0), h(0), measure(0, 1)},
                1,
                {2, 1, 1}}));

TEST(Reuse, ResetsHaveEmptySpansAndOtherSpansStay) {
  ir::Program p =
      straight(2, 2,
               {gate(GateKind::H, {}, {0}, {}, {3, 9}), measure(0, 0, {10, 20}),
                gate(GateKind::Rx, {}, {1}, {real(0.5)}, {21, 30}), measure(1, 1, {31, 40})});
  ASSERT_TRUE(reuse(p).has_value());
  const std::vector<ir::Op> want = {
      gate(GateKind::H, {}, {0}, {}, {3, 9}), measure(0, 0, {10, 20}), reset(0, {0, 0}),
      gate(GateKind::Rx, {}, {0}, {real(0.5)}, {21, 30}), measure(0, 1, {31, 40})};
  EXPECT_EQ(p.blocks[0].ops, want);
}

// The fault case alone: with the measurements of r0 swapped r0 would be random.
TEST(Reuse, KeepsWhatAResultRecords) {
  const ir::Program p = straight(2, 1, {x(0), h(1), measure(1, 0), measure(0, 0)});
  EXPECT_EQ(fixture::reference_distribution(p), (fixture::Distribution{{"1", 1.0}}));
  const std::vector<ir::Op> scheduled = schedule(p.blocks[0].ops);
  EXPECT_EQ(scheduled, p.blocks[0].ops);
}

struct Unchanged {
  std::string name;
  ir::Program program;
};
void PrintTo(const Unchanged &u, std::ostream *os) { *os << u.name; }

class ReuseGivesNothing : public ::testing::TestWithParam<Unchanged> {};

TEST_P(ReuseGivesNothing, LeavesTheProgramAsItWas) {
  ir::Program p = GetParam().program;
  EXPECT_EQ(reuse(p), std::nullopt);
  EXPECT_EQ(p, GetParam().program);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReuseGivesNothing,
    ::testing::Values(
        Unchanged{"two_blocks", program(Profile::Base, {.qubits = 2, .results = 2},
                                        {block({h(0), measure(0, 0)}, br(1)),
                                         block({h(1), measure(1, 1)}, ret())})},
        Unchanged{"no_qubit_used", straight(3, 0, {message("hi")})},
        Unchanged{"empty", straight(0, 0, {})},
        Unchanged{"lives_overlap", straight(2, 2, {cx(0, 1), measure(0, 0), measure(1, 1)})},
        Unchanged{"five_declared_no_sharing",
                  straight(5, 3,
                           {gate(GateKind::X, {1, 3}, {4}), measure(1, 0), measure(3, 1),
                            measure(4, 2)})},
        // Without the barrier the measurement of q0 would move before h q1.
        Unchanged{"barrier_keeps_order",
                  straight(2, 2, {h(0), h(1), message("m"), measure(0, 0), measure(1, 1)})},
        // The only sharing would put r0's writes out of order.
        Unchanged{"result_order", straight(2, 1, {x(0), h(1), measure(1, 0), measure(0, 0)})},
        // Qubits at or above the count (after a front-end error) are never looked up.
        Unchanged{"qubit_beyond_count", straight(2, 2, {h(0), measure(0, 0), h(7), measure(7, 1)})},
        Unchanged{"stray_huge_qubit",
                  straight(1, 2, {h(0), measure(0, 0), h(4'000'000'000u), measure(0, 1)})}));

// The scheduler's rule as written: rescan every ready op at every step, choose the smallest
// (qubits it would open, index), remove it by moving the last entry into its place.
std::vector<std::size_t> literal_schedule(const std::vector<ir::Op> &ops) {
  const std::size_t n = ops.size();
  std::vector<std::vector<std::size_t>> succ(n);
  std::vector<std::size_t> indeg(n);
  std::unordered_map<QubitId, std::size_t> last, remaining;
  std::unordered_map<ResultId, std::size_t> writer;
  auto link = [&](std::size_t p, std::size_t i) {
    if (std::ranges::find(succ[p], i) == succ[p].end()) {
      succ[p].push_back(i);
      ++indeg[i];
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    for (QubitId q : ops[i].qubits()) {
      ++remaining[q];
      if (last.contains(q))
        link(last[q], i);
      last[q] = i;
    }
    if (const auto *m = ops[i].as<ir::Op::Measure>()) {
      if (writer.contains(m->result))
        link(writer[m->result], i);
      writer[m->result] = i;
    }
  }
  std::unordered_map<QubitId, bool> open;
  std::vector<std::size_t> ready, order;
  for (std::size_t i = 0; i < n; ++i)
    if (indeg[i] == 0)
      ready.push_back(i);
  while (!ready.empty()) {
    std::size_t best = 0;
    auto key = [&](std::size_t r) {
      std::size_t opened = 0;
      for (QubitId q : ops[ready[r]].qubits())
        opened += open[q] ? 0 : 1;
      return std::make_pair(opened, ready[r]);
    };
    for (std::size_t r = 1; r < ready.size(); ++r)
      if (key(r) < key(best))
        best = r;
    const std::size_t i = ready[best];
    ready[best] = ready.back();
    ready.pop_back();
    for (QubitId q : ops[i].qubits())
      open[q] = --remaining[q] > 0;
    for (std::size_t s : succ[i])
      if (--indeg[s] == 0)
        ready.push_back(s);
    order.push_back(i);
  }
  return order;
}

// Seeded random segments: gates on one to three distinct qubits, measurements into a few results
// (so results are written more than once) and resets.
std::vector<ir::Op> random_segment(std::mt19937_64 &rng, std::uint32_t qubits, std::size_t length,
                                   std::uint32_t results) {
  std::vector<ir::Op> ops;
  for (std::size_t k = 0; k < length; ++k) {
    const QubitId a = rng() % qubits;
    QubitId b = rng() % qubits;
    if (b == a)
      b = (a + 1) % qubits;
    switch (rng() % 6) {
    case 0:
      ops.push_back(h(a));
      break;
    case 1:
      ops.push_back(gate(GateKind::Ry, {}, {a}, {real(0.3 + 0.1 * (rng() % 20))}));
      break;
    case 2:
      ops.push_back(qubits > 1 ? cx(a, b) : x(a));
      break;
    case 3:
    case 4:
      ops.push_back(measure(a, rng() % results));
      break;
    default:
      ops.push_back(reset(a));
    }
  }
  return ops;
}

TEST(Schedule, MatchesTheRescanningRule) {
  std::mt19937_64 rng(0x16);
  for (int round = 0; round < 400; ++round) {
    const std::uint32_t qubits = 1 + rng() % 6;
    const std::vector<ir::Op> ops = random_segment(rng, qubits, rng() % 16, 1 + rng() % 3);
    std::vector<ir::Op> want;
    for (std::size_t i : literal_schedule(ops))
      want.push_back(ops[i]);
    ASSERT_EQ(schedule(ops), want) << round;
  }
}

// Rewritten random programs record the same distribution, use only their wires, and the counts
// agree with the rewritten block.
TEST(Reuse, RandomProgramsKeepTheirDistribution) {
  std::mt19937_64 rng(0x2016);
  int gained = 0;
  for (int round = 0; round < 150; ++round) {
    const std::uint32_t qubits = 2 + rng() % 4, results = 1 + rng() % 3;
    std::vector<ir::Op> ops = random_segment(rng, qubits, 3 + rng() % 6, results);
    if (rng() % 2)
      ops.insert(ops.begin() + rng() % ops.size(), record_result(0));
    // Each qubit ends in a measurement, so reuse can hand its wire on.
    for (QubitId q = 0; q < qubits; ++q)
      if (rng() % 3)
        ops.push_back(measure(q, rng() % results));
    const ir::Program before = straight(qubits, results, ops);
    ir::Program after = before;
    const std::optional<Counts> counts = reuse(after);
    if (!counts) {
      ASSERT_EQ(after, before);
      continue;
    }
    ++gained;
    ASSERT_EQ(counts->qubits, qubits);
    ASSERT_EQ(after.num_qubits, counts->wires);
    ASSERT_LT(counts->wires, qubits);
    std::uint64_t resets = 0;
    for (const ir::Op &op : after.blocks[0].ops) {
      for (QubitId q : op.qubits())
        ASSERT_LT(q, counts->wires);
      resets += op.as<ir::Op::Reset>() != nullptr;
    }
    const auto resets_before = static_cast<std::uint64_t>(std::ranges::count_if(
        before.blocks[0].ops, [](const ir::Op &o) { return o.as<ir::Op::Reset>() != nullptr; }));
    ASSERT_EQ(resets - resets_before, counts->resets);
    ASSERT_TRUE(fixture::distributions_match(fixture::reference_distribution(after),
                                             fixture::reference_distribution(before), 1e-9))
        << round << "\n"
        << ir::render_program(before) << ir::render_program(after);
  }
  EXPECT_GT(gained, 30);
}

TEST(Remap, RewritesQubitsOnly) {
  const std::vector<std::uint64_t> table = {2, 0, 1};
  EXPECT_EQ(opt::remap(gate(GateKind::X, {0, 1}, {2}), table), gate(GateKind::X, {2, 0}, {1}));
  EXPECT_EQ(opt::remap(gate(GateKind::Swap, {2}, {0, 1}), table),
            gate(GateKind::Swap, {1}, {2, 0}));
  EXPECT_EQ(opt::remap(gate(GateKind::Rz, {}, {1}, {real(0.25)}, {4, 8}), table),
            gate(GateKind::Rz, {}, {0}, {real(0.25)}, {4, 8}));
  const auto m = simulator::matrix::Matrix2{{0, 1}, {1, 0}, {1, 0}, {0, -1}};
  EXPECT_EQ(opt::remap(gate(ir::GateKind::unitary(m), {}, {0}), table),
            gate(ir::GateKind::unitary(m), {}, {2}));
  EXPECT_EQ(opt::remap(measure(0, 5, {1, 2}), table), measure(2, 5, {1, 2}));
  EXPECT_EQ(opt::remap(reset(2, {3, 4}), table), reset(1, {3, 4}));
  for (const ir::Op &classical :
       {assign(0, read(0)), record_result(1), message("hello"), store(0, num(3))})
    EXPECT_EQ(opt::remap(classical, table), classical);
}

TEST(Remap, QubitWithoutEntryIsABrokenInvariant) {
  const std::vector<std::uint64_t> table = {1, 0};
  EXPECT_THROW((void)opt::remap(measure(2, 0), table), Panic);
  EXPECT_EQ(opt::remap(message("no qubits"), std::span<const std::uint64_t>{}),
            message("no qubits"));
}

} // namespace
} // namespace vorn::reuse
