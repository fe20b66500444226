// Warm connections through the real daemon, against a server that forgets
// idle connections, a path that goes dark, a target that answers late, a
// server whose SYNs go unanswered, and light use: a connection made ahead of
// need may save a round trip but must never cost a page, and light use must
// look like light use on the wire.
//
// The tests that change the network (iptables, TCP's SYN retries) run in a
// network namespace of their own, and need root; elsewhere they are skipped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/base64.h"
#include "host/transport/warm_pool.h"
#include "support/faulty_ss_server.h"
#include "support/http_fixture.h"
#include "support/process.h"
#include "support/serve_daemon.h"

namespace embrix {
namespace {

using namespace std::chrono_literals;
using test::Fault;
using Clock = std::chrono::steady_clock;

constexpr char kMethod[] = "aes-128-gcm";
constexpr char kPassword[] = "warm-test-password";

// ---- A blocking SOCKS5 client ------------------------------------------------

struct Fetch {
  bool connected = false;  // the CONNECT was answered with success
  std::string answer;
  Clock::duration took{};  // until the answer was whole, or the CONNECT failed
};

bool sendWhole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// CONNECTs through the daemon to host:port, sends `request` and reads until
// `want` bytes have come or the stream ends; every wait is bounded by `limit`.
Fetch fetch(int daemonPort, const std::string& host, std::uint16_t port, std::string_view request,
            std::size_t want, std::chrono::seconds limit = 30s) {
  Fetch out;
  const auto start = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return out;
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(daemonPort));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::uint8_t reply[12];  // method choice and a reply with an IPv4 address
  std::size_t got = 0;
  const std::vector<std::uint8_t> hello = test::socksConnect(host, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
      sendWhole(fd, std::string_view(reinterpret_cast<const char*>(hello.data()), hello.size()))) {
    while (got < sizeof reply) {
      const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  out.connected = got == sizeof reply && reply[1] == 0 && reply[3] == 0;
  if (out.connected && sendWhole(fd, request)) {
    char buf[4096];
    while (out.answer.size() < want) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  out.took = Clock::now() - start;
  ::close(fd);
  return out;
}

struct Rig {
  Rig() : server(kMethod, kPassword), daemon(server.transportText()) {}
  test::FaultySsServer server;
  test::LoopbackServer echo{test::LoopbackServer::Mode::echo};
  test::ServeDaemon daemon;

  Fetch echoed(std::string_view text) {
    return fetch(daemon.port(), "127.0.0.1", static_cast<std::uint16_t>(echo.port()), text,
                 text.size());
  }

  // CONNECTs close together, as a page load makes them: warm connections
  // follow, and stand once the burst is over.
  void burst(int count) {
    for (int i = 0; i < count; ++i) {
      const std::string text = "burst " + std::to_string(i);
      ASSERT_EQ(echoed(text).answer, text) << daemon.stderrText();
    }
    std::this_thread::sleep_for(300ms);
  }
};

// Every connection that carried a tunnel did so under a salt of its own.
void expectNoSaltTwice(const std::vector<test::SessionRecord>& sessions) {
  std::set<transport::Bytes> seen;
  for (const test::SessionRecord& s : sessions) {
    if (!s.salt.empty()) {
      EXPECT_TRUE(seen.insert(s.salt).second) << "a salt came twice";
    }
  }
}

// ---- A network of the test's own ------------------------------------------------

int shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// Moves this thread, and the servers and daemon it starts from now on, into
// a network namespace of its own with only loopback, where iptables rules
// and TCP settings touch nothing else. Gives why not when it cannot.
std::string enterPrivateNetwork() {
  if (::geteuid() != 0) return "needs root (a network namespace and iptables)";
  if (shell("command -v iptables") != 0) return "needs iptables (scripts/deps.sh installs it)";
  if (::unshare(CLONE_NEWNET) != 0)
    return std::string("no network namespace: ") + std::strerror(errno);
  if (shell("ip link set lo up") != 0) return "cannot bring up loopback in the namespace";
  if (shell("iptables -L -n") != 0) return "iptables does not work in the namespace";
  return {};
}

bool setSysctl(const std::string& path, const std::string& value) {
  std::ofstream out(path);
  out << value;
  return static_cast<bool>(out.flush());
}

// ---- Tests -----------------------------------------------------------------------

TEST(ServeWarmConnections, AForgottenConnectionIsRedialledUnderANewSalt) {
  if (!transport::warmConnectionsBuilt()) GTEST_SKIP() << "built without warm connections";
  Rig rig;
  ASSERT_TRUE(rig.daemon.waitForRecord());
  rig.burst(4);
  // Well within the pool's idle limits, but long past what the server keeps.
  rig.server.forgetIdleAfter(500ms);
  std::this_thread::sleep_for(1s);

  for (int i = 0; i < 3; ++i) {
    const std::string text = "after the server forgot " + std::to_string(i);
    const Fetch f = rig.echoed(text);
    EXPECT_TRUE(f.connected);
    EXPECT_EQ(f.answer, text) << "CONNECT " << i << "\n" << rig.daemon.stderrText();
  }
  EXPECT_GE(rig.server.forgotten(), 1) << "no CONNECT took a forgotten connection";
  expectNoSaltTwice(rig.server.sessions());
}

// Over a warm connection, a server that has taken the request is never
// asked again: not when its target answers only after seconds, and not when
// it ends the connection without a byte (its target could not be reached,
// say), which looks like a forgotten connection but answers the request.
TEST(ServeWarmConnections, AServerThatTookTheRequestIsAskedOnce) {
  if (!transport::warmConnectionsBuilt()) GTEST_SKIP() << "built without warm connections";
  const struct {
    Fault fault;
    std::string_view answer;
  } cases[] = {{Fault::slowAnswer, test::kSlowAnswer}, {Fault::closeAfterRequest, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(test::faultName(c.fault)));
    Rig rig;
    ASSERT_TRUE(rig.daemon.waitForRecord());
    rig.burst(4);
    const Fetch f = fetch(rig.daemon.port(), test::faultHost(c.fault), 80, "GET / HTTP/1.0\r\n\r\n",
                          std::max<std::size_t>(c.answer.size(), 1));
    EXPECT_TRUE(f.connected);
    EXPECT_EQ(f.answer, c.answer) << rig.daemon.stderrText();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rig.server.started(c.fault), 1) << "the request was sent again\n"
                                              << rig.daemon.stderrText();
  }
}

TEST(ServeWarmConnections, LightUseOpensOneServerConnectionPerConnect) {
  Rig rig;
  ASSERT_TRUE(rig.daemon.waitForRecord());
  constexpr int kConnects = 3;
  for (int i = 0; i < kConnects; ++i) {
    if (i > 0) std::this_thread::sleep_for(3s);  // beyond the demand window
    const std::string text = "now and then " + std::to_string(i);
    EXPECT_EQ(rig.echoed(text).answer, text) << rig.daemon.stderrText();
  }
  std::this_thread::sleep_for(500ms);
  const std::vector<test::SessionRecord> sessions = rig.server.sessions();
  EXPECT_EQ(sessions.size(), static_cast<std::size_t>(kConnects));
  for (const test::SessionRecord& s : sessions) EXPECT_FALSE(s.salt.empty()) << "an empty one";
}

TEST(ServeWarmConnections, ConnectionsOnAPathGoneDarkAreRedialled) {
  if (!transport::warmConnectionsBuilt()) GTEST_SKIP() << "built without warm connections";
  if (std::string why = enterPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
  Rig rig;
  ASSERT_TRUE(rig.daemon.waitForRecord());
  rig.burst(4);
  // The connections standing now lose every packet from here on; new ones
  // pass.
  std::vector<std::uint16_t> standing;
  for (const test::SessionRecord& s : rig.server.sessions())
    if (!s.lifetime) standing.push_back(s.clientPort);
  ASSERT_FALSE(standing.empty()) << "no warm connection stood";
  for (std::uint16_t port : standing) {
    const std::string p = std::to_string(port);
    ASSERT_EQ(shell("iptables -I INPUT -p tcp --sport " + p + " -j DROP"), 0);
    ASSERT_EQ(shell("iptables -I INPUT -p tcp --dport " + p + " -j DROP"), 0);
  }

  for (std::size_t i = 0; i < standing.size(); ++i) {
    const std::string text = "through the dark " + std::to_string(i);
    // Without a redial this would wait for TCP to give up, 30 s at least.
    const Fetch f = fetch(rig.daemon.port(), "127.0.0.1",
                          static_cast<std::uint16_t>(rig.echo.port()), text, text.size(), 20s);
    EXPECT_TRUE(f.connected);
    EXPECT_EQ(f.answer, text) << "CONNECT " << i << "\n" << rig.daemon.stderrText();
  }
  expectNoSaltTwice(rig.server.sessions());
}

TEST(ServeWarmConnections, AConnectWaitingOnAnUnansweredDialFailsWithinOneConnectTimeout) {
  if (!transport::warmConnectionsBuilt()) GTEST_SKIP() << "built without warm connections";
  if (std::string why = enterPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
  // Three SYNs, 1 s, 2 s and 4 s apart: a connect gives up after about 7 s.
  ASSERT_TRUE(setSysctl("/proc/sys/net/ipv4/tcp_syn_retries", "2"));
  const int port = test::freePort();
  ASSERT_EQ(shell("iptables -I INPUT -p tcp --dport " + std::to_string(port) + " --syn -j DROP"),
            0);
  const std::string userInfo = encodeBase64(std::string(kMethod) + ":" + kPassword,
                                            Base64Alphabet::urlSafe, Base64Padding::none);
  test::ServeDaemon daemon("ss://" + userInfo + "@127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(daemon.waitForRecord());

  // The second CONNECT makes a burst and starts warm dials; the third waits
  // on one of them.
  Fetch outcomes[3];
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([&, i] {
      std::this_thread::sleep_for(i * 300ms);
      outcomes[i] = fetch(daemon.port(), "example.test", 80, "GET", 1, 60s);
    });
  }
  for (std::thread& t : clients) t.join();
  for (const Fetch& f : outcomes) EXPECT_FALSE(f.connected);
  const auto oneTimeout = outcomes[0].took;
  EXPECT_GT(oneTimeout, 3s) << "the SYNs were answered after all";
  // Two timeouts back to back would take twice as long.
  EXPECT_LT(outcomes[2].took, oneTimeout + 3s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(outcomes[2].took).count()
      << " ms against one connect timeout of "
      << std::chrono::duration_cast<std::chrono::milliseconds>(oneTimeout).count() << " ms";
}

}  // namespace
}  // namespace embrix
