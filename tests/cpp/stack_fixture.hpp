// Threads with a stack of a chosen size, for tests of what runs on which stack.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

#include <gtest/gtest.h>

namespace vorn::fixture {

// Runs `body` on a thread with a stack of `bytes` and waits for it.
inline void on_stack(std::size_t bytes, const std::function<void()> &body) {
  struct Job {
    const std::function<void()> *body;
  } job{&body};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void *p) -> void * {
                  (*static_cast<Job *>(p)->body)();
                  return nullptr;
                },
                &job),
            0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

} // namespace vorn::fixture
