// The cost analysis: the walk over control-flow paths (loops, shared targets, the path limit),
// the tally of one path (counts, layers, live intervals, the calibrated columns), the worst row
// and the report's exact table text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "device/calibration.hpp"
#include "device/cost.hpp"
#include "program_builder.hpp"
#include "support/interrupt.hpp"

namespace vorn::cost {
namespace {

using build::block;
using build::boolean;
using build::br;
using build::cond_br;
using build::gate;
using build::measure;
using build::ret;
using K = ir::GateKind;
using Intervals = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

ir::Program straight(std::vector<ir::Op> ops, std::uint32_t qubits = 2) {
  return build::program(ir::Profile::Adaptive, {.qubits = qubits, .results = 2},
                        {block("entry", std::move(ops), ret())});
}

calibration::Calibration parsed(std::string_view text) {
  auto c = calibration::Calibration::parse(text);
  if (!c)
    ADD_FAILURE() << "refused: " << c.error();
  return c ? *std::move(c) : calibration::Calibration{};
}

// A chain of `k` diamonds: each head branches to two blocks that both lead to the next head, so
// the program has 2^k paths. Each head holds one t gate.
ir::Program diamonds(std::uint32_t k) {
  std::vector<ir::Block> blocks;
  for (std::uint32_t i = 0; i < k; ++i) {
    const ir::BlockId head = 3 * i;
    blocks.push_back(block("h" + std::to_string(i), {gate(K::T, {}, {0})},
                           cond_br(boolean(true), head + 1, head + 2)));
    blocks.push_back(block("a" + std::to_string(i), {}, br(head + 3)));
    blocks.push_back(block("b" + std::to_string(i), {gate(K::X, {}, {1})}, br(head + 3)));
  }
  blocks.push_back(block("end", {}, ret()));
  return build::program(ir::Profile::Adaptive, {.qubits = 2}, std::move(blocks));
}

// `levels` branches nested one in another: level i measures and goes a level deeper (its first
// target) or to its join j{i}; the innermost level goes to the leaf, and the joins lead out.
ir::Program nest(std::uint32_t levels) {
  std::vector<ir::Block> blocks;
  const auto join = [&](std::uint32_t i) { return levels + 1 + i; };
  for (std::uint32_t i = 0; i < levels; ++i)
    blocks.push_back(
        block("l" + std::to_string(i), {measure(0, 0)}, cond_br(boolean(true), i + 1, join(i))));
  blocks.push_back(block("leaf", {gate(K::Y, {}, {1})}, br(join(levels - 1))));
  for (std::uint32_t i = 0; i < levels; ++i)
    blocks.push_back(block("j" + std::to_string(i), {}, i == 0 ? ret() : br(join(i - 1))));
  return build::program(ir::Profile::Adaptive, {.qubits = 2, .results = 1}, std::move(blocks));
}

// The labels of a path's blocks, in order.
std::vector<std::string> labels_of(const Report &r, const Path &p) {
  std::vector<std::string> out;
  for (const ir::BlockId id : p.blocks)
    out.push_back(r.labels.at(id));
  return out;
}

// The label of the block a path loops back to.
std::optional<std::string> again_of(const Report &r, const Path &p) {
  if (!p.again)
    return std::nullopt;
  return r.labels.at(*p.again);
}

TEST(Analyse, OneBlockIsOnePathWithoutWorstRow) {
  const Report r = analyse(straight({gate(K::H, {}, {0}), gate(K::X, {0}, {1})}));
  ASSERT_EQ(r.paths.size(), 1u);
  EXPECT_EQ(labels_of(r, r.paths[0]), std::vector<std::string>{"entry"});
  EXPECT_FALSE(r.paths[0].again);
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(to_string(r), "path               t      cx   gates   depth    live\n"
                          "entry              0       1       2       2       2\n");
}

TEST(Analyse, LoopEndsAtTheFirstRevisit) {
  // entry -> head; head -> body | exit; body -> head
  const ir::Program p =
      build::program(ir::Profile::Adaptive, {.qubits = 1},
                     {block("entry", {gate(K::H, {}, {0})}, br(1)),
                      block("head", {gate(K::T, {}, {0})}, cond_br(boolean(true), 2, 3)),
                      block("body", {gate(K::X, {}, {0}), gate(K::T, {}, {0})}, br(1)),
                      block("exit", {gate(K::Z, {}, {0})}, ret())});
  const Report r = analyse(p);
  ASSERT_EQ(r.paths.size(), 2u);
  EXPECT_EQ(labels_of(r, r.paths[0]), (std::vector<std::string>{"entry", "head", "body"}));
  EXPECT_EQ(again_of(r, r.paths[0]), "head");
  EXPECT_EQ(labels_of(r, r.paths[1]), (std::vector<std::string>{"entry", "head", "exit"}));
  EXPECT_FALSE(r.paths[1].again);
  // one pass through the loop: entry, head and body once each
  EXPECT_EQ(r.paths[0].tally.gates, 4u);
  EXPECT_EQ(r.paths[0].tally.t, 2u);
  EXPECT_EQ(r.paths[0].tally.depth, 4u);
  EXPECT_EQ(to_string(r),
            "path                                   t      cx   gates   depth    live\n"
            "entry > head > body > head again       2       0       4       4       1\n"
            "entry > head > exit                    1       0       3       3       1\n"
            "worst case                             2       0       4       4       1\n"
            "a path ending in `again` loops back, so its counts cover one pass through the "
            "loop\n");
}

TEST(Analyse, SelfLoopAndSharedTargets) {
  // a block that branches to itself
  const ir::Program self =
      build::program(ir::Profile::Adaptive, {.qubits = 1},
                     {block("entry", {}, br(1)), block("spin", {}, cond_br(boolean(true), 1, 2)),
                      block("done", {}, ret())});
  const Report r = analyse(self);
  ASSERT_EQ(r.paths.size(), 2u);
  EXPECT_EQ(again_of(r, r.paths[0]), "spin");
  EXPECT_NE(to_string(r).find("entry > spin > spin again "), std::string::npos);

  // both targets the same block: one path
  const ir::Program same =
      build::program(ir::Profile::Adaptive, {.qubits = 1},
                     {block("entry", {}, cond_br(boolean(true), 1, 1)), block("x", {}, ret())});
  EXPECT_EQ(analyse(same).paths.size(), 1u);

  // duplicates that are not adjacent stay: a switch to x, y, x gives three paths
  const ir::Program sw =
      build::program(ir::Profile::Adaptive, {.qubits = 1},
                     {block("entry", {}, build::switch_(build::num(0), {{0, 1}, {1, 2}}, 1)),
                      block("x", {}, ret()), block("y", {}, ret())});
  const Report s = analyse(sw);
  ASSERT_EQ(s.paths.size(), 3u);
  EXPECT_EQ(labels_of(s, s.paths[2]), (std::vector<std::string>{"entry", "x"}));
}

TEST(Analyse, UnreachableBlocksCountNothing) {
  const ir::Program p =
      build::program(ir::Profile::Adaptive, {.qubits = 2},
                     {block("entry", {gate(K::H, {}, {0})}, ret()),
                      block("dead", {gate(K::T, {}, {0}), gate(K::X, {0}, {1})}, br(0))});
  const Report r = analyse(p);
  ASSERT_EQ(r.paths.size(), 1u);
  EXPECT_EQ(r.paths[0].tally,
            (Tally{.success = {}, .time = {}, .t = 0, .cx = 0, .gates = 1, .depth = 1, .live = 1}));
}

TEST(Analyse, PathLimit) {
  // exactly 256 paths: complete
  const Report full = analyse(diamonds(8));
  EXPECT_EQ(full.paths.size(), 256u);
  EXPECT_FALSE(full.truncated);
  EXPECT_NE(to_string(full).find("\nworst case "), std::string::npos);
  EXPECT_EQ(to_string(full).find("only the first"), std::string::npos);

  // 512 paths: the first 256 listed
  const Report cut = analyse(diamonds(9));
  EXPECT_EQ(cut.paths.size(), 256u);
  EXPECT_TRUE(cut.truncated);
  const std::string text = to_string(cut);
  EXPECT_NE(text.find("\nworst listed "), std::string::npos);
  EXPECT_TRUE(text.ends_with("\nonly the first 256 paths are listed\n")) << text;
  // depth first, first target first: the first path takes every "a", the 256th takes "b" in
  // the last eight diamonds, so the first diamond never reaches its "b"
  EXPECT_EQ(labels_of(cut, cut.paths[0])[2], "h1");
  EXPECT_EQ(labels_of(cut, cut.paths[255])[1], "a0");
  EXPECT_EQ(labels_of(cut, cut.paths[255])[3], "b1");
  EXPECT_EQ(cut.worst.t, 9u);
}

TEST(Analyse, AMillionPathsStopAtTheLimit) {
  // 2^20 paths; the walk must stop listing at 257 rather than enumerate them all
  const Report r = analyse(diamonds(20));
  EXPECT_EQ(r.paths.size(), 256u);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.paths[0].blocks.size(), 41u);
}

TEST(Analyse, NestedBranchesGoDeepestFirst) {
  // Each path enters some levels, leaves at the next one's join and walks every join out.
  const Report r = analyse(nest(3));
  ASSERT_EQ(r.paths.size(), 4u);
  const std::vector<std::vector<std::string>> expected{{"l0", "l1", "l2", "leaf", "j2", "j1", "j0"},
                                                       {"l0", "l1", "l2", "j2", "j1", "j0"},
                                                       {"l0", "l1", "j1", "j0"},
                                                       {"l0", "j0"}};
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(labels_of(r, r.paths[i]), expected[i]) << i;
  EXPECT_EQ(r.paths[0].tally,
            (Tally{.success = {}, .time = {}, .t = 0, .cx = 0, .gates = 1, .depth = 3, .live = 2}));
}

// Asked to stop, the walk, the tally of a long path and the table end early: the caller that
// asked drops what they give.
TEST(Analyse, StopsWhenAsked) {
  const ir::Program deep = nest(3000);
  const Report whole = analyse(deep);
  ASSERT_EQ(whole.paths.size(), 256u);
  const std::string table = to_string(whole);
  const ir::Program long_path = straight(std::vector<ir::Op>(100000, gate(K::H, {}, {0})));
  const ir::Block *const blocks[] = {&long_path.blocks[0]};

  interrupt::Flag flag;
  flag.set();
  const interrupt::Scope scope(&flag);
  EXPECT_LT(analyse(deep).paths.size(), whole.paths.size() / 2);
  EXPECT_LT(to_string(whole).size(), table.size() / 2);
  EXPECT_LT(Tally::of(blocks, nullptr).gates, 50000u);
}

// The walk as first written, kept as the reference of the one that reuses its frames: a fresh
// frame and successor list per step and a hash set for the path. The paths it lists (blocks and
// loop-back block) and whether it stopped at the limit.
struct Walked {
  std::vector<std::pair<std::vector<ir::BlockId>, std::optional<ir::BlockId>>> paths;
  bool truncated = false;
};

Walked reference_walk(const ir::Program &p) {
  struct Step {
    std::vector<ir::BlockId> successors;
    std::size_t next = 0;
    ir::BlockId block = 0;
  };
  const auto step = [&](ir::BlockId id) {
    Step s{p.blocks[id].term.successors(), 0, id};
    s.successors.erase(std::unique(s.successors.begin(), s.successors.end()), s.successors.end());
    return s;
  };
  Walked out;
  std::vector<Step> stack{step(p.entry)};
  std::unordered_set<ir::BlockId> on_path{p.entry};
  const auto record = [&](std::optional<ir::BlockId> again) {
    if (out.paths.size() >= kMaxPaths) {
      out.truncated = true;
      return;
    }
    std::vector<ir::BlockId> blocks;
    for (const Step &s : stack)
      blocks.push_back(s.block);
    out.paths.emplace_back(std::move(blocks), again);
  };
  if (stack.back().successors.empty())
    record(std::nullopt);
  while (!stack.empty() && !out.truncated) {
    Step &top = stack.back();
    if (top.next < top.successors.size()) {
      const ir::BlockId next = top.successors[top.next++];
      if (on_path.contains(next)) {
        record(next);
        continue;
      }
      on_path.insert(next);
      stack.push_back(step(next));
      if (stack.back().successors.empty())
        record(std::nullopt);
    } else {
      on_path.erase(top.block);
      stack.pop_back();
    }
  }
  return out;
}

// A random control-flow graph of `n` blocks: each returns, branches, branches on a condition or
// switches over two to four targets (repeats included), anywhere in the graph, and holds a few
// gates.
ir::Program random_graph(std::mt19937 &rng, std::uint32_t n) {
  const auto any = [&] { return static_cast<ir::BlockId>(rng() % n); };
  std::vector<ir::Block> blocks;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::vector<ir::Op> ops;
    for (std::uint32_t g = rng() % 3; g > 0; --g) {
      const auto q = static_cast<ir::QubitId>(rng() % 3);
      ops.push_back(rng() % 2 ? gate(K::T, {}, {q}) : gate(K::X, {q}, {3}));
    }
    ir::Term term = ret();
    switch (rng() % 6) {
    case 0:
      break;
    case 1:
      term = br(any());
      break;
    case 2:
    case 3:
      term = cond_br(boolean(true), any(), any());
      break;
    default: {
      std::vector<std::pair<std::int64_t, ir::BlockId>> cases;
      for (std::int64_t c = 0, k = 1 + rng() % 3; c < k; ++c)
        cases.emplace_back(c, any());
      term = build::switch_(build::num(0), std::move(cases), any());
    }
    }
    blocks.push_back(block("b" + std::to_string(i), std::move(ops), std::move(term)));
  }
  return build::program(ir::Profile::Adaptive, {.qubits = 4}, std::move(blocks));
}

// The analysis lists what the reference walk lists, on graphs of loops, shared targets and more
// paths than the limit, and each path's tally is that of its blocks.
TEST(Analyse, WalksAsTheReference) {
  std::mt19937 rng(20261214);
  std::size_t truncated = 0, looping = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const ir::Program p = random_graph(rng, 2 + rng() % 23);
    const Walked want = reference_walk(p);
    const Report got = analyse(p);
    ASSERT_EQ(got.paths.size(), want.paths.size()) << trial;
    EXPECT_EQ(got.truncated, want.truncated) << trial;
    for (std::size_t i = 0; i < want.paths.size(); ++i) {
      const Path &path = got.paths[i];
      EXPECT_EQ(path.blocks, want.paths[i].first) << trial << " path " << i;
      EXPECT_EQ(path.again, want.paths[i].second) << trial << " path " << i;
      std::vector<const ir::Block *> blocks;
      for (const ir::BlockId id : want.paths[i].first)
        blocks.push_back(&p.blocks[id]);
      EXPECT_EQ(path.tally, Tally::of(blocks, nullptr)) << trial << " path " << i;
      looping += path.again.has_value();
    }
    truncated += want.truncated;
  }
  // The graphs reach both the limit and loops.
  EXPECT_GT(truncated, 0u);
  EXPECT_GT(looping, 0u);
}

TEST(Tally, Counts) {
  // a controlled t counts for cx and gates, not for t; a swap for cx
  const Report r = analyse(straight({gate(K::T, {0}, {1}), gate(K::Tdg, {}, {0}),
                                     gate(K::Swap, {}, {0, 1}), gate(K::T, {}, {1})}));
  EXPECT_EQ(r.paths[0].tally,
            (Tally{.success = {}, .time = {}, .t = 2, .cx = 2, .gates = 4, .depth = 4, .live = 2}));
}

TEST(Tally, MeasurementTakesALayer) {
  const Report r = analyse(straight({gate(K::H, {}, {0}), measure(0, 0)}));
  EXPECT_EQ(r.paths[0].tally.gates, 1u);
  EXPECT_EQ(r.paths[0].tally.depth, 2u);
}

TEST(Tally, ResetClosesALiveInterval) {
  // q0 live over layers 1-4, q1 at 2, q0 again at 5: live 2, depth 5
  const Report r = analyse(straight({gate(K::H, {}, {0}), gate(K::X, {0}, {1}), measure(0, 0),
                                     build::reset(0), gate(K::H, {}, {0})}));
  EXPECT_EQ(r.paths[0].tally.live, 2u);
  EXPECT_EQ(r.paths[0].tally.depth, 5u);
  // a reset of a fresh qubit is a one-layer interval
  const Report fresh = analyse(straight({build::reset(1), gate(K::H, {}, {0})}));
  EXPECT_EQ(fresh.paths[0].tally.live, 2u);
  // classical ops take no layer
  const Report classical = analyse(straight({build::record_result(0), gate(K::H, {}, {0})}));
  EXPECT_EQ(classical.paths[0].tally.depth, 1u);
  EXPECT_EQ(analyse(straight({})).paths[0].tally, Tally{});
}

struct PeakCase {
  Intervals intervals;
  std::uint64_t peak;
};
class Peak : public testing::TestWithParam<PeakCase> {};
TEST_P(Peak, LargestOverlap) { EXPECT_EQ(peak(GetParam().intervals), GetParam().peak); }
INSTANTIATE_TEST_SUITE_P(Cases, Peak,
                         testing::Values(PeakCase{{{1, 2}, {3, 4}}, 1},
                                         PeakCase{{{1, 3}, {3, 4}}, 2}, PeakCase{{}, 0},
                                         PeakCase{{{5, 5}, {5, 5}, {1, 9}}, 3},
                                         PeakCase{{{1, 9}, {2, 3}, {4, 8}, {4, 4}}, 3},
                                         PeakCase{{{7, 7}}, 1}));

TEST(Worst, ColumnsCombineSeparately) {
  // one path with t 4 and cx 1, the other with t 0 and cx 7
  std::vector<ir::Op> left(4, gate(K::T, {}, {0}));
  left.push_back(gate(K::X, {0}, {1}));
  const ir::Program p = build::program(
      ir::Profile::Adaptive, {.qubits = 2},
      {block("entry", {}, cond_br(boolean(true), 1, 2)), block("l", std::move(left), ret()),
       block("r", std::vector<ir::Op>(7, gate(K::X, {0}, {1})), ret())});
  const Report r = analyse(p);
  EXPECT_EQ(r.worst.t, 4u);
  EXPECT_EQ(r.worst.cx, 7u);
  EXPECT_EQ(r.worst.gates, 7u);
}

TEST(Worst, NotANumberNeverWins) {
  // a cx on an edge whose error is NaN makes that path's success NaN
  calibration::Calibration c = parsed("cx 0 1 0.1\nsingle 0 0.5\ntime single 0 2000\n");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  c.cx_error.set({0, 1}, nan);
  c.cx_time.set({0, 1}, nan);
  for (const bool nan_first : {true, false}) {
    const ir::BlockId bad = nan_first ? 1 : 2;
    const ir::BlockId good = nan_first ? 2 : 1;
    std::vector<ir::Block> blocks{block("entry", {}, cond_br(boolean(true), 1, 2)), {}, {}};
    blocks[bad] = block("bad", {gate(K::X, {0}, {1})}, ret());
    blocks[good] = block("good", {gate(K::X, {}, {0})}, ret());
    const Report r = analyse(build::program(ir::Profile::Adaptive, {.qubits = 2}, blocks), &c);
    ASSERT_EQ(r.paths.size(), 2u);
    EXPECT_TRUE(std::isnan(*r.paths[bad - 1].tally.success));
    EXPECT_EQ(r.worst.success, 0.5);
    EXPECT_EQ(r.worst.time, 2000.0);
    EXPECT_NE(to_string(r).find("worst case         0       1       1       1       2"
                                "       2.00    0.5000\n"),
              std::string::npos)
        << to_string(r);
  }
}

TEST(Report, CalibratedColumns) {
  const ir::Program p = straight({gate(K::H, {}, {0}), gate(K::X, {0}, {1}), measure(1, 0)});
  // error rates only: success, no time
  const calibration::Calibration errors = parsed("cx 0 1 0.1\nsingle 0 0.01\nreadout 1 0.2\n");
  const Report e = analyse(p, &errors);
  const double success = 0.99 * 0.9 * 0.8; // exp(-sum of -ln(1 - e)) without idle noise
  EXPECT_NEAR(*e.paths[0].tally.success, success, 1e-12);
  EXPECT_FALSE(e.paths[0].tally.time);
  EXPECT_EQ(to_string(e), "path               t      cx   gates   depth    live   success\n"
                          "entry              0       1       2       3       2    0.7128\n");
  // with times: the path takes 50 + 300 + 1234.5 ns
  const calibration::Calibration timed =
      parsed("cx 0 1 0.1\nsingle 0 0.01\nreadout 1 0.2\ntime cx 0 1 300\ntime single 0 50\n"
             "time readout 1 1234.5\n");
  const Report t = analyse(p, &timed);
  EXPECT_EQ(t.paths[0].tally.time, 1584.5);
  EXPECT_EQ(to_string(t),
            "path               t      cx   gates   depth    live    time us   success\n"
            "entry              0       1       2       3       2       1.58    0.7128\n");
  // without a calibration neither column exists
  EXPECT_FALSE(analyse(p).worst.success);
  EXPECT_FALSE(analyse(p).worst.time);
}

TEST(Report, LongLabelsWidenEveryLine) {
  const std::string label30(30, 'L');
  const ir::Program p = build::program(ir::Profile::Adaptive, {.qubits = 1},
                                       {block(label30, {}, cond_br(boolean(true), 1, 2)),
                                        block("a", {}, ret()), block("b", {}, ret())});
  // labels of 34 bytes: "{30} > a"
  const std::string text = to_string(analyse(p));
  EXPECT_EQ(text, "path" + std::string(30, ' ') + "       t      cx   gates   depth    live\n" +
                      label30 + " > a       0       0       0       0       0\n" + label30 +
                      " > b       0       0       0       0       0\n" + "worst case" +
                      std::string(24, ' ') + "       0       0       0       0       0\n");

  // the width counts bytes and the fill characters: "é" is two bytes, so the widest label is 14
  // bytes and the labels fill up to 14 characters
  const ir::Program u = build::program(ir::Profile::Adaptive, {.qubits = 1},
                                       {block("\xc3\xa9", {}, cond_br(boolean(true), 1, 2)),
                                        block("abcdefghi", {}, ret()), block("b", {}, ret())});
  const std::string utext = to_string(analyse(u));
  EXPECT_TRUE(utext.starts_with("path" + std::string(17, ' ') + "t      cx"));
  EXPECT_NE(utext.find("\n\xc3\xa9 > abcdefghi" + std::string(8, ' ') + "0"), std::string::npos)
      << utext;
  EXPECT_NE(utext.find("\n\xc3\xa9 > b" + std::string(16, ' ') + "0"), std::string::npos) << utext;
}

TEST(Report, HugeLabelsAreWrittenWhole) {
  const std::string huge(70000, 'x');
  const ir::Program p = build::program(ir::Profile::Adaptive, {.qubits = 1},
                                       {block("e", {}, cond_br(boolean(true), 1, 2)),
                                        block(huge, {}, ret()), block("b", {}, ret())});
  const std::string text = to_string(analyse(p));
  EXPECT_NE(text.find("e > " + huge + "       0"), std::string::npos);
  EXPECT_NE(text.find("\ne > b" + std::string(14, ' ') + "0"), std::string::npos);
}

} // namespace
} // namespace vorn::cost
