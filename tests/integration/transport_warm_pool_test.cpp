// Warm connections to the server, watched from the scripted server's side:
// when they open and close, what happens to one the server has closed, and
// that a tunnel over one is indistinguishable on the wire from a fresh one.
// The pool's windows are shortened so the tests run in seconds.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "host/transport/stream_dialer.h"
#include "host/transport/target_address.h"
#include "host/transport/warm_pool.h"
#include "support/run_awaitable.h"
#include "support/scripted_ss_server.h"

namespace embrix::transport {
namespace {

using namespace std::chrono_literals;
using test::ScriptedSsServer;
using test::SessionRecord;
using test::SsSession;
using Connection = std::unique_ptr<TunnelConnection>;

constexpr char kTarget[] = "example.test:80";

void drain(SsSession& s) {
  while (s.readChunk()) {
  }
}

// A scripted server and a pool in front of it, driven from the test's thread.
struct Rig {
  explicit Rig(WarmTiming timing, std::string_view query = {})
      : server("aes-128-gcm", "secret", drain) {
    auto built = buildStreamDialer(server.transportText(query));
    if (!built) throw std::runtime_error(built.error().message);
    dialer = std::move(*built);
    pool = WarmPool::create(
        [d = dialer](asio::any_io_executor ex) { return d->connectServer(ex, kNoDeadline); },
        timing);
  }
  ~Rig() { pool->stop(); }

  Connection open() {
    auto c = test::runAwaitable(io, openTunnel(*dialer, pool.get(), kTarget), 20s);
    if (!c) throw std::runtime_error(c.error().message);
    return std::move(*c);
  }

  void send(TunnelConnection& c, std::string_view data) {
    ASSERT_TRUE(test::runAwaitable(io, c.write(asio::buffer(data)), 20s));
    ASSERT_TRUE(c.closeWrite());
  }

  void runFor(std::chrono::milliseconds d) {
    test::runAwaitable(
        io,
        [](asio::io_context& io, auto d) -> asio::awaitable<bool> {
          asio::steady_timer t(io, d);
          co_await t.async_wait(asio::use_awaitable);
          co_return true;
        }(io, d),
        20s);
  }

  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    for (auto until = std::chrono::steady_clock::now() + limit; !done();) {
      if (std::chrono::steady_clock::now() > until) return false;
      runFor(10ms);
    }
    return true;
  }

  std::optional<std::size_t> sessionOf(const TunnelConnection& c) {
    auto local = c.localEndpoint();
    for (std::size_t i = 0; local && i < server.sessionCount(); ++i)
      if (server.waitForSession(i, 0ms).clientPort == local->port()) return i;
    return std::nullopt;
  }

  ScriptedSsServer server;
  asio::io_context io;
  std::shared_ptr<const StreamDialer> dialer;
  std::shared_ptr<WarmPool> pool;
};

Bytes firstChunk(std::string_view data) {
  Bytes out = *encodeTargetAddress(kTarget);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

TEST(TransportWarmPool, ConnectionClosedByTheServerIsReplacedUnseen) {
  if (!warmConnectionsBuilt()) GTEST_SKIP() << "built without warm connections";
  Rig rig({});
  Connection first = rig.open();
  ASSERT_TRUE(rig.runUntil([&] { return rig.pool->counts().ready == 1; }));
  ASSERT_TRUE(rig.runUntil([&] { return rig.server.sessionCount() == 2; }));
  const std::size_t warm = *rig.sessionOf(*first) == 0 ? 1 : 0;

  // The pool does not run until the next CONNECT, so only the check at
  // taking can find the connection ended.
  rig.server.closeSession(warm);
  rig.server.waitForSession(warm);
  std::this_thread::sleep_for(20ms);

  Connection second = rig.open();
  rig.send(*second, "after");
  std::optional<std::size_t> index = rig.sessionOf(*second);
  ASSERT_TRUE(index);
  EXPECT_NE(*index, warm);
  SessionRecord r = rig.server.waitForSession(*index);
  ASSERT_EQ(r.chunks.size(), 1u);
  EXPECT_EQ(r.chunks[0].payload, firstChunk("after"));
  EXPECT_GT(rig.pool->counts().opened, 1u) << "the closed one was not replaced";
}

TEST(TransportWarmPool, NoneOpensWhenNoClientCameWithinTheActiveWindow) {
  if (!warmConnectionsBuilt()) GTEST_SKIP() << "built without warm connections";
  Rig rig({.demandWindow = 5s, .activeWindow = 1s, .idleLimit = 200ms});
  rig.runFor(300ms);
  EXPECT_EQ(rig.server.sessionCount(), 0u) << "opened before any CONNECT";

  rig.open();
  // Within the window each one closed for idleness is replaced.
  rig.runFor(1800ms);
  const WarmPool::Counts settled = rig.pool->counts();
  EXPECT_GE(settled.opened, 2u);
  EXPECT_EQ(settled.ready + settled.connecting, 0u);
  const std::size_t sessions = rig.server.sessionCount();
  rig.runFor(600ms);
  EXPECT_EQ(rig.pool->counts().opened, settled.opened);
  EXPECT_EQ(rig.server.sessionCount(), sessions);

  rig.open();
  EXPECT_TRUE(rig.runUntil([&] { return rig.pool->counts().opened > settled.opened; }))
      << "a new CONNECT did not start warm connections again";
}

TEST(TransportWarmPool, NoneOutlivesItsIdleLimitUnused) {
  if (!warmConnectionsBuilt()) GTEST_SKIP() << "built without warm connections";
  constexpr auto kIdle = 400ms;
  Rig rig({.demandWindow = 5s, .activeWindow = 600ms, .idleLimit = kIdle});
  Connection a = rig.open();
  Connection b = rig.open();  // two CONNECTs: two warm connections
  rig.send(*a, "a");
  rig.send(*b, "b");
  rig.runFor(2500ms);

  std::size_t unused = 0;
  for (std::size_t i = 0; i < rig.server.sessionCount(); ++i) {
    SessionRecord r = rig.server.waitForSession(i, 0ms);
    if (i == *rig.sessionOf(*a) || i == *rig.sessionOf(*b)) continue;
    ++unused;
    EXPECT_TRUE(r.salt.empty()) << "session " << i << " was written to";
    ASSERT_TRUE(r.lifetime) << "session " << i << " is still open";
    EXPECT_LT(*r.lifetime, kIdle + 600ms) << "session " << i;
  }
  EXPECT_GE(unused, 2u);
}

TEST(TransportWarmPool, AsManyAsRecentConnectsAtMostFour) {
  if (!warmConnectionsBuilt()) GTEST_SKIP() << "built without warm connections";
  Rig rig({.demandWindow = 500ms});
  std::vector<Connection> held;
  for (int i = 0; i < 2; ++i) held.push_back(rig.open());
  ASSERT_TRUE(rig.runUntil([&] { return rig.pool->counts().ready == 2; }));
  for (int i = 0; i < 5; ++i) held.push_back(rig.open());
  ASSERT_TRUE(rig.runUntil([&] { return rig.pool->counts().ready == 4; }));
  EXPECT_EQ(rig.pool->counts().connecting, 0u);

  // Once the CONNECTs have left the window, every warm one closes.
  const std::size_t sessions = rig.server.sessionCount();
  ASSERT_TRUE(rig.runUntil([&] { return rig.pool->counts().ready == 0; }, 5s));
  held.clear();
  for (std::size_t i = 0; i < sessions; ++i) {
    SessionRecord r = rig.server.waitForSession(i);
    EXPECT_TRUE(r.lifetime) << "session " << i << " is still open";
  }
}

TEST(TransportWarmPool, TunnelOverAWarmConnectionLooksFreshOnTheWire) {
  if (!warmConnectionsBuilt()) GTEST_SKIP() << "built without warm connections";
  Rig rig({}, "?prefix=GET");
  Connection fresh = rig.open();
  rig.send(*fresh, "GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(rig.runUntil([&] { return rig.pool->counts().ready == 1; }));
  ASSERT_TRUE(rig.runUntil([&] { return rig.server.sessionCount() == 2; }));
  const std::size_t freshIndex = *rig.sessionOf(*fresh);
  const std::size_t warmIndex = freshIndex == 0 ? 1 : 0;
  rig.runFor(50ms);  // nothing may go out while it waits

  Connection warm = rig.open();
  ASSERT_EQ(rig.sessionOf(*warm), warmIndex) << "the CONNECT did not take the warm connection";
  rig.send(*warm, "GET / HTTP/1.1\r\n\r\n");

  SessionRecord f = rig.server.waitForSession(freshIndex);
  SessionRecord w = rig.server.waitForSession(warmIndex);
  for (const SessionRecord* r : {&f, &w}) {
    ASSERT_EQ(r->salt.size(), 16u);
    EXPECT_EQ(Bytes(r->salt.begin(), r->salt.begin() + 3), Bytes({'G', 'E', 'T'}));
    ASSERT_EQ(r->chunks.size(), 1u);
    EXPECT_EQ(r->chunks[0].payload, firstChunk("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(r->clientEnded);
  }
  EXPECT_NE(f.salt, w.salt);
}

}  // namespace
}  // namespace embrix::transport
