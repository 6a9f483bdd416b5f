#include "analysis/equiv.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>

#include <unistd.h>

#include "support/text.hpp"

namespace vorn::equiv {

using simulator::state::State;
using simulator::tableau::Tableau;

static_assert(Explore<State>, "the state vector explores");
static_assert(Explore<Tableau>, "the tableau explores");

namespace {

// Used when the system does not tell its physical memory.
constexpr std::size_t kFallbackBudget = std::size_t{1} << 30;

// The widths the tableau takes over from the state vector.
constexpr std::uint32_t kTableauFrom = 21;
constexpr std::uint32_t kTableauTo = 5'000;

std::string line_start(const std::string &key) {
  std::string line = "outcome ";
  line += key;
  line += ": ";
  return line;
}

} // namespace

namespace detail {

std::optional<std::string> overlap_verdict(const std::string &key, std::complex<double> ov,
                                           bool &undecided) {
  const double magnitude = std::hypot(ov.real(), ov.imag());
  if (!std::isfinite(magnitude)) {
    undecided = true;
    return std::nullopt;
  }
  if (std::abs(magnitude - 1.0) <= kTolerance)
    return std::nullopt;
  std::string line = line_start(key) + "final states differ, overlap ";
  text::append_fixed(line, magnitude, 6);
  return line;
}

std::optional<std::string> compare_states(const std::string &key, const FinalState &a,
                                          const FinalState &b, bool &undecided) {
  const auto *sa = std::get_if<State>(&a);
  const auto *sb = std::get_if<State>(&b);
  const auto *ta = std::get_if<Tableau>(&a);
  const auto *tb = std::get_if<Tableau>(&b);
  if (sa && sb)
    return overlap_verdict(key, overlap(*sa, *sb), undecided);
  if (ta && tb) {
    if (ta->canonical() == tb->canonical())
      return std::nullopt;
    return stabilizers_differ(key);
  }
  return line_start(key) +
         "one program is Clifford and the other is not, so their final states cannot be compared";
}

std::string stabilizers_differ(const std::string &key) {
  return line_start(key) + "final stabilizer states differ";
}

bool probabilities_agree(const std::string &key, double p1, double p2, Comparison &out) {
  if (!std::isfinite(p1) || !std::isfinite(p2)) {
    out.undecided.push_back(key);
    return false;
  }
  if (std::abs(p1 - p2) > kTolerance) {
    std::string line = line_start(key) + "probability ";
    text::append_fixed(line, p1, 6);
    line += " vs ";
    text::append_fixed(line, p2, 6);
    out.lines.push_back(std::move(line));
    return false;
  }
  return true;
}

} // namespace detail

std::size_t default_budget() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0)
    return kFallbackBudget;
  const auto n = static_cast<std::size_t>(pages), size = static_cast<std::size_t>(page);
  if (n > std::numeric_limits<std::size_t>::max() / size)
    return std::numeric_limits<std::size_t>::max() / 8;
  return n * size / 8;
}

std::expected<State, OutOfMemory> start(std::optional<State> &spare, std::size_t n) {
  if (spare && spare->num_qubits == n) {
    State s = std::move(*spare);
    spare.reset();
    std::fill(s.re.begin(), s.re.end(), 0.0);
    std::fill(s.im.begin(), s.im.end(), 0.0);
    s.re[0] = 1.0;
    return s;
  }
  spare.reset();
  return State::create(n);
}

std::expected<Tableau, OutOfMemory> start(std::optional<Tableau> &spare, std::size_t n) {
  if (spare && spare->num_qubits == n) {
    Tableau t = std::move(*spare);
    spare.reset();
    std::fill(t.x.begin(), t.x.end(), 0);
    std::fill(t.z.begin(), t.z.end(), 0);
    std::fill(t.phase.begin(), t.phase.end(), 0);
    for (std::size_t q = 0; q < n; ++q) {
      const std::uint64_t bit = std::uint64_t{1} << (q % 64);
      t.x[q * t.words + q / 64] |= bit;
      t.z[(n + q) * t.words + q / 64] |= bit;
    }
    return t;
  }
  spare.reset();
  try {
    return Tableau::create(n);
  } catch (const std::bad_alloc &) {
    return std::unexpected(OutOfMemory{"cannot allocate a stabilizer tableau over " +
                                       std::to_string(n) + " qubits: out of memory"});
  }
}

bool finite(const State &s) {
  // A double is infinite or not a number exactly when its exponent bits are all set; the test
  // on the bits runs at memory speed where a floating-point one would not.
  constexpr std::uint64_t exponent = 0x7FF0000000000000ULL;
  std::uint64_t bad = 0;
  for (const double v : s.re)
    bad |= static_cast<std::uint64_t>((std::bit_cast<std::uint64_t>(v) & exponent) == exponent);
  for (const double v : s.im)
    bad |= static_cast<std::uint64_t>((std::bit_cast<std::uint64_t>(v) & exponent) == exponent);
  return bad == 0;
}

bool finite(const Tableau &) { return true; }

std::size_t footprint(const State &s) { return (s.re.size() + s.im.size()) * sizeof(double); }

std::size_t footprint(const Tableau &t) {
  return (t.x.size() + t.z.size()) * sizeof(std::uint64_t) + t.phase.size();
}

namespace detail {

void Paths::outcomes(std::uint32_t node, std::vector<bool> &out) const {
  out.clear();
  for (std::uint32_t n = node; n != 0; n = nodes_[n].parent)
    out.push_back(nodes_[n].outcome);
  std::reverse(out.begin(), out.end());
}

bool keeps_finite(const ir::Gate &gate, std::span<const double> params) {
  for (const double p : params)
    if (!std::isfinite(p))
      return false;
  if (gate.kind.tag != ir::GateKind::Unitary)
    return true;
  const ir::Matrix2 m = gate.kind.matrix();
  for (const std::complex<double> z : {m.a, m.b, m.c, m.d})
    if (!std::isfinite(z.real()) || !std::isfinite(z.imag()))
      return false;
  // Columns (a, c) and (b, d): unit length and orthogonal.
  const double a = std::norm(m.a) + std::norm(m.c) - 1.0;
  const double b = std::norm(m.b) + std::norm(m.d) - 1.0;
  const std::complex<double> cross = std::conj(m.a) * m.b + std::conj(m.c) * m.d;
  return std::abs(a) <= kUnitaryTolerance && std::abs(b) <= kUnitaryTolerance &&
         std::abs(cross) <= kUnitaryTolerance;
}

std::string outcome_key(const ir::Program &program, const simulator::exec::ShotRun &run) {
  std::string key =
      program.num_results == 0 ? "(no measurements)" : simulator::exec::format_results(run.results);
  if (!run.returned.empty()) {
    key += " returning ";
    key += simulator::exec::format_returned(run.returned);
  }
  return key;
}

} // namespace detail

bool detail::on_tableau(const ir::Program &program) {
  const std::uint32_t n = program.num_qubits;
  return n >= kTableauFrom && n <= kTableauTo && simulator::tableau::all_clifford(program);
}

std::optional<simulator::exec::Narrowed> narrowed(const ir::Program &program) {
  std::optional<simulator::exec::Narrowed> narrow = simulator::exec::narrowed(program);
  if (narrow && detail::on_tableau(program) && !detail::on_tableau(narrow->program))
    return std::nullopt;
  return narrow;
}

std::expected<Exploration, OutOfMemory> explore(const ir::Program &program, std::size_t budget) {
  if (detail::on_tableau(program))
    return explore_with<Tableau>(program, budget);
  return explore_with<State>(program, budget);
}

Comparison compare(const OutcomeMap &first, const OutcomeMap &second, bool states) {
  Comparison out;
  detail::walk_union(
      first, second, [&](const std::string &key, const Branch *one, const Branch *two) {
        if (!detail::probabilities_agree(key, one ? one->probability : 0.0,
                                         two ? two->probability : 0.0, out))
          return;
        if (!states || !one || !two || one->count != 1 || two->count != 1)
          return;
        bool undecided = false;
        if (auto line = detail::compare_states(key, one->state, two->state, undecided))
          out.lines.push_back(std::move(*line));
        else if (undecided)
          out.undecided.push_back(key);
      });
  return out;
}

std::complex<double> overlap(const State &a, const State &b) {
  const std::size_t n = std::min({a.re.size(), a.im.size(), b.re.size(), b.im.size()});
  // Raw pointers taken once: each indexed access would check the state's gate queue.
  const double *ar = a.re.data(), *ai = a.im.data(), *br = b.re.data(), *bi = b.im.data();
  double re = 0.0, im = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    re += ar[i] * br[i] + ai[i] * bi[i];
    im += ar[i] * bi[i] - ai[i] * br[i];
  }
  return {re, im};
}

} // namespace vorn::equiv
