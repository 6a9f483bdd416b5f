// Routing random two-qubit circuits onto large maps: a 32 x 32 grid, a line of 1024, a full map of
// 256 and a 127-qubit heavy-hex map, at 1,000, 10,000 and 100,000 gates (the goal: 10,000 gates
// on the heavy-hex map in under a second). The tables alone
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

void Route(benchmark::State &state) {
  const auto which = static_cast<int>(state.range(0));
  const auto gates = static_cast<std::size_t>(state.range(1));
  const route::Coupling coupling = named(which);
  const ir::Program input = random_cx(static_cast<std::uint32_t>(coupling.qubits), gates);
  std::uint64_t swaps = 0;
  for (auto _ : state) {
    ir::Program p = input;
    const auto stats = route::route(p, coupling);
    if (!stats) {
      state.SkipWithError(stats.error().c_str());
      return;
    }
    swaps = stats->swaps;
    benchmark::DoNotOptimize(p);
  }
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
