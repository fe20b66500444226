// What the system's TCP knows of a connection's progress, for deciding
// whether a silent server connection is slow or gone.
#pragma once

#include <chrono>
#include <optional>

namespace embrix::transport {

struct TcpProgress {
  std::chrono::microseconds rtt{};  // smoothed round-trip time
  bool unacknowledged = false;      // data sent and not yet acknowledged
  unsigned retransmits = 0;         // times the system has sent data again
};

// Read from TCP_INFO on Linux and TCP_CONNECTION_INFO on macOS; nothing when
// the system does not tell.
std::optional<TcpProgress> tcpProgress(int fd);

}  // namespace embrix::transport
