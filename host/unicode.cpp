/*
 * Converts between UTF-8 bytes and code points, and builds escaping, trimming and table lookups on
 * top. decodeRune does the validation; quote and trimWhiteSpace step forward by the size it
 * returns, which is 1 for a bad byte, so quote keeps moving through broken input. simpleFold and
 * isPrint answer ASCII directly and binary search a table for the rest, which needs tables sorted
 * by first and without overlaps. Nothing is kept between calls.
 */
#include "host/unicode.h"

#include <algorithm>
#include <cstdint>

namespace embrix::unicode {

namespace {

// Covers first, first + stride and so on up to last, all shifted by delta. With first 0x100,
// stride 2 and delta 1, 0x100 folds to 0x101 while 0x101 stays. The stride must not be 0, since
// simpleFold divides by it.
struct FoldRun {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::int32_t stride;
};

struct RuneRange {
  char32_t first;
  char32_t last;
};

#include "host/unicode_tables.inc"

bool isContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

}  // namespace

Decoded decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  // Size 1 even when the lead byte announced more, so the caller looks at the following byte
  // afresh.
  const Decoded bad{kReplacement, 1, false};
  std::size_t size;
  char32_t rune;
  // The smallest rune that needs this length; C0 80 decodes to 0, below 0x80, and is refused as
  // overlong.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    size = 2, rune = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    size = 3, rune = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    size = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    // Stray continuation bytes (0x80 to 0xBF) and 0xF8 to 0xFF end up here.
    return bad;
  }
  // Must come before the loop, which reads s[i] up to size - 1.
  if (s.size() < size) return bad;
  for (std::size_t i = 1; i < size; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!isContinuation(b)) return bad;
    // E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return bad;
  return {rune, size, true};
}

void appendUtf8(std::string& out, char32_t r) {
  // Replaced rather than refused, so what is appended is well-formed UTF-8.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacement;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

char32_t simpleFold(char32_t rune) {
  if (rune < 0x80) return (rune >= 'A' && rune <= 'Z') ? rune + 32 : rune;
  const auto* it = std::upper_bound(std::begin(kFoldRuns), std::end(kFoldRuns), rune,
                                    [](char32_t r, const FoldRun& run) { return r < run.first; });
  // upper_bound gives the first run starting after rune, so only the run before it can hold rune;
  // at the beginning there is none to look at.
  if (it == std::begin(kFoldRuns)) return rune;
  const FoldRun& run = *(it - 1);
  if (rune > run.last || (rune - run.first) % run.stride != 0) return rune;
  // Signed arithmetic, because a delta may be negative.
  return static_cast<char32_t>(static_cast<std::int32_t>(rune) + run.delta);
}

bool isPrint(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  const auto* it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), rune,
                                    [](char32_t r, const RuneRange& g) { return r < g.first; });
  return it != std::begin(kPrintRanges) && rune <= (it - 1)->last;
}

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Writes a fixed number of digits, highest first: 0x1F with 2 digits takes shift 4, then 0, and
  // gives 1f.
  auto hex = [&](std::string& out, char32_t v, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
      out.push_back(kHex[(v >> shift) & 0xF]);
  };
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const Decoded d = decodeRune(s.substr(i));
    const char32_t r = d.rune;
    if (!d.valid) {
      out.append("\\x");
      // Takes the byte from s, since d.rune holds only the replacement here. A real U+FFFD in the
      // text is valid and does not come this way.
      hex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrint(r)) {
      out.append(s.substr(i, d.size));
    } else {
      switch (r) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          // Only ASCII gets the two-digit form; a rune such as U+0085 written that way would look
          // like an invalid byte.
          if (r < 0x20 || r == 0x7F) {
            out.append("\\x"), hex(out, r, 2);
          } else if (r < 0x10000) {
            out.append("\\u"), hex(out, r, 4);
          } else {
            out.append("\\U"), hex(out, r, 8);
          }
      }
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace embrix::unicode

namespace embrix {

std::string_view trimWhiteSpace(std::string_view text) {
  while (!text.empty()) {
    unicode::Decoded d = unicode::decodeRune(text);
    if (!d.valid || !unicode::isWhiteSpace(d.rune)) break;
    text.remove_prefix(d.size);
  }
  // White space runes are at most 3 bytes long; look back that far.
  while (!text.empty()) {
    std::size_t size = 0;
    // Tries the last 1, 2 and 3 bytes; size must equal back so that the rune ends exactly at the
    // end. For E3 80 80 (U+3000) the first two tries start on continuation bytes and fail, and the
    // third matches.
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
      unicode::Decoded d = unicode::decodeRune(text.substr(text.size() - back));
      if (d.valid && d.size == back && unicode::isWhiteSpace(d.rune)) size = back;
    }
    if (size == 0) break;
    text.remove_suffix(size);
  }
  return text;
}

}  // namespace embrix
