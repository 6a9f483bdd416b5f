// Stopping a long computation early when its caller gives up on it (Ctrl-C in Python). The
// caller owns a Flag per call and installs it on the thread that computes; long loops poll
// `interrupted()` at their head and stop. What a stopped computation returns is partial: the
// caller that set the flag drops it, whatever it is. A caller that computes on its own thread
// also has those looks run its tick (`Tick`), when a timer has marked one due.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "support/failure.hpp"

namespace vorn::interrupt {

// The stop request of one call, set by the caller's thread and read by the computing ones, and
// the tick a timer marks due.
class Flag {
public:
  void set() { state_.fetch_or(kStop, std::memory_order_relaxed); }
  bool is_set() const { return (state_.load(std::memory_order_relaxed) & kStop) != 0; }
  // Has the thread that computes run its `Tick` at its next look.
  void mark_due() { state_.fetch_or(kDue, std::memory_order_relaxed); }
  // Whether a look has anything to do: a stop request, or a tick due.
  bool pending() const { return state_.load(std::memory_order_relaxed) != 0; }

private:
  friend bool look(const Flag &flag) noexcept;
  static constexpr std::uint8_t kStop = 1;
  static constexpr std::uint8_t kDue = 2;
  // A look clears the tick it runs, through a flag it only reads otherwise.
  mutable std::atomic<std::uint8_t> state_{0};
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

// What the current thread runs, at a look at `flag` (`interrupted`), when a tick of it is due,
// for the scope's lifetime: a caller that computes on its own thread notices a reason to stop
// there. It runs on this thread only, from inside whatever computation looked (which it may
// pause, to run the caller's tick elsewhere on the thread), with no tick of its own installed
// meanwhile, and must not throw.
class Tick {
public:
  Tick(const Flag &flag, const std::function<void()> &run);
  ~Tick();
  Tick(const Tick &) = delete;
  Tick &operator=(const Tick &) = delete;

private:
  friend bool look(const Flag &flag) noexcept;
  const Flag *flag_;
  const std::function<void()> *run_;
  const Tick *previous_;
};

// The stop request of `flag`, once the current thread's tick has run if one is due.
bool look(const Flag &flag) noexcept;

// The failure of a computation that stopped on request.
inline Failure failure() { return Failure{Failure::Kind::Interrupted, "interrupted"}; }

} // namespace vorn::interrupt

namespace vorn {

// Whether the current call was asked to stop: one thread-local read and one relaxed load, cheap
// enough for the head of any loop whose body does real work; more only when a tick is due.
inline bool interrupted() {
  const interrupt::Flag *flag = interrupt::current();
  return flag != nullptr && flag->pending() && interrupt::look(*flag);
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
