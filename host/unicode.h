// The few Unicode rules the program needs by hand: UTF-8 decoding that
// reports invalid bytes one at a time, simple case folding and printability.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace embrix::unicode {

constexpr char32_t kReplacement = 0xFFFD;

// One decoded rune. An invalid byte decodes as `valid == false`, size 1, so
// callers can replace or escape it byte by byte.
struct Decoded {
  char32_t rune;
  std::size_t size;
  bool valid;
};

// Decodes the rune at the start of `s` (which must not be empty). Overlong
// forms, encoded surrogates and values above U+10FFFF are invalid.
Decoded decodeRune(std::string_view s);

void appendUtf8(std::string& out, char32_t rune);

// The simple case folding of `rune` (itself when it has none).
char32_t simpleFold(char32_t rune);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrint(char32_t rune);

// `s` double-quoted with backslash escapes: \" and \\, the C escapes for
// \a \b \f \n \r \t \v, \xhh for other ASCII controls and for bytes that are
// not valid UTF-8, \uhhhh or \Uhhhhhhhh for other non-printable runes;
// printable runes, ASCII or not, as they are.
std::string quote(std::string_view s);

// The Unicode White_Space property.
bool isWhiteSpace(char32_t rune);

}  // namespace embrix::unicode

namespace embrix {

// `text` without White_Space characters at its ends. Bytes that are not valid
// UTF-8 are never white space, so a broken sequence stops the trim.
std::string_view trimWhiteSpace(std::string_view text);

}  // namespace embrix
