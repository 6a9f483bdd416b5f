#include "support/unicode.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using namespace vorn::unicode;

struct Props {
  char32_t c;
  bool white_space, grapheme_extend, default_ignorable, format, unassigned, private_use, printable;
};

std::string hex(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

TEST(Unicode, KnownCharacters) {
  // c, white space, grapheme extend, default ignorable, Cf, unassigned, private use, printable
  const Props cases[] = {
      {U'A', false, false, false, false, false, false, true},
      {U' ', true, false, false, false, false, false, true},
      {U'~', false, false, false, false, false, false, true},
      {0x0000, false, false, false, false, false, false, false},
      {0x0009, true, false, false, false, false, false, false},
      {0x001F, false, false, false, false, false, false, false},
      {0x007F, false, false, false, false, false, false, false},
      {0x0085, true, false, false, false, false, false, false},
      {0x009F, false, false, false, false, false, false, false},
      {0x00A0, true, false, false, false, false, false, false},
      {0x00A1, false, false, false, false, false, false, true},
      {0x00AC, false, false, false, false, false, false, true},
      {0x00AD, false, false, true, true, false, false, false},
      {0x00E9, false, false, false, false, false, false, true},
      {0x0301, false, true, false, false, false, false, false},
      {0x034F, false, true, true, false, false, false, false},
      {0x0378, false, false, false, false, true, false, false},
      {0x200B, false, false, true, true, false, false, false},
      {0x2028, true, false, false, false, false, false, false},
      {0x3000, true, false, false, false, false, false, false},
      {0x4E00, false, false, false, false, false, false, true}, // inside a First/Last range
      {0xD7A3, false, false, false, false, false, false, true}, // last Hangul syllable
      {0xD7A4, false, false, false, false, true, false, false},
      {0xE000, false, false, false, false, false, true, false},
      {0xF8FF, false, false, false, false, false, true, false},
      {0xF900, false, false, false, false, false, false, true},
      {0xFDD0, false, false, false, false, true, false, false}, // noncharacter
      {0xFEFF, false, false, true, true, false, false, false},
      {0xFFFD, false, false, false, false, false, false, true},
      {0xFFFF, false, false, false, false, true, false, false},
      {0x1F600, false, false, false, false, false, false, true},
      {0x2FFFF, false, false, false, false, true, false, false},
      {0x323AF, false, false, false, false, false, false, true},
      {0x323B0, false, false, false, false, true, false, false},
      {0xE0001, false, false, true, true, false, false, false},
      {0xE0100, false, true, true, false, false, false, false},
      {0xF0000, false, false, false, false, false, true, false},
      {0xFFFFD, false, false, false, false, false, true, false},
      {0xFFFFE, false, false, false, false, true, false, false},
      {0x10FFFD, false, false, false, false, false, true, false},
      {0x10FFFF, false, false, false, false, true, false, false},
  };
  for (const Props &p : cases) {
    SCOPED_TRACE(hex(p.c));
    EXPECT_EQ(is_white_space(p.c), p.white_space);
    EXPECT_EQ(is_grapheme_extend(p.c), p.grapheme_extend);
    EXPECT_EQ(is_default_ignorable(p.c), p.default_ignorable);
    EXPECT_EQ(is_format(p.c), p.format);
    EXPECT_EQ(is_unassigned(p.c), p.unassigned);
    EXPECT_EQ(is_private_use(p.c), p.private_use);
    EXPECT_EQ(is_printable(p.c), p.printable);
  }
}

// Properties of assigned characters never fall on unassigned code points; a range of
// UnicodeData.txt read as single entries would break this.
TEST(Unicode, UnassignedIsDisjointFromAssignedProperties) {
  int unassigned = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (!is_unassigned(c))
      continue;
    ++unassigned;
    ASSERT_FALSE(is_white_space(c)) << hex(c);
    ASSERT_FALSE(is_grapheme_extend(c)) << hex(c);
    ASSERT_FALSE(is_format(c)) << hex(c);
    ASSERT_FALSE(is_private_use(c)) << hex(c);
  }
  // Unicode 15.0 counts 825,279 reserved code points and 66 noncharacters.
  EXPECT_EQ(unassigned, 825279 + 66);
}

} // namespace
