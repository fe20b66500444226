/*
 * Turns Base64 text into bytes and back, for both alphabets and with or without padding.
 * decodeBase64 picks a lookup table and calls decodeQuantum group by group, passing the returned
 * index back in until the done flag is set. encodeBase64 works three bytes at a time and finishes
 * the remainder by hand. decodeLegacyKey builds on the decoder, choosing alphabet and padding by
 * the kind of reading asked for.
 */
#include "host/base64.h"

#include <array>
#include <cstdint>

namespace embrix {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;

// Inverts an alphabet at compile time. With an entry for all 256 byte values the decoder can index
// by any input byte without a range check, and kInvalid cannot clash with a real value, which is
// at most 63.
constexpr std::array<std::uint8_t, 256> decodeTable(std::string_view letters) {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < letters.size(); ++i) {
    table[static_cast<unsigned char>(letters[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kStandardTable = decodeTable(kStandard);
constexpr auto kUrlSafeTable = decodeTable(kUrlSafe);

std::unexpected<Error> illegalAt(std::size_t offset) {
  return makeError("illegal base64 data at input byte " + std::to_string(offset));
}

bool isLineBreak(char c) {
  return c == '\n' || c == '\r';
}

std::size_t skipLineBreaks(std::string_view s, std::size_t i) {
  while (i < s.size() && isLineBreak(s[i])) ++i;
  return i;
}

// Reads one group of up to four characters starting at `i`, appending its
// bytes to `out`. Returns the index after the group, or the error offset.
// `done` is set once padding or the end of input closes the data.
Result<std::size_t> decodeQuantum(std::string_view s, std::size_t i,
                                  const std::array<std::uint8_t, 256>& table, bool padded,
                                  std::string& out, bool& done) {
  std::uint32_t bits = 0;
  int count = 0;
  while (count < 4) {
    if (i == s.size()) {
      if (count == 0) {
        done = true;
        return i;
      }
      // One letter holds only 6 bits, too few for a byte. Padded input may not stop inside a group
      // at all, so "QUI" fails at offset 0 there but gives two bytes unpadded.
      if (count == 1 || padded) return illegalAt(i - count);
      done = true;
      break;
    }
    char c = s[i++];
    std::uint8_t v = table[static_cast<unsigned char>(c)];
    if (v != kInvalid) {
      bits = bits << 6 | v;
      ++count;
      continue;
    }
    if (isLineBreak(c)) continue;
    if (!padded || c != '=' || count < 2) return illegalAt(i - 1);
    // Two letters need a second "=", possibly after line breaks; three letters need just the one
    // already read.
    if (count == 2) {
      i = skipLineBreaks(s, i);
      if (i == s.size()) return illegalAt(s.size());
      if (s[i] != '=') return illegalAt(i - 1);
      ++i;
    }
    i = skipLineBreaks(s, i);
    // Padding ends the data, so a second Base64 text joined on after it is refused.
    if (i < s.size()) return illegalAt(i);
    done = true;
    break;
  }
  // Left-align the 6-bit groups read so far into 24 bits; leftover low bits
  // are dropped whether or not they are zero.
  bits <<= 6 * (4 - count);
  // Four letters give three bytes, three give two, two give one. "QQ" is 16 and 16, shifted to
  // 0x410000, so the single byte is 0x41, "A".
  for (int k = 0; k < count - 1; ++k) {
    out.push_back(static_cast<char>(bits >> (16 - 8 * k) & 0xFF));
  }
  return i;
}

}  // namespace

Result<std::string> decodeBase64(std::string_view text, Base64Alphabet alphabet,
                                 Base64Padding padding) {
  const auto& table = alphabet == Base64Alphabet::urlSafe ? kUrlSafeTable : kStandardTable;
  bool padded = padding == Base64Padding::required;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::size_t i = 0;
  bool done = false;
  // A full group leaves `done` false, so input ending on a group boundary takes one more pass that
  // reads nothing. Empty input thus decodes to an empty string.
  while (!done) {
    auto next = decodeQuantum(text, i, table, padded, out, done);
    if (!next) return std::unexpected(next.error());
    i = *next;
  }
  return out;
}

std::string encodeBase64(std::string_view data, Base64Alphabet alphabet, Base64Padding padding) {
  std::string_view letters = alphabet == Base64Alphabet::urlSafe ? kUrlSafe : kStandard;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Without the unsigned casts a byte from 0x80 up could be sign-extended and overwrite its
    // neighbours' bits.
    std::uint32_t v = static_cast<unsigned char>(data[i]) << 16 |
                      static_cast<unsigned char>(data[i + 1]) << 8 |
                      static_cast<unsigned char>(data[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(letters[v >> shift & 0x3F]);
  }
  std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  // One byte left makes two letters and two make three, the missing low bits being zero.
  std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
  if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
  out.push_back(letters[v >> 18 & 0x3F]);
  out.push_back(letters[v >> 12 & 0x3F]);
  if (rest == 2) out.push_back(letters[v >> 6 & 0x3F]);
  if (padding == Base64Padding::required) out.append(rest == 1 ? "==" : "=");
  return out;
}

Result<std::string> decodeLegacyKey(std::string_view encoded, LegacyReading reading) {
  if (reading == LegacyReading::tunnel)
    return decodeBase64(encoded, Base64Alphabet::urlSafe, Base64Padding::none);
  std::string padded(encoded);
  if (padded.size() % 4 == 2) padded += "==";
  if (padded.size() % 4 == 3) padded += "=";
  auto decoded = decodeBase64(padded, Base64Alphabet::urlSafe, Base64Padding::required);
  // The alphabet must fit the whole text, so a key mixing "-" and "+" fails both times, and the
  // error returned is this second one's.
  if (!decoded) decoded = decodeBase64(padded, Base64Alphabet::standard, Base64Padding::required);
  return decoded;
}

}  // namespace embrix
