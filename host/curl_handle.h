// What every libcurl user in the program shares: one global initialisation,
// an owning handle, the trust-store rule and the error wording.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace embrix {

struct EasyCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

// A fresh handle, after initialising libcurl once for the process.
EasyHandle newEasyHandle();

// Names the trust store the environment gives through SSL_CERT_FILE and
// SSL_CERT_DIR, as OpenSSL-based programs do; verification stays on.
void setTrustStore(CURL* curl);

// libcurl's message in the program's style: no final full stop, and a
// capitalised first word in lower case (acronyms such as "SSL" kept).
std::string curlMessage(CURLcode code, const char* detail);

}  // namespace embrix
