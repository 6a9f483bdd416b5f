// Dense unitaries on up to three qubits and the commutation test built on them: the exact
// arithmetic under the optimiser's gate passes and under synthesis; the synthesis context of a
// gate set, which expresses one-qubit unitaries, rotations and CX in the set's own gates; and
// window resynthesis, which replaces short runs of gates by cheaper equivalents found in a table
// of two-qubit words or by the KAK and Shannon decompositions.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "ir/ir.hpp"

namespace vorn::transpile {
struct GateSet;
} // namespace vorn::transpile

namespace vorn::kak {
struct Piece;
} // namespace vorn::kak

namespace vorn::synth {

using Complex = std::complex<double>;
using ir::Matrix2;

// ---- gate parameters ----

// Every parameter as a float (Bool 1.0/0.0, Int its value, Double itself), or nothing when any
// of them is a value known only at run time. Unlike ir::Gate::constant_params, which skips such
// values, this refuses the whole list: a gate with a run-time angle has no matrix.
std::optional<std::vector<double>> gate_params(std::span<const ir::Operand> params);

// ---- dense unitaries ----

// The dim x dim matrix of an operator on a list of qubits, row-major. Bit k of a basis state's
// number is the qubit at position k of the list: the first listed qubit is the least significant.
struct Unitary {
  std::vector<Complex> data;
  std::uint64_t dim = 0;

  // The largest qubit list any operation here accepts.
  static constexpr std::size_t kMaxQubits = 3;

  static Unitary identity(std::size_t num_qubits);
  // The gate's matrix on `qubits` (at most three): the controls act on every target, a swap with
  // two targets exchanges them, another kind applies its 2x2 matrix to each target in turn.
  // Nothing when a control or target is not in the list, a parameter is a run-time value, or the
  // list is longer than three.
  static std::optional<Unitary> gate(const ir::Gate &gate, std::span<const ir::QubitId> qubits);
  // The product of the gates' matrices, in program order (the first gate acts first); the
  // identity for no gates; nothing as soon as one gate has no matrix.
  static std::optional<Unitary> of(std::span<const ir::Gate> gates,
                                   std::span<const ir::QubitId> qubits);
  // The 4x4 operator that applies `a` to the first qubit and `b` to the second (b ⊗ a).
  static Unitary kron(const Matrix2 &a, const Matrix2 &b);

  // self x other: `other` acts first. Requires equal dimensions.
  Unitary after(const Unitary &other) const;
  Unitary adjoint() const;
  // Whether `other` equals self times one phase of modulus 1 (within 1e-9 per entry).
  bool same(const Unitary &other) const;
  // The two one-qubit factors (first qubit, second qubit) of a 4x4 tensor product, each unitary
  // up to its own phase; nothing for another size or an entangling matrix.
  std::optional<std::pair<Matrix2, Matrix2>> split() const;
  // Integers that are equal for matrices equal up to phase and rounding to 1e-6: the entries
  // rotated so that the first one above 1e-6 is real and positive, scaled by 1e6 and rounded.
  std::vector<std::int64_t> key() const;
  static std::vector<std::int64_t> key(const Matrix2 &m);
  // The same key written into `out`, whose storage a loop over many matrices can keep.
  static void key(const Matrix2 &m, std::vector<std::int64_t> &out);

  const Complex &operator()(std::size_t row, std::size_t col) const {
    return data[row * dim + col];
  }
  bool operator==(const Unitary &) const = default;
};

// ---- commutation ----

// Whether the two gates commute exactly (no allowance for a phase): their matrices on the qubits
// they name together, at most three, give products equal within 1e-9 in either order. False for
// more than three qubits, even disjoint ones, and for a run-time parameter.
bool commute(const ir::Gate &a, const ir::Gate &b);

// ---- synthesis context of a gate set ----

// A rotation axis; R_a(t) = exp(-i t P_a / 2) with P_a its Pauli matrix.
enum class Axis : std::uint8_t { X = 0, Y = 1, Z = 2 };

// How a rotation about one axis is made: one gate of a rotation kind with the angle, or that
// gate between the fixed templates `before` and `after` (one-qubit gates on qubit 0 with the
// empty span, which `Synth::rotate` moves onto the real qubit and span).
struct Turn {
  struct Native {
    ir::GateKind kind;
    bool operator==(const Native &) const = default;
  };
  struct Conjugated {
    ir::GateKind kind;
    std::vector<ir::Gate> before;
    std::vector<ir::Gate> after;
    bool operator==(const Conjugated &) const = default;
  };
  std::variant<Native, Conjugated> v;
  bool operator==(const Turn &) const = default;
};

struct KeyHash {
  std::size_t operator()(const std::vector<std::int64_t> &key) const noexcept;
};

// What one gate set needs to express one-qubit unitaries, rotations and CX. Built once per set
// and only read afterwards, so readers may share it.
struct Synth {
  using Gates = std::vector<ir::Gate>;
  using Word = std::pair<Matrix2, std::vector<ir::GateKind>>;

  // Of x, y, z, h, s, sdg, t, tdg, sx, sxdg, in this order, those the set holds uncontrolled.
  std::vector<ir::GateKind> fixed;
  // The native rotation axes, in the order Z (rz, else r1), X (rx), Y (ry).
  std::vector<std::pair<Axis, ir::GateKind>> axes;
  // A native turn per axis of `axes`, then a conjugated one per other axis that has one (X, Y,
  // Z order); at most one per axis, none without native axes.
  std::vector<std::pair<Axis, Turn>> turns;
  // Key of a matrix (Unitary::key) -> the matrix and the first shortest word of `fixed` kinds,
  // in time order, that makes it up to phase. Holds the identity with the empty word; words of
  // at most eight kinds; at most 2000 entries with a native axis, 50000 without.
  std::unordered_map<std::vector<std::int64_t>, Word, KeyHash> words;
  // The 24 one-qubit Cliffords up to phase, breadth first from I under H and S.
  std::vector<Matrix2> cliffords;
  // Of x, z, y, h, in this order, those the set holds with exactly one control.
  std::vector<ir::GateKind> controlled;
  bool has_sx = false;

  explicit Synth(const transpile::GateSet &set);

  // The first shortest gate list found that makes `m` on `qubit` up to phase, each gate with
  // `span`; the empty list for the identity; nothing when no candidate reproduces `m`.
  std::optional<Gates> one(const Matrix2 &m, ir::QubitId qubit, diag::Span span) const;
  // The rotation by `angle` (a constant, or a run-time value that passes through) about `axis`;
  // nothing when the set has no turn for the axis.
  std::optional<Gates> rotate(Axis axis, const ir::Operand &angle, ir::QubitId qubit,
                              diag::Span span) const;
  // A constant rotation with its angle reduced into (-pi, pi]: no gates when that is below 1e-9
  // in magnitude or not a number, else `rotate`.
  std::optional<Gates> rot(Axis axis, double angle, ir::QubitId qubit, diag::Span span) const;
  // CX from `control` to `target` through the first kind of `controlled` that works.
  std::optional<Gates> cx(ir::QubitId control, ir::QubitId target, diag::Span span) const;
  // The angle t with m = R_a(t) up to phase, read in the frame of the first Clifford C with
  // C P_Z C^dagger = P_a (-P_a does not count); nothing when m is no such rotation there.
  static std::optional<double> solve(std::span<const Matrix2> cliffords, const Matrix2 &m,
                                     Axis axis);

private:
  // Frames read on every call of `one`, found once: per axis the Clifford that `solve` uses, and
  // per ordered pair of axes (a, b) the Clifford C with C P_Z C^dagger = s_a P_a and
  // C P_Y C^dagger = s_b P_b with its signs. An index of cliffords.size() means none.
  struct Frame {
    std::size_t index = 0;
    double sign_a = 1.0, sign_b = 1.0;
  };
  std::size_t solve_frame_[3] = {};
  Frame pair_frame_[3][3] = {};

  std::optional<double> solve_in(std::size_t index, const Matrix2 &m) const;
};

// ---- cost models ----

// The order in which gate lists are compared; the keyword is the user's name for it.
enum class CostModel : std::uint8_t { Gates = 0, Cx = 1, Ibm = 2 };

// "gates", "cx" or "ibm"; nothing for another text.
std::optional<CostModel> cost_model(std::string_view keyword);
std::string_view keyword(CostModel model);

// (primary, secondary), compared lexicographically; a list is cheaper when strictly lower.
using Cost = std::pair<std::uint64_t, std::uint64_t>;

// One gate: "gates" counts gates, then multi-qubit gates; "cx" multi-qubit gates, then gates;
// "ibm" weighs a multi-qubit gate as 10, the diagonal one-qubit kinds (z, s, sdg, t, tdg, rz,
// r1) as 0 and other one-qubit gates as 1, then counts gates.
Cost cost(CostModel model, const ir::Gate &gate);
// The component-wise sum over the list; (0, 0) for no gates.
Cost cost(CostModel model, std::span<const ir::Gate> gates);

// ---- two-qubit word table ----

// Every distinct two-qubit operator made by a word of at most `depth` letters over an alphabet
// of the set's fixed one-qubit gates, its singly controlled x, y, z, h and its swap, on local
// qubits 0 and 1, with the first word found for it (shortest first).
struct Pairs {
  using Word = std::vector<std::uint32_t>;

  // Letters: gates on local qubits 0 and 1 without parameters, span (0, 0).
  std::vector<ir::Gate> alphabet;
  // Entry 0 is the identity with the empty word; at most kMaxProducts entries.
  std::vector<std::pair<Unitary, Word>> products;
  // Of rz, r1, rx, ry, in this order, those the set holds with one control.
  std::vector<ir::GateKind> rotations;
  // Unitary::key of each entry of `products` -> its index.
  std::unordered_map<std::vector<std::int64_t>, std::size_t, KeyHash> by_key;
  // The first eight integers of every key of `by_key`, which depend on the first row alone: a
  // lookup whose first row is not here is a miss without the rest of the product.
  std::unordered_set<std::vector<std::int64_t>, KeyHash> by_first_row;

  static constexpr std::size_t kMaxProducts = 50000;

  // The table breadth first to `depth` letters (the resynthesis uses at most 3).
  Pairs(const transpile::GateSet &set, const Synth &synth, std::size_t depth);

  // The letters of a word, copied, in order.
  std::vector<ir::Gate> word(std::span<const std::uint32_t> indices) const;
  // The cheapest verified gate list on local qubits 0 and 1, of at most `limit` gates, that
  // makes the 4x4 `target` up to phase; an equally cheap later candidate never replaces an
  // earlier one. Candidates in order: a tensor product, a meet in the middle over the table,
  // one two-qubit letter peeled off either end, one controlled rotation.
  std::optional<std::vector<ir::Gate>> find(const Unitary &target, const Synth &synth,
                                            std::size_t limit, CostModel model) const;
};

// ---- window search ----

// The peephole engine of window resynthesis: replaces the cheapest-to-find window of gates on
// one to three qubits that ends at the last operation of a list by a cheaper list in the set.
struct Search {
  using Gates = std::vector<ir::Gate>;

  struct Replacement {
    std::vector<std::size_t> positions; // ascending: the operations to remove
    Gates gates;                        // on the program's qubits, the last operation's span
    bool operator==(const Replacement &) const = default;
  };

  // A cached synthesis result with the matrix it was made for: keys are rounded, so a hit is
  // checked against the window before it is used.
  struct Cached {
    Unitary matrix;
    std::optional<Gates> gates;
  };
  struct CacheKeyHash {
    std::size_t
    operator()(const std::pair<std::size_t, std::vector<std::int64_t>> &k) const noexcept;
  };

  // The search of one resynthesis call: the set's context, its word table of depth
  // ceil(length / 2) capped at 3, and an empty cache.
  static Search assemble(const transpile::GateSet &set, std::size_t length, CostModel model);

  Synth synthesizer;
  Pairs pairs;
  std::unordered_map<std::pair<std::size_t, std::vector<std::int64_t>>, Cached, CacheKeyHash> cache;
  std::size_t length = 1;
  CostModel cost_model = CostModel::Gates;
  // The pairs of qubits a two-qubit gate may join, each (smaller, larger), sorted; nothing when
  // any pair may. A program already placed on a coupling map keeps every two-qubit gate on an
  // edge: a window whose replacement would join other qubits is left as it is.
  std::optional<std::vector<std::pair<ir::QubitId, ir::QubitId>>> joined;

  // Narrow: length 1 under "gates": few short windows on at most two qubits and no
  // decompositions. Wide otherwise.
  bool narrow() const { return length == 1 && cost_model == CostModel::Gates; }

  // The first window ending at the last operation, from the largest down, whose synthesis is
  // strictly cheaper and whose two-qubit gates all join pairs `joined` allows; nothing when
  // there is none. The list is not changed.
  std::optional<Replacement> window(std::span<const ir::Op> ops);
  // The pieces of a decomposition as gates on `qubits`, kept only when they reproduce `target`
  // up to phase; nothing in narrow mode.
  std::optional<Gates> build(std::span<const kak::Piece> pieces,
                             std::span<const ir::QubitId> qubits, const Unitary &target) const;
  // The cheaper present list, the first between equals; nothing when both are absent.
  static std::optional<Gates> best(std::optional<Gates> a, std::optional<Gates> b, CostModel model);

  // Whether a narrow search passes over the two-wire windows that no single gate can make without
  // looking them up; the results are the same either way, only the work differs.
  bool screen = true;

  // How often a window's matrix was answered from the cache, how often it was synthesised, and
  // how often it was passed over unsynthesised because no single gate could make it.
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t screened = 0;
};

// ---- window resynthesis ----

// Replaces runs of gates on one, two or three qubits in every block by cheaper equivalents in
// `set` under `model` (up to global phase). `length` 0 switches it off; 1 to 6 bound the size of
// a replacement from one-qubit synthesis and the word table, and set the table's depth. Returns
// the number of replacements.
std::uint64_t resynthesize(ir::Program &program, const transpile::GateSet &set, std::size_t length,
                           CostModel model);
// The same on a program placed on a coupling map: every two-qubit gate a replacement brings
// joins two qubits that one of `edges` joins (in either direction).
std::uint64_t resynthesize(ir::Program &program, const transpile::GateSet &set, std::size_t length,
                           CostModel model,
                           std::span<const std::pair<std::uint64_t, std::uint64_t>> edges);
// The same with a search already assembled (for a length of at least 1), whose cache and
// counters it leaves filled.
std::uint64_t resynthesize(ir::Program &program, Search &search);

} // namespace vorn::synth
