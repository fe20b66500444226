// Reads and sends that are tried at once, straight on a socket's descriptor,
// before anything waits. Asio's own operations post their completion
// through the reactor even when the system call finished at once, and each
// such round costs a pass through epoll; while data streams, the bytes are
// usually there or the room is free already.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstddef>
#include <span>
#include <system_error>

namespace embrix {

// The most buffers one send takes.
inline constexpr std::size_t kMaxSendBuffers = 16;

inline std::error_code lastSystemError() {
  return std::error_code(errno, asio::error::get_system_category());
}

inline bool wouldBlock(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// One read that never waits; flagging the socket non-blocking instead would
// cost a system call. The end of the stream is asio::error::eof.
template <class Socket>
std::size_t receiveNow(Socket& socket, void* data, std::size_t size, std::error_code& ec) {
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), data, size, MSG_DONTWAIT);
    if (n > 0) {
      ec.clear();
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      ec = asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    ec = lastSystemError();
    return 0;
  }
}

// Sends what the socket takes at once (at most kMaxSendBuffers buffers);
// gives the count sent.
template <class Socket>
std::size_t sendNow(Socket& socket, std::span<const asio::const_buffer> buffers,
                    std::error_code& ec) {
  std::array<iovec, kMaxSendBuffers> iov;
  const std::size_t count = std::min(buffers.size(), iov.size());
  for (std::size_t i = 0; i < count; ++i)
    iov[i] = iovec{const_cast<void*>(buffers[i].data()), buffers[i].size()};
  msghdr message{};
  message.msg_iov = iov.data();
  message.msg_iovlen = count;
#ifdef MSG_NOSIGNAL
  constexpr int kFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
  constexpr int kFlags = MSG_DONTWAIT;  // Asio's sockets carry SO_NOSIGPIPE there
#endif
  for (;;) {
    const ssize_t n = ::sendmsg(socket.native_handle(), &message, kFlags);
    if (n >= 0) {
      ec.clear();
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    ec = lastSystemError();
    return 0;
  }
}

// The part of `buffers` after their first `sent` bytes, written to `out`;
// gives how many entries it took.
inline std::size_t unsentPart(std::span<const asio::const_buffer> buffers, std::size_t sent,
                              std::span<asio::const_buffer> out) {
  std::size_t count = 0;
  for (const asio::const_buffer& b : buffers) {
    if (sent >= b.size()) {
      sent -= b.size();
      continue;
    }
    if (count == out.size()) break;
    out[count++] = b + sent;
    sent = 0;
  }
  return count;
}

// Sends all of `buffers` (at most kMaxSendBuffers), waiting only for what
// the socket did not take at once.
template <class Socket>
asio::awaitable<std::error_code> sendAll(Socket& socket,
                                         std::span<const asio::const_buffer> buffers) {
  std::error_code ec;
  const std::size_t sent = sendNow(socket, buffers, ec);
  if (ec && !wouldBlock(ec)) co_return ec;
  std::array<asio::const_buffer, kMaxSendBuffers> rest;
  const std::size_t left = unsentPart(buffers, ec ? 0 : sent, rest);
  if (left == 0) co_return std::error_code();
  co_await asio::async_write(socket, std::span<const asio::const_buffer>(rest.data(), left),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace embrix
