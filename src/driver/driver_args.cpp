// The argument grammar of one call, read from one table of options: the mode word, value options,
// flags, the attached optimisation level and positional inputs, then the checks that need the
// whole list.
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "driver/driver.hpp"
#include "support/text.hpp"

namespace vorn::driver {

namespace {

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

// A descriptor closed at the end of its scope.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0)
      ::close(fd);
  }
};

// The whole file as UTF-8 text, or the reason it cannot be had: the system's error text, or our
// own for anything but a regular file (a FIFO without a writer would block the call forever, a
// device may never end), a file beyond `limit` bytes or invalid UTF-8.
std::expected<std::string, std::string> read_text_file(const std::string &path, std::size_t limit) {
  // Opening without blocking: a FIFO's open would otherwise wait for a writer.
  const Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0)
    return std::unexpected(std::generic_category().message(errno));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0)
    return std::unexpected(std::generic_category().message(errno));
  if (S_ISDIR(info.st_mode))
    return std::unexpected(std::generic_category().message(EISDIR));
  if (!S_ISREG(info.st_mode))
    return std::unexpected(std::string("the file is not a regular file"));
  const std::string too_large = "the file is larger than " + std::to_string(limit >> 20) + " MiB";
  if (static_cast<std::uintmax_t>(info.st_size) > limit)
    return std::unexpected(too_large);
  // A file that grows while it is read is cut at the limit.
  std::string contents;
  char chunk[1 << 16];
  for (;;) {
    const ::ssize_t n = ::read(file.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::unexpected(std::generic_category().message(errno));
    if (n == 0)
      break;
    if (static_cast<std::size_t>(n) > limit - contents.size())
      return std::unexpected(too_large);
    contents.append(chunk, static_cast<std::size_t>(n));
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

struct ArgState {
  Options options;
  std::optional<std::string> exclude; // applied at the end, to whichever gate set is chosen
};

namespace {

using Refusal = std::optional<std::string>;

Refusal refused(std::string message) { return message; }

// The rules' `apply` functions.

Refusal set_level(ArgState &s, std::string_view value) {
  // The level is attached; an unsigned 8-bit number first, the range of levels after.
  const auto level = text::parse_unsigned<std::uint64_t>(value, UINT8_MAX);
  if (!level)
    return quoted_in_backticks("invalid optimisation level ", "-O" + std::string(value));
  if (*level > 3)
    return "optimisation level " + std::to_string(*level) + " is out of range";
  s.options.opt_level = static_cast<std::uint8_t>(*level);
  return std::nullopt;
}

// A value that `Parse` takes into one member of the options, or the parser's own message.
template <auto Member, auto Parse> Refusal set_parsed(ArgState &s, std::string_view value) {
  auto parsed = Parse(value);
  if (!parsed)
    return refused(std::move(parsed.error()));
  s.options.*Member = std::move(*parsed);
  return std::nullopt;
}

Refusal set_exclude(ArgState &s, std::string_view value) {
  s.exclude = std::string(value);
  return std::nullopt;
}

Refusal set_resynth(ArgState &s, std::string_view value) {
  const auto n = text::parse_u64(value);
  if (!n || *n < 1 || *n > 6)
    return quoted_in_backticks("resynthesis length ", value, " must be 1 to 6");
  s.options.resynth = static_cast<std::size_t>(*n);
  return std::nullopt;
}

Refusal set_cost(ArgState &s, std::string_view value) {
  const auto model = parse_cost_model(value);
  if (!model)
    return quoted_in_backticks("unknown cost model ", value, ", expected gates, cx or ibm");
  s.options.cost_model = *model;
  return std::nullopt;
}

Refusal set_coupling(ArgState &s, std::string_view value) {
  auto map = route::Coupling::parse(value);
  if (!map)
    return quoted_in_backticks("unknown coupling map ", value);
  s.options.coupling = std::move(*map);
  return std::nullopt;
}

Refusal set_calibration(ArgState &s, std::string_view value) {
  const std::string path(value);
  auto contents = read_text_file(path, kMaxCalibrationBytes);
  if (!contents)
    return "cannot read calibration " + path + ": " + contents.error();
  auto calibration = calibration::Calibration::parse(*contents);
  if (!calibration)
    return "calibration " + path + ": " + calibration.error();
  s.options.calibration = std::move(*calibration);
  return std::nullopt;
}

Refusal set_output(ArgState &s, std::string_view value) {
  s.options.output = std::string(value);
  return std::nullopt;
}

// A value that `read` takes into one member of the options, or "{refused}`{value}`".
template <auto Member, auto Read, const std::string_view &Refused>
Refusal set_read(ArgState &s, std::string_view value) {
  const auto read = Read(value);
  if (!read)
    return quoted_in_backticks(Refused, value);
  s.options.*Member = *read;
  return std::nullopt;
}

constexpr std::string_view kUnknownEmit = "unknown emit kind ";
constexpr std::string_view kInvalidSeed = "invalid seed ";
constexpr std::string_view kInvalidShots = "invalid shot count ";
constexpr std::string_view kUnknownColor = "unknown color setting ";

Refusal set_bond(ArgState &s, std::string_view value) {
  const auto n = text::parse_unsigned<std::uint64_t>(value, SIZE_MAX);
  if (!n || *n == 0)
    return quoted_in_backticks("invalid bond dimension ", value);
  s.options.bond = static_cast<std::size_t>(*n);
  return std::nullopt;
}

Refusal set_target(ArgState &s, std::string_view value) {
  s.options.provider_target = std::string(value);
  return std::nullopt;
}

// A switch: the apply function that sets one member of the options to `On`.
template <bool Options::*Member, bool On = true> Refusal turn(ArgState &s, std::string_view) {
  s.options.*Member = On;
  return std::nullopt;
}

// The empty message asks for help.
Refusal help(ArgState &, std::string_view) { return std::string(); }

constexpr OptionRule kRules[] = {
    // The keyword options, in the order the Python module names them after `name`.
    {"-O", "", "", "opt", set_level, true},
    {"--gates", "--basis", "--gates needs a gate set", "gates",
     set_parsed<&Options::gates, transpile::GateSet::parse>},
    {"--exclude", "", "--exclude needs a list of gates", "exclude", set_exclude},
    {"--resynth", "", "--resynth needs a length", "resynth", set_resynth},
    {"--cost", "", "--cost needs a model", "cost", set_cost},
    {"--coupling", "", "--coupling needs a map", "coupling", set_coupling},
    {"--relabel", "", "", "relabel", turn<&Options::relabel>},
    {"--calibration", "", "--calibration needs a file", "calibration", set_calibration},
    {"--reuse", "", "", "reuse", turn<&Options::reuse>},
    {"--noisy", "", "", "noisy", turn<&Options::noisy>},
    // The options only an argument list has.
    {"-o", "", "-o needs a path", "", set_output},
    {"--emit", "", "--emit needs a kind", "", set_read<&Options::emit, Emit::parse, kUnknownEmit>},
    {"--seed", "", "--seed needs a number", "",
     set_read<&Options::seed, text::parse_u64, kInvalidSeed>},
    {"--shots", "", "--shots needs a count", "",
     set_read<&Options::shots, text::parse_u64, kInvalidShots>},
    {"--bond", "", "--bond needs a bond dimension", "", set_bond},
    {"--color", "", "--color needs auto, always or never", "",
     set_read<&Options::color, parse_color, kUnknownColor>},
    {"--target", "", "--target needs a provider target such as simulator", "", set_target},
    {"--observable", "", "--observable needs a Pauli sum such as \"Z0 Z1 + 0.5 X2\"", "",
     set_parsed<&Options::observable, observable::Observable::parse>},
    {"-h", "--help", "", "", help},
    {"-v", "--verbose", "", "", turn<&Options::verbose>},
    {"--mitigate", "", "", "", turn<&Options::mitigate>},
    {"--zne", "", "", "", turn<&Options::zne>},
    {"--verify-each", "", "", "", turn<&Options::verify_each>},
    {"--no-state", "", "", "", turn<&Options::state, false>},
};

// The rule of an argument: its flag or alias exactly, or the attached flag as its prefix.
const OptionRule *rule_of(std::string_view arg) {
  for (const OptionRule &rule : kRules)
    if (!rule.attached && (arg == rule.flag || (!rule.alias.empty() && arg == rule.alias)))
      return &rule;
  for (const OptionRule &rule : kRules)
    if (rule.attached && arg.starts_with(rule.flag))
      return &rule;
  return nullptr;
}

// The checks that need the whole list.
std::expected<Options, std::string> finish(ArgState state, std::size_t positionals) {
  Options &o = state.options;
  if (state.exclude) {
    auto set = transpile::GateSet::without(
        o.gates ? std::move(*o.gates) : transpile::GateSet::native(), *state.exclude);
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
  return std::move(o);
}

} // namespace

std::span<const OptionRule> option_rules() { return kRules; }

std::expected<Options, std::string> parse_args(std::span<const std::string> args) {
  ArgState state;
  Options &o = state.options;
  std::size_t i = 0;
  if (!args.empty() && args[0] == "diff") {
    o.diff = true;
    ++i;
  } else if (!args.empty() && args[0] == "submit") {
    o.submit = true;
    ++i;
  }

  std::size_t positionals = 0;
  for (; i < args.size(); ++i) {
    const std::string &arg = args[i];
    if (const OptionRule *rule = rule_of(arg)) {
      // An attached value follows the flag; any other is the next argument unchanged, whatever
      // it begins with.
      std::string_view value;
      if (rule->attached) {
        value = std::string_view(arg).substr(rule->flag.size());
      } else if (!rule->is_switch()) {
        if (i + 1 >= args.size())
          return std::unexpected(std::string(rule->needs));
        value = args[++i];
      }
      if (Refusal refusal = rule->apply(state, value))
        return std::unexpected(std::move(*refusal));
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
  return finish(std::move(state), positionals);
}

} // namespace vorn::driver
