// The gate queue of a state vector. Gates wait until something reads the amplitudes, and are
// then applied block by block: for each assignment of the qubits outside a block, the block's
// 2^k amplitudes are brought into cache once and every waiting gate is applied to them in turn,
// instead of one pass over the whole state per gate. Each gate runs the same kernel on the same
// amplitude pairs in the same order as when applied alone, so the results agree bit for bit.
#include <algorithm>
#include <array>
#include <bit>
#include <new>
#include <span>

#include "simulator/simd.hpp"
#include "simulator/state.hpp"
#include "support/interrupt.hpp"

namespace vorn::simulator::state {

namespace {

using Kernel = void (*)(std::span<double>, std::span<double>, const matrix::Matrix2 &, std::size_t,
                        std::uint64_t);

// The lowest qubits of the register belong to every block (six of them, or all but one of a
// narrower block): gathered runs are then 64 amplitudes (eight cache lines) long, and qubits 0
// and 1 keep their positions, which decide the vector kernel's layout.
constexpr std::size_t kLowCount = 6;
constexpr std::size_t kNarrowest = 4;

std::uint64_t low_qubits(std::size_t k) {
  return (std::uint64_t{1} << std::min(kLowCount, k - 1)) - 1;
}

// The exchange of qubits a and b over `size` amplitudes: every index in ascending order that has
// the controls and bit a set and bit b clear trades places with its partner.
void exchange(double *re, double *im, std::size_t size, unsigned a, unsigned b,
              std::uint64_t controls) {
  const std::size_t bit_a = std::size_t{1} << a, bit_b = std::size_t{1} << b;
  const std::uint64_t need = controls | bit_a;
  const std::uint64_t tested = need | bit_b;
  if (need & bit_b)
    return; // a control on b contradicts the clear b bit
  for (std::size_t i = 0; i < size; ++i) {
    if ((i & tested) != need)
      continue;
    const std::size_t j = i - bit_a + bit_b;
    std::swap(re[i], re[j]);
    std::swap(im[i], im[j]);
  }
}

// A run of consecutive amplitudes. Most runs are a few cache lines long, where a loop the
// compiler vectorises costs less than a call to memcpy.
void copy(double *__restrict to, const double *__restrict from, std::size_t count) {
  for (std::size_t x = 0; x < count; ++x)
    to[x] = from[x];
}

// The bits of `x` at the positions set in `mask`, packed from bit 0 up.
std::uint64_t compress(std::uint64_t x, std::uint64_t mask) {
  std::uint64_t out = 0;
  unsigned k = 0;
  for (; mask != 0; mask &= mask - 1, ++k)
    if (x & mask & -mask)
      out |= std::uint64_t{1} << k;
  return out;
}

// The next subset of `mask` after `x` in ascending order; 0 after the last.
std::uint64_t next_within(std::uint64_t x, std::uint64_t mask) { return ((x | ~mask) + 1) & mask; }

// A queued gate in the numbering of a block: its target (and swap partner) and the controls
// inside the block as block-local bits, and the controls outside it, which hold for a whole
// block or not at all.
struct Local {
  const matrix::Matrix2 *m;
  unsigned target;
  unsigned other; // a swap partner, or kNone
  std::uint64_t inside;
  std::uint64_t outside;
};
constexpr unsigned kNone = ~0u;

} // namespace

Component &Component::operator=(std::initializer_list<double> values) {
  owner_->flush();
  values_.assign(values);
  return *this;
}

std::size_t State::block_qubits() const {
  if (settings_.block_qubits == 0)
    return 0;
  const std::size_t k = std::max(settings_.block_qubits, kNarrowest);
  // One block over the whole state is the same work as applying each gate when it comes.
  return num_qubits > k ? k : 0;
}

void State::apply_now(const Queued &op) const {
  double *r = re.values_.data(), *i = im.values_.data();
  const std::size_t size = re.values_.size();
  if (op.other != kNotSwap) {
    exchange(r, i, size, op.target, op.other, op.controls);
    return;
  }
  const Kernel kernel = settings_.portable ? simd::apply_1q_portable : simd::apply_1q;
  kernel({r, size}, {i, size}, op.m, op.target, op.controls);
}

void State::enqueue(const Queued &op, std::uint64_t touched) {
  const std::size_t k = block_qubits();
  if (k == 0) {
    apply_now(op);
    return;
  }
  const std::uint64_t low = low_qubits(k);
  if (static_cast<std::size_t>(std::popcount(low | touched)) > k) {
    // A swap of two high qubits beside the low ones may not fit a narrow block.
    flush();
    apply_now(op);
    return;
  }
  if (static_cast<std::size_t>(std::popcount(touched_ | touched)) > k ||
      queue_.size() >= kQueueLength)
    flush();
  if (queue_.capacity() < kQueueLength) {
    try {
      queue_.reserve(kQueueLength);
    } catch (const std::bad_alloc &) {
      flush();
      apply_now(op);
      return;
    }
  }
  queue_.push_back(op);
  touched_ |= low | touched;
}

void State::flush() const {
  if (queue_.empty())
    return;
  apply_queue();
  queue_.clear();
  touched_ = 0;
}

void State::apply_queue() const {
  if (queue_.size() == 1) {
    apply_now(queue_.front());
    return;
  }
  const std::size_t k = block_qubits();
  const std::size_t size = re.values_.size();
  const std::uint64_t all = size - 1;
  // The block: the qubits the queue's targets touch, filled up with the lowest other qubits so
  // that the runs of consecutive amplitudes gathered are as long as they can be.
  std::uint64_t block = touched_;
  for (unsigned q = 0; static_cast<std::size_t>(std::popcount(block)) < k; ++q)
    block |= std::uint64_t{1} << q;
  const std::uint64_t outer = all & ~block;
  const unsigned line = static_cast<unsigned>(std::countr_one(block));
  const std::uint64_t scattered = block & ~((std::uint64_t{1} << line) - 1);
  const std::size_t block_size = std::size_t{1} << k;
  const std::size_t line_size = std::size_t{1} << line;

  std::array<Local, kQueueLength> local;
  for (std::size_t g = 0; g < queue_.size(); ++g) {
    const Queued &op = queue_[g];
    auto position = [&](std::uint32_t q) {
      return static_cast<unsigned>(std::popcount(block & ((std::uint64_t{1} << q) - 1)));
    };
    local[g] = Local{&op.m, position(op.target), op.other == kNotSwap ? kNone : position(op.other),
                     compress(op.controls & block, block), op.controls & outer};
  }
  const std::span<const Local> ops(local.data(), queue_.size());
  const Kernel kernel = settings_.portable ? simd::apply_1q_portable : simd::apply_1q;
  auto apply_block = [&](double *r, double *i, std::uint64_t base) {
    if (vorn::interrupted())
      return; // the state is dropped with the call
    for (const Local &op : ops) {
      if ((base & op.outside) != op.outside)
        continue;
      if (op.other != kNone)
        exchange(r, i, block_size, op.target, op.other, op.inside);
      else
        kernel({r, block_size}, {i, block_size}, *op.m, op.target, op.inside);
    }
  };

  double *r = re.values_.data(), *i = im.values_.data();
  if (line >= k) {
    // The block's qubits are the lowest ones: each block is already contiguous.
    for (std::size_t base = 0; base < size; base += block_size)
      apply_block(r + base, i + base, base);
    return;
  }
  if (block_re_.size() != block_size) {
    try {
      block_re_ = Amplitudes(block_size);
      block_im_ = Amplitudes(block_size);
    } catch (const std::bad_alloc &) {
      // No room to gather a block: the gates one by one give the same amplitudes.
      block_re_ = Amplitudes();
      block_im_ = Amplitudes();
      for (const Queued &op : queue_)
        apply_now(op);
      return;
    }
  }
  double *br = block_re_.data(), *bi = block_im_.data();
  std::uint64_t base = 0;
  do {
    std::size_t at = 0;
    std::uint64_t offset = 0;
    do {
      copy(br + at, r + (base | offset), line_size);
      copy(bi + at, i + (base | offset), line_size);
      at += line_size;
      offset = next_within(offset, scattered);
    } while (offset != 0);
    apply_block(br, bi, base);
    at = 0;
    do {
      copy(r + (base | offset), br + at, line_size);
      copy(i + (base | offset), bi + at, line_size);
      at += line_size;
      offset = next_within(offset, scattered);
    } while (offset != 0);
    base = next_within(base, outer);
  } while (base != 0);
}

} // namespace vorn::simulator::state
