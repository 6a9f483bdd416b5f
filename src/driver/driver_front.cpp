// The driver front end: the colour decision, the product of each emit kind and the diff verdict.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "analysis/equiv.hpp"
#include "device/cost.hpp"
#include "device/pulse.hpp"
#include "driver/driver.hpp"
#include "driver/provider.hpp"
#include "emit/codegen.hpp"
#include "emit/draw.hpp"
#include "emit/qasm2.hpp"
#include "emit/stim.hpp"
#include "opt/opt.hpp"
#include "opt/transpile.hpp"
#include "simulator/exec.hpp"
#include "simulator/tableau.hpp"
#include "support/interrupt.hpp"
#include "support/num.hpp"
#include "support/panic.hpp"
#include "support/text.hpp"

namespace vorn::driver {

namespace {

// A probability mass this small left unexplored still counts as everything explored.
constexpr double kUnexploredTolerance = num::kTolerance;
// Difference lines beyond this many are not shown.
constexpr std::size_t kShownDifferences = 8;

// Writes the whole text to `path`, creating or replacing the file; the error text on failure.
std::optional<std::string> write_file(const std::string &path, std::string_view text) {
  std::FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr)
    return std::generic_category().message(errno);
  const std::size_t written = text.empty() ? 0 : std::fwrite(text.data(), 1, text.size(), file);
  const int write_error = written == text.size() ? 0 : errno;
  const int close_failed = std::fclose(file);
  if (write_error != 0)
    return std::generic_category().message(write_error);
  if (close_failed != 0)
    return std::generic_category().message(errno);
  return std::nullopt;
}

// The text of a producer that worked: to stdout, or to the -o file.
std::uint8_t deliver(const Options &options, std::string text, Output &out) {
  if (!options.output) {
    out.take(std::move(text));
    return 0;
  }
  if (auto error = write_file(*options.output, text)) {
    out.eprintln("error: cannot write " + *options.output + ": " + *error);
    return 1;
  }
  out.eprintln("wrote " + *options.output);
  return 0;
}

std::uint8_t refuse(Output &out, std::string_view line) {
  out.eprintln(line);
  return 1;
}

// Sends the program to IonQ and prints the counts it comes back with; the emit kind plays no part.
std::uint8_t submit_job(const Options &options, const ir::Program &program, Output &out) {
  constexpr std::chrono::seconds kTimeout{600};
  const auto counts =
      provider::submit(program, options.provider_target, std::max<std::uint64_t>(options.shots, 1),
                       kTimeout, [&out](const std::string &line) { out.eprintln(line); });
  if (!counts)
    return refuse(out, "error: " + counts.error());
  print_tally(out, "measurement", " on IonQ " + options.provider_target, *counts);
  return 0;
}

// A producer's text, or its refusal as "error: {prefix}{message}".
std::uint8_t deliver_or_refuse(const Options &options, std::expected<std::string, std::string> made,
                               std::string_view prefix, Output &out) {
  if (!made)
    return refuse(out, "error: " + std::string(prefix) + made.error());
  return deliver(options, std::move(*made), out);
}

constexpr std::string_view kNoDrawing = "cannot draw this program: ";

// Pulse and schedule need the calibration's gate times and frequencies.
template <class Producer>
std::uint8_t pulses(const Options &options, const ir::Program &program, Producer producer,
                    Output &out) {
  if (!options.calibration)
    return refuse(out,
                  "error: a pulse schedule needs --calibration for gate times and frequencies");
  return deliver_or_refuse(options, producer(program, *options.calibration),
                           "cannot schedule pulses: ", out);
}

// The larger of two unexplored probabilities; a side that is not a number makes the figure
// not a number, so it can never pass as explored.
double larger_unexplored(double a, double b) {
  if (std::isnan(a) || std::isnan(b))
    return std::numeric_limits<double>::quiet_NaN();
  return std::max(a, b);
}

// Nanoseconds of a duration; a negative one (which a monotonic clock never gives) counts as 0.
std::uint64_t nanos(std::chrono::steady_clock::duration d) {
  const auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

// The statistics of the compilation on stderr, for -v.
void verbose_lines(const Compilation &c, Output &out) {
  out.eprintln("parse " + text::format_duration(nanos(c.parse_time)) + ", lower " +
               text::format_duration(nanos(c.lower_time)) + ", optimise " +
               text::format_duration(nanos(c.optimise_time)));
  out.eprint(opt::to_string(c.stats));
  if (c.transpile)
    out.eprintln(transpile::to_string(*c.transpile));
  if (c.reuse)
    out.eprintln("qubit reuse fit " + std::to_string(c.reuse->qubits) + " qubits on " +
                 std::to_string(c.reuse->wires) + " wires with " + std::to_string(c.reuse->resets) +
                 " reset(s)");
  if (c.relabel) {
    std::string line =
        "relabelling removed " + std::to_string(c.relabel->second) + " swap(s), final layout [";
    for (std::size_t i = 0; i < c.relabel->first.size(); ++i) {
      if (i > 0)
        line += ", ";
      line += std::to_string(c.relabel->first[i]);
    }
    line += ']';
    out.eprintln(line);
  }
  if (c.route)
    out.eprintln(route::to_string(*c.route));
}

} // namespace

std::expected<Options, std::string> parse_call(std::span<const std::string> args,
                                               std::string input) {
  // A stand-in that can only be positional holds the input's place, after the mode word.
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  std::size_t at = 0;
  if (!args.empty() && (args[0] == "diff" || args[0] == "submit"))
    words.push_back(args[at++]);
  words.emplace_back("input");
  words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(at), args.end());
  auto options = parse_args(words);
  if (options)
    options->input = std::move(input);
  return options;
}

bool use_color(Color color) {
  switch (color) {
  case Color::Never:
    return false;
  case Color::Always:
    return true;
  case Color::Auto:
    break;
  }
  if (std::getenv("NO_COLOR") != nullptr)
    return false;
  return ::isatty(2) == 1;
}

std::uint8_t produce(const Options &options, const ir::Program &program, Output &out) {
  switch (options.emit.kind) {
  case Emit::Run:
    break; // the caller writes the run report, which needs the whole compilation
  case Emit::Ir:
    return deliver(options, ir::render_program(program), out);
  case Emit::Qasm3: {
    auto text = codegen::emit_qasm3(program);
    if (!text) {
      out.eprintln("error: cannot emit OpenQASM 3: " + text.error());
      return refuse(out, "note: --emit qir keeps the whole program");
    }
    return deliver(options, std::move(*text), out);
  }
  case Emit::Qasm2:
    return deliver_or_refuse(options, qasm2::emit(program), "cannot emit OpenQASM 2: ", out);
  case Emit::Stim: {
    const calibration::Calibration *noise =
        options.calibration && options.noisy ? &*options.calibration : nullptr;
    return deliver_or_refuse(options, stim::emit(program, noise), "cannot emit Stim: ", out);
  }
  case Emit::Pulse:
    return pulses(
        options, program,
        [](const ir::Program &p, const calibration::Calibration &c) { return pulse::emit(p, c); },
        out);
  case Emit::Schedule:
    return pulses(
        options, program,
        [](const ir::Program &p, const calibration::Calibration &c) {
          return pulse::schedule(p, c);
        },
        out);
  case Emit::Ionq: {
    auto job =
        provider::ionq(program, options.provider_target, std::max<std::uint64_t>(options.shots, 1));
    if (job)
      *job += '\n';
    return deliver_or_refuse(options, std::move(job), "cannot write an IonQ job: ", out);
  }
  case Emit::Qir:
    return deliver_or_refuse(options, codegen::emit_qir(program), "cannot emit QIR: ", out);
  case Emit::Json:
    return deliver(options, codegen::emit_json(program), out);
  case Emit::Circuit:
    return deliver_or_refuse(options, codegen::emit_circuit(program), kNoDrawing, out);
  case Emit::Latex:
    return deliver_or_refuse(options, draw::quantikz(program), kNoDrawing, out);
  case Emit::Svg:
    return deliver_or_refuse(options, draw::svg(program), kNoDrawing, out);
  case Emit::Cost: {
    const calibration::Calibration *calibration =
        options.calibration ? &*options.calibration : nullptr;
    return deliver(options, cost::to_string(cost::analyse(program, calibration)), out);
  }
  case Emit::Check:
    // Always on stdout: -o does not apply to the check summary.
    out.println("ok: " + summary(program));
    return 0;
  }
  // Emit::Run: the report needs the whole compilation, so `run_source` writes it.
  vorn::panic("the run report is not a product of the program alone");
}

// The program exploration runs: without the qubits it never touches when final states are not
// compared (so a program routed onto a large map costs what its own qubits cost), else as it is,
// since both sides' states must keep the same qubits.
const ir::Program &explored(const ir::Program &program, bool states,
                            std::optional<simulator::exec::Narrowed> &narrow) {
  if (!states)
    narrow = equiv::narrowed(program);
  return narrow ? narrow->program : program;
}

bool diff_fits(const ir::Program &program) {
  if (program.num_qubits <= kDiffQubits)
    return true;
  if (program.num_qubits > kDiffCliffordQubits)
    return false;
  return simulator::tableau::all_clifford(program);
}

std::expected<std::uint8_t, Failure> judge(const ir::Program &first_program,
                                           const ir::Program &second_program, bool states,
                                           Output &out) {
  std::optional<simulator::exec::Narrowed> first_narrow, second_narrow;
  const ir::Program &first = explored(first_program, states, first_narrow);
  const ir::Program &second = explored(second_program, states, second_narrow);
  if (!diff_fits(first) || !diff_fits(second)) {
    out.eprintln("error: diff follows every branch and supports at most " +
                 std::to_string(kDiffQubits) +
                 " qubits unless the program only uses Clifford gates");
    return 1;
  }
  auto one = equiv::explore_leaves(first, true, states);
  if (!one)
    return std::unexpected(Failure{Failure::Kind::OutOfMemory, std::move(one.error().message)});
  auto two = equiv::explore_leaves(second, true, states);
  if (!two)
    return std::unexpected(Failure{Failure::Kind::OutOfMemory, std::move(two.error().message)});

  const equiv::Comparison comparison = equiv::compare(*one, *two, states);
  double unexplored = larger_unexplored(one->unexplored, two->unexplored);
  // A key whose probability or overlap is not a number decides nothing either way.
  if (!comparison.undecided.empty())
    unexplored = std::numeric_limits<double>::quiet_NaN();

  const std::size_t outcomes = one->outcomes.size();
  std::string agree = std::to_string(outcomes);
  agree += outcomes == 1 ? " outcome agrees in " : " outcomes agree in ";
  agree += states ? "probability and final state" : "probability";

  std::uint8_t code = 0;
  if (!comparison.lines.empty()) {
    out.println("different:");
    const std::size_t shown = std::min(comparison.lines.size(), kShownDifferences);
    for (std::size_t i = 0; i < shown; ++i)
      out.println("  " + comparison.lines[i]);
    code = 1;
  } else if (unexplored <= kUnexploredTolerance) {
    out.println("equivalent: " + agree);
  } else {
    // Also reached when `unexplored` is not a number: no comparison with it holds.
    out.println("inconclusive: " + agree + ", but " + text::format_scientific_2(unexplored) +
                " of the probability was not explored");
    code = 2;
  }
  if (!states)
    out.println("note: final states are not compared because the compiled program moves qubits");
  return code;
}

bool report(const diag::SourceFile &file, const Compilation &compilation, bool color, Output &out) {
  for (const std::string &violation : compilation.stats.violations)
    out.eprintln("internal error: verifier: " + violation);
  std::size_t errors = 0;
  for (const diag::Diagnostic &d : compilation.diagnostics) {
    out.eprint(d.render_styled(file, color));
    out.eprintln();
    errors += d.severity == diag::Severity::Error;
  }
  if (!compilation.stats.violations.empty()) {
    out.eprintln("error: aborting after " + std::to_string(compilation.stats.violations.size()) +
                 " verifier violation(s)");
    return false;
  }
  if (errors > 0) {
    out.eprintln("error: aborting due to " + std::to_string(errors) + " previous error" +
                 (errors == 1 ? "" : "s"));
    return false;
  }
  return true;
}

std::expected<std::uint8_t, Failure> run_source(const Options &options,
                                                const diag::SourceFile &file,
                                                const diag::SourceFile *other, Output &out) {
  if (options.diff) {
    const bool color = use_color(options.color);
    // The first program only goes through the front end and validation.
    const auto first = compile_for(file.text(), 0, false, Target{});
    if (!first)
      return std::unexpected(first.error());
    const diag::SourceFile &second_file = other != nullptr ? *other : file;
    const auto second =
        compile_for(second_file.text(), options.opt_level, options.verify_each, options.target());
    if (!second)
      return std::unexpected(second.error());
    // A compilation cut short is no program to judge.
    if (vorn::interrupted())
      return std::unexpected(interrupt::failure());
    if (!report(file, *first, color, out) || !report(second_file, *second, color, out))
      return 1;
    // Targeting moves qubits between the two programs, so only probabilities compare then.
    const bool states =
        !options.coupling && !options.calibration && !options.relabel && !options.reuse;
    return judge(first->program, second->program, states, out);
  }

  const auto compilation =
      compile_for(file.text(), options.opt_level, options.verify_each, options.target());
  if (!compilation)
    return std::unexpected(compilation.error());
  if (vorn::interrupted())
    return std::unexpected(interrupt::failure());
  if (!report(file, *compilation, use_color(options.color), out))
    return 1;
  if (options.submit)
    return submit_job(options, compilation->program, out);
  if (options.verbose)
    verbose_lines(*compilation, out);
  if (options.emit == Emit::Run) {
    // The expectation reads the program compiled for it: its terminal measurements are those of
    // the source, removed before any pass.
    std::optional<Compilation> observed;
    if (options.observable) {
      Target target = options.target();
      target.observed = true;
      auto again = compile_for(file.text(), options.opt_level, false, target);
      if (!again)
        return std::unexpected(again.error());
      if (vorn::interrupted())
        return std::unexpected(interrupt::failure());
      observed = std::move(*again);
    }
    // -o does not apply to the report
    return execute(options, *compilation, out, observed ? &*observed : nullptr);
  }
  return produce(options, compilation->program, out);
}

} // namespace vorn::driver
