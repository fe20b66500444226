// start, stop and status through the native channel of the real binary, with
// a temporary HOME and a real Shadowsocks server. Daemons outlive the host
// that started them, so this test process becomes their subreaper: it reaps
// them when they end (as launchd would) and stops every one it finds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "host/access_key.h"
#include "host/base64.h"
#include "host/json.h"
#include "host/paths.h"
#include "host/unique_fd.h"
#include "support/http_fixture.h"
#include "support/process.h"
#include "support/serve_daemon.h"
#include "support/ss_server.h"

namespace embrix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using test::allPids;
using test::cmdlineOf;
using test::daemonsUnder;

std::optional<std::string> slurp(const fs::path& p) {
  return test::readFile(p.string());
}

// Fields of /proc/<pid>/stat after the command name.
struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  pid_t session = 0;
  std::string comm;
};

std::optional<ProcStat> procStat(pid_t pid) {
  auto text = slurp("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  const auto open = text->find('(');
  const auto close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcStat s;
  s.comm = text->substr(open + 1, close - open - 1);
  std::istringstream rest(text->substr(close + 1));
  pid_t pgrp = 0;
  rest >> s.state >> s.ppid >> pgrp >> s.session;
  return s;
}

// The program as a shell would find it (the test runner does not search PATH).
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const fs::path candidate = fs::path(dirs.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
  }
  return name;
}

bool processGone(pid_t pid) {
  auto st = procStat(pid);
  return !st || st->state == 'Z';
}

// Daemons that end after their host has gone become children of this
// process. Only those are reaped here (session leaders named embrix-host),
// so exit statuses of the children the tests wait for are left alone.
class DaemonReaper : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    thread_ = std::thread([this] {
      while (!stop_) {
        reapOnce();
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  void TearDown() override {
    stop_ = true;
    thread_.join();
  }

 private:
  static void reapOnce() {
    const pid_t self = ::getpid();
    for (pid_t pid : allPids()) {
      auto st = procStat(pid);
      if (st && st->ppid == self && st->state == 'Z' && st->session == pid &&
          st->comm == "embrix-host")
        ::waitpid(pid, nullptr, WNOHANG);
    }
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
[[maybe_unused]] ::testing::Environment* const kReaper =
    ::testing::AddGlobalTestEnvironment(new DaemonReaper);

// One native-mode host with pipes on its standard input and output, driven
// one framed request at a time as the extension drives it.
class NativeSession {
 public:
  NativeSession(const std::string& home, const std::string& stderrPath) {
    test::SpawnOptions o;
    o.argv = {test::hostBinary()};
    o.env = {{"HOME", home}};
    o.pipeStdin = true;
    o.pipeStdout = true;
    o.stderrPath = stderrPath;
    child_ = test::spawnProcess(o);
  }

  pid_t pid() const { return child_.pid(); }
  void send(std::string_view json) { ASSERT_TRUE(child_.writeStdin(test::nativeFrame(json))); }
  // The next reply's JSON text; empty when none came.
  std::string receive(std::chrono::milliseconds timeout = 40s) {
    const std::string prefix = child_.readStdout(4, timeout);
    if (prefix.size() != 4) return {};
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(prefix[i]);
    return child_.readStdout(n, timeout);
  }
  std::string request(std::string_view json) {
    send(json);
    return receive();
  }
  // Ends the channel as the browser does and waits for the host to exit.
  std::optional<test::ExitStatus> finish() {
    child_.closeStdin();
    return child_.guard().wait(10s);
  }
  int stdoutFd() const { return child_.stdoutFd(); }

 private:
  test::Child child_;
};

std::string startRequest(std::string_view key) {
  std::string out = R"({"cmd":"start","key":)";
  json::appendString(out, key);
  return out + "}";
}
std::string stopRequest(std::string_view fingerprint) {
  std::string out = R"({"cmd":"stop","fingerprint":)";
  json::appendString(out, fingerprint);
  return out + "}";
}
constexpr std::string_view kStatus = R"({"cmd":"status"})";

json::Value parsed(const std::string& reply) {
  auto v = json::parse(reply);
  EXPECT_TRUE(v && v->isObject()) << reply;
  return v ? *v : json::Value{};
}
const json::Value* member(const json::Value& obj, std::string_view name) {
  const json::Value* found = nullptr;
  for (const auto& [k, v] : obj.object)
    if (k == name) found = &v;
  return found;
}
std::string text(const json::Value& obj, std::string_view name) {
  const json::Value* v = member(obj, name);
  return v ? v->text : std::string();
}
std::vector<std::string> memberNames(const json::Value& obj) {
  std::vector<std::string> names;
  for (const auto& [k, v] : obj.object) names.push_back(k);
  return names;
}

// What a SOCKS5 client gets for a CONNECT to 127.0.0.1:`target` carrying
// `payload`: the reply code and every byte after the reply until the end of
// the stream (or `wait` without a byte). -1 when the daemon never replied.
struct Exchange {
  int replyCode = -1;
  std::string answer;
};
Exchange exchange(std::int64_t socksPort, int target, std::string_view payload,
                  std::chrono::seconds wait = 10s) {
  Exchange out;
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  timeval tv{static_cast<time_t>(wait.count()), 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(socksPort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return out;
  auto request = test::socksConnect("127.0.0.1", static_cast<std::uint16_t>(target));
  request.insert(request.end(), payload.begin(), payload.end());
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return out;
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  // Method choice (2 bytes), then a reply of 10 bytes for an IPv4 address.
  if (got.size() >= 4) out.replyCode = static_cast<unsigned char>(got[3]);
  if (got.size() > 12) out.answer = got.substr(12);
  return out;
}

std::string keyFor(const std::string& method, const std::string& password, int port) {
  return "ss://" +
         encodeBase64(method + ":" + password, Base64Alphabet::urlSafe, Base64Padding::none) +
         "@127.0.0.1:" + std::to_string(port);
}

std::size_t countOf(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size()))
    ++n;
  return n;
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class SupervisorNative : public ::testing::Test {
 protected:
  void TearDown() override {
    // Stop everything through the product first, then make sure by PID.
    {
      NativeSession s = session();
      s.request(stopRequest(""));
      s.finish();
    }
    for (pid_t pid : daemonsUnder(home_.path())) {
      ADD_FAILURE() << "daemon " << pid << " outlived stop";
      ::kill(pid, SIGKILL);
    }
  }

  NativeSession session() { return NativeSession(home_.path(), home_ / "host-stderr.log"); }

  fs::path data() const {
    return fs::path(home_.path()) / "Library" / "Application Support" / "embrix-tab";
  }
  fs::path recordFile(const std::string& fp) const { return data() / "tunnels" / (fp + ".json"); }
  fs::path keyFile(const std::string& fp) const { return data() / "keys" / (fp + ".key"); }
  std::optional<daemonState> record(const std::string& fp) const {
    auto r = readTunnelState(recordFile(fp));
    return r ? *r : std::nullopt;
  }

  test::TempDir home_;
};

TEST_F(SupervisorNative, StartSpawnsOneDaemonThatEveryFormOfTheKeyReuses) {
  auto ss = test::startSsServer("chacha20-ietf-poly1305", "start-reuse-password");
  test::LoopbackServer web(test::LoopbackServer::Mode::http, "127.0.0.1",
                           "hello through the tunnel");
  const std::string key = ss->transportText();
  const std::string ssPort = std::to_string(ss->port());

  NativeSession host = session();
  const std::string first = host.request(startRequest(key));
  const json::Value reply = parsed(first);
  EXPECT_EQ(memberNames(reply),
            (std::vector<std::string>{"fingerprint", "health", "label", "listen", "ok", "port",
                                      "running", "serverHost"}))
      << first;
  EXPECT_EQ(text(reply, "health"), "unknown");
  const std::string fp = text(reply, "fingerprint");
  const std::string port = member(reply, "port") ? member(reply, "port")->text : "";
  EXPECT_NE(first.find(R"("ok":true)"), std::string::npos);
  EXPECT_NE(first.find(R"("running":true)"), std::string::npos);
  EXPECT_EQ(text(reply, "listen"), "127.0.0.1:" + port);
  EXPECT_EQ(text(reply, "serverHost"), "127.0.0.1");
  EXPECT_EQ(text(reply, "label"), "127.0.0.1:" + ssPort);
  ASSERT_EQ(fp.size(), 16u) << first;

  // The record and key file on disk, with the modes they were created with.
  const auto rec = record(fp);
  ASSERT_TRUE(rec);
  EXPECT_EQ(std::to_string(rec->Port), port);
  EXPECT_EQ(slurp(keyFile(fp)), key + "\n");
  EXPECT_EQ(modeOf(keyFile(fp)), 0600);
  for (const fs::path& dir : {data(), data() / "tunnels", data() / "keys"})
    EXPECT_EQ(modeOf(dir), 0700) << dir;

  // The daemon: our executable in serve mode, in a session of its own, with
  // nothing of the host's but the environment.
  const auto daemonPid = static_cast<pid_t>(rec->PID);
  EXPECT_EQ(cmdlineOf(daemonPid),
            (std::vector<std::string>{test::hostBinary(), "serve", "--listen", "127.0.0.1:0",
                                      "--key-file", keyFile(fp).string(), "--state-file",
                                      recordFile(fp).string()}));
  const auto st = procStat(daemonPid);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->session, daemonPid);
  const std::string fdDir = "/proc/" + std::to_string(daemonPid) + "/fd/";
  EXPECT_EQ(fs::read_symlink(fdDir + "0"), "/dev/null");
  EXPECT_EQ(fs::read_symlink(fdDir + "1"), data() / "host.log");
  EXPECT_EQ(fs::read_symlink(fdDir + "2"), data() / "host.log");
  const std::string hostFds = "/proc/" + std::to_string(host.pid()) + "/fd/";
  const std::set<std::string> hostPipes = {fs::read_symlink(hostFds + "0"),
                                           fs::read_symlink(hostFds + "1")};
  for (const auto& e : fs::directory_iterator(fdDir))
    EXPECT_FALSE(hostPipes.contains(fs::read_symlink(e.path())))
        << "the daemon holds the host's channel on fd " << e.path().filename();

  // The tunnel carries traffic.
  const auto fetched = test::runProcess(
      {.argv = {onPath("curl"), "-sS", "--max-time", "10", "--socks5-hostname", "127.0.0.1:" + port,
                "http://127.0.0.1:" + std::to_string(web.port()) + "/"}});
  EXPECT_EQ(fetched.out, web.body()) << fetched.err;

  // Other pastings of the same key, from another host process: same reply,
  // same daemon, key file untouched.
  struct stat keyBefore {};
  ASSERT_EQ(::stat(keyFile(fp).c_str(), &keyBefore), 0);
  NativeSession other = session();
  const std::string pastes[] = {
      "  " + key + "\n",
      key + "/?note=1#my%20server",
      "Here is my key: " + key + " enjoy",
  };
  // The same reply, but for what the daemon has learnt from that fetch.
  std::string afterFetch = first;
  afterFetch.replace(afterFetch.find(R"("health":"unknown")"), 18, R"("health":"ok")");
  for (const auto& paste : pastes) {
    EXPECT_EQ(other.request(startRequest(paste)), afterFetch) << paste;
    EXPECT_EQ(record(fp), rec) << paste;
  }
  struct stat keyAfter {};
  ASSERT_EQ(::stat(keyFile(fp).c_str(), &keyAfter), 0);
  EXPECT_EQ(keyAfter.st_mtim.tv_sec, keyBefore.st_mtim.tv_sec);
  EXPECT_EQ(keyAfter.st_mtim.tv_nsec, keyBefore.st_mtim.tv_nsec);
  EXPECT_EQ(daemonsUnder(home_.path()), std::vector<pid_t>{daemonPid});
}

TEST_F(SupervisorNative, StatusAndStopFollowTheDaemons) {
  auto ssA = test::startSsServer("aes-128-gcm", "status-password-a");
  auto ssB = test::startSsServer("aes-256-gcm", "status-password-b");
  NativeSession host = session();
  EXPECT_EQ(host.request(std::string(kStatus)), R"({"ok":true,"running":false,"tunnels":[]})");

  const std::string fpA =
      text(parsed(host.request(startRequest(ssA->transportText()))), "fingerprint");
  const std::string fpB =
      text(parsed(host.request(startRequest(ssB->transportText()))), "fingerprint");
  ASSERT_FALSE(fpA.empty());
  ASSERT_FALSE(fpB.empty());

  // Two tunnels: listed, nothing repeated at the top level.
  const json::Value two = parsed(host.request(std::string(kStatus)));
  EXPECT_EQ(memberNames(two), (std::vector<std::string>{"ok", "running", "tunnels"}));
  ASSERT_TRUE(member(two, "tunnels"));
  EXPECT_EQ(member(two, "tunnels")->array.size(), 2u);

  // A daemon killed outright leaves its record; the next status clears it.
  const auto recA = record(fpA);
  ASSERT_TRUE(recA);
  ::kill(static_cast<pid_t>(recA->PID), SIGKILL);
  ASSERT_TRUE(test::waitUntil([&] { return processGone(static_cast<pid_t>(recA->PID)); }, 5s));
  ASSERT_TRUE(fs::exists(recordFile(fpA)));
  const std::string one = host.request(std::string(kStatus));
  const json::Value oneV = parsed(one);
  EXPECT_EQ(text(oneV, "fingerprint"), fpB) << one;
  EXPECT_EQ(member(oneV, "tunnels")->array.size(), 1u);
  EXPECT_FALSE(fs::exists(recordFile(fpA)));
  EXPECT_FALSE(fs::exists(keyFile(fpA)));
  EXPECT_TRUE(fs::exists(keyFile(fpB)));

  // Stopping: a name that is not a file name is refused and stops nothing; an
  // unknown tunnel is fine; a known one ends its daemon.
  const auto recB = record(fpB);
  ASSERT_TRUE(recB);
  const json::Value refused = parsed(host.request(stopRequest("../x")));
  EXPECT_EQ(memberNames(refused), (std::vector<std::string>{"error", "ok"}));
  EXPECT_FALSE(processGone(static_cast<pid_t>(recB->PID)));
  EXPECT_EQ(text(parsed(host.request(stopRequest("0000000000000000"))), "fingerprint"), fpB);
  EXPECT_EQ(host.request(stopRequest(fpB)), R"({"ok":true,"running":false,"tunnels":[]})");
  EXPECT_TRUE(processGone(static_cast<pid_t>(recB->PID)));
  EXPECT_FALSE(fs::exists(recordFile(fpB)));
  // A stopped tunnel leaves nothing on disk that holds its password.
  EXPECT_FALSE(fs::exists(keyFile(fpB)));
  EXPECT_TRUE(fs::is_empty(data() / "keys"));
  EXPECT_EQ(host.finish().value_or(test::ExitStatus{}).code, 0);
}

TEST_F(SupervisorNative, StartReplacesARecordedProcessThatDoesNotServe) {
  auto ss = test::startSsServer("aes-128-gcm", "replace-password");
  const std::string key = ss->transportText();
  NativeSession host = session();
  const std::string fp = text(parsed(host.request(startRequest(key))), "fingerprint");
  ASSERT_FALSE(fp.empty());
  host.request(stopRequest(fp));

  // What a wedged daemon leaves: a live process whose port does not answer,
  // and a key file someone has spoiled.
  test::Child wedged = test::spawnProcess({{.argv = {"/bin/sleep", "60"}}});
  ASSERT_TRUE(writeTunnelState(
      recordFile(fp), {wedged.pid(), test::freePort(), "127.0.0.1:1", fp, "127.0.0.1", "stale"}));
  test::writeFile(keyFile(fp), "not a key");

  const json::Value reply = parsed(host.request(startRequest(key)));
  EXPECT_EQ(text(reply, "fingerprint"), fp);
  const auto ended = wedged.guard().wait(5s);
  ASSERT_TRUE(ended) << "the recorded process was left running";
  EXPECT_EQ(ended->signal, SIGTERM);
  const auto rec = record(fp);
  ASSERT_TRUE(rec);
  EXPECT_NE(rec->PID, wedged.pid());
  EXPECT_EQ(rec->Label, text(reply, "label"));
  EXPECT_EQ(slurp(keyFile(fp)), key + "\n");
}

TEST_F(SupervisorNative, DaemonOutlivesTheHostWithoutHoldingItsPipes) {
  auto ss = test::startSsServer("aes-256-gcm", "outlive-password");
  std::string fp;
  std::int64_t port = 0;
  {
    NativeSession host = session();
    const json::Value reply = parsed(host.request(startRequest(ss->transportText())));
    fp = text(reply, "fingerprint");
    ASSERT_TRUE(record(fp));
    port = record(fp)->Port;
    ASSERT_TRUE(host.finish());
    // The host has exited: whoever reads its standard output must see the
    // end of it now, even though the daemon lives on.
    pollfd p{host.stdoutFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "host's stdout still open after it exited";
    char c;
    EXPECT_EQ(::read(host.stdoutFd(), &c, 1), 0);
  }
  const auto daemon = static_cast<pid_t>(record(fp)->PID);
  EXPECT_FALSE(processGone(daemon));
  EXPECT_TRUE(test::portAccepts(static_cast<std::uint16_t>(port)));

  // A later host finds it and stops it (it is no child of that host).
  NativeSession later = session();
  EXPECT_EQ(text(parsed(later.request(std::string(kStatus))), "fingerprint"), fp);
  EXPECT_EQ(later.request(stopRequest("")), R"({"ok":true,"running":false,"tunnels":[]})");
  EXPECT_TRUE(test::waitUntil([&] { return processGone(daemon); }, 5s));
}

TEST_F(SupervisorNative, ConcurrentStartsOfOneKeyShareOneDaemon) {
  auto ss = test::startSsServer("chacha20-ietf-poly1305", "concurrent-password");
  constexpr int kHosts = 3;
  std::vector<NativeSession> hosts;
  for (int i = 0; i < kHosts; ++i) hosts.push_back(session());
  // Different pastings, sent as close together as we can.
  const std::string key = ss->transportText();
  const std::string pastes[kHosts] = {key, " " + key + " ", key + "#name"};
  for (int i = 0; i < kHosts; ++i) hosts[i].send(startRequest(pastes[i]));
  std::set<std::string> replies;
  for (auto& h : hosts) replies.insert(h.receive());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies.begin()->find(R"("ok":true)"), std::string::npos) << *replies.begin();
  EXPECT_EQ(daemonsUnder(home_.path()).size(), 1u);
}

TEST_F(SupervisorNative, DaemonThatCannotComeUpIsReportedWithTheLogPath) {
  auto ss = test::startSsServer("aes-128-gcm", "never-used-password");
  // Resolves fine, but no daemon can build a dialer for an unknown cipher.
  const std::string key = "ss://" + std::string("Ym9ndXMtY2lwaGVyOlRvcFNlY3JldFB3") +
                          "@127.0.0.1:" + std::to_string(ss->port());  // bogus-cipher:TopSecretPw

  // Meanwhile a healthy record for another tunnel appears at this tunnel's
  // path, and must not be taken for this tunnel's daemon.
  test::Child decoyProcess = test::spawnProcess({{.argv = {"/bin/sleep", "60"}}});
  test::LoopbackServer decoyPort(test::LoopbackServer::Mode::echo);
  std::atomic<bool> done{false};
  std::thread decoy([&] {
    while (!done) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(data() / "keys", ec)) {
        const std::string stem = e.path().stem();
        (void)writeTunnelState(recordFile(stem), {decoyProcess.pid(), decoyPort.port(),
                                                  "127.0.0.1:" + std::to_string(decoyPort.port()),
                                                  "ffffffffffffffff", "decoy", "decoy"});
      }
      std::this_thread::sleep_for(50ms);
    }
  });

  NativeSession host = session();
  const auto start = Clock::now();
  const std::string reply = host.request(startRequest(key));
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  decoy.join();

  const std::string logFile = data() / "host.log";
  std::string expected = R"({"error":)";
  json::appendString(expected, "daemon did not come up; see " + logFile);
  EXPECT_EQ(reply, expected + R"(,"ok":false})");
  // The daemon failed at once, so the answer did not wait for the start
  // wait to run out, and no daemon is left behind.
  EXPECT_LT(took, 7.0);
  EXPECT_TRUE(daemonsUnder(home_.path()).empty());
  EXPECT_EQ(slurp(logFile).value_or("").find("TopSecretPw"), std::string::npos);
  EXPECT_TRUE(decoyProcess.guard().wait(0ms) == std::nullopt) << "the decoy must not be signalled";
}

// The entry of `fp` in a status reply (the reply itself when it has none).
json::Value entryOf(const json::Value& status, const std::string& fp) {
  if (const json::Value* tunnels = member(status, "tunnels"))
    for (const auto& t : tunnels->array)
      if (text(t, "fingerprint") == fp) return t;
  return {};
}

TEST_F(SupervisorNative, HealthComesFromTheTrafficTheTunnelCarries) {
  const std::string method = "chacha20-ietf-poly1305";
  auto ss = test::startSsServer(method, "the-right-password");
  test::LoopbackServer web(test::LoopbackServer::Mode::http, "127.0.0.1", "page body");
  const std::string request = "GET / HTTP/1.0\r\nHost: x\r\n\r\n";
  NativeSession host = session();

  // A wrong password: the server takes the data and never answers.
  const json::Value started =
      parsed(host.request(startRequest(keyFor(method, "a-wrong-password", ss->port()))));
  const std::string fp = text(started, "fingerprint");
  ASSERT_FALSE(fp.empty());
  EXPECT_EQ(text(started, "health"), "unknown");
  EXPECT_FALSE(member(started, "healthReason"));
  const std::int64_t port = record(fp)->Port;
  auto health = [&] { return entryOf(parsed(host.request(std::string(kStatus))), fp); };
  // The server holds such connections open and silent; the client gives up
  // on each, as a browser does, only sooner.
  for (int i = 1; i <= 3; ++i) {
    const Exchange got = exchange(port, web.port(), request, 2s);
    EXPECT_EQ(got.replyCode, 0);
    EXPECT_EQ(got.answer, "");
    if (i < 3) {
      EXPECT_EQ(text(health(), "health"), "unknown") << "after connection " << i;
    }
  }
  const auto third = Clock::now();
  json::Value failing;
  EXPECT_TRUE(test::waitUntil(
      [&] {
        failing = health();
        return text(failing, "health") == "failing";
      },
      5s));
  // Nothing polls: the state changes as the third connection ends.
  std::printf("failing shown %.0f ms after the third silent connection\n",
              std::chrono::duration<double, std::milli>(Clock::now() - third).count());
  EXPECT_NE(text(failing, "healthReason")
                .find("check the key's password and cipher, or whether the server is reachable "
                      "from this network"),
            std::string::npos)
      << text(failing, "healthReason");
  // The single tunnel's copy at the top level says the same.
  const json::Value top = parsed(host.request(std::string(kStatus)));
  EXPECT_EQ(text(top, "health"), "failing");
  EXPECT_EQ(text(top, "healthReason"), text(failing, "healthReason"));
  // A reusing start shows it too; more silence changes nothing and logs nothing.
  EXPECT_EQ(text(parsed(host.request(startRequest(keyFor(method, "a-wrong-password", ss->port())))),
                 "health"),
            "failing");
  exchange(port, web.port(), request, 2s);
  const std::string log = slurp(data() / "host.log").value_or("");
  EXPECT_EQ(countOf(log, "tunnel failing: "), 1u) << log;
  EXPECT_EQ(log.find("a-wrong-password"), std::string::npos);

  // The right password on the same server: ok after one exchange.
  const json::Value right = parsed(host.request(startRequest(ss->transportText())));
  const std::string rightFp = text(right, "fingerprint");
  EXPECT_EQ(exchange(record(rightFp)->Port, web.port(), request).answer.find("page body") !=
                std::string::npos,
            true);
  EXPECT_TRUE(test::waitUntil(
      [&] {
        return text(entryOf(parsed(host.request(std::string(kStatus))), rightFp), "health") == "ok";
      },
      5s));
  const json::Value ok = entryOf(parsed(host.request(std::string(kStatus))), rightFp);
  EXPECT_FALSE(member(ok, "healthReason"));

  // A server that refuses connections: failing, and the reason says so.
  const int closedPort = test::freePort();
  const json::Value refusing =
      parsed(host.request(startRequest(keyFor(method, "any-password", closedPort))));
  const std::string refusingFp = text(refusing, "fingerprint");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(exchange(record(refusingFp)->Port, web.port(), request).replyCode, 5);
  json::Value refused;
  EXPECT_TRUE(test::waitUntil(
      [&] {
        refused = entryOf(parsed(host.request(std::string(kStatus))), refusingFp);
        return text(refused, "health") == "failing";
      },
      5s));
  EXPECT_NE(text(refused, "healthReason").find("refused"), std::string::npos)
      << text(refused, "healthReason");

  // Stopping takes what the daemon said with its record.
  const fs::path healthFile = data() / "tunnels" / (fp + ".health");
  EXPECT_TRUE(fs::exists(healthFile));
  host.request(stopRequest(fp));
  EXPECT_FALSE(fs::exists(healthFile));
}

TEST_F(SupervisorNative, OneSlowTargetDoesNotMakeTheTunnelFailing) {
  auto ss = test::startSsServer("aes-128-gcm", "slow-target-password");
  // Answers each connection 3 s after its request.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread slow([&] {
    pollfd p{listener.get(), POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return;
    UniqueFd conn(::accept(listener.get(), nullptr, nullptr));
    char buf[256];
    (void)::recv(conn.get(), buf, sizeof buf, 0);
    std::this_thread::sleep_for(3s);
    (void)::send(conn.get(), "late answer", 11, MSG_NOSIGNAL);
  });

  NativeSession host = session();
  const std::string fp =
      text(parsed(host.request(startRequest(ss->transportText()))), "fingerprint");
  ASSERT_FALSE(fp.empty());
  const std::int64_t port = record(fp)->Port;
  Exchange got;
  std::thread client([&] { got = exchange(port, ntohs(addr.sin_port), "question", 20s); });
  // While the answer is on its way, and after it came.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(text(entryOf(parsed(host.request(std::string(kStatus))), fp), "health"), "unknown");
  client.join();
  slow.join();
  EXPECT_EQ(got.answer, "late answer");
  EXPECT_TRUE(test::waitUntil(
      [&] {
        return text(entryOf(parsed(host.request(std::string(kStatus))), fp), "health") == "ok";
      },
      5s));
  EXPECT_EQ(countOf(slurp(data() / "host.log").value_or(""), "tunnel failing"), 0u);
}

// A daemon logs that it listens just after its record appears, so a start's
// reply can come before that line; tests that compare the log wait for it.
bool bothSaidTheyListen(const fs::path& log) {
  return test::waitUntil(
      [&] { return countOf(slurp(log).value_or(""), "SOCKS5 listening on") >= 2; }, 5s);
}

TEST_F(SupervisorNative, StatusChecksLeaveTheLogAlone) {
  auto ssA = test::startSsServer("aes-128-gcm", "quiet-password-a");
  auto ssB = test::startSsServer("aes-256-gcm", "quiet-password-b");
  NativeSession host = session();
  ASSERT_FALSE(
      text(parsed(host.request(startRequest(ssA->transportText()))), "fingerprint").empty());
  ASSERT_FALSE(
      text(parsed(host.request(startRequest(ssB->transportText()))), "fingerprint").empty());
  ASSERT_TRUE(bothSaidTheyListen(data() / "host.log"));
  const std::string before = slurp(data() / "host.log").value_or("");
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(member(parsed(host.request(std::string(kStatus))), "tunnels")->array.size(), 2u);
  // Each status checked both daemons by connecting and closing; the log is
  // read after the daemons have had time to write whatever they would.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(slurp(data() / "host.log").value_or(""), before);
}

TEST_F(SupervisorNative, HostLogRotatesAndEveryDaemonFollows) {
  // Two daemons whose CONNECTs fail, each failure a log line naming its
  // destination; nothing listens where their keys point.
  NativeSession host = session();
  std::vector<std::int64_t> ports;
  std::vector<pid_t> pids;
  for (const char* password : {"rotation-a", "rotation-b"}) {
    const std::string fp =
        text(parsed(host.request(startRequest(keyFor("aes-128-gcm", password, test::freePort())))),
             "fingerprint");
    ASSERT_TRUE(record(fp)) << fp;
    ports.push_back(record(fp)->Port);
    pids.push_back(static_cast<pid_t>(record(fp)->PID));
  }
  auto connectTo = [](std::int64_t port, const std::string& name) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const auto request = test::socksConnect(name, 80);
    ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    char buf[64];
    while (::recv(fd.get(), buf, sizeof buf, 0) > 0) {
    }
  };
  const fs::path log = data() / "host.log";
  const fs::path older = data() / "host.log.1";
  auto logHas = [](const fs::path& p, const std::string& what) {
    return slurp(p).value_or("").find(what) != std::string::npos;
  };

  // That line must be in before the fill, or it would be the one to rotate
  // the file.
  ASSERT_TRUE(bothSaidTheyListen(log));

  // Past the limit: the next line (from the first daemon) rotates the file.
  {
    std::ofstream fill(log, std::ios::app);
    const std::string line(1023, 'x');
    for (int i = 0; i < 1024; ++i) fill << line << '\n';
  }
  connectTo(ports[0], "before-rotation.example");
  ASSERT_TRUE(test::waitUntil([&] { return fs::exists(older); }, 5s));
  EXPECT_TRUE(logHas(older, "before-rotation.example"));

  // Both daemons' later lines, and their standard error, reach the new file.
  connectTo(ports[0], "after-rotation-a.example");
  connectTo(ports[1], "after-rotation-b.example");
  EXPECT_TRUE(test::waitUntil(
      [&] {
        return logHas(log, "after-rotation-a.example") && logHas(log, "after-rotation-b.example");
      },
      5s))
      << slurp(log).value_or("");
  EXPECT_FALSE(logHas(log, std::string(1023, 'x')));
  EXPECT_FALSE(logHas(older, "after-rotation"));
  EXPECT_LT(fs::file_size(log), 64u * 1024);
  for (pid_t pid : pids) {
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd/";
    EXPECT_EQ(fs::read_symlink(fdDir + "1"), log);
    EXPECT_EQ(fs::read_symlink(fdDir + "2"), log);
  }
}

// The executable opens libcrypto on the first call into it, and only a
// daemon's tunnels make one: the native host's requests leave it unmapped
// (so it is no dependency of the executable either), a start included, which
// still answers the key's own fingerprint, computed here with OpenSSL.
TEST_F(SupervisorNative, NoRequestOfTheNativeHostLoadsLibcrypto) {
  auto ss = test::startSsServer("aes-128-gcm", "first-use-password");
  const std::string key = ss->transportText();
  NativeSession host = session();
  const auto mapped = [&] {
    const auto maps = test::readFile("/proc/" + std::to_string(host.pid()) + "/maps");
    EXPECT_TRUE(maps);
    return maps && maps->find("/libcrypto.") != std::string::npos;
  };
  const std::string requests[] = {R"({"cmd":"version"})", std::string(kStatus), stopRequest(""),
                                  startRequest(key)};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  std::string expected;
  for (int i = 0; i < 8; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    expected += {kHex[digest[i] >> 4], kHex[digest[i] & 0xF]};
  }
  for (const std::string& request : requests) {
    const json::Value reply = parsed(host.request(request));
    const json::Value* ok = member(reply, "ok");
    EXPECT_TRUE(ok && ok->boolean) << request;
    EXPECT_FALSE(mapped()) << request;
    if (request.find("start") != std::string::npos) {
      EXPECT_EQ(text(reply, "fingerprint"), expected);
    }
  }
  const auto ended = host.finish();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
}

}  // namespace
}  // namespace embrix
