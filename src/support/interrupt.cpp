#include "support/interrupt.hpp"

namespace vorn::interrupt {

namespace {

// Per thread, so that one call's request never stops another thread's call.
thread_local const Flag *t_flag = nullptr;
thread_local const Tick *t_tick = nullptr;

} // namespace

const Flag *current() { return t_flag; }

Scope::Scope(const Flag *flag) : previous_(t_flag) { t_flag = flag; }

Scope::~Scope() { t_flag = previous_; }

Tick::Tick(const Flag &flag, const std::function<void()> &run)
    : flag_(&flag), run_(&run), previous_(t_tick) {
  t_tick = this;
}

Tick::~Tick() { t_tick = previous_; }

bool look(const Flag &flag) noexcept {
  const Tick *tick = t_tick;
  if (tick != nullptr && tick->flag_ == &flag &&
      (flag.state_.fetch_and(static_cast<std::uint8_t>(~Flag::kDue), std::memory_order_relaxed) &
       Flag::kDue) != 0) {
    // A look from inside the tick (a call it makes) does not run it again.
    t_tick = nullptr;
    (*tick->run_)();
    t_tick = tick;
  }
  return flag.is_set();
}

} // namespace vorn::interrupt
