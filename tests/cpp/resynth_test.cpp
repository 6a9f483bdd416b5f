#include <cmath>
#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ir/ir.hpp"
#include "opt/synth.hpp"
#include "opt/transpile.hpp"
#include "opt_fixture.hpp"
#include "program_builder.hpp"
#include "unitary_check.hpp"

namespace {

using vorn::build::gate_of;
using vorn::build::real;
using vorn::ir::Gate;
using vorn::ir::GateKind;
using vorn::synth::Complex;
using vorn::synth::Cost;
using vorn::synth::CostModel;
using vorn::synth::Pairs;
using vorn::synth::Synth;
using vorn::synth::Unitary;
using vorn::transpile::GateSet;
namespace fixture = vorn::fixture;
namespace synth = vorn::synth;

using fixture::set_of;

// The word table and context of a set, built together as the resynthesis builds them.
struct Table {
  GateSet set;
  Synth synth;
  Pairs pairs;
  Table(const std::string &text, std::size_t depth)
      : set(set_of(text)), synth(set), pairs(set, synth, depth) {}
};

Unitary from_fixture(const fixture::Matrix &m) {
  Unitary u;
  u.dim = m.dim;
  u.data = m.m;
  return u;
}

// The 4x4 target of a gate list on qubits 0 and 1, made by the state-vector engine.
Unitary target_of(const std::vector<Gate> &gates) {
  return from_fixture(fixture::gates_unitary(gates, 2));
}

// Checks a found list against its target through the engine, not through synth::Unitary.
void expect_makes(const std::vector<Gate> &found, const Unitary &target) {
  fixture::Matrix t(target.dim);
  t.m = target.data;
  EXPECT_TRUE(fixture::equal_up_to_phase(fixture::gates_unitary(found, 2), t, 1e-9));
}

// ---- cost models ----

TEST(CostModel, KeywordsRoundTrip) {
  for (CostModel m : {CostModel::Gates, CostModel::Cx, CostModel::Ibm})
    EXPECT_EQ(synth::cost_model(synth::keyword(m)), m);
  EXPECT_EQ(synth::keyword(CostModel::Ibm), "ibm");
  EXPECT_EQ(synth::cost_model("Gates"), std::nullopt);
  EXPECT_EQ(synth::cost_model(""), std::nullopt);
}

TEST(CostModel, CxAndGatesOrderTheSameListsOppositeWays) {
  std::vector<Gate> five_and_one;
  for (int i = 0; i < 5; ++i)
    five_and_one.push_back(gate_of(GateKind::H, {}, {0}));
  five_and_one.push_back(gate_of(GateKind::X, {0}, {1}));
  const std::vector<Gate> two_cx = {gate_of(GateKind::X, {0}, {1}), gate_of(GateKind::X, {1}, {0})};
  EXPECT_EQ(synth::cost(CostModel::Cx, five_and_one), (Cost{1, 6}));
  EXPECT_EQ(synth::cost(CostModel::Cx, two_cx), (Cost{2, 2}));
  EXPECT_LT(synth::cost(CostModel::Cx, five_and_one), synth::cost(CostModel::Cx, two_cx));
  EXPECT_EQ(synth::cost(CostModel::Gates, five_and_one), (Cost{6, 1}));
  EXPECT_EQ(synth::cost(CostModel::Gates, two_cx), (Cost{2, 2}));
  EXPECT_LT(synth::cost(CostModel::Gates, two_cx), synth::cost(CostModel::Gates, five_and_one));
  EXPECT_EQ(synth::cost(CostModel::Gates, std::vector<Gate>{}), (Cost{0, 0}));
}

TEST(CostModel, IbmWeighsByKind) {
  struct Case {
    Gate gate;
    Cost want;
  };
  const std::vector<Case> cases = {
      {gate_of(GateKind::Rz, {}, {0}, {real(0.3)}), {0, 1}},
      {gate_of(GateKind::T, {}, {0}), {0, 1}},
      {gate_of(GateKind::R1, {}, {0}, {real(0.3)}), {0, 1}},
      {gate_of(GateKind::Sx, {}, {0}), {1, 1}},
      {gate_of(GateKind::X, {}, {0}), {1, 1}},
      {gate_of(GateKind::I, {}, {0}), {1, 1}},
      {gate_of(GateKind::Z, {0}, {1}), {10, 1}},
      {gate_of(GateKind::Swap, {}, {0, 1}), {10, 1}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(synth::cost(CostModel::Ibm, c.gate), c.want) << c.gate.kind.name();
}

// ---- the word table ----

TEST(Pairs, IbmAlphabetAndDepthOne) {
  const Table t("ibm", 1);
  const std::vector<Gate> want = {
      gate_of(GateKind::X, {}, {0}),  gate_of(GateKind::X, {}, {1}),
      gate_of(GateKind::Sx, {}, {0}), gate_of(GateKind::Sx, {}, {1}),
      gate_of(GateKind::X, {0}, {1}), gate_of(GateKind::X, {1}, {0}),
  };
  EXPECT_EQ(t.pairs.alphabet, want);
  EXPECT_TRUE(t.pairs.rotations.empty());
  ASSERT_EQ(t.pairs.products.size(), 7u);
  EXPECT_TRUE(t.pairs.products[0].second.empty());
  EXPECT_EQ(t.pairs.by_key.size(), 7u);
  // Every entry's matrix is its word's product, rebuilt by the engine.
  for (const auto &[u, word] : t.pairs.products) {
    fixture::Matrix m(4);
    m.m = u.data;
    EXPECT_TRUE(
        fixture::equal_up_to_phase(fixture::gates_unitary(t.pairs.word(word), 2), m, 1e-12));
  }
}

TEST(Pairs, NativeAlphabetHasControlledLettersSwapAndRotations) {
  const Table t("x,h,cx,cz,swap,crz,cry", 2);
  const std::vector<Gate> want = {
      gate_of(GateKind::X, {}, {0}),       gate_of(GateKind::X, {}, {1}),
      gate_of(GateKind::H, {}, {0}),       gate_of(GateKind::H, {}, {1}),
      gate_of(GateKind::X, {0}, {1}),      gate_of(GateKind::X, {1}, {0}),
      gate_of(GateKind::Z, {0}, {1}),      gate_of(GateKind::Z, {1}, {0}),
      gate_of(GateKind::Swap, {}, {0, 1}),
  };
  EXPECT_EQ(t.pairs.alphabet, want);
  EXPECT_EQ(t.pairs.rotations, (std::vector<GateKind>{GateKind::Rz, GateKind::Ry}));
  // cz on (0, 1) and on (1, 0) are one operator: the second letter adds no entry.
  for (std::size_t i = 1; i < t.pairs.products.size(); ++i)
    EXPECT_NE(t.pairs.products[i].second, (std::vector<std::uint32_t>{7}));
  // Shortest first.
  for (std::size_t i = 1; i < t.pairs.products.size(); ++i)
    EXPECT_LE(t.pairs.products[i - 1].second.size(), t.pairs.products[i].second.size());
}

TEST(Pairs, IdentityIsTheEmptyList) {
  const Table t("ibm", 1);
  const auto found = t.pairs.find(Unitary::identity(2), t.synth, 1, CostModel::Gates);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
}

TEST(Pairs, ReversedCxByPlainLookup) {
  const Table t("ibm", 1);
  const auto target = target_of({gate_of(GateKind::X, {1}, {0})});
  const auto found = t.pairs.find(target, t.synth, 1, CostModel::Gates);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<Gate>{gate_of(GateKind::X, {1}, {0})}));
  EXPECT_EQ(synth::cost(CostModel::Gates, *found), (Cost{1, 1}));
}

TEST(Pairs, SwapInIbmNeedsThreeLetters) {
  const Table t("ibm", 2);
  const auto target = target_of({gate_of(GateKind::Swap, {}, {0, 1})});
  const auto found = t.pairs.find(target, t.synth, 3, CostModel::Gates);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 3u);
  for (const Gate &g : *found)
    EXPECT_EQ(g.controls.size(), 1u);
  expect_makes(*found, target);
  EXPECT_FALSE(t.pairs.find(target, t.synth, 2, CostModel::Gates));
}

class ControlledRotation : public ::testing::TestWithParam<GateKind::Tag> {};

TEST_P(ControlledRotation, FoundAsOneGateInEitherOrientation) {
  const GateKind::Tag kind = GetParam();
  const std::string name(GateKind(kind).name());
  const Table t("h,c" + name, 1);
  for (auto [a, b] : {std::pair<vorn::ir::QubitId, vorn::ir::QubitId>{0, 1}, {1, 0}}) {
    const auto target = target_of({gate_of(kind, {a}, {b}, {real(0.7)})});
    const auto found = t.pairs.find(target, t.synth, 1, CostModel::Gates);
    ASSERT_TRUE(found) << name << " " << a;
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].kind, GateKind(kind));
    expect_makes(*found, target);
    if (kind == GateKind::R1) {
      // Its matrix is the same for both orientations: the first one tried wins.
      EXPECT_EQ((*found)[0].controls[0], 0u);
    } else {
      EXPECT_EQ((*found)[0].controls[0], a);
    }
  }
  // Without the controlled kind no rotation candidate is made.
  const Table bare("ibm", 1);
  EXPECT_FALSE(bare.pairs.find(target_of({gate_of(kind, {0}, {1}, {real(0.7)})}), bare.synth, 1,
                               CostModel::Gates));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ControlledRotation,
                         ::testing::Values(GateKind::Rz, GateKind::R1, GateKind::Rx, GateKind::Ry));

TEST(Pairs, TensorProductAndPeeling) {
  const Table t("ibm", 1);
  // rz(0.4) on 0 and sx on 1: a tensor product of two one-qubit syntheses.
  const auto product =
      target_of({gate_of(GateKind::Rz, {}, {0}, {real(0.4)}), gate_of(GateKind::Sx, {}, {1})});
  const auto found = t.pairs.find(product, t.synth, 2, CostModel::Gates);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 2u);
  expect_makes(*found, product);
  // cx after rz(0.4) q0: no word of the table, but peeling the cx leaves a local rz.
  const auto peel =
      target_of({gate_of(GateKind::Rz, {}, {1}, {real(0.4)}), gate_of(GateKind::X, {0}, {1})});
  const auto peeled = t.pairs.find(peel, t.synth, 2, CostModel::Gates);
  ASSERT_TRUE(peeled);
  EXPECT_EQ(peeled->size(), 2u);
  expect_makes(*peeled, peel);
  EXPECT_FALSE(t.pairs.find(peel, t.synth, 1, CostModel::Gates));
}

// Random words over the alphabet: whatever is found makes the target, and is never longer than
// the limit nor costlier than the word itself.
TEST(Pairs, RandomWordsAreFoundNoCostlier) {
  fixture::Random rng{15};
  for (const std::string text : {"ibm", "cz", "h,s,t,cx,swap,crz"}) {
    for (CostModel model : {CostModel::Gates, CostModel::Cx, CostModel::Ibm}) {
      const Table t(text, 2);
      for (int trial = 0; trial < 20; ++trial) {
        std::vector<Gate> word;
        const std::size_t n = 1 + rng.below(4);
        for (std::size_t i = 0; i < n; ++i)
          word.push_back(t.pairs.alphabet[rng.below(t.pairs.alphabet.size())]);
        const auto target = target_of(word);
        const auto found = t.pairs.find(target, t.synth, 4, model);
        ASSERT_TRUE(found) << text;
        EXPECT_LE(found->size(), 4u);
        EXPECT_LE(synth::cost(model, *found), synth::cost(model, word));
        expect_makes(*found, target);
      }
    }
  }
}

// ---- window search ----

synth::Search search_for(const std::string &text, std::size_t length, CostModel model) {
  return synth::Search::assemble(set_of(text), length, model);
}

struct WindowCase {
  std::string name;
  std::string ops;
  std::size_t length;
  std::optional<std::vector<std::size_t>> positions; // nothing: no replacement
};

class WindowSearch : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowSearch, PositionsAndReplacementPreserveTheWindow) {
  const WindowCase &c = GetParam();
  auto search = search_for("native", c.length, CostModel::Gates);
  const auto ops = fixture::ops_of(c.ops);
  const auto found = search.window(ops);
  ASSERT_EQ(found.has_value(), c.positions.has_value());
  if (!found)
    return;
  EXPECT_EQ(found->positions, *c.positions);
  // The kept operations followed by the replacement act as the original list.
  std::vector<vorn::ir::Op> rewritten;
  for (std::size_t i = 0; i < ops.size(); ++i)
    if (std::find(found->positions.begin(), found->positions.end(), i) == found->positions.end())
      rewritten.push_back(ops[i]);
  for (const Gate &g : found->gates) {
    EXPECT_EQ(g.span, ops.back().span());
    rewritten.push_back(vorn::ir::Op{g});
  }
  const auto before = fixture::program_of(ops),
             after = fixture::program_of(rewritten, before.num_qubits);
  EXPECT_TRUE(fixture::equal_up_to_phase(fixture::block_unitary(after),
                                         fixture::block_unitary(before), 1e-9));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowSearch,
    ::testing::Values(
        WindowCase{"HH", "h q0; h q0", 1, std::vector<std::size_t>{0, 1}},
        WindowCase{"CxPastH", "cx q0, q1; h q2; cx q0, q1", 1, std::vector<std::size_t>{0, 2}},
        WindowCase{"NarrowStopsAtThirdQubit", "cx q0, q1; cx q1, q2; cx q0, q1", 1, std::nullopt},
        WindowCase{"WideThreeWiresTooFewCx", "cx q0, q1; cx q1, q2; cx q0, q1", 2, std::nullopt},
        WindowCase{"MeasureStopsGrowth", "cx q0, q1; measure q0; cx q0, q1", 1, std::nullopt},
        WindowCase{"BlockedQubitStopsGrowth", "cx q0, q2; h q2; h q0; cx q0, q2", 1, std::nullopt},
        WindowCase{"RuntimeAngleLast", "rz(0.3) q0; rz(%1) q0", 1, std::nullopt},
        WindowCase{"RuntimeAngleStopsGrowth", "h q0; rz(%1) q0; h q0", 1, std::nullopt},
        WindowCase{"ToffoliLast", "ccx q0, q1, q2; ccx q0, q1, q2", 1, std::nullopt},
        WindowCase{"OneGateIsNeverReplaced", "h q0", 1, std::nullopt},
        WindowCase{"HzhIsX", "h q1; z q1; h q1", 1, std::vector<std::size_t>{0, 1, 2}},
        WindowCase{"WideKakRewritesTwoQubits",
                   // All nine gates make a generic operator that KAK needs nine gates
                   // for; the last eight are cheaper.
                   "cx q0, q1; rz(0.3) q1; cx q0, q1; cx q1, q0; ry(0.2) q0; cx q1, q0; "
                   "cx q0, q1; h q1; cx q0, q1",
                   2, std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 7, 8}}),
    [](const auto &info) { return info.param.name; });

// Pairs of equal cx on (q0, q1) and (q1, q2) in turn: every window from the third gate back has
// three wires, so only the largest is tried, and only with at least 22 two-qubit gates.
TEST(WindowSearch, ThreeWiresNeedTwentyTwoTwoQubitGates) {
  for (std::size_t multi : {21u, 22u}) {
    std::string text;
    for (std::size_t i = 22 - multi; i < 22; ++i)
      text += (i / 2) % 2 == 0 ? "cx q0, q1; " : "cx q1, q2; ";
    const auto ops = fixture::ops_of(text);
    auto search = search_for("native", 2, CostModel::Cx);
    const auto found = search.window(ops);
    ASSERT_TRUE(found);
    if (multi == 21) {
      // The last two cancel as a two-wire window.
      EXPECT_EQ(found->positions, (std::vector<std::size_t>{19, 20}));
      continue;
    }
    EXPECT_EQ(found->positions.size(), 22u);
    EXPECT_LT(synth::cost(CostModel::Cx, found->gates), (Cost{22, 22}));
    std::vector<vorn::ir::Op> rewritten;
    for (const Gate &g : found->gates)
      rewritten.push_back(vorn::ir::Op{g});
    EXPECT_TRUE(
        fixture::equal_up_to_phase(fixture::block_unitary(fixture::program_of(rewritten, 3)),
                                   fixture::block_unitary(fixture::program_of(ops, 3)), 1e-9));
  }
}

// 24 cx on the path q0 - q1 - q2 that make a cx from q0 to q2: a cancelling pair on q0, q1, five
// times the four-cx form of it, and a cancelling pair on q1, q2. The largest window's synthesis
// joins q0 and q2; where only the path's pairs may be joined it is refused and the last three
// cx, all on q1, q2, become one instead; where every pair may, nothing changes.
TEST(WindowSearch, ReplacementsJoinOnlyAllowedPairs) {
  std::string text = "cx q0, q1; cx q0, q1; ";
  for (int i = 0; i < 5; ++i)
    text += "cx q0, q1; cx q1, q2; cx q0, q1; cx q1, q2; ";
  text += "cx q1, q2; cx q1, q2";
  const auto ops = fixture::ops_of(text);
  const auto joins = [](const Gate &g, vorn::ir::QubitId a, vorn::ir::QubitId b) {
    std::vector<vorn::ir::QubitId> q(g.controls.begin(), g.controls.end());
    q.insert(q.end(), g.targets.begin(), g.targets.end());
    return q.size() == 2 && std::minmax(q[0], q[1]) == std::minmax(a, b);
  };
  using Pair = std::pair<vorn::ir::QubitId, vorn::ir::QubitId>;
  for (CostModel model : {CostModel::Cx, CostModel::Ibm, CostModel::Gates}) {
    auto free = search_for("ibm", 2, model);
    const auto unbound = free.window(ops);
    ASSERT_TRUE(unbound) << synth::keyword(model);
    // The fixture is only worth its name while the free search joins the ends of the path.
    ASSERT_TRUE(std::any_of(unbound->gates.begin(), unbound->gates.end(), [&](const Gate &g) {
      return joins(g, 0, 2);
    })) << synth::keyword(model);

    auto triangle = search_for("ibm", 2, model);
    triangle.joined = std::vector<Pair>{{0, 1}, {0, 2}, {1, 2}};
    EXPECT_EQ(triangle.window(ops), unbound) << synth::keyword(model);

    auto path = search_for("ibm", 2, model);
    path.joined = std::vector<Pair>{{0, 1}, {1, 2}};
    const auto found = path.window(ops);
    ASSERT_TRUE(found) << synth::keyword(model);
    EXPECT_EQ(found->positions, (std::vector<std::size_t>{21, 22, 23}));
    std::vector<vorn::ir::Op> rewritten;
    for (std::size_t i = 0; i < ops.size(); ++i)
      if (std::find(found->positions.begin(), found->positions.end(), i) == found->positions.end())
        rewritten.push_back(ops[i]);
    for (const Gate &g : found->gates) {
      EXPECT_FALSE(joins(g, 0, 2)) << synth::keyword(model);
      rewritten.push_back(vorn::ir::Op{g});
    }
    EXPECT_TRUE(
        fixture::equal_up_to_phase(fixture::block_unitary(fixture::program_of(rewritten, 3)),
                                   fixture::block_unitary(fixture::program_of(ops, 3)), 1e-9));
  }
}

TEST(WindowSearch, LengthSetsTableDepthAndMode) {
  const std::size_t depths[] = {1, 1, 2, 2, 3, 3};
  for (std::size_t length = 1; length <= 6; ++length) {
    const auto search = search_for("ibm", length, CostModel::Gates);
    EXPECT_EQ(search.pairs.products.back().second.size(), depths[length - 1]) << length;
    EXPECT_EQ(search.narrow(), length == 1);
  }
  EXPECT_FALSE(search_for("ibm", 1, CostModel::Cx).narrow());
  EXPECT_FALSE(search_for("ibm", 1, CostModel::Ibm).narrow());
}

TEST(WindowSearch, NarrowReplacementsHaveAtMostOneGate) {
  fixture::Random rng{7};
  auto search = search_for("native", 1, CostModel::Gates);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<vorn::ir::Op> ops;
    for (int i = 0; i < 6; ++i)
      ops.push_back(vorn::ir::Op{rng.gate(2)});
    if (const auto found = search.window(ops)) {
      EXPECT_LE(found->gates.size(), 1u);
    }
  }
}

TEST(WindowSearch, CacheHitIsMappedOntoTheNewWires) {
  auto search = search_for("native", 1, CostModel::Gates);
  const auto first = search.window(fixture::ops_of("h q3; cx q5, q3; h q3"));
  ASSERT_TRUE(first);
  EXPECT_EQ(search.hits, 0u);
  const auto ops = fixture::ops_of("h q1; cx q0, q1; h q1");
  const auto second = search.window(ops);
  ASSERT_TRUE(second);
  EXPECT_EQ(search.hits, 1u);
  EXPECT_EQ(second->positions, (std::vector<std::size_t>{0, 1, 2}));
  ASSERT_EQ(second->gates.size(), first->gates.size());
  // The same local gates, with q3 -> q1 and q5 -> q0.
  for (std::size_t i = 0; i < first->gates.size(); ++i) {
    Gate mapped = first->gates[i];
    for (auto &q : mapped.controls)
      q = q == 3 ? 1 : 0;
    for (auto &q : mapped.targets)
      q = q == 3 ? 1 : 0;
    EXPECT_EQ(second->gates[i], mapped);
  }
  std::vector<vorn::ir::Op> rewritten;
  for (const Gate &g : second->gates)
    rewritten.push_back(vorn::ir::Op{g});
  EXPECT_TRUE(fixture::equal_up_to_phase(fixture::block_unitary(fixture::program_of(rewritten, 2)),
                                         fixture::block_unitary(fixture::program_of(ops, 2)),
                                         1e-9));
}

// Keys are rounded to 1e-6: two windows whose matrices differ below that share a key, and the
// second must not receive the first one's replacement.
TEST(WindowSearch, CacheHitOfANearbyMatrixIsNotReused) {
  auto program =
      fixture::program_of(fixture::ops_of("h q0; rz(0.5) q0; h q0; h q1; rz(0.5000001) q1; h q1"));
  const auto before = fixture::block_unitary(program);
  EXPECT_GT(synth::resynthesize(program, GateSet::native(), 1, CostModel::Gates), 0u);
  EXPECT_TRUE(fixture::equal_up_to_phase(fixture::block_unitary(program), before, 1e-9));
}

TEST(WindowSearch, BestPrefersTheFirstBetweenEquals) {
  const std::vector<Gate> a = {gate_of(GateKind::H, {}, {0})};
  const std::vector<Gate> b = {gate_of(GateKind::X, {}, {0})};
  const std::vector<Gate> two = {gate_of(GateKind::X, {}, {0}), gate_of(GateKind::X, {}, {1})};
  EXPECT_EQ(synth::Search::best(a, b, CostModel::Gates), a);
  EXPECT_EQ(synth::Search::best(two, b, CostModel::Gates), b);
  EXPECT_EQ(synth::Search::best(std::nullopt, b, CostModel::Gates), b);
  EXPECT_EQ(synth::Search::best(std::nullopt, std::nullopt, CostModel::Gates), std::nullopt);
}

// ---- window resynthesis ----

struct ResynthCase {
  std::string name;
  std::string ops;
  std::size_t length;
  std::uint64_t count;
  std::string after;
};

class Resynthesis : public ::testing::TestWithParam<ResynthCase> {};

TEST_P(Resynthesis, CountAndResult) {
  const ResynthCase &c = GetParam();
  auto program = fixture::program_of(fixture::ops_of(c.ops));
  EXPECT_EQ(synth::resynthesize(program, GateSet::native(), c.length, CostModel::Gates), c.count);
  const auto want = fixture::ops_of(c.after);
  ASSERT_EQ(program.blocks[0].ops.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(program.blocks[0].ops[i].qubits(), want[i].qubits());
    EXPECT_EQ(program.blocks[0].ops[i].number(), want[i].number());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Resynthesis,
    ::testing::Values(
        ResynthCase{"LengthZero", "h q0; h q0", 0, 0, "h q0; h q0"},
        ResynthCase{"HH", "h q0; h q0", 1, 1, ""},
        ResynthCase{"XXX", "x q0; x q0; x q0", 1, 1, "x q0"},
        ResynthCase{"CxHCx", "cx q0, q1; h q2; cx q0, q1", 1, 1, "h q2"},
        ResynthCase{"MeasureBetween", "h q0; measure q0; h q0", 1, 0, "h q0; measure q0; h q0"},
        ResynthCase{"RuntimeAngleStays", "h q0; rz(%1) q0; h q0", 1, 0, "h q0; rz(%1) q0; h q0"}),
    [](const auto &info) { return info.param.name; });

TEST(Resynthesis, BlocksAreRewrittenSeparately) {
  using namespace vorn::build;
  auto program = vorn::build::program(vorn::ir::Profile::Unrestricted, {.qubits = 1},
                                      {block("a", fixture::ops_of("h q0"), br(1)),
                                       block("b", fixture::ops_of("h q0; x q0; x q0"), ret())});
  // h x -> ry, then ry x -> h.
  EXPECT_EQ(synth::resynthesize(program, GateSet::native(), 1, CostModel::Gates), 2u);
  ASSERT_EQ(program.blocks[0].ops.size(), 1u);
  // The two h gates would cancel if a window spanned the blocks.
  ASSERT_EQ(program.blocks[1].ops.size(), 1u);
  EXPECT_EQ(program.blocks[1].ops[0].as_gate()->kind, GateKind(GateKind::H));
  EXPECT_EQ(program.blocks[0].term, br(1));
}

// ---- property: meaning kept, cost never up ----

enum class Family { Angles, CliffordT };

std::vector<vorn::ir::Op> random_circuit(fixture::Random &rng, Family family, std::size_t n) {
  std::vector<vorn::ir::Op> ops;
  if (family == Family::Angles) {
    for (std::size_t i = 0; i < n; ++i)
      ops.push_back(vorn::ir::Op{rng.gate(3)});
    return ops;
  }
  const GateKind::Tag one[] = {GateKind::H,   GateKind::S, GateKind::Sdg, GateKind::T,
                               GateKind::Tdg, GateKind::X, GateKind::Z};
  for (std::size_t i = 0; i < n; ++i) {
    const auto a = static_cast<vorn::ir::QubitId>(rng.below(3));
    if (rng.below(3) == 0) {
      const auto b = static_cast<vorn::ir::QubitId>((a + 1 + rng.below(2)) % 3);
      ops.push_back(vorn::build::gate(GateKind::X, {a}, {b}));
    } else {
      ops.push_back(vorn::build::gate(one[rng.below(std::size(one))], {}, {a}));
    }
  }
  return ops;
}

Cost block_cost(CostModel model, const std::vector<vorn::ir::Op> &ops) {
  std::vector<Gate> gates;
  for (const auto &op : ops)
    if (const Gate *g = op.as_gate())
      gates.push_back(*g);
  return synth::cost(model, gates);
}

struct PropertyCase {
  std::size_t length;
  CostModel model;
};

class ResynthesisProperty : public ::testing::TestWithParam<PropertyCase> {};

TEST_P(ResynthesisProperty, KeepsTheUnitaryAndNeverRaisesTheCost) {
  const auto [length, model] = GetParam();
  fixture::Random rng{100 + length * 3 + static_cast<std::uint64_t>(model)};
  for (Family family : {Family::Angles, Family::CliffordT})
    for (const GateSet &set : {GateSet::native(), set_of("ibm")}) {
      for (int trial = 0; trial < 2; ++trial) {
        auto program = fixture::program_of(random_circuit(rng, family, 30), 3);
        const auto before = fixture::block_unitary(program);
        const Cost cost_before = block_cost(model, program.blocks[0].ops);
        synth::resynthesize(program, set, length, model);
        EXPECT_TRUE(fixture::equal_up_to_phase(fixture::block_unitary(program), before, 1e-8))
            << set.name << " trial " << trial;
        EXPECT_LE(block_cost(model, program.blocks[0].ops), cost_before);
      }
    }
}

INSTANTIATE_TEST_SUITE_P(
    LengthsAndModels, ResynthesisProperty, ::testing::ValuesIn([] {
      std::vector<PropertyCase> cases;
      for (std::size_t length = 1; length <= 6; ++length)
        for (CostModel model : {CostModel::Gates, CostModel::Cx, CostModel::Ibm})
          cases.push_back({length, model});
      return cases;
    }()),
    [](const auto &info) {
      return "Length" + std::to_string(info.param.length) + "_" +
             std::string(synth::keyword(info.param.model));
    });

} // namespace
