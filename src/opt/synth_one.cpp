// The synthesis context of a gate set and its operations: one-qubit unitaries, rotations about
// X, Y and Z, and CX, expressed in the set's gates.
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "opt/synth.hpp"
#include "opt/transpile.hpp"
#include "opt/zyz.hpp"
#include "support/num.hpp"

namespace vorn::synth {

namespace {

using K = ir::GateKind;
using Gates = Synth::Gates;

using num::kPi;
constexpr std::size_t kMaxWordLength = 8;
constexpr std::size_t kWordsWithAxis = 2000;
constexpr std::size_t kWordsWithoutAxis = 50000;

// Every one-qubit kind with a fixed matrix but the identity, in the table's order.
constexpr std::array<K::Tag, 10> kFixedKinds = [] {
  std::array<K::Tag, 10> out{};
  std::size_t n = 0;
  for (const ir::GateInfo &g : ir::kGates)
    if (g.source == ir::MatrixSource::Fixed && g.targets == 1 && g.tag != K::I)
      out.at(n++) = g.tag; // past the end: not a constant expression, so the build fails
  return out;
}();
constexpr std::array<K::Tag, 4> kControlledKinds = {K::X, K::Z, K::Y, K::H};
constexpr std::array<Axis, 3> kAxes = {Axis::X, Axis::Y, Axis::Z};

Matrix2 identity() { return {{1, 0}, {0, 0}, {0, 0}, {1, 0}}; }

Matrix2 adjoint(const Matrix2 &m) {
  return {std::conj(m.a), std::conj(m.c), std::conj(m.b), std::conj(m.d)};
}

Matrix2 pauli(Axis a) {
  switch (a) {
  case Axis::X:
    return {{0, 0}, {1, 0}, {1, 0}, {0, 0}};
  case Axis::Y:
    return {{0, 0}, {0, -1}, {0, 1}, {0, 0}};
  case Axis::Z:
    break;
  }
  return {{1, 0}, {0, 0}, {0, 0}, {-1, 0}};
}

Matrix2 fixed_matrix(const ir::GateKind &kind) {
  return ir::matrix_for(kind.tag, kind.matrix(), {});
}

// C x P x C^dagger.
Matrix2 conjugate(const Matrix2 &c, const Matrix2 &p) { return c.multiply(p).multiply(adjoint(c)); }

// x = s * y entry by entry within 1e-9.
bool equal(const Matrix2 &x, const Matrix2 &y, double s = 1.0) {
  return std::abs(x.a - s * y.a) < num::kTolerance && std::abs(x.b - s * y.b) < num::kTolerance &&
         std::abs(x.c - s * y.c) < num::kTolerance && std::abs(x.d - s * y.d) < num::kTolerance;
}

// The sign s in {+1, -1}, +1 tried first, with x = s * y; nothing for neither.
std::optional<double> sign_of(const Matrix2 &x, const Matrix2 &y) {
  if (equal(x, y, 1.0))
    return 1.0;
  if (equal(x, y, -1.0))
    return -1.0;
  return std::nullopt;
}

Unitary as_unitary(const Matrix2 &m) {
  Unitary u;
  u.dim = 2;
  u.data = {m.a, m.b, m.c, m.d};
  return u;
}

// In the frame C, m is diag(e^(-it/2), e^(it/2)) up to phase, or nothing.
std::optional<double> solve_in_frame(const Matrix2 &c, const Matrix2 &m) {
  const Matrix2 r = adjoint(c).multiply(m).multiply(c);
  if (std::abs(r.b) < num::kTolerance && std::abs(r.c) < num::kTolerance &&
      std::abs(r.a) > num::kTolerance)
    return std::arg(r.d * std::conj(r.a));
  return std::nullopt;
}

ir::Gate one_qubit(const ir::GateKind &kind, ir::QubitId qubit, diag::Span span) {
  ir::Gate g;
  g.kind = kind;
  g.targets = {qubit};
  g.span = span;
  return g;
}

// Appends `part` to `list`; false (and `list` no longer meaningful) when `part` is nothing.
bool append(Gates &list, std::optional<Gates> part) {
  if (!part)
    return false;
  list.insert(list.end(), std::make_move_iterator(part->begin()),
              std::make_move_iterator(part->end()));
  return true;
}

// The best candidate so far of `Synth::one`: a list is tried only when it is strictly shorter,
// and kept when its product over [qubit] equals the target up to phase.
class Best {
public:
  Best(const Matrix2 &m, ir::QubitId qubit) : target_(as_unitary(m)), qubit_(qubit) {}

  // Whether a candidate of at least `size` gates could still win.
  bool open(std::size_t size) const { return !result_ || size < result_->size(); }

  void offer(std::optional<Gates> candidate) {
    if (!candidate || !open(candidate->size()))
      return;
    const std::array<ir::QubitId, 1> qubits{qubit_};
    const auto u = Unitary::of(*candidate, qubits);
    if (u && target_.same(*u))
      result_ = std::move(candidate);
  }

  std::optional<Gates> take() { return std::move(result_); }

private:
  Unitary target_;
  ir::QubitId qubit_;
  std::optional<Gates> result_;
};

} // namespace

std::size_t KeyHash::operator()(const std::vector<std::int64_t> &key) const noexcept {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL;
  for (std::int64_t x : key) {
    h ^= static_cast<std::uint64_t>(x) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdULL;
  }
  return static_cast<std::size_t>(h ^ (h >> 33));
}

// ---- construction ----

Synth::Synth(const transpile::GateSet &set) {
  for (K::Tag tag : kFixedKinds)
    if (set.contains(tag, 0))
      fixed.emplace_back(tag);

  if (set.contains(K::Rz, 0))
    axes.emplace_back(Axis::Z, K::Rz);
  else if (set.contains(K::R1, 0))
    axes.emplace_back(Axis::Z, K::R1);
  if (set.contains(K::Rx, 0))
    axes.emplace_back(Axis::X, K::Rx);
  if (set.contains(K::Ry, 0))
    axes.emplace_back(Axis::Y, K::Ry);

  // The word table, breadth first: the first word found for a key is among the shortest, and
  // among those the first in frontier order and then in the order of `fixed`.
  const std::size_t limit = axes.empty() ? kWordsWithoutAxis : kWordsWithAxis;
  // Sized once: the table is only looked up, so its bucket count changes nothing but the time.
  words.reserve(std::min(limit, kWordsWithAxis));
  words.emplace(Unitary::key(identity()), Word{identity(), {}});
  std::vector<Word> frontier;
  frontier.emplace_back(identity(), std::vector<ir::GateKind>{});
  std::vector<Matrix2> gate_matrices;
  for (const ir::GateKind &f : fixed)
    gate_matrices.push_back(fixed_matrix(f));
  std::vector<std::int64_t> key;
  for (std::size_t level = 0; level < kMaxWordLength && !fixed.empty() && !frontier.empty();
       ++level) {
    std::vector<Word> next;
    for (const Word &entry : frontier) {
      for (std::size_t i = 0; i < fixed.size() && words.size() < limit; ++i) {
        const Matrix2 n = gate_matrices[i].multiply(entry.first);
        Unitary::key(n, key);
        if (words.contains(key))
          continue;
        std::vector<ir::GateKind> word = entry.second;
        word.push_back(fixed[i]);
        words.emplace(key, Word{n, word});
        next.emplace_back(n, std::move(word));
      }
    }
    frontier = std::move(next);
  }

  // The Cliffords, breadth first under H and S from the identity.
  {
    const double r = 1.0 / std::sqrt(2.0);
    const std::array<Matrix2, 2> generators = {
        Matrix2{{r, 0}, {r, 0}, {r, 0}, {-r, 0}},
        Matrix2{{1, 0}, {0, 0}, {0, 0}, {0, 1}},
    };
    std::vector<std::vector<std::int64_t>> keys{Unitary::key(identity())};
    cliffords.push_back(identity());
    for (std::size_t u = 0; u < cliffords.size(); ++u) {
      for (const Matrix2 &g : generators) {
        const Matrix2 n = g.multiply(cliffords[u]);
        auto key = Unitary::key(n);
        if (std::find(keys.begin(), keys.end(), key) != keys.end())
          continue;
        keys.push_back(std::move(key));
        cliffords.push_back(n);
      }
    }
  }

  for (K::Tag tag : kControlledKinds)
    if (set.contains(tag, 1))
      controlled.emplace_back(tag);
  has_sx = set.contains(K::Sx, 0);

  // The frames `one` reads, fixed once the Cliffords are known.
  const std::size_t none = cliffords.size();
  for (Axis a : kAxes) {
    solve_frame_[static_cast<int>(a)] = none;
    for (std::size_t i = 0; i < cliffords.size(); ++i)
      if (equal(conjugate(cliffords[i], pauli(Axis::Z)), pauli(a))) {
        solve_frame_[static_cast<int>(a)] = i;
        break;
      }
    for (Axis b : kAxes) {
      Frame &frame = pair_frame_[static_cast<int>(a)][static_cast<int>(b)];
      frame.index = none;
      for (std::size_t i = 0; i < cliffords.size() && a != b; ++i) {
        const auto sa = sign_of(conjugate(cliffords[i], pauli(Axis::Z)), pauli(a));
        const auto sb = sign_of(conjugate(cliffords[i], pauli(Axis::Y)), pauli(b));
        if (sa && sb) {
          frame = {i, *sa, *sb};
          break;
        }
      }
    }
  }

  for (const auto &[axis, kind] : axes)
    turns.emplace_back(axis, Turn{Turn::Native{kind}});
  if (axes.empty())
    return;
  // Each missing axis is a native one seen through a Clifford C: R_t = C R_a C^dagger, so the
  // gates of C^dagger come first. The candidates are made with the native turns only, so the
  // conjugated turns are appended once all are found.
  std::vector<std::pair<Axis, Turn>> conjugated;
  for (Axis t : kAxes) {
    if (std::any_of(axes.begin(), axes.end(), [&](const auto &e) { return e.first == t; }))
      continue;
    std::optional<Turn::Conjugated> best;
    std::size_t best_cost = 0;
    for (const auto &[a, kind] : axes) {
      for (const Matrix2 &c : cliffords) {
        if (!equal(conjugate(c, pauli(a)), pauli(t)))
          continue;
        auto before = one(adjoint(c), 0, {});
        auto after = one(c, 0, {});
        if (!before || !after)
          continue;
        const std::size_t cost = before->size() + after->size();
        if (!best || cost < best_cost) {
          best = Turn::Conjugated{kind, std::move(*before), std::move(*after)};
          best_cost = cost;
        }
      }
    }
    if (best)
      conjugated.emplace_back(t, Turn{std::move(*best)});
  }
  for (auto &turn : conjugated)
    turns.push_back(std::move(turn));
}

// ---- operations ----

std::optional<double> Synth::solve(std::span<const Matrix2> cliffords, const Matrix2 &m,
                                   Axis axis) {
  for (const Matrix2 &c : cliffords)
    if (equal(conjugate(c, pauli(Axis::Z)), pauli(axis)))
      return solve_in_frame(c, m);
  return std::nullopt;
}

std::optional<double> Synth::solve_in(std::size_t index, const Matrix2 &m) const {
  if (index >= cliffords.size())
    return std::nullopt;
  return solve_in_frame(cliffords[index], m);
}

std::optional<Gates> Synth::rotate(Axis axis, const ir::Operand &angle, ir::QubitId qubit,
                                   diag::Span span) const {
  const auto it =
      std::find_if(turns.begin(), turns.end(), [&](const auto &t) { return t.first == axis; });
  if (it == turns.end())
    return std::nullopt;
  auto rotation = [&](const ir::GateKind &kind) {
    ir::Gate g = one_qubit(kind, qubit, span);
    g.params = {angle};
    return g;
  };
  if (const auto *native = std::get_if<Turn::Native>(&it->second.v))
    return Gates{rotation(native->kind)};
  const auto &conj = std::get<Turn::Conjugated>(it->second.v);
  Gates out;
  out.reserve(conj.before.size() + 1 + conj.after.size());
  auto copy = [&](const ir::Gate &tmpl) {
    ir::Gate g = tmpl;
    for (std::size_t i = 0; i < g.controls.size(); ++i)
      g.controls.data()[i] = qubit;
    for (std::size_t i = 0; i < g.targets.size(); ++i)
      g.targets.data()[i] = qubit;
    g.span = span;
    out.push_back(std::move(g));
  };
  for (const ir::Gate &g : conj.before)
    copy(g);
  out.push_back(rotation(conj.kind));
  for (const ir::Gate &g : conj.after)
    copy(g);
  return out;
}

std::optional<Gates> Synth::rot(Axis axis, double angle, ir::QubitId qubit, diag::Span span) const {
  const double r = num::reduce_angle(angle);
  if (std::isnan(r) || std::abs(r) < num::kTolerance)
    return Gates{};
  return rotate(axis, ir::Operand::real(r), qubit, span);
}

std::optional<Gates> Synth::one(const Matrix2 &m, ir::QubitId qubit, diag::Span span) const {
  Best best(m, qubit);

  // A word of fixed gates from the table.
  if (const auto it = words.find(Unitary::key(m)); it != words.end()) {
    Gates word;
    for (const ir::GateKind &kind : it->second.second)
      word.push_back(one_qubit(kind, qubit, span));
    best.offer(std::move(word));
  }

  // One native rotation, alone or beside one fixed gate.
  for (const auto &[axis, kind] : axes) {
    const std::size_t frame = solve_frame_[static_cast<int>(axis)];
    if (best.open(0))
      if (const auto t = solve_in(frame, m))
        best.offer(rot(axis, *t, qubit, span));
    for (const ir::GateKind &f : fixed) {
      if (!best.open(1))
        break;
      const Matrix2 g = fixed_matrix(f);
      if (const auto t = solve_in(frame, m.multiply(adjoint(g)))) {
        Gates list{one_qubit(f, qubit, span)};
        if (append(list, rot(axis, *t, qubit, span)))
          best.offer(std::move(list));
      }
      if (const auto t = solve_in(frame, adjoint(g).multiply(m))) {
        Gates list;
        if (append(list, rot(axis, *t, qubit, span))) {
          list.push_back(one_qubit(f, qubit, span));
          best.offer(std::move(list));
        }
      }
    }
  }

  // Z rotations around sx: Rz(phi + pi) SX Rz(theta + pi) SX Rz(lambda), or with one SX when
  // theta is pi/2.
  const bool has_z =
      std::any_of(axes.begin(), axes.end(), [](const auto &e) { return e.first == Axis::Z; });
  if (has_sx && has_z && best.open(1)) {
    const auto [theta, phi, lambda] = codegen::zyz_angles(m);
    Gates list;
    bool ok = true;
    if (std::abs(theta - kPi / 2) < num::kTolerance) {
      ok = append(list, rot(Axis::Z, lambda - kPi / 2, qubit, span));
      list.push_back(one_qubit(K::Sx, qubit, span));
      ok = ok && append(list, rot(Axis::Z, phi + kPi / 2, qubit, span));
    } else {
      ok = append(list, rot(Axis::Z, lambda, qubit, span));
      list.push_back(one_qubit(K::Sx, qubit, span));
      ok = ok && append(list, rot(Axis::Z, theta + kPi, qubit, span));
      list.push_back(one_qubit(K::Sx, qubit, span));
      ok = ok && append(list, rot(Axis::Z, phi + kPi, qubit, span));
    }
    if (ok)
      best.offer(std::move(list));
  }

  // Euler angles about two axes that have turns, in the frame that maps Z and Y onto them.
  for (const auto &[a, ta] : turns) {
    for (const auto &[b, tb] : turns) {
      if (a == b || !best.open(0))
        continue;
      const Frame &frame = pair_frame_[static_cast<int>(a)][static_cast<int>(b)];
      if (frame.index >= cliffords.size())
        continue;
      const Matrix2 &c = cliffords[frame.index];
      const auto [theta, phi, lambda] = codegen::zyz_angles(adjoint(c).multiply(m).multiply(c));
      Gates list;
      if (append(list, rot(a, frame.sign_a * lambda, qubit, span)) &&
          append(list, rot(b, frame.sign_b * theta, qubit, span)) &&
          append(list, rot(a, frame.sign_a * phi, qubit, span)))
        best.offer(std::move(list));
    }
  }
  return best.take();
}

std::optional<Gates> Synth::cx(ir::QubitId control, ir::QubitId target, diag::Span span) const {
  for (const ir::GateKind &kind : controlled) {
    ir::Gate controlled_gate = one_qubit(kind, target, span);
    controlled_gate.controls = {control};
    if (kind.tag == K::X)
      return Gates{std::move(controlled_gate)};
    // W maps X onto the kind's matrix G (W^dagger G W = X): its columns are the sums and
    // differences of unit eigenvectors of G for +1 and -1.
    const Matrix2 g = fixed_matrix(kind);
    auto eigenvector = [&](double s) -> std::optional<std::pair<Complex, Complex>> {
      const Matrix2 p{(1.0 + s * g.a) / 2.0, s * g.b / 2.0, s * g.c / 2.0, (1.0 + s * g.d) / 2.0};
      const bool first = std::abs(p.a) + std::abs(p.c) > std::abs(p.b) + std::abs(p.d);
      const Complex x = first ? p.a : p.b, y = first ? p.c : p.d;
      const double norm = std::sqrt(std::norm(x) + std::norm(y));
      if (!(norm > num::kTolerance))
        return std::nullopt;
      return std::pair{x / norm, y / norm};
    };
    const auto plus = eigenvector(1.0), minus = eigenvector(-1.0);
    if (!plus || !minus)
      continue;
    const double r = std::sqrt(0.5);
    const auto [p0, p1] = *plus;
    const auto [q0, q1] = *minus;
    const Matrix2 w{(p0 + q0) * r, (p0 - q0) * r, (p1 + q1) * r, (p1 - q1) * r};
    auto before = one(w, target, span);
    auto after = one(adjoint(w), target, span);
    if (!before || !after)
      continue;
    Gates out = std::move(*before);
    out.push_back(std::move(controlled_gate));
    append(out, std::move(after));
    return out;
  }
  return std::nullopt;
}

} // namespace vorn::synth
