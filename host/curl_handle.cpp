/*
 * Creates libcurl handles, points them at the environment's certificates and words libcurl's
 * errors for messages.
 */
#include "host/curl_handle.h"

#include <cctype>
#include <cstdlib>

namespace embrix {

EasyHandle newEasyHandle() {
  // curl_global_init is not thread-safe itself; a function-local static is.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  // Null when libcurl cannot make a handle, so callers must check.
  return EasyHandle(curl_easy_init());
}

void setTrustStore(CURL* curl) {
  // Debian's libcurl ignores these variables; OpenSSL-based tools honour them.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    // libcurl copies the string, so a later change to the environment does not affect the handle.
    curl_easy_setopt(curl, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
    curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
  }
}

std::string curlMessage(CURLcode code, const char* detail) {
  // `detail` must not be null; when empty, the code's general text is used.
  std::string message = detail[0] != '\0' ? detail : curl_easy_strerror(code);
  while (!message.empty() && (message.back() == '\n' || message.back() == '.')) message.pop_back();
  // A one-letter message is left as it is.
  if (message.size() > 1 && std::isupper(static_cast<unsigned char>(message[0])) &&
      !std::isupper(static_cast<unsigned char>(message[1]))) {
    message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
  }
  return message;
}

}  // namespace embrix
