// The client side of a SOCKS5 connection while its greeting and request are
// read: a small read buffer taken only once the client has sent something
// and given up, unread bytes and all, once the request is parsed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "host/error.h"

namespace embrix::socks5 {

constexpr std::size_t kClientReadBufferSize = 4096;

class ClientReader {
 public:
  explicit ClientReader(asio::ip::tcp::socket& socket) : socket_(socket) {}

  std::span<const std::uint8_t> data() const { return {buffer_.get() + begin_, end_ - begin_}; }
  void consume(std::size_t n) { begin_ += n; }
  // Reads what the client has sent so far into the buffer; an error code
  // (asio::error::eof at the end of input) when nothing could be read.
  asio::awaitable<std::error_code> fill();
  // The bytes read but not parsed; the buffer is released.
  std::vector<std::uint8_t> takeRest();

 private:
  asio::ip::tcp::socket& socket_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool drained_ = false;  // the last read took all the socket had
};

// The text of a failed read or write on a client socket: "EOF" at the end of
// input, else "read tcp local->remote: reason" and the like.
std::string streamErrorText(const asio::ip::tcp::socket& socket, std::string_view op,
                            std::error_code ec);

// Writes all of `bytes`; returns the error text on failure.
asio::awaitable<Status> writeAll(asio::ip::tcp::socket& socket,
                                 std::span<const std::uint8_t> bytes);

// "ip:port" with brackets around an IPv6 address.
std::string endpointText(const asio::ip::address& address, std::uint16_t port);
template <class Endpoint>
std::string endpointText(const Endpoint& e) {
  return endpointText(e.address(), e.port());
}

}  // namespace embrix::socks5
