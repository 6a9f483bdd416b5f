// Pauli-sum observables such as "Z0 Z1 + 0.5 X2": their text grammar and canonical text, their
// value in a state, and the expectation value in the state a compiled program prepares, exact
// (per term on its light cone, or averaged over measurement branches), averaged over noisy
// trajectories, or extrapolated to zero noise.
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

#include "analysis/pauli.hpp"
#include "device/calibration.hpp"
#include "device/route.hpp"
#include "ir/ir.hpp"
#include "simulator/state.hpp"
#include "simulator/tableau.hpp"
#include "support/failure.hpp"
#include "support/num.hpp"

namespace vorn::observable {

// The widest program whose branches or cones are evaluated on a state vector.
inline constexpr std::uint64_t kMaxStateQubits = 30;
// Probability that branch exploration may leave unexplored before the average is refused.
inline constexpr double kUnexploredLimit = num::kTolerance;

// There is no identity: identity factors never survive parsing.
enum class Pauli : std::uint8_t { X = 0, Y = 1, Z = 2 };
char letter(Pauli p); // 'X', 'Y' or 'Z'
std::ostream &operator<<(std::ostream &os, Pauli p);

// Entry q: the number that program qubit q has in the state being read (only the entries of the
// term's qubits are read).
using Numbering = std::span<const std::uint64_t>;

// One term: a real coefficient times a product of Paulis on distinct qubits, sorted by qubit.
// A term without factors is a constant.
struct Product {
  std::vector<std::pair<std::uint64_t, Pauli>> factors;
  double coefficient = 1.0;

  // coefficient × <state| P |state>, the factors' qubits read through `numbering`. Every
  // renumbered qubit lies inside the state (a panic otherwise).
  double value(const simulator::state::State &state, Numbering numbering) const;
  // The same on a stabilizer state: ± coefficient when the product's outcome is determined, 0
  // when it is random. Changes the tableau, which the caller throws away.
  double stabilizer_value(simulator::tableau::Tableau &tableau, Numbering numbering) const;
  // The factors as (renumbered qubit, X bit, Z bit), in factor order.
  std::vector<pauli::Factor> propagated(Numbering numbering) const;

  bool operator==(const Product &) const = default;
};

struct Observable {
  std::vector<Product> terms; // in text order, never merged; not empty after a parse
  // 1 + the highest qubit of any factor, 0 without factors; saturating, since qubit 2^64 - 1
  // can be named. Range checks use `highest_qubit`, which does not wrap.
  std::uint64_t width = 0;

  // Reads a Pauli sum. The message is that of the first problem in text order:
  // "`{}` needs a qubit number after each Pauli letter", "qubit {} appears twice in one term",
  // "`{}` is not a Pauli, expected I, X, Y or Z" or "the observable has no terms".
  [[nodiscard]] static std::expected<Observable, std::string> parse(std::string_view text);

  // The highest qubit any factor names; nothing when no term has a factor.
  std::optional<std::uint64_t> highest_qubit() const;
  // The exact value in a state vector over at least `width` qubits.
  double value(const simulator::state::State &state) const;
  // The canonical text, which parses back to the same terms: "Z0 Z1 + 0.5 X2", "-X0 + 2 Y1".
  std::string text() const;

  bool operator==(const Observable &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Observable &o);

// "the observable names qubit {} but the program has {}" when the observable names a qubit at or
// beyond `qubits` (the highest qubit named, then `qubits`); nothing otherwise.
std::optional<std::string> width_message(const Observable &observable, std::uint64_t qubits);

// The observable carried through a final qubit layout (entry v: the qubit that now holds the
// source program's qubit v): every factor on qubit v moves to layout[v] and each term's factors
// are sorted again. A qubit at or beyond the layout's length fails with "the observable names
// qubit {} but the program has {}" (the highest qubit, the layout's length).
[[nodiscard]] std::expected<Observable, std::string>
through_layout(const Observable &observable, std::span<const std::uint64_t> layout);

// A copy of `program` without the measurements at the end of blocks that return or stop, whose
// outcome no later op of their block can see (gates and resets on the qubit, reads of the result).
ir::Program terminal(const ir::Program &program);

// The backward light cone of some qubits in a one-block program: the ops that can reach them,
// renumbered onto qubits 0 ... U - 1 in ascending order of their program numbers. Qubits that
// neither reach them nor are named drop out, idle ones included.
struct Cone {
  ir::Program program;               // one block, U qubits, every other field as the original's
  std::vector<std::uint64_t> number; // entry q: the cone's number of program qubit q
};
Cone cone(const ir::Program &program, std::span<const std::uint64_t> qubits);
// The cone of one term's qubits.
Cone cone(const ir::Program &program, const Product &term);

// Where a compiled program holds the qubits of the program it was compiled from. The observable
// names qubits of the program as written; a path of the compiled program reads qubit v where the
// layout of the block it ends in puts it.
struct Placement {
  // The qubit count of the program as written, which the observable's qubits must stay below.
  std::uint64_t qubits = 0;
  // Entry v: the qubit holding qubit v of the program as written at the end of a path; empty
  // when nothing moved.
  std::vector<std::uint64_t> layout;
  // With several blocks, one entry per block: where the paths that end in it depart from
  // `layout`; empty when none does.
  std::vector<route::Departures> ends;

  // The layout at the end of the paths that end in `block` (`layout`, or the identity over
  // `width` qubits when it is empty, changed by the block's departures).
  std::vector<std::uint64_t> at(ir::BlockId block, std::uint64_t width) const;
};

// The exact expectation value of `observable` in the state `program` prepares, without its
// terminal measurements (`terminal`). Messages: the width message above (with the program's
// qubit count), "expectation values need a state vector, which supports at most 30 qubits" (for
// more than 30 qubits that measurements steer, counted as the qubits the program touches, unless
// they are all Clifford, which the tableau explores up to 5,000), "the
// program has too many measurement branches to average exactly", "the program did not produce a
// state", propagation's messages (all invalid input), and the text of a state vector that cannot
// be allocated (out of memory).
[[nodiscard]] std::expected<double, Failure> expectation(const ir::Program &program,
                                                         const Observable &observable);
// The same on a program compiled for it: its terminal measurements were taken out of the program
// as written, before any pass, so every measurement it still holds is one that a later op of the
// source could see, and it stays, whatever compiling moved or cancelled around it. The width
// message names `placement.qubits`; each path reads the observable through the layout of the
// block it ends in. Paths that end in the same outcome add up like any others.
[[nodiscard]] std::expected<double, Failure>
expectation(const ir::Program &compiled, const Placement &placement, const Observable &observable);

// The mean of the observable's value over `shots` (at least one) noisy trajectories of the
// program without its terminal measurements, under the calibration's noise, on a state vector
// over the qubits the program touches: the others draw no noise and stay |0>. Failures: the width
// message and the 30-qubit message, for more than 30 qubits touched (invalid input), the step
// limit when a trajectory is cut, and the text of a state vector that cannot be allocated (out
// of memory).
[[nodiscard]] std::expected<double, Failure>
noisy_expectation(const ir::Program &program, const Observable &observable,
                  const calibration::Calibration &calibration, std::uint64_t shots,
                  std::uint64_t seed);
// The same on a program compiled for it, as `expectation` above takes one.
[[nodiscard]] std::expected<double, Failure>
noisy_expectation(const ir::Program &compiled, const Placement &placement,
                  const Observable &observable, const calibration::Calibration &calibration,
                  std::uint64_t shots, std::uint64_t seed);

// The qubits the trajectories of a noisy value of `program` run on: those it touches, or its
// whole register when an op names a qubit beyond it (which the engine refuses). Routing never
// lowers their number, so a program with more than kMaxStateQubits of them before routing is
// refused after it too.
std::vector<ir::QubitId> noisy_qubits(const ir::Program &program);

// The noisy values at the noise scales 1, 2 and 3 (the same shots and seed at each) and their
// quadratic extrapolation to scale 0, (E1 × 3 − 3 × E2) + E3.
struct Extrapolation {
  double e1 = 0.0;
  double e2 = 0.0;
  double e3 = 0.0;
  double extrapolated = 0.0;
};
// Stops at the first scale that fails and returns its failure.
[[nodiscard]] std::expected<Extrapolation, Failure>
extrapolate(const ir::Program &program, const Observable &observable,
            const calibration::Calibration &calibration, std::uint64_t shots, std::uint64_t seed);
[[nodiscard]] std::expected<Extrapolation, Failure>
extrapolate(const ir::Program &compiled, const Placement &placement, const Observable &observable,
            const calibration::Calibration &calibration, std::uint64_t shots, std::uint64_t seed);

} // namespace vorn::observable
