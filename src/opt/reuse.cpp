#include "opt/reuse.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "opt/remap.hpp"
#include "support/panic.hpp"

namespace vorn::reuse {

namespace {

// The distinct qubits a list of ops names, ascending, so per-qubit tables are as large as the
// qubits in use rather than the declared count (or a stray id).
class QubitIndex {
public:
  explicit QubitIndex(std::vector<ir::QubitId> qubits) : sorted_(std::move(qubits)) {
    std::ranges::sort(sorted_);
    sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
  }
  std::size_t size() const { return sorted_.size(); }
  ir::QubitId qubit(std::size_t i) const { return sorted_[i]; }
  // The position of a qubit that the list holds.
  std::size_t of(ir::QubitId q) const {
    return static_cast<std::size_t>(std::ranges::lower_bound(sorted_, q) - sorted_.begin());
  }

private:
  std::vector<ir::QubitId> sorted_;
};

bool is_quantum(const ir::Op &op) {
  return op.as_gate() || op.as<ir::Op::Measure>() || op.as<ir::Op::Reset>();
}

// The new order of one segment, as indices into it.
std::vector<std::uint32_t> order_segment(std::span<const ir::Op> ops) {
  const auto n = static_cast<std::uint32_t>(ops.size());
  // Qubit occurrences of op i: occ[start[i] .. start[i + 1]), as positions in `index`.
  std::vector<std::size_t> start(n + 1, 0);
  std::vector<ir::QubitId> raw;
  for (std::uint32_t i = 0; i < n; ++i) {
    ops[i].append_qubits(raw);
    start[i + 1] = raw.size();
  }
  const QubitIndex index(raw);
  std::vector<std::uint32_t> occ(raw.size());
  for (std::size_t k = 0; k < raw.size(); ++k)
    occ[k] = static_cast<std::uint32_t>(index.of(raw[k]));

  // One chain per qubit and one per written result; an op linked to the same predecessor twice
  // gets one edge.
  constexpr std::uint32_t kNone = UINT32_MAX;
  std::vector<std::vector<std::uint32_t>> successors(n);
  std::vector<std::uint32_t> in_degree(n, 0);
  std::vector<std::uint32_t> last_on(index.size(), kNone);
  std::vector<std::uint32_t> remaining(index.size(), 0);
  std::unordered_map<ir::ResultId, std::uint32_t> last_write; // only looked up
  auto link = [&](std::uint32_t p, std::uint32_t i) {
    if (p == kNone || std::ranges::find(successors[p], i) != successors[p].end())
      return;
    successors[p].push_back(i);
    ++in_degree[i];
  };
  for (std::uint32_t i = 0; i < n; ++i) {
    for (std::size_t k = start[i]; k < start[i + 1]; ++k) {
      const std::uint32_t q = occ[k];
      ++remaining[q];
      // A malformed op naming one qubit twice must not wait for itself.
      const std::uint32_t p = std::exchange(last_on[q], i);
      if (p != i)
        link(p, i);
    }
    // Two measurements into one result must keep their order, or the recorded value changes.
    if (const auto *m = ops[i].as<ir::Op::Measure>()) {
      const auto [it, fresh] = last_write.try_emplace(m->result, i);
      if (!fresh)
        link(std::exchange(it->second, i), i);
    }
  }

  // A ready op is the next unscheduled op on each of its qubits, so no op that shares a qubit
  // with it runs while it waits: its key (qubits it would open, index) is fixed from the moment
  // it becomes ready, and a heap gives the smallest key without rescanning the ready ops.
  std::vector<bool> open(index.size(), false);
  using Key = std::pair<std::uint32_t, std::uint32_t>;
  std::priority_queue<Key, std::vector<Key>, std::greater<>> ready;
  auto make_ready = [&](std::uint32_t i) {
    std::uint32_t opened = 0;
    for (std::size_t k = start[i]; k < start[i + 1]; ++k)
      opened += open[occ[k]] ? 0 : 1;
    ready.emplace(opened, i);
  };
  for (std::uint32_t i = 0; i < n; ++i)
    if (in_degree[i] == 0)
      make_ready(i);

  std::vector<std::uint32_t> order;
  order.reserve(n);
  while (!ready.empty()) {
    const std::uint32_t i = ready.top().second;
    ready.pop();
    // A qubit opens with its first scheduled op and closes with its last.
    for (std::size_t k = start[i]; k < start[i + 1]; ++k) {
      const std::uint32_t q = occ[k];
      --remaining[q];
      open[q] = remaining[q] > 0;
    }
    for (const std::uint32_t s : successors[i])
      if (--in_degree[s] == 0)
        make_ready(s);
    order.push_back(i);
  }
  if (order.size() != n)
    panic("reuse: the dependency graph of a segment has a cycle");
  return order;
}

} // namespace

std::vector<ir::Op> schedule(std::vector<ir::Op> segment) {
  const std::vector<std::uint32_t> order = order_segment(segment);
  std::vector<ir::Op> out;
  out.reserve(segment.size());
  for (const std::uint32_t i : order)
    out.push_back(std::move(segment[i]));
  return out;
}

std::optional<Counts> reuse(ir::Program &program) {
  if (program.blocks.size() != 1)
    return std::nullopt;
  std::vector<ir::Op> &ops = program.blocks[0].ops;
  const std::uint64_t declared = program.num_qubits;
  if (!opt::qubits_below(ops, declared))
    return std::nullopt;

  // The new order as indices into the block, so that the block stays untouched until it is
  // certain that something is gained.
  std::vector<std::uint32_t> order;
  order.reserve(ops.size());
  for (std::size_t begin = 0; begin < ops.size();) {
    std::size_t end = begin;
    while (end < ops.size() && is_quantum(ops[end]))
      ++end;
    for (const std::uint32_t i : order_segment(std::span(ops).subspan(begin, end - begin)))
      order.push_back(static_cast<std::uint32_t>(begin + i));
    if (end < ops.size())
      order.push_back(static_cast<std::uint32_t>(end++));
    begin = end;
  }

  // Lives over the whole block: position of the first and the last op of each used qubit.
  std::vector<ir::QubitId> raw;
  for (const ir::Op &op : ops)
    op.append_qubits(raw);
  const QubitIndex index(raw);
  const std::size_t used = index.size();
  constexpr std::uint64_t kNever = UINT64_MAX;
  std::vector<std::uint64_t> first(used, kNever), last(used, 0);
  for (std::size_t p = 0; p < order.size(); ++p) {
    raw.clear();
    ops[order[p]].append_qubits(raw);
    for (const ir::QubitId q : raw) {
      const std::size_t d = index.of(q);
      first[d] = std::min<std::uint64_t>(first[d], p);
      last[d] = p;
    }
  }
  // By first use; qubits first used by the same op in ascending index order (dense positions
  // follow qubit order, so sorting by the pair is the stable sort by first use).
  std::vector<std::uint32_t> by_first(used);
  for (std::uint32_t d = 0; d < used; ++d)
    by_first[d] = d;
  std::ranges::sort(by_first, {}, [&](std::uint32_t d) { return std::pair(first[d], d); });

  // First fit. A wire is free for a qubit when its end comes strictly before the qubit's first
  // use; first uses only grow along `by_first`, so a wire once free stays free until taken, and
  // the lowest free wire is the first-fit choice.
  using Pending = std::pair<std::uint64_t, std::uint64_t>; // (end, wire)
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> busy;
  std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> idle;
  std::vector<std::uint64_t> wire_of(used, 0);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> resets; // (position, wire), by position
  std::uint64_t wires = 0;
  for (const std::uint32_t d : by_first) {
    while (!busy.empty() && busy.top().first < first[d]) {
      idle.push(busy.top().second);
      busy.pop();
    }
    std::uint64_t w = wires;
    if (!idle.empty()) {
      w = idle.top();
      idle.pop();
      resets.emplace_back(first[d], w);
    } else {
      ++wires;
    }
    wire_of[d] = w;
    busy.emplace(last[d], w);
  }
  if (wires >= used)
    return std::nullopt;

  std::vector<ir::Op> rebuilt;
  rebuilt.reserve(order.size() + resets.size());
  auto map = [&](ir::QubitId q) { return wire_of[index.of(q)]; };
  std::size_t next_reset = 0;
  for (std::size_t p = 0; p < order.size(); ++p) {
    for (; next_reset < resets.size() && resets[next_reset].first == p; ++next_reset)
      rebuilt.push_back(ir::Op{
          ir::Op::Reset{static_cast<ir::QubitId>(resets[next_reset].second), diag::Span{0, 0}}});
    rebuilt.push_back(opt::remap(std::move(ops[order[p]]), map));
  }
  ops = std::move(rebuilt);
  program.num_qubits = static_cast<std::uint32_t>(wires);
  if (program.profile == ir::Profile::Base)
    program.profile = ir::Profile::Adaptive;
  return Counts{declared, wires, resets.size()};
}

} // namespace vorn::reuse
