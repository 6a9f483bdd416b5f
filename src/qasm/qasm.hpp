// The OpenQASM 2/3 front end: detection, lexer, expression parser and the builder that turns
// the text straight into the circuit IR, one statement at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ir/diag.hpp"
#include "ir/ir.hpp"
#include "support/interrupt.hpp"
#include "support/num.hpp"

namespace vorn::qasm {

// ---- the front end's interface ----

// Whether the text begins with "OPENQASM" after any white space and comments.
bool is_qasm(std::string_view source);

// Translates OpenQASM text, with any warnings (no code). On failure: the empty program "main"
// and one QIR0100 diagnostic.
std::pair<ir::Program, std::vector<diag::Diagnostic>> lower(std::string_view source);

// ---- shared by the front end's sources ----

// An OpenQASM error: the message and one primary label. It carries no code; `lower` gives every
// diagnostic of the front end the syntax code on its way out.
diag::Diagnostic error(std::string message, diag::Span span, std::string label = "here");

// ---- detection and lexer ----

// One token, 16 bytes. Identifier texts are not copied: they are the bytes under the span,
// except for the letter U+03C0, which reads as "pi" (`Token::pi`); the source must outlive its
// tokens. The values of numbers are kept beside the list (`Tokens::numbers`).
struct Token {
  enum class Kind : std::uint8_t { Ident, Number, Str, Symbol };
  Kind kind = Kind::Symbol;
  std::uint8_t symbol = 0;  // index into `kSymbols` for Symbol
  bool pi = false;          // an Ident spelt U+03C0
  bool integer = false;     // a Number written with digits alone, without point or exponent
  std::uint32_t number = 0; // index into `Tokens::numbers` for Number
  diag::Span span;
};

// The lexer's result: the tokens in source order and the values of the number tokens.
static_assert(sizeof(Token) == 16);

struct Tokens {
  std::vector<Token> list;
  std::vector<double> numbers;
  std::uint64_t semicolons = 0; // most statements end in one and make one op

  double number(const Token &t) const { return numbers[t.number]; }
};

// The 31 symbols, two-character ones first so that the longest match wins.
inline constexpr std::string_view kSymbols[] = {
    "**", "->", "==", "!=", "&&", "||", ">=", "<=", ">", "<", "%", "|", "&", "^", "~", ";",
    ",",  "(",  ")",  "[",  "]",  "{",  "}",  "=",  "+", "-", "*", "/", "!", "@", ":"};

// Whether the token is the symbol `s`, which is one of `kSymbols`.
inline bool is_symbol(const Token &t, std::string_view s) {
  if (t.kind != Token::Kind::Symbol)
    return false;
  const std::string_view k = kSymbols[t.symbol];
  return k.size() == s.size() && k[0] == s[0] && (k.size() == 1 || k[1] == s[1]);
}

[[nodiscard]] std::expected<Tokens, diag::Diagnostic> lex(std::string_view source);

// The text of an identifier token ("pi" for U+03C0) or of a symbol token.
std::string_view token_text(std::string_view source, const Token &t);

// ---- expressions ----

// A value bound to a name: the program's constants and loop variables, which OpenQASM 3 types
// as integers or reals.
struct Bound {
  double value = 0;
  bool integer = false;

  Bound(double v, bool i = false) : value(v), integer(i) {}
};

// The value of an expression, and whether OpenQASM 3 reads it as an integer.
struct Evaluated {
  double value = 0;
  bool integer = false;
};

// Integers are held exactly up to this magnitude; beyond it a value is read as a real.
inline constexpr double kMaxExactInteger = 9007199254740992.0; // 2^53

// Names bound for evaluation: an optional map (the program's constants) and a short list of
// gate parameters, which are reals. `pi` is always the constant; a binding named `tau` or
// `euler` comes before the constant (the builder refuses such bindings where the language has
// those constants). With `integers`, integers divide as integers, as OpenQASM 3 reads them;
// without, all arithmetic is real, as in OpenQASM 2.
struct Scope {
  const std::unordered_map<std::string_view, Bound> *map = nullptr;
  std::span<const std::string_view> names;
  std::span<const double> values;
  bool integers = false;

  std::optional<Bound> find(std::string_view name) const;
};

// An expression tree held in postfix order: every node follows its operands. A flat vector
// keeps evaluation, copying and destruction free of recursion however deep the tree leans.
struct Angle {
  struct Node {
    enum class Kind : std::uint8_t { Num, Name, Neg, Infix, Call };
    Kind kind = Kind::Num;
    char op = 0;           // Infix: '+', '-', '*', '/', '%' or '^'
    bool integer = false;  // Num: an integer literal
    double value = 0;      // Num
    std::string_view name; // Name, Call (a view into the parsed text)
    diag::Span span;       // Name, Call, and Infix (its operator)
  };
  std::vector<Node> nodes;
  std::uint32_t stack = 0;     // operand stack depth that evaluation needs
  bool may_be_integer = false; // holds an integer literal or a name
  diag::Span span;             // the whole expression

  Angle clone() const { return *this; }
  [[nodiscard]] std::expected<double, diag::Diagnostic> eval(const Scope &scope) const;
  [[nodiscard]] std::expected<Evaluated, diag::Diagnostic> evaluate(const Scope &scope) const;
};

// One operand: a register name with an optional index.
struct Wire {
  std::string_view name;
  std::optional<Angle> index;
  diag::Span span; // the name only
};

// One gate call.
struct Call {
  std::string_view name;
  std::vector<Angle> args;
  std::vector<Wire> wires;
  diag::Span span;          // the gate name
  std::uint64_t tokens = 0; // its length (`Parser::length`), the name and the ";" included
};

// Statements and gate calls, or names and operands of one, between two looks at the stop
// request.
inline constexpr std::uint64_t kPollSteps = 1024;

// Whether the caller asked the translation to stop, looked at once every kPollSteps elements of
// a list, by their index: one definition or call may have millions of names or operands.
inline bool stop_asked_at(std::size_t index) {
  return index % kPollSteps == kPollSteps - 1 && interrupted();
}

// The error of a translation stopped on request, which nobody reads: the caller drops the call.
diag::Diagnostic stopped(diag::Span at);

// The token cursor. Errors carry no code; `lower` adds it.
class Parser {
public:
  using Error = diag::Diagnostic;
  template <class T> using Result = std::expected<T, Error>;

  // The cursor keeps a view of the tokens, so they must outlive it: no temporary list.
  Parser(std::string_view source, const Tokens &tokens);
  Parser(std::string_view source, const Tokens &&tokens) = delete;

  std::string_view source() const { return source_; }
  std::size_t pos() const { return pos_; }
  void seek(std::size_t p) { pos_ = p; }
  std::size_t size() const { return tokens_.size(); }
  bool at_end() const { return pos_ >= tokens_.size(); }
  const Token *current() const { return at_end() ? nullptr : &tokens_[pos_]; }

  std::optional<Token> next();
  diag::Span span() const;
  // The span of the token at index i (the current-span rules past the end).
  diag::Span span_at(std::size_t i) const;
  bool symbol(std::string_view s) const {
    const Token *t = current();
    return t && is_symbol(*t, s);
  }
  bool word() const { return ident("measure"); }
  // Whether the current token is the identifier `s`.
  bool ident(std::string_view s) const;
  [[nodiscard]] Result<diag::Span> expect(std::string_view s);
  [[nodiscard]] Result<std::pair<std::string_view, diag::Span>> name();
  [[nodiscard]] Result<void> skip_statement();
  [[nodiscard]] Result<void> skip_body();
  [[nodiscard]] Result<Angle> expr();
  [[nodiscard]] Result<Wire> operand();
  [[nodiscard]] Result<Call> call(std::string_view name, diag::Span span);
  // Reads the rest of a call into `out`, reusing its storage.
  [[nodiscard]] Result<void> call_into(std::string_view name, diag::Span span, Call &out);

  std::string_view text(const Token &t) const { return token_text(source_, t); }
  double source_number(const Token &t) const { return numbers_[t.number]; }
  // The length of the tokens from index `from` up to `to`, as unrolling counts them: one each,
  // and one more per kNameBytes bytes of a name, which every reading hashes or compares whole.
  std::uint64_t length(std::size_t from, std::size_t to) const;
  // Whether the identifier `word` is among the tokens from index `from` up to `to`.
  bool holds(std::size_t from, std::size_t to, std::string_view word) const;
  // Whether the tokens from index `from` up to `to` may declare a register, a constant or a gate:
  // whether they hold a word that begins one, other than the type word of a `for` loop.
  bool declares(std::size_t from, std::size_t to) const;

private:
  struct Emitter;
  [[nodiscard]] Result<void> expr_into(Emitter &e);
  [[nodiscard]] Result<void> term_into(Emitter &e);
  [[nodiscard]] Result<void> unary_into(Emitter &e);
  [[nodiscard]] Result<void> primary_into(Emitter &e);

  std::string_view source_;
  std::span<const Token> tokens_;
  std::span<const double> numbers_;
  std::size_t pos_ = 0;
  std::uint32_t end_ = 0;
  unsigned depth_ = 0;
};

// ---- the builder ----

inline constexpr std::uint64_t kMaxOps = 5000000;
inline constexpr std::uint64_t kMaxLoopPasses = 5000000; // per loop
// The statements the program unrolls to, in tokens: every pass of a `for` loop reads its body
// again, and every use of a defined gate its body's calls (and the call itself, once per qubit it
// is broadcast over). Ops are bounded on their own; this bounds the passes and expansions that
// make few ops or none (barriers, gates that make nothing, empty or skipped bodies), about 10 s
// of unrolling at most.
inline constexpr std::uint64_t kMaxUnrolled = 200000000;
// The blocks of `if` and `while`, which are no ops but cost as much memory and time.
inline constexpr std::uint64_t kMaxBlocks = 5000000;
// A name counts as one token more for every this many bytes of it (`Parser::length`).
inline constexpr std::size_t kNameBytes = 512;
inline constexpr std::uint64_t kMaxDeclared = 16777216;
inline constexpr unsigned kMaxBlockDepth = 64;
inline constexpr unsigned kMaxGateDepth = 64;

struct Register {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool bit = false;
  bool indexed = false;
};

struct Definition {
  std::vector<std::string_view> params;
  std::vector<std::string_view> qubits;
  std::vector<Call> body;
  std::uint64_t size = 0;
  std::uint64_t tokens = 0; // of the body's calls, which every use reads again
  std::uint64_t work = 0;   // tokens that one use unrolls to, the defined gates it calls included
  bool prelude = false;     // read from the built-in text
  // Defined again under the name of a gate that the language or the included file gives:
  // calls keep the built-in gate, as programs that copy those definitions mean.
  bool hidden = false;
};

struct Builtin;

// The language a source is written in, from its version line.
enum class Version : std::uint8_t { Two, Three };

// A run of consecutive qubit or bit ids.
struct Ids {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
};

// A condition of `if` and `while`: (bit id, expected value) pairs that must all hold, and the
// operand they come from.
struct Condition {
  std::vector<std::pair<std::uint64_t, bool>> bits;
  diag::Span operand;

  // The check blocks it makes, one per bit after the first.
  std::uint64_t checks() const { return bits.empty() ? 0 : bits.size() - 1; }
};

class Builder {
public:
  using Error = diag::Diagnostic;
  template <class T> using Result = std::expected<T, Error>;

  Builder();

  // Reads every statement of one text (the prelude or the source).
  [[nodiscard]] Result<void> read(Parser &p, bool prelude);
  // The finished program (records, terminator, counts, profile).
  ir::Program finish() &&;
  // Warnings of the texts read so far, in source order; they never stop the translation.
  std::vector<diag::Diagnostic> take_warnings() { return std::move(warnings_); }
  // Room for `ops` ops in the block that the first statements fill.
  void reserve(std::size_t ops) { program_.blocks[current_].ops.reserve(ops); }
  std::uint64_t num_qubits() const { return num_qubits_; }
  std::uint64_t num_bits() const { return num_bits_; }

private:
  [[nodiscard]] Result<void> statement(Parser &p, unsigned depth);
  [[nodiscard]] Result<void> body(Parser &p, unsigned depth);
  void push(ir::Op op);
  [[nodiscard]] Result<std::uint64_t> budget(std::uint64_t count, std::uint64_t add,
                                             diag::Span blame) const;
  [[nodiscard]] Result<std::uint64_t> whole(const Angle &a, diag::Span blame) const;

  // Declarations (registers, constants, measurements).
  [[nodiscard]] Result<void> declare(std::string_view name, bool bit, std::uint64_t size,
                                     bool indexed, diag::Span name_span, diag::Span size_span);
  // The ids of a wire: a whole register or one element, so always a run of consecutive ids.
  [[nodiscard]] Result<Ids> resolve(const Wire &w, bool bit) const;
  [[nodiscard]] Result<void> measure(Ids qubits, Ids bits, diag::Span span);
  [[nodiscard]] Result<void> constant(Parser &p, std::string_view keyword, diag::Span keyword_span);

  // Gates. `site`, when set, replaces the span of every op and diagnostic made below it: the
  // call site in the user's text of a built-in (prelude) gate.
  struct QubitScope {
    std::span<const std::string_view> names;
    std::span<const std::uint64_t> ids;
    bool prelude = false; // the body of a built-in definition, whose names are vorn's gates
  };
  [[nodiscard]] Result<void> apply(const Call &c, const Scope &params, const QubitScope &qubits,
                                   unsigned depth, std::optional<diag::Span> site);
  // `definition` or `builtin` is what `apply` found the call's name to stand for (neither for
  // an unknown name).
  [[nodiscard]] Result<void> gate(const Call &c, const Definition *definition,
                                  const Builtin *builtin, std::span<const double> angles,
                                  std::span<const std::uint64_t> ids, unsigned depth,
                                  std::optional<diag::Span> site);
  [[nodiscard]] Result<void> definition(Parser &p);
  // The definition that a call of `name` expands, or nothing when the name is a built-in gate
  // (or unknown).
  const Definition *definition_of(std::string_view name) const;
  // Whether the language or the included file gives the gate `name` (whatever vorn knows beyond).
  bool predefined(std::string_view name) const;
  // Refuses a parameter, constant or loop variable named after a built-in constant.
  [[nodiscard]] Result<void> bindable(std::string_view name, diag::Span span) const;
  // A constant or loop variable of the type word `type`: an integer when OpenQASM 3 reads it so.
  Bound typed(std::string_view type, double value) const;
  Scope constants_scope() const { return Scope{&constants_, {}, {}, integers()}; }
  bool integers() const { return version_ == Version::Three; }

  // Control flow.
  [[nodiscard]] Result<void> branch(Parser &p, unsigned depth);
  [[nodiscard]] Result<void> repeat_while(Parser &p, unsigned depth);
  [[nodiscard]] Result<void> repeat_for(Parser &p, unsigned depth);
  [[nodiscard]] Result<Condition> condition(Parser &p);
  void chain(ir::BlockId start, const Condition &c, ir::BlockId holds, ir::BlockId fails,
             std::uint64_t n);

  ir::BlockId append_block(std::string label);
  // Every kPollSteps statements and gate calls, whether the caller asked the translation to
  // stop; it then ends with an error that nobody reads, since the caller drops the call.
  [[nodiscard]] Result<void> poll(diag::Span at);
  // Refuses `blocks` more blocks when they would pass the block limit, with those that the
  // conditions being read will append after their bodies.
  [[nodiscard]] Result<void> room_for_blocks(std::uint64_t blocks, diag::Span blame) const;
  // Whether one instance of a gate names a qubit twice.
  bool repeats(std::span<const std::uint64_t> ids);
  // Refuses a statement when the ops made so far are above the limit, or when it would make
  // more than the limit by itself (`count` elements, `per` ops each).
  [[nodiscard]] Result<void> broadcast(std::uint64_t count, std::uint64_t per,
                                       diag::Span blame) const;
  diag::Diagnostic over_the_limit(diag::Span blame) const;
  diag::Diagnostic unrolled_too_far(diag::Span at, const char *label) const;
  // Refuses `tokens` more to unroll when they would pass kMaxUnrolled, blaming `at`.
  [[nodiscard]] Result<void> unroll(std::uint64_t tokens, diag::Span at, const char *label) const;
  [[nodiscard]] Result<void> measure_arrow(Parser &p, diag::Span keyword);
  [[nodiscard]] Result<void> measure_assign(Parser &p);

  ir::Program program_;
  std::vector<bool> measured_;
  // A mark per qubit, set only while the operands of one instance are compared.
  std::vector<bool> in_use_;
  std::unordered_map<std::string_view, Register> registers_;
  std::unordered_map<std::string_view, Definition> definitions_;
  std::unordered_map<std::string_view, Bound> constants_;
  ir::BlockId current_ = 0;
  std::uint64_t num_qubits_ = 0;
  std::uint64_t num_bits_ = 0;
  std::uint64_t branches_ = 0;
  std::uint64_t reserved_blocks_ = 0; // check blocks of the `if`s whose bodies are being read
  std::uint64_t num_ops_ = 0;
  std::uint64_t unrolled_ = 0;             // tokens of the passes and expansions so far
  interrupt::Poll stop_asked_{kPollSteps}; // counts statements and gate calls, for `poll`
  // The `for` loops being unrolled, outermost first.
  struct Unrolling {
    std::string_view var;
    diag::Span range;        // the values after `in`, which a refusal points at
    std::uint64_t count = 0; // its passes
    std::uint64_t left = 0;  // passes still to come, the current one included
    bool fixed = true;       // its count reads no variable of a loop around it
    bool declares = false;   // its body may declare something (`Parser::declares`)
  };
  std::vector<Unrolling> unrolling_;
  // What the first pass of a loop made.
  struct FirstPass {
    std::uint64_t ops_before = 0; // ops made before it
    std::uint64_t ops = 0;        // ops it made
    std::uint64_t unrolled = 0;   // tokens it unrolled to, its loops and gates included
    std::uint64_t blocks = 0;     // blocks it made
  };
  // The passes of the innermost loop still to come, the current one included, in its own run
  // and in its runs to come in the passes of the loops around it.
  std::uint64_t passes_to_come() const;
  // After the first pass of a loop of `tokens` tokens whose every pass makes what the first
  // made: refuses the nest at once when the operation limit would refuse a pass still to come.
  [[nodiscard]] Result<void> ops_budget(std::uint64_t tokens, FirstPass first,
                                        diag::Span blame) const;
  // After the first of `count` passes, each of which unrolls to at least `per_pass` tokens, with
  // `room` tokens left to unroll before it: refuses the nest at once when it would unroll past
  // the bound before its ops pass theirs.
  [[nodiscard]] Result<void> nest_budget(std::uint64_t count, std::uint64_t per_pass,
                                         std::uint64_t room, FirstPass first) const;
  bool adaptive_ = false;
  bool in_prelude_ = false;
  // The first version line decides; a text without one is read as OpenQASM 3.
  Version version_ = Version::Three;
  bool versioned_ = false;
  bool shadowing_ = false; // a definition of the program is named as a built-in gate
  bool qelib1_ = false;    // includes "qelib1.inc"
  bool stdgates_ = false;  // includes "stdgates.inc"
  std::vector<diag::Diagnostic> warnings_;
  // Storage reused by top-level gate calls.
  Call call_;
};

// Makes one gate op; ids are below the declaration limit, so they fit the IR's 32-bit ids.
ir::Op op(ir::GateKind kind, std::span<const std::uint64_t> controls,
          std::span<const std::uint64_t> targets, std::span<const double> angles, diag::Span span);

// The fixed text of built-in gate definitions read before every source.
std::string_view prelude();

} // namespace vorn::qasm
