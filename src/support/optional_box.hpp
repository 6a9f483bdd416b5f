// An optional value kept on the heap: one pointer wide when absent, for a rarely present field
// of a record that is held by the million. Copies are deep; equality compares the values.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <utility>

namespace vorn {

template <class T> class OptionalBox {
public:
  OptionalBox() noexcept = default;
  OptionalBox(std::nullopt_t) noexcept {} // NOLINT: implicit, as std::optional's
  template <class U = T>
  requires(std::constructible_from<T, U &&> && !std::same_as<std::remove_cvref_t<U>, OptionalBox>)
      OptionalBox(U &&value) // NOLINT: implicit, as std::optional's
      : p_(std::make_unique<T>(std::forward<U>(value))) {}
  OptionalBox(const std::optional<T> &value) { // NOLINT
    if (value)
      p_ = std::make_unique<T>(*value);
  }
  OptionalBox(std::optional<T> &&value) { // NOLINT
    if (value)
      p_ = std::make_unique<T>(std::move(*value));
  }
  OptionalBox(const OptionalBox &other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  OptionalBox(OptionalBox &&) noexcept = default;
  OptionalBox &operator=(const OptionalBox &other) {
    if (this != &other)
      p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
    return *this;
  }
  OptionalBox &operator=(OptionalBox &&) noexcept = default;
  ~OptionalBox() = default;

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  T &operator*() noexcept { return *p_; }
  const T &operator*() const noexcept { return *p_; }
  T *operator->() noexcept { return p_.get(); }
  const T *operator->() const noexcept { return p_.get(); }
  // The value, or nullptr when absent.
  const T *get() const noexcept { return p_.get(); }
  template <class... Args> T &emplace(Args &&...args) {
    p_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *p_;
  }
  void reset() noexcept { p_.reset(); }

  friend bool operator==(const OptionalBox &x, const OptionalBox &y) {
    if (x.p_ == nullptr || y.p_ == nullptr)
      return x.p_ == y.p_;
    return *x.p_ == *y.p_;
  }
  friend bool operator==(const OptionalBox &x, std::nullopt_t) noexcept { return !x; }

private:
  std::unique_ptr<T> p_;
};

} // namespace vorn
