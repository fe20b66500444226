#include "host/transport/warm_pool.h"

#include <sys/socket.h>
#include <time.h>

#if defined(__APPLE__)
#include <mach/mach_time.h>
#endif

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

namespace embrix::transport {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Bursts whose size the pool learns from.
constexpr std::size_t kBurstsRemembered = 4;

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

std::chrono::nanoseconds awakeOrAsleepNow() {
#if defined(__APPLE__)
  static const mach_timebase_info_data_t base = [] {
    mach_timebase_info_data_t b{};
    mach_timebase_info(&b);
    return b;
  }();
  const unsigned __int128 ticks = mach_continuous_time();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ticks * base.numer / base.denom));
#else
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
#endif
}

bool warmConnectionsBuilt() {
#ifdef EMBRIX_NO_WARM_CONNECTIONS
  return false;
#else
  return true;
#endif
}

// ---- Claim -------------------------------------------------------------------

asio::awaitable<std::optional<tcp::socket>> WarmPool::Claim::wait() {
  std::shared_ptr<Pending> p = pending_;
  if (!p) co_return std::nullopt;
  while (!p->done) {
    co_await p->wake.async_wait(kTuple);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return std::nullopt;
  }
  pending_.reset();
  co_return std::move(p->socket);
}

asio::awaitable<std::optional<tcp::socket>> WarmPool::Claim::made() {
  std::shared_ptr<Pending> p = pending_;
  // A failed one leaves this waiting until the CONNECT's own dial ends it.
  while (p && !(p->done && p->socket)) {
    co_await p->wake.async_wait(kTuple);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return std::nullopt;
  }
  pending_.reset();
  if (!p) co_return std::nullopt;
  co_return std::move(p->socket);
}

void WarmPool::Claim::abandon() {
  if (pending_) pending_->abandoned = true;
  pending_.reset();
}

// ---- Pool --------------------------------------------------------------------

std::shared_ptr<WarmPool> WarmPool::create(std::shared_ptr<const StreamDialer> dialer,
                                           WarmTiming timing) {
  return std::shared_ptr<WarmPool>(new WarmPool(std::move(dialer), timing));
}

WarmPool::WarmPool(std::shared_ptr<const StreamDialer> dialer, WarmTiming timing)
    : dialer_(std::move(dialer)),
      timing_(std::move(timing)),
      bursts_(kBurstsRemembered),
      random_(std::random_device{}()) {
  timing_.idleShortest = std::min(timing_.idleShortest, timing_.idleLimit);
  // Taken ones still being made hold a slot too; this is room for both.
  slots_.reserve(2 * timing_.most);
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
  const Duration now = timing_.now();
  emptyAfterSleep(now);
  countArrival(now);
  std::optional<tcp::socket> got = takeReady(now);
  if (!got) claimConnecting(claim);
  refresh(now);
  return got;
}

// The pool's clock counts a suspend and the steady one does not: when the
// first has run ahead of the second by more than any idle limit since the
// pool last looked, the machine slept, and what stood before is stale, the
// demand that came before with it.
void WarmPool::emptyAfterSleep(Duration now) {
  const auto steadyNow = std::chrono::steady_clock::now();
  const bool slept =
      lastSeen_ && (now - *lastSeen_) - (steadyNow - *lastSeenSteady_) > timing_.idleLimit;
  lastSeen_ = now;
  lastSeenSteady_ = steadyNow;
  if (!slept) return;
  for (Slot& slot : slots_)
    if (slot.state == Slot::State::ready) release(slot);
  lastArrival_.reset();
  burst_ = 0;
}

void WarmPool::countArrival(Duration now) {
  if (lastArrival_ && now - *lastArrival_ < timing_.demandWindow) {
    ++burst_;
  } else {
    if (burst_ >= 2) bursts_[burstsEnded_++ % bursts_.size()] = burst_;
    burst_ = 1;
  }
  lastArrival_ = now;
}

std::size_t WarmPool::learnedBurst() const {
  std::size_t most = 0;
  for (std::size_t i = 0; i < std::min(burstsEnded_, bursts_.size()); ++i)
    most = std::max(most, bursts_[i]);
  return most;
}

// None outside a burst. Within one, as many as the largest of the recent
// bursts had CONNECTs, or this one so far when it is larger: a browser opens
// a page with one CONNECT and then many at once, too close together for
// connections opened during the burst to be ready in time, so it is the ones
// that stand when the burst ends that serve the next page.
std::size_t WarmPool::wanted(Duration now) const {
  if (!lastArrival_ || now - *lastArrival_ >= timing_.activeWindow || burst_ < 2) return 0;
  return std::min(std::max(learnedBurst(), burst_), timing_.most);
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
// The age is checked here too: the timer that closes them runs on a clock
// that stops while the machine sleeps.
std::optional<tcp::socket> WarmPool::takeReady(Duration now) {
  for (;;) {
    Slot* oldest = oldestReady();
    if (oldest == nullptr) return std::nullopt;
    tcp::socket socket = std::move(*oldest->socket);
    const bool fresh = now - oldest->readySince < oldest->idleLimit;
    release(*oldest);
    if (fresh && stillOpen(socket)) return socket;
  }
}

void WarmPool::claimConnecting(Claim& claim) {
  for (Slot& slot : slots_) {
    if (slot.state != Slot::State::connecting) continue;
    slot.state = Slot::State::claimed;
    slot.pending = std::make_shared<Pending>(*executor_);
    claim.pending_ = slot.pending;
    return;
  }
}

// Closes what has stood unused past its idle limit, opens what the burst
// still wants, and sets the timer for the next idle expiry. One that is no
// longer wanted stays until its own limit: a later burst may still use it,
// and closing all at once when a burst ends would mark them on the wire.
void WarmPool::refresh(Duration now) {
  const std::size_t target = wanted(now);
  for (Slot& slot : slots_)
    if (slot.state == Slot::State::ready && now - slot.readySince >= slot.idleLimit) release(slot);
  const std::size_t standing = count(Slot::State::ready) + count(Slot::State::connecting);
  // After a failed connect, one at a time until one stands: a server that
  // refuses costs each CONNECT at most one attempt beside its own dial.
  const std::size_t most = failing_ ? std::min<std::size_t>(target, 1) : target;
  for (std::size_t n = standing; n < most; ++n) open(now);

  std::optional<Duration> due;
  for (const Slot& slot : slots_)
    if (slot.state == Slot::State::ready)
      due = std::min(due.value_or(Duration::max()), slot.readySince + slot.idleLimit);
  if (due) schedule(now, *due);
}

// Armed only earlier, never moved later: a wake-up that finds nothing due
// costs less than re-arming the timer at every CONNECT.
void WarmPool::schedule(Duration now, Duration due) {
  if (armedFor_ && due >= *armedFor_) return;
  armedFor_ = due;
  timer_->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::max(due - now, Duration::zero())));
  timer_->async_wait([self = shared_from_this()](std::error_code ec) {
    if (ec) return;
    self->armedFor_.reset();
    if (!self->stopped_) self->refresh(self->timing_.now());
  });
}

void WarmPool::release(Slot& slot) {
  slot.state = Slot::State::free;
  slot.socket.reset();
  slot.pending.reset();
}

void WarmPool::open(Duration now) {
  std::size_t index = 0;
  while (index < slots_.size() && slots_[index].state != Slot::State::free) ++index;
  if (index == slots_.size()) slots_.emplace_back();
  slots_[index].state = Slot::State::connecting;
  slots_[index].dialStarted = now;
  ++opened_;
  asio::co_spawn(*executor_, connectOne(shared_from_this(), index), asio::detached);
}

// The same dial, deadline included, as a CONNECT's own.
asio::awaitable<void> WarmPool::connectOne(std::shared_ptr<WarmPool> self, std::size_t slot) {
  if (self->stopped_) co_return;  // stopped before it began
  Result<tcp::socket> socket = co_await self->dialer_->connectServer(*self->executor_, kNoDeadline);
  self->connected(slot, std::move(socket));
}

WarmPool::Duration WarmPool::patience() const {
  // Until a connect has been measured, TCP's first retransmission timeout:
  // a connect not done by then has lost its first SYN.
  if (!connectTime_) return std::chrono::seconds(1);
  return std::max<Duration>(2 * *connectTime_, std::chrono::milliseconds(50));
}

void WarmPool::connected(std::size_t index, Result<tcp::socket> socket) {
  if (stopped_) return;
  failing_ = !socket;
  Slot& slot = slots_[index];
  const Duration now = timing_.now();
  if (socket) {
    const Duration took = now - slot.dialStarted;
    connectTime_ = connectTime_ ? (7 * *connectTime_ + took) / 8 : took;
  }
  if (slot.state == Slot::State::claimed) {
    std::shared_ptr<Pending> pending = std::move(slot.pending);
    if (pending->abandoned) {
      if (socket) {
        stand(slot, std::move(*socket), now);
      } else {
        release(slot);
      }
      return;
    }
    release(slot);
    pending->done = true;
    if (socket) pending->socket.emplace(std::move(*socket));
    pending->wake.cancel();
    return;
  }
  if (!socket) {
    // Not retried here: a server that refuses would be dialled in a loop.
    // The next CONNECT tries again.
    release(slot);
    return;
  }
  stand(slot, std::move(*socket), now);
}

void WarmPool::stand(Slot& slot, tcp::socket socket, Duration now) {
  slot.state = Slot::State::ready;
  slot.pending.reset();
  slot.socket.emplace(std::move(socket));
  slot.readySince = now;
  std::uniform_int_distribution<Duration::rep> draw(timing_.idleShortest.count(),
                                                    timing_.idleLimit.count());
  slot.idleLimit = Duration(draw(random_));
  refresh(now);
}

void WarmPool::stop() {
  stopped_ = true;
  for (Slot& slot : slots_) {
    if (slot.state == Slot::State::claimed && slot.pending && !slot.pending->done) {
      slot.pending->done = true;
      slot.pending->wake.cancel();
    }
    release(slot);
  }
  // Destroyed, not only cancelled: the pool may outlive the context.
  timer_.reset();
}

// g++ 12 takes the tunnel's deletion, inlined into this coroutine's frame
// teardown, for a deletion of the frame itself, and then pairs Asio's frame
// deallocation with the global allocation inlined beneath its frame
// allocation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<std::unique_ptr<TunnelConnection>>> openTunnel(const StreamDialer& dialer,
                                                                      WarmPool* pool,
                                                                      std::string target) {
  auto executor = co_await asio::this_coro::executor;
  if (pool != nullptr) {
    WarmPool::Claim claim;
    std::optional<tcp::socket> warm = pool->take(executor, claim);
    bool made = warm.has_value() || claim.pending();  // ahead of need, by the pool
    if (!warm && claim.pending()) {
      // A warm one that fails within the patience is replaced by a fresh
      // dial, as if there had been none; one that takes longer races a dial
      // of this CONNECT's own, so the CONNECT never pays two connect timeouts.
      asio::steady_timer patience(executor,
                                  std::chrono::duration_cast<Clock::duration>(pool->patience()));
      auto first = co_await (claim.wait() || patience.async_wait(kTuple));
      if (first.index() == 0) {
        warm = std::move(std::get<0>(first));
      } else {
        auto raced = co_await (claim.made() || dialer.connectServer(executor, kNoDeadline));
        if (raced.index() == 0) {
          warm = std::move(std::get<0>(raced));
        } else {
          Result<tcp::socket>& own = std::get<1>(raced);
          if (!own) co_return std::unexpected(own.error());
          warm = std::move(*own);
          made = false;
        }
      }
    }
    if (warm) {
      auto tunnel = dialer.openOver(std::move(*warm), target);
      // Only a connection that stood may have been forgotten meanwhile.
      if (tunnel && made) (*tunnel)->resendWhenStale(pool->dialer(), std::move(target));
      co_return tunnel;
    }
  }
  co_return co_await dialer.open(executor, std::move(target), kNoDeadline);
}
#pragma GCC diagnostic pop

}  // namespace embrix::transport
