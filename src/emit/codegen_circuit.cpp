// The text circuit diagram: control flow ignored, one column per quantum op in block order.
#include <algorithm>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "emit/codegen.hpp"
#include "emit/draw.hpp"
#include "support/text.hpp"

namespace vorn::codegen {

namespace {

std::string upper_case(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string gate_symbol(const ir::Gate &g) {
  using Tag = ir::GateKind::Tag;
  const Tag tag = g.kind.tag;
  if (tag == Tag::X && !g.controls.empty())
    return "+";
  if (tag == Tag::Swap)
    return "x";
  if (tag == Tag::Unitary)
    return "U";
  std::string name = upper_case(g.kind.name());
  if (tag >= Tag::Rx && tag <= Tag::R1) {
    if (const std::optional<double> c = ir::constant_angle(g)) {
      const double angle = *c;
      name += '(';
      text::append_fixed(name, angle, 2);
      name += ')';
    }
  }
  return name;
}

} // namespace

std::expected<std::string, std::string> emit_circuit(const ir::Program &program) {
  const std::size_t n = program.num_qubits;
  if (n == 0)
    return "(no qubits)\n";
  if (auto refusal = draw::oversized(program))
    return std::unexpected(std::move(*refusal));

  // Columns are kept flat, n cells each.
  std::vector<std::string> cells;
  std::size_t num_columns = 0;
  for (const auto &block : program.blocks) {
    for (const auto &op : block.ops) {
      const ir::Gate *g = op.as_gate();
      const auto *m = op.as<ir::Op::Measure>();
      const auto *r = op.as<ir::Op::Reset>();
      if (g == nullptr && m == nullptr && r == nullptr)
        continue;
      const std::size_t base = cells.size();
      cells.resize(base + n, "-");
      ++num_columns;
      auto cell = [&](ir::QubitId q) -> std::string * {
        return q < n ? &cells[base + q] : nullptr;
      };
      if (m != nullptr) {
        if (auto *c = cell(m->qubit))
          *c = "M";
      } else if (r != nullptr) {
        if (auto *c = cell(r->qubit))
          *c = "0";
      } else {
        std::size_t lo = n, hi = 0;
        auto place = [&](ir::QubitId q, const std::string &s) {
          if (auto *c = cell(q)) {
            *c = s;
            lo = std::min<std::size_t>(lo, q);
            hi = std::max<std::size_t>(hi, q);
          }
        };
        for (ir::QubitId q : g->controls)
          place(q, "*");
        const std::string symbol = gate_symbol(*g);
        for (ir::QubitId q : g->targets)
          place(q, symbol);
        for (std::size_t q = lo + 1; q < hi; ++q)
          if (cells[base + q] == "-")
            cells[base + q] = "|";
      }
    }
  }

  std::size_t width = 1;
  for (const auto &c : cells)
    width = std::max(width, c.size());

  std::vector<std::string> rows(n);
  std::size_t label_width = 0;
  for (std::size_t q = 0; q < n; ++q) {
    rows[q] = "q" + std::to_string(q);
    label_width = std::max(label_width, rows[q].size());
  }
  for (auto &row : rows) {
    row.append(label_width - row.size(), ' ');
    row += ": ";
    row.reserve(row.size() + num_columns * (width + 1) + 1);
  }
  for (std::size_t col = 0; col < num_columns; ++col) {
    for (std::size_t q = 0; q < n; ++q) {
      const std::string &c = cells[col * n + q];
      const std::size_t pad = width - c.size();
      rows[q].append(pad / 2, '-');
      rows[q] += c;
      rows[q].append(pad - pad / 2 + 1, '-');
    }
  }
  std::string out;
  for (const auto &row : rows) {
    out += row;
    out += '\n';
  }
  return out;
}

} // namespace vorn::codegen
