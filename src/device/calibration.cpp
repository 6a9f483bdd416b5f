// The calibration file, the coupling map taken from it and its scaled copies.
#include "device/calibration.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/decimal.hpp"
#include "support/text.hpp"
#include "support/unicode.hpp"

namespace vorn::calibration {

namespace {

constexpr std::string_view kExpected =
    "expected `cx a b error`, `single q error`, `readout q error`, `time cx a b ns`, "
    "`time single q ns`, `time readout q ns`, `t1 q us`, `t2 q us`, `frequency q GHz`, "
    "`drive q amplitude beta` or `cross a b amplitude`";

constexpr double kErrorCap = 0.99; // scaled error rates stay below 1

// The fields of one line: runs of characters that are not Unicode white space. Invalid UTF-8
// is no white space, so its bytes stay inside their field.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0, field_start = std::string_view::npos;
  while (pos < line.size()) {
    const std::size_t at = pos;
    const bool space = unicode::is_white_space(text::decode_utf8(line, pos));
    if (space && field_start != std::string_view::npos) {
      fields.push_back(line.substr(field_start, at - field_start));
      field_start = std::string_view::npos;
    } else if (!space && field_start == std::string_view::npos) {
      field_start = at;
    }
  }
  if (field_start != std::string_view::npos)
    fields.push_back(line.substr(field_start));
  return fields;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A qubit index: an optional "+", then ASCII digits, below kMaxQubits.
std::optional<Qubit> read_index(std::string_view s) {
  return text::parse_unsigned<Qubit>(s, Calibration::kMaxQubits - 1);
}

bool equal_ignoring_case(std::string_view s, std::string_view lower) {
  return s.size() == lower.size() &&
         std::equal(s.begin(), s.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

// A decimal number: an optional sign, digits with an optional point (one digit at least), an
// optional exponent; or inf, infinity, nan in any case. Hexadecimal and anything else: nothing.
std::optional<double> read_value(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equal_ignoring_case(body, "inf") || equal_ignoring_case(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  if (equal_ignoring_case(body, "nan"))
    return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0, digits = 0;
  for (; i < body.size() && is_digit(body[i]); ++i)
    ++digits;
  if (i < body.size() && body[i] == '.')
    for (++i; i < body.size() && is_digit(body[i]); ++i)
      ++digits;
  if (digits == 0)
    return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-'))
      ++i;
    const std::size_t exponent_start = i;
    while (i < body.size() && is_digit(body[i]))
      ++i;
    if (i == exponent_start)
      return std::nullopt;
  }
  if (i != body.size())
    return std::nullopt;
  // The shared reader takes a leading "-" but no "+".
  return decimal::read(negative ? s : body);
}

std::string at_line(std::size_t line, std::string_view message) {
  return "line " + std::to_string(line) + ": " + std::string(message);
}

// The checks on values. Each gives the value or the line's message quoting the field.
using Checked = std::expected<double, std::string>;

Checked error_rate(std::size_t line, std::string_view field) {
  const std::optional<double> v = read_value(field);
  if (v && *v >= 0.0 && *v < 1.0)
    return *v;
  return std::unexpected(
      at_line(line, "error rate `" + std::string(field) + "` must be at least 0 and below 1"));
}

Checked time(std::size_t line, std::string_view field) {
  const std::optional<double> v = read_value(field);
  if (v && std::isfinite(*v) && *v >= 0.0)
    return *v + 0.0; // -0 passes and is kept as 0, so no later division turns it negative
  return std::unexpected(
      at_line(line, "`" + std::string(field) + "` must be a time of at least 0"));
}

Checked within(std::size_t line, std::string_view field, double low, double high) {
  const std::optional<double> v = read_value(field);
  if (v && std::isfinite(*v) && low < *v && *v <= high)
    return *v;
  return std::unexpected(at_line(line, "`" + std::string(field) + "` must be above " +
                                           text::format_double(low) + " and at most " +
                                           text::format_double(high)));
}

Pair ordered(Qubit a, Qubit b) { return {std::min(a, b), std::max(a, b)}; }

// The tables while the file is read; the means are computed once, at the end.
struct Draft {
  Map<Pair> cx_error, cx_time, cross;
  Map<Qubit> single_error, readout_error, single_time, readout_time, t1, t2, frequency;
  std::unordered_map<Qubit, Drive> drive;
  std::uint64_t qubits = 0;
};

// Reads one line of fields into `draft`; the message of the first failing check otherwise.
std::expected<void, std::string> read_line(Draft &draft, std::size_t line,
                                           std::span<const std::string_view> f) {
  const auto expected = [&] { return std::unexpected(at_line(line, kExpected)); };
  enum class Form {
    T1,
    T2,
    Single,
    Readout,
    Frequency,
    Cx,
    Drive,
    Cross,
    SingleTime,
    ReadoutTime,
    CxTime
  };
  std::optional<Form> form;
  std::size_t first_index = 1, index_count = 1;
  if (f.size() == 3) {
    const std::string_view k = f[0];
    form = k == "t1"          ? std::optional(Form::T1)
           : k == "t2"        ? std::optional(Form::T2)
           : k == "single"    ? std::optional(Form::Single)
           : k == "readout"   ? std::optional(Form::Readout)
           : k == "frequency" ? std::optional(Form::Frequency)
                              : std::nullopt;
  } else if (f.size() == 4) {
    const std::string_view k = f[0];
    if (k == "cx" || k == "cross") {
      form = k == "cx" ? Form::Cx : Form::Cross;
      index_count = 2;
    } else if (k == "drive") {
      form = Form::Drive;
    } else if (k == "time" && (f[1] == "single" || f[1] == "readout")) {
      form = f[1] == "single" ? Form::SingleTime : Form::ReadoutTime;
      first_index = 2;
    }
  } else if (f.size() == 5 && f[0] == "time" && f[1] == "cx") {
    form = Form::CxTime;
    first_index = 2;
    index_count = 2;
  }
  if (!form)
    return expected();

  Qubit q[2] = {0, 0};
  for (std::size_t i = 0; i < index_count; ++i) {
    const std::optional<Qubit> index = read_index(f[first_index + i]);
    if (!index)
      return expected();
    q[i] = *index;
  }
  if (*form == Form::Cx && q[0] == q[1])
    return std::unexpected(at_line(line, "a cx edge needs two different qubits"));

  const std::string_view value = f[first_index + index_count];
  Checked v = 0.0;
  switch (*form) {
  case Form::T1:
  case Form::T2:
    v = time(line, value);
    if (v)
      (*form == Form::T1 ? draft.t1 : draft.t2).insert_or_assign(q[0], *v * 1000.0);
    break;
  case Form::Single:
  case Form::Readout:
    v = error_rate(line, value);
    if (v)
      (*form == Form::Single ? draft.single_error : draft.readout_error).insert_or_assign(q[0], *v);
    break;
  case Form::Frequency:
    v = within(line, value, 0.0, 1000.0);
    if (v)
      draft.frequency.insert_or_assign(q[0], *v);
    break;
  case Form::Cx:
    v = error_rate(line, value);
    if (v)
      draft.cx_error.insert_or_assign(ordered(q[0], q[1]), *v);
    break;
  case Form::Drive: {
    // The beta, written last, is checked first.
    const Checked beta = within(line, f[3], -100.0, 100.0);
    if (!beta)
      return std::unexpected(beta.error());
    v = within(line, f[2], 0.0, 1.0);
    if (v)
      draft.drive.insert_or_assign(q[0], Drive{*v, *beta});
    break;
  }
  case Form::Cross:
    v = within(line, value, 0.0, 1.0);
    if (v)
      draft.cross.insert_or_assign(Pair{q[0], q[1]}, *v);
    break;
  case Form::SingleTime:
  case Form::ReadoutTime:
    v = time(line, value);
    if (v)
      (*form == Form::SingleTime ? draft.single_time : draft.readout_time)
          .insert_or_assign(q[0], *v);
    break;
  case Form::CxTime:
    v = time(line, value);
    if (v)
      draft.cx_time.insert_or_assign(ordered(q[0], q[1]), *v);
    break;
  }
  if (!v)
    return std::unexpected(v.error());
  const Qubit largest = index_count == 2 ? std::max(q[0], q[1]) : q[0];
  draft.qubits = std::max(draft.qubits, largest + 1);
  return {};
}

} // namespace

std::expected<Calibration, std::string> Calibration::parse(std::string_view text) {
  Draft draft;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (feed == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(feed + 1);
      if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    }
    const std::vector<std::string_view> fields = fields_of(line);
    if (fields.empty() || fields.front().front() == '#')
      continue;
    if (auto read = read_line(draft, number, fields); !read)
      return std::unexpected(std::move(read.error()));
  }
  if (draft.cx_error.empty())
    return std::unexpected(std::string("the calibration lists no cx edges"));

  Calibration c;
  c.cx_error = Table<Pair>(std::move(draft.cx_error));
  c.single_error = Table<Qubit>(std::move(draft.single_error));
  c.readout_error = Table<Qubit>(std::move(draft.readout_error));
  c.cx_time = Table<Pair>(std::move(draft.cx_time));
  c.single_time = Table<Qubit>(std::move(draft.single_time));
  c.readout_time = Table<Qubit>(std::move(draft.readout_time));
  c.t1 = Table<Qubit>(std::move(draft.t1));
  c.t2 = Table<Qubit>(std::move(draft.t2));
  c.frequency = Table<Qubit>(std::move(draft.frequency));
  c.drive = std::move(draft.drive);
  c.cross = Table<Pair>(std::move(draft.cross));
  c.qubits = draft.qubits;
  return c;
}

route::Coupling Calibration::coupling() const {
  route::Coupling map;
  map.qubits = qubits;
  map.edges.reserve(cx_error.size());
  for (const auto &[edge, error] : cx_error.sorted())
    map.edges.push_back(edge);
  return map;
}

Calibration Calibration::scaled(double factor) const {
  const auto each = [](const auto &table, auto &&change) {
    auto values = table.values();
    for (auto &[key, value] : values)
      value = change(value);
    return std::remove_cvref_t<decltype(table)>(std::move(values));
  };
  const auto error = [factor](double e) { return std::min(e * factor, kErrorCap); };
  const auto decay = [factor](double t) { return t / factor; };
  Calibration c = *this;
  c.cx_error = each(cx_error, error);
  c.single_error = each(single_error, error);
  c.readout_error = each(readout_error, error);
  c.t1 = each(t1, decay);
  c.t2 = each(t2, decay);
  return c;
}

} // namespace vorn::calibration
