// Pauli propagation: the expectation of one Pauli product in the state a measurement-free program
// prepares from |0...0>, without a state vector. The product is carried backwards through the
// gates (the Heisenberg picture) as a real-weighted sum of Pauli strings; at the start of the
// program only the strings of I and Z count. Clifford gates keep the number of strings; each
// other rotation can double it, so small weights are pruned and the sum is capped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>
#include <vector>

#include "ir/ir.hpp"
#include "support/num.hpp"

namespace vorn::pauli {

// Weights below this (and weights that are not a number) are dropped after every rotation.
inline constexpr double kPruneBelow = num::kTightTolerance;
// The most strings the sum may hold after a rotation.
inline constexpr std::size_t kMaxStrings = 65'536;

// One factor of the product: the qubit and its X and Z bits (X = (1, 0), Y = (1, 1), Z = (0, 1)).
struct Factor {
  std::uint64_t qubit = 0;
  bool x = false;
  bool z = false;
  bool operator==(const Factor &) const = default;
};

// A Pauli string: `words` words of X bits, then `words` words of Z bits; qubit q is bit q % 64 of
// word q / 64 of each half. No phase is kept: every weight stays real.
using String = std::vector<std::uint64_t>;

struct StringHash {
  std::size_t operator()(const String &s) const noexcept;
};

// The working sum: Pauli string to weight. Its visiting order is not fixed, so nothing that is
// reported may depend on it (see `expectation_in_zero`).
class Terms {
public:
  // The sum over `num_qubits` qubits holding no string.
  explicit Terms(std::size_t num_qubits);

  std::size_t words() const { return words_; }
  std::size_t size() const { return map_.size(); }
  const std::unordered_map<String, double, StringHash> &map() const { return map_; }

  // Adds `weight` to the string's entry (creating it at 0).
  void add(const String &s, double weight);

  // Conjugation by a CX from `control` to `target`: only the strings it changes are touched.
  void cx(std::size_t control, std::size_t target);
  // Conjugation by exp(-i angle P / 2), P the one-qubit Pauli with bits (px, pz) on `qubit`:
  // every string anticommuting with P becomes cos(angle) of itself plus sin(angle) of its
  // product with P, the sign from the order of the two in the cycle X, Y, Z.
  void rotate(std::size_t qubit, bool px, bool pz, double angle);
  // Drops the weights below kPruneBelow and those that are not a number.
  void prune();

  // The value in |0...0>: the summed weights of the strings without an X bit, added in the
  // order of the strings so that the sum does not follow the map's order.
  double expectation_in_zero() const;

private:
  std::size_t words_;
  std::unordered_map<String, double, StringHash> map_;
};

// The expectation in the state `program` prepares from |0...0> of the product of `factors`
// (weight 1; the caller applies the coefficient). The program is translated on a copy into
// rz, sx and cx first and only read. Fails with "cannot propagate a Pauli through `{}`" for a
// gate without a rule, "cannot propagate a Pauli through a rotation whose angle is only known at
// run time", or "the light cone of a term is too wide for a state vector and its Pauli expansion
// grew past 65536 strings".
[[nodiscard]] std::expected<double, std::string> propagate(const ir::Program &program,
                                                           const std::vector<Factor> &factors);

} // namespace vorn::pauli
