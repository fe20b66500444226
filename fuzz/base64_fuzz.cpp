// Base64 text as keys carry it, in both alphabets, padded and not.
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/base64.h"

using namespace embrix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::textOf(data, size);
  for (auto alphabet : {Base64Alphabet::standard, Base64Alphabet::urlSafe}) {
    for (auto padding : {Base64Padding::required, Base64Padding::none}) {
      // Any bytes encode and decode back to themselves.
      std::string encoded = encodeBase64(text, alphabet, padding);
      Result<std::string> back = decodeBase64(encoded, alphabet, padding);
      FUZZ_CHECK(back && *back == text);
      Result<std::string> decoded = decodeBase64(text, alphabet, padding);
      if (!decoded) {
        FUZZ_CHECK(decoded.error().message.starts_with("illegal base64 data at input byte "));
        continue;
      }
      // Line breaks are skipped and left-over bits ignored, so only the
      // length is certain: three bytes for every four characters.
      FUZZ_CHECK(decoded->size() <= text.size() * 3 / 4 + 2);
      Result<std::string> twice =
          decodeBase64(encodeBase64(*decoded, alphabet, padding), alphabet, padding);
      FUZZ_CHECK(twice && *twice == *decoded);
    }
  }
  return 0;
}
