// The quantikz drawing: one LaTeX row per qubit over the LaTeX-flavoured layout.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "emit/draw.hpp"

namespace vorn::draw {

namespace {

// A block label as LaTeX text: labels come from the source (quoted LLVM names take "$", "%",
// "#" and more), and each of LaTeX's special characters would break the document.
std::string latex_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
    case '\\':
      out += "\\textbackslash{}";
      break;
    case '^':
      out += "\\textasciicircum{}";
      break;
    case '~':
      out += "\\textasciitilde{}";
      break;
    case '_':
    case '$':
    case '%':
    case '#':
    case '&':
    case '{':
    case '}':
      out += '\\';
      out += c;
      break;
    default:
      out += c;
    }
  }
  return out;
}

std::string distance(ir::QubitId to, std::size_t from) {
  return std::to_string(static_cast<std::int64_t>(to) - static_cast<std::int64_t>(from));
}

std::string command(const Cell &cell, std::size_t q) {
  return std::visit(
      [&](const auto &c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Cell::Gate>)
          return "\\gate{" + c.label + "}";
        else if constexpr (std::is_same_v<C, Cell::Control>)
          return "\\ctrl{" + distance(c.target, q) + "}";
        else if constexpr (std::is_same_v<C, Cell::Dot>)
          return "\\control{}";
        else if constexpr (std::is_same_v<C, Cell::Plus>)
          return "\\targ{}";
        else if constexpr (std::is_same_v<C, Cell::Swap>)
          return c.other ? "\\swap{" + distance(*c.other, q) + "}" : "\\targX{}";
        else if constexpr (std::is_same_v<C, Cell::Meter>)
          return "\\meter{}";
        else if constexpr (std::is_same_v<C, Cell::Reset>)
          return "\\gate{\\ket{0}}";
        else // Wire, Through
          return "\\qw";
      },
      cell.v);
}

} // namespace

std::expected<std::string, std::string> quantikz(const ir::Program &program) {
  if (auto refusal = oversized(program))
    return std::unexpected(std::move(*refusal));
  const std::vector<Column> layout = columns(program, true);
  const std::size_t n = program.num_qubits;
  std::vector<std::string> rows(n);
  for (std::size_t q = 0; q < n; ++q)
    rows[q] = "\\lstick{$q_{" + std::to_string(q) + "}$}";
  for (std::size_t c = 0; c < layout.size(); ++c) {
    for (std::size_t q = 0; q < n; ++q) {
      rows[q] += " & ";
      rows[q] += command(layout[c].cells[q], q);
    }
    // The slice closes the run of the block before the one that starts next.
    if (n > 0 && c + 1 < layout.size() && layout[c + 1].label)
      rows[0] += " \\slice{" + latex_text(*layout[c + 1].label) + "}";
  }
  std::string out = "\\begin{quantikz}\n";
  for (std::size_t q = 0; q < n; ++q) {
    out += rows[q];
    out += q + 1 < n ? " & \\qw \\\\\n" : " & \\qw\n";
  }
  out += "\\end{quantikz}\n";
  return out;
}

} // namespace vorn::draw
