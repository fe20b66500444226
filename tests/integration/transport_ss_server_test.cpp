// Tunnel connections through a real Shadowsocks server (ss-server) to a local
// TCP target: every cipher and key form, targets by name and by address,
// megabytes each way with checksums. ss-server tears both directions down at
// the first end of stream, so the half-close is shown through the scripted
// server, which passes ends on one direction at a time.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "host/transport/relay.h"
#include "host/transport/stream_dialer.h"
#include "support/run_awaitable.h"
#include "support/scripted_ss_server.h"
#include "support/ss_server.h"

namespace embrix::transport {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr std::uint64_t kEachWay = 8 << 20;

// A reproducible byte stream and a running checksum of one.
class Pattern {
 public:
  explicit Pattern(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  void fill(std::uint8_t* out, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      if (used_ == 8) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        used_ = 0;
      }
      out[i] = static_cast<std::uint8_t>(state_ >> (8 * used_++));
    }
  }

 private:
  std::uint64_t state_;
  int used_ = 8;
};

struct Checksum {
  std::uint64_t value = 0xcbf29ce484222325ull;
  std::uint64_t size = 0;
  void add(const std::uint8_t* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) value = (value ^ data[i]) * 0x100000001b3ull;
    size += n;
  }
  bool operator==(const Checksum&) const = default;
};

Checksum checksumOf(std::uint64_t seed, std::uint64_t size) {
  Pattern p(seed);
  Checksum c;
  std::vector<std::uint8_t> buf(65536);
  for (std::uint64_t done = 0; done < size;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - done));
    p.fill(buf.data(), n);
    c.add(buf.data(), n);
    done += n;
  }
  return c;
}

bool sendAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool sendPattern(int fd, Pattern& p, std::uint64_t size) {
  std::vector<std::uint8_t> buf(65536);
  for (std::uint64_t done = 0; done < size;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - done));
    p.fill(buf.data(), n);
    if (!sendAll(fd, buf.data(), n)) return false;
    done += n;
  }
  return true;
}

// The far end: sends its stream while reading the client's, then closes.
// With `restAfterEnd` it sends only half at once and the other half after the
// client's stream has ended, so a client's half-close must leave the other
// direction working. It stops reading after `readLimit` bytes. Listens on
// 127.0.0.1 and, with the same port when it can, on ::1.
class LocalTarget {
 public:
  LocalTarget(std::uint64_t sendSize, std::uint64_t seed, bool restAfterEnd,
              std::uint64_t readLimit = UINT64_MAX)
      : sendSize_(sendSize), seed_(seed), restAfterEnd_(restAfterEnd), readLimit_(readLimit) {
    listen4_ = listenOn(AF_INET, 0);
    listen6_ = listenOn(AF_INET6, port_);
    threads_.emplace_back([this] { acceptLoop(listen4_); });
    if (listen6_ >= 0) threads_.emplace_back([this] { acceptLoop(listen6_); });
  }
  ~LocalTarget() {
    for (int fd : {listen4_, listen6_})
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    // A session still running takes the lock to record what it received, so
    // it is joined without holding it.
    std::vector<std::thread> sessions;
    {
      std::lock_guard lock(mutex_);
      sessions.swap(sessionThreads_);
    }
    for (auto& t : sessions) t.join();
    for (int fd : conns_) ::close(fd);
    for (int fd : {listen4_, listen6_})
      if (fd >= 0) ::close(fd);
  }
  std::uint16_t port() const { return port_; }
  // What the target received on each connection, once it has ended.
  std::vector<Checksum> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  int listenOn(int family, std::uint16_t port) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(port);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(port);
      len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      return -1;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (family == AF_INET) port_ = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
  }

  void acceptLoop(int listenFd) {
    for (;;) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      conns_.push_back(fd);
      sessionThreads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    Pattern out(seed_);
    std::uint64_t atOnce = restAfterEnd_ ? sendSize_ / 2 : sendSize_;
    std::thread sender([&] { sendPattern(fd, out, atOnce); });
    Checksum in;
    std::vector<std::uint8_t> buf(65536);
    while (in.size < readLimit_) {
      std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), readLimit_ - in.size));
      ssize_t n = ::recv(fd, buf.data(), want, 0);
      if (n <= 0) break;
      in.add(buf.data(), static_cast<std::size_t>(n));
    }
    sender.join();
    sendPattern(fd, out, sendSize_ - atOnce);
    ::shutdown(fd, SHUT_WR);
    std::lock_guard lock(mutex_);
    received_.push_back(in);
  }

  std::uint64_t sendSize_;
  std::uint64_t seed_;
  bool restAfterEnd_;
  std::uint64_t readLimit_;
  int listen4_ = -1, listen6_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<int> conns_;
  std::vector<Checksum> received_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> sessionThreads_;
};

template <class T>
T run(asio::io_context& io, asio::awaitable<T> work, std::chrono::seconds limit = 60s) {
  return test::runAwaitable(io, std::move(work), limit);
}

struct Exchange {
  Status up;
  Result<Checksum> down;
};

asio::awaitable<Status> sendStream(TunnelConnection& c, std::uint64_t seed, std::uint64_t size,
                                   bool closeWrite) {
  Pattern p(seed);
  std::vector<std::uint8_t> buf(50000);  // not a multiple of the chunk size
  for (std::uint64_t done = 0; done < size;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - done));
    p.fill(buf.data(), n);
    Result<std::size_t> w = co_await c.write(asio::buffer(buf.data(), n));
    if (!w) co_return std::unexpected(w.error());
    done += n;
  }
  co_return closeWrite ? c.closeWrite() : Status{};
}

// Reads until the end of the stream or `limit` bytes.
asio::awaitable<Result<Checksum>> receiveStream(TunnelConnection& c, std::uint64_t limit) {
  Checksum sum;
  std::vector<std::uint8_t> buf(30000);
  while (sum.size < limit) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - sum.size));
    Result<std::size_t> n = co_await c.read(asio::buffer(buf.data(), want));
    if (!n) {
      if (n.error().code == ErrorCode::endOfStream) co_return sum;
      co_return std::unexpected(n.error());
    }
    sum.add(buf.data(), *n);
  }
  co_return sum;
}

// Sends `size` bytes and receives as many. With `halfClose` the client ends
// its stream after sending and reads to the end of the server's stream.
asio::awaitable<Exchange> exchange(TunnelConnection& c, std::uint64_t seed, std::uint64_t size,
                                   bool halfClose) {
  auto [up, down] = co_await (sendStream(c, seed, size, halfClose) &&
                              receiveStream(c, halfClose ? UINT64_MAX : size));
  co_return Exchange{up, down};
}

std::string base64(std::string_view data, bool urlSafe, bool pad) {
  const char* alphabet = urlSafe
                             ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char ch : data) {
    bits = (bits << 8) | ch;
    count += 8;
    while (count >= 6) out.push_back(alphabet[(bits >> (count -= 6)) & 0x3F]);
  }
  if (count > 0) out.push_back(alphabet[(bits << (6 - count)) & 0x3F]);
  while (pad && out.size() % 4 != 0) out.push_back('=');
  return out;
}

enum class Form { sip002, paddedStandard, plain, legacy };

std::string transportText(Form form, const std::string& method, const std::string& password,
                          std::uint16_t port) {
  std::string server = "127.0.0.1:" + std::to_string(port);
  switch (form) {
    case Form::sip002:
      return "ss://" + base64(method + ":" + password, true, false) + "@" + server;
    case Form::paddedStandard:
      return "ss://" + base64(method + ":" + password, false, true) + "@" + server;
    case Form::plain:
      return "ss://" + method + ":" + password + "@" + server;
    case Form::legacy:
      return "ss://" + base64(method + ":" + password + "@" + server, true, false);
  }
  return {};
}

class TransportSsServer : public ::testing::Test {
 protected:
  static constexpr const char* kMethods[] = {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm",
                                             "chacha20-ietf-poly1305"};
  // A password whose standard Base64 form holds "+" and "=".
  static constexpr const char* kPassword = "x~~>y";
};

TEST_F(TransportSsServer, EveryCipherAndKeyFormCarriesDataBothWays) {
  LocalTarget target(kEachWay, 7, false, kEachWay);
  const Checksum fromTarget = checksumOf(7, kEachWay);
  asio::io_context io;
  std::uint64_t seed = 100;
  std::size_t connections = 0;
  for (const char* method : kMethods) {
    test::SsServer server(method, kPassword);
    // Plain user info (also inside a legacy text) must read as a URL and is
    // used as written, escapes and all.
    test::SsServer plainServer(method, "my%40pass");
    for (Form form : {Form::sip002, Form::paddedStandard, Form::plain, Form::legacy}) {
      bool urlSafePassword = form == Form::plain || form == Form::legacy;
      std::string text = urlSafePassword
                             ? transportText(form, method, "my%40pass", plainServer.port())
                             : transportText(form, method, kPassword, server.port());
      auto dialer = buildStreamDialer(text);
      ASSERT_TRUE(dialer) << text << ": " << dialer.error().message;
      for (std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(text + " → " + host);
        auto conn = run(io, (*dialer)->open(io, host + ":" + std::to_string(target.port())));
        ASSERT_TRUE(conn) << conn.error().message;
        ++seed;
        Exchange ex = run(io, exchange(**conn, seed, kEachWay, false));
        ASSERT_TRUE(ex.up) << ex.up.error().message;
        ASSERT_TRUE(ex.down) << ex.down.error().message;
        EXPECT_EQ(*ex.down, fromTarget);
        ++connections;
        for (int i = 0; i < 500 && target.received().size() < connections; ++i)
          std::this_thread::sleep_for(10ms);
        ASSERT_EQ(target.received().size(), connections);
        EXPECT_EQ(target.received().back(), checksumOf(seed, kEachWay));
      }
    }
  }
}

// A salt prefix one byte short of the salt fixes all but one byte: the server
// accepting it shows the sealing of a nearly known salt agrees with an
// independent implementation.
TEST_F(TransportSsServer, SaltFromALongPrefixIsAccepted) {
  LocalTarget target(1 << 20, 3, false, 100000);
  asio::io_context io;
  for (const char* method : kMethods) {
    SCOPED_TRACE(method);
    test::SsServer server(method, kPassword);
    std::size_t saltSize = findCipher(method)->keySize;
    std::string prefix = std::string("0123456789abcdefghijklmnopqrstuv").substr(0, saltSize - 1);
    auto dialer = buildStreamDialer(transportText(Form::sip002, method, kPassword, server.port()) +
                                    "?prefix=" + prefix);
    ASSERT_TRUE(dialer);
    auto conn = run(io, (*dialer)->open(io, "127.0.0.1:" + std::to_string(target.port())));
    ASSERT_TRUE(conn);
    Exchange ex = run(io, exchange(**conn, 5, 100000, false));
    // Only the server's data is checked here: its sending end is the test.
    ASSERT_TRUE(ex.up);
    ASSERT_TRUE(ex.down) << ex.down.error().message;
    EXPECT_EQ(ex.down->size, 100000u);
  }
}

// A 9-byte prefix leaves aes-128-gcm 7 random bytes of its salt: over a
// thousand connections the server, which derives each session's key from
// the salt it read and decrypts the target with it, never sees one twice.
TEST(TransportSaltPrefix, NineBytePrefixNeverRepeatsASaltAtTheServer) {
  constexpr std::size_t kConnections = 1000;
  const std::string prefix = "pfx-9byte";
  test::ScriptedSsServer server("aes-128-gcm", "pw", [](test::SsSession& s) { s.readTarget(); });
  auto dialer = buildStreamDialer(server.transportText("?prefix=" + prefix));
  ASSERT_TRUE(dialer) << dialer.error().message;
  asio::io_context io;
  const std::uint8_t byte = 'x';
  for (std::size_t i = 0; i < kConnections; ++i) {
    auto conn = run(io, (*dialer)->open(io, "127.0.0.1:9"));
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(run(io, (*conn)->write(asio::buffer(&byte, 1))));
    (*conn)->close();
  }
  std::set<Bytes> salts;
  for (std::size_t i = 0; i < kConnections; ++i) {
    test::SessionRecord r = server.waitForSession(i);
    ASSERT_TRUE(r.target) << "session " << i << ": " << r.error;
    ASSERT_EQ(r.salt.size(), 16u);
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), r.salt.begin()));
    EXPECT_TRUE(salts.insert(r.salt).second) << "salt repeated at session " << i;
  }
  EXPECT_EQ(salts.size(), kConnections);
}

TEST_F(TransportSsServer, HalfCloseLeavesTheOtherDirectionOpen) {
  LocalTarget target(kEachWay, 9, true);
  test::ScriptedSsServer server("chacha20-ietf-poly1305", kPassword);
  auto dialer = buildStreamDialer(server.transportText());
  ASSERT_TRUE(dialer);
  asio::io_context io;
  auto conn = run(io, (*dialer)->open(io, "127.0.0.1:" + std::to_string(target.port())));
  ASSERT_TRUE(conn);
  Exchange ex = run(io, exchange(**conn, 31, kEachWay, true));
  ASSERT_TRUE(ex.up) << ex.up.error().message;
  ASSERT_TRUE(ex.down) << ex.down.error().message;
  EXPECT_EQ(*ex.down, checksumOf(9, kEachWay));
  for (int i = 0; i < 500 && target.received().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(target.received().size(), 1u);
  EXPECT_EQ(target.received()[0], checksumOf(31, kEachWay));
}

// The relay between a local stream socket (as the exit probe uses) and a
// tunnel, with early bytes, copying both ways and passing the ends on.
TEST_F(TransportSsServer, RelayCopiesBothWaysAndHalfCloses) {
  LocalTarget target(kEachWay, 11, true);
  test::ScriptedSsServer server("aes-128-gcm", kPassword);
  server.mapHost("target.test", "127.0.0.1:" + std::to_string(target.port()));
  auto dialer = buildStreamDialer(server.transportText());
  ASSERT_TRUE(dialer);
  asio::io_context io;
  auto conn = run(io, (*dialer)->open(io, "target.test:1"));
  ASSERT_TRUE(conn);

  asio::local::stream_protocol::socket inner(io), outer(io);
  asio::local::connect_pair(inner, outer);
  int peer = ::dup(outer.native_handle());
  outer.close();

  // The early bytes are the start of the pattern; the peer sends the rest.
  Pattern pattern(21);
  std::vector<std::uint8_t> early(1000);
  pattern.fill(early.data(), early.size());
  Checksum fromTunnel;
  std::thread client([&] {
    std::thread reader([&] {
      std::vector<std::uint8_t> buf(65536);
      for (ssize_t n; (n = ::recv(peer, buf.data(), buf.size(), 0)) > 0;)
        fromTunnel.add(buf.data(), static_cast<std::size_t>(n));
    });
    sendPattern(peer, pattern, kEachWay - early.size());
    ::shutdown(peer, SHUT_WR);
    reader.join();
  });
  RelayCounts counts;
  Status relayed = run(io, relay(inner, **conn, early, &counts));
  client.join();
  ::close(peer);
  ASSERT_TRUE(relayed) << relayed.error().message;
  EXPECT_EQ(counts.toTunnel, kEachWay);
  EXPECT_EQ(counts.toClient, kEachWay);
  EXPECT_EQ(fromTunnel, checksumOf(11, kEachWay));
  for (int i = 0; i < 500 && target.received().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(target.received().size(), 1u);
  EXPECT_EQ(target.received()[0], checksumOf(21, kEachWay));
  test::SessionRecord r = server.waitForSession(0);
  ASSERT_TRUE(r.target);
  EXPECT_EQ(r.target->type, 0x03);
  EXPECT_EQ(r.target->host, "target.test");
}

}  // namespace
}  // namespace embrix::transport
