// Small programs every engine must run alike, and the check that runs one on an engine and
// compares its outcomes with the state vector: the engine's exact probabilities where it gives
// them, and always its per-shot counts against the reference probabilities by a chi-square test.
// A new engine joins by writing an adapter (see StateVectorEngine: Engine, make, measure and
// optionally probabilities) and instantiating the table for it. An engine that draws every shot
// from one run gives `counts(program, shots, seed)` in place of Engine, make and measure.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ir/ir.hpp"
#include "program_builder.hpp"
#include "simulator/exec.hpp"
#include "simulator/rng.hpp"
#include "simulator/state.hpp"

namespace vorn::fixture {

// Result key (exec::format_results) to probability, or to a count of shots.
using Distribution = std::map<std::string, double>;
using Counts = std::map<std::string, std::uint64_t>;

struct EngineProgram {
  std::string name;
  ir::Program program;
};
inline void PrintTo(const EngineProgram &p, std::ostream *os) { *os << p.name; }

namespace detail {

using ir::GateKind;

// A random circuit over `qubits` qubits from a fixed seed, measured whole at the end: gates
// drawn from `kinds`, Swap on two qubits, X, Y and Z controlled half of the time (which keeps a
// Clifford circuit Clifford), the others alone.
inline ir::Program random_circuit(std::uint32_t qubits, std::size_t gates, std::uint64_t seed,
                                  const std::vector<GateKind::Tag> &kinds) {
  using namespace build;
  std::uint64_t rng = seed;
  auto pick = [&](std::uint64_t n) { return simulator::SplitMix64::next_u64(rng) % n; };
  std::vector<ir::Op> ops;
  for (std::size_t i = 0; i < gates; ++i) {
    const GateKind::Tag kind = kinds[pick(kinds.size())];
    const auto a = static_cast<QubitId>(pick(qubits));
    const auto b = static_cast<QubitId>((a + 1 + pick(qubits - 1)) % qubits);
    if (kind == GateKind::Swap)
      ops.push_back(gate(kind, {}, {a, b}));
    else if ((kind == GateKind::X || kind == GateKind::Y || kind == GateKind::Z) && pick(2) == 0)
      ops.push_back(gate(kind, {b}, {a}));
    else
      ops.push_back(gate(kind, {}, {a}));
  }
  for (std::uint32_t q = 0; q < qubits; ++q)
    ops.push_back(measure(q, q));
  return program(ir::Profile::Base, {.qubits = qubits, .results = qubits},
                 {block("entry", std::move(ops), ret())});
}

} // namespace detail

// The table: Bell, GHZ, random Clifford and Clifford+T circuits, a measured qubit reset and
// used again, and a branch on a measured bit.
inline std::vector<EngineProgram> engine_programs() {
  using namespace build;
  using ir::GateKind;
  using ir::Profile;
  const std::vector<GateKind::Tag> clifford = {GateKind::H,  GateKind::S,    GateKind::Sdg,
                                               GateKind::X,  GateKind::Y,    GateKind::Z,
                                               GateKind::Sx, GateKind::Sxdg, GateKind::Swap};
  std::vector<GateKind::Tag> clifford_t = clifford;
  clifford_t.push_back(GateKind::T);
  clifford_t.push_back(GateKind::Tdg);

  std::vector<EngineProgram> out;
  out.push_back({"bell", program(Profile::Base, {.qubits = 2, .results = 2},
                                 {block("entry",
                                        {gate(GateKind::H, {}, {0}), gate(GateKind::X, {0}, {1}),
                                         measure(0, 0), measure(1, 1)},
                                        ret())})});
  out.push_back({"ghz", program(Profile::Base, {.qubits = 4, .results = 4},
                                {block("entry",
                                       {gate(GateKind::H, {}, {0}), gate(GateKind::X, {0}, {1}),
                                        gate(GateKind::X, {1}, {2}), gate(GateKind::X, {2}, {3}),
                                        measure(0, 0), measure(1, 1), measure(2, 2), measure(3, 3)},
                                       ret())})});
  out.push_back({"random_clifford", detail::random_circuit(4, 40, 4, clifford)});
  out.push_back({"random_clifford_t", detail::random_circuit(4, 40, 6, clifford_t)});
  // A measured qubit is reset and used again; its first outcome is entangled with qubit 1.
  out.push_back(
      {"measure_reset",
       program(Profile::Adaptive, {.qubits = 3, .results = 4},
               {block("entry",
                      {gate(GateKind::H, {}, {0}), gate(GateKind::X, {0}, {1}), measure(0, 0),
                       reset(0), gate(GateKind::Ry, {}, {0}, {real(1.1)}),
                       gate(GateKind::X, {0}, {2}), measure(0, 1), measure(1, 2), measure(2, 3)},
                      ret())})});
  // What happens to qubit 1 depends on the measured bit of qubit 0.
  out.push_back({"branch", program(Profile::Adaptive, {.qubits = 2, .results = 2, .values = 1},
                                   {block("entry",
                                          {gate(GateKind::Ry, {}, {0}, {real(0.9)}), measure(0, 0),
                                           assign(0, ir::Scalar::i1(), read(0))},
                                          cond_br(val(0), 1, 2)),
                                    block("one", {gate(GateKind::Ry, {}, {1}, {real(2.2)})}, br(3)),
                                    block("zero", {gate(GateKind::H, {}, {1})}, br(3)),
                                    block("end", {measure(1, 1)}, ret())})});
  return out;
}

// The exact distribution of a program's result keys, by following every measurement outcome on
// the state vector with its probability (chance, then collapse): no random draw is involved.
inline Distribution reference_distribution(const ir::Program &program) {
  using simulator::state::State;
  Distribution out;
  std::vector<std::vector<bool>> paths = {{}}; // forced outcomes, one per measurement or reset
  while (!paths.empty()) {
    const std::vector<bool> path = std::move(paths.back());
    paths.pop_back();
    auto state = State::create(program.num_qubits);
    if (!state)
      throw std::runtime_error(state.error().message);
    std::size_t next = 0;
    double weight = 1;
    std::optional<double> open; // the chance of 1 where the path runs out
    const auto run = simulator::exec::run_with(
        program, *state,
        [&](State &s, ir::QubitId q) {
          const double p1 = s.chance(q);
          if (next == path.size()) {
            open = p1;
            return 2;
          }
          const bool outcome = path[next++];
          weight *= outcome ? p1 : 1 - p1;
          s.collapse(q, outcome);
          return outcome ? 1 : 0;
        },
        [](State &, const ir::Op &, bool) {});
    if (open) {
      for (const bool outcome : {false, true})
        if ((outcome ? *open : 1 - *open) > 1e-12) {
          paths.push_back(path);
          paths.back().push_back(outcome);
        }
    } else if (run.stopped) {
      throw std::runtime_error("the program hits the step limit");
    } else {
      out[simulator::exec::format_results(run.results)] += weight;
    }
  }
  return out;
}

// Counts against probabilities: any count of an outcome of probability below 1e-12 fails;
// otherwise Pearson's chi-square over the outcomes, those expected fewer than 5 times pooled,
// against its 1 - 1e-4 quantile (Wilson-Hilferty). Seeds are fixed, so a pass is stable.
inline ::testing::AssertionResult counts_match(const Counts &counts, const Distribution &want) {
  std::uint64_t shots = 0;
  for (const auto &[key, n] : counts) {
    shots += n;
    const auto it = want.find(key);
    if (it == want.end() || it->second < 1e-12)
      return ::testing::AssertionFailure()
             << "outcome " << key << " seen " << n << " times, but it is impossible";
  }
  std::vector<std::pair<double, double>> bins; // (observed, expected)
  std::pair<double, double> pooled{0, 0};
  for (const auto &[key, p] : want) {
    const auto it = counts.find(key);
    const double observed = it == counts.end() ? 0 : static_cast<double>(it->second);
    const double expected = p * static_cast<double>(shots);
    if (expected < 5) {
      pooled.first += observed;
      pooled.second += expected;
    } else {
      bins.push_back({observed, expected});
    }
  }
  if (pooled.second > 0) {
    if (pooled.second >= 5 || bins.empty()) {
      bins.push_back(pooled);
    } else {
      auto smallest = std::min_element(bins.begin(), bins.end(),
                                       [](auto &a, auto &b) { return a.second < b.second; });
      smallest->first += pooled.first;
      smallest->second += pooled.second;
    }
  }
  if (bins.size() < 2)
    return ::testing::AssertionSuccess();
  double chi2 = 0;
  for (const auto &[o, e] : bins)
    chi2 += (o - e) * (o - e) / e;
  const double df = static_cast<double>(bins.size() - 1);
  const double z = 3.719; // the 1 - 1e-4 quantile of the standard normal
  const double h = 2 / (9 * df);
  const double critical = df * std::pow(1 - h + z * std::sqrt(h), 3);
  if (chi2 <= critical)
    return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << "chi-square " << chi2 << " over " << df << " degrees of freedom exceeds " << critical
          << " after " << shots << " shots;";
  for (const auto &[key, p] : want) {
    const auto it = counts.find(key);
    failure << "\n  " << key << ": seen " << (it == counts.end() ? 0 : it->second) << ", expected "
            << p * static_cast<double>(shots);
  }
  return failure;
}

// Probabilities against probabilities, outcome by outcome.
inline ::testing::AssertionResult distributions_match(const Distribution &got,
                                                      const Distribution &want, double tol) {
  std::set<std::string> keys;
  for (const auto &[k, p] : got)
    keys.insert(k);
  for (const auto &[k, p] : want)
    keys.insert(k);
  for (const std::string &k : keys) {
    const double g = got.contains(k) ? got.at(k) : 0, w = want.contains(k) ? want.at(k) : 0;
    if (std::abs(g - w) > tol)
      return ::testing::AssertionFailure()
             << "outcome " << k << " has probability " << g << ", expected " << w;
  }
  return ::testing::AssertionSuccess();
}

// Per-shot counts of a program: every shot on a fresh engine through the interpreter, its
// measurements drawn from one stream seeded once.
template <class Adapter>
Counts sample_counts(const ir::Program &program, std::uint64_t shots, std::uint64_t seed) {
  Counts counts;
  std::uint64_t rng = simulator::SplitMix64::measurement_stream(seed);
  for (std::uint64_t s = 0; s < shots; ++s) {
    auto engine = Adapter::make(program);
    const auto run = simulator::exec::run_with(
        program, engine,
        [&](typename Adapter::Engine &e, ir::QubitId q) { return Adapter::measure(e, q, rng); },
        [](typename Adapter::Engine &, const ir::Op &, bool) {});
    if (run.stopped)
      throw std::runtime_error("a shot hit the step limit");
    ++counts[simulator::exec::format_results(run.results)];
  }
  return counts;
}

// Runs one program of the table on an engine and compares it with the state-vector reference:
// the adapter's exact probabilities when it has them for this program, then per-shot counts.
template <class Adapter>
::testing::AssertionResult check_engine(const EngineProgram &p, std::uint64_t shots = 4000,
                                        std::uint64_t seed = 20261212) {
  const Distribution want = reference_distribution(p.program);
  if constexpr (requires { Adapter::probabilities(p.program); }) {
    if (const std::optional<Distribution> exact = Adapter::probabilities(p.program)) {
      auto r = distributions_match(*exact, want, 1e-9);
      if (!r)
        return r << " (" << p.name << ", exact probabilities)";
    }
  }
  Counts counts;
  if constexpr (requires { Adapter::counts(p.program, shots, seed); })
    counts = Adapter::counts(p.program, shots, seed);
  else
    counts = sample_counts<Adapter>(p.program, shots, seed);
  auto r = counts_match(counts, want);
  if (!r)
    r << " (" << p.name << ")";
  return r;
}

// The state vector as an engine under test: it measures with one draw per measurement, and for
// programs whose measurements all come last its amplitudes give the probabilities directly.
struct StateVectorEngine {
  using Engine = simulator::state::State;

  static Engine make(const ir::Program &p) {
    auto s = Engine::create(p.num_qubits);
    if (!s)
      throw std::runtime_error(s.error().message);
    return std::move(*s);
  }
  static int measure(Engine &e, ir::QubitId q, std::uint64_t &rng) {
    return e.measure(q, rng) ? 1 : 0;
  }

  // Nothing for a program with branches, resets, reads of results, or gates after a measurement
  // of their qubits.
  static std::optional<Distribution> probabilities(const ir::Program &program) {
    if (program.blocks.size() != 1 || !program.blocks[0].term.successors().empty())
      return std::nullopt;
    std::vector<bool> measured(program.num_qubits);
    for (const ir::Op &op : program.blocks[0].ops) {
      if (const auto *m = op.as<ir::Op::Measure>()) {
        measured.at(m->qubit) = true;
      } else if (op.as_gate()) {
        for (ir::QubitId q : op.qubits())
          if (measured.at(q))
            return std::nullopt;
      } else if (!op.as<ir::Op::Message>() && !op.as<ir::Op::Record>()) {
        return std::nullopt;
      }
    }
    Engine state = make(program);
    simulator::exec::run_with(
        program, state, [](Engine &, ir::QubitId) { return 0; },
        [](Engine &, const ir::Op &, bool) {});
    const simulator::exec::Plan plan = simulator::exec::measurement_plan(program);
    Distribution out;
    for (std::size_t i = 0; i < state.re.size(); ++i) {
      const double p = state.re[i] * state.re[i] + state.im[i] * state.im[i];
      if (p == 0)
        continue;
      std::vector<bool> results(program.num_results);
      for (const auto &[q, r] : plan)
        results.at(r) = (i >> q) & 1;
      out[simulator::exec::format_results(results)] += p;
    }
    return out;
  }
};

} // namespace vorn::fixture
