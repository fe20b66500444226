// Dynamic keys fetched from real local HTTP(S) servers: a python server with a
// certificate from a throw-away authority that the client trusts through
// SSL_CERT_FILE.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/access_key.h"
#include "support/process.h"
#include "support/tls_fixture.h"

namespace embrix {
namespace {

using namespace std::chrono_literals;
using test::HttpRoute;

const std::string kUserInfo = "YWVzLTEyOC1nY206cGFzcw";  // aes-128-gcm:pass
const std::string kKey = "ss://" + kUserInfo + "@192.0.2.1:8388";

class SsconfTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Requests go straight to loopback, never through a proxy of the machine.
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(name);
    }
    setenv("NO_PROXY", "127.0.0.1,localhost,::1", 1);
    dir_ = new test::TempDir();
    ca_ = new test::TestCa(dir_->path());
    setenv("SSL_CERT_FILE", ca_->caFile().c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    auto cert = ca_->issue("127.0.0.1");
    const std::string details = R"("method":"aes-128-gcm","password":"pass")";
    std::vector<HttpRoute> routes = {
        {.path = "/key", .body = kKey + "\n"},
        {.path = "/two-lines", .body = kKey + "\r\n# rotated weekly\nss://other@192.0.2.9:1\n"},
        {.path = "/html",
         .body = "<html><p>Your key: <a href=\"" + kKey + "#office\">" + kKey + "</a></p></html>"},
        {.path = "/json-key",
         .body = R"({"accessKey":"ss:\/\/)" + kUserInfo + R"(@192.0.2.1:8388\/?prefix=%41"})"},
        {.path = "/json-ipv6",
         .body = R"({"server":"2001:db8::1","server_port":8388,)" + details + "}"},
        {.path = "/json-string-port",
         .body = R"({"server":"192.0.2.1","server_port":"8388",)" + details + "}"},
        {.path = "/json-fraction",
         .body = R"({"server":"192.0.2.1","server_port":8388.9,)" + details + "}"},
        {.path = "/json-negative",
         .body = R"({"server":"192.0.2.1","server_port":-1,)" + details + "}"},
        {.path = "/json-prefix",
         .body = R"({"server":"192.0.2.1","server_port":1,"prefix":"a b/",)" + details + "}"},
        {.path = "/json-missing",
         .body = R"({"server":"192.0.2.1","server_port":0,)" + details + "}"},
        {.path = "/empty", .body = ""},
        {.path = "/no-content", .status = 204},
        {.path = "/moved", .status = 302, .headers = {{"Location", "/key"}}},
        {.path = "/loop", .status = 302, .headers = {{"Location", "/loop"}}},
        {.path = "/big", .body = kKey + "\n", .fill = 3 << 20},
        {.path = "/big-json",
         .body = R"({"accessKey":"ss:\/\/)" + kUserInfo + R"(@192.0.2.1:1","pad":")",
         .fill = 2 << 20,
         .suffix = "\"}"},
        {.path = "/gzip", .body = "  " + kKey + "  ", .gzip = true},
        {.path = "/hang", .hang = true},
        {.path = "/lo%20op", .body = kKey},
        {.path = "/short", .body = kKey, .declaredLength = 4096},
        {.path = "/short-404", .status = 404, .body = "gone", .declaredLength = 4096},
        {.path = "/stall", .body = kKey, .declaredLength = 4096, .stall = true},
    };
    https_ = new test::HttpsFixture(*dir_, routes, &cert);
    http_ = new test::HttpsFixture(*dir_, routes, nullptr);
  }

  static void TearDownTestSuite() {
    delete http_;
    delete https_;
    delete ca_;
    delete dir_;
  }

  static std::string hostPort(const test::HttpsFixture& f) {
    return "127.0.0.1:" + std::to_string(f.port());
  }

  static Result<keyMeta> resolve(const std::string& text, Deadline deadline = {}) {
    if (deadline == Deadline{}) deadline = std::chrono::steady_clock::now() + 20s;
    return resolveAccessKey(deadline, text);
  }

  static inline test::TempDir* dir_ = nullptr;
  static inline test::TestCa* ca_ = nullptr;
  static inline test::HttpsFixture* https_ = nullptr;
  static inline test::HttpsFixture* http_ = nullptr;
};

TEST_F(SsconfTest, FetchedBodiesResolveLikePastedKeys) {
  const std::string secure = hostPort(*https_);
  const std::pair<std::string, std::string> cases[] = {
      {"ssconf://" + secure + "/key", kKey},
      {"  ssconf://" + secure + "/key\n", kKey},
      {"ssconf:// https://" + secure + "/key ", kKey},
      {"ssconf://http://" + hostPort(*http_) + "/key", kKey},
      {"ssconf://" + secure + "/two-lines", kKey},
      {"ssconf://" + secure + "/html", kKey},
      {"ssconf://" + secure + "/json-key", kKey + "?prefix=A"},
      {"ssconf://" + secure + "/json-ipv6", "ss://" + kUserInfo + "@2001:db8::1:8388"},
      {"ssconf://" + secure + "/json-string-port", kKey},
      {"ssconf://" + secure + "/json-fraction", kKey},
      {"ssconf://" + secure + "/json-negative", "ss://" + kUserInfo + "@192.0.2.1:-1"},
      {"ssconf://" + secure + "/json-prefix", "ss://" + kUserInfo + "@192.0.2.1:1?prefix=a+b%2F"},
      {"ssconf://" + secure + "/moved", kKey},
      {"ssconf://" + secure + "/big", kKey},
      {"ssconf://" + secure + "/gzip", kKey},
      {"ssconf://" + secure + "/lo op", kKey},  // the path is escaped for the request line
  };
  for (const auto& [text, transport] : cases) {
    SCOPED_TRACE(text);
    auto meta = resolve(text);
    ASSERT_TRUE(meta.has_value()) << meta.error().message;
    EXPECT_EQ(meta->Transport.reveal(), transport);
    EXPECT_EQ(meta->Fingerprint, fingerprintOf(transport));
  }
  auto ipv6 = resolve("ssconf://" + secure + "/json-ipv6");
  ASSERT_TRUE(ipv6.has_value());
  EXPECT_EQ(ipv6->ServerHost, "2001:db8::1");
  EXPECT_EQ(ipv6->Label, "[2001:db8::1]:8388");
  auto negative = resolve("ssconf://" + secure + "/json-negative");
  ASSERT_TRUE(negative.has_value());
  EXPECT_EQ(negative->Label, "Embrix key");
}

TEST_F(SsconfTest, FailuresNameTheirStageAndNeverShowCredentials) {
  const std::string secure = hostPort(*https_);
  const std::pair<std::string, std::string> cases[] = {
      {"ssconf://" + secure + "/no-content", "ssconf fetch HTTP 204"},
      {"ssconf://" + secure + "/absent", "ssconf fetch HTTP 404"},
      {"ssconf://user:s3cret@" + secure + "/absent", "ssconf fetch HTTP 404"},
      {"ssconf://" + secure + "/empty", "ssconf body is not ss:// or JSON"},
      {"ssconf://" + secure + "/big-json", "ssconf body is not ss:// or JSON"},
      {"ssconf://" + secure + "/json-missing",
       "ssconf JSON missing server, port, method, or password"},
      {"ssconf://", "ssconf fetch: "},
      {"ssconf://user:s3cret@ho st/key", "ssconf url: "},
      {"ssconf://" + secure + "/loop", "ssconf fetch: "},
      // A body cut short is a read failure, unless the status already failed.
      {"ssconf://" + secure + "/short", "ssconf read: "},
      {"ssconf://" + secure + "/short-404", "ssconf fetch HTTP 404"},
      // Verification stays on: the certificate names 127.0.0.1, not localhost.
      {"ssconf://user:s3cret@localhost:" + std::to_string(https_->port()) + "/key",
       "ssconf fetch: "},
      // Plain HTTP spoken to a TLS server, and TLS to a plain one.
      {"ssconf://http://" + secure + "/key", "ssconf fetch: "},
      {"ssconf://user:s3cret@" + hostPort(*http_) + "/key", "ssconf fetch: "},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto meta = resolve(text);
    ASSERT_FALSE(meta.has_value()) << meta->Label;
    const std::string& message = meta.error().message;
    if (want.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(want)) << message;
      EXPECT_GT(message.size(), want.size()) << message;
    } else {
      EXPECT_EQ(message, want);
    }
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
    EXPECT_EQ(message.find("user"), std::string::npos) << message;
  }
}

TEST_F(SsconfTest, CertificatesAreVerifiedAgainstTheTrustStore) {
  auto wrongName = resolve("ssconf://localhost:" + std::to_string(https_->port()) + "/key");
  ASSERT_FALSE(wrongName.has_value());
  EXPECT_NE(wrongName.error().message.find("certificate"), std::string::npos)
      << wrongName.error().message;
  // Trusting another authority instead, the same server is refused.
  test::TempDir otherDir;
  test::TestCa other(otherDir.path());
  std::string trusted = std::getenv("SSL_CERT_FILE");
  setenv("SSL_CERT_FILE", other.caFile().c_str(), 1);
  auto untrusted = resolve("ssconf://" + hostPort(*https_) + "/key");
  setenv("SSL_CERT_FILE", trusted.c_str(), 1);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().message.starts_with("ssconf fetch: ")) << untrusted.error().message;
  EXPECT_NE(untrusted.error().message.find("certificate"), std::string::npos)
      << untrusted.error().message;
}

TEST_F(SsconfTest, ASilentServerIsBoundedByTheCallersDeadline) {
  auto start = std::chrono::steady_clock::now();
  auto meta = resolve("ssconf://" + hostPort(*https_) + "/hang", start + 1500ms);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(meta.has_value());
  EXPECT_TRUE(meta.error().message.starts_with("ssconf fetch: ")) << meta.error().message;
  EXPECT_EQ(meta.error().code, ErrorCode::cancelled);
  // Well short of the fetch's own 15-second limit: the deadline ended it.
  EXPECT_LT(elapsed, 10s);

  auto stalled = resolve("ssconf://" + hostPort(*https_) + "/stall",
                         std::chrono::steady_clock::now() + 1500ms);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_TRUE(stalled.error().message.starts_with("ssconf read: ")) << stalled.error().message;
  EXPECT_EQ(stalled.error().code, ErrorCode::cancelled);

  auto past = resolve("ssconf://" + hostPort(*https_) + "/key", start - 1s);
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(past.error().message.starts_with("ssconf fetch: ")) << past.error().message;
}

TEST_F(SsconfTest, TlsHandshakeThatNeverCompletesIsBoundedToo) {
  // A listener that never accepts: the connection stands, the handshake hangs.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  std::unique_ptr<int, void (*)(int*)> owner(&fd, [](int* f) { ::close(*f); });
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string text = "ssconf://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/key";
  auto meta = resolve(text, std::chrono::steady_clock::now() + 1s);
  ASSERT_FALSE(meta.has_value());
  EXPECT_TRUE(meta.error().message.starts_with("ssconf fetch: ")) << meta.error().message;
}

}  // namespace
}  // namespace embrix
