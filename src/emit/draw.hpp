// The graphical drawings of a program, SVG and LaTeX quantikz, over one shared layout: columns
// of cells, one cell per qubit, packed so that operations on disjoint qubits share a column.
// The program is only read; only a program too large to draw is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ir/ir.hpp"

namespace vorn::draw {

// What one qubit shows in one column.
struct Cell {
  struct Wire { // nothing but the wire
    bool operator==(const Wire &) const = default;
  };
  struct Gate { // a box with this label
    std::string label;
    bool operator==(const Gate &) const = default;
  };
  struct Control { // a control dot; the gate's first target
    ir::QubitId target;
    bool operator==(const Control &) const = default;
  };
  struct Dot { // the target of a controlled z
    bool operator==(const Dot &) const = default;
  };
  struct Plus { // the target of a controlled x
    bool operator==(const Plus &) const = default;
  };
  struct Swap { // one end of a swap: the first carries the other end, the second nothing
    std::optional<ir::QubitId> other;
    bool operator==(const Swap &) const = default;
  };
  struct Meter { // a measurement into this result
    ir::ResultId result;
    bool operator==(const Meter &) const = default;
  };
  struct Reset {
    bool operator==(const Reset &) const = default;
  };
  struct Through { // crossed by the vertical link of another qubit's gate
    bool operator==(const Through &) const = default;
  };

  std::variant<Wire, Gate, Control, Dot, Plus, Swap, Meter, Reset, Through> v;

  bool operator==(const Cell &) const = default;
};

struct Column {
  std::vector<Cell> cells; // one per qubit of the program
  // The vertical links (lowest, highest qubit) of the multi-qubit operations here, in order.
  std::vector<std::pair<ir::QubitId, ir::QubitId>> links;
  // The label of the block that starts here, only in programs of more than one block.
  std::optional<std::string> label;

  bool operator==(const Column &) const = default;
};

// The layout: each block gets its own run of columns, in block order. `latex` selects the label
// flavour (false for SVG, true for quantikz). Qubits at or beyond the count are dropped.
std::vector<Column> columns(const ir::Program &program, bool latex);

// The box text of a gate: its name, then its parameters in parentheses ("Rz(π/2)"); a run-time
// parameter is "θ". Swaps have none (they are drawn as crosses), so theirs is empty.
std::string label(const ir::Gate &gate, bool latex);

// A parameter as a simple multiple of π where one fits ("π/2", "-3π/4", "\frac{\pi}{2}"),
// otherwise with three decimals ("0.628", "NaN", "inf").
std::string angle(double value, bool latex);

// Text made safe inside XML: "&", "<", ">" as entities; a character XML cannot hold (C0
// controls other than tab, line feed and carriage return, U+FFFE, U+FFFF) and every byte that
// is not valid UTF-8 becomes U+FFFD, one for one, so that the widths counted in characters hold.
std::string escape(std::string_view text);

// The most cells a drawing may have, counted as qubits times drawn operations (at least one):
// its memory and the time to lay it out both grow with that product.
inline constexpr std::uint64_t kMaxCells = std::uint64_t{1} << 22;

// Why the program is too large to draw, checked before anything is laid out; nothing when it
// fits kMaxCells.
std::optional<std::string> oversized(const ir::Program &program);

// The whole SVG document: wires, boxes, dots and crosses on the plain-text layout; refused when
// `oversized`.
[[nodiscard]] std::expected<std::string, std::string> svg(const ir::Program &program);

// The quantikz environment on the LaTeX layout, from "\begin{quantikz}" to "\end{quantikz}"
// and a line feed; refused when `oversized`.
[[nodiscard]] std::expected<std::string, std::string> quantikz(const ir::Program &program);

} // namespace vorn::draw
