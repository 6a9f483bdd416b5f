#include "ir/diag.hpp"

#include <algorithm>
#include <limits>

#include "support/panic.hpp"
#include "support/text.hpp"

namespace vorn::diag {

namespace {

std::uint32_t count_chars(std::string_view s) {
  return static_cast<std::uint32_t>(text::count_chars(s));
}

std::uint32_t text_length(const std::string &text) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(text.size(), std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t digits(std::uint32_t n) {
  std::uint32_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBlue = "1;34";
constexpr std::string_view kBold = "1";

// Appends `piece`, wrapped in the select-graphic-rendition `code` and a reset when colouring.
class Painter {
public:
  Painter(std::string &out, bool colour) : out_(out), colour_(colour) {}

  void open(std::string_view code) {
    if (!colour_)
      return;
    out_ += "\x1b[";
    out_ += code;
    out_ += 'm';
  }
  void close() {
    if (colour_)
      out_ += kReset;
  }
  void paint(std::string_view code, std::string_view piece) {
    open(code);
    out_ += piece;
    close();
  }

private:
  std::string &out_;
  bool colour_;
};

void debug_quote(std::ostream &os, std::string_view s) { os << text::quote(s); }

// Source lines longer than this many characters are shown as a window of this many around the
// label, so that many labels on one huge line cannot blow up the rendered text.
constexpr std::size_t kMaxShownChars = 512;
constexpr std::string_view kCut = "...";

// The byte offset where character `k` of `s` starts (s.size() when there is no such character),
// found by walking from byte `at`, before which lie `chars_before` characters.
std::size_t char_start(std::string_view s, std::size_t at, std::size_t chars_before,
                       std::size_t k) {
  auto lead = [&](std::size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80; };
  std::size_t seen = chars_before;
  if (k >= chars_before) {
    for (std::size_t i = at; i < s.size(); ++i)
      if (lead(i) && seen++ == k)
        return i;
    return s.size();
  }
  for (std::size_t i = at; i-- > 0;)
    if (lead(i) && --seen == k)
      return i;
  return 0;
}

// What a label shows of its line: the text (the whole line, or a window of it with `kCut`
// where it is cut) and where its carets go, in characters.
struct Excerpt {
  std::string_view text;
  bool cut_before = false;
  bool cut_after = false;
  std::size_t indent = 0; // characters before the carets, the leading cut mark included
  std::size_t carets = 1;
};

// `from` and `to` are the label's byte offsets in `line`, with from <= to <= line.size().
Excerpt excerpt(std::string_view line, std::size_t from, std::size_t to) {
  const std::size_t first = text::count_chars(line.substr(0, from));
  const std::size_t marked = text::count_chars(line.substr(from, to - from));
  // A line of at most kMaxShownChars bytes has at most that many characters.
  const std::size_t total =
      line.size() <= kMaxShownChars ? 0 : first + text::count_chars(line.substr(from));
  if (total <= kMaxShownChars)
    return {line, false, false, first, std::max<std::size_t>(marked, 1)};
  // Centre the carets in the window; a label wider than the window starts it.
  const std::size_t span = std::max<std::size_t>(marked, 1);
  const std::size_t margin = span < kMaxShownChars ? (kMaxShownChars - span) / 2 : 0;
  const std::size_t begin = std::min(first - std::min(first, margin), total - kMaxShownChars);
  const std::size_t end = begin + kMaxShownChars;
  const std::size_t begin_byte = char_start(line, from, first, begin);
  const std::size_t end_byte = char_start(line, from, first, end);
  Excerpt e;
  e.text = line.substr(begin_byte, end_byte - begin_byte);
  e.cut_before = begin > 0;
  e.cut_after = end < total;
  e.indent = (e.cut_before ? kCut.size() : 0) + (first - begin);
  e.carets = std::max<std::size_t>(std::min(first + marked, end) - first, 1);
  return e;
}

} // namespace

SourceFile::SourceFile(std::string name, std::string text)
    : name_(std::move(name)), text_(std::move(text)) {
  const std::uint32_t length = text_length(text_);
  feeds_before_.reserve(length / kBlock + 1);
  for (std::size_t at = 0; at <= length; at += kBlock) {
    feeds_before_.push_back(feeds_);
    const char *block = text_.data() + at;
    feeds_ += static_cast<std::uint32_t>(
        std::count(block, block + std::min<std::size_t>(kBlock, length - at), '\n'));
  }
}

std::uint32_t SourceFile::line_start(std::size_t line) const {
  if (line >= line_count())
    panic("line_start: line " + std::to_string(line) + " of a source with " +
          std::to_string(line_count()) + " lines");
  if (line == 0)
    return 0;
  // The last block that starts before the line's feed (the line-th one), then the feeds in it.
  const auto after = std::upper_bound(feeds_before_.begin(), feeds_before_.end(),
                                      static_cast<std::uint32_t>(line - 1));
  const std::size_t block = static_cast<std::size_t>(after - feeds_before_.begin()) - 1;
  std::size_t left = line - feeds_before_[block];
  const char *p = text_.data() + block * kBlock;
  for (;; ++p)
    if (*p == '\n' && --left == 0)
      return static_cast<std::uint32_t>(p - text_.data()) + 1;
}

std::pair<std::uint32_t, std::uint32_t> SourceFile::line_col(std::uint32_t offset) const {
  offset = std::min(offset, text_length(text_));
  const std::string_view text(text_);
  // One plus the line feeds before the offset.
  const std::size_t block = offset / kBlock;
  const auto line = static_cast<std::uint32_t>(
      1 + feeds_before_[block] +
      std::count(text.data() + block * kBlock, text.data() + offset, '\n'));
  const std::size_t feed = offset == 0 ? std::string_view::npos : text.rfind('\n', offset - 1);
  const std::size_t start = feed == std::string_view::npos ? 0 : feed + 1;
  const std::uint32_t column = 1 + count_chars(text.substr(start, offset - start));
  return {line, column};
}

std::string_view SourceFile::line_text(std::size_t line) const {
  if (line >= line_count()) {
    panic("line_text: line " + std::to_string(line) + " of a source with " +
          std::to_string(line_count()) + " lines");
  }
  const std::string_view text(text_);
  const std::size_t start = line_start(line);
  const std::size_t feed = text.substr(0, text_length(text_)).find('\n', start);
  const std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
  std::string_view s = text.substr(start, end - start);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

Diagnostic Diagnostic::error(std::string message) {
  Diagnostic d;
  d.severity = Severity::Error;
  d.message = std::move(message);
  return d;
}

Diagnostic Diagnostic::warning(std::string message) {
  Diagnostic d;
  d.severity = Severity::Warning;
  d.message = std::move(message);
  return d;
}

Diagnostic Diagnostic::with_code(std::string c) && {
  code = std::move(c);
  return std::move(*this);
}

Diagnostic Diagnostic::primary(Span span, std::string text) && {
  labels.push_back(Label{span, std::move(text)});
  return std::move(*this);
}

Diagnostic Diagnostic::note(std::string text) && {
  notes.push_back(std::move(text));
  return std::move(*this);
}

std::string Diagnostic::identity() const {
  std::string key = message;
  for (const Label &l : labels)
    key += '\0' + std::to_string(l.span.start) + ':' + std::to_string(l.span.end) + ':' + l.message;
  for (const std::string &n : notes)
    key += '\0' + n;
  // Characters, not "\0E": a literal would end at its null and add nothing.
  key += '\0';
  key += severity == Severity::Error ? 'E' : 'W';
  key += code.value_or("");
  return key;
}

std::string Diagnostic::render_styled(const SourceFile &file, bool colour) const {
  std::string out;
  Painter p(out, colour);
  const std::string_view accent = severity == Severity::Error ? "1;31" : "1;33";

  // Header: the severity word with its code, then the message.
  p.open(accent);
  out += severity == Severity::Error ? "error" : "warning";
  if (code) {
    out += '[';
    out += *code;
    out += ']';
  }
  p.close();
  p.open(kBold);
  out += ": ";
  out += message;
  p.close();
  out += '\n';

  const std::uint32_t length = text_length(file.text());
  std::uint32_t width = 1;
  for (const Label &label : labels) {
    width = std::max(width, digits(file.line_col(label.span.start).first));
  }
  const std::string pad(width, ' ');

  auto gutter_line = [&] {
    out += pad;
    out += ' ';
    p.paint(kBlue, "|");
    out += '\n';
  };

  if (!labels.empty()) {
    const auto [line, column] = file.line_col(labels.front().span.start);
    out += pad;
    p.paint(kBlue, "-->");
    out += ' ';
    out += file.name();
    out += ':';
    out += std::to_string(line);
    out += ':';
    out += std::to_string(column);
    out += '\n';
    gutter_line();

    std::vector<const Label *> sorted;
    sorted.reserve(labels.size());
    for (const Label &label : labels)
      sorted.push_back(&label);
    // Ties keep the given order: the pointers ascend with it. (Not stable_sort: libstdc++ 12's
    // uses the deprecated get_temporary_buffer, which clang warns about.)
    std::sort(sorted.begin(), sorted.end(), [](const Label *a, const Label *b) {
      return a->span.start != b->span.start ? a->span.start < b->span.start : a < b;
    });

    for (const Label *label : sorted) {
      const std::uint32_t start = std::min(label->span.start, length);
      const std::uint32_t number = file.line_col(start).first;
      const std::uint32_t line_start = file.line_start(number - 1);
      const std::string_view text = file.line_text(number - 1);

      // Offsets relative to the line, cut at its end (without the line break).
      const std::size_t from = std::min<std::size_t>(start - line_start, text.size());
      const std::size_t to = std::clamp<std::size_t>(
          static_cast<std::size_t>(std::max(label->span.end, start)) - line_start, from,
          text.size());
      const Excerpt part = excerpt(text, from, to);

      // Source line.
      p.open(kBlue);
      const std::string shown = std::to_string(number);
      out.append(width - shown.size(), ' ');
      out += shown;
      p.close();
      out += ' ';
      p.paint(kBlue, "|");
      out += ' ';
      if (part.cut_before)
        out += kCut;
      out += part.text;
      if (part.cut_after)
        out += kCut;
      out += '\n';

      // Caret line.
      out += pad;
      out += ' ';
      p.paint(kBlue, "|");
      out += ' ';
      out.append(part.indent, ' ');
      p.open(accent);
      out.append(part.carets, '^');
      if (!label->message.empty()) {
        out += ' ';
        out += label->message;
      }
      p.close();
      out += '\n';
    }
  }

  if (!notes.empty()) {
    gutter_line();
    for (const std::string &n : notes) {
      out += pad;
      out += ' ';
      p.paint(kBlue, "= note:");
      out += ' ';
      out += n;
      out += '\n';
    }
  }
  return out;
}

std::ostream &operator<<(std::ostream &os, Severity s) {
  return os << (s == Severity::Error ? "Error" : "Warning");
}

std::ostream &operator<<(std::ostream &os, const Span &s) {
  return os << "Span { start: " << s.start << ", end: " << s.end << " }";
}

std::ostream &operator<<(std::ostream &os, const Label &l) {
  os << "Label { span: " << l.span << ", message: ";
  debug_quote(os, l.message);
  return os << " }";
}

std::ostream &operator<<(std::ostream &os, const Diagnostic &d) {
  os << "Diagnostic { severity: " << d.severity << ", code: ";
  if (d.code) {
    os << "Some(";
    debug_quote(os, *d.code);
    os << ')';
  } else {
    os << "None";
  }
  os << ", message: ";
  debug_quote(os, d.message);
  os << ", labels: [";
  for (std::size_t i = 0; i < d.labels.size(); ++i)
    os << (i ? ", " : "") << d.labels[i];
  os << "], notes: [";
  for (std::size_t i = 0; i < d.notes.size(); ++i) {
    if (i)
      os << ", ";
    debug_quote(os, d.notes[i]);
  }
  return os << "] }";
}

} // namespace vorn::diag
