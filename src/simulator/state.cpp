#include "simulator/state.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

#include <sys/mman.h>

#include "simulator/exec.hpp"
#include "simulator/matrix.hpp"
#include "simulator/rng.hpp"
#include "simulator/simd.hpp"
#include "support/num.hpp"
#include "support/panic.hpp"
#include "support/text.hpp"

namespace vorn::simulator::state {

namespace {

// Amplitudes whose probability is at most this are neither printed nor counted.
constexpr double kNegligible = num::kTightTolerance;
constexpr std::size_t kMaxRows = 64;

constexpr std::align_val_t kLineAlignment{64};
// From this size on, ask for transparent huge pages: fewer page walks on every pass.
constexpr std::size_t kHugeFrom = std::size_t{1} << 21;

} // namespace

void *allocate_amplitudes(std::size_t bytes) {
  void *p = ::operator new(bytes, kLineAlignment);
  if (bytes >= kHugeFrom) {
    // Only the whole pages inside the block; the advice is a hint and may be refused.
    const std::uintptr_t page = 4096;
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(page - 1);
    if (end > first)
      madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
  }
  return p;
}

void release_amplitudes(void *p) noexcept { ::operator delete(p, kLineAlignment); }

std::expected<State, OutOfMemory> State::create(std::size_t n) {
  if (n > kMaxQubits)
    panic("cannot build a state vector over " + std::to_string(n) + " qubits: the limit is " +
          std::to_string(kMaxQubits));
  State s;
  const std::size_t size = std::size_t{1} << n;
  try {
    s.re.values_ = Amplitudes(size);
    s.im.values_ = Amplitudes(size);
  } catch (const std::bad_alloc &) {
    return std::unexpected(OutOfMemory{"cannot allocate a state vector over " + std::to_string(n) +
                                       " qubits: out of memory"});
  }
  s.num_qubits = n;
  s.reset();
  return s;
}

void State::reset() {
  queue_.clear();
  touched_ = 0;
  double *r = re.values_.data(), *i = im.values_.data();
  simd::detail::by_stretches(re.values_.size(), [&](std::size_t first, std::size_t end) {
    std::fill(r + first, r + end, 0.0);
    std::fill(i + first, i + end, 0.0);
  });
  r[0] = 1.0;
}

State::State(const State &other) : num_qubits(other.num_qubits), settings_(other.settings_) {
  other.flush();
  re.values_ = other.re.values_;
  im.values_ = other.im.values_;
}

State::State(State &&other) noexcept
    : num_qubits(other.num_qubits), settings_(other.settings_), queue_(std::move(other.queue_)),
      touched_(other.touched_), block_re_(std::move(other.block_re_)),
      block_im_(std::move(other.block_im_)), inner_re_(std::move(other.inner_re_)),
      inner_im_(std::move(other.inner_im_)) {
  re.values_ = std::move(other.re.values_);
  im.values_ = std::move(other.im.values_);
  other.queue_.clear();
  other.touched_ = 0;
}

State &State::operator=(const State &other) {
  if (this != &other) {
    other.flush();
    queue_.clear();
    touched_ = 0;
    re.values_ = other.re.values_;
    im.values_ = other.im.values_;
    num_qubits = other.num_qubits;
    settings_ = other.settings_;
  }
  return *this;
}

State &State::operator=(State &&other) noexcept {
  if (this != &other) {
    re.values_ = std::move(other.re.values_);
    im.values_ = std::move(other.im.values_);
    num_qubits = other.num_qubits;
    settings_ = other.settings_;
    queue_ = std::move(other.queue_);
    touched_ = other.touched_;
    block_re_ = std::move(other.block_re_);
    block_im_ = std::move(other.block_im_);
    inner_re_ = std::move(other.inner_re_);
    inner_im_ = std::move(other.inner_im_);
    other.queue_.clear();
    other.touched_ = 0;
  }
  return *this;
}

void State::configure(const Settings &settings) {
  flush();
  settings_ = settings;
}

void State::check(std::size_t qubit) const {
  if (qubit >= num_qubits)
    exec::detail::beyond("state vector", qubit, num_qubits);
}

void State::gate(const ir::Gate &gate, std::span<const double> params) {
  // Every qubit is checked before anything is queued, which also keeps ids of 64 and above
  // from wrapping onto a qubit of the register.
  std::uint64_t controls = 0;
  for (ir::QubitId c : gate.controls) {
    check(c);
    controls |= std::uint64_t{1} << c;
  }
  for (ir::QubitId t : gate.targets)
    check(t);
  if (gate.kind.tag == ir::GateKind::Swap) {
    if (gate.targets.size() != 2)
      panic("state vector: a swap with " + std::to_string(gate.targets.size()) + " targets");
    swap(gate.targets[0], gate.targets[1], controls);
    return;
  }
  const matrix::Matrix2 m = matrix::matrix_for(gate.kind.tag, gate.kind.matrix(), params);
  for (ir::QubitId t : gate.targets)
    enqueue_matrix(m, t, controls);
}

void State::pauli(std::size_t qubit, bool x, bool z) {
  check(qubit);
  const auto q = static_cast<std::uint32_t>(qubit);
  if (x)
    enqueue_matrix(matrix::Matrix2{0.0, 1.0, 1.0, 0.0}, q, 0);
  if (z)
    enqueue_matrix(matrix::Matrix2{1.0, 0.0, 0.0, -1.0}, q, 0);
}

void State::swap(std::size_t a, std::size_t b, std::uint64_t controls) {
  check(a);
  check(b);
  if (num_qubits < 64 && (controls >> num_qubits) != 0)
    check(static_cast<std::size_t>(std::bit_width(controls)) - 1);
  if (a == b)
    return;
  const auto qa = static_cast<std::uint32_t>(a), qb = static_cast<std::uint32_t>(b);
  enqueue(Queued{{}, qa, qb, controls}, (std::uint64_t{1} << a) | (std::uint64_t{1} << b));
}

double State::chance(std::size_t qubit) const {
  if (qubit >= num_qubits)
    return 0.0;
  flush();
  const double *re = this->re.values_.data(), *im = this->im.values_.data();
  const std::size_t h = std::size_t{1} << qubit;
  double p = 0.0;
  const std::size_t size = this->re.size();
  for (std::size_t start = h; start < size; start += 2 * h)
    for (std::size_t i = start; i < start + h; ++i)
      p += im[i] * im[i] + re[i] * re[i];
  return p;
}

bool State::measure(std::size_t qubit, std::uint64_t &rng) {
  const double p1 = chance(qubit);
  const double u = SplitMix64::next_f64(rng);
  const bool outcome = p1 > u;
  collapse(qubit, outcome);
  return outcome;
}

void State::collapse(std::size_t qubit, bool outcome) {
  if (qubit >= num_qubits)
    return;
  flush();
  Amplitudes &re = this->re.values_, &im = this->im.values_;
  const std::size_t bit = std::size_t{1} << qubit;
  const std::size_t keep = outcome ? bit : 0;
  double w = 0.0;
  for (std::size_t i = 0; i < re.size(); ++i) {
    if ((i & bit) == keep) {
      w += re[i] * re[i] + im[i] * im[i];
    } else {
      re[i] = 0.0;
      im[i] = 0.0;
    }
  }
  if (w <= 0.0) {
    // Nothing of weight is left (or only amplitudes too small to square): start again from
    // |0...0>, whatever the outcome.
    std::fill(re.begin(), re.end(), 0.0);
    std::fill(im.begin(), im.end(), 0.0);
    re[0] = 1.0;
    return;
  }
  const double scale = 1.0 / std::sqrt(w);
  for (std::size_t i = 0; i < re.size(); ++i) {
    if ((i & bit) != keep)
      continue;
    re[i] *= scale;
    im[i] *= scale;
  }
}

std::string State::render() const {
  flush();
  const Amplitudes &re = this->re.values_, &im = this->im.values_;
  std::string out = "State vector (" + std::to_string(num_qubits) + " qubits, " +
                    std::to_string(re.size()) + " amplitudes):\n";
  const std::size_t digits = std::max<std::size_t>(num_qubits, 1);
  std::size_t rows = 0, more = 0;
  for (std::size_t i = 0; i < re.size(); ++i) {
    const double p = re[i] * re[i] + im[i] * im[i];
    if (!(p > kNegligible))
      continue;
    if (rows == kMaxRows) {
      ++more;
      continue;
    }
    ++rows;
    out += "  |";
    for (std::size_t k = digits; k-- > 0;)
      out += ((i >> k) & 1) ? '1' : '0';
    out += "> ";
    text::append_fixed(out, re[i], 6, 9);
    out += im[i] < 0.0 ? " - " : " + ";
    text::append_fixed(out, std::fabs(im[i]), 6, 8);
    out += "i   p = ";
    text::append_fixed(out, p, 6, 0);
    out += '\n';
  }
  if (more > 0)
    out += "  ... and " + std::to_string(more) + " more non-zero amplitudes\n";
  if (rows == 0)
    out += "  (all amplitudes vanish)\n";
  return out;
}

std::ostream &operator<<(std::ostream &os, const State &s) { return os << s.render(); }

} // namespace vorn::simulator::state
