// The one HTTP client of the program, over libcurl: GET with an overall time
// limit, a deadline, a cap on the body, redirects, gzip, proxies from the
// environment and certificate verification that cannot be turned off.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "host/deadline.h"
#include "host/error.h"

namespace embrix {

struct HttpOptions {
  std::chrono::milliseconds timeLimit{15000};  // connecting, redirects and body together
  Deadline deadline = kNoDeadline;             // whichever of the two ends first counts
  std::size_t maxBody = std::size_t{1} << 20;  // the rest of a longer body is never read
  long maxRedirects = 10;
};

struct HttpResponse {
  long status = 0;  // of the final response, after redirects
  std::string body;
  bool truncated = false;  // the body went on past maxBody
  // Set when the final response arrived but its body could not be read
  // whole; `body` then holds what came before the failure.
  std::optional<Error> bodyError;
};

// Whether `url` can be made into a request at all (it reads as a URL).
Status checkRequestUrl(std::string_view url);

// Fails when no response arrives: a bad address, name lookup, connection, TLS,
// too many redirects, the time limit or the deadline.
Result<HttpResponse> httpGet(std::string_view url, const HttpOptions& options = {});

}  // namespace embrix
