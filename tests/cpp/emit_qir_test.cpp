// The writers' value types and the QIR text writer: the type inference, a golden module, the
// writer's tables (operands, assignments, casts, terminators, records, names), its refusals,
// gate decompositions read back and rebuilt as unitaries, and llvm-as and the project's own
// LLVM parser as independent readers of every text.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/equiv.hpp"
#include "driver/driver.hpp"
#include "emit/codegen.hpp"
#include "file_fixture.hpp"
#include "haar.hpp"
#include "llvm_as.hpp"
#include "opt/transpile.hpp"
#include "program_builder.hpp"
#include "qasm/qasm.hpp"
#include "qir/parse.hpp"
#include "qir_front.hpp"
#include "support/interrupt.hpp"
#include "unitary_check.hpp"

namespace vorn::codegen {
namespace {

using namespace vorn::build;
// The builder's number, not the numeric helpers' namespace.
using ir::GateKind;
using ir::OutputKind;
using ir::Profile;
using ir::Scalar;
using vorn::build::num;

// ---- value types ----

struct TypesCase {
  std::string name;
  std::vector<ir::Block> blocks;
  std::map<ir::ValueId, Scalar> values;
  std::map<ir::SlotId, Scalar> slots;
};

std::ostream &operator<<(std::ostream &os, const TypesCase &c) { return os << c.name; }

class TypesTest : public ::testing::TestWithParam<TypesCase> {};

TEST_P(TypesTest, InfersValueAndSlotTypes) {
  const auto &c = GetParam();
  const Types types(c.blocks);
  const std::map<ir::ValueId, Scalar> values(types.values.begin(), types.values.end());
  const std::map<ir::SlotId, Scalar> slots(types.slots.begin(), types.slots.end());
  EXPECT_EQ(values, c.values);
  EXPECT_EQ(slots, c.slots);
}

const Scalar kI1 = Scalar::i1(), kI32 = Scalar::integer(32), kI64 = Scalar::integer(64),
             kF64 = Scalar::f64();

INSTANTIATE_TEST_SUITE_P(
    Cases, TypesTest,
    ::testing::Values(
        TypesCase{"no_blocks", {}, {}, {}},
        TypesCase{
            "gates_only", {block({gate(GateKind::H, {}, {0}), measure(0, 0)}, ret())}, {}, {}},
        // The last load decides, across blocks.
        TypesCase{
            "loads_i1_then_i32",
            {block({assign(0, kI1, load(3))}, br(1)), block({assign(1, kI32, load(3))}, ret())},
            {{0, kI1}, {1, kI32}},
            {{3, kI32}}},
        // A load beats a store, even one written before it.
        TypesCase{"load_beats_earlier_store",
                  {block({store(0, real(1.5)), assign(0, kI32, load(0))}, ret())},
                  {{0, kI32}},
                  {{0, kI32}}},
        // Never loaded: the first store decides, an Int constant as i64.
        TypesCase{"first_store_decides",
                  {block({assign(0, kF64, binary(ast::BinOp::FAdd, real(1), real(2))),
                          store(2, num(1)), store(2, val(0))},
                         ret())},
                  {{0, kF64}},
                  {{2, kI64}}},
        // A value stored in an earlier block but defined in a later one is known to the stores.
        TypesCase{"value_defined_later",
                  {block({store(1, val(4))}, br(1)), block({assign(4, kI1, read(0))}, ret())},
                  {{4, kI1}},
                  {{1, kI1}}},
        TypesCase{"store_bool_and_double",
                  {block({store(0, boolean(true)), store(1, real(0.25))}, ret())},
                  {},
                  {{0, kI1}, {1, kF64}}},
        TypesCase{"undefined_value_stored", {block({store(5, val(9))}, ret())}, {}, {{5, kI64}}},
        TypesCase{"constant_assignment_has_entry",
                  {block({assign(7, kI32, constant(ir::Const{std::int64_t{3}})),
                          assign(7, kI1, constant(ir::Const{true}))},
                         ret())},
                  {{7, kI1}},
                  {}}),
    [](const auto &info) { return info.param.name; });

// ---- independent readers ----

using fixture::assembles;
using fixture::llvm_as;

// The project's own LLVM parser reads the text without a diagnostic.
::testing::AssertionResult parses(const std::string &text) {
  const auto parsed = parse::parse_module(text);
  if (parsed.diagnostics.empty())
    return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  for (const auto &d : parsed.diagnostics)
    failure << d.message << "\n";
  return failure << "in:\n" << text;
}

void expect_readable(const std::string &text) {
  EXPECT_TRUE(parses(text));
  if (!llvm_as().empty()) {
    EXPECT_TRUE(assembles(text));
  }
}

// Every text of this file goes through llvm-as where it is installed; this says when it is not,
// and shows that the check can fail: a module LLVM must refuse is refused.
TEST(EmitQir, LlvmAsRefusesInvalidModules) {
  if (llvm_as().empty())
    GTEST_SKIP() << "llvm-as is not installed (scripts/test installs Debian's llvm-19): the "
                    "written modules are checked by the project's own parser only";
  EXPECT_FALSE(assembles("define void @main() {\nentry:\n  ret i32 0\n}\n"));
  EXPECT_FALSE(assembles("declare void @f(%Qubit*)\n"));
  EXPECT_TRUE(assembles("%Qubit = type opaque\ndeclare void @f(%Qubit*)\n"));
}

std::string qir(const ir::Program &p) {
  auto text = emit_qir(p);
  EXPECT_TRUE(text.has_value()) << text.error();
  return text.value_or("");
}

ir::Program named(std::string name, ir::Program p) {
  p.name = std::move(name);
  return p;
}

// ---- a whole module ----

TEST(EmitQir, BellGolden) {
  auto p =
      named("bell",
            program(Profile::Base, {.qubits = 2, .results = 2},
                    {block("entry",
                           {gate(GateKind::H, {}, {0}), gate(GateKind::X, {0}, {1}), measure(0, 0),
                            measure(1, 1), record(OutputKind::Result, {.result = 0, .label = "r0"}),
                            record(OutputKind::Result, {.result = 1, .label = "r1"})},
                           ret())}));
  const std::string want =
      "; ModuleID = 'bell'\n"
      "source_filename = \"bell\"\n"
      "\n"
      "%Result = type opaque\n"
      "%Qubit = type opaque\n"
      "\n"
      "@label0 = internal constant [3 x i8] c\"r0\\00\"\n"
      "@label1 = internal constant [3 x i8] c\"r1\\00\"\n"
      "\n"
      "define void @bell() #0 {\n"
      "entry:\n"
      "  call void @__quantum__qis__h__body(%Qubit* inttoptr (i64 0 to %Qubit*))\n"
      "  call void @__quantum__qis__cx__body(%Qubit* inttoptr (i64 0 to %Qubit*), %Qubit* "
      "inttoptr (i64 1 to %Qubit*))\n"
      "  call void @__quantum__qis__mz__body(%Qubit* inttoptr (i64 0 to %Qubit*), %Result* "
      "inttoptr (i64 0 to %Result*))\n"
      "  call void @__quantum__qis__mz__body(%Qubit* inttoptr (i64 1 to %Qubit*), %Result* "
      "inttoptr (i64 1 to %Result*))\n"
      "  call void @__quantum__rt__result_record_output(%Result* inttoptr (i64 0 to %Result*), "
      "i8* getelementptr inbounds ([3 x i8], [3 x i8]* @label0, i64 0, i64 0))\n"
      "  call void @__quantum__rt__result_record_output(%Result* inttoptr (i64 1 to %Result*), "
      "i8* getelementptr inbounds ([3 x i8], [3 x i8]* @label1, i64 0, i64 0))\n"
      "  ret void\n"
      "}\n"
      "\n"
      "declare void @__quantum__qis__h__body(%Qubit*)\n"
      "declare void @__quantum__qis__cx__body(%Qubit*, %Qubit*)\n"
      "declare void @__quantum__qis__mz__body(%Qubit*, %Result* writeonly)\n"
      "declare void @__quantum__rt__result_record_output(%Result*, i8*)\n"
      "\n"
      "attributes #0 = { \"entry_point\" \"output_labeling_schema\" "
      "\"qir_profiles\"=\"base_profile\" \"required_num_qubits\"=\"2\" "
      "\"required_num_results\"=\"2\" }\n"
      "\n"
      "!llvm.module.flags = !{!0, !1, !2, !3}\n"
      "\n"
      "!0 = !{i32 1, !\"qir_major_version\", i32 1}\n"
      "!1 = !{i32 7, !\"qir_minor_version\", i32 0}\n"
      "!2 = !{i32 1, !\"dynamic_qubit_management\", i1 false}\n"
      "!3 = !{i32 1, !\"dynamic_result_management\", i1 false}\n";
  const std::string got = qir(p);
  EXPECT_EQ(got, want);
  expect_readable(got);
}

// Every op kind, every assignment form, slots (one never touched), labels shared across
// blocks, and each terminator, in a program that LLVM itself accepts.
TEST(EmitQir, ClassicalControlFlowBody) {
  using ast::BinOp;
  using ast::CastOp;
  auto cast = [](CastOp op, Operand v, Scalar from) {
    return ir::Expr{ir::Expr::Cast{op, v, from}};
  };
  auto p = program(
      Profile::Adaptive, {.qubits = 2, .results = 1, .slots = 2, .values = 12},
      {block("entry",
             {gate(GateKind::H, {}, {0}), measure(0, 0), assign(0, kI1, read(0)),
              assign(1, kI64, cast(CastOp::ZExt, val(0), kI1)), store(0, val(1)),
              assign(2, kI64, constant(ir::Const{std::int64_t{5}})),
              assign(3, kI64, add(val(1), val(2))),
              assign(4, kI1, icmp(ast::IntPredicate::Slt, val(3), num(10), kI64)),
              assign(5, kF64, ir::Expr{ir::Expr::Select{val(4), real(0.5), real(1.5)}}),
              gate(GateKind::Rx, {}, {1}, {val(5)})},
             cond_br(val(4), 1, 2)),
       block("then",
             {assign(6, kI64, load(0)), assign(7, kF64, cast(CastOp::SIToFP, val(6), kI64)),
              assign(8, kI1,
                     ir::Expr{ir::Expr::FCmp{ast::FloatPredicate::Olt, val(7), real(2), kF64}}),
              record(OutputKind::Bool, {.value = val(8), .label = "b"})},
             br(3)),
       block("else",
             {assign(9, kI32, cast(CastOp::Trunc, val(3), kI64)),
              assign(10, Scalar::f32(), cast(CastOp::FPTrunc, val(5), kF64)),
              record(OutputKind::Double, {.value = val(5), .label = "b"})},
             br(3)),
       block("join",
             {assign(11, kI64, phi({{1, val(6)}, {2, num(7)}})),
              record(OutputKind::Tuple, {.count = 2, .label = "t"}),
              record(OutputKind::Int, {.value = val(11)}),
              record(OutputKind::Result, {.result = 0, .label = ""})},
             switch_(val(11), {{0, 4}, {1, 4}}, 4)),
       block("done", {reset(0), message("hi")}, ret())});
  const std::string got = qir(p);
  auto label = [](int k) {
    return "i8* getelementptr inbounds ([2 x i8], [2 x i8]* @label" + std::to_string(k) +
           ", i64 0, i64 0)";
  };
  const std::string body =
      "define void @main() #0 {\n"
      "entry:\n"
      "  %slot0 = alloca i64\n"
      "  %slot1 = alloca i64\n"
      "  call void @__quantum__qis__h__body(%Qubit* inttoptr (i64 0 to %Qubit*))\n"
      "  call void @__quantum__qis__mz__body(%Qubit* inttoptr (i64 0 to %Qubit*), %Result* "
      "inttoptr (i64 0 to %Result*))\n"
      "  %v0 = call i1 @__quantum__qis__read_result__body(%Result* inttoptr (i64 0 to "
      "%Result*))\n"
      "  %v1 = zext i1 %v0 to i64\n"
      "  store i64 %v1, ptr %slot0\n"
      "  %v3 = add i64 %v1, 5\n"
      "  %v4 = icmp slt i64 %v3, 10\n"
      "  %v5 = select i1 %v4, double 0x3FE0000000000000, double 0x3FF8000000000000\n"
      "  call void @__quantum__qis__rx__body(double %v5, %Qubit* inttoptr (i64 1 to %Qubit*))\n"
      "  br i1 %v4, label %then, label %else\n"
      "then:\n"
      "  %v6 = load i64, ptr %slot0\n"
      "  %v7 = sitofp i64 %v6 to double\n"
      "  %v8 = fcmp olt double %v7, 0x4000000000000000\n"
      "  call void @__quantum__rt__bool_record_output(i1 %v8, " +
      label(0) +
      ")\n"
      "  br label %join\n"
      "else:\n"
      "  %v9 = trunc i64 %v3 to i32\n"
      "  %v10 = fptrunc double %v5 to float\n"
      "  call void @__quantum__rt__double_record_output(double %v5, " +
      label(0) +
      ")\n"
      "  br label %join\n"
      "join:\n"
      "  %v11 = phi i64 [ %v6, %then ], [ 7, %else ]\n"
      "  call void @__quantum__rt__tuple_record_output(i64 2, " +
      label(1) +
      ")\n"
      "  call void @__quantum__rt__int_record_output(i64 %v11, i8* null)\n"
      "  call void @__quantum__rt__result_record_output(%Result* inttoptr (i64 0 to %Result*), "
      "i8* getelementptr inbounds ([1 x i8], [1 x i8]* @label2, i64 0, i64 0))\n"
      "  switch i64 %v11, label %done [\n"
      "    i64 0, label %done\n"
      "    i64 1, label %done\n"
      "  ]\n"
      "done:\n"
      "  call void @__quantum__qis__reset__body(%Qubit* inttoptr (i64 0 to %Qubit*))\n"
      "  ret void\n"
      "}\n";
  EXPECT_NE(got.find(body), std::string::npos) << got;
  EXPECT_NE(got.find("\n@label0 = internal constant [2 x i8] c\"b\\00\"\n"
                     "@label1 = internal constant [2 x i8] c\"t\\00\"\n"
                     "@label2 = internal constant [1 x i8] c\"\\00\"\n\ndefine"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("declare void @__quantum__qis__mz__body(%Qubit*, %Result* writeonly)\n"
                     "declare i1 @__quantum__qis__read_result__body(%Result*)\n"
                     "declare void @__quantum__qis__rx__body(double, %Qubit*)\n"
                     "declare void @__quantum__rt__bool_record_output(i1, i8*)\n"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("\"qir_profiles\"=\"adaptive_profile\""), std::string::npos);
  expect_readable(got);
}

// A module of megabytes, its body written in pieces: every call once and in order, between the
// same head and tail as a module of one call.
TEST(EmitQir, LongModuleKeepsEveryLineInOrder) {
  std::vector<ir::Op> ops;
  std::string lines;
  for (int i = 0; i < 40000; ++i) {
    const double angle = i * 0.25;
    const auto q = static_cast<ir::QubitId>(i % 3);
    ops.push_back(gate(GateKind::Rx, {}, {q}, {real(angle)}));
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llX",
                  static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(angle)));
    lines += "  call void @__quantum__qis__rx__body(double 0x" + std::string(hex) +
             ", %Qubit* inttoptr (i64 " + std::to_string(q) + " to %Qubit*))\n";
  }
  auto module = [](std::vector<ir::Op> body) {
    return qir(program(Profile::Base, {.qubits = 3}, {block("entry", std::move(body), ret())}));
  };
  const std::string one = module({ops[0]});
  const std::size_t body = one.find("entry:\n") + 7, tail = one.find("  ret void\n");
  ASSERT_LT(body, tail);
  const std::string want = one.substr(0, body) + lines + one.substr(tail);
  const std::string got = module(ops);
  ASSERT_GT(got.size(), std::size_t{3} << 20);
  const auto [differs, _] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  EXPECT_TRUE(got == want) << "first difference at byte " << differs - got.begin() << " of "
                           << got.size() << " (" << want.size() << " wanted)";
}

// Asked to stop, the writer gives up with a refusal nobody reads; what it reads before writing,
// the value types and the block names, stops short too, on a program of many blocks.
TEST(EmitQir, StopsWhenAsked) {
  constexpr BlockId kPairs = 50000;
  std::vector<ir::Block> blocks;
  for (BlockId b = 0; b < 2 * kPairs; b += 2) {
    blocks.push_back(block("test", {measure(0, 0), assign(b / 2, kI1, read(0))},
                           cond_br(val(b / 2), b + 1, b + 2)));
    blocks.push_back(block("then", {gate(GateKind::X, {}, {1})}, br(b + 2)));
  }
  blocks.push_back(block("end", {}, ret()));
  const auto p =
      program(Profile::Adaptive, {.qubits = 2, .results = 1, .values = kPairs}, std::move(blocks));
  ASSERT_TRUE(emit_qir(p).has_value());
  ASSERT_EQ(Types(p.blocks).values.size(), kPairs);

  interrupt::Flag flag;
  flag.set();
  const interrupt::Scope scope(&flag);
  const auto text = emit_qir(p);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "interrupted");
  EXPECT_LT(Types(p.blocks).values.size(), kPairs / 2);
  EXPECT_LT(block_names(p.blocks).size(), p.blocks.size() / 2);
}

// ---- gate decompositions, read back ----

// A reader of the gate calls only, with its own table of the QIS names: the gates of the text
// in order, so that their unitary can be rebuilt. A call it does not know fails the test.
ir::Program gates_of(const std::string &text, std::uint32_t qubits) {
  static const std::map<std::string, std::pair<GateKind, std::size_t>> names = {
      {"i__body", {GateKind::I, 0}},        {"x__body", {GateKind::X, 0}},
      {"y__body", {GateKind::Y, 0}},        {"z__body", {GateKind::Z, 0}},
      {"h__body", {GateKind::H, 0}},        {"s__body", {GateKind::S, 0}},
      {"s__adj", {GateKind::Sdg, 0}},       {"t__body", {GateKind::T, 0}},
      {"t__adj", {GateKind::Tdg, 0}},       {"sx__body", {GateKind::Sx, 0}},
      {"sx__adj", {GateKind::Sxdg, 0}},     {"rx__body", {GateKind::Rx, 0}},
      {"ry__body", {GateKind::Ry, 0}},      {"rz__body", {GateKind::Rz, 0}},
      {"r1__body", {GateKind::R1, 0}},      {"swap__body", {GateKind::Swap, 0}},
      {"cx__body", {GateKind::X, 1}},       {"cy__body", {GateKind::Y, 1}},
      {"cz__body", {GateKind::Z, 1}},       {"ch__body", {GateKind::H, 1}},
      {"crx__body", {GateKind::Rx, 1}},     {"cry__body", {GateKind::Ry, 1}},
      {"crz__body", {GateKind::Rz, 1}},     {"cr1__body", {GateKind::R1, 1}},
      {"cswap__body", {GateKind::Swap, 1}}, {"ccx__body", {GateKind::X, 2}},
      {"ccz__body", {GateKind::Z, 2}},
  };
  const std::string call = "  call void @__quantum__qis__";
  std::vector<ir::Op> ops;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(call))
      continue;
    const auto open = line.find('(');
    const auto it = names.find(line.substr(call.size(), open - call.size()));
    if (it == names.end()) {
      ADD_FAILURE() << "unknown call: " << line;
      continue;
    }
    std::vector<Operand> params;
    std::vector<ir::QubitId> qubits;
    std::string args = line.substr(open + 1, line.size() - open - 2);
    for (std::size_t at = 0; at <= args.size();) {
      auto end = args.find(", ", at);
      if (end == std::string::npos)
        end = args.size();
      const std::string arg = args.substr(at, end - at);
      if (arg.starts_with("double 0x"))
        params.push_back(real(std::bit_cast<double>(std::stoull(arg.substr(9), nullptr, 16))));
      else
        qubits.push_back(static_cast<ir::QubitId>(std::stoul(arg.substr(arg.find("i64 ") + 4))));
      at = end + 2;
    }
    const auto [kind, controls] = it->second;
    const auto split = qubits.begin() + static_cast<std::ptrdiff_t>(controls);
    ops.push_back(gate(kind, {qubits.begin(), split}, {split, qubits.end()}, params));
  }
  return program(Profile::Unrestricted, {.qubits = qubits}, {block(std::move(ops), ret())});
}

simulator::matrix::Matrix2 haar2(fixture::Gaussian &g) {
  const auto u = fixture::haar_unitary(2, g);
  return {u[0], u[1], u[2], u[3]};
}

// The written gates make the same unitary as the program, up to global phase: read by the
// test's own call reader, and read back through the QIR front end.
void expect_same_unitary(const ir::Program &p) {
  const std::string text = qir(p);
  const auto want = fixture::unitary_of(p);
  const auto got = fixture::unitary_of(gates_of(text, p.num_qubits));
  ASSERT_TRUE(want.has_value() && got.has_value());
  EXPECT_TRUE(fixture::equal_up_to_phase(*got, *want, 1e-9)) << text;

  // Read back without a single diagnostic, warnings included.
  const auto front = fixture::qir_front(text);
  for (const auto &d : front.diagnostics)
    ADD_FAILURE() << d.message << "\n" << text;
  EXPECT_EQ(front.program.num_qubits, p.num_qubits);
  const auto lowered = fixture::unitary_of(front.program);
  ASSERT_TRUE(lowered.has_value()) << text;
  EXPECT_TRUE(fixture::equal_up_to_phase(*lowered, *want, 1e-9)) << text;
}

struct DecompositionCase {
  std::string name;
  ir::Gate gate;
};

std::ostream &operator<<(std::ostream &os, const DecompositionCase &c) { return os << c.name; }

class DecompositionTest : public ::testing::TestWithParam<DecompositionCase> {};

TEST_P(DecompositionTest, WrittenGatesMakeTheSameUnitary) {
  const auto &g = GetParam().gate;
  auto p = program(Profile::Base, {.qubits = 5}, {block({ir::Op{g}}, ret())});
  const std::string text = qir(p);
  // Only intrinsic calls: no gate is left for a reader to decompose.
  for (const char *bad : {"unitary", "__ccrx", "__cch", "__cccx"})
    EXPECT_EQ(text.find(bad), std::string::npos) << bad;
  expect_same_unitary(p);
  expect_readable(text);
}

std::vector<DecompositionCase> decomposition_cases() {
  fixture::Gaussian g{2025};
  return {
      {"unitary", gate_of(GateKind::unitary(haar2(g)), {}, {3})},
      {"cunitary", gate_of(GateKind::unitary(haar2(g)), {4}, {0})},
      {"ccunitary", gate_of(GateKind::unitary(haar2(g)), {0, 2}, {1})},
      {"cccx", gate_of(GateKind::X, {0, 1, 2}, {3})},
      {"ccccx", gate_of(GateKind::X, {4, 1, 0, 2}, {3})},
      {"cch", gate_of(GateKind::H, {0, 1}, {2})},
      {"ccrx", gate_of(GateKind::Rx, {2, 0}, {1}, {real(0.7)})},
      {"ccry_int_angle", gate_of(GateKind::Ry, {0, 1}, {4}, {num(-3)})},
      {"cccz", gate_of(GateKind::Z, {0, 1, 2}, {4})},
      {"ccswap", gate_of(GateKind::Swap, {0, 1}, {2, 3})},
      {"cs", gate_of(GateKind::S, {1}, {0})},
      {"csxdg", gate_of(GateKind::Sxdg, {3}, {2})},
      {"cccr1", gate_of(GateKind::R1, {0, 1, 3}, {2}, {real(2.5)})},
      {"ccminus_identity",
       gate_of(GateKind::unitary({{-1, 0}, {0, 0}, {0, 0}, {-1, 0}}), {0, 1}, {2})},
  };
}

INSTANTIATE_TEST_SUITE_P(Gates, DecompositionTest, ::testing::ValuesIn(decomposition_cases()),
                         [](const auto &info) { return info.param.name; });

// Seeded random programs over the native shapes, unitaries, constant ccrx and cccx.
TEST(EmitQir, RandomProgramsKeepTheirUnitary) {
  std::mt19937_64 rng(7);
  fixture::Gaussian g{99};
  const auto native = transpile::GateSet::native();
  for (int trial = 0; trial < 25; ++trial) {
    const std::uint32_t n = 4 + trial % 2;
    std::vector<ir::Op> ops;
    for (int k = 0; k < 12; ++k) {
      std::vector<ir::QubitId> qubits(n);
      for (std::uint32_t q = 0; q < n; ++q)
        qubits[q] = q;
      std::shuffle(qubits.begin(), qubits.end(), rng);
      const double angle = std::uniform_real_distribution<double>(-4, 4)(rng);
      const auto choice = rng() % (native.gates.size() + 3);
      if (choice < native.gates.size()) {
        const auto [kind, controls] = native.gates[choice];
        const std::size_t targets = kind.num_targets();
        std::vector<Operand> params;
        if (kind.num_params() == 1)
          params.push_back(real(angle));
        ops.push_back(gate(kind, {qubits.begin(), qubits.begin() + controls},
                           {qubits.begin() + controls, qubits.begin() + controls + targets},
                           params));
      } else if (choice == native.gates.size()) {
        ops.push_back(gate(GateKind::unitary(haar2(g)), {}, {qubits[0]}));
      } else if (choice == native.gates.size() + 1) {
        ops.push_back(gate(GateKind::Rx, {qubits[0], qubits[1]}, {qubits[2]}, {real(angle)}));
      } else {
        ops.push_back(gate(GateKind::X, {qubits[0], qubits[1], qubits[2]}, {qubits[3]}));
      }
    }
    SCOPED_TRACE(trial);
    expect_same_unitary(program(Profile::Base, {.qubits = n}, {block(std::move(ops), ret())}));
  }
}

// ---- the writer's edge cases ----

struct EdgeCase {
  std::string name;
  ir::Program program;
  std::vector<std::string> present;
  std::vector<std::string> absent = {};
  bool llvm_valid = true; // whether LLVM itself accepts the module
};

std::ostream &operator<<(std::ostream &os, const EdgeCase &c) { return os << c.name; }

class EdgeTest : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(EdgeTest, Writes) {
  const auto &c = GetParam();
  const std::string text = qir(c.program);
  for (const auto &want : c.present)
    EXPECT_NE(text.find(want), std::string::npos) << "missing «" << want << "» in\n" << text;
  for (const auto &bad : c.absent)
    EXPECT_EQ(text.find(bad), std::string::npos) << "unexpected «" << bad << "» in\n" << text;
  EXPECT_TRUE(parses(text));
  if (!llvm_as().empty()) {
    EXPECT_EQ(assembles(text), c.llvm_valid);
  }
}

ir::Program labelled(std::string name) {
  return named(
      std::move(name),
      program(Profile::Base, {.qubits = 1, .results = 1},
              {block("entry",
                     {measure(0, 0), record(OutputKind::Result, {.result = 0, .label = "a"}),
                      record(OutputKind::Result, {.result = 0, .label = "b"})},
                     ret())}));
}

std::vector<EdgeCase> edge_cases() {
  using K = GateKind;
  std::vector<EdgeCase> cases;
  cases.push_back({"no_blocks",
                   program(Profile::Base, {.slots = 2}, {}),
                   {"define void @main() #0 {\n}\n\n\nattributes"},
                   {"alloca"},
                   false});
  cases.push_back(
      {"labels_prefix",
       labelled("labels"),
       {"@output0 = internal constant [2 x i8] c\"a\\00\"\n@output1 ", "[2 x i8]* @output1, i64 0"},
       {"@label0"}});
  cases.push_back({"label_prefix_exact", labelled("label"), {"@output0 ="}, {"@label0"}});
  cases.push_back({"short_name_keeps_label", labelled("labe"), {"@label0 ="}});
  cases.push_back({"quoted_program_name",
                   named("my prog", program(Profile::Base, {}, {block("entry", {}, ret())})),
                   {"; ModuleID = 'my prog'\nsource_filename = \"my prog\"\n",
                    "define void @\"my prog\"() #0 {\n"}});
  cases.push_back({"escaped_program_name",
                   named("a\"b\\c\n", program(Profile::Base, {}, {block("entry", {}, ret())})),
                   {"; ModuleID = 'a\\22b\\5Cc\\0A'\n", "define void @\"a\\22b\\5Cc\\0A\"() #0"}});
  cases.push_back({"constant_as_angle",
                   program(Profile::Base, {.qubits = 3},
                           {block("entry",
                                  {assign(0, kF64, constant(ir::Const{0.5})), message("skip me"),
                                   gate(K::Rx, {}, {2}, {val(0)})},
                                  ret())}),
                   {"entry:\n  call void @__quantum__qis__rx__body(double 0x3FE0000000000000, "
                    "%Qubit* inttoptr (i64 2 to %Qubit*))\n  ret void\n"},
                   {"%v0"}});
  cases.push_back({"tuple_start_drops_labels",
                   program(Profile::Adaptive, {.qubits = 1, .results = 1},
                           {block("entry",
                                  {measure(0, 0), record(OutputKind::Tuple, {.label = "t"}),
                                   record(OutputKind::Result, {.result = 0, .label = "r0"}),
                                   record(OutputKind::TupleEnd, {.label = "e"})},
                                  ret())}),
                   {"  call void @__quantum__rt__tuple_start_record_output()\n"
                    "  call void @__quantum__rt__result_record_output(%Result* inttoptr (i64 0 to "
                    "%Result*))\n"
                    "  call void @__quantum__rt__tuple_end_record_output()\n",
                    "declare void @__quantum__rt__result_record_output(%Result*)\n"},
                   {"@label", "i8*", "internal constant"}});
  cases.push_back(
      {"records_share_labels",
       program(Profile::Adaptive, {.results = 1},
               {block("entry",
                      {record(OutputKind::Result, {.result = 0, .label = "r0"}),
                       record(OutputKind::Array, {.count = 3, .label = "r0"}),
                       record(OutputKind::Double, {.value = num(2), .label = "r1"}),
                       record(OutputKind::Bool, {.value = num(3), .label = "r1"}),
                       record(OutputKind::Int, {.value = val(8)})},
                      ret())}),
       {"@label0 = internal constant [3 x i8] c\"r0\\00\"\n"
        "@label1 = internal constant [3 x i8] c\"r1\\00\"\n\n",
        "  call void @__quantum__rt__array_record_output(i64 3, i8* getelementptr inbounds "
        "([3 x i8], [3 x i8]* @label0, i64 0, i64 0))\n",
        "  call void @__quantum__rt__double_record_output(double 0x4000000000000000, ",
        "  call void @__quantum__rt__bool_record_output(i1 true, i8* getelementptr inbounds ([3 "
        "x i8], [3 x i8]* @label1, ",
        "  call void @__quantum__rt__int_record_output(i64 undef, i8* null)\n"},
       {"@label2"}});
  cases.push_back(
      {"block_names",
       program(Profile::Adaptive, {},
               {block("a", {}, br(1)), block("v3", {}, br(2)), block("slot0", {}, br(3)),
                block("", {}, br(4)), block("a", {}, br(5)), block("1st", {}, br(6)),
                block("v3.f", {}, br(7)), block("slot", {}, br(8)), block("v3.g", {}, ret())}),
       {"a:\n  br label %v3.1\nv3.1:\n  br label %slot0.2\nslot0.2:\n  br label %.3\n.3:\n"
        "  br label %a.4\na.4:\n  br label %\"1st\"\n\"1st\":\n  br label %v3.f.6\n"
        "v3.f.6:\n  br label %slot\nslot:\n  br label %v3.g\nv3.g:\n  ret void\n"}});
  cases.push_back(
      {"unitary_as_zyz",
       program(
           Profile::Base, {.qubits = 2},
           {block("entry", {gate(K::unitary({{0, 0}, {1, 0}, {1, 0}, {0, 0}}), {}, {1})}, ret())}),
       {"  call void @__quantum__qis__rz__body(double ",
        ")\n  call void @__quantum__qis__ry__body(double ",
        ")\n  call void @__quantum__qis__rz__body(double ",
        "declare void @__quantum__qis__rz__body(double, %Qubit*)\n"
        "declare void @__quantum__qis__ry__body(double, %Qubit*)\n\n"}});
  // Degenerate input is written, not refused: NaN and huge angles, out-of-range block ids,
  // untyped slots, switches on undefined values and constants.
  cases.push_back(
      {"degenerate_input",
       program(
           Profile::Unrestricted, {.qubits = 1, .slots = 1},
           {block("entry",
                  {gate(K::Rx, {}, {0}, {real(std::nan(""))}), gate(K::Ry, {}, {0}, {real(1e300)}),
                   gate(K::Rz, {}, {0}, {real(-std::numeric_limits<double>::infinity())}),
                   gate(K::R1, {}, {7}, {num(std::numeric_limits<std::int64_t>::min())})},
                  switch_(val(4), {{1, 9}}, 1)),
            block("b", {assign(0, kI32, constant(ir::Const{1e300}))},
                  switch_(real(2.5), {{3, 1}}, 1))}),
       {"  %slot0 = alloca i64\n", "double 0x7FF8000000000000", "double 0x7E37E43C8800759C",
        "double 0xFFF0000000000000", "double 0xC3E0000000000000",
        "  switch i64 undef, label %b [\n    i64 1, label %missing.9\n  ]\n",
        "  switch double 0x4004000000000000, label %b [\n    double 0x4008000000000000, label "
        "%b\n  ]\n"},
       {},
       false});
  cases.push_back(
      {"switch_on_bool_and_casts",
       program(
           Profile::Adaptive, {.results = 1},
           {block("entry",
                  {assign(0, kI1, read(0)),
                   assign(1, Scalar::integer(8),
                          ir::Expr{ir::Expr::Cast{ast::CastOp::SExt, val(0), kI1}}),
                   assign(2, kI64,
                          ir::Expr{ir::Expr::Cast{ast::CastOp::Trunc, val(1), Scalar::integer(8)}}),
                   assign(3, kI64, ir::Expr{ir::Expr::Cast{ast::CastOp::ZExt, val(2), kI64}}),
                   assign(4, kF64, ir::Expr{ir::Expr::Cast{ast::CastOp::BitCast, val(3), kI64}}),
                   assign(5, Scalar::f32(),
                          ir::Expr{ir::Expr::Cast{ast::CastOp::BitCast, val(3), kI64}}),
                   assign(6, kI32, ir::Expr{ir::Expr::Cast{ast::CastOp::FPToUI, val(4), kF64}}),
                   assign(7, kI64, ir::Expr{ir::Expr::Cast{ast::CastOp::BitCast, val(4), kF64}}),
                   assign(8, kF64,
                          ir::Expr{ir::Expr::Cast{ast::CastOp::FPExt, val(5), Scalar::f32()}}),
                   assign(9, kF64, ir::Expr{ir::Expr::Cast{ast::CastOp::UIToFP, val(6), kI32}})},
                  switch_(val(0), {{1, 1}}, 1)),
            block("next", {}, ret())}),
       {"  %v1 = sext i1 %v0 to i8\n", "  %v2 = zext i8 %v1 to i64\n",
        "  %v3 = bitcast i64 %v2 to i64\n", "  %v4 = bitcast i64 %v3 to double\n",
        "  %v5 = sitofp i64 %v3 to float\n", "  %v6 = fptoui double %v4 to i32\n",
        "  %v7 = bitcast double %v4 to i64\n", "  %v8 = fpext float %v5 to double\n",
        "  %v9 = uitofp i32 %v6 to double\n",
        "  switch i1 %v0, label %next [\n    i1 true, label %next\n  ]\n"}});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, EdgeTest, ::testing::ValuesIn(edge_cases()),
                         [](const auto &info) { return info.param.name; });

TEST(EmitQir, DeclarationKeepsFirstParameters) {
  auto p = program(Profile::Adaptive, {},
                   {block("entry",
                          {record(OutputKind::Tuple, {.count = 2}),
                           record(OutputKind::Tuple, {.value = boolean(true)}),
                           gate(GateKind::H, {}, {0}), gate(GateKind::H, {}, {1})},
                          ret())});
  const std::string text = qir(p);
  EXPECT_NE(text.find("}\n\ndeclare void @__quantum__rt__tuple_record_output(i64, i8*)\n"
                      "declare void @__quantum__qis__h__body(%Qubit*)\n\nattributes"),
            std::string::npos)
      << text;
}

// ---- refusals ----

struct RefusalCase {
  std::string name;
  ir::Gate gate;
  std::string message;
};

std::ostream &operator<<(std::ostream &os, const RefusalCase &c) { return os << c.name; }

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, RefusesWholeProgram) {
  const auto &c = GetParam();
  // Good gates before the refused one: no partial module comes back.
  auto p = program(Profile::Base, {.qubits = 12},
                   {block("entry", {gate(GateKind::H, {}, {0}), ir::Op{c.gate}}, ret())});
  const auto text = emit_qir(p);
  ASSERT_FALSE(text.has_value()) << *text;
  EXPECT_EQ(text.error(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Gates, RefusalTest,
    ::testing::Values(
        RefusalCase{"runtime_ccrx", gate_of(GateKind::Rx, {0, 1}, {2}, {val(0)}),
                    "`ccrx` with a runtime angle has no QIR intrinsic"},
        RefusalCase{"runtime_crx_unitary_kind", gate_of(GateKind::Ry, {0, 1, 2}, {3}, {val(5)}),
                    "`cccry` with a runtime angle has no QIR intrinsic"},
        RefusalCase{"too_many_controls",
                    gate_of(GateKind::X, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {11}),
                    "`cccccccccccx` has no QIR intrinsic and cannot be decomposed into one"},
        RefusalCase{"no_target", gate_of(GateKind::H, {0, 1}, {}),
                    "`cch` has no QIR intrinsic and cannot be decomposed into one"},
        RefusalCase{"unitary_two_targets",
                    gate_of(GateKind::unitary({{1, 0}, {0, 0}, {0, 0}, {1, 0}}), {0, 1}, {2, 3}),
                    "`ccunitary` has no QIR intrinsic and cannot be decomposed into one"}),
    [](const auto &info) { return info.param.name; });

// ---- tables ----

struct ConstantCase {
  ir::Const value;
  Scalar at;
  std::string text;
};

class ConstantTest : public ::testing::TestWithParam<ConstantCase> {};

TEST_P(ConstantTest, WritesAtType) {
  const auto &c = GetParam();
  EXPECT_EQ(qir_constant(c.value, c.at), c.text);
}

constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Operands, ConstantTest,
    ::testing::Values(
        ConstantCase{std::int64_t{255}, Scalar::integer(8), "-1"},
        ConstantCase{std::int64_t{127}, Scalar::integer(8), "127"},
        ConstantCase{std::int64_t{2}, kI1, "false"}, ConstantCase{std::int64_t{-1}, kI1, "true"},
        ConstantCase{std::int64_t{-5}, kI64, "-5"},
        ConstantCase{std::int64_t{-5}, Scalar::integer(128), "-5"},
        ConstantCase{std::int64_t{3}, kF64, "0x4008000000000000"},
        ConstantCase{std::int64_t{16777217}, Scalar::f32(), "0x4170000000000000"},
        ConstantCase{-2.7, kI32, "-2"}, ConstantCase{3.9, kI1, "true"},
        ConstantCase{2.7, kI1, "false"}, ConstantCase{std::nan(""), kI64, "0"},
        ConstantCase{1e300, kI64, "9223372036854775807"},
        ConstantCase{-1e300, kI64, "-9223372036854775808"}, ConstantCase{1e300, kI1, "true"},
        ConstantCase{1e300, kI32, "-1"}, ConstantCase{0.1, Scalar::f32(), "0x3FB99999A0000000"},
        ConstantCase{1.0, kF64, "0x3FF0000000000000"},
        ConstantCase{-0.0, kF64, "0x8000000000000000"},
        ConstantCase{1e300, Scalar::f32(), "0x7FF0000000000000"},
        ConstantCase{-1e39, Scalar::f32(), "0xFFF0000000000000"},
        ConstantCase{3.4028235e38, Scalar::f32(), "0x47EFFFFFE0000000"},
        ConstantCase{-kInf, Scalar::f32(), "0xFFF0000000000000"}, ConstantCase{true, kI1, "true"},
        ConstantCase{true, kI32, "1"}, ConstantCase{false, kI64, "0"},
        ConstantCase{true, Scalar::f32(), "0x3FF0000000000000"},
        ConstantCase{false, kF64, "0x0000000000000000"}));

struct NameCase {
  std::string text;
  std::string name;
};

class LlvmNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(LlvmNameTest, QuotesWhenNeeded) { EXPECT_EQ(llvm_name(GetParam().text), GetParam().name); }

INSTANTIATE_TEST_SUITE_P(Names, LlvmNameTest,
                         ::testing::Values(NameCase{"main", "main"},
                                           NameCase{"a.b$c_d-e9", "a.b$c_d-e9"},
                                           NameCase{"", "\"\""}, NameCase{"1st", "\"1st\""},
                                           NameCase{"my prog", "\"my prog\""},
                                           NameCase{"q\"\\", "\"q\\22\\5C\""},
                                           NameCase{"caf\xC3\xA9", "\"caf\\C3\\A9\""},
                                           NameCase{"del\x7F\t", "\"del\\7F\\09\""}));

TEST(EmitQir, IntrinsicsAreTheNativeSet) {
  std::size_t count = 0;
  for (int tag = 0; tag < GateKind::kCount; ++tag)
    for (std::size_t controls = 0; controls < 4; ++controls) {
      const GateKind kind(static_cast<GateKind::Tag>(tag));
      const bool native = transpile::GateSet::native().contains(kind, controls);
      EXPECT_EQ(intrinsic(kind, controls).has_value(), native) << kind.name() << controls;
      count += native ? 1 : 0;
    }
  EXPECT_EQ(count, 27u);
  EXPECT_EQ(intrinsic(GateKind::Sxdg, 0), "__quantum__qis__sx__adj");
  EXPECT_EQ(intrinsic(GateKind::Swap, 1), "__quantum__qis__cswap__body");
  EXPECT_EQ(intrinsic(GateKind::Z, 2), "__quantum__qis__ccz__body");
}

// ---- the shared corpus ----

using vorn::fixture::read_file;

std::vector<std::filesystem::path> corpus_files(const std::string &folder, const char *extension) {
  std::vector<std::filesystem::path> files;
  const auto dir = std::filesystem::path(VORN_CORPUS) / folder;
  if (std::filesystem::is_directory(dir))
    for (const auto &e : std::filesystem::directory_iterator(dir))
      if (e.path().extension() == extension)
        files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

bool has_error(const std::vector<diag::Diagnostic> &diagnostics) {
  return std::any_of(diagnostics.begin(), diagnostics.end(),
                     [](const auto &d) { return d.severity == diag::Severity::Error; });
}

// Compile-time calls in real modules nest deeply: the front end runs on the worker's stack.
fixture::QirFront front_on_worker_stack(const std::string &text) {
  fixture::QirFront out;
  fixture::on_large_stack([&] { out = fixture::qir_front(text); });
  return out;
}

TEST(EmitQir, Qasm2CorpusAssembles) {
  const auto files = corpus_files("qasm2-qasmbench-small", ".qasm");
  if (files.empty())
    GTEST_SKIP() << "no OpenQASM 2 corpus under " << VORN_CORPUS;
  std::size_t written = 0;
  for (const auto &file : files) {
    auto [p, diagnostics] = qasm::lower(read_file(file));
    if (has_error(diagnostics))
      continue;
    SCOPED_TRACE(file.filename().string());
    const auto text = emit_qir(p);
    ASSERT_TRUE(text.has_value()) << text.error();
    expect_readable(*text);
    ++written;
  }
  EXPECT_GT(written, 30u);
}

// Every corpus module that the QIR front end translates without errors is written again: LLVM
// and the project's parser accept the text, the front end translates it without a diagnostic
// the original did not have, and exploring both programs gives the same outcomes with the same
// probabilities and final states.
TEST(EmitQir, QirCorpusRoundTrips) {
  const auto files = corpus_files("qir-pyqir", ".ll");
  if (files.empty())
    GTEST_SKIP() << "no QIR corpus under " << VORN_CORPUS;
  std::size_t written = 0;
  for (const auto &file : files) {
    const auto original = front_on_worker_stack(read_file(file));
    if (has_error(original.diagnostics))
      continue;
    SCOPED_TRACE(file.filename().string());
    const auto text = emit_qir(original.program);
    ASSERT_TRUE(text.has_value()) << text.error();
    expect_readable(*text);

    const auto again = front_on_worker_stack(*text);
    for (const auto &d : again.diagnostics)
      EXPECT_TRUE(std::any_of(original.diagnostics.begin(), original.diagnostics.end(),
                              [&](const auto &o) { return o.message == d.message; }))
          << "new diagnostic: " << d.message << "\n"
          << *text;
    EXPECT_EQ(again.program.num_qubits, original.program.num_qubits);
    EXPECT_EQ(again.program.num_results, original.program.num_results);

    const auto want = equiv::explore(original.program);
    const auto got = equiv::explore(again.program);
    ASSERT_TRUE(want.has_value() && got.has_value());
    EXPECT_NEAR(got->unexplored, want->unexplored, 1e-12);
    const auto comparison = equiv::compare(want->outcomes, got->outcomes, true);
    for (const auto &line : comparison.lines)
      ADD_FAILURE() << line << "\n" << *text;
    EXPECT_TRUE(comparison.undecided.empty()) << *text;
    ++written;
  }
  EXPECT_GT(written, files.size() / 2);
}

// Every corpus module that compiles, and the fixtures, written after each optimisation level:
// the verifier finds nothing after any pass, and LLVM assembles the text. The fixtures: a branch
// the optimiser folds in front of a phi (folding a branch or emptying a block removes edges, and
// the phis at their ends must follow); a result and an aggregate that helpers return through
// inlined branches, which become phis of a result and of an aggregate; phis that choose
// between results, qubits and addresses of globals; and a result used as a wider number.
TEST(EmitQir, QirCompiledAtEveryLevelAssembles) {
  std::vector<std::filesystem::path> fixtures;
  for (const char *name :
       {"folded_branch_phi.ll", "qir_inlined_result.ll", "qir_inlined_aggregate.ll",
        "qir_unwritable_phis.ll", "qir_result_as_number.ll"})
    fixtures.push_back(std::filesystem::path(VORN_TEST_DATA) / "ll" / name);
  std::vector<std::filesystem::path> files = corpus_files("qir-pyqir", ".ll");
  files.insert(files.end(), fixtures.begin(), fixtures.end());
  for (const auto &file : files) {
    const std::string source = read_file(file);
    for (std::uint8_t level = 0; level <= 3; ++level) {
      SCOPED_TRACE(file.filename().string() + " at level " + std::to_string(level));
      const driver::Compilation c = driver::compile_for(source, level, true, {}).value();
      if (has_error(c.diagnostics)) {
        EXPECT_EQ(std::find(fixtures.begin(), fixtures.end(), file), fixtures.end())
            << "the fixture must compile";
        continue;
      }
      for (const auto &v : c.stats.violations)
        ADD_FAILURE() << v;
      const auto text = emit_qir(c.program);
      ASSERT_TRUE(text.has_value()) << text.error();
      expect_readable(*text);
    }
  }
}

} // namespace
} // namespace vorn::codegen
