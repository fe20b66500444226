// A tunnel connection: one TCP connection to a Shadowsocks server carrying
// the AEAD stream protocol, seen by its user as a plain byte stream to the
// target. See tunnel_connection.cpp for the wire format.
//
// One task may write (write, readFrom) and one may read (read, writeTo) at a
// time, on the executor the connection was opened on; that executor must not
// run handlers of one connection in parallel (one thread, or a strand).
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/socket_base.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "host/error.h"
#include "host/transport/buffer_pool.h"

namespace embrix::transport {

struct SsSettings;
class TunnelState;

class TunnelConnection {
 public:
  // Opens: connects to the settings' server through `socket` (already
  // connected), prepares the writer with the target address header held back
  // and starts the 10 ms first-data wait. Used by the stream dialer.
  static Result<std::unique_ptr<TunnelConnection>> start(asio::ip::tcp::socket socket,
                                                         const SsSettings& settings,
                                                         std::vector<std::uint8_t> header);

  TunnelConnection(const TunnelConnection&) = delete;
  TunnelConnection& operator=(const TunnelConnection&) = delete;
  ~TunnelConnection();  // closes the TCP connection

  // Gives the rest of the current chunk, or the next chunk (0 bytes for an
  // empty chunk). The server's clean end is ErrorCode::endOfStream, an end
  // inside the salt or a chunk ErrorCode::unexpectedEnd.
  asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer buffer);

  // Sends `bytes` (with the held-back header, when it has not gone yet) in
  // chunks of at most 16383 bytes; gives the count of the caller's bytes.
  asio::awaitable<Result<std::size_t>> write(asio::const_buffer bytes);

  // Copies from `source` (any Asio stream socket) until its end; each read of
  // the source becomes one chunk. The source's end is success.
  template <class Source>
  asio::awaitable<Result<std::uint64_t>> readFrom(Source& source);

  // Copies every decrypted chunk to `sink` (any Asio stream socket) until the
  // server's stream ends, which is success.
  template <class Sink>
  asio::awaitable<Result<std::uint64_t>> writeTo(Sink& sink);

  Status closeWrite();  // shutdown(send) at once; held-back data is not sent
  Status closeRead();
  void close();

  Result<asio::ip::tcp::endpoint> localEndpoint() const;
  Result<asio::ip::tcp::endpoint> remoteEndpoint() const;

  // Building blocks of readFrom and writeTo; not for other callers.
  struct WriteSlot {
    PooledBuffer buffer;
    std::size_t offset = 0;  // where source bytes go
    std::size_t room = 0;    // how many may go there
  };
  WriteSlot beginChunk();
  asio::awaitable<Status> finishChunk(WriteSlot& slot, std::size_t count);
  static Error sourceError(std::error_code ec);
  template <class Source>
  static std::size_t readNow(Source& source, void* data, std::size_t size, std::error_code& ec);
  // Sends what the socket takes at once; the count sent.
  template <class Socket>
  static std::size_t sendNow(Socket& socket, std::span<const asio::const_buffer> buffers,
                             std::error_code& ec);
  // The part of `buffers` after the first `sent` bytes, in `out`; its length.
  static std::size_t unsent(std::span<const asio::const_buffer> buffers, std::size_t sent,
                            std::span<asio::const_buffer> out);
  // Sends everything: at once when the socket takes it all, which spares
  // Asio's write posting its completion through the reactor, else waiting.
  template <class Socket>
  static asio::awaitable<std::error_code> sendAll(Socket& socket,
                                                  std::span<const asio::const_buffer> buffers);

  static constexpr std::size_t kMaxChunksPerWrite = 16;
  // Fills `out` with the rest of the current chunk and the further chunks
  // already complete in the read buffer, reading from the server when there
  // is none; gives how many entries were filled (at least one).
  asio::awaitable<Result<std::size_t>> nextChunks(std::span<asio::const_buffer> out);
  void consumeChunks();  // marks everything nextChunks gave as used
  static Error sinkError(std::error_code ec);

 private:
  explicit TunnelConnection(std::shared_ptr<TunnelState> state) : state_(std::move(state)) {}
  std::shared_ptr<TunnelState> state_;
};

// One read that never blocks, straight on the descriptor: flagging the socket
// non-blocking instead would cost a system call per connection.
template <class Source>
std::size_t TunnelConnection::readNow(Source& source, void* data, std::size_t size,
                                      std::error_code& ec) {
  for (;;) {
    const ssize_t n = ::recv(source.native_handle(), data, size, MSG_DONTWAIT);
    if (n > 0) {
      ec.clear();
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      ec = asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    ec = std::error_code(errno, asio::error::get_system_category());
    return 0;
  }
}

template <class Socket>
std::size_t TunnelConnection::sendNow(Socket& socket, std::span<const asio::const_buffer> buffers,
                                      std::error_code& ec) {
  std::array<iovec, kMaxChunksPerWrite> iov;
  const std::size_t count = std::min(buffers.size(), iov.size());
  for (std::size_t i = 0; i < count; ++i)
    iov[i] = iovec{const_cast<void*>(buffers[i].data()), buffers[i].size()};
  msghdr message{};
  message.msg_iov = iov.data();
  message.msg_iovlen = count;
#ifdef MSG_NOSIGNAL
  constexpr int kFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
  constexpr int kFlags = MSG_DONTWAIT;  // SIGPIPE is ignored by the process
#endif
  for (;;) {
    const ssize_t n = ::sendmsg(socket.native_handle(), &message, kFlags);
    if (n >= 0) {
      ec.clear();
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    ec = std::error_code(errno, asio::error::get_system_category());
    return 0;
  }
}

template <class Socket>
asio::awaitable<std::error_code> TunnelConnection::sendAll(
    Socket& socket, std::span<const asio::const_buffer> buffers) {
  std::error_code ec;
  const std::size_t sent = sendNow(socket, buffers, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  std::array<asio::const_buffer, kMaxChunksPerWrite> rest;
  const std::size_t left = unsent(buffers, ec ? 0 : sent, rest);
  if (left == 0) co_return std::error_code();
  co_await asio::async_write(socket, std::span<const asio::const_buffer>(rest.data(), left),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

template <class Source>
asio::awaitable<Result<std::uint64_t>> TunnelConnection::readFrom(Source& source) {
  std::uint64_t total = 0;
  std::error_code ec;
  // Each read is tried at once and waited for only when the source has
  // nothing: a wait costs the reactor a re-arm and a round through epoll, and
  // the buffer goes back before it, so an idle connection holds none.
  for (;;) {
    WriteSlot slot = beginChunk();
    std::size_t n = readNow(source, slot.buffer.data() + slot.offset, slot.room, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      slot.buffer.reset();
      co_await source.async_wait(asio::socket_base::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(sourceError(ec));
      continue;
    }
    if (ec && ec != asio::error::eof) co_return std::unexpected(sourceError(ec));
    Status sent = co_await finishChunk(slot, n);
    if (!sent) co_return std::unexpected(sent.error());
    total += n;
    if (ec == asio::error::eof) co_return total;
  }
}

template <class Sink>
asio::awaitable<Result<std::uint64_t>> TunnelConnection::writeTo(Sink& sink) {
  std::uint64_t total = 0;
  std::array<asio::const_buffer, kMaxChunksPerWrite> chunks;
  for (;;) {
    Result<std::size_t> got = co_await nextChunks(chunks);
    if (!got) {
      if (got.error().code == ErrorCode::endOfStream) co_return total;
      co_return std::unexpected(got.error());
    }
    std::span<const asio::const_buffer> batch(chunks.data(), *got);
    std::size_t size = asio::buffer_size(batch);
    if (size != 0) {
      std::error_code ec = co_await sendAll(sink, batch);
      if (ec) co_return std::unexpected(sinkError(ec));
    }
    consumeChunks();
    total += size;
  }
}

}  // namespace embrix::transport
