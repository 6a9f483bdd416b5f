// Pulse-level output: the lowering into rz, sx, x and cx with its four refusals, the OpenQASM 3
// text with its calibrations and delays, and the schedule table, against golden texts worked out
// by hand from the calibration's numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device/calibration.hpp"
#include "device/pulse.hpp"
#include "program_builder.hpp"
#include "unitary_check.hpp"

namespace vorn::pulse {
namespace {

using build::gate;
using build::measure;
using calibration::Calibration;
using K = ir::GateKind;

Calibration parsed(std::string_view text) {
  auto c = Calibration::parse(text);
  if (!c)
    ADD_FAILURE() << "refused: " << c.error();
  return c ? *std::move(c) : Calibration{};
}

ir::Program straight(std::vector<ir::Op> ops, std::uint32_t qubits = 3, std::uint32_t results = 1) {
  return build::program(ir::Profile::Adaptive, {.qubits = qubits, .results = results},
                        {build::block("entry", std::move(ops), build::ret())});
}

const Calibration &device() {
  static const Calibration c = parsed("cx 0 1 0.01\ncx 1 2 0.01\ncx 0 2 0.01\n"
                                      "time cx 0 1 300\ntime cx 1 2 40\n"
                                      "time single 0 35\ntime single 1 35\ntime single 2 40\n"
                                      "time readout 2 1000\n"
                                      "frequency 0 5.125\nfrequency 1 5\nfrequency 2 4.875\n"
                                      "drive 0 0.25 1.5\ncross 0 1 0.3\n");
  return c;
}

std::string emitted(const ir::Program &p, const Calibration &c = device()) {
  auto text = emit(p, c);
  if (!text)
    ADD_FAILURE() << "refused: " << text.error();
  return text ? *text : std::string();
}

const char *const kHeader = "OPENQASM 3.0;\ndefcalgrammar \"openpulse\";\n\ncal {\n";

TEST(Emit, EmptyProgram) {
  const ir::Program p = straight({}, 0, 0);
  EXPECT_EQ(emitted(p), std::string(kHeader) + "}\n\n\n");
  EXPECT_EQ(schedule(p, device()),
            "  start ns     end ns  operation\n\ntotal 0.0 ns on 0 qubits\n");
}

TEST(Emit, GoldenProgram) {
  const ir::Program p =
      straight({gate(K::X, {}, {0}), gate(K::Rz, {}, {0}, {build::real(-1.5707963267948966)}),
                gate(K::X, {0}, {1}), gate(K::X, {}, {2}), gate(K::X, {1}, {2}), measure(2, 0)});
  EXPECT_EQ(emitted(p), std::string(kHeader) +
                            "  port d0;\n"
                            "  frame q0_drive = newframe(d0, 5125000000, 0);\n"
                            "  port d1;\n"
                            "  frame q1_drive = newframe(d1, 5000000000, 0);\n"
                            "  port d2;\n"
                            "  frame q2_drive = newframe(d2, 4875000000, 0);\n"
                            "  frame q0_q1_cross = newframe(d0, 5000000000, 0);\n"
                            "  frame q1_q2_cross = newframe(d1, 4875000000, 0);\n"
                            "}\n"
                            "\n"
                            "defcal rz(angle[20] theta) $0 {\n"
                            "  shift_phase(q0_drive, -theta);\n"
                            "}\n"
                            "defcal sx $0 {\n"
                            "  play(q0_drive, drag(0.25, 35ns, 8.75ns, 1.5));\n"
                            "}\n"
                            "defcal x $0 {\n"
                            "  play(q0_drive, drag(0.5, 35ns, 8.75ns, 1.5));\n"
                            "}\n"
                            "defcal rz(angle[20] theta) $1 {\n"
                            "  shift_phase(q1_drive, -theta);\n"
                            "}\n"
                            "defcal sx $1 {\n"
                            "  play(q1_drive, drag(0.2, 35ns, 8.75ns, 0));\n"
                            "}\n"
                            "defcal x $1 {\n"
                            "  play(q1_drive, drag(0.4, 35ns, 8.75ns, 0));\n"
                            "}\n"
                            "defcal rz(angle[20] theta) $2 {\n"
                            "  shift_phase(q2_drive, -theta);\n"
                            "}\n"
                            "defcal sx $2 {\n"
                            "  play(q2_drive, drag(0.2, 40ns, 10ns, 0));\n"
                            "}\n"
                            "defcal x $2 {\n"
                            "  play(q2_drive, drag(0.4, 40ns, 10ns, 0));\n"
                            "}\n"
                            "defcal cx $0, $1 {\n"
                            "  play(q0_q1_cross, gaussian_square(0.3, 300ns, 260ns, 10ns));\n"
                            "}\n"
                            "defcal cx $1, $2 {\n"
                            "  play(q1_q2_cross, gaussian_square(0.1, 40ns, 20ns, 5ns));\n"
                            "}\n"
                            "\n"
                            "bit[1] c;\n"
                            "x $0;\n"
                            "rz(-1.5707963267948966) $0;\n"
                            "delay[35ns] $1;\n"
                            "cx $0, $1;\n"
                            "x $2;\n"
                            "delay[295ns] $2;\n"
                            "cx $1, $2;\n"
                            "c[0] = measure $2;\n");
  EXPECT_EQ(schedule(p, device()), "  start ns     end ns  operation\n"
                                   "       0.0       35.0  x $0\n"
                                   "      35.0       35.0  rz(-1.5707963267948966) $0\n"
                                   "      35.0      335.0  cx $0, $1\n"
                                   "       0.0       40.0  x $2\n"
                                   "     335.0      375.0  cx $1, $2\n"
                                   "     375.0     1375.0  c[0] = measure $2\n"
                                   "\n"
                                   "total 1375.0 ns on 3 qubits\n");
}

// The pairs of cx calibrations in the output, in order.
std::vector<std::string> cx_calibrations(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t at = text.find("defcal cx "); at != text.npos;
       at = text.find("defcal cx ", at + 1))
    out.emplace_back(text.substr(at + 10, text.find(' ', at + 14) - at - 10));
  return out;
}

TEST(Emit, LoweringKeepsTheUnitaryAndItsDirections) {
  struct Case {
    ir::Op gate;
    std::vector<std::string> calibrations;
  };
  const std::vector<Case> cases{
      {gate(K::Z, {0}, {1}), {"$0, $1"}},
      {gate(K::Swap, {}, {0, 1}), {"$0, $1", "$1, $0"}},
      {gate(K::H, {}, {1}), {}},
  };
  for (const Case &c : cases) {
    const ir::Program p = straight({c.gate}, 2, 0);
    const ir::Program before = p;
    auto low = lowered(p, device());
    ASSERT_TRUE(low) << low.error();
    for (const ir::Gate *g : low->gates())
      EXPECT_TRUE(statement(ir::Op{*g})) << ir::render_program(*low);
    EXPECT_TRUE(
        fixture::equal_up_to_phase(*fixture::unitary_of(*low), *fixture::unitary_of(p), 1e-9));
    const std::string text = emitted(p);
    EXPECT_EQ(cx_calibrations(text), c.calibrations) << text;
    const bool reverse = text.find("frame q1_q0_cross") != text.npos;
    EXPECT_EQ(reverse, c.calibrations.size() == 2);
    EXPECT_EQ(text.find("frame q0_q1_cross") != text.npos, !c.calibrations.empty());
    EXPECT_EQ(p, before);
  }
}

TEST(Emit, CrossAmplitudeFollowsTheGateDirection) {
  // the edge is (0, 2) either way; the amplitude is the one written for 2 then 0
  const Calibration c = parsed("cx 0 2 0.01\nfrequency 0 5\nfrequency 2 6\ncross 0 2 0.4\n"
                               "cross 2 0 0.7\ntime cx 0 2 100\n");
  const std::string text = emitted(straight({gate(K::X, {2}, {0})}, 3, 0), c);
  EXPECT_NE(text.find("  frame q2_q0_cross = newframe(d2, 5000000000, 0);\n"), text.npos) << text;
  EXPECT_NE(text.find("defcal cx $2, $0 {\n  play(q2_q0_cross, gaussian_square(0.7, 100ns, 60ns, "
                      "10ns));\n}\n"),
            text.npos)
      << text;
  EXPECT_TRUE(text.ends_with("\n\ncx $2, $0;\n")) << text;
}

TEST(Emit, MeasuredQubitAndResults) {
  // a qubit that is only measured still gets its port, frame and calibrations
  const ir::Program p = straight({measure(1, 0), measure(1, 2), build::reset(1)}, 2, 3);
  const std::string text = emitted(p);
  EXPECT_NE(text.find("  port d1;\n  frame q1_drive = newframe(d1, 5000000000, 0);\n}\n"),
            text.npos);
  EXPECT_NE(text.find("defcal x $1 {"), text.npos);
  EXPECT_EQ(text.find("d0"), text.npos);
  // readout of qubit 1 takes the mean readout time, 1000 ns, and so does the reset
  EXPECT_TRUE(text.ends_with("\n\nbit[3] c;\nc[0] = measure $1;\nc[2] = measure $1;\nreset $1;\n"))
      << text;
  EXPECT_EQ(schedule(p, device()), "  start ns     end ns  operation\n"
                                   "       0.0     1000.0  c[0] = measure $1\n"
                                   "    1000.0     2000.0  c[2] = measure $1\n"
                                   "    2000.0     3000.0  reset $1\n"
                                   "\n"
                                   "total 3000.0 ns on 1 qubits\n");
  // no results, no bits
  const std::string none = emitted(straight({gate(K::X, {}, {0})}, 1, 0));
  EXPECT_EQ(none.find("bit["), none.npos);
  EXPECT_TRUE(none.ends_with("}\n\nx $0;\n")) << none;
}

TEST(Emit, DelaysAboveTheGrainOnly) {
  // qubit 1 waits exactly the one-qubit time of qubit 0 before the cx
  for (const auto &[single, delay] : std::vector<std::pair<std::string, std::string>>{
           {"0.000000001", ""},
           {"0.000000002", "delay[0.000000002ns] $1;\n"},
           {"12.5", "delay[12.5ns] $1;\n"}}) {
    const Calibration c =
        parsed("cx 0 1 0.01\nfrequency 0 5\nfrequency 1 5\ntime single 0 " + single + "\n");
    const std::string text =
        emitted(straight({gate(K::X, {}, {0}), gate(K::X, {0}, {1})}, 2, 0), c);
    EXPECT_TRUE(text.ends_with("\nx $0;\n" + delay + "cx $0, $1;\n")) << text;
  }
}

TEST(Statement, ByOp) {
  EXPECT_EQ(statement(gate(K::Rz, {}, {4}, {build::num(2)})), "rz(2) $4;");
  EXPECT_EQ(statement(gate(K::Rz, {}, {4}, {build::boolean(true)})), "rz(1) $4;");
  EXPECT_EQ(statement(gate(K::Rz, {}, {4}, {build::real(0.1)})), "rz(0.1) $4;");
  EXPECT_EQ(statement(gate(K::Rz, {}, {4}, {build::val(0)})), std::nullopt);
  EXPECT_EQ(statement(gate(K::Sx, {}, {3})), "sx $3;");
  EXPECT_EQ(statement(gate(K::X, {0, 1}, {3})), std::nullopt);
  EXPECT_EQ(statement(gate(K::H, {}, {3})), std::nullopt);
  EXPECT_EQ(statement(build::record_result(0)), std::nullopt);
}

TEST(Refusal, Messages) {
  const Calibration none; // no frequencies, no edges
  const ir::Program branches = build::program(
      ir::Profile::Adaptive, {.qubits = 1},
      {build::block("entry", {}, build::br(1)), build::block("next", {}, build::ret())});
  EXPECT_EQ(emit(branches, none).error(), "a pulse schedule needs a straight line program");
  EXPECT_EQ(schedule(branches, none).error(), "a pulse schedule needs a straight line program");

  const std::string rz = "`rz` has no pulse, since angles must be known at compile time";
  const ir::Program runtime = straight({gate(K::Rz, {}, {0}, {build::val(0)})});
  EXPECT_EQ(emit(runtime, device()).error(), rz);
  const ir::Program controlled = straight({gate(K::Rz, {1}, {0}, {build::val(0)})});
  EXPECT_EQ(emit(controlled, device()).error(), rz);
  EXPECT_EQ(schedule(controlled, device()).error(), rz);

  const Calibration line = parsed("cx 1 2 0.01\nfrequency 0 5\nfrequency 1 5\nfrequency 2 5\n");
  EXPECT_EQ(emit(straight({gate(K::X, {1}, {0})}), line).error(),
            "qubits 1 and 0 are not coupled in the calibration, compile with --calibration so the "
            "program is routed");

  const Calibration partial = parsed("cx 0 1 0.01\nfrequency 0 5\n");
  EXPECT_EQ(schedule(straight({gate(K::X, {}, {0}), measure(1, 0)}), partial).error(),
            "the calibration gives no frequency for qubit 1, add a line `frequency 1 GHz`");
}

} // namespace
} // namespace vorn::pulse
