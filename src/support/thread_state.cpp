#include "support/thread_state.hpp"

#include <exception>

namespace vorn::thread_state {

namespace {

// Any thread-local variable of this module: touching one allocates the module's whole block.
thread_local volatile int t_claimed = 0;

} // namespace

void claim() {
  t_claimed = 1;
  // Reads the runtime's per-thread exception state, which allocates it on a first use.
  if (std::uncaught_exceptions() < 0)
    t_claimed = 0;
}

} // namespace vorn::thread_state
