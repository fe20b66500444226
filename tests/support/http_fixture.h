// Small loopback peers for proxy tests, each serving on its own thread until
// destroyed: a one-page HTTP server, a TCP echo server, a TCP server that
// answers only after the client has finished sending, one that resets its
// connections mid-stream, and a UDP echo server.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace embrix::test {

class LoopbackServer {
 public:
  enum class Mode {
    http,         // reads one request head, answers 200 with body(), closes
    echo,         // echoes every byte; half-closes after the client does
    replyAtEnd,   // reads until the client half-closes, then sends "got N bytes\n" and the body
    resetMidway,  // reads a little, sends half of body(), then resets the connection
    udpEcho,      // UDP: sends every datagram back to its sender
  };

  // Binds `host` (an IP literal) on a free port.
  LoopbackServer(Mode mode, std::string host = "127.0.0.1", std::string body = "");
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  const std::string& body() const { return body_; }
  // The bytes each finished connection sent before its answer (http, replyAtEnd).
  std::vector<std::string> received() const;
  int connectionsOpen() const { return open_.load(); }

 private:
  struct Impl;
  friend struct Impl;
  void record(std::string bytes);

  Mode mode_;
  std::string body_;
  int port_ = 0;
  std::atomic<int> open_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

// True when an IPv6 socket can be bound to ::1 on this machine.
bool ipv6LoopbackAvailable();

}  // namespace embrix::test
