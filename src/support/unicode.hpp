// Unicode character properties, from generated tables (tools/gen_unicode.py).
#pragma once

namespace vorn::unicode {

bool is_white_space(char32_t c);
bool is_grapheme_extend(char32_t c);
bool is_default_ignorable(char32_t c);
// General category Cf.
bool is_format(char32_t c);
// General category Cn: not assigned to any character (noncharacters included).
bool is_unassigned(char32_t c);
// Private-use code points (the BMP area and planes 15 and 16).
bool is_private_use(char32_t c);
// Whether a character is written as itself in quoted texts: not a control, private-use,
// white space other than the ASCII space, combining, default-ignorable, format or unassigned
// character.
bool is_printable(char32_t c);

} // namespace vorn::unicode
