/*
 * Runs loopback TCP and UDP peers as coroutines on one io_context, driven by a single background
 * thread. The constructor binds the socket and queues the first coroutine before that thread
 * starts, so the port is already known when it returns. In the TCP modes an accept loop spawns a
 * coroutine for each connection, which runs the handler for the mode; the UDP mode serves one
 * socket from one coroutine. Handlers share the owner's body, its open-connection count and a log
 * of received bytes, which a mutex guards because the test thread reads it.
 */
#include "support/http_fixture.h"

// GCC 12 pairs Asio's coroutine-frame operator delete with the global
// operator new in this warning under the sanitizers; the frames use Asio's
// own allocator on both sides.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace embrix::test {

namespace {
// Makes a co_await yield its error code as the first tuple element instead of throwing, so a peer
// that disconnects is an ordinary result for the loops to test.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
using asio::ip::tcp;
using asio::ip::udp;
}  // namespace

struct LoopbackServer::Impl {
  Impl(LoopbackServer& owner, const std::string& host) : owner(owner), acceptor(io), datagrams(io) {
    const auto address = asio::ip::make_address(host);
    if (owner.mode_ == Mode::udpEcho) {
      datagrams.open(address.is_v4() ? udp::v4() : udp::v6());
      datagrams.bind(udp::endpoint(address, 0));
      // Port 0 lets the system choose, so the real number has to be read back from the bound
      // socket.
      owner.port_ = datagrams.local_endpoint().port();
      asio::co_spawn(io, echoDatagrams(), [](std::exception_ptr) {});
      return;
    }
    const tcp::endpoint endpoint(address, 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen(1024);
    owner.port_ = acceptor.local_endpoint().port();
    // The completion handler drops the exception, so a failing coroutine ends alone and does not
    // break out of io.run().
    asio::co_spawn(io, accept(), [](std::exception_ptr) {});
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), [](std::exception_ptr) {});
    }
  }

  // Takes the socket by value so that the coroutine frame owns it; the handlers borrow it by
  // reference and are awaited to their end before it is closed.
  asio::awaitable<void> serve(tcp::socket socket) {
    ++owner.open_;
    switch (owner.mode_) {
      case Mode::http:
        co_await serveHttp(socket);
        break;
      case Mode::echo:
        co_await serveEcho(socket);
        break;
      case Mode::replyAtEnd:
        co_await serveReplyAtEnd(socket);
        break;
      case Mode::resetMidway:
        co_await serveReset(socket);
        break;
      case Mode::udpEcho:
        break;
    }
    std::error_code ignored;
    // Closed by hand before the count drops; left to the destructor, the socket could still be
    // open when a test sees the lower count.
    socket.close(ignored);
    --owner.open_;
  }

  asio::awaitable<void> serveHttp(tcp::socket& socket) {
    std::string request;
    std::array<char, 4096> buf;
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kNoThrow);
      request.append(buf.data(), n);
      if (ec) break;
    }
    // Recorded before the reply goes out, so a client that has its answer will find its request in
    // received().
    owner.record(request);
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                              std::to_string(owner.body_.size()) + "\r\n\r\n" + owner.body_;
    co_await asio::async_write(socket, asio::buffer(reply), kNoThrow);
  }

  asio::awaitable<void> serveEcho(tcp::socket& socket) {
    std::vector<char> buf(65536);
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kNoThrow);
      if (n > 0) {
        auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buf.data(), n), kNoThrow);
        if (wec) co_return;
      }
      if (ec) break;
    }
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    // Wait for the client to close so the close here never resets it.
    co_await socket.async_read_some(asio::buffer(buf), kNoThrow);
  }

  asio::awaitable<void> serveReplyAtEnd(tcp::socket& socket) {
    std::string got;
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kNoThrow);
      got.append(buf.data(), n);
      if (ec) {
        // Only a clean end of stream counts as a complete upload; after any other error nothing is
        // recorded or sent.
        if (ec != asio::error::eof) co_return;
        break;
      }
    }
    // The size is taken before the bytes are moved into the log. Five bytes received with body
    // "ok" give "got 5 bytes\nok".
    const std::string reply = "got " + std::to_string(got.size()) + " bytes\n" + owner.body_;
    owner.record(std::move(got));
    co_await asio::async_write(socket, asio::buffer(reply), kNoThrow);
  }

  asio::awaitable<void> serveReset(tcp::socket& socket) {
    std::array<char, 1024> buf;
    co_await socket.async_read_some(asio::buffer(buf), kNoThrow);
    const auto half = owner.body_.size() / 2;
    co_await asio::async_write(socket, asio::buffer(owner.body_.data(), half), kNoThrow);
    std::error_code ignored;
    // Linger with a zero timeout makes the close in serve() send a reset instead of an orderly
    // end.
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
  }

  asio::awaitable<void> echoDatagrams() {
    std::vector<char> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await datagrams.async_receive_from(asio::buffer(buf), from, kNoThrow);
      // Only a cancelled receive ends the loop; after other errors it waits for the next datagram.
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      co_await datagrams.async_send_to(asio::buffer(buf.data(), n), from, kNoThrow);
    }
  }

  LoopbackServer& owner;
  // Declared before the acceptor and the UDP socket, which are tied to it, so it is destroyed
  // after them.
  asio::io_context io;
  tcp::acceptor acceptor;
  udp::socket datagrams;
};

LoopbackServer::LoopbackServer(Mode mode, std::string host, std::string body)
    : mode_(mode), body_(std::move(body)) {
  // Built in the body because Impl reads mode_ and sets port_. A failed bind throws here, before
  // there is a thread to join.
  impl_ = std::make_unique<Impl>(*this, host);
  thread_ = std::thread([this] { impl_->io.run(); });
}

LoopbackServer::~LoopbackServer() {
  // run() returns without waiting for open connections; the join must follow before members the
  // handlers use are destroyed.
  impl_->io.stop();
  thread_.join();
}

void LoopbackServer::record(std::string bytes) {
  std::lock_guard lock(mutex_);
  received_.push_back(std::move(bytes));
}

std::vector<std::string> LoopbackServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

bool ipv6LoopbackAvailable() {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  std::error_code ec;
  acceptor.open(tcp::v6(), ec);
  // Opening an IPv6 socket can succeed on a machine with no ::1 address, so the bind is tried too.
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  return !ec;
}

}  // namespace embrix::test
