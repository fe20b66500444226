// A real Shadowsocks server (ss-server from shadowsocks-libev) as a child
// process on a free loopback port, stopped by its PID when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace embrix::test {

class SsServer {
 public:
  // `method` as ss-server spells it ("aes-128-gcm", "chacha20-ietf-poly1305").
  // Waits until the port accepts connections; throws std::runtime_error when
  // the server does not come up within a few seconds.
  SsServer(std::string method, std::string password, std::vector<std::string> extraArgs = {});
  ~SsServer();  // SIGTERM, then SIGKILL after a grace period; always reaped
  SsServer(const SsServer&) = delete;
  SsServer& operator=(const SsServer&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& method() const { return method_; }
  const std::string& password() const { return password_; }
  // ss://<base64url(method:password)>@127.0.0.1:<port>
  std::string transportText() const;

 private:
  std::string method_;
  std::string password_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Starts a server; the short form other tests use.
std::unique_ptr<SsServer> startSsServer(const std::string& method, const std::string& password);

// A loopback TCP port that was free a moment ago.
std::uint16_t pickFreePort();

// Whether something accepts TCP connections on 127.0.0.1:port.
bool portAccepts(std::uint16_t port);

}  // namespace embrix::test
