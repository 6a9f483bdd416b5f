// The text circuit diagram: symbols, centring, row labels, wires between a gate's qubits.
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "emit/codegen.hpp"
#include "program_builder.hpp"

namespace vorn::codegen {
namespace {

using namespace vorn::build;
// The builder's number, not the numeric helpers' namespace.
using ir::GateKind;
using ir::Profile;
using vorn::build::num;

ir::Program circuit(std::uint32_t qubits, std::vector<ir::Op> ops) {
  return program(Profile::Unrestricted, {.qubits = qubits, .results = 4},
                 {block("entry", std::move(ops), ret())});
}

TEST(EmitCircuit, BellPair) {
  EXPECT_EQ(emit_circuit(circuit(2, {gate(GateKind::H, {}, {0}), gate(GateKind::X, {0}, {1})})),
            "q0: H-*-\n"
            "q1: --+-\n");
}

TEST(EmitCircuit, NoQubitsAndNoOps) {
  EXPECT_EQ(emit_circuit(circuit(0, {})), "(no qubits)\n");
  EXPECT_EQ(emit_circuit(program(Profile::Base, {}, {})), "(no qubits)\n");
  EXPECT_EQ(emit_circuit(circuit(1, {})), "q0: \n");
}

TEST(EmitCircuit, LabelsWidenBeforeTheColon) {
  const std::string out = emit_circuit(circuit(12, {})).value();
  EXPECT_EQ(out.substr(0, 12), "q0 : \nq1 : \n");
  EXPECT_NE(out.find("q9 : \nq10: \nq11: \n"), std::string::npos) << out;
  EXPECT_EQ(out.size(), 12u * 6u);
}

// Every cell is centred in the widest cell's width, the extra dash after it.
TEST(EmitCircuit, WideCellWidensEveryColumn) {
  EXPECT_EQ(emit_circuit(
                circuit(2, {gate(GateKind::H, {}, {0}), gate(GateKind::Rx, {}, {1}, {real(0.5)})})),
            "q0: ---H--------------\n"
            "q1: ---------RX(0.50)-\n");
}

TEST(EmitCircuit, WireBetweenOutermostQubits) {
  // cz 0 -> 2: the untouched middle row is crossed.
  EXPECT_EQ(emit_circuit(circuit(3, {gate(GateKind::Z, {0}, {2})})), "q0: *-\nq1: |-\nq2: Z-\n");
  // Controls on both sides of the target: the target's symbol is not overwritten.
  EXPECT_EQ(emit_circuit(circuit(3, {gate(GateKind::X, {2, 0}, {1})})), "q0: *-\nq1: +-\nq2: *-\n");
  // swap 1, 3
  EXPECT_EQ(emit_circuit(circuit(4, {gate(GateKind::Swap, {}, {1, 3})})),
            "q0: --\nq1: x-\nq2: |-\nq3: x-\n");
}

TEST(EmitCircuit, MeasureResetAndClassicalOps) {
  EXPECT_EQ(emit_circuit(circuit(2, {measure(1, 0), assign(0, read(0)), record_result(0),
                                     message("m"), store(0, num(1)), reset(0)})),
            "q0: --0-\n"
            "q1: M---\n");
}

// Qubits at or beyond the count are skipped; the op keeps its column.
TEST(EmitCircuit, OutOfRangeQubitsSkipped) {
  EXPECT_EQ(emit_circuit(circuit(
                2, {gate(GateKind::X, {0}, {5}), measure(9, 0),
                    gate(GateKind::Swap, {}, {std::numeric_limits<ir::QubitId>::max(), 1})})),
            "q0: *-----\n"
            "q1: ----x-\n");
}

TEST(EmitCircuit, BlocksDrawnInOrder) {
  auto p = program(
      Profile::Adaptive, {.qubits = 1, .results = 1},
      {block("a", {gate(GateKind::H, {}, {0})}, br(1)), block("b", {measure(0, 0)}, ret())});
  EXPECT_EQ(emit_circuit(p), "q0: H-M-\n");
}

struct SymbolCase {
  const char *name;
  ir::Op op;
  const char *symbol;
};

class EmitCircuitSymbol : public testing::TestWithParam<SymbolCase> {};

// On one qubit the lone cell sets the width, so the row is the symbol and one dash.
TEST_P(EmitCircuitSymbol, OneQubit) {
  EXPECT_EQ(emit_circuit(circuit(1, {GetParam().op})),
            std::string("q0: ") + GetParam().symbol + "-\n");
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Table, EmitCircuitSymbol,
    testing::Values(SymbolCase{"i", gate(GateKind::I, {}, {0}), "I"},
                    SymbolCase{"x", gate(GateKind::X, {}, {0}), "X"},
                    SymbolCase{"y", gate(GateKind::Y, {}, {0}), "Y"},
                    SymbolCase{"z", gate(GateKind::Z, {}, {0}), "Z"},
                    SymbolCase{"h", gate(GateKind::H, {}, {0}), "H"},
                    SymbolCase{"s", gate(GateKind::S, {}, {0}), "S"},
                    SymbolCase{"sdg", gate(GateKind::Sdg, {}, {0}), "SDG"},
                    SymbolCase{"t", gate(GateKind::T, {}, {0}), "T"},
                    SymbolCase{"tdg", gate(GateKind::Tdg, {}, {0}), "TDG"},
                    SymbolCase{"sx", gate(GateKind::Sx, {}, {0}), "SX"},
                    SymbolCase{"sxdg", gate(GateKind::Sxdg, {}, {0}), "SXDG"},
                    SymbolCase{"unitary", gate(GateKind::unitary({}), {}, {0}), "U"},
                    SymbolCase{"rx_runtime", gate(GateKind::Rx, {}, {0}, {val(0)}), "RX"},
                    SymbolCase{"ry_int", gate(GateKind::Ry, {}, {0}, {num(2)}), "RY(2.00)"},
                    SymbolCase{"rz_neg", gate(GateKind::Rz, {}, {0}, {real(-1.5707963)}),
                               "RZ(-1.57)"},
                    SymbolCase{"r1_bool", gate(GateKind::R1, {}, {0}, {boolean(true)}), "R1(1.00)"},
                    SymbolCase{"r1_nan", gate(GateKind::R1, {}, {0}, {real(kNaN)}), "R1(NaN)"},
                    SymbolCase{"measure", measure(0, 0), "M"}, SymbolCase{"reset", reset(0), "0"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace vorn::codegen
