// The layout shared by the SVG and quantikz drawings, with gate labels, angles and escaping.
#include "emit/draw.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <type_traits>

#include "support/num.hpp"
#include "support/text.hpp"

namespace vorn::draw {

namespace {

using Tag = ir::GateKind::Tag;

std::string_view gate_name(Tag tag, bool latex) {
  return latex ? ir::gate_info(tag).latex : ir::gate_info(tag).label;
}

double as_double(const ir::Const &c) {
  return std::visit(
      [](auto x) -> double {
        if constexpr (std::is_same_v<decltype(x), bool>)
          return x ? 1.0 : 0.0;
        else
          return static_cast<double>(x);
      },
      c);
}

// Fills the cells of one operation in its column; qubits at or beyond `n` get none.
void place(Column &col, const ir::Op &op, std::size_t n, bool latex) {
  auto in_range = [&](ir::QubitId q) { return q < n; };
  if (const auto *m = op.as<ir::Op::Measure>()) {
    col.cells[m->qubit].v = Cell::Meter{m->result};
    return;
  }
  if (const auto *r = op.as<ir::Op::Reset>()) {
    col.cells[r->qubit].v = Cell::Reset{};
    return;
  }
  const ir::Gate &g = *op.as_gate();
  std::vector<ir::QubitId> targets;
  for (ir::QubitId q : g.targets)
    if (in_range(q))
      targets.push_back(q);
  for (ir::QubitId q : g.controls)
    if (in_range(q))
      // With every target out of range, a control points at itself: a dot without a line.
      col.cells[q].v = Cell::Control{targets.empty() ? q : targets[0]};
  if (targets.empty())
    return;
  const Tag tag = g.kind.tag;
  if (tag == Tag::X && !g.controls.empty()) {
    col.cells[targets[0]].v = Cell::Plus{};
  } else if (tag == Tag::Z && !g.controls.empty()) {
    col.cells[targets[0]].v = Cell::Dot{};
  } else if (tag == Tag::Swap) {
    std::optional<ir::QubitId> other;
    if (targets.size() > 1)
      other = targets[1];
    col.cells[targets[0]].v = Cell::Swap{other};
    if (other)
      col.cells[*other].v = Cell::Swap{std::nullopt};
  } else {
    const std::string text = label(g, latex);
    for (ir::QubitId q : targets)
      col.cells[q].v = Cell::Gate{text};
  }
}

} // namespace

std::optional<std::string> oversized(const ir::Program &program) {
  std::uint64_t drawn = 0;
  for (const ir::Block &block : program.blocks)
    for (const ir::Op &op : block.ops)
      drawn += op.as_gate() != nullptr || op.as<ir::Op::Measure>() != nullptr ||
               op.as<ir::Op::Reset>() != nullptr;
  const std::uint64_t n = program.num_qubits;
  std::uint64_t cells = 0;
  if (!__builtin_mul_overflow(n, std::max<std::uint64_t>(drawn, 1), &cells) && cells <= kMaxCells)
    return std::nullopt;
  return std::to_string(n) + " qubits by " + std::to_string(drawn) +
         " operations are more than the " + std::to_string(kMaxCells) + " cells a drawing may have";
}

std::vector<Column> columns(const ir::Program &program, bool latex) {
  const std::size_t n = program.num_qubits;
  const bool several = program.blocks.size() > 1;
  std::vector<Column> out;
  // The first free column on each qubit, as an index into `out`; a block's own run starts at
  // `base`, so a frontier left of it counts as `base` without resetting every qubit per block.
  std::vector<std::size_t> frontier(n, 0);
  std::vector<ir::QubitId> qubits;
  for (const auto &block : program.blocks) {
    const std::size_t base = out.size();
    for (const auto &op : block.ops) {
      qubits.clear();
      if (const ir::Gate *g = op.as_gate()) {
        for (ir::QubitId q : g->controls)
          if (q < n)
            qubits.push_back(q);
        for (ir::QubitId q : g->targets)
          if (q < n)
            qubits.push_back(q);
      } else if (const auto *m = op.as<ir::Op::Measure>()) {
        if (m->qubit < n)
          qubits.push_back(m->qubit);
      } else if (const auto *r = op.as<ir::Op::Reset>()) {
        if (r->qubit < n)
          qubits.push_back(r->qubit);
      }
      if (qubits.empty())
        continue;
      const auto [lo_it, hi_it] = std::minmax_element(qubits.begin(), qubits.end());
      const ir::QubitId lo = *lo_it, hi = *hi_it;
      std::size_t c = base;
      for (std::size_t q = lo; q <= hi; ++q)
        c = std::max(c, frontier[q]);
      for (std::size_t q = lo; q <= hi; ++q)
        frontier[q] = c + 1;
      while (out.size() <= c)
        out.push_back(Column{std::vector<Cell>(n), {}, std::nullopt});
      Column &col = out[c];
      if (lo != hi) {
        col.links.emplace_back(lo, hi);
        for (std::size_t q = lo + 1; q < hi; ++q)
          col.cells[q].v = Cell::Through{};
      }
      place(col, op, n, latex);
    }
    if (several && out.size() > base)
      out[base].label = block.label;
  }
  return out;
}

std::string label(const ir::Gate &gate, bool latex) {
  std::string out(gate_name(gate.kind.tag, latex));
  if (gate.kind.tag == Tag::Swap || gate.params.empty())
    return out;
  out += '(';
  for (std::size_t i = 0; i < gate.params.size(); ++i) {
    if (i > 0)
      out += ", ";
    if (auto c = gate.params[i].as_const())
      out += angle(as_double(*c), latex);
    else
      out += "θ";
  }
  out += ')';
  return out;
}

std::string angle(double value, bool latex) {
  const double x = value / num::kPi;
  for (const std::int64_t d : {1, 2, 3, 4, 6, 8, 16}) {
    const double scaled = x * static_cast<double>(d);
    const auto n = num::round_saturate<std::int64_t>(scaled);
    if (!(std::fabs(scaled - static_cast<double>(n)) < num::kTolerance))
      continue;
    if (n == 0)
      return "0";
    std::string out = n < 0 ? "-" : "";
    // The magnitude in unsigned arithmetic: |INT64_MIN| has no signed form.
    const std::uint64_t m =
        n < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    const std::string symbol = latex ? "\\pi" : "π";
    const std::string numerator = m == 1 ? symbol : std::to_string(m) + symbol;
    if (d == 1)
      return out + numerator;
    if (latex)
      return out + "\\frac{" + numerator + "}{" + std::to_string(d) + "}";
    return out + numerator + "/" + std::to_string(d);
  }
  std::string out;
  text::append_fixed(out, value, 3);
  return out;
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = text::decode_utf8(text, pos);
    switch (c) {
    case U'&':
      out += "&amp;";
      continue;
    case U'<':
      out += "&lt;";
      continue;
    case U'>':
      out += "&gt;";
      continue;
    default:
      break;
    }
    // XML 1.0 has no form, not even a character reference, for these.
    if ((c < 0x20 && c != U'\t' && c != U'\n' && c != U'\r') || c == 0xFFFE || c == 0xFFFF)
      c = 0xFFFD;
    text::append_utf8(out, c);
  }
  return out;
}

} // namespace vorn::draw
