// The cost analysis: an explicit-stack walk over the control-flow paths and the tally of each.
#include "device/cost.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "support/interrupt.hpp"
#include "support/panic.hpp"
#include "support/text.hpp"

namespace vorn::cost {
namespace {

// The widest label the table pads to; a longer label is written whole and sets no width.
constexpr std::size_t kMaxLabelWidth = 65535;
constexpr std::size_t kMinLabelWidth = 12;
// Steps of the walk, operations of a tally or labels of the table between looks at the stop
// request: each is a few nanoseconds of work.
constexpr std::size_t kPollSteps = std::size_t{1} << 14;

const ir::Block &block_at(const ir::Program &program, ir::BlockId id) {
  if (id >= program.blocks.size())
    panic("cost analysis: a branch names a block the program does not have");
  return program.blocks[id];
}

// The walk's stack, and which blocks are on the current path (a flag per block). The walk enters
// a block once for every path through it, up to 256 times, so what entering needs is made once:
// the block's successors when it is first entered, and the frames' storage, which frames above
// the top keep for the next path that gets as deep. Nothing is allocated per step.
class Stack {
public:
  explicit Stack(const ir::Program &program)
      : program_(program), successors_(program.blocks.size()),
        listed_(program.blocks.size(), false), on_path_(program.blocks.size(), false) {}

  bool empty() const { return depth_ == 0; }
  Frame &top() { return frames_[depth_ - 1]; }
  std::span<const Frame> frames() const { return {frames_.data(), depth_}; }
  // Whether `id`, a successor of a block on the path, is on the path.
  bool on_path(ir::BlockId id) const { return on_path_[id]; }

  void push(ir::BlockId id) {
    if (depth_ == frames_.size())
      frames_.emplace_back();
    Frame &f = frames_[depth_++];
    const std::vector<ir::BlockId> &next = successors(id);
    f.successors.assign(next.begin(), next.end());
    f.next = 0;
    f.block = id;
    on_path_[id] = true;
  }

  void pop() { on_path_[frames_[--depth_].block] = false; }

private:
  // Adjacent duplicates removed, each a block of the program.
  const std::vector<ir::BlockId> &successors(ir::BlockId id) {
    block_at(program_, id);
    std::vector<ir::BlockId> &next = successors_[id];
    if (!listed_[id]) {
      next = program_.blocks[id].term.successors();
      next.erase(std::unique(next.begin(), next.end()), next.end());
      for (const ir::BlockId s : next)
        block_at(program_, s);
      listed_[id] = true;
    }
    return next;
  }

  const ir::Program &program_;
  std::vector<std::vector<ir::BlockId>> successors_; // by block, once listed
  std::vector<bool> listed_;
  std::vector<bool> on_path_;
  std::vector<Frame> frames_; // the path is the first `depth_`
  std::size_t depth_ = 0;
};

// A larger value that is a number wins; NaN never replaces a number.
void keep_larger(std::optional<double> &acc, const std::optional<double> &x) {
  if (!x)
    return;
  if (!acc || std::isnan(*acc) || *x > *acc)
    acc = x;
}
void keep_smaller(std::optional<double> &acc, const std::optional<double> &x) {
  if (!x)
    return;
  if (!acc || std::isnan(*acc) || *x < *acc)
    acc = x;
}

Tally worst_of(const std::vector<Path> &paths) {
  Tally w;
  for (const Path &p : paths) {
    const Tally &t = p.tally;
    w.t = std::max(w.t, t.t);
    w.cx = std::max(w.cx, t.cx);
    w.gates = std::max(w.gates, t.gates);
    w.depth = std::max(w.depth, t.depth);
    w.live = std::max(w.live, t.live);
    keep_larger(w.time, t.time);
    keep_smaller(w.success, t.success);
  }
  return w;
}

std::string label_of(const Report &report, const Path &p, interrupt::Poll &stop_asked) {
  std::string s;
  for (std::size_t i = 0; i < p.blocks.size(); ++i) {
    if (stop_asked())
      return s;
    if (i)
      s += " > ";
    s += report.labels[p.blocks[i]];
  }
  if (p.again) {
    s += " > ";
    s += report.labels[*p.again];
    s += " again";
  }
  return s;
}

void pad_right(std::string &out, std::string_view s, std::size_t width) {
  out += s;
  const std::size_t n = text::count_chars(s);
  if (n < width)
    out.append(width - n, ' ');
}

void pad_left(std::string &out, std::string_view s, std::size_t width) {
  if (s.size() < width)
    out.append(width - s.size(), ' ');
  out += s;
}

void append_row(std::string &out, std::string_view label, std::size_t width, const Tally &t) {
  pad_right(out, label, width);
  for (const std::uint64_t n : {t.t, t.cx, t.gates, t.depth, t.live}) {
    out += "  ";
    pad_left(out, std::to_string(n), 6);
  }
  if (t.time) {
    out += "  ";
    text::append_fixed(out, *t.time / 1000.0, 2, 9);
  }
  if (t.success) {
    out += "  ";
    text::append_fixed(out, *t.success, 4, 8);
  }
  out += '\n';
}

} // namespace

Tally Tally::of(std::span<const ir::Block *const> blocks,
                const calibration::Calibration *calibration) {
  Tally tally;
  std::vector<const ir::Op *> ops;
  std::size_t count = 0;
  for (const ir::Block *b : blocks)
    count += b->ops.size();
  ops.reserve(count);
  for (const ir::Block *b : blocks)
    for (const ir::Op &op : b->ops)
      ops.push_back(&op);

  std::unordered_map<ir::QubitId, std::uint64_t> last;   // the last layer of each qubit
  std::unordered_map<ir::QubitId, std::uint64_t> opened; // where each live qubit opened
  std::vector<std::pair<std::uint64_t, std::uint64_t>> intervals;
  std::vector<ir::QubitId> qubits; // of one operation, kept to save an allocation per operation
  interrupt::Poll stop_asked(kPollSteps);
  for (const ir::Op *op : ops) {
    if (stop_asked())
      return tally;
    qubits.clear();
    op->append_qubits(qubits);
    if (qubits.empty())
      continue;
    std::uint64_t layer = 0;
    for (const ir::QubitId q : qubits) {
      const auto it = last.find(q);
      layer = std::max(layer, it == last.end() ? 0 : it->second);
    }
    ++layer;
    for (const ir::QubitId q : qubits) {
      last[q] = layer;
      opened.try_emplace(q, layer);
    }
    if (const ir::Gate *g = op->as_gate()) {
      ++tally.gates;
      if (qubits.size() > 1)
        ++tally.cx;
      if ((g->kind.tag == ir::GateKind::T || g->kind.tag == ir::GateKind::Tdg) &&
          g->controls.empty())
        ++tally.t;
    } else if (const auto *r = op->as<ir::Op::Reset>()) {
      const auto it = opened.find(r->qubit);
      intervals.emplace_back(it->second, layer);
      opened.erase(it);
    }
  }
  for (const auto &[q, first] : opened)
    intervals.emplace_back(first, last[q]);
  for (const auto &[q, layer] : last)
    tally.depth = std::max(tally.depth, layer);
  tally.live = peak(intervals);

  if (calibration) {
    const auto [duration, idle] = calibration->schedule(ops);
    const double infidelity = calibration->infidelity(ops);
    tally.success = std::exp(-(infidelity + idle));
    if (!calibration->cx_time.empty() || !calibration->single_time.empty() ||
        !calibration->readout_time.empty())
      tally.time = duration;
  }
  return tally;
}

std::uint64_t peak(std::span<const std::pair<std::uint64_t, std::uint64_t>> intervals) {
  // (position, change); at one position the closings (-1) sort before the openings (+1).
  std::vector<std::pair<std::uint64_t, int>> events;
  events.reserve(2 * intervals.size());
  for (const auto &[first, last] : intervals) {
    events.emplace_back(first, 1);
    events.emplace_back(last + 1, -1);
  }
  std::sort(events.begin(), events.end());
  std::int64_t sum = 0;
  std::int64_t best = 0;
  for (const auto &[position, change] : events) {
    sum += change;
    best = std::max(best, sum);
  }
  return static_cast<std::uint64_t>(best);
}

Path path(const ir::Program &program, std::span<const Frame> frames,
          std::optional<ir::BlockId> again, const calibration::Calibration *calibration) {
  Path p;
  std::vector<const ir::Block *> blocks;
  blocks.reserve(frames.size());
  p.blocks.reserve(frames.size());
  for (const Frame &f : frames) {
    blocks.push_back(&block_at(program, f.block));
    p.blocks.push_back(f.block);
  }
  if (again) {
    block_at(program, *again);
    p.again = *again;
  }
  p.tally = Tally::of(blocks, calibration);
  return p;
}

Report analyse(const ir::Program &program, const calibration::Calibration *calibration) {
  Report report;
  interrupt::Poll stop_asked(kPollSteps);
  report.labels.reserve(program.blocks.size());
  for (const ir::Block &b : program.blocks) {
    if (stop_asked())
      return report;
    report.labels.push_back(b.label);
  }
  Stack stack(program);
  stack.push(program.entry);
  if (stack.top().successors.empty())
    report.paths.push_back(path(program, stack.frames(), std::nullopt, calibration));

  // Measuring a path is long (it may hold every block), so a look follows each.
  bool stopped = false;
  // Records the path of the stack, or marks the report truncated when the list is full.
  auto record = [&](std::optional<ir::BlockId> again) {
    if (report.paths.size() >= kMaxPaths) {
      report.truncated = true;
      return;
    }
    report.paths.push_back(path(program, stack.frames(), again, calibration));
    stopped = vorn::interrupted();
  };

  while (!stack.empty() && !report.truncated && !stopped && !stop_asked()) {
    Frame &top = stack.top();
    if (top.next < top.successors.size()) {
      const ir::BlockId next = top.successors[top.next++];
      if (stack.on_path(next)) {
        record(next);
        continue;
      }
      stack.push(next);
      if (stack.top().successors.empty())
        record(std::nullopt);
    } else {
      stack.pop();
    }
  }
  report.worst = worst_of(report.paths);
  return report;
}

std::string to_string(const Report &report) {
  std::vector<std::string> labels;
  labels.reserve(report.paths.size());
  std::size_t width = kMinLabelWidth;
  interrupt::Poll stop_asked(kPollSteps);
  for (const Path &p : report.paths) {
    if (vorn::interrupted())
      return {};
    labels.push_back(label_of(report, p, stop_asked));
    if (labels.back().size() <= kMaxLabelWidth)
      width = std::max(width, labels.back().size());
  }

  std::string out;
  pad_right(out, "path", width);
  for (const char *word : {"t", "cx", "gates", "depth", "live"}) {
    out += "  ";
    pad_left(out, word, 6);
  }
  if (report.worst.time)
    out += "  " + std::string(9 - 7, ' ') + "time us";
  if (report.worst.success)
    out += "  " + std::string(8 - 7, ' ') + "success";
  out += '\n';

  // A row may hold a label of a hundred thousand blocks: a look before each.
  for (std::size_t i = 0; i < report.paths.size(); ++i) {
    if (vorn::interrupted())
      return {};
    append_row(out, labels[i], width, report.paths[i].tally);
  }
  if (report.paths.size() >= 2)
    append_row(out, report.truncated ? "worst listed" : "worst case", width, report.worst);
  if (report.truncated)
    out += "only the first " + std::to_string(kMaxPaths) + " paths are listed\n";
  if (std::any_of(report.paths.begin(), report.paths.end(),
                  [](const Path &p) { return p.again.has_value(); }))
    out += "a path ending in `again` loops back, so its counts cover one pass through the loop\n";
  return out;
}

std::ostream &operator<<(std::ostream &os, const Report &report) { return os << to_string(report); }

} // namespace vorn::cost
