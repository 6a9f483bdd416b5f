// Runs under a calibration's noise: Monte-Carlo trajectories shot by shot, on the cheapest engine
// that can carry the program's noise, and the average of a function over such trajectories.
#include <algorithm>
#include <limits>
#include <new>
#include <string>

#include "simulator/exec.hpp"
#include "simulator/mps.hpp"
#include "support/panic.hpp"

namespace vorn::simulator::exec {

namespace {

constexpr auto kNothing = [](const auto &) {};

// A state vector over some of a program's qubits, driven with the program's own qubit numbers:
// each gate, Pauli and measurement reaches the qubit that stands for its own. The hooks around it
// (the noise clock, the calibration's tables, the Paulis they pick) read the program's numbers,
// so a trajectory draws what it draws over all the qubits.
class Kept {
public:
  // `number`: entry q the state's qubit for program qubit q, or kLeftOut.
  static constexpr std::uint32_t kLeftOut = std::numeric_limits<std::uint32_t>::max();

  Kept(state::State state, std::span<const std::uint32_t> number)
      : state_(std::move(state)), number_(number) {}

  std::size_t width() const { return number_.size(); }
  static bool supports(const ir::Gate &) { return true; }
  void gate(const ir::Gate &gate, std::span<const double> params) {
    moved_.kind = gate.kind;
    move(gate.controls, moved_.controls);
    move(gate.targets, moved_.targets);
    state_.gate(moved_, params);
  }
  void pauli(std::size_t qubit, bool x, bool z) { state_.pauli(at(qubit), x, z); }
  bool measure(std::size_t qubit, std::uint64_t &rng) { return state_.measure(at(qubit), rng); }

  state::State &state() { return state_; }
  const state::State &state() const { return state_; }

private:
  ir::QubitId at(std::size_t qubit) const {
    if (qubit >= number_.size() || number_[qubit] == kLeftOut)
      panic("a noisy trajectory reached qubit " + std::to_string(qubit) +
            ", which its state leaves out");
    return number_[qubit];
  }
  void move(const ir::GateQubits &from, ir::GateQubits &to) const {
    to.clear();
    for (const ir::QubitId q : from)
      to.push_back(at(q));
  }

  state::State state_;
  std::span<const std::uint32_t> number_;
  ir::Gate moved_; // reused from gate to gate, so that no gate allocates
};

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

// The mean of `f` over the final states of noisy trajectories on engines that `fresh` puts at
// |0...0>, each seen through `view`.
template <class Engine, class Fresh, class View>
std::expected<double, RunError>
average(const ir::Program &program, const RunSettings &settings,
        const calibration::Calibration &calibration, Fresh &&fresh, View &&view,
        const std::function<double(const state::State &, const ShotRun &)> &f) {
  double sum = 0.0;
  bool first = true;
  std::optional<Engine> slot;
  auto out = shots(program, settings, &calibration, slot, fresh,
                   [&](const Engine &engine, const ShotRun &run) {
                     const double value = f(view(engine), run);
                     sum = first ? value : sum + value;
                     first = false;
                   });
  if (!out)
    return std::unexpected(RunError{std::move(out.error())});
  if (out->stopped)
    return std::unexpected(RunError{StepLimit{}});
  return sum / static_cast<double>(std::max<std::uint64_t>(settings.shots, 1));
}

std::expected<double, RunError>
kept_average(const ir::Program &program, const RunSettings &settings,
             const calibration::Calibration &calibration, std::span<const ir::QubitId> kept,
             const std::function<double(const state::State &, const ShotRun &)> &f) {
  std::vector<std::uint32_t> number(program.num_qubits, Kept::kLeftOut);
  for (std::size_t j = 0; j < kept.size(); ++j) {
    if (kept[j] >= number.size() || (j > 0 && kept[j] <= kept[j - 1]))
      panic("the qubits a noisy state keeps must ascend within the program's " +
            std::to_string(number.size()));
    number[kept[j]] = static_cast<std::uint32_t>(j);
  }
  return average<Kept>(
      program, settings, calibration,
      [&](std::optional<Kept> &s) -> std::optional<state::OutOfMemory> {
        if (s) {
          s->state().reset();
          return std::nullopt;
        }
        auto created = state::State::create(kept.size());
        if (!created)
          return created.error();
        s.emplace(std::move(*created), number);
        return std::nullopt;
      },
      [](const Kept &engine) -> const state::State & { return engine.state(); }, f);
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
  const std::size_t n = program.num_qubits;
  try {
    return average<state::State>(
        program, settings, calibration,
        [&](std::optional<state::State> &s) { return detail::fresh(s, n); },
        [](const state::State &engine) -> const state::State & { return engine; }, f);
  } catch (const std::bad_alloc &) {
    return std::unexpected(RunError{detail::no_memory(n)});
  }
}

std::expected<double, RunError>
average_noisy(const ir::Program &program, const RunSettings &settings,
              const calibration::Calibration &calibration, std::span<const ir::QubitId> kept,
              const std::function<double(const state::State &, const ShotRun &)> &f) {
  try {
    return kept_average(program, settings, calibration, kept, f);
  } catch (const std::bad_alloc &) {
    return std::unexpected(RunError{detail::no_memory(kept.size())});
  }
}

} // namespace vorn::simulator::exec
