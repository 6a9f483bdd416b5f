#include "support/unicode.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace vorn::unicode {

// Defined in the generated unicode_tables.cpp.
namespace tables {
using Range = std::array<char32_t, 2>;
extern const std::span<const Range> white_space;
extern const std::span<const Range> grapheme_extend;
extern const std::span<const Range> default_ignorable;
extern const std::span<const Range> format;
extern const std::span<const Range> unassigned;
} // namespace tables

namespace {

// Binary search over sorted, disjoint inclusive ranges: the first range whose end is not below
// `c` holds it when its start is not above `c`.
bool in_table(std::span<const tables::Range> table, char32_t c) {
  auto it = std::partition_point(table.begin(), table.end(),
                                 [c](const tables::Range &r) { return r[1] < c; });
  return it != table.end() && (*it)[0] <= c;
}

} // namespace

bool is_white_space(char32_t c) { return in_table(tables::white_space, c); }
bool is_grapheme_extend(char32_t c) { return in_table(tables::grapheme_extend, c); }
bool is_default_ignorable(char32_t c) { return in_table(tables::default_ignorable, c); }
bool is_format(char32_t c) { return in_table(tables::format, c); }

bool is_unassigned(char32_t c) {
  // Values beyond the code space are no characters at all.
  return c > 0x10FFFF || in_table(tables::unassigned, c);
}

bool is_private_use(char32_t c) {
  return (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0xFFFFD) ||
         (c >= 0x100000 && c <= 0x10FFFD);
}

bool is_printable(char32_t c) {
  // Printable ASCII is by far the common case.
  if (c >= 0x20 && c <= 0x7E)
    return true;
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
    return false;
  if (is_private_use(c) || is_white_space(c) || is_unassigned(c))
    return false;
  if (c >= 0x300 && is_grapheme_extend(c))
    return false;
  if (c > 0xAC && (is_default_ignorable(c) || is_format(c)))
    return false;
  return true;
}

} // namespace vorn::unicode
