// The matrix-product-state engine: one tensor per qubit on a chain whose bonds are capped, for
// programs too wide for a state vector but of moderate entanglement. Also the complex singular
// value decomposition that splits its two-site blocks.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ir/ir.hpp"
#include "simulator/exec.hpp"
#include "simulator/matrix.hpp"

namespace vorn::simulator::mps {

using Complex = std::complex<double>;

// A = U · diag(s) · V†, k = min(rows, cols): U is rows × k, s holds k values largest first and V†
// is k × cols, all row-major. U has orthonormal columns and V† orthonormal rows, except that the
// column of U for a value that is not greater than 0 is all zeros.
struct Svd {
  std::vector<Complex> u;
  std::vector<double> s;
  std::vector<Complex> vh;
};

// The column kernels of the SVD: the fastest the processor has (AVX-512 with fused multiply-adds
// where present), or the portable ones, which tests pin to check both.
enum class SvdKernels { Best, Portable };

// One-sided Jacobi on the columns (wide matrices through A†), at most 60 sweeps. `a` holds
// rows × cols numbers, row-major; anything else is a broken invariant of the caller.
Svd svd(std::span<const Complex> a, std::size_t rows, std::size_t cols,
        SvdKernels kernels = SvdKernels::Best);

// A 4 × 4 matrix, row-major, on the basis index 2 · (bit of the first qubit) + (bit of the
// second); the first qubit is the control of a controlled gate.
using Matrix4 = std::array<Complex, 16>;

// The bond cap when the caller names none.
inline constexpr std::size_t kDefaultBond = 32;

// One tensor of the chain: left × 2 × right numbers laid out [left][physical][right].
struct Site {
  std::vector<Complex> data;
  std::size_t left = 1;
  std::size_t right = 1;
};

class Mps {
public:
  // |0...0> over `num_qubits` qubits, bonds capped at `bond` (0 counts as 1).
  static Mps create(std::size_t num_qubits, std::size_t bond);

  // The engine side of the interpreter (exec::Backend). Handles a one-qubit gate with at most
  // one control and an uncontrolled swap; any other shape (two controls, two targets of a
  // non-swap) never reaches the engine, since its callers translate programs into one- and
  // two-qubit gates first, and is a panic rather than a wrong state. `supports` is
  // exec::local_gate.
  std::size_t width() const { return sites.size(); }
  bool supports(const ir::Gate &gate) const { return exec::local_gate(gate); }
  void gate(const ir::Gate &gate, std::span<const double> params);
  // X when `x`, then Z when `z`.
  void pauli(std::size_t qubit, bool x, bool z);

  // A one-qubit matrix on the qubit's site; the centre stays.
  void one(std::size_t qubit, const matrix::Matrix2 &m);
  // A two-qubit matrix on two distinct qubits: `second` is swapped along the chain next to
  // `first` and stays where it arrives.
  void two(std::size_t first, std::size_t second, const Matrix4 &m);
  // Exchanges the qubits held by sites `site` and `site` + 1 (a capped two-site update).
  void swap_sites(std::size_t site);
  // Moves the orthogonality centre to `target`, one site at a time, without truncation.
  void move_center(std::size_t target);
  // The two-site update of sites `site` and `site` + 1, the first qubit of `m` at `site`: capped
  // at `max_bond`, the discarded weight added to `discarded` and the kept part rescaled to the
  // norm it had before. The centre ends on `site` + 1.
  void adjacent(std::size_t site, const Matrix4 &m);
  // Measures one qubit with one uniform draw from `rng` and collapses it, keeping the norm.
  bool measure(std::size_t qubit, std::uint64_t &rng);

  // A copy whose centre is site 0, the form that `draw` reads.
  Mps prepared() const;
  // One shot from a prepared copy, site by site in chain order up to the last planned site: one
  // uniform draw per planned site. `plan[q]` lists the result indices that receive qubit q's
  // outcome; every index must be below the length of `results`.
  void draw(const std::vector<std::vector<std::size_t>> &plan, std::uint64_t &rng,
            std::vector<bool> &results) const;
  // exec::Sample: one shot of the (qubit, result) pairs drawn from `prepared` (the chain it is
  // called on plays no part); pairs whose result is beyond `results` are ignored, and a qubit
  // named twice is drawn once.
  static void sample(const Mps &prepared, const exec::Plan &pairs, std::uint64_t &rng,
                     std::vector<bool> &results);

  std::vector<Site> sites;
  std::vector<std::size_t> site_of;  // for each qubit, the site that holds it
  std::vector<std::size_t> qubit_at; // for each site, the qubit it holds
  std::size_t centre = 0;
  std::size_t max_bond = 1;
  double discarded = 0.0; // the sum of the relative weights cut off by the bond cap

private:
  void step_right();
  void step_left();
};

} // namespace vorn::simulator::mps
