#include "host/transport/tcp_progress.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace embrix::transport {

std::optional<TcpProgress> tcpProgress(int fd) {
#if defined(__APPLE__)
  tcp_connection_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_CONNECTION_INFO, &info, &size) != 0) return std::nullopt;
  // Sent data stays in the send buffer until it is acknowledged.
  return TcpProgress{std::chrono::milliseconds(info.tcpi_srtt), info.tcpi_snd_sbbytes > 0,
                     static_cast<unsigned>(info.tcpi_txretransmitpackets)};
#else
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  // The retransmissions of the oldest unacknowledged data since it was sent.
  return TcpProgress{std::chrono::microseconds(info.tcpi_rtt), info.tcpi_unacked > 0,
                     info.tcpi_retransmits};
#endif
}

}  // namespace embrix::transport
