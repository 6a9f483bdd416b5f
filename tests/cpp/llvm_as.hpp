// Debian's llvm-as as an independent reader of written QIR: a text it assembles is LLVM IR.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "run_command.hpp"

namespace vorn::fixture {

// Debian's llvm-as, newest first, as a command line; LLVM 14 reads the `ptr` slot lines only with
// opaque pointers switched on. Empty when none is installed.
inline const std::string &llvm_as() {
  static const std::string command = [] {
    for (int v = 19; v >= 14; --v) {
      const std::string path = "/usr/bin/llvm-as-" + std::to_string(v);
      if (::access(path.c_str(), X_OK) == 0)
        return v == 14 ? path + " -opaque-pointers" : path;
    }
    return std::string();
  }();
  return command;
}

// llvm-as assembles the text; the failure carries its complaint.
inline ::testing::AssertionResult assembles(const std::string &text) {
  const auto file =
      std::filesystem::temp_directory_path() / ("vorn_qir_" + std::to_string(::getpid()) + ".ll");
  {
    std::ofstream out(file, std::ios::binary);
    out << text;
  }
  const auto [status, output] = run_command(llvm_as() + " -o /dev/null '" + file.string() + "'");
  std::filesystem::remove(file);
  if (status == 0)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "llvm-as: " << output << "\nin:\n" << text;
}

} // namespace vorn::fixture
