// The noise model: gate errors, durations and idle noise from the calibration's tables, the
// clock that schedules ops as soon as their qubits are free, and the walks built on it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "device/calibration.hpp"
#include "ir/ir.hpp"
#include "support/panic.hpp"
#include "support/small_vector.hpp"

namespace vorn::calibration {

namespace {

using Qubits = SmallVector<Qubit, 4>;

// Controls then targets of a gate; the qubit of a measurement or reset; none otherwise. Kept
// off the heap for the common widths, as the simulator asks this for every op of every shot.
Qubits qubits_of(const ir::Gate &g) {
  Qubits out;
  for (const ir::QubitId q : g.controls)
    out.push_back(q);
  for (const ir::QubitId q : g.targets)
    out.push_back(q);
  return out;
}

Qubits qubits_of(const ir::Op &op) {
  if (const ir::Gate *g = op.as_gate())
    return qubits_of(*g);
  Qubits out;
  if (const auto *m = op.as<ir::Op::Measure>())
    out.push_back(m->qubit);
  else if (const auto *r = op.as<ir::Op::Reset>())
    out.push_back(r->qubit);
  return out;
}

Pair ordered(Qubit a, Qubit b) { return {std::min(a, b), std::max(a, b)}; }

// Diagonal one-qubit kinds take no time: they are frame changes on the device.
bool is_virtual(const ir::GateKind &kind) { return ir::is_diagonal(kind.tag); }

// 1 - e^(-t/T): the chance that a wait of t decayed. No wait gives 0, also when T is 0, where
// the quotient would be 0/0.
double decayed(double t, double coherence) {
  if (t == 0.0)
    return 0.0;
  return 1.0 - std::exp(-t / coherence);
}

// -ln(1 - e), exact for small e.
double infidelity_of(double e) { return -std::log1p(-e); }

const ir::Op &op_ref(const ir::Op &op) { return op; }
const ir::Op &op_ref(const ir::Op *op) { return *op; }

template <class Ops> double infidelity_over(const Calibration &c, Ops ops) {
  double sum = 0.0;
  for (const auto &item : ops) {
    const ir::Op &op = op_ref(item);
    if (const ir::Gate *g = op.as_gate()) {
      sum += infidelity_of(c.gate_error(*g));
    } else if (const auto *m = op.as<ir::Op::Measure>()) {
      const double *e = c.readout_error.find(m->qubit);
      sum += infidelity_of(e ? *e : 0.0);
    }
  }
  return sum;
}

template <class Ops> std::pair<double, double> schedule_over(const Calibration &c, Ops ops) {
  Clock clock;
  double idle = 0.0;
  for (const auto &item : ops) {
    const ir::Op &op = op_ref(item);
    for (const IdleChannel &channel : clock.begin(c, op)) {
      const Pauli &p = channel.rates;
      idle += infidelity_of((p.px + p.py) + p.pz);
    }
    clock.end(c, op);
  }
  double total = 0.0;
  for (const std::optional<double> &end : clock.ends)
    if (end)
      total = std::max(total, *end);
  return {total, idle};
}

} // namespace

double Calibration::gate_error(const ir::Gate &gate) const {
  const Qubits q = qubits_of(gate);
  const std::size_t k = q.size();
  if (k == 0)
    return 0.0;
  if (k == 1) {
    // No mean fallback: a qubit without an entry has no one-qubit error.
    const double *e = single_error.find(q[0]);
    return e ? *e : 0.0;
  }
  if (k == 2) {
    const double e = lookup(cx_error, ordered(q[0], q[1]));
    if (gate.kind.tag == ir::GateKind::Swap) {
      const double keep = 1.0 - e;
      return 1.0 - keep * keep * keep; // three cx gates
    }
    return e;
  }
  // Wider gates as two cx gates on every pair of their qubits.
  double keep = 1.0;
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = i + 1; j < k; ++j) {
      const double pair_keep = 1.0 - lookup(cx_error, ordered(q[i], q[j]));
      keep *= pair_keep * pair_keep;
    }
  }
  return 1.0 - keep;
}

double Calibration::duration(const ir::Op &op) const {
  if (const auto *m = op.as<ir::Op::Measure>())
    return lookup(readout_time, Qubit{m->qubit});
  if (const auto *r = op.as<ir::Op::Reset>())
    return lookup(readout_time, Qubit{r->qubit});
  const ir::Gate *g = op.as_gate();
  if (!g)
    return 0.0;
  const Qubits q = qubits_of(*g);
  const std::size_t k = q.size();
  if (k == 0)
    return 0.0;
  if (k == 1)
    return is_virtual(g->kind) ? 0.0 : lookup(single_time, q[0]);
  if (k == 2) {
    const double t = lookup(cx_time, ordered(q[0], q[1]));
    return g->kind.tag == ir::GateKind::Swap ? 3.0 * t : t;
  }
  double total = 0.0;
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = i + 1; j < k; ++j)
      total += 2.0 * lookup(cx_time, ordered(q[i], q[j]));
  return total;
}

Pauli Calibration::idle(Qubit qubit, double t) const {
  Pauli p;
  if (const double *relax = t1.find(qubit))
    p.px = decayed(t, *relax) / 4.0;
  p.py = p.px;
  double v = 0.0;
  if (const double *dephase = t2.find(qubit))
    v = decayed(t, *dephase) / 2.0;
  const double z = v - p.px;
  p.pz = z > 0.0 ? z : 0.0; // a NaN gives 0 too
  return p;
}

double Calibration::infidelity(std::span<const ir::Op> ops) const {
  return infidelity_over(*this, ops);
}
double Calibration::infidelity(std::span<const ir::Op *const> ops) const {
  return infidelity_over(*this, ops);
}

std::pair<double, double> Calibration::schedule(std::span<const ir::Op> ops) const {
  return schedule_over(*this, ops);
}
std::pair<double, double> Calibration::schedule(std::span<const ir::Op *const> ops) const {
  return schedule_over(*this, ops);
}

std::vector<std::pair<double, double>> Calibration::timeline(std::span<const ir::Op> ops) const {
  std::vector<std::pair<double, double>> out;
  out.reserve(ops.size());
  Clock clock;
  for (const ir::Op &op : ops) {
    (void)clock.begin(*this, op);
    const double start = clock.start;
    clock.end(*this, op);
    out.emplace_back(start, start + duration(op)); // (0, 0) for an op without qubits
  }
  return out;
}

IdleChannels Clock::begin(const Calibration &calibration, const ir::Op &op) {
  const Qubits q = qubits_of(op);
  IdleChannels channels;
  start = 0.0;
  if (q.empty())
    return channels;
  const Qubit largest = *std::max_element(q.begin(), q.end());
  if (ends.size() <= largest)
    ends.resize(largest + 1);
  for (const Qubit qubit : q)
    if (ends[qubit])
      start = std::max(start, *ends[qubit]);
  for (const Qubit qubit : q)
    if (ends[qubit])
      channels.push_back({qubit, calibration.idle(qubit, start - *ends[qubit])});
  return channels;
}

void Clock::end(const Calibration &calibration, const ir::Op &op) {
  const Qubits q = qubits_of(op);
  const double finish = start + calibration.duration(op);
  for (const Qubit qubit : q) {
    if (qubit >= ends.size())
      panic("noise clock: an op ended on a qubit that no op began");
    ends[qubit] = finish;
  }
}

} // namespace vorn::calibration
