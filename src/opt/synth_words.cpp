// Cost models and the two-qubit word table: the short words over a two-qubit alphabet and the
// search for the cheapest gate list that makes a given 4x4 unitary.
#include <array>
#include <cmath>
#include <utility>

#include "opt/synth.hpp"
#include "opt/transpile.hpp"
#include "support/num.hpp"
#include "support/panic.hpp"

namespace vorn::synth {

namespace {

using K = ir::GateKind;
using Gates = std::vector<ir::Gate>;

constexpr std::array<K::Tag, 4> kControlledLetters = {K::X, K::Y, K::Z, K::H};
constexpr std::array<K::Tag, 4> kRotationKinds = {K::Rz, K::R1, K::Rx, K::Ry};
constexpr std::array<ir::QubitId, 2> kLocal = {0, 1};

ir::Gate letter(const ir::GateKind &kind, std::vector<ir::QubitId> controls,
                std::vector<ir::QubitId> targets) {
  ir::Gate g;
  g.kind = kind;
  for (ir::QubitId q : controls)
    g.controls.push_back(q);
  for (ir::QubitId q : targets)
    g.targets.push_back(q);
  return g;
}

bool multi_qubit(const ir::Gate &g) { return g.controls.size() + g.targets.size() >= 2; }

// The best candidate so far. Offers are judged by length, then by cost, and only then verified,
// so that a list which could not win is never multiplied out.
class Best {
public:
  Best(const Unitary &target, std::size_t limit, CostModel model)
      : target_(target), limit_(limit), model_(model) {}

  // Whether a list of `size` gates and cost `c` could still be accepted.
  bool worth(std::size_t size, Cost c) const {
    return size <= limit_ && (!result_ || c < best_cost_);
  }

  void offer(std::optional<Gates> candidate) {
    if (!candidate)
      return;
    const Cost c = cost(model_, *candidate);
    if (!worth(candidate->size(), c))
      return;
    const auto u = Unitary::of(*candidate, kLocal);
    if (!u || !u->same(target_))
      return;
    result_ = std::move(candidate);
    best_cost_ = c;
  }

  std::optional<Gates> take() { return std::move(result_); }

private:
  const Unitary &target_;
  std::size_t limit_;
  CostModel model_;
  std::optional<Gates> result_;
  Cost best_cost_{};
};

// The two one-qubit factors of a 4x4 tensor product synthesised on local qubits 0 and 1.
std::optional<Gates> local(const Unitary &v, const Synth &synth) {
  const auto factors = v.split();
  if (!factors)
    return std::nullopt;
  auto first = synth.one(factors->first, 0, {});
  if (!first)
    return std::nullopt;
  auto second = synth.one(factors->second, 1, {});
  if (!second)
    return std::nullopt;
  first->insert(first->end(), second->begin(), second->end());
  return first;
}

// Entry (i, k) of x x adjoint(y) for 4x4 matrices, always summed in the same order, so that the
// first row alone gives the same numbers as the whole product.
Complex times_adjoint_entry(const Unitary &x, const Unitary &y, std::size_t i, std::size_t k) {
  Complex s{};
  for (std::size_t j = 0; j < 4; ++j) {
    const Complex a = x.data[i * 4 + j], b = std::conj(y.data[k * 4 + j]);
    s += Complex{a.real() * b.real() - a.imag() * b.imag(),
                 a.real() * b.imag() + a.imag() * b.real()};
  }
  return s;
}

Unitary times_adjoint(const Unitary &x, const Unitary &y) {
  Unitary r;
  r.dim = 4;
  r.data.resize(16);
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t k = 0; k < 4; ++k)
      r.data[i * 4 + k] = times_adjoint_entry(x, y, i, k);
  return r;
}

// The key of a 4x4 unitary's first row. A unitary row has an entry of modulus at least 1/2, so
// the phase that Unitary::key fixes is read within it, and these are the first eight integers of
// the whole key.
std::vector<std::int64_t> first_row_key(const Complex *row) {
  return Unitary::key(Matrix2{row[0], row[1], row[2], row[3]});
}

// The angle of the controlled rotation `kind` with control bit a and target bit b that `u` may
// be; nothing when the entries rule the form out.
std::optional<double> rotation_angle(const Unitary &u, K::Tag kind, std::size_t a, std::size_t b) {
  const std::size_t ta = std::size_t{1} << a, tb = std::size_t{1} << b;
  if (std::abs(u(0, tb)) > num::kTolerance || std::abs(u(tb, 0)) > num::kTolerance ||
      !(std::abs(u(0, 0)) >= num::kTolerance))
    return std::nullopt;
  const Complex w = u(0, 0), c = u(ta, ta) / w, d = u(3, 3) / w;
  switch (kind) {
  case K::Rx:
    return 2.0 * std::atan2(-(u(ta, 3) / w).imag(), c.real());
  case K::Ry:
    return 2.0 * std::atan2((u(3, ta) / w).real(), c.real());
  case K::Rz:
    return 2.0 * std::atan2(d.imag(), d.real());
  case K::R1:
    return std::atan2(d.imag(), d.real());
  default:
    return std::nullopt;
  }
}

} // namespace

// ---- cost models ----

std::optional<CostModel> cost_model(std::string_view keyword) {
  if (keyword == "gates")
    return CostModel::Gates;
  if (keyword == "cx")
    return CostModel::Cx;
  if (keyword == "ibm")
    return CostModel::Ibm;
  return std::nullopt;
}

std::string_view keyword(CostModel model) {
  switch (model) {
  case CostModel::Cx:
    return "cx";
  case CostModel::Ibm:
    return "ibm";
  case CostModel::Gates:
    break;
  }
  return "gates";
}

Cost cost(CostModel model, const ir::Gate &gate) {
  const bool multi = multi_qubit(gate);
  switch (model) {
  case CostModel::Gates:
    return {1, multi ? 1 : 0};
  case CostModel::Cx:
    return {multi ? 1 : 0, 1};
  case CostModel::Ibm:
    break;
  }
  if (multi)
    return {10, 1};
  switch (gate.kind.tag) {
  case K::Z:
  case K::S:
  case K::Sdg:
  case K::T:
  case K::Tdg:
  case K::Rz:
  case K::R1:
    return {0, 1};
  default:
    return {1, 1};
  }
}

Cost cost(CostModel model, std::span<const ir::Gate> gates) {
  Cost sum{0, 0};
  for (const ir::Gate &g : gates) {
    const Cost c = cost(model, g);
    sum.first += c.first;
    sum.second += c.second;
  }
  return sum;
}

// ---- the word table ----

Pairs::Pairs(const transpile::GateSet &set, const Synth &synth, std::size_t depth) {
  for (const ir::GateKind &kind : synth.fixed) {
    alphabet.push_back(letter(kind, {}, {0}));
    alphabet.push_back(letter(kind, {}, {1}));
  }
  for (K::Tag tag : kControlledLetters)
    if (set.contains(tag, 1)) {
      alphabet.push_back(letter(tag, {0}, {1}));
      alphabet.push_back(letter(tag, {1}, {0}));
    }
  if (set.contains(K::Swap, 0))
    alphabet.push_back(letter(K::Swap, {}, {0, 1}));
  for (K::Tag tag : kRotationKinds)
    if (set.contains(tag, 1))
      rotations.emplace_back(tag);

  std::vector<Unitary> letters;
  for (const ir::Gate &g : alphabet) {
    auto m = Unitary::gate(g, kLocal);
    if (!m)
      panic("a letter of the two-qubit alphabet has no matrix");
    letters.push_back(std::move(*m));
  }

  products.emplace_back(Unitary::identity(2), Word{});
  by_key.emplace(products[0].first.key(), 0);
  by_first_row.insert(first_row_key(products[0].first.data.data()));
  std::vector<std::size_t> frontier{0};
  for (std::size_t level = 0; level < depth && !frontier.empty(); ++level) {
    std::vector<std::size_t> next;
    for (std::size_t f : frontier)
      for (std::size_t i = 0; i < letters.size() && products.size() < kMaxProducts; ++i) {
        Unitary u = letters[i].after(products[f].first);
        auto key = u.key();
        if (by_key.contains(key))
          continue;
        Word w = products[f].second;
        w.push_back(static_cast<std::uint32_t>(i));
        by_key.emplace(std::move(key), products.size());
        by_first_row.insert(first_row_key(u.data.data()));
        next.push_back(products.size());
        products.emplace_back(std::move(u), std::move(w));
      }
    frontier = std::move(next);
  }
}

std::vector<ir::Gate> Pairs::word(std::span<const std::uint32_t> indices) const {
  std::vector<ir::Gate> gates;
  gates.reserve(indices.size());
  for (std::uint32_t i : indices)
    gates.push_back(alphabet[i]);
  return gates;
}

std::optional<std::vector<ir::Gate>> Pairs::find(const Unitary &target, const Synth &synth,
                                                 std::size_t limit, CostModel model) const {
  if (target.dim != 4 || target.data.size() != 16)
    return std::nullopt;
  Best best(target, limit, model);

  // 1. A tensor product of one-qubit gates.
  best.offer(local(target, synth));

  // 2. Meet in the middle: target = (word j) after (word e). Entry 0 is the identity, so the
  // first hit is the plain lookup of the target.
  std::vector<Cost> letter_cost;
  for (const ir::Gate &g : alphabet)
    letter_cost.push_back(cost(model, g));
  for (const auto &[matrix, word_e] : products) {
    if (word_e.size() > limit)
      break; // words come shortest first: no later entry fits either
    // The looked-up word only adds to the length and the cost: skip what could not win.
    Cost head{0, 0};
    for (std::uint32_t i : word_e) {
      head.first += letter_cost[i].first;
      head.second += letter_cost[i].second;
    }
    if (!best.worth(word_e.size(), head))
      continue;
    // Most entries fail on the first row, which costs a quarter of the product.
    std::array<Complex, 4> row;
    for (std::size_t k = 0; k < 4; ++k)
      row[k] = times_adjoint_entry(target, matrix, 0, k);
    if (!by_first_row.contains(first_row_key(row.data())))
      continue;
    const auto hit = by_key.find(times_adjoint(target, matrix).key());
    if (hit == by_key.end())
      continue;
    const Word &word_j = products[hit->second].second;
    Cost c = head;
    for (std::uint32_t i : word_j) {
      c.first += letter_cost[i].first;
      c.second += letter_cost[i].second;
    }
    if (!best.worth(word_e.size() + word_j.size(), c))
      continue;
    Gates list = word(word_e);
    const Gates tail = word(word_j);
    list.insert(list.end(), tail.begin(), tail.end());
    best.offer(std::move(list));
  }

  // 3. One two-qubit letter peeled off either end.
  for (const ir::Gate &l : alphabet) {
    if (!multi_qubit(l))
      continue;
    const auto g = Unitary::gate(l, kLocal);
    if (!g)
      continue;
    if (auto before = local(g->adjoint().after(target), synth)) {
      before->push_back(l);
      best.offer(std::move(before));
    }
    if (auto after = local(times_adjoint(target, *g), synth)) {
      after->insert(after->begin(), l);
      best.offer(std::move(after));
    }
  }

  // 4. One controlled rotation, control 0 first.
  for (const ir::GateKind &kind : rotations)
    for (const auto &[a, b] : {std::pair<std::size_t, std::size_t>{0, 1}, {1, 0}}) {
      const auto theta = rotation_angle(target, kind.tag, a, b);
      if (!theta)
        continue;
      ir::Gate g = letter(kind, {static_cast<ir::QubitId>(a)}, {static_cast<ir::QubitId>(b)});
      g.params.push_back(ir::Operand::real(*theta));
      best.offer(Gates{std::move(g)});
    }

  return best.take();
}

} // namespace vorn::synth
