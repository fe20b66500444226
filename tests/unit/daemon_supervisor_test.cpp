// The supervisor's checks, stops and status, in process: records written by
// hand name processes forked here and ports this process listens on, so each
// test controls exactly which tunnels are alive, dead or unreachable.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "host/daemon.h"
#include "host/paths.h"
#include "support/process.h"

namespace embrix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A process that a record can name. It blocks until a signal ends it; with
// `ignoreTerm` only SIGKILL does.
class StandIn {
 public:
  explicit StandIn(bool ignoreTerm = false) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      if (ignoreTerm) ::signal(SIGTERM, SIG_IGN);
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
  }
  ~StandIn() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  pid_t pid() const { return pid_; }
  // Still running: not ended, and not an exited child someone reaped.
  bool running() const {
    siginfo_t info{};
    return ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }
  // True once the process is gone and reaped, by us or by the supervisor.
  bool gone() const { return ::kill(pid_, 0) != 0 || !running(); }
  // The signal that ended it, when it has ended and has not been reaped yet.
  std::optional<int> endingSignal() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_ || !WIFSIGNALED(status)) return std::nullopt;
    return WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

// A loopback port that accepts connections (the kernel completes them from
// the backlog; nobody calls accept).
class Listener {
 public:
  explicit Listener(int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("listen");
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port nothing listens on, as far as anyone can tell.
int closedPort() {
  Listener gone;
  return gone.port();
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(DaemonHealth, PortCheckAcceptsOnlyALoopbackPortThatAnswers) {
  Listener open;
  struct Case {
    const char* what;
    std::int64_t port;
    bool accepts;
  };
  const Case cases[] = {
      {"listening", open.port(), true},
      {"closed", closedPort(), false},
      {"zero", 0, false},
      {"negative", -1, false},
      // Must not wrap around to the open port.
      {"above 65535", 65536 + open.port(), false},
      {"far above", std::numeric_limits<std::int64_t>::max(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(daemon_detail::portAccepts(c.port, 250ms), c.accepts) << c.what;
}

TEST(DaemonHealth, PortThatNeverAnswersFailsWithinTheTimeout) {
  // A full accept queue makes the kernel drop further SYNs, so the connect
  // neither succeeds nor fails on its own.
  Listener full(0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(full.port()));
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(50ms);
  const auto start = Clock::now();
  EXPECT_FALSE(daemon_detail::portAccepts(full.port(), 250ms));
  EXPECT_LT(secondsSince(start), 5.0);
  for (int fd : fillers) ::close(fd);
}

TEST(DaemonHealth, RecordPassesOnlyWithALiveProcessAndAnAnsweringPort) {
  StandIn live;
  StandIn dead;
  const pid_t deadPid = dead.pid();
  ::kill(deadPid, SIGKILL);
  ::waitpid(deadPid, nullptr, 0);
  Listener open;
  const std::int64_t port = open.port();

  auto record = [](std::int64_t pid, std::int64_t port) {
    return daemonState{pid, port, "127.0.0.1:" + std::to_string(port), "fp", "host", "label"};
  };
  struct Case {
    const char* what;
    std::optional<daemonState> state;
    bool healthy;
  };
  const Case cases[] = {
      {"live and answering", record(live.pid(), port), true},
      {"no record", std::nullopt, false},
      {"pid zero", record(0, port), false},
      // kill(-1, 0) would succeed: it addresses every process we may signal.
      {"pid minus one", record(-1, port), false},
      // Truncated to pid_t this is 0, our own process group.
      {"pid beyond pid_t", record(std::int64_t{1} << 32, port), false},
      {"process gone", record(deadPid, port), false},
      {"port zero", record(live.pid(), 0), false},
      {"negative port", record(live.pid(), -port), false},
      {"port above 65535", record(live.pid(), 65536 + port), false},
      {"port closed", record(live.pid(), closedPort()), false},
  };
  for (const auto& c : cases) EXPECT_EQ(daemonHealthy(c.state), c.healthy) << c.what;
}

TEST(DaemonHealth, ExitedChildOfOursIsNotAliveAndIsReaped) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // Let it exit; it stays a zombie until someone waits for it.
  ASSERT_TRUE(test::waitUntil(
      [&] {
        siginfo_t info{};
        return ::waitid(P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
      },
      5s));
  EXPECT_FALSE(pidAlive(child));
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1) << "the zombie should have been reaped";
  EXPECT_EQ(errno, ECHILD);
}

TEST(DaemonKill, NonsensePidsSignalNobody) {
  StandIn bystander;
  // Each of these, passed on to kill(2) as it stands, would reach this test
  // process, its group or every process of the user.
  for (std::int64_t pid :
       {std::int64_t{0}, std::int64_t{-1}, -std::int64_t{bystander.pid()}, std::int64_t{1} << 32})
    killPID(pid);
  EXPECT_TRUE(bystander.running());
}

TEST(DaemonKill, ProcessThatEndsOnSigtermIsNotKeptWaitingFor) {
  StandIn polite;
  const auto start = Clock::now();
  killPID(polite.pid());
  // Our own exited child is reaped, so the 3 s grace period is not spent
  // on a zombie.
  EXPECT_LT(secondsSince(start), 2.5);
  EXPECT_TRUE(polite.gone());
}

TEST(DaemonKill, ProcessThatIgnoresSigtermIsKilledAfterTheGracePeriod) {
  StandIn stubborn(/*ignoreTerm=*/true);
  const auto start = Clock::now();
  killPID(stubborn.pid());
  const double took = secondsSince(start);
  EXPECT_GE(took, 2.5);
  EXPECT_LT(took, 10.0);
  ASSERT_TRUE(test::waitUntil([&] { return !stubborn.running(); }, 5s));
  EXPECT_EQ(stubborn.endingSignal(), SIGKILL);
}

// A private HOME per test; the supervisor reads it on every call.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) savedHome_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    if (savedHome_)
      ::setenv("HOME", savedHome_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

  fs::path data() const {
    return fs::path(home_.path()) / "Library/Application Support/embrix-tab";
  }
  fs::path recordFile(const std::string& stem) const {
    return data() / "tunnels" / (stem + ".json");
  }
  fs::path keyFile(const std::string& stem) const { return data() / "keys" / (stem + ".key"); }

  // A record and a key file, as a started tunnel leaves them.
  daemonState addTunnel(const std::string& fp, pid_t pid, int port) {
    daemonState s{pid, port, "127.0.0.1:" + std::to_string(port), fp, "host-" + fp, "label " + fp};
    EXPECT_TRUE(writeTunnelState(recordFile(fp), s));
    test::writeFile(keyFile(fp), "ss://key-" + fp + "\n");
    return s;
  }
  void writeLegacy(const daemonState& s) {
    EXPECT_TRUE(writeTunnelState(data() / "state.json", s));
  }

  void makeDirs() {
    ASSERT_TRUE(tunnelStatePath("x"));
    ASSERT_TRUE(keyPathFor("x"));
  }

  test::TempDir home_;
  std::optional<std::string> savedHome_;
};

TEST_F(SupervisorTest, StatusWithoutTunnelsIsExact) {
  EXPECT_EQ(json::encode(currentStatus()), R"({"ok":true,"running":false,"tunnels":[]})");
}

TEST_F(SupervisorTest, StatusOfOneTunnelRepeatsItsFieldsAtTopLevel) {
  makeDirs();
  StandIn daemon;
  Listener port;
  addTunnel("00000000000000aa", daemon.pid(), port.port());
  const std::string p = std::to_string(port.port());
  // A daemon that has said nothing about its server reads "unknown".
  const std::string entry = R"({"fingerprint":"00000000000000aa","health":"unknown",)"
                            R"("label":"label 00000000000000aa","listen":"127.0.0.1:)" +
                            p + R"(","port":)" + p + R"(,"serverHost":"host-00000000000000aa"})";
  EXPECT_EQ(json::encode(currentStatus()),
            R"({"fingerprint":"00000000000000aa","health":"unknown",)"
            R"("label":"label 00000000000000aa","listen":"127.0.0.1:)" +
                p + R"(","ok":true,"port":)" + p +
                R"(,"running":true,"serverHost":"host-00000000000000aa","tunnels":[)" + entry +
                "]}");
}

TEST_F(SupervisorTest, StatusOfTwoTunnelsListsThemInFileOrderOnly) {
  makeDirs();
  StandIn a, b;
  Listener pa, pb;
  addTunnel("bbbb", b.pid(), pb.port());
  addTunnel("aaaa", a.pid(), pa.port());
  const json::OutObject reply = currentStatus();
  for (const char* member : {"port", "listen", "serverHost", "label", "fingerprint", "health"})
    EXPECT_FALSE(reply.contains(member)) << member;
  EXPECT_EQ(std::get<bool>(reply.at("running").v), true);
  const auto& tunnels = std::get<std::vector<json::OutObject>>(reply.at("tunnels").v);
  ASSERT_EQ(tunnels.size(), 2u);
  EXPECT_EQ(std::get<std::string>(tunnels[0].at("fingerprint").v), "aaaa");
  EXPECT_EQ(std::get<std::string>(tunnels[1].at("fingerprint").v), "bbbb");
  EXPECT_EQ(tunnels[0].size(), 6u) << "the pid is never shown";
}

// The daemon's word on its server counts only when that very daemon left it.
TEST_F(SupervisorTest, HealthIsWhatTheRecordedDaemonLeftBesideItsRecord) {
  makeDirs();
  StandIn daemon;
  Listener port;
  addTunnel("cc", daemon.pid(), port.port());
  const std::string pid = std::to_string(daemon.pid());
  const std::string other = std::to_string(daemon.pid() + 1);
  struct Case {
    std::optional<std::string> file;
    std::string health, reason;
  };
  const Case cases[] = {
      {std::nullopt, "unknown", ""},
      {R"({"health":"failing","healthReason":"because","pid":)" + pid + "}", "failing", "because"},
      {R"({"health":"ok","pid":)" + pid + "}", "ok", ""},
      {R"({"health":"ok","healthReason":"stray","pid":)" + pid + "}", "ok", ""},
      {R"({"health":"failing","healthReason":"an earlier daemon","pid":)" + other + "}", "unknown",
       ""},
      {R"({"health":"failing","pid":)" + pid, "unknown", ""},  // caught while written
      {R"({"health":"sideways","pid":)" + pid + "}", "unknown", ""},
  };
  const fs::path file = data() / "tunnels" / "cc.health";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("(none)"));
    fs::remove(file);
    if (c.file) test::writeFile(file, *c.file);
    for (const json::OutObject& reply :
         {currentStatus(),
          startReply(readTunnelState(recordFile("cc"))->value_or(daemonState{}))}) {
      EXPECT_EQ(std::get<std::string>(reply.at("health").v), c.health);
      EXPECT_EQ(reply.contains("healthReason"), !c.reason.empty());
      if (!c.reason.empty()) {
        EXPECT_EQ(std::get<std::string>(reply.at("healthReason").v), c.reason);
      }
    }
  }
  // A record status drops takes its health file with it.
  StandIn gone;
  addTunnel("dd", gone.pid(), closedPort());
  test::writeFile(data() / "tunnels" / "dd.health", R"({"health":"ok","pid":1})");
  currentStatus();
  EXPECT_FALSE(fs::exists(data() / "tunnels" / "dd.health"));
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(SupervisorTest, StatusDropsUnhealthyRecordsWithoutSignallingTheirProcesses) {
  makeDirs();
  StandIn unreachable;  // alive, but its port is closed
  StandIn healthy;
  Listener port;
  addTunnel("dead", unreachable.pid(), closedPort());
  addTunnel("live", healthy.pid(), port.port());

  const json::OutObject reply = currentStatus();
  EXPECT_EQ(std::get<std::string>(reply.at("fingerprint").v), "live");
  EXPECT_FALSE(fs::exists(recordFile("dead")));
  EXPECT_FALSE(fs::exists(keyFile("dead")));
  EXPECT_TRUE(unreachable.running());
  EXPECT_TRUE(fs::exists(recordFile("live")));
  EXPECT_TRUE(fs::exists(keyFile("live")));
}

TEST_F(SupervisorTest, StopOneTunnelTerminatesItAndRemovesItsKeyFile) {
  makeDirs();
  StandIn stopped, kept;
  Listener p1, p2;
  addTunnel("one", stopped.pid(), p1.port());
  addTunnel("two", kept.pid(), p2.port());

  auto reply = stopCommand("one");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_TRUE(stopped.gone());
  EXPECT_FALSE(fs::exists(recordFile("one")));
  EXPECT_FALSE(fs::exists(keyFile("one")));
  EXPECT_TRUE(kept.running());
  EXPECT_TRUE(fs::exists(keyFile("two")));
  // The reply is the status after the stop.
  EXPECT_EQ(std::get<std::string>(reply->at("fingerprint").v), "two");
}

TEST_F(SupervisorTest, StopWithOddFingerprints) {
  makeDirs();
  StandIn unknownDaemon, other;
  Listener p1, p2;
  addTunnel("unknown", unknownDaemon.pid(), p1.port());
  addTunnel("other", other.pid(), p2.port());

  // Not a single file-name component: refused, nothing touched.
  auto refused = stopCommand("../x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(unknownDaemon.running());
  EXPECT_TRUE(other.running());

  // No such tunnel: fine, and answered with the status.
  auto none = stopCommand("0123456789abcdef");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(std::get<std::vector<json::OutObject>>(none->at("tunnels").v).size(), 2u);

  // Blank is not empty: it names the stem "unknown", not every tunnel.
  auto blank = stopCommand(" \t");
  ASSERT_TRUE(blank) << blank.error().message;
  EXPECT_TRUE(unknownDaemon.gone());
  EXPECT_FALSE(fs::exists(recordFile("unknown")));
  EXPECT_TRUE(other.running());
  EXPECT_EQ(std::get<std::string>(blank->at("fingerprint").v), "other");
}

TEST_F(SupervisorTest, StopAllIncludesTheLegacyRecordsDaemon) {
  makeDirs();
  StandIn a, b, migrated, legacy;
  Listener pa, pb, pm, pl;
  addTunnel("aaaa", a.pid(), pa.port());
  addTunnel("bbbb", b.pid(), pb.port());
  // A legacy record the listing moves into "tunnels" first...
  writeLegacy({migrated.pid(), pm.port(), "127.0.0.1:1", "cccc", "", ""});
  test::writeFile(data() / "transport.key", "ss://legacy\n");
  ASSERT_TRUE(listTunnelStates());
  // ...and then one it cannot move (no fingerprint), which stays behind.
  writeLegacy({legacy.pid(), pl.port(), "127.0.0.1:2", "", "", ""});
  // A key file whose tunnel has no record (killed before its record came).
  test::writeFile(keyFile("orphan"), "ss://orphan\n");

  auto reply = stopCommand("");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(json::encode(*reply), R"({"ok":true,"running":false,"tunnels":[]})");
  for (StandIn* s : {&a, &b, &migrated, &legacy}) EXPECT_TRUE(s->gone()) << s->pid();
  EXPECT_FALSE(fs::exists(data() / "state.json"));
  EXPECT_TRUE(fs::is_empty(data() / "tunnels"));
  // With nothing running, no key file is needed: also none a tunnel without
  // a record left. The legacy key file is the older layout's and stays.
  EXPECT_TRUE(fs::is_empty(data() / "keys"));
  EXPECT_TRUE(fs::exists(data() / "transport.key"));
}

TEST_F(SupervisorTest, StopAllLeavesUnreadableRecordsAlone) {
  makeDirs();
  test::writeFile(recordFile("half"), "{\"pid\": 1,");
  auto reply = stopCommand("");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_TRUE(fs::exists(recordFile("half")));
}

TEST_F(SupervisorTest, StartWaitEndsEarlyOnlyForADaemonThatHasExited) {
  makeDirs();
  const std::string expected = "daemon did not come up; see " + (data() / "host.log").string();
  {
    // Alive but silent: the whole wait, and the process is left alone.
    StandIn silent;
    const auto start = Clock::now();
    auto got = daemon_detail::awaitDaemon(recordFile("fp"), "fp", silent.pid(), 600ms, 80ms);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, expected);
    EXPECT_GE(secondsSince(start), 0.6);
    EXPECT_TRUE(silent.running());
  }
  {
    // Exited: the answer comes long before the wait is over, and the
    // zombie is reaped.
    const pid_t failed = ::fork();
    if (failed == 0) ::_exit(1);
    const auto start = Clock::now();
    auto got = daemon_detail::awaitDaemon(recordFile("fp"), "fp", failed, 60s, 80ms);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, expected);
    EXPECT_LT(secondsSince(start), 30.0);
    EXPECT_EQ(::waitpid(failed, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

// A start answered as failed must leave no daemon: one slower than the wait
// would come up unseen, a stuck one would linger. A record at the key's path
// naming another process is not the spawned daemon's and is left alone.
TEST_F(SupervisorTest, AFailedStartStopsItsDaemonAndRemovesItsKeyFile) {
  makeDirs();
  StandIn slow;
  StandIn other;
  test::writeFile(keyFile("fp"), "ss://planted\n");
  EXPECT_TRUE(writeTunnelState(
      recordFile("fp"), {other.pid(), 1, "127.0.0.1:1", "ffffffffffffffff", "host", "label"}));
  auto got = daemon_detail::finishStart(recordFile("fp"), "fp", slow.pid(), 300ms, 80ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "daemon did not come up; see " + (data() / "host.log").string());
  EXPECT_TRUE(slow.gone());
  EXPECT_FALSE(fs::exists(keyFile("fp")));
  EXPECT_TRUE(other.running());
}

// With a poll far longer than the wait, only the watch can end it early: a
// success here, or an answer long before the wait is over, means the record
// or the daemon's end woke it.
TEST_F(SupervisorTest, StartWaitWakesWhenTheRecordIsWrittenOrTheDaemonEnds) {
  makeDirs();
  constexpr std::chrono::milliseconds kNoPoll = std::chrono::hours(1);
  {
    StandIn daemon;
    Listener port;
    const daemonState want{daemon.pid(), port.port(), "127.0.0.1:" + std::to_string(port.port()),
                           "fp",         "host",      "label"};
    // Another tunnel's record and a record at this path for another key come
    // first: neither may end the wait, and neither may stall it.
    std::thread writer([&] {
      std::this_thread::sleep_for(200ms);
      EXPECT_TRUE(writeTunnelState(recordFile("other"), want));
      std::this_thread::sleep_for(100ms);
      daemonState wrong = want;
      wrong.Fingerprint = "ffffffffffffffff";
      EXPECT_TRUE(writeTunnelState(recordFile("fp"), wrong));
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(writeTunnelState(recordFile("fp"), want));
    });
    auto got = daemon_detail::awaitDaemon(recordFile("fp"), "fp", daemon.pid(), 60s, kNoPoll);
    writer.join();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->Port, port.port());
    EXPECT_EQ(got->Fingerprint, "fp");
  }
  {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t failing = ::fork();
    if (failing == 0) {
      // Ends when the write end closes: on the trigger, or with this process.
      ::close(ready[1]);
      char c;
      (void)!::read(ready[0], &c, 1);
      ::_exit(1);
    }
    ::close(ready[0]);
    // Ends once the wait is under way, not before it starts.
    std::thread trigger([&] {
      std::this_thread::sleep_for(200ms);
      ::close(ready[1]);
    });
    const auto start = Clock::now();
    auto got = daemon_detail::awaitDaemon(recordFile("fp2"), "fp2", failing, 60s, kNoPoll);
    trigger.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "daemon did not come up; see " + (data() / "host.log").string());
    EXPECT_LT(secondsSince(start), 30.0);
  }
}

}  // namespace
}  // namespace embrix
