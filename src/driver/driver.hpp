// The driver: the settings of one call parsed from its argument list, the targeting part handed
// to the compile pipeline, and the two text buffers every driver text goes into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "analysis/observable.hpp"
#include "device/calibration.hpp"
#include "device/route.hpp"
#include "ir/ir.hpp"
#include "opt/transpile.hpp"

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
// optional part absent and both flags false it asks for no targeting at all.
struct Target {
  std::optional<std::size_t> resynth; // window length, 1 to 6
  std::optional<transpile::GateSet> gates;
  std::optional<route::Coupling> coupling;
  std::optional<calibration::Calibration> calibration;
  bool relabel = false;
  bool reuse = false;
  synth::CostModel cost_model{0}; // gates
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

// ---- output ----

// The two text buffers of one call: the product (emitted text, report, verdict) and the
// diagnostics. Only ever appended to. The fields are not named stdout and stderr because those
// are macros of <cstdio>.
struct Output {
  std::string std_out;
  std::string std_err;

  void print(std::string_view text) { std_out += text; }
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

} // namespace vorn::driver
