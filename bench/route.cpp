// Routing random two-qubit circuits onto large maps: a 32 x 32 grid, a line of 1024, a full map of
// 256 and a 127-qubit heavy-hex map, at 1,000, 10,000 and 100,000 gates (the goal: 10,000 gates
// on the heavy-hex map in under a second). GHZ chains on heavy-hex maps, which hold a path for the
// whole chain, count the swaps the router still inserts. The tables alone
// (hop distances, and the calibrated weights of a heavy-hex calibration) are timed apart from
// the trials. Counters: swaps inserted, trials run, and the process's peak memory.
#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "device/calibration.hpp"
#include "device/route.hpp"
#include "ir/ir.hpp"
#include "simulator/rng.hpp"

namespace {

namespace ir = vorn::ir;
namespace route = vorn::route;
using vorn::simulator::SplitMix64;

// Heavy hex on 127 qubits: seven rows of qubits in chains (14, five of 15, 14), joined by four
// bridge qubits between neighbouring rows at every fourth position, offset by two from one
// gap to the next.
route::Coupling heavy_hex() {
  route::Coupling c;
  std::vector<std::vector<std::int64_t>> rows; // qubit at each position, -1 where absent
  std::uint64_t next = 0;
  auto add_row = [&](int first, int last) {
    std::vector<std::int64_t> row(15, -1);
    for (int pos = first; pos <= last; ++pos) {
      row[pos] = static_cast<std::int64_t>(next++);
      if (pos > first)
        c.edges.emplace_back(row[pos - 1], row[pos]);
    }
    rows.push_back(std::move(row));
  };
  add_row(0, 13);
  for (int r = 0; r < 6; ++r) {
    std::vector<std::pair<int, std::uint64_t>> bridges;
    for (int pos = r % 2 == 0 ? 0 : 2; pos < 15; pos += 4)
      bridges.emplace_back(pos, next++);
    if (r < 5)
      add_row(0, 14);
    else
      add_row(1, 14);
    for (const auto &[pos, q] : bridges) {
      c.edges.emplace_back(rows[r][pos], q);
      c.edges.emplace_back(q, rows[r + 1][pos]);
    }
  }
  c.qubits = next;
  return c;
}

route::Coupling named(int which) {
  switch (which) {
  case 0:
    return *route::Coupling::parse("grid:32x32");
  case 1:
    return *route::Coupling::parse("line:1024");
  case 2:
    return *route::Coupling::parse("full:256");
  default:
    return heavy_hex();
  }
}

// Qiskit's CouplingMap.from_heavy_hex(5) (57 qubits) as its edge list, both directions of each
// edge in Qiskit's order.
constexpr const char *kHeavyHex57 =
    "0-37,1-37,37-0,37-1,1-38,2-38,38-1,38-2,2-39,3-39,39-2,39-3,3-40,4-40,40-3,40-4,"
    "5-41,6-41,41-5,41-6,6-42,7-42,42-6,42-7,7-43,8-43,43-7,43-8,8-44,9-44,44-8,44-9,"
    "10-45,11-45,45-10,45-11,11-46,12-46,46-11,46-12,12-47,13-47,47-12,47-13,13-48,14-48,"
    "48-13,48-14,15-49,16-49,49-15,49-16,16-50,17-50,50-16,50-17,17-51,18-51,51-17,51-18,"
    "18-52,19-52,52-18,52-19,20-53,21-53,53-20,53-21,21-54,22-54,54-21,54-22,22-55,23-55,"
    "55-22,55-23,23-56,24-56,56-23,56-24,0-25,5-25,25-0,25-5,9-30,14-30,30-9,30-14,10-31,"
    "15-31,31-10,31-15,19-36,24-36,36-19,36-24,26-38,26-42,38-26,42-26,27-40,27-44,40-27,"
    "44-27,28-41,28-45,41-28,45-28,29-43,29-47,43-29,47-29,32-46,32-50,46-32,50-32,33-48,"
    "33-52,48-33,52-33,34-49,34-53,49-34,53-34,35-51,35-55,51-35,55-35";

const char *map_name(int which) {
  static const char *names[] = {"grid:32x32", "line:1024", "full:256", "heavy-hex:127"};
  return names[which];
}

ir::Program random_cx(std::uint32_t qubits, std::size_t gates) {
  std::uint64_t state = 7;
  ir::Program p;
  p.name = "bench";
  p.num_qubits = qubits;
  ir::Block b;
  b.label = "entry";
  b.term = ir::Term{ir::Term::Ret{}};
  b.ops.reserve(gates);
  for (std::size_t i = 0; i < gates; ++i) {
    const auto a = static_cast<ir::QubitId>(SplitMix64::next_u64(state) % qubits);
    auto t = static_cast<ir::QubitId>(SplitMix64::next_u64(state) % (qubits - 1));
    t += t >= a;
    ir::Gate g;
    g.kind = ir::GateKind::X;
    g.controls = {a};
    g.targets = {t};
    b.ops.push_back(ir::Op{std::move(g)});
  }
  p.blocks.push_back(std::move(b));
  return p;
}

double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Routes a copy of `input` once per iteration; the swaps of the last routing (skipping the case
// when routing fails).
std::uint64_t time_routing(benchmark::State &state, const ir::Program &input,
                           const route::Coupling &coupling) {
  std::uint64_t swaps = 0;
  for (auto _ : state) {
    ir::Program p = input;
    const auto stats = route::route(p, coupling);
    if (!stats) {
      state.SkipWithError(stats.error().c_str());
      return 0;
    }
    swaps = stats->swaps;
    benchmark::DoNotOptimize(p);
  }
  return swaps;
}

void Route(benchmark::State &state) {
  const auto which = static_cast<int>(state.range(0));
  const auto gates = static_cast<std::size_t>(state.range(1));
  const route::Coupling coupling = named(which);
  const ir::Program input = random_cx(static_cast<std::uint32_t>(coupling.qubits), gates);
  const std::uint64_t swaps = time_routing(state, input, coupling);
  state.SetLabel(map_name(which));
  state.counters["swaps"] = static_cast<double>(swaps);
  state.counters["trials"] = static_cast<double>(route::trial_count(gates));
  state.counters["peak_MiB"] = peak_mib();
}
// The line at 10,000 gates and more, and the grid at 100,000, are left out: the line at 1,000
// gates already takes minutes (random pairs lie hundreds of hops apart), and the time grows with
// the gates times their distances.
BENCHMARK(Route)
    ->ArgsProduct({{2, 3}, {1'000, 10'000, 100'000}})
    ->Args({0, 1'000})
    ->Args({0, 10'000})
    ->Args({1, 1'000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// h q[0], then cx q[i], q[i + 1] for i = 0 .. n - 2, then every qubit measured.
ir::Program ghz_chain(std::uint32_t n) {
  ir::Program p;
  p.name = "ghz";
  p.num_qubits = n;
  p.num_results = n;
  ir::Block b;
  b.label = "entry";
  b.term = ir::Term{ir::Term::Ret{}};
  ir::Gate h;
  h.kind = ir::GateKind::H;
  h.targets = {0};
  b.ops.push_back(ir::Op{std::move(h)});
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    ir::Gate g;
    g.kind = ir::GateKind::X;
    g.controls = {i};
    g.targets = {i + 1};
    b.ops.push_back(ir::Op{std::move(g)});
  }
  for (std::uint32_t i = 0; i < n; ++i)
    b.ops.push_back(ir::Op{ir::Op::Measure{.qubit = i, .result = i, .span = {}}});
  p.blocks.push_back(std::move(b));
  return p;
}

// A chain of n qubits on the 57-qubit map (range 0 = 0) or the 127-qubit one (range 0 = 1).
// Counters: swaps, and the routed program's two-qubit gates (the chain's cx and the swaps).
void Chain(benchmark::State &state) {
  const bool large = state.range(0) != 0;
  const auto n = static_cast<std::uint32_t>(state.range(1));
  const route::Coupling coupling = large ? heavy_hex() : *route::Coupling::parse(kHeavyHex57);
  const std::uint64_t swaps = time_routing(state, ghz_chain(n), coupling);
  state.SetLabel(large ? "heavy-hex:127" : "heavy-hex:57");
  state.counters["swaps"] = static_cast<double>(swaps);
  state.counters["two_qubit"] = static_cast<double>(n - 1 + swaps);
}
BENCHMARK(Chain)->Args({0, 10})->Args({0, 20})->Args({0, 40})->Args({1, 65})->Unit(
    benchmark::kMillisecond);

// The tables of one routing call: hop distances, and with a calibration its weights.
void Tables(benchmark::State &state) {
  const auto which = static_cast<int>(state.range(0));
  const bool calibrated = state.range(1) != 0;
  const route::Coupling coupling = named(which);
  vorn::calibration::Map<vorn::calibration::Pair> errors;
  std::uint64_t seed = 3;
  for (const auto &[a, b] : coupling.edges)
    errors[{std::min(a, b), std::max(a, b)}] =
        0.001 + 0.02 * static_cast<double>(SplitMix64::next_u64(seed) % 1000) / 1000;
  vorn::calibration::Calibration cal;
  cal.cx_error = vorn::calibration::Table<vorn::calibration::Pair>(std::move(errors));
  for (auto _ : state) {
    auto router = route::Router::make(coupling, calibrated ? &cal : nullptr);
    benchmark::DoNotOptimize(router);
  }
  state.SetLabel(std::string(map_name(which)) + (calibrated ? " calibrated" : ""));
  state.counters["peak_MiB"] = peak_mib();
}
BENCHMARK(Tables)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Unit(benchmark::kMillisecond);

} // namespace
