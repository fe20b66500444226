// The real daemon between a Shadowsocks server that misbehaves and clients
// that misbehave: servers that stall, reset, drip, flood or answer what does
// not decrypt; clients that say nothing, stop halfway or stop reading. Each
// connection must end as the front end promises (the client's connection
// closed, one log line saying why), healthy connections must go through
// meanwhile, and afterwards the daemon must be back to its idle descriptors.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "support/faulty_ss_server.h"
#include "support/http_fixture.h"
#include "support/serve_daemon.h"

namespace embrix {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::Fault;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

constexpr char kMethod[] = "aes-128-gcm";
constexpr char kPassword[] = "fault-test-password";
constexpr std::string_view kRequest = "GET / HTTP/1.0\r\n\r\n";

// ---- Clients ---------------------------------------------------------------

// How a client's connection ended: still open when the client gave up, the
// daemon closed it, or it was reset.
enum class End { open, closed, reset };

const char* endText(End e) {
  return e == End::open ? "open" : e == End::closed ? "closed" : "reset";
}

struct Outcome {
  bool connected = false;  // the CONNECT was answered with success
  std::string received;    // the first bytes that came through
  std::size_t total = 0;
  End end = End::open;
  Clock::duration took{};
};

// An event that tasks wait for until it is set; set once.
struct Event {
  explicit Event(const asio::any_io_executor& executor)
      : timer(executor, Clock::time_point::max()) {}
  void set() {
    done = true;
    timer.cancel();
  }
  asio::awaitable<void> wait() {
    while (!done) co_await timer.async_wait(kNoThrow);
  }
  asio::steady_timer timer;
  bool done = false;
};

asio::awaitable<bool> connectThrough(tcp::socket& s, int daemonPort, const std::string& host,
                                     std::uint16_t port) {
  auto [ec] = co_await s.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(daemonPort)),
      kNoThrow);
  if (ec) co_return false;
  const auto hello = test::socksConnect(host, port);
  auto [wec, w] = co_await asio::async_write(s, asio::buffer(hello), kNoThrow);
  std::uint8_t reply[12];  // method choice and a reply with an IPv4 address
  auto [rec, r] = co_await asio::async_read(s, asio::buffer(reply), kNoThrow);
  co_return !wec && !rec && reply[1] == 0 && reply[3] == 0;
}

// Reads until the stream ends or breaks, `limit` bytes have come, or `stop`
// is set while the connection is still open.
asio::awaitable<void> readUntilEnd(tcp::socket& s, Outcome& out, Event& stop, std::size_t limit) {
  std::vector<std::uint8_t> buf(64 * 1024);
  while (out.total < limit && !stop.done) {
    auto got = co_await (s.async_read_some(asio::buffer(buf), kNoThrow) || stop.wait());
    if (got.index() == 1) co_return;
    auto [ec, n] = std::get<0>(got);
    if (out.received.size() < 64) out.received.append(reinterpret_cast<char*>(buf.data()), n);
    out.total += n;
    if (ec) {
      out.end = ec == asio::error::eof ? End::closed : End::reset;
      co_return;
    }
  }
}

// Ends a connection the client gives up on: with a reset, or with a plain
// close after which the client's side is gone at once (as it is anyway once
// the system's FIN-WAIT-2 timeout has passed), so that the next segment the
// daemon sends, at the latest its keep-alive probe, meets a reset. Until the
// daemon watches for that, nothing tells it that nobody waits for an answer.
void giveUp(tcp::socket& s, bool reset) {
  std::error_code ignored;
  if (reset) {
    s.set_option(asio::socket_base::linger(true, 0), ignored);
  } else {
    int gone = -1;
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_LINGER2, &gone, sizeof gone);
  }
  s.close(ignored);
}

struct FaultCase {
  Fault fault;
  bool waits;               // never ends by itself: the client gives up when told
  std::size_t readLimit;    // the client stops reading after this much
  End end;                  // how the client sees it end
  std::string_view answer;  // the start of what reaches the client
  const char* logged;       // the daemon's line behind "[E]: server: " (a pattern); null: none
};

// A client that has gone while the daemon waits for the server: it reset the
// connection, or it closed and a probe of the daemon's then met a reset
// (which Linux reports as a broken pipe on a connection the peer had ended).
const char kClientGone[] =
    "failed to read payload: read: connection reset by peer|"
    "failed to read payload: read: broken pipe";
// A client that resets while data flows towards it: the daemon finds out on
// whichever side it touches first.
const char kFloodedClientGone[] =
    "write: broken pipe|write: connection reset by peer|"
    "failed to read payload: read: connection reset by peer";

// What each fault must look like from both sides. The flood's client stops
// reading and then closes with data unread, which resets the connection.
const std::vector<FaultCase>& faultCases() {
  static const std::vector<FaultCase> cases = {
      {Fault::neverRead, true, SIZE_MAX, End::open, "", kClientGone},
      {Fault::stallAfterHeader, true, SIZE_MAX, End::open, "", kClientGone},
      {Fault::closeAfterSalt, false, SIZE_MAX, End::closed, "", nullptr},
      {Fault::wrongSalt, false, SIZE_MAX, End::closed, "",
       "failed to read payload size: failed to decrypt: message authentication failed"},
      {Fault::corruptTag, false, SIZE_MAX, End::closed, "",
       "failed to decrypt: message authentication failed"},
      {Fault::halfChunk, false, SIZE_MAX, End::closed, "", "unexpected EOF"},
      {Fault::drip, false, SIZE_MAX, End::closed, test::kDripAnswer, nullptr},
      {Fault::resetMidChunk, false, SIZE_MAX, End::closed, "",
       "read tcp*: connection reset by peer"},
      {Fault::flood, true, 256 * 1024, End::open, "fffff", kFloodedClientGone},
      {Fault::zeroChunk, false, SIZE_MAX, End::closed, test::kZeroChunkAnswer, nullptr},
  };
  return cases;
}

// `giveUpNow` ends the wait of the faults that never end by themselves.
asio::awaitable<void> faultyClient(int daemonPort, const FaultCase& c, bool resetOnGivingUp,
                                   Event& giveUpNow, Outcome& out) {
  const auto start = Clock::now();
  tcp::socket s(co_await asio::this_coro::executor);
  out.connected = co_await connectThrough(s, daemonPort, test::faultHost(c.fault), 80);
  if (!out.connected) co_return;
  co_await asio::async_write(s, asio::buffer(kRequest), kNoThrow);
  Event never(s.get_executor());
  co_await readUntilEnd(s, out, c.waits ? giveUpNow : never, c.readLimit);
  out.took = Clock::now() - start;
  if (out.end != End::open) co_return;  // closed as it ended
  co_await giveUpNow.wait();            // holds the connection meanwhile
  giveUp(s, resetOnGivingUp);
}

// Moves `total` bytes each way through the echo target; true when both
// directions arrived intact.
asio::awaitable<bool> healthyClient(int daemonPort, int echoPort, std::uint64_t seed,
                                    std::size_t total) {
  tcp::socket s(co_await asio::this_coro::executor);
  if (!co_await connectThrough(s, daemonPort, "127.0.0.1", static_cast<std::uint16_t>(echoPort)))
    co_return false;
  auto send = [&]() -> asio::awaitable<test::Checksum> {
    test::Stream stream(seed);
    test::Checksum sum;
    std::vector<std::uint8_t> piece(64 * 1024);
    while (sum.size < total) {
      piece.resize(std::min<std::size_t>(piece.size(), total - sum.size));
      stream.fill(piece);
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(piece), kNoThrow);
      if (ec) break;
      sum.add(piece.data(), n);
    }
    std::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
    co_return sum;
  };
  auto receive = [&]() -> asio::awaitable<test::Checksum> {
    test::Checksum sum;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
      sum.add(buf.data(), n);
      if (ec) break;
    }
    co_return sum;
  };
  auto [sent, received] = co_await (send() && receive());
  co_return sent.size == total&& received.size == total&& sent.hash == received.hash;
}

// ---- The daemon's side -------------------------------------------------------

struct Rig {
  Rig() : server(kMethod, kPassword), daemon(server.transportText()) {}
  test::FaultySsServer server;
  test::LoopbackServer echo{test::LoopbackServer::Mode::echo};
  test::ServeDaemon daemon;
};

std::vector<std::string> errorLines(const std::string& log) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while ((at = log.find("[E]: ", at)) != std::string::npos) {
    std::size_t end = log.find('\n', at);
    lines.push_back(log.substr(at + 5, end - at - 5));
    at = end;
  }
  return lines;
}

// Whether `text` is one of the '|'-separated alternatives of `pattern`, in
// which '*' stands for any run of characters.
bool matches(std::string_view pattern, std::string_view text) {
  auto one = [](auto& self, std::string_view p, std::string_view t) -> bool {
    if (p.empty()) return t.empty();
    if (p[0] == '*')
      return self(self, p.substr(1), t) || (!t.empty() && self(self, p, t.substr(1)));
    return !t.empty() && p[0] == t[0] && self(self, p.substr(1), t.substr(1));
  };
  for (std::size_t start = 0;;) {
    const std::size_t bar = pattern.find('|', start);
    if (one(one, pattern.substr(start, bar - start), text)) return true;
    if (bar == std::string_view::npos) return false;
    start = bar + 1;
  }
}

// The daemon logged one "[E]: server: " line per entry of `expected`
// (patterns of whole messages, see matches), each line one of them, and
// each pattern matched at least as often as it is listed.
void expectLogLines(const std::string& log, const std::vector<std::string>& expected) {
  std::map<std::string, int> wanted, seen;
  for (const auto& e : expected) ++wanted[e];
  const auto lines = errorLines(log);
  EXPECT_EQ(lines.size(), expected.size());
  for (std::string line : lines) {
    EXPECT_TRUE(line.starts_with("server: ")) << line;
    line.erase(0, std::string_view("server: ").size());
    bool known = false;
    for (const auto& [pattern, n] : wanted) {
      if (matches(pattern, line)) {
        ++seen[pattern];
        known = true;
      }
    }
    EXPECT_TRUE(known) << "unexpected log line: " << line;
  }
  for (const auto& [pattern, n] : wanted)
    EXPECT_GE(seen[pattern], n) << "log lines for \"" << pattern << "\"";
}

// The descriptors the daemon holds once a connection it served has ended
// (its sockets close a moment after the client has seen the end).
int settledDescriptors(test::ServeDaemon& daemon, int before) {
  test::waitUntil([&] { return test::openDescriptors(daemon.pid()) <= before; }, 10s);
  return test::openDescriptors(daemon.pid());
}

// The daemon is back to what it held when idle: descriptors and threads.
void expectIdle(test::ServeDaemon& daemon, int idleFds, int idleThreads) {
  EXPECT_TRUE(
      test::waitUntil([&] { return test::openDescriptors(daemon.pid()) <= idleFds; }, 45s, 100ms))
      << test::openDescriptors(daemon.pid()) << " descriptors open, " << idleFds << " when idle";
  EXPECT_EQ(test::threadCount(daemon.pid()), idleThreads);
}

// A signal still ends the daemon cleanly, and no sanitizer spoke.
void expectCleanStop(test::ServeDaemon& daemon) {
  EXPECT_FALSE(test::processGone(daemon.pid())) << daemon.stderrText();
  auto status = daemon.stop();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited() && status->code == 0) << daemon.stderrText();
  const std::string log = daemon.stderrText();
  EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
}

// ---- Misbehaving servers -------------------------------------------------------

constexpr int kEachFault = 4;
constexpr int kHealthy = 40;
constexpr std::size_t kHealthyBytes = 256 * 1024;

TEST(ServeFault, MisbehavingServersEndAsPromisedWhileHealthyConnectionsGoThrough) {
  test::raiseOpenFileLimit();
  Rig rig;
  auto& daemon = rig.daemon;
  ASSERT_TRUE(daemon.waitForRecord()) << daemon.stderrText();

  std::vector<Outcome> outcomes(faultCases().size() * kEachFault);
  int healthyLeft = kHealthy, healthyOk = 0;
  const int fdsAtStart = test::openDescriptors(daemon.pid());
  asio::io_context io;
  {
    bool warm = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          warm = co_await healthyClient(daemon.port(), rig.echo.port(), 0, 4096);
        },
        asio::detached);
    io.run_for(10s);
    io.restart();
    ASSERT_TRUE(warm) << daemon.stderrText();
  }
  ASSERT_TRUE(test::waitUntil([&] { return errorLines(daemon.stderrText()).empty(); }, 1s));
  const int idleFds = settledDescriptors(daemon, fdsAtStart);
  const int idleThreads = test::threadCount(daemon.pid());

  Event healthyDone(io.get_executor());
  const auto& cases = faultCases();
  for (std::size_t i = 0; i < outcomes.size(); ++i)
    asio::co_spawn(io,
                   faultyClient(daemon.port(), cases[i % cases.size()], (i / cases.size()) % 2 == 0,
                                healthyDone, outcomes[i]),
                   asio::detached);
  for (int i = 0; i < kHealthy; ++i)
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          if (co_await healthyClient(daemon.port(), rig.echo.port(), i + 1, kHealthyBytes))
            ++healthyOk;
          if (--healthyLeft == 0) healthyDone.set();
        },
        asio::detached);
  io.run_for(120s);

  EXPECT_EQ(healthyOk, kHealthy) << daemon.stderrText().substr(0, 3000);
  std::vector<std::string> expectedLog;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const FaultCase& c = cases[i % cases.size()];
    const Outcome& o = outcomes[i];
    SCOPED_TRACE(std::string(test::faultName(c.fault)) + " #" + std::to_string(i));
    EXPECT_TRUE(o.connected);
    EXPECT_EQ(endText(o.end), std::string(endText(c.end)));
    EXPECT_EQ(o.received.substr(0, c.answer.size()), c.answer);
    if (c.end == End::closed) {
      EXPECT_EQ(o.total, c.answer.size());
    }
    if (c.fault == Fault::drip) {
      EXPECT_GE(o.took, 40 * test::kDripPause);
    }
    if (c.logged) expectedLog.push_back(c.logged);
  }
  // The daemon let go of every server connection, the stalled ones too once
  // their clients had gone; the servers that wait for the daemon's end saw it.
  expectIdle(daemon, idleFds, idleThreads);
  for (const FaultCase& c : cases) {
    EXPECT_EQ(rig.server.started(c.fault), kEachFault) << test::faultName(c.fault);
    if (c.fault != Fault::neverRead && c.fault != Fault::stallAfterHeader) {
      EXPECT_TRUE(test::waitUntil([&] { return rig.server.ended(c.fault) == kEachFault; }, 10s))
          << test::faultName(c.fault);
    }
  }
  const std::string log = daemon.stderrText();
  expectLogLines(log, expectedLog);
  std::cout << "daemon log:\n";
  for (const auto& line : errorLines(log)) std::cout << "  [E]: " << line << "\n";
  expectCleanStop(daemon);
}

// ---- Misbehaving clients --------------------------------------------------------

constexpr int kSilentWanted = 2000;
constexpr int kHalfGreetings = 100;  // of each kind
constexpr int kNonReaders = 20;
constexpr std::size_t kProbeBytes = 1 << 20;
// Bounds on what the daemon may hold; a few times what it was measured to
// take (in the non-sanitized build), so that only a leak or a queue that
// grows with the data can break them.
constexpr long kSilentClientKiB = 8;               // measured about 1.5
constexpr long kNonReaderKiB = 512;                // one pooled read buffer, measured about 100
constexpr long kGrowthWhileFloodedKiB = 4 * 1024;  // over 2 s of a flood nobody reads

std::vector<tcp::socket> openSilent(asio::io_context& io, int daemonPort, int count) {
  std::vector<tcp::socket> sockets;
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"),
                         static_cast<std::uint16_t>(daemonPort));
  for (int i = 0; i < count; ++i) {
    sockets.emplace_back(io);
    sockets.back().connect(at);
  }
  return sockets;
}

TEST(ServeFault, HostileClientsCostLittleAndDoNotWedgeTheDaemon) {
  // Each held client takes a descriptor here and one in the daemon, which
  // raises its soft limit to the hard limit it inherits from this process.
  const long limit = test::raiseOpenFileLimit();
  const int silent = static_cast<int>(std::min<long>(kSilentWanted, limit - 512));
  if (silent < kSilentWanted)
    std::cout << "descriptor limit " << limit << ": holding " << silent << " silent clients\n";
  ASSERT_GT(silent, 100);
  Rig rig;
  auto& daemon = rig.daemon;
  ASSERT_TRUE(daemon.waitForRecord()) << daemon.stderrText();

  asio::io_context io;
  auto healthy = [&](std::uint64_t seed, std::size_t bytes) {
    bool ok = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          ok = co_await healthyClient(daemon.port(), rig.echo.port(), seed, bytes);
        },
        asio::detached);
    io.run_for(60s);
    io.restart();
    return ok;
  };
  const int pid = daemon.pid();
  const int fdsAtStart = test::openDescriptors(pid);
  ASSERT_TRUE(healthy(1, 64 * 1024)) << daemon.stderrText();
  const int idleFds = settledDescriptors(daemon, fdsAtStart);
  const int idleThreads = test::threadCount(pid);
  const long idleKiB = test::residentKiB(pid);
  auto accepted = [&](int count) {
    return test::waitUntil([&] { return test::openDescriptors(pid) >= idleFds + count; }, 30s);
  };

  auto silentClients = openSilent(io, daemon.port(), silent);
  ASSERT_TRUE(accepted(silent)) << test::openDescriptors(pid);
  std::this_thread::sleep_for(200ms);
  const long silentKiB = test::residentKiB(pid) - idleKiB;
  std::cout << "one silent client costs the daemon " << static_cast<double>(silentKiB) / silent
            << " KiB (RSS " << idleKiB << " KiB idle, +" << silentKiB << " KiB for " << silent
            << ")\n";

  // Half a greeting: the version alone, or two methods announced and one sent.
  auto halfGreeted = openSilent(io, daemon.port(), 2 * kHalfGreetings);
  for (std::size_t i = 0; i < halfGreeted.size(); ++i) {
    const std::uint8_t versionOnly[] = {5};
    const std::uint8_t oneOfTwo[] = {5, 2, 0};
    if (i % 2 == 0)
      asio::write(halfGreeted[i], asio::buffer(versionOnly));
    else
      asio::write(halfGreeted[i], asio::buffer(oneOfTwo));
  }

  // Clients that CONNECT to a server that floods them and never read.
  std::vector<std::unique_ptr<tcp::socket>> nonReaders;
  int connected = 0;
  for (int i = 0; i < kNonReaders; ++i) {
    nonReaders.push_back(std::make_unique<tcp::socket>(io));
    asio::co_spawn(
        io,
        [&, s = nonReaders.back().get()]() -> asio::awaitable<void> {
          if (co_await connectThrough(*s, daemon.port(), test::faultHost(Fault::flood), 80))
            ++connected;
        },
        asio::detached);
  }
  io.run_for(10s);
  io.restart();
  ASSERT_EQ(connected, kNonReaders) << daemon.stderrText().substr(0, 2000);
  std::this_thread::sleep_for(1s);  // until every buffer on the way is full
  const long floodedKiB = test::residentKiB(pid);
  std::this_thread::sleep_for(2s);
  const long laterKiB = test::residentKiB(pid);
  std::cout << "with " << kNonReaders << " flooded clients that do not read: RSS " << floodedKiB
            << " KiB, 2 s later " << laterKiB << " KiB\n";

  // With all of these held, a healthy client still gets through.
  EXPECT_TRUE(healthy(2, kProbeBytes)) << daemon.stderrText().substr(0, 2000);
  // AddressSanitizer keeps freed memory resident on purpose; its leak
  // checker speaks for memory there.
  if (!test::kSanitized) {
    EXPECT_LT(silentKiB, silent * kSilentClientKiB);
    EXPECT_LT(laterKiB - floodedKiB, kGrowthWhileFloodedKiB);
    EXPECT_LT(laterKiB, idleKiB + silent * kSilentClientKiB +
                            2 * kHalfGreetings * kSilentClientKiB + kNonReaders * kNonReaderKiB);
  }
  EXPECT_FALSE(test::processGone(pid));

  // Let go of everyone: each says why it ended, but for the clients that
  // never said a word, which were no fault of anyone's.
  silentClients.clear();
  halfGreeted.clear();
  nonReaders.clear();  // closed with data unread: a reset
  expectIdle(daemon, idleFds, idleThreads);
  std::vector<std::string> expected(2 * kHalfGreetings, "unexpected EOF");
  expected.insert(expected.end(), kNonReaders, kFloodedClientGone);
  expectLogLines(daemon.stderrText(), expected);
  expectCleanStop(daemon);
}

}  // namespace
}  // namespace embrix
