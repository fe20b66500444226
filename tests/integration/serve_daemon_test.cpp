// The real binary in serve mode with a real ss-server, a temporary HOME and
// real SOCKS5 clients (curl, and raw sockets for the edges curl never sends).
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "host/paths.h"
#include "support/http_fixture.h"
#include "support/process.h"
#include "support/scripted_ss_server.h"
#include "support/ss_server.h"

namespace embrix {
namespace {

using asio::ip::tcp;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LoopbackServer;
using Bytes = std::vector<std::uint8_t>;

// Servers and keys in these tests are built with this password, so finding it in host.log or on
// standard error means that a secret got out.
constexpr char kPassword[] = "s3cret-Pa55word";

// The data directory under the temporary HOME: host.log lies directly in it, and records written
// without --state-file go to its "tunnels" folder.
std::string dataDir(const test::TempDir& home) {
  return home / "Library/Application Support/embrix-tab";
}

// One daemon under a temporary HOME, stopped by its PID at the end.
class Daemon {
 public:
  // Starts the binary at once but does not wait for it. It listens on port 0, so the system picks
  // a free port and the real number is known only from the record: call waitForRecord before
  // port() or record(). Without a state file statePath_ stays empty, and waitForRecord must then
  // be given a path.
  explicit Daemon(const std::string& transport, bool withStateFile = true)
      : keyFile_(home_ / "transport.key"), stderrPath_(home_ / "stderr.log") {
    test::writeFile(keyFile_, transport + "\n");
    test::SpawnOptions options;
    options.argv = {test::hostBinary(), "serve", "--listen", "127.0.0.1:0", "--key-file", keyFile_};
    if (withStateFile) {
      statePath_ = home_ / "state.json";
      options.argv.insert(options.argv.end(), {"--state-file", statePath_});
    }
    options.env = {{"HOME", home_.path()}};
    options.stderrPath = stderrPath_;
    child_ = test::spawnProcess(options);
  }

  // Waits for the record at `path` (the --state-file one when empty).
  bool waitForRecord(std::string path = {}) {
    if (path.empty()) path = statePath_;
    // Two checks are needed because the result is nested: the read itself may fail, or it may
    // succeed and hold no record. Both count as "not yet" and are tried again for up to ten
    // seconds. The record is copied, so record() stays usable after the daemon has removed its
    // file.
    return test::waitUntil(
        [&] {
          auto r = readTunnelState(path);
          if (!r || !*r) return false;
          record_ = **r;
          return true;
        },
        10s);
  }

  const daemonState& record() const { return record_; }
  int port() const { return static_cast<int>(record_.Port); }
  pid_t pid() { return child_.pid(); }
  const test::TempDir& home() const { return home_; }
  const std::string& statePath() const { return statePath_; }
  // Reads the file afresh on each call, so it can be polled while the daemon runs. A file that
  // can't be read gives an empty text.
  std::string stderrText() const { return test::readFile(stderrPath_).value_or(""); }
  std::string hostLog() const { return test::readFile(dataDir(home_) + "/host.log").value_or(""); }

  std::optional<test::ExitStatus> terminate() {
    ::kill(child_.pid(), SIGTERM);
    // Empty when the daemon has not ended within five seconds, so callers check that there is a
    // status before they look at the exit code.
    return child_.guard().wait(5s);
  }

 private:
  // Must stay the first member: the constructor builds keyFile_ and stderrPath_ from it, and
  // members are initialised in the order they are declared. Being first also makes it the last to
  // be destroyed, after child_.
  test::TempDir home_;
  std::string keyFile_;
  std::string stderrPath_;
  std::string statePath_;
  test::Child child_;
  daemonState record_;
};

// Fetches `url` through the daemon. With --socks5-hostname curl passes the name on unresolved, so
// a name reaches the daemon as a name. The empty --noproxy list overrides a no_proxy setting in
// the environment, which could otherwise send loopback addresses around the tunnel. Curl's own
// limit of 10 seconds comes before the 20 given to runProcess, so a stalled fetch ends with curl's
// error text.
test::RunResult curl(int socksPort, const std::string& url) {
  test::ProcessOptions options;
  options.argv = {"/usr/bin/curl",
                  "-sS",
                  "--max-time",
                  "10",
                  "--noproxy",
                  "",
                  "--socks5-hostname",
                  "127.0.0.1:" + std::to_string(socksPort),
                  url};
  return test::runProcess(options, {}, 20s);
}

std::string str(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// The left side is taken by value and extended, so greeting, request and payload can be chained
// into one buffer and sent in a single write.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes ipv4Request(std::uint8_t command, int port) {
  return Bytes{5,
               command,
               0,
               1,
               127,
               0,
               0,
               1,
               static_cast<std::uint8_t>(port >> 8),
               static_cast<std::uint8_t>(port & 0xFF)};
}

// SOCKS5 version 5, one method offered, method 0 (no authentication). The daemon accepts it with
// the two bytes 05 00, which come before the reply to the request.
const Bytes kGreeting{5, 1, 0};

// Sends `input`, half-closes, reads until the daemon closes.
std::string converse(int port, const Bytes& input) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::error_code ec;
  // Errors from here on go to `ec` and are not looked at: a daemon that refuses the input may
  // close before all of it is written, and the read below normally ends with an end-of-file error,
  // which would throw without `ec`. What arrived until then is the result. The read has no time
  // limit, so a connection the daemon never closes would hang the test.
  asio::write(s, asio::buffer(input), ec);
  s.shutdown(tcp::socket::shutdown_send, ec);
  std::string out;
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

// The search goes on one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t countOf(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

// Gives each test its own ss-server and daemon. The server comes first because the daemon's key is
// taken from it, and the daemon, declared last, is destroyed first. If no record appears, the
// assertion in SetUp keeps the test body from running.
class ServeDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    ss_ = test::startSsServer("chacha20-ietf-poly1305", kPassword);
    daemon_ = std::make_unique<Daemon>(ss_->transportText());
    ASSERT_TRUE(daemon_->waitForRecord()) << daemon_->stderrText();
  }

  std::unique_ptr<test::SsServer> ss_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(ServeDaemon, FetchesByNameAndLiteralsAndStopsOnSigterm) {
  const auto& record = daemon_->record();
  EXPECT_NE(record.Port, 0);
  // The record must name the port the daemon really got, not the 0 it was asked to listen on.
  EXPECT_EQ(record.Listen, "127.0.0.1:" + std::to_string(record.Port));
  EXPECT_EQ(record.PID, daemon_->pid());
  EXPECT_EQ(record.ServerHost, "127.0.0.1");

  LoopbackServer web(LoopbackServer::Mode::http, "127.0.0.1", "page through the tunnel\n");
  const std::string port = std::to_string(web.port());
  // The first URL makes curl send a domain name in its request, the second an IPv4 address, so two
  // address types are covered here and IPv6 below where the machine has it.
  for (const std::string& url :
       {"http://localhost:" + port + "/", "http://127.0.0.1:" + port + "/"}) {
    auto r = curl(daemon_->port(), url);
    EXPECT_EQ(r.status.code, 0) << url << ": " << r.err;
    EXPECT_EQ(r.out, web.body()) << url;
  }
  if (test::ipv6LoopbackAvailable()) {
    LoopbackServer web6(LoopbackServer::Mode::http, "::1", "over ipv6\n");
    auto r = curl(daemon_->port(), "http://[::1]:" + std::to_string(web6.port()) + "/");
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(r.out, web6.body());
  } else {
    std::cout << "::1 is unavailable here; the IPv6 literal case is skipped\n";
  }

  auto ended = daemon_->terminate();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->exited());
  EXPECT_EQ(ended->code, 0);
  // The exit has been waited for, so the record must be gone by now and host.log can be read
  // without polling.
  EXPECT_FALSE(test::readFile(daemon_->statePath())) << "record removed";
  EXPECT_NE(daemon_->hostLog().find("signal terminated, shutting down"), std::string::npos);
  EXPECT_NE(daemon_->hostLog().find("SOCKS5 listening on " + record.Listen + " via "),
            std::string::npos);
  EXPECT_EQ(daemon_->hostLog().find(kPassword), std::string::npos);
}

TEST_F(ServeDaemon, EarlyDataGoesFirst) {
  LoopbackServer web(LoopbackServer::Mode::http, "127.0.0.1", "early answer\n");
  const std::string request = "GET /early HTTP/1.0\r\n\r\n";
  // Greeting, CONNECT and the HTTP request in one write, before any reply.
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), daemon_->port()));
  asio::write(s, asio::buffer(kGreeting + ipv4Request(1, web.port()) +
                              Bytes(request.begin(), request.end())));
  std::string got;
  std::error_code ec;
  asio::read(s, asio::dynamic_buffer(got), ec);
  // Twelve bytes come before any payload: two that choose the method and ten that answer the
  // CONNECT.
  ASSERT_GE(got.size(), 12u);
  // 05 00 accepts the method and the next 05 00 reports success; the rest of the reply is left
  // unchecked. The length 4 is given because the literal holds zero bytes, at the first of which a
  // plain C string would end.
  EXPECT_EQ(got.substr(0, 4), std::string("\x05\x00\x05\x00", 4));
  EXPECT_NE(got.find("\r\n\r\nearly answer\n"), std::string::npos);
  // The web server must have seen the request exactly once and byte for byte, so data sent ahead
  // of the replies is neither lost nor repeated.
  EXPECT_EQ(web.received(), std::vector<std::string>{request});
}

// ss-server ends both directions when its client does, so the half-close
// runs through a Shadowsocks server that keeps the other direction open.
TEST(ServeDaemonAlone, AnswerOutlivesTheClientsHalfClose) {
  test::ScriptedSsServer ss("AES-128-GCM", kPassword);
  LoopbackServer peer(LoopbackServer::Mode::replyAtEnd, "127.0.0.1", std::string(300000, 'r'));
  Daemon daemon(ss.transportText());
  ASSERT_TRUE(daemon.waitForRecord()) << daemon.stderrText();
  // The client half-closes before it reads anything; the peer answers only
  // after it has seen that end.
  auto got = converse(daemon.port(), kGreeting + ipv4Request(1, peer.port()) + Bytes{'a', 'b'});
  ASSERT_GE(got.size(), 12u);
  EXPECT_EQ(got.substr(0, 4), std::string("\x05\x00\x05\x00", 4));
  // Drops the twelve SOCKS5 bytes, 2 for the method and 10 for the reply. The 12 added to the size
  // below is another number: the length of "got 2 bytes\n", which gives 12 + 300000 = 300012 bytes
  // in all.
  const std::string answer = got.substr(12);
  EXPECT_EQ(answer.size(), 12 + peer.body().size());
  // Compared inside EXPECT_TRUE so that a mismatch prints the first 40 characters and not two
  // texts of 300 kB.
  EXPECT_TRUE(answer == "got 2 bytes\n" + peer.body()) << answer.substr(0, 40);
}

TEST_F(ServeDaemon, RefusesWhatItDoesNotServe) {
  const std::string fail7("\x05\x07\x00\x01\0\0\0\0\0\0", 10);
  const std::string fail8("\x05\x08\x00\x01\0\0\0\0\0\0", 10);
  const std::string choice("\x05\x00", 2);
  const std::string http =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\nAccept: */*\r\n"
      "Connection: close\r\n\r\n";
  struct Case {
    const char* name;
    Bytes input;
    std::string reply;
    std::string logged;
  };
  // An empty `logged` means that only the reply is compared. The reply 05 FF says that none of the
  // offered methods is acceptable, while the HTTP request, whose first byte is "G" and not 5, is
  // closed without any answer.
  const Case cases[] = {
      {"only method 2", Bytes{5, 1, 2}, "\x05\xFF",
       "[E]: server: failed to authenticate: no supported authentication mechanism"},
      {"bind", kGreeting + ipv4Request(2, 80), choice + fail7, ""},
      {"command 9", kGreeting + ipv4Request(9, 80), choice + fail7,
       "[E]: server: unrecognized command[9]"},
      {"address type 5", kGreeting + Bytes{5, 1, 0, 5, 1, 2, 3, 4, 0, 80}, choice + fail8,
       "[E]: server: failed to read destination address, unrecognized address type"},
      {"http request", Bytes(http.begin(), http.end()), "", "[E]: server: not support version"},
      {"empty connection", Bytes{}, "", ""},
  };
  // The daemon announces itself only after writing its record; the lines
  // counted below must not include that announcement.
  ASSERT_TRUE(test::waitUntil(
      [&] { return daemon_->stderrText().find("SOCKS5 listening on") != std::string::npos; }, 5s));
  for (const auto& c : cases) {
    // Taken before the connection is made: the file only grows, so whatever lies past this length
    // later was written during this case.
    const auto before = daemon_->stderrText();
    EXPECT_EQ(converse(daemon_->port(), c.input), c.reply) << c.name;
    if (c.logged.empty()) continue;
    std::string added;
    ASSERT_TRUE(test::waitUntil(
        [&] {
          added = daemon_->stderrText().substr(before.size());
          return !added.empty();
        },
        5s))
        << c.name;
    // One refused connection must give one log line, not one per layer that passes the error on.
    EXPECT_EQ(countOf(added, "\n"), 1u) << c.name << ": " << added;
    EXPECT_NE(added.find(c.logged), std::string::npos) << c.name << ": " << added;
  }
  // None of that disturbed the daemon.
  LoopbackServer web(LoopbackServer::Mode::http, "127.0.0.1", "still here\n");
  auto r = curl(daemon_->port(), "http://127.0.0.1:" + std::to_string(web.port()) + "/");
  EXPECT_EQ(r.out, "still here\n") << r.err;
}

TEST_F(ServeDaemon, UdpAssociateAnswersWithTheFirstHeader) {
  LoopbackServer echo(LoopbackServer::Mode::udpEcho);
  asio::io_context io;
  tcp::socket control(io);
  control.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), daemon_->port()));
  // `control` stays open until the test ends, because a SOCKS5 UDP association lasts only as long
  // as the TCP connection that asked for it.
  asio::write(control, asio::buffer(kGreeting + ipv4Request(3, 0)));
  std::array<std::uint8_t, 12> reply{};
  asio::read(control, asio::buffer(reply));
  // Bytes 0 and 1 choose the method and the reply starts at byte 2, so byte 3 is its status. Bytes
  // 6 to 9 hold the IPv4 address and bytes 10 and 11 the relay's port, high byte first: 31 and 144
  // give 8080.
  ASSERT_EQ(reply[3], 0);
  const int relayPort = reply[10] << 8 | reply[11];

  asio::ip::udp::socket client(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The header in front of a SOCKS5 datagram: two reserved bytes, fragment number 0, address type
  // 1, then the target's address and port. The relay must put the same ten bytes before the echoed
  // "hi".
  const Bytes header{0,
                     0,
                     0,
                     1,
                     127,
                     0,
                     0,
                     1,
                     static_cast<std::uint8_t>(echo.port() >> 8),
                     static_cast<std::uint8_t>(echo.port() & 0xFF)};
  client.send_to(asio::buffer(header + Bytes{'h', 'i'}),
                 asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), relayPort));
  std::array<char, 1024> buf;
  asio::ip::udp::endpoint from;
  const auto n = client.receive_from(asio::buffer(buf), from);
  EXPECT_EQ(std::string(buf.data(), n), str(header) + "hi");
  EXPECT_EQ(from.port(), relayPort);
}

TEST(ServeDaemonAlone, ShadowsocksServerDownGivesReplyFive) {
  // A key naming a port nobody listens on.
  const auto port = test::pickFreePort();
  test::SsServer probe("aes-128-gcm", kPassword);
  std::string transport = probe.transportText();
  transport = transport.substr(0, transport.rfind(':') + 1) + std::to_string(port);
  Daemon daemon(transport);
  ASSERT_TRUE(daemon.waitForRecord()) << daemon.stderrText();
  auto got = converse(daemon.port(), kGreeting + ipv4Request(1, 80));
  // The method is accepted (05 00), then the request fails with code 5, connection refused. The
  // daemon still starts and writes its record although its server can't be reached; the failure
  // shows only when a client connects.
  EXPECT_EQ(got, std::string("\x05\x00\x05\x05\x00\x01\0\0\0\0\0\0", 12));
  ASSERT_TRUE(test::waitUntil(
      [&] { return daemon.stderrText().find("connection refused") != std::string::npos; }, 5s));
  // The log line names the destination the client asked for, port 80, although the refused
  // connection was the one to the Shadowsocks server.
  EXPECT_NE(daemon.stderrText().find("[E]: server: connect to 127.0.0.1:80 failed, "),
            std::string::npos);
}

TEST(ServeDaemonAlone, WithoutStateFileTheRecordLivesAtItsFingerprint) {
  auto ss = test::startSsServer("aes-256-gcm", kPassword);
  Daemon daemon(ss->transportText(), /*withStateFile=*/false);
  std::string records = dataDir(daemon.home()) + "/tunnels";
  std::string path;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        // The folder may not exist yet while the daemon starts. With an error code the iterator is
        // then simply empty and the wait goes on, where the other overload would throw.
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(records, ec)) {
          path = entry.path();
          return true;
        }
        return false;
      },
      10s))
      << daemon.stderrText();
  // The path found above has to be passed in, because without a state file the daemon object knows
  // none. The record is needed to compare its Fingerprint with the file's name.
  ASSERT_TRUE(daemon.waitForRecord(path));
  EXPECT_EQ(path, records + "/" + daemon.record().Fingerprint + ".json");
  EXPECT_EQ(daemon.record().Fingerprint.size(), 16u);
  auto ended = daemon.terminate();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
  EXPECT_FALSE(test::readFile(path));
}

TEST(ServeErrors, EndWithTheirStatusAndKeepSecrets) {
  test::TempDir home;
  const std::string logFile = dataDir(home) + "/host.log";
  const std::string keyFile = home / "k.key";
  const std::string badKeyFile = home / "bad.key";
  // rc4-md5 is a real cipher, but not one the tunnel speaks.
  test::writeFile(badKeyFile,
                  "ss://" + std::string("cmM0LW1kNTpzM2NyZXQtUGE1NXdvcmQ") + "@127.0.0.1:8388\n");
  asio::io_context io;
  // Binds a free port and listens on it until the test ends, so the daemon's attempt to listen on
  // the same address has to fail.
  tcp::acceptor busy(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string busyAddress = "127.0.0.1:" + std::to_string(busy.local_endpoint().port());
  auto ss = test::startSsServer("aes-128-gcm", kPassword);
  test::writeFile(keyFile, ss->transportText() + "\n");
  const std::string statePath = home / "state.json";

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string errPrefix;
    bool logOpened;
  };
  // The first two cases fail on their arguments, before host.log is opened; the last two get as
  // far as the key or the listener and must leave a log. An unknown option ends with status 2, the
  // other failures with 1.
  const Case cases[] = {
      {"no key file", {}, 1, "serve requires --key-file", false},
      {"unknown option", {"--bogus", "x"}, 2, "flag provided but not defined: -bogus", false},
      {"bad cipher", {"--key-file", badKeyFile}, 1, "embrix dialer: ", true},
      {"listen address in use",
       {"--listen", busyAddress, "--key-file", keyFile, "--state-file", statePath},
       1,
       "listen " + busyAddress + ": ",
       true},
  };
  for (const auto& c : cases) {
    // All cases share one HOME, so the log of the case before must go: whether the file exists
    // afterwards is part of what is checked.
    test::removeAll(logFile);
    test::ProcessOptions options;
    options.argv = {test::hostBinary(), "serve"};
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    options.env = {{"HOME", home.path()}};
    auto r = test::runProcess(options, {}, 20s);
    EXPECT_EQ(r.status.code, c.code) << c.name << ": " << r.err;
    // The parser's complaint comes first; fatal's plain line comes last.
    const bool shown =
        r.err.rfind(c.errPrefix, 0) == 0 || r.err.find("\n" + c.errPrefix) != std::string::npos;
    EXPECT_TRUE(shown) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.find(kPassword), std::string::npos) << c.name;
    EXPECT_EQ(test::readFile(logFile).has_value(), c.logOpened) << c.name;
    if (auto log = test::readFile(logFile)) {
      EXPECT_EQ(log->find(kPassword), std::string::npos) << c.name;
    }
  }
  EXPECT_FALSE(test::readFile(statePath)) << "no record after a failed listen";
}

// The log lines of a text, each as "stamped: <message>" or "plain: <line>".
std::vector<std::string> logLines(const std::string& text) {
  // Matches a date, a time and "file:line: " and captures the message after them, so that expected
  // lines need no clock or source position. The whole line has to match.
  static const std::regex stamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^ :]+:\d+: (.*))");
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    // A line without the stamp is kept as "plain", so stray output also shows up in the
    // comparison.
    out.push_back(std::regex_match(line, m, stamped) ? "stamped: " + m[1].str() : "plain: " + line);
  }
  return out;
}

// Started as the supervisor starts it, with host.log as standard error: the
// log must not add the same file a second time.
TEST(ServeLog, EachLineReachesHostLogOnceWhenStandardErrorIsHostLog) {
  auto ss = test::startSsServer("aes-128-gcm", kPassword);
  struct Case {
    const char* name;
    std::string key;
    bool serves;
  };
  const Case cases[] = {
      {"serving", ss->transportText(), true},
      {"failing", "ss://" + std::string("cmM0LW1kNTpzM2NyZXQtUGE1NXdvcmQ") + "@127.0.0.1:1", false},
  };
  for (const Case& c : cases) {
    test::TempDir home;
    const std::string logFile = dataDir(home) + "/host.log";
    // The folder must exist before the daemon starts, since host.log inside it is handed over as
    // its standard error.
    fs::create_directories(dataDir(home));
    const std::string keyFile = home / "k.key";
    const std::string statePath = home / "state.json";
    test::writeFile(keyFile, c.key + "\n");
    test::Child child = test::spawnServe(home.path(), keyFile, statePath, logFile);
    std::vector<std::string> expected;
    if (c.serves) {
      std::optional<daemonState> record;
      ASSERT_TRUE(test::waitUntil(
          [&] {
            auto r = readTunnelState(statePath);
            if (r && *r) record = **r;
            return record.has_value();
          },
          10s))
          << c.name;
      ::kill(child.pid(), SIGTERM);
      // Waits for the exit before the log is read, so that the shutdown line is already there.
      auto ended = child.guard().wait(5s);
      ASSERT_TRUE(ended && ended->exited()) << c.name;
      expected = {"stamped: SOCKS5 listening on " + record->Listen + " via " + record->Label,
                  "stamped: signal terminated, shutting down"};
    } else {
      auto ended = child.guard().wait(10s);
      ASSERT_TRUE(ended && ended->code == 1) << c.name;
      // fatal's own plain line comes after the one log line.
      const std::string error =
          "embrix dialer: failed to decode host string [ss://127.0.0.1:1]: "
          "illegal base64 data at input byte 3";
      expected = {"stamped: " + error, "plain: " + error};
    }
    // Comparing the whole list catches a doubled line, an extra one and a wrong order alike. In
    // the failing case the same text is expected twice, but once stamped and once plain.
    EXPECT_EQ(logLines(test::readFile(logFile).value_or("")), expected) << c.name;
  }
}

}  // namespace
}  // namespace embrix
