// What a thread needs before it may run out of memory: its share of the thread-local data of this
// module and of the C++ runtime (the state of the exceptions it throws). Both are allocated on a
// thread's first use, and a failure to allocate them ends the whole process. A thread that touches
// them while memory is still there can later throw std::bad_alloc and catch it, so an exhausted
// limit becomes MemoryError instead of an abort.
#pragma once

namespace vorn::thread_state {

// Allocates both on the current thread, if not yet done; cheap once done.
void claim();

} // namespace vorn::thread_state
