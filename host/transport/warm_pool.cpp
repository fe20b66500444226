#include "host/transport/warm_pool.h"

#include <sys/socket.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

namespace embrix::transport {

namespace {

using asio::ip::tcp;

// A warm connection the server has ended, reset or (against the protocol)
// sent to is of no use; one with nothing to read is presumed healthy. One
// non-blocking peek at taking costs less than watching every standing
// connection for readability.
bool stillOpen(tcp::socket& socket) {
  std::uint8_t byte = 0;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

bool warmConnectionsBuilt() {
#ifdef EMBRIX_NO_WARM_CONNECTIONS
  return false;
#else
  return true;
#endif
}

// ---- Claim -------------------------------------------------------------------

WarmPool::Claim::~Claim() {
  // The connection still being made is closed when it comes.
  if (pool_ != nullptr) pool_->slots_[slot_].claim = nullptr;
}

asio::awaitable<std::optional<tcp::socket>> WarmPool::Claim::wait() {
  while (!done_) co_await wake_->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return std::move(socket_);
}

void WarmPool::Claim::finish(std::optional<tcp::socket> socket) {
  done_ = true;
  pool_ = nullptr;
  socket_ = std::move(socket);
  wake_->cancel();
}

// ---- Pool --------------------------------------------------------------------

std::shared_ptr<WarmPool> WarmPool::create(std::shared_ptr<const StreamDialer> dialer,
                                           WarmTiming timing) {
  return std::shared_ptr<WarmPool>(new WarmPool(std::move(dialer), timing));
}

WarmPool::WarmPool(std::shared_ptr<const StreamDialer> dialer, WarmTiming timing)
    : dialer_(std::move(dialer)), timing_(timing), arrivals_(timing.most) {
  // Taken ones still being made hold a slot too; this is room for both.
  slots_.reserve(2 * timing.most);
}

WarmPool::~WarmPool() {
  stop();
}

std::optional<tcp::socket> WarmPool::take(const asio::any_io_executor& executor, Claim& claim) {
  if (stopped_) return std::nullopt;
  if (!executor_) {
    executor_.emplace(executor);
    timer_.emplace(executor);
  }
  const Clock::time_point now = Clock::now();
  lastArrival_ = now;
  if (!arrivals_.empty()) arrivals_[arrived_ % arrivals_.size()] = now;
  ++arrived_;
  std::optional<tcp::socket> got = takeReady();
  if (!got) claimConnecting(claim);
  refresh(now);
  return got;
}

// How many CONNECTs came within the demand window, counting no further back
// than the pool may grow; the oldest of them decides when the number falls.
std::size_t WarmPool::wanted(Clock::time_point now, Clock::time_point& oldestCounted) const {
  const std::size_t known = std::min(arrived_, arrivals_.size());
  std::size_t n = 0;
  for (; n < known; ++n) {
    const Clock::time_point at = arrivals_[(arrived_ - 1 - n) % arrivals_.size()];
    if (now - at >= timing_.demandWindow) break;
    oldestCounted = at;
  }
  return n;
}

std::size_t WarmPool::count(Slot::State state) const {
  return static_cast<std::size_t>(std::count_if(
      slots_.begin(), slots_.end(), [state](const Slot& s) { return s.state == state; }));
}

WarmPool::Slot* WarmPool::oldestReady() {
  Slot* oldest = nullptr;
  for (Slot& slot : slots_)
    if (slot.state == Slot::State::ready && (!oldest || slot.readySince < oldest->readySince))
      oldest = &slot;
  return oldest;
}

// The oldest standing connection first: it is the nearest to its idle limit.
std::optional<tcp::socket> WarmPool::takeReady() {
  for (;;) {
    Slot* oldest = oldestReady();
    if (oldest == nullptr) return std::nullopt;
    tcp::socket socket = std::move(*oldest->socket);
    release(*oldest);
    if (stillOpen(socket)) return socket;
  }
}

void WarmPool::claimConnecting(Claim& claim) {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = slots_[i];
    if (slot.state != Slot::State::connecting) continue;
    slot.state = Slot::State::claimed;
    slot.claim = &claim;
    claim.pool_ = this;
    claim.slot_ = i;
    claim.wake_.emplace(*executor_, Clock::time_point::max());
    return;
  }
}

// Closes what has stood unused too long or is no longer wanted, opens what
// is missing while CONNECTs still come, and sets the timer for the next of
// these.
void WarmPool::refresh(Clock::time_point now) {
  Clock::time_point oldestCounted = Clock::time_point::max();
  const std::size_t target = wanted(now, oldestCounted);
  for (Slot& slot : slots_)
    if (slot.state == Slot::State::ready && now - slot.readySince >= timing_.idleLimit)
      release(slot);
  // Those still being made are left to finish; they are closed then.
  std::size_t ready = count(Slot::State::ready);
  const std::size_t connecting = count(Slot::State::connecting);
  for (; ready > 0 && ready + connecting > target; --ready) release(*oldestReady());
  // After a failed connect, one at a time until one stands: a server that
  // refuses costs each CONNECT at most one attempt beside its own dial.
  const std::size_t most = failing_ ? std::min<std::size_t>(target, 1) : target;
  if (arrived_ > 0 && now - lastArrival_ < timing_.activeWindow)
    for (std::size_t n = ready + connecting; n < most; ++n) open();

  // Only standing connections need a wake-up: one being made comes back here.
  Clock::time_point due = Clock::time_point::max();
  if (ready > 0) due = oldestCounted + timing_.demandWindow;
  for (const Slot& slot : slots_)
    if (slot.state == Slot::State::ready) due = std::min(due, slot.readySince + timing_.idleLimit);
  schedule(due);
}

// Armed only earlier, never moved later: a wake-up that finds nothing due
// costs less than re-arming the timer at every CONNECT.
void WarmPool::schedule(Clock::time_point due) {
  if (due >= armedFor_) return;
  armedFor_ = due;
  timer_->expires_at(due);
  timer_->async_wait([self = shared_from_this()](std::error_code ec) {
    if (ec) return;
    self->armedFor_ = Clock::time_point::max();
    if (!self->stopped_) self->refresh(Clock::now());
  });
}

void WarmPool::release(Slot& slot) {
  slot.state = Slot::State::free;
  slot.socket.reset();
  slot.claim = nullptr;
}

void WarmPool::open() {
  std::size_t index = 0;
  while (index < slots_.size() && slots_[index].state != Slot::State::free) ++index;
  if (index == slots_.size()) slots_.emplace_back();
  slots_[index].state = Slot::State::connecting;
  ++opened_;
  asio::co_spawn(*executor_, connectOne(shared_from_this(), index), asio::detached);
}

asio::awaitable<void> WarmPool::connectOne(std::shared_ptr<WarmPool> self, std::size_t slot) {
  if (self->stopped_) co_return;  // stopped before it began
  Result<tcp::socket> socket = co_await self->dialer_->connectServer(*self->executor_, kNoDeadline);
  self->connected(slot, std::move(socket));
}

void WarmPool::connected(std::size_t index, Result<tcp::socket> socket) {
  if (stopped_) return;
  failing_ = !socket;
  Slot& slot = slots_[index];
  if (slot.state == Slot::State::claimed) {
    Claim* claim = slot.claim;
    release(slot);
    if (claim == nullptr) return;
    claim->finish(socket ? std::optional<tcp::socket>(std::move(*socket)) : std::nullopt);
    return;
  }
  if (!socket) {
    // Not retried here: a server that refuses would be dialled in a loop.
    // The next CONNECT tries again.
    release(slot);
    return;
  }
  slot.state = Slot::State::ready;
  slot.socket.emplace(std::move(*socket));
  slot.readySince = Clock::now();
  refresh(slot.readySince);
}

void WarmPool::stop() {
  stopped_ = true;
  for (Slot& slot : slots_) {
    if (slot.state == Slot::State::claimed && slot.claim != nullptr) slot.claim->finish({});
    release(slot);
  }
  // Destroyed, not only cancelled: the pool may outlive the context.
  timer_.reset();
}

// g++ 12 takes the tunnel's deletion, inlined into this coroutine's frame
// teardown, for a deletion of the frame itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
asio::awaitable<Result<std::unique_ptr<TunnelConnection>>> openTunnel(const StreamDialer& dialer,
                                                                      WarmPool* pool,
                                                                      std::string target) {
  auto executor = co_await asio::this_coro::executor;
  if (pool != nullptr) {
    WarmPool::Claim claim;
    std::optional<tcp::socket> warm = pool->take(executor, claim);
    if (!warm && claim.pending()) warm = co_await claim.wait();
    if (warm) co_return dialer.openOver(std::move(*warm), std::move(target));
  }
  co_return co_await dialer.open(executor, std::move(target), kNoDeadline);
}
#pragma GCC diagnostic pop

}  // namespace embrix::transport
