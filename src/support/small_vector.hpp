// A vector that keeps its first N elements inline and moves to the heap only beyond them, for
// short lists held by the million (a gate's qubits and parameters).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace vorn {

// Elements are trivially copyable, so growing and copying move bytes and nothing is destroyed.
// The interface is the part of std::vector's that the IR's users need; copies are deep.
template <class T, std::uint32_t N> class SmallVector {
  static_assert(std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>);
  static_assert(N >= 1);

public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T &;
  using const_reference = const T &;
  using pointer = T *;
  using const_pointer = const T *;
  using iterator = T *;
  using const_iterator = const T *;

  SmallVector() noexcept {}
  SmallVector(std::initializer_list<T> items) { append(items.begin(), items.size()); }
  SmallVector(const std::vector<T> &items) { append(items.data(), items.size()); } // NOLINT
  SmallVector(std::span<const T> items) { append(items.data(), items.size()); }    // NOLINT
  template <std::input_iterator It> SmallVector(It first, It last) {
    for (; first != last; ++first)
      push_back(*first);
  }
  SmallVector(const SmallVector &other) { append(other.data(), other.size()); }
  SmallVector(SmallVector &&other) noexcept { take(other); }
  ~SmallVector() { release(); }

  SmallVector &operator=(const SmallVector &other) {
    if (this != &other) {
      size_ = 0;
      append(other.data(), other.size());
    }
    return *this;
  }
  SmallVector &operator=(SmallVector &&other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  SmallVector &operator=(std::initializer_list<T> items) {
    size_ = 0;
    append(items.begin(), items.size());
    return *this;
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return capacity_; }
  // Whether the elements live in the heap rather than inline.
  bool spilled() const noexcept { return capacity_ > N; }

  // The inline bytes hold implicitly created objects: T is trivially copyable.
  T *data() noexcept { return spilled() ? heap_ : reinterpret_cast<T *>(inline_); }
  const T *data() const noexcept {
    return spilled() ? heap_ : reinterpret_cast<const T *>(inline_);
  }
  T *begin() noexcept { return data(); }
  T *end() noexcept { return data() + size_; }
  const T *begin() const noexcept { return data(); }
  const T *end() const noexcept { return data() + size_; }
  T &operator[](std::size_t i) noexcept { return data()[i]; }
  const T &operator[](std::size_t i) const noexcept { return data()[i]; }
  T &front() noexcept { return data()[0]; }
  const T &front() const noexcept { return data()[0]; }
  T &back() noexcept { return data()[size_ - 1]; }
  const T &back() const noexcept { return data()[size_ - 1]; }

  operator std::span<const T>() const noexcept { return {data(), size_}; } // NOLINT

  void reserve(std::size_t n) {
    if (n > capacity_)
      grow(n);
  }
  void push_back(const T &item) {
    if (size_ == capacity_) {
      const T copy = item; // `item` may live in the storage that grow() frees
      grow(std::size_t{size_} + 1);
      std::construct_at(data() + size_, copy);
    } else {
      std::construct_at(data() + size_, item);
    }
    ++size_;
  }
  template <class... Args> T &emplace_back(Args &&...args) {
    push_back(T(std::forward<Args>(args)...));
    return back();
  }
  void pop_back() noexcept { --size_; }
  // Keeps the capacity, as std::vector does.
  void clear() noexcept { size_ = 0; }
  void resize(std::size_t n) {
    reserve(n);
    for (std::size_t i = size_; i < n; ++i)
      std::construct_at(data() + i);
    size_ = static_cast<std::uint32_t>(n);
  }

  friend bool operator==(const SmallVector &x, const SmallVector &y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }

private:
  // Appends n items that do not live in this vector's storage.
  void append(const T *items, std::size_t n) {
    reserve(std::size_t{size_} + n);
    std::uninitialized_copy_n(items, n, data() + size_);
    size_ += static_cast<std::uint32_t>(n);
  }

  void grow(std::size_t needed) {
    if (needed > std::numeric_limits<std::uint32_t>::max())
      throw std::length_error("SmallVector: too many elements");
    const std::size_t cap =
        std::min<std::size_t>(std::max<std::size_t>(needed, std::size_t{capacity_} * 2),
                              std::numeric_limits<std::uint32_t>::max());
    std::allocator<T> alloc;
    T *fresh = alloc.allocate(cap);
    std::uninitialized_copy_n(data(), size_, fresh);
    release();
    heap_ = fresh;
    capacity_ = static_cast<std::uint32_t>(cap);
  }

  void release() noexcept {
    if (spilled())
      std::allocator<T>().deallocate(heap_, capacity_);
    capacity_ = N;
  }

  // Takes other's elements and leaves it empty; this vector holds nothing on the heap.
  void take(SmallVector &other) noexcept {
    if (other.spilled()) {
      heap_ = other.heap_;
      capacity_ = other.capacity_;
      other.capacity_ = N;
    } else {
      std::uninitialized_copy_n(other.data(), other.size_, data());
    }
    size_ = other.size_;
    other.size_ = 0;
  }

  union {
    alignas(T) unsigned char inline_[N * sizeof(T)];
    T *heap_ = nullptr; // set so that no compiler sees it read before being written
  };
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = N;
};

} // namespace vorn
