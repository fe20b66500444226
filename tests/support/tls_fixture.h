// A throw-away certificate authority made with the openssl command, and a
// python HTTP(S) server (tests/support/https_fixture.py) serving fixed routes
// on loopback with a certificate that authority signed. Clients trust the
// authority through SSL_CERT_FILE, never by turning verification off.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"

namespace embrix::test {

class TestCa {
 public:
  // Creates the authority's key and certificate in `dir`. Throws
  // std::runtime_error when the openssl command fails.
  explicit TestCa(std::string dir);

  const std::string& caFile() const { return caFile_; }

  struct Issued {
    std::string certFile;
    std::string keyFile;
  };
  // A server certificate for `host`: an IP address SAN for an IP literal,
  // a DNS name SAN otherwise.
  Issued issue(const std::string& host) const;

 private:
  std::string dir_;
  std::string caFile_;
  std::string caKey_;
};

struct HttpRoute {
  std::string path = {};  // the request target, query included
  int status = 200;
  std::string body = {};
  std::size_t fill = 0;     // this many "x" after body
  std::string suffix = {};  // after the fill
  std::vector<std::pair<std::string, std::string>> headers = {};
  bool gzip = false;               // compressed; 406 when the client does not accept gzip
  bool hang = false;               // read the request, never answer
  std::size_t declaredLength = 0;  // Content-Length to announce; the connection closes after body
  bool stall = false;              // after the body, keep the connection open and silent
};

// The python server as a child process, stopped by its PID when destroyed.
class HttpsFixture {
 public:
  // Plain HTTP when `cert` is null. `bind` is 127.0.0.1 or ::1.
  HttpsFixture(const TempDir& dir, const std::vector<HttpRoute>& routes, const TestCa::Issued* cert,
               const std::string& bind = "127.0.0.1");

  // Waits for the server to report its port on first use, so several
  // fixtures constructed in a row start up side by side.
  int port() const;
  // "https://127.0.0.1:<port>" (or http://, [::1]).
  std::string origin() const;

 private:
  mutable Child child_;
  mutable int port_ = 0;
  bool tls_ = false;
  std::string bind_;
};

}  // namespace embrix::test
