// Runs a python3 script over texts written to a temporary folder: the independent checks of the
// writers (json.loads, xml.etree) without a Python binding in the tests.
#pragma once

#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "run_command.hpp"

namespace vorn::fixture {

// Amplitudes as "re im" lines with every digit, for a script to compare against.
inline std::string state_text(const std::vector<std::complex<double>> &s) {
  std::ostringstream out;
  out.precision(17);
  for (const auto &a : s)
    out << a.real() << ' ' << a.imag() << '\n';
  return out.str();
}

inline bool python_available() { return std::system("python3 -c pass >/dev/null 2>&1") == 0; }

// Writes `script` and each (file name, content) pair into a fresh temporary folder, runs
// `python3 script folder` there and removes the folder. Nothing when python3 cannot be run.
inline std::optional<CommandRun>
run_python(const std::string &script,
           const std::vector<std::pair<std::string, std::string>> &files) {
  namespace fs = std::filesystem;
  if (!python_available())
    return std::nullopt;
  static int counter = 0;
  const fs::path dir = fs::temp_directory_path() / ("vorn_check_" + std::to_string(::getpid()) +
                                                    "_" + std::to_string(counter++));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto write = [&](const fs::path &p, const std::string &s) {
    std::ofstream out(p, std::ios::binary);
    out << s;
  };
  write(dir / "check.py", script);
  for (const auto &[name, content] : files)
    write(dir / name, content);
  CommandRun run =
      run_command("python3 '" + (dir / "check.py").string() + "' '" + dir.string() + "'");
  fs::remove_all(dir);
  return run;
}

// Why an oracle script's verdict cannot be had, or nothing: python3 could not be run, or the
// script printed "SKIP" because `library` is not installed.
inline std::optional<std::string> oracle_skip(const std::optional<CommandRun> &run,
                                              std::string_view library) {
  if (!run)
    return "python3 cannot be run";
  if (run->output.starts_with("SKIP"))
    return std::string(library) + " is not installed: " + run->output;
  return std::nullopt;
}

// An oracle script passed: it exited 0 after printing "CHECKED", so it reached its last check.
inline void expect_checked(const CommandRun &run) {
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("CHECKED"), std::string::npos) << run.output;
}

} // namespace vorn::fixture
