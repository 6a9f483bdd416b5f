// The SVG drawing: geometry computed from the plain-text layout, every coordinate a double
// printed in its shortest positional form.
#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "emit/draw.hpp"
#include "support/text.hpp"

namespace vorn::draw {

namespace {

constexpr std::string_view kStyle =
    "<style>\n"
    "text { font: 12px ui-monospace, Menlo, Consolas, monospace; fill: #14202b; }\n"
    ".label { fill: #586775; }\n"
    ".block { fill: #586775; font-weight: 600; }\n"
    ".wire { stroke: #9aa8b5; stroke-width: 1; }\n"
    ".link { stroke: #0a6a92; stroke-width: 1.5; fill: none; }\n"
    ".box { fill: #ffffff; stroke: #0a6a92; stroke-width: 1.2; }\n"
    ".meter { fill: #f6f8fa; stroke: #586775; stroke-width: 1.2; }\n"
    ".dot { fill: #0a6a92; }\n"
    ".plus { fill: #ffffff; stroke: #0a6a92; stroke-width: 1.5; }\n"
    ".sep { stroke: #d3dbe2; stroke-dasharray: 4 4; }\n"
    "</style>\n"
    "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";

constexpr std::string_view kReset = "|0⟩";

// Writes `tmpl` with each "{}" replaced by the next argument, then a line feed.
void put(std::string &out, std::string_view tmpl, std::initializer_list<std::string_view> args) {
  auto arg = args.begin();
  std::size_t pos = 0;
  for (std::size_t at; (at = tmpl.find("{}", pos)) != std::string_view::npos; pos = at + 2) {
    out += tmpl.substr(pos, at - pos);
    if (arg != args.end())
      out += *arg++;
  }
  out += tmpl.substr(pos);
  out += '\n';
}

std::string num(double x) { return text::format_double(x); }

// Characters as the escaping counts them, so that a box fits its escaped text.
std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n)
    text::decode_utf8(s, pos);
  return n;
}

double text_width(std::string_view s) { return 7.4 * static_cast<double>(characters(s)) + 14.0; }

std::string meter_text(ir::ResultId r) { return "M r" + std::to_string(r); }

void put_box(std::string &out, double cx, double y, double w, std::string_view text,
             std::string_view cls) {
  const double bw = std::min(text_width(text), w);
  put(out, R"(<rect x="{}" y="{}" width="{}" height="24" rx="4" class="{}"/>)",
      {num(cx - bw * 0.5), num(y - 12), num(bw), cls});
  put(out, R"(<text x="{}" y="{}" text-anchor="middle">{}</text>)",
      {num(cx), num(y + 4), escape(text)});
}

} // namespace

std::expected<std::string, std::string> svg(const ir::Program &program) {
  if (auto refusal = oversized(program))
    return std::unexpected(std::move(*refusal));
  const std::vector<Column> layout = columns(program, false);
  const double n = static_cast<double>(program.num_qubits);
  const double top = program.blocks.size() > 1 ? 34 : 16;
  auto y_of = [&](ir::QubitId q) { return static_cast<double>(q) * 40 + top + 20; };

  std::string body;
  double x = 48;
  for (const Column &col : layout) {
    double w = 28;
    for (const Cell &cell : col.cells) {
      if (const auto *g = std::get_if<Cell::Gate>(&cell.v))
        w = std::max(w, text_width(g->label));
      else if (const auto *m = std::get_if<Cell::Meter>(&cell.v))
        w = std::max(w, text_width(meter_text(m->result)));
    }
    const double cx = x + w * 0.5;
    if (col.label) {
      put(body, R"(<text x="{}" y="14" class="block">{}</text>)", {num(x), escape(*col.label)});
      put(body, R"(<line x1="{}" x2="{}" y1="20" y2="{}" class="sep"/>)",
          {num(x - 7), num(x - 7), num(n * 40 + top)});
    }
    for (const auto &[lo, hi] : col.links)
      put(body, R"(<line x1="{}" x2="{}" y1="{}" y2="{}" class="link"/>)",
          {num(cx), num(cx), num(y_of(lo)), num(y_of(hi))});
    for (std::size_t q = 0; q < col.cells.size(); ++q) {
      const double y = y_of(static_cast<ir::QubitId>(q));
      std::visit(
          [&](const auto &c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, Cell::Control> || std::is_same_v<C, Cell::Dot>) {
              put(body, R"(<circle cx="{}" cy="{}" r="5" class="dot"/>)", {num(cx), num(y)});
            } else if constexpr (std::is_same_v<C, Cell::Plus>) {
              put(body,
                  R"(<circle cx="{}" cy="{}" r="10" class="plus"/><path d="M{} {}H{}M{} {}V{}" class="link"/>)",
                  {num(cx), num(y), num(cx - 10), num(y), num(cx + 10), num(cx), num(y - 10),
                   num(y + 10)});
            } else if constexpr (std::is_same_v<C, Cell::Swap>) {
              put(body, R"(<path d="M{} {}L{} {}M{} {}L{} {}" class="link"/>)",
                  {num(cx - 6), num(y - 6), num(cx + 6), num(y + 6), num(cx + 6), num(y - 6),
                   num(cx - 6), num(y + 6)});
            } else if constexpr (std::is_same_v<C, Cell::Gate>) {
              put_box(body, cx, y, w, c.label, "box");
            } else if constexpr (std::is_same_v<C, Cell::Meter>) {
              put_box(body, cx, y, w, meter_text(c.result), "meter");
            } else if constexpr (std::is_same_v<C, Cell::Reset>) {
              put_box(body, cx, y, w, kReset, "meter");
            }
            // Wire and Through draw nothing of their own.
          },
          col.cells[q].v);
    }
    x = x + w + 14;
  }

  const double width = layout.empty() ? 60 : x + 12;
  const double height = n * 40 + top + 8;
  std::string out;
  out.reserve(body.size() + kStyle.size() + 256);
  put(out, R"(<svg xmlns="{}" width="{}" height="{}" viewBox="0 0 {} {}">)",
      {"http://www.w3.org/2000/svg", num(width), num(height), num(width), num(height)});
  out += kStyle;
  for (ir::QubitId q = 0; q < program.num_qubits; ++q) {
    put(out, R"(<line x1="{}" x2="{}" y1="{}" y2="{}" class="wire"/>)",
        {"40", num(width - 8), num(y_of(q)), num(y_of(q))});
    put(out, R"(<text x="{}" y="{}" text-anchor="end" class="label">q{}</text>)",
        {"34", num(y_of(q) + 4), std::to_string(q)});
  }
  out += body;
  out += "</svg>\n";
  return out;
}

} // namespace vorn::draw
