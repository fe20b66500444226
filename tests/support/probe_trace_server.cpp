/*
 * Runs a Python HTTPS server as a child process and talks to it through files in a temporary
 * directory. The constructor issues the certificate, writes the route table and an empty log,
 * starts the child and waits for its port file. Afterwards setRoutes() rewrites the table and
 * requests() parses the whole log afresh on each call.
 */
#include "support/probe_trace_server.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "host/json.h"
#include "support/tls_fixture.h"

namespace embrix::test {
namespace {

// Builds one JSON object keyed by path. Two routes with the same path produce the same key twice,
// as nothing here merges them.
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
  const TestCa ca(dir_.path());
  const TestCa::Issued cert = ca.issue(host);
  // The table and the log are in place before the child that is given their paths starts.
  setRoutes({});
  writeFile(logFile_, "");
  const std::string portFile = dir_ / "port";
  SpawnOptions options;
  options.argv = {findProgram("python3"),
                  sourceDir() + "/tests/support/probe_trace_server.py",
                  cert.certFile,
                  cert.keyFile,
                  routesFile_,
                  portFile,
                  logFile_};
  options.stderrPath = dir_ / "server.err";
  server_ = spawnProcess(options);
  // The port file doubles as the ready signal; if it does not appear in time, the child's error
  // output goes into the exception.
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
  // Only lines ended by a newline are parsed, so one still being written is left for a later call.
  for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    auto parsed = json::parse(std::string_view(log).substr(start, end - start));
    if (!parsed || !parsed->isObject()) continue;
    ProbeRequestHead head;
    for (const auto& [name, value] : parsed->object) {
      if (name == "line") head.line = value.text;
      // Only a string value counts as negotiated; null, for instance, leaves the flag false.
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
