#include "host/transport/warm_pool.h"

#include <sys/socket.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>

namespace embrix::transport {

namespace {

using asio::ip::tcp;

// A warm connection the server has ended, reset or (against the protocol)
// sent to is of no use; one with nothing to read is presumed healthy.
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

struct WarmPool::Warm {
  explicit Warm(const asio::any_io_executor& executor)
      : made(executor, Clock::time_point::max()), idle(executor) {}

  std::optional<tcp::socket> socket;  // once connected
  bool connecting = true;
  bool claimed = false;  // taken while still connecting; its taker waits on `made`
  bool gone = false;     // taken, dropped or stopped: its waits leave it alone
  asio::steady_timer made;
  asio::steady_timer idle;
};

std::shared_ptr<WarmPool> WarmPool::create(Connect connect, WarmTiming timing) {
  return std::shared_ptr<WarmPool>(new WarmPool(std::move(connect), timing));
}

WarmPool::WarmPool(Connect connect, WarmTiming timing)
    : connect_(std::move(connect)), timing_(timing) {}

WarmPool::~WarmPool() {
  stop();
}

asio::awaitable<std::optional<tcp::socket>> WarmPool::take() {
  if (!executor_) executor_ = co_await asio::this_coro::executor;
  std::shared_ptr<WarmPool> keep = shared_from_this();
  countArrival(Clock::now());
  std::optional<tcp::socket> got = takeReady();
  std::shared_ptr<Warm> claimed = got ? nullptr : claimConnecting();
  topUp();
  if (claimed) {
    while (claimed->connecting && !stopped_)
      co_await claimed->made.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    got = std::move(claimed->socket);
    claimed->socket.reset();
  }
  co_return got;
}

void WarmPool::countArrival(Clock::time_point now) {
  arrivals_.push_back(now);
  lastArrival_ = now;
  followDemand();
}

// The number wanted falls as CONNECTs leave the demand window; those beyond
// it close then rather than at their idle limit.
void WarmPool::followDemand() {
  const Clock::time_point now = Clock::now();
  while (!arrivals_.empty() && now - arrivals_.front() >= timing_.demandWindow)
    arrivals_.pop_front();
  target_ = std::min(timing_.most, arrivals_.size());
  trim();
  // Armed for the oldest CONNECT only, not moved at every one: each wake-up
  // arms it again for the next.
  if (arrivals_.empty() || stopped_ || demandArmed_) return;
  if (!demandTimer_) demandTimer_.emplace(*executor_);
  demandArmed_ = true;
  demandTimer_->expires_at(arrivals_.front() + timing_.demandWindow);
  demandTimer_->async_wait([self = shared_from_this()](std::error_code ec) {
    self->demandArmed_ = false;
    if (!ec && !self->stopped_) self->followDemand();
  });
}

std::optional<tcp::socket> WarmPool::takeReady() {
  for (auto it = warm_.begin(); it != warm_.end();) {
    std::shared_ptr<Warm> warm = *it;
    if (warm->connecting) {
      ++it;
      continue;
    }
    it = warm_.erase(it);
    warm->gone = true;
    warm->idle.cancel();
    std::error_code ignored;
    warm->socket->cancel(ignored);  // its watch ends before the socket moves on
    tcp::socket socket = std::move(*warm->socket);
    warm->socket.reset();
    if (stillOpen(socket)) return socket;
  }
  return std::nullopt;
}

std::shared_ptr<WarmPool::Warm> WarmPool::claimConnecting() {
  auto it = std::find_if(warm_.begin(), warm_.end(), [](const auto& w) { return w->connecting; });
  if (it == warm_.end()) return nullptr;
  std::shared_ptr<Warm> warm = *it;
  warm_.erase(it);
  warm->claimed = true;
  return warm;
}

void WarmPool::topUp() {
  if (stopped_ || !executor_ || !lastArrival_) return;
  if (Clock::now() - *lastArrival_ >= timing_.activeWindow) return;
  while (warm_.size() < target_) open();
}

// Connections still being made are left to finish; they are trimmed then.
void WarmPool::trim() {
  while (warm_.size() > target_) {
    auto it =
        std::find_if(warm_.begin(), warm_.end(), [](const auto& w) { return !w->connecting; });
    if (it == warm_.end()) return;
    drop(*it);
  }
}

void WarmPool::open() {
  auto warm = std::make_shared<Warm>(*executor_);
  warm_.push_back(warm);
  ++opened_;
  asio::co_spawn(*executor_, connectOne(shared_from_this(), std::move(warm)), asio::detached);
}

asio::awaitable<void> WarmPool::connectOne(std::shared_ptr<WarmPool> self,
                                           std::shared_ptr<Warm> warm) {
  if (warm->gone) co_return;  // stopped before it began
  Result<tcp::socket> socket = co_await self->connect_(*self->executor_);
  warm->connecting = false;
  if (warm->claimed) {
    if (socket) warm->socket.emplace(std::move(*socket));
    warm->made.cancel();
    co_return;
  }
  if (warm->gone) co_return;
  if (!socket) {
    // Not retried here: a server that refuses would be dialled in a loop.
    // The next CONNECT tries again.
    self->drop(warm);
    co_return;
  }
  warm->socket.emplace(std::move(*socket));
  self->watch(warm);
  self->trim();
}

void WarmPool::watch(const std::shared_ptr<Warm>& warm) {
  auto self = shared_from_this();
  auto replace = [self, warm](std::error_code) {
    if (warm->gone) return;
    self->drop(warm);
    self->topUp();
  };
  warm->idle.expires_after(timing_.idleLimit);
  warm->idle.async_wait(replace);
  // Readable means the server ended or reset it: nothing else may come first.
  warm->socket->async_wait(tcp::socket::wait_read, replace);
}

void WarmPool::drop(std::shared_ptr<Warm> warm) {
  warm->gone = true;
  warm_.remove(warm);
  warm->idle.cancel();
  warm->socket.reset();
}

void WarmPool::stop() {
  stopped_ = true;
  while (!warm_.empty()) drop(warm_.front());
  demandTimer_.reset();
  executor_.reset();
}

WarmPool::Counts WarmPool::counts() const {
  Counts c;
  for (const auto& warm : warm_) ++(warm->connecting ? c.connecting : c.ready);
  c.opened = opened_;
  return c;
}

// g++ 12 takes the tunnel's deletion, inlined into this coroutine's frame
// teardown, for a deletion of the frame itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
asio::awaitable<Result<std::unique_ptr<TunnelConnection>>> openTunnel(const StreamDialer& dialer,
                                                                      WarmPool* pool,
                                                                      std::string target) {
  if (pool != nullptr) {
    if (std::optional<tcp::socket> warm = co_await pool->take())
      co_return dialer.openOver(std::move(*warm), std::move(target));
  }
  auto executor = co_await asio::this_coro::executor;
  co_return co_await dialer.open(executor, std::move(target), kNoDeadline);
}
#pragma GCC diagnostic pop

}  // namespace embrix::transport
