// The IR's text form and queries on hand-built programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ir/ir.hpp"
#include "program_builder.hpp"

namespace vorn::ir {
namespace {

using namespace build;

TEST(IrText, StraightLineProgram) {
  const Program p = program(Profile::Base, {.qubits = 3, .results = 1},
                            {block("entry",
                                   {
                                       gate(GateKind::X, {0, 1}, {2}),
                                       gate(GateKind::Rx, {}, {0}, {real(M_PI / 2)}),
                                       gate(GateKind::H, {}, {1}),
                                       gate(GateKind::Rz, {}, {1}, {val(7)}),
                                       gate(GateKind::Z, {0, 1}, {2}),
                                       gate(GateKind::Swap, {0}, {1, 2}),
                                       gate(GateKind::unitary({}), {}, {0}),
                                       measure(2, 0),
                                       reset(1),
                                   },
                                   ret())});
  EXPECT_EQ(render_program(p), "program main [base_profile] qubits=3 results=1\n"
                               "entry:\n"
                               "  ccx q0, q1, q2\n"
                               "  rx(1.5707963267948966) q0\n"
                               "  h q1\n"
                               "  rz(%7) q1\n"
                               "  ccz q0, q1, q2\n"
                               "  cswap q0, q1, q2\n"
                               "  unitary q0\n"
                               "  measure q2 -> r0\n"
                               "  reset q1\n"
                               "  ret\n");
}

TEST(IrText, ClassicalOpsRecordsAndTerminators) {
  std::vector<Block> blocks;
  blocks.push_back(block(
      "entry",
      {
          assign(0, Scalar::i1(), read(1)),
          assign(1, Scalar::integer(64),
                 add(val(0), num(std::numeric_limits<std::int64_t>::min()))),
          assign(2, Scalar::i1(),
                 icmp(ast::IntPredicate::Slt, val(1), num(-3), Scalar::integer(64))),
          assign(3, Scalar::i1(),
                 Expr{Expr::FCmp{ast::FloatPredicate::Uno, real(-0.0), real(2.0), Scalar::f64()}}),
          assign(4, Scalar::integer(32), Expr{Expr::Select{val(2), boolean(true), boolean(false)}}),
          assign(5, Scalar::f64(),
                 Expr{Expr::Cast{ast::CastOp::SIToFP, val(4), Scalar::integer(32)}}),
          assign(6, Scalar::integer(8), load(3)),
          assign(7, Scalar::f32(), constant(0.5)),
          store(3, val(6)),
          record(OutputKind::Result, {.result = 1, .label = "r"}),
          record(OutputKind::Double, {.value = real(1e21)}),
          record(OutputKind::Tuple, {.count = 2}),
          record(OutputKind::Tuple, {.count = 2, .label = "t"}),
          message("line\n\"quoted\""),
      },
      cond_br(val(2), 1, 2)));
  blocks.push_back(block("loop", {assign(8, Scalar::integer(64), phi({{0, val(1)}, {2, num(3)}}))},
                         switch_(val(8), {{-1, 2}, {5, 1}}, 2)));
  blocks.push_back(block("exit", {}, switch_(val(0), {}, 2)));
  blocks.push_back(block("tail", {}, br(1)));
  blocks.push_back(block("dead", {}, unreachable()));
  blocks.push_back(block("ret", {}, ret(real(-1.5))));
  Program p = program(Profile::Adaptive, {.qubits = 1, .results = 2}, std::move(blocks));
  p.name = "flow";

  EXPECT_EQ(render_program(p), "program flow [adaptive_profile] qubits=1 results=2\n"
                               "entry:\n"
                               "  %0 = read r1\n"
                               "  %1 = add %0 -9223372036854775808\n"
                               "  %2 = icmp slt %1 -3\n"
                               "  %3 = fcmp uno -0 2\n"
                               "  %4 = select %2 true false\n"
                               "  %5 = sitofp %4 to double\n"
                               "  %6 = load s3\n"
                               "  %7 = 0.5\n"
                               "  store s3 = %6\n"
                               "  record Result r1 as \"r\"\n"
                               "  record Double 1000000000000000000000\n"
                               "  record Tuple -\n"
                               "  record Tuple - as \"t\"\n"
                               "  message \"line\\n\\\"quoted\\\"\"\n"
                               "  br %2 ? loop : exit\n"
                               "loop:\n"
                               "  %8 = phi [0 %1] [2 3]\n"
                               "  switch %8 [-1 => exit, 5 => loop] else exit\n"
                               "exit:\n"
                               "  switch %0 [] else exit\n"
                               "tail:\n"
                               "  br loop\n"
                               "dead:\n"
                               "  unreachable\n"
                               "ret:\n"
                               "  ret -1.5\n");
}

// The text form is what one reads to debug a program the verifier rejects, so a branch to a
// block that does not exist prints a placeholder instead of failing.
TEST(IrText, BranchToMissingBlockShowsPlaceholder) {
  Program p = program(Profile::Unrestricted, {},
                      {block("entry", {}, Term{Term::CondBr{Operand::value(0), 1, 7}}),
                       block("next", {}, Term{Term::Switch{Operand::value(0), {{3, 9}}, 8}}),
                       block("last", {}, Term{Term::Br{4294967295u}})});
  p.name = "broken";
  EXPECT_EQ(render_program(p), "program broken [unrestricted] qubits=0 results=0\n"
                               "entry:\n"
                               "  br %0 ? next : <missing block 7>\n"
                               "next:\n"
                               "  switch %0 [3 => <missing block 9>] else <missing block 8>\n"
                               "last:\n"
                               "  br <missing block 4294967295>\n");
}

TEST(IrText, ProgramWithoutBlocksIsOnlyTheHeader) {
  Program p;
  p.name = "empty";
  EXPECT_EQ(render_program(p), "program empty [unrestricted] qubits=0 results=0\n");
}

TEST(IrData, OpNumbersAndGateKindEquality) {
  EXPECT_EQ(gate(GateKind::Unitary, {}, {0}).number(), 16u);
  EXPECT_EQ((measure(0, 0).number()), 17u);
  EXPECT_EQ(store(0, num(1)).number(), 22u);
  EXPECT_EQ(GateKind(GateKind::Rz).num_params(), 1u);
  EXPECT_EQ(GateKind(GateKind::Swap).num_targets(), 2u);

  simulator::matrix::Matrix2 nan_matrix{{std::nan(""), 0}, {}, {}, {1, 0}};
  GateKind with_nan = GateKind::unitary(nan_matrix);
  EXPECT_FALSE(with_nan == GateKind::unitary(nan_matrix));
  EXPECT_FALSE(with_nan == with_nan);
  GateKind neg_zero = GateKind::unitary({{-0.0, 0}, {}, {}, {1, 0}});
  GateKind pos_zero = GateKind::unitary({{0.0, 0}, {}, {}, {1, 0}});
  EXPECT_EQ(neg_zero, pos_zero);
  EXPECT_FALSE(GateKind(GateKind::X) == GateKind(GateKind::Y));

  std::vector<std::pair<GateKind, std::uint32_t>> set = {{GateKind::X, 1}, {pos_zero, 0}};
  EXPECT_TRUE(contains_kind(set, GateKind::X, 1));
  EXPECT_FALSE(contains_kind(set, GateKind::X, 0));
  EXPECT_TRUE(contains_kind(set, neg_zero, 0));
  EXPECT_FALSE(contains_kind(set, with_nan, 0));
}

TEST(IrData, CopiesAreDeep) {
  const Program p =
      program(Profile::Unrestricted, {.qubits = 1},
              {block("a", {gate(GateKind::unitary({{1, 0}, {}, {}, {1, 0}}), {}, {0})}, ret())});
  Program q = p;
  q.blocks[0].label = "b";
  q.blocks[0].ops[0].as_gate()->kind.set_matrix({{0, 1}, {}, {}, {1, 0}});
  EXPECT_EQ(p.blocks[0].label, "a");
  EXPECT_EQ(p.blocks[0].ops[0].as_gate()->kind.matrix().a, simulator::matrix::Complex(1, 0));
}

TEST(IrQueries, QubitsAndOperands) {
  Op toffoli = gate(GateKind::X, {4, 1}, {2});
  EXPECT_EQ(toffoli.qubits(), (std::vector<QubitId>{4, 1, 2}));
  EXPECT_EQ((measure(3, 0).qubits()), (std::vector<QubitId>{3}));
  EXPECT_TRUE((message("x").qubits().empty()));

  const Op rz = gate(GateKind::Rz, {}, {0}, {val(2)});
  EXPECT_EQ(rz.operands(), (std::vector<Operand>{val(2)}));
  const Op select = assign(1, Scalar::i1(), Expr{Expr::Select{val(0), num(1), val(3)}});
  EXPECT_EQ(select.operands(), (std::vector<Operand>{val(0), num(1), val(3)}));
  const Op merge = assign(1, Scalar::i1(), phi({{0, val(5)}, {1, boolean(true)}}));
  EXPECT_EQ(merge.operands(), (std::vector<Operand>{val(5), boolean(true)}));
  const Op bracket = record(OutputKind::Array, {.count = 3});
  EXPECT_TRUE(bracket.operands().empty());
  EXPECT_TRUE(assign(0, Scalar::i1(), read(0)).operands().empty());
}

TEST(IrQueries, ConstantParamsSkipRuntimeValues) {
  const Gate g = gate_of(GateKind::Rz, {}, {0}, {val(1)});
  EXPECT_TRUE(g.constant_params().empty());
  const Gate mixed = gate_of(GateKind::Rz, {}, {0}, {boolean(true), val(1), num(3), real(0.25)});
  EXPECT_EQ(mixed.constant_params(), (std::vector<double>{1.0, 3.0, 0.25}));
}

TEST(IrQueries, SuccessorsPredecessorsAndReachability) {
  Program p = program(Profile::Unrestricted, {},
                      {block("a", {}, cond_br(boolean(true), 1, 1)),
                       block("b", {}, switch_(num(0), {{1, 2}, {2, 2}}, 0)), block("c", {}, ret()),
                       block("d", {}, br(9))}); // d: unreachable, names no block
  EXPECT_EQ(p.blocks[0].term.successors(), (std::vector<BlockId>{1, 1}));
  EXPECT_EQ(p.blocks[1].term.successors(), (std::vector<BlockId>{2, 2, 0}));
  EXPECT_EQ(p.predecessors(1), (std::vector<BlockId>{0}));
  EXPECT_EQ(p.predecessors(0), (std::vector<BlockId>{1}));
  EXPECT_EQ(p.predecessors(2), (std::vector<BlockId>{1}));
  EXPECT_EQ(p.reachable(), (std::vector<bool>{true, true, true, false}));
  p.entry = 3;
  EXPECT_EQ(p.reachable(), (std::vector<bool>{false, false, false, true}));
}

TEST(IrQueries, Depth) {
  struct Case {
    const char *name;
    std::vector<Op> ops;
    std::size_t depth;
  };
  std::vector<Case> cases = {
      {"empty", {}, 0},
      {"parallel", {gate(GateKind::H, {}, {0}), gate(GateKind::H, {}, {1})}, 1},
      {"controlled", {gate(GateKind::H, {}, {0}), gate(GateKind::X, {0}, {1})}, 2},
      {"identity counts, measure does not",
       {gate(GateKind::I, {}, {0}), measure(0, 0), gate(GateKind::I, {}, {0})},
       2},
      {"no qubits", {gate(GateKind::H, {}, {})}, 0},
  };
  for (const auto &c : cases) {
    const Program p = program(Profile::Unrestricted, {.qubits = 2}, {block("a", c.ops, ret())});
    EXPECT_EQ(p.depth(), c.depth) << c.name;
  }
  // Gates in unreachable blocks count, in block order.
  const Program p = program(Profile::Unrestricted, {.qubits = 1},
                            {block("a", {gate(GateKind::H, {}, {0})}, ret()),
                             block("b", {gate(GateKind::X, {}, {0})}, ret())});
  EXPECT_EQ(p.depth(), 2u);
  EXPECT_EQ(p.gates().size(), 2u);
  EXPECT_EQ(p.ops().size(), 2u);
  EXPECT_EQ(p.gates()[1]->kind, GateKind(GateKind::X));
}

TEST(IrQueries, KeepMarked) {
  std::vector<Op> ops;
  for (QubitId q = 0; q < 5; ++q)
    ops.push_back(reset(q));
  EXPECT_EQ(keep_marked(ops, {true, false, true}), 1u);
  ASSERT_EQ(ops.size(), 4u);
  std::vector<QubitId> left;
  for (const auto &op : ops)
    left.push_back(op.as<Op::Reset>()->qubit);
  EXPECT_EQ(left, (std::vector<QubitId>{0, 2, 3, 4}));
  EXPECT_EQ(keep_marked(ops, {}), 0u);
  EXPECT_EQ(ops.size(), 4u);
}

// Each block is marked on its own, with one fresh mark per op; the counts add up over blocks.
TEST(IrQueries, DropMarkedGoesBlockByBlock) {
  Program p = program(Profile::Unrestricted, {.qubits = 4},
                      {block("a", {reset(0), reset(1), reset(2)}, br(1)), block("b", {}, br(2)),
                       block("c", {reset(3), reset(2), reset(1), reset(0)}, ret())});
  std::vector<std::size_t> seen;
  const std::uint64_t removed = drop_marked(p, [&](const Block &b, std::vector<bool> &keep) {
    seen.push_back(keep.size());
    EXPECT_EQ(std::count(keep.begin(), keep.end(), false), 0);
    for (std::size_t i = 0; i < b.ops.size(); ++i)
      if (b.ops[i].as<Op::Reset>()->qubit % 2 == 1)
        keep[i] = false;
  });
  EXPECT_EQ(seen, (std::vector<std::size_t>{3, 0, 4}));
  EXPECT_EQ(removed, 3u);
  EXPECT_EQ(p.blocks[0].ops, (std::vector<Op>{reset(0), reset(2)}));
  EXPECT_TRUE(p.blocks[1].ops.empty());
  EXPECT_EQ(p.blocks[2].ops, (std::vector<Op>{reset(2), reset(0)}));
}

TEST(IrQueries, AppendQubitsExtendsTheBufferInOpOrder) {
  std::vector<QubitId> out = {9};
  gate(GateKind::X, {3, 1}, {2}).append_qubits(out);
  measure(5, 0).append_qubits(out);
  reset(4).append_qubits(out);
  assign(0, read(0)).append_qubits(out);
  EXPECT_EQ(out, (std::vector<QubitId>{9, 3, 1, 2, 5, 4}));
}

TEST(IrKeywords, RoundTripAndExactMatch) {
  for (int i = 0; i < 18; ++i) {
    auto op = static_cast<ast::BinOp>(i);
    EXPECT_EQ(ast::from_keyword<ast::BinOp>(ast::keyword(op)), op);
  }
  for (int i = 0; i < 13; ++i) {
    auto op = static_cast<ast::CastOp>(i);
    EXPECT_EQ(ast::from_keyword<ast::CastOp>(ast::keyword(op)), op);
  }
  EXPECT_EQ(ast::from_keyword<ast::FloatPredicate>("uno"), ast::FloatPredicate::Uno);
  EXPECT_EQ(ast::from_keyword<ast::IntPredicate>("sle"), ast::IntPredicate::Sle);
  EXPECT_FALSE(ast::from_keyword<ast::BinOp>("Add"));
  EXPECT_FALSE(ast::from_keyword<ast::BinOp>("add "));
  EXPECT_FALSE(ast::from_keyword<ast::IntPredicate>("oeq"));
  EXPECT_FALSE(ast::from_keyword<ast::CastOp>(""));
}

} // namespace
} // namespace vorn::ir
