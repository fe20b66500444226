// What a Shadowsocks server (a hostile or broken one) sends back: bytes fed
// to a tunnel connection with a known key through a socket pair, read by a
// bounded event loop.
//
// Input: one control byte, then the server's bytes.
//   control bits 0-1  cipher (row of the cipher table)
//   control bit 2     sealed: the rest is a list of chunks that this target
//                     seals with the right key, so reading gets past the tags
//   control bit 3     read with writeTo into a socket instead of read()
// A sealed chunk is written [flags+length: 2 bytes][payload]: length is the
// low 14 bits (capped at the bytes left), flag 0x8000 alters one byte of the
// sealed chunk, flag 0x4000 ends the stream inside it.
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/transport/cipher.h"
#include "host/transport/stream_dialer.h"
#include "host/transport/target_address.h"
#include "host/transport/tunnel_connection.h"

using namespace embrix;
using namespace embrix::transport;
using asio::ip::tcp;

namespace {

constexpr std::size_t kMaxPayload = 0x3FFF;
constexpr std::size_t kMaxInput = 64 * 1024;
constexpr auto kLoopBound = std::chrono::seconds(10);

struct Expected {
  std::vector<std::uint8_t> wire;  // what the server sends
  std::string plaintext;           // what the reader must hand out
  enum { clean, altered, cut } end = clean;
};

// Seals the chunk list with the server direction's key, as a server would.
Expected sealStream(const CipherSpec& cipher, const SecretBytes& master,
                    std::span<const std::uint8_t> in) {
  Expected out;
  Bytes salt(cipher.keySize, 0x5a);
  out.wire.assign(salt.begin(), salt.end());
  Result<Aead> aead = Aead::create(cipher, deriveSubkey(master, salt).value());
  FUZZ_CHECK(aead);
  while (in.size() >= 2) {
    const std::uint16_t control = static_cast<std::uint16_t>(in[0] << 8 | in[1]);
    in = in.subspan(2);
    const std::size_t len = std::min<std::size_t>(control & kMaxPayload, in.size());
    std::vector<std::uint8_t> chunk(2 + kTagSize + len + kTagSize);
    chunk[0] = static_cast<std::uint8_t>(len >> 8);
    chunk[1] = static_cast<std::uint8_t>(len & 0xff);
    std::copy(in.begin(), in.begin() + len, chunk.begin() + 2 + kTagSize);
    FUZZ_CHECK(aead->seal(chunk.data(), 2) && aead->seal(chunk.data() + 2 + kTagSize, len));
    if (control & 0x8000) {
      chunk[len % chunk.size()] ^= 0x01;
      out.end = Expected::altered;
    } else if (control & 0x4000) {
      chunk.resize(1 + len % (chunk.size() - 1));
      out.end = Expected::cut;
    } else {
      out.plaintext.append(in.begin(), in.begin() + len);
    }
    out.wire.insert(out.wire.end(), chunk.begin(), chunk.end());
    in = in.subspan(len);
    if (out.end != Expected::clean) break;
  }
  return out;
}

struct Outcome {
  bool done = false;
  std::string plaintext;
  Error error;
};

asio::awaitable<void> readAll(TunnelConnection& tunnel, Outcome& out) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    Result<std::size_t> n = co_await tunnel.read(asio::buffer(buffer));
    if (!n) {
      out.error = n.error();
      break;
    }
    // A read hands out at most one chunk.
    FUZZ_CHECK(*n <= kMaxPayload);
    out.plaintext.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  out.done = true;
  tunnel.close();
}

asio::awaitable<void> copyAll(TunnelConnection& tunnel, tcp::socket& sink, Outcome& out) {
  Result<std::uint64_t> n = co_await tunnel.writeTo(sink);
  out.error = n ? Error{"EOF", ErrorCode::endOfStream} : n.error();
  std::error_code ignored;
  sink.shutdown(tcp::socket::shutdown_send, ignored);
  out.done = true;
  tunnel.close();
}

asio::awaitable<void> drain(tcp::socket& source, Outcome& out) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    std::error_code ec;
    std::size_t n = co_await source.async_read_some(asio::buffer(buffer),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    out.plaintext.append(buffer.data(), n);
    if (ec) break;
  }
  out.done = true;
}

tcp::socket socketOf(asio::io_context& io, int fd) {
  tcp::socket s(io);
  s.assign(tcp::v4(), fd);
  return s;
}

std::pair<int, int> socketPair() {
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  int size = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return {fds[0], fds[1]};
}

bool knownError(const Error& e) {
  if (e.code == ErrorCode::endOfStream || e.code == ErrorCode::unexpectedEnd) return true;
  return e.message == "failed to decrypt: message authentication failed" ||
         e.message ==
             "failed to read payload size: failed to decrypt: message authentication failed";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  const std::uint8_t control = data[0];
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  SsSettings settings;
  settings.cipher = &kCiphers[control & 3];
  settings.masterKey = deriveMasterKey("fuzz password", settings.cipher->keySize).value();

  const bool sealed = control & 4;
  Expected expected;
  if (sealed)
    expected = sealStream(*settings.cipher, settings.masterKey, rest);
  else
    expected.wire.assign(rest.begin(), rest.end());

  asio::io_context io(1);
  auto [ours, theirs] = socketPair();
  // The server's bytes are all in the socket before reading starts.
  for (std::size_t at = 0; at < expected.wire.size();) {
    ssize_t n = ::write(theirs, expected.wire.data() + at, expected.wire.size() - at);
    FUZZ_CHECK(n > 0);
    at += static_cast<std::size_t>(n);
  }
  ::shutdown(theirs, SHUT_WR);
  tcp::socket server = socketOf(io, theirs);

  auto started = TunnelConnection::start(socketOf(io, ours), settings,
                                         encodeTargetAddress("example.test:443").value());
  FUZZ_CHECK(started);
  TunnelConnection& tunnel = **started;

  Outcome out;
  Outcome copied;
  std::optional<tcp::socket> sink, sinkPeer;
  if (control & 8) {
    auto [a, b] = socketPair();
    sink.emplace(socketOf(io, a));
    sinkPeer.emplace(socketOf(io, b));
    asio::co_spawn(io, copyAll(tunnel, *sink, out), asio::detached);
    asio::co_spawn(io, drain(*sinkPeer, copied), asio::detached);
  } else {
    asio::co_spawn(io, readAll(tunnel, out), asio::detached);
    copied.done = true;
  }
  io.run_for(kLoopBound);
  // Bounded: every byte was sent and the stream ended, so reading finishes.
  FUZZ_CHECK(out.done);
  FUZZ_CHECK(copied.done);
  if (control & 8) out.plaintext = copied.plaintext;

  FUZZ_CHECK(knownError(out.error) || out.error.message.starts_with("failed to read"));
  if (!sealed) return 0;
  switch (expected.end) {
    case Expected::clean:
      FUZZ_CHECK(out.error.code == ErrorCode::endOfStream);
      FUZZ_CHECK(out.plaintext == expected.plaintext);
      break;
    case Expected::altered:
      FUZZ_CHECK(out.error.code == ErrorCode::other && knownError(out.error));
      FUZZ_CHECK(out.plaintext == expected.plaintext);
      break;
    case Expected::cut:
      FUZZ_CHECK(out.error.code == ErrorCode::unexpectedEnd);
      FUZZ_CHECK(out.plaintext == expected.plaintext);
      break;
  }
  return 0;
}
