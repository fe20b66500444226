// The Shadowsocks AEAD stream protocol, as one tunnel connection speaks it.
//
// Each direction is a salt followed by chunks:
//
//   [salt: key-size bytes]                      first in the direction only
//   [length: 2 bytes, big-endian, 1..0x3FFF][tag: 16]   sealed with nonce n
//   [payload: length bytes][tag: 16]                    sealed with nonce n+1
//
// The AEAD of a direction is keyed with HKDF-SHA1(master key, salt,
// "ss-subkey"); its nonce is a 12-byte little-endian counter from zero that
// grows after every sealing. The client's first payload starts with the
// target address header (target_address.h), normally together with the first
// data: the header is held back for up to 10 ms waiting for it.
//
// Write buffer layout (one pooled buffer per chunk, sealed in place, sent in
// one write):
//
//   0        kSaltRoom - saltSize   kSaltRoom         kPayloadOffset
//   | unused | salt (first chunk)   | length + tag    | payload ... | tag |
#include "host/transport/tunnel_connection.h"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <cstring>
#include <optional>

#include "host/host_port.h"
#include "host/transport/cipher.h"
#include "host/transport/stream_dialer.h"

namespace embrix::transport {

namespace {

using asio::ip::tcp;

constexpr std::size_t kMaxPayload = 0x3FFF;
constexpr std::size_t kLengthSize = 2;
constexpr std::size_t kSaltRoom = kMaxKeySize;
constexpr std::size_t kPayloadOffset = kSaltRoom + kLengthSize + kTagSize;
constexpr std::size_t kWriteBufferSize = kPayloadOffset + kMaxPayload + kTagSize;
// Several full chunks per read system call.
constexpr std::size_t kReadBufferSize = 64 * 1024;
static_assert(kReadBufferSize >= kMaxKeySize + kLengthSize + kTagSize + kMaxPayload + kTagSize);
constexpr auto kFirstDataWait = std::chrono::milliseconds(10);

BufferPool& writePool() {
  // Never destroyed: buffers may come back from connections that outlive statics.
  static BufferPool* const pool = new BufferPool(kWriteBufferSize, 256);
  return *pool;
}

BufferPool& readPool() {
  static BufferPool* const pool = new BufferPool(kReadBufferSize, 64);
  return *pool;
}

const char kAuthFailed[] = "failed to decrypt: message authentication failed";

}  // namespace

class TunnelState : public std::enable_shared_from_this<TunnelState> {
 public:
  enum class Held { held, timerSending, sent };
  enum class Stage { salt, length, payload };

  TunnelState(tcp::socket s, const SsSettings& settings, Aead writer, Bytes salt,
              std::vector<std::uint8_t> header)
      : socket(std::move(s)),
        cipher(settings.cipher),
        masterKey(settings.masterKey),
        writeAead(std::move(writer)),
        salt(std::move(salt)),
        header(std::move(header)),
        timers(std::make_unique<HeldHeaderTimers>(socket.get_executor())) {}

  tcp::socket socket;
  const CipherSpec* cipher;
  // Needed until the server's salt comes; wiped then, or when the connection
  // ends without one.
  SecretBytes masterKey;
  bool closed = false;

  // Writer.
  Aead writeAead;
  Bytes salt;
  bool saltSent = false;
  Held held = Held::held;
  std::vector<std::uint8_t> header;
  // Needed only while the header is held back or being sent by the
  // first-data wait, so an open connection does not keep them.
  struct HeldHeaderTimers {
    explicit HeldHeaderTimers(const asio::any_io_executor& executor)
        : firstData(executor), flushDone(executor, Clock::time_point::max()) {}
    asio::steady_timer firstData;
    asio::steady_timer flushDone;  // cancelled when the first-data wait's write ends
  };
  std::unique_ptr<HeldHeaderTimers> timers;

  // Reader.
  std::optional<Aead> readAead;
  Stage stage = Stage::salt;
  std::size_t payloadSize = 0;
  PooledBuffer readBuffer;
  std::size_t readPos = 0;  // raw bytes not yet parsed: [readPos, readEnd)
  std::size_t readEnd = 0;
  const std::uint8_t* current = nullptr;  // rest of the chunk being handed out
  std::size_t currentSize = 0;
  std::optional<Error> pendingError;

  // Seals `size` payload bytes at kPayloadOffset of `buf` and the length in
  // front of them; gives the bytes to send, or nothing when OpenSSL failed
  // (the nonces are then spent and the connection cannot go on).
  std::optional<asio::const_buffer> seal(std::uint8_t* buf, std::size_t size) {
    std::uint8_t* length = buf + kSaltRoom;
    length[0] = static_cast<std::uint8_t>(size >> 8);
    length[1] = static_cast<std::uint8_t>(size & 0xff);
    // Both are sealed even when the first fails, so the payload is wiped too.
    const bool lengthSealed = writeAead.seal(length, kLengthSize);
    if (!(writeAead.seal(buf + kPayloadOffset, size) && lengthSealed)) return std::nullopt;
    std::uint8_t* start = length;
    if (!saltSent) {
      start -= salt.size();
      std::memcpy(start, salt.data(), salt.size());
      saltSent = true;
      Bytes().swap(salt);
    }
    return asio::buffer(start, buf + kPayloadOffset + size + kTagSize - start);
  }

  void startFirstDataWait() {
    timers->firstData.expires_after(kFirstDataWait);
    timers->firstData.async_wait(
        [self = shared_from_this()](std::error_code ec) { self->flushHeldHeader(ec); });
  }

  void flushHeldHeader(std::error_code ec) {
    if (ec || closed || held != Held::held) return;
    held = Held::timerSending;
    PooledBuffer buf = writePool().take();
    std::memcpy(buf.data() + kPayloadOffset, header.data(), header.size());
    std::optional<asio::const_buffer> out = seal(buf.data(), header.size());
    // A failure here shows at the writer's next write; this task reports nothing.
    if (!out) {
      std::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      headerSent();
      return;
    }
    asio::async_write(socket, *out,
                      [self = shared_from_this(), buf = std::move(buf)](
                          std::error_code, std::size_t) { self->headerSent(); });
  }

  // Destroying a timer cancels its wait; a waiter for the flush sees the
  // header sent and does not wait again.
  void headerSent() {
    held = Held::sent;
    std::vector<std::uint8_t>().swap(header);
    timers.reset();
  }

  asio::awaitable<void> waitForHeldFlush() {
    while (held == Held::timerSending) {
      std::error_code ignored;
      co_await timers->flushDone.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  // One parsing step over the raw bytes: a chunk (maybe empty), nothing when
  // more bytes are needed, or an error.
  Result<std::optional<std::span<const std::uint8_t>>> parseNext() {
    for (;;) {
      std::uint8_t* raw = readBuffer.data() + readPos;
      std::size_t avail = readEnd - readPos;
      switch (stage) {
        case Stage::salt: {
          if (avail < cipher->keySize) return std::nullopt;
          Result<SecretBytes> subkey = deriveSubkey(masterKey, std::span(raw, cipher->keySize));
          if (!subkey) return std::unexpected(wrap("failed to create AEAD", subkey.error()));
          Result<Aead> aead = Aead::create(*cipher, *subkey);
          if (!aead) return std::unexpected(wrap("failed to create AEAD", aead.error()));
          readAead.emplace(std::move(*aead));
          // Its last use: an open connection need not keep a copy of it.
          SecretBytes().swap(masterKey);
          readPos += cipher->keySize;
          stage = Stage::length;
          break;
        }
        case Stage::length: {
          if (avail < kLengthSize + kTagSize) return std::nullopt;
          if (!readAead->open(raw, kLengthSize))
            return makeError(std::string("failed to read payload size: ") + kAuthFailed);
          payloadSize = ((std::size_t{raw[0]} << 8) | raw[1]) & kMaxPayload;
          readPos += kLengthSize + kTagSize;
          stage = Stage::payload;
          break;
        }
        case Stage::payload: {
          if (avail < payloadSize + kTagSize) return std::nullopt;
          if (!readAead->open(raw, payloadSize)) return makeError(kAuthFailed);
          readPos += payloadSize + kTagSize;
          stage = Stage::length;
          return std::span<const std::uint8_t>(raw, payloadSize);
        }
      }
    }
  }

  Error readError(std::error_code ec) const {
    bool clean = readPos == readEnd && (stage == Stage::length || (stage == Stage::salt));
    if (ec == asio::error::eof) {
      if (clean) return Error{"EOF", ErrorCode::endOfStream};
      return Error{"unexpected EOF", ErrorCode::unexpectedEnd};
    }
    Error e = systemError("read tcp", remoteText(), ec);
    if (stage == Stage::salt) return wrap("failed to read salt", e);
    if (stage == Stage::length) return wrap("failed to read payload size", e);
    return e;
  }

  std::string remoteText() const {
    std::error_code ec;
    tcp::endpoint ep = socket.remote_endpoint(ec);
    if (ec) return {};
    return joinHostPort(ep.address().to_string(), ep.port());
  }

  // Reads more raw bytes if the server has sent any: true when some came,
  // false when it would have to wait (an empty buffer goes back first, so
  // an idle connection holds none). Reading without waiting saves Asio's
  // round through the reactor, which it takes even for a read that is done
  // at once, and doing the wait in the caller keeps the frames of these steps
  // off an idle connection.
  Result<bool> tryFill() {
    if (!readBuffer) {
      readBuffer = readPool().take();
      readPos = readEnd = 0;
    } else if (readPos != 0) {
      std::memmove(readBuffer.data(), readBuffer.data() + readPos, readEnd - readPos);
      readEnd -= readPos;
      readPos = 0;
    }
    std::error_code ec;
    std::size_t n =
        receiveNow(socket, readBuffer.data() + readEnd, readBuffer.size() - readEnd, ec);
    if (!ec) {
      readEnd += n;
      return true;
    }
    if (!wouldBlock(ec)) return std::unexpected(readError(ec));
    if (readEnd == 0) readBuffer.reset();
    return false;
  }

  // The next chunk when the bytes for it have come, reading what the server
  // has sent; nothing when the caller has to wait for the server.
  Result<std::optional<std::span<const std::uint8_t>>> tryNextChunk() {
    if (pendingError) {
      Error e = std::move(*pendingError);
      pendingError.reset();
      return std::unexpected(std::move(e));
    }
    for (;;) {
      if (readBuffer) {
        auto parsed = parseNext();
        if (!parsed || *parsed) return parsed;
      }
      Result<bool> filled = tryFill();
      if (!filled) return std::unexpected(filled.error());
      if (!*filled) return std::nullopt;
    }
  }

  void releaseIfIdle() {
    if (currentSize == 0 && readPos == readEnd) {
      readBuffer.reset();
      readPos = readEnd = 0;
    }
  }
};

Result<std::unique_ptr<TunnelConnection>> TunnelConnection::start(
    tcp::socket socket, const SsSettings& settings, std::vector<std::uint8_t> header) {
  auto fail = [&socket] {
    std::error_code ignored;
    socket.close(ignored);
    return makeError("failed to write target address");
  };
  Result<Bytes> salt = makeSalt(settings.cipher->keySize, settings.saltPrefix);
  if (!salt) return fail();
  Result<SecretBytes> subkey = deriveSubkey(settings.masterKey, *salt);
  if (!subkey) return fail();
  Result<Aead> aead = Aead::create(*settings.cipher, *subkey);
  if (!aead) return fail();
  auto state = std::make_shared<TunnelState>(std::move(socket), settings, std::move(*aead),
                                             std::move(*salt), std::move(header));
  state->startFirstDataWait();
  return std::unique_ptr<TunnelConnection>(new TunnelConnection(std::move(state)));
}

TunnelConnection::~TunnelConnection() {
  close();
}

TunnelConnection::WriteSlot TunnelConnection::beginChunk() {
  TunnelState& s = *state_;
  WriteSlot slot{writePool().take(), kPayloadOffset, kMaxPayload};
  if (s.held == TunnelState::Held::held) {
    std::memcpy(slot.buffer.data() + kPayloadOffset, s.header.data(), s.header.size());
    slot.offset += s.header.size();
    slot.room -= s.header.size();
  }
  return slot;
}

asio::awaitable<Status> TunnelConnection::finishChunk(WriteSlot& slot, std::size_t count) {
  // Keep the state alive across the suspension even if the owner closes.
  std::shared_ptr<TunnelState> keep = state_;
  TunnelState& s = *keep;
  std::uint8_t* buf = slot.buffer.data();
  std::size_t size = count;
  bool headerInFront = slot.offset != kPayloadOffset;
  if (headerInFront && s.held == TunnelState::Held::held) {
    size += s.header.size();
    s.headerSent();
  } else {
    // The first-data wait took the header; this data goes as a chunk of its own.
    co_await s.waitForHeldFlush();
    if (headerInFront) std::memmove(buf + kPayloadOffset, buf + slot.offset, count);
  }
  if (size == 0) co_return Status{};
  std::optional<asio::const_buffer> out = s.seal(buf, size);
  if (!out) co_return makeError("failed to read payload: crypto/aead: sealing failed");
  std::error_code ec =
      co_await sendAll(s.socket, std::span<const asio::const_buffer>(&out.value(), 1));
  slot.buffer.reset();
  if (ec)
    co_return std::unexpected(
        wrap("failed to read payload", systemError("write tcp", s.remoteText(), ec)));
  co_return Status{};
}

Error TunnelConnection::sourceError(std::error_code ec) {
  return wrap("failed to read payload", systemError("read", "", ec));
}

Error TunnelConnection::sinkError(std::error_code ec) {
  return systemError("write", "", ec);
}

asio::awaitable<Result<std::size_t>> TunnelConnection::write(asio::const_buffer bytes) {
  const auto* data = static_cast<const std::uint8_t*>(bytes.data());
  std::size_t taken = 0;
  do {
    WriteSlot slot = beginChunk();
    std::size_t n = std::min(slot.room, bytes.size() - taken);
    if (n != 0) std::memcpy(slot.buffer.data() + slot.offset, data + taken, n);
    Status sent = co_await finishChunk(slot, n);
    if (!sent) co_return std::unexpected(sent.error());
    taken += n;
  } while (taken < bytes.size());
  co_return taken;
}

asio::awaitable<Result<std::size_t>> TunnelConnection::read(asio::mutable_buffer buffer) {
  std::shared_ptr<TunnelState> keep = state_;
  TunnelState& s = *keep;
  while (s.currentSize == 0) {
    Result<std::optional<std::span<const std::uint8_t>>> chunk = s.tryNextChunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) {
      std::error_code ec;
      co_await waitForServer(ec);
      if (ec) co_return std::unexpected(s.readError(ec));
      continue;
    }
    s.current = (*chunk)->data();
    s.currentSize = (*chunk)->size();
    if (s.currentSize == 0) {
      s.releaseIfIdle();
      co_return 0;
    }
  }
  std::size_t n = std::min(buffer.size(), s.currentSize);
  std::memcpy(buffer.data(), s.current, n);
  s.current += n;
  s.currentSize -= n;
  s.releaseIfIdle();
  co_return n;
}

asio::awaitable<void> TunnelConnection::waitForServer(std::error_code& ec) {
  return state_->socket.async_wait(tcp::socket::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
}

Error TunnelConnection::serverWaitError(std::error_code ec) const {
  return state_->readError(ec);
}

Result<std::size_t> TunnelConnection::tryNextChunks(std::span<asio::const_buffer> out) {
  TunnelState& s = *state_;
  std::size_t filled = 0;
  if (s.currentSize != 0) {
    out[filled++] = asio::buffer(s.current, s.currentSize);
  } else {
    Result<std::optional<std::span<const std::uint8_t>>> chunk = s.tryNextChunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) return 0;
    out[filled++] = asio::buffer((*chunk)->data(), (*chunk)->size());
  }
  s.currentSize = 0;
  // Chunks already complete in the buffer go out in the same sink write.
  while (filled < out.size() && s.readBuffer) {
    auto parsed = s.parseNext();
    if (!parsed) {
      s.pendingError = parsed.error();
      break;
    }
    if (!*parsed) break;
    out[filled++] = asio::buffer((*parsed)->data(), (*parsed)->size());
  }
  return filled;
}

void TunnelConnection::consumeChunks() {
  state_->releaseIfIdle();
}

Status TunnelConnection::closeWrite() {
  std::error_code ec;
  state_->socket.shutdown(tcp::socket::shutdown_send, ec);
  // A server that has reset the connection after ending its stream cleanly
  // has nothing left to be told; that is no failure of the upload.
  if (ec && ec != asio::error::not_connected)
    return std::unexpected(systemError("shutdown", "", ec));
  return {};
}

Status TunnelConnection::closeRead() {
  std::error_code ec;
  state_->socket.shutdown(tcp::socket::shutdown_receive, ec);
  if (ec) return std::unexpected(systemError("shutdown", "", ec));
  return {};
}

void TunnelConnection::close() {
  TunnelState& s = *state_;
  if (s.closed) return;
  s.closed = true;
  std::error_code ignored;
  s.socket.close(ignored);
  if (s.timers) {
    s.timers->firstData.cancel();
    s.timers->flushDone.cancel();
  }
}

Result<tcp::endpoint> TunnelConnection::localEndpoint() const {
  std::error_code ec;
  tcp::endpoint ep = state_->socket.local_endpoint(ec);
  if (ec) return std::unexpected(systemError("getsockname", "", ec));
  return ep;
}

Result<tcp::endpoint> TunnelConnection::remoteEndpoint() const {
  std::error_code ec;
  tcp::endpoint ep = state_->socket.remote_endpoint(ec);
  if (ec) return std::unexpected(systemError("getpeername", "", ec));
  return ep;
}

}  // namespace embrix::transport
