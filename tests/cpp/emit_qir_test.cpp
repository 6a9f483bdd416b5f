// The writers' value types and the QIR text writer: the type inference, a golden module, the
// writer's tables (operands, assignments, casts, terminators, records, names), its refusals,
// gate decompositions read back and rebuilt as unitaries, and llvm-as and the project's own
// LLVM parser as independent readers of every text.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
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

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "emit/codegen.hpp"
#include "program_builder.hpp"
#include "qasm/qasm.hpp"
#include "qir/parse.hpp"
#include "unitary_check.hpp"

namespace vorn::codegen {
namespace {

using namespace vorn::build;
using ir::GateKind;
using ir::OutputKind;
using ir::Profile;
using ir::Scalar;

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

} // namespace
} // namespace vorn::codegen
