// The SOCKS5 server on loopback with a dial function that goes straight to a
// local peer, so the client- and log-facing behaviour is checked without a
// Shadowsocks server.
#include "host/socks5/server.h"

// GCC 12 pairs Asio's coroutine-frame operator delete with the global
// operator new in this warning under the sanitizers; the frames use Asio's
// own allocator on both sides.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "support/http_fixture.h"
#include "support/process.h"

namespace embrix::socks5 {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

Bytes bytesOf(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

Bytes domainRequest(std::uint8_t command, std::string_view name, std::uint16_t port) {
  Bytes out{5, command, 0, 3, static_cast<std::uint8_t>(name.size())};
  for (char c : name) out.push_back(static_cast<std::uint8_t>(c));
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
  return out;
}

const Bytes kGreeting = bytesOf({5, 1, 0});
const Bytes kChoice = bytesOf({5, 0});

// A plain TCP connection standing in for a tunnel connection. It counts
// itself in `alive`, and its relay throws `relayThrows` when one is given.
class PlainUpstream final : public Upstream {
 public:
  PlainUpstream(tcp::socket socket, std::atomic<int>& alive, std::exception_ptr relayThrows)
      : socket_(std::move(socket)), alive_(alive), relayThrows_(std::move(relayThrows)) {
    ++alive_;
  }
  ~PlainUpstream() override { --alive_; }
  tcp::endpoint localEndpoint() const override { return socket_.local_endpoint(); }

  asio::awaitable<Status> relay(tcp::socket& client, std::vector<std::uint8_t> early) override {
    using namespace asio::experimental::awaitable_operators;
    co_await asio::async_write(socket_, asio::buffer(early), kNoThrow);
    if (relayThrows_) std::rethrow_exception(relayThrows_);
    co_await (pump(client, socket_) && pump(socket_, client));
    co_return Status{};
  }

 private:
  static asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    std::array<char, 4096> buf;
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kNoThrow);
      if (n > 0) co_await asio::async_write(to, asio::buffer(buf.data(), n), kNoThrow);
      if (ec) break;
    }
    std::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  tcp::socket socket_;
  std::atomic<int>& alive_;
  std::exception_ptr relayThrows_;
};

// Runs a Server on its own thread; the dial function connects to
// `upstreamPort` unless `dialError` is set.
class FrontEnd {
 public:
  FrontEnd()
      : listener_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        port_(listener_.local_endpoint().port()) {
    Settings settings;
    settings.log = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    settings.resolve = [](std::string_view) { return std::nullopt; };
    settings.dial = [this](const Request& request) { return dial(request); };
    server_ = std::make_unique<Server>(std::move(settings));
    asio::co_spawn(io_, server_->serve(listener_),
                   [this](std::exception_ptr, Error e) { serveResult_.set_value(std::move(e)); });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FrontEnd() {
    io_.stop();
    thread_.join();
  }

  // Kept from the start: the listener belongs to the serving thread, which may close it.
  int port() const { return port_; }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<Request> dialled() {
    std::lock_guard lock(mutex_);
    return dialled_;
  }
  void closeListener() {
    asio::post(io_, [this] { listener_.close(); });
  }
  Error serveResult() { return serveResult_.get_future().get(); }

  int upstreamPort = 0;
  std::string dialError;
  std::exception_ptr dialThrows;
  std::exception_ptr relayThrows;
  std::atomic<int> upstreamsAlive = 0;

 private:
  asio::awaitable<Result<std::unique_ptr<Upstream>>> dial(const Request& request) {
    {
      std::lock_guard lock(mutex_);
      dialled_.push_back(request);
    }
    if (!dialError.empty()) co_return makeError(dialError);
    tcp::socket socket(io_);
    if (dialThrows) std::rethrow_exception(dialThrows);
    auto [ec] = co_await socket.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), upstreamPort), kNoThrow);
    if (ec) co_return makeError("dial failed: " + ec.message());
    co_return std::make_unique<PlainUpstream>(std::move(socket), upstreamsAlive, relayThrows);
  }

  asio::io_context io_;
  tcp::acceptor listener_;
  const int port_;
  std::unique_ptr<Server> server_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<Request> dialled_;
  std::promise<Error> serveResult_;
  std::thread thread_;
};

// A blocking client: sends `input` (in pieces of `step` bytes when step > 0),
// half-closes, and reads everything until the server closes.
std::string converse(int port, const Bytes& input, std::size_t step = 0) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  if (step == 0) step = input.size() + 1;
  for (std::size_t at = 0; at < input.size(); at += step) {
    // The server may hang up early; what it sent still counts.
    std::error_code ignored;
    asio::write(s, asio::buffer(input.data() + at, std::min(step, input.size() - at)), ignored);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  std::string out;
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

std::string str(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

TEST(Socks5Server, RefusalsAndTheirLogLines) {
  const Bytes fail7 = bytesOf({5, 7, 0, 1, 0, 0, 0, 0, 0, 0});
  const Bytes fail8 = bytesOf({5, 8, 0, 1, 0, 0, 0, 0, 0, 0});
  std::string http =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test/1.0\r\nAccept: */*\r\n"
      "Connection: close\r\n\r\n";
  struct Case {
    const char* name;
    Bytes input;
    Bytes reply;
    std::string logged;  // empty: nothing logged
  };
  const Case cases[] = {
      {"empty connection", {}, {}, ""},  // the supervisor's health check, among others
      {"cut inside the greeting", bytesOf({5}), {}, "[E]: server: unexpected EOF"},
      {"only method 2", bytesOf({5, 1, 2}), bytesOf({5, 0xFF}),
       "[E]: server: failed to authenticate: no supported authentication mechanism"},
      {"version 4 greeting", bytesOf({4, 1, 0}), {}, "[E]: server: not support version"},
      {"http request", text(http), {}, "[E]: server: not support version"},
      {"bind", kGreeting + domainRequest(2, "localhost", 80), kChoice + fail7, ""},
      {"command 9", kGreeting + domainRequest(9, "localhost", 80), kChoice + fail7,
       "[E]: server: unrecognized command[9]"},
      {"address type 5", kGreeting + bytesOf({5, 1, 0, 5, 1, 2, 3, 4, 0, 80}), kChoice + fail8,
       "[E]: server: failed to read destination address, unrecognized address type"},
      {"request version 4", kGreeting + bytesOf({4, 1, 0, 1, 1, 2, 3, 4, 0, 80}), kChoice,
       "[E]: server: failed to read destination address, unrecognized SOCKS version[4]"},
      {"cut inside the request", kGreeting + bytesOf({5, 1, 0, 1, 127}), kChoice,
       "[E]: server: failed to read destination address, failed to get request, unexpected EOF"},
  };
  FrontEnd front;
  for (const auto& c : cases) {
    // Whole, and byte by byte: no read is taken for a whole message.
    for (std::size_t step : {std::size_t{0}, std::size_t{1}}) {
      const auto before = front.lines().size();
      EXPECT_EQ(converse(front.port(), c.input, step), str(c.reply)) << c.name << " step " << step;
      auto lines = front.lines();
      std::vector<std::string> added(lines.begin() + before, lines.end());
      std::vector<std::string> want;
      if (!c.logged.empty()) want.push_back(c.logged);
      EXPECT_EQ(added, want) << c.name << " step " << step;
    }
  }
  EXPECT_TRUE(front.dialled().empty());
}

TEST(Socks5Server, DialFailuresPickReplyCodes) {
  struct Case {
    std::string error;
    std::uint8_t code;
  };
  const Case cases[] = {
      {"dial tcp 127.0.0.1:1: connect: connection refused", 5},
      {"dial tcp 10.9.9.9:1: connect: network is unreachable", 3},
      {"dial tcp: lookup nowhere.invalid: no such host", 4},
  };
  FrontEnd front;
  for (const auto& c : cases) {
    front.dialError = c.error;
    auto got = converse(front.port(), kGreeting + domainRequest(1, "nowhere.invalid", 8080));
    EXPECT_EQ(got, str(kChoice + bytesOf({5, c.code, 0, 1, 0, 0, 0, 0, 0, 0}))) << c.error;
    ASSERT_FALSE(front.lines().empty());
    EXPECT_EQ(front.lines().back(),
              "[E]: server: connect to nowhere.invalid:8080 failed, " + c.error);
  }
}

TEST(Socks5Server, ConnectCarriesEarlyDataFirstAndSurvivesHalfClose) {
  test::LoopbackServer peer(test::LoopbackServer::Mode::replyAtEnd, "127.0.0.1",
                            std::string(100000, 'z'));
  FrontEnd front;
  front.upstreamPort = peer.port();
  // Greeting, request and early data in one write, then the client half-closes
  // before reading anything: the answer comes only after that.
  auto got = converse(front.port(), kGreeting + domainRequest(1, "localhost", 80) + text("early"));
  ASSERT_GE(got.size(), 12u);
  EXPECT_EQ(got.substr(0, 4), str(bytesOf({5, 0, 5, 0})));
  EXPECT_EQ(got.substr(4, 2), str(bytesOf({0, 1}))) << "IPv4 bound address";
  EXPECT_EQ(got.substr(12), "got 5 bytes\n" + std::string(100000, 'z'));
  EXPECT_EQ(peer.received(), std::vector<std::string>{"early"});
  auto dialled = front.dialled();
  ASSERT_EQ(dialled.size(), 1u);
  EXPECT_EQ(dialled[0].destination.fqdn, "localhost") << "names are not resolved here";
  EXPECT_FALSE(dialled[0].destination.ip);
  EXPECT_EQ(dialled[0].remoteAddress.address().to_string(), "127.0.0.1");
  EXPECT_TRUE(front.lines().empty()) << "a clean CONNECT logs nothing";
}

// An exception that escapes a connection is that connection's failure: it
// is logged once, the client's connection closes, the upstream is released
// once, and the server goes on serving.
TEST(Socks5Server, AnExceptionEndsOnlyItsConnection) {
  test::LoopbackServer peer(test::LoopbackServer::Mode::echo);
  const auto emfile = std::make_exception_ptr(
      std::system_error(std::error_code(EMFILE, std::system_category()), "socket"));
  const auto plain = std::make_exception_ptr(std::runtime_error("out of buffers"));
  struct Case {
    const char* name;
    bool inRelay;  // else in the dial
    std::exception_ptr thrown;
    Bytes reply;
    std::string logged;
  };
  const Bytes succeeded = bytesOf({5, 0, 0, 1, 127, 0, 0, 1});
  const Case cases[] = {
      {"dial, platform error", false, emfile, kChoice, "[E]: server: socket: too many open files"},
      {"dial, other exception", false, plain, kChoice, "[E]: server: out of buffers"},
      {"relay, platform error", true, emfile, kChoice + succeeded,
       "[E]: server: socket: too many open files"},
      {"relay, other exception", true, plain, kChoice + succeeded, "[E]: server: out of buffers"},
  };
  FrontEnd front;
  front.upstreamPort = peer.port();
  const Bytes connect = kGreeting + domainRequest(1, "localhost", 80);
  for (const auto& c : cases) {
    front.dialThrows = c.inRelay ? nullptr : c.thrown;
    front.relayThrows = c.inRelay ? c.thrown : nullptr;
    const auto before = front.lines().size();
    // converse returns only once the server has closed the client's connection.
    const auto got = converse(front.port(), connect + text("early"));
    EXPECT_EQ(got.substr(0, std::min(got.size(), c.reply.size())), str(c.reply)) << c.name;
    EXPECT_EQ(got.size(), c.reply.size() + (c.inRelay ? 2 : 0)) << c.name << ": bound port";
    // The line is written once the connection's frames have unwound.
    test::waitUntil([&] { return front.lines().size() > before; }, std::chrono::seconds(5));
    auto lines = front.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()),
              std::vector<std::string>{c.logged})
        << c.name;
    EXPECT_EQ(front.upstreamsAlive, 0) << c.name;
  }
  front.dialThrows = front.relayThrows = nullptr;
  const auto got = converse(front.port(), connect + text("still here"));
  ASSERT_GE(got.size(), 10u);
  EXPECT_EQ(got.substr(got.size() - 10), "still here") << "the server kept serving";
}

TEST(Socks5Server, ClosedListenerEndsServing) {
  FrontEnd front;
  front.closeListener();
  const Error ended = front.serveResult();
  EXPECT_EQ(ended.message, "accept tcp 127.0.0.1:" + std::to_string(front.port()) +
                               ": use of closed network connection");
  // What the daemon tells a clean stop by.
  EXPECT_EQ(ended.code, ErrorCode::closed);
}

// Greets the front end on `control` and asks for a UDP association from any
// address; gives the 12-byte answer (method choice, then the reply).
std::array<std::uint8_t, 12> associateUdp(tcp::socket& control, int port) {
  control.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(control, asio::buffer(kGreeting + bytesOf({5, 3, 0, 1, 0, 0, 0, 0, 0, 0})));
  std::array<std::uint8_t, 12> reply{};
  asio::read(control, asio::buffer(reply));
  return reply;
}

TEST(Socks5Server, UdpAssociateRelaysWithTheFirstHeader) {
  test::LoopbackServer echo(test::LoopbackServer::Mode::udpEcho);
  FrontEnd front;
  asio::io_context io;
  tcp::socket control(io);
  const auto reply = associateUdp(control, front.port());
  ASSERT_EQ(reply[1], 0) << "method choice";
  ASSERT_EQ(reply[3], 0) << "reply code";
  ASSERT_EQ(reply[5], 1) << "IPv4 bound address";
  const int relayPort = reply[10] << 8 | reply[11];
  const std::string logged = "[E]: client want to used addr 0.0.0.0:0, listen addr: 127.0.0.1:" +
                             std::to_string(relayPort);
  // Logged before the reply went out.
  EXPECT_EQ(front.lines(), std::vector<std::string>{logged});

  udp::socket client(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  client.connect(udp::endpoint(asio::ip::make_address("127.0.0.1"), relayPort));
  const auto p = static_cast<std::uint16_t>(echo.port());
  // Fragment 3 and a non-zero reserved field: the answer keeps the fragment
  // and zeroes the reserved bytes.
  const Bytes header = bytesOf({9, 9, 3, 1, 127, 0, 0, 1, p >> 8, p & 0xFF});
  Bytes expected = header;
  expected[0] = expected[1] = 0;
  for (std::string payload : {"ping", "pong again"}) {
    client.send(asio::buffer(header + text(payload)));
    std::array<char, 2048> buf;
    const auto n = client.receive(asio::buffer(buf));
    EXPECT_EQ(std::string(buf.data(), n), str(expected) + payload);
  }
  control.close();
}

// The resolver reads a name only up to a NUL; such a name must be refused,
// never looked up as the shorter name before the NUL.
TEST(Socks5Server, UdpAssociateRefusesANameHoldingANul) {
  test::LoopbackServer echo(test::LoopbackServer::Mode::udpEcho);
  FrontEnd front;
  asio::io_context io;
  tcp::socket control(io);
  const auto reply = associateUdp(control, front.port());
  ASSERT_EQ(reply[3], 0) << "reply code";
  const int relayPort = reply[10] << 8 | reply[11];

  udp::socket client(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  client.connect(udp::endpoint(asio::ip::make_address("127.0.0.1"), relayPort));
  const auto p = static_cast<std::uint16_t>(echo.port());
  const std::string name("127.0.0.1\0x.invalid", 19);
  Bytes cut = bytesOf({0, 0, 0, 3, static_cast<int>(name.size())}) + text(name) +
              bytesOf({p >> 8, p & 0xFF});
  client.send(asio::buffer(cut + text("cut")));
  // Datagrams are relayed in order: the first answer is the later one's.
  const Bytes plain = bytesOf({0, 0, 0, 1, 127, 0, 0, 1, p >> 8, p & 0xFF});
  client.send(asio::buffer(plain + text("whole")));
  std::array<char, 2048> buf;
  const auto n = client.receive(asio::buffer(buf));
  EXPECT_EQ(std::string(buf.data(), n), str(plain) + "whole");
  const auto lines = front.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.starts_with("[E]: connect to {" + name) && l.ends_with(": invalid argument");
  })) << ::testing::PrintToString(lines);
  control.close();
}

}  // namespace
}  // namespace embrix::socks5
