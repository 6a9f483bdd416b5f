#include <algorithm>
#include <cstdint>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ir/ir.hpp"
#include "opt/opt.hpp"
#include "opt/synth.hpp"
#include "opt/transpile.hpp"
#include "opt_fixture.hpp"
#include "program_builder.hpp"
#include "unitary_check.hpp"

namespace {

using vorn::build::gate;
using vorn::build::gate_of;
using vorn::build::real;
using vorn::build::val;
using vorn::ir::Gate;
using vorn::ir::GateKind;
using vorn::ir::Op;
using vorn::ir::Program;
using vorn::transpile::GateSet;
using vorn::transpile::TranspileStats;
namespace fixture = vorn::fixture;
namespace transpile = vorn::transpile;
namespace synth = vorn::synth;

using fixture::set_of;

Program one_block(std::vector<Op> ops, std::uint32_t qubits) {
  return fixture::program_of(std::move(ops), qubits);
}

// "kind(angle) q.." per gate op, joined by "; ", angles to four places; other ops by their tag.
std::string shape(const std::vector<Op> &ops) {
  std::string out;
  for (const Op &op : ops) {
    if (!out.empty())
      out += "; ";
    const Gate *g = op.as_gate();
    if (!g) {
      out += op.as<Op::Measure>() ? "measure" : "op";
      continue;
    }
    out += std::string(g->controls.size(), 'c') + std::string(g->kind.name());
    if (!g->params.empty()) {
      char buf[32];
      if (const auto c = g->params[0].as_const())
        std::snprintf(buf, sizeof buf, "(%.4f)", vorn::ir::float_view(*c));
      else
        std::snprintf(buf, sizeof buf, "(%%%u)", *g->params[0].as_value());
      out += buf;
    }
    for (auto q : g->controls)
      out += " q" + std::to_string(q);
    for (auto q : g->targets)
      out += " q" + std::to_string(q);
  }
  return out;
}

std::string shape(const std::vector<Gate> &gates) {
  std::vector<Op> ops;
  for (const Gate &g : gates)
    ops.push_back(Op{g});
  return shape(ops);
}

bool in_set(const Gate &g, const GateSet &set) {
  return g.kind.tag != GateKind::Unitary && g.targets.size() == g.kind.num_targets() &&
         set.contains(g.kind, g.controls.size());
}

std::string name_of(const Gate &g) {
  return std::string(g.controls.size(), 'c') + std::string(g.kind.name());
}

std::size_t count_cx(const Program &p) {
  std::size_t n = 0;
  for (const Gate *g : p.gates())
    n += g->kind.tag == GateKind::X && g->controls.size() == 1;
  return n;
}

// A random gate of a native shape (or a unitary with at most one control) on three qubits.
Gate native_shape(fixture::Random &rng) {
  const auto native = GateSet::native().gates;
  std::vector<std::pair<GateKind, std::uint64_t>> shapes(native.begin(), native.end());
  shapes.emplace_back(GateKind::Unitary, 0);
  shapes.emplace_back(GateKind::Unitary, 1);
  auto [kind, controls] = shapes[rng.below(shapes.size())];
  std::vector<vorn::ir::QubitId> order = {0, 1, 2};
  for (std::uint32_t q = 3; q > 1; --q)
    std::swap(order[q - 1], order[rng.below(q)]);
  const std::size_t targets = kind.num_targets();
  std::vector<vorn::ir::QubitId> c(order.begin(), order.begin() + controls);
  std::vector<vorn::ir::QubitId> t(order.begin() + controls, order.begin() + controls + targets);
  std::vector<vorn::ir::Operand> params;
  if (kind.num_params() == 1)
    params.push_back(rng.constant_angle());
  if (kind.tag == GateKind::Unitary)
    kind = GateKind::unitary(rng.unitary());
  return gate_of(kind, std::move(c), std::move(t), std::move(params), {7, 9});
}

// ---- translation properties ----

class TranslateProperty : public ::testing::TestWithParam<std::string> {};

// Every native shape becomes gates of the set, with the unitary kept up to phase.
TEST_P(TranslateProperty, EveryNativeShapeIsExpressed) {
  const GateSet set = set_of(GetParam());
  fixture::Random rng{2024};
  for (int round = 0; round < 40; ++round) {
    std::vector<Op> ops;
    for (int i = 0; i < 12; ++i)
      ops.push_back(Op{native_shape(rng)});
    Program p = one_block(std::move(ops), 3);
    const auto want = fixture::block_unitary(p);
    const TranspileStats stats = transpile::transpile(p, set);
    EXPECT_TRUE(stats.untranslated.empty()) << stats.untranslated.front();
    EXPECT_EQ(stats.gates_before, 12u);
    EXPECT_EQ(stats.gates_after, p.gates().size());
    for (const Gate *g : p.gates()) {
      EXPECT_TRUE(in_set(*g, set)) << name_of(*g);
      EXPECT_EQ(g->span, (vorn::diag::Span{7, 9}));
    }
    ASSERT_TRUE(fixture::equal_up_to_phase(fixture::block_unitary(p), want, 1e-9))
        << GetParam() << " round " << round << ":\n"
        << shape(p.blocks[0].ops);
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, TranslateProperty,
                         ::testing::Values("native", "rz-sx-cx", "rz-ry-cz", "rx,ry,cz",
                                           "r1,sx,x,cx", "rz,h,cx"));

class DiscreteProperty : public ::testing::TestWithParam<std::string> {};

// In a set without rotations, random angles mostly have no exact form: each gate that is
// translated keeps its unitary, and every gate left over is named once, in order.
TEST_P(DiscreteProperty, TranslatedGatesKeepTheUnitaryOthersAreNamed) {
  const GateSet set = set_of(GetParam());
  const synth::Synth context(set);
  fixture::Random rng{99};
  std::size_t translated = 0, kept = 0;
  for (int round = 0; round < 40; ++round) {
    std::vector<Op> ops;
    for (int i = 0; i < 10; ++i) {
      const Gate g = rng.gate(3);
      if (const auto out = transpile::translate(g, set, context)) {
        ++translated;
        EXPECT_TRUE(std::all_of(out->begin(), out->end(),
                                [&](const Gate &made) { return in_set(made, set); }));
        ASSERT_TRUE(fixture::equal_up_to_phase(fixture::gates_unitary(*out, 3),
                                               fixture::gates_unitary({g}, 3), 1e-9))
            << name_of(g) << " -> " << shape(*out);
      } else {
        ++kept;
      }
      ops.push_back(Op{g});
    }
    Program p = one_block(std::move(ops), 3);
    const auto want = fixture::block_unitary(p);
    const TranspileStats stats = transpile::transpile(p, set);
    ASSERT_TRUE(fixture::equal_up_to_phase(fixture::block_unitary(p), want, 1e-9));
    std::vector<std::string> left;
    for (const Gate *g : p.gates())
      if (!in_set(*g, set) && std::find(left.begin(), left.end(), name_of(*g)) == left.end())
        left.push_back(name_of(*g));
    EXPECT_EQ(stats.untranslated, left);
  }
  // Both outcomes occur, so both halves of the property were exercised.
  EXPECT_GT(translated, 0u);
  EXPECT_GT(kept, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sets, DiscreteProperty,
                         ::testing::Values("h,t,cx", "h,s,tdg,cz", "x,h,sx,ch", "h,t,cx,ccx,swap"));

// ---- rules ----

TEST(Transpile, EmptyProgramCopiesTheName) {
  Program p = one_block({vorn::build::measure(0, 0)}, 1);
  const TranspileStats stats = transpile::transpile(p, set_of("h,t,cx"));
  EXPECT_EQ(stats, (TranspileStats{"h,t,cx", {}, 0, 0, 0}));
  EXPECT_EQ(transpile::to_string(stats), "gate set h,t,cx: 0 gates became 0 (0 two qubit)");
  EXPECT_EQ(shape(p.blocks[0].ops), "measure");
}

TEST(Transpile, RzSxCxShapesAndStatistics) {
  Program p =
      one_block({gate(GateKind::X, {0}, {1}, {}, {1, 2}), gate(GateKind::Z, {0}, {1}, {}, {3, 4}),
                 gate(GateKind::Swap, {}, {0, 1}, {}, {5, 6})},
                2);
  const TranspileStats stats = transpile::transpile(p, set_of("rz-sx-cx"));
  EXPECT_EQ(shape(p.blocks[0].ops),
            "cx q0 q1; rz(1.5708) q1; sx q1; rz(1.5708) q1; cx q0 q1; rz(1.5708) q1; sx q1; "
            "rz(1.5708) q1; cx q0 q1; cx q1 q0; cx q0 q1");
  EXPECT_TRUE(stats.untranslated.empty());
  std::ostringstream text;
  text << stats;
  EXPECT_EQ(text.str(), "gate set rz-sx-cx: 3 gates became 11 (5 two qubit)");
  // Each made gate carries the span of the gate it replaces.
  const auto &ops = p.blocks[0].ops;
  EXPECT_EQ(ops[0].as_gate()->span, (vorn::diag::Span{1, 2}));
  for (std::size_t i = 1; i < 8; ++i)
    EXPECT_EQ(ops[i].as_gate()->span, (vorn::diag::Span{3, 4}));
  EXPECT_EQ(ops[10].as_gate()->span, (vorn::diag::Span{5, 6}));
}

TEST(Transpile, RuntimeAngles) {
  const std::vector<Op> ops = {
      gate(GateKind::Rz, {}, {0}, {val(1)}), gate(GateKind::R1, {}, {0}, {val(2)}),
      gate(GateKind::Rz, {1}, {0}, {val(3)}), gate(GateKind::Rx, {}, {0}, {val(4)}),
      gate(GateKind::Rz, {1}, {0}, {val(5)})};
  Program ibm = one_block(ops, 2);
  const TranspileStats stats = transpile::transpile(ibm, set_of("rz-sx-cx"));
  const auto &out = ibm.blocks[0].ops;
  // rz is kept, r1 turns about Z (a global phase apart), crz has no form and is named once.
  EXPECT_EQ(shape({out[0], out[1], out[2], out.back()}),
            "rz(%1) q0; rz(%2) q0; crz(%3) q1 q0; crz(%5) q1 q0");
  EXPECT_EQ(stats.untranslated, std::vector<std::string>{"crz"});
  // rx goes through the conjugated X turn with its run-time angle.
  const std::string middle = shape(std::vector<Op>(out.begin() + 3, out.end() - 1));
  EXPECT_NE(middle.find("rz(%4) q0"), std::string::npos) << middle;
  EXPECT_EQ(middle.find("rx"), std::string::npos) << middle;

  Program no_rz = one_block({ops[0]}, 1);
  transpile::transpile(no_rz, set_of("rx,ry,cx"));
  EXPECT_EQ(shape(no_rz.blocks[0].ops), "ry(1.5708) q0; rx(%1) q0; ry(-1.5708) q0");
}

TEST(Transpile, UntranslatableGatesAreNamedOnce) {
  const Gate ccu = gate_of(GateKind::unitary({0, 1, 1, 0}), {0, 1}, {2});
  Program p = one_block({gate(GateKind::X, {0, 1, 2}, {3}), gate(GateKind::H, {}, {0}), Op{ccu},
                         gate(GateKind::X, {1, 2, 3}, {0}), gate(GateKind::Y, {0, 1}, {2})},
                        4);
  const auto before = p.blocks[0].ops;
  const TranspileStats stats = transpile::transpile(p, set_of("rz-sx-cx"));
  EXPECT_EQ(stats.untranslated, (std::vector<std::string>{"cccx", "ccunitary", "ccy"}));
  const auto &after = p.blocks[0].ops;
  EXPECT_EQ(after.front(), before[0]);
  EXPECT_EQ(after.back(), before[4]);
  EXPECT_EQ(stats.gates_before, 5u);
  EXPECT_EQ(stats.two_qubit, 4u);
}

TEST(Transpile, ControlledIdentityIsTwoCx) {
  Program p = one_block({gate(GateKind::I, {0}, {1})}, 2);
  transpile::transpile(p, set_of("rz-sx-cx"));
  EXPECT_EQ(shape(p.blocks[0].ops), "cx q0 q1; cx q0 q1");
}

TEST(Transpile, NativeKeepsToffoliAndCountsItOnce) {
  Program p = one_block({gate(GateKind::X, {0, 1}, {2}), gate(GateKind::X, {0, 1}, {2})}, 3);
  const auto before = p;
  const TranspileStats stats = transpile::transpile(p, GateSet::native());
  EXPECT_EQ(p, before);
  EXPECT_EQ(transpile::to_string(stats), "gate set native: 2 gates became 2 (2 two qubit)");
}

// The small-rotation fault: fused rx(1e-8) then ry(1e-8) must still find its exact form.
TEST(Transpile, FusedTinyRotationsAreTranslated) {
  Program p = one_block(
      {gate(GateKind::Rx, {}, {0}, {real(1e-8)}), gate(GateKind::Ry, {}, {0}, {real(1e-8)})}, 1);
  const auto want = fixture::block_unitary(p);
  ASSERT_EQ(vorn::opt::fuse_single_qubit(p), 1u);
  ASSERT_EQ(p.blocks[0].ops.size(), 1u);
  const TranspileStats stats = transpile::transpile(p, set_of("rz-sx-cx"));
  EXPECT_TRUE(stats.untranslated.empty());
  EXPECT_TRUE(fixture::equal_up_to_phase(fixture::block_unitary(p), want, 1e-12))
      << shape(p.blocks[0].ops);
}

TEST(Transpile, BlocksAndOtherOpsStay) {
  auto p = vorn::build::program(
      vorn::ir::Profile::Unrestricted, {.qubits = 2, .results = 1},
      {vorn::build::block("a", {gate(GateKind::H, {}, {0}), vorn::build::measure(0, 0)},
                          vorn::build::br(1)),
       vorn::build::block("b", {vorn::build::reset(1), gate(GateKind::Z, {0}, {1})},
                          vorn::build::ret())});
  const TranspileStats stats = transpile::transpile(p, set_of("rz-ry-cz"));
  EXPECT_EQ(shape(p.blocks[0].ops), "rz(3.1416) q0; ry(1.5708) q0; measure");
  EXPECT_EQ(shape(p.blocks[1].ops), "op; cz q0 q1");
  EXPECT_EQ(p.blocks[0].term, vorn::build::br(1));
  EXPECT_EQ(transpile::to_string(stats), "gate set rz-ry-cz: 2 gates became 3 (1 two qubit)");
}

TEST(Transpile, ToffoliAndLower) {
  const auto seq = transpile::toffoli(2, 0, 1, {4, 5});
  ASSERT_EQ(seq.size(), 15u);
  EXPECT_TRUE(fixture::equal_up_to_phase(
      fixture::gates_unitary(seq, 3),
      fixture::gates_unitary({gate_of(GateKind::X, {2, 0}, {1})}, 3), 1e-12));
  const synth::Synth context(set_of("rz-sx-cx"));
  const std::vector<Gate> two_controls = {gate_of(GateKind::X, {0, 1}, {2})};
  EXPECT_EQ(transpile::lower(two_controls, context), std::nullopt);
  // Adjacent unitaries on a qubit become one: H then H is nothing at all.
  const std::vector<Gate> hh = {
      gate_of(GateKind::unitary(vorn::simulator::matrix::matrix_for(GateKind::H, {}, {})), {}, {0}),
      gate_of(GateKind::unitary(vorn::simulator::matrix::matrix_for(GateKind::H, {}, {})), {},
              {0})};
  EXPECT_EQ(transpile::lower(hh, context), std::vector<Gate>{});
}

// ---- Toffoli pairing ----

struct PairCase {
  std::string name;
  std::vector<Op> between;
  vorn::ir::QubitId c0 = 0, c1 = 1; // the second Toffoli's controls
  std::size_t cx;                   // CX gates after translation into rz-sx-cx
};

void PrintTo(const PairCase &c, std::ostream *os) { *os << c.name; }

class ToffoliPairing : public ::testing::TestWithParam<PairCase> {};

TEST_P(ToffoliPairing, PairsOnlyWhereTheScanReaches) {
  const PairCase &c = GetParam();
  std::vector<Op> ops = {gate(GateKind::X, {0, 1}, {2})};
  ops.insert(ops.end(), c.between.begin(), c.between.end());
  ops.push_back(gate(GateKind::X, {c.c0, c.c1}, {2}));
  Program p = one_block(std::move(ops), 4);
  const auto want = fixture::unitary_of(p);
  const TranspileStats stats = transpile::transpile(p, set_of("rz-sx-cx"));
  EXPECT_TRUE(stats.untranslated.empty());
  EXPECT_EQ(count_cx(p), c.cx);
  if (want) {
    EXPECT_TRUE(fixture::equal_up_to_phase(*fixture::unitary_of(p), *want, 1e-9));
  }
}

std::vector<Op> xs(std::size_t n) { return std::vector<Op>(n, gate(GateKind::X, {}, {3})); }

// Paired Toffolis cost 3 CX each, lone ones 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToffoliPairing,
    ::testing::Values(PairCase{"adjacent", {}, 0, 1, 6}, PairCase{"swapped_controls", {}, 1, 0, 6},
                      PairCase{"x_1023", xs(1023), 0, 1, 6}, PairCase{"x_1024", xs(1024), 0, 1, 12},
                      PairCase{"measure_control", {vorn::build::measure(0, 0)}, 0, 1, 12},
                      PairCase{"measure_other", {vorn::build::measure(3, 0)}, 0, 1, 6},
                      PairCase{"cz_on_target", {gate(GateKind::Z, {3}, {2})}, 0, 1, 7},
                      PairCase{"h_on_control", {gate(GateKind::H, {}, {0})}, 0, 1, 12},
                      PairCase{"cx_from_control", {gate(GateKind::X, {0}, {3})}, 0, 1, 7},
                      PairCase{"cx_onto_control", {gate(GateKind::X, {3}, {1})}, 0, 1, 13},
                      PairCase{"other_controls", {}, 0, 3, 12}),
    [](const auto &info) { return info.param.name; });

TEST(ToffoliPairingRule, EachGateInOnePair) {
  // Three equal Toffolis: the first two pair, the third is translated alone.
  Program p = one_block({gate(GateKind::X, {0, 1}, {2}), gate(GateKind::X, {0, 1}, {2}),
                         gate(GateKind::X, {0, 1}, {2})},
                        3);
  const auto want = fixture::block_unitary(p);
  transpile::transpile(p, set_of("rz-sx-cx"));
  EXPECT_EQ(count_cx(p), 12u);
  EXPECT_TRUE(fixture::equal_up_to_phase(fixture::block_unitary(p), want, 1e-9));
}

} // namespace
