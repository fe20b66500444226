// The tunnel connection's bytes on the wire, checked against the scripted
// server, which speaks the server side and records what arrived.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <string>

#include "host/transport/stream_dialer.h"
#include "host/transport/target_address.h"
#include "support/run_awaitable.h"
#include "support/scripted_ss_server.h"
#include "support/ss_server.h"

namespace embrix::transport {
namespace {

using namespace std::chrono_literals;
using test::ScriptedSsServer;
using test::SsSession;
using Connection = std::unique_ptr<TunnelConnection>;

// Runs the coroutine to its end on the calling thread and returns its result, so each test reads
// as plain sequential steps.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> work, std::chrono::seconds limit = 20s) {
  return test::runAwaitable(io, std::move(work), limit);
}

// Turns a failed build or open into an exception, which ends the test. Cases that expect a failure
// call the dialer themselves.
Connection open(asio::io_context& io, const std::string& text, const std::string& target) {
  auto dialer = buildStreamDialer(text);
  if (!dialer) throw std::runtime_error(dialer.error().message);
  auto conn = run(io, (*dialer)->open(io, target));
  if (!conn) throw std::runtime_error(conn.error().message);
  return std::move(*conn);
}

// The buffer only points at the caller's bytes. That is enough because run() returns after the
// write has finished, so even a temporary string lives long enough.
Result<std::size_t> write(asio::io_context& io, TunnelConnection& c, std::string_view data) {
  return run(io, c.write(asio::buffer(data)));
}

// Does a single read and cuts the buffer to the bytes received. An empty string is therefore a
// successful read of zero bytes, not the end of the stream, which comes back as an error.
Result<std::string> read(asio::io_context& io, TunnelConnection& c, std::size_t max = 65536) {
  std::string buf(max, '\0');
  Result<std::size_t> n = run(io, c.read(asio::buffer(buf)));
  if (!n) return std::unexpected(n.error());
  buf.resize(*n);
  return buf;
}

Bytes bytesOf(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Takes only targets that encodeTargetAddress accepts, as the result is used unchecked.
Bytes header(std::string_view target) {
  return *encodeTargetAddress(target);
}

// Records chunks until the client ends its stream.
void drain(SsSession& s) {
  while (s.readChunk()) {
  }
}

TEST(TransportChunkStream, HeaderGoesAloneWhenTheClientIsSilent) {
  ScriptedSsServer server("aes-128-gcm", "secret", drain);
  asio::io_context io;
  Connection c = open(io, server.transportText(), "example.test:443");
  // Nothing is written during these 60 ms, so the wait for first data runs out and the header
  // leaves as a chunk of its own. Without the pause, "later" would join it and the count below
  // would be 1.
  test::runFor(io, 60ms);
  ASSERT_TRUE(write(io, *c, "later"));
  ASSERT_TRUE(c->closeWrite());
  test::SessionRecord r = server.waitForSession(0);
  ASSERT_EQ(r.chunks.size(), 2u);
  EXPECT_EQ(r.salt.size(), 16u);
  EXPECT_EQ(r.chunks[0].payload, header("example.test:443"));
  EXPECT_EQ(r.chunks[1].payload, bytesOf("later"));
  EXPECT_TRUE(r.clientEnded);
}

// The first-data waits of a context's connections share one clock: a wait
// that ends early, by data or by a close, holds up none of the others, and a
// connection opened after the clock has run still has its header sent.
TEST(TransportChunkStream, FirstDataWaitsOfManyConnectionsEachEndOnTime) {
  ScriptedSsServer server("aes-128-gcm", "secret", drain);
  asio::io_context io;
  // Each early end follows its open at once: the data or the close must come
  // within the wait, also on a loaded machine.
  Connection talker = open(io, server.transportText(), "talker.test:80");
  ASSERT_TRUE(write(io, *talker, "hello"));
  Connection closed = open(io, server.transportText(), "closed.test:80");
  // Destroys the connection while its header is still held back, so its session must end without a
  // chunk.
  closed.reset();
  Connection silent = open(io, server.transportText(), "silent.test:80");
  test::runFor(io, 60ms);
  // Opened after the earlier waits have ended, so its header goes out only if a new wait is
  // started for it.
  Connection late = open(io, server.transportText(), "late.test:80");
  test::runFor(io, 60ms);
  for (Connection* c : {&talker, &silent, &late}) ASSERT_TRUE((*c)->closeWrite());

  Bytes withData = header("talker.test:80");
  withData.insert(withData.end(), {'h', 'e', 'l', 'l', 'o'});
  // Sessions are numbered in the order of opening: talker 0, closed 1, silent 2, late 3. Session 1
  // is checked on its own at the end.
  const std::vector<std::pair<std::size_t, Bytes>> expected = {
      {0, withData}, {2, header("silent.test:80")}, {3, header("late.test:80")}};
  for (const auto& [session, payload] : expected) {
    test::SessionRecord r = server.waitForSession(session);
    ASSERT_EQ(r.chunks.size(), 1u) << "session " << session;
    EXPECT_EQ(r.chunks[0].payload, payload) << "session " << session;
  }
  EXPECT_TRUE(server.waitForSession(1).chunks.empty()) << "a closed connection sends nothing";
}

TEST(TransportChunkStream, HeaderAndFirstDataShareTheFirstChunk) {
  ScriptedSsServer server("chacha20-ietf-poly1305", "secret", drain);
  asio::io_context io;
  Connection c = open(io, server.transportText(), "127.0.0.1:8080");
  Result<std::size_t> n = write(io, *c, "GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 18u);  // the header is not counted
  ASSERT_TRUE(c->closeWrite());
  test::SessionRecord r = server.waitForSession(0);
  ASSERT_EQ(r.chunks.size(), 1u);
  Bytes expected = header("127.0.0.1:8080");
  Bytes data = bytesOf("GET / HTTP/1.1\r\n\r\n");
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(r.chunks[0].payload, expected);
  // The salt is as long as the cipher's key: 32 bytes here, 16 for aes-128-gcm.
  EXPECT_EQ(r.salt.size(), 32u);
}

TEST(TransportChunkStream, LongFirstDataIsSplitIntoFullChunks) {
  ScriptedSsServer server("aes-256-gcm", "secret", drain);
  asio::io_context io;
  Connection c = open(io, server.transportText(), "localhost:80");
  std::string data(40000, '\0');
  // The cast keeps the low byte, so the pattern repeats every 256 bytes. A full chunk of 16383
  // bytes is no multiple of that, so a lost or misplaced chunk would shift the pattern and fail
  // the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  Result<std::size_t> n = write(io, *c, data);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, data.size());
  ASSERT_TRUE(c->closeWrite());
  test::SessionRecord r = server.waitForSession(0);
  // The 40000 data bytes fill two chunks of 16383 and leave 7234. The header shares the first
  // chunk and pushes as many data bytes into the last, which still has room.
  ASSERT_EQ(r.chunks.size(), 3u);
  Bytes all;
  for (const auto& chunk : r.chunks) {
    EXPECT_LE(chunk.payload.size(), 16383u);
    all.insert(all.end(), chunk.payload.begin(), chunk.payload.end());
  }
  EXPECT_EQ(r.chunks[0].payload.size(), 16383u);
  EXPECT_EQ(r.chunks[1].payload.size(), 16383u);
  Bytes expected = header("localhost:80");
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(all, expected);
}

TEST(TransportChunkStream, EmptyWriteSendsTheHeldBackHeader) {
  ScriptedSsServer server("aes-192-gcm", "secret", drain);
  asio::io_context io;
  Connection c = open(io, server.transportText(), "[2001:db8::1]:443");
  // A write without data does not wait for more: it sends the header at once and reports 0 bytes,
  // since the header is never counted. Later tests use this to get the header to the server before
  // they read.
  ASSERT_EQ(write(io, *c, "").value(), 0u);
  ASSERT_TRUE(c->closeWrite());
  test::SessionRecord r = server.waitForSession(0);
  ASSERT_EQ(r.chunks.size(), 1u);
  EXPECT_EQ(r.chunks[0].payload, header("[2001:db8::1]:443"));
  // The first header byte is the address type, and 0x04 marks an IPv6 address.
  EXPECT_EQ(r.chunks[0].payload[0], 0x04);
}

TEST(TransportChunkStream, SaltPrefixStartsEverySalt) {
  struct Case {
    const char* query;
    Bytes saltStart;
  };
  // In the second case %C3%BF is the UTF-8 form of U+00FF, yet the salt must start with the single
  // byte 0xFF: a prefix character stands for one byte by its code point. The %00 shows that a zero
  // byte does not end the prefix.
  const Case cases[] = {
      {"?prefix=abc", bytesOf("abc")},
      {"?prefix=%C3%BF%00", Bytes{0xFF, 0x00}},
      {"?prefix=0123456789abcde", bytesOf("0123456789abcde")},  // all but one byte
  };
  for (const Case& c : cases) {
    ScriptedSsServer server("aes-128-gcm", "secret", drain);
    asio::io_context io;
    // Two connections per prefix show that it starts each salt, not just the first one.
    for (int i = 0; i < 2; ++i) {
      Connection conn = open(io, server.transportText(c.query), "example.test:80");
      ASSERT_TRUE(write(io, *conn, "x"));
      ASSERT_TRUE(conn->closeWrite());
      test::SessionRecord r = server.waitForSession(i);
      ASSERT_EQ(r.salt.size(), 16u) << c.query;
      // Only the prefix is compared, because the rest of the salt is random.
      EXPECT_TRUE(std::equal(c.saltStart.begin(), c.saltStart.end(), r.salt.begin())) << c.query;
    }
  }
}

// A prefix that leaves the salt no random byte would repeat one salt on every
// connection. The key reader refuses such keys; a dialer built from the text
// alone still never sends one.
TEST(TransportChunkStream, PrefixFillingTheSaltFailsAfterConnecting) {
  // The aes-128-gcm salt has 16 bytes: the first prefix fills it exactly and the second is one
  // byte too long.
  for (const char* query : {"?prefix=0123456789abcdef", "?prefix=0123456789abcdefX"}) {
    SCOPED_TRACE(query);
    ScriptedSsServer server("aes-128-gcm", "secret", drain);
    asio::io_context io;
    auto dialer = buildStreamDialer(server.transportText(query));
    ASSERT_TRUE(dialer);  // the prefix's length is only checked at opening
    auto conn = run(io, (*dialer)->open(io, "example.test:80"));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message, "failed to write target address");
    test::SessionRecord r = server.waitForSession(0);
    EXPECT_TRUE(r.salt.empty());
    EXPECT_TRUE(r.clientEnded);  // connected, then closed without a byte
  }
}

TEST(TransportChunkStream, ServerStreamFailuresAreTold) {
  struct Case {
    const char* name;
    std::function<void(SsSession&)> script;
    ErrorCode code;
    std::string message;  // prefix of the error text
  };
  // An end that falls between chunks, or before the salt, is endOfStream. An end inside the salt
  // or a block is unexpectedEnd, so a cut-off stream cannot pass for a complete one.
  const Case cases[] = {
      {"close before the salt", [](SsSession& s) { s.close(); }, ErrorCode::endOfStream, "EOF"},
      {"close inside the salt",
       [](SsSession& s) {
         s.sendRaw(Bytes(5, 1));
         s.close();
       },
       ErrorCode::unexpectedEnd, "unexpected EOF"},
      {"close inside a length block",
       [](SsSession& s) {
         Bytes sealed = s.sealChunk(bytesOf("hello"));
         // Sealed "hello" is a length block of 2 + 16 tag bytes, then a payload block of 5 + 16.
         // Ten bytes stop inside the first 18.
         s.sendRaw(std::span(sealed.data(), 10));
         s.close();
       },
       ErrorCode::unexpectedEnd, "unexpected EOF"},
      {"close inside a payload",
       [](SsSession& s) {
         Bytes sealed = s.sealChunk(bytesOf("hello"));
         // Twenty bytes are the whole length block and two bytes of the payload block.
         s.sendRaw(std::span(sealed.data(), 20));
         s.close();
       },
       ErrorCode::unexpectedEnd, "unexpected EOF"},
      {"altered length block",
       [](SsSession& s) {
         Bytes sealed = s.sealChunk(bytesOf("hello"));
         // Byte 1 belongs to the encrypted length, so the tag check fails before any payload is
         // read.
         sealed[1] ^= 0x01;
         s.sendRaw(sealed);
       },
       ErrorCode::other, "failed to read payload size: failed to decrypt: "},
      {"altered payload",
       [](SsSession& s) {
         Bytes sealed = s.sealChunk(bytesOf("hello"));
         // Byte 20 is the third byte of the payload block. The length still opens, so the error
         // does not mention the payload size.
         sealed[20] ^= 0x80;
         s.sendRaw(sealed);
       },
       ErrorCode::other, "failed to decrypt: "},
  };
  for (const Case& c : cases) {
    ScriptedSsServer server("aes-128-gcm", "secret", [&](SsSession& s) {
      // Must come before the script: closing a socket that holds unread bytes resets the
      // connection, and the client would see that instead of an end of stream.
      s.readChunk();  // the header
      c.script(s);
    });
    asio::io_context io;
    Connection conn = open(io, server.transportText(), "example.test:80");
    ASSERT_TRUE(write(io, *conn, ""));
    Result<std::string> got = read(io, *conn);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().code, c.code) << c.name;
    // rfind with position 0 tests whether the message starts with the expected text, leaving the
    // cipher's own wording after it open.
    EXPECT_EQ(got.error().message.rfind(c.message, 0), 0u) << c.name << ": " << got.error().message;
  }
}

TEST(TransportChunkStream, ReadsHandOutChunksInPiecesAndEmptyChunksAsZero) {
  ScriptedSsServer server("aes-128-gcm", "secret", [](SsSession& s) {
    s.readChunk();
    s.sendChunk("hello world");
    s.sendChunk("");
    s.sendChunk("!");
    s.shutdownWrite();
    drain(s);
  });
  asio::io_context io;
  Connection c = open(io, server.transportText(), "example.test:80");
  ASSERT_TRUE(write(io, *c, ""));
  // Takes 5 of the chunk's 11 bytes. The next read returns just the remaining 6, though its buffer
  // has room for more, because a read does not join chunks.
  EXPECT_EQ(read(io, *c, 5).value(), "hello");
  EXPECT_EQ(read(io, *c).value(), " world");
  // The empty chunk arrives as a successful read of zero bytes, so a reader must not take 0 for
  // the end. Only endOfStream means that.
  EXPECT_EQ(read(io, *c).value(), "");
  EXPECT_EQ(read(io, *c).value(), "!");
  Result<std::string> end = read(io, *c);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().code, ErrorCode::endOfStream);
}

TEST(TransportChunkStream, OpeningErrors) {
  asio::io_context io;
  std::uint16_t closedPort = test::pickFreePort();
  auto dialer =
      buildStreamDialer("ss://YWVzLTEyOC1nY206c2VjcmV0@127.0.0.1:" + std::to_string(closedPort));
  ASSERT_TRUE(dialer);
  auto refused = run(io, (*dialer)->open(io, "example.test:80"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": connect: connection refused");

  ScriptedSsServer server("aes-128-gcm", "secret", drain);
  auto dialer2 = buildStreamDialer(server.transportText());
  // In order: no port, a port that is no number, a bare host with two colons, a port one above
  // 65535, an empty host and an unclosed bracket.
  for (const char* target :
       {"example.test", "example.test:http", "a:b:80", "host:65536", ":80", "[::1:80"}) {
    auto bad = run(io, (*dialer2)->open(io, target));
    ASSERT_FALSE(bad) << target;
    EXPECT_EQ(bad.error().message, "failed to parse target address") << target;
  }
  // The target is parsed before the server is contacted, so a bad one costs no connection.
  EXPECT_EQ(server.sessionCount(), 0u);  // nothing was dialled

  auto noPort = buildStreamDialer("ss://YWVzLTEyOC1nY206c2VjcmV0@127.0.0.1");
  ASSERT_TRUE(noPort);  // a missing port shows only when connecting
  EXPECT_FALSE(run(io, (*noPort)->open(io, "example.test:80")));
}

}  // namespace
}  // namespace embrix::transport
