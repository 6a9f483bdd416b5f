// The stacks a call's work runs on: a stack mapped for it on the caller's thread, switched to and
// from so that a small timer thread can have the caller's own code run between the work's looks
// at its stop request, and larger stacks for work that needs more (the lowering of deep calls).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>

#include "support/failure.hpp"
#include "support/interrupt.hpp"

namespace vorn::stack {

// The stack that the work of every call starts on. It holds every fixed nesting limit (of
// OpenQASM blocks, gates and expressions, of QIR text) and the passes, writers and engines, which
// take a few hundred KiB at the deepest in an optimised build. Only the nesting of QIR calls of
// defined functions grows with the input: a program whose calls need more
// (`driver::stack_for_calls`) is lowered on a stack sized for them, so that shallow calls never
// reserve address space for deep ones.
inline constexpr std::size_t kWorkStack = std::size_t{4} << 20;

// Runs `body` on a stack of `stack` bytes and waits for it. On the current thread when its work
// was already given as large a stack; when it was given a smaller one, on this thread all the
// same, on a stack mapped for `body` (another thread would also take a heap arena of its own,
// 64 MiB of address space). Outside any work, on the thread's own stack when at least `stack`
// bytes of it are left (the process's first thread, whose stack grows into address space that may
// not be there, never counts), and otherwise on one new unnamed thread with a stack of `stack`
// bytes. When that stack cannot be reserved, not at all, which is OutOfMemory, "cannot reserve {}
// for the call's stack" with the size in MiB: no smaller stack is taken instead, the stack being
// sized for the work. `body` learns the size it got from `work_stack()`. A new thread claims what
// it needs to report running out of memory before `body` runs. Whatever `body` throws is thrown
// again here, type and message intact. A new thread polls the caller's interrupt flag.
[[nodiscard]] std::expected<void, Failure> on_worker(const std::function<void()> &body,
                                                     std::size_t stack = kWorkStack);

// How often the work of `on_own_stack` runs its tick.
inline constexpr std::chrono::milliseconds kTick{20};

// Runs `body` on the calling thread, on its own stack when at least `kWorkStack` bytes of it are
// left (as `on_worker` counts them), and otherwise on a `kWorkStack` stack mapped for it, so that a
// call costs the address space of its stacks and nothing else; when that stack cannot be reserved,
// not at all, as `on_worker` says. The choice is made before anything is mapped, so more room
// never turns an answer into a refusal. Meanwhile a timer thread marks `flag` due every `kTick`,
// and the first look of `body` at it (`interrupted`) after that runs `tick` on this thread, so
// that the caller can notice a reason to stop and set the flag: on the thread's own stack, with
// `body` paused where it looked on the mapped one and the thread's `work_stack()` as it is here,
// so that code which knows only the thread's own stack (signal handlers of an interpreter, calls
// they make) can run there. A process forked by `tick` goes on with the work, and has a timer of
// its own. // Whatever `body` throws is thrown again here.
[[nodiscard]] std::expected<void, Failure> on_own_stack(interrupt::Flag &flag,
                                                        const std::function<void()> &body,
                                                        const std::function<void()> &tick);

// The stack that the work on the current thread was given by `on_worker`; 0 outside such work.
std::size_t work_stack();

} // namespace vorn::stack
