#include "simulator/tableau.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <string_view>
#include <type_traits>

#include "opt/synth.hpp"
#include "simulator/cpu.hpp"
#include "simulator/exec.hpp"
#include "simulator/matrix.hpp"
#include "simulator/rng.hpp"
#include "support/num.hpp"
#include "support/panic.hpp"

namespace vorn::simulator::tableau {

static_assert(exec::Backend<Tableau>);
static_assert(exec::Sample<Tableau, Tableau>);

namespace {

using Word = std::uint64_t;

// The panic of a qubit at or beyond the width `n`.
void check_qubit(std::size_t qubit, std::size_t n) {
  if (qubit >= n)
    exec::detail::beyond("tableau", qubit, n);
}

// ---- population counts ----
// The baseline x86-64 has no popcnt instruction, and std::popcount compiles to a library call
// there. The loops that multiply rows are therefore built twice: once with a word-parallel
// count, and once inside functions compiled for popcnt, chosen at run time (about 1.5 times
// faster sampling than either portable count).

struct PortableCount {
  [[gnu::always_inline]] static unsigned count(Word v) { return detail::portable_count(v); }
};

// Only ever inlined into functions built for popcnt, where the builtin becomes the instruction.
struct NativeCount {
  [[gnu::always_inline]] static unsigned count(Word v) {
    return static_cast<unsigned>(std::popcount(v));
  }
};

bool popcnt_available() { return cpu::features().popcnt; }

// ---- row products ----

// Row h := row i × row h over `words` words; returns h's new sign. The power of i that the
// product picks up is counted word by word: +1 where (i, h) holds (X, Y), (Y, Z) or (Z, X), -1
// where the pair anticommutes otherwise, so the count grows by 2·|plus| − |anticommuting|.
template <class Pop>
[[gnu::always_inline]] inline std::uint8_t multiply(Word *hx, Word *hz, std::uint8_t h_sign,
                                                    const Word *ix, const Word *iz,
                                                    std::uint8_t i_sign, std::size_t words) {
  unsigned count = 2u * h_sign + 2u * i_sign;
  for (std::size_t w = 0; w < words; ++w) {
    const Word x1 = ix[w], z1 = iz[w], x2 = hx[w], z2 = hz[w];
    const Word anti = (x1 & z2) ^ (z1 & x2);
    const Word plus = (x1 & z2 & (z1 ^ x2)) | (z1 & x2 & ~(x1 | z2));
    count += 2 * Pop::count(plus) - Pop::count(anti);
    hx[w] = x1 ^ x2;
    hz[w] = z1 ^ z2;
  }
  return (count & 3) == 2 ? 1 : 0;
}

template <class Pop>
[[gnu::always_inline]] inline void rowsum_in(Tableau &t, std::size_t h, std::size_t i) {
  const std::size_t w = t.words;
  t.phase[h] = multiply<Pop>(t.x.data() + h * w, t.z.data() + h * w, t.phase[h], t.x.data() + i * w,
                             t.z.data() + i * w, t.phase[i], w);
}

// `track(target, source)` follows each product into a stabilizer or the scratch row: the
// compiled sampler's record of which random outcomes the target's sign depends on. A tracker
// whose `kDestabilizerSigns` is false needs no destabilizer's sign (no outcome ever reads one),
// so products into destabilizers only combine the bits.
template <class Pop, class Track>
[[gnu::always_inline]] inline std::optional<std::size_t> project_in(Tableau &t, std::size_t q,
                                                                    Track &&track) {
  const std::size_t n = t.num_qubits, words = t.words, col = q / 64;
  const Word mask = Word{1} << (q % 64);
  const Word *x = t.x.data() + col;
  std::size_t p = n;
  while (p < 2 * n && (x[p * words] & mask) == 0)
    ++p;
  if (p < 2 * n) {
    // Row p - n is overwritten by the copy below, so its product is skipped.
    for (std::size_t i = 0; i < 2 * n; ++i)
      if (i != p && i + n != p && (x[i * words] & mask) != 0) {
        if (i >= n || std::remove_cvref_t<Track>::kDestabilizerSigns) {
          rowsum_in<Pop>(t, i, p);
        } else {
          for (std::size_t w = 0; w < words; ++w) {
            t.x[i * words + w] ^= t.x[p * words + w];
            t.z[i * words + w] ^= t.z[p * words + w];
          }
        }
        if (i >= n)
          track(i, p);
      }
    t.copy_row(p, p - n);
    std::fill_n(t.x.begin() + p * words, words, 0);
    std::fill_n(t.z.begin() + p * words, words, 0);
    t.z[p * words + col] = mask;
    return p;
  }
  const std::size_t scratch = 2 * n;
  std::fill_n(t.x.begin() + scratch * words, words, 0);
  std::fill_n(t.z.begin() + scratch * words, words, 0);
  t.phase[scratch] = 0;
  for (std::size_t i = 0; i < n; ++i)
    if ((x[i * words] & mask) != 0) {
      rowsum_in<Pop>(t, scratch, i + n);
      track(scratch, i + n);
    }
  return std::nullopt;
}

// The determined outcome of measuring `q`, when no stabilizer has an X there: the sign of the
// product of the stabilizers paired with the destabilizers that do, built in a buffer of its own
// so that the tableau is untouched.
template <class Pop>
[[gnu::always_inline]] inline bool determined_in(const Tableau &t, std::size_t q) {
  const std::size_t n = t.num_qubits, words = t.words, col = q / 64;
  const Word mask = Word{1} << (q % 64);
  std::vector<Word> px(words), pz(words);
  std::uint8_t sign = 0;
  for (std::size_t i = 0; i < n; ++i)
    if ((t.x[i * words + col] & mask) != 0) {
      const std::size_t s = (i + n) * words;
      sign = multiply<Pop>(px.data(), pz.data(), sign, t.x.data() + s, t.z.data() + s,
                           t.phase[i + n], words);
    }
  return sign != 0;
}

template <class Pop> [[gnu::always_inline]] inline Canonical canonical_in(Tableau t) {
  const std::size_t n = t.num_qubits, words = t.words;
  auto bit = [&](std::size_t row, std::size_t column) {
    const std::vector<Word> &bits = column < n ? t.x : t.z;
    const std::size_t q = column < n ? column : column - n;
    return ((bits[row * words + q / 64] >> (q % 64)) & 1) != 0;
  };
  std::size_t r = n;
  for (std::size_t column = 0; column < 2 * n && r < 2 * n; ++column) {
    std::size_t k = r;
    while (k < 2 * n && !bit(k, column))
      ++k;
    if (k == 2 * n)
      continue;
    if (k != r) {
      std::swap_ranges(t.x.begin() + k * words, t.x.begin() + (k + 1) * words,
                       t.x.begin() + r * words);
      std::swap_ranges(t.z.begin() + k * words, t.z.begin() + (k + 1) * words,
                       t.z.begin() + r * words);
      std::swap(t.phase[k], t.phase[r]);
    }
    for (std::size_t m = n; m < 2 * n; ++m)
      if (m != r && bit(m, column))
        rowsum_in<Pop>(t, m, r);
    ++r;
  }
  Canonical out;
  out.x.assign(t.x.begin() + n * words, t.x.begin() + 2 * n * words);
  out.z.assign(t.z.begin() + n * words, t.z.begin() + 2 * n * words);
  out.phase.assign(t.phase.begin() + n, t.phase.begin() + 2 * n);
  return out;
}

VORN_POPCNT void rowsum_native(Tableau &t, std::size_t h, std::size_t i) {
  rowsum_in<NativeCount>(t, h, i);
}
struct Untracked {
  static constexpr bool kDestabilizerSigns = true;
  [[gnu::always_inline]] void operator()(std::size_t, std::size_t) const {}
};

VORN_POPCNT std::optional<std::size_t> project_native(Tableau &t, std::size_t q) {
  return project_in<NativeCount>(t, q, Untracked{});
}
VORN_POPCNT bool determined_native(const Tableau &t, std::size_t q) {
  return determined_in<NativeCount>(t, q);
}
VORN_POPCNT Canonical canonical_native(const Tableau &t) { return canonical_in<NativeCount>(t); }

// ---- one-qubit gates in one pass ----

// A one-qubit gate's decomposition into the primitives, composed into the one map it makes of
// each row's bits at its qubit: the new bits are linear in the old ones (x' = x·xx ⊕ z·zx,
// z' = x·xz ⊕ z·zz) and the sign flips by x·fx ⊕ z·fz ⊕ x·z·fxz. Found by running the sequence
// on the Paulis X, Z and Y of one qubit with the primitives' own rules, so one pass over the rows
// leaves exactly what the sequence would.
struct OneQubit {
  Word xx = 1, xz = 0, zx = 0, zz = 1;
  Word fx = 0, fz = 0, fxz = 0;
};

// 'H', 'S', and the Pauli sign flips 'X', 'Y', 'Z'.
OneQubit compose(std::string_view sequence) {
  struct Bits3 {
    Word x, z, sign;
  } paulis[3] = {{1, 0, 0}, {0, 1, 0}, {1, 1, 0}}; // X, Z, Y
  for (const char op : sequence)
    for (Bits3 &p : paulis) {
      switch (op) {
      case 'H':
        p.sign ^= p.x & p.z;
        std::swap(p.x, p.z);
        break;
      case 'S':
        p.sign ^= p.x & p.z;
        p.z ^= p.x;
        break;
      case 'X':
        p.sign ^= p.z;
        break;
      case 'Y':
        p.sign ^= p.x ^ p.z;
        break;
      case 'Z':
        p.sign ^= p.x;
        break;
      }
    }
  const Bits3 &x = paulis[0], &z = paulis[1], &y = paulis[2];
  return {x.x, x.z, z.x, z.z, x.sign, z.sign, y.sign ^ x.sign ^ z.sign};
}

} // namespace

void Tableau::one_qubit(std::size_t qubit, std::string_view sequence) {
  check(qubit);
  if (sequence.empty())
    return;
  const OneQubit m = compose(sequence);
  const std::size_t rows = 2 * num_qubits, stride = words;
  const unsigned b = qubit % 64;
  const Word keep = ~(Word{1} << b);
  Word *xp = x.data() + qubit / 64, *zp = z.data() + qubit / 64;
  for (std::size_t r = 0; r < rows; ++r) {
    const Word xv = xp[r * stride], zv = zp[r * stride];
    const Word xb = (xv >> b) & 1, zb = (zv >> b) & 1;
    phase[r] ^= static_cast<std::uint8_t>((xb & m.fx) ^ (zb & m.fz) ^ (xb & zb & m.fxz));
    xp[r * stride] = (xv & keep) | (((xb & m.xx) ^ (zb & m.zx)) << b);
    zp[r * stride] = (zv & keep) | (((xb & m.xz) ^ (zb & m.zz)) << b);
  }
}

// ---- the Clifford test ----

namespace {

using matrix::Complex;
using matrix::Matrix2;

// How far an entry of a gate's matrix may stray from a Clifford matrix (up to a global phase)
// for the gate to count as Clifford: half the angle that the quarter-turn test lets a rotation
// miss by, since the entries of a rotation move by half its angle.
constexpr double kEntrySlack = kHalfPi * num::kTolerance / 2;

// A Pauli of one qubit as a tableau bit pair, with its sign: (1, 0) X, (0, 1) Z, (1, 1) Y.
struct SignedPauli {
  Word x = 0, z = 0, sign = 0;
  bool operator==(const SignedPauli &) const = default;
};

// The signed Pauli that the Hermitian matrix m is, or nothing. Its coefficients on I, X, Y and
// Z are tr(P m) / 2.
std::optional<SignedPauli> pauli_of(const Matrix2 &m) {
  const Complex ci = (m.a + m.d) / 2.0, cz = (m.a - m.d) / 2.0, cx = (m.b + m.c) / 2.0;
  const Complex cy = Complex(0, 1) * (m.b - m.c) / 2.0;
  // A rotation that misses a quarter turn by e moves these by about e, twice the entry slack.
  const double slack = 2 * kEntrySlack;
  const Complex coefficient[3] = {cx, cz, cy};
  const SignedPauli axis[3] = {{1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  if (std::abs(ci) >= slack)
    return std::nullopt;
  std::optional<SignedPauli> found;
  for (int i = 0; i < 3; ++i) {
    const Complex c = coefficient[i];
    if (std::abs(c) < slack)
      continue;
    if (found || std::abs(std::abs(c.real()) - 1) >= slack || std::abs(c.imag()) >= slack)
      return std::nullopt;
    found = axis[i];
    found->sign = c.real() < 0 ? 1 : 0;
  }
  return found;
}

Matrix2 adjoint(const Matrix2 &m) {
  return {std::conj(m.a), std::conj(m.c), std::conj(m.b), std::conj(m.d)};
}

// The one-qubit Clifford that v is up to a global phase, as a sequence of 'H', 'S' and at most
// one Pauli ('X', 'Y', 'Z'), or nothing. Conjugation of X and Z by v must give signed Paulis;
// the H-S words of length at most three permute the three axes in every way, and a Pauli after
// them sets the two signs.
std::optional<std::string_view> one_qubit_sequence(const Matrix2 &v) {
  const Matrix2 vd = adjoint(v);
  const Matrix2 product = v.multiply(vd);
  const Matrix2 identity{{1, 0}, {0, 0}, {0, 0}, {1, 0}};
  for (const auto &[got, want] : {std::pair{product.a, identity.a},
                                  {product.b, identity.b},
                                  {product.c, identity.c},
                                  {product.d, identity.d}})
    if (std::abs(got - want) >= 2 * kEntrySlack)
      return std::nullopt; // not unitary
  const Matrix2 px{{0, 0}, {1, 0}, {1, 0}, {0, 0}}, pz{{1, 0}, {0, 0}, {0, 0}, {-1, 0}};
  const std::optional<SignedPauli> image_x = pauli_of(v.multiply(px).multiply(vd));
  const std::optional<SignedPauli> image_z = pauli_of(v.multiply(pz).multiply(vd));
  if (!image_x || !image_z)
    return std::nullopt;
  // Every word followed by every Pauli, shortest first; each sequence is a literal, so the view
  // outlives the call.
  static constexpr std::string_view kSequences[] = {
      "",   "X",   "Y",   "Z",   "H",  "HX",  "HY",  "HZ",  "S",   "SX",   "SY",   "SZ",
      "HS", "HSX", "HSY", "HSZ", "SH", "SHX", "SHY", "SHZ", "HSH", "HSHX", "HSHY", "HSHZ"};
  for (const std::string_view sequence : kSequences) {
    const OneQubit m = compose(sequence);
    // The images of X and Z under the sequence, in the layout of `compose`.
    const SignedPauli x{m.xx, m.xz, m.fx}, z{m.zx, m.zz, m.fz};
    if (x == *image_x && z == *image_z)
      return sequence;
  }
  return std::nullopt; // X and Z went to commuting Paulis: v is not unitary
}

// Whether every entry of v lies within kEntrySlack of the same entry of i^k times the Pauli p.
bool near_pauli(const Matrix2 &v, char p, unsigned k) {
  static constexpr Complex kPower[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
  const Complex i(0, 1);
  Matrix2 m;
  switch (p) {
  case 'I':
    m = {1, 0, 0, 1};
    break;
  case 'X':
    m = {0, 1, 1, 0};
    break;
  case 'Y':
    m = {0, -i, i, 0};
    break;
  default:
    m = {1, 0, 0, -1};
    break;
  }
  const Complex f = kPower[k];
  return std::abs(v.a - f * m.a) < kEntrySlack && std::abs(v.b - f * m.b) < kEntrySlack &&
         std::abs(v.c - f * m.c) < kEntrySlack && std::abs(v.d - f * m.d) < kEntrySlack;
}

Step::Op single_step(char c) {
  switch (c) {
  case 'H':
    return Step::Op::H;
  case 'S':
    return Step::Op::S;
  case 'X':
    return Step::Op::X;
  case 'Y':
    return Step::Op::Y;
  default:
    return Step::Op::Z;
  }
}

} // namespace

bool by_kind(const ir::Gate &gate) {
  const ir::CliffordAction &action = ir::gate_info(gate.kind.tag).clifford;
  if (gate.controls.size() == 1)
    return action.controlled;
  if (!gate.controls.empty())
    return false;
  return action.when != ir::CliffordWhen::Never;
}

std::optional<std::vector<Step>> matrix_steps(const ir::Gate &gate,
                                              std::span<const double> params) {
  if (gate.kind.tag == ir::GateKind::Swap || gate.targets.size() != 1)
    return std::nullopt;
  const ir::QubitId t = gate.targets[0];
  const Matrix2 v = matrix::matrix_for(gate.kind.tag, gate.kind.matrix(), params);
  std::vector<Step> out;
  if (gate.controls.empty()) {
    const std::optional<std::string_view> sequence = one_qubit_sequence(v);
    if (!sequence)
      return std::nullopt;
    for (const char c : *sequence)
      out.push_back({single_step(c), t});
    return out;
  }
  if (gate.controls.size() > 1) // only the identity keeps a doubly controlled gate Clifford
    return near_pauli(v, 'I', 0) ? std::optional(out) : std::nullopt;
  const ir::QubitId c = gate.controls[0];
  if (c == t)
    return std::nullopt;
  // Controlled i^k P is the controlled Pauli followed by the phase i^k on the control.
  for (const char p : {'I', 'X', 'Y', 'Z'})
    for (unsigned k = 0; k < 4; ++k) {
      if (!near_pauli(v, p, k))
        continue;
      if (p != 'I')
        out.push_back({p == 'X' ? Step::Op::CX : p == 'Y' ? Step::Op::CY : Step::Op::CZ, c, t});
      if (k % 2 == 1)
        out.push_back({Step::Op::S, c});
      if (k >= 2)
        out.push_back({Step::Op::Z, c});
      return out;
    }
  return std::nullopt;
}

bool supported(const ir::Gate &gate) {
  if (!by_kind(gate)) {
    const std::optional<std::vector<double>> params = synth::gate_params(gate.params);
    return params && matrix_steps(gate, *params);
  }
  for (const ir::Operand &p : gate.params)
    if (!p.as_const())
      return false;
  if (gate.controls.size() == 1 ||
      ir::gate_info(gate.kind.tag).clifford.when == ir::CliffordWhen::Always)
    return true;
  // A rotation, at a multiple of a quarter turn.
  if (gate.params.empty())
    return false;
  const double a = ir::float_view(*gate.params.front().as_const()) / kHalfPi;
  // NaN and infinities fail this test, so every accepted angle has a finite count.
  return std::abs(a - std::round(a)) < num::kTolerance;
}

std::optional<std::vector<double>> clifford(const ir::Gate &gate) {
  return supported(gate) ? synth::gate_params(gate.params) : std::nullopt;
}

bool all_clifford(const ir::Program &program) {
  for (const ir::Block &block : program.blocks)
    for (const ir::Op &op : block.ops)
      if (const ir::Gate *gate = op.as_gate(); gate && !clifford(*gate))
        return false;
  return true;
}

unsigned quarter_turns(double angle) {
  return static_cast<unsigned>(num::round_saturate<std::int64_t>(angle / kHalfPi) & 3);
}

// ---- the tableau ----

Tableau Tableau::create(std::size_t n) {
  Tableau t;
  t.num_qubits = n;
  t.words = std::max<std::size_t>(1, (n + 63) / 64);
  t.x.assign((2 * n + 1) * t.words, 0);
  t.z.assign((2 * n + 1) * t.words, 0);
  t.phase.assign(2 * n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const Word bit = Word{1} << (i % 64);
    t.x[i * t.words + i / 64] = bit;
    t.z[(i + n) * t.words + i / 64] = bit;
  }
  return t;
}

void Tableau::check(std::size_t qubit) const { check_qubit(qubit, num_qubits); }

std::pair<bool, bool> Tableau::get(std::size_t row, std::size_t qubit) const {
  const std::size_t i = row * words + qubit / 64;
  const unsigned b = qubit % 64;
  return {((x[i] >> b) & 1) != 0, ((z[i] >> b) & 1) != 0};
}

void Tableau::h(std::size_t qubit) {
  check(qubit);
  const std::size_t rows = 2 * num_qubits, stride = words;
  const unsigned b = qubit % 64;
  Word *xp = x.data() + qubit / 64, *zp = z.data() + qubit / 64;
  for (std::size_t r = 0; r < rows; ++r) {
    const Word xv = xp[r * stride], zv = zp[r * stride];
    phase[r] ^= static_cast<std::uint8_t>(((xv & zv) >> b) & 1);
    const Word differ = (xv ^ zv) & (Word{1} << b);
    xp[r * stride] = xv ^ differ;
    zp[r * stride] = zv ^ differ;
  }
}

void Tableau::s(std::size_t qubit) {
  check(qubit);
  const std::size_t rows = 2 * num_qubits, stride = words;
  const unsigned b = qubit % 64;
  Word *xp = x.data() + qubit / 64, *zp = z.data() + qubit / 64;
  for (std::size_t r = 0; r < rows; ++r) {
    const Word xv = xp[r * stride], zv = zp[r * stride];
    phase[r] ^= static_cast<std::uint8_t>(((xv & zv) >> b) & 1);
    zp[r * stride] = zv ^ (xv & (Word{1} << b));
  }
}

void Tableau::cx(std::size_t control, std::size_t target) {
  check(control);
  check(target);
  if (control == target)
    return;
  const std::size_t rows = 2 * num_qubits, stride = words;
  const unsigned ba = control % 64, bb = target % 64;
  Word *xa = x.data() + control / 64, *za = z.data() + control / 64;
  Word *xb = x.data() + target / 64, *zb = z.data() + target / 64;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t i = r * stride;
    const Word xa1 = (xa[i] >> ba) & 1, za1 = (za[i] >> ba) & 1;
    const Word xb1 = (xb[i] >> bb) & 1, zb1 = (zb[i] >> bb) & 1;
    phase[r] ^= static_cast<std::uint8_t>(xa1 & zb1 & (xb1 ^ za1 ^ 1));
    xb[i] ^= xa1 << bb;
    za[i] ^= zb1 << ba;
  }
}

void Tableau::pauli(std::size_t qubit, bool px, bool pz) {
  check(qubit);
  if (!px && !pz)
    return;
  const std::size_t rows = 2 * num_qubits, stride = words;
  const unsigned b = qubit % 64;
  // A row anticommutes with X where it has a Z, and with Z where it has an X.
  const Word take_z = px ? 1 : 0, take_x = pz ? 1 : 0;
  const Word *xp = x.data() + qubit / 64, *zp = z.data() + qubit / 64;
  for (std::size_t r = 0; r < rows; ++r)
    phase[r] ^= static_cast<std::uint8_t>(
        (((zp[r * stride] >> b) & take_z) ^ ((xp[r * stride] >> b) & take_x)) & 1);
}

namespace {

template <class E> void steps(E &e, std::span<const Step> list) {
  std::string run; // one-qubit steps on one qubit, applied in one pass
  std::size_t run_qubit = 0;
  auto flush = [&] {
    if (!run.empty())
      e.one_qubit(run_qubit, run);
    run.clear();
  };
  for (const Step &step : list) {
    switch (step.op) {
    case Step::Op::CX:
    case Step::Op::CY:
    case Step::Op::CZ:
      flush();
      if (step.op == Step::Op::CY)
        e.one_qubit(step.b, "SSS");
      if (step.op == Step::Op::CZ)
        e.h(step.b);
      e.cx(step.a, step.b);
      if (step.op == Step::Op::CY)
        e.s(step.b);
      if (step.op == Step::Op::CZ)
        e.h(step.b);
      continue;
    default:
      break;
    }
    if (!run.empty() && run_qubit != step.a)
      flush();
    run_qubit = step.a;
    static constexpr char kName[] = {'H', 'S', 'X', 'Y', 'Z'};
    run += kName[static_cast<std::size_t>(step.op)];
  }
  flush();
}

template <class E> void word(E &e, std::size_t qubit, std::string_view steps) {
  // One step has a kernel of its own; longer words compose into one pass.
  if (steps == "H")
    e.h(qubit);
  else if (steps == "S")
    e.s(qubit);
  else if (steps == "X" || steps == "Y" || steps == "Z")
    e.pauli(qubit, steps != "Z", steps != "X");
  else
    e.one_qubit(qubit, steps);
}

// A gate that `clifford` accepts, as the primitives of either layout (`Tableau::gate`).
template <class E> void apply_gate(E &e, const ir::Gate &gate, std::span<const double> params) {
  const auto check = [&](std::size_t q) { check_qubit(q, e.width()); };
  if (gate.targets.empty())
    panic("tableau: a gate without a target");
  if (!by_kind(gate)) {
    for (const ir::GateQubits *list : {&gate.controls, &gate.targets})
      for (const ir::QubitId q : *list)
        check(q);
    if (const std::optional<std::vector<Step>> list = matrix_steps(gate, params)) {
      steps(e, *list);
      return;
    }
    panic("tableau: the gate " + std::string(gate.kind.name()) + " with " +
          std::to_string(gate.controls.size()) + " controls is not Clifford");
  }
  const std::size_t t = gate.targets[0];
  using Tag = ir::GateKind::Tag;
  const Tag tag = gate.kind.tag;
  const unsigned k = params.empty() ? 0 : quarter_turns(params[0]);
  if (gate.controls.size() == 1) {
    const std::size_t c = gate.controls[0];
    check(c);
    check(t);
    if (c == t) // a control on its own target never holds
      return;
    switch (tag) {
    case Tag::X:
      e.cx(c, t);
      return;
    case Tag::Y:
      e.one_qubit(t, "SSS");
      e.cx(c, t);
      e.s(t);
      return;
    case Tag::Z:
      e.h(t);
      e.cx(c, t);
      e.h(t);
      return;
    default:
      break;
    }
  } else if (gate.controls.empty()) {
    if (tag == Tag::Swap) {
      if (gate.targets.size() < 2)
        panic("tableau: a swap with one target");
      const std::size_t u = gate.targets[1];
      check(t);
      check(u);
      if (t == u)
        return;
      e.cx(t, u);
      e.cx(u, t);
      e.cx(t, u);
      return;
    }
    const ir::CliffordAction &action = ir::gate_info(tag).clifford;
    if (action.when == ir::CliffordWhen::Always) {
      word(e, t, action.before);
      return;
    }
    if (action.when == ir::CliffordWhen::QuarterTurns) {
      // Quarter turns as S steps: "SSS" is k = 3.
      word(e, t,
           std::string(action.before) + std::string(std::string_view("SSS").substr(0, k)) +
               std::string(action.after));
      return;
    }
  }
  panic("tableau: the gate " + std::string(gate.kind.name()) + " with " +
        std::to_string(gate.controls.size()) + " controls is not Clifford");
}

} // namespace

void Tableau::gate(const ir::Gate &gate, std::span<const double> params) {
  apply_gate(*this, gate, params);
}

void Columns::gate(const ir::Gate &gate, std::span<const double> params) {
  apply_gate(*this, gate, params);
}

// ---- the transposed layout ----

namespace {

// Transposes a 64 x 64 bit block in place: bit j of a[i] trades with bit i of a[j]. Each round
// swaps the off-diagonal quarter blocks of every block of twice its size.
void transpose64(Word *a) {
  Word m = 0x00000000FFFFFFFFULL;
  for (unsigned j = 32; j != 0; j >>= 1, m ^= m << j)
    for (unsigned k = 0; k < 64; k = ((k | j) + 1) & ~j) {
      const Word t = ((a[k] >> j) ^ a[k | j]) & m;
      a[k] ^= t << j;
      a[k | j] ^= t;
    }
}

// Bit j of line i of `from` (`lines` lines of `line_words` words) to bit i of line j of `to`
// (`to_lines` lines of `to_line_words` words), block by block. Bits beyond either edge are left
// 0 in `to`.
void transpose(const Word *from, std::size_t lines, std::size_t line_words, Word *to,
               std::size_t to_lines, std::size_t to_line_words) {
  Word block[64];
  for (std::size_t ib = 0; ib < to_line_words; ++ib)
    for (std::size_t jb = 0; jb < line_words; ++jb) {
      const std::size_t count = std::min<std::size_t>(64, lines - std::min(lines, ib * 64));
      const std::size_t to_count =
          std::min<std::size_t>(64, to_lines - std::min(to_lines, jb * 64));
      for (std::size_t i = 0; i < 64; ++i)
        block[i] = i < count ? from[(ib * 64 + i) * line_words + jb] : 0;
      transpose64(block);
      for (std::size_t j = 0; j < to_count; ++j)
        to[(jb * 64 + j) * to_line_words + ib] = block[j];
    }
}

} // namespace

Columns Columns::of(const Tableau &t) {
  Columns c;
  c.num_qubits = t.num_qubits;
  const std::size_t rows = 2 * t.num_qubits;
  c.row_words = std::max<std::size_t>(1, (rows + 63) / 64);
  c.x.assign(c.num_qubits * c.row_words, 0);
  c.z.assign(c.num_qubits * c.row_words, 0);
  c.sign.assign(c.row_words, 0);
  transpose(t.x.data(), rows, t.words, c.x.data(), c.num_qubits, c.row_words);
  transpose(t.z.data(), rows, t.words, c.z.data(), c.num_qubits, c.row_words);
  for (std::size_t r = 0; r < rows; ++r)
    c.sign[r / 64] |= Word{t.phase[r] != 0} << (r % 64);
  return c;
}

void Columns::into(Tableau &t) const {
  if (t.num_qubits != num_qubits)
    panic("tableau: columns of " + std::to_string(num_qubits) + " qubits into a tableau of " +
          std::to_string(t.num_qubits));
  const std::size_t rows = 2 * num_qubits;
  transpose(x.data(), num_qubits, row_words, t.x.data(), rows, t.words);
  transpose(z.data(), num_qubits, row_words, t.z.data(), rows, t.words);
  for (std::size_t r = 0; r < rows; ++r)
    t.phase[r] = static_cast<std::uint8_t>((sign[r / 64] >> (r % 64)) & 1);
}

void Columns::check(std::size_t qubit) const { check_qubit(qubit, num_qubits); }

void Columns::h(std::size_t qubit) {
  check(qubit);
  Word *xq = x.data() + qubit * row_words, *zq = z.data() + qubit * row_words;
  for (std::size_t w = 0; w < row_words; ++w) {
    sign[w] ^= xq[w] & zq[w];
    std::swap(xq[w], zq[w]);
  }
}

void Columns::s(std::size_t qubit) {
  check(qubit);
  Word *xq = x.data() + qubit * row_words, *zq = z.data() + qubit * row_words;
  for (std::size_t w = 0; w < row_words; ++w) {
    sign[w] ^= xq[w] & zq[w];
    zq[w] ^= xq[w];
  }
}

void Columns::cx(std::size_t control, std::size_t target) {
  check(control);
  check(target);
  if (control == target)
    return;
  Word *xa = x.data() + control * row_words, *za = z.data() + control * row_words;
  Word *xb = x.data() + target * row_words, *zb = z.data() + target * row_words;
  for (std::size_t w = 0; w < row_words; ++w) {
    sign[w] ^= xa[w] & zb[w] & ~(xb[w] ^ za[w]);
    xb[w] ^= xa[w];
    za[w] ^= zb[w];
  }
}

void Columns::pauli(std::size_t qubit, bool px, bool pz) {
  check(qubit);
  const Word take_z = px ? ~Word{0} : 0, take_x = pz ? ~Word{0} : 0;
  const Word *xq = x.data() + qubit * row_words, *zq = z.data() + qubit * row_words;
  for (std::size_t w = 0; w < row_words; ++w)
    sign[w] ^= (zq[w] & take_z) ^ (xq[w] & take_x);
}

void Columns::one_qubit(std::size_t qubit, std::string_view sequence) {
  check(qubit);
  if (sequence.empty())
    return;
  const OneQubit m = compose(sequence);
  // Each coefficient as a whole-word mask.
  const Word xx = 0 - m.xx, xz = 0 - m.xz, zx = 0 - m.zx, zz = 0 - m.zz;
  const Word fx = 0 - m.fx, fz = 0 - m.fz, fxz = 0 - m.fxz;
  Word *xq = x.data() + qubit * row_words, *zq = z.data() + qubit * row_words;
  for (std::size_t w = 0; w < row_words; ++w) {
    const Word xv = xq[w], zv = zq[w];
    sign[w] ^= (xv & fx) ^ (zv & fz) ^ (xv & zv & fxz);
    xq[w] = (xv & xx) ^ (zv & zx);
    zq[w] = (xv & xz) ^ (zv & zz);
  }
}

// ---- per-shot runs on both layouts ----

void Hybrid::gate(const ir::Gate &gate, std::span<const double> params) {
  if (columns_) {
    columns_->gate(gate, params);
    return;
  }
  rows_.gate(gate, params);
  // A gate on the rows walks 2n rows; the transposes there and back cost about n^2 / 8 such
  // steps (a 64 x 64 block per 64 x 64 bits of each of the two bit planes, each way).
  if (++stretch_ >= rows_.num_qubits / 16 + 4)
    columns_ = Columns::of(rows_);
}

void Hybrid::pauli(std::size_t qubit, bool x, bool z) {
  if (columns_)
    columns_->pauli(qubit, x, z);
  else
    rows_.pauli(qubit, x, z);
}

Tableau &Hybrid::rows() {
  if (columns_) {
    columns_->into(rows_);
    columns_.reset();
  }
  stretch_ = 0;
  return rows_;
}

// ---- the compiled sampler ----

namespace {

// The random outcomes each stabilizer's sign, and the scratch row's, depends on: one bit
// string per row, stabilizer i at i - n and the scratch row at n. A product of two commuting
// rows has the sign of both and a fixed bit, so the dependence of the target takes the
// source's by XOR; the fixed bits are the tableau's own signs.
struct Dependence {
  static constexpr bool kDestabilizerSigns = false;
  std::size_t n = 0, words = 1;
  Word *bits = nullptr;
  Word *row(std::size_t r) { return bits + (r - n) * words; }
  [[gnu::always_inline]] void operator()(std::size_t target, std::size_t source) {
    Word *t = row(target);
    const Word *s = row(source);
    for (std::size_t w = 0; w < words; ++w)
      t[w] ^= s[w];
  }
};

VORN_POPCNT std::optional<std::size_t> project_tracked_native(Tableau &t, std::size_t q,
                                                              Dependence &d) {
  return project_in<NativeCount>(t, q, d);
}

} // namespace

Symbolic::Symbolic(const Tableau &t) : work_(Tableau(t)), n_(t.num_qubits) {
  dependence_.assign((n_ + 1) * words_, 0);
}

void Symbolic::outcome(ir::QubitId qubit) {
  check_qubit(qubit, n_);
  if (out_.randoms_ == words_ * 64) {
    // Room for one more draw: every row's string doubles.
    const std::size_t wider = 2 * words_;
    std::vector<Word> grown((n_ + 1) * wider, 0);
    for (std::size_t r = 0; r <= n_; ++r)
      std::copy_n(dependence_.begin() + r * words_, words_, grown.begin() + r * wider);
    dependence_ = std::move(grown);
    words_ = wider;
  }
  Dependence d{n_, words_, dependence_.data()};
  Word *scratch = d.row(2 * n_);
  std::fill_n(scratch, words_, 0);
  Tableau &t = work_.rows();
  const std::optional<std::size_t> p = popcnt_available() ? project_tracked_native(t, qubit, d)
                                                          : project_in<PortableCount>(t, qubit, d);
  random_ = p.has_value();
  if (!p) {
    constant_ = t.phase[2 * n_] != 0;
    return;
  }
  const std::size_t j = out_.randoms_++;
  t.phase[*p] = 0;
  Word *row = d.row(*p);
  std::fill_n(row, words_, 0);
  row[j / 64] = Word{1} << (j % 64);
  // The scratch row stands for the outcome, as for a determined one (a reset reads it).
  std::copy_n(row, words_, scratch);
  constant_ = false;
}

void Symbolic::measure(ir::QubitId qubit, ir::ResultId result) {
  outcome(qubit);
  if (random_) {
    out_.entries_.push_back({result, true, false, out_.randoms_ - 1, 0});
    return;
  }
  const std::size_t length = (out_.randoms_ + 63) / 64;
  const Word *scratch = dependence(2 * n_);
  out_.entries_.push_back({result, false, constant_, out_.masks_.size(), length});
  out_.masks_.insert(out_.masks_.end(), scratch, scratch + length);
}

void Symbolic::reset(ir::QubitId qubit) {
  outcome(qubit);
  // X when the outcome is 1: every row with a Z on the qubit flips its sign by the outcome.
  const std::size_t length = (out_.randoms_ + 63) / 64, col = qubit / 64;
  const Word mask = Word{1} << (qubit % 64);
  const Word *scratch = dependence(2 * n_);
  Tableau &t = work_.rows();
  for (std::size_t r = 0; r < 2 * n_; ++r) {
    if ((t.z[r * t.words + col] & mask) == 0)
      continue;
    t.phase[r] ^= constant_ ? 1 : 0;
    if (r >= n_) {
      Word *row = dependence(r);
      for (std::size_t w = 0; w < length; ++w)
        row[w] ^= scratch[w];
    }
  }
}

Sampler Symbolic::finish() && {
  out_.drawn_.assign(std::max<std::size_t>(1, (out_.randoms_ + 63) / 64), 0);
  return std::move(out_);
}

Sampler Sampler::compile(const Tableau &t,
                         std::span<const std::pair<ir::QubitId, ir::ResultId>> plan) {
  Symbolic run(t);
  for (const auto &[qubit, result] : plan)
    run.measure(qubit, result);
  return std::move(run).finish();
}

void Sampler::draw(std::uint64_t &rng, std::vector<bool> &results) {
  std::fill(drawn_.begin(), drawn_.end(), 0);
  for (std::size_t j = 0; j < randoms_; ++j)
    drawn_[j / 64] |= (SplitMix64::next_u64(rng) & 1) << (j % 64);
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (const ir::ResultId r = entries_[i].result; r < results.size())
      results[r] = outcome(i, drawn_);
}

void Tableau::rowsum(std::size_t target, std::size_t source) {
  if (popcnt_available())
    rowsum_native(*this, target, source);
  else
    rowsum_in<PortableCount>(*this, target, source);
}

void Tableau::copy_row(std::size_t source, std::size_t target) {
  std::copy_n(x.begin() + source * words, words, x.begin() + target * words);
  std::copy_n(z.begin() + source * words, words, z.begin() + target * words);
  phase[target] = phase[source];
}

std::optional<std::size_t> Tableau::project(std::size_t qubit) {
  check(qubit);
  return popcnt_available() ? project_native(*this, qubit)
                            : project_in<PortableCount>(*this, qubit, Untracked{});
}

bool Tableau::measure(std::size_t qubit, std::uint64_t &rng) {
  return measure_with(qubit, [&] { return (SplitMix64::next_u64(rng) & 1) != 0; });
}

Canonical Tableau::canonical() const {
  return popcnt_available() ? canonical_native(*this) : canonical_in<PortableCount>(*this);
}

void Tableau::draw(std::span<const std::pair<ir::QubitId, ir::ResultId>> plan, std::uint64_t &rng,
                   std::vector<bool> &results) const {
  Tableau copy = *this;
  for (const auto &[qubit, result] : plan) {
    const bool outcome = copy.measure(qubit, rng);
    if (result < results.size())
      results[result] = outcome;
  }
}

bool Tableau::random(std::size_t qubit) const {
  check(qubit);
  const std::size_t col = qubit / 64;
  const Word mask = Word{1} << (qubit % 64);
  for (std::size_t p = num_qubits; p < 2 * num_qubits; ++p)
    if ((x[p * words + col] & mask) != 0)
      return true;
  return false;
}

double Tableau::chance(std::size_t qubit) const {
  if (random(qubit))
    return 0.5;
  const bool one = popcnt_available() ? determined_native(*this, qubit)
                                      : determined_in<PortableCount>(*this, qubit);
  return one ? 1.0 : 0.0;
}

void Tableau::settle(std::size_t qubit, bool outcome) {
  // A determined outcome leaves the state as it is: its sign need not be computed.
  if (random(qubit))
    measure_with(qubit, [&] { return outcome; });
}

} // namespace vorn::simulator::tableau
