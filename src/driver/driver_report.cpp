// The run report: what was compiled, which engine runs it, the drawing, the simulation's final
// state and tallies, readout mitigation, the observable's expectation and the simulation time.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/observable.hpp"
#include "driver/driver.hpp"
#include "emit/codegen.hpp"
#include "simulator/exec.hpp"
#include "support/panic.hpp"
#include "support/text.hpp"

namespace vorn::driver {

namespace {

// The widest program the state vector holds.
constexpr std::uint64_t kStateQubits = simulator::state::kMaxQubits;
// From this width the memory note gives no figure: 2^(n - 26) GiB no longer means anything.
constexpr std::uint64_t kNoFigureQubits = 60;
// Drawings of more cells than this (depth times qubits) are not printed.
constexpr std::uint64_t kMaxDrawnCells = 200'000;
// Extrapolation never runs on fewer shots than this.
constexpr std::uint64_t kMinExtrapolationShots = 1000;

std::expected<simulator::exec::ExecOutcome, Failure>
or_failure(std::expected<simulator::exec::ExecOutcome, simulator::state::OutOfMemory> run) {
  if (!run)
    return std::unexpected(Failure{Failure::Kind::OutOfMemory, std::move(run.error().message)});
  return std::move(*run);
}

// The program a noisy expectation reads and where it holds the source's qubits: `observed`,
// compiled for it, or else `compilation` itself, without the measurements that end it there.
struct Observed {
  const ir::Program *compiled = nullptr;
  std::optional<ir::Program> removed; // `compilation`'s program without its terminal measurements
  observable::Placement placement;

  const ir::Program &program() const { return removed ? *removed : *compiled; }
};

std::expected<Observed, std::string> observed_program(const Compilation &compilation,
                                                      const Compilation *observed,
                                                      const observable::Observable &given) {
  const Compilation &source = observed ? *observed : compilation;
  std::expected<observable::Placement, std::string> placed = placement(source, given);
  if (!placed)
    return std::unexpected(std::move(placed.error()));
  Observed out;
  out.placement = std::move(*placed);
  out.compiled = &source.program;
  if (!observed)
    out.removed = observable::terminal(compilation.program);
  return out;
}

// The expectation of the options' observable.
bool observe(Output &out, const Compilation &compilation, const Compilation *observed,
             const observable::Observable &given) {
  return expectation(out, observed ? *observed : compilation, given);
}

void extrapolation(Output &out, const Options &options, const Compilation &compilation,
                   const Compilation *observed, std::uint64_t seed) {
  const std::uint64_t shots = std::max(options.shots, kMinExtrapolationShots);
  const std::expected<Observed, std::string> read =
      observed_program(compilation, observed, *options.observable);
  if (!read) {
    out.eprintln("error: cannot extrapolate: " + read.error());
    return;
  }
  std::expected<observable::Extrapolation, Failure> zne = observable::extrapolate(
      read->program(), read->placement, *options.observable, *options.calibration, shots, seed);
  if (!zne) {
    out.eprintln("error: cannot extrapolate: " + zne.error().message);
    return;
  }
  std::string line =
      "noisy expectation at 1x, 2x and 3x noise over " + std::to_string(shots) + " shots: ";
  text::append_fixed(line, zne->e1, 6);
  line += ", ";
  text::append_fixed(line, zne->e2, 6);
  line += ", ";
  text::append_fixed(line, zne->e3, 6);
  out.println(line);
  line = "zero noise extrapolation: ";
  text::append_fixed(line, zne->extrapolated + 0.0, 6);
  out.println(line);
}

// The three lines of a program too wide for the state vector that no other engine takes.
void refuse_width(Output &out, std::uint64_t n) {
  out.eprintln("error: this program needs " + std::to_string(n) +
               " qubits, but the simulator supports at most " + std::to_string(kStateQubits));
  if (n < kNoFigureQubits) {
    std::string note = "note: a " + std::to_string(n) + " qubit state vector would need ";
    // 16 bytes per amplitude: 2^n * 2^4 / 2^30 GiB.
    text::append_fixed(note, std::ldexp(1.0, static_cast<int>(n) - 26), 1);
    out.eprintln(note + " GiB of memory");
  } else {
    out.eprintln("note: a " + std::to_string(n) + " qubit state vector does not fit in memory");
  }
  out.eprintln("note: use --emit qir, qasm3, json or circuit to compile without simulating");
}

void print_drawing(Output &out, const ir::Program &program) {
  const std::uint64_t n = program.num_qubits;
  const std::uint64_t depth = program.depth();
  std::uint64_t cells = 0;
  std::expected<std::string, std::string> drawing;
  if (__builtin_mul_overflow(n, depth, &cells) || cells > kMaxDrawnCells ||
      !(drawing = codegen::emit_circuit(program))) {
    out.println("circuit: " + std::to_string(n) + " qubits by depth " + std::to_string(depth) +
                " is too large to draw here, use --emit circuit");
    return;
  }
  out.print(*drawing);
}

void print_state(Output &out, const simulator::state::State &state, std::uint64_t n,
                 bool per_shot) {
  out.println();
  if (per_shot)
    out.println("state after the last shot:");
  out.print(state.render());
  out.println();
  for (std::uint64_t q = 0; q < n; ++q) {
    // `chance` is 0 for a qubit beyond the state's width.
    std::string line = "  P(q" + std::to_string(q) + " = 1) = ";
    text::append_fixed(line, state.chance(q), 6);
    out.println(line);
  }
}

void print_mitigated(Output &out, const calibration::Calibration &calibration,
                     const ir::Program &program,
                     const std::map<std::string, std::uint64_t> &counts) {
  const std::optional<std::vector<calibration::Outcome>> rows =
      calibration.mitigate(program, counts);
  if (!rows || rows->empty()) {
    out.eprintln("note: readout mitigation needs between 1 and 20 measured results");
    return;
  }
  std::size_t width = 0;
  for (const auto &[key, p] : *rows)
    width = std::max(width, key.size());
  out.println();
  out.println("mitigated measurement, readout errors undone:");
  for (const auto &[key, p] : *rows) {
    std::string line = "  " + key;
    line.append(width - key.size(), ' ');
    line += "  ";
    text::append_fixed(line, p, 4);
    out.println(line);
  }
}

} // namespace

bool runnable(const ir::Program &program) {
  return program.num_qubits <= kStateQubits || simulator::exec::scalable(program);
}

std::expected<simulator::exec::ExecOutcome, Failure>
simulate(const ir::Program &program, const simulator::exec::RunSettings &settings,
         const calibration::Calibration *noise, std::optional<std::size_t> bond) {
  namespace exec = simulator::exec;
  if (!runnable(program))
    return std::unexpected(Failure{Failure::Kind::InvalidInput,
                                   "this program needs " + std::to_string(program.num_qubits) +
                                       " qubits, the simulator supports at most " +
                                       std::to_string(kStateQubits)});
  if (noise != nullptr)
    return or_failure(exec::execute_noisy(program, settings, *noise));
  if (bond) {
    auto bonded = exec::execute_bonded(program, settings, *bond);
    if (!bonded)
      return std::unexpected(
          Failure{Failure::Kind::OutOfMemory, std::move(bonded.error().message)});
    if (*bonded)
      return std::move(**bonded);
  }
  return or_failure(exec::execute(program, settings));
}

Failure step_limit() { return {Failure::Kind::StepLimit, simulator::exec::StepLimit{}.message}; }

std::uint64_t clock_seed(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0 || nanoseconds < 0)
    return 1;
  // Unsigned arithmetic wraps at 2^64, as the seed is defined to.
  return static_cast<std::uint64_t>(seconds) * 1'000'000'000u +
         static_cast<std::uint64_t>(nanoseconds);
}

std::uint64_t clock_seed() {
  std::timespec now{};
  if (std::timespec_get(&now, TIME_UTC) == 0)
    return 1;
  return clock_seed(static_cast<std::int64_t>(now.tv_sec), static_cast<std::int64_t>(now.tv_nsec));
}

std::expected<observable::Placement, std::string>
placement(const Compilation &compilation, const observable::Observable &observable) {
  if (std::optional<std::string> wide =
          observable::width_message(observable, compilation.source_qubits))
    return std::unexpected(std::move(*wide));
  if (compilation.reuse)
    return std::unexpected(
        std::string("qubit reuse moved qubits onto other wires, so the observable's qubits "
                    "cannot be followed"));
  observable::Placement out{compilation.source_qubits, {}, compilation.ends};
  if (compilation.route)
    out.layout = compilation.route->layout;
  else if (compilation.relabel)
    out.layout = compilation.relabel->first;
  return out;
}

void print_tally(Output &out, std::string_view label, std::string_view suffix,
                 const std::map<std::string, std::uint64_t> &tally) {
  if (tally.empty())
    return;
  std::vector<std::pair<std::string_view, std::uint64_t>> rows(tally.begin(), tally.end());
  std::uint64_t total = 0;
  std::size_t width = 0;
  for (const auto &[key, count] : rows) {
    total += count;
    width = std::max(width, key.size());
  }
  // Keys are distinct, so count then key is a total order and any sort gives the stable result.
  // (Not stable_sort: libstdc++ 12's uses the deprecated get_temporary_buffer.)
  std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  out.println();
  std::string line;
  line.append(label).append(" over ").append(std::to_string(total)).append(" shots");
  line.append(suffix).append(":");
  out.println(line);
  for (const auto &[key, count] : rows) {
    line = "  ";
    line.append(key).append(width - key.size(), ' ').append("  ");
    const std::string digits = std::to_string(count);
    if (digits.size() < 8)
      line.append(8 - digits.size(), ' ');
    line += digits;
    line += "   ";
    text::append_fixed(line, static_cast<double>(count) / static_cast<double>(total), 4);
    out.println(line);
  }
}

std::expected<double, Failure> exact_expectation(const Compilation &compilation,
                                                 const observable::Observable &observable) {
  if (compilation.untargeted)
    return observable::expectation(*compilation.untargeted,
                                   observable::Placement{compilation.source_qubits, {}, {}},
                                   observable);
  std::expected<observable::Placement, std::string> placed = placement(compilation, observable);
  if (!placed)
    return std::unexpected(Failure{Failure::Kind::InvalidInput, std::move(placed.error())});
  return observable::expectation(observable::terminal(compilation.program), *placed, observable);
}

bool expectation(Output &out, const Compilation &compilation,
                 const observable::Observable &observable) {
  const std::expected<double, Failure> value = exact_expectation(compilation, observable);
  if (!value) {
    out.eprintln("error: cannot compute the expectation: " + value.error().message);
    return false;
  }
  std::string line = "expectation of " + observable.text() + ": ";
  text::append_fixed(line, *value + 0.0, 6);
  out.println(line);
  return true;
}

std::expected<std::uint8_t, Failure> execute(const Options &options, const Compilation &compilation,
                                             Output &out, const Compilation *observed) {
  namespace exec = simulator::exec;
  const ir::Program &program = compilation.program;
  const std::uint64_t n = program.num_qubits;

  if (!runnable(program)) {
    if (options.observable)
      return observe(out, compilation, observed, *options.observable) ? 0 : 1;
    refuse_width(out, n);
    return 1;
  }

  const std::uint64_t seed = options.seed ? *options.seed : clock_seed();
  const exec::RunSettings settings{
      .shots = options.shots, .seed = seed, .keep_state = options.state};

  out.println("source:  " + options.input);
  out.println("kernel:  " +
              (options.bond ? std::string("matrix product state") : exec::kernel(program)));
  out.println("program: " + summary(program));
  const opt::OptStats &stats = compilation.stats;
  if (!stats.passes.empty()) {
    const std::uint64_t removed =
        stats.gates_before > stats.gates_after ? stats.gates_before - stats.gates_after : 0;
    out.println("optimised: " + std::to_string(removed) + " gates removed (" +
                std::to_string(stats.gates_before) + " -> " + std::to_string(stats.gates_after) +
                ")");
  }
  out.println();
  print_drawing(out, program);

  const auto start = std::chrono::steady_clock::now();
  const calibration::Calibration *noise =
      options.calibration && options.noisy ? &*options.calibration : nullptr;
  std::expected<exec::ExecOutcome, Failure> run = simulate(program, settings, noise, options.bond);
  if (!run)
    return std::unexpected(std::move(run.error()));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const exec::ExecOutcome &outcome = *run;

  if (options.noisy)
    out.println("noise:   calibration error rates applied to every gate and measurement");
  if (outcome.discarded > 0.0) {
    std::string line = "truncation: bonds were capped at " +
                       std::to_string(options.bond.value_or(exec::kWideBond)) + ", discarding ";
    text::append_scientific_2(line, outcome.discarded);
    out.println(line + " of the weight, so the counts are approximate");
  }
  if (outcome.stopped) {
    out.eprintln("error: " + step_limit().message);
    return 1;
  }

  if (outcome.state)
    print_state(out, *outcome.state, n, !outcome.sampled);
  if (!outcome.messages.empty()) {
    out.println();
    for (const std::string &message : outcome.messages)
      out.println("message: " + message);
  }
  if (!outcome.outputs.empty()) {
    out.println();
    out.println("output recording:");
    for (const std::string &line : outcome.outputs)
      out.println("  " + line);
  }
  print_tally(out, "returned", "", outcome.returned);
  print_tally(out, "measurement",
              outcome.sampled ? " (sampled from the final state)" : " (simulated per shot)",
              outcome.counts);

  if (options.calibration && options.mitigate)
    print_mitigated(out, *options.calibration, program, outcome.counts);

  if (options.observable) {
    out.println();
    (void)observe(out, compilation, observed, *options.observable);
    if (options.calibration && options.zne)
      extrapolation(out, options, compilation, observed, seed);
  }

  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  if (nanos != 0) {
    out.println();
    out.println("simulated in " + text::format_duration_3(static_cast<std::uint64_t>(
                                      std::max<std::int64_t>(nanos, 0))));
  }
  return 0;
}

} // namespace vorn::driver
