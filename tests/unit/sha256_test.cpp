// The fingerprint's SHA-256 against the standard's examples and against
// OpenSSL's over every length that moves the padding (one block, two, the
// length field's edges).
#include "host/sha256.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <string_view>

namespace embrix {
namespace {

// Writes two lowercase digits per byte, high half first, so 0xBA becomes "ba", the form the
// expected digests are in.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) out += {kHex[b >> 4], kHex[b & 0xF]};
  return out;
}

// Gives a view and copies nothing, so the string behind it must outlive the span.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The third text is 56 bytes: with the 0x80 byte and the 8-byte length it needs 65, one more than
// a block holds.
TEST(Sha256, StandardExamples) {
  const struct {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(sha256(bytesOf(c.text))), c.digest) << c.text.size();
}

// Padding adds at least 9 bytes, so the block count steps up between 55 and 56 bytes, again
// between 119 and 120, and so on up to 300.
TEST(Sha256, MatchesOpenSslAtEveryPaddingEdge) {
  std::string text;
  for (std::size_t len = 0; len <= 300; ++len) {
    std::uint8_t expected[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), expected);
    EXPECT_EQ(hex(sha256(bytesOf(text))), hex(expected)) << len;
    // Appended after the comparison, so the text is exactly len bytes long in each round.
    text.push_back(static_cast<char>(len * 131 + 7));
  }
}

}  // namespace
}  // namespace embrix
