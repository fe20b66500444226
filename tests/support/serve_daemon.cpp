#include "support/serve_daemon.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <filesystem>

#include "host/paths.h"

namespace embrix::test {

ServeDaemon::ServeDaemon(const std::string& transport) {
  writeFile(home_ / "transport.key", transport + "\n");
  SpawnOptions options;
  options.argv = {hostBinary(),   "serve",         "--listen",
                  "127.0.0.1:0",  "--key-file",    home_ / "transport.key",
                  "--state-file", home_ / "s.json"};
  options.env = {{"HOME", home_.path()}};
  options.stderrPath = home_ / "stderr.log";
  child_ = spawnProcess(options);
}

bool ServeDaemon::waitForRecord() {
  return waitUntil(
      [&] {
        auto r = readTunnelState(home_ / "s.json");
        if (!r || !*r) return false;
        port_ = static_cast<int>((*r)->Port);
        return true;
      },
      10s);
}

std::string ServeDaemon::stderrText() const {
  return readFile(home_ / "stderr.log").value_or("");
}

namespace {
int entries(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}
}  // namespace

int openDescriptors(pid_t pid) {
  return entries("/proc/" + std::to_string(pid) + "/fd");
}

int threadCount(pid_t pid) {
  return entries("/proc/" + std::to_string(pid) + "/task");
}

long residentKiB(pid_t pid) {
  auto status = readFile("/proc/" + std::to_string(pid) + "/status").value_or("");
  auto at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

long raiseOpenFileLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<long>(limit.rlim_cur);
}

std::vector<std::uint8_t> socksConnect(const std::string& host, std::uint16_t port) {
  std::vector<std::uint8_t> out{5, 1, 0, 5, 1, 0};
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    out.push_back(1);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&v4);
    out.insert(out.end(), b, b + 4);
  } else {
    out.push_back(3);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
  return out;
}

void Stream::fill(std::vector<std::uint8_t>& out) {
  for (auto& b : out) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    b = static_cast<std::uint8_t>(state);
  }
}

void Checksum::add(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) hash = (hash ^ p[i]) * 0x100000001B3ull;
  size += n;
}

}  // namespace embrix::test
