// The real daemon (embrix-host serve) as a child process for tests that load
// it, with what they measure about it from /proc, and the SOCKS5 and payload
// helpers they share.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/process.h"

namespace embrix::test {

// Serves a transport text from a temporary HOME, stopped when the object goes.
class ServeDaemon {
 public:
  explicit ServeDaemon(const std::string& transport);
  // Until the tunnel record names the port; false after 10 s.
  bool waitForRecord();
  int port() const { return port_; }
  pid_t pid() { return child_.pid(); }
  std::string statePath() const { return home_ / "s.json"; }
  std::string stderrText() const;
  // Stops it with SIGTERM; how it ended.
  std::optional<ExitStatus> stop() { return child_.guard().stop(); }

 private:
  TempDir home_;
  Child child_;
  int port_ = 0;
};

int openDescriptors(pid_t pid);  // entries of /proc/PID/fd
int threadCount(pid_t pid);      // entries of /proc/PID/task
long residentKiB(pid_t pid);     // VmRSS, -1 when unknown
// Raises this process's soft descriptor limit to the hard one; gives it.
long raiseOpenFileLimit();

// A SOCKS5 greeting (no authentication) and CONNECT request for host:port,
// as one write: an IPv4 literal goes as an address, anything else as a name.
std::vector<std::uint8_t> socksConnect(const std::string& host, std::uint16_t port);

// Deterministic bytes per connection, and a running checksum (FNV-1a).
struct Stream {
  explicit Stream(std::uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
  void fill(std::vector<std::uint8_t>& out);
  std::uint64_t state;
};

struct Checksum {
  void add(const std::uint8_t* p, std::size_t n);
  std::uint64_t hash = 0xCBF29CE484222325ull;
  std::size_t size = 0;
};

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace embrix::test
