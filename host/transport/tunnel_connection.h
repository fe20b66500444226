// A tunnel connection: one TCP connection to a Shadowsocks server carrying
// the AEAD stream protocol, seen by its user as a plain byte stream to the
// target. The wire format is in chunk_format.h; the chunk writer and reader
// speak it, and the connection runs their I/O and the first-data wait.
//
// One task may write (write, readFrom) and one may read (read, writeTo) at a
// time, on the executor the connection was opened on; that executor must not
// run handlers of one connection in parallel (one thread, or a strand).
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/socket_base.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/buffer_pool.h"
#include "host/error.h"
#include "host/socket_io.h"
#include "host/transport/chunk_writer.h"
#include "host/transport/ss_settings.h"

namespace embrix::transport {

class StreamDialer;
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
  // the source becomes one chunk. The source's end is success. `moved`, when
  // given, counts the bytes sent so far, which a failed copy does not return.
  template <class Source>
  asio::awaitable<Result<std::uint64_t>> readFrom(Source& source, std::uint64_t* moved = nullptr);

  // Copies every decrypted chunk to `sink` (any Asio stream socket) until the
  // server's stream ends, which is success. `moved` as for readFrom.
  template <class Sink>
  asio::awaitable<Result<std::uint64_t>> writeTo(Sink& sink, std::uint64_t* moved = nullptr);

  Status closeWrite();  // shutdown(send) at once; held-back data is not sent
  void close();

  // For a connection over a server connection made ahead of need, which the
  // server or a middlebox may have forgotten meanwhile. Until the server's
  // first byte, what the client sends is kept (up to kResendLimit), and in
  // the two cases only a stale connection produces, `dialer` opens a fresh
  // tunnel connection to `target` (a new salt) over which it is sent again,
  // once:
  // - a reset before any byte from the server, or an end that came before
  //   the server's system took the data, within about one round trip of the
  //   first write (a server answering for a connection it no longer holds);
  // - data still unacknowledged after a few of the connection's own
  //   measured round trips (a path that has gone dark).
  // Anything else is never resent: a silent server whose TCP has taken the
  // data is a slow target, and one that ends the connection after taking it
  // has answered (a target it could not reach); a resend would repeat the
  // request to either.
  // The dialer is the pool's, shared: a closure of each connection's own
  // cost every idle CONNECT a block of its own.
  void resendWhenStale(std::shared_ptr<const StreamDialer> dialer, std::string target);
  static constexpr std::size_t kResendLimit = 64 * 1024;

  Result<asio::ip::tcp::endpoint> localEndpoint() const;

  // How a failed read of the upload's source reads, in readFrom and in a
  // relay that watches the source after its end.
  static Error sourceError(std::error_code ec);

 private:
  explicit TunnelConnection(std::shared_ptr<TunnelState> state) : state_(std::move(state)) {}

  // The steps of readFrom and writeTo, which run the waits themselves so an
  // idle connection holds no frames of these.
  using WriteSlot = ChunkWriter::Slot;
  WriteSlot beginChunk();
  // `resending`: the bytes go again after a redial, and are not kept again.
  asio::awaitable<Status> finishChunk(WriteSlot& slot, std::size_t count, bool resending = false);
  asio::awaitable<Result<std::size_t>> writeChunks(asio::const_buffer bytes, bool resending);
  static constexpr std::size_t kMaxChunksPerWrite = kMaxSendBuffers;
  // Fills `out` with the rest of the current chunk and the further chunks
  // already complete in the read buffer, reading what the server has sent
  // when there is none; gives how many entries were filled, 0 when the
  // caller has to wait for the server.
  Result<std::size_t> tryNextChunks(std::span<asio::const_buffer> out);
  void consumeChunks();  // marks everything tryNextChunks gave as used
  // Waits until the server's side is readable; the error reads as a failed
  // read. While a resend is possible, the context's watch on unacknowledged
  // data ends the wait when the path has gone dark, and so does a path found
  // dark before the wait.
  asio::awaitable<void> waitForServer(std::error_code& ec);
  // After a failed read or wait: true when the connection was stale and its
  // data has gone again over a fresh one, so the caller reads on.
  asio::awaitable<bool> resendIfStale(std::error_code waited);
  bool mayResend() const;
  Error serverWaitError(std::error_code ec) const;
  static Error sinkError(std::error_code ec);

  std::shared_ptr<TunnelState> state_;
};

template <class Source>
asio::awaitable<Result<std::uint64_t>> TunnelConnection::readFrom(Source& source,
                                                                  std::uint64_t* moved) {
  std::uint64_t total = 0;
  std::error_code ec;
  // Each read is tried at once and waited for only when the source has
  // nothing: a wait costs the reactor a re-arm and a round through epoll, and
  // the buffer goes back before it, so an idle connection holds none. A read
  // that came back short has emptied the source, so the next one waits first
  // instead of trying a read that would only find nothing.
  bool drained = false;
  for (;;) {
    if (drained) {
      co_await source.async_wait(asio::socket_base::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(sourceError(ec));
      drained = false;
    }
    WriteSlot slot = beginChunk();
    std::size_t n = receiveNow(source, slot.buffer.data() + slot.offset, slot.room, ec);
    if (wouldBlock(ec)) {
      slot.buffer.reset();
      drained = true;
      continue;
    }
    if (ec && ec != asio::error::eof) co_return std::unexpected(sourceError(ec));
    drained = n < slot.room;
    Status sent = co_await finishChunk(slot, n);
    if (!sent) co_return std::unexpected(sent.error());
    total += n;
    if (moved != nullptr) *moved = total;
    if (ec == asio::error::eof) co_return total;
  }
}

template <class Sink>
asio::awaitable<Result<std::uint64_t>> TunnelConnection::writeTo(Sink& sink, std::uint64_t* moved) {
  std::uint64_t total = 0;
  std::array<asio::const_buffer, kMaxChunksPerWrite> chunks;
  // Keep the state alive across the waits even if the owner closes.
  std::shared_ptr<TunnelState> keep = state_;
  for (;;) {
    // The wait for the server is here rather than in the steps it calls, so
    // an idle connection holds no frames of theirs.
    Result<std::size_t> got = tryNextChunks(chunks);
    if (!got) {
      if (mayResend() && co_await resendIfStale({})) continue;
      if (got.error().code == ErrorCode::endOfStream) co_return total;
      co_return std::unexpected(got.error());
    }
    if (*got == 0) {
      std::error_code ec;
      co_await waitForServer(ec);
      if (ec && mayResend() && co_await resendIfStale(ec)) continue;
      if (ec) co_return std::unexpected(serverWaitError(ec));
      continue;
    }
    std::span<const asio::const_buffer> batch(chunks.data(), *got);
    std::size_t size = asio::buffer_size(batch);
    if (size != 0) {
      std::error_code ec = co_await sendAll(sink, batch);
      if (ec) co_return std::unexpected(sinkError(ec));
    }
    consumeChunks();
    total += size;
    if (moved != nullptr) *moved = total;
  }
}

}  // namespace embrix::transport
