// The noise model of a calibration: gate errors and durations by gate width, idle channels, the
// clock's as-soon-as-possible schedule, and the infidelity, schedule and timeline walks, checked
// on small devices whose numbers are worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/calibration.hpp"
#include "program_builder.hpp"
#include "support/panic.hpp"

namespace vorn::calibration {
namespace {

using build::gate;
using build::gate_of;
using build::measure;
using build::reset;
using K = ir::GateKind;

Calibration parsed(std::string_view text) {
  auto c = Calibration::parse(text);
  if (!c)
    ADD_FAILURE() << "refused: " << c.error();
  return c ? *std::move(c) : Calibration{};
}

// A device with errors and times worked out below by hand.
const Calibration &device() {
  static const Calibration c = parsed("cx 0 1 0.5\ncx 1 2 0.5\ncx 0 2 0.5\ncx 2 3 0.1\n"
                                      "single 0 0.001\nsingle 1 0.002\n"
                                      "readout 0 0.03\n"
                                      "time cx 0 1 100\ntime cx 1 2 200\ntime cx 0 2 300\n"
                                      "time single 0 50\ntime single 1 70\n"
                                      "time readout 0 1000\n");
  return c;
}

TEST(GateError, ByWidth) {
  const Calibration &c = device();
  // one qubit: its own entry, diagonal kinds alike; no entry means no error, without a mean
  EXPECT_EQ(c.gate_error(gate_of(K::Rz, {}, {0}, {build::real(0.3)})), 0.001);
  EXPECT_EQ(c.gate_error(gate_of(K::X, {}, {1})), 0.002);
  EXPECT_EQ(c.gate_error(gate_of(K::H, {}, {2})), 0.0);
  // two qubits: the pair's cx error in either order, a swap as three cx gates
  EXPECT_EQ(c.gate_error(gate_of(K::X, {3}, {2})), 0.1);
  EXPECT_EQ(c.gate_error(gate_of(K::Z, {1}, {0})), 0.5);
  EXPECT_EQ(c.gate_error(gate_of(K::Swap, {}, {1, 0})), 0.875);
  // a pair that is no edge takes the mean of all cx errors
  EXPECT_DOUBLE_EQ(c.gate_error(gate_of(K::X, {1}, {3})), (0.5 + 0.5 + 0.5 + 0.1) / 4);
  // three qubits: two cx gates per pair, 1 - (1/4)^3
  EXPECT_EQ(c.gate_error(gate_of(K::X, {0, 1}, {2})), 0.984375);
  EXPECT_EQ(c.gate_error(gate_of(K::Swap, {2}, {0, 1})), 0.984375);
  EXPECT_EQ(c.gate_error(gate_of(K::X, {}, {})), 0.0);
}

TEST(Duration, ByOp) {
  const Calibration &c = device();
  // diagonal one-qubit kinds are free; others take the qubit's time, or the mean without one
  for (const K kind : {K::I, K::Z, K::S, K::Sdg, K::T, K::Tdg, K::Rz, K::R1})
    EXPECT_EQ(c.duration(gate(kind, {}, {0},
                              kind.num_params() ? std::vector{build::real(1.0)}
                                                : std::vector<ir::Operand>{})),
              0.0)
        << kind.name();
  EXPECT_EQ(c.duration(gate(K::X, {}, {0})), 50.0);
  EXPECT_EQ(c.duration(gate(K::Rx, {}, {1}, {build::real(1.0)})), 70.0);
  EXPECT_EQ(c.duration(gate(K::Sx, {}, {3})), 60.0);
  EXPECT_EQ(c.duration(ir::Op{gate_of(K::unitary(simulator::matrix::Matrix2{}), {}, {0})}), 50.0);
  // two qubits, a swap three times as long; a pair without a time takes the mean
  EXPECT_EQ(c.duration(gate(K::Z, {2}, {1})), 200.0);
  EXPECT_EQ(c.duration(gate(K::Swap, {}, {0, 1})), 300.0);
  EXPECT_EQ(c.duration(gate(K::X, {2}, {3})), 200.0);
  // three qubits: two cx times per pair
  EXPECT_EQ(c.duration(gate(K::X, {2, 0}, {1})), 1200.0);
  // measurement and reset last the readout time (the mean for a qubit without one)
  EXPECT_EQ(c.duration(measure(0, 0)), 1000.0);
  EXPECT_EQ(c.duration(reset(0)), 1000.0);
  EXPECT_EQ(c.duration(reset(2)), 1000.0);
  EXPECT_EQ(c.duration(build::message("m")), 0.0);
  // a device without cx times: two-qubit gates take none
  EXPECT_EQ(parsed("cx 0 1 0.1").duration(gate(K::X, {0}, {1})), 0.0);
}

TEST(Idle, Channels) {
  const Calibration c = parsed("cx 0 1 0.1\nt1 1 10\nt1 2 10\nt2 2 20\nt1 3 1\nt2 3 1000\n"
                               "t1 4 0\nt2 4 0\nt2 5 0\n");
  EXPECT_EQ(c.idle(0, 500.0), (Pauli{0, 0, 0}));
  const double p = (1.0 - std::exp(-0.05)) / 4; // 500 ns of a 10 us T1
  EXPECT_EQ(c.idle(1, 500.0), (Pauli{p, p, 0}));
  const Pauli both = c.idle(2, 500.0);
  EXPECT_EQ(both.px, p);
  EXPECT_EQ(both.py, p);
  EXPECT_DOUBLE_EQ(both.pz, (1.0 - std::exp(-0.025)) / 2 - p);
  // a dephasing weaker than the relaxation gives no Z error
  EXPECT_EQ(c.idle(3, 500.0).pz, 0.0);
  EXPECT_GT(c.idle(3, 500.0).px, 0.0);
  // a coherence time of 0: no wait is no error (0/0 would be NaN); any wait saturates
  EXPECT_EQ(c.idle(4, 0.0), (Pauli{0, 0, 0}));
  EXPECT_EQ(c.idle(5, 0.0), (Pauli{0, 0, 0}));
  EXPECT_EQ(c.idle(4, 1.0), (Pauli{0.25, 0.25, 0.25}));
  EXPECT_EQ(c.idle(5, 1.0), (Pauli{0, 0, 0.5}));
}

TEST(Clock, StartsEachOpWhenItsQubitsAreFree) {
  const Calibration &c = device();
  Clock clock;
  const ir::Op cx = gate(K::X, {0}, {1});
  EXPECT_TRUE(clock.begin(c, cx).empty());
  EXPECT_EQ(clock.start, 0.0);
  clock.end(c, cx);
  // the x follows at once: one channel, for qubit 0, with no wait
  const ir::Op x0 = gate(K::X, {}, {0});
  EXPECT_EQ(clock.begin(c, x0), (IdleChannels{{0, c.idle(0, 0.0)}}));
  EXPECT_EQ(clock.start, 100.0);
  clock.end(c, x0);
  // a fresh qubit far away starts at 0, and the clock grows to it
  const ir::Op x5 = gate(K::X, {}, {5});
  EXPECT_TRUE(clock.begin(c, x5).empty());
  EXPECT_EQ(clock.start, 0.0);
  clock.end(c, x5);
  ASSERT_EQ(clock.ends.size(), 6u);
  EXPECT_EQ(clock.ends[0], std::optional(150.0));
  EXPECT_EQ(clock.ends[1], std::optional(100.0));
  EXPECT_EQ(clock.ends[2], std::nullopt);
  EXPECT_EQ(clock.ends[5], std::optional(60.0));
  // an op without qubits starts at 0 and reports nothing
  EXPECT_TRUE(clock.begin(c, build::message("m")).empty());
  EXPECT_EQ(clock.start, 0.0);
}

TEST(Clock, ReportsEachWaitInQubitOrder) {
  const Calibration c = parsed("cx 0 1 0.1\ntime cx 0 1 10\nt1 0 1\nt1 1 1\nt2 1 1\n");
  Clock clock;
  clock.ends = {100.0, 40.0};
  const ir::Op cx = gate(K::X, {0}, {1});
  const IdleChannels channels = clock.begin(c, cx);
  EXPECT_EQ(clock.start, 100.0);
  EXPECT_EQ(channels, (IdleChannels{{0, c.idle(0, 0.0)}, {1, c.idle(1, 60.0)}}));
  EXPECT_GT(channels[1].rates.pz, 0.0);
  clock.end(c, cx);
  EXPECT_EQ(clock.ends, (std::vector<std::optional<double>>{110.0, 110.0}));
}

TEST(Clock, EndingOnAQubitNoOpBeganIsABrokenInvariant) {
  Clock clock;
  EXPECT_THROW(clock.end(device(), gate(K::X, {}, {3})), Panic);
}

TEST(Walks, InfidelityCountsGatesAndMeasurements) {
  const Calibration &c = device();
  const std::vector<ir::Op> ops = {
      gate(K::X, {}, {0}), gate(K::X, {0}, {1}), gate(K::Swap, {}, {0, 1}),
      measure(0, 0),       measure(1, 1),        reset(0),
      build::message("m"), gate(K::X, {}, {3})};
  // x 0.001, cx 0.5, swap 0.875, readout 0.03 on qubit 0 and none on 1; resets add nothing
  const double want = -std::log(0.999) - std::log(0.5) - std::log(0.125) - std::log(0.97);
  EXPECT_NEAR(c.infidelity(ops), want, 1e-12);
  std::vector<const ir::Op *> pointers;
  for (const ir::Op &op : ops)
    pointers.push_back(&op);
  EXPECT_EQ(c.infidelity(std::span<const ir::Op *const>(pointers)), c.infidelity(ops));
  EXPECT_EQ(c.infidelity(std::span<const ir::Op>{}), 0.0);
}

TEST(Walks, ScheduleAddsTheIdleNoise) {
  const Calibration c = parsed("cx 0 1 0.1\ntime cx 0 1 300\ntime single 0 50\n"
                               "time single 1 100\ntime readout 0 1000\nt1 0 10\nt2 0 20\n"
                               "t1 1 0\n");
  // x on 0 ends at 50, x on 1 at 100; the cx starts at 100 with qubit 0 idle for 50 ns and
  // ends at 400; the measurement of 0 then runs from 400 to 1400. Qubit 1 has a T1 of 0 but
  // never waits, so it adds nothing (and no NaN).
  const std::vector<ir::Op> ops = {gate(K::X, {}, {0}), gate(K::X, {}, {1}), gate(K::X, {0}, {1}),
                                   measure(0, 0), gate(K::X, {}, {1})};
  const double px = (1.0 - std::exp(-50.0 / 10'000)) / 4;
  const double v = (1.0 - std::exp(-50.0 / 20'000)) / 2;
  // the last x waits for nothing on qubit 1: the cx ended it at 400
  const auto [total, idle] = c.schedule(ops);
  EXPECT_EQ(total, 1400.0);
  EXPECT_NEAR(idle, -std::log(1.0 - (px + v)), 1e-15);
  EXPECT_EQ(c.timeline(ops), (std::vector<std::pair<double, double>>{
                                 {0, 50}, {0, 100}, {100, 400}, {400, 1400}, {400, 500}}));
  std::vector<const ir::Op *> pointers;
  for (const ir::Op &op : ops)
    pointers.push_back(&op);
  EXPECT_EQ(c.schedule(std::span<const ir::Op *const>(pointers)), c.schedule(ops));
  // a wait on a qubit whose T1 is 0 saturates its channel: qubit 1 waits 100 ns for the cx
  // while qubit 0 runs two x gates; every other wait is 0
  const std::vector<ir::Op> waits = {gate(K::X, {}, {1}), gate(K::Swap, {}, {0, 1}),
                                     gate(K::X, {}, {0}), gate(K::X, {}, {0}),
                                     gate(K::X, {0}, {1})};
  EXPECT_EQ(c.schedule(waits), (std::pair{1400.0, -std::log1p(-0.5)}));
}

TEST(Walks, EmptyAndClassicalOps) {
  const Calibration &c = device();
  EXPECT_EQ(c.schedule(std::span<const ir::Op>{}), (std::pair{0.0, 0.0}));
  const std::vector<ir::Op> classical = {build::message("a"), build::message("b")};
  EXPECT_EQ(c.schedule(classical), (std::pair{0.0, 0.0}));
  const std::vector<ir::Op> ops = {build::message("a"), gate(K::X, {}, {1}), build::message("b")};
  EXPECT_EQ(c.timeline(ops), (std::vector<std::pair<double, double>>{{0, 0}, {0, 70}, {0, 0}}));
}

} // namespace
} // namespace vorn::calibration
