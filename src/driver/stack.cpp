#include "driver/stack.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "support/panic.hpp"
#include "support/sanitizer.hpp"
#include "support/thread_state.hpp"

#if VORN_ADDRESS_SANITIZER
#include <sanitizer/common_interface_defs.h>
#endif

namespace vorn::stack {

namespace {

// The stack that the work on the current thread was given (`work_stack`), or 0.
thread_local std::size_t t_worker_stack = 0;

// Gives the work on the current thread a stack of `bytes` for the scope's lifetime.
class StackScope {
public:
  explicit StackScope(std::size_t bytes) : previous_(std::exchange(t_worker_stack, bytes)) {}
  ~StackScope() { t_worker_stack = previous_; }
  StackScope(const StackScope &) = delete;
  StackScope &operator=(const StackScope &) = delete;

private:
  std::size_t previous_;
};

struct Job {
  Job(const std::function<void()> &work, const interrupt::Flag *caller, std::size_t size)
      : body(&work), flag(caller), stack(size) {}
  const std::function<void()> *body;
  const interrupt::Flag *flag; // the caller's, which the work keeps polling
  std::size_t stack;
  std::exception_ptr failure;
};

void *run_job(void *p) {
  auto *job = static_cast<Job *>(p);
  // Before anything can run out of memory: a failure must be thrown, caught and handed over.
  thread_state::claim();
  t_worker_stack = job->stack;
  // Nothing may leave the thread: whatever the body throws travels back to the caller.
  try {
    const interrupt::Scope scope(job->flag);
    (*job->body)();
  } catch (...) {
    job->failure = std::current_exception();
  }
  return nullptr;
}

// The timer of a call that computes on its caller's thread (`on_own_stack`): marks the call's
// flag due every `kTick` until it goes out of scope, when it stops and joins.
//
// Its thread belongs to the process that started it. A signal handler that the call's tick runs
// may fork, and the child goes on with the call without the thread: there the timer neither wakes
// nor joins it, and `follow` starts one for the child. The thread sleeps on a futex, which needs
// no destruction, where a condition variable that it waited on at the fork could never be
// destroyed in the child.
class Timer {
public:
  explicit Timer(interrupt::Flag &flag) : flag_(&flag) { start(); }
  ~Timer() {
    if (!started_ || owner_ != getpid())
      return;
    std::atomic_ref(stop_).store(1, std::memory_order_release);
    (void)syscall(SYS_futex, &stop_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    if (pthread_join(thread_, nullptr) != 0)
      std::terminate();
  }
  Timer(const Timer &) = delete;
  Timer &operator=(const Timer &) = delete;

  // After a tick: in a process forked during it, a thread of the process's own goes on marking.
  void follow() {
    if (started_ && owner_ != getpid())
      start();
  }

private:
  static constexpr std::size_t kTimerStack = std::size_t{64} << 10;

  void start() {
    owner_ = getpid();
    pthread_attr_t attr;
    started_ = false;
    if (pthread_attr_init(&attr) == 0) {
      started_ = pthread_attr_setstacksize(&attr, kTimerStack) == 0 &&
                 pthread_create(&thread_, &attr, run, this) == 0;
      pthread_attr_destroy(&attr);
    }
    // A process whose libraries keep much thread-local data at fixed offsets needs more.
    if (!started_)
      started_ = pthread_create(&thread_, nullptr, run, this) == 0;
  }

  // Allocates nothing and touches no thread-local data of this module: a thread's first
  // allocation costs it a heap arena of its own, 64 MiB of address space. A wait that a signal
  // cuts short marks a tick early, which does no harm.
  static void *run(void *p) {
    auto &timer = *static_cast<Timer *>(p);
    const auto ns = std::chrono::nanoseconds(kTick).count();
    const timespec tick{static_cast<time_t>(ns / 1'000'000'000),
                        static_cast<long>(ns % 1'000'000'000)};
    const std::atomic_ref stop(timer.stop_);
    while (stop.load(std::memory_order_acquire) == 0) {
      (void)syscall(SYS_futex, &timer.stop_, FUTEX_WAIT_PRIVATE, 0, &tick, nullptr, 0);
      if (stop.load(std::memory_order_acquire) == 0)
        timer.flag_->mark_due();
    }
    return nullptr;
  }

  interrupt::Flag *flag_;
  // Set once, to stop the thread; the futex word it sleeps on.
  alignas(std::atomic_ref<std::uint32_t>::required_alignment) std::uint32_t stop_ = 0;
  bool started_ = false;
  pid_t owner_ = 0;
  pthread_t thread_{};
};

// Work run on a stack mapped for it (`on_mapped_stack`), and the context it returns to when it
// ends or pauses for a tick.
struct Fiber {
  const std::function<void()> *body;
  const char *bottom; // the lowest byte of the stack
  std::size_t size;
  std::exception_ptr failure;
  bool done = false;
  // `own` is where the work goes on: its start, then where it last paused.
  ucontext_t caller{}, own{};
  // For AddressSanitizer, which follows every switch: where the caller's stack lies, and the
  // stack the work last left from (its own, or one mapped for it further in).
  const void *caller_bottom = nullptr;
  std::size_t caller_size = 0;
  const void *left_bottom = bottom;
  std::size_t left_size = size;
};

// The mapped stack the current thread runs on, if any.
thread_local Fiber *t_fiber = nullptr;

// The bytes of the current stack below this frame, where the whole stack was reserved when it
// began: of a mapped stack, or of the thread's own; 0 on the process's first thread, whose stack
// grows into address space that may not be there when it is needed, and when the stack cannot be
// told.
std::size_t reserved_stack_left() {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  std::uintptr_t bottom = 0;
  if (t_fiber != nullptr) {
    bottom = reinterpret_cast<std::uintptr_t>(t_fiber->bottom);
  } else {
    if (gettid() == getpid())
      return 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
      return 0;
    void *lowest = nullptr;
    std::size_t size = 0;
    const int got = pthread_attr_getstack(&attr, &lowest, &size);
    pthread_attr_destroy(&attr);
    if (got != 0)
      return 0;
    bottom = reinterpret_cast<std::uintptr_t>(lowest);
  }
  return here > bottom ? here - bottom : 0;
}

// "256 MiB", or the size in KiB or bytes when it is not a whole number of MiB.
std::string size_text(std::size_t bytes) {
  if (bytes % (std::size_t{1} << 20) == 0)
    return std::to_string(bytes >> 20) + " MiB";
  if (bytes % (std::size_t{1} << 10) == 0)
    return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

Failure no_stack(std::size_t stack) {
  return Failure{Failure::Kind::OutOfMemory,
                 "cannot reserve " + size_text(stack) + " for the call's stack"};
}

// The ticks of a call's work (`on_own_stack`): what runs when one of `flag` falls due.
struct Ticks {
  const interrupt::Flag &flag;
  const std::function<void()> &run;
};

// `body` on the current stack, of which `left` bytes are reserved below this frame
// (`reserved_stack_left`). With `ticks`, a look of the work at their flag runs a tick due itself.
void on_current_stack(const std::function<void()> &body, std::size_t left,
                      const Ticks *ticks = nullptr) {
  std::optional<interrupt::Tick> ticking;
  if (ticks != nullptr)
    ticking.emplace(ticks->flag, ticks->run);
  const StackScope scope(left);
  body();
}

// Starts `job` on a new thread with a stack of `job.stack` bytes; false when it cannot start.
bool start(Job &job, pthread_t &thread) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0)
    return false;
  const bool started = pthread_attr_setstacksize(&attr, job.stack) == 0 &&
                       pthread_create(&thread, &attr, run_job, &job) == 0;
  pthread_attr_destroy(&attr);
  return started;
}

void fiber_main() {
  Fiber &fiber = *t_fiber;
#if VORN_ADDRESS_SANITIZER
  __sanitizer_finish_switch_fiber(nullptr, &fiber.caller_bottom, &fiber.caller_size);
#endif
  // Nothing may leave the stack: whatever the body throws travels back to the caller.
  try {
    (*fiber.body)();
  } catch (...) {
    fiber.failure = std::current_exception();
  }
  fiber.done = true;
#if VORN_ADDRESS_SANITIZER
  __sanitizer_start_switch_fiber(nullptr, fiber.caller_bottom, fiber.caller_size);
#endif
  // Returning resumes the caller where it last switched to the work (`uc_link`).
}

// From the caller into the work of `fiber`, at its start or where it paused, until it ends or
// pauses again; false when the switch could not be made.
bool to_work(Fiber &fiber) {
#if VORN_ADDRESS_SANITIZER
  void *fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, fiber.left_bottom, fiber.left_size);
#endif
  const int switched = swapcontext(&fiber.caller, &fiber.own);
#if VORN_ADDRESS_SANITIZER
  __sanitizer_finish_switch_fiber(fake_stack, &fiber.left_bottom, &fiber.left_size);
#endif
  return switched == 0;
}

// From the work of `fiber`, on whichever stack it is, back to its caller, until `to_work`
// resumes it here. A switch between two contexts of one thread that worked before cannot fail;
// if it did, the process stops instead.
void to_caller(Fiber &fiber) {
#if VORN_ADDRESS_SANITIZER
  void *fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, fiber.caller_bottom, fiber.caller_size);
#endif
  if (swapcontext(&fiber.own, &fiber.caller) != 0)
    std::terminate();
#if VORN_ADDRESS_SANITIZER
  __sanitizer_finish_switch_fiber(fake_stack, &fiber.caller_bottom, &fiber.caller_size);
#endif
}

// Runs `body` on a stack of `bytes` mapped for it, with a guard page beneath, on the current
// thread, and unmaps it after; when none can be mapped, not at all. The thread keeps its heap, its
// thread-local data and its interrupt flag, so the stack is all the address space it costs: a new
// thread would also want a heap arena of its own, which the allocator reserves in 64 MiB pieces.
//
// With `ticks`, a look of the work at their flag that finds a tick due runs it on the current
// stack, never on the mapped one, for the tick may run code that knows only the thread's own
// stack (an interpreter's signal handlers): the work pauses where it looked, on whichever stack
// it then is, the tick runs here with the thread as it was before the work began, and the work
// goes on.
std::expected<void, Failure> on_mapped_stack(const std::function<void()> &body, std::size_t bytes,
                                             const Ticks *ticks = nullptr) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void *mapped = mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED)
    return std::unexpected(no_stack(bytes));
  const auto unmap = [&] {
    if (munmap(mapped, bytes + page) != 0)
      vorn::panic("a call's stack could not be unmapped");
  };
  char *bottom = static_cast<char *>(mapped) + page;
  Fiber fiber{&body, bottom, bytes, {}};
  if (mprotect(mapped, page, PROT_NONE) != 0 || getcontext(&fiber.own) != 0) {
    unmap();
    return std::unexpected(no_stack(bytes));
  }
  fiber.own.uc_stack.ss_sp = bottom;
  fiber.own.uc_stack.ss_size = bytes;
  fiber.own.uc_link = &fiber.caller;
  makecontext(&fiber.own, fiber_main, 0);
  const std::function<void()> pause = [&fiber] { to_caller(fiber); };
  std::optional<interrupt::Tick> ticking;
  if (ticks != nullptr)
    ticking.emplace(ticks->flag, pause);
  Fiber *const outer = std::exchange(t_fiber, &fiber);
  const std::size_t outside = t_worker_stack;
  {
    const StackScope scope(bytes);
    if (!to_work(fiber)) {
      t_fiber = outer;
      unmap();
      return std::unexpected(no_stack(bytes));
    }
    while (!fiber.done) {
      // Paused for a tick, with whatever stack the work was on still described by the thread:
      // the tick sees the thread as the work's caller left it, and the work as it paused.
      Fiber *const paused = std::exchange(t_fiber, outer);
      {
        const StackScope own(outside);
        // As at a look inside the work, a tick that throws ends the process.
        [&]() noexcept { ticks->run(); }();
      }
      t_fiber = paused;
      if (!to_work(fiber))
        std::terminate();
    }
    t_fiber = outer;
  }
  unmap();
  if (fiber.failure)
    std::rethrow_exception(fiber.failure);
  return {};
}

} // namespace

std::expected<void, Failure> on_worker(const std::function<void()> &body, std::size_t stack) {
  // The work on this thread has as large a stack already: another would only cost address space.
  if (t_worker_stack >= stack) {
    body();
    return {};
  }
  // Work that outgrows its stack goes on on this thread, on a larger one. The thread's own stack
  // held less than that work's when it began, so it cannot hold this.
  if (t_worker_stack > 0)
    return on_mapped_stack(body, stack);
  // Outside any work, the thread's own stack when it holds the work, and nothing is reserved.
  if (const std::size_t left = reserved_stack_left(); left >= stack) {
    on_current_stack(body, left);
    return {};
  }
  Job job(body, interrupt::current(), stack);
  pthread_t thread;
  if (!start(job, thread))
    return std::unexpected(no_stack(stack));
  // The body borrows the caller's data, so nothing returns before the thread is done. A join of
  // a thread just started cannot fail; if it did, the process stops instead.
  if (pthread_join(thread, nullptr) != 0)
    std::terminate();
  if (job.failure)
    std::rethrow_exception(job.failure);
  return {};
}

std::expected<void, Failure> on_own_stack(interrupt::Flag &flag, const std::function<void()> &body,
                                          const std::function<void()> &tick) {
  // Without a timer (no room even for its small stack) the work goes on without ticks.
  Timer timer(flag);
  const std::function<void()> ticked = [&] {
    tick();
    timer.follow();
  };
  const Ticks ticks{flag, ticked};
  // Decided before anything is mapped: the thread's own stack whenever it holds the work, so
  // that more room never moves the work to a smaller stack than it would have had.
  if (const std::size_t left = reserved_stack_left(); left >= kWorkStack) {
    on_current_stack(body, left, &ticks);
    return {};
  }
  return on_mapped_stack(body, kWorkStack, &ticks);
}

std::size_t work_stack() { return t_worker_stack; }

} // namespace vorn::stack
