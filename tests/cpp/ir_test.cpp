// The IR's text form and queries on hand-built programs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ir/ir.hpp"

namespace vorn::ir {
namespace {

Op gate(GateKind kind, std::vector<QubitId> controls, std::vector<QubitId> targets,
        std::vector<Operand> params = {}) {
  return Op{Gate{kind, std::move(controls), std::move(targets), std::move(params), {}}};
}

Block block(std::string label, std::vector<Op> ops, Term term, BlockId id) {
  return Block{std::move(label), std::move(ops), std::move(term), {}, id};
}

TEST(IrText, StraightLineProgram) {
  Program p;
  p.name = "main";
  p.profile = Profile::Base;
  p.num_qubits = 3;
  p.num_results = 1;
  p.blocks.push_back(block("entry",
                           {
                               gate(GateKind::X, {0, 1}, {2}),
                               gate(GateKind::Rx, {}, {0}, {Operand::real(M_PI / 2)}),
                               gate(GateKind::H, {}, {1}),
                               gate(GateKind::Rz, {}, {1}, {Operand::value(7)}),
                               gate(GateKind::Z, {0, 1}, {2}),
                               gate(GateKind::Swap, {0}, {1, 2}),
                               gate(GateKind::unitary({}), {}, {0}),
                               Op{Op::Measure{2, 0, {}}},
                               Op{Op::Reset{1, {}}},
                           },
                           Term{Term::Ret{}}, 0));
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
  Program p;
  p.name = "flow";
  p.profile = Profile::Adaptive;
  p.num_qubits = 1;
  p.num_results = 2;
  auto assign = [](ValueId dst, Scalar ty, Expr e) {
    return Op{Op::Assign{dst, ty, std::move(e), {}}};
  };
  p.blocks.push_back(block(
      "entry",
      {
          assign(0, Scalar::i1(), Expr{Expr::ReadResult{1}}),
          assign(1, Scalar::integer(64),
                 Expr{Expr::Binary{ast::BinOp::Add, Operand::value(0),
                                   Operand::integer(std::numeric_limits<std::int64_t>::min())}}),
          assign(2, Scalar::i1(),
                 Expr{Expr::ICmp{ast::IntPredicate::Slt, Operand::value(1), Operand::integer(-3),
                                 Scalar::integer(64)}}),
          assign(3, Scalar::i1(),
                 Expr{Expr::FCmp{ast::FloatPredicate::Uno, Operand::real(-0.0), Operand::real(2.0),
                                 Scalar::f64()}}),
          assign(4, Scalar::integer(32),
                 Expr{Expr::Select{Operand::value(2), Operand::boolean(true),
                                   Operand::boolean(false)}}),
          assign(5, Scalar::f64(),
                 Expr{Expr::Cast{ast::CastOp::SIToFP, Operand::value(4), Scalar::integer(32)}}),
          assign(6, Scalar::integer(8), Expr{Expr::Load{3}}),
          assign(7, Scalar::f32(), Expr{Const{0.5}}),
          Op{Op::Store{3, Operand::value(6), {}}},
          Op{Op::Record{OutputKind::Result, 1, std::nullopt, std::nullopt, "r", {}}},
          Op{Op::Record{OutputKind::Double,
                        std::nullopt,
                        Operand::real(1e21),
                        std::nullopt,
                        std::nullopt,
                        {}}},
          Op{Op::Record{OutputKind::Tuple, std::nullopt, std::nullopt, 2, std::nullopt, {}}},
          Op{Op::Record{OutputKind::Tuple, std::nullopt, std::nullopt, 2, "t", {}}},
          Op{Op::Message{"line\n\"quoted\"", {}}},
      },
      Term{Term::CondBr{Operand::value(2), 1, 2}}, 0));
  p.blocks.push_back(
      block("loop",
            {assign(8, Scalar::integer(64),
                    Expr{Expr::Phi{{{0, Operand::value(1)}, {2, Operand::integer(3)}}}})},
            Term{Term::Switch{Operand::value(8), {{-1, 2}, {5, 1}}, 2}}, 1));
  p.blocks.push_back(block("exit", {}, Term{Term::Switch{Operand::value(0), {}, 2}}, 2));
  p.blocks.push_back(block("tail", {}, Term{Term::Br{1}}, 3));
  p.blocks.push_back(block("dead", {}, Term{Term::Unreachable{}}, 4));
  p.blocks.push_back(block("ret", {}, Term{Term::Ret{Operand::real(-1.5)}}, 5));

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
  Program p;
  p.name = "broken";
  p.blocks.push_back(block("entry", {}, Term{Term::CondBr{Operand::value(0), 1, 7}}, 0));
  p.blocks.push_back(block("next", {}, Term{Term::Switch{Operand::value(0), {{3, 9}}, 8}}, 1));
  p.blocks.push_back(block("last", {}, Term{Term::Br{4294967295u}}, 2));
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
  EXPECT_EQ((Op{Op::Measure{0, 0, {}}}.number()), 17u);
  EXPECT_EQ((Op{Op::Store{0, Operand::integer(1), {}}}.number()), 22u);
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
  Program p;
  p.blocks.push_back(block("a", {gate(GateKind::unitary({{1, 0}, {}, {}, {1, 0}}), {}, {0})},
                           Term{Term::Ret{}}, 0));
  Program q = p;
  q.blocks[0].label = "b";
  q.blocks[0].ops[0].as_gate()->kind.set_matrix({{0, 1}, {}, {}, {1, 0}});
  EXPECT_EQ(p.blocks[0].label, "a");
  EXPECT_EQ(p.blocks[0].ops[0].as_gate()->kind.matrix().a, simulator::matrix::Complex(1, 0));
}

TEST(IrQueries, QubitsAndOperands) {
  Op toffoli = gate(GateKind::X, {4, 1}, {2});
  EXPECT_EQ(toffoli.qubits(), (std::vector<QubitId>{4, 1, 2}));
  EXPECT_EQ((Op{Op::Measure{3, 0, {}}}.qubits()), (std::vector<QubitId>{3}));
  EXPECT_TRUE((Op{Op::Message{"x", {}}}.qubits().empty()));

  Op rz = gate(GateKind::Rz, {}, {0}, {Operand::value(2)});
  EXPECT_EQ(rz.operands(), (std::vector<Operand>{Operand::value(2)}));
  Op select{
      Op::Assign{1,
                 Scalar::i1(),
                 Expr{Expr::Select{Operand::value(0), Operand::integer(1), Operand::value(3)}},
                 {}}};
  EXPECT_EQ(select.operands(),
            (std::vector<Operand>{Operand::value(0), Operand::integer(1), Operand::value(3)}));
  Op phi{Op::Assign{
      1, Scalar::i1(), Expr{Expr::Phi{{{0, Operand::value(5)}, {1, Operand::boolean(true)}}}}, {}}};
  EXPECT_EQ(phi.operands(), (std::vector<Operand>{Operand::value(5), Operand::boolean(true)}));
  Op bracket{Op::Record{OutputKind::Array, std::nullopt, std::nullopt, 3, std::nullopt, {}}};
  EXPECT_TRUE(bracket.operands().empty());
  EXPECT_TRUE((Op{Op::Assign{0, Scalar::i1(), Expr{Expr::ReadResult{0}}, {}}}.operands().empty()));
}

TEST(IrQueries, ConstantParamsSkipRuntimeValues) {
  Gate g{GateKind::Rz, {}, {0}, {Operand::value(1)}, {}};
  EXPECT_TRUE(g.constant_params().empty());
  Gate mixed{GateKind::Rz,
             {},
             {0},
             {Operand::boolean(true), Operand::value(1), Operand::integer(3), Operand::real(0.25)},
             {}};
  EXPECT_EQ(mixed.constant_params(), (std::vector<double>{1.0, 3.0, 0.25}));
}

TEST(IrQueries, SuccessorsPredecessorsAndReachability) {
  Program p;
  p.blocks.push_back(block("a", {}, Term{Term::CondBr{Operand::boolean(true), 1, 1}}, 0));
  p.blocks.push_back(
      block("b", {}, Term{Term::Switch{Operand::integer(0), {{1, 2}, {2, 2}}, 0}}, 1));
  p.blocks.push_back(block("c", {}, Term{Term::Ret{}}, 2));
  p.blocks.push_back(block("d", {}, Term{Term::Br{9}}, 3)); // unreachable, names no block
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
       {gate(GateKind::I, {}, {0}), Op{Op::Measure{0, 0, {}}}, gate(GateKind::I, {}, {0})},
       2},
      {"no qubits", {gate(GateKind::H, {}, {})}, 0},
  };
  for (const auto &c : cases) {
    Program p;
    p.blocks.push_back(block("a", c.ops, Term{Term::Ret{}}, 0));
    EXPECT_EQ(p.depth(), c.depth) << c.name;
  }
  // Gates in unreachable blocks count, in block order.
  Program p;
  p.blocks.push_back(block("a", {gate(GateKind::H, {}, {0})}, Term{Term::Ret{}}, 0));
  p.blocks.push_back(block("b", {gate(GateKind::X, {}, {0})}, Term{Term::Ret{}}, 1));
  EXPECT_EQ(p.depth(), 2u);
  EXPECT_EQ(p.gates().size(), 2u);
  EXPECT_EQ(p.ops().size(), 2u);
  EXPECT_EQ(p.gates()[1]->kind, GateKind(GateKind::X));
}

TEST(IrQueries, KeepMarked) {
  std::vector<Op> ops;
  for (QubitId q = 0; q < 5; ++q)
    ops.push_back(Op{Op::Reset{q, {}}});
  keep_marked(ops, {true, false, true});
  ASSERT_EQ(ops.size(), 4u);
  std::vector<QubitId> left;
  for (const auto &op : ops)
    left.push_back(op.as<Op::Reset>()->qubit);
  EXPECT_EQ(left, (std::vector<QubitId>{0, 2, 3, 4}));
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
