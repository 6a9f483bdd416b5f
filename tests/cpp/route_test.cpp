// The router's refusals and tables, and swap insertion in one segment: the worked examples of the
// score, the partner records, the order of independent ops and of writes into one result.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "device/calibration.hpp"
#include "device/route.hpp"
#include "program_builder.hpp"

namespace vorn::route {
namespace {

using namespace vorn::build;
using ir::GateKind;
using ir::Profile;
using Physical = std::vector<std::uint64_t>;

ir::Op cx(QubitId c, QubitId t, Span span = {}) { return gate(GateKind::X, {c}, {t}, {}, span); }
ir::Op swap(QubitId a, QubitId b, Span span = {}) {
  return gate(GateKind::Swap, {}, {a, b}, {}, span);
}
ir::Op h(QubitId q) { return gate(GateKind::H, {}, {q}); }

Coupling map(std::string_view text) {
  std::optional<Coupling> c = Coupling::parse(text);
  if (!c)
    ADD_FAILURE() << "refused map " << text;
  return c ? *c : Coupling{};
}

calibration::Calibration parsed(std::string_view text) {
  auto c = calibration::Calibration::parse(text);
  if (!c)
    ADD_FAILURE() << "refused: " << c.error();
  return c ? *std::move(c) : calibration::Calibration{};
}

Router router_for(const Coupling &c, const calibration::Calibration *cal = nullptr) {
  auto r = Router::make(c, cal);
  if (!r)
    ADD_FAILURE() << r.error();
  return *std::move(r);
}

ir::Program one_block(std::uint32_t qubits, std::vector<ir::Op> ops) {
  return program(Profile::Adaptive, {.qubits = qubits, .results = 2},
                 {block(std::move(ops), ret())});
}

// ---- refusals ----

struct Refusal {
  std::string name;
  std::string coupling;
  ir::Program program;
  std::string message;
};
void PrintTo(const Refusal &c, std::ostream *os) { *os << c.name; }

class Refuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refuses, WithItsMessageAndLeavesTheProgram) {
  const Refusal &c = GetParam();
  const Coupling coupling = map(c.coupling);
  ir::Program p = c.program;
  const auto routed = route(p, coupling);
  ASSERT_FALSE(routed.has_value());
  EXPECT_EQ(routed.error(), c.message);
  EXPECT_EQ(p, c.program);
  // What the program and the map decide is refused alike without routing; the router's limit on
  // the map's size is its own.
  const std::optional<std::string> decided = refusal(c.program, coupling);
  if (c.message.starts_with("cannot route onto "))
    EXPECT_EQ(decided, std::nullopt);
  else
    EXPECT_EQ(decided, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refuses,
    ::testing::Values(
        Refusal{"too_wide", "line:3", one_block(5, {h(0)}),
                "the program needs 5 qubits but the coupling map has 3"},
        // The first gate on three qubits, before anything is routed.
        Refusal{"toffoli", "line:3",
                one_block(3, {cx(0, 2), gate(GateKind::X, {0, 1}, {2}),
                              gate(GateKind::Swap, {0}, {1, 2})}),
                "`ccx` acts on 3 qubits, the router only handles one and two qubit gates"},
        Refusal{"controlled_swap", "line:3", one_block(3, {gate(GateKind::Swap, {0}, {1, 2})}),
                "`cswap` acts on 3 qubits, the router only handles one and two qubit gates"},
        // Ill-formed input from a front end that reported errors: a gate on one qubit twice
        // would depend on itself and never run, and a qubit beyond the program would index
        // beyond the router's tables.
        Refusal{"same_qubit_twice", "line:3", one_block(3, {h(0), cx(1, 1)}),
                "`cx` names q1 twice, the router cannot place it"},
        Refusal{"swap_on_one_qubit", "line:3", one_block(3, {swap(2, 2)}),
                "`swap` names q2 twice, the router cannot place it"},
        Refusal{"qubit_outside", "line:8", one_block(3, {h(0), cx(0, 5)}),
                "qubit 5 is outside the 3-qubit program the router was given"},
        Refusal{"measured_outside", "line:3", one_block(2, {measure(7, 0)}),
                "qubit 7 is outside the 2-qubit program the router was given"},
        // Maps whose tables would not fit are refused before any is built.
        Refusal{"huge_line", "line:100000", one_block(2, {cx(0, 1)}),
                "cannot route onto 100000 qubits: the router supports at most 4096"},
        Refusal{"just_too_large", "line:4097", one_block(2, {cx(0, 1)}),
                "cannot route onto 4097 qubits: the router supports at most 4096"},
        Refusal{"no_path", "0-1,2-3", one_block(4, {cx(1, 2)}),
                "the coupling map has no path between two interacting qubits"},
        // The identity start joins the pair; the reversed one puts it on qubits 5 and 4, which
        // no edge reaches.
        Refusal{"no_path_in_the_second_trial", "0-1,1-5", one_block(2, {cx(0, 1)}),
                "the coupling map has no path between two interacting qubits"},
        // The identity and its reverse keep both pairs whole; some shuffle splits one.
        Refusal{"no_path_after_a_shuffle", "0-1,2-3", one_block(4, {cx(0, 1), cx(3, 2)}),
                "the coupling map has no path between two interacting qubits"},
        // The program's shape is judged before the map's size.
        Refusal{"too_wide_for_a_huge_map", "0-1,2-4999", one_block(5001, {h(0)}),
                "the program needs 5001 qubits but the coupling map has 5000"}));

TEST(Refuses, NotWhatTheRouterAloneCannotTake) {
  // The router judges the map's size before its parts.
  ir::Program p = one_block(4, {cx(1, 2)});
  const Coupling huge = map("0-1,2-4999");
  EXPECT_EQ(refusal(p, huge), "the coupling map has no path between two interacting qubits");
  const auto routed = route(p, huge);
  ASSERT_FALSE(routed.has_value());
  EXPECT_EQ(routed.error(), "cannot route onto 5000 qubits: the router supports at most 4096");
  EXPECT_EQ(refusal(p, map("line:100000")), std::nullopt);
  // Parts of a map matter only to gates on two qubits.
  EXPECT_EQ(refusal(one_block(4, {h(0), h(3)}), map("0-1,2-3")), std::nullopt);
}

TEST(Refuses, ASplitOnlyOverTheTrialsThatRun) {
  // Above 160,000 ops only the identity start is tried, which keeps the pair on joined qubits.
  const Coupling coupling = map("0-1,1-5");
  ir::Program one = one_block(2, {cx(0, 1)});
  ir::Program many = one_block(2, std::vector<ir::Op>(160'001, cx(0, 1)));
  EXPECT_EQ(refusal(one, coupling), "the coupling map has no path between two interacting qubits");
  EXPECT_EQ(refusal(many, coupling), std::nullopt);
  const auto routed = route(many, coupling);
  ASSERT_TRUE(routed.has_value()) << routed.error();
  EXPECT_EQ(routed->swaps, 0u);
}

TEST(Refuses, ACalibrationNamingAFarQubit) {
  // One calibration line may name qubit 999999: its map has a million qubits.
  const calibration::Calibration cal = parsed("cx 0 1 0.01\ncx 1 999999 0.02\n");
  const Coupling coupling = cal.coupling();
  ir::Program p = one_block(2, {cx(0, 1)});
  const auto routed = route(p, coupling, &cal);
  ASSERT_FALSE(routed.has_value());
  EXPECT_EQ(routed.error(), "cannot route onto 1000000 qubits: the router supports at most 4096");
}

TEST(Refuses, ASplitExactlyWhereAFirstPassFails) {
  // Random maps of a few parts and random pairs of qubits: the first refinement pass of each
  // trial, which routes every two-qubit gate as one segment, is the reference.
  std::mt19937_64 rng(11);
  int refused = 0;
  for (int round = 0; round < 300; ++round) {
    const std::uint64_t n = 3 + rng() % 8;
    Coupling coupling;
    coupling.qubits = n;
    for (std::uint64_t k = 0, edges = rng() % n; k < edges; ++k)
      coupling.edges.emplace_back(rng() % n, rng() % n);
    const auto width = static_cast<std::uint32_t>(2 + rng() % (n - 1));
    std::vector<ir::Op> ops;
    for (std::uint64_t k = 0, gates = rng() % 4; k < gates; ++k) {
      const auto a = static_cast<QubitId>(rng() % width);
      ops.push_back(cx(a, static_cast<QubitId>((a + 1 + rng() % (width - 1)) % width)));
    }
    const ir::Program p = one_block(width, ops);

    Router router = router_for(coupling);
    std::optional<std::string> want;
    for (const Physical &start : starts(n, trial_count(ops.size())))
      if (auto pass = layout_pass(router, ops, start); !pass && !want)
        want = pass.error();
    EXPECT_EQ(refusal(p, coupling), want) << round;
    refused += want.has_value();
  }
  // Both answers occur often enough to matter.
  EXPECT_GT(refused, 50);
  EXPECT_LT(refused, 250);
}

TEST(Refuses, NothingAtTheLimit) {
  ir::Program p = one_block(2, {cx(0, 1)});
  const Coupling coupling = map("line:4096");
  const auto routed = route(p, coupling);
  ASSERT_TRUE(routed.has_value()) << routed.error();
  EXPECT_EQ(p.num_qubits, 4096u);
  EXPECT_EQ(routed->swaps, 0u);
}

// ---- tables ----

TEST(Tables, HopWeightsWithoutACalibration) {
  const Coupling c = map("0-1,1-2,0-3,3-2,5-6");
  const Router r = router_for(c);
  const auto hops = c.distances();
  for (std::uint64_t a = 0; a < c.qubits; ++a) {
    for (std::uint64_t b = 0; b < c.qubits; ++b) {
      EXPECT_EQ(r.distance(a, b), hops[a][b]) << a << "," << b;
      const double want = hops[a][b] == kUnreachable ? std::numeric_limits<double>::infinity()
                                                     : static_cast<double>(hops[a][b]);
      EXPECT_EQ(r.weight(a, b), want) << a << "," << b;
    }
  }
}

TEST(Tables, ZeroErrorCalibrationWeighsHops) {
  // All cx errors 0: the mean is 0, every edge weighs 1 and the weights are the hop counts.
  const calibration::Calibration cal = parsed("cx 0 1 0\ncx 1 2 0\ncx 2 3 0\ncx 0 3 0\ncx 3 4 0\n");
  const Coupling c = cal.coupling();
  const Router with = router_for(c, &cal), without = router_for(c);
  for (std::uint64_t a = 0; a < c.qubits; ++a)
    for (std::uint64_t b = 0; b < c.qubits; ++b)
      EXPECT_EQ(with.weight(a, b), without.weight(a, b)) << a << "," << b;

  // And they route a segment the same way.
  const std::vector<ir::Op> ops = {cx(0, 4), cx(1, 3), cx(2, 4), cx(0, 2), cx(1, 4)};
  Router r1 = router_for(c, &cal), r2 = router_for(c);
  Layout l1(Physical{0, 1, 2, 3, 4}), l2 = l1;
  std::vector<ir::Op> o1, o2;
  ASSERT_TRUE(r1.segment(ops, l1, o1));
  ASSERT_TRUE(r2.segment(ops, l2, o2));
  EXPECT_EQ(o1, o2);
  EXPECT_EQ(l1, l2);
}

// Lightest chains by Dijkstra, summing each chain from its source, as an independent reference.
std::vector<std::vector<double>>
dijkstra(std::uint64_t n, const std::vector<std::pair<PhysicalPair, double>> &edges) {
  std::vector<std::vector<double>> out(n, std::vector<double>(n, INFINITY));
  for (std::uint64_t s = 0; s < n; ++s) {
    std::vector<double> &d = out[s];
    d[s] = 0;
    using Item = std::pair<double, std::uint64_t>;
    std::priority_queue<Item, std::vector<Item>, std::greater<>> heap;
    heap.emplace(0.0, s);
    while (!heap.empty()) {
      const auto [dt, t] = heap.top();
      heap.pop();
      if (dt > d[t])
        continue;
      for (const auto &[e, w] : edges) {
        for (const auto &[x, y] : {e, PhysicalPair{e.second, e.first}}) {
          if (x == t && dt + w < d[y]) {
            d[y] = dt + w;
            heap.emplace(d[y], y);
          }
        }
      }
    }
  }
  return out;
}

TEST(Tables, CalibrationWeightsAreLightestChainsOfInfidelityOverTheMean) {
  // The direct edge 0-2 is so poor that the chain through 1 is lighter; 3 is cut off.
  const calibration::Calibration cal =
      parsed("cx 0 1 0.01\ncx 1 2 0.02\ncx 0 2 0.3\ncx 2 4 0.05\ncx 3 5 0.001\n");
  const Coupling c = cal.coupling();
  const Router r = router_for(c, &cal);
  std::vector<std::pair<PhysicalPair, double>> edges;
  double total = 0;
  for (const auto &[a, b] : c.edges)
    total += -std::log(1 - *cal.cx_error.find({a, b}));
  const double mean = total / static_cast<double>(c.edges.size());
  for (const auto &[a, b] : c.edges)
    edges.push_back({{a, b}, -std::log(1 - *cal.cx_error.find({a, b})) / mean});
  const auto want = dijkstra(c.qubits, edges);
  for (std::uint64_t a = 0; a < c.qubits; ++a) {
    for (std::uint64_t b = 0; b < c.qubits; ++b) {
      if (std::isinf(want[a][b]))
        EXPECT_TRUE(std::isinf(r.weight(a, b))) << a << "," << b;
      else
        EXPECT_NEAR(r.weight(a, b), want[a][b], 1e-12) << a << "," << b;
    }
  }
  EXPECT_LT(r.weight(0, 2), edges[1].second); // through 1, not the direct edge
  // The hop table does not care about errors.
  EXPECT_EQ(r.distance(0, 2), 1u);
  EXPECT_EQ(r.distance(0, 4), 2u);
  EXPECT_EQ(r.distance(0, 3), kUnreachable);
}

// ---- layouts and pairs ----

TEST(Layout, InverseAndExchange) {
  Layout l(Physical{2, 0, 1});
  EXPECT_EQ(l.to_virtual, (Physical{1, 2, 0}));
  l.exchange(0, 2); // physical 0 held virtual 1, physical 2 virtual 0
  EXPECT_EQ(l.to_physical, (Physical{0, 2, 1}));
  EXPECT_EQ(l.to_virtual, (Physical{0, 2, 1}));
}

TEST(Layout, PairOfTwoQubitGatesOnly) {
  const Physical to_physical{3, 2, 1, 0};
  EXPECT_EQ(pair(cx(0, 2), to_physical), (PhysicalPair{3, 1}));
  EXPECT_EQ(pair(swap(1, 3), to_physical), (PhysicalPair{2, 0}));
  EXPECT_EQ(pair(gate(GateKind::Rz, {2}, {0}, {real(0.5)}), to_physical), (PhysicalPair{1, 3}));
  EXPECT_FALSE(pair(h(0), to_physical));
  EXPECT_FALSE(pair(measure(0, 0), to_physical));
  EXPECT_FALSE(pair(gate(GateKind::X, {0, 1}, {2}), to_physical));
}

// ---- one segment ----

struct SegmentCase {
  std::string name;
  std::string coupling;
  Physical start;
  std::vector<ir::Op> ops;
  std::vector<ir::Op> routed; // on physical qubits
  Physical end;
  std::uint64_t swaps;
  std::uint64_t cost;
};
void PrintTo(const SegmentCase &c, std::ostream *os) { *os << c.name; }

class Segment : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(Segment, RoutesAsWorkedOut) {
  const SegmentCase &c = GetParam();
  const Coupling coupling = map(c.coupling);
  Router r = router_for(coupling);
  Layout layout(c.start);
  std::vector<ir::Op> out;
  const auto done = r.segment(c.ops, layout, out);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(out, c.routed);
  EXPECT_EQ(layout.to_physical, c.end);
  EXPECT_EQ(r.swaps, c.swaps);
  EXPECT_EQ(r.cost, c.cost);

  // Without the output, the same layout and counts.
  Router again = router_for(coupling);
  Layout l2(c.start);
  ASSERT_TRUE(again.segment(c.ops, l2).has_value());
  EXPECT_EQ(l2, layout);
  EXPECT_EQ(again.cost, c.cost);
}

const Span kSpan{10, 20};

INSTANTIATE_TEST_SUITE_P(
    Cases, Segment,
    ::testing::Values(
        // Both candidates score 1.0; (0, 1) is scored first. The swap takes the gate's span.
        SegmentCase{"blocked_cx",
                    "line:3",
                    {0, 1, 2},
                    {cx(0, 2, kSpan)},
                    {swap(0, 1, kSpan), cx(1, 2, kSpan)},
                    {1, 0, 2},
                    1,
                    3},
        // After cx(0, 1), the swap (0, 1) follows a gate on its pair: 0.75 against 1.0, and it
        // costs one cx.
        SegmentCase{"merged",
                    "line:3",
                    {0, 1, 2},
                    {cx(0, 1), cx(0, 2)},
                    {cx(0, 1), swap(0, 1), cx(1, 2)},
                    {1, 0, 2},
                    1,
                    1},
        // A measurement empties only its own qubit's record: the front qubit 1 still has 0 as
        // partner, so the swap (1, 0) merges...
        SegmentCase{"merged_after_measuring_the_other",
                    "0-1,0-2",
                    {0, 1, 2},
                    {cx(0, 1), measure(0, 0), cx(1, 2)},
                    {cx(0, 1), measure(0, 0), swap(1, 0), cx(0, 2)},
                    {1, 0, 2},
                    1,
                    1},
        // ... while front qubit 0, measured, has no partner: the swap (0, 1) costs three.
        SegmentCase{"unmerged_after_measuring_the_front_qubit",
                    "1-0,1-2",
                    {0, 1, 2},
                    {cx(0, 1), measure(0, 0), cx(0, 2)},
                    {cx(0, 1), measure(0, 0), swap(0, 1), cx(1, 2)},
                    {1, 0, 2},
                    1,
                    3},
        SegmentCase{"unmerged_after_reset",
                    "1-0,1-2",
                    {0, 1, 2},
                    {cx(0, 1), reset(0), cx(0, 2)},
                    {cx(0, 1), reset(0), swap(0, 1), cx(1, 2)},
                    {1, 0, 2},
                    1,
                    3},
        // Running an op moves the last front entry into its place.
        SegmentCase{"independent_ops",
                    "line:3",
                    {0, 1, 2},
                    {h(0), h(1), h(2)},
                    {h(0), h(2), h(1)},
                    {0, 1, 2},
                    0,
                    0},
        // One-qubit gates and measurements never wait for swaps.
        SegmentCase{"one_qubit_ops_first",
                    "line:3",
                    {0, 1, 2},
                    {cx(0, 2), h(1), measure(1, 1)},
                    {h(1), measure(1, 1), swap(0, 1), cx(1, 2)},
                    {1, 0, 2},
                    1,
                    3},
        // Measurements into one result keep their order although their qubits are independent;
        // a measurement into another result still moves by the front's swap-removal.
        SegmentCase{"writes_to_one_result",
                    "line:3",
                    {0, 1, 2},
                    {h(2), measure(1, 0), measure(0, 0)},
                    {h(2), measure(1, 0), measure(0, 0)},
                    {0, 1, 2},
                    0,
                    0},
        SegmentCase{"writes_to_two_results",
                    "line:3",
                    {0, 1, 2},
                    {h(2), measure(1, 0), measure(0, 1)},
                    {h(2), measure(0, 1), measure(1, 0)},
                    {0, 1, 2},
                    0,
                    0},
        // A layout that does not start at the identity: virtual 0 on 2, virtual 2 on 0.
        SegmentCase{"from_a_layout",
                    "line:3",
                    {2, 1, 0},
                    {cx(0, 1), h(2)},
                    {cx(2, 1), h(0)},
                    {2, 1, 0},
                    0,
                    0},
        SegmentCase{"empty", "line:3", {0, 1, 2}, {}, {}, {0, 1, 2}, 0, 0}));

TEST(Segment, ALoopOfTheMapIsNoCandidate) {
  // With four blocked gates a real swap lowers the front's mean by only 1/4, less than the edge
  // term would reward a loop's zero weight: a loop would win, insert a swap of qubit 0 with
  // itself and stall. It is never a candidate.
  std::string text = "0-0";
  for (int q = 0; q + 1 < 12; ++q)
    text += "," + std::to_string(q) + "-" + std::to_string(q + 1);
  const Coupling coupling = map(text);
  Router r = router_for(coupling);
  Layout layout(Physical{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  std::vector<ir::Op> out;
  ASSERT_TRUE(r.segment(std::vector<ir::Op>{cx(0, 2), cx(3, 5), cx(6, 8), cx(9, 11)}, layout, out));
  EXPECT_EQ(r.swaps, 4u);
  for (const ir::Op &op : out) {
    const std::vector<ir::QubitId> q = op.qubits();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_NE(q[0], q[1]) << ir::render_op(op);
    EXPECT_EQ(r.distance(q[0], q[1]), 1u) << ir::render_op(op);
  }
  EXPECT_EQ(out.front(), swap(0, 1));
}

TEST(Segment, NoPathBetweenComponents) {
  const Coupling coupling = map("0-1,2-3");
  Router r = router_for(coupling);
  Layout layout(Physical{0, 1, 2, 3});
  std::vector<ir::Op> out;
  const auto done = r.segment(std::vector<ir::Op>{h(0), cx(1, 2), h(3)}, layout, out);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "the coupling map has no path between two interacting qubits");
  // What could run before the failure was appended.
  EXPECT_EQ(out, (std::vector<ir::Op>{h(0), h(3)}));
}

TEST(Segment, FirstTrialDoesNotDependOnTheGenerator) {
  const Coupling coupling = map("grid:3x3");
  const std::vector<ir::Op> ops = {cx(0, 8), cx(2, 6), cx(1, 7), cx(0, 5), cx(3, 8), cx(4, 0)};
  std::vector<std::vector<ir::Op>> outs;
  for (const std::uint64_t seed : {0u, 1u, 12345u}) {
    Router r = router_for(coupling);
    r.rng = seed;
    Layout layout(Physical{0, 1, 2, 3, 4, 5, 6, 7, 8});
    outs.emplace_back();
    ASSERT_TRUE(r.segment(ops, layout, outs.back()));
  }
  EXPECT_EQ(outs[0], outs[1]);
  EXPECT_EQ(outs[0], outs[2]);

  // With jitter the generator decides ties and near ties, but the same state gives the same
  // result.
  auto jittered = [&](std::uint64_t seed) {
    Router r = router_for(coupling);
    r.jitter = 0.05;
    r.rng = seed;
    Layout layout(Physical{0, 1, 2, 3, 4, 5, 6, 7, 8});
    std::vector<ir::Op> out;
    EXPECT_TRUE(r.segment(ops, layout, out));
    return std::make_pair(out, r.rng);
  };
  EXPECT_EQ(jittered(3), jittered(3));
  EXPECT_NE(jittered(3).second, 3u); // every scored candidate drew from it
}

} // namespace
} // namespace vorn::route
