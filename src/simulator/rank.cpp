#include "simulator/rank.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numbers>
#include <numeric>
#include <stdexcept>
#include <string>

#include "simulator/exec.hpp"
#include "simulator/rng.hpp"
#include "support/num.hpp"
#include "support/panic.hpp"

namespace vorn::simulator::rank {

namespace {

// i^k for k = 0, 1, 2, 3.
constexpr std::array<Complex, 4> kIPow = {Complex{1, 0}, Complex{0, 1}, Complex{-1, 0},
                                          Complex{0, -1}};
// How close b / a must come to a power of i to be taken as it; both are powers of i, so any
// honest quotient is far closer.
constexpr double kPhaseMatch = num::kTolerance;
// How close an rz angle must come to a multiple of pi/2 to count as Clifford.
constexpr double kCliffordAngle = num::kTolerance;

// Bit counts written out: without a population-count instruction in the baseline x86-64 target,
// std::popcount becomes a library call, and these are the engine's inner loops.
unsigned count(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<unsigned>((x * 0x0101010101010101ULL) >> 56);
}
unsigned parity(std::uint64_t x) {
  x ^= x >> 32;
  x ^= x >> 16;
  x ^= x >> 8;
  x ^= x >> 4;
  return (0x6996u >> (x & 0xF)) & 1;
}

bool bit(const std::uint64_t *bits, std::size_t j) { return (bits[j / 64] >> (j % 64)) & 1; }
void flip(std::uint64_t *bits, std::size_t j) { bits[j / 64] ^= std::uint64_t{1} << (j % 64); }
void assign(std::uint64_t *bits, std::size_t j, bool value) {
  const std::uint64_t mask = std::uint64_t{1} << (j % 64);
  bits[j / 64] = value ? bits[j / 64] | mask : bits[j / 64] & ~mask;
}

// The lowest set bit; the caller knows there is one.
std::size_t lowest(const Bits &bits) {
  for (std::size_t w = 0; w < bits.size(); ++w)
    if (bits[w] != 0)
      return 64 * w + static_cast<std::size_t>(std::countr_zero(bits[w]));
  panic("no set bit in a vector that must have one");
}

// |a|^2 written out: std::norm may go through the modulus, whose rounding varies.
double squared(Complex a) { return a.real() * a.real() + a.imag() * a.imag(); }

bool any(const Bits &bits) {
  for (const std::uint64_t w : bits)
    if (w != 0)
      return true;
  return false;
}

// Scratch words for amplitudes: on the stack up to 512 qubits, else on the heap.
class Scratch {
public:
  explicit Scratch(std::size_t count) {
    if (count > local_.size())
      heap_.resize(count);
    data_ = count > local_.size() ? heap_.data() : local_.data();
    std::fill(data_, data_ + count, 0);
  }
  std::uint64_t *data() { return data_; }

private:
  std::array<std::uint64_t, 32> local_;
  std::vector<std::uint64_t> heap_;
  std::uint64_t *data_;
};

} // namespace

std::vector<std::size_t> ones(std::span<const std::uint64_t> bits) {
  std::vector<std::size_t> out;
  for (std::size_t w = 0; w < bits.size(); ++w)
    for (std::uint64_t word = bits[w]; word != 0; word &= word - 1)
      out.push_back(64 * w + static_cast<std::size_t>(std::countr_zero(word)));
  return out;
}

// ---- Ch ----

Ch::Ch(std::size_t n)
    : num_qubits(n), words(std::max<std::size_t>(1, (n + 63) / 64)), f(n * words), g(n * words),
      m(n * words), gamma(n), v(words), s(words) {
  for (std::size_t p = 0; p < n; ++p) {
    flip(row(f, p), p);
    flip(row(g, p), p);
  }
}

Image Ch::x_image(std::size_t q) const {
  const std::uint64_t *fq = row(f, q), *mq = row(m, q);
  Image out{s, {}};
  unsigned c = 0;
  for (std::size_t w = 0; w < words; ++w) {
    out.t[w] ^= (mq[w] & v[w]) | (fq[w] & ~v[w]);
    c += static_cast<unsigned>(count(mq[w] & s[w] & ~v[w]) + count(fq[w] & v[w] & (mq[w] ^ s[w])));
  }
  out.phase = kIPow[(gamma[q] + 2 * c) % 4];
  return out;
}

Image Ch::z_image(std::size_t q) const {
  const std::uint64_t *gq = row(g, q);
  Image out{s, {}};
  unsigned c = 0;
  for (std::size_t w = 0; w < words; ++w) {
    out.t[w] ^= gq[w] & v[w];
    c += static_cast<unsigned>(count(gq[w] & s[w] & ~v[w]));
  }
  out.phase = c % 2 ? Complex{-1, 0} : Complex{1, 0};
  return out;
}

void Ch::right_s(std::size_t q) {
  for (std::size_t p = 0; p < num_qubits; ++p)
    if (bit(row(f, p), q)) {
      flip(row(m, p), q);
      gamma[p] = (gamma[p] + 3) % 4;
    }
}

void Ch::right_cx(std::size_t control, std::size_t target) {
  for (std::size_t p = 0; p < num_qubits; ++p) {
    std::uint64_t *fp = row(f, p), *mp = row(m, p), *gp = row(g, p);
    if (bit(fp, control))
      flip(fp, target);
    if (bit(mp, target))
      flip(mp, control);
    if (bit(gp, target))
      flip(gp, control);
  }
}

void Ch::right_cz(std::size_t a, std::size_t b) {
  for (std::size_t p = 0; p < num_qubits; ++p) {
    const bool fa = bit(row(f, p), a), fb = bit(row(f, p), b);
    if (fa)
      flip(row(m, p), b);
    if (fb)
      flip(row(m, p), a);
    if (fa && fb)
      gamma[p] = (gamma[p] + 2) % 4;
  }
}

void Ch::left_s(std::size_t q) {
  std::uint64_t *mq = row(m, q);
  const std::uint64_t *gq = row(g, q);
  for (std::size_t w = 0; w < words; ++w)
    mq[w] ^= gq[w];
  gamma[q] = (gamma[q] + 3) % 4;
}

void Ch::left_cx(std::size_t control, std::size_t target) {
  std::uint64_t *fc = row(f, control), *mc = row(m, control), *gt = row(g, target);
  const std::uint64_t *ft = row(f, target), *mt = row(m, target), *gc = row(g, control);
  unsigned c = 0;
  for (std::size_t w = 0; w < words; ++w)
    c += static_cast<unsigned>(count(ft[w] & mc[w]));
  gamma[control] = (gamma[control] + gamma[target] + 2 * c) % 4;
  for (std::size_t w = 0; w < words; ++w) {
    gt[w] ^= gc[w];
    fc[w] ^= ft[w];
    mc[w] ^= mt[w];
  }
}

void Ch::h(std::size_t q) {
  // H = (X + Z) / sqrt 2: the images of X and Z are two basis vectors to be added.
  const Image a = x_image(q);
  const Image b = z_image(q);
  if (a.t == b.t) {
    s = a.t;
    omega = omega * (a.phase + b.phase) / std::numbers::sqrt2;
    return;
  }
  const Complex r = b.phase / a.phase;
  unsigned c = 0;
  for (unsigned k = 0; k < 4; ++k)
    if (std::abs(r - kIPow[k]) < kPhaseMatch) {
      c = k;
      break;
    }
  const Complex w = combine(a.t, b.t, c);
  omega = omega * w * a.phase / std::numbers::sqrt2;
}

Complex Ch::combine(const Bits &t, const Bits &u, unsigned c) {
  c %= 4;
  Bits d(words), e(words);
  for (std::size_t w = 0; w < words; ++w) {
    d[w] = t[w] ^ u[w];
    e[w] = d[w] & ~v[w];
  }
  if (!any(d))
    panic("CH-form combine of a basis vector with itself");
  // The pivot: a differing qubit without a Hadamard when there is one.
  const bool plain = any(e);
  const std::size_t b = plain ? lowest(e) : lowest(d);
  // Order the pair so that y has a 0 at the pivot: w (|y> + i^c |z>).
  Complex w{1, 0};
  const Bits *y = &t;
  if (bit(t.data(), b)) {
    y = &u;
    w = kIPow[c];
    c = (4 - c) % 4;
  }
  s = *y;
  if (plain) {
    // Clear every other differing bit by CNOTs from the pivot (through CZ where the Hadamard
    // turns it around), then |0> + i^c |1> on the pivot is sqrt 2 S^(c odd) H |c >= 2>.
    for (const std::size_t j : ones(e))
      if (j != b)
        right_cx(b, j);
    Bits dv(words);
    for (std::size_t w2 = 0; w2 < words; ++w2)
      dv[w2] = d[w2] & v[w2];
    for (const std::size_t j : ones(dv))
      right_cz(b, j);
    assign(v.data(), b, true);
    assign(s.data(), b, c >= 2);
    if (c % 2)
      right_s(b);
    return w * std::numbers::sqrt2;
  }
  // Every differing qubit carries a Hadamard: CNOTs onto the pivot leave H (|0> + i^c |1>) on it.
  for (const std::size_t j : ones(d))
    if (j != b)
      right_cx(j, b);
  Complex factor;
  switch (c) {
  case 0:
    assign(v.data(), b, false);
    assign(s.data(), b, false);
    factor = {std::numbers::sqrt2, 0};
    break;
  case 1:
    assign(v.data(), b, true);
    assign(s.data(), b, true);
    right_s(b);
    factor = {1, 1};
    break;
  case 2:
    assign(v.data(), b, false);
    assign(s.data(), b, true);
    factor = {std::numbers::sqrt2, 0};
    break;
  default:
    assign(v.data(), b, true);
    assign(s.data(), b, false);
    right_s(b);
    factor = {1, -1};
    break;
  }
  return w * factor;
}

void Ch::accumulate(std::size_t p, unsigned &l, std::uint64_t *xs, std::uint64_t *zs) const {
  // (i^l X^xs Z^zs)(i^gamma X^f Z^m) = i^(l + gamma) (-1)^(zs.f) X^(xs ^ f) Z^(zs ^ m)
  const std::uint64_t *fp = row(f, p), *mp = row(m, p);
  std::uint64_t overlap = 0;
  for (std::size_t w = 0; w < words; ++w) {
    overlap ^= fp[w] & zs[w];
    xs[w] ^= fp[w];
    zs[w] ^= mp[w];
  }
  l = (l + gamma[p] + 2 * parity(overlap)) % 4;
}

Complex Ch::project(unsigned l, const std::uint64_t *xs) const {
  // <x| U_C = i^-l <X| (the Z part meets <0| first), and <X| U_H |s> is zero or a signed
  // (1/sqrt 2)^|v|.
  std::uint64_t sign = 0;
  unsigned hadamards = 0;
  for (std::size_t w = 0; w < words; ++w) {
    if ((xs[w] ^ s[w]) & ~v[w])
      return {0, 0};
    sign ^= xs[w] & s[w] & v[w];
    hadamards += count(v[w]);
  }
  Complex out = omega * kIPow[(4 - l % 4) % 4];
  if (parity(sign))
    out = -out;
  // (1/sqrt 2)^h as 2^(-h/2) times one more 1/sqrt 2 when h is odd, so no error accumulates.
  const double scale =
      std::ldexp(hadamards % 2 ? 1 / std::numbers::sqrt2 : 1.0, -static_cast<int>(hadamards / 2));
  return out * scale;
}

Complex Ch::amplitude(std::span<const std::uint64_t> x) const {
  // U_C^-1 X^x U_C = i^l X^X Z^Z, accumulated row by row in ascending order.
  Scratch scratch(2 * words);
  std::uint64_t *xs = scratch.data(), *zs = xs + words;
  unsigned l = 0;
  const std::size_t limit = std::min(x.size(), words);
  for (std::size_t wx = 0; wx < limit; ++wx)
    for (std::uint64_t word = x[wx]; word != 0; word &= word - 1) {
      const std::size_t p = 64 * wx + static_cast<std::size_t>(std::countr_zero(word));
      if (p >= num_qubits)
        break;
      accumulate(p, l, xs, zs);
    }
  return project(l, xs);
}

// ---- Rank ----

static_assert(exec::Backend<Rank>, "the stabilizer-rank engine is driven like any other engine");

std::expected<Rank, state::OutOfMemory> Rank::create(std::size_t n, std::uint64_t shots,
                                                     std::uint64_t seed) {
  Rank r;
  r.num_qubits = n;
  r.words = std::max<std::size_t>(1, (n + 63) / 64);
  r.rng = SplitMix64::measurement_stream(seed);
  const auto no_memory = [&] {
    return std::unexpected(state::OutOfMemory{"cannot allocate a stabilizer-rank state of " +
                                              std::to_string(shots) + " shots over " +
                                              std::to_string(n) + " qubits: out of memory"});
  };
  try {
    if (shots > r.records.max_size() / r.words)
      return no_memory();
    r.records.assign(shots * r.words, 0);
    r.terms.emplace_back(Complex{1, 0}, Ch(n));
  } catch (const std::bad_alloc &) {
    return no_memory();
  } catch (const std::length_error &) { // a matrix beyond what a vector can hold
    return no_memory();
  }
  return r;
}

bool Rank::supports(const ir::Gate &gate) const { return exec::rank_gate(gate); }

void Rank::check(std::size_t qubit) const {
  if (qubit >= num_qubits)
    exec::detail::beyond("stabilizer rank", qubit, num_qubits);
}

void Rank::gate(const ir::Gate &gate, std::span<const double> params) {
  for (const ir::GateQubits *list : {&gate.controls, &gate.targets})
    for (const ir::QubitId q : *list)
      check(q);
  if (supports(gate)) {
    const std::size_t q = gate.targets[0];
    switch (gate.kind.tag) {
    case ir::GateKind::X:
      if (gate.controls.empty())
        pauli(q, true, false);
      else if (gate.controls[0] != q)
        cx(gate.controls[0], q);
      return;
    case ir::GateKind::Sx:
      sx(q);
      return;
    case ir::GateKind::Rz:
      if (params.empty())
        break;
      rz(q, params[0]);
      return;
    default:
      break;
    }
  }
  panic("stabilizer rank: the gate " + std::string(gate.kind.name()) + " with " +
        std::to_string(gate.controls.size()) + " controls and " +
        std::to_string(gate.targets.size()) + " targets is not one of x, cx, sx and rz");
}

void Rank::pauli(std::size_t qubit, bool x, bool z) {
  check(qubit);
  // Every term becomes its image under the Pauli.
  const auto map = [&](Image (Ch::*image)(std::size_t) const) {
    for (auto &[w, ch] : terms) {
      auto [t, phase] = (ch.*image)(qubit);
      ch.s = std::move(t);
      ch.omega *= phase;
    }
  };
  if (x) {
    map(&Ch::x_image);
    const std::uint64_t mask = std::uint64_t{1} << (qubit % 64);
    for (std::size_t k = qubit / 64; k < records.size(); k += words)
      records[k] ^= mask;
  }
  if (z)
    map(&Ch::z_image);
}

void Rank::cx(std::size_t control, std::size_t target) {
  for (auto &[w, ch] : terms)
    ch.left_cx(control, target);
  for (std::size_t k = 0; k < records.size(); k += words)
    if (bit(records.data() + k, control))
      flip(records.data() + k, target);
}

void Rank::sx(std::size_t q) {
  for (auto &[w, ch] : terms) { // H S H is exactly sx
    ch.h(q);
    ch.left_s(q);
    ch.h(q);
  }
  resample(q);
}

void Rank::rz(std::size_t q, double theta) {
  const double quarters = theta / num::kHalfPi;
  if (std::abs(quarters - std::round(quarters)) < kCliffordAngle) {
    // e^(-i theta/2) S^k; k saturates, so a huge angle stays defined.
    const auto k = num::round_saturate<std::int64_t>(quarters);
    const auto times = static_cast<unsigned>(((k % 4) + 4) % 4);
    const Complex phase{std::cos(-theta / 2), std::sin(-theta / 2)};
    for (auto &[w, ch] : terms) {
      for (unsigned i = 0; i < times; ++i)
        ch.left_s(q);
      w *= phase;
    }
    return;
  }
  if (terms.size() > kMaxTerms / 2)
    panic("the stabilizer-rank engine holds at most " + std::to_string(kMaxTerms) + " terms");
  // rz(theta) = cos(theta/2) I - i sin(theta/2) Z: every term splits in two, in place of it.
  const Complex keep{std::cos(theta / 2), 0}, turn{0, -std::sin(theta / 2)};
  std::vector<std::pair<Complex, Ch>> split;
  split.reserve(2 * terms.size());
  for (auto &[w, ch] : terms) {
    Ch z = ch;
    auto [t, phase] = z.z_image(q);
    z.s = std::move(t);
    z.omega *= phase;
    split.emplace_back(w * keep, std::move(ch));
    split.emplace_back(w * turn, std::move(z));
  }
  terms = std::move(split);
}

Complex Rank::amplitude(std::span<const std::uint64_t> x) const {
  Complex sum{0, 0};
  for (const auto &[w, ch] : terms)
    sum += w * ch.amplitude(x);
  return sum;
}

void Rank::resample(std::size_t q) {
  const std::uint64_t count = shots();
  if (count == 0)
    return;
  const std::size_t qw = q / 64;
  const std::uint64_t qbit = std::uint64_t{1} << (q % 64);
  // Group the shots by their record without bit q: sorting the shot indices stably by that key,
  // word by word from the first, gives the groups in ascending key order with their shots in
  // ascending order, the order in which the draws are made.
  const auto key = [&](std::uint64_t shot, std::size_t w) {
    const std::uint64_t word = records[shot * words + w];
    return w == qw ? word & ~qbit : word;
  };
  std::vector<std::uint64_t> order(count);
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  // Ties broken by the shot index give the stable order (libstdc++ 12's stable_sort uses the
  // deprecated get_temporary_buffer).
  std::sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
    for (std::size_t w = 0; w < words; ++w)
      if (key(a, w) != key(b, w))
        return key(a, w) < key(b, w);
    return a < b;
  });
  const auto same = [&](std::uint64_t a, std::uint64_t b) {
    for (std::size_t w = 0; w < words; ++w)
      if (key(a, w) != key(b, w))
        return false;
    return true;
  };
  // The groups, with the bits in which each key differs from the one before (the first from
  // zero).
  std::vector<std::uint64_t> starts;
  std::vector<std::size_t> changed, changed_from;
  Bits previous(words, 0), delta(words);
  for (std::uint64_t first = 0; first < count; ++first) {
    if (first > 0 && same(order[first - 1], order[first]))
      continue;
    starts.push_back(first);
    for (std::size_t w = 0; w < words; ++w) {
      const std::uint64_t word = key(order[first], w);
      delta[w] = word ^ previous[w];
      previous[w] = word;
    }
    changed_from.push_back(changed.size());
    for (const std::size_t p : ones(delta))
      changed.push_back(p);
  }
  const std::size_t groups = starts.size();
  starts.push_back(count);
  changed_from.push_back(changed.size());

  // a0 and a1 of each group: the sums over the terms, in order, of weight x <x0| and <x1| of
  // the term. Terms outside and groups inside keep one term's rows in cache while its
  // U_C^-1 X^x U_C walks from key to key, each step costing only the bits that change.
  std::vector<Complex> a0(groups, Complex{0, 0}), a1(groups, Complex{0, 0});
  Bits frame(2 * words), one(2 * words);
  for (const auto &[w, ch] : terms) {
    std::fill(frame.begin(), frame.end(), 0);
    unsigned l = 0;
    for (std::size_t k = 0; k < groups; ++k) {
      for (std::size_t c = changed_from[k]; c < changed_from[k + 1]; ++c)
        ch.accumulate(changed[c], l, frame.data(), frame.data() + words);
      a0[k] += w * ch.project(l, frame.data());
      std::copy(frame.begin(), frame.end(), one.begin());
      unsigned l1 = l;
      ch.accumulate(q, l1, one.data(), one.data() + words);
      a1[k] += w * ch.project(l1, one.data());
    }
  }

  for (std::size_t k = 0; k < groups; ++k) {
    const double p0 = squared(a0[k]), p1 = squared(a1[k]);
    const double total = p0 + p1;
    for (std::uint64_t i = starts[k]; i < starts[k + 1]; ++i) {
      const double u = SplitMix64::next_f64(rng);
      std::uint64_t &word = records[order[i] * words + qw];
      word = p1 <= u * total ? word & ~qbit : word | qbit;
    }
  }
}

} // namespace vorn::simulator::rank
