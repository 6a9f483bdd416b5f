#include "analysis/pauli.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <utility>

#include "opt/transpile.hpp"
#include "support/panic.hpp"

namespace vorn::pauli {

namespace {

bool bit(const String &s, std::size_t word, std::size_t q) {
  return ((s[word + q / 64] >> (q % 64)) & 1) != 0;
}
void flip(String &s, std::size_t word, std::size_t q) {
  s[word + q / 64] ^= std::uint64_t{1} << (q % 64);
}

// X = 0, Y = 1, Z = 2 from the two bits of a non-identity factor.
int letter(bool x, bool z) { return x ? (z ? 1 : 0) : 2; }

std::string no_rule(std::string_view name) {
  return "cannot propagate a Pauli through `" + std::string(name) + "`";
}

// The rotation an uncontrolled one-qubit kind amounts to: its axis bits and angle, the angle
// nothing when it is the gate's parameter.
struct Rotation {
  bool x;
  bool z;
  std::optional<double> angle;
};

std::optional<Rotation> rotation_of(ir::GateKind::Tag tag) {
  const ir::PauliRotation &r = ir::gate_info(tag).rotation;
  if (!r.any)
    return std::nullopt;
  return Rotation{r.x, r.z, r.by_parameter ? std::nullopt : std::optional<double>(r.angle)};
}

} // namespace

std::size_t StringHash::operator()(const String &s) const noexcept {
  // A 64-bit multiply-xorshift mix per word: strings differ in few bits, so every bit must
  // reach the whole hash.
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ s.size();
  for (const std::uint64_t w : s) {
    h ^= w + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 31;
  }
  return static_cast<std::size_t>(h);
}

Terms::Terms(std::size_t num_qubits) : words_(std::max<std::size_t>(1, (num_qubits + 63) / 64)) {}

void Terms::add(const String &s, double weight) { map_[s] += weight; }

void Terms::cx(std::size_t control, std::size_t target) {
  if (control / 64 >= words_ || target / 64 >= words_)
    panic("a CX beyond the qubits of a Pauli sum");
  const std::size_t zw = words_;
  std::vector<decltype(map_)::node_type> changed;
  for (auto it = map_.begin(); it != map_.end();) {
    if (bit(it->first, 0, control) || bit(it->first, zw, target))
      changed.push_back(map_.extract(it++));
    else
      ++it;
  }
  for (auto &node : changed) {
    String &s = node.key();
    const bool xc = bit(s, 0, control);
    const bool zc = bit(s, zw, control);
    const bool xt = bit(s, 0, target);
    const bool zt = bit(s, zw, target);
    if (xc && zt && xt == zc)
      node.mapped() = -node.mapped();
    if (zt)
      flip(s, zw, control);
    if (xc)
      flip(s, 0, target);
    // The changed strings map one to one onto changed strings, so nothing is met twice.
    map_.insert(std::move(node));
  }
}

void Terms::rotate(std::size_t qubit, bool px, bool pz, double angle) {
  if (qubit / 64 >= words_)
    panic("a rotation beyond the qubits of a Pauli sum");
  const std::size_t zw = words_;
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  const int axis = letter(px, pz);
  std::vector<std::pair<String, double>> hit;
  for (auto &[key, weight] : map_) {
    const bool x = bit(key, 0, qubit);
    const bool z = bit(key, zw, qubit);
    if ((x && pz) != (z && px)) {
      hit.emplace_back(key, weight);
      weight *= c;
    }
  }
  // Every entry takes its cosine before any takes a sine part: s -> s P is one to one, so each
  // entry gains at most one term here and the result does not depend on the visiting order.
  for (auto &[key, weight] : hit) {
    const int factor = letter(bit(key, 0, qubit), bit(key, zw, qubit));
    const double sign = (axis - factor + 3) % 3 == 1 ? 1.0 : -1.0;
    if (px)
      flip(key, 0, qubit);
    if (pz)
      flip(key, zw, qubit);
    map_[key] += sign * weight * s;
  }
}

void Terms::prune() {
  std::erase_if(map_, [](const auto &entry) {
    return !(std::fabs(entry.second) >= kPruneBelow); // NaN fails every comparison
  });
}

double Terms::expectation_in_zero() const {
  std::vector<std::pair<const String *, double>> diagonal;
  for (const auto &[key, weight] : map_)
    if (std::all_of(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(words_),
                    [](std::uint64_t w) { return w == 0; }))
      diagonal.emplace_back(&key, weight);
  std::sort(diagonal.begin(), diagonal.end(),
            [](const auto &a, const auto &b) { return *a.first < *b.first; });
  double sum = 0.0;
  for (const auto &[key, weight] : diagonal)
    sum += weight;
  return sum;
}

std::expected<double, std::string> propagate(const ir::Program &program,
                                             const std::vector<Factor> &factors) {
  ir::Program copy = program;
  const auto set = transpile::GateSet::parse("rz-sx-cx");
  if (!set)
    panic("the gate set rz-sx-cx does not parse: " + set.error());
  (void)transpile::transpile(copy, *set);

  const std::vector<const ir::Gate *> gates = copy.gates();
  // Wide enough for every qubit named anywhere, so a stray index never reads past a string.
  std::uint64_t width = copy.num_qubits;
  for (const Factor &f : factors)
    width = std::max(width, f.qubit + 1);
  for (const ir::Gate *g : gates) {
    for (const ir::QubitId q : g->controls)
      width = std::max<std::uint64_t>(width, std::uint64_t{q} + 1);
    for (const ir::QubitId q : g->targets)
      width = std::max<std::uint64_t>(width, std::uint64_t{q} + 1);
  }

  Terms terms(static_cast<std::size_t>(width));
  String start(2 * terms.words(), 0);
  for (const Factor &f : factors) {
    const std::uint64_t mask = std::uint64_t{1} << (f.qubit % 64);
    const std::size_t word = static_cast<std::size_t>(f.qubit / 64);
    start[word] = f.x ? start[word] | mask : start[word] & ~mask;
    start[terms.words() + word] =
        f.z ? start[terms.words() + word] | mask : start[terms.words() + word] & ~mask;
  }
  terms.add(start, 1.0);

  for (auto it = gates.rbegin(); it != gates.rend(); ++it) {
    const ir::Gate &g = **it;
    const ir::GateKind::Tag tag = g.kind.tag;
    if (tag == ir::GateKind::X && g.controls.size() == 1 && !g.targets.empty()) {
      if (g.controls[0] != g.targets[0]) // a control on its own target does nothing
        terms.cx(g.controls[0], g.targets[0]);
      continue;
    }
    if (tag == ir::GateKind::I && g.controls.empty())
      continue;
    if (!g.controls.empty())
      return std::unexpected(no_rule(g.kind.name()));
    const std::optional<Rotation> r = rotation_of(tag);
    if (!r)
      return std::unexpected(no_rule(g.kind.name()));
    std::optional<double> angle = r->angle;
    if (!angle) {
      angle = ir::constant_angle(g);
      if (!angle)
        return std::unexpected(std::string(
            "cannot propagate a Pauli through a rotation whose angle is only known at run time"));
    }
    if (g.targets.empty())
      continue; // a rotation of no qubit changes nothing
    terms.rotate(g.targets[0], r->x, r->z, *angle);
    terms.prune();
    if (terms.size() > kMaxStrings)
      return std::unexpected("the light cone of a term is too wide for a state vector and its "
                             "Pauli expansion grew past " +
                             std::to_string(kMaxStrings) + " strings");
  }
  return terms.expectation_in_zero();
}

} // namespace vorn::pauli
