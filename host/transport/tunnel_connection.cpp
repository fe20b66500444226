#include "host/transport/tunnel_connection.h"

#include <algorithm>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>
#include <cstring>
#include <deque>
#include <optional>

#include <asio/post.hpp>

#include "host/host_port.h"
#include "host/transport/chunk_reader.h"
#include "host/transport/stream_dialer.h"
#include "host/transport/tcp_progress.h"

namespace embrix::transport {

namespace {

using asio::ip::tcp;

constexpr auto kFirstDataWait = std::chrono::milliseconds(10);

// A reset or end this soon after the first write answers the write itself:
// about a round trip, with room for the server's own turn-around, and at
// least enough to cover the scheduling of two loaded machines.
std::chrono::steady_clock::duration answerWindow(std::chrono::microseconds rtt) {
  return std::max<std::chrono::steady_clock::duration>(2 * rtt, std::chrono::milliseconds(100));
}

// Data unacknowledged this long after its first sending, and sent again by
// the system this often meanwhile, has met a dark path: a few round trips,
// never less than the longest delay a receiver may put on its acknowledgement
// (200 ms) with some room, and two retransmission timeouts, so that a path
// that is merely slow or loaded, whose server has the data and acknowledges
// late, is not taken for one (a resend would repeat the request to it).
std::chrono::steady_clock::duration unacknowledgedWindow(std::chrono::microseconds rtt) {
  return std::max<std::chrono::steady_clock::duration>(3 * rtt, std::chrono::milliseconds(250));
}
constexpr unsigned kDarkRetransmits = 2;

// An end the server sent before our bytes reached it: a server that closed
// the connection as they travelled. One that came after its system had taken
// them is the server's answer to the request (a target it could not reach,
// say), and asking again would repeat the request. Unknown counts as heard.
bool endedUnheard(tcp::socket& socket) {
  std::optional<TcpProgress> progress = tcpProgress(socket.native_handle());
  return progress && progress->unacknowledged;
}

// While more is being sent again over a fresh connection, what the client
// sends meanwhile is held; a client that sends this much during one dial
// ends the connection instead.
constexpr std::size_t kHeldDuringRedial = 1024 * 1024;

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

// The looks at the unacknowledged data of one context's connections over warm
// connections, from each one's first write until its server answers or its
// server's system has taken the data. One timer, due at the earliest look,
// serves them all: a timer of each connection's own, raced against its wait
// for the server, cost more than all the rest of what such a connection
// keeps. A connection found on a dark path has its wait for the server
// cancelled, and the reader then finds it marked.
class AckWatch final : public asio::execution_context::service {
 public:
  // The least time between two looks: a dark path is found a little later
  // at most, but a busy context is not woken for every connection.
  static constexpr auto kLookEvery = std::chrono::milliseconds(100);
  using key_type = AckWatch;
  using TimePoint = std::chrono::steady_clock::time_point;
  static inline asio::execution_context::id id;

  explicit AckWatch(asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<TunnelState>& state, TimePoint due,
           const asio::any_io_executor& executor);

 private:
  struct Look {
    TimePoint due;
    std::weak_ptr<TunnelState> state;
  };

  void shutdown() override {
    looks_.clear();
    timer_.reset();
  }
  void arm(TimePoint due);
  void fire();

  std::vector<Look> looks_;
  std::optional<asio::steady_timer> timer_;
  std::optional<TimePoint> armedFor_;
};

// What a connection owns: the socket, both directions' state and, while the
// first-data wait sends the held-back header, the timer its writers wait on.
// Shared with the tasks of the wait, so that it outlives a connection closed
// before them.
class TunnelState : public std::enable_shared_from_this<TunnelState> {
 public:
  TunnelState(tcp::socket s, ChunkWriter writer, ChunkReader reader)
      : socket(std::move(s)), writer(std::move(writer)), reader(std::move(reader)) {}

  // What a connection that may resend keeps until the server's first byte.
  struct Resend {
    std::shared_ptr<const StreamDialer> dialer;
    std::string target;
    Bytes sent;  // the client's bytes so far, in order
    std::optional<std::chrono::steady_clock::time_point> firstWrite;
    std::chrono::microseconds rtt{};
    unsigned retransmitsBefore = 0;  // a count some systems keep for the whole connection
    bool redialing = false;          // sends are held in `sent`, not made
  };

  tcp::socket socket;
  bool closed = false;
  bool writeClosed = false;
  bool sending = false;   // a chunk's write to the server is under way
  bool darkPath = false;  // data stayed unacknowledged too long
  std::error_code readFailure;
  std::unique_ptr<Resend> resend;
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
    noteFirstWrite();
    flushDone = std::make_unique<asio::steady_timer>(socket.get_executor(),
                                                     asio::steady_timer::time_point::max());
    asio::async_write(socket, *out,
                      [self = shared_from_this(), buf = std::move(buf)](
                          std::error_code, std::size_t) { self->headerSent(); });
  }

  void noteFirstWrite() {
    if (!resend || resend->firstWrite) return;
    resend->firstWrite = std::chrono::steady_clock::now();
    if (std::optional<TcpProgress> progress = tcpProgress(socket.native_handle())) {
      resend->rtt = progress->rtt;
      resend->retransmitsBefore = progress->retransmits;
    }
    asio::any_io_executor executor = socket.get_executor();
    asio::use_service<AckWatch>(asio::query(executor, asio::execution::context))
        .add(shared_from_this(), *resend->firstWrite + unacknowledgedWindow(resend->rtt), executor);
  }

  // One look at the data sent while a resend is possible: when to look
  // again, or nothing once it is settled either way.
  std::optional<AckWatch::TimePoint> lookAtAcks(AckWatch::TimePoint now) {
    if (!resend || resend->redialing || !resend->firstWrite || closed) return std::nullopt;
    std::optional<TcpProgress> progress = tcpProgress(socket.native_handle());
    if (!progress || !progress->unacknowledged) {
      // The server's system has taken the data: it holds the connection, and
      // its silence is the target's.
      resend.reset();
      return std::nullopt;
    }
    // Looked at again each round trip (at least 100 ms).
    if (progress->retransmits - resend->retransmitsBefore < kDarkRetransmits)
      return now + std::max<std::chrono::steady_clock::duration>(resend->rtt,
                                                                 std::chrono::milliseconds(100));
    darkPath = true;
    std::error_code ignored;
    socket.cancel(ignored);  // ends the reader's wait for the server
    return std::nullopt;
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
        // The server has answered: this connection is in use and nothing
        // is ever sent again.
        resend.reset();
        reader.received(n);
        drained = n < room.size();
        continue;
      }
      if (!wouldBlock(ec)) {
        readFailure = ec;
        return std::unexpected(readError(ec));
      }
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

void AckWatch::add(const std::shared_ptr<TunnelState>& state, TimePoint due,
                   const asio::any_io_executor& executor) {
  looks_.push_back(Look{due, state});
  if (!timer_) timer_.emplace(executor);
  arm(due);
}

// Armed only earlier, never moved later: looks come in nearly in the order
// they are due, and a wake-up that finds nothing due costs less than
// re-arming the timer at every connection.
void AckWatch::arm(TimePoint due) {
  if (armedFor_ && *armedFor_ <= due) return;
  armedFor_ = due;
  timer_->expires_at(due);
  timer_->async_wait([this](std::error_code ec) {
    if (ec) return;
    armedFor_.reset();
    fire();
  });
}

void AckWatch::fire() {
  const TimePoint now = std::chrono::steady_clock::now();
  std::optional<TimePoint> next;
  // Connections gone, or answered, are dropped at their look.
  std::erase_if(looks_, [&](Look& look) {
    if (look.due <= now) {
      std::shared_ptr<TunnelState> state = look.state.lock();
      std::optional<TimePoint> again = state ? state->lookAtAcks(now) : std::nullopt;
      if (!again) return true;
      look.due = *again;
    }
    next = std::min(next.value_or(look.due), look.due);
    return false;
  });
  // Looks come due one after another while connections keep opening; taken
  // together, at most one wake-up every kLookEvery, instead of one for each.
  if (next) arm(std::max(*next, now + kLookEvery));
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
  if (state_) close();
}

TunnelConnection::WriteSlot TunnelConnection::beginChunk() {
  return state_->writer.beginChunk();
}

asio::awaitable<Status> TunnelConnection::finishChunk(WriteSlot& slot, std::size_t count,
                                                      bool resending) {
  // Keep the state alive across the suspension even if the owner closes.
  std::shared_ptr<TunnelState> keep = state_;
  TunnelState& s = *keep;
  if (s.resend && !resending) {
    TunnelState::Resend& r = *s.resend;
    const std::uint8_t* data = slot.buffer.data() + slot.offset;
    if (r.redialing) {
      slot.buffer.reset();
      if (r.sent.size() + count > kHeldDuringRedial)
        co_return makeError("failed to read payload: too much sent while redialing");
      r.sent.insert(r.sent.end(), data, data + count);
      co_return Status{};
    }
    if (r.sent.size() + count > kResendLimit) {
      s.resend.reset();
    } else {
      r.sent.insert(r.sent.end(), data, data + count);
      s.noteFirstWrite();
    }
  }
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
  s.sending = true;
  std::error_code ec =
      co_await sendAll(s.socket, std::span<const asio::const_buffer>(&out.value(), 1));
  s.sending = false;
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
  return writeChunks(bytes, false);
}

asio::awaitable<Result<std::size_t>> TunnelConnection::writeChunks(asio::const_buffer bytes,
                                                                   bool resending) {
  const auto* data = static_cast<const std::uint8_t*>(bytes.data());
  std::size_t taken = 0;
  do {
    WriteSlot slot = beginChunk();
    std::size_t n = std::min(slot.room, bytes.size() - taken);
    if (n != 0) std::memcpy(slot.buffer.data() + slot.offset, data + taken, n);
    Status sent = co_await finishChunk(slot, n, resending);
    if (!sent) co_return std::unexpected(sent.error());
    taken += n;
  } while (taken < bytes.size());
  co_return taken;
}

asio::awaitable<Result<std::size_t>> TunnelConnection::read(asio::mutable_buffer buffer) {
  // Keep the state alive across the waits even if the owner closes.
  std::shared_ptr<TunnelState> keep = state_;
  while (state_->reader.restSize() == 0) {
    Result<std::optional<ChunkReader::Chunk>> chunk = state_->tryNextChunk();
    if (!chunk) {
      if (mayResend() && co_await resendIfStale({})) continue;
      co_return std::unexpected(chunk.error());
    }
    if (!*chunk) {
      std::error_code ec;
      co_await waitForServer(ec);
      if (ec && mayResend() && co_await resendIfStale(ec)) continue;
      if (ec) co_return std::unexpected(state_->readError(ec));
      continue;
    }
    TunnelState& s = *state_;
    s.reader.setRest(**chunk);
    if ((*chunk)->empty()) {
      s.reader.releaseIfIdle();
      co_return 0;
    }
  }
  co_return state_->reader.copyRest(buffer);
}

asio::awaitable<void> TunnelConnection::waitForServer(std::error_code& ec) {
  // Found on a dark path while the reader was not waiting: no wait then.
  if (state_->darkPath && mayResend()) {
    ec = asio::error::timed_out;
    return asio::post(state_->socket.get_executor(), asio::use_awaitable);
  }
  return state_->socket.async_wait(tcp::socket::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
}

bool TunnelConnection::mayResend() const {
  return state_->resend && !state_->resend->redialing;
}

void TunnelConnection::resendWhenStale(std::shared_ptr<const StreamDialer> dialer,
                                       std::string target) {
  state_->resend = std::make_unique<TunnelState::Resend>();
  state_->resend->dialer = std::move(dialer);
  state_->resend->target = std::move(target);
}

asio::awaitable<bool> TunnelConnection::resendIfStale(std::error_code waited) {
  std::shared_ptr<TunnelState> old = state_;
  TunnelState::Resend* r = old->resend.get();
  if (r == nullptr || r->redialing || !r->firstWrite || old->sending || old->closed ||
      old->writer.held() == ChunkWriter::Held::timerSending)
    co_return false;
  const std::error_code cause = waited ? waited : old->readFailure;
  const bool reset = cause == asio::error::connection_reset ||
                     cause == asio::error::connection_aborted || cause == asio::error::broken_pipe;
  const bool stale =
      old->darkPath || ((reset || (cause == asio::error::eof && endedUnheard(old->socket))) &&
                        std::chrono::steady_clock::now() - *r->firstWrite <= answerWindow(r->rtt));
  if (!stale) {
    old->resend.reset();
    co_return false;
  }
  // From here on the client's bytes are held, not sent, until they go again.
  r->redialing = true;
  std::error_code ignored;
  old->socket.close(ignored);
  Result<std::unique_ptr<TunnelConnection>> fresh =
      co_await r->dialer->open(old->socket.get_executor(), r->target, kNoDeadline);
  if (!fresh || old->closed) {
    old->resend.reset();
    co_return false;
  }
  std::shared_ptr<TunnelState> next = std::move((*fresh)->state_);
  next->resend = std::make_unique<TunnelState::Resend>();
  next->resend->redialing = true;
  Bytes held = std::move(r->sent);
  old->resend.reset();
  state_ = next;
  // Under the fresh connection's own salt; what came meanwhile follows.
  do {
    Result<std::size_t> sent = co_await writeChunks(asio::buffer(held.data(), held.size()), true);
    if (!sent || next->closed) {
      next->resend.reset();
      co_return false;
    }
    held = std::move(next->resend->sent);
    next->resend->sent.clear();
  } while (!held.empty());
  next->resend.reset();
  if (old->writeClosed || next->writeClosed) (void)closeWrite();
  co_return true;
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
  state_->writeClosed = true;
  // Passed on once what is held has gone again over a fresh connection.
  if (state_->resend && state_->resend->redialing) return {};
  std::error_code ec;
  state_->socket.shutdown(tcp::socket::shutdown_send, ec);
  // A server that has reset the connection after ending its stream cleanly
  // has nothing left to be told; that is no failure of the upload.
  if (ec && ec != asio::error::not_connected)
    return std::unexpected(systemError("shutdown", "", ec));
  return {};
}

void TunnelConnection::close() {
  if (!state_) return;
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
