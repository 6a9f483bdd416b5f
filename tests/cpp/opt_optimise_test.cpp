#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ir/ir.hpp"
#include "ir/verify.hpp"
#include "opt/opt.hpp"
#include "opt/phase.hpp"
#include "opt_fixture.hpp"
#include "program_builder.hpp"

namespace {

using namespace vorn::build;
// The builder's number, not the numeric helpers' namespace.
using vorn::build::num;
using vorn::fixture::ops_of;
using vorn::fixture::program_of;
using vorn::fixture::text_of;
using vorn::ir::GateKind;
using vorn::ir::Program;
using vorn::ir::Scalar;
namespace opt = vorn::opt;
namespace ir = vorn::ir;
namespace ast = vorn::ast;

using PassFn = std::uint64_t (*)(Program &);
const std::vector<std::pair<std::string, PassFn>> kAllPasses = {
    {"drop-identity", opt::drop_identity_gates},
    {"drop-before-measure", opt::drop_before_measure},
    {"cancel-inverses", opt::cancel_inverses},
    {"merge-rotations", opt::merge_rotations},
    {"fold-constants", opt::fold_constants},
    {"peephole", opt::peephole},
    {"fold-phases", vorn::phase::fold},
    {"simplify-cfg", opt::simplify_cfg},
    {"fuse-single-qubit", opt::fuse_single_qubit},
    {"dead-code", opt::eliminate_dead_code},
};

// A chain of `links` additions that starts from a measurement result, so nothing folds it and
// dead-code takes one link per run, last first.
Program dead_chain(std::uint32_t links, bool from_constant = false) {
  std::vector<ir::Op> ops = {measure(0, 0)};
  if (from_constant)
    ops.push_back(assign(0, constant(ir::Const{std::int64_t{1}})));
  else
    ops.push_back(assign(0, read(0)));
  for (std::uint32_t v = 1; v <= links; ++v)
    ops.push_back(assign(v, add(val(v - 1), num(1))));
  return program(ir::Profile::Unrestricted, {.qubits = 1, .results = 1, .values = links + 1},
                 {block("entry", std::move(ops), ret())});
}

std::size_t assigns(const Program &p) {
  std::size_t n = 0;
  for (const auto &op : p.blocks[0].ops)
    n += op.as<ir::Op::Assign>() != nullptr;
  return n;
}

// ---- levels, rounds and the text form ----

TEST(Optimise, TwoTGatesAtLevelTwo) {
  Program p = program_of("t q0; t q0");
  const auto stats = opt::optimise(p, 2, false);
  EXPECT_EQ(opt::to_string(stats),
            "gates 2 -> 1, depth 2 -> 1, ops 2 -> 1 (2 rounds)\n  fold-phases: 1\n");
  EXPECT_EQ(text_of(p.blocks[0]), "s q0");
}

TEST(Optimise, RowsByCountThenName) {
  Program p = program_of("h q0; h q0; t q1; t q1; rz(0.3) q2; rz(0.5) q2");
  const auto stats = opt::optimise(p, 2, false);
  EXPECT_EQ(opt::to_string(stats), "gates 6 -> 2, depth 2 -> 1, ops 6 -> 2 (2 rounds)\n"
                                   "  cancel-inverses: 2\n"
                                   "  fold-phases: 1\n"
                                   "  merge-rotations: 1\n");
  // Equal totals of 2: the names decide.
  Program q = program_of("rz(0.1) q1; rz(0.2) q1; rz(0.1) q2; rz(0.2) q2; h q0; h q0");
  const auto rows = opt::optimise(q, 1, false).passes;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], std::pair(std::string_view("cancel-inverses"), std::uint64_t{2}));
  EXPECT_EQ(rows[1], std::pair(std::string_view("merge-rotations"), std::uint64_t{2}));
  // A larger total comes first whatever its name.
  Program r = program_of("rz(0.1) q1; rz(0.2) q1; rz(0.1) q2; rz(0.2) q2; rz(0.1) q3; rz(0.2) q3;"
                         "h q0; h q0");
  const auto more = opt::optimise(r, 1, false).passes;
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0].first, "merge-rotations");
}

TEST(Optimise, LevelZeroChangesNothing) {
  Program p = program_of("h q0; h q0; cx q0, q1");
  const Program before = p;
  const auto stats = opt::optimise(p, 0, true);
  EXPECT_EQ(p, before);
  EXPECT_EQ(stats.rounds, 0u);
  EXPECT_TRUE(stats.passes.empty());
  EXPECT_TRUE(stats.violations.empty());
  EXPECT_EQ(stats.gates_after, 3u);
  EXPECT_EQ(stats.depth_after, stats.depth_before);
  EXPECT_EQ(stats.ops_after, stats.ops_before);
  EXPECT_EQ(opt::to_string(stats), "gates 3 -> 3, depth 3 -> 3, ops 3 -> 3 (0 rounds)\n");
}

TEST(Optimise, LevelOneRunsOneRound) {
  // The dead-code chain loses only its last link in the single round.
  Program p = dead_chain(3);
  const auto stats = opt::optimise(p, 1, false);
  EXPECT_EQ(stats.rounds, 1u);
  EXPECT_EQ(assigns(p), 3u);
  EXPECT_EQ(opt::to_string(stats), "gates 0 -> 0, depth 0 -> 0, ops 5 -> 4 (1 rounds)\n"
                                   "  dead-code: 1\n");
  // After folding, every link is a constant that reads nothing, and all go at once.
  Program q = dead_chain(3, true);
  const auto folded = opt::optimise(q, 1, false);
  EXPECT_EQ(assigns(q), 0u);
  EXPECT_EQ(folded.rounds, 1u);
}

TEST(Optimise, RoundLimits) {
  Program quiet = program_of("h q0; cx q0, q1");
  const auto none = opt::optimise(quiet, 2, false);
  EXPECT_EQ(none.rounds, 1u);
  EXPECT_TRUE(none.passes.empty());
  EXPECT_EQ(opt::to_string(none), "gates 2 -> 2, depth 2 -> 2, ops 2 -> 2 (1 rounds)\n");
  for (std::uint8_t level : {2, 3}) {
    Program p = dead_chain(20);
    const auto stats = opt::optimise(p, level, false);
    EXPECT_EQ(stats.rounds, 16u);
    EXPECT_EQ(assigns(p), 21u - 16u);
    EXPECT_EQ(stats.passes.back(), std::pair(std::string_view("dead-code"), std::uint64_t{16}));
  }
  // A level beyond 3 runs as 3 (fusion included).
  Program p = program_of("h q0; t q0");
  opt::optimise(p, 200, false);
  EXPECT_EQ(text_of(p.blocks[0]), "unitary q0");
}

TEST(Optimise, VerifierAfterEveryPass) {
  Program good = program_of("h q0; cx q0, q1; measure q0");
  EXPECT_TRUE(opt::optimise(good, 3, true).violations.empty());
  // A qubit beyond the count: every pass run of the one round leaves the finding in place.
  Program bad = program_of("h q5; h q0", 1);
  const auto findings = vorn::verify::verify(bad);
  ASSERT_FALSE(findings.empty());
  const auto stats = opt::optimise(bad, 1, true);
  const std::vector<std::string> level1 = {"drop-identity",   "drop-before-measure",
                                           "cancel-inverses", "merge-rotations",
                                           "fold-constants",  "dead-code"};
  ASSERT_EQ(stats.violations.size(), level1.size() * findings.size());
  std::size_t i = 0;
  for (const auto &name : level1)
    for (const auto &f : findings)
      EXPECT_EQ(stats.violations[i++], "after " + name + ": " + vorn::verify::to_string(f));
  // Off: nothing collected.
  Program again = program_of("h q5; h q0", 1);
  EXPECT_TRUE(opt::optimise(again, 3, false).violations.empty());
}

TEST(Optimise, ProgramWithoutBlocks) {
  Program empty;
  for (const auto &[name, pass] : kAllPasses)
    EXPECT_EQ(pass(empty), 0u) << name;
  const auto stats = opt::optimise(empty, 3, true);
  EXPECT_EQ(stats.rounds, 1u);
  EXPECT_EQ(opt::to_string(stats), "gates 0 -> 0, depth 0 -> 0, ops 0 -> 0 (1 rounds)\n");
}

// ---- drop-identity ----

struct IdentityCase {
  std::string name;
  ir::Gate gate;
  bool identity;
};
void PrintTo(const IdentityCase &c, std::ostream *os) { *os << c.name; }

class DropIdentity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(DropIdentity, Table) {
  const auto &c = GetParam();
  EXPECT_EQ(opt::is_identity_gate(c.gate), c.identity);
  Program p = program_of({ir::Op{c.gate}, gate(GateKind::H, {}, {0})}, 4);
  EXPECT_EQ(opt::drop_identity_gates(p), c.identity ? 1u : 0u);
  EXPECT_EQ(p.blocks[0].ops.size(), c.identity ? 1u : 2u);
}

const vorn::simulator::matrix::Matrix2 kMinusI{{-1, 0}, {0, 0}, {0, 0}, {-1, 0}};
const vorn::simulator::matrix::Matrix2 kNearI{{1, 5e-13}, {0, 0}, {-5e-13, 0}, {1, 0}};
const vorn::simulator::matrix::Matrix2 kNanI{{1, 0}, {0, 0}, {0, 0}, {std::nan(""), 0}};

INSTANTIATE_TEST_SUITE_P(
    Gates, DropIdentity,
    ::testing::Values(
        IdentityCase{"i_two_controls", gate_of(GateKind::I, {0, 1}, {2}), true},
        IdentityCase{"rx_1e_13", gate_of(GateKind::Rx, {}, {0}, {real(1e-13)}), true},
        IdentityCase{"rx_minus_1e_12", gate_of(GateKind::Rx, {}, {0}, {real(-1e-12)}), false},
        IdentityCase{"crz_zero", gate_of(GateKind::Rz, {1}, {0}, {real(0.0)}), true},
        IdentityCase{"r1_false", gate_of(GateKind::R1, {}, {0}, {boolean(false)}), true},
        IdentityCase{"ry_int_zero", gate_of(GateKind::Ry, {}, {0}, {num(0)}), true},
        IdentityCase{"ry_true", gate_of(GateKind::Ry, {}, {0}, {boolean(true)}), false},
        IdentityCase{"rz_runtime", gate_of(GateKind::Rz, {}, {0}, {val(3)}), false},
        IdentityCase{"rz_no_angle", gate_of(GateKind::Rz, {}, {0}), false},
        IdentityCase{"rz_nan", gate_of(GateKind::Rz, {}, {0}, {real(std::nan(""))}), false},
        IdentityCase{"rz_two_pi", gate_of(GateKind::Rz, {}, {0}, {real(2 * M_PI)}), false},
        IdentityCase{"swap_q3_q3", gate_of(GateKind::Swap, {}, {3, 3}), true},
        IdentityCase{"swap_q0_q3", gate_of(GateKind::Swap, {}, {0, 3}), false},
        IdentityCase{"swap_one_target", gate_of(GateKind::Swap, {}, {3}), false},
        IdentityCase{"unitary_minus_i", gate_of(GateKind::unitary(kMinusI), {}, {0}), false},
        IdentityCase{"unitary_near_i", gate_of(GateKind::unitary(kNearI), {}, {0}), true},
        IdentityCase{"unitary_nan", gate_of(GateKind::unitary(kNanI), {}, {0}), false},
        IdentityCase{"x", gate_of(GateKind::X, {}, {0}), false}),
    [](const auto &info) { return info.param.name; });

// ---- dead-code ----

TEST(DeadCode, WhatStaysAndWhatGoes) {
  Program p = program(
      ir::Profile::Unrestricted, {.qubits = 1, .results = 1, .slots = 1, .values = 8},
      {block("entry",
             {measure(0, 0), assign(0, read(0)), assign(1, load(0)), assign(2, add(num(1), num(2))),
              assign(3, ir::Scalar::i1(),
                     icmp(ast::IntPredicate::Eq, val(0), num(1), Scalar::integer(64))),
              assign(4, add(val(0), num(5))), record_value(val(4))},
             cond_br(val(3), 1, 1)),
       block("next", {assign(5, phi({{0, num(1)}, {0, num(2)}})), assign(6, add(val(0), val(0)))},
             ret())});
  EXPECT_EQ(opt::eliminate_dead_code(p), 3u);
  // The read and the load stay unused; the sum, the phi and v6 go; v3 feeds the branch and v4
  // a record.
  EXPECT_EQ(text_of(p.blocks[0]),
            "measure q0 -> r0; %0 = read r0; %1 = load s0; %3 = icmp eq %0 1; "
            "%4 = add %0 5; record Int %4");
  EXPECT_EQ(text_of(p.blocks[1]), "");
  EXPECT_EQ(opt::eliminate_dead_code(p), 0u);
}

// ---- robustness: programs that failed earlier checks ----

TEST(Optimise, MalformedProgramsNeitherCrashNorGrow) {
  using vorn::simulator::matrix::Matrix2;
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<ir::Op> ops = {
      gate(GateKind::X, {7}, {7}),      // control is its target
      gate(GateKind::Swap, {}, {9, 9}), // swap with itself, beyond the count
      gate(GateKind::H, {}, {40}),      // beyond the count
      gate(GateKind::Z, {}, {0, 0}),    // a phase on one qubit named twice
      gate(GateKind::Rz, {}, {0}, {real(std::nan(""))}),
      gate(GateKind::Rz, {}, {0}, {real(1e300)}),
      gate(GateKind::R1, {}, {1}, {real(inf)}),
      gate(GateKind::X, {0, 0}, {1}),
      gate(GateKind::Swap, {}, {}),
      gate(GateKind::Rx, {}, {}),
      gate(GateKind::unitary(Matrix2{{std::nan(""), 0}, {}, {}, {1, 0}}), {}, {0}),
      measure(40, 0),
      gate(GateKind::T, {}, {40}),
      reset(9),
  };
  for (std::uint8_t level = 0; level <= 3; ++level) {
    Program p = program(ir::Profile::Unrestricted, {.qubits = 2, .results = 1},
                        {block("entry", ops, switch_(real(1e300), {{1, 1}}, 0)),
                         block("other", ops, cond_br(real(std::nan("")), 5, 7))});
    p.blocks.push_back(block("far", ops, br(1)));
    p.blocks.back().id = 2;
    const auto stats = opt::optimise(p, level, true);
    EXPECT_LE(stats.rounds, 16u);
    EXPECT_LE(stats.gates_after, stats.gates_before);
    EXPECT_EQ(p.blocks.size(), 3u);
  }
  // Phase folding leaves a block with an untracked qubit as it is.
  Program p = program_of("t q0; h q9; t q0", 2);
  const Program before = p;
  EXPECT_EQ(vorn::phase::fold(p), 0u);
  EXPECT_EQ(p, before);
  // An entry that names no block: branches still fold, but no block is emptied.
  Program lost = program(ir::Profile::Unrestricted, {.qubits = 1},
                         {block("a", ops_of("h q0"), cond_br(boolean(true), 0, 0))});
  lost.entry = 4;
  EXPECT_EQ(opt::simplify_cfg(lost), 1u);
  EXPECT_EQ(text_of(lost.blocks[0]), "h q0");
}

} // namespace
