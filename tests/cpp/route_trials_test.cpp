// Routing whole programs: trials and their starting layouts, the choice of the best trial, blocks
// split at classical ops, restoration of branching blocks, and random circuits on line, ring and
// grid maps checked against the unitary of the unrouted program and across processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device/calibration.hpp"
#include "device/route.hpp"
#include "program_builder.hpp"
#include "run_command.hpp"
#include "unitary_check.hpp"

namespace vorn::route {
namespace {

using namespace vorn::build;
using ir::GateKind;
using ir::Profile;
using Physical = std::vector<std::uint64_t>;

ir::Op cx(QubitId c, QubitId t) { return gate(GateKind::X, {c}, {t}); }
ir::Op h(QubitId q) { return gate(GateKind::H, {}, {q}); }

Coupling map(std::string_view text) {
  std::optional<Coupling> c = Coupling::parse(text);
  if (!c)
    ADD_FAILURE() << "refused map " << text;
  return c ? *c : Coupling{};
}

ir::Program one_block(std::uint32_t qubits, std::vector<ir::Op> ops) {
  return program(Profile::Adaptive, {.qubits = qubits, .results = 2, .values = 2},
                 {block(std::move(ops), ret())});
}

bool is_swap(const ir::Op &op) {
  const ir::Gate *g = op.as_gate();
  return g && g->kind.tag == GateKind::Swap && g->controls.empty();
}

// ---- trials, starts, choice, text ----

TEST(Trials, CountBySize) {
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
      {0, 16},     {1, 16},     {10'000, 16}, {10'001, 15}, {20'000, 8},
      {80'000, 2}, {80'001, 1}, {160'000, 1}, {160'001, 1}, {200'000, 1}};
  for (const auto &[ops, trials] : cases)
    EXPECT_EQ(trial_count(ops), trials) << ops << " ops";
}

TEST(Trials, StartingLayouts) {
  // The shuffles were worked out independently with Python's integers.
  EXPECT_EQ(starts(5, 4), (std::vector<Physical>{
                              {0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {0, 3, 1, 2, 4}, {4, 2, 0, 3, 1}}));
  EXPECT_EQ(starts(5, 1), (std::vector<Physical>{{0, 1, 2, 3, 4}}));
  EXPECT_EQ(starts(0, 3), (std::vector<Physical>{{}, {}, {}}));
  // Every later start is a permutation.
  for (const Physical &layout : starts(40, 16)) {
    std::set<std::uint64_t> seen(layout.begin(), layout.end());
    EXPECT_EQ(seen.size(), 40u);
    EXPECT_EQ(*seen.rbegin(), 39u);
  }
}

TEST(Trials, BetterOnlyWhenStrictlyLowerThenFewerSwaps) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double measure;
    std::uint64_t swaps;
    double best;
    std::uint64_t best_swaps;
    bool wins;
  };
  const std::vector<Case> cases = {{1.0, 9, 2.0, 0, true},           {2.0, 0, 1.0, 9, false},
                                   {1.0, 2, 1.0, 3, true},           {1.0, 3, 1.0, 3, false},
                                   {1.0, 4, 1.0, 3, false},          {nan, 0, 1.0, 5, false},
                                   {1.0, 5, nan, 0, true},           {nan, 0, nan, 5, false},
                                   {INFINITY, 0, INFINITY, 1, true}, {-0.0, 1, 0.0, 1, false}};
  for (const Case &c : cases)
    EXPECT_EQ(better(c.measure, c.swaps, c.best, c.best_swaps), c.wins)
        << c.measure << "/" << c.swaps << " against " << c.best << "/" << c.best_swaps;
}

TEST(Trials, StatsText) {
  EXPECT_EQ(to_string(RouteStats{{1, 0, 2}, 1}),
            "routing inserted 1 swap(s), final layout [1, 0, 2]");
  EXPECT_EQ(to_string(RouteStats{{}, 0}), "routing inserted 0 swap(s), final layout []");
}

// ---- whole programs ----

TEST(Route, RefinementPlacesALoneGate) {
  // The first refinement pass swaps 0 and 1; from there cx(0, 2) is on an edge, so the final
  // routing inserts nothing, and every trial that does as well loses to trial 0.
  ir::Program p = one_block(3, {cx(0, 2)});
  const Coupling c = map("line:3");
  const auto stats = route(p, c);
  ASSERT_TRUE(stats.has_value()) << stats.error();
  EXPECT_EQ(*stats, (RouteStats{{1, 0, 2}, 0}));
  EXPECT_EQ(p.blocks[0].ops, (std::vector<ir::Op>{cx(1, 2)}));
}

TEST(Route, EmptyProgramAndSpareQubits) {
  ir::Program empty = one_block(0, {});
  const Coupling line4 = map("line:4");
  const auto none = route(empty, line4);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, (RouteStats{{0, 1, 2, 3}, 0}));
  EXPECT_EQ(empty.num_qubits, 4u);
  EXPECT_TRUE(empty.blocks[0].ops.empty());

  ir::Program narrow = one_block(2, {h(0), cx(0, 1), measure(1, 0)});
  const auto stats = route(narrow, line4);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(narrow.num_qubits, 4u);
  EXPECT_EQ(stats->layout.size(), 4u);
  EXPECT_EQ(stats->swaps, 0u);
}

TEST(Route, ClassicalOpsSplitSegments) {
  // Measurements into r0 from q1 then q0: the last one decides r0. Without keeping writes to one
  // result in order, running h q2 moves the second measurement in front of the first.
  const ir::Op note = message("between");
  ir::Program p =
      one_block(3, {gate(GateKind::X, {}, {0}), note, h(2), measure(1, 0), measure(0, 0)});
  const Coupling c = map("line:3");
  const auto stats = route(p, c);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(p.blocks[0].ops, (std::vector<ir::Op>{gate(GateKind::X, {}, {0}), note, h(2),
                                                  measure(1, 0), measure(0, 0)}));

  // An assignment keeps its place between the routed ops of the two segments around it.
  const ir::Op a = assign(0, constant(std::int64_t{1}));
  const std::vector<ir::Op> first = {cx(0, 3), cx(1, 2), cx(0, 2)}, second = {cx(1, 3), cx(0, 1)};
  std::vector<ir::Op> ops = first;
  ops.push_back(a);
  ops.insert(ops.end(), second.begin(), second.end());
  ir::Program q = one_block(4, ops);
  const Coupling line4 = map("line:4");
  ASSERT_TRUE(route(q, line4).has_value());
  const std::vector<ir::Op> &out = q.blocks[0].ops;
  std::size_t at = 0;
  while (at < out.size() && out[at] != a)
    ++at;
  ASSERT_LT(at, out.size());
  auto gates_in = [&](std::size_t from, std::size_t to) {
    std::size_t count = 0;
    for (std::size_t i = from; i < to; ++i)
      count += !is_swap(out[i]);
    return count;
  };
  EXPECT_EQ(gates_in(0, at), first.size());
  EXPECT_EQ(gates_in(at + 1, out.size()), second.size());
}

// The unitary of `ops` on `n` qubits.
fixture::Matrix unitary(std::uint32_t n, std::vector<ir::Op> ops) {
  const auto u = fixture::unitary_of(one_block(n, std::move(ops)));
  if (!u)
    ADD_FAILURE() << u.error();
  return u ? *u : fixture::Matrix{};
}

// Basis state x of the virtual qubits placed by `layout` (bit v of x lands on bit layout[v]).
std::size_t placed(std::size_t x, const Physical &layout) {
  std::size_t y = 0;
  for (std::size_t v = 0; v < layout.size(); ++v)
    if (x >> v & 1)
      y |= std::size_t{1} << layout[v];
  return y;
}

// Checks that `routed` (physical, swaps inserted) does what `original` (virtual, without swaps)
// does, with the qubits placed by `initial` before and by the layout that its swaps lead to
// after, which it returns. Every two-qubit gate must be on an edge of `coupling`.
Physical expect_routed(const Coupling &coupling, std::uint32_t n,
                       const std::vector<ir::Op> &original, const std::vector<ir::Op> &routed,
                       const Physical &initial) {
  std::set<PhysicalPair> edges;
  for (const auto &[a, b] : coupling.edges) {
    edges.emplace(a, b);
    edges.emplace(b, a);
  }
  Layout layout(initial);
  for (const ir::Op &op : routed) {
    const std::vector<ir::QubitId> q = op.qubits();
    if (q.size() == 2) {
      EXPECT_TRUE(edges.contains({q[0], q[1]})) << "off the map: " << ir::render_op(op);
    }
    if (is_swap(op))
      layout.exchange(q[0], q[1]);
  }
  const fixture::Matrix want = unitary(n, original), got = unitary(n, routed);
  double worst = 0;
  for (std::size_t x = 0; x < want.dim; ++x)
    for (std::size_t y = 0; y < want.dim; ++y)
      worst = std::max(
          worst, std::abs(got(placed(y, layout.to_physical), placed(x, initial)) - want(y, x)));
  EXPECT_LE(worst, 1e-9);
  return layout.to_physical;
}

// A random circuit of one- and two-qubit gates, without swaps.
std::vector<ir::Op> random_circuit(std::uint32_t n, std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&](std::uint64_t k) { return static_cast<std::uint32_t>(rng() % k); };
  auto angle = [&] { return real(static_cast<double>(rng() % 6283) / 1000.0 - 3.1); };
  std::vector<ir::Op> ops;
  for (std::size_t i = 0; i < count; ++i) {
    const QubitId a = pick(n);
    if (pick(5) < 2) {
      switch (pick(5)) {
      case 0:
        ops.push_back(h(a));
        break;
      case 1:
        ops.push_back(gate(GateKind::T, {}, {a}));
        break;
      case 2:
        ops.push_back(gate(GateKind::Sx, {}, {a}));
        break;
      case 3:
        ops.push_back(gate(GateKind::Rx, {}, {a}, {angle()}));
        break;
      default:
        ops.push_back(gate(GateKind::Ry, {}, {a}, {angle()}));
        break;
      }
      continue;
    }
    QubitId b = pick(n - 1);
    b += b >= a;
    switch (pick(4)) {
    case 0:
      ops.push_back(gate(GateKind::Z, {a}, {b}));
      break;
    case 1:
      ops.push_back(gate(GateKind::Rz, {a}, {b}, {angle()}));
      break;
    default:
      ops.push_back(cx(a, b));
      break;
    }
  }
  return ops;
}

struct MapCase {
  std::string coupling;
  std::size_t gates;
};
void PrintTo(const MapCase &c, std::ostream *os) { *os << c.coupling; }

class RandomCircuits : public ::testing::TestWithParam<MapCase> {};

TEST_P(RandomCircuits, OnEdgesAndEqualUpToTheFinalLayout) {
  const Coupling coupling = map(GetParam().coupling);
  const auto n = static_cast<std::uint32_t>(coupling.qubits);
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<ir::Op> ops = random_circuit(n, GetParam().gates, seed);
    ir::Program p = one_block(n, ops);
    const auto stats = route(p, coupling);
    ASSERT_TRUE(stats.has_value()) << stats.error();
    const std::vector<ir::Op> &out = p.blocks[0].ops;
    std::uint64_t swaps = 0;
    // The layout before the first op: undo the inserted swaps from the final one.
    Layout start(stats->layout);
    for (auto it = out.rbegin(); it != out.rend(); ++it) {
      if (is_swap(*it)) {
        ++swaps;
        start.exchange(it->as_gate()->targets[0], it->as_gate()->targets[1]);
      }
    }
    EXPECT_EQ(swaps, stats->swaps);
    EXPECT_EQ(out.size(), ops.size() + swaps);
    EXPECT_EQ(expect_routed(coupling, n, ops, out, start.to_physical), stats->layout);
  }
}

INSTANTIATE_TEST_SUITE_P(Maps, RandomCircuits,
                         ::testing::Values(MapCase{"line:6", 60}, MapCase{"ring:7", 60},
                                           MapCase{"grid:3x3", 80}, MapCase{"line:2", 20},
                                           MapCase{"0-1,1-2,2-3,1-4,4-5,5-6,6-3", 60}));

// A GHZ chain (or a ring, closed by a last cx) whose qubits are named in a shuffled order, so that
// no starting layout holds it: on maps that hold such a path (or cycle) the refinement passes find
// one, and the routed program has no swap. (On a heavy-hex map they do not: each pass moves the
// gate's qubit that has no later gate, which breaks the adjacency of the gate before.)
struct Embedded {
  std::string coupling;
  std::uint32_t width;
  bool ring;
};
void PrintTo(const Embedded &c, std::ostream *os) {
  *os << (c.ring ? "ring of " : "chain of ") << c.width << " on " << c.coupling;
}

class EmbeddedChains : public ::testing::TestWithParam<Embedded> {};

TEST_P(EmbeddedChains, RouteWithoutSwaps) {
  const Embedded &k = GetParam();
  const Coupling coupling = map(k.coupling);
  for (std::uint64_t seed = 0; seed < 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<QubitId> name(k.width);
    for (QubitId i = 0; i < k.width; ++i)
      name[i] = i;
    std::mt19937_64 rng(seed);
    if (seed != 0)
      std::shuffle(name.begin(), name.end(), rng);
    std::vector<ir::Op> ops{h(name[0])};
    for (std::uint32_t i = 0; i + 1 < k.width; ++i)
      ops.push_back(cx(name[i], name[i + 1]));
    if (k.ring)
      ops.push_back(cx(name[k.width - 1], name[0]));
    for (QubitId i = 0; i < k.width; ++i)
      ops.push_back(measure(i, i));
    ir::Program p =
        program(Profile::Adaptive, {.qubits = k.width, .results = k.width}, {block(ops, ret())});
    const auto stats = route(p, coupling);
    ASSERT_TRUE(stats.has_value()) << stats.error();
    EXPECT_EQ(stats->swaps, 0u);
    ASSERT_EQ(p.blocks[0].ops.size(), ops.size());
    const auto hops = coupling.distances();
    for (const ir::Op &op : p.blocks[0].ops) {
      const std::vector<QubitId> q = op.qubits();
      if (q.size() == 2) {
        EXPECT_EQ(hops[q[0]][q[1]], 1u);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Maps, EmbeddedChains,
    ::testing::Values(Embedded{"line:10", 10, false}, Embedded{"line:12", 8, false},
                      Embedded{"ring:10", 10, false}, Embedded{"ring:10", 10, true},
                      Embedded{"ring:16", 16, true}, Embedded{"grid:3x3", 9, false},
                      Embedded{"grid:3x3", 8, false}, Embedded{"grid:3x3", 8, true},
                      Embedded{"grid:2x5", 10, true}));

TEST(Route, BranchingBlocksReturnToTheInitialLayout) {
  // 0 branches to 1 or 2; 2 loops back to itself or falls into 3; 1 and 3 return.
  const std::vector<std::vector<ir::Op>> ops = {
      random_circuit(6, 30, 11), random_circuit(6, 25, 12), random_circuit(6, 25, 13),
      random_circuit(6, 10, 14)};
  const Span span{5, 9};
  ir::Program p = program(
      Profile::Adaptive, {.qubits = 6, .values = 1},
      {block("entry", ops[0], cond_br(val(0), 1, 2), span), block("then", ops[1], ret()),
       block("loop", ops[2], switch_(val(0), {{0, 2}}, 3), span), block("exit", ops[3], ret())});
  const Coupling coupling = map("line:6");
  const auto stats = route(p, coupling);
  ASSERT_TRUE(stats.has_value()) << stats.error();
  const Physical &initial = stats->layout; // the layout every block starts from
  std::uint64_t swaps = 0;
  for (std::size_t b = 0; b < ops.size(); ++b) {
    SCOPED_TRACE("block " + std::to_string(b));
    const Physical end = expect_routed(coupling, 6, ops[b], p.blocks[b].ops, initial);
    for (const ir::Op &op : p.blocks[b].ops)
      swaps += is_swap(op);
    if (b == 0 || b == 2) {
      EXPECT_EQ(end, initial);
      // The restoring swaps are the last ops and carry the block's span.
      const ir::Op &last = p.blocks[b].ops.back();
      ASSERT_TRUE(is_swap(last));
      EXPECT_EQ(last.span(), span);
    }
  }
  EXPECT_EQ(swaps, stats->swaps);
}

TEST(Route, SpanningForest) {
  const Coupling coupling = map("4-5,0-1,1-2,1-3,2-3,6-6");
  const Forest forest = spanning_forest(coupling);
  EXPECT_EQ(forest.parent, (Physical{0, 0, 1, 1, 4, 4, 6}));
  EXPECT_EQ(forest.order, (Physical{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(tree_path(forest, 3), (Physical{3, 1, 0}));
  EXPECT_EQ(tree_path(forest, 5), (Physical{5, 4}));
  EXPECT_EQ(tree_path(forest, 6), (Physical{6}));
}

TEST(Route, RestorationAlongTheTree) {
  // The map has a cycle (1-2-4-3) that the spanning tree leaves out; the branching block's moves
  // are undone along the tree alone.
  // Qubit 0 meets every other qubit, more than any physical qubit has neighbours.
  const std::vector<ir::Op> first = {cx(0, 1), cx(0, 2), cx(0, 3), cx(0, 4), cx(0, 5), h(0)};
  ir::Program p =
      program(Profile::Adaptive, {.qubits = 6}, {block(first, br(1)), block({cx(2, 0)}, ret())});
  const Coupling coupling = map("0-1,1-2,1-3,2-4,3-4,4-5");
  const auto stats = route(p, coupling);
  ASSERT_TRUE(stats.has_value()) << stats.error();
  EXPECT_EQ(expect_routed(coupling, 6, first, p.blocks[0].ops, stats->layout), stats->layout);
  EXPECT_TRUE(is_swap(p.blocks[0].ops.back()));
  expect_routed(coupling, 6, {cx(2, 0)}, p.blocks[1].ops, stats->layout);
}

TEST(Route, WithACalibration) {
  const auto cal = calibration::Calibration::parse(
      "cx 0 1 0.01\ncx 1 2 0.2\ncx 2 3 0.01\ncx 3 4 0.01\ncx 4 5 0.02\ncx 5 0 0.3\ncx 1 4 0.05\n");
  ASSERT_TRUE(cal.has_value()) << cal.error();
  const Coupling coupling = cal->coupling();
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    const std::vector<ir::Op> ops = random_circuit(6, 50, seed);
    ir::Program p = one_block(6, ops);
    const auto stats = route(p, coupling, &*cal);
    ASSERT_TRUE(stats.has_value()) << stats.error();
    Layout start(stats->layout);
    const std::vector<ir::Op> &out = p.blocks[0].ops;
    for (auto it = out.rbegin(); it != out.rend(); ++it)
      if (is_swap(*it))
        start.exchange(it->as_gate()->targets[0], it->as_gate()->targets[1]);
    EXPECT_EQ(expect_routed(coupling, 6, ops, out, start.to_physical), stats->layout);
  }
}

// ---- the same output in every process ----

// A larger program with measurements, resets, classical ops and several blocks, on a grid with
// a calibration, rendered with its stats.
std::string rendering() {
  const auto cal = calibration::Calibration::parse(
      "cx 0 1 0.01\ncx 1 2 0.02\ncx 2 3 0.03\ncx 0 4 0.01\ncx 1 5 0.05\ncx 2 6 0.01\n"
      "cx 3 7 0.02\ncx 4 5 0.01\ncx 5 6 0.04\ncx 6 7 0.01\nreadout 3 0.02\n");
  if (!cal)
    return "refused: " + cal.error();
  std::vector<ir::Op> entry = random_circuit(8, 200, 99);
  entry.insert(entry.begin() + 50, measure(3, 0));
  entry.insert(entry.begin() + 80, assign(0, read(0)));
  entry.insert(entry.begin() + 120, reset(3));
  entry.push_back(gate(GateKind::Swap, {}, {2, 5}));
  ir::Program p = program(Profile::Adaptive, {.qubits = 8, .results = 1, .values = 1},
                          {block("entry", entry, cond_br(val(0), 1, 2)),
                           block("a", random_circuit(8, 60, 7), ret()),
                           block("b", random_circuit(8, 60, 8), ret())});
  const Coupling coupling = cal->coupling();
  const auto stats = route(p, coupling, &*cal);
  if (!stats)
    return "failed: " + stats.error();
  ir::Program q = one_block(8, random_circuit(8, 300, 5));
  const Coupling grid = map("grid:3x3");
  const auto plain = route(q, grid);
  if (!plain)
    return "failed: " + plain.error();
  return to_string(*stats) + "\n" + ir::render_program(p) + to_string(*plain) + "\n" +
         ir::render_program(q);
}

TEST(Route, SameOutputInEveryProcess) {
  const std::string mine = rendering();
  if (std::getenv("VORN_ROUTE_PRINT")) {
    std::printf("<<<%s>>>\n", mine.c_str());
    return;
  }
  EXPECT_EQ(rendering(), mine);
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  for (int run = 0; run < 2; ++run) {
    const auto [status, text] = fixture::run_command(
        "VORN_ROUTE_PRINT=1 '" + self.string() + "' --gtest_filter=Route.SameOutputInEveryProcess");
    ASSERT_EQ(status, 0) << text;
    const std::size_t open = text.find("<<<"), close = text.rfind(">>>");
    ASSERT_NE(open, std::string::npos) << text;
    ASSERT_NE(close, std::string::npos) << text;
    EXPECT_EQ(text.substr(open + 3, close - open - 3), mine) << "run " << run;
  }
}

} // namespace
} // namespace vorn::route
