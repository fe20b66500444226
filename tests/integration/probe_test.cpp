// The probe end to end without the internet: a scripted Shadowsocks server
// routes the trace host's name to a loopback HTTPS server whose certificate
// comes from a throw-away CA, named to the probe through SSL_CERT_FILE.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/access_key.h"
#include "host/json.h"
#include "host/probe.h"
#include "support/probe_trace_server.h"
#include "support/process.h"
#include "support/scripted_ss_server.h"

namespace embrix {
namespace {

using namespace std::chrono_literals;
using test::ProbeRoute;
using test::ProbeTraceServer;
using test::ScriptedSsServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Error texts quote this URL, so the tests below build their expected "Get ..." prefixes from it.
const std::string kTraceUrl = "https://" + std::string(kTraceHost) + std::string(kTracePath);

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // A null `value` unsets the variable for the scope. The old value is copied into old_ before the
  // change, because setenv may invalidate the pointer that getenv gave.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // An absent old value is unset again rather than set to "", so a variable that did not exist
  // does not come back as an empty one.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // The pointer is kept, not the text, so the name must outlive the object; the callers here pass
  // string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A key whose server refuses connections: its server has just gone.
std::string closedPortKey() {
  // The temporary server lives until the end of this statement: its key text is copied into the
  // result first, then its destructor runs, so the caller holds a key to a port that was just
  // given up.
  return ScriptedSsServer("chacha20-ietf-poly1305", "pw").transportText();
}

// The trace page's answer.
ProbeRoute page(std::string body, int status = 200, bool gzip = false, int pad = 0) {
  // The path is the trace page's own; redirectChain() overwrites it for the page at the end of a
  // chain.
  ProbeRoute route;
  route.path = std::string(kTracePath);
  route.status = status;
  route.body = std::move(body);
  route.gzip = gzip;
  route.pad = pad;
  return route;
}

// Both servers are shared by the whole suite. A test therefore sets its own routes before probing,
// and takes the session and request counts first when it wants to check what its probe added.
class ProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    trace_ = new ProbeTraceServer(std::string(kTraceHost));
    ss_ = new ScriptedSsServer("chacha20-ietf-poly1305", "probe secret");
    // The trace server has to exist before this line, since its port goes into the mapping. The
    // probe asks the tunnel for the real host name and lands on loopback.
    ss_->mapHost(std::string(kTraceHost), "127.0.0.1:" + std::to_string(trace_->port()));
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the tunnel server that forwards to the trace server goes first.
    delete ss_;
    delete trace_;
  }

  // The probe as the command table calls it, in this process.
  static Result<json::OutObject> probe(const std::string& key) {
    // Makes the throw-away CA known for this one call; the test of a failed verification calls
    // probeCommand() directly to go without it.
    ScopedEnv ca("SSL_CERT_FILE", trace_->caFile());
    return probeCommand(key);
  }
  static std::string key() { return ss_->transportText(); }
  // The key's label as a JSON string.
  static std::string label() {
    std::string out;
    // Appends the label with its quotes and escapes, so the result can be pasted straight into an
    // expected reply.
    json::appendString(out, resolveAccessKey(kNoDeadline, key()).value().Label);
    return out;
  }

  // The two marker texts keep an absent member apart from an empty one: an expected "" passes when
  // the member is there and holds an empty string.
  static std::string text(const json::OutObject& reply, const std::string& member) {
    auto it = reply.find(member);
    if (it == reply.end()) return "<missing>";
    const auto* s = std::get_if<std::string>(&it->second.v);
    return s ? *s : "<not text>";
  }

  static inline ProbeTraceServer* trace_ = nullptr;
  static inline ScriptedSsServer* ss_ = nullptr;
};

TEST_F(ProbeTest, ReportsIpLocAndLabelThroughTheTunnel) {
  trace_->setRoutes({page("fl=1\nip=203.0.113.9\nts=1\nloc=NL\n")});
  // Sessions are numbered from 0, so the count before the probe is the index of the session it
  // will open.
  std::size_t session = ss_->sessionCount();
  std::size_t requests = trace_->requests().size();
  // A proxy in the environment must not be used.
  ScopedEnv proxy("https_proxy", "http://127.0.0.1:9");
  ScopedEnv allProxy("ALL_PROXY", "http://127.0.0.1:9");

  Result<json::OutObject> reply = probe(key());
  ASSERT_TRUE(reply) << reply.error().message;
  // Compares the encoded text as a whole, which fixes the order of the members and rules out extra
  // ones.
  EXPECT_EQ(json::encode(*reply),
            R"({"ip":"203.0.113.9","label":)" + label() + R"(,"loc":"NL","ok":true})");

  // The name went through the tunnel unresolved.
  test::SessionRecord record = ss_->waitForSession(session);
  ASSERT_TRUE(record.target);
  // 0x03 is the address type for a domain name in the SOCKS5 address format that Shadowsocks uses;
  // an address resolved on this side would arrive as 0x01 (IPv4) or 0x04 (IPv6).
  EXPECT_EQ(record.target->type, 0x03);
  EXPECT_EQ(record.target->host, kTraceHost);
  EXPECT_EQ(record.target->port, 443);

  auto heads = trace_->requests();
  ASSERT_EQ(heads.size(), requests + 1);
  const test::ProbeRequestHead& head = heads.back();
  EXPECT_EQ(head.line, "GET /cdn-cgi/trace HTTP/1.1");
  EXPECT_FALSE(head.alpnNegotiated);
  using Header = std::pair<std::string, std::string>;
  // The matcher needs exactly these three headers in any order, so an added one such as User-Agent
  // fails the test.
  EXPECT_THAT(head.headers, ::testing::UnorderedElementsAre(Header{"Host", std::string(kTraceHost)},
                                                            Header{"Accept-Encoding", "gzip"},
                                                            Header{"Connection", "close"}));
}

TEST_F(ProbeTest, ReadsTheFirst4096DecodedBytesOfAnyStatus) {
  const std::string ip = "ip=198.51.100.4\n";
  struct Case {
    std::string name;
    ProbeRoute route;
    std::string ip;  // empty: "no ip in trace response"
    std::string loc;
  };
  // Far over the limit when decoded, yet a run of one letter that gzip shrinks to very little, so
  // the plain and gzip cases differ greatly in size on the wire.
  std::string big(100000, 'y');
  // The cut cases work out as follows: 4086 bytes of padding, one newline and "ip=" make 4090,
  // which leaves 6 bytes below 4096, and those are "198.51". The cut value is reported as it
  // stands. With 4096 bytes of padding the ip line lies wholly past the limit and the probe fails.
  const Case cases[] = {
      {"status 500", page(ip + "loc=SE\n", 500), "198.51.100.4", "SE"},
      {"status 404 with gzip", page(ip, 404, true), "198.51.100.4", ""},
      {"long body after the ip line", page(ip + big), "198.51.100.4", ""},
      {"long gzip body after the ip line", page(ip + big, 200, true), "198.51.100.4", ""},
      {"ip line after byte 4096", page("\n" + ip, 200, false, 4096), "", ""},
      {"ip line after decoded byte 4096", page("\n" + ip, 200, true, 4096), "", ""},
      {"ip line cut by the limit", page("\nip=198.51.100.4", 200, false, 4096 - 10), "198.51", ""},
      {"gzip ip line cut by the limit", page("\nip=198.51.100.4", 200, true, 4096 - 10), "198.51",
       ""},
  };
  for (const Case& c : cases) {
    trace_->setRoutes({c.route});
    Result<json::OutObject> reply = probe(key());
    if (c.ip.empty()) {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error().message, "no ip in trace response") << c.name;
      continue;
    }
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().message;
    EXPECT_EQ(text(*reply, "ip"), c.ip) << c.name;
    EXPECT_EQ(text(*reply, "loc"), c.loc) << c.name;
  }
}

// A chain of `count` redirects from the trace page, ending in a page with an
// ip line; each redirect carries `body`, as real redirect pages do.
std::vector<ProbeRoute> redirectChain(int count, int status, const std::string& body = "") {
  // Gives count + 1 routes. For count 2: the trace page points to "/hop1", "/hop1" points to the
  // absolute URL of "/hop2", and "/hop2" serves the ip line.
  std::vector<ProbeRoute> routes;
  std::string from(kTracePath);
  for (int i = 1; i <= count; ++i) {
    std::string to = "/hop" + std::to_string(i);
    // Relative and absolute locations alternate.
    std::string location = i % 2 ? to : "https://" + std::string(kTraceHost) + to;
    ProbeRoute hop;
    hop.path = from;
    hop.status = status;
    hop.location = location;
    hop.body = body;
    routes.push_back(hop);
    from = to;
  }
  routes.push_back(page("ip=192.0.2.1\nloc=JP\n"));
  // page() put the trace path here; the last route must answer at the last hop's target instead.
  // With count 0 the two are the same.
  routes.back().path = from;
  return routes;
}

TEST_F(ProbeTest, FollowsUpToTenRedirectsEachOnItsOwnTunnel) {
  // Inside this test the name hides the function page().
  const std::string page = "<html><body><a href=\"/hop\">Found</a></body></html>\n";
  struct Case {
    int redirects;
    int status;
    std::string error;  // empty: success
    std::string body = "";
  };
  // Ten redirects still succeed, with eleven requests. With eleven, the answer to the eleventh
  // request is one redirect too many: the error names its target, "/hop11", which is not fetched.
  const Case cases[] = {
      {1, 302, ""},
      {1, 302, "", page},
      {10, 301, ""},
      {10, 308, "", page},
      {11, 307,
       "Get \"https://" + std::string(kTraceHost) + "/hop11\": stopped after 10 redirects"},
      {11, 302, "Get \"https://" + std::string(kTraceHost) + "/hop11\": stopped after 10 redirects",
       page},
  };
  for (const Case& c : cases) {
    trace_->setRoutes(redirectChain(c.redirects, c.status, c.body));
    std::size_t sessions = ss_->sessionCount();
    std::size_t requests = trace_->requests().size();
    Result<json::OutObject> reply = probe(key());
    // The first request plus one per redirect followed: 1 redirect gives 2, 10 give 11, and 11
    // also give 11 because the last is refused.
    std::size_t made = std::min(c.redirects, kMaxRedirects) + 1;
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << c.redirects << ": " << reply.error().message;
      EXPECT_EQ(text(*reply, "ip"), "192.0.2.1");
      EXPECT_EQ(text(*reply, "loc"), "JP");
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message, c.error);
    }
    EXPECT_EQ(trace_->requests().size() - requests, made) << c.redirects;
    // As many new sessions as requests: no hop reuses the connection of the one before, even when
    // the redirect carried a body.
    EXPECT_EQ(ss_->sessionCount() - sessions, made) << c.redirects;
    for (std::size_t i = sessions; i < sessions + made; ++i) {
      test::SessionRecord record = ss_->waitForSession(i);
      ASSERT_TRUE(record.target);
      EXPECT_EQ(record.target->type, 0x03);
      EXPECT_EQ(record.target->host, kTraceHost);
    }
  }
}

TEST_F(ProbeTest, ExchangeErrorsNameTheRequest) {
  trace_->setRoutes({page("ip=192.0.2.1\n")});
  {
    // The throw-away CA is not trusted: verification stays on.
    ScopedEnv noCa("SSL_CERT_FILE", std::nullopt);
    // Not probe(), which would set SSL_CERT_FILE again. The tunnel and the route both work here,
    // so the certificate is what is left to fail.
    Result<json::OutObject> reply = probeCommand(key());
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().message, StartsWith("Get \"" + kTraceUrl + "\": "));
    EXPECT_THAT(reply.error().message, HasSubstr("certificate"));
  }
  {
    // The CA is set this time, so the failure comes from dialling the tunnel server.
    Result<json::OutObject> reply = probe(closedPortKey());
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().message, StartsWith("Get \"" + kTraceUrl + "\": dial tcp "));
    EXPECT_THAT(reply.error().message, HasSubstr("connection refused"));
  }
}

TEST(Probe, DeadlineEndsAServerThatNeverAnswers) {
  // Takes the target and then holds the connection open without a word.
  ScriptedSsServer silent("aes-128-gcm", "pw", [](test::SsSession& s) {
    s.readTarget();
    // Keeps reading until the client's stream ends or fails, so the handler returns once the probe
    // lets go of the connection.
    while (s.readChunk()) {
    }
  });
  auto started = std::chrono::steady_clock::now();
  // probeExit() takes the deadline as an argument, which lets the test use one second.
  Result<ExitInfo> got = probeExit(started + 1s, silent.transportText());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Get \"" + kTraceUrl + "\": context deadline exceeded");
  EXPECT_EQ(got.error().code, ErrorCode::cancelled);
  // The tunnel connection went with the probe.
  test::SessionRecord record = silent.waitForSession(0);
  // Either a clean end or a read error shows that the client's side is gone; which of them the
  // server sees does not matter.
  EXPECT_TRUE(record.clientEnded || !record.error.empty());
}

TEST(Probe, BuildErrorsComeBackUnchanged) {
  Result<ExitInfo> got =
      probeExit(std::chrono::steady_clock::now() + 5s,
                "ss://" + std::string("bm8tc3VjaC1jaXBoZXI6cHc") + "@127.0.0.1:1");
  ASSERT_FALSE(got);
  // The message starts with the key error itself: no request was made, so there is no "Get ..."
  // prefix as in the exchange errors above.
  EXPECT_THAT(got.error().message, StartsWith("failed to decode host string ["));
}

// ---- Resources --------------------------------------------------------------

std::size_t threadCount() {
  // Linux lists one entry per thread in this directory; "." and ".." are skipped. The count stays
  // 0 if it cannot be opened.
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return n;
}

std::set<int> openFds() {
  std::set<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    // Listing the directory opens a descriptor of its own. Left in the set, its number would count
    // as open beforehand and could mask a leak that later takes the same number.
    int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      int fd = std::atoi(entry->d_name);
      if (fd != own) fds.insert(fd);
    }
    ::closedir(dir);
  }
  return fds;
}

// What a descriptor is, for the failure message.
std::string describeFds(const std::vector<int>& fds) {
  std::string out;
  for (int fd : fds) {
    char target[256] = {};
    ssize_t n =
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    // readlink() adds no terminator and gives -1 on failure, so the length comes from `n`, with an
    // empty target for a descriptor that has closed meanwhile.
    out += std::to_string(fd) + " -> " + std::string(target, n > 0 ? n : 0) + "; ";
  }
  return out;
}

// Its own suite, so that no other test's servers are running while it counts.
TEST(ProbeResources, LeavesNoThreadDescriptorOrTunnelBehind) {
  // Another process: adds nothing to this one's threads or descriptors.
  ProbeTraceServer trace{std::string(kTraceHost)};
  trace.setRoutes({page("ip=192.0.2.1\n")});
  ScopedEnv ca("SSL_CERT_FILE", trace.caFile());
  const std::string refused = closedPortKey();
  ASSERT_FALSE(probeCommand(refused));  // first use sets up libcurl's and OpenSSL's globals
  // Both baselines are taken after the trace server has started and the warm-up probe has run, so
  // what those leave open is not counted as a leak.
  const std::size_t threads = threadCount();
  const std::set<int> before = openFds();
  {
    // Gone with its sockets and threads before the count.
    ScriptedSsServer ss("aes-256-gcm", "leak check");
    ss.mapHost(std::string(kTraceHost), "127.0.0.1:" + std::to_string(trace.port()));
    // Covers the failing path as well as the successful one before the second count.
    ASSERT_FALSE(probeCommand(refused));
    ASSERT_TRUE(probeCommand(ss.transportText()));
    // The probe closed its tunnel connection: the server saw the stream end.
    test::SessionRecord record = ss.waitForSession(0);
    EXPECT_TRUE(record.clientEnded || !record.error.empty());
  }
  std::vector<int> leaked;
  for (int fd : openFds()) {
    // Only descriptors that are new count; one that closed in the meantime is no leak.
    if (!before.contains(fd)) leaked.push_back(fd);
  }
  EXPECT_THAT(leaked, ::testing::IsEmpty()) << describeFds(leaked);
  EXPECT_EQ(threadCount(), threads);
}

// ---- Through the real binary ------------------------------------------------

TEST_F(ProbeTest, AnswersOnTheNativeChannel) {
  trace_->setRoutes({page("ip=192.0.2.77\nloc=BR\n")});
  test::TempDir home;
  std::string input = test::nativeFrame(R"({"cmd":"probe"})") +
                      test::nativeFrame(R"({"cmd":"probe","key":""})") +
                      test::nativeFrame(R"({"cmd":"probe","key":"  "})") +
                      test::nativeFrame(R"({"cmd":"probe","key":")" + closedPortKey() + R"("})") +
                      test::nativeFrame(R"({"cmd":"probe","key":")" + key() + R"("})");
  test::ProcessOptions options;
  options.argv = {test::hostBinary()};
  // The child gets its CA file through its own environment, and a temporary HOME keeps it away
  // from the user's files.
  options.env = {{"HOME", home.path()}, {"SSL_CERT_FILE", trace_->caFile()}};
  test::RunResult run = test::runProcess(options, input, 60s);
  ASSERT_TRUE(run.status.exited()) << run.err;
  // Four of the five requests fail, yet the program ends with 0 and still answers the last one: a
  // failed command is a reply, not an end to the session.
  EXPECT_EQ(run.status.code, 0) << run.err;
  auto replies = test::splitFrames(run.out);
  ASSERT_TRUE(replies);
  ASSERT_EQ(replies->size(), 5u) << run.out;

  // White space is not the same as no key: it reaches the key reader and gets that reader's error.
  // Asking the reader here keeps the expected text in step with it.
  Result<keyMeta> blank = resolveAccessKey(kNoDeadline, "  ");
  ASSERT_FALSE(blank);
  std::string blankReply = R"({"error":)";
  json::appendString(blankReply, blank.error().message);
  blankReply += R"(,"ok":false})";

  EXPECT_EQ((*replies)[0], R"({"error":"no key loaded","ok":false})");
  EXPECT_EQ((*replies)[1], R"({"error":"no key loaded","ok":false})");
  EXPECT_EQ((*replies)[2], blankReply);
  EXPECT_THAT((*replies)[3], StartsWith(R"({"error":"Get \"https://)"));
  EXPECT_THAT((*replies)[3], HasSubstr("connection refused"));
  EXPECT_EQ((*replies)[4],
            R"({"ip":"192.0.2.77","label":)" + label() + R"(,"loc":"BR","ok":true})");
}

}  // namespace
}  // namespace embrix
