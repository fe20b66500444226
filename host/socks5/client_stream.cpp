/*
 * Buffers what a SOCKS5 client sends during its handshake, and turns socket failures and endpoints
 * into text. ClientReader keeps one buffer whose unread bytes lie from begin_ up to end_: fill
 * appends at end_, consume advances begin_, and takeRest copies out what remains and frees the
 * buffer. A span from data() must be fetched again after fill, which may move the bytes.
 */
#include "host/socks5/client_stream.h"

#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "host/socket_io.h"
#include "host/socks5/wire.h"

namespace embrix::socks5 {

namespace {
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

std::string socketPair(const asio::ip::tcp::socket& socket) {
  std::error_code ec1, ec2;
  auto local = socket.local_endpoint(ec1);
  auto remote = socket.remote_endpoint(ec2);
  std::string out = ec1 ? std::string("?") : endpointText(local);
  return out.append("->").append(ec2 ? std::string("?") : endpointText(remote));
}
}  // namespace

// Returns after one successful read, however short, so the caller parses again and comes back if
// it needs more.
asio::awaitable<std::error_code> ClientReader::fill() {
  for (;;) {
    // An idle client costs no buffer until it has something to say; and
    // after a read that emptied the socket, a read now would only find
    // nothing, so the wait comes first.
    if (!buffer_ || drained_) {
      auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, kNoThrow);
      if (ec) co_return ec;
      drained_ = false;
      if (!buffer_) buffer_.reset(new std::uint8_t[kClientReadBufferSize]);
    }
    // Unread bytes move to the front only once end_ reaches the limit: with begin_ at 4000 and
    // end_ at 4096, 96 bytes move and 4000 become free.
    if (end_ == kClientReadBufferSize) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    std::error_code ec;
    const std::size_t room = kClientReadBufferSize - end_;
    const std::size_t n = receiveNow(socket_, buffer_.get() + end_, room, ec);
    end_ += n;
    if (!wouldBlock(ec)) {
      // A short read, say 100 bytes into a room of 4096, means the socket is empty; a read that
      // fills the room may have left more behind, so the next call reads without waiting.
      drained_ = !ec && n < room;
      co_return ec;
    }
    auto [waited] = co_await socket_.async_wait(asio::socket_base::wait_read, kNoThrow);
    if (waited) co_return waited;
  }
}

std::vector<std::uint8_t> ClientReader::takeRest() {
  auto rest = data();
  std::vector<std::uint8_t> out(rest.begin(), rest.end());
  buffer_.reset();
  begin_ = end_ = 0;
  return out;
}

std::string streamErrorText(const asio::ip::tcp::socket& socket, std::string_view op,
                            std::error_code ec) {
  if (ec == asio::error::eof) return "EOF";
  return systemError(std::string(op) + " tcp", socketPair(socket), ec).message;
}

asio::awaitable<Status> writeAll(asio::ip::tcp::socket& socket,
                                 std::span<const std::uint8_t> bytes) {
  const asio::const_buffer buffer(bytes.data(), bytes.size());
  std::error_code ec = co_await sendAll(socket, std::span<const asio::const_buffer>(&buffer, 1));
  if (ec) co_return makeError(streamErrorText(socket, "write", ec));
  co_return Status{};
}

std::string endpointText(const asio::ip::address& address, std::uint16_t port) {
  if (address.is_v6()) return joinHostPort(addressText(address.to_v6()), port);
  return joinHostPort(address.to_string(), port);
}

}  // namespace embrix::socks5
