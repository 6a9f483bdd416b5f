// What every simulation road shares: run settings and outcomes, the engine interfaces, and the
// IR interpreter that runs one shot of a program on an engine.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "device/calibration.hpp"
#include "ir/ir.hpp"
#include "simulator/bits.hpp"
#include "simulator/rng.hpp"
#include "simulator/state.hpp"
#include "simulator/tableau.hpp"
#include "support/interrupt.hpp"

namespace vorn::simulator::mps {
class Mps;
} // namespace vorn::simulator::mps

namespace vorn::simulator::exec {

// A run executes at most this many blocks; a program that loops forever is cut here.
inline constexpr std::uint64_t kStepLimit = 1'000'000;

struct RunSettings {
  std::uint64_t shots = 0;
  std::uint64_t seed = 0;
  bool keep_state = false; // return the final state vector where the run has one
};

struct ExecOutcome {
  std::vector<std::string> messages; // of the first shot, or of the single sampled run
  std::vector<std::string> outputs;  // output-record lines, likewise
  std::optional<state::State> state;
  std::map<std::string, std::uint64_t> counts;   // key: format_results of a shot
  std::map<std::string, std::uint64_t> returned; // key: format_returned of a shot
  double discarded = 0.0;                        // weight lost to bond truncation
  bool stopped = false;                          // a shot hit the step limit
  bool sampled = false;                          // counts drawn from one prepared state
};

// One value captured by an output record; the record's kind travels with it.
struct Returned {
  struct Open {}; // a container without count: its children run to the matching end
  struct Start {
    std::int64_t count; // at least 0
  };
  struct End {};
  struct Bit {
    bool value;
  };
  struct Bool {
    bool value;
  };
  struct Int {
    std::int64_t value;
  };
  struct Double {
    double value;
  };

  ir::OutputKind kind;
  std::variant<Open, Start, End, Bit, Bool, Int, Double> v;
};

// The record of one interpreted run.
struct ShotRun {
  std::vector<bool> results; // one per program result, indexed by result id
  std::vector<std::string> messages;
  std::vector<std::string> outputs;
  std::vector<Returned> returned;
  bool stopped = false; // the step limit, or a measure hook that answered 2
  ir::BlockId end = 0;  // the block the run was in when it ended
};

// What the interpreter requires of an engine. Statically dispatched: one interpreter instance
// per engine. `width()` is the number of qubits the engine holds and `supports(gate)` whether it
// can apply the gate (the engine choice's own test); the interpreter asks both before it hands
// a gate over (`apply`). `pauli(q, x, z)` applies X when `x`, then Z when `z`.
template <class E>
concept Backend = requires(E &engine, const E &view, const ir::Gate &gate,
                           std::span<const double> params, ir::QubitId qubit, bool flag) {
  { view.width() } -> std::convertible_to<std::size_t>;
  { view.supports(gate) } -> std::convertible_to<bool>;
  engine.gate(gate, params);
  engine.pauli(qubit, flag, flag);
};

namespace detail {

// Nothing when every qubit of the gate is below `width` and the engine `supported` it; otherwise
// a panic, since the engine choice should never have let the gate through.
void admit(const ir::Gate &gate, std::size_t width, bool supported);
// The same for the qubit of a measurement or a reset.
void admit(ir::QubitId qubit, std::size_t width);
// The panic of an engine asked about a qubit at or beyond its width: "{engine}: qubit {qubit} is
// beyond the {width} qubits of the {engine}".
[[noreturn]] void beyond(std::string_view engine, std::size_t qubit, std::size_t width);

} // namespace detail

// One gate of a program on an engine, after the one check every engine relies on: its qubits
// within the engine's width and its kind and shape supported. Engines never skip a gate.
template <Backend Engine>
void apply(Engine &engine, const ir::Gate &gate, std::span<const double> params) {
  detail::admit(gate, engine.width(), engine.supports(gate));
  engine.gate(gate, params);
}

using Plan = std::vector<std::pair<ir::QubitId, ir::ResultId>>;

// What sampling requires of an engine with a prepared state: one shot of the plan drawn from
// `rng` without changing the engine, written into `results` where the result id fits.
template <class E, class Prepared>
concept Sample = requires(const E &engine, const Prepared &prepared, const Plan &plan,
                          std::uint64_t &rng, std::vector<bool> &results) {
  engine.sample(prepared, plan, rng, results);
};

// The classical values of a run, by value id: a flat table over the program's value count, so
// one pass through a block costs one indexed read per operand, and a hash map for any id beyond
// it, so a stray large id costs one entry rather than a table that large.
class Values {
public:
  explicit Values(std::size_t count = 0) : table_(count) {}
  std::optional<ir::Const> get(ir::ValueId id) const {
    if (id < table_.size())
      return table_[id];
    const auto it = beyond_.find(id);
    if (it == beyond_.end())
      return std::nullopt;
    return it->second;
  }
  void set(ir::ValueId id, const ir::Const &c) {
    if (id < table_.size())
      table_[id] = c;
    else
      beyond_.insert_or_assign(id, c);
  }

private:
  std::vector<std::optional<ir::Const>> table_;
  std::unordered_map<ir::ValueId, ir::Const> beyond_; // only looked up, never iterated
};

// One character per result, "1" or "0", result 0 first.
std::string format_results(const std::vector<bool> &results);
// The `counts` key of a shot: format_results, or "(no measurements)" for a program without
// results.
std::string count_key(const std::vector<bool> &results);
// The (qubit, result) pairs of every measurement op, in program order.
Plan measurement_plan(const ir::Program &program);

// Evaluates an assignment's expression: phis against the previous block, result reads, slot
// loads converted to `ty`, and everything else through ir::Expr::fold. Nothing when an operand
// is unknown.
std::optional<ir::Const> eval(const ir::Expr &expr, ir::Scalar ty, const Values &values,
                              const std::vector<bool> &results, std::span<const ir::Const> slots,
                              std::optional<ir::BlockId> previous);
// The line of an output record, such as "RESULT r0" or "TUPLE 2 \"pair\"".
std::string render_output(ir::OutputKind kind, std::optional<ir::ResultId> result,
                          std::optional<std::int64_t> count, const OptionalBox<std::string> &label);
// The item an output record captures; nothing for other ops and for records of unknown values.
std::optional<Returned> recorded(const ir::Op &op, const Values &values,
                                 const std::vector<bool> &results);
// Consumes one value (a container with all its children) from the front of `cursor`.
std::optional<std::string> take_returned(std::span<const Returned> &cursor);
// Every value of the list, joined by ", "; "(nothing)" when none produced text.
std::string format_returned(std::span<const Returned> items);

namespace detail {

// The classical side of one run; the template below handles what touches the engine.
class Walk {
public:
  explicit Walk(const ir::Program &program);

  // Evaluates every phi of the block against the values as they stood on entry, then stores.
  void enter(const ir::Block &block);
  // Assignments, records, messages and stores.
  void classical(const ir::Op &op);
  // The gate's parameters as floats; the span is valid until the next call.
  std::span<const double> params(const ir::Gate &gate);
  void write_result(ir::ResultId result, bool bit) {
    if (result < run.results.size())
      run.results[result] = bit;
  }
  // The block the terminator leads to; nothing when the run ends.
  std::optional<ir::BlockId> next(const ir::Term &term) const;
  const Values &values() const { return values_; }

  std::optional<ir::BlockId> previous;
  ShotRun run; // what the run has produced so far

private:
  Values values_;
  std::vector<ir::Const> slots_;
  std::vector<std::pair<ir::ValueId, ir::Const>> phis_;
  std::vector<double> params_;
};

} // namespace detail

// Runs one shot of `program` on `engine`, from the entry block. `measure_hook(engine, qubit)`
// answers 0, 1 or 2 (stop the run); `op_hook(engine, op, after)` is told just before and just
// after each gate, measurement and reset. The engine keeps its final state.
template <Backend Engine, class MeasureHook, class OpHook>
ShotRun run_with(const ir::Program &program, Engine &engine, MeasureHook &&measure_hook,
                 OpHook &&op_hook) {
  detail::Walk walk(program);
  ir::BlockId current = program.entry;
  for (std::uint64_t steps = 1; current < program.blocks.size(); ++steps) {
    walk.run.end = current;
    const ir::Block &block = program.blocks[current];
    walk.enter(block);
    for (const ir::Op &op : block.ops) {
      if (vorn::interrupted()) {
        walk.run.stopped = true;
        return std::move(walk.run);
      }
      if (const ir::Gate *gate = op.as_gate()) {
        op_hook(engine, op, false);
        apply(engine, *gate, walk.params(*gate));
        op_hook(engine, op, true);
      } else if (const auto *m = op.as<ir::Op::Measure>()) {
        detail::admit(m->qubit, engine.width());
        op_hook(engine, op, false);
        const auto outcome = measure_hook(engine, m->qubit);
        if (outcome == 2) {
          walk.run.stopped = true;
          return std::move(walk.run);
        }
        op_hook(engine, op, true);
        walk.write_result(m->result, (outcome & 1) != 0);
      } else if (const auto *r = op.as<ir::Op::Reset>()) {
        detail::admit(r->qubit, engine.width());
        op_hook(engine, op, false);
        const auto outcome = measure_hook(engine, r->qubit);
        if (outcome == 2) {
          walk.run.stopped = true;
          return std::move(walk.run);
        }
        if (outcome == 1)
          engine.pauli(r->qubit, true, false);
        op_hook(engine, op, true);
      } else {
        walk.classical(op);
      }
    }
    const std::optional<ir::BlockId> next = walk.next(block.term);
    if (!next)
      break;
    walk.previous = current;
    if (steps >= kStepLimit) {
      walk.run.stopped = true;
      break;
    }
    current = *next;
  }
  return std::move(walk.run);
}

// ---- engine predicates ----

// The widest program the classical-bits engine takes, and the widest for the tableau; both
// start past the 20 qubits that the state vector always serves.
inline constexpr std::size_t kClassicalMin = 21;
inline constexpr std::size_t kClassicalMax = 16'777'216;
inline constexpr std::size_t kTableauMax = 5000;
// The most non-Clifford rz rotations the stabilizer-rank engine takes.
inline constexpr std::size_t kRankedRotations = 10;

// Whether the gate can take a basis state into a superposition: h, sx, sxdg, rx, ry and the
// one-qubit unitary, with any controls.
bool superposing(const ir::GateKind &kind);
// Whether the classical-bits engine takes the program: 21 to 16,777,216 qubits and no
// superposing gate.
bool classical(const ir::Program &program);
// Whether the tableau takes the program: 21 to 5000 qubits and every gate Clifford.
bool stabilizer(const ir::Program &program);
// Whether the stabilizer-rank engine takes the gate: rz with a constant angle, sx alone, x with
// at most one control; each on one target.
bool rank_gate(const ir::Gate &gate);
// Whether matrix product states take the gate: an uncontrolled swap of two targets, or one
// target with at most one control.
bool local_gate(const ir::Gate &gate);

// The engine that `execute` would choose, named for the run report: "classical bits",
// "stabilizer tableau", "stabilizer rank", "matrix product state", else the state vector's
// kernel, "AVX2 + FMA (4 x f64 lanes)" or "scalar".
std::string kernel(const ir::Program &program);
// Whether the program can be simulated although it has more than 30 qubits.
bool scalable(const ir::Program &program);
// Whether the program needs matrix product states (or the stabilizer-rank engine): 31 qubits
// or more, and neither the classical-bits nor the tableau engine can take it.
bool wide(const ir::Program &program);
// A copy in the gate set "rz-sx-cx" for the stabilizer-rank engine: a wide straight-line
// program with at most 10 rz rotations that are not multiples of a quarter turn.
std::optional<ir::Program> ranked(const ir::Program &program);
// A copy in the native gates on one and two qubits, when every gate can be brought there.
std::optional<ir::Program> local(const ir::Program &program);
// Whether shots must be simulated one by one: anything but a single straight-line block whose
// measurements come after the last gate on their qubits and decide nothing classical.
bool needs_per_shot(const ir::Program &program);
// Whether no measurement outcome decides anything but the results and output records: a single
// straight-line block whose results nothing classical reads, each recorded only after its last
// measurement; measurements and resets may come anywhere.
bool feeds_nothing(const ir::Program &program);

// A program moved onto the qubits it touches, for the state vector, whose memory and time double
// with every qubit: `program` is the copy, and qubit j of it stands for qubit `kept[j]` of the
// original, in ascending order.
struct Narrowed {
  ir::Program program;
  std::vector<ir::QubitId> kept;
};
// The copy over the qubits that a gate (as control or target), a measurement or a reset names.
// With `fixed_low`, qubits 0 and 1 keep their numbers, touched or not: the vector kernels apply a
// gate on them inside one vector and sum its products in another order than for a higher target,
// so moving a qubit into or out of them would change roundings, and with them counts at some
// seeds. Without it (for values, which roundings move only in their last bits) idle ones go too.
// Untouched qubits stay |0> throughout, so every amplitude of the copy equals the original's at
// the matching index and the others are 0. Nothing when no qubit can be left out.
std::optional<Narrowed> narrowed(const ir::Program &program, bool fixed_low = true);
// The qubits that a gate (as control or target), a measurement or a reset of the program names,
// in ascending order; nothing when one lies outside the register (the engine refuses it).
std::optional<std::vector<ir::QubitId>> touched(const ir::Program &program);
// The state over `num_qubits` qubits whose amplitudes at the `kept` qubits are those of `narrow`
// and whose other amplitudes are 0. Memory that cannot be had is an error value.
[[nodiscard]] std::expected<state::State, state::OutOfMemory>
widened(const state::State &narrow, std::span<const ir::QubitId> kept, std::size_t num_qubits);

// ---- sampling from one final state ----
// For programs that need no per-shot simulation: one run without the measurements, then every
// shot drawn from the prepared state. Nothing is drawn with 0 shots, or when the program has
// neither a measurement nor an output record.

// Shots counted by their results. Each distinct outcome is held once, its results packed into
// words, result 0 the highest bit of the first, so that the words of two outcomes compare as
// their `count_key` texts do; a key is written out only once per outcome, as the tally is read.
// Reading looks at the caller's stop request, and one asked to stop ends part done (false).
class Tally {
public:
  explicit Tally(std::size_t num_results);

  // The results of the next shot, all false, for the draw to fill.
  std::vector<bool> &fresh();
  // Sets result r of the next shot to `bit` when r fits.
  void set(ir::ResultId r, bool bit) {
    if (r < results_.size())
      results_[r] = bit;
  }
  // Counts the next shot's results as they stand, `shots` times. More than 2^32 - 1 distinct
  // outcomes, which would take over a hundred gigabytes, are memory that cannot be had
  // (std::bad_alloc).
  void add(std::uint64_t shots = 1);

  // The number of distinct outcomes, and of results per shot.
  std::size_t size() const { return shots_.size(); }
  std::size_t width() const { return width_; }
  // `each(results, shots)` for every outcome, in ascending order of its results (result 0
  // first), which is the order of their `count_key` texts.
  [[nodiscard]] bool
  ordered(const std::function<void(const std::vector<bool> &, std::uint64_t)> &each) const;
  // `each(results, shots)` for every outcome, in no particular order.
  [[nodiscard]] bool
  each(const std::function<void(const std::vector<bool> &, std::uint64_t)> &each) const;

private:
  struct Slot {
    std::uint32_t tag;   // the high half of the outcome's hash
    std::uint32_t entry; // 1 + the outcome, or 0 for none
  };

  std::uint64_t hash(const std::uint64_t *key) const;
  void unpack(const std::uint64_t *key, std::vector<bool> &results) const;
  void grow();

  std::size_t width_;
  std::size_t words_; // per key: one per 64 results, at least one
  std::vector<bool> results_;
  std::vector<std::uint64_t> key_;   // the next shot's, packed
  std::vector<std::uint64_t> keys_;  // `words_` per outcome, in the order first seen
  std::vector<std::uint64_t> shots_; // per outcome
  std::vector<Slot> slots_;          // open addressing, with a tag to pass others by
};

// Draws `shots` basis indices from the weights re[i]^2 + im[i]^2: per shot, in shot order, one
// uniform from `rng` scaled by the total weight (so an unnormalised state is sampled by its
// relative weights), which lands on the first index whose running sum of weights, in index
// order, exceeds it (the last index when none does). The draws are sorted and met in one sweep
// over the amplitudes, so no table of 2^n sums is built: memory grows with the shots only, and
// at most a fixed share of the state's. `each(index, times)` hears every index drawn with the
// number of shots that drew it, in no particular order.
void draw_indices(std::span<const double> re, std::span<const double> im, std::uint64_t shots,
                  std::uint64_t &rng, const std::function<void(std::size_t, std::uint64_t)> &each);

// On a fresh state vector over the qubits the program touches (`narrowed`): the shots come from
// `draw_indices` with the measurement stream. The state is returned (as prepared, before any
// draw, over all the program's qubits) when asked. Memory for the state that cannot be had is an
// error value.
[[nodiscard]] std::expected<ExecOutcome, state::OutOfMemory>
execute_vector(const ir::Program &program, const RunSettings &settings);

// On classical bits: nothing is random, so every shot reads the same prepared bits.
std::pair<ExecOutcome, bits::Bits> execute_sampled(const ir::Program &program, std::uint64_t shots,
                                                   bits::Bits engine);
// On a tableau: each shot measures the plan on a copy, drawing from the measurement stream.
std::pair<ExecOutcome, tableau::Tableau>
execute_sampled(const ir::Program &program, const RunSettings &settings, tableau::Tableau engine);
// On a tableau, a program that `feeds_nothing` with measurements or resets before later gates:
// one symbolic run compiles every shot (`tableau::Symbolic`), which then gives the counts and
// records of the per-shot run at the same seed. Nothing (and no shot drawn) when the program
// lacks a measurement, asks for no shot, or when the compiled map would outgrow a share of
// memory; the per-shot run serves it then.
std::optional<ExecOutcome> execute_symbolic(const ir::Program &program,
                                            const RunSettings &settings);
// On matrix product states (a program already in one- and two-qubit gates): each shot is drawn
// from one prepared copy of the chain with the measurement stream; `discarded` is the chain's.
ExecOutcome execute_sampled(const ir::Program &program, const RunSettings &settings,
                            mps::Mps &engine);
// The prepared classical-bits state alone.
bits::Bits finish(const ir::Program &program, bits::Bits engine);

// The stabilizer-rank run of a `ranked` copy over `num_qubits` qubits: the engine draws every
// shot while it runs, and the shots are read from its records. Memory for the records that
// cannot be had is an error value.
[[nodiscard]] std::expected<ExecOutcome, state::OutOfMemory>
execute_ranked(const ir::Program &copy, std::size_t num_qubits, const RunSettings &settings);

// ---- per-shot runs, noise and the engine choice ----

// The bond cap of matrix-product-state runs that `execute` and noisy runs choose themselves.
inline constexpr std::size_t kWideBond = 32;

// Why a run gave no outcome: memory that could not be had, or (where a number stands for the
// whole run) a trajectory cut at the step limit.
struct StepLimit {
  std::string message = "execution did not terminate within the step limit";
};
using RunError = std::variant<state::OutOfMemory, StepLimit>;

// The two random streams of a run, seeded once before its first shot and continued from shot to
// shot.
struct Streams {
  explicit Streams(std::uint64_t seed)
      : measurement(SplitMix64::measurement_stream(seed)), noise(SplitMix64::noise_stream(seed)) {}
  std::uint64_t measurement;
  std::uint64_t noise;
};

// An engine that a per-shot run drives: the interpreter's side and a measurement that draws
// from a stream.
template <class E>
concept Measured = Backend<E> && requires(E &engine, std::size_t qubit, std::uint64_t &rng) {
  { engine.measure(qubit, rng) } -> std::convertible_to<bool>;
};

// Whether any block of the program holds an output record (the `returned` tally is kept).
bool has_records(const ir::Program &program);

// The depolarising error after `gate`: one uniform from `rng` against the calibration's gate
// error; when it fires, one non-identity Pauli string on the gate's qubits (controls, then
// targets), X from bit 2i and Z from bit 2i + 1 of its index. Up to 31 qubits the index is one
// 64-bit draw modulo 4^m - 1, plus 1; wider gates draw one word per 32 qubits and draw again
// while every used bit is 0, since 4^m no longer fits a word.
template <Backend Engine>
void depolarize(Engine &engine, const ir::Gate &gate, const calibration::Calibration &calibration,
                std::uint64_t &rng) {
  const double u = SplitMix64::next_f64(rng);
  const double p = calibration.gate_error(gate);
  const std::size_t m = gate.controls.size() + gate.targets.size();
  if (p <= u || m == 0)
    return;
  const auto qubit = [&](std::size_t i) -> std::size_t {
    return i < gate.controls.size() ? gate.controls[i] : gate.targets[i - gate.controls.size()];
  };
  const auto apply = [&](std::size_t i, std::uint64_t bits) {
    const bool x = (bits & 1) != 0;
    const bool z = (bits & 2) != 0;
    if (x || z)
      engine.pauli(qubit(i), x, z);
  };
  constexpr std::size_t kPerWord = 32; // qubits whose two bits fit one 64-bit word
  if (m < kPerWord) {
    const std::uint64_t r = SplitMix64::next_u64(rng);
    const std::uint64_t k = r % ((std::uint64_t{1} << (2 * m)) - 1) + 1;
    for (std::size_t i = 0; i < m; ++i)
      apply(i, k >> (2 * i));
    return;
  }
  std::vector<std::uint64_t> k((m + kPerWord - 1) / kPerWord);
  const std::size_t last_bits = 2 * (m - kPerWord * (k.size() - 1)); // 2 to 64
  const std::uint64_t last_mask =
      last_bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << last_bits) - 1;
  for (bool identity = true; identity;) {
    identity = true;
    for (std::uint64_t &word : k)
      word = SplitMix64::next_u64(rng);
    k.back() &= last_mask;
    for (const std::uint64_t word : k)
      identity = identity && word == 0;
  }
  for (std::size_t i = 0; i < m; ++i)
    apply(i, k[i / kPerWord] >> (2 * (i % kPerWord)));
}

// The two hooks of a per-shot run on one engine. Without a calibration they only measure, with
// the engine's own draw from the measurement stream. With one, every gate, measurement and reset
// first suffers the idle channel of each of its qubits that has already run an op this shot (one
// uniform each from the noise stream), every gate is followed by `depolarize` from the noise
// stream, and every measurement or reset outcome by one readout uniform from the measurement
// stream, which flips it when the qubit has a readout error above it.
template <Measured Engine> class Hooks {
public:
  Hooks(const calibration::Calibration *calibration, Streams &streams)
      : calibration_(calibration), streams_(streams) {}

  // Every qubit idle again, as at the start of a shot; the clock keeps its memory.
  void start_shot() { std::fill(clock_.ends.begin(), clock_.ends.end(), std::nullopt); }

  int measure_hook(Engine &engine, ir::QubitId qubit) {
    bool outcome = engine.measure(qubit, streams_.measurement);
    if (calibration_) {
      const double u = SplitMix64::next_f64(streams_.measurement);
      // Only the qubit's own line counts: no mean stands in for a missing one.
      const double *error = calibration_->readout_error.find(qubit);
      if (error && u < *error)
        outcome = !outcome;
    }
    return outcome ? 1 : 0;
  }

  void op_hook(Engine &engine, const ir::Op &op, bool after) {
    if (!calibration_)
      return;
    if (!after) {
      for (const calibration::IdleChannel &channel : clock_.begin(*calibration_, op)) {
        const auto &[px, py, pz] = channel.rates;
        const double u = SplitMix64::next_f64(streams_.noise);
        const double s = px + py;
        if (u < pz + s)
          engine.pauli(static_cast<std::size_t>(channel.qubit), u < s, u >= px);
      }
      return;
    }
    if (const ir::Gate *gate = op.as_gate())
      depolarize(engine, *gate, *calibration_, streams_.noise);
    clock_.end(*calibration_, op);
  }

private:
  const calibration::Calibration *calibration_;
  Streams &streams_;
  calibration::Clock clock_;
};

namespace detail {

// Put |0...0> over `n` qubits into the slot: a new engine into an empty slot, else the last
// shot's engine reset in place where that keeps its memory. Memory that cannot be had is the
// answer; nothing on success.
std::optional<state::OutOfMemory> fresh(std::optional<state::State> &slot, std::size_t n);
std::optional<state::OutOfMemory> fresh(std::optional<bits::Bits> &slot, std::size_t n);
std::optional<state::OutOfMemory> fresh(std::optional<tableau::Tableau> &slot, std::size_t n);
std::optional<state::OutOfMemory> fresh(std::optional<mps::Mps> &slot, std::size_t n,
                                        std::size_t bond);
// Puts the final state of a state-vector run into the outcome: `state` itself, or, when the run
// was `narrow`ed, its amplitudes over all `num_qubits` qubits of the program.
std::optional<state::OutOfMemory> keep(ExecOutcome &out, state::State state,
                                       const std::optional<Narrowed> &narrow,
                                       std::size_t num_qubits);
// The error of a run that ran out of memory elsewhere than in building its engine.
state::OutOfMemory no_memory(std::size_t n);
// The error of a matrix-product-state run whose sites could not be allocated.
state::OutOfMemory no_chain_memory(std::size_t n);

} // namespace detail

// The per-shot driver: max(shots, 1) shots, each on an engine that `fresh(slot)` puts at |0...0>
// (building it into the empty slot, or resetting the last shot's), run by the interpreter with
// the hooks of `Hooks`. `fresh` answers an error when memory cannot be had. After each finished
// shot `each(engine)` sees the final engine. A shot cut at the step limit ends the loop
// untallied and marks the outcome stopped; messages and outputs are the first shot's. `slot`
// keeps the last shot's engine for the caller. An `each` that takes the shot's run as well,
// `each(engine, run)`, is handed it.
template <Measured Engine, class Fresh, class Each>
[[nodiscard]] std::expected<ExecOutcome, state::OutOfMemory>
shots(const ir::Program &program, const RunSettings &settings,
      const calibration::Calibration *calibration, std::optional<Engine> &slot, Fresh &&fresh,
      Each &&each) {
  Streams streams(settings.seed);
  Hooks<Engine> hooks(calibration, streams);
  const bool records = has_records(program);
  ExecOutcome out;
  const std::uint64_t count = std::max<std::uint64_t>(settings.shots, 1);
  for (std::uint64_t shot = 0; shot < count; ++shot) {
    if (std::optional<state::OutOfMemory> failed = fresh(slot))
      return std::unexpected(std::move(*failed));
    hooks.start_shot();
    ShotRun run = run_with(
        program, *slot, [&](Engine &e, ir::QubitId q) { return hooks.measure_hook(e, q); },
        [&](Engine &e, const ir::Op &op, bool after) { hooks.op_hook(e, op, after); });
    if (run.stopped) {
      out.stopped = true;
      break;
    }
    if (shot == 0) {
      out.messages = std::move(run.messages);
      out.outputs = std::move(run.outputs);
    }
    ++out.counts[count_key(run.results)];
    if (records)
      ++out.returned[format_returned(run.returned)];
    if constexpr (std::is_invocable_v<Each &, Engine &, const ShotRun &>)
      each(*slot, std::as_const(run));
    else
      each(*slot);
  }
  return out;
}

// The run without noise: the first of these roads that takes the program, per shot when
// `needs_per_shot`, else one run and sampling: the stabilizer-rank engine (`ranked`), matrix
// product states with bond 32 (`wide`, unless no local copy exists), classical bits, the
// tableau, the state vector. Programs over 30 qubits must be `scalable`.
[[nodiscard]] std::expected<ExecOutcome, state::OutOfMemory> execute(const ir::Program &program,
                                                                     const RunSettings &settings);

// The run on matrix product states capped at `bond`, on the program's local copy: nothing when
// it has none (and no engine is built); per shot when the copy `needs_per_shot`, else sampled
// from one prepared chain. `discarded` is the weight the cap cut off (the last shot's).
[[nodiscard]] std::expected<std::optional<ExecOutcome>, state::OutOfMemory>
execute_bonded(const ir::Program &program, const RunSettings &settings, std::size_t bond);

// The run under the calibration's noise, shot by shot on classical bits, the tableau, matrix
// product states (bond 32, on the local copy) or the state vector, in this order of preference;
// never on the stabilizer-rank engine.
[[nodiscard]] std::expected<ExecOutcome, state::OutOfMemory>
execute_noisy(const ir::Program &program, const RunSettings &settings,
              const calibration::Calibration &calibration);

// The mean of `f` over the final states of max(shots, 1) noisy trajectories on the state vector
// (at most 30 qubits). A trajectory cut at the step limit makes the whole average a StepLimit
// error: no number stands for a run that did not finish.
[[nodiscard]] std::expected<double, RunError>
average_noisy(const ir::Program &program, const RunSettings &settings,
              const calibration::Calibration &calibration,
              const std::function<double(const state::State &)> &f);
// The same with `f` seeing each trajectory's run too (where it ended, its results).
[[nodiscard]] std::expected<double, RunError>
average_noisy(const ir::Program &program, const RunSettings &settings,
              const calibration::Calibration &calibration,
              const std::function<double(const state::State &, const ShotRun &)> &f);
// The same on a state over the `kept` qubits alone (ascending, every qubit the program touches
// among them; at most 30): qubit j of the state `f` sees stands for qubit kept[j] of the program.
// The noise follows the program's own qubits (the clock, the calibration's tables, the Paulis it
// picks), so every draw is that of the run over all of them; the qubits left out are never
// touched, draw no noise and stay |0>, and cost nothing.
[[nodiscard]] std::expected<double, RunError>
average_noisy(const ir::Program &program, const RunSettings &settings,
              const calibration::Calibration &calibration, std::span<const ir::QubitId> kept,
              const std::function<double(const state::State &, const ShotRun &)> &f);

} // namespace vorn::simulator::exec
