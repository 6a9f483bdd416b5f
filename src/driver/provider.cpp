#include "driver/provider.hpp"

#include <cmath>
#include <string>
#include <variant>

#include "support/text.hpp"

namespace vorn::provider {

namespace {

using ir::GateKind;

// The IonQ name of a gate kind; empty for the identity and for the kinds IonQ lacks.
std::string_view ionq_name(GateKind::Tag tag) {
  switch (tag) {
  case GateKind::X:
    return "x";
  case GateKind::Y:
    return "y";
  case GateKind::Z:
    return "z";
  case GateKind::H:
    return "h";
  case GateKind::S:
    return "s";
  case GateKind::T:
    return "t";
  case GateKind::Sdg:
    return "si";
  case GateKind::Tdg:
    return "ti";
  case GateKind::Sx:
    return "v";
  case GateKind::Sxdg:
    return "vi";
  case GateKind::Rx:
    return "rx";
  case GateKind::Ry:
    return "ry";
  case GateKind::Rz:
    return "rz";
  case GateKind::Swap:
    return "swap";
  case GateKind::I:
  case GateKind::R1:
  case GateKind::Unitary:
    return {};
  }
  return {};
}

// A JSON string literal. Invalid UTF-8 becomes U+FFFD so that the job stays valid JSON.
void append_json_string(std::string &out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char32_t c = text::decode_utf8(s, pos);
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (c < 0x20) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        text::append_utf8(out, c);
      }
    }
  }
  out += '"';
}

void append_qubit_list(std::string &out, const ir::GateQubits &qubits) {
  out += '[';
  for (std::size_t i = 0; i < qubits.size(); ++i) {
    if (i > 0)
      out += ", ";
    out += std::to_string(qubits[i]);
  }
  out += ']';
}

// The entry of one gate (not the identity), or the refusal.
std::expected<std::string, std::string> gate_entry(const ir::Gate &g) {
  const auto tag = g.kind.tag;
  if (tag == GateKind::R1 || tag == GateKind::Unitary)
    return std::unexpected("IonQ has no `" + std::string(g.kind.name()) +
                           "` gate, compile with --gates first");
  std::string e = "{\"gate\": \"";
  e += ionq_name(tag);
  e += '"';
  if (tag == GateKind::Swap && g.targets.size() == 2) {
    e += ", \"targets\": ";
    append_qubit_list(e, g.targets);
  } else if (g.targets.size() != 1) {
    return std::unexpected("a gate needs one target, or two for swap");
  } else {
    e += ", \"target\": " + std::to_string(g.targets[0]);
  }
  if (!g.controls.empty()) {
    e += ", \"controls\": ";
    append_qubit_list(e, g.controls);
  }
  if (tag == GateKind::Rx || tag == GateKind::Ry || tag == GateKind::Rz) {
    const auto c = g.params.empty() ? std::nullopt : g.params[0].as_const();
    if (!c)
      return std::unexpected("IonQ needs every angle at compile time");
    const double angle = std::visit([](auto x) { return static_cast<double>(x); }, *c);
    // NaN and infinities have no JSON form.
    if (!std::isfinite(angle))
      return std::unexpected("IonQ needs every angle to be a finite number");
    e += ", \"rotation\": ";
    text::append_double(e, angle);
  }
  e += '}';
  return e;
}

} // namespace

std::expected<std::string, std::string> ionq(const ir::Program &program, std::string_view target,
                                             std::uint64_t shots) {
  if (program.blocks.size() != 1)
    return std::unexpected("IonQ runs straight line programs, without branches or loops");
  static constexpr std::string_view kAfterMeasure =
      "IonQ measures once at the end, so gates and resets cannot follow a measurement";
  std::string circuit;
  bool measured = false;
  for (const ir::Op &op : program.blocks[0].ops) {
    if (op.as<ir::Op::Measure>()) {
      measured = true;
    } else if (op.as<ir::Op::Reset>()) {
      return std::unexpected(std::string(kAfterMeasure));
    } else if (const ir::Gate *g = op.as_gate()) {
      if (measured)
        return std::unexpected(std::string(kAfterMeasure));
      if (g->kind.tag == GateKind::I)
        continue;
      auto entry = gate_entry(*g);
      if (!entry)
        return std::unexpected(std::move(entry.error()));
      if (!circuit.empty())
        circuit += ", ";
      circuit += *entry;
    }
  }
  std::string job = "{\"target\": ";
  append_json_string(job, target);
  job += ", \"shots\": " + std::to_string(shots);
  job += ", \"name\": \"vorn\", \"input\": {\"format\": \"ionq.circuit.v0\", \"gateset\": \"qis\", "
         "\"qubits\": ";
  job += std::to_string(program.num_qubits == 0 ? 1 : program.num_qubits);
  job += ", \"circuit\": [" + circuit + "]}}";
  return job;
}

} // namespace vorn::provider
