// A loopback HTTPS server that stands in for the trace page in probe tests:
// a throw-away CA, a certificate for the trace host signed by it, and a
// python server answering from a table of routes the test can change
// between requests. The CA is named to the probe through SSL_CERT_FILE.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/process.h"

namespace embrix::test {

struct ProbeRoute {
  std::string path;
  int status = 200;
  std::string body;
  bool gzip = false;
  std::string location;  // sent as Location when not empty
  int pad = 0;           // that many "x" bytes go before the body
};

// One request as the server read it.
struct ProbeRequestHead {
  std::string line;  // "GET /cdn-cgi/trace HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  bool alpnNegotiated = false;
};

class ProbeTraceServer {
 public:
  // Certificate for `host`; throws std::runtime_error when the set-up fails.
  explicit ProbeTraceServer(std::string host);
  ~ProbeTraceServer() = default;

  int port() const { return port_; }
  const std::string& caFile() const { return caFile_; }
  // Replaces the whole route table.
  void setRoutes(const std::vector<ProbeRoute>& routes);
  // Every request served so far, oldest first.
  std::vector<ProbeRequestHead> requests() const;

 private:
  TempDir dir_;
  std::string caFile_;
  std::string routesFile_;
  std::string logFile_;
  Child server_;
  int port_ = 0;
};

}  // namespace embrix::test
