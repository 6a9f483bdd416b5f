// The whole of a file as bytes, for the tests that read the corpus or what a writer left.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::fixture {

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The files of `dir` with the extension (such as ".qasm"), sorted; none when it is no directory.
inline std::vector<std::filesystem::path> files_in(const std::filesystem::path &dir,
                                                   std::string_view extension) {
  std::vector<std::filesystem::path> out;
  if (std::filesystem::is_directory(dir))
    for (const auto &e : std::filesystem::directory_iterator(dir))
      if (e.path().extension() == extension)
        out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

} // namespace vorn::fixture
