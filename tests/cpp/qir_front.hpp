// The QIR front end as the compile pipeline strings it together: parse, lower, validate the
// profile, with every diagnostic in order; and a thread with the compile worker's large stack,
// which compile-time calls nested up to the depth limit need.
#pragma once

#include <pthread.h>

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ir/diag.hpp"
#include "ir/ir.hpp"
#include "ir/sema.hpp"
#include "lower_harness.hpp"
#include "qir/lower.hpp"
#include "qir/parse.hpp"

namespace vorn::fixture {

struct QirFront {
  ir::Program program;
  // The lexer's and parser's, the inliner's, the lowering's, then profile validation's.
  std::vector<diag::Diagnostic> diagnostics;
};

inline QirFront qir_front(std::string_view text) {
  parse::ParseResult parsed = parse::parse_module(text);
  lower::Lowered lowered = lower::lower(parsed.module);
  QirFront out{std::move(lowered.program), std::move(parsed.diagnostics)};
  for (diag::Diagnostic &d : lowered.diagnostics)
    out.diagnostics.push_back(std::move(d));
  for (diag::Diagnostic &d : sema::validate(out.program))
    out.diagnostics.push_back(std::move(d));
  return out;
}

// The stack of the compile worker.
inline constexpr std::size_t kWorkerStack = std::size_t{256} << 20;

// Runs `body` on a new thread with a stack of `stack` bytes and waits for it; an exception
// (a failed ASSERT inside is only a return) is carried back and thrown again here.
inline void on_large_stack(const std::function<void()> &body, std::size_t stack = kWorkerStack) {
  struct Job {
    const std::function<void()> *body;
    std::exception_ptr error;
  } job{&body, nullptr};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack), 0);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attr,
      [](void *p) -> void * {
        auto *j = static_cast<Job *>(p);
        try {
          (*j->body)();
        } catch (...) {
          j->error = std::current_exception();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(started, 0);
  pthread_join(thread, nullptr);
  if (job.error)
    std::rethrow_exception(job.error);
}

// One line per diagnostic, as describe_lowering writes it.
inline std::string describe_lowerings(const std::vector<diag::Diagnostic> &ds,
                                      std::string_view text) {
  std::string out;
  for (const diag::Diagnostic &d : ds)
    out += describe_lowering(d, text) + "\n";
  return out;
}

} // namespace vorn::fixture
