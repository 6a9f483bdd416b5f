#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ir/ir.hpp"
#include "opt/opt.hpp"
#include "opt/phase.hpp"
#include "opt/synth.hpp"
#include "opt_fixture.hpp"
#include "program_builder.hpp"

namespace {

using namespace vorn::build;
using vorn::fixture::ops_of;
using vorn::fixture::program_of;
using vorn::fixture::text_of;
using vorn::ir::GateKind;
using vorn::ir::Program;
using vorn::simulator::matrix::Matrix2;
namespace opt = vorn::opt;
namespace ir = vorn::ir;
namespace fixture = vorn::fixture;

using PassFn = std::uint64_t (*)(Program &);

struct PassCase {
  std::string name;
  PassFn pass;
  std::string before;
  std::uint64_t count;
  std::string after;
};
void PrintTo(const PassCase &c, std::ostream *os) { *os << c.name; }

class GatePass : public ::testing::TestWithParam<PassCase> {};

TEST_P(GatePass, Table) {
  const auto &c = GetParam();
  Program p = program_of(c.before);
  EXPECT_EQ(c.pass(p), c.count);
  EXPECT_EQ(text_of(p.blocks[0]), c.after);
}

std::string repeat(const std::string &item, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += item;
  return out;
}

// Forty gates, then their inverses in reverse order: each cancellation exposes the next pair,
// further back than the cursor's backward move once the nest is deeper than it.
std::string nest(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i)
    out += i % 2 == 0 ? "h q0; " : "s q0; ";
  for (int i = depth - 1; i >= 0; --i)
    out += i % 2 == 0 ? "h q0; " : "sdg q0; ";
  return out;
}

const auto kCancel = opt::cancel_inverses;
const auto kMerge = opt::merge_rotations;

INSTANTIATE_TEST_SUITE_P(
    CancelInverses, GatePass,
    ::testing::Values(
        PassCase{"across_other_qubit", kCancel, "h q0; x q1; h q0", 2, "x q1"},
        PassCase{"nested_pairs", kCancel, "h q0; s q0; sdg q0; h q0", 4, ""},
        PassCase{"cx_twice", kCancel, "cx q0, q1; cx q0, q1", 2, ""},
        PassCase{"ccx_controls_reordered", kCancel, "ccx q0, q1, q2; ccx q1, q0, q2", 2, ""},
        PassCase{"cx_reversed", kCancel, "cx q0, q1; cx q1, q0", 0, "cx q0, q1; cx q1, q0"},
        PassCase{"deep_nest", kCancel, nest(40), 80, ""},
        PassCase{"swap_reversed", kCancel, "swap q0, q1; swap q1, q0", 2, ""},
        PassCase{"rz_negated", kCancel, "rz(0.3) q0; rz(-0.3) q0", 2, ""},
        PassCase{"rz_not_negated", kCancel, "rz(0.3) q0; rz(0.5) q0", 0, "rz(0.3) q0; rz(0.5) q0"},
        PassCase{"rz_runtime", kCancel, "rz(%1) q0; rz(-0.3) q0", 0, "rz(%1) q0; rz(-0.3) q0"},
        PassCase{"t_tdg_past_commuting", kCancel, "t q0; cx q0, q1; tdg q0", 2, "cx q0, q1"},
        PassCase{"h_blocked_by_cx", kCancel, "h q0; cx q0, q1; h q0", 0, "h q0; cx q0, q1; h q0"},
        PassCase{"measure_blocks", kCancel, "h q0; measure q0; h q0", 0,
                 "h q0; measure q0 -> r0; h q0"},
        PassCase{"measure_elsewhere", kCancel, "h q0; measure q1; h q0", 2, "measure q1 -> r0"},
        PassCase{"reset_blocks", kCancel, "x q0; reset q0; x q0", 0, "x q0; reset q0; x q0"},
        PassCase{"31_steps", kCancel, "t q0; " + repeat("s q0; ", 31) + "tdg q0", 2,
                 repeat("s q0; ", 30) + "s q0"},
        PassCase{"32_steps", kCancel, "t q0; " + repeat("s q0; ", 32) + "tdg q0", 0,
                 "t q0; " + repeat("s q0; ", 32) + "tdg q0"},
        PassCase{"free_past_other_qubits", kCancel,
                 "t q0; " + repeat("h q1; s q1; ", 20) + "tdg q0", 2,
                 repeat("h q1; s q1; ", 19) + "h q1; s q1"}),
    [](const auto &info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    MergeRotations, GatePass,
    ::testing::Values(
        PassCase{"adjacent", kMerge, "rz(0.3) q0; rz(0.5) q0; h q1", 1, "rz(0.8) q0; h q1"},
        PassCase{"first_place_when_nothing_between", kMerge, "rz(0.3) q0; h q1; rz(0.5) q0", 1,
                 "rz(0.8) q0; h q1"},
        PassCase{"past_cx_on_control", kMerge, "rz(0.25) q0; cx q0, q1; rz(0.5) q0", 1,
                 "cx q0, q1; rz(0.75) q0"},
        PassCase{"past_cx_on_target", kMerge, "rx(0.25) q1; cx q0, q1; rx(0.5) q1", 1,
                 "cx q0, q1; rx(0.75) q1"},
        PassCase{"sum_to_zero_stays", kMerge, "rz(0.3) q0; rz(-0.3) q0", 1, "rz(0) q0"},
        PassCase{"not_reduced", kMerge, "r1(3) q0; r1(4) q0", 1, "r1(7) q0"},
        PassCase{"int_and_bool", kMerge, "ry(2) q0; ry(true) q0", 1, "ry(3) q0"},
        PassCase{"controlled", kMerge, "crz(0.5) q0, q1; crz(0.25) q0, q1", 1, "crz(0.75) q0, q1"},
        PassCase{"different_axes", kMerge, "rz(0.5) q0; rx(0.5) q0", 0, "rz(0.5) q0; rx(0.5) q0"},
        PassCase{"runtime", kMerge, "rz(%1) q0; rz(0.5) q0", 0, "rz(%1) q0; rz(0.5) q0"},
        PassCase{"three_in_a_row", kMerge, "rz(1) q0; rz(2) q0; rz(4) q0", 2, "rz(7) q0"}),
    [](const auto &info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    DropBeforeMeasure, GatePass,
    ::testing::Values(
        PassCase{"t", opt::drop_before_measure, "t q0; measure q0", 1, "measure q0 -> r0"},
        PassCase{"s_t", opt::drop_before_measure, "s q0; t q0; measure q0", 2, "measure q0 -> r0"},
        PassCase{"h_between", opt::drop_before_measure, "t q0; h q0; measure q0", 0,
                 "t q0; h q0; measure q0 -> r0"},
        PassCase{"cz_both_measured", opt::drop_before_measure, "cz q0, q1; measure q0; measure q1",
                 1, "measure q0 -> r0; measure q1 -> r1"},
        PassCase{"cz_control_used", opt::drop_before_measure, "cz q0, q1; h q0; measure q1", 0,
                 "cz q0, q1; h q0; measure q1 -> r0"},
        PassCase{"rz_runtime", opt::drop_before_measure, "rz(%2) q0; measure q0", 1,
                 "measure q0 -> r0"},
        PassCase{"reset", opt::drop_before_measure, "t q0; reset q0", 1, "reset q0"},
        PassCase{"other_measure_between", opt::drop_before_measure, "t q0; measure q1; measure q0",
                 1, "measure q1 -> r0; measure q0 -> r1"},
        PassCase{"x_stays", opt::drop_before_measure, "x q0; measure q0", 0,
                 "x q0; measure q0 -> r0"},
        PassCase{"measured_then_used", opt::drop_before_measure, "t q0; measure q0; h q0", 1,
                 "measure q0 -> r0; h q0"},
        PassCase{"assign_record_between", opt::drop_before_measure, "t q0; measure q1; measure q0",
                 1, "measure q1 -> r0; measure q0 -> r1"},
        PassCase{"last_in_block", opt::drop_before_measure, "h q0; t q0", 0, "h q0; t q0"}),
    [](const auto &info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Peephole, GatePass,
    ::testing::Values(
        PassCase{"hxh", opt::peephole, "h q0; x q0; h q0", 1, "z q0"},
        PassCase{"hzh", opt::peephole, "h q0; z q0; h q0", 1, "x q0"},
        PassCase{"other_qubit", opt::peephole, "h q0; x q1; h q0", 0, "h q0; x q1; h q0"},
        PassCase{"hyh", opt::peephole, "h q0; y q0; h q0", 0, "h q0; y q0; h q0"},
        PassCase{"controlled_middle", opt::peephole, "h q1; cx q0, q1; h q1", 0,
                 "h q1; cx q0, q1; h q1"},
        PassCase{"not_adjacent", opt::peephole, "h q0; x q0; measure q1; h q0", 0,
                 "h q0; x q0; measure q1 -> r0; h q0"},
        // After a rewrite the window stays where the new gate stands and never looks back.
        PassCase{"chained", opt::peephole, "h q0; x q0; h q0; z q0; h q0", 1, "z q0; z q0; h q0"},
        PassCase{"window_moves_on", opt::peephole, "t q1; h q0; z q0; h q0; x q1", 1,
                 "t q1; x q0; x q1"},
        PassCase{"rewrite_then_match", opt::peephole, "h q0; h q0; x q0; h q0; h q0", 1,
                 "h q0; z q0; h q0"}),
    [](const auto &info) { return info.param.name; });

// ---- unitary gates ----

Matrix2 random_matrix(std::uint64_t seed) {
  fixture::Random rng{seed};
  return rng.unitary();
}

Matrix2 adjoint(const Matrix2 &m) {
  return {std::conj(m.a), std::conj(m.c), std::conj(m.b), std::conj(m.d)};
}

TEST(CancelInverses, UnitariesExactlyInverse) {
  const Matrix2 u = random_matrix(3);
  Program p = program_of(
      {gate(GateKind::unitary(u), {}, {0}), gate(GateKind::unitary(adjoint(u)), {}, {0})});
  EXPECT_EQ(opt::cancel_inverses(p), 2u);
  // -I then I multiply to -I: only a phase away from the identity, which does not count.
  const Matrix2 minus{{-1, 0}, {0, 0}, {0, 0}, {-1, 0}}, one{{1, 0}, {0, 0}, {0, 0}, {1, 0}};
  Program q =
      program_of({gate(GateKind::unitary(minus), {}, {0}), gate(GateKind::unitary(one), {}, {0})});
  EXPECT_EQ(opt::cancel_inverses(q), 0u);
  // A unitary does not match a named kind with the same matrix.
  const Matrix2 h = vorn::simulator::matrix::matrix_for(GateKind::H, {}, {});
  Program r = program_of({gate(GateKind::unitary(h), {}, {0}), gate(GateKind::H, {}, {0})});
  EXPECT_EQ(opt::cancel_inverses(r), 0u);
}

// ---- fuse-single-qubit ----

Matrix2 m(GateKind::Tag t) { return vorn::simulator::matrix::matrix_for(t, {}, {}); }

TEST(FuseSingleQubit, RunsOfOneQubitGates) {
  Program p = program_of("h q0; t q0; h q0");
  EXPECT_EQ(opt::fuse_single_qubit(p), 2u);
  ASSERT_EQ(p.blocks[0].ops.size(), 1u);
  const ir::Gate &g = *p.blocks[0].ops[0].as_gate();
  EXPECT_EQ(g.kind,
            GateKind::unitary(m(GateKind::H).multiply(m(GateKind::T)).multiply(m(GateKind::H))));
  EXPECT_EQ(std::vector<ir::QubitId>(g.targets.begin(), g.targets.end()),
            std::vector<ir::QubitId>{0});
  EXPECT_TRUE(g.controls.empty());
  EXPECT_TRUE(g.params.empty());
}

TEST(FuseSingleQubit, PastACommutingCx) {
  Program p = program_of("t q0; cx q0, q1; s q0");
  EXPECT_EQ(opt::fuse_single_qubit(p), 1u);
  EXPECT_EQ(text_of(p.blocks[0]), "cx q0, q1; unitary q0");
  EXPECT_EQ(p.blocks[0].ops[1].as_gate()->kind,
            GateKind::unitary(m(GateKind::S).multiply(m(GateKind::T))));
}

TEST(FuseSingleQubit, WhatNeverFuses) {
  for (const char *text : {"h q0; cx q0, q1; t q0", "rz(%1) q0; h q0", "h q0", "h q0; t q1",
                           "h q0; measure q0; t q0", "swap q0, q1; h q0", "cx q0, q1; x q1"}) {
    Program p = program_of(text);
    const Program before = p;
    EXPECT_EQ(opt::fuse_single_qubit(p), 0u) << text;
    EXPECT_EQ(p, before) << text;
  }
}

// ---- properties on random blocks, against the state vector ----

// A block of gates over three qubits that gives the passes something to find: a small alphabet,
// rotations with a few angles (and their negatives), h-x-h and h-z-h runs, and now and then a
// gate of any kind.
std::vector<ir::Op> random_block(fixture::Random &rng, std::size_t n) {
  static const char *const kItems[] = {"h q%",
                                       "x q%",
                                       "z q%",
                                       "s q%",
                                       "sdg q%",
                                       "t q%",
                                       "tdg q%",
                                       "sx q%",
                                       "sxdg q%",
                                       "rz(0.5) q%",
                                       "rz(-0.5) q%",
                                       "rx(0.75) q%",
                                       "rx(-0.75) q%",
                                       "r1(1.25) q%",
                                       "ry(2) q%",
                                       "cx q%, q%",
                                       "cz q%, q%",
                                       "swap q%, q%",
                                       "ccx q%, q%, q%",
                                       "crz(0.5) q%, q%",
                                       "h q#; x q#; h q#",
                                       "h q#; z q#; h q#"};
  std::vector<ir::Op> ops;
  while (ops.size() < n) {
    if (rng.below(8) == 0) {
      ops.push_back(ir::Op{rng.gate(3)});
      continue;
    }
    std::string item = kItems[rng.below(std::size(kItems))];
    std::vector<char> qubits = {'0', '1', '2'};
    for (std::size_t i = 3; i > 1; --i)
      std::swap(qubits[i - 1], qubits[rng.below(i)]);
    std::size_t next = 0;
    for (char &c : item)
      if (c == '%')
        c = qubits[next++];
      else if (c == '#') // the same qubit throughout
        c = qubits[0];
    for (auto &op : ops_of(item))
      ops.push_back(std::move(op));
  }
  return ops;
}

struct Property {
  std::string name;
  PassFn pass;
  bool up_to_phase;
};
void PrintTo(const Property &c, std::ostream *os) { *os << c.name; }

std::uint64_t level_3(Program &p) {
  std::uint64_t changes = 0;
  for (const auto &row : opt::optimise(p, 3, false).passes)
    changes += row.second;
  return changes;
}

class PreservesUnitary : public ::testing::TestWithParam<Property> {};

TEST_P(PreservesUnitary, RandomBlocks) {
  const auto &c = GetParam();
  fixture::Random rng{2024};
  std::uint64_t changes = 0;
  for (int round = 0; round < 150; ++round) {
    Program p = program_of(random_block(rng, 4 + rng.below(40)), 3);
    const auto before = fixture::block_unitary(p);
    changes += c.pass(p);
    const auto after = fixture::block_unitary(p);
    if (c.up_to_phase) {
      EXPECT_TRUE(fixture::equal_up_to_phase(after, before, 1e-9)) << round;
    } else {
      double worst = 0;
      for (std::size_t i = 0; i < before.m.size(); ++i)
        worst = std::max(worst, std::abs(after.m[i] - before.m[i]));
      EXPECT_LT(worst, 1e-9) << round << "\n" << ir::render_program(p);
    }
  }
  // The blocks are built so that every pass has work to do.
  EXPECT_GT(changes, 20u);
}

INSTANTIATE_TEST_SUITE_P(
    Passes, PreservesUnitary,
    ::testing::Values(Property{"drop_identity", opt::drop_identity_gates, false},
                      Property{"cancel_inverses", opt::cancel_inverses, false},
                      Property{"merge_rotations", opt::merge_rotations, false},
                      Property{"peephole", opt::peephole, false},
                      Property{"fuse_single_qubit", opt::fuse_single_qubit, false},
                      Property{"fold_phases", vorn::phase::fold, true},
                      Property{"level_3", level_3, true}),
    [](const auto &info) { return info.param.name; });

// The outcome distribution of a block whose qubits, once measured, are never touched again: by
// deferring every measurement to the end, it is the squared amplitudes of the gates' state.
std::vector<double> distribution(const Program &p) {
  Program gates = p;
  auto &ops = gates.blocks[0].ops;
  std::erase_if(ops, [](const ir::Op &op) { return op.as_gate() == nullptr; });
  const auto u = fixture::block_unitary(gates);
  std::vector<double> probs(u.dim);
  for (std::size_t i = 0; i < u.dim; ++i)
    probs[i] = std::norm(u(i, 0));
  return probs;
}

TEST(DropBeforeMeasure, KeepsTheOutcomeDistribution) {
  fixture::Random rng{77};
  std::uint64_t removed = 0;
  for (int round = 0; round < 200; ++round) {
    std::vector<ir::Op> ops = random_block(rng, rng.below(12));
    // A tail that measures each qubit once, with gates on the qubits not yet measured.
    std::vector<ir::QubitId> open = {0, 1, 2};
    ir::ResultId result = 0;
    while (!open.empty()) {
      const std::size_t pick = rng.below(open.size());
      if (rng.below(3) == 0) {
        ops.push_back(measure(open[pick], result++));
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(pick));
        continue;
      }
      static const char *const kTail[] = {"t q%",   "z q%", "rz(0.5) q%", "r1(2) q%",
                                          "sdg q%", "h q%", "x q%",       "ry(0.4) q%"};
      std::string item = kTail[rng.below(std::size(kTail))];
      item.back() = static_cast<char>('0' + open[pick]);
      for (auto &op : ops_of(item))
        ops.push_back(std::move(op));
      if (open.size() >= 2 && rng.below(4) == 0) {
        const ir::QubitId other = open[(pick + 1) % open.size()];
        ops.push_back(gate(rng.below(2) == 0 ? GateKind::Z : GateKind::X, {other}, {open[pick]}));
      }
    }
    Program p = program_of(std::move(ops), 3);
    const auto before = distribution(p);
    removed += opt::drop_before_measure(p);
    const auto after = distribution(p);
    for (std::size_t i = 0; i < before.size(); ++i)
      EXPECT_NEAR(after[i], before[i], 1e-9) << round << " state " << i;
  }
  EXPECT_GT(removed, 50u);
}

} // namespace
