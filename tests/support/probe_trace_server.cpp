#include "support/probe_trace_server.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "host/json.h"

namespace embrix::test {
namespace {

// The child helpers take a path, not a name to look up.
std::string programPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    std::size_t colon = dirs.find(':');
    std::string candidate = std::string(dirs.substr(0, colon)) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
  }
  throw std::runtime_error(name + " not found in PATH");
}

void run(std::vector<std::string> argv) {
  argv[0] = programPath(argv[0]);
  ProcessOptions options;
  options.argv = std::move(argv);
  RunResult result = runProcess(options, {}, 30s);
  if (!result.status.exited() || result.status.code != 0) {
    throw std::runtime_error("certificate set-up failed: " + result.err);
  }
}

// A CA and a server certificate for `host` signed by it, in `dir`.
void makeCertificates(const TempDir& dir, const std::string& host) {
  const std::string ext = dir / "leaf.ext";
  writeFile(ext, "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:" +
                     host + "\n");
  run({"openssl",
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:P-256",
       "-nodes",
       "-keyout",
       dir / "ca.key",
       "-out",
       dir / "ca.pem",
       "-days",
       "2",
       "-subj",
       "/CN=probe test CA",
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign"});
  run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", dir / "leaf.key", "-out", dir / "leaf.csr", "-subj", "/CN=" + host});
  run({"openssl", "x509", "-req", "-in", dir / "leaf.csr", "-CA", dir / "ca.pem", "-CAkey",
       dir / "ca.key", "-CAcreateserial", "-out", dir / "leaf.pem", "-days", "2", "-extfile", ext});
}

std::string routesJson(const std::vector<ProbeRoute>& routes) {
  std::string out = "{";
  for (const ProbeRoute& r : routes) {
    if (out.size() > 1) out += ",";
    json::appendString(out, r.path);
    out += ":{\"status\":" + std::to_string(r.status) + ",\"body\":";
    json::appendString(out, r.body);
    out += std::string(",\"gzip\":") + (r.gzip ? "true" : "false");
    out += ",\"pad\":" + std::to_string(r.pad);
    if (!r.location.empty()) {
      out += ",\"location\":";
      json::appendString(out, r.location);
    }
    out += "}";
  }
  return out + "}";
}

}  // namespace

ProbeTraceServer::ProbeTraceServer(std::string host)
    : caFile_(dir_ / "ca.pem"), routesFile_(dir_ / "routes.json"), logFile_(dir_ / "requests.log") {
  makeCertificates(dir_, host);
  setRoutes({});
  writeFile(logFile_, "");
  const std::string portFile = dir_ / "port";
  SpawnOptions options;
  options.argv = {programPath("python3"),
                  sourceDir() + "/tests/support/probe_trace_server.py",
                  dir_ / "leaf.pem",
                  dir_ / "leaf.key",
                  routesFile_,
                  portFile,
                  logFile_};
  options.stderrPath = dir_ / "server.err";
  server_ = spawnProcess(options);
  if (!waitUntil([&] { return readFile(portFile).has_value(); }, 10s)) {
    throw std::runtime_error("trace server did not start: " +
                             readFile(dir_ / "server.err").value_or(""));
  }
  port_ = std::stoi(*readFile(portFile));
}

void ProbeTraceServer::setRoutes(const std::vector<ProbeRoute>& routes) {
  writeFile(routesFile_, routesJson(routes));
}

std::vector<ProbeRequestHead> ProbeTraceServer::requests() const {
  std::vector<ProbeRequestHead> heads;
  std::string log = readFile(logFile_).value_or("");
  std::size_t start = 0;
  for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    auto parsed = json::parse(std::string_view(log).substr(start, end - start));
    if (!parsed || !parsed->isObject()) continue;
    ProbeRequestHead head;
    for (const auto& [name, value] : parsed->object) {
      if (name == "line") head.line = value.text;
      if (name == "alpn") head.alpnNegotiated = value.isString();
      if (name != "headers") continue;
      for (const json::Value& pair : value.array) {
        if (pair.array.size() == 2)
          head.headers.emplace_back(pair.array[0].text, pair.array[1].text);
      }
    }
    heads.push_back(std::move(head));
  }
  return heads;
}

}  // namespace embrix::test
