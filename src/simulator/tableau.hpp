// The stabilizer tableau engine (Aaronson and Gottesman): n destabilizer rows, n stabilizer rows
// and one scratch row, each a Pauli string of bit-packed X and Z bits with a sign. Gates are
// decomposed into H, S and CX; measurement takes a random bit only when the outcome is random.
// Beside it, the same tableau transposed for long runs of gates (`Columns`), a measurement plan
// compiled once into the map that each shot evaluates (`Sampler`), and the test that decides
// whether a gate is Clifford.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "ir/ir.hpp"
#include "support/num.hpp"

namespace vorn::simulator::tableau {

// A quarter turn, the unit of the Clifford rotations.
using num::kHalfPi;

// The gate's constant parameters when it is Clifford, nothing otherwise. The kind decides for
// i, x, y, z, h, s, sdg, sx, sxdg and swap alone, x, y and z with one control, and rx, ry, rz
// and r1 alone, which count at a multiple of a quarter turn (within 1e-9 of one). Every other
// gate counts when its matrix is Clifford up to a global phase (`matrix_steps`): a unitary such
// as u3(pi/2, 0, pi), crz(-pi), crx(pi), cr1(pi). A parameter computed at run time is never
// Clifford.
std::optional<std::vector<double>> clifford(const ir::Gate &gate);

// Whether the gate's kind and control count alone decide whether it is Clifford (the table
// above); for the other gates only the matrix can tell.
bool by_kind(const ir::Gate &gate);

// One primitive of a Clifford action on the gate's qubits: H, S or a Pauli on `a`, or a
// controlled Pauli with control `a` and target `b`. Steps apply in list order.
struct Step {
  enum class Op : std::uint8_t { H, S, X, Y, Z, CX, CY, CZ };
  Op op;
  ir::QubitId a;
  ir::QubitId b = 0;
  bool operator==(const Step &) const = default;
};

// For a gate that its kind does not decide (`by_kind` is false), with its evaluated parameters:
// steps whose product is the gate's matrix up to a global phase, or nothing when the gate is not
// Clifford. An entry may miss by half the angle that the quarter-turn test lets a rotation miss
// by, since rotations move their entries by half their angle. An uncontrolled one-qubit gate
// becomes at most three H or S steps and one Pauli; a one-qubit gate with one control is
// Clifford only as i^k times a Pauli, the controlled Pauli followed by S^k on the control; with
// more controls only the identity is. A controlled swap, or a control on the target, is never
// Clifford here.
std::optional<std::vector<Step>> matrix_steps(const ir::Gate &gate, std::span<const double> params);

// Whether every gate of every block is Clifford (`clifford`): what the tableau can run.
bool all_clifford(const ir::Program &program);

// `clifford(gate).has_value()` without building the parameter list: the per-gate test of a run.
bool supported(const ir::Gate &gate);

// The number of quarter turns of a Clifford rotation, 0 to 3: the angle over a quarter turn
// rounded half away from zero, converted saturating (so any finite angle gives a count) and
// taken modulo 4 as a two's-complement 64-bit integer.
unsigned quarter_turns(double angle);

// The stabilizers of a tableau in reduced row-echelon form (columns: the X bits of qubits 0 to
// n - 1, then their Z bits), laid out as the tableau's rows are. Two tableaus describe the same
// state exactly when these are equal.
struct Canonical {
  std::vector<std::uint64_t> x; // n rows of `words` words
  std::vector<std::uint64_t> z;
  std::vector<std::uint8_t> phase; // n signs, 1 for minus
  bool operator==(const Canonical &) const = default;
};

namespace detail {

// The population count of processors without popcnt, word-parallel: std::popcount compiles to a
// library call on the baseline x86-64. The row products use it when the processor lacks popcnt.
inline unsigned portable_count(std::uint64_t v) {
  v = v - ((v >> 1) & 0x5555555555555555ULL);
  v = (v & 0x3333333333333333ULL) + ((v >> 2) & 0x3333333333333333ULL);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<unsigned>((v * 0x0101010101010101ULL) >> 56);
}

} // namespace detail

class Tableau {
public:
  // |0...0> over `n` qubits: destabilizer i is X on qubit i, stabilizer n + i is Z on qubit i.
  static Tableau create(std::size_t n);

  // The X and Z bits of a row at a qubit.
  std::pair<bool, bool> get(std::size_t row, std::size_t qubit) const;

  // The primitive updates, over rows 0 ... 2n - 1.
  void h(std::size_t qubit);
  void s(std::size_t qubit);
  void cx(std::size_t control, std::size_t target);

  // The engine side of the interpreter (exec::Backend): one gate that `clifford` accepts, with
  // its evaluated parameters, decomposed into the primitives; a rotation turns by
  // `quarter_turns` of its first parameter, and a gate its kind does not decide applies its
  // `matrix_steps`. A gate `clifford` rejects is a broken invariant of the caller (a panic), as
  // are a gate without a target and a qubit beyond the width. A control on the target, or a
  // swap of a qubit with itself, does nothing, as in the state vector. `supports` is `clifford`.
  std::size_t width() const { return num_qubits; }
  bool supports(const ir::Gate &gate) const { return supported(gate); }
  void gate(const ir::Gate &gate, std::span<const double> params);
  // A one-qubit gate given as its sequence of primitives ('H', 'S') and sign flips ('X', 'Y',
  // 'Z'), applied in one pass over the rows.
  void one_qubit(std::size_t qubit, std::string_view sequence);
  // X when `x`, then Z when `z`: flips the sign of every row that anticommutes with them (the
  // order changes only a global phase, which the tableau does not keep).
  void pauli(std::size_t qubit, bool x, bool z);

  // Row `target` := row `source` × row `target`, the sign from the product's power of i.
  void rowsum(std::size_t target, std::size_t source);
  void copy_row(std::size_t source, std::size_t target);

  // Measures a qubit: a random outcome is the lowest bit of one draw from `rng`; a determined
  // outcome takes no draw.
  bool measure(std::size_t qubit, std::uint64_t &rng);
  // The same measurement with a random outcome given by `choose()` instead of a draw.
  template <class Choose> bool measure_with(std::size_t qubit, Choose &&choose) {
    if (const std::optional<std::size_t> p = project(qubit)) {
      const bool outcome = choose();
      phase[*p] = outcome ? 1 : 0;
      return outcome;
    }
    return phase[2 * num_qubits] != 0;
  }

  // The reduced row-echelon form of the stabilizers, computed on a copy.
  Canonical canonical() const;

  // exec::Sample: one shot of the plan, measured in plan order on a copy with draws from `rng`;
  // each outcome lands in results[result] when the result fits. `prepared` is not used: the
  // tableau itself is the prepared state.
  template <class Prepared>
  void sample(const Prepared &, std::span<const std::pair<ir::QubitId, ir::ResultId>> plan,
              std::uint64_t &rng, std::vector<bool> &results) const {
    draw(plan, rng, results);
  }
  void draw(std::span<const std::pair<ir::QubitId, ir::ResultId>> plan, std::uint64_t &rng,
            std::vector<bool> &results) const;

  // equiv::Explore: the probability of outcome 1 (0.5 when random, else 0 or 1) without any
  // change, and the measurement with a given outcome (which a determined outcome ignores, and
  // which then leaves even the scratch row as it was).
  double chance(std::size_t qubit) const;
  void settle(std::size_t qubit, bool outcome);

  // Rows are row-major: row r is words r * words ... r * words + words - 1 of `x` and `z`, qubit
  // q at bit q % 64 of word q / 64; bits at and above n stay 0. Rows 0 ... n - 1 are the
  // destabilizers, n ... 2n - 1 the stabilizers, 2n the scratch row.
  std::vector<std::uint64_t> x;
  std::vector<std::uint64_t> z;
  std::vector<std::uint8_t> phase; // one sign per row, 1 for minus
  std::size_t num_qubits = 0;
  std::size_t words = 1;

private:
  // The row updates of a measurement of `qubit`. When the outcome is random the rows are
  // brought to the post-measurement form and the row whose sign takes the outcome is returned;
  // otherwise nothing changes but the scratch row, whose sign is the determined outcome.
  std::optional<std::size_t> project(std::size_t qubit);
  void check(std::size_t qubit) const;
  // Whether measuring `qubit` has a random outcome: some stabilizer has an X there.
  bool random(std::size_t qubit) const;
};

// The tableau transposed, for runs of gates: per qubit, the X bits of rows 0 ... 2n - 1 as
// `row_words` words (row r at bit r % 64 of word r / 64), the same for the Z bits, and the signs
// of the rows as one more such column. A one-qubit gate is then a few operations on two
// columns and a two-qubit gate on four, where the row layout touches one bit in each of 2n rows.
// The scratch row is not kept: `into` leaves it as it was. Gates act exactly as on the tableau.
class Columns {
public:
  static Columns of(const Tableau &t);
  // Writes rows 0 ... 2n - 1 of `t`, which has the same width.
  void into(Tableau &t) const;

  // exec::Backend, as the tableau's.
  std::size_t width() const { return num_qubits; }
  bool supports(const ir::Gate &gate) const { return supported(gate); }
  void gate(const ir::Gate &gate, std::span<const double> params);
  void pauli(std::size_t qubit, bool x, bool z);
  void h(std::size_t qubit);
  void s(std::size_t qubit);
  void cx(std::size_t control, std::size_t target);
  void one_qubit(std::size_t qubit, std::string_view sequence);

private:
  void check(std::size_t qubit) const;
  std::vector<std::uint64_t> x, z, sign;
  std::size_t num_qubits = 0;
  std::size_t row_words = 1;
};

// The tableau of per-shot runs: gates go to the rows until a stretch of them without a
// measurement has cost about what moving to the transposed layout and back costs, and to the
// columns from there on; a measurement brings the rows back. A short stretch thus stays on the
// rows, and a long one pays at most about twice the cheaper layout's cost. Every gate acts
// exactly as on the tableau, so results and draws are the tableau's.
class Hybrid {
public:
  explicit Hybrid(Tableau t) : rows_(std::move(t)) {}

  // exec::Backend and exec::Measured, as the tableau's.
  std::size_t width() const { return rows_.num_qubits; }
  bool supports(const ir::Gate &gate) const { return supported(gate); }
  void gate(const ir::Gate &gate, std::span<const double> params);
  void pauli(std::size_t qubit, bool x, bool z);
  bool measure(std::size_t qubit, std::uint64_t &rng) { return rows().measure(qubit, rng); }

  // The tableau, the columns written back first when gates went there.
  Tableau &rows();

private:
  Tableau rows_;
  std::optional<Columns> columns_;
  std::size_t stretch_ = 0; // gates on the rows since the rows were last needed
};

// A measurement plan compiled against a prepared tableau. The rows' X and Z bits, and so which
// measurements are random, do not depend on the outcomes; each sign is a fixed bit XOR a subset
// of the earlier random outcomes. One symbolic pass in plan order finds, for every measurement,
// either a new random outcome or that affine map, so a shot is its draws followed by parities
// of words. A shot takes the same draws from `rng`, in the same order, and gives the same
// results as `Tableau::draw` on the same tableau.
class Sampler {
public:
  static Sampler compile(const Tableau &t,
                         std::span<const std::pair<ir::QubitId, ir::ResultId>> plan);
  // One shot: each outcome lands in results[result] when the result fits.
  void draw(std::uint64_t &rng, std::vector<bool> &results);
  // The draws of one shot: the plan's random outcomes.
  std::size_t draws() const { return randoms_; }
  // The outcome of plan entry `i` when the random outcomes are `drawn` (outcome j at bit j % 64
  // of word j / 64), as `draw` finds it.
  bool outcome(std::size_t i, std::span<const std::uint64_t> drawn) const {
    const Entry &e = entries_[i];
    if (e.random)
      return ((drawn[e.index / 64] >> (e.index % 64)) & 1) != 0;
    std::uint64_t v = 0;
    for (std::size_t w = 0; w < e.length; ++w)
      v ^= masks_[e.index + w] & drawn[w];
    return e.constant != (__builtin_parityll(v) != 0);
  }

private:
  friend class Symbolic;
  struct Entry {
    ir::ResultId result;
    bool random;        // a new draw, else the parity below
    bool constant;      // the fixed bit of a determined outcome
    std::size_t index;  // the draw's number, or the first word of the subset in `masks_`
    std::size_t length; // the subset's words
  };
  std::vector<Entry> entries_;
  std::vector<std::uint64_t> masks_; // bit j: random outcome j
  std::size_t randoms_ = 0;
  std::vector<std::uint64_t> drawn_; // one shot's random outcomes, reused
};

// The symbolic run that compiles a `Sampler`: gates, measurements and resets in program order on
// a tableau whose stabilizer signs are affine in the random outcomes drawn so far. Gates and
// row products keep them affine, and so does a reset, which is a measurement followed by X when
// the outcome is 1: a sign flip by the outcome's own affine map on every row with a Z on the
// qubit. A random outcome, of a measurement or a reset, is a new draw; only measurements give
// results. The sampler's shots then take the same draws in the same order, and give the same
// results, as running the whole program on the tableau shot by shot with one stream, so long
// as no outcome decides anything but the results.
class Symbolic {
public:
  explicit Symbolic(const Tableau &t);

  // exec::Backend, as the tableau's.
  std::size_t width() const { return work_.width(); }
  bool supports(const ir::Gate &gate) const { return supported(gate); }
  void gate(const ir::Gate &gate, std::span<const double> params) { work_.gate(gate, params); }
  void pauli(std::size_t qubit, bool x, bool z) { work_.pauli(qubit, x, z); }

  void measure(ir::QubitId qubit, ir::ResultId result);
  void reset(ir::QubitId qubit);
  // The words the compiled map holds so far, for a caller that bounds its memory.
  std::size_t size() const { return out_.masks_.size() + dependence_.size(); }
  Sampler finish() &&;

private:
  // Measures `qubit`; the outcome's fixed bit and subset of draws land in `constant_` and the
  // scratch row's dependence.
  void outcome(ir::QubitId qubit);
  std::uint64_t *dependence(std::size_t row) { return dependence_.data() + (row - n_) * words_; }
  Hybrid work_;
  std::size_t n_ = 0;
  // Per stabilizer, then the scratch row: the draws its sign depends on, `words_` words each.
  std::vector<std::uint64_t> dependence_;
  std::size_t words_ = 1;
  bool random_ = false;   // the last outcome was a new draw
  bool constant_ = false; // else its fixed bit
  Sampler out_;
};

} // namespace vorn::simulator::tableau
