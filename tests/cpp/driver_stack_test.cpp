// The stacks of a call's work: on the caller's thread or a worker, on stacks mapped for it, with
// the caller's ticks run on the thread's own stack between the work's looks at its stop request.
#include <alloca.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "driver/driver.hpp"
#include "driver/stack.hpp"
#include "ir/ir.hpp"
#include "support/failure.hpp"
#include "support/interrupt.hpp"
#include "support/panic.hpp"
#include "support/sanitizer.hpp"

#include "stack_fixture.hpp"

namespace {

using namespace vorn;
using driver::Compilation;
using driver::compile_for;
using driver::compile_now;
using fixture::on_stack;

constexpr const char *kBell = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[2];\ncreg c[2];\n"
                              "h q[0];\ncx q[0],q[1];\nmeasure q -> c;\n";

// The program and the diagnostics of a compilation, as text.
std::string describe(const Compilation &c) {
  std::string out = ir::render_program(c.program);
  for (const diag::Diagnostic &d : c.diagnostics)
    out += (d.code ? *d.code : "") + ": " + d.message + "\n";
  return out;
}

TEST(Stack, RunsOnAnotherThreadAndNestsOnItself) {
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id outer, inner;
  ASSERT_TRUE(stack::on_worker([&] {
    outer = std::this_thread::get_id();
    // A worker as large already holds the stack: the nested work stays on it.
    EXPECT_TRUE(stack::on_worker([&] { inner = std::this_thread::get_id(); }));
  }));
  EXPECT_NE(outer, caller);
  EXPECT_EQ(inner, outer);
}

// Touches `bytes` of the stack at once: more than the stack holds ends the process.
int touch_stack(std::size_t bytes) {
  auto *p = static_cast<volatile char *>(alloca(bytes));
  for (std::size_t i = 0; i < bytes; i += 4096)
    p[i] = 1;
  return p[bytes / 2];
}

// Work that needs more stack than it was given goes on on the same thread, on a stack as large
// as it asks for, which really is there; its failures come back as they were thrown.
TEST(Stack, WorkThatOutgrowsItsStackStaysOnItsThread) {
  constexpr std::size_t kLarger = std::size_t{64} << 20;
  std::thread::id outer, inner;
  std::size_t given = 0;
  int touched = 0;
  ASSERT_TRUE(stack::on_worker([&] {
    outer = std::this_thread::get_id();
    EXPECT_EQ(stack::work_stack(), stack::kWorkStack);
    EXPECT_TRUE(stack::on_worker(
        [&] {
          inner = std::this_thread::get_id();
          given = stack::work_stack();
          touched = touch_stack(std::size_t{48} << 20);
        },
        kLarger));
    EXPECT_EQ(stack::work_stack(), stack::kWorkStack);
    try {
      (void)stack::on_worker([] { throw std::out_of_range("index 7"); }, kLarger);
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::out_of_range &e) {
      EXPECT_STREQ(e.what(), "index 7");
    }
  }));
  EXPECT_EQ(inner, outer);
  EXPECT_EQ(given, kLarger);
  EXPECT_EQ(touched, 1);
}

// No address space holds a stack this large, on a new thread or on this one, and no smaller
// stack is taken instead: nothing runs, and the failure names the size.
TEST(Stack, AStackThatCannotBeHadIsOutOfMemoryAndNothingRuns) {
  constexpr std::size_t kAsked = std::size_t{1} << 62;
  const std::string message = "cannot reserve 4398046511104 MiB for the call's stack";
  int runs = 0;
  const auto refused = stack::on_worker([&] { ++runs; }, kAsked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Failure::Kind::OutOfMemory);
  EXPECT_EQ(refused.error().message, message);
  std::optional<std::expected<void, Failure>> inside;
  ASSERT_TRUE(stack::on_worker([&] { inside = stack::on_worker([&] { ++runs; }, kAsked); }));
  ASSERT_TRUE(inside && !*inside);
  EXPECT_EQ(inside->error().kind, Failure::Kind::OutOfMemory);
  EXPECT_EQ(inside->error().message, message);
  EXPECT_EQ(runs, 0);
}

TEST(Stack, FailuresArriveWithTypeAndMessage) {
  try {
    (void)stack::on_worker([] { vorn::panic("broken invariant 42"); });
    FAIL() << "nothing thrown";
  } catch (const vorn::Panic &p) {
    EXPECT_STREQ(p.what(), "broken invariant 42");
  }
  try {
    (void)stack::on_worker([] { throw std::bad_alloc(); });
    FAIL() << "nothing thrown";
  } catch (const std::bad_alloc &e) {
    EXPECT_STREQ(e.what(), std::bad_alloc().what());
  }
  try {
    (void)stack::on_worker([] { throw std::out_of_range("index 7"); });
    FAIL() << "nothing thrown";
  } catch (const std::out_of_range &e) {
    EXPECT_STREQ(e.what(), "index 7");
  }
  // The process goes on: the worker still works.
  const Compilation c = compile_for(kBell, 1, false, {}).value();
  EXPECT_EQ(c.program.gates().size(), 2u);
}

// A call computed on its caller's thread: on a stack of its own, with the tick run on that
// thread from inside the work, at its looks at the stop request, until the tick stops it. The
// lowering of deep calls stays on the thread too.
TEST(Stack, OwnStackRunsOnTheCallersThreadAndTicksAtItsLooks) {
  interrupt::Flag flag;
  const interrupt::Scope scope(&flag);
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id working, ticking;
  std::size_t given = 0, ticks = 0;
  bool inside = false;
  const std::function<void()> tick = [&] {
    ticking = std::this_thread::get_id();
    EXPECT_TRUE(inside);
    if (++ticks == 3)
      flag.set();
  };
  ASSERT_TRUE(stack::on_own_stack(
      flag,
      [&] {
        inside = true;
        working = std::this_thread::get_id();
        given = stack::work_stack();
        // Bounded, so that a tick that never comes fails instead of hanging.
        for (int i = 0; i < 100'000 && !vorn::interrupted(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        inside = false;
      },
      tick));
  EXPECT_EQ(working, caller);
  EXPECT_EQ(ticking, caller);
  EXPECT_EQ(given, stack::kWorkStack);
  EXPECT_EQ(ticks, 3u);
  EXPECT_TRUE(flag.is_set());
  EXPECT_EQ(stack::work_stack(), 0u);

  interrupt::Flag again;
  const interrupt::Scope next(&again);
  std::thread::id deeper;
  int touched = 0;
  ASSERT_TRUE(stack::on_own_stack(
      again,
      [&] {
        ASSERT_TRUE(stack::on_worker(
            [&] {
              deeper = std::this_thread::get_id();
              touched = touch_stack(std::size_t{48} << 20);
            },
            std::size_t{64} << 20));
      },
      [] {}));
  EXPECT_EQ(deeper, caller);
  EXPECT_EQ(touched, 1);
  try {
    (void)stack::on_own_stack(
        again, [] { throw std::out_of_range("index 7"); }, [] {});
    FAIL() << "nothing thrown";
  } catch (const std::out_of_range &e) {
    EXPECT_STREQ(e.what(), "index 7");
  }
}

// Whether `at` lies in the stack the current thread was made with. Given a frame address: a
// local's own address may lie on the heap, where AddressSanitizer keeps frames to catch uses after
// return.
bool on_threads_own_stack(const void *at) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0)
    return false;
  void *lowest = nullptr;
  std::size_t size = 0;
  const int got = pthread_attr_getstack(&attr, &lowest, &size);
  pthread_attr_destroy(&attr);
  const auto low = reinterpret_cast<std::uintptr_t>(lowest);
  const auto here = reinterpret_cast<std::uintptr_t>(at);
  return got == 0 && low <= here && here < low + size;
}

// A tick that falls due inside the work, on its stack or on a larger one mapped further in, runs
// on the thread's own stack with the thread as the work's caller left it, so that a call made
// from the tick computes and ticks as one made outside; then the work goes on where it looked,
// with its stack as it was, to its answer, its exception, or the stop the tick asked for.
TEST(Stack, TicksRunOnTheThreadsOwnStackAndTheWorkGoesOn) {
  const std::string bell = kBell;
  const std::string want = describe(compile_now(bell, 1, true, {}));
  constexpr std::size_t kLarger = std::size_t{16} << 20;
  // Per tick: whether it ran on the thread's own stack, the work stack the thread then had, and
  // whether a call it made gave the answer and ran its own tick.
  using Seen = std::tuple<bool, std::size_t, bool>;
  std::vector<Seen> seen;
  // Per look that ran a tick: whether the work was off the thread's own stack before and after,
  // and the work stack it had before and after.
  using Look = std::tuple<bool, bool, std::size_t, std::size_t>;
  std::vector<Look> looks;
  std::string got;
  bool stop = false, stopped = false;
  on_stack(std::size_t{1} << 20, [&] {
    interrupt::Flag flag;
    const interrupt::Scope scope(&flag);
    const std::function<void()> tick = [&] {
      interrupt::Flag inner;
      const interrupt::Scope nested(&inner);
      std::string answer;
      std::size_t ticks = 0;
      const bool ran = stack::on_own_stack(
                           inner,
                           [&] {
                             inner.mark_due();
                             (void)vorn::interrupted();
                             answer = describe(compile_for(bell, 1, true, {}).value());
                           },
                           [&] { ++ticks; })
                           .has_value();
      seen.emplace_back(on_threads_own_stack(__builtin_frame_address(0)), stack::work_stack(),
                        ran && answer == want && ticks >= 1);
      if (stop)
        flag.set();
    };
    // Looks at the stop request once a tick is due there, as the timer's next mark would.
    const auto look_due = [&] {
      const bool off_before = !on_threads_own_stack(__builtin_frame_address(0));
      const std::size_t stack_before = stack::work_stack();
      flag.mark_due();
      const bool asked = vorn::interrupted();
      looks.emplace_back(off_before, !on_threads_own_stack(__builtin_frame_address(0)),
                         stack_before, stack::work_stack());
      return asked;
    };
    try {
      (void)stack::on_own_stack(
          flag,
          [&] {
            (void)look_due();
            (void)stack::on_worker(
                [&] {
                  (void)look_due();
                  throw std::out_of_range("index 7");
                },
                kLarger);
          },
          tick);
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::out_of_range &e) {
      EXPECT_STREQ(e.what(), "index 7");
    }
    ASSERT_TRUE(stack::on_own_stack(
        flag,
        [&] {
          const Compilation first = compile_for(bell, 1, true, {}).value();
          (void)look_due();
          ASSERT_TRUE(stack::on_worker([&] { (void)look_due(); }, kLarger));
          got = describe(first);
          stop = true;
          stopped = look_due();
        },
        tick));
    EXPECT_EQ(stack::work_stack(), 0u);
  });
  EXPECT_EQ(got, want);
  EXPECT_TRUE(stopped);
  // The timer may add ticks of its own at the work's other looks.
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen, std::vector<Seen>(seen.size(), Seen{true, 0, true}));
  EXPECT_EQ(looks, (std::vector<Look>{{true, true, stack::kWorkStack, stack::kWorkStack},
                                      {true, true, kLarger, kLarger},
                                      {true, true, stack::kWorkStack, stack::kWorkStack},
                                      {true, true, kLarger, kLarger},
                                      {true, true, stack::kWorkStack, stack::kWorkStack}}));
}

// A thread whose own stack holds the work runs it there, the ticks and any work that needs less
// than that stack's room included: nothing is mapped that more address space could change.
TEST(Stack, AThreadsOwnStackThatHoldsTheWorkIsTakenFirst) {
  constexpr std::size_t kThread = std::size_t{64} << 20;
  constexpr std::size_t kNested = std::size_t{32} << 20;
  // Per place: whether it was on the thread's own stack, and the work stack it had.
  std::vector<std::pair<bool, std::size_t>> seen;
  std::size_t ticks = 0;
  on_stack(kThread, [&] {
    interrupt::Flag flag;
    const interrupt::Scope scope(&flag);
    const auto here = [&] {
      seen.emplace_back(on_threads_own_stack(__builtin_frame_address(0)), stack::work_stack());
    };
    ASSERT_TRUE(stack::on_own_stack(
        flag,
        [&] {
          here();
          flag.mark_due();
          (void)vorn::interrupted();
          ASSERT_TRUE(stack::on_worker(
              [&] {
                here();
                touch_stack(std::size_t{24} << 20);
              },
              kNested));
        },
        [&] {
          ++ticks;
          here();
        }));
  });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_GE(ticks, 1u);
  for (const auto &[own, given] : seen) {
    EXPECT_TRUE(own);
    EXPECT_GT(given, kNested);
    EXPECT_LT(given, kThread);
  }
}

// A tick that forks: the child goes on with the work without the parent's timer thread, has ticks
// of its own from a timer that the child starts, and returns from the call instead of waiting for
// a thread it does not have. The parent waits a bounded time, so that a child that hangs fails.
TEST(Stack, AProcessForkedByATickGoesOnWithTheWork) {
  pid_t child = -1;
  std::size_t ticks_after = 0;
  interrupt::Flag flag;
  const interrupt::Scope scope(&flag);
  const std::function<void()> tick = [&] {
    if (child == -1)
      child = fork();
    else if (child == 0)
      ++ticks_after;
  };
  const auto ran = stack::on_own_stack(
      flag,
      [&] {
        // Bounded, so that ticks that never come fail instead of hanging.
        for (int i = 0; i < 100'000 && (child == -1 || (child == 0 && ticks_after < 3)); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          (void)vorn::interrupted();
        }
      },
      tick);
  if (child == 0)
    _exit(ran && ticks_after >= 3 ? 0 : 1);
  ASSERT_TRUE(ran);
  ASSERT_GT(child, 0);
  int status = 0;
  pid_t waited = 0;
  for (int i = 0; i < 600 && (waited = waitpid(child, &status, WNOHANG)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (waited == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the child's call did not return";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child had no ticks of its own";
}

// The stack switches tell AddressSanitizer, and the stacks hold its larger frames, only where the
// sources see it: under clang as under GCC.
TEST(Stack, TheSourcesSeeAddressSanitizerWhereTheBuildHasIt) {
  EXPECT_EQ(kAddressSanitizer, VORN_SANITIZED != 0);
}

} // namespace
