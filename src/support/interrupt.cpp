#include "support/interrupt.hpp"

namespace vorn::interrupt {

namespace {

// Per thread, so that one call's request never stops another thread's call.
thread_local const Flag *t_flag = nullptr;

} // namespace

const Flag *current() { return t_flag; }

Scope::Scope(const Flag *flag) : previous_(t_flag) { t_flag = flag; }

Scope::~Scope() { t_flag = previous_; }

} // namespace vorn::interrupt
