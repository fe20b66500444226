// The faulty Shadowsocks server as a program, for the soak:
//   embrix-faulty-ss METHOD PASSWORD [UPSTREAM_PORT]
// Listens on a free loopback port and prints "port N" once it accepts. Proper
// sessions go to their loopback target or, given UPSTREAM_PORT, pass unread to
// the Shadowsocks server there; "<fault>.fault.test" targets get that fault.
// Runs until SIGINT or SIGTERM; the password goes only to the cipher.
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "support/faulty_ss_server.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s METHOD PASSWORD [UPSTREAM_PORT]\n", argv[0]);
    return 2;
  }
  // Blocked before any thread starts, so only the wait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  try {
    std::optional<std::uint16_t> upstream;
    if (argc == 4) upstream = static_cast<std::uint16_t>(std::stoi(argv[3]));
    embrix::test::FaultySsServer server(argv[1], argv[2], upstream);
    std::printf("port %u\n", server.port());
    std::fflush(stdout);
    int signo = 0;
    sigwait(&stop, &signo);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "embrix-faulty-ss: %s\n", e.what());
    return 1;
  }
  return 0;
}
