#include "host/transport/tunnel_connection.h"

#include <algorithm>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>
#include <cstring>
#include <deque>
#include <optional>

#include "host/host_port.h"
#include "host/transport/chunk_reader.h"

namespace embrix::transport {

namespace {

using asio::ip::tcp;

constexpr auto kFirstDataWait = std::chrono::milliseconds(10);

}  // namespace

class TunnelState;

// The first-data waits of one context's connections. Every wait lasts the
// same time, so they end in the order they began, and one timer armed for
// the oldest serves them all: a timer of each connection's own re-armed the
// system's timer at nearly every connection and woke the loop again for
// waits that had ended long before. A wait that ends early (the client's
// data came, or the connection closed) stays queued until its time and is
// then passed over.
class FirstDataClock final : public asio::execution_context::service {
 public:
  using key_type = FirstDataClock;
  static inline asio::execution_context::id id;

  explicit FirstDataClock(asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<TunnelState>& state, const asio::any_io_executor& executor);

 private:
  struct Wait {
    std::chrono::steady_clock::time_point due;
    std::weak_ptr<TunnelState> state;
  };

  void shutdown() override {
    waits_.clear();
    timer_.reset();
  }
  void armForOldest();
  void fire();

  std::deque<Wait> waits_;
  std::optional<asio::steady_timer> timer_;
  bool armed_ = false;
};

// What a connection owns: the socket, both directions' state and, while the
// first-data wait sends the held-back header, the timer its writers wait on.
// Shared with the tasks of the wait, so that it outlives a connection closed
// before them.
class TunnelState : public std::enable_shared_from_this<TunnelState> {
 public:
  TunnelState(tcp::socket s, ChunkWriter writer, ChunkReader reader)
      : socket(std::move(s)), writer(std::move(writer)), reader(std::move(reader)) {}

  tcp::socket socket;
  bool closed = false;
  // The last read from the server came back short, so it took all there was.
  bool drained = false;
  ChunkWriter writer;
  ChunkReader reader;
  // Cancelled when the first-data wait's write of the header ends; exists
  // only while that write runs.
  std::unique_ptr<asio::steady_timer> flushDone;

  // The first-data wait has ended with no data from the client: the header
  // goes alone, unless the connection has closed or sent it meanwhile.
  void flushHeldHeader() {
    if (closed || writer.held() != ChunkWriter::Held::held) return;
    PooledBuffer buf;
    std::optional<asio::const_buffer> out = writer.sealHeader(buf);
    // A failure here shows at the writer's next write; this task reports nothing.
    if (!out) {
      std::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      headerSent();
      return;
    }
    flushDone = std::make_unique<asio::steady_timer>(socket.get_executor(),
                                                     asio::steady_timer::time_point::max());
    asio::async_write(socket, *out,
                      [self = shared_from_this(), buf = std::move(buf)](
                          std::error_code, std::size_t) { self->headerSent(); });
  }

  // Destroying the timer cancels its wait; a waiter for the flush sees the
  // header sent and does not wait again.
  void headerSent() {
    writer.headerGone();
    flushDone.reset();
  }

  asio::awaitable<void> waitForHeldFlush() {
    while (writer.held() == ChunkWriter::Held::timerSending) {
      std::error_code ignored;
      co_await flushDone->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  Error readError(std::error_code ec) const {
    if (std::optional<Error> end = reader.endError(ec)) return std::move(*end);
    return reader.stageError(systemError("read tcp", remoteText(), ec));
  }

  std::string remoteText() const {
    std::error_code ec;
    tcp::endpoint ep = socket.remote_endpoint(ec);
    if (ec) return {};
    return joinHostPort(ep.address().to_string(), ep.port());
  }

  // The next chunk when the bytes for it have come, reading what the server
  // has sent; nothing when the caller has to wait for the server. Reading
  // without waiting saves Asio's round through the reactor, which it takes
  // even for a read that is done at once, and doing the wait in the caller
  // keeps the frames of these steps off an idle connection. After a short
  // read the caller waits first: a read then would only find nothing.
  Result<std::optional<ChunkReader::Chunk>> tryNextChunk() {
    for (;;) {
      auto parsed = reader.nextChunk();
      if (!parsed || *parsed) return parsed;
      if (drained) {
        drained = false;
        reader.releaseIfEmpty();
        return std::nullopt;
      }
      std::span<std::uint8_t> room = reader.room();
      std::error_code ec;
      std::size_t n = receiveNow(socket, room.data(), room.size(), ec);
      if (!ec) {
        reader.received(n);
        drained = n < room.size();
        continue;
      }
      if (!wouldBlock(ec)) return std::unexpected(readError(ec));
      reader.releaseIfEmpty();
      return std::nullopt;
    }
  }
};

void FirstDataClock::add(const std::shared_ptr<TunnelState>& state,
                         const asio::any_io_executor& executor) {
  waits_.push_back(Wait{std::chrono::steady_clock::now() + kFirstDataWait, state});
  if (!timer_) timer_.emplace(executor);
  armForOldest();
}

void FirstDataClock::armForOldest() {
  // Connections already gone need no turn of the clock.
  while (!waits_.empty() && waits_.front().state.expired()) waits_.pop_front();
  if (armed_ || waits_.empty()) return;
  armed_ = true;
  timer_->expires_at(waits_.front().due);
  timer_->async_wait([this](std::error_code ec) {
    armed_ = false;
    if (!ec) fire();
  });
}

void FirstDataClock::fire() {
  const auto now = std::chrono::steady_clock::now();
  while (!waits_.empty() && waits_.front().due <= now) {
    std::shared_ptr<TunnelState> state = waits_.front().state.lock();
    waits_.pop_front();
    if (state) state->flushHeldHeader();
  }
  armForOldest();
}

Result<std::unique_ptr<TunnelConnection>> TunnelConnection::start(
    tcp::socket socket, const SsSettings& settings, std::vector<std::uint8_t> header) {
  Result<ChunkWriter> writer = ChunkWriter::create(settings, std::move(header));
  if (!writer) {
    std::error_code ignored;
    socket.close(ignored);
    return makeError("failed to write target address");
  }
  auto state = std::make_shared<TunnelState>(std::move(socket), std::move(*writer),
                                             ChunkReader(*settings.cipher, settings.masterKey));
  asio::any_io_executor executor = state->socket.get_executor();
  asio::use_service<FirstDataClock>(asio::query(executor, asio::execution::context))
      .add(state, executor);
  return std::unique_ptr<TunnelConnection>(new TunnelConnection(std::move(state)));
}

TunnelConnection::~TunnelConnection() {
  close();
}

TunnelConnection::WriteSlot TunnelConnection::beginChunk() {
  return state_->writer.beginChunk();
}

asio::awaitable<Status> TunnelConnection::finishChunk(WriteSlot& slot, std::size_t count) {
  // Keep the state alive across the suspension even if the owner closes.
  std::shared_ptr<TunnelState> keep = state_;
  TunnelState& s = *keep;
  std::size_t size = count;
  if (std::optional<std::size_t> withHeader = s.writer.takeHeader(slot, count)) {
    size = *withHeader;
  } else {
    // The first-data wait took the header; this data goes as a chunk of its own.
    co_await s.waitForHeldFlush();
    ChunkWriter::dropHeader(slot, count);
  }
  if (size == 0) co_return Status{};
  std::optional<asio::const_buffer> out = s.writer.seal(slot.buffer.data(), size);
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
  while (s.reader.restSize() == 0) {
    Result<std::optional<ChunkReader::Chunk>> chunk = s.tryNextChunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) {
      std::error_code ec;
      co_await waitForServer(ec);
      if (ec) co_return std::unexpected(s.readError(ec));
      continue;
    }
    s.reader.setRest(**chunk);
    if ((*chunk)->empty()) {
      s.reader.releaseIfIdle();
      co_return 0;
    }
  }
  co_return s.reader.copyRest(buffer);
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
  if (s.reader.restSize() != 0) {
    ChunkReader::Chunk rest = s.reader.takeRest();
    out[filled++] = asio::buffer(rest.data(), rest.size());
  } else {
    Result<std::optional<ChunkReader::Chunk>> chunk = s.tryNextChunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) return 0;
    out[filled++] = asio::buffer((*chunk)->data(), (*chunk)->size());
  }
  // Chunks already complete in the buffer go out in the same sink write.
  return filled + s.reader.completeChunks(out.subspan(filled));
}

void TunnelConnection::consumeChunks() {
  state_->reader.releaseIfIdle();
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

void TunnelConnection::close() {
  TunnelState& s = *state_;
  if (s.closed) return;
  s.closed = true;
  std::error_code ignored;
  s.socket.close(ignored);
  if (s.flushDone) s.flushDone->cancel();
}

Result<tcp::endpoint> TunnelConnection::localEndpoint() const {
  std::error_code ec;
  tcp::endpoint ep = state_->socket.local_endpoint(ec);
  if (ec) return std::unexpected(systemError("getsockname", "", ec));
  return ep;
}

}  // namespace embrix::transport
