// Mangled OpenQASM: truncated and byte-flipped fixtures and corpus files, pathological nesting
// and random soups of the language's tokens. The translation must return, and every label of its
// diagnostic must lie inside the text.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_fixture.hpp"
#include "qasm/qasm.hpp"

namespace vorn::qasm {
namespace {

namespace fs = std::filesystem;

using vorn::fixture::read_file;

// The sources to mangle: the fixtures, and the corpus when it is present.
std::vector<std::string> sources() {
  std::vector<fs::path> files;
  for (const fs::path &dir :
       {fs::path(VORN_TEST_DATA) / "qasm", fs::path(VORN_CORPUS) / "qasm2-qasmbench-small",
        fs::path(VORN_CORPUS) / "qasm3-openqasm-examples"}) {
    if (!fs::is_directory(dir))
      continue;
    for (const auto &e : fs::directory_iterator(dir))
      if (e.path().extension() == ".qasm")
        files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const auto &f : files)
    out.push_back(read_file(f));
  return out;
}

void expect_spans_inside(const std::string &text) {
  auto [program, diags] = lower(text);
  for (const diag::Diagnostic &d : diags)
    for (const diag::Label &l : d.labels) {
      ASSERT_LE(l.span.start, l.span.end) << d.message << "\n" << text;
      ASSERT_LE(l.span.end, text.size()) << d.message << "\n" << text;
    }
}

// Every source cut at 32 places and flipped 32 times (one to four random bytes each): enough to
// reach every statement form of the small files, while the large ones stay quick.
TEST(Mangled, TruncatedAndFlippedSources) {
  const std::vector<std::string> texts = sources();
  ASSERT_FALSE(texts.empty());
  std::mt19937_64 rng(20261212);
  for (const std::string &text : texts) {
    const std::size_t step = std::max<std::size_t>(1, text.size() / 32);
    for (std::size_t cut = 0; cut < text.size(); cut += step)
      expect_spans_inside(text.substr(0, cut + rng() % step));
    for (int i = 0; i < 32; ++i) {
      std::string flipped = text;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f)
        flipped[rng() % flipped.size()] = static_cast<char>(rng() % 256);
      expect_spans_inside(flipped);
    }
  }
}

std::string repeat(const std::string &s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i)
    out += s;
  return out;
}

TEST(Mangled, DeepNesting) {
  const std::string head = "OPENQASM 3;\nqubit[2] q;\nbit c;\n";
  const std::size_t n = 100000;
  const std::vector<std::string> texts = {
      head + repeat("if (c) { ", n),
      head + repeat("if (c) ", n) + "x q[0];\n",
      head + repeat("while (c) { ", n),
      head + repeat("for i in [0:0] ", n) + "x q[0];\n",
      head + repeat("{ ", n),
      head + "rx(" + repeat("(", n) + "1" + repeat(")", n) + ") q[0];\n",
      head + "rx(" + repeat("(", n),
      head + "rx(" + repeat("-", n) + "1) q[0];\n",
      head + "rx(" + repeat("sin(", n) + "1" + repeat(")", n) + ") q[0];\n",
      head + "rx(1" + repeat(" ^ 1", n) + ") q[0];\n",
      head + "x q[" + repeat("q[", n),
      head + "const int k = " + repeat("(", n) + "1;\n",
      head + "gate g a {" + repeat(" x a;", n) + " }\ng q[0];\n",
      head + "gate g a { " + repeat("g a; ", 3) + "}\ng q[0];\n",
      head + "gate " + repeat("(", n),
  };
  for (const std::string &text : texts)
    expect_spans_inside(text);

  // Each definition calls the one before it twice: the expansion doubles 40 times, and the
  // size estimate refuses it before it is made.
  std::string doubling = head + "gate g0 a { x a; }\n";
  for (int i = 1; i <= 40; ++i)
    doubling += "gate g" + std::to_string(i) + " a { g" + std::to_string(i - 1) + " a; g" +
                std::to_string(i - 1) + " a; }\n";
  doubling += "g40 q[0];\n";
  auto [program, diags] = lower(doubling);
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].message, "the program expands to more than 5000000 operations");
}

// Random soups of the words that steer the grammar, after a version line.
TEST(Mangled, TokenSoups) {
  const char *words[] = {
      "OPENQASM", "3",     ";",       "qubit", "qreg",    "bit",       "creg",    "q",
      "c",        "[",     "]",       "2",     "gate",    "g",         "a",       "{",
      "}",        "(",     ")",       ",",     "x",       "cx",        "h",       "rx",
      "u3",       "U",     "measure", "->",    "=",       "reset",     "barrier", "if",
      "else",     "for",   "in",      "while", ":",       "==",        "!",       "~",
      "pi",       "0.5",   "-",       "+",     "*",       "/",         "^",       "%",
      "sin",      "const", "float",   "int",   "include", "\"x.inc\"", "ctrl",    "@",
      "inv",      "1e999", "0x",      "\n",    "//",      "/*",        "π",       "\xff",
  };
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string soup = "OPENQASM 3;\n";
    for (int n = 0; n < 120; ++n) {
      soup += words[rng() % std::size(words)];
      soup += ' ';
    }
    expect_spans_inside(soup);
  }
}

} // namespace
} // namespace vorn::qasm
