// The driver: the settings of one call parsed from its argument list, the targeting part handed
// to the compile pipeline, the pipeline itself, and the two text buffers every driver text goes
// into. The stacks the pipeline runs on are in driver/stack.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/observable.hpp"
#include "device/calibration.hpp"
#include "device/route.hpp"
#include "ir/diag.hpp"
#include "ir/ir.hpp"
#include "opt/opt.hpp"
#include "opt/reuse.hpp"
#include "opt/transpile.hpp"
#include "simulator/exec.hpp"
#include "support/failure.hpp"
#include "support/interrupt.hpp"

namespace vorn::synth {
// The cost model of window resynthesis, by its representation: gates, cx and ibm are 0, 1 and 2.
// The options only carry the choice to the pipeline, so the name is all they need of it.
enum class CostModel : std::uint8_t;
} // namespace vorn::synth

namespace vorn::driver {

// ---- options ----

// When diagnostics are coloured.
enum class Color : std::uint8_t { Auto, Always, Never };

// What a call produces. A value type around the kind so that the keywords parse through
// `Emit::parse`; `Emit::Qir` and the other kinds convert to it.
struct Emit {
  enum Kind : std::uint8_t {
    Run,
    Ir,
    Qasm3,
    Qasm2,
    Stim,
    Pulse,
    Schedule,
    Ionq,
    Qir,
    Json,
    Circuit,
    Latex,
    Svg,
    Cost,
    Check,
  };
  Kind kind = Run;

  constexpr Emit(Kind k = Run) : kind(k) {}
  // Exact and case-sensitive: "run", "ir", "qasm" or "qasm3", "qasm2", "stim", "pulse" or
  // "openpulse", "schedule", "ionq", "qir" or "llvm", "json", "circuit", "latex" or "quantikz",
  // "svg", "cost", "check".
  static std::optional<Emit> parse(std::string_view keyword);

  friend constexpr bool operator==(Emit, Emit) = default;
};

// The targeting part of the options, handed to the compile pipeline. It owns its gate set,
// coupling map and calibration: a copy shares nothing with the options it came from. With every
// optional part absent and `relabel` and `reuse` false it asks for no targeting at all.
struct Target {
  std::optional<std::size_t> resynth; // window length, 1 to 6
  std::optional<transpile::GateSet> gates;
  std::optional<route::Coupling> coupling;
  std::optional<calibration::Calibration> calibration;
  bool relabel = false;
  bool reuse = false;
  synth::CostModel cost_model{0}; // gates
  // The program is compiled for the state it prepares before its terminal measurements (for an
  // expectation value): those of the program as written are removed before any pass, and every
  // other measurement stays through compilation, whatever the passes leave after it. Qubit reuse
  // is not applied: it would hand a qubit's final state to another qubit with a reset.
  bool observed = false;
  // With `observed`, for an exact value alone, which `Compilation::untargeted` gives: nothing is
  // routed or resynthesised, steps that report nothing but routing's refusals and only cost time
  // (a program of thousands of qubits, a map beyond the router's size limit, seconds of window
  // synthesis). What the map refuses whatever the placement (`route::refusal`) is still the
  // routing error it would be. Without it, a program too wide for a noisy value
  // (`observable::noisy_qubits`) is not routed either, since no placement makes it narrower.
  bool exact = false;
};

// The complete settings of one call, built only by `parse_args`.
//
// Invariants: `opt_level` <= 3; `bond` >= 1; `resynth` in 1 to 6; `noisy`, `mitigate` and `zne`
// only with a calibration; `zne` only with an observable; `other` only in diff mode.
struct Options {
  std::string input;
  std::optional<std::string> other;
  std::optional<std::string> output;
  Emit emit = Emit::Run;
  std::uint8_t opt_level = 1;
  std::string provider_target = "simulator";
  std::uint64_t shots = 0;
  std::optional<std::uint64_t> seed;
  std::optional<std::size_t> bond;
  std::optional<std::size_t> resynth;
  std::optional<transpile::GateSet> gates;
  std::optional<route::Coupling> coupling;
  std::optional<calibration::Calibration> calibration;
  std::optional<observable::Observable> observable;
  synth::CostModel cost_model{0}; // gates
  Color color = Color::Auto;
  bool state = true;
  bool verbose = false;
  bool verify_each = false;
  bool relabel = false;
  bool reuse = false;
  bool noisy = false;
  bool mitigate = false;
  bool zne = false;
  bool diff = false;
  bool submit = false;

  // A deep copy of the targeting fields.
  Target target() const;
};

// A calibration file larger than this is refused unread: real ones are a few kilobytes, and a
// device file or a huge file must not exhaust memory.
inline constexpr std::size_t kMaxCalibrationBytes = std::size_t{64} << 20;

// The options of one argument list, or the message of the first problem found. The empty message
// means that help was asked for. Files named by --calibration are read and parsed on the spot,
// at every occurrence.
[[nodiscard]] std::expected<Options, std::string> parse_args(std::span<const std::string> args);

// The options as `parse_args` builds them, with what its checks at the end need.
struct ArgState;

// One option of the argument list. The table of them drives `parse_args` and the Python
// module's conversion of its keyword options into an argument list.
struct OptionRule {
  std::string_view flag;  // "--gates"; "-O" takes its value attached, as in "-O2"
  std::string_view alias; // another spelling, or empty
  // The message when the value is missing at the end of the list; empty for an option that
  // takes no value (a switch) or takes it attached.
  std::string_view needs;
  // The keyword the Python functions take for it, or empty when they take none.
  std::string_view keyword;
  // Records the value (empty for a switch); the message when it refuses it.
  std::optional<std::string> (*apply)(ArgState &state, std::string_view value);
  bool attached = false;

  bool is_switch() const { return needs.empty() && !attached; }
};

// Every option: first the ones with a keyword, in the order the Python module names them.
std::span<const OptionRule> option_rules();

// ---- the compile pipeline ----

// The result of compiling one source, owned by the caller.
struct Compilation {
  ir::Program program;
  // The qubit count of the program as the front end read it, before any pass: the qubits an
  // observable names.
  std::uint64_t source_qubits = 0;
  // The optimiser's, completed here: a last row "resynthesize" with the totals after recounted
  // when resynthesis or the clearing before measurements changed something; the verifier texts
  // "after lowering: ", the optimiser's, then "after targeting: ".
  opt::OptStats stats;
  // In the order produced: front end, profile validation, gate-set warning, routing error.
  std::vector<diag::Diagnostic> diagnostics;
  // Compiled for an expectation value (`Target::observed`): the program as the optimiser left it,
  // before any targeting. Targeting cannot change an exact value, only what computing it costs
  // (routing spreads the qubits over the map, translation multiplies the gates), so exact values
  // are computed on this one, whose qubits are the source's own.
  std::optional<ir::Program> untargeted;
  // Absent unless reuse was asked for and saved a wire.
  std::optional<vorn::reuse::Counts> reuse;
  // The first translation into the target's gate set; absent without one.
  std::optional<vorn::transpile::TranspileStats> transpile;
  // The routing result with its layout composed with the relabelling; absent without a coupling
  // map, when routing refused, or for an exact value (`Target::exact`).
  std::optional<vorn::route::RouteStats> route;
  // The layout composed over both swap elisions and the swaps they removed together; absent
  // when no elision ran.
  std::optional<std::pair<std::vector<std::uint64_t>, std::uint64_t>> relabel;
  // With several blocks, after an elision or routing, one entry per block: where the paths that
  // end in that block leave the source's qubits (both elisions and routing composed), as far as
  // that departs from the final layout above (`route`'s, else `relabel`'s); empty for a block
  // that does not end the program. Empty with one block, whose end that layout is.
  std::vector<route::Departures> ends;
  // Monotonic-clock durations. On the OpenQASM road the parse time covers the whole front end
  // and the lower time is zero.
  std::chrono::steady_clock::duration parse_time{};
  std::chrono::steady_clock::duration lower_time{};
  std::chrono::steady_clock::duration optimise_time{};
};

// The stack, in whole MiB, that lowering a program needs whose calls of defined functions nest
// `depth` deep (at most the lowering's depth limit): the lowering expands each such call on the
// stack.
std::size_t stack_for_calls(std::uint64_t depth);

// The pipeline on the current thread: front end, profile validation, optimisation at `level`
// (per-pass verification with `verify` and no error), then the targeting that `target` asks for.
// Never fails: every problem is a diagnostic or a verifier text, and a program always comes back.
// The thread's stack must hold what the program's calls need (`stack_for_calls` of the lowering's
// depth limit holds every program).
Compilation compile_now(std::string_view source, std::uint8_t level, bool verify,
                        const Target &target);

// `compile_now` on a thread whose work has `stack` bytes of stack: a QIR program whose calls nest
// deeper than that holds is lowered on a stack of the size they need (`stack::on_worker`). When
// that stack cannot be had, the program is refused as out of memory, "cannot reserve {} for the
// call's stack" with the stack in MiB; for a program that calls itself, whose depth only
// running it tells, the stack of the lowering's depth limit is asked for, and the message goes
// on ": `{}` recurses, and its calls may nest {} deep" with the function's name and that limit.
[[nodiscard]] std::expected<Compilation, Failure> compile_on_stack(std::string_view source,
                                                                   std::uint8_t level, bool verify,
                                                                   const Target &target,
                                                                   std::size_t stack);

// `compile_on_stack` on a `stack::kWorkStack` worker (`stack::on_worker`), joined before it
// returns. An exception of the pipeline is thrown again here with its type and message. Fails as
// `compile_on_stack` does, or as `stack::on_worker` does when not even that stack can be had.
[[nodiscard]] std::expected<Compilation, Failure>
compile_for(std::string_view source, std::uint8_t level, bool verify, const Target &target);

// ---- output ----

// The two text buffers of one call: the product (emitted text, report, verdict) and the
// diagnostics. Only ever appended to. The fields are not named stdout and stderr because those
// are macros of <cstdio>.
struct Output {
  std::string std_out;
  std::string std_err;

  void print(std::string_view text) { std_out += text; }
  // `print` of a whole product: taken over when nothing is written yet, since a text of hundreds
  // of megabytes would be copied in one stretch that no stop request can cut short.
  void take(std::string text) {
    if (std_out.empty())
      std_out = std::move(text);
    else
      std_out += text;
  }
  void eprint(std::string_view text) { std_err += text; }
  void println(std::string_view text = {}) {
    std_out += text;
    std_out += '\n';
  }
  void eprintln(std::string_view text = {}) {
    std_err += text;
    std_err += '\n';
  }
};

// "{} qubits, {} results, {} gates, depth {}, profile {}": only gate operations count as gates.
std::string summary(const ir::Program &program);

// ---- run report ----

// ---- simulation ----

// Whether some engine runs the program: the state vector up to its qubit limit, and a wider
// program only when it suits an engine that scales.
bool runnable(const ir::Program &program);

// The run of the program on the engine that suits it: under the calibration's noise when
// `noise` is given, else on matrix product states capped at `bond` when given and the program
// has a local copy, else on the engine `exec::execute` chooses. A run cut at the step limit is
// an outcome (`stopped`), not a failure. Failures: a program that is not `runnable` (invalid
// input, "this program needs {} qubits, the simulator supports at most {}"), and memory an
// engine could not have, with its message.
[[nodiscard]] std::expected<simulator::exec::ExecOutcome, Failure>
simulate(const ir::Program &program, const simulator::exec::RunSettings &settings,
         const calibration::Calibration *noise, std::optional<std::size_t> bond = std::nullopt);

// The failure of a run cut at the step limit.
Failure step_limit();

// The run report of a program that compiled without errors, appended to `out`: source, engine,
// summary, drawing, the simulation's final state, messages, output records, tallies, readout
// mitigation, the expectation of the options' observable with its extrapolation, and the time.
// Programs that are not `runnable` are refused (on stderr). Returns the exit code: 0, or 1 for a
// refusal or a run cut at the step limit; or the failure of a state that cannot be allocated,
// with the engine's message. The expectation is that of `observed`, the same source compiled for
// it (`Target::observed`), when given; without it, that of `compilation`'s program, whose
// terminal measurements are then judged as it stands.
[[nodiscard]] std::expected<std::uint8_t, Failure> execute(const Options &options,
                                                           const Compilation &compilation,
                                                           Output &out,
                                                           const Compilation *observed = nullptr);

// The tally block: nothing for an empty tally; otherwise a blank line, "{label} over {total}
// shots{suffix}:" and one row per key, most frequent first, equal counts by key bytes.
void print_tally(Output &out, std::string_view label, std::string_view suffix,
                 const std::map<std::string, std::uint64_t> &tally);

// One line: "expectation of {}: {:.6}" on stdout, or the error line on stderr, for the exact
// value of `observable` on `compilation` (`exact_expectation`). True when the value was computed.
bool expectation(Output &out, const Compilation &compilation,
                 const observable::Observable &observable);

// The exact expectation value of `observable` in the state the compiled source prepares: on the
// `untargeted` program of a compilation for it, whatever its targeting options, so that the value
// and its cost are those of the call without them; else on `compilation`'s program without the
// measurements that end it there, read through its `placement`. The failures of `placement` are
// invalid input.
[[nodiscard]] std::expected<double, Failure>
exact_expectation(const Compilation &compilation, const observable::Observable &observable);

// Where the compiled program holds the source program's qubits, which the observable names: the
// final layout (routing's, else swap elision's) and, with several blocks, where the paths ending
// in each block depart from it. Refused with the width message when the observable names a
// qubit at or beyond the source's qubit count, whatever the options, and under qubit reuse,
// which keeps no map (a compilation for an expectation value reuses no qubit).
[[nodiscard]] std::expected<observable::Placement, std::string>
placement(const Compilation &compilation, const observable::Observable &observable);

// The seed of a run without one: a real-time clock reading as nanoseconds since the Unix epoch,
// wrapping at 2^64, or 1 for a reading before the epoch.
std::uint64_t clock_seed(std::int64_t seconds, std::int64_t nanoseconds);
std::uint64_t clock_seed();

// ---- front end ----

// `parse_args` over `args` with the input path given apart: `input` is never read as an
// argument, so a name such as "-o" or "diff" stays a name. `args` hold no input path.
[[nodiscard]] std::expected<Options, std::string> parse_call(std::span<const std::string> args,
                                                             std::string input);

// Whether diagnostics are coloured: Never and Always as named; Auto when the environment has no
// NO_COLOR (empty counts as set) and standard error is a terminal.
bool use_color(Color color);

// The product of the emit kind for a compiled program: its text appended to stdout, or written
// to the -o file with "wrote {}" on stderr; a refusal is an error line on stderr. Returns the
// exit code, 0 or 1. Not for Emit::Run, whose report `execute` writes from the compilation.
std::uint8_t produce(const Options &options, const ir::Program &program, Output &out);

// Renders the compilation's verifier violations ("internal error: verifier: {}") and its
// diagnostics, each followed by an empty line, on stderr, then the abort line when there was a
// violation or an error. False when the call must stop.
bool report(const diag::SourceFile &file, const Compilation &compilation, bool color, Output &out);

// One call of the front end: compiles `file` (and in diff mode `other`, or `file` again),
// reports the diagnostics and then produces the emit kind's text or, in diff mode, the verdict.
// Returns the exit code: 0 success, 1 error or difference, 2 inconclusive. The submit mode is
// not part of this front end: a submit flag is refused with an error line. Fails with the
// memory a simulation on its road cannot have.
[[nodiscard]] std::expected<std::uint8_t, Failure> run_source(const Options &options,
                                                              const diag::SourceFile &file,
                                                              const diag::SourceFile *other,
                                                              Output &out);

// The most qubits diff follows on the state vector; a Clifford-only program may have up to
// kDiffCliffordQubits.
inline constexpr std::uint32_t kDiffQubits = 20;
inline constexpr std::uint32_t kDiffCliffordQubits = 5'000;

// Whether branch exploration takes the program: at most kDiffQubits qubits, or at most
// kDiffCliffordQubits when every gate is Clifford.
bool diff_fits(const ir::Program &program);

// The verdict on two compiled programs: the size limit, exploration of both, the comparison
// (of final states too when `states`), and the verdict lines on stdout. Without `states` each
// program is explored, and its size judged, over the qubits it touches. Returns 0 for
// equivalent, 1 for different or too wide, 2 for inconclusive. A figure that is not a number
// (an unexplored probability, a probability or overlap the comparison cannot decide) is never
// equivalent. Fails when an engine cannot be allocated.
[[nodiscard]] std::expected<std::uint8_t, Failure>
judge(const ir::Program &first, const ir::Program &second, bool states, Output &out);

} // namespace vorn::driver
