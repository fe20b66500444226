/*
 * Pins down the Base64 decoder and encoder by their exact results. A table drives the decoder
 * through accepted and rejected input, where a rejection must name a byte offset in its message.
 * Fixed strings then check the encoder, and its output is fed back through the decoder with the
 * same alphabet and padding.
 */
#include "host/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace embrix {
namespace {

constexpr auto kStd = Base64Alphabet::standard;
constexpr auto kUrl = Base64Alphabet::urlSafe;
constexpr auto kPad = Base64Padding::required;
constexpr auto kRaw = Base64Padding::none;

struct DecodeCase {
  std::string input;
  Base64Alphabet alphabet;
  Base64Padding padding;
  std::string want;  // when badByte < 0
  // Offset 0 is a real error position, so success needs a negative default; rows that leave this
  // out expect decoding to work.
  int badByte = -1;  // offset named in the error
};

TEST(Base64, DecodesWithTheStatedLeniencesAndNamesTheBadByte) {
  // An incomplete group is reported at its start: "Zm9vY" has one character after a full group of
  // four, hence 4. Input that ends within its padding is reported at its length, so "Zg=" gives 3.
  const DecodeCase cases[] = {
      // RFC 4648 test vectors.
      {"", kStd, kPad, ""},
      {"Zg==", kStd, kPad, "f"},
      {"Zm8=", kStd, kPad, "fo"},
      {"Zm9vYmFy", kStd, kPad, "foobar"},
      {"Zg", kUrl, kRaw, "f"},
      {"Zm9vYg", kUrl, kRaw, "foob"},
      // Line breaks are skipped anywhere, also inside the padding.
      {"Zm9v\r\nYmFy\n", kStd, kPad, "foobar"},
      {"Zg=\n=", kStd, kPad, "f"},
      {"\nZg", kUrl, kRaw, "f"},
      // Leftover bits in the last character need not be zero.
      {"Zh==", kStd, kPad, "f"},
      {"Zm9=", kStd, kPad, "fo"},
      // The alphabets differ only in two letters.
      {"-_-_", kUrl, kPad, "\xFB\xFF\xBF"},
      {"+/+/", kStd, kPad, "\xFB\xFF\xBF"},
      {"+/+/", kUrl, kPad, "", 0},
      {"-_-_", kStd, kPad, "", 0},
      // Padding is required with `required` and forbidden with `none`.
      {"Zg", kStd, kPad, "", 0},
      {"Zm8", kStd, kPad, "", 0},
      {"Zg==", kUrl, kRaw, "", 2},
      {"Zg=", kStd, kPad, "", 3},
      {"Z===", kStd, kPad, "", 1},
      {"====", kStd, kPad, "", 0},
      {"Zg==Zg==", kStd, kPad, "", 4},
      {"Zm8=x", kStd, kPad, "", 4},
      {"Zg=x", kStd, kPad, "", 2},
      // A single character cannot hold a byte.
      {"Zm9vY", kUrl, kRaw, "", 4},
      {"Zm9vY", kStd, kPad, "", 4},
      {"Zm 9v", kStd, kPad, "", 2},
      {"Zm9v\xC3\xA9", kStd, kPad, "", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = decodeBase64(c.input, c.alphabet, c.padding);
    if (c.badByte < 0) {
      // Stops the whole test on failure, so the dereference below never touches an error result.
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message,
                "illegal base64 data at input byte " + std::to_string(c.badByte));
    }
  }
}

TEST(Base64, EncodesBothAlphabetsWithAndWithoutPaddingAndRoundTrips) {
  EXPECT_EQ(encodeBase64("foobar", kStd, kPad), "Zm9vYmFy");
  EXPECT_EQ(encodeBase64("fooba", kStd, kPad), "Zm9vYmE=");
  EXPECT_EQ(encodeBase64("foob", kStd, kPad), "Zm9vYg==");
  EXPECT_EQ(encodeBase64("foob", kUrl, kRaw), "Zm9vYg");
  // These 24 bits regroup as 62, 63, 62, 63, the two values on which the alphabets disagree.
  EXPECT_EQ(encodeBase64("\xFB\xFF\xBF", kStd, kPad), "+/+/");
  EXPECT_EQ(encodeBase64("\xFB\xFF\xBF", kUrl, kRaw), "-_-_");
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (auto alphabet : {kStd, kUrl}) {
    for (auto padding : {kPad, kRaw}) {
      // Lengths run 0, 37, 74 up to 222, covering every remainder modulo 3 and so each padding
      // form. The shifted start stays in range: the longest slice ends at 5 + 222 = 227.
      for (std::size_t n = 0; n <= all.size(); n += 37) {
        std::string data = all.substr(n % 7, n);
        auto back = decodeBase64(encodeBase64(data, alphabet, padding), alphabet, padding);
        ASSERT_TRUE(back.has_value()) << back.error().message;
        EXPECT_EQ(*back, data);
      }
    }
  }
}

}  // namespace
}  // namespace embrix
