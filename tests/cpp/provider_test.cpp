#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/provider.hpp"
#include "ir/ir.hpp"
#include "program_builder.hpp"

namespace {

namespace build = vorn::build;
namespace provider = vorn::provider;
using build::boolean;
using build::gate;
using build::measure;
using build::num;
using build::real;
using build::val;
using vorn::ir::GateKind;
using vorn::ir::Op;
using vorn::ir::Profile;
using vorn::ir::Program;

Program straight(std::uint32_t qubits, std::vector<Op> ops, std::uint32_t results = 0) {
  return build::program(Profile::Base, {.qubits = qubits, .results = results},
                        {build::block(std::move(ops), build::ret())});
}

std::string job_of(std::string_view circuit, std::uint32_t qubits = 2) {
  return "{\"target\": \"simulator\", \"shots\": 100, \"name\": \"vorn\", \"input\": {\"format\": "
         "\"ionq.circuit.v0\", \"gateset\": \"qis\", \"qubits\": " +
         std::to_string(qubits) + ", \"circuit\": [" + std::string(circuit) + "]}}";
}

// ---- the job writer ----

struct WriterCase {
  const char *name;
  Program program;
  std::string expected; // the whole job, or the refusal
  bool refused = false;
};

void PrintTo(const WriterCase &c, std::ostream *os) { *os << c.name; }

class IonqWriter : public testing::TestWithParam<WriterCase> {};

TEST_P(IonqWriter, WritesTheJobOrRefuses) {
  const auto &c = GetParam();
  const auto job = provider::ionq(c.program, "simulator", 100);
  if (c.refused) {
    ASSERT_FALSE(job) << *job;
    EXPECT_EQ(job.error(), c.expected);
  } else {
    ASSERT_TRUE(job) << job.error();
    EXPECT_EQ(*job, c.expected);
  }
}

const char *const kAfterMeasure =
    "IonQ measures once at the end, so gates and resets cannot follow a measurement";

INSTANTIATE_TEST_SUITE_P(
    Cases, IonqWriter,
    testing::Values(
        WriterCase{"Empty", straight(0, {}), job_of("", 1)},
        WriterCase{"EveryNamedGate",
                   straight(2, {gate(GateKind::X, {}, {0}), gate(GateKind::Y, {}, {1}),
                                gate(GateKind::Z, {}, {0}), gate(GateKind::H, {}, {0}),
                                gate(GateKind::S, {}, {0}), gate(GateKind::T, {}, {0}),
                                gate(GateKind::Sdg, {}, {0}), gate(GateKind::Tdg, {}, {0}),
                                gate(GateKind::Sx, {}, {0}), gate(GateKind::Sxdg, {}, {0}),
                                gate(GateKind::I, {}, {1})}),
                   job_of(R"({"gate": "x", "target": 0}, {"gate": "y", "target": 1}, )"
                          R"({"gate": "z", "target": 0}, {"gate": "h", "target": 0}, )"
                          R"({"gate": "s", "target": 0}, {"gate": "t", "target": 0}, )"
                          R"({"gate": "si", "target": 0}, {"gate": "ti", "target": 0}, )"
                          R"({"gate": "v", "target": 0}, {"gate": "vi", "target": 0})")},
        WriterCase{"BellWithMeasurementsAndRecords",
                   straight(2,
                            {gate(GateKind::H, {}, {0}), gate(GateKind::X, {0}, {1}), measure(0, 0),
                             measure(1, 1), measure(1, 1), build::record_result(0),
                             build::message("done")},
                            2),
                   job_of(R"({"gate": "h", "target": 0}, )"
                          R"({"gate": "x", "target": 1, "controls": [0]})")},
        WriterCase{"Rotations",
                   straight(1, {gate(GateKind::Rz, {}, {0}, {real(0.25)}),
                                gate(GateKind::Rx, {}, {0}, {num(2)}),
                                gate(GateKind::Ry, {}, {0}, {real(M_PI / 2)}),
                                gate(GateKind::Rz, {}, {0}, {real(0.0)}),
                                gate(GateKind::Rz, {}, {0}, {real(-0.0)}),
                                gate(GateKind::Rx, {}, {0}, {boolean(true)}),
                                gate(GateKind::Ry, {}, {0}, {real(1e-7)})}),
                   job_of(R"({"gate": "rz", "target": 0, "rotation": 0.25}, )"
                          R"({"gate": "rx", "target": 0, "rotation": 2}, )"
                          R"({"gate": "ry", "target": 0, "rotation": 1.5707963267948966}, )"
                          R"({"gate": "rz", "target": 0, "rotation": 0}, )"
                          R"({"gate": "rz", "target": 0, "rotation": -0}, )"
                          R"({"gate": "rx", "target": 0, "rotation": 1}, )"
                          R"({"gate": "ry", "target": 0, "rotation": 0.0000001})",
                          1)},
        WriterCase{"SwapAndControlledSwap",
                   straight(3, {gate(GateKind::Swap, {}, {0, 1}), gate(GateKind::Swap, {2}, {1, 0}),
                                gate(GateKind::Z, {2, 0}, {1})}),
                   job_of(R"({"gate": "swap", "targets": [0, 1]}, )"
                          R"({"gate": "swap", "targets": [1, 0], "controls": [2]}, )"
                          R"({"gate": "z", "target": 1, "controls": [2, 0]})",
                          3)},
        WriterCase{"TwoBlocks",
                   build::program(Profile::Adaptive, {.qubits = 1},
                                  {build::block({}, build::br(1)), build::block({}, build::ret())}),
                   "IonQ runs straight line programs, without branches or loops", true},
        WriterCase{"ResetAtTheStart", straight(1, {build::reset(0), gate(GateKind::H, {}, {0})}),
                   kAfterMeasure, true},
        WriterCase{"IdentityAfterMeasurement",
                   straight(1, {measure(0, 0), gate(GateKind::I, {}, {0})}, 1), kAfterMeasure,
                   true},
        WriterCase{
            "R1EvenAsTheLastGate",
            straight(1, {gate(GateKind::H, {}, {0}), gate(GateKind::R1, {}, {0}, {real(0.5)})}),
            "IonQ has no `r1` gate, compile with --gates first", true},
        WriterCase{"Unitary", straight(1, {gate(GateKind::unitary({1, 0, 0, 1}), {}, {0})}),
                   "IonQ has no `unitary` gate, compile with --gates first", true},
        WriterCase{"XWithTwoTargets", straight(2, {gate(GateKind::X, {}, {0, 1})}),
                   "a gate needs one target, or two for swap", true},
        WriterCase{"AngleAtRunTime", straight(1, {gate(GateKind::Rz, {}, {0}, {val(0)})}),
                   "IonQ needs every angle at compile time", true},
        WriterCase{"AngleMissing", straight(1, {gate(GateKind::Ry, {}, {0})}),
                   "IonQ needs every angle at compile time", true},
        // NaN and the infinities have no JSON form: refused rather than written as bare words.
        WriterCase{"NaNAngle",
                   straight(1, {gate(GateKind::Rx, {}, {0},
                                     {real(std::numeric_limits<double>::quiet_NaN())})}),
                   "IonQ needs every angle to be a finite number", true},
        WriterCase{"InfiniteAngle",
                   straight(1, {gate(GateKind::Rz, {}, {0},
                                     {real(-std::numeric_limits<double>::infinity())})}),
                   "IonQ needs every angle to be a finite number", true}),
    [](const testing::TestParamInfo<WriterCase> &info) { return info.param.name; });

TEST(IonqWriter, EscapesTheTargetAsAJsonString) {
  const Program p = straight(1, {gate(GateKind::H, {}, {0})});
  const auto job = provider::ionq(p, "qpu\"x\\y\nz\x01\xff", 7);
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(*job, "{\"target\": \"qpu\\\"x\\\\y\\nz\\u0001\xEF\xBF\xBD\", \"shots\": 7, "
                  "\"name\": \"vorn\", \"input\": {\"format\": \"ionq.circuit.v0\", "
                  "\"gateset\": \"qis\", \"qubits\": 1, \"circuit\": [{\"gate\": \"h\", "
                  "\"target\": 0}]}}");
}

} // namespace
