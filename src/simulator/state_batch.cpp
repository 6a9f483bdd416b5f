// The gate queue of a state vector. Gates wait until something reads the amplitudes, and are
// then applied block by block: for each assignment of the qubits outside a block, the block's
// 2^k amplitudes are brought into cache once and every waiting gate is applied to them in turn,
// instead of one pass over the whole state per gate. Each gate runs the same kernel on the same
// amplitude pairs in the same order as when applied alone, so the results agree bit for bit; a
// diagonal gate whose target lies outside the block multiplies each amplitude exactly as its
// kernel would on the whole state.
#include <algorithm>
#include <bit>
#include <new>
#include <span>
#include <vector>

#include "simulator/simd.hpp"
#include "simulator/state.hpp"
#include "support/interrupt.hpp"

namespace vorn::simulator::state {

namespace {

// The lowest qubits of the register belong to every block (six of them, or all but one of a
// narrower block): gathered runs are then 64 amplitudes (eight cache lines) long, and qubits 0
// and 1 keep their positions, which decide the vector kernel's layout.
constexpr std::size_t kLowCount = 6;
constexpr std::size_t kNarrowest = 4;

std::uint64_t low_qubits(std::size_t k) {
  return (std::uint64_t{1} << std::min(kLowCount, k - 1)) - 1;
}

// A matrix through the kernel its shape asks for (the general one for General).
void apply_matrix(double *re, double *im, std::size_t size, const matrix::Matrix2 &m,
                  simd::Shape shape, std::size_t target, std::uint64_t controls,
                  simd::Kernels kernels) {
  if (shape == simd::Shape::General)
    simd::apply_1q({re, size}, {im, size}, m, target, controls, kernels);
  else
    simd::apply_gate({re, size}, {im, size}, m, target, controls, kernels);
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

// The widest block of the second level: 2^11 amplitudes of both arrays take 32 KiB, inside a
// core's first-level data cache, where the kernels are limited by their arithmetic and not by
// the bandwidth of the second-level cache.
constexpr std::size_t kInnerQubits = 11;

// How many lines ahead of the one being gathered are asked for.
constexpr int kAhead = 8;

// A waiting operation in the numbering of the arrays it is applied to: a matrix on `target`, the
// exchange of `target` and `other`, or one entry of a diagonal matrix whose target lies outside
// the arrays (`row` picks it), applied to every index that has the `controls`.
struct Op {
  enum class Kind : std::uint8_t { Matrix, Swap, Phase };
  Kind kind;
  simd::Shape shape;
  bool row;
  unsigned target;
  unsigned other;
  std::uint64_t controls;
  const matrix::Matrix2 *m;
};

// The qubits an operation must find inside a block. A diagonal matrix needs none: outside a
// block its target bit is the same for every amplitude of the block.
std::uint64_t needs(const Op &op) {
  if (op.kind == Op::Kind::Swap)
    return (std::uint64_t{1} << op.target) | (std::uint64_t{1} << op.other);
  if (op.kind == Op::Kind::Phase || op.shape == simd::Shape::Diagonal)
    return 0;
  return std::uint64_t{1} << op.target;
}

void apply_whole(double *re, double *im, std::size_t size, const Op &op, simd::Kernels kernels) {
  switch (op.kind) {
  case Op::Kind::Matrix:
    apply_matrix(re, im, size, *op.m, op.shape, op.target, op.controls, kernels);
    return;
  case Op::Kind::Swap:
    simd::apply_swap({re, size}, {im, size}, op.target, op.other, op.controls);
    return;
  case Op::Kind::Phase:
    simd::apply_phase({re, size}, {im, size}, op.row ? op.m->d : op.m->a, op.controls, op.row,
                      kernels);
    return;
  }
}

// The operation as it acts on the block of the qubits `block` whose other qubits have the values
// of `base`, in the block's numbering; false when its controls outside the block fail there.
bool localise(const Op &op, std::uint64_t block, std::uint64_t base, Op &out) {
  const std::uint64_t outside = op.controls & ~block;
  if ((base & outside) != outside)
    return false;
  auto position = [&](unsigned q) {
    return static_cast<unsigned>(std::popcount(block & ((std::uint64_t{1} << q) - 1)));
  };
  out = op;
  out.controls = compress(op.controls & block, block);
  if (op.kind == Op::Kind::Swap) {
    out.target = position(op.target);
    out.other = position(op.other);
  } else if (op.kind == Op::Kind::Matrix) {
    const std::uint64_t bit = std::uint64_t{1} << op.target;
    if (block & bit) {
      out.target = position(op.target);
    } else {
      out.kind = Op::Kind::Phase;
      out.row = (base & bit) != 0;
    }
  }
  return true;
}

// Space for the amplitudes of one block and for its operations, one per level.
struct Level {
  Amplitudes &re, &im;
  std::vector<Op> ops;
};

void apply_ops(double *re, double *im, unsigned n, std::span<const Op> ops, std::span<Level> levels,
               std::span<const std::size_t> widths, simd::Kernels kernels);

// Applies `ops`, which fit together in the qubits `touched` (the low ones included), block by
// block over k qubits: for each assignment of the qubits outside a block, its amplitudes are
// brought together once and every operation is applied to them in turn.
void apply_blocked(double *re, double *im, unsigned n, std::span<const Op> ops,
                   std::uint64_t touched, std::span<Level> levels,
                   std::span<const std::size_t> widths, simd::Kernels kernels) {
  const std::size_t k = widths.front();
  const std::size_t size = std::size_t{1} << n;
  const std::uint64_t all = size - 1;
  // The block: the qubits the operations touch, filled up with the lowest other qubits so that
  // the runs of consecutive amplitudes gathered are as long as they can be.
  std::uint64_t block = touched;
  for (unsigned q = 0; static_cast<std::size_t>(std::popcount(block)) < k; ++q)
    block |= std::uint64_t{1} << q;
  const std::uint64_t outer = all & ~block;
  const unsigned line = static_cast<unsigned>(std::countr_one(block));
  const std::uint64_t scattered = block & ~((std::uint64_t{1} << line) - 1);
  const std::size_t block_size = std::size_t{1} << k;
  const std::size_t line_size = std::size_t{1} << line;
  Level &level = levels.front();
  auto apply_block = [&](double *r, double *i, std::uint64_t base) {
    level.ops.clear();
    Op local;
    for (const Op &op : ops)
      if (localise(op, block, base, local))
        level.ops.push_back(local);
    apply_ops(r, i, static_cast<unsigned>(k), level.ops, levels.subspan(1), widths.subspan(1),
              kernels);
  };

  if (line >= k) {
    // The block's qubits are the lowest ones: each block is already contiguous.
    for (std::size_t base = 0; base < size && !vorn::interrupted(); base += block_size)
      apply_block(re + base, im + base, base);
    return;
  }
  if (level.re.size() != block_size) {
    try {
      level.re = Amplitudes(block_size);
      level.im = Amplitudes(block_size);
    } catch (const std::bad_alloc &) {
      // No room to gather a block: the operations one by one give the same amplitudes.
      level.re = Amplitudes();
      level.im = Amplitudes();
      for (const Op &op : ops)
        apply_whole(re, im, size, op, kernels);
      return;
    }
  }
  double *br = level.re.data(), *bi = level.im.data();
  std::uint64_t base = 0;
  do {
    if (vorn::interrupted())
      return; // the state is dropped with the computation
    // The lines of a block lie far apart, too far for the processor to foresee the next one:
    // ask for each line (its first eight cache lines) a few lines ahead of the copy.
    std::uint64_t ahead = 0;
    auto prefetch_ahead = [&] {
      for (std::size_t x = 0; x < std::min<std::size_t>(line_size, 64); x += 8) {
        __builtin_prefetch(re + (base | ahead) + x);
        __builtin_prefetch(im + (base | ahead) + x);
      }
      ahead = next_within(ahead, scattered);
    };
    for (int step = 0; step < kAhead && (step == 0 || ahead != 0); ++step)
      prefetch_ahead();
    std::size_t at = 0;
    std::uint64_t offset = 0;
    do {
      if (ahead != 0)
        prefetch_ahead();
      copy(br + at, re + (base | offset), line_size);
      copy(bi + at, im + (base | offset), line_size);
      at += line_size;
      offset = next_within(offset, scattered);
    } while (offset != 0);
    apply_block(br, bi, base);
    at = 0;
    do {
      copy(re + (base | offset), br + at, line_size);
      copy(im + (base | offset), bi + at, line_size);
      at += line_size;
      offset = next_within(offset, scattered);
    } while (offset != 0);
    base = next_within(base, outer);
  } while (base != 0);
}

// Applies `ops` in order to the 2^n amplitudes: runs of consecutive operations that fit in a
// block of the first width go through blocks of it (and their blocks through the next width),
// an operation that shares a block with no neighbour goes over the whole arrays.
void apply_ops(double *re, double *im, unsigned n, std::span<const Op> ops, std::span<Level> levels,
               std::span<const std::size_t> widths, simd::Kernels kernels) {
  const std::size_t size = std::size_t{1} << n;
  if (widths.empty() || n <= widths.front()) {
    for (const Op &op : ops)
      apply_whole(re, im, size, op, kernels);
    return;
  }
  const std::size_t k = widths.front();
  const std::uint64_t low = low_qubits(k);
  for (std::size_t first = 0; first < ops.size();) {
    std::uint64_t touched = low;
    std::size_t end = first;
    while (end < ops.size() &&
           static_cast<std::size_t>(std::popcount(touched | needs(ops[end]))) <= k)
      touched |= needs(ops[end++]);
    if (end - first <= 1) {
      // A pass over all of a state wider than a block: after a stop request the kernels stop
      // soon, but only this stops the passes of the operations after it.
      if (vorn::interrupted())
        return;
      apply_whole(re, im, size, ops[first], kernels);
      first += 1;
      continue;
    }
    apply_blocked(re, im, n, ops.subspan(first, end - first), touched, levels, widths, kernels);
    first = end;
  }
}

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
    simd::apply_swap({r, size}, {i, size}, op.target, op.other, op.controls);
    return;
  }
  apply_matrix(r, i, size, op.m, op.shape, op.target, op.controls, settings_.kernels);
}

void State::enqueue_matrix(const matrix::Matrix2 &m, std::uint32_t target, std::uint64_t controls) {
  if ((controls >> target) & 1)
    return; // a control on the target never holds
  const simd::Shape shape = settings_.by_shape ? simd::shape_of(m) : simd::Shape::General;
  // A diagonal gate needs no place of its own in a block: outside it, its target bit is the same
  // for every amplitude of the block.
  const std::uint64_t touched = shape == simd::Shape::Diagonal ? 0 : std::uint64_t{1} << target;
  enqueue(Queued{m, target, kNotSwap, controls, shape}, touched);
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
  std::vector<Op> ops;
  ops.reserve(queue_.size());
  for (const Queued &q : queue_) {
    if (q.other != kNotSwap)
      ops.push_back(
          Op{Op::Kind::Swap, simd::Shape::General, false, q.target, q.other, q.controls, nullptr});
    else
      ops.push_back(Op{Op::Kind::Matrix, q.shape, false, q.target, kNone, q.controls, &q.m});
  }
  Level levels[] = {{block_re_, block_im_, {}}, {inner_re_, inner_im_, {}}};
  const std::size_t widths[] = {block_qubits(), std::min(kInnerQubits, block_qubits())};
  apply_ops(re.values_.data(), im.values_.data(), static_cast<unsigned>(num_qubits), ops, levels,
            widths, settings_.kernels);
}

} // namespace vorn::simulator::state
