// Warm connections: TCP connections to the server opened ahead of the
// CONNECTs that will use them, so a new tunnel connection does not wait for
// a handshake. Only the TCP connection is made early; the tunnel (keys,
// salt, header) starts when a CONNECT takes it, so the server sees an
// ordinary connection that merely started sooner.
//
// How many stand ready follows the demand: as many as CONNECTs came in the
// last demand window (2 s), at most 4, so they close soon after the CONNECTs
// stop. They are opened and replaced (after use, after the idle limit, after
// the server closed one) only while a CONNECT came in the last active window
// (30 s), and none is kept past the idle limit (10 s) unused, well before
// the idle limits servers commonly apply to a connection that has sent
// nothing.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>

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
  using Connect =
      std::function<asio::awaitable<Result<asio::ip::tcp::socket>>(asio::any_io_executor)>;

  static std::shared_ptr<WarmPool> create(Connect connect, WarmTiming timing = {});
  ~WarmPool();

  // Counts a CONNECT and gives a connection to the server: one standing and
  // still healthy (no end or reset from the server, no data), else one still
  // being made (waiting for the rest of its handshake), else nothing, and
  // the caller dials afresh. Tops the pool up afterwards.
  asio::awaitable<std::optional<asio::ip::tcp::socket>> take();

  void stop();

  struct Counts {
    std::size_t ready = 0;       // standing, not taken
    std::size_t connecting = 0;  // being made, not taken
    std::size_t opened = 0;      // ever started
  };
  Counts counts() const;

 private:
  struct Warm;
  WarmPool(Connect connect, WarmTiming timing);
  void countArrival(Clock::time_point now);
  void followDemand();
  std::optional<asio::ip::tcp::socket> takeReady();
  std::shared_ptr<Warm> claimConnecting();
  void topUp();
  void trim();
  void open();
  static asio::awaitable<void> connectOne(std::shared_ptr<WarmPool> self,
                                          std::shared_ptr<Warm> warm);
  void watch(const std::shared_ptr<Warm>& warm);
  void drop(std::shared_ptr<Warm> warm);  // by value: it may be the list's own

  Connect connect_;
  WarmTiming timing_;
  std::optional<asio::any_io_executor> executor_;
  std::deque<Clock::time_point> arrivals_;  // within the demand window
  std::optional<Clock::time_point> lastArrival_;
  std::optional<asio::steady_timer> demandTimer_;
  bool demandArmed_ = false;
  std::size_t target_ = 0;
  std::list<std::shared_ptr<Warm>> warm_;  // not taken, oldest first
  std::size_t opened_ = 0;
  bool stopped_ = false;
};

// Opens a tunnel connection to `target` over a warm connection when the pool
// gives one, else by a fresh dial; the same result either way. A null pool
// dials afresh.
asio::awaitable<Result<std::unique_ptr<TunnelConnection>>> openTunnel(const StreamDialer& dialer,
                                                                      WarmPool* pool,
                                                                      std::string target);

}  // namespace embrix::transport
