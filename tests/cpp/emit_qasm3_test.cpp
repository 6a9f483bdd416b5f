// The OpenQASM 3 writer: whole texts for the layouts (nested and dispatch), declarations and
// direct reads, the statement and expression tables, the refusals in their order, the
// control-flow analyses against their literal set algorithms on random graphs, and OpenQASM 3
// readers (the project's own front end, openqasm3 and qiskit) as independent checks.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "emit/codegen.hpp"
#include "file_fixture.hpp"
#include "haar.hpp"
#include "program_builder.hpp"
#include "python_check.hpp"
#include "qasm/qasm.hpp"
#include "qir/lower.hpp"
#include "qir/parse.hpp"
#include "simulator/state.hpp"
#include "support/interrupt.hpp"
#include "unitary_check.hpp"

namespace vorn::codegen {
namespace {

using namespace vorn::build;
// The builder's number, not the numeric helpers' namespace.
using ast::BinOp;
using ast::CastOp;
using ast::FloatPredicate;
using ast::IntPredicate;
using ir::GateKind;
using ir::OutputKind;
using ir::Profile;
using ir::Scalar;
using vorn::build::num;
using vorn::fixture::read_file;

const Scalar kI1 = Scalar::i1(), kI8 = Scalar::integer(8), kI32 = Scalar::integer(32),
             kI64 = Scalar::integer(64), kF32 = Scalar::f32(), kF64 = Scalar::f64();

const std::string kHeader = "OPENQASM 3.0;\ninclude \"stdgates.inc\";\n\n";

std::string emit(const ir::Program &p) {
  auto r = emit_qasm3(p);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.value_or("");
}

// The lines after the declarations: everything past the second empty line.
std::string body_of(const std::string &text) {
  std::size_t pos = 0;
  for (int empty = 0; empty < 2;) {
    const auto nl = text.find('\n', pos);
    if (nl == std::string::npos)
      return "<no body>";
    if (nl == pos)
      ++empty;
    pos = nl + 1;
  }
  return text.substr(pos);
}

ir::Expr expr_of(auto e) { return ir::Expr{std::move(e)}; }

// A value of type `ty`, loaded from the slot of its own number: "v{n} = s{n};".
ir::Op typed(ir::ValueId v, Scalar ty) { return assign(v, ty, load(v)); }

// ---- whole programs ----

TEST(Qasm3, BellPairIsWrittenExactly) {
  const auto p = program(Profile::Base, {.qubits = 2, .results = 2},
                         {block({gate(GateKind::H, {}, {0}), gate(GateKind::X, {0}, {1}),
                                 measure(0, 0), measure(1, 1), record_result(0), record_result(1)},
                                ret())});
  EXPECT_EQ(emit(p), "OPENQASM 3.0;\ninclude \"stdgates.inc\";\n\nqubit[2] q;\nbit[2] c;\n\n"
                     "h q[0];\ncx q[0], q[1];\nc[0] = measure q[0];\nc[1] = measure q[1];\n");
}

// Asked to stop, the writer gives up with a refusal nobody reads, on a long straight program
// and on one of many branches alike.
TEST(Qasm3, StopsWhenAsked) {
  // Diamonds in a row: a test, an arm with one gate, and the join that tests again.
  std::vector<ir::Block> branches;
  for (BlockId b = 0; b < 60000; b += 2) {
    branches.push_back(block({gate(GateKind::H, {}, {0})}, cond_br(boolean(true), b + 1, b + 2)));
    branches.push_back(block({gate(GateKind::X, {}, {0})}, br(b + 2)));
  }
  branches.push_back(block({}, ret()));
  for (auto &[shape, blocks] :
       {std::pair{"straight",
                  std::vector<ir::Block>{block(
                      "entry", std::vector<ir::Op>(100000, gate(GateKind::H, {}, {0})), ret())}},
        std::pair{"branches", branches}}) {
    const auto p = program(Profile::Adaptive, {.qubits = 1}, blocks);
    interrupt::Flag flag;
    flag.set();
    const interrupt::Scope scope(&flag);
    const auto text = emit_qasm3(p);
    ASSERT_FALSE(text) << shape;
    EXPECT_EQ(text.error(), "interrupted") << shape;
  }
}

TEST(Qasm3, ProgramWithoutBlocksOrQubitsIsHeaderAndTwoEmptyLines) {
  EXPECT_EQ(emit(program(Profile::Base, {}, {})), kHeader + "\n");
  EXPECT_EQ(emit(program(Profile::Base, {.qubits = 3, .results = 1}, {})),
            kHeader + "qubit[3] q;\nbit[1] c;\n\n");
}

TEST(Qasm3, HeaderDefinesSxdgAndCczOnlyWhenUsed) {
  auto text_of = [](std::vector<ir::Op> ops) {
    return emit(program(Profile::Base, {.qubits = 4}, {block(std::move(ops), ret())}));
  };
  EXPECT_EQ(text_of({gate(GateKind::Z, {0, 1}, {2}), gate(GateKind::Sxdg, {1}, {0})}),
            "OPENQASM 3.0;\ninclude \"stdgates.inc\";\ngate sxdg a { inv @ sx a; }\n"
            "gate ccz a, b, c { h c; ccx a, b, c; h c; }\n\nqubit[4] q;\n\n"
            "ccz q[0], q[1], q[2];\nctrl @ sxdg q[1], q[0];\n");
  // A z with one or three controls is not ccz, and needs no definition.
  EXPECT_EQ(text_of({gate(GateKind::Z, {0}, {2}), gate(GateKind::Z, {0, 1, 2}, {3})}),
            kHeader + "qubit[4] q;\n\ncz q[0], q[2];\nctrl @ ctrl @ ctrl @ z q[0], q[1], q[2], "
                      "q[3];\n");
}

// ---- layout ----

struct LayoutCase {
  std::string name;
  std::vector<ir::Block> blocks;
  std::string body; // the text after the declarations
};

std::ostream &operator<<(std::ostream &os, const LayoutCase &c) { return os << c.name; }

class Qasm3Layout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Qasm3Layout, WritesTheControlFlow) {
  const auto &c = GetParam();
  const auto text = emit(program(Profile::Adaptive, {.qubits = 2, .results = 1}, c.blocks));
  EXPECT_EQ(body_of(text), c.body) << text;
}

ir::Op x(QubitId q) { return gate(GateKind::X, {}, {q}); }
ir::Op h(QubitId q) { return gate(GateKind::H, {}, {q}); }
ir::Op z(QubitId q) { return gate(GateKind::Z, {}, {q}); }
// Block 0 measures and branches on the bit.
ir::Block branch_on_bit(BlockId then, BlockId else_) {
  return block({measure(0, 0), assign(0, kI1, read(0))}, cond_br(val(0), then, else_));
}

const std::string kDispatchStart = "uint[32] block = 1;\nwhile (block != 0) {\n";

const std::vector<LayoutCase> kLayoutCases = {
    LayoutCase{
        "diamond",
        {branch_on_bit(1, 2), block({x(1)}, br(3)), block({h(1)}, br(3)), block({z(1)}, ret())},
        "c[0] = measure q[0];\nif (c[0]) {\n    x q[1];\n} else {\n    h q[1];\n}\n"
        "z q[1];\n"},
    LayoutCase{"then_target_is_the_join",
               {branch_on_bit(2, 1), block({h(1)}, br(2)), block({z(1)}, ret())},
               "c[0] = measure q[0];\nif (!(c[0])) {\n    h q[1];\n}\nz q[1];\n"},
    LayoutCase{"equal_targets",
               {branch_on_bit(1, 1), block({z(1)}, ret())},
               "c[0] = measure q[0];\nz q[1];\n"},
    LayoutCase{"arms_end_in_different_returns",
               {branch_on_bit(1, 2), block({x(1)}, ret()), block({h(1)}, ret())},
               "c[0] = measure q[0];\nif (c[0]) {\n    x q[1];\n} else {\n    h q[1];\n}\n"},
    LayoutCase{"nested_diamonds",
               {branch_on_bit(1, 4), block({x(1)}, cond_br(val(0), 2, 3)), block({h(1)}, br(3)),
                block({}, br(4)), block({z(1)}, ret())},
               "c[0] = measure q[0];\nif (c[0]) {\n    x q[1];\n    if (c[0]) {\n"
               "        h q[1];\n    }\n}\nz q[1];\n"},
    // Block 3 is reached from both arms of block 1 but does not post-dominate it.
    LayoutCase{"shared_block_that_does_not_post_dominate",
               {branch_on_bit(1, 2), block({x(1)}, cond_br(val(0), 3, 4)), block({h(1)}, br(3)),
                block({z(1)}, ret()), block({}, ret())},
               kDispatchStart + "    if (block == 1) {\n        c[0] = measure q[0];\n"
                                "        if (c[0]) { block = 2; } else { block = 3; }\n    }\n"
                                "    if (block == 2) {\n        x q[1];\n"
                                "        if (c[0]) { block = 4; } else { block = 5; }\n    }\n"
                                "    if (block == 3) {\n        h q[1];\n        block = 4;\n"
                                "    }\n    if (block == 4) {\n        z q[1];\n"
                                "        block = 0;\n    }\n    if (block == 5) {\n"
                                "        block = 0;\n    }\n}\n"},
    LayoutCase{"loop",
               {block({h(0), measure(0, 0), assign(0, kI1, read(0))}, br(1)),
                block({x(1)}, cond_br(val(0), 1, 2)), block({}, ret())},
               kDispatchStart + "    if (block == 1) {\n        h q[0];\n"
                                "        c[0] = measure q[0];\n"
                                "        block = 2;\n    }\n    if (block == 2) {\n"
                                "        x q[1];\n"
                                "        if (c[0]) { block = 2; } else { block = 3; }\n"
                                "    }\n    if (block == 3) {\n        block = 0;\n    }\n}\n"},
    LayoutCase{"unreachable_switch",
               {block({x(0)}, ret()), block({}, switch_(num(-2), {{-2, 0}, {5, 1}}, 1))},
               kDispatchStart + "    if (block == 1) {\n        x q[0];\n        block = 0;\n"
                                "    }\n    if (block == 2) {\n"
                                "        if ((-2) == -2) { block = 1; } else if ((-2) == 5) "
                                "{ block = 2; } else { block = 2; }\n    }\n}\n"},
    LayoutCase{"unreachable_block_is_left_out_of_the_nested_form",
               {block({x(0)}, ret()), block({h(0)}, ret())},
               "x q[0];\n"}};

INSTANTIATE_TEST_SUITE_P(Cases, Qasm3Layout, ::testing::ValuesIn(kLayoutCases),
                         [](const auto &info) { return info.param.name; });

// ---- declarations ----

TEST(Qasm3, DeclaresValuesSlotsAndOutputsInTheirOrders) {
  const auto p =
      program(Profile::Adaptive, {.qubits = 1, .results = 2},
              {block({measure(0, 0), assign(0, kI1, read(0)), // direct: no variable
                      store(7, num(1)), store(2, real(0.5)), assign(1, kI8, load(7)),
                      record(OutputKind::Double, {.value = real(0.25)}), record_result(0),
                      record(OutputKind::Bool, {.value = val(0)}), measure(0, 1), measure(0, 1),
                      assign(2, kI1, read(1))}, // measured twice: a variable
                     cond_br(val(0), 1, 2)),
               block({}, br(2)),
               block({assign(3, kF32, phi({{0, real(1.5)}, {1, val(4)}})), assign(4, kF64, load(2)),
                      record_value(val(1))},
                     ret())});
  const auto text = emit(p);
  EXPECT_EQ(text.substr(0, text.find("\n\n", kHeader.size()) + 2),
            kHeader + "qubit[1] q;\nbit[2] c;\nint[64] v1 = 0;\nbool v2 = false;\n"
                      "float[32] v3 = 0.0;\nfloat[32] v3_in = 0.0;\nfloat[64] v4 = 0.0;\n"
                      "float[64] s2 = 0.0;\nint[64] s7 = 0;\noutput float[64] out0;\n"
                      "output bool out1;\noutput int[64] out2;\n\n");
  EXPECT_EQ(body_of(text), "c[0] = measure q[0];\ns7 = 1;\ns2 = 0.5;\nv1 = s7;\nout0 = 0.25;\n"
                           "out1 = c[0];\nc[1] = measure q[0];\nc[1] = measure q[0];\n"
                           "v2 = bool(c[1]);\nv3_in = 1.5;\nif (c[0]) {\n"
                           "    v3_in = v4;\n}\nv3 = v3_in;\nv4 = s2;\nout2 = v1;\n");
}

struct DirectReadCase {
  std::string name;
  std::vector<ir::Block> blocks;
  bool direct;
};

std::ostream &operator<<(std::ostream &os, const DirectReadCase &c) { return os << c.name; }

class Qasm3DirectRead : public ::testing::TestWithParam<DirectReadCase> {};

TEST_P(Qasm3DirectRead, ReadsTheBitOnlyWhereTheMeasurementCertainlyCameFirst) {
  const auto &c = GetParam();
  const auto text = emit(program(Profile::Adaptive, {.qubits = 1, .results = 1}, c.blocks));
  EXPECT_EQ(text.find("bool v0 = false;") == std::string::npos, c.direct) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Qasm3DirectRead,
    ::testing::Values(
        DirectReadCase{
            "same_block_after", {block({measure(0, 0), assign(0, kI1, read(0))}, ret())}, true},
        DirectReadCase{
            "same_block_before", {block({assign(0, kI1, read(0)), measure(0, 0)}, ret())}, false},
        DirectReadCase{"dominating_block",
                       {block({measure(0, 0)}, br(1)), block({assign(0, kI1, read(0))}, ret())},
                       true},
        DirectReadCase{"one_arm_of_a_branch",
                       {block({}, cond_br(boolean(true), 1, 2)), block({measure(0, 0)}, br(2)),
                        block({assign(0, kI1, read(0))}, ret())},
                       false},
        // The same dominance, but some other block of the program loops.
        DirectReadCase{"dominating_block_in_a_program_with_a_loop",
                       {block({measure(0, 0)}, br(1)), block({assign(0, kI1, read(0))}, ret()),
                        block({}, br(2))},
                       false},
        DirectReadCase{"measured_twice",
                       {block({measure(0, 0), measure(0, 0), assign(0, kI1, read(0))}, ret())},
                       false}),
    [](const auto &info) { return info.param.name; });

// ---- statements and expressions ----

struct StatementCase {
  std::string name;
  std::vector<ir::Op> ops;
  std::string body;
};

std::ostream &operator<<(std::ostream &os, const StatementCase &c) { return os << c.name; }

class Qasm3Statement : public ::testing::TestWithParam<StatementCase> {};

TEST_P(Qasm3Statement, WritesTheOp) {
  const auto &c = GetParam();
  const auto text =
      emit(program(Profile::Adaptive, {.qubits = 4, .results = 1}, {block(c.ops, ret())}));
  EXPECT_EQ(body_of(text), c.body) << text;
}

StatementCase expr_case(std::string name, Scalar ty, ir::Expr e, std::string text,
                        std::vector<ir::Op> setup = {}) {
  std::string body;
  for (const auto &op : setup)
    body += "v" + std::to_string(op.as<ir::Op::Assign>()->dst) + " = s" +
            std::to_string(std::get<ir::Expr::Load>(op.as<ir::Op::Assign>()->expr.v).slot) + ";\n";
  setup.push_back(assign(9, ty, std::move(e)));
  return {std::move(name), std::move(setup), body + "v9 = " + text + ";\n"};
}

ir::Expr cast_of(CastOp op, Operand x, Scalar from) {
  return expr_of(ir::Expr::Cast{op, std::move(x), from});
}
ir::Expr fcmp_of(FloatPredicate p) { return expr_of(ir::Expr::FCmp{p, val(1), val(2), kF64}); }

const std::vector<ir::Op> kInts = {typed(1, kI64), typed(2, kI64)};
const std::vector<ir::Op> kBools = {typed(1, kI1), typed(2, kI1)};
const std::vector<ir::Op> kDoubles = {typed(1, kF64), typed(2, kF64)};

INSTANTIATE_TEST_SUITE_P(
    Gates, Qasm3Statement,
    ::testing::Values(
        StatementCase{"identity", {gate(GateKind::I, {}, {0})}, "id q[0];\n"},
        StatementCase{"r1", {gate(GateKind::R1, {}, {0}, {real(0.25)})}, "p(0.25) q[0];\n"},
        StatementCase{"controlled_r1",
                      {gate(GateKind::R1, {1}, {0}, {real(0.25)})},
                      "cp(0.25) q[1], q[0];\n"},
        StatementCase{"controlled_s", {gate(GateKind::S, {0}, {1})}, "ctrl @ s q[0], q[1];\n"},
        StatementCase{"two_controlled_y",
                      {gate(GateKind::Y, {0, 1}, {2})},
                      "ctrl @ ctrl @ y q[0], q[1], q[2];\n"},
        StatementCase{"three_controlled_x",
                      {gate(GateKind::X, {0, 1, 2}, {3})},
                      "ctrl @ ctrl @ ctrl @ x q[0], q[1], q[2], q[3];\n"},
        StatementCase{
            "controlled_swap", {gate(GateKind::Swap, {2}, {0, 1})}, "cswap q[2], q[0], q[1];\n"},
        StatementCase{"controlled_rotations",
                      {gate(GateKind::Rx, {0}, {1}, {num(2)}),
                       gate(GateKind::Ry, {0}, {1}, {real(-0.5)}),
                       gate(GateKind::Rz, {0}, {1}, {boolean(true)})},
                      "crx(2) q[0], q[1];\ncry(-0.5) q[0], q[1];\ncrz(1) q[0], q[1];\n"},
        StatementCase{"tiny_angle_is_plain",
                      {gate(GateKind::Rz, {}, {0}, {real(1e-5)})},
                      "rz(0.00001) q[0];\n"},
        StatementCase{"angle_values",
                      {typed(1, kF64), typed(2, kF32), typed(3, kI32),
                       gate(GateKind::Rx, {}, {0}, {val(1)}), gate(GateKind::Rx, {}, {0}, {val(2)}),
                       gate(GateKind::Rx, {}, {0}, {val(3)})},
                      "v1 = s1;\nv2 = s2;\nv3 = s3;\nrx(v1) q[0];\nrx(float[64](v2)) q[0];\n"
                      "rx(float[64](v3)) q[0];\n"},
        StatementCase{"measure_reset_store_message_records",
                      {measure(2, 0), reset(1), store(4, num(-3)), message("hi"), record_result(0),
                       record(OutputKind::Tuple, {.count = 1})},
                      "c[0] = measure q[2];\nreset q[1];\ns4 = (-3);\n"}),
    [](const auto &info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Operands, Qasm3Statement,
    ::testing::Values(
        StatementCase{"double_literals",
                      {store(0, real(1e-5)), store(0, real(2.0)), store(0, real(-0.5)),
                       store(0, real(-0.0)), store(0, real(2.5e16))},
                      "s0 = 1e-5;\ns0 = 2.0;\ns0 = (-0.5);\ns0 = -0.0;\ns0 = 2.5e16;\n"},
        StatementCase{"select_with_int_condition",
                      {assign(9, kI64, expr_of(ir::Expr::Select{num(0), num(4), num(-3)}))},
                      "if (0 != 0) { v9 = 4; } else { v9 = (-3); }\n"},
        StatementCase{"select_with_bool_value_and_double_value",
                      {typed(1, kI1), typed(2, kF64),
                       assign(9, kI64, expr_of(ir::Expr::Select{val(1), val(2), boolean(false)})),
                       assign(8, kI64, expr_of(ir::Expr::Select{val(2), real(1.0), num(1)}))},
                      "v1 = s1;\nv2 = s2;\nif (v1) { v9 = v2; } else { v9 = false; }\n"
                      "if (v2 != 0) { v8 = 1.0; } else { v8 = 1; }\n"},
        expr_case("constant", kI64, constant(ir::Const{std::int64_t{-7}}), "(-7)"),
        expr_case("read_result", kI1, read(0), "bool(c[0])")),
    [](const auto &info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Arithmetic, Qasm3Statement,
    ::testing::Values(
        expr_case("add_i8", kI8, binary(BinOp::Add, val(1), val(2)), "int[64](int[8](v1 + v2))",
                  kInts),
        expr_case("add_i64", kI64, binary(BinOp::Add, val(1), val(2)), "v1 + v2", kInts),
        expr_case("shl_i32", kI32, binary(BinOp::Shl, val(1), num(3)), "int[64](int[32](v1 << 3))",
                  kInts),
        expr_case("udiv_i64", kI64, binary(BinOp::UDiv, val(1), val(2)),
                  "int[64](uint[64](v1) / uint[64](v2))", kInts),
        expr_case("urem_i8", kI8, binary(BinOp::URem, val(1), val(2)),
                  "int[64](int[8](int[64](uint[8](v1) % uint[8](v2))))", kInts),
        expr_case("lshr_i64", kI64, binary(BinOp::LShr, val(1), val(2)),
                  "int[64](uint[64](v1) >> uint[64](v2))", kInts),
        expr_case("srem_i8", kI8, binary(BinOp::SRem, val(1), val(2)), "v1 % v2", kInts),
        expr_case("ashr_and_or_xor", kI64, binary(BinOp::AShr, val(1), val(2)), "v1 >> v2", kInts),
        expr_case("xor", kI64, binary(BinOp::Xor, val(1), val(2)), "v1 ^ v2", kInts),
        expr_case("fdiv", kF64, binary(BinOp::FDiv, val(1), real(3.0)), "v1 / 3.0", kDoubles),
        expr_case("bool_sub", kI1, binary(BinOp::Sub, val(1), val(2)), "v1 != v2", kBools),
        expr_case("bool_mul", kI1, binary(BinOp::Mul, val(1), val(2)), "v1 && v2", kBools),
        expr_case("bool_or", kI1, binary(BinOp::Or, val(1), val(2)), "v1 || v2", kBools)),
    [](const auto &info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Comparisons, Qasm3Statement,
    ::testing::Values(
        expr_case("eq", kI1, icmp(IntPredicate::Eq, val(1), val(2), kI64), "v1 == v2", kInts),
        expr_case("ult_i1", kI1, icmp(IntPredicate::Ult, val(1), val(2), kI1),
                  "int[64](v1) < int[64](v2)", kBools),
        expr_case("slt_i1", kI1, icmp(IntPredicate::Slt, val(1), val(2), kI1),
                  "-int[64](v1) < -int[64](v2)", kBools),
        expr_case("uge_i8", kI1, icmp(IntPredicate::Uge, val(1), val(2), kI8),
                  "uint[8](v1) >= uint[8](v2)", kInts),
        expr_case("ugt_i64", kI1, icmp(IntPredicate::Ugt, val(1), val(2), kI64),
                  "uint[64](v1) > uint[64](v2)", kInts),
        expr_case("sle_i32", kI1, icmp(IntPredicate::Sle, val(1), val(2), kI32), "v1 <= v2", kInts),
        expr_case("fcmp_false", kI1, fcmp_of(FloatPredicate::False), "false", kDoubles),
        expr_case("fcmp_true", kI1, fcmp_of(FloatPredicate::True), "true", kDoubles),
        expr_case("fcmp_oeq", kI1, fcmp_of(FloatPredicate::Oeq), "v1 == v2", kDoubles),
        expr_case("fcmp_ogt", kI1, fcmp_of(FloatPredicate::Ogt), "v1 > v2", kDoubles),
        expr_case("fcmp_oge", kI1, fcmp_of(FloatPredicate::Oge), "v1 >= v2", kDoubles),
        expr_case("fcmp_olt", kI1, fcmp_of(FloatPredicate::Olt), "v1 < v2", kDoubles),
        expr_case("fcmp_ole", kI1, fcmp_of(FloatPredicate::Ole), "v1 <= v2", kDoubles),
        expr_case("fcmp_une", kI1, fcmp_of(FloatPredicate::Une), "v1 != v2", kDoubles),
        expr_case("fcmp_one", kI1, fcmp_of(FloatPredicate::One), "(v1 < v2 || v1 > v2)", kDoubles),
        expr_case("fcmp_ueq", kI1, fcmp_of(FloatPredicate::Ueq), "!(v1 < v2 || v1 > v2)", kDoubles),
        expr_case("fcmp_ugt", kI1, fcmp_of(FloatPredicate::Ugt), "!(v1 <= v2)", kDoubles),
        expr_case("fcmp_uge", kI1, fcmp_of(FloatPredicate::Uge), "!(v1 < v2)", kDoubles),
        expr_case("fcmp_ult", kI1, fcmp_of(FloatPredicate::Ult), "!(v1 >= v2)", kDoubles),
        expr_case("fcmp_ule", kI1, fcmp_of(FloatPredicate::Ule), "!(v1 > v2)", kDoubles),
        expr_case("fcmp_ord", kI1, fcmp_of(FloatPredicate::Ord), "(v1 == v1 && v2 == v2)",
                  kDoubles),
        expr_case("fcmp_uno", kI1, fcmp_of(FloatPredicate::Uno), "(v1 != v1 || v2 != v2)",
                  kDoubles)),
    [](const auto &info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Casts, Qasm3Statement,
    ::testing::Values(
        expr_case("trunc_to_i1", kI1, cast_of(CastOp::Trunc, val(1), kI64), "(v1 & 1) == 1", kInts),
        expr_case("trunc_to_i8", kI8, cast_of(CastOp::Trunc, val(1), kI64), "int[64](int[8](v1))",
                  kInts),
        expr_case("sext_i8_to_i64", kI64, cast_of(CastOp::SExt, val(1), kI8), "v1", kInts),
        expr_case("zext_i8_to_i32", kI32, cast_of(CastOp::ZExt, val(1), kI8),
                  "int[64](int[32](int[64](uint[8](v1))))", kInts),
        expr_case("uitofp_i64", kF64, cast_of(CastOp::UIToFP, val(1), kI64),
                  "float[64](uint[64](v1))", kInts),
        expr_case("sitofp_to_float", kF32, cast_of(CastOp::SIToFP, val(1), kI64), "float[32](v1)",
                  kInts),
        expr_case("zext_i1", kI64, cast_of(CastOp::ZExt, val(1), kI1), "int[64](v1)", kBools),
        expr_case("sext_i1", kI8, cast_of(CastOp::SExt, val(1), kI1), "-int[64](v1)", kBools),
        expr_case("uitofp_i1", kF64, cast_of(CastOp::UIToFP, val(1), kI1), "float[64](int[64](v1))",
                  kBools),
        expr_case("sitofp_i1", kF32, cast_of(CastOp::SIToFP, val(1), kI1),
                  "float[32](-int[64](v1))", kBools),
        expr_case("fpext", kF64, cast_of(CastOp::FPExt, val(1), kF32), "float[64](v1)",
                  {typed(1, kF32)}),
        expr_case("fptosi_to_i8", kI8, cast_of(CastOp::FPToSI, val(1), kF64),
                  "int[64](int[8](int[64](v1)))", kDoubles),
        expr_case("fptoui_to_i1", kI1, cast_of(CastOp::FPToUI, val(1), kF64),
                  "(int[64](v1) & 1) == 1", kDoubles),
        expr_case("same_type_bitcast", kI64, cast_of(CastOp::BitCast, val(1), kI64), "v1", kInts)),
    [](const auto &info) { return info.param.name; });

// ---- refusals ----

struct RefusalCase {
  std::string name;
  std::vector<ir::Block> blocks;
  std::string message;
};

std::ostream &operator<<(std::ostream &os, const RefusalCase &c) { return os << c.name; }

class Qasm3Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Qasm3Refusal, RefusesWithTheFirstReasonAndNoText) {
  const auto &c = GetParam();
  const auto r = emit_qasm3(program(Profile::Adaptive, {.qubits = 1, .results = 1}, c.blocks));
  ASSERT_FALSE(r.has_value()) << *r;
  EXPECT_EQ(r.error(), c.message);
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
ir::Op frem() { return assign(5, kF64, binary(BinOp::FRem, real(1.0), real(2.0))); }
ir::Op bitcast() { return assign(6, kF64, cast_of(CastOp::BitCast, num(1), kI64)); }
ir::Op recorded_int() { return record_value(num(1)); }
const std::string kNonFinite = "an infinite or NaN constant cannot be written as OpenQASM 3";
const std::string kInLoop = "a value recorded inside a loop cannot be written as OpenQASM 3";
const std::string kFrem = "a floating point remainder cannot be written as OpenQASM 3";

INSTANTIATE_TEST_SUITE_P(
    Cases, Qasm3Refusal,
    ::testing::Values(
        RefusalCase{"nan_in_an_unreachable_block_comes_first",
                    {block({frem()}, br(0)), block({store(0, real(kNaN))}, ret())},
                    kNonFinite},
        RefusalCase{"infinite_constant_assignment",
                    {block({assign(0, kF64, constant(ir::Const{-kInf}))}, ret())},
                    kNonFinite},
        RefusalCase{"infinite_gate_angle",
                    {block({gate(GateKind::Rz, {}, {0}, {real(kInf)})}, ret())},
                    kNonFinite},
        RefusalCase{"infinite_branch_condition",
                    {block({}, cond_br(real(kInf), 1, 1)), block({}, ret())},
                    kNonFinite},
        RefusalCase{"value_recorded_in_a_loop_before_statements",
                    {block({frem()}, br(1)), block({recorded_int()}, br(1))},
                    kInLoop},
        RefusalCase{"bitcast",
                    {block({bitcast()}, ret())},
                    "`bitcast` cannot be written as "
                    "OpenQASM 3"},
        RefusalCase{"ptrtoint",
                    {block({assign(6, kI64, cast_of(CastOp::PtrToInt, num(1), kI32))}, ret())},
                    "`ptrtoint` cannot be written as OpenQASM 3"},
        RefusalCase{
            "udiv_on_booleans",
            {block({assign(6, kI1, binary(BinOp::UDiv, boolean(true), boolean(true)))}, ret())},
            "`udiv` on booleans cannot be written as OpenQASM 3"},
        RefusalCase{
            "frem_on_booleans",
            {block({assign(6, kI1, binary(BinOp::FRem, boolean(true), boolean(true)))}, ret())},
            "`frem` on booleans cannot be written as OpenQASM 3"},
        RefusalCase{"frem", {block({frem(), bitcast()}, ret())}, kFrem},
        // Written in nested order the then-arm (block 2) comes before block 1, and the attempt
        // is final even though the program ends in the dispatch form (block 3 is shared).
        RefusalCase{"nested_attempt_is_final",
                    {block({}, cond_br(boolean(true), 2, 1)), block({bitcast()}, br(3)),
                     block({frem()}, cond_br(boolean(true), 3, 4)), block({}, ret()),
                     block({}, ret())},
                    kFrem},
        RefusalCase{"dispatch_order",
                    {block({}, br(2)), block({bitcast()}, ret()), block({frem()}, br(0))},
                    "`bitcast` cannot be written as OpenQASM 3"}),
    [](const auto &info) { return info.param.name; });

TEST(Qasm3, ResultRecordInALoopIsAccepted) {
  const auto text = emit(program(Profile::Adaptive, {.qubits = 1, .results = 1},
                                 {block({measure(0, 0), record_result(0)}, br(0))}));
  EXPECT_NE(text.find("while (block != 0)"), std::string::npos) << text;
}

// ---- the nested form against its first, arm-by-arm composition ----

// The writer first wrote each arm of a conditional branch into a text of its own and then copied
// both into the if statement around them, so that every nested line was copied once per level
// above it. That composition is kept here as the reference for the texts, fed with the block
// bodies and branch conditions the writer itself writes into the dispatch form: two blocks that
// nothing reaches, a switch and its target, force that form without touching anything else.
struct DispatchParts {
  std::string head;                            // the header, declarations and the empty line
  std::vector<std::vector<std::string>> lines; // per block, its statements without indentation
  std::vector<std::string> terms;              // per block, its terminator statement
  std::string dispatch;                        // the whole dispatch form of the program itself
};

std::optional<DispatchParts> dispatch_parts(const ir::Program &p) {
  ir::Program forced = p;
  const auto n = static_cast<BlockId>(p.blocks.size());
  forced.blocks.push_back(block({}, switch_(num(0), {}, n + 1)));
  forced.blocks.push_back(block({}, ret()));
  forced.blocks[n].id = n;
  forced.blocks[n + 1].id = n + 1;
  const auto text = emit_qasm3(forced);
  if (!text)
    return std::nullopt;
  DispatchParts parts;
  const std::size_t loop = text->find("uint[32] block = ");
  EXPECT_NE(loop, std::string::npos) << *text;
  parts.head = text->substr(0, loop);
  const std::string first_extra = "\n    if (block == " + std::to_string(n + 1) + ") {\n";
  parts.dispatch = text->substr(0, text->find(first_extra) + 1) + "}\n";
  std::istringstream in(text->substr(text->find("while (block != 0) {\n") + 21));
  std::vector<std::string> section;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("    if (block == ")) {
      section.clear();
    } else if (line == "    }") {
      EXPECT_FALSE(section.empty()) << *text;
      parts.terms.push_back(section.back().substr(0, section.back().size() - 1));
      section.pop_back();
      parts.lines.push_back(section);
    } else if (line != "}") {
      EXPECT_TRUE(line.starts_with("        ")) << line;
      section.push_back(line.substr(8) + "\n");
    }
  }
  EXPECT_EQ(parts.lines.size(), p.blocks.size() + 2) << *text;
  return parts;
}

class FirstComposition {
public:
  FirstComposition(const ir::Program &p, const DispatchParts &parts) : p_(p), parts_(parts) {}

  // The text as the first composition wrote it.
  std::string text() {
    if (p_.blocks.empty())
      return parts_.head;
    const auto joins = join_blocks(p_);
    if (!joins)
      return parts_.dispatch;
    joins_ = &*joins;
    emitted_.assign(p_.blocks.size(), false);
    std::string out;
    region(p_.entry, std::nullopt, 0, out);
    return unstructured_ ? parts_.dispatch : parts_.head + out;
  }

private:
  const ir::Program &p_;
  const DispatchParts &parts_;
  const std::vector<std::optional<BlockId>> *joins_ = nullptr;
  std::vector<bool> emitted_;
  bool unstructured_ = false;

  std::string condition(BlockId b, const ir::Term::CondBr &cb) const {
    const std::string &t = parts_.terms[b];
    const std::string tail = ") { block = " + std::to_string(cb.then + 1) +
                             "; } else { block = " + std::to_string(cb.else_ + 1) + "; }";
    EXPECT_TRUE(t.starts_with("if (") && t.ends_with(tail)) << t;
    return t.substr(4, t.size() - 4 - tail.size());
  }

  void region(BlockId start, std::optional<BlockId> stop, std::size_t depth, std::string &out) {
    if (stop && start == *stop)
      return;
    const std::string ind(4 * depth, ' ');
    for (BlockId e = start;;) {
      if (emitted_[e]) {
        unstructured_ = true;
        return;
      }
      emitted_[e] = true;
      for (const std::string &line : parts_.lines[e])
        out += ind + line;
      const ir::Term &term = p_.blocks[e].term;
      std::optional<BlockId> next;
      if (const auto *b = term.as<ir::Term::Br>()) {
        next = b->target;
      } else if (const auto *cb = term.as<ir::Term::CondBr>()) {
        const auto join = (*joins_)[e];
        const std::string c = condition(e, *cb);
        std::string then_text, else_text;
        region(cb->then, join, depth + 1, then_text);
        region(cb->else_, join, depth + 1, else_text);
        if (!then_text.empty() && !else_text.empty())
          out +=
              ind + "if (" + c + ") {\n" + then_text + ind + "} else {\n" + else_text + ind + "}\n";
        else if (!then_text.empty())
          out += ind + "if (" + c + ") {\n" + then_text + ind + "}\n";
        else if (!else_text.empty())
          out += ind + "if (!(" + c + ")) {\n" + else_text + ind + "}\n";
        next = join;
      }
      if (!next || (stop && *next == *stop))
        return;
      e = *next;
    }
  }
};

// The writer's text against the first composition's; false when the program is refused.
bool same_as_first_composition(const ir::Program &p, const std::string &name) {
  const auto parts = dispatch_parts(p);
  if (!parts)
    return false;
  const auto got = emit_qasm3(p);
  EXPECT_TRUE(got.has_value()) << name << ": " << got.error();
  const std::string want = FirstComposition(p, *parts).text();
  const auto [differs, _] = std::mismatch(got->begin(), got->end(), want.begin(), want.end());
  EXPECT_TRUE(*got == want) << name << ": first difference at byte " << differs - got->begin()
                            << "\n"
                            << *got << "\nwanted\n"
                            << want;
  return true;
}

// Nested levels of one shape. Level i runs `gates` h gates and, when `measured`, measures result
// i and branches on it (else on a constant): one arm goes a level deeper (the innermost level to a
// leaf holding y unless `empty_leaf`), the other to a block holding x when `other_gate`. Both
// arms meet again in a join holding z when `join_gate`, or end in returns when `returns`.
struct Shape {
  bool nest_in_then, measured, other_gate, join_gate, empty_leaf, returns;
  int gates;
};

ir::Program nested(const Shape &s, BlockId levels) {
  // Level i is block i, its other arm block levels + 1 + i, its join 2 * levels + 1 + i.
  const BlockId leaf = levels, other = levels + 1, join = 2 * levels + 1;
  std::vector<ir::Block> blocks(3 * levels + 1);
  for (BlockId i = 0; i < levels; ++i) {
    std::vector<ir::Op> ops(static_cast<std::size_t>(s.gates), h(1));
    Operand cond = boolean(i % 2 == 0);
    if (s.measured) {
      ops.push_back(measure(0, i));
      ops.push_back(assign(i, kI1, read(i)));
      cond = val(i);
    }
    const BlockId deeper = i + 1, aside = other + i;
    blocks[i] = block(std::move(ops),
                      s.nest_in_then ? cond_br(cond, deeper, aside) : cond_br(cond, aside, deeper));
    const ir::Term on = s.returns ? ret() : br(join + i);
    blocks[aside] = block(s.other_gate ? std::vector{x(1)} : std::vector<ir::Op>{}, on);
    blocks[join + i] = block(s.join_gate ? std::vector{z(1)} : std::vector<ir::Op>{},
                             i == 0 ? ret() : br(join + i - 1));
  }
  blocks[leaf] =
      block(s.empty_leaf ? std::vector<ir::Op>{} : std::vector{gate(GateKind::Y, {}, {1})},
            s.returns ? ret() : br(join + levels - 1));
  return program(Profile::Adaptive, {.qubits = 2, .results = levels}, std::move(blocks));
}

// `levels` nested ifs, and inside them a chain of `links` statements, each followed by an if
// whose arms are empty and which leaves no text.
ir::Program chain_of_empty_ifs(BlockId levels, BlockId links) {
  const BlockId chain = levels, joins = levels + 2 * links + 1;
  std::vector<ir::Block> blocks(joins + levels);
  for (BlockId i = 0; i < levels; ++i) {
    blocks[i] = block({}, cond_br(boolean(true), i + 1, joins + i));
    blocks[joins + i] = block({}, i == 0 ? ret() : br(joins + i - 1));
  }
  for (BlockId k = 0; k < links; ++k) {
    const BlockId link = chain + 2 * k;
    blocks[link] = block({h(1)}, cond_br(boolean(true), link + 1, link + 2));
    blocks[link + 1] = block({}, br(link + 2));
  }
  blocks[chain + 2 * links] = block({}, br(joins + levels - 1));
  return program(Profile::Adaptive, {.qubits = 2}, std::move(blocks));
}

TEST(Qasm3NestedForm, SameTextAsTheFirstCompositionOnNestedShapes) {
  for (int bits = 0; bits < 64; ++bits)
    for (int gates : {0, 2}) {
      auto on = [&](int bit) { return (bits >> bit & 1) != 0; };
      const Shape s{on(0), on(1), on(2), on(3), on(4), on(5), gates};
      EXPECT_TRUE(same_as_first_composition(nested(s, 40), "shape " + std::to_string(bits) +
                                                               " with " + std::to_string(gates)));
    }
  // Deep, and megabytes of text set aside in pieces: branches on measurements nested hundreds
  // deep, levels of many gates with empty arms between them, and a long chain of empty ifs.
  EXPECT_TRUE(same_as_first_composition(nested({true, true, false, false, false, false, 0}, 300),
                                        "300 levels"));
  const auto wide = nested({false, false, false, true, true, false, 300}, 60);
  ASSERT_GT(emit(wide).size(), std::size_t{2} << 20);
  EXPECT_TRUE(same_as_first_composition(wide, "60 wide levels"));
  const auto chain = chain_of_empty_ifs(50, 12000);
  ASSERT_GT(emit(chain).size(), std::size_t{2} << 20);
  EXPECT_TRUE(same_as_first_composition(chain, "a chain of empty ifs"));
  // Levels without statements: every header waits for the innermost statement and then comes
  // at once, megabytes of them; the arms close again through joins, or at once when they end in
  // returns.
  for (const bool returns : {false, true}) {
    const auto empty = nested({true, false, false, false, false, returns, 0}, 800);
    ASSERT_GT(emit(empty).size(), std::size_t{2} << 20);
    EXPECT_TRUE(same_as_first_composition(empty, returns ? "800 empty levels that return"
                                                         : "800 empty levels that join"));
  }
}

TEST(Qasm3NestedForm, SameTextAsTheFirstCompositionOnTheLayoutTable) {
  for (const auto &c : kLayoutCases)
    EXPECT_TRUE(same_as_first_composition(
        program(Profile::Adaptive, {.qubits = 2, .results = 1}, c.blocks), c.name));
}

// Random acyclic and cyclic programs with statements in some blocks, branches on measured bits
// and on constants, and blocks shared by arms that they do not join.
TEST(Qasm3NestedForm, SameTextAsTheFirstCompositionOnRandomPrograms) {
  std::mt19937_64 rng(6711);
  int nested_form = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    const std::size_t n = 1 + rng() % 12;
    const bool forward_only = trial % 4 != 0;
    std::vector<ir::Block> blocks;
    ValueId values = 0;
    for (std::size_t b = 0; b < n; ++b) {
      auto target = [&] {
        if (forward_only)
          return static_cast<BlockId>(b + 1 + rng() % (n - b - 1));
        return static_cast<BlockId>(rng() % n);
      };
      std::vector<ir::Op> ops;
      for (auto k = rng() % 4; k > 0; --k)
        ops.push_back(rng() % 2 ? x(static_cast<QubitId>(rng() % 2)) : h(1));
      Operand cond = boolean(rng() % 2 == 0);
      if (rng() % 2) {
        ops.push_back(measure(0, static_cast<ResultId>(b)));
        ops.push_back(assign(values, kI1, read(static_cast<ResultId>(b))));
        cond = val(values++);
      }
      const auto kind = rng() % 4;
      if (kind == 0 || (forward_only && b + 1 == n))
        blocks.push_back(block(std::move(ops), ret()));
      else if (kind == 1)
        blocks.push_back(block(std::move(ops), br(target())));
      else
        blocks.push_back(block(std::move(ops), cond_br(cond, target(), target())));
    }
    const auto p =
        program(Profile::Adaptive, {.qubits = 2, .results = static_cast<std::uint32_t>(n)},
                std::move(blocks));
    ASSERT_TRUE(same_as_first_composition(p, "trial " + std::to_string(trial))) << p;
    nested_form += emit(p).find("while (block != 0)") == std::string::npos ? 1 : 0;
  }
  // Both forms were met often enough for the comparison to mean something.
  EXPECT_GT(nested_form, 1000);
  EXPECT_LT(nested_form, 2900);
}

// Programs nobody here wrote: OpenQASM 2 and 3 as the front end reads them, and QIR as it is
// lowered.
TEST(Qasm3NestedForm, SameTextAsTheFirstCompositionOnTheCorpus) {
  std::size_t compared = 0;
  auto compare = [&](const ir::Program &p, const std::filesystem::path &path) {
    compared += same_as_first_composition(p, path.filename().string()) ? 1 : 0;
  };
  const auto root = std::filesystem::path(VORN_CORPUS);
  for (const char *folder : {"qasm2-qasmbench-small", "qasm3-openqasm-examples"})
    for (const auto &path : fixture::files_in(root / folder, ".qasm"))
      if (auto [p, diags] = qasm::lower(read_file(path)); diags.empty())
        compare(p, path);
  for (const auto &path : fixture::files_in(root / "qir-pyqir", ".ll")) {
    const std::string text = read_file(path);
    const auto parsed = parse::parse_module(text);
    auto lowered = lower::lower(parsed.module);
    if (parsed.diagnostics.empty() && lowered.diagnostics.empty())
      compare(lowered.program, path);
  }
  if (compared == 0)
    GTEST_SKIP() << "no corpus at " << root;
}

// ---- control-flow analyses against their literal set algorithms ----

// Post-dominator sets as plain sets over an acyclic, switch-free program, and the join read off
// them; nothing when the depth-first search from the entry meets a back edge.
std::optional<std::vector<std::optional<BlockId>>> literal_joins(const ir::Program &p) {
  const auto n = p.blocks.size();
  std::vector<int> state(n, 0); // 0 new, 1 on stack, 2 done
  std::vector<BlockId> post;
  bool back = false;
  auto dfs = [&](auto &&self, BlockId b) -> void {
    state[b] = 1;
    for (BlockId s : p.blocks[b].term.successors()) {
      if (state[s] == 1)
        back = true;
      else if (state[s] == 0)
        self(self, s);
    }
    state[b] = 2;
    post.push_back(b);
  };
  dfs(dfs, p.entry);
  if (back)
    return std::nullopt;
  std::vector<std::optional<std::set<BlockId>>> pd(n);
  for (BlockId b : post) {
    std::optional<std::set<BlockId>> meet;
    for (BlockId s : p.blocks[b].term.successors()) {
      if (!meet) {
        meet = *pd[s];
        continue;
      }
      std::set<BlockId> both;
      for (BlockId x : *meet)
        if (pd[s]->contains(x))
          both.insert(x);
      meet = both;
    }
    pd[b] = meet.value_or(std::set<BlockId>{});
    pd[b]->insert(b);
  }
  std::vector<std::optional<BlockId>> joins(n);
  for (std::size_t b = 0; b < n; ++b)
    if (pd[b])
      for (BlockId g : *pd[b])
        if (g != b && pd[g]->size() + 1 == pd[b]->size())
          joins[b] = g;
  return joins;
}

std::vector<BlockId> literal_looping(const ir::Program &p) {
  std::vector<BlockId> out;
  for (BlockId b = 0; b < p.blocks.size(); ++b) {
    auto work = p.blocks[b].term.successors();
    std::set<BlockId> seen;
    bool loops = false;
    while (!work.empty() && !loops) {
      const BlockId s = work.back();
      work.pop_back();
      if (s == b)
        loops = true;
      else if (seen.insert(s).second)
        for (BlockId t : p.blocks[s].term.successors())
          work.push_back(t);
    }
    if (loops)
      out.push_back(b);
  }
  return out;
}

TEST(Qasm3Flow, AnalysesAgreeWithTheSetAlgorithmsOnRandomGraphs) {
  std::mt19937_64 rng(20260);
  int structured = 0, looping = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    const std::size_t n = 1 + rng() % 9;
    const bool forward_only = trial % 2 == 0; // half of them acyclic
    std::vector<ir::Block> blocks;
    for (std::size_t b = 0; b < n; ++b) {
      auto target = [&] {
        if (forward_only)
          return b + 1 < n ? static_cast<BlockId>(b + 1 + rng() % (n - b - 1)) : BlockId{0};
        return static_cast<BlockId>(rng() % n);
      };
      const auto kind = rng() % 4;
      const bool last = forward_only && b + 1 == n;
      if (kind == 0 || last)
        blocks.push_back(block({}, ret()));
      else if (kind == 1)
        blocks.push_back(block({}, br(target())));
      else
        blocks.push_back(block({}, cond_br(boolean(true), target(), target())));
    }
    const auto p = program(Profile::Adaptive, {}, std::move(blocks));
    const auto want = literal_joins(p);
    const auto got = join_blocks(p);
    ASSERT_EQ(got.has_value(), want.has_value()) << p;
    if (want) {
      // Blocks the entry does not reach have no join in either.
      ASSERT_EQ(*got, *want) << p;
      ++structured;
    }
    const auto loops = literal_looping(p);
    ASSERT_EQ(looping_blocks(p), loops) << p;
    looping += loops.empty() ? 0 : 1;
  }
  // Both kinds of graph were met often enough for the comparison to mean something.
  EXPECT_GT(structured, 1000);
  EXPECT_GT(looping, 500);
}

TEST(Qasm3Flow, SwitchAnywhereMeansNoJoins) {
  const auto p =
      program(Profile::Adaptive, {}, {block({}, ret()), block({}, switch_(num(0), {}, 0))});
  EXPECT_FALSE(join_blocks(p).has_value());
  EXPECT_EQ(looping_blocks(p), std::vector<BlockId>{});
}

// ---- the written text read back ----

// A random program of gates on at most four qubits, with constant angles.
ir::Program random_gates(std::mt19937_64 &rng, fixture::Gaussian &g) {
  const std::uint32_t n = 1 + static_cast<std::uint32_t>(rng() % 4);
  std::vector<ir::Op> ops;
  std::uniform_real_distribution<double> angle(-4.0, 4.0);
  for (int i = 0; i < 12; ++i) {
    std::vector<QubitId> qubits(n);
    for (QubitId q = 0; q < n; ++q)
      qubits[q] = q;
    std::shuffle(qubits.begin(), qubits.end(), rng);
    const auto tag = static_cast<ir::GateTag>(rng() % ir::kGateTagCount);
    const std::size_t targets = tag == ir::GateTag::Swap ? 2 : 1;
    if (targets > n)
      continue;
    const std::size_t controls = rng() % std::min<std::size_t>(4, n - targets + 1);
    std::vector<QubitId> cs(qubits.begin(), qubits.begin() + controls);
    std::vector<QubitId> ts(qubits.begin() + controls, qubits.begin() + controls + targets);
    GateKind kind(tag);
    if (tag == ir::GateTag::Unitary) {
      const auto u = fixture::haar_unitary(2, g);
      kind = GateKind::unitary({u[0], u[1], u[2], u[3]});
    }
    std::vector<Operand> params;
    if (kind.num_params() == 1)
      params.push_back(real(angle(rng)));
    ops.push_back(gate(kind, cs, ts, params));
  }
  return program(Profile::Base, {.qubits = n}, {block(std::move(ops), ret())});
}

const char *kQiskitCheck = R"PY(
import os, sys
try:
    import numpy as np
    from qiskit import qasm3
    from qiskit.quantum_info import Statevector
    import qiskit_qasm3_import  # noqa: F401
except ImportError as e:
    print("missing:", e)
    sys.exit(77)
folder = sys.argv[1]
bad = 0
for name in sorted(os.listdir(folder)):
    if not name.endswith(".qasm"):
        continue
    text = open(os.path.join(folder, name)).read()
    try:
        circuit = qasm3.loads(text)
    except Exception as e:
        print(name, "does not load:", e, "\n", text)
        bad += 1
        continue
    want_path = os.path.join(folder, name[:-5] + ".state")
    if not os.path.exists(want_path):
        if "if (" in text and not any(op.name == "if_else" for op in circuit.data):
            print(name, "lost its if statement")
            bad += 1
        continue
    want = np.array([complex(*map(float, l.split())) for l in open(want_path) if l.strip()])
    got = Statevector(circuit).data
    k = int(np.argmax(np.abs(want)))
    phase = got[k] / want[k]
    if abs(abs(phase) - 1) > 1e-9 or np.max(np.abs(got - phase * want)) > 1e-9:
        print(name, "state differs\n", text, "\n", got, "\n", want)
        bad += 1
sys.exit(1 if bad else 0)
)PY";

TEST(Qasm3, QiskitLoadsRandomProgramsWithTheSameState) {
  std::mt19937_64 rng(7);
  fixture::Gaussian g{8};
  std::vector<std::pair<std::string, std::string>> files;
  auto keep = [&](const std::string &name, const ir::Program &p) {
    files.emplace_back(name + ".qasm", emit(p));
    files.emplace_back(name + ".state", fixture::state_text(fixture::final_state(p)));
  };
  for (int i = 0; i < 40; ++i)
    keep("gates" + std::to_string(i), random_gates(rng, g));
  // Controlled unitaries after a layer of h, so that the phase the Z-Y-Z form drops is a
  // relative phase between the control states.
  for (QubitId controls = 0; controls <= 3; ++controls)
    for (int trial = 0; trial < 3; ++trial) {
      const auto u = fixture::haar_unitary(2, g);
      std::vector<ir::Op> ops;
      std::vector<QubitId> cs;
      for (QubitId c = 0; c < controls; ++c) {
        ops.push_back(h(c));
        cs.push_back(c);
      }
      ops.push_back(gate(GateKind::unitary({u[0], u[1], u[2], u[3]}), cs, {controls}));
      keep("unitary" + std::to_string(controls) + "_" + std::to_string(trial),
           program(Profile::Base, {.qubits = controls + 1}, {block(std::move(ops), ret())}));
    }
  // Bit-conditioned if/else, nested, and a branch on a read kept in a variable.
  files.emplace_back(
      "branch0.qasm",
      emit(program(Profile::Adaptive, {.qubits = 2, .results = 2},
                   {branch_on_bit(1, 2),
                    block({x(1), measure(1, 1), assign(1, kI1, read(1))}, cond_br(val(1), 3, 4)),
                    block({h(1)}, br(4)), block({z(0)}, br(4)), block({}, ret())})));
  auto run = fixture::run_python(kQiskitCheck, files);
  if (!run)
    GTEST_SKIP() << "python3 cannot be run";
  if (run->status == 77)
    GTEST_SKIP() << run->output;
  EXPECT_EQ(run->status, 0) << run->output;
}

const char *kParseCheck = R"PY(
import os, sys
try:
    import openqasm3
except ImportError as e:
    print("missing:", e)
    sys.exit(77)
folder = sys.argv[1]
bad = 0
for name in sorted(os.listdir(folder)):
    if name.endswith(".qasm"):
        text = open(os.path.join(folder, name)).read()
        try:
            openqasm3.parse(text)
        except Exception as e:
            print(name, "does not parse:", e, "\n", text)
            bad += 1
sys.exit(1 if bad else 0)
)PY";

TEST(Qasm3, OpenQasm3ParsesTheWrittenTexts) {
  std::vector<std::pair<std::string, std::string>> files;
  auto keep = [&](const ir::Program &p) {
    files.emplace_back("p" + std::to_string(files.size()) + ".qasm", emit(p));
  };
  // Hand programs: both layouts, every declaration kind, and the header gates.
  keep(program(Profile::Adaptive, {.qubits = 3, .results = 2},
               {block({gate(GateKind::Sxdg, {}, {0}), gate(GateKind::Z, {0, 1}, {2}),
                       gate(GateKind::Sxdg, {0, 1}, {2}), measure(0, 0), assign(0, kI1, read(0)),
                       store(3, real(1e-7)), assign(1, kI8, load(3)),
                       assign(2, kI8, binary(BinOp::UDiv, val(1), num(3))),
                       assign(4, kF64, cast_of(CastOp::SIToFP, val(2), kI8)),
                       gate(GateKind::Rx, {}, {1}, {val(4)}), gate(GateKind::Ry, {}, {1}, {val(2)}),
                       record(OutputKind::Double, {.value = val(4)})},
                      cond_br(val(0), 1, 2)),
                block({assign(5, kI1, icmp(IntPredicate::Ult, val(1), val(2), kI8))}, br(2)),
                block({assign(6, kI64, phi({{0, num(1)}, {1, num(-2)}})),
                       assign(7, kI64, expr_of(ir::Expr::Select{val(0), val(6), num(4)})),
                       record_value(val(6))},
                      ret())}));
  keep(
      program(Profile::Adaptive, {.qubits = 1, .results = 1},
              {block({measure(0, 0), assign(0, kI1, read(0))}, br(1)),
               block({assign(1, kI64, add(num(1), num(2)))}, switch_(val(1), {{3, 0}, {-4, 2}}, 2)),
               block({}, ret())}));
  std::size_t corpus = 0;
  for (const char *folder : {"qasm2-qasmbench-small", "qasm3-openqasm-examples"}) {
    const auto dir = std::filesystem::path(VORN_CORPUS) / folder;
    if (!std::filesystem::is_directory(dir))
      continue;
    std::vector<std::filesystem::path> paths;
    for (const auto &e : std::filesystem::directory_iterator(dir))
      if (e.path().extension() == ".qasm")
        paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    for (const auto &path : paths) {
      auto [prog, diags] = qasm::lower(read_file(path));
      if (!diags.empty())
        continue;
      auto text = emit_qasm3(prog);
      if (!text)
        continue;
      files.emplace_back(path.filename().string(), *text);
      ++corpus;
    }
  }
  auto run = fixture::run_python(kParseCheck, files);
  if (!run)
    GTEST_SKIP() << "python3 cannot be run";
  if (run->status == 77)
    GTEST_SKIP() << run->output;
  EXPECT_EQ(run->status, 0) << run->output;
  if (corpus == 0)
    GTEST_SKIP() << "no corpus at " << VORN_CORPUS << "; hand programs checked";
}

} // namespace
} // namespace vorn::codegen
