// The observable types, the grammar of a Pauli sum, its canonical text and the layout move.
#include "analysis/observable.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <unordered_set>

#include "support/panic.hpp"
#include "support/text.hpp"
#include "support/unicode.hpp"

namespace vorn::observable {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// A whole word in the standard decimal notation: digits with an optional point (at least one
// digit in all) and an optional exponent of digits; or inf, infinity, nan in any letter case.
// No sign can occur: the text was cut at every "+" and "-" before words are read.
std::optional<double> read_number(std::string_view word) {
  if (equals_ignoring_case(word, "inf") || equals_ignoring_case(word, "infinity"))
    return std::numeric_limits<double>::infinity();
  if (equals_ignoring_case(word, "nan"))
    return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  std::size_t digits = 0;
  bool point = false;
  // The value is 0.d... × 10^(order + exponent), d the first significant digit; its sign tells
  // an overflow from an underflow when the value is out of range.
  std::int64_t order = 0;
  bool significant = false;
  for (; i < word.size(); ++i) {
    const char c = word[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (!is_digit(c))
      break;
    ++digits;
    significant = significant || c != '0';
    if (!point && significant)
      ++order;
    else if (point && !significant)
      --order;
  }
  if (digits == 0)
    return std::nullopt;
  std::int64_t exponent = 0;
  if (i < word.size()) {
    if (word[i] != 'e' && word[i] != 'E')
      return std::nullopt;
    std::size_t j = i + 1;
    if (j == word.size())
      return std::nullopt;
    for (; j < word.size(); ++j) {
      if (!is_digit(word[j]))
        return std::nullopt;
      if (exponent < 1'000'000'000) // far beyond any double; keeps the sum below overflow
        exponent = exponent * 10 + (word[j] - '0');
    }
  }
  double value = 0.0;
  const auto [end, ec] =
      std::from_chars(word.data(), word.data() + word.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range)
    return significant && order + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  if (ec != std::errc() || end != word.data() + word.size())
    return std::nullopt;
  return value;
}

// The words of one term's text: runs of characters other than Unicode white space.
std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::optional<std::size_t> start;
  while (pos < s.size()) {
    const std::size_t at = pos;
    const char32_t c = text::decode_utf8(s, pos);
    if (unicode::is_white_space(c)) {
      if (start)
        words.push_back(s.substr(*start, at - *start));
      start.reset();
    } else if (!start) {
      start = at;
    }
  }
  if (start)
    words.push_back(s.substr(*start));
  return words;
}

std::string needs_number(std::string_view word) {
  return "`" + std::string(word) + "` needs a qubit number after each Pauli letter";
}

// Reads the factors of one word into `term`; `used` holds the qubits the term already names.
std::optional<std::string> read_factors(std::string_view word, Product &term,
                                        std::unordered_set<std::uint64_t> &used) {
  std::size_t pos = 0;
  while (pos < word.size()) {
    const std::size_t at = pos;
    (void)text::decode_utf8(word, pos);
    std::string letter(word.substr(at, pos - at));
    if (letter.size() == 1 && letter[0] >= 'a' && letter[0] <= 'z')
      letter[0] = static_cast<char>(letter[0] - 'a' + 'A');
    const std::size_t first = pos;
    std::uint64_t qubit = 0;
    for (; pos < word.size() && is_digit(word[pos]); ++pos) {
      const auto digit = static_cast<std::uint64_t>(word[pos] - '0');
      if (qubit > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
        return needs_number(word);
      qubit = qubit * 10 + digit;
    }
    if (pos == first)
      return needs_number(word);
    if (used.contains(qubit))
      return "qubit " + std::to_string(qubit) + " appears twice in one term";
    if (letter == "I")
      continue;
    Pauli p;
    if (letter == "X")
      p = Pauli::X;
    else if (letter == "Y")
      p = Pauli::Y;
    else if (letter == "Z")
      p = Pauli::Z;
    else
      return "`" + letter + "` is not a Pauli, expected I, X, Y or Z";
    used.insert(qubit);
    term.factors.emplace_back(qubit, p);
  }
  return std::nullopt;
}

} // namespace

char letter(Pauli p) {
  switch (p) {
  case Pauli::X:
    return 'X';
  case Pauli::Y:
    return 'Y';
  case Pauli::Z:
    return 'Z';
  }
  return '?';
}

std::ostream &operator<<(std::ostream &os, Pauli p) { return os << letter(p); }

std::expected<Observable, std::string> Observable::parse(std::string_view text) {
  std::string spread;
  spread.reserve(text.size());
  for (const char c : text) {
    if (c == '-')
      spread += '+';
    spread += c;
  }
  Observable out;
  std::optional<std::uint64_t> highest;
  std::string_view rest = spread;
  while (true) {
    const std::size_t cut = rest.find('+');
    std::string_view chunk = text::trim_white_space(rest.substr(0, cut));
    if (!chunk.empty()) {
      Product term;
      term.coefficient = 1.0;
      if (chunk.front() == '-') {
        term.coefficient = -1.0;
        chunk.remove_prefix(1);
      }
      std::string body(chunk);
      std::replace(body.begin(), body.end(), '*', ' ');
      std::unordered_set<std::uint64_t> used; // only looked up
      for (const std::string_view word : words_of(body)) {
        if (const std::optional<double> number = read_number(word)) {
          term.coefficient = *number * term.coefficient;
          continue;
        }
        if (std::optional<std::string> message = read_factors(word, term, used))
          return std::unexpected(std::move(*message));
      }
      // No two factors share a qubit, so no ties: a plain sort is as stable as a stable one
      // (and libstdc++ 12's stable_sort uses the deprecated get_temporary_buffer).
      std::sort(term.factors.begin(), term.factors.end(),
                [](const auto &a, const auto &b) { return a.first < b.first; });
      if (!term.factors.empty())
        highest = std::max(highest.value_or(0), term.factors.back().first);
      out.terms.push_back(std::move(term));
    }
    if (cut == std::string_view::npos)
      break;
    rest.remove_prefix(cut + 1);
  }
  if (out.terms.empty())
    return std::unexpected(std::string("the observable has no terms"));
  if (highest)
    out.width = *highest == std::numeric_limits<std::uint64_t>::max() ? *highest : *highest + 1;
  return out;
}

std::optional<std::uint64_t> Observable::highest_qubit() const {
  std::optional<std::uint64_t> highest;
  for (const Product &term : terms)
    for (const auto &[qubit, p] : term.factors)
      highest = std::max(highest.value_or(0), qubit);
  return highest;
}

std::string Observable::text() const {
  std::string out;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const Product &term = terms[i];
    const bool negative = term.coefficient < 0.0; // NaN is not below zero
    if (i == 0)
      out += negative ? "-" : "";
    else
      out += negative ? " - " : " + ";
    const double magnitude = std::fabs(term.coefficient);
    if (!(magnitude == 1.0) || term.factors.empty()) {
      text::append_double(out, magnitude);
      if (!term.factors.empty())
        out += ' ';
    }
    for (std::size_t f = 0; f < term.factors.size(); ++f) {
      if (f > 0)
        out += ' ';
      out += letter(term.factors[f].second);
      out += std::to_string(term.factors[f].first);
    }
  }
  return out;
}

std::ostream &operator<<(std::ostream &os, const Observable &o) { return os << o.text(); }

std::optional<std::string> width_message(const Observable &observable, std::uint64_t qubits) {
  const std::optional<std::uint64_t> highest = observable.highest_qubit();
  if (!highest || *highest < qubits)
    return std::nullopt;
  return "the observable names qubit " + std::to_string(*highest) + " but the program has " +
         std::to_string(qubits);
}

std::expected<Observable, std::string> through_layout(const Observable &observable,
                                                      std::span<const std::uint64_t> layout) {
  if (std::optional<std::string> wide = width_message(observable, layout.size()))
    return std::unexpected(std::move(*wide));
  Observable out;
  out.terms.reserve(observable.terms.size());
  for (const Product &term : observable.terms) {
    Product moved = term;
    for (auto &[qubit, p] : moved.factors)
      qubit = layout[qubit];
    std::sort(moved.factors.begin(), moved.factors.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    for (std::size_t f = 1; f < moved.factors.size(); ++f)
      if (moved.factors[f].first == moved.factors[f - 1].first)
        panic("a layout that is not a permutation sends two qubits to qubit " +
              std::to_string(moved.factors[f].first));
    out.terms.push_back(std::move(moved));
  }
  if (const std::optional<std::uint64_t> highest = out.highest_qubit())
    out.width = *highest == std::numeric_limits<std::uint64_t>::max() ? *highest : *highest + 1;
  return out;
}

} // namespace vorn::observable
