// Many simultaneous CONNECTs through the real daemon and a real ss-server,
// then clients and servers that break off mid-stream: every transfer must
// arrive intact and the daemon must give back its descriptors and memory.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "host/paths.h"
#include "host/transport/warm_pool.h"
#include "support/http_fixture.h"
#include "support/process.h"
#include "support/serve_daemon.h"
#include "support/ss_server.h"

namespace embrix {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using test::Checksum;
using test::LoopbackServer;
using test::openDescriptors;
using test::raiseOpenFileLimit;
using test::residentKiB;
using test::Stream;
using Daemon = test::ServeDaemon;
using test::kSanitized;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

constexpr int kConnections = 500;
constexpr std::size_t kBytesEachWay = 1 << 20;
constexpr std::size_t kPiece = 64 * 1024;
// Until the daemon is back to its idle descriptors after a burst: its
// connections end at once, the warm ones a burst left standing within their
// idle limit.
const std::chrono::milliseconds kSettle =
    10s + std::chrono::duration_cast<std::chrono::milliseconds>(transport::WarmTiming{}.idleLimit);

asio::awaitable<bool> openConnect(tcp::socket& s, int daemonPort, int targetPort) {
  auto [ec] = co_await s.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), daemonPort), kNoThrow);
  if (ec) co_return false;
  const auto hello = test::socksConnect("127.0.0.1", static_cast<std::uint16_t>(targetPort));
  auto [wec, w] = co_await asio::async_write(s, asio::buffer(hello), kNoThrow);
  std::uint8_t reply[12];
  auto [rec, r] = co_await asio::async_read(s, asio::buffer(reply), kNoThrow);
  co_return !wec && !rec && reply[1] == 0 && reply[3] == 0;
}

asio::awaitable<Checksum> sendAll(tcp::socket& s, std::uint64_t seed, std::size_t total) {
  Stream stream(seed);
  Checksum sum;
  std::vector<std::uint8_t> piece(kPiece);
  while (sum.size < total) {
    piece.resize(std::min(kPiece, total - sum.size));
    stream.fill(piece);
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(piece), kNoThrow);
    if (ec) break;
    sum.add(piece.data(), n);
  }
  // No half-close: ss-server ends both directions when its client ends one.
  co_return sum;
}

// Reads until `limit` bytes have come or the stream ends.
asio::awaitable<Checksum> receiveAll(tcp::socket& s, std::size_t limit = SIZE_MAX) {
  Checksum sum;
  std::vector<std::uint8_t> buf(kPiece);
  while (sum.size < limit) {
    auto [ec, n] = co_await s.async_read_some(
        asio::buffer(buf.data(), std::min(buf.size(), limit - sum.size)), kNoThrow);
    sum.add(buf.data(), n);
    if (ec) break;
  }
  co_return sum;
}

// One CONNECT to the echo peer moving `total` bytes each way.
asio::awaitable<void> transfer(int daemonPort, int echoPort, std::uint64_t seed, std::size_t total,
                               int& succeeded) {
  using namespace asio::experimental::awaitable_operators;
  tcp::socket s(co_await asio::this_coro::executor);
  if (!co_await openConnect(s, daemonPort, echoPort)) co_return;
  auto [sent, received] = co_await (sendAll(s, seed, total) && receiveAll(s, total));
  if (sent.size == total && received.size == total && sent.hash == received.hash) ++succeeded;
}

// Runs `count` transfers at once; gives how many succeeded within the bound.
int runTransfers(int daemonPort, int echoPort, int count, std::size_t total) {
  asio::io_context io;
  int succeeded = 0;
  for (int i = 0; i < count; ++i)
    asio::co_spawn(io, transfer(daemonPort, echoPort, i + 1, total, succeeded),
                   [](std::exception_ptr) {});
  io.run_for(std::chrono::seconds(240));
  return succeeded;
}

// Connections that break off: clients that reset mid-upload, or a target that
// resets mid-answer.
void breakOff(int daemonPort, int targetPort, bool clientResets) {
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  for (int i = 0; i < 20; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    asio::co_spawn(
        io,
        [&, s = s.get()]() -> asio::awaitable<void> {
          if (!co_await openConnect(*s, daemonPort, targetPort)) co_return;
          std::vector<std::uint8_t> junk(256 * 1024, 'j');
          if (clientResets) {
            // Upload without reading, then vanish with a reset.
            co_await asio::async_write(*s, asio::buffer(junk), kNoThrow);
            std::error_code ignored;
            s->set_option(asio::socket_base::linger(true, 0), ignored);
            s->close(ignored);
          } else {
            co_await asio::async_write(*s, asio::buffer(junk.data(), 1), kNoThrow);
            co_await receiveAll(*s);
          }
        },
        [](std::exception_ptr) {});
    sockets.push_back(std::move(s));
  }
  io.run_for(30s);
}

TEST(ServeLoad, ManyTransfersThenBreakOffsLeaveNothingBehind) {
  raiseOpenFileLimit();
  auto ss = test::startSsServer("aes-128-gcm", "load-test-password");
  LoopbackServer echo(LoopbackServer::Mode::echo);
  Daemon daemon(ss->transportText());
  ASSERT_TRUE(daemon.waitForRecord()) << daemon.stderrText();
  // Warm up, so what is measured as idle already has its lasting parts.
  ASSERT_EQ(runTransfers(daemon.port(), echo.port(), 4, 64 * 1024), 4);
  const int idleFds = openDescriptors(daemon.pid());
  const long idleRss = residentKiB(daemon.pid());

  EXPECT_EQ(runTransfers(daemon.port(), echo.port(), kConnections, kBytesEachWay), kConnections)
      << daemon.stderrText().substr(0, 2000);
  EXPECT_TRUE(test::waitUntil([&] { return openDescriptors(daemon.pid()) <= idleFds; }, kSettle))
      << openDescriptors(daemon.pid()) << " descriptors open, " << idleFds << " when idle";
  const long loadedRss = residentKiB(daemon.pid());
  std::cout << "daemon RSS: idle " << idleRss << " KiB, after " << kConnections << " transfers "
            << loadedRss << " KiB\n";
  // 500 connections each held a tunnel buffer of about 16 KiB and pooled
  // copy buffers; a leak of per-connection state would stay far above this.
  // AddressSanitizer's quarantine keeps freed memory resident on purpose, so
  // resident size says nothing about leaks there (its leak checker does).
  if (!kSanitized) {
    EXPECT_LT(loadedRss, idleRss + 48 * 1024);
  }

  // Further rounds must not keep growing it: what stays is reuse, not leak.
  // The allocator may settle once a little higher (how many warm connections
  // stood during a round varies with timing), but a leak of a connection's
  // state grows with every round, so at least one of two rounds stays flat.
  std::vector<long> growth;
  long before = loadedRss;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(runTransfers(daemon.port(), echo.port(), kConnections, 64 * 1024), kConnections);
    EXPECT_TRUE(test::waitUntil([&] { return openDescriptors(daemon.pid()) <= idleFds; }, kSettle));
    const long after = residentKiB(daemon.pid());
    growth.push_back(after - before);
    before = after;
  }
  if (!kSanitized) {
    EXPECT_LT(std::min(growth[0], growth[1]), 8 * 1024)
        << "grew by " << growth[0] << " KiB, then by " << growth[1] << " KiB";
  }

  breakOff(daemon.port(), echo.port(), /*clientResets=*/true);
  EXPECT_TRUE(test::waitUntil([&] { return openDescriptors(daemon.pid()) <= idleFds; }, kSettle))
      << "after clients vanished: " << openDescriptors(daemon.pid()) << " vs " << idleFds;

  LoopbackServer resetter(LoopbackServer::Mode::resetMidway, "127.0.0.1",
                          std::string(1 << 20, 'x'));
  breakOff(daemon.port(), resetter.port(), /*clientResets=*/false);
  EXPECT_TRUE(test::waitUntil([&] { return openDescriptors(daemon.pid()) <= idleFds; }, kSettle))
      << "after servers reset: " << openDescriptors(daemon.pid()) << " vs " << idleFds;

  // Still serving.
  EXPECT_EQ(runTransfers(daemon.port(), echo.port(), 2, 4096), 2);
}

TEST(ServeLoad, RunningOutOfDescriptorsIsWaitedOut) {
  auto ss = test::startSsServer("aes-128-gcm", "load-test-password");
  LoopbackServer echo(LoopbackServer::Mode::echo);
  Daemon daemon(ss->transportText());
  ASSERT_TRUE(daemon.waitForRecord()) << daemon.stderrText();
  const int idleFds = openDescriptors(daemon.pid());
  ASSERT_EQ(runTransfers(daemon.port(), echo.port(), 1, 4096), 1);
  // The warm-up connection must have ended in the daemon before descriptors
  // run out: in the sanitizer build a dynamic type check that misses its
  // cache (as ending the first connection does) opens a pipe to probe the
  // vtable, and with no descriptor to spare it reports a sound object as
  // having an invalid vptr.
  ASSERT_TRUE(test::waitUntil([&] { return openDescriptors(daemon.pid()) <= idleFds; }, 10s))
      << openDescriptors(daemon.pid()) << " descriptors open, " << idleFds << " when idle";
  // Leave the daemon room for only a few more descriptors.
  rlimit tight{};
  ASSERT_EQ(prlimit(daemon.pid(), RLIMIT_NOFILE, nullptr, &tight), 0);
  const rlimit original = tight;
  tight.rlim_cur = openDescriptors(daemon.pid()) + 8;
  ASSERT_EQ(prlimit(daemon.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

  asio::io_context io;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 40; ++i) {
    idle.emplace_back(io);
    idle.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), daemon.port()));
  }
  EXPECT_TRUE(test::waitUntil(
      [&] { return daemon.stderrText().find("too many open files") != std::string::npos; }, 10s))
      << daemon.stderrText();
  std::this_thread::sleep_for(300ms);
  // A daemon that died stays a zombie until the test reaps it.
  EXPECT_FALSE(test::processGone(daemon.pid())) << "the daemon kept running";
  EXPECT_TRUE(test::readFile(daemon.statePath())) << "and kept its record";

  // Once descriptors come back, waiting clients are served again.
  idle.clear();
  ASSERT_EQ(prlimit(daemon.pid(), RLIMIT_NOFILE, &original, nullptr), 0);
  EXPECT_EQ(runTransfers(daemon.port(), echo.port(), 2, 64 * 1024), 2) << daemon.stderrText();
}

}  // namespace
}  // namespace embrix
