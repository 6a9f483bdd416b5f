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

} // namespace vorn::transpile
