#include "host/socks5/client_stream.h"

#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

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

asio::awaitable<std::error_code> ClientReader::fill() {
  if (!buffer_) {
    // An idle client costs no buffer until it has something to say.
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, kNoThrow);
    if (ec) co_return ec;
    buffer_.reset(new std::uint8_t[kClientReadBufferSize]);
  }
  if (end_ == kClientReadBufferSize) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  auto [ec, n] = co_await socket_.async_read_some(
      asio::buffer(buffer_.get() + end_, kClientReadBufferSize - end_), kNoThrow);
  end_ += n;
  if (n > 0) co_return std::error_code{};
  co_return ec ? ec : std::error_code(asio::error::eof);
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
  auto [ec, n] =
      co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kNoThrow);
  if (ec) co_return makeError(streamErrorText(socket, "write", ec));
  co_return Status{};
}

std::string endpointText(const asio::ip::address& address, std::uint16_t port) {
  if (address.is_v6()) return joinHostPort(addressText(address.to_v6()), port);
  return joinHostPort(address.to_string(), port);
}

}  // namespace embrix::socks5
