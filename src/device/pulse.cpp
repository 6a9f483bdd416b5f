// Pulse-level OpenQASM 3 and the pulse schedule.
#include "device/pulse.hpp"

#include <algorithm>
#include <unordered_map>

#include "opt/transpile.hpp"
#include "support/panic.hpp"
#include "support/text.hpp"

namespace vorn::pulse {
namespace {

using K = ir::GateKind;
using calibration::Calibration;

// A gap before a statement longer than this is written as a delay.
constexpr double kDelayGrain = 1e-9;

// Amplitudes when the calibration has no drive or cross entry.
constexpr calibration::Drive kDefaultDrive{0.2, 0.0};
constexpr double kDefaultCross = 0.1;

std::string num(double x) { return text::format_double(x); }
std::string num(std::uint64_t n) { return std::to_string(n); }

std::string no_pulse(std::string_view name) {
  return "`" + std::string(name) + "` has no pulse, since angles must be known at compile time";
}

// The first gate without a pulse, as its message; nothing when every gate has one.
std::optional<std::string> check_gates(const ir::Block &block, const Calibration &calibration) {
  for (const ir::Op &op : block.ops) {
    const ir::Gate *g = op.as_gate();
    if (!g)
      continue;
    const K::Tag tag = g->kind.tag;
    if (tag == K::Rz) {
      if (g->controls.empty() && g->targets.size() == 1 && ir::constant_angle(*g).has_value())
        continue;
      return no_pulse("rz");
    }
    if (!g->controls.empty()) {
      if (tag == K::X && g->controls.size() == 1 && g->targets.size() == 1) {
        const std::uint64_t c = g->controls[0];
        const std::uint64_t t = g->targets[0];
        if (calibration.cx_error.find({std::min(c, t), std::max(c, t)}))
          continue;
        return "qubits " + num(c) + " and " + num(t) +
               " are not coupled in the calibration, compile with --calibration so the program "
               "is routed";
      }
      return no_pulse(g->kind.name());
    }
    if ((tag == K::X || tag == K::Sx) && g->targets.size() == 1)
      continue;
    return no_pulse(g->kind.name());
  }
  return std::nullopt;
}

ir::Op gate_op(K kind, std::vector<ir::QubitId> controls, ir::QubitId target) {
  ir::Gate g;
  g.kind = kind;
  for (const ir::QubitId c : controls)
    g.controls.push_back(c);
  g.targets.push_back(target);
  return ir::Op{std::move(g)};
}

// The start and end of each op of the lowered program's one block.
std::vector<std::pair<double, double>> times(const ir::Program &lowered,
                                             const Calibration &calibration) {
  return calibration.timeline(lowered.blocks[0].ops);
}

} // namespace

std::vector<std::uint64_t> used(const ir::Program &program) {
  std::vector<std::uint64_t> out;
  for (const ir::Op *op : program.ops())
    for (const ir::QubitId q : op->qubits())
      out.push_back(q);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs(const ir::Program &program) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const ir::Gate *g : program.gates())
    if (g->controls.size() == 1 && g->targets.size() == 1)
      out.emplace_back(g->controls[0], g->targets[0]);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<std::string> statement(const ir::Op &op) {
  if (const auto *m = op.as<ir::Op::Measure>())
    return "c[" + num(std::uint64_t{m->result}) + "] = measure $" + num(std::uint64_t{m->qubit}) +
           ";";
  if (const auto *r = op.as<ir::Op::Reset>())
    return "reset $" + num(std::uint64_t{r->qubit}) + ";";
  const ir::Gate *g = op.as_gate();
  if (!g || g->targets.size() != 1)
    return std::nullopt;
  const std::string target = "$" + num(std::uint64_t{g->targets[0]});
  switch (g->kind.tag) {
  case K::X:
    if (g->controls.empty())
      return "x " + target + ";";
    if (g->controls.size() == 1)
      return "cx $" + num(std::uint64_t{g->controls[0]}) + ", " + target + ";";
    return std::nullopt;
  case K::Sx:
    if (g->controls.empty())
      return "sx " + target + ";";
    return std::nullopt;
  case K::Rz: {
    const std::optional<double> angle = ir::constant_angle(*g);
    if (g->controls.empty() && angle)
      return "rz(" + num(*angle) + ") " + target + ";";
    return std::nullopt;
  }
  default:
    return std::nullopt;
  }
}

std::expected<ir::Program, std::string> lowered(const ir::Program &program,
                                                const Calibration &calibration) {
  if (program.blocks.size() != 1)
    return std::unexpected("a pulse schedule needs a straight line program");
  ir::Program copy = program;
  const ir::Block &block = copy.blocks[0];
  if (std::any_of(block.ops.begin(), block.ops.end(),
                  [](const ir::Op &op) { return op.as_gate() != nullptr; })) {
    auto set = transpile::GateSet::parse("rz-sx-cx");
    if (!set)
      panic("the preset gate set rz-sx-cx does not parse");
    (void)transpile::transpile(copy, *set);
  }
  if (auto failure = check_gates(copy.blocks[0], calibration))
    return std::unexpected(*std::move(failure));
  for (const std::uint64_t q : used(copy))
    if (!calibration.frequency.find(q))
      return std::unexpected("the calibration gives no frequency for qubit " + num(q) +
                             ", add a line `frequency " + num(q) + " GHz`");
  return copy;
}

std::expected<std::string, std::string> emit(const ir::Program &program,
                                             const Calibration &calibration) {
  auto low = lowered(program, calibration);
  if (!low)
    return std::unexpected(std::move(low).error());
  const std::vector<std::uint64_t> qubits = used(*low);
  const auto cross_pairs = pairs(*low);
  auto hz = [&](std::uint64_t q) { return num(*calibration.frequency.find(q) * 1e9); };

  std::string out = "OPENQASM 3.0;\ndefcalgrammar \"openpulse\";\n\ncal {\n";
  for (const std::uint64_t q : qubits) {
    const std::string n = num(q);
    out += "  port d" + n + ";\n";
    out += "  frame q" + n + "_drive = newframe(d" + n + ", " + hz(q) + ", 0);\n";
  }
  for (const auto &[a, b] : cross_pairs)
    out += "  frame q" + num(a) + "_q" + num(b) + "_cross = newframe(d" + num(a) + ", " + hz(b) +
           ", 0);\n";
  out += "}\n\n";

  for (const std::uint64_t q : qubits) {
    const std::string n = num(q);
    const double d = calibration.duration(gate_op(K::Sx, {}, static_cast<ir::QubitId>(q)));
    const double sigma = d * 0.25;
    const auto drive_it = calibration.drive.find(q);
    const calibration::Drive drive =
        drive_it == calibration.drive.end() ? kDefaultDrive : drive_it->second;
    auto drag = [&](double amp) {
      return "drag(" + num(amp) + ", " + num(d) + "ns, " + num(sigma) + "ns, " + num(drive.beta) +
             ")";
    };
    out += "defcal rz(angle[20] theta) $" + n + " {\n  shift_phase(q" + n + "_drive, -theta);\n}\n";
    out += "defcal sx $" + n + " {\n  play(q" + n + "_drive, " + drag(drive.amplitude) + ");\n}\n";
    out +=
        "defcal x $" + n + " {\n  play(q" + n + "_drive, " + drag(2 * drive.amplitude) + ");\n}\n";
  }
  for (const auto &[a, b] : cross_pairs) {
    const double d = calibration.duration(
        gate_op(K::X, {static_cast<ir::QubitId>(a)}, static_cast<ir::QubitId>(b)));
    const double sigma = std::min(d * 0.125, 10.0);
    const double width = d - 4 * sigma;
    const double *cross = calibration.cross.find({a, b});
    const double amp = cross ? *cross : kDefaultCross;
    out += "defcal cx $" + num(a) + ", $" + num(b) + " {\n  play(q" + num(a) + "_q" + num(b) +
           "_cross, gaussian_square(" + num(amp) + ", " + num(d) + "ns, " + num(width) + "ns, " +
           num(sigma) + "ns));\n}\n";
  }
  out += "\n";
  if (low->num_results > 0)
    out += "bit[" + num(std::uint64_t{low->num_results}) + "] c;\n";

  const std::vector<ir::Op> &ops = low->blocks[0].ops;
  const auto timeline = times(*low, calibration);
  std::unordered_map<ir::QubitId, double> free; // absent: free since 0 ns
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto line = statement(ops[i]);
    if (!line)
      continue;
    const auto [start, end] = timeline[i];
    for (const ir::QubitId q : ops[i].qubits()) {
      double &free_at = free.try_emplace(q, 0.0).first->second;
      const double gap = start - free_at;
      if (gap > kDelayGrain)
        out += "delay[" + num(gap) + "ns] $" + num(std::uint64_t{q}) + ";\n";
      free_at = end;
    }
    out += *line;
    out += '\n';
  }
  return out;
}

std::expected<std::string, std::string> schedule(const ir::Program &program,
                                                 const Calibration &calibration) {
  auto low = lowered(program, calibration);
  if (!low)
    return std::unexpected(std::move(low).error());
  std::string out = "  start ns     end ns  operation\n";
  const std::vector<ir::Op> &ops = low->blocks[0].ops;
  const auto timeline = times(*low, calibration);
  double total = 0.0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto [start, end] = timeline[i];
    total = std::max(total, end);
    auto line = statement(ops[i]);
    if (!line)
      continue;
    while (!line->empty() && line->back() == ';')
      line->pop_back();
    text::append_fixed(out, start, 1, 10);
    out += ' ';
    text::append_fixed(out, end, 1, 10);
    out += "  " + *line + "\n";
  }
  out += "\ntotal ";
  text::append_fixed(out, total, 1);
  out += " ns on " + num(std::uint64_t{used(*low).size()}) + " qubits\n";
  return out;
}

} // namespace vorn::pulse
