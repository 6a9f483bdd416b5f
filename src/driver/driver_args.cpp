// The argument grammar of one call: the mode word, value options, flags, the attached
// optimisation level and positional inputs, then the checks that need the whole list.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "driver/driver.hpp"
#include "support/text.hpp"

namespace vorn::driver {

namespace {

// An unsigned decimal number: ASCII digits only, one optional leading "+", at most `max`.
// Anything else (the empty text, a sign alone, "-", other characters, overflow) is nothing.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s.front() == '+')
    s.remove_prefix(1);
  if (s.empty())
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) { return parse_unsigned(s, UINT64_MAX); }

std::optional<Color> parse_color(std::string_view s) {
  if (s == "auto")
    return Color::Auto;
  if (s == "always")
    return Color::Always;
  if (s == "never")
    return Color::Never;
  return std::nullopt;
}

std::optional<synth::CostModel> parse_cost_model(std::string_view s) {
  if (s == "gates")
    return synth::CostModel{0};
  if (s == "cx")
    return synth::CostModel{1};
  if (s == "ibm")
    return synth::CostModel{2};
  return std::nullopt;
}

// Whether every byte sequence of `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t at = pos;
    const char32_t c = text::decode_utf8(s, pos);
    // The decoder turns each invalid byte into U+FFFD; a real U+FFFD takes three bytes.
    if (c == 0xFFFD && pos - at != 3)
      return false;
  }
  return true;
}

struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};

// The whole file as UTF-8 text, or the reason it cannot be had: the system's error text, or our
// own for a file beyond `limit` bytes (devices such as /dev/zero included) or invalid UTF-8.
std::expected<std::string, std::string> read_text_file(const std::string &path, std::size_t limit) {
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file)
    return std::unexpected(std::generic_category().message(errno));
  const std::string too_large = "the file is larger than " + std::to_string(limit >> 20) + " MiB";
  // A regular file's size is known before reading; devices and pipes are cut while reading.
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) > limit &&
      !ec)
    return std::unexpected(too_large);
  std::string contents;
  char chunk[1 << 16];
  for (;;) {
    errno = 0;
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    if (n > limit - contents.size())
      return std::unexpected(too_large);
    contents.append(chunk, n);
    if (n < sizeof chunk) {
      if (std::ferror(file.get()))
        return std::unexpected(std::generic_category().message(errno != 0 ? errno : EIO));
      break;
    }
  }
  if (!valid_utf8(contents))
    return std::unexpected(std::string("the file is not valid UTF-8 text"));
  return contents;
}

std::string quoted_in_backticks(std::string_view before, std::string_view value,
                                std::string_view after = {}) {
  std::string s(before);
  s += '`';
  s += value;
  s += '`';
  s += after;
  return s;
}

} // namespace

std::optional<Emit> Emit::parse(std::string_view keyword) {
  static constexpr std::pair<std::string_view, Emit::Kind> kKeywords[] = {
      {"run", Run},           {"ir", Ir},           {"qasm", Qasm3},  {"qasm3", Qasm3},
      {"qasm2", Qasm2},       {"stim", Stim},       {"pulse", Pulse}, {"openpulse", Pulse},
      {"schedule", Schedule}, {"ionq", Ionq},       {"qir", Qir},     {"llvm", Qir},
      {"json", Json},         {"circuit", Circuit}, {"latex", Latex}, {"quantikz", Latex},
      {"svg", Svg},           {"cost", Cost},       {"check", Check},
  };
  for (const auto &[word, kind] : kKeywords)
    if (word == keyword)
      return Emit(kind);
  return std::nullopt;
}

Target Options::target() const {
  Target t;
  t.resynth = resynth;
  t.gates = gates;
  t.coupling = coupling;
  t.calibration = calibration;
  t.relabel = relabel;
  t.reuse = reuse;
  t.cost_model = cost_model;
  return t;
}

std::expected<Options, std::string> parse_args(std::span<const std::string> args) {
  Options o;
  std::size_t i = 0;
  if (!args.empty() && args[0] == "diff") {
    o.diff = true;
    ++i;
  } else if (!args.empty() && args[0] == "submit") {
    o.submit = true;
    ++i;
  }

  std::optional<std::string> exclude;
  std::size_t positionals = 0;

  for (; i < args.size(); ++i) {
    const std::string &arg = args[i];
    // The value of a value option: the next argument unchanged, whatever it begins with; the
    // option's "needs" message when it is the last argument.
    std::string_view v;
    auto missing = [&](std::string_view needs) -> std::optional<std::string> {
      if (i + 1 >= args.size())
        return std::string(needs);
      v = args[++i];
      return std::nullopt;
    };

    if (arg == "-o") {
      if (auto needs = missing("-o needs a path"))
        return std::unexpected(std::move(*needs));
      o.output = std::string(v);
    } else if (arg == "--emit") {
      if (auto needs = missing("--emit needs a kind"))
        return std::unexpected(std::move(*needs));
      const auto emit = Emit::parse(v);
      if (!emit)
        return std::unexpected(quoted_in_backticks("unknown emit kind ", v));
      o.emit = *emit;
    } else if (arg == "--seed") {
      if (auto needs = missing("--seed needs a number"))
        return std::unexpected(std::move(*needs));
      const auto n = parse_u64(v);
      if (!n)
        return std::unexpected(quoted_in_backticks("invalid seed ", v));
      o.seed = *n;
    } else if (arg == "--shots") {
      if (auto needs = missing("--shots needs a count"))
        return std::unexpected(std::move(*needs));
      const auto n = parse_u64(v);
      if (!n)
        return std::unexpected(quoted_in_backticks("invalid shot count ", v));
      o.shots = *n;
    } else if (arg == "--bond") {
      if (auto needs = missing("--bond needs a bond dimension"))
        return std::unexpected(std::move(*needs));
      const auto n = parse_unsigned(v, SIZE_MAX);
      if (!n || *n == 0)
        return std::unexpected(quoted_in_backticks("invalid bond dimension ", v));
      o.bond = static_cast<std::size_t>(*n);
    } else if (arg == "--cost") {
      if (auto needs = missing("--cost needs a model"))
        return std::unexpected(std::move(*needs));
      const auto model = parse_cost_model(v);
      if (!model)
        return std::unexpected(
            quoted_in_backticks("unknown cost model ", v, ", expected gates, cx or ibm"));
      o.cost_model = *model;
    } else if (arg == "--color") {
      if (auto needs = missing("--color needs auto, always or never"))
        return std::unexpected(std::move(*needs));
      const auto color = parse_color(v);
      if (!color)
        return std::unexpected(quoted_in_backticks("unknown color setting ", v));
      o.color = *color;
    } else if (arg == "--target") {
      if (auto needs = missing("--target needs a provider target such as simulator"))
        return std::unexpected(std::move(*needs));
      o.provider_target = std::string(v);
    } else if (arg == "--gates" || arg == "--basis") {
      if (auto needs = missing("--gates needs a gate set"))
        return std::unexpected(std::move(*needs));
      auto set = transpile::GateSet::parse(v);
      if (!set)
        return std::unexpected(std::move(set.error()));
      o.gates = std::move(*set);
    } else if (arg == "--exclude") {
      if (auto needs = missing("--exclude needs a list of gates"))
        return std::unexpected(std::move(*needs));
      exclude = std::string(v);
    } else if (arg == "--resynth") {
      if (auto needs = missing("--resynth needs a length"))
        return std::unexpected(std::move(*needs));
      const auto n = parse_u64(v);
      if (!n || *n < 1 || *n > 6)
        return std::unexpected(quoted_in_backticks("resynthesis length ", v, " must be 1 to 6"));
      o.resynth = static_cast<std::size_t>(*n);
    } else if (arg == "--coupling") {
      if (auto needs = missing("--coupling needs a map"))
        return std::unexpected(std::move(*needs));
      auto map = route::Coupling::parse(v);
      if (!map)
        return std::unexpected(quoted_in_backticks("unknown coupling map ", v));
      o.coupling = std::move(*map);
    } else if (arg == "--observable") {
      if (auto needs = missing("--observable needs a Pauli sum such as \"Z0 Z1 + 0.5 X2\""))
        return std::unexpected(std::move(*needs));
      auto parsed = observable::Observable::parse(v);
      if (!parsed)
        return std::unexpected(std::move(parsed.error()));
      o.observable = std::move(*parsed);
    } else if (arg == "--calibration") {
      if (auto needs = missing("--calibration needs a file"))
        return std::unexpected(std::move(*needs));
      const std::string path(v);
      auto contents = read_text_file(path, kMaxCalibrationBytes);
      if (!contents)
        return std::unexpected("cannot read calibration " + path + ": " + contents.error());
      auto calibration = calibration::Calibration::parse(*contents);
      if (!calibration)
        return std::unexpected("calibration " + path + ": " + calibration.error());
      o.calibration = std::move(*calibration);
    } else if (arg == "-h" || arg == "--help") {
      return std::unexpected(std::string());
    } else if (arg == "-v" || arg == "--verbose") {
      o.verbose = true;
    } else if (arg == "--relabel") {
      o.relabel = true;
    } else if (arg == "--reuse") {
      o.reuse = true;
    } else if (arg == "--noisy") {
      o.noisy = true;
    } else if (arg == "--mitigate") {
      o.mitigate = true;
    } else if (arg == "--zne") {
      o.zne = true;
    } else if (arg == "--verify-each") {
      o.verify_each = true;
    } else if (arg == "--no-state") {
      o.state = false;
    } else if (arg.starts_with("-O")) {
      // The level is attached; an unsigned 8-bit number first, the range of levels after.
      const auto level = parse_unsigned(std::string_view(arg).substr(2), UINT8_MAX);
      if (!level)
        return std::unexpected(quoted_in_backticks("invalid optimisation level ", arg));
      if (*level > 3)
        return std::unexpected("optimisation level " + std::to_string(*level) + " is out of range");
      o.opt_level = static_cast<std::uint8_t>(*level);
    } else if (arg.starts_with("-")) {
      return std::unexpected(quoted_in_backticks("unknown option ", arg));
    } else {
      if (positionals == 0)
        o.input = arg;
      else if (positionals == 1 && o.diff)
        o.other = arg;
      else
        return std::unexpected(std::string("too many input files"));
      ++positionals;
    }
  }

  if (exclude) {
    auto set = transpile::GateSet::without(
        o.gates ? std::move(*o.gates) : transpile::GateSet::native(), *exclude);
    if (!set)
      return std::unexpected(std::move(set.error()));
    o.gates = std::move(*set);
  }
  if (positionals == 0)
    return std::unexpected(std::string("no input file given"));
  if ((o.noisy || o.mitigate || o.zne) && !o.calibration)
    return std::unexpected(
        std::string("--noisy, --mitigate and --zne need --calibration for its error rates"));
  if (o.zne && !o.observable)
    return std::unexpected(std::string("--zne needs --observable for the value to extrapolate"));
  return o;
}

} // namespace vorn::driver
