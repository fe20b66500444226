// Warm connections to the server, watched from the scripted server's side:
// when they open and close, what happens to one the server has ended or
// written to, and that a tunnel over one is indistinguishable on the wire
// from a fresh one. The pool's windows are shortened so the tests run in
// seconds.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/transport/connector.h"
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
    pool = WarmPool::create(dialer, timing);
  }
  ~Rig() { pool->stop(); }

  Connection open() {
    auto c = test::runAwaitable(io, openTunnel(*dialer, pool.get(), kTarget), 20s);
    if (!c) throw std::runtime_error(c.error().message);
    return std::move(*c);
  }

  // CONNECTs in a burst, which is what starts warm connections.
  std::vector<Connection> burst(std::size_t count) {
    std::vector<Connection> held;
    for (std::size_t i = 0; i < count; ++i) held.push_back(open());
    return held;
  }

  void send(TunnelConnection& c, std::string_view data) {
    ASSERT_TRUE(test::runAwaitable(io, c.write(asio::buffer(data)), 20s));
    ASSERT_TRUE(c.closeWrite());
  }

  void runFor(std::chrono::milliseconds d) { test::runFor(io, d); }

  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    for (auto until = std::chrono::steady_clock::now() + limit; !done();) {
      if (std::chrono::steady_clock::now() > until) return false;
      runFor(10ms);
    }
    return true;
  }

  bool settledAt(std::size_t ready) {
    return runUntil([&] {
      WarmPool::Counts c = pool->counts();
      return c.ready == ready && c.connecting == 0;
    });
  }

  // The server's thread may not have accepted the connection yet.
  std::optional<std::size_t> sessionOf(const TunnelConnection& c) {
    auto local = c.localEndpoint();
    if (!local) return std::nullopt;
    std::optional<std::size_t> found;
    runUntil(
        [&] {
          for (std::size_t i = 0; !found && i < server.sessionCount(); ++i)
            if (server.waitForSession(i, 0ms).clientPort == local->port()) found = i;
          return found.has_value();
        },
        5s);
    return found;
  }

  // Sessions still open that no tunnel connection uses: the standing warm
  // ones, once the server has accepted `count` of them.
  std::vector<std::size_t> standingSessions(const std::vector<Connection>& used,
                                            std::size_t count) {
    std::set<std::size_t> taken;
    for (const Connection& c : used)
      if (auto i = sessionOf(*c)) taken.insert(*i);
    std::vector<std::size_t> out;
    runUntil([&] {
      out.clear();
      for (std::size_t i = 0; i < server.sessionCount(); ++i)
        if (!taken.contains(i) && !server.waitForSession(i, 0ms).lifetime) out.push_back(i);
      return out.size() >= count;
    });
    return out;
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

TEST(TransportWarmPool, ConnectionsTheServerEndedOrWroteToArePassedOverUnseen) {
  if (!warmConnectionsBuilt()) GTEST_SKIP() << "built without warm connections";
  enum class Fault { closed, sentData };
  struct Case {
    const char* name;
    Fault fault;
    std::size_t standing;
    std::size_t faulty;
  };
  const Case cases[] = {
      {"the only one closed", Fault::closed, 1, 1},
      {"the only one written to", Fault::sentData, 1, 1},
      {"one of two closed", Fault::closed, 2, 1},
      {"both written to", Fault::sentData, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({.most = c.standing});
    std::vector<Connection> held = rig.burst(c.standing + 1);
    ASSERT_TRUE(rig.settledAt(c.standing));
    std::vector<std::size_t> standing = rig.standingSessions(held, c.standing);
    ASSERT_EQ(standing.size(), c.standing);
    const std::set<std::size_t> faulty(standing.begin(), standing.begin() + c.faulty);
    for (std::size_t i : faulty) {
      if (c.fault == Fault::closed) {
        rig.server.closeSession(i);
        rig.server.waitForSession(i);
      } else {
        ASSERT_TRUE(rig.server.sendToSession(i, Bytes{0x17, 0x03, 0x03}));
      }
    }
    // Nothing runs the pool until the next CONNECT, so only the check at
    // taking can find them; the loopback delivers within this wait.
    std::this_thread::sleep_for(20ms);

    const std::size_t openedBefore = rig.pool->counts().opened;
    for (std::size_t n = 0; n < c.standing; ++n) {
      Connection next = rig.open();
      rig.send(*next, "after");
      std::optional<std::size_t> index = rig.sessionOf(*next);
      ASSERT_TRUE(index);
      EXPECT_FALSE(faulty.contains(*index)) << "CONNECT " << n << " used a faulty one";
      SessionRecord r = rig.server.waitForSession(*index);
      ASSERT_EQ(r.chunks.size(), 1u);
      EXPECT_EQ(r.chunks[0].payload, firstChunk("after"));
      EXPECT_TRUE(r.clientEnded) << r.error;
    }
    for (std::size_t i : faulty) {
      SessionRecord r = rig.server.waitForSession(i);
      EXPECT_TRUE(r.lifetime) << "faulty session " << i << " is still held";
      EXPECT_TRUE(r.salt.empty()) << "faulty session " << i << " was written to";
    }
    EXPECT_GT(rig.pool->counts().opened, openedBefore) << "nothing replaced them";
  }
}

TEST(TransportWarmPool, OnlyABurstOpensThemAndOnlyWhileItLasts) {
  if (!warmConnectionsBuilt()) GTEST_SKIP() << "built without warm connections";
  Rig rig({.demandWindow = 1s, .activeWindow = 1s, .idleLimit = 200ms});
  rig.runFor(300ms);
  EXPECT_EQ(rig.server.sessionCount(), 0u) << "opened before any CONNECT";

  // An isolated CONNECT opens its own connection and nothing beside it.
  Connection alone = rig.open();
  rig.runFor(300ms);
  EXPECT_EQ(rig.pool->counts().opened, 0u);
  EXPECT_EQ(rig.server.sessionCount(), 1u);

  // A second within the demand window makes a burst; while it lasts, each
  // one closed for idleness is replaced, and after it none.
  Connection second = rig.open();
  rig.runFor(1800ms);
  const WarmPool::Counts settled = rig.pool->counts();
  EXPECT_GE(settled.opened, 2u);
  EXPECT_EQ(settled.ready + settled.connecting, 0u);
  const std::size_t sessions = rig.server.sessionCount();
  rig.runFor(600ms);
  EXPECT_EQ(rig.pool->counts().opened, settled.opened);
  EXPECT_EQ(rig.server.sessionCount(), sessions);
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

TEST(TransportWarmPool, AsManyAsTheLastBurstsNeededUpToTheCap) {
  if (!warmConnectionsBuilt()) GTEST_SKIP() << "built without warm connections";
  struct Case {
    const char* name;
    std::size_t cap;
    std::size_t expected;  // standing after two CONNECTs of the next burst
  };
  // The first burst had 7 CONNECTs: the next one is expected as large.
  const Case cases[] = {{"below the cap", 32, 7}, {"at the cap", 3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({.demandWindow = 400ms, .activeWindow = 400ms, .idleLimit = 300ms, .most = c.cap});
    rig.burst(7);
    // The burst ends; what stood unused closes at its idle limit.
    ASSERT_TRUE(rig.runUntil([&] {
      WarmPool::Counts n = rig.pool->counts();
      return n.ready + n.connecting == 0;
    }));
    rig.runFor(500ms);
    std::vector<Connection> next = rig.burst(2);
    ASSERT_TRUE(rig.runUntil([&] {
      WarmPool::Counts n = rig.pool->counts();
      return n.connecting == 0 && n.ready > 0;
    }));
    EXPECT_EQ(rig.pool->counts().ready, c.expected);
  }
}

TEST(TransportWarmPool, IdleLimitsAreDrawnFromTheRange) {
  if (!warmConnectionsBuilt()) GTEST_SKIP() << "built without warm connections";
  Rig rig({.demandWindow = 5s,
           .activeWindow = 1ms,
           .idleLimit = 1500ms,
           .idleShortest = 300ms,
           .most = 8});
  std::vector<Connection> held = rig.burst(8);
  ASSERT_TRUE(rig.runUntil([&] { return rig.pool->counts().ready == 8; }));
  ASSERT_TRUE(rig.runUntil([&] { return rig.pool->counts().ready == 0; }, 5s));
  std::vector<std::size_t> used;
  for (const Connection& c : held)
    if (auto i = rig.sessionOf(*c)) used.push_back(*i);
  std::vector<std::chrono::milliseconds> lifetimes;
  for (std::size_t i = 0; i < rig.server.sessionCount(); ++i) {
    if (std::find(used.begin(), used.end(), i) != used.end()) continue;
    SessionRecord r = rig.server.waitForSession(i);
    ASSERT_TRUE(r.lifetime) << "session " << i;
    lifetimes.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*r.lifetime));
  }
  ASSERT_GE(lifetimes.size(), 8u);
  auto [shortest, longest] = std::minmax_element(lifetimes.begin(), lifetimes.end());
  // The server starts its clock when it gets round to accepting, which on a
  // loaded machine can be a little after the pool's connect completed.
  EXPECT_GE(*shortest, 300ms - 50ms);
  EXPECT_LT(*longest, 1500ms + 1s);
  // Eight draws from a 1.2 s range all within 50 ms of each other would be
  // one constant limit.
  EXPECT_GT(*longest - *shortest, 50ms);
}

// A clock the test moves: the time the machine slept is added to it, as the
// system's suspend-counting clock does, while the steady clock stands still.
struct SleepyClock {
  static inline std::chrono::nanoseconds slept{};
  static std::chrono::nanoseconds now() { return awakeOrAsleepNow() + slept; }
};

TEST(TransportWarmPool, AConnectionThatStoodAcrossASuspendIsNeverHandedOut) {
  if (!warmConnectionsBuilt()) GTEST_SKIP() << "built without warm connections";
  SleepyClock::slept = {};
  Rig rig({.idleLimit = 10s, .idleShortest = 10s, .most = 2, .now = SleepyClock::now});
  std::vector<Connection> held = rig.burst(3);
  ASSERT_TRUE(rig.settledAt(2));
  const std::vector<std::size_t> standing = rig.standingSessions(held, 2);
  ASSERT_EQ(standing.size(), 2u);

  // The lid closes for a minute; on resume a burst of CONNECTs comes at once,
  // before any timer of the pool has run.
  SleepyClock::slept = std::chrono::minutes(1);
  WarmPool::Claim claim;
  std::optional<asio::ip::tcp::socket> taken = rig.pool->take(rig.io.get_executor(), claim);
  EXPECT_FALSE(taken) << "a connection older than its idle limit was handed out";
  EXPECT_FALSE(claim.pending());
  EXPECT_EQ(rig.pool->counts().ready, 0u) << "the pool was not emptied";
  for (std::size_t i : standing) {
    SessionRecord r = rig.server.waitForSession(i);
    EXPECT_TRUE(r.lifetime) << "session " << i << " still held";
    EXPECT_TRUE(r.salt.empty()) << "session " << i << " was written to";
  }
  SleepyClock::slept = {};
}

std::vector<std::size_t> chunkSizes(const SessionRecord& r) {
  std::vector<std::size_t> sizes;
  for (const auto& chunk : r.chunks) sizes.push_back(chunk.payload.size());
  return sizes;
}

Bytes joined(const SessionRecord& r) {
  Bytes out;
  for (const auto& chunk : r.chunks)
    out.insert(out.end(), chunk.payload.begin(), chunk.payload.end());
  return out;
}

TEST(TransportWarmPool, TunnelOverAWarmConnectionLooksFreshOnTheWire) {
  if (!warmConnectionsBuilt()) GTEST_SKIP() << "built without warm connections";
  Rig rig({.most = 1}, "?prefix=GET");
  // Long enough for several chunks, so their cut is compared too.
  std::string request = "GET / HTTP/1.1\r\n\r\n";
  request.resize(40000, 'x');

  Connection other = rig.open();
  Connection fresh = rig.open();
  rig.send(*fresh, request);
  ASSERT_TRUE(rig.settledAt(1));
  ASSERT_TRUE(rig.runUntil([&] { return rig.server.sessionCount() == 3; }));
  const std::size_t freshIndex = *rig.sessionOf(*fresh);
  const std::size_t warmIndex = 3 - freshIndex - *rig.sessionOf(*other);
  rig.runFor(50ms);
  EXPECT_TRUE(rig.server.waitForSession(warmIndex, 0ms).salt.empty())
      << "the warm connection sent before it was taken";

  Connection warm = rig.open();
  // The tunnel's local address, which the CONNECT reply reports, is the one
  // the server sees.
  ASSERT_EQ(rig.sessionOf(*warm), warmIndex) << "the CONNECT did not take the warm connection";
  rig.send(*warm, request);

  SessionRecord f = rig.server.waitForSession(freshIndex);
  SessionRecord w = rig.server.waitForSession(warmIndex);
  for (const SessionRecord* r : {&f, &w}) {
    ASSERT_EQ(r->salt.size(), 16u);
    EXPECT_EQ(Bytes(r->salt.begin(), r->salt.begin() + 3), Bytes({'G', 'E', 'T'}));
    EXPECT_EQ(joined(*r), firstChunk(request));
    EXPECT_TRUE(r->clientEnded) << r->error;
  }
  EXPECT_GT(f.chunks.size(), 2u);
  EXPECT_EQ(chunkSizes(w), chunkSizes(f));
  EXPECT_NE(f.salt, w.salt);
}

TEST(TransportWarmPool, AConnectionStillBeingMadeIsTakenOnceMade) {
  if (!warmConnectionsBuilt()) GTEST_SKIP() << "built without warm connections";
  Rig rig({});
  const asio::any_io_executor executor = rig.io.get_executor();
  // Three CONNECTs with nothing run between them: the second, a burst,
  // starts warm connections, and the third finds one still being made.
  WarmPool::Claim first, second, third;
  EXPECT_FALSE(rig.pool->take(executor, first));
  EXPECT_FALSE(first.pending());
  EXPECT_FALSE(rig.pool->take(executor, second));
  EXPECT_FALSE(second.pending());
  EXPECT_FALSE(rig.pool->take(executor, third));
  ASSERT_TRUE(third.pending());

  std::optional<asio::ip::tcp::socket> made = test::runAwaitable(rig.io, third.wait(), 20s);
  ASSERT_TRUE(made);
  auto tunnel = rig.dialer->openOver(std::move(*made), kTarget);
  ASSERT_TRUE(tunnel) << tunnel.error().message;
  rig.send(**tunnel, "made");
  std::optional<std::size_t> index = rig.sessionOf(**tunnel);
  ASSERT_TRUE(index);
  SessionRecord r = rig.server.waitForSession(*index);
  ASSERT_EQ(r.chunks.size(), 1u);
  EXPECT_EQ(r.chunks[0].payload, firstChunk("made"));
}

TEST(TransportWarmPool, ARefusingServerGivesTheFreshDialsErrorAndAtMostOneAttemptMore) {
  if (!warmConnectionsBuilt()) GTEST_SKIP() << "built without warm connections";
  std::uint16_t closedPort = 0;
  {
    asio::io_context scratch;
    asio::ip::tcp::acceptor probe(scratch, {asio::ip::address_v4::loopback(), 0});
    closedPort = probe.local_endpoint().port();
  }
  asio::io_context io;
  auto dialer =
      buildStreamDialer("ss://YWVzLTEyOC1nY206c2VjcmV0@127.0.0.1:" + std::to_string(closedPort));
  ASSERT_TRUE(dialer);
  auto pool = WarmPool::create(*dialer);
  auto without = test::runAwaitable(io, openTunnel(**dialer, nullptr, kTarget), 20s);
  ASSERT_FALSE(without);
  constexpr std::size_t kConnects = 3;
  for (std::size_t n = 0; n < kConnects; ++n) {
    auto with = test::runAwaitable(io, openTunnel(**dialer, pool.get(), kTarget), 20s);
    ASSERT_FALSE(with);
    EXPECT_EQ(with.error().message, without.error().message);
    EXPECT_EQ(with.error().code, without.error().code);
  }
  test::runFor(io, 300ms);
  const WarmPool::Counts counts = pool->counts();
  EXPECT_LE(counts.opened, kConnects) << "more warm attempts than CONNECTs";
  EXPECT_EQ(counts.ready + counts.connecting, 0u);
  pool->stop();
}

// The socket options a fresh dial sets, read back.
std::vector<int> tuning(asio::ip::tcp::socket& socket) {
  const std::pair<int, int> options[] = {
      {IPPROTO_TCP, TCP_NODELAY},   {SOL_SOCKET, SO_KEEPALIVE}, {IPPROTO_TCP, TCP_KEEPIDLE},
      {IPPROTO_TCP, TCP_KEEPINTVL}, {IPPROTO_TCP, TCP_KEEPCNT}, {IPPROTO_TCP, TCP_USER_TIMEOUT},
  };
  std::vector<int> values;
  for (auto [level, name] : options) {
    int value = -1;
    socklen_t size = sizeof value;
    ::getsockopt(socket.native_handle(), level, name, &value, &size);
    values.push_back(value);
  }
  return values;
}

TEST(TransportWarmPool, TakenConnectionIsTunedAsAFreshDial) {
  if (!warmConnectionsBuilt()) GTEST_SKIP() << "built without warm connections";
  Rig rig({.most = 1});
  std::vector<Connection> held = rig.burst(2);
  ASSERT_TRUE(rig.settledAt(1));
  WarmPool::Claim claim;
  std::optional<asio::ip::tcp::socket> warm = rig.pool->take(rig.io.get_executor(), claim);
  ASSERT_TRUE(warm);
  auto fresh = test::runAwaitable(
      rig.io,
      dialTcp(rig.io.get_executor(), "127.0.0.1:" + std::to_string(rig.server.port()), kNoDeadline),
      20s);
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(tuning(*warm), tuning(*fresh));
  EXPECT_EQ(tuning(*warm)[0], 1) << "no-delay is off";
  EXPECT_GT(tuning(*warm)[5], 0) << "unacknowledged data is never given up";
}

}  // namespace
}  // namespace embrix::transport
