// URL text as keys and web links carry it: read, canonicalised, printed; and
// a planted password that no error of the reading may show.
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/planted_secret.h"
#include "host/access_key.h"
#include "host/host_port.h"
#include "host/url.h"

using namespace embrix;

namespace {

void checkEscapeRoundTrip(std::string_view bytes) {
  for (auto escape : {&escapeUserInfo, &escapeHost, &escapePath}) {
    Result<std::string> back = percentDecode(escape(bytes));
    FUZZ_CHECK(back && *back == bytes);
  }
  Result<std::string> query = percentDecode(escapeQueryValue(bytes), true);
  FUZZ_CHECK(query && *query == bytes);
}

// A password the target planted (planted_secret.h) in user information,
// behind whatever scheme and user name the input writes: no error of the
// reading, and nothing a message may quote of the text, holds a piece of it.
void checkPlanted(std::string_view input) {
  fuzz::PlantedKey planted = fuzz::plantedKeyOf(input);
  if (fuzz::fieldsSpellAPiece(planted)) return;
  const std::string text = planted.head + "//" + planted.body();
  FUZZ_CHECK(fuzz::plantedPieceIn(shownKeyText(text)).empty());
  for (auto read : {&parseUrl, &parseKeyUrl, &parseUrlWithoutFragment}) {
    Result<Url> url = read(text);
    if (!url) FUZZ_CHECK(fuzz::plantedPieceIn(url.error().message).empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::textOf(data, size);
  checkPlanted(text);
  Result<Url> url = parseUrl(text);
  if (url) {
    FUZZ_CHECK(!url->forceQuery || url->rawQuery.empty());
    UrlHostPort split = splitUrlHost(url->host);
    FUZZ_CHECK(split.port.find_first_not_of("0123456789") == std::string::npos);
  }
  // The canonical form is a fixed point: printing it again changes nothing.
  std::string candidate = "ss://" + std::string(text.substr(0, text.find('#')));
  std::string canonical = sanitizeSS(candidate);
  if (canonical.starts_with("ss://")) FUZZ_CHECK(sanitizeSS(canonical) == canonical);
  std::string prefix = prefixValue(text);
  (void)prefix;
  // A plugin is found only where the query names one.
  if (!pluginValue(text).empty())
    FUZZ_CHECK(text.find("plugin=") != std::string_view::npos ||
               text.find('%') != std::string_view::npos);
  checkEscapeRoundTrip(text);
  return 0;
}
