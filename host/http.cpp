/*
 * Performs one blocking GET through libcurl and sorts its outcome into a response, a response with
 * a body error, or a failure. httpGet settles the time budget, has requestAddress build the
 * address, and configures a fresh handle whose callbacks fill a Transfer on its stack. onHeader
 * notes when the final response has begun and onBody collects the body up to its cap. After the
 * transfer those notes decide whether an error still leaves a response to return.
 */
#include "host/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include "host/curl_handle.h"
#include "host/url.h"

namespace embrix {
namespace {

// State shared by httpGet and the two callbacks. libcurl holds a bare pointer to it, so it must
// stay in place until the transfer is over.
struct Transfer {
  CURL* curl = nullptr;
  std::size_t maxBody = 0;
  HttpResponse response;
  bool finalHeaders = false;  // the response that will not be redirected has begun
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  // Cannot wrap below zero, as the body never grows past maxBody. With maxBody 10, 8 bytes held
  // and 5 arriving, 2 are kept and the response is marked truncated; a body of exactly 10 is not.
  std::size_t room = t->maxBody - t->response.body.size();
  if (length > room) {
    // Returning short stops the transfer; the rest is never read.
    t->response.body.append(data, room);
    t->response.truncated = true;
    return 0;
  }
  t->response.body.append(data, length);
  return length;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  std::string_view line(data, length);
  // libcurl hands over one header line per call; the blank line ends a header block, and only then
  // is its status worth judging.
  if (line != "\r\n" && line != "\n") return length;
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  char* location = nullptr;
  curl_easy_getinfo(t->curl, CURLINFO_REDIRECT_URL, &location);
  // A 3xx without a redirect target, such as 304, is a final response. Codes below 200 are interim
  // and are passed over.
  bool redirected = code >= 300 && code < 400 && location != nullptr;
  if (code >= 200 && !redirected) {
    t->finalHeaders = true;
    t->response.status = code;
  }
  return length;
}

void configure(CURL* curl, const std::string& url, long timeoutMs, long maxRedirects,
               Transfer& transfer, char* errorBuffer) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, maxRedirects);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  setTrustStore(curl);
  // The buffer, like `transfer`, belongs to the caller and must outlive the transfer.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
}

// The address as sent: the path escaped where the written form may not stand
// in a request line, the fragment left off; scheme and authority as written.
Result<std::string> requestAddress(std::string_view text) {
  auto url = parseUrl(text);
  if (!url) return std::unexpected(url.error());
  std::string_view rest = text.substr(0, text.find('#'));
  rest = rest.substr(0, rest.find('?'));
  std::size_t authorityEnd = 0;
  if (auto slashes = rest.find("//"); slashes != std::string_view::npos && !url->scheme.empty() &&
                                      slashes == url->scheme.size() + 1) {
    authorityEnd = rest.find('/', slashes + 2);
    if (authorityEnd == std::string_view::npos) authorityEnd = rest.size();
  } else {
    // Without an authority, whatever precedes the path is kept.
    authorityEnd = rest.size() - url->rawPath.size();
  }
  std::string out(rest.substr(0, authorityEnd));
  out += escapedPath(*url);
  if (!url->rawQuery.empty()) out += "?" + url->rawQuery;
  return out;
}

}  // namespace

Status checkRequestUrl(std::string_view url) {
  auto address = requestAddress(url);
  if (!address) return std::unexpected(address.error());
  return {};
}

Result<HttpResponse> httpGet(std::string_view url, const HttpOptions& options) {
  using namespace std::chrono;
  // Rounded up, so that a fraction of a millisecond still left does not count as expired.
  auto left = options.deadline == kNoDeadline
                  ? options.timeLimit
                  : ceil<milliseconds>(options.deadline - steady_clock::now());
  auto timeout = std::min(options.timeLimit, left);
  // Has to be caught here: libcurl takes a timeout of 0 as no limit at all.
  if (timeout <= milliseconds::zero()) {
    return makeError("context deadline exceeded", ErrorCode::cancelled);
  }
  auto address = requestAddress(url);
  if (!address) return std::unexpected(address.error());
  EasyHandle curl = newEasyHandle();
  if (!curl) return makeError("http client: cannot create a request");
  Transfer transfer;
  transfer.curl = curl.get();
  transfer.maxBody = options.maxBody;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  configure(curl.get(), *address, static_cast<long>(timeout.count()), options.maxRedirects,
            transfer, errorBuffer);
  CURLcode code = curl_easy_perform(curl.get());
  // A write error with `truncated` set is our own stop in onBody, hence a success.
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.response.truncated)) {
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &transfer.response.status);
    return std::move(transfer.response);
  }
  // Tells which limit ran out. With a time limit of 15000 ms and 4000 ms left to the deadline a
  // timeout is `cancelled`; with 20000 ms left it is `other`.
  bool deadlineEnded = code == CURLE_OPERATION_TIMEDOUT && left < options.timeLimit;
  Error error{curlMessage(code, errorBuffer),
              deadlineEnded ? ErrorCode::cancelled : ErrorCode::other};
  // A redirect past the limit is no response, though its headers came.
  if (!transfer.finalHeaders || code == CURLE_TOO_MANY_REDIRECTS) {
    return std::unexpected(std::move(error));
  }
  // The final headers came, so the status and the partial body are still returned, with the error
  // beside them.
  transfer.response.bodyError = std::move(error);
  return std::move(transfer.response);
}

}  // namespace embrix
