// Expected failures that must reach the Python boundary with their kind, which picks the
// exception there, and their message. Broken invariants are panics instead (panic.hpp).
#pragma once

#include <cstdint>
#include <string>

namespace vorn {

struct Failure {
  enum class Kind : std::uint8_t {
    OutOfMemory,  // memory the work needed could not be had
    StepLimit,    // a run did not terminate within the step limit
    InvalidInput, // the program, the options or the observable do not allow the result
    Interrupted,  // the caller asked the computation to stop (interrupt.hpp)
  };
  Kind kind = Kind::InvalidInput;
  std::string message;
};

} // namespace vorn
