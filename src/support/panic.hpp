// Broken internal invariants. A panic is never an expected failure: the Python boundary turns
// it into the exception that carries internal failures.
#pragma once

#include <exception>
#include <string>

namespace vorn {

class Panic : public std::exception {
public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char *what() const noexcept override { return message_.c_str(); }

private:
  std::string message_;
};

[[noreturn]] inline void panic(std::string message) { throw Panic(std::move(message)); }

} // namespace vorn
