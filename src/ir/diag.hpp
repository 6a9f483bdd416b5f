// Diagnostics: the one error-reporting record of the front ends and checkers, the source file
// with its line table, and the rendered text layout.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::diag {

enum class Severity : std::uint8_t { Error, Warning };

// Every diagnostic code of the system, named by what it reports; raisers use these names.
namespace code {
// The LLVM IR lexer.
inline constexpr const char *kUnexpectedCharacter = "QIR0001";
inline constexpr const char *kMissingName = "QIR0002"; // a sigil without a name
inline constexpr const char *kUnterminatedString = "QIR0003";
// Every syntax error of either language (LLVM IR parser, OpenQASM front end).
inline constexpr const char *kSyntax = "QIR0100";
// QIR lowering.
inline constexpr const char *kCannotLower = "QIR0200";
inline constexpr const char *kNoEntryPoint = "QIR0201";
inline constexpr const char *kCountAboveLimit = "QIR0202"; // qubits or results
// Profile validation.
inline constexpr const char *kBranchInBaseProfile = "QIR0300";
inline constexpr const char *kResultReadInBaseProfile = "QIR0301";
inline constexpr const char *kQubitOutOfRange = "QIR0302";
inline constexpr const char *kRepeatedQubit = "QIR0303";
inline constexpr const char *kWrongParameterCount = "QIR0304";
inline constexpr const char *kWrongTargetCount = "QIR0305";
inline constexpr const char *kResultOutOfRange = "QIR0306";
inline constexpr const char *kMissingBranchTarget = "QIR0307";
inline constexpr const char *kResultNeverMeasured = "QIR0308";
// The compile pipeline.
inline constexpr const char *kUnroutable = "QIR0400";
inline constexpr const char *kUntranslatedGates = "QIR0401";
} // namespace code

// A byte range of the source text; `end` is exclusive.
struct Span {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool operator==(const Span &) const = default;
};

struct Label {
  Span span;
  std::string message;
  bool operator==(const Label &) const = default;
};

class SourceFile {
public:
  SourceFile(std::string name, std::string text);

  const std::string &name() const { return name_; }
  const std::string &text() const { return text_; }
  // How many lines the text has: one more than its line feeds.
  std::size_t line_count() const { return std::size_t{feeds_} + 1; }
  // The byte offset where the 0-based line starts; the line must be below `line_count`.
  std::uint32_t line_start(std::size_t line) const;

  // 1-based line and column (in characters) of a byte offset, clamped to the text's length.
  std::pair<std::uint32_t, std::uint32_t> line_col(std::uint32_t offset) const;
  // The 0-based line's text without its trailing carriage returns and line feeds.
  std::string_view line_text(std::size_t line) const;

private:
  // Lines are found on demand from a sparse table: the line feeds before the start of every
  // block of kBlock bytes (4 bytes per block), so a text of line feeds costs no more than one of
  // blanks, and a lookup scans one block at most besides the line itself.
  static constexpr std::size_t kBlock = 4096;
  std::string name_;
  std::string text_;
  std::vector<std::uint32_t> feeds_before_;
  std::uint32_t feeds_ = 0;
};

struct Diagnostic {
  Severity severity = Severity::Error;
  std::optional<std::string> code;
  std::string message;
  std::vector<Label> labels; // the first is the primary label
  std::vector<std::string> notes;

  static Diagnostic error(std::string message);
  static Diagnostic warning(std::string message);

  // Builders for one chained expression:
  //   Diagnostic::error("...").with_code(code::kBranchInBaseProfile).primary(span, "here")
  Diagnostic with_code(std::string c) &&;
  Diagnostic primary(Span span, std::string text) &&;
  Diagnostic note(std::string text) &&;

  std::string render_styled(const SourceFile &file, bool colour) const;
  std::string render(const SourceFile &file) const { return render_styled(file, false); }
  // A text that two diagnostics share exactly when they render alike, so that the same cause at
  // the same place can be reported once.
  std::string identity() const;

  bool operator==(const Diagnostic &) const = default;
};

// Debug forms, for logs and test failure messages.
std::ostream &operator<<(std::ostream &os, Severity s);
std::ostream &operator<<(std::ostream &os, const Span &s);
std::ostream &operator<<(std::ostream &os, const Label &l);
std::ostream &operator<<(std::ostream &os, const Diagnostic &d);

} // namespace vorn::diag
