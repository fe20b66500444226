// URL text as keys and web links carry it: read, canonicalised, printed.
#include <string>

#include "fuzz/fuzz_support.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::textOf(data, size);
  Result<Url> url = parseUrl(text);
  if (!url) {
    // Errors quote the text, never its user information.
    const std::string& m = url.error().message;
    auto at = text.rfind('@');
    auto slashes = text.find("//");
    if (slashes != std::string_view::npos && at != std::string_view::npos && at > slashes + 8) {
      std::string_view user = text.substr(slashes + 2, at - slashes - 2);
      // Only text that reads as user information: anything else (a
      // backslash, a quotation mark) can also come from the quoting itself.
      constexpr std::string_view kUserChars =
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._:~!$&'()*+,;=%@";
      // The reason after the quoted text is the reader's own wording; user
      // information that happens to spell a piece of it ("aracter") is no leak.
      auto quoteEnd = m.rfind("\": ");
      std::string_view reason =
          quoteEnd == std::string::npos ? std::string_view() : std::string_view(m).substr(quoteEnd);
      if (user.find_first_not_of(kUserChars) == std::string_view::npos &&
          redactUserInfo(text).find(user) == std::string::npos &&
          reason.find(user) == std::string_view::npos)
        FUZZ_CHECK(m.find(user) == std::string::npos);
    }
  } else {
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
