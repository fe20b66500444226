// Warm connections: TCP connections to the server opened ahead of the
// CONNECTs that will use them, so a new tunnel connection does not wait for
// a handshake. Only the TCP connection is made early; the tunnel (keys,
// salt, header) starts when a CONNECT takes it, so the server sees an
// ordinary connection that merely started sooner.
//
// How many stand ready follows the demand: as many as CONNECTs came in the
// last demand window (2 s), at most 4, so they close soon after the CONNECTs
// stop. They are opened and replaced (after use, after the idle limit) only
// while a CONNECT came in the last active window (30 s), and none is kept
// past the idle limit (10 s) unused, well before the idle limits servers
// commonly apply to a connection that has sent nothing.
//
// The pool runs on every CONNECT, so its bookkeeping stays small: one timer
// for the whole pool, due at the earliest demand or idle expiry, and no
// watch on a standing connection; a connection the server has ended is
// found when a CONNECT takes it, and passed over.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/error.h"
#include "host/transport/stream_dialer.h"

namespace embrix::transport {

struct WarmTiming {
  Clock::duration demandWindow = std::chrono::seconds(2);
  Clock::duration activeWindow = std::chrono::seconds(30);
  Clock::duration idleLimit = std::chrono::seconds(10);
  std::size_t most = 4;
};

// False in a build made with warm connections switched off (for measuring
// without them); such a build never opens one.
bool warmConnectionsBuilt();

// One executor's pool (the one of the first take()); that executor must not
// run its handlers in parallel. Call stop() while the executor's context
// still exists: it closes everything the pool holds.
class WarmPool : public std::enable_shared_from_this<WarmPool> {
 public:
  static std::shared_ptr<WarmPool> create(std::shared_ptr<const StreamDialer> dialer,
                                          WarmTiming timing = {});
  ~WarmPool();
  WarmPool(const WarmPool&) = delete;
  WarmPool& operator=(const WarmPool&) = delete;

  // A CONNECT's hold on a warm connection it took while still being made.
  // Lives in the taker's frame, so the common case costs no allocation.
  class Claim {
   public:
    Claim() = default;
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    bool pending() const { return pool_ != nullptr; }
    // The connection once made; nothing when it failed or the pool stopped.
    asio::awaitable<std::optional<asio::ip::tcp::socket>> wait();

   private:
    friend class WarmPool;
    void finish(std::optional<asio::ip::tcp::socket> socket);

    WarmPool* pool_ = nullptr;
    std::size_t slot_ = 0;
    bool done_ = false;
    std::optional<asio::steady_timer> wake_;  // cancelled when done
    std::optional<asio::ip::tcp::socket> socket_;
  };

  // Counts a CONNECT and gives a standing connection to the server that is
  // still healthy (no end, reset or data from the server); failing that,
  // lets `claim` wait for one still being made; failing that, nothing, and
  // the caller dials afresh. Tops the pool up afterwards.
  std::optional<asio::ip::tcp::socket> take(const asio::any_io_executor& executor, Claim& claim);

  void stop();

  struct Counts {
    std::size_t ready = 0;       // standing, not taken
    std::size_t connecting = 0;  // being made, not taken
    std::size_t opened = 0;      // ever started
  };
  Counts counts() const {
    return {count(Slot::State::ready), count(Slot::State::connecting), opened_};
  }

 private:
  struct Slot {
    enum class State : std::uint8_t { free, connecting, claimed, ready };
    State state = State::free;
    std::optional<asio::ip::tcp::socket> socket;  // when ready
    Clock::time_point readySince;
    Claim* claim = nullptr;  // when claimed, until the claim goes
  };

  WarmPool(std::shared_ptr<const StreamDialer> dialer, WarmTiming timing);
  std::size_t wanted(Clock::time_point now, Clock::time_point& oldestCounted) const;
  std::size_t count(Slot::State state) const;
  Slot* oldestReady();
  std::optional<asio::ip::tcp::socket> takeReady();
  void claimConnecting(Claim& claim);
  void refresh(Clock::time_point now);
  void open();
  static asio::awaitable<void> connectOne(std::shared_ptr<WarmPool> self, std::size_t slot);
  void connected(std::size_t index, Result<asio::ip::tcp::socket> socket);
  void schedule(Clock::time_point due);
  void release(Slot& slot);

  std::shared_ptr<const StreamDialer> dialer_;
  WarmTiming timing_;
  std::optional<asio::any_io_executor> executor_;
  std::optional<asio::steady_timer> timer_;  // the next demand or idle expiry
  Clock::time_point armedFor_ = Clock::time_point::max();
  std::vector<Clock::time_point> arrivals_;  // the latest `most` CONNECTs, a ring
  std::size_t arrived_ = 0;                  // CONNECTs ever counted
  Clock::time_point lastArrival_;
  std::vector<Slot> slots_;  // only grows; a slot's index names it to its connect
  std::size_t opened_ = 0;
  bool failing_ = false;  // the last connect that ended failed
  bool stopped_ = false;
};

// Opens a tunnel connection to `target` over a warm connection when the pool
// gives one, else by a fresh dial; the same result either way. A null pool
// dials afresh.
asio::awaitable<Result<std::unique_ptr<TunnelConnection>>> openTunnel(const StreamDialer& dialer,
                                                                      WarmPool* pool,
                                                                      std::string target);

}  // namespace embrix::transport
