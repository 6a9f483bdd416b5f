#include "emit/stim.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "emit/qasm2.hpp"
#include "simulator/tableau.hpp"
#include "support/num.hpp"
#include "support/text.hpp"

namespace vorn::stim {

namespace {

using Tag = ir::GateKind::Tag;

// The rotation by `angle` must really be `k` quarter turns: e^(i angle) = i^k. The quotient test
// of `clifford` means nothing once the angle is so large that the quotient has no fractional
// digits left (rz(1e300) would pass as some count of quarter turns); the sine and cosine reduce
// the angle exactly.
bool is_quarter_turns(double angle, unsigned k) {
  static constexpr double kRe[4] = {1, 0, -1, 0};
  static constexpr double kIm[4] = {0, 1, 0, -1};
  // A quarter-turn count within the tolerance of `clifford` is within its angle here.
  const double tolerance = 2 * num::kTolerance;
  return std::abs(std::cos(angle) - kRe[k]) < tolerance &&
         std::abs(std::sin(angle) - kIm[k]) < tolerance;
}

// The Stim name of a Clifford gate; empty for the kinds `clifford` refuses.
std::string_view stim_name(const ir::Gate &gate, unsigned k) {
  // A rotation's name is that of its count of quarter turns.
  switch (gate.kind.tag) {
  case Tag::Rx: {
    static constexpr std::string_view names[4] = {"I", "SQRT_X", "X", "SQRT_X_DAG"};
    return names[k];
  }
  case Tag::Ry: {
    static constexpr std::string_view names[4] = {"I", "SQRT_Y", "Y", "SQRT_Y_DAG"};
    return names[k];
  }
  case Tag::Rz:
  case Tag::R1: {
    static constexpr std::string_view names[4] = {"I", "S", "Z", "S_DAG"};
    return names[k];
  }
  default:
    break;
  }
  const ir::GateInfo &info = ir::gate_info(gate.kind.tag);
  return !gate.controls.empty() && !info.stim_controlled.empty() ? info.stim_controlled : info.stim;
}

void append_qubits(std::string &out, const ir::Gate &gate) {
  bool first = true;
  for (const auto *list : {&gate.controls, &gate.targets})
    for (const ir::QubitId q : *list) {
      if (!first)
        out += ' ';
      first = false;
      out += std::to_string(q);
    }
}

// The readout error that the calibration lists for `qubit`, when above 0. A qubit without a
// "readout" line has none: no mean of the others stands in.
std::optional<double> readout(const calibration::Calibration *noise, ir::QubitId qubit) {
  if (!noise)
    return std::nullopt;
  const double *p = noise->readout_error.find(calibration::Qubit{qubit});
  if (!p || !(*p > 0))
    return std::nullopt;
  return *p;
}

class Writer {
public:
  Writer(const ir::Program &program, const calibration::Calibration *noise)
      : noise_(noise), num_results_(program.num_results) {}

  std::expected<void, std::string> op(const ir::Op &op) {
    if (const auto *a = op.as<ir::Op::Assign>()) {
      if (!std::holds_alternative<ir::Expr::ReadResult>(a->expr.v))
        return std::unexpected(std::string("Stim has no classical variables"));
      return {};
    }
    if (op.as<ir::Op::Store>())
      return std::unexpected(std::string("Stim has no classical variables"));
    const ir::Gate *gate = op.as_gate();
    const auto *measure = op.as<ir::Op::Measure>();
    const auto *reset = op.as<ir::Op::Reset>();
    if (!gate && !measure && !reset)
      return {}; // output records and messages
    if (gate) {
      // Refused before any noise of the op is written; the whole text is dropped anyway.
      auto line = gate_line(*gate);
      if (!line)
        return std::unexpected(line.error());
      idle(op);
      out_ += *line;
      const double e = noise_ ? noise_->gate_error(*gate) : 0.0;
      if (e > 0) {
        out_ += "DEPOLARIZE" + std::to_string(gate->controls.size() + gate->targets.size()) + "(";
        text::append_double(out_, e);
        out_ += ") ";
        append_qubits(out_, *gate);
        out_ += '\n';
      }
    } else if (measure) {
      idle(op);
      out_ += "M";
      if (const auto p = readout(noise_, measure->qubit)) {
        out_ += '(';
        text::append_double(out_, *p);
        out_ += ')';
      }
      out_ += ' ' + std::to_string(measure->qubit) + '\n';
      if (measure->result < num_results_)
        record_.insert_or_assign(measure->result, count_);
      ++count_;
    } else {
      idle(op);
      out_ += "R " + std::to_string(reset->qubit) + '\n';
      if (const auto p = readout(noise_, reset->qubit)) {
        out_ += "X_ERROR(";
        text::append_double(out_, *p);
        out_ += ") " + std::to_string(reset->qubit) + '\n';
      }
    }
    if (noise_)
      clock_.end(*noise_, op);
    return {};
  }

  std::expected<void, std::string> conditional(const qasm2::Step::Conditional &c) {
    if (noise_)
      return std::unexpected(std::string("Stim cannot make noise depend on a measurement, so it "
                                         "cannot write noisy corrections"));
    const ir::Gate &gate = *c.op->as_gate();
    const Tag tag = gate.kind.tag;
    if (!gate.controls.empty() || gate.targets.empty() ||
        (tag != Tag::X && tag != Tag::Y && tag != Tag::Z))
      return std::unexpected(
          std::string("Stim can only apply X, Y or Z depending on a measurement"));
    const char *pauli = tag == Tag::X ? "X" : tag == Tag::Y ? "Y" : "Z";
    const std::string target = std::to_string(gate.targets[0]);
    // For value 0 the unconditional P and the conditioned P cancel when the bit reads 1.
    if (!c.value)
      out_ += std::string(pauli) + ' ' + target + '\n';
    if (const auto it = record_.find(c.result); it != record_.end())
      out_ += "C" + std::string(pauli) + " rec[-" + std::to_string(count_ - it->second) + "] " +
              target + '\n';
    return {};
  }

  std::string take() { return std::move(out_); }

private:
  // The gate's line with its line feed, or the refusal of a gate that is not Clifford.
  static std::expected<std::string, std::string> gate_line(const ir::Gate &gate) {
    const std::optional<std::vector<double>> params = simulator::tableau::clifford(gate);
    if (params && !simulator::tableau::by_kind(gate))
      if (const auto steps = simulator::tableau::matrix_steps(gate, *params))
        return step_lines(gate, *steps);
    const bool rotation = gate.kind.num_params() > 0;
    const unsigned k = params && rotation && !params->empty()
                           ? simulator::tableau::quarter_turns(params->front())
                           : 0;
    const bool ok =
        params && (!rotation || (!params->empty() && is_quarter_turns(params->front(), k)));
    const std::string_view name = ok ? stim_name(gate, k) : std::string_view();
    if (name.empty()) {
      const std::string kind(gate.kind.name());
      if (!gate.controls.empty())
        return std::unexpected("Stim only takes Clifford gates, and `" + kind + "` with " +
                               std::to_string(gate.controls.size()) + " control(s) is not one");
      return std::unexpected("Stim only takes Clifford gates, and this `" + kind + "` is not one");
    }
    std::string line(name);
    line += ' ';
    append_qubits(line, gate);
    line += '\n';
    return line;
  }

  // A gate whose matrix is Clifford, as the lines of its steps; "I" on its qubits when it is
  // the identity up to a phase, so that its noise still has a gate to follow.
  static std::string step_lines(const ir::Gate &gate,
                                std::span<const simulator::tableau::Step> steps) {
    using Op = simulator::tableau::Step::Op;
    std::string out;
    if (steps.empty()) {
      out = "I ";
      append_qubits(out, gate);
      out += '\n';
    }
    for (const simulator::tableau::Step &step : steps) {
      static constexpr const char *kName[] = {"H", "S", "X", "Y", "Z", "CX", "CY", "CZ"};
      out += kName[static_cast<std::size_t>(step.op)];
      out += ' ' + std::to_string(step.a);
      if (step.op == Op::CX || step.op == Op::CY || step.op == Op::CZ)
        out += ' ' + std::to_string(step.b);
      out += '\n';
    }
    return out;
  }

  // The idle Pauli channel of each of the op's qubits that waited for it.
  void idle(const ir::Op &op) {
    if (!noise_)
      return;
    for (const calibration::IdleChannel &c : clock_.begin(*noise_, op)) {
      const calibration::Pauli &p = c.rates;
      if (!(p.px + p.py + p.pz > 0))
        continue;
      out_ += "PAULI_CHANNEL_1(";
      text::append_double(out_, p.px);
      out_ += ", ";
      text::append_double(out_, p.py);
      out_ += ", ";
      text::append_double(out_, p.pz);
      out_ += ") " + std::to_string(c.qubit) + '\n';
    }
  }

  const calibration::Calibration *noise_;
  calibration::Clock clock_;
  std::uint32_t num_results_;
  // Per measured result, the record index of its latest measurement. A map, not a table of
  // every result: the result count comes from the program and may be huge.
  std::unordered_map<ir::ResultId, std::uint32_t> record_;
  std::uint32_t count_ = 0; // "M" instructions written
  std::string out_;
};

} // namespace

std::expected<std::string, std::string> emit(const ir::Program &program,
                                             const calibration::Calibration *noise) {
  const qasm2::Steps flat = qasm2::steps(program);
  if (!flat.complete)
    return std::unexpected(
        std::string("Stim has no branches, only X, Y or Z gates that depend on one measurement"));
  Writer writer(program, noise);
  for (const qasm2::Step &step : flat.steps) {
    const auto done = std::holds_alternative<qasm2::Step::Conditional>(step.v)
                          ? writer.conditional(std::get<qasm2::Step::Conditional>(step.v))
                          : writer.op(*std::get<qasm2::Step::Op>(step.v).op);
    if (!done)
      return std::unexpected(done.error());
  }
  return writer.take();
}

} // namespace vorn::stim
