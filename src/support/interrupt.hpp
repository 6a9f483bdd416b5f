// Stopping a long computation early when its caller gives up on it (Ctrl-C in Python). The
// caller owns a Flag per call and installs it on the thread that computes; long loops poll
// `interrupted()` at their head and stop. What a stopped computation returns is partial: the
// caller that set the flag drops it, whatever it is.
#pragma once

#include <atomic>
#include <cstddef>

#include "support/failure.hpp"

namespace vorn::interrupt {

// The stop request of one call, set by the caller's thread and read by the computing ones.
class Flag {
public:
  void set() { set_.store(true, std::memory_order_relaxed); }
  bool is_set() const { return set_.load(std::memory_order_relaxed); }

private:
  std::atomic<bool> set_{false};
};

// The flag of the call the current thread computes for; nothing outside any interruptible call.
const Flag *current();

// Installs a flag on the current thread for its lifetime and puts the previous one back. A
// thread handing work to another installs `current()` there, so the request follows the work.
class Scope {
public:
  explicit Scope(const Flag *flag);
  ~Scope();
  Scope(const Scope &) = delete;
  Scope &operator=(const Scope &) = delete;

private:
  const Flag *previous_;
};

// The failure of a computation that stopped on request.
inline Failure failure() { return Failure{Failure::Kind::Interrupted, "interrupted"}; }

} // namespace vorn::interrupt

namespace vorn {

// Whether the current call was asked to stop: one thread-local read and one relaxed load, cheap
// enough for the head of any loop whose body does real work.
inline bool interrupted() {
  const interrupt::Flag *flag = interrupt::current();
  return flag != nullptr && flag->is_set();
}

namespace interrupt {

// For loops whose single pass costs too little to look at the stop request each time: each
// call counts a pass, and every `every`-th one looks.
class Poll {
public:
  explicit Poll(std::size_t every) : every_(every) {}
  bool operator()() { return ++count_ % every_ == 0 && interrupted(); }

private:
  std::size_t every_;
  std::size_t count_ = 0;
};

} // namespace interrupt

} // namespace vorn
