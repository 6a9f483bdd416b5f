#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ir/ir.hpp"
#include "ir/verify.hpp"
#include "opt/opt.hpp"
#include "opt_fixture.hpp"
#include "program_builder.hpp"

namespace {

using namespace vorn::build;
// The builder's number, not the numeric helpers' namespace.
using vorn::build::num;
using vorn::fixture::ops_of;
using vorn::fixture::text_of;
using vorn::ir::GateKind;
using vorn::ir::Program;
using vorn::ir::Scalar;
namespace opt = vorn::opt;
namespace ir = vorn::ir;
namespace ast = vorn::ast;

Program one_block(std::vector<ir::Op> ops, ir::Term term = ret()) {
  return program(ir::Profile::Unrestricted, {.qubits = 1, .results = 1, .values = 8},
                 {block("entry", std::move(ops), std::move(term))});
}

// ---- fold-constants ----

TEST(FoldConstants, SumIntoAGateAngle) {
  Program p = one_block({assign(1, add(num(2), num(3))), gate(GateKind::Rz, {}, {0}, {val(1)})});
  EXPECT_EQ(opt::fold_constants(p), 1u);
  EXPECT_EQ(text_of(p.blocks[0]), "%1 = 5; rz(5) q0");
  EXPECT_EQ(opt::fold_constants(p), 0u);
}

TEST(FoldConstants, OnlyConstantsAlreadyRewriteNothing) {
  Program p = one_block({assign(1, constant(ir::Const{std::int64_t{4}})),
                         gate(GateKind::Rz, {}, {0}, {val(1)}), record_value(val(1))},
                        ret(val(1)));
  const Program before = p;
  EXPECT_EQ(opt::fold_constants(p), 0u);
  EXPECT_EQ(p, before);
}

TEST(FoldConstants, ChainInOpOrderAndEveryUseRewritten) {
  Program p = program(
      ir::Profile::Unrestricted, {.qubits = 1, .slots = 1, .values = 8},
      {block("entry",
             {assign(1, add(num(1), num(1))), assign(2, binary(ast::BinOp::Mul, val(1), num(3))),
              assign(3, ir::Scalar::i1(),
                     icmp(ast::IntPredicate::Sgt, val(2), num(5), Scalar::integer(64))),
              store(0, val(2)), record_value(val(2))},
             cond_br(val(3), 1, 2)),
       block("a", {}, switch_(val(2), {{6, 2}}, 1)), block("b", {}, ret(val(1)))});
  EXPECT_EQ(opt::fold_constants(p), 3u);
  EXPECT_EQ(text_of(p.blocks[0]), "%1 = 2; %2 = 6; %3 = true; store s0 = 6; record Int 6");
  EXPECT_EQ(p.blocks[0].term, cond_br(boolean(true), 1, 2));
  EXPECT_EQ(p.blocks[1].term, switch_(num(6), {{6, 2}}, 1));
  EXPECT_EQ(p.blocks[2].term, ret(num(2)));
}

TEST(FoldConstants, WhatIsNeverFolded) {
  // A phi of equal constants, a read of a result, and a use before its definition in block
  // order all stay.
  Program p = program(
      ir::Profile::Unrestricted, {.qubits = 1, .results = 1, .values = 8},
      {block("entry",
             {assign(1, phi({{1, num(7)}, {1, num(7)}})), measure(0, 0), assign(2, read(0)),
              assign(3, add(val(4), num(1))), assign(6, add(num(1), num(1)))},
             br(1)),
       block("later", {assign(4, add(num(1), num(2))), assign(5, add(val(2), num(1)))}, ret())});
  EXPECT_EQ(opt::fold_constants(p), 2u);
  EXPECT_EQ(text_of(p.blocks[0]),
            "%1 = phi [1 7] [1 7]; measure q0 -> r0; %2 = read r0; %3 = add %4 1; %6 = 2");
  EXPECT_EQ(text_of(p.blocks[1]), "%4 = 3; %5 = add %2 1");
}

// ---- simplify-cfg ----

struct BranchCase {
  std::string name;
  ir::Term term;
  std::optional<ir::BlockId> target; // absent: left as it is
};
void PrintTo(const BranchCase &c, std::ostream *os) { *os << c.name; }

class SimplifyBranch : public ::testing::TestWithParam<BranchCase> {};

TEST_P(SimplifyBranch, Table) {
  const auto &c = GetParam();
  Program p = program(ir::Profile::Unrestricted, {.qubits = 1, .values = 8},
                      {block("entry", {}, c.term), block("one", {}, ret()), block("two", {}, ret()),
                       block("three", {}, ret())});
  const std::uint64_t n = opt::simplify_cfg(p);
  if (c.target) {
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(p.blocks[0].term, br(*c.target));
  } else {
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(p.blocks[0].term, c.term);
  }
}

const double kNan = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Terms, SimplifyBranch,
    ::testing::Values(BranchCase{"cond_true", cond_br(boolean(true), 1, 2), 1},
                      BranchCase{"cond_false", cond_br(boolean(false), 1, 2), 2},
                      BranchCase{"cond_int", cond_br(num(-4), 1, 2), 1},
                      BranchCase{"cond_int_zero", cond_br(num(0), 1, 2), 2},
                      BranchCase{"cond_nan", cond_br(real(kNan), 1, 2), 1},
                      BranchCase{"cond_minus_zero", cond_br(real(-0.0), 1, 2), 2},
                      BranchCase{"cond_value_same_targets", cond_br(val(3), 2, 2), 2},
                      BranchCase{"cond_value", cond_br(val(3), 1, 2), std::nullopt},
                      BranchCase{"switch_2_9", switch_(real(2.9), {{1, 1}, {2, 2}, {2, 3}}, 3), 2},
                      BranchCase{"switch_minus_2_9", switch_(real(-2.9), {{-2, 1}, {-3, 2}}, 3), 1},
                      BranchCase{"switch_nan", switch_(real(kNan), {{0, 2}}, 3), 2},
                      BranchCase{"switch_huge", switch_(real(1e300), {{INT64_MAX, 1}}, 3), 1},
                      BranchCase{"switch_bool", switch_(boolean(true), {{0, 1}, {1, 2}}, 3), 2},
                      BranchCase{"switch_default", switch_(num(9), {{1, 1}}, 3), 3},
                      BranchCase{"switch_value_same_targets", switch_(val(2), {{1, 1}}, 1),
                                 std::nullopt},
                      BranchCase{"br", br(1), std::nullopt}),
    [](const auto &info) { return info.param.name; });

TEST(SimplifyCfg, EmptiesBlocksNoLongerReached) {
  Program p = program(ir::Profile::Unrestricted, {.qubits = 1, .results = 1},
                      {block("entry", ops_of("h q0"), cond_br(boolean(false), 1, 2)),
                       block("then", ops_of("x q0; measure q0"), br(3)),
                       block("else", ops_of("z q0"), br(3)), block("end", {}, ret()),
                       block("orphan", {}, br(3))});
  EXPECT_EQ(opt::simplify_cfg(p), 2u); // the branch, then the block it no longer reaches
  ASSERT_EQ(p.blocks.size(), 5u);
  EXPECT_EQ(p.blocks[0].term, br(2));
  EXPECT_TRUE(p.blocks[1].ops.empty());
  EXPECT_EQ(p.blocks[1].term, unreachable());
  EXPECT_EQ(p.blocks[1].label, "then");
  EXPECT_EQ(text_of(p.blocks[2]), "z q0");
  // An unreachable block without ops keeps its terminator, and nothing counts twice.
  EXPECT_EQ(p.blocks[4].term, br(3));
  EXPECT_EQ(opt::simplify_cfg(p), 0u);
}

// A phi keeps one entry per edge that still reaches its block: folding a branch or emptying a
// block takes away the entries of the edges it removes, and the program stays well formed.
struct PhiCase {
  std::string name;
  std::vector<ir::Block> blocks;
  std::uint64_t changes;
  std::string join; // the last block's ops afterwards
};
void PrintTo(const PhiCase &c, std::ostream *os) { *os << c.name; }

class SimplifyCfgPhis : public ::testing::TestWithParam<PhiCase> {};

TEST_P(SimplifyCfgPhis, KeepOneEntryPerEdge) {
  const auto &c = GetParam();
  Program p =
      program(ir::Profile::Unrestricted, {.qubits = 1, .results = 1, .values = 8}, c.blocks);
  ASSERT_TRUE(vorn::verify::verify(p).empty());
  EXPECT_EQ(opt::simplify_cfg(p), c.changes);
  EXPECT_EQ(text_of(p.blocks.back()), c.join);
  for (const auto &v : vorn::verify::verify(p))
    ADD_FAILURE() << vorn::verify::to_string(v);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, SimplifyCfgPhis,
    ::testing::Values(
        // The entry branched to the join directly and through `a`; only `a` is left.
        PhiCase{"folded_branch_skips_a_block",
                {block("entry", {}, cond_br(boolean(false), 2, 1)), block("a", {}, br(2)),
                 block("join", {assign(1, phi({{1, num(7)}, {0, num(8)}}))}, ret())},
                1,
                "%1 = phi [1 7]"},
        // The else block is emptied: its edge into the join goes with it.
        PhiCase{"emptied_block",
                {block("entry", {}, cond_br(boolean(true), 1, 2)),
                 block("then", ops_of("x q0"), br(3)), block("else", ops_of("z q0"), br(3)),
                 block("join", {assign(1, phi({{1, num(1)}, {2, num(2)}}))}, ret())},
                2,
                "%1 = phi [1 1]"},
        // Two edges from one block become one.
        PhiCase{"same_targets_on_a_value",
                {block("entry", {measure(0, 0), assign(0, read(0))}, cond_br(val(0), 1, 1)),
                 block("join", {assign(1, phi({{0, num(4)}, {0, num(4)}}))}, ret())},
                1,
                "%1 = phi [0 4]"},
        // A switch with two cases into `two` settles on one of them; the join keeps the entry of
        // the edge from `two` and loses the entry's.
        PhiCase{"switch_on_a_constant",
                {block("entry", {}, switch_(num(2), {{1, 1}, {2, 1}}, 2)),
                 block("two", {assign(1, phi({{0, num(5)}, {0, num(5)}}))}, br(2)),
                 block("join", {assign(2, phi({{0, num(6)}, {1, val(1)}}))}, ret())},
                1,
                "%2 = phi [1 %1]"},
        // An unreachable block without ops keeps its edge, and so its entry.
        PhiCase{"unreachable_block_without_ops",
                {block("entry", {}, br(2)), block("orphan", {}, br(2)),
                 block("join", {assign(1, phi({{0, num(1)}, {1, num(2)}}))}, ret())},
                0,
                "%1 = phi [0 1] [1 2]"}),
    [](const auto &info) { return info.param.name; });

TEST(SimplifyCfg, FoldingThenBranchingOverRounds) {
  // A condition computed from constants: fold-constants makes it a constant in one pass and
  // simplify-cfg folds the branch in the next, in the same round at level 2.
  Program p =
      program(ir::Profile::Unrestricted, {.qubits = 1, .values = 4},
              {block("entry",
                     {assign(1, ir::Scalar::i1(),
                             icmp(ast::IntPredicate::Eq, num(2), num(3), Scalar::integer(64)))},
                     cond_br(val(1), 1, 2)),
               block("then", ops_of("x q0"), ret()), block("else", ops_of("z q0"), ret())});
  const auto stats = opt::optimise(p, 2, false);
  EXPECT_EQ(p.blocks[0].term, br(2));
  EXPECT_TRUE(p.blocks[0].ops.empty()); // the condition's assignment went as dead code
  EXPECT_TRUE(p.blocks[1].ops.empty());
  EXPECT_EQ(opt::to_string(stats), "gates 2 -> 1, depth 2 -> 1, ops 3 -> 1 (2 rounds)\n"
                                   "  simplify-cfg: 2\n"
                                   "  dead-code: 1\n"
                                   "  fold-constants: 1\n");
}

} // namespace
