#include "support/tls_fixture.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "host/json.h"

namespace embrix::test {
namespace {

void openssl(std::vector<std::string> args) {
  ProcessOptions options;
  options.argv = {findProgram("openssl")};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  RunResult result = runProcess(options, {}, 30s);
  if (!result.status.exited() || result.status.code != 0) {
    throw std::runtime_error("openssl " + args.front() + " failed: " + result.err);
  }
}

bool isIpLiteral(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

std::string routesJson(const std::vector<HttpRoute>& routes) {
  std::string out = "[";
  for (const auto& r : routes) {
    if (out.size() > 1) out += ",";
    out += "{\"path\":";
    json::appendString(out, r.path);
    out += ",\"status\":" + std::to_string(r.status) + ",\"body\":";
    json::appendString(out, r.body);
    out += ",\"fill\":" + std::to_string(r.fill) + ",\"suffix\":";
    json::appendString(out, r.suffix);
    out += ",\"headers\":[";
    for (std::size_t i = 0; i < r.headers.size(); ++i) {
      if (i > 0) out += ",";
      out += "[";
      json::appendString(out, r.headers[i].first);
      out += ",";
      json::appendString(out, r.headers[i].second);
      out += "]";
    }
    out += std::string("],\"gzip\":") + (r.gzip ? "true" : "false");
    out += std::string(",\"hang\":") + (r.hang ? "true" : "false");
    out += ",\"declaredLength\":" + std::to_string(r.declaredLength);
    out += std::string(",\"stall\":") + (r.stall ? "true" : "false") + "}";
  }
  return out + "]";
}

}  // namespace

TestCa::TestCa(std::string dir)
    : dir_(std::move(dir)), caFile_(dir_ + "/ca.pem"), caKey_(dir_ + "/ca.key") {
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", caKey_, "-out", caFile_, "-days", "2", "-subj", "/CN=Throw-away test CA",
           "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
}

TestCa::Issued TestCa::issue(const std::string& host) const {
  static std::atomic<int> counter{0};
  std::string stem = dir_ + "/server" + std::to_string(counter++);
  Issued issued{stem + ".pem", stem + ".key"};
  std::string ext = stem + ".ext";
  writeFile(ext,
            "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=serverAuth\nsubjectAltName=" +
                std::string(isIpLiteral(host) ? "IP:" : "DNS:") + host + "\n");
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
           issued.keyFile, "-out", stem + ".csr", "-subj", "/CN=" + host});
  openssl({"x509", "-req", "-in", stem + ".csr", "-CA", caFile_, "-CAkey", caKey_, "-set_serial",
           std::to_string(1000 + counter.load()), "-days", "2", "-extfile", ext, "-out",
           issued.certFile});
  return issued;
}

HttpsFixture::HttpsFixture(const TempDir& dir, const std::vector<HttpRoute>& routes,
                           const TestCa::Issued* cert, const std::string& bind)
    : tls_(cert != nullptr), bind_(bind) {
  static std::atomic<int> counter{0};
  std::string routesFile = dir / ("routes" + std::to_string(counter++) + ".json");
  writeFile(routesFile, routesJson(routes));
  SpawnOptions options;
  options.argv = {findProgram("python3"),
                  sourceDir() + "/tests/support/https_fixture.py",
                  "--routes",
                  routesFile,
                  "--bind",
                  bind};
  if (cert) {
    options.argv.insert(options.argv.end(), {"--cert", cert->certFile, "--key", cert->keyFile});
  }
  options.pipeStdout = true;
  child_ = spawnProcess(options);
}

int HttpsFixture::port() const {
  if (port_ != 0) return port_;
  std::string line = child_.readStdout(6, 60s);
  if (line.size() != 6 || line.back() != '\n') {
    throw std::runtime_error("https fixture did not report its port");
  }
  port_ = std::stoi(line.substr(0, 5));
  return port_;
}

std::string HttpsFixture::origin() const {
  std::string host = bind_.find(':') != std::string::npos ? "[" + bind_ + "]" : bind_;
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port());
}

}  // namespace embrix::test
