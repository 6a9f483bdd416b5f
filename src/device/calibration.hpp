// The device's calibration: the calibration file, the noise model built on its tables (gate
// errors, durations, idle noise and the clock that schedules ops), and readout mitigation.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "device/route.hpp"
#include "ir/ir.hpp"
#include "support/small_vector.hpp"

namespace vorn::calibration {

using Qubit = std::uint64_t;
using Pair = std::pair<std::uint64_t, std::uint64_t>;

struct PairHash {
  std::size_t operator()(const Pair &p) const noexcept {
    const std::size_t a = std::hash<std::uint64_t>{}(p.first);
    const std::size_t b = std::hash<std::uint64_t>{}(p.second);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

template <class Key>
using Map = std::conditional_t<std::is_same_v<Key, Pair>, std::unordered_map<Key, double, PairHash>,
                               std::unordered_map<Key, double>>;

// One table of the calibration: a hash map from a qubit or a pair of qubits to a number, with
// the mean of its values kept beside it. The mean is the fallback of `lookup`, which runs per
// gate per shot, so it is computed once, whenever the values change, and summed in ascending key
// order so that every process gets the same bits whatever the map's iteration order.
template <class Key> class Table {
public:
  Table() = default;
  explicit Table(Map<Key> values) : values_(std::move(values)) { refresh(); }
  Table(std::initializer_list<std::pair<const Key, double>> values) : values_(values) { refresh(); }

  // The value at `key`, or nothing.
  const double *find(const Key &key) const {
    const auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
  }
  // Sets one value and recomputes the mean (n log n: meant for building small tables by hand;
  // whole tables are built through the constructor).
  void set(const Key &key, double value) {
    values_.insert_or_assign(key, value);
    refresh();
  }
  // The arithmetic mean of the values; 0 for an empty table.
  double mean() const { return mean_; }
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  const Map<Key> &values() const { return values_; }
  // The entries in ascending key order.
  std::vector<std::pair<Key, double>> sorted() const {
    std::vector<std::pair<Key, double>> out(values_.begin(), values_.end());
    std::sort(out.begin(), out.end(),
              [](const auto &x, const auto &y) { return x.first < y.first; });
    return out;
  }

  bool operator==(const Table &other) const { return values_ == other.values_; }

private:
  void refresh() {
    double sum = 0.0;
    for (const auto &[key, value] : sorted())
      sum += value;
    mean_ = sum / static_cast<double>(std::max<std::size_t>(values_.size(), 1));
  }

  Map<Key> values_;
  double mean_ = 0.0;
};

// The table's value for `key`; for a key it lacks, the mean of its values; 0 for an empty table.
template <class Key> double lookup(const Table<Key> &table, const Key &key) {
  const double *value = table.find(key);
  return value ? *value : table.mean();
}

// The drag pulse of one qubit.
struct Drive {
  double amplitude = 0.0;
  double beta = 0.0;
  bool operator==(const Drive &) const = default;
};

// Chances of an X, a Y and a Z error on one qubit.
struct Pauli {
  double px = 0.0;
  double py = 0.0;
  double pz = 0.0;
  bool operator==(const Pauli &) const = default;
};

// The noise a qubit suffered while it waited for the op that `Clock::begin` started.
struct IdleChannel {
  Qubit qubit = 0;
  Pauli rates;
  bool operator==(const IdleChannel &) const = default;
};

// The idle channels of one op: one per qubit, kept off the heap for the common widths because
// the noisy simulators ask for them at every op of every shot.
using IdleChannels = SmallVector<IdleChannel, 4>;

// One outcome of readout mitigation: the outcome text (result 0 first) and its probability.
using Outcome = std::pair<std::string, double>;

// One device. Error rates are probabilities in [0, 1); times are ns (t1 and t2 too, though the
// file gives them in microseconds); frequencies GHz.
struct Calibration {
  Table<Pair> cx_error; // keyed (smaller, larger): the device's coupling edges
  Table<Qubit> single_error;
  Table<Qubit> readout_error;
  Table<Pair> cx_time; // keyed (smaller, larger)
  Table<Qubit> single_time;
  Table<Qubit> readout_time;
  Table<Qubit> t1;
  Table<Qubit> t2;
  Table<Qubit> frequency;
  std::unordered_map<Qubit, Drive> drive;
  Table<Pair> cross;        // keyed (a, b) as written: (b, a) is another entry
  std::uint64_t qubits = 0; // one more than the largest index named

  // Indices at or above this are refused, so that the qubit count stays within what a coupling
  // map may name and no table sized from it can be made huge by one line.
  static constexpr std::uint64_t kMaxQubits = route::Coupling::kMaxQubits;

  // Reads a calibration file; the message names the first failing line ("line N: ...") or says
  // that the file lists no cx edges.
  [[nodiscard]] static std::expected<Calibration, std::string> parse(std::string_view text);

  // The coupling map: the cx edges in ascending order, over `qubits` qubits.
  route::Coupling coupling() const;
  // A copy with every error rate multiplied by `factor` (capped at 0.99) and t1, t2 divided by it.
  Calibration scaled(double factor) const;

  // ---- noise model ----

  // The depolarising error probability of a gate.
  double gate_error(const ir::Gate &gate) const;
  // How long an op takes in ns (0 for classical ops and for diagonal one-qubit gates).
  double duration(const ir::Op &op) const;
  // The Pauli channel of `qubit` after waiting `t` ns; no wait gives no error.
  Pauli idle(Qubit qubit, double t) const;
  // Sum of -ln(1 - e) over the gates' and measurements' error probabilities.
  double infidelity(std::span<const ir::Op> ops) const;
  double infidelity(std::span<const ir::Op *const> ops) const;
  // (total time in ns, sum of -ln(1 - p) over the idle channels) of an as-soon-as-possible
  // schedule of the ops.
  std::pair<double, double> schedule(std::span<const ir::Op> ops) const;
  std::pair<double, double> schedule(std::span<const ir::Op *const> ops) const;
  // (start, end) in ns of each op of one block's list; an op without qubits gets (0, 0).
  std::vector<std::pair<double, double>> timeline(std::span<const ir::Op> ops) const;

  // ---- readout mitigation ----

  // The outcome probabilities of `counts` (outcome text, result 0 first, to count) with each
  // result's readout flips undone, most probable first; nothing unless the program has 1 to
  // kMaxMitigatedResults results.
  std::optional<std::vector<Outcome>>
  mitigate(const ir::Program &program, const std::map<std::string, std::uint64_t> &counts) const;
  static constexpr std::uint32_t kMaxMitigatedResults = 20;

  bool operator==(const Calibration &) const = default;
};

// The noise clock of one walk over ops: every op starts as soon as all its qubits are free, and
// reports how long each of them waited since its previous op.
struct Clock {
  // Per physical qubit, when its last op ended; empty before its first op. Grows on demand.
  std::vector<std::optional<double>> ends;
  // Start of the op between `begin` and `end`.
  double start = 0.0;

  // Starts `op`: sets `start` and returns the idle channel of each of its qubits that has run an
  // op before, in the op's qubit order (a wait of 0 included).
  IdleChannels begin(const Calibration &calibration, const ir::Op &op);
  // Ends the op that `begin` started: its qubits are busy until `start` + its duration.
  void end(const Calibration &calibration, const ir::Op &op);
};

} // namespace vorn::calibration
