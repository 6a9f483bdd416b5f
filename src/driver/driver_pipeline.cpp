// The compile pipeline: front end, profile validation, optimisation and targeting of one source,
// and the stacks it runs on: a call's work on a stack of its own on the caller's thread, and the
// lowering of deep calls on one sized for them.
#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/observable.hpp"
#include "device/route.hpp"
#include "driver/driver.hpp"
#include "ir/sema.hpp"
#include "ir/verify.hpp"
#include "opt/opt.hpp"
#include "opt/reuse.hpp"
#include "opt/synth.hpp"
#include "opt/transpile.hpp"
#include "qasm/qasm.hpp"
#include "qir/lower.hpp"
#include "qir/parse.hpp"
#include "qir/qis.hpp"
#include "support/interrupt.hpp"
#include "support/panic.hpp"
#include "support/thread_state.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace vorn::driver {

namespace {

using Clock = std::chrono::steady_clock;

void append(std::vector<diag::Diagnostic> &to, std::vector<diag::Diagnostic> &&from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

bool has_error(const std::vector<diag::Diagnostic> &diagnostics) {
  return std::any_of(diagnostics.begin(), diagnostics.end(),
                     [](const diag::Diagnostic &d) { return d.severity == diag::Severity::Error; });
}

void push_violations(std::vector<std::string> &to, const ir::Program &program,
                     std::string_view prefix) {
  for (const verify::Violation &v : verify::verify(program))
    to.push_back(std::string(prefix) + verify::to_string(v));
}

// What each nested call of a defined function takes of the stack while the lowering expands it,
// and what the compilation takes beneath the deepest call, with room to spare over what they
// measure: about 1.5 KiB a call in an optimised build, 4 KiB unoptimised, and 8 KiB in the
// sanitizers' padded frames.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kStackPerCall = std::size_t{16} << 10;
constexpr std::size_t kStackBase = std::size_t{4} << 20;
#elif !defined(__OPTIMIZE__)
constexpr std::size_t kStackPerCall = std::size_t{8} << 10;
constexpr std::size_t kStackBase = std::size_t{2} << 20;
#else
constexpr std::size_t kStackPerCall = std::size_t{4} << 10;
constexpr std::size_t kStackBase = std::size_t{1} << 20;
#endif

// How deep the lowering may nest calls of defined functions.
struct Nesting {
  std::uint64_t depth = 0;
  // A function that calls itself, directly or through others; empty when none does.
  std::string_view recursive;
};

// How deep the lowering may nest calls of defined functions, going from the entry point: the
// longest chain of calls, or the lowering's depth limit when a chain comes back to a function on
// it. Callees are found as the lowering finds them: by name, the first definition, unless the
// name is an intrinsic.
Nesting call_depth(const ast::Module &module) {
  const ast::Function *entry = module.entry_point();
  if (entry == nullptr)
    return {};
  const std::vector<ast::Function> &functions = module.functions;
  std::unordered_map<std::string_view, std::size_t> first;
  for (std::size_t i = 0; i < functions.size(); ++i)
    first.try_emplace(functions[i].sig.name, i);
  const auto callee = [&](const ast::Instruction &inst) -> std::optional<std::size_t> {
    const auto *call = inst.kind.get_if<ast::Call>();
    const auto *g = call ? call->callee.get_if<ast::Value::Global>() : nullptr;
    if (g == nullptr)
      return std::nullopt;
    const auto found = first.find(g->name);
    if (found == first.end() || qis::resolve(g->name))
      return std::nullopt;
    return found->second;
  };
  enum class Mark : std::uint8_t { New, Open, Done };
  std::vector<Mark> mark(functions.size(), Mark::New);
  std::vector<std::uint64_t> depth(functions.size(), 0);
  struct Frame {
    std::size_t function, block = 0, inst = 0;
  };
  // A depth-first walk on an explicit stack: a chain of calls is as long as the program makes it.
  const auto root = static_cast<std::size_t>(entry - functions.data());
  std::vector<Frame> walk{{root}};
  mark[root] = Mark::Open;
  while (!walk.empty()) {
    Frame &top = walk.back();
    const ast::Function &f = functions[top.function];
    if (top.block == f.blocks.size()) {
      mark[top.function] = Mark::Done;
      const std::uint64_t below = depth[top.function] + 1;
      walk.pop_back();
      if (!walk.empty())
        depth[walk.back().function] = std::max(depth[walk.back().function], below);
      continue;
    }
    const ast::BasicBlock &block = f.blocks[top.block];
    if (top.inst == block.instructions.size()) {
      ++top.block;
      top.inst = 0;
      continue;
    }
    const std::optional<std::size_t> next = callee(block.instructions[top.inst++]);
    if (!next)
      continue;
    if (mark[*next] == Mark::Open)
      return {lower::kMaxDepth, functions[*next].sig.name};
    if (mark[*next] == Mark::Done) {
      depth[top.function] = std::max(depth[top.function], depth[*next] + 1);
      continue;
    }
    mark[*next] = Mark::Open;
    walk.push_back({*next});
  }
  return {std::min(depth[root], lower::kMaxDepth), {}};
}

// The program read through the front end its text is written for. A QIR program whose calls
// nest deeper than `stack` holds is lowered on a worker with the stack they need, or refused.
std::expected<ir::Program, Failure> front_end(std::string_view source, Compilation &c,
                                              std::size_t stack) {
  if (qasm::is_qasm(source)) {
    const Clock::time_point start = Clock::now();
    auto [program, diagnostics] = qasm::lower(source);
    c.parse_time = Clock::now() - start;
    append(c.diagnostics, std::move(diagnostics));
    return std::move(program);
  }
  Clock::time_point start = Clock::now();
  parse::ParseResult parsed = parse::parse_module(source);
  c.parse_time = Clock::now() - start;
  append(c.diagnostics, std::move(parsed.diagnostics));
  // Lowering goes on after parse errors: the parser always returns a module.
  start = Clock::now();
  lower::Lowered lowered;
  const Nesting nesting = call_depth(parsed.module);
  if (const std::size_t need = stack_for_calls(nesting.depth); need <= stack) {
    lowered = lower::lower(parsed.module);
  } else if (auto ran = on_worker([&] { lowered = lower::lower(parsed.module); }, need); !ran) {
    // Only running the recursion tells how deep it goes, so the stack of the whole depth limit
    // is asked for, however shallow it turns out.
    if (!nesting.recursive.empty())
      ran.error().message += ": `" + std::string(nesting.recursive) +
                             "` recurses, and its calls may nest " +
                             std::to_string(lower::kMaxDepth) + " deep";
    return std::unexpected(std::move(ran.error()));
  }
  c.lower_time = Clock::now() - start;
  append(c.diagnostics, std::move(lowered.diagnostics));
  return std::move(lowered.program);
}

// Resynthesis into `set`, then, from level 1 on, the clearing of diagonal gates before
// measurements; the number of changes of both. A routed program passes its map, so that no
// replacement joins qubits the map does not join.
std::uint64_t resynthesize(ir::Program &program, const transpile::GateSet &set, std::size_t length,
                           const Target &target, std::uint8_t level,
                           const route::Coupling *routed_on = nullptr) {
  std::uint64_t changes =
      routed_on ? synth::resynthesize(program, set, length, target.cost_model, routed_on->edges)
                : synth::resynthesize(program, set, length, target.cost_model);
  if (level > 0)
    changes += opt::drop_before_measure(program);
  return changes;
}

// entry i of the result: outer[inner[i]], for every i of `inner`. Both elision layouts and the
// route layout cover every program qubit, so an index outside `outer` is a broken invariant.
std::vector<std::uint64_t> compose(const std::vector<std::uint64_t> &inner,
                                   const std::vector<std::uint64_t> &outer) {
  std::vector<std::uint64_t> out(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] >= outer.size())
      vorn::panic("layout entry " + std::to_string(inner[i]) + " beyond a layout of " +
                  std::to_string(outer.size()) + " qubits");
    out[i] = outer[inner[i]];
  }
  return out;
}

// A layout that `then` carries on: entry i is then[inner[i]] for every i of `inner`, and then's
// own entry beyond (the route layout covers spare physical qubits past the program's).
std::vector<std::uint64_t> carried(const std::vector<std::uint64_t> &inner,
                                   std::vector<std::uint64_t> then) {
  if (inner.size() > then.size())
    vorn::panic("a layout of " + std::to_string(inner.size()) + " qubits carried on by one of " +
                std::to_string(then.size()));
  const std::vector<std::uint64_t> head = compose(inner, then);
  std::copy(head.begin(), head.end(), then.begin());
  return then;
}

// One relabelling step of targeting: its reported layout and its per-block ends.
struct Step {
  const std::vector<std::uint64_t> *layout;
  const std::vector<route::Departures> *ends;
};

// Per block, where the paths that end in it leave the source's qubits, as far as that departs
// from `reported`: the block's own end of every step, composed as the steps' reported layouts
// are into `reported`. A block that no step moves ends where `reported` says.
std::vector<route::Departures> path_ends(std::span<const Step> steps, std::size_t blocks,
                                         const std::vector<std::uint64_t> &reported) {
  std::vector<route::Departures> out(blocks);
  for (std::size_t b = 0; b < blocks; ++b) {
    bool moved = false;
    for (const Step &step : steps) {
      if (step.ends->size() != blocks)
        vorn::panic("the ends of " + std::to_string(step.ends->size()) +
                    " blocks in a program of " + std::to_string(blocks));
      moved = moved || !(*step.ends)[b].empty();
    }
    if (!moved)
      continue;
    std::vector<std::uint64_t> end;
    for (const Step &step : steps) {
      std::vector<std::uint64_t> own = *step.layout;
      for (const auto &[v, q] : (*step.ends)[b])
        own[v] = q;
      end = end.empty() ? std::move(own) : carried(end, std::move(own));
    }
    out[b] = route::departures(end, reported);
  }
  return out;
}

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
// flag due every `kTick` until it is stopped, and stops and joins when it goes out of scope.
class Timer {
public:
  explicit Timer(interrupt::Flag &flag) : flag_(&flag) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) == 0) {
      started_ = pthread_attr_setstacksize(&attr, kTimerStack) == 0 &&
                 pthread_create(&thread_, &attr, run, this) == 0;
      pthread_attr_destroy(&attr);
    }
    // A process whose libraries keep much thread-local data at fixed offsets needs more.
    if (!started_)
      started_ = pthread_create(&thread_, nullptr, run, this) == 0;
  }
  ~Timer() {
    if (!started_)
      return;
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    if (pthread_join(thread_, nullptr) != 0)
      std::terminate();
  }
  Timer(const Timer &) = delete;
  Timer &operator=(const Timer &) = delete;

private:
  static constexpr std::size_t kTimerStack = std::size_t{64} << 10;

  // Allocates nothing and touches no thread-local data of this module: a thread's first
  // allocation costs it a heap arena of its own, 64 MiB of address space.
  static void *run(void *p) {
    auto &timer = *static_cast<Timer *>(p);
    std::unique_lock lock(timer.mutex_);
    while (!timer.wake_.wait_for(lock, kTick, [&] { return timer.stop_; }))
      timer.flag_->mark_due();
    return nullptr;
  }

  interrupt::Flag *flag_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool started_ = false;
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
                 "cannot reserve a " + size_text(stack) + " stack for the worker thread"};
}

// `body` on the current stack, when no other can be had: if at least `bytes` of it are left, and
// otherwise not at all.
std::expected<void, Failure> on_current_stack(const std::function<void()> &body,
                                              std::size_t bytes) {
  const std::size_t left = reserved_stack_left();
  if (left < bytes)
    return std::unexpected(no_stack(bytes));
  const StackScope scope(left);
  body();
  return {};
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
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(nullptr, &fiber.caller_bottom, &fiber.caller_size);
#endif
  // Nothing may leave the stack: whatever the body throws travels back to the caller.
  try {
    (*fiber.body)();
  } catch (...) {
    fiber.failure = std::current_exception();
  }
  fiber.done = true;
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_start_switch_fiber(nullptr, fiber.caller_bottom, fiber.caller_size);
#endif
  // Returning resumes the caller where it last switched to the work (`uc_link`).
}

// From the caller into the work of `fiber`, at its start or where it paused, until it ends or
// pauses again; false when the switch could not be made.
bool to_work(Fiber &fiber) {
#if defined(__SANITIZE_ADDRESS__)
  void *fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, fiber.left_bottom, fiber.left_size);
#endif
  const int switched = swapcontext(&fiber.caller, &fiber.own);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(fake_stack, &fiber.left_bottom, &fiber.left_size);
#endif
  return switched == 0;
}

// From the work of `fiber`, on whichever stack it is, back to its caller, until `to_work`
// resumes it here. A switch between two contexts of one thread that worked before cannot fail;
// if it did, the process stops instead.
void to_caller(Fiber &fiber) {
#if defined(__SANITIZE_ADDRESS__)
  void *fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, fiber.caller_bottom, fiber.caller_size);
#endif
  if (swapcontext(&fiber.own, &fiber.caller) != 0)
    std::terminate();
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(fake_stack, &fiber.caller_bottom, &fiber.caller_size);
#endif
}

// The ticks of a call's work (`on_own_stack`): what runs when one of `flag` falls due.
struct Ticks {
  const interrupt::Flag &flag;
  const std::function<void()> &run;
};

// Runs `body` on a stack of `bytes` mapped for it, with a guard page beneath, on the current
// thread, and unmaps it after; when none can be mapped, on the current stack if at least `bytes`
// of it are left (`reserved_stack_left`). The thread keeps its heap, its thread-local data and its
// interrupt flag, so the stack is all the address space it costs: a new thread would also want
// a heap arena of its own, which the allocator reserves in 64 MiB pieces.
//
// With `ticks`, a look of the work at their flag that finds a tick due runs it on the current
// stack, never on the mapped one, for the tick may run code that knows only the thread's own
// stack (an interpreter's signal handlers): the work pauses where it looked, on whichever stack
// it then is, the tick runs here with the thread as it was before the work began, and the work
// goes on. On the current stack the look runs the tick itself.
std::expected<void, Failure> on_mapped_stack(const std::function<void()> &body, std::size_t bytes,
                                             const Ticks *ticks = nullptr) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void *mapped = mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) {
    std::optional<interrupt::Tick> ticking;
    if (ticks != nullptr)
      ticking.emplace(ticks->flag, ticks->run);
    return on_current_stack(body, bytes);
  }
  const auto unmap = [&] {
    if (munmap(mapped, bytes + page) != 0)
      vorn::panic("a worker's stack could not be unmapped");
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

std::size_t stack_for_calls(std::uint64_t depth) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::size_t bytes =
      kStackBase + static_cast<std::size_t>(std::min(depth, lower::kMaxDepth)) * kStackPerCall;
  return (bytes + kMiB - 1) / kMiB * kMiB;
}

Compilation compile_now(std::string_view source, std::uint8_t level, bool verify,
                        const Target &target) {
  // The caller vouches for the stack, so nothing moves to another thread and nothing is refused.
  return *compile_on_stack(source, level, verify, target, SIZE_MAX);
}

std::expected<Compilation, Failure> compile_on_stack(std::string_view source, std::uint8_t level,
                                                     bool verify, const Target &target,
                                                     std::size_t stack) {
  Compilation c;
  // A compilation asked to stop ends after the step it is in, part done, for a caller that
  // drops it; the longer steps also look for the request themselves.
  const auto stopped = [&](ir::Program &program) {
    if (!vorn::interrupted())
      return false;
    c.program = std::move(program);
    return true;
  };
  std::expected<ir::Program, Failure> read = front_end(source, c, stack);
  if (!read)
    return std::unexpected(std::move(read.error()));
  ir::Program program = std::move(*read);
  c.source_qubits = program.num_qubits;
  if (stopped(program))
    return c;
  append(c.diagnostics, sema::validate(program));
  const bool errors = has_error(c.diagnostics);
  // Which measurements end the program is decided here, on the program as written, and only
  // here: the passes below may cancel what follows a measurement (h h, a swap elided into a
  // relabelling) so that it ends its block when compiled, but its outcome was seen all the same,
  // and it stays. Decided after them, the value would depend on the options.
  if (target.observed)
    program = observable::terminal(program);

  // Verification of a program with errors only restates them.
  std::vector<std::string> lowering;
  if (verify && !errors)
    push_violations(lowering, program, "after lowering: ");
  const Clock::time_point start = Clock::now();
  c.stats = opt::optimise(program, level, verify && !errors);
  c.optimise_time = Clock::now() - start;
  c.stats.violations.insert(c.stats.violations.begin(), std::make_move_iterator(lowering.begin()),
                            std::make_move_iterator(lowering.end()));
  if (stopped(program))
    return c;

  if (target.observed)
    c.untargeted = program;
  // An expectation value reads every qubit's final state, which reuse would hand to a later
  // qubit with a reset: compiled for one, the program keeps its qubits on their own wires.
  if (target.reuse && !target.observed)
    if (std::optional<reuse::Counts> counts = reuse::reuse(program))
      c.reuse = *counts;

  std::optional<route::Coupling> from_calibration;
  const route::Coupling *coupling = nullptr;
  if (target.coupling) {
    coupling = &*target.coupling;
  } else if (target.calibration) {
    from_calibration = target.calibration->coupling();
    coupling = &*from_calibration;
  }

  // Each relabelling step's layout and per-block ends, for the ends of the program's paths.
  std::optional<std::pair<std::vector<std::uint64_t>, std::uint64_t>> first;
  std::vector<route::Departures> first_ends, second_ends;
  std::vector<route::Departures> route_ends;
  std::vector<std::uint64_t> second_layout, route_layout;
  std::vector<Step> steps;
  if (coupling != nullptr || target.relabel) {
    first = route::elide_swaps(program, &first_ends);
    steps.push_back({&first->first, &first_ends});
  }

  if (target.gates) {
    c.transpile = transpile::transpile(program, *target.gates);
    if (!c.transpile->untranslated.empty()) {
      std::string names;
      for (const std::string &name : c.transpile->untranslated)
        names += (names.empty() ? "" : ", ") + name;
      c.diagnostics.push_back(diag::Diagnostic::warning("no exact form in gate set " +
                                                        target.gates->name + " for " + names +
                                                        ", left as written")
                                  .with_code(diag::code::kUntranslatedGates));
    }
  }

  const std::size_t length = target.resynth.value_or(level >= 2 ? 1 : 0);
  std::optional<transpile::GateSet> native;
  if (!target.gates)
    native = transpile::GateSet::native();
  const transpile::GateSet &set = target.gates ? *target.gates : *native;
  if (stopped(program))
    return c;
  const std::uint64_t changes = resynthesize(program, set, length, target, level);
  if (stopped(program))
    return c;

  if (first) {
    auto [second, count] = route::elide_swaps(program, &second_ends);
    second_layout = std::move(second);
    steps.push_back({&second_layout, &second_ends});
    c.relabel.emplace(compose(first->first, second_layout), first->second + count);
  }

  if (changes != 0) {
    c.stats.passes.emplace_back("resynthesize", changes);
    c.stats.gates_after = program.gates().size();
    c.stats.depth_after = program.depth();
    c.stats.ops_after = program.ops().size();
  }

  if (stopped(program))
    return c;
  bool routed = false;
  if (coupling != nullptr) {
    if (!target.gates)
      (void)transpile::transpile(program, transpile::GateSet::local(transpile::GateSet::native()));
    std::optional<std::string> refused;
    if (target.observed && target.exact) {
      // An exact value is computed on the untargeted program: where routing would place it
      // changes nothing but the cost, which routing would decide. Only what the map refuses
      // whatever the placement is reported, as routing reports it.
      refused = route::refusal(program, *coupling);
    } else {
      const calibration::Calibration *calibration =
          target.calibration ? &*target.calibration : nullptr;
      std::expected<route::RouteStats, std::string> stats =
          route::route(program, *coupling, calibration, &route_ends);
      if (!stats) {
        refused = std::move(stats.error());
      } else {
        route_layout = stats->layout;
        if (c.relabel)
          stats->layout = carried(c.relabel->first, std::move(stats->layout));
        c.route = std::move(*stats);
        steps.push_back({&route_layout, &route_ends});
        routed = true;
        if (target.gates)
          (void)transpile::transpile(program, *target.gates);
        (void)resynthesize(program, set, length, target, level, coupling);
      }
    }
    if (refused)
      c.diagnostics.push_back(diag::Diagnostic::error("cannot route this program: " + *refused)
                                  .with_code(diag::code::kUnroutable));
  }

  if (program.blocks.size() > 1 && !steps.empty())
    c.ends = path_ends(steps, program.blocks.size(), c.route ? c.route->layout : c.relabel->first);

  if (verify && !errors && (target.gates || routed))
    push_violations(c.stats.violations, program, "after targeting: ");
  c.program = std::move(program);
  return c;
}

std::expected<void, Failure> on_worker(const std::function<void()> &body, std::size_t stack) {
  // The work on this thread has as large a stack already: another would only cost address space.
  if (t_worker_stack >= stack) {
    body();
    return {};
  }
  // Work that outgrows its stack goes on on this thread, on a larger one.
  if (t_worker_stack > 0)
    return on_mapped_stack(body, stack);
  Job job(body, interrupt::current(), stack);
  pthread_t thread;
  if (!start(job, thread))
    return on_current_stack(body, stack);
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
  const Timer timer(flag);
  const Ticks ticks{flag, tick};
  return on_mapped_stack(body, kWorkStack, &ticks);
}

std::expected<Compilation, Failure> compile_for(std::string_view source, std::uint8_t level,
                                                bool verify, const Target &target) {
  std::optional<std::expected<Compilation, Failure>> out;
  if (auto ran =
          on_worker([&] { out = compile_on_stack(source, level, verify, target, t_worker_stack); },
                    kWorkStack);
      !ran)
    return std::unexpected(std::move(ran.error()));
  if (!out)
    vorn::panic("the compile worker ended without a compilation");
  return std::move(*out);
}

std::size_t work_stack() { return t_worker_stack; }

} // namespace vorn::driver
