// The state-vector engine: all 2^n complex amplitudes of an n-qubit register, n at most 30.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <new>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "ir/ir.hpp"
#include "simulator/matrix.hpp"
#include "simulator/simd.hpp"

namespace vorn::simulator::state {

// The widest register the engine builds: 30 qubits take 16 GiB.
inline constexpr std::size_t kMaxQubits = 30;

// Memory for amplitudes: aligned to a cache line, so the vector kernels' four-lane loads never
// straddle two lines, and backed by huge pages where the system offers them, since a gate on a
// large state walks gigabytes. Failure throws std::bad_alloc like any allocation.
void *allocate_amplitudes(std::size_t bytes);
void release_amplitudes(void *p) noexcept;

template <class T> struct AlignedAllocator {
  using value_type = T;

  AlignedAllocator() = default;
  template <class U> AlignedAllocator(const AlignedAllocator<U> &) {}
  T *allocate(std::size_t count) {
    if (count > std::size_t(-1) / sizeof(T))
      throw std::bad_alloc();
    return static_cast<T *>(allocate_amplitudes(count * sizeof(T)));
  }
  void deallocate(T *p, std::size_t) noexcept { release_amplitudes(p); }
  // Values made without arguments are left as they are: whoever makes the arrays fills them
  // (`State::create` zeroes a state in stretches it can stop between).
  template <class U> void construct(U *p) noexcept { ::new (static_cast<void *>(p)) U; }
  template <class U> bool operator==(const AlignedAllocator<U> &) const { return true; }
};

using Amplitudes = std::vector<double, AlignedAllocator<double>>;

// Why a state could not be built: the memory for its amplitudes was not available. The Python
// boundary raises it as MemoryError.
struct OutOfMemory {
  std::string message;
};

class State;

// One of the two amplitude arrays of a state, used like the vector it holds. Gates handed to
// the state may still wait in its queue; every access to the values applies them first, so a
// reader (or a writer) always sees every gate the state was given.
class Component {
public:
  using value_type = double;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = double &;
  using const_reference = const double &;
  using pointer = double *;
  using const_pointer = const double *;
  using iterator = double *;
  using const_iterator = const double *;

  // Only as part of its state: a copy would miss the gates that wait in the state.
  Component(const Component &) = delete;
  Component &operator=(const Component &) = delete;

  std::size_t size() const noexcept { return values_.size(); }
  bool empty() const noexcept { return values_.empty(); }

  double &operator[](std::size_t i) { return data()[i]; }
  const double &operator[](std::size_t i) const { return data()[i]; }
  double *data();
  const double *data() const;
  double *begin() { return data(); }
  double *end() { return data() + size(); }
  const double *begin() const { return data(); }
  const double *end() const { return data() + size(); }

  // Replaces the values; the caller keeps both arrays the same power-of-two length.
  Component &operator=(std::initializer_list<double> values);

  friend bool operator==(const Component &a, const Component &b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

private:
  friend class State;
  explicit Component(const State *owner) : owner_(owner) {}

  const State *owner_;
  // Mutable: bringing the values up to date changes no value a reader could have seen.
  mutable Amplitudes values_;
};

class State {
public:
  // The widest block of qubits whose amplitudes a queue of gates is applied to at once:
  // 2^15 amplitudes of both arrays take 512 KiB, well inside a core's second-level cache.
  static constexpr std::size_t kBlockQubits = 15;
  // The most gates that wait in the queue; past a few hundred, one more pass over memory costs
  // little beside the arithmetic of the gates it carries.
  static constexpr std::size_t kQueueLength = 512;

  // How gates reach the amplitudes. Every setting gives the same amplitudes, bit for bit, for a
  // given kernel; tests and benchmarks change it to compare.
  struct Settings {
    // Gates wait in a queue and are applied block by block over at most this many qubits
    // (raised to 4: a block always holds the lowest three qubits or more); 0 applies every gate
    // when it comes.
    std::size_t block_qubits = kBlockQubits;
    // The kernels gates may use: the widest the processor has, AVX2 at most, or the portable
    // ones. The AVX-512 and AVX2 kernels give the same amplitudes; the portable ones round
    // differently.
    simd::Kernels kernels = simd::Kernels::Best;
    // Flips and diagonal matrices through their own kernels (the same amplitudes as the
    // general kernel, with less arithmetic; a diagonal gate on a qubit outside a block then
    // waits in the queue without widening it); off, every matrix through the general kernel.
    bool by_shape = true;
  };

  // The state |0...0> over `n` qubits. More than 30 qubits is a broken invariant of the caller
  // (a panic); memory that cannot be had is an error value, never a crash.
  [[nodiscard]] static std::expected<State, OutOfMemory> create(std::size_t n);

  // Back to |0...0> over the same qubits, dropping any waiting gate. At 30 qubits this alone
  // takes seconds: the caller's stop request is looked at between stretches, and a state asked
  // to stop is left part done, for a computation that drops it.
  void reset();

  State(const State &other);
  State(State &&other) noexcept;
  State &operator=(const State &other);
  State &operator=(State &&other) noexcept;
  ~State() = default;

  // The engine side of the interpreter (exec::Backend): every gate kind and shape. A qubit at
  // or beyond the width, and a swap without exactly two targets, are broken invariants of the
  // caller (a panic). A control on the target never holds, so the gate does nothing.
  std::size_t width() const { return num_qubits; }
  static bool supports(const ir::Gate &) { return true; }
  void gate(const ir::Gate &gate, std::span<const double> params);
  // X when `x`, then Z when `z`; a qubit beyond the width is a panic.
  void pauli(std::size_t qubit, bool x, bool z);

  // Exchanges qubits a and b on the indices that have every bit of `controls` set; a swap of a
  // qubit with itself does nothing. A qubit or control beyond the width is a panic.
  void swap(std::size_t a, std::size_t b, std::uint64_t controls);
  // Measures one qubit with one uniform draw from `rng`, collapses, and returns the outcome.
  bool measure(std::size_t qubit, std::uint64_t &rng);
  // Projects onto `outcome` and renormalises; a projection of weight 0 leaves |0...0>.
  void collapse(std::size_t qubit, bool outcome);
  // The probability of outcome 1 on `qubit`, summed in ascending index order; 0 beyond the width.
  double chance(std::size_t qubit) const;
  // The measurement with a given outcome, as branch exploration forces it: `collapse`.
  void settle(std::size_t qubit, bool outcome) { collapse(qubit, outcome); }

  // The text form: a header and at most 64 rows of the amplitudes that are not negligible.
  std::string render() const;

  Settings settings() const { return settings_; }
  // Applies the waiting gates under the old settings, then takes the new ones.
  void configure(const Settings &settings);
  // Applies every waiting gate to the amplitudes.
  void flush() const;

  Component re{this};
  Component im{this};
  std::size_t num_qubits = 0;

private:
  // A gate waiting in the queue: a matrix on `target` of the given shape (General when the
  // shapes' kernels are off), or, when `other` is set, the exchange of `target` and `other`;
  // both under `controls`.
  struct Queued {
    matrix::Matrix2 m;
    std::uint32_t target = 0;
    std::uint32_t other = kNotSwap;
    std::uint64_t controls = 0;
    simd::Shape shape = simd::Shape::General;
  };
  static constexpr std::uint32_t kNotSwap = ~std::uint32_t{0};

  friend class Component;

  State() = default;
  // A qubit at or beyond the width is a panic.
  void check(std::size_t qubit) const;
  // Queues a matrix on `target`, under the current settings.
  void enqueue_matrix(const matrix::Matrix2 &m, std::uint32_t target, std::uint64_t controls);
  // Queues an operation on the qubits `touched` (the targets it needs inside a block), or applies
  // it at once when batching is off or the operation cannot share a block.
  void enqueue(const Queued &op, std::uint64_t touched);
  void apply_now(const Queued &op) const;
  void apply_queue() const;
  std::size_t block_qubits() const;

  Settings settings_;
  // The waiting gates and the qubits their targets touch; mutable because applying them
  // changes no value a reader could see.
  mutable std::vector<Queued> queue_;
  mutable std::uint64_t touched_ = 0;
  // Space for the amplitudes of one block gathered from scattered lines, and of a smaller block
  // gathered from it, kept between flushes.
  mutable Amplitudes block_re_, block_im_, inner_re_, inner_im_;
};

inline double *Component::data() {
  if (!owner_->queue_.empty())
    owner_->flush();
  return values_.data();
}

inline const double *Component::data() const {
  if (!owner_->queue_.empty())
    owner_->flush();
  return values_.data();
}

std::ostream &operator<<(std::ostream &os, const State &s);

} // namespace vorn::simulator::state
