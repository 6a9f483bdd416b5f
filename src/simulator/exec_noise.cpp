// Runs under a calibration's noise: Monte-Carlo trajectories shot by shot, on the cheapest engine
// that can carry the program's noise, and the average of a function over such trajectories.
#include <algorithm>
#include <new>

#include "simulator/exec.hpp"
#include "simulator/mps.hpp"

namespace vorn::simulator::exec {

namespace {

constexpr auto kNothing = [](const auto &) {};

std::expected<ExecOutcome, state::OutOfMemory>
noisy_run(const ir::Program &program, const RunSettings &settings,
          const calibration::Calibration &calibration) {
  const std::size_t n = program.num_qubits;
  if (classical(program)) {
    std::optional<bits::Bits> slot;
    return shots(
        program, settings, &calibration, slot,
        [&](std::optional<bits::Bits> &s) { return detail::fresh(s, n); }, kNothing);
  }
  if (stabilizer(program)) {
    std::optional<tableau::Tableau> slot;
    return shots(
        program, settings, &calibration, slot,
        [&](std::optional<tableau::Tableau> &s) { return detail::fresh(s, n); }, kNothing);
  }
  if (wide(program)) {
    // Gate errors and durations are those of the translated gates the chain runs.
    std::size_t width = n;
    try {
      if (const std::optional<ir::Program> copy = local(program)) {
        width = copy->num_qubits;
        std::optional<mps::Mps> slot;
        auto out = shots(
            *copy, settings, &calibration, slot,
            [&](std::optional<mps::Mps> &s) { return detail::fresh(s, width, kWideBond); },
            kNothing);
        if (out)
          out->discarded = out->stopped || !slot ? 0.0 : slot->discarded;
        return out;
      }
    } catch (const std::bad_alloc &) {
      return std::unexpected(detail::no_chain_memory(width));
    }
  }
  std::optional<state::State> slot;
  auto out = shots(
      program, settings, &calibration, slot,
      [&](std::optional<state::State> &s) { return detail::fresh(s, n); }, kNothing);
  if (out && settings.keep_state && !out->stopped && slot)
    out->state = std::move(*slot);
  return out;
}

std::expected<double, RunError>
noisy_average(const ir::Program &program, const RunSettings &settings,
              const calibration::Calibration &calibration,
              const std::function<double(const state::State &, const ShotRun &)> &f) {
  const std::size_t n = program.num_qubits;
  double sum = 0.0;
  bool first = true;
  std::optional<state::State> slot;
  auto out = shots(
      program, settings, &calibration, slot,
      [&](std::optional<state::State> &s) { return detail::fresh(s, n); },
      [&](const state::State &final_state, const ShotRun &run) {
        const double value = f(final_state, run);
        sum = first ? value : sum + value;
        first = false;
      });
  if (!out)
    return std::unexpected(RunError{std::move(out.error())});
  if (out->stopped)
    return std::unexpected(RunError{StepLimit{}});
  return sum / static_cast<double>(std::max<std::uint64_t>(settings.shots, 1));
}

} // namespace

// Both entries catch what the engines' own allocations do not report (the clock, the tallies),
// so that no run ends the process.
std::expected<ExecOutcome, state::OutOfMemory>
execute_noisy(const ir::Program &program, const RunSettings &settings,
              const calibration::Calibration &calibration) {
  try {
    return noisy_run(program, settings, calibration);
  } catch (const std::bad_alloc &) {
    return std::unexpected(detail::no_memory(program.num_qubits));
  }
}

std::expected<double, RunError>
average_noisy(const ir::Program &program, const RunSettings &settings,
              const calibration::Calibration &calibration,
              const std::function<double(const state::State &)> &f) {
  return average_noisy(program, settings, calibration,
                       [&](const state::State &state, const ShotRun &) { return f(state); });
}

std::expected<double, RunError>
average_noisy(const ir::Program &program, const RunSettings &settings,
              const calibration::Calibration &calibration,
              const std::function<double(const state::State &, const ShotRun &)> &f) {
  try {
    return noisy_average(program, settings, calibration, f);
  } catch (const std::bad_alloc &) {
    return std::unexpected(RunError{detail::no_memory(program.num_qubits)});
  }
}

} // namespace vorn::simulator::exec
