// Runs one parser sub-grammar over a text, keeping the tokens alive for the parser.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ast_print.hpp"
#include "qir/parse.hpp"

namespace vorn::fixture {

// "message / label / `covered text`", with the code in brackets when it is not QIR0100.
inline std::string describe(const diag::Diagnostic &d, std::string_view text) {
  std::string out = d.message;
  if (d.code && *d.code != "QIR0100")
    out += " [" + *d.code + "]";
  for (const diag::Label &l : d.labels)
    out += " / " + l.message + " / `" +
           std::string(text.substr(l.span.start, l.span.end - l.span.start)) + "`";
  return out;
}

inline std::string describe_all(const std::vector<diag::Diagnostic> &ds, std::string_view text) {
  std::string out;
  for (const diag::Diagnostic &d : ds)
    out += describe(d, text) + "\n";
  return out;
}

struct Harness {
  explicit Harness(std::string source)
      : text(std::move(source)), lexed(lex::tokenize(text)),
        parser(std::make_unique<parse::Parser>(text, lexed.tokens, lexed.diagnostics)) {}

  parse::Parser *operator->() { return parser.get(); }

  std::string errors() const { return describe_all(parser->diagnostics, text); }
  // The text of the current token, or "<eof>".
  std::string rest() const {
    const lex::Token &t = parser->current();
    return t.kind == lex::TokenKind::Eof ? "<eof>" : text.substr(t.start, t.end - t.start);
  }

  std::string text;
  lex::Lexed lexed;
  std::unique_ptr<parse::Parser> parser;
};

} // namespace vorn::fixture
