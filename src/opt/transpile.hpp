// Gate sets and the translation of a program into one: every gate whose shape the set lacks is
// decomposed into one-qubit unitaries and CX, which the set's synthesis context then expresses
// in the set's own gates; a gate that has no exact form stays as written and is named.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ir/ir.hpp"
#include "opt/synth.hpp"

namespace vorn::transpile {

// ---- gate sets ----

// The gates a target accepts, one entry per shape: a base kind and its exact number of controls
// (with the kind's usual targets: two for swap, one otherwise). Membership is what counts; the
// order and repeats of entries change no result. No entry holds the unitary kind.
struct GateSet {
  std::string name;
  std::vector<std::pair<ir::GateKind, std::uint64_t>> gates;

  // The gate-set text: a preset ("ibm" or "rz-sx-cx", "cz" or "rz-ry-cz"), matched exactly,
  // or else a comma list of gate names. The name is the whole text, untrimmed. Fails with the
  // message of the first piece that is no gate name.
  [[nodiscard]] static std::expected<GateSet, std::string> parse(std::string_view text);
  // The 27 shapes the system itself accepts, named "native".
  static GateSet native();
  // Only the entries on at most two qubits; named "{name} on one and two qubits".
  static GateSet local(GateSet set);
  // Removes every entry equal to a name of the comma list `exclusions` (an absent one is no
  // error); named "{name} without {exclusions}", even when nothing was removed.
  [[nodiscard]] static std::expected<GateSet, std::string> without(GateSet set,
                                                                   std::string_view exclusions);

  // Whether an entry equals (kind, controls).
  bool contains(const ir::GateKind &kind, std::uint64_t controls) const;

  bool operator==(const GateSet &) const = default;
};

// One gate name: White_Space trimmed at both ends, each leading "c" a control, then a base name
// ("i" or "id", "x", ..., "r1" or "p", "swap"). Fails with "unknown gate `{}`" naming the trimmed
// text.
[[nodiscard]] std::expected<std::pair<ir::GateKind, std::uint64_t>, std::string>
named(std::string_view text);

// ---- translation ----

struct TranspileStats {
  std::string name; // the set's
  // Gates left as written, named "c" per control and the kind's name ("ccx", "cunitary"), each
  // once, in the order of first occurrence.
  std::vector<std::string> untranslated;
  std::uint64_t gates_before = 0;
  std::uint64_t gates_after = 0;
  std::uint64_t two_qubit = 0; // gates after with a control or a second target

  bool operator==(const TranspileStats &) const = default;
};

// "gate set {name}: {before} gates became {after} ({two_qubit} two qubit)", no line break.
std::string to_string(const TranspileStats &stats);
std::ostream &operator<<(std::ostream &os, const TranspileStats &stats);

// Rewrites every gate of every block into `set`, with one synthesis context for the call. When
// the set has no ccx, equal Toffoli gates close together are first paired into relative-phase
// forms. A gate with no exact form stays at its place and is named in the statistics.
TranspileStats transpile(ir::Program &program, const GateSet &set);

// The gates of `set` that replace `gate` (made by `synth`, the set's context), each with the
// gate's span; nothing when the gate has no exact form in the set.
std::optional<std::vector<ir::Gate>> translate(const ir::Gate &gate, const GateSet &set,
                                               const synth::Synth &synth);

// A sequence of one-qubit gates and CX gates in the context's set: adjacent unitary-kind gates
// on a qubit are multiplied into one first. Nothing when a gate cannot be expressed, or is not
// of that form (two or more controls, a controlled kind other than x, a run-time parameter).
std::optional<std::vector<ir::Gate>> lower(std::span<const ir::Gate> gates,
                                           const synth::Synth &synth);

// The Toffoli gate with controls a, b and target c as 15 gates (CX and unitary-kind H, T, Tdg),
// all with `span`.
std::vector<ir::Gate> toffoli(ir::QubitId a, ir::QubitId b, ir::QubitId c, diag::Span span);

// The gate x with the one control `control`, the target `target` and `span`.
ir::Gate cx(ir::QubitId control, ir::QubitId target, diag::Span span);

} // namespace vorn::transpile
