// Warm connections: TCP connections to the server opened ahead of the
// CONNECTs that will use them, so a new tunnel connection does not wait for
// a handshake. Only the TCP connection is made early; the tunnel (keys,
// salt, header) starts when a CONNECT takes it, so the server sees an
// ordinary connection that merely started sooner.
//
// They are opened only while CONNECTs come in a burst (two or more within
// the demand window), the way a browser opens a page: an isolated CONNECT
// opens exactly one server connection, its own. How many stand ready is
// learned from the recent bursts (the largest of the last few), up to a cap;
// those standing when a burst ends serve the next one. Each one's idle limit
// is drawn at random from a range, so unused ones do not close at one fixed
// age that an observer of the wire could pick out.
//
// Ages are counted on a clock that goes on while the machine sleeps: a
// connection opened before a suspend is as old as the sleep after it, and
// the server or a middlebox has long forgotten it. Such a jump empties the
// pool before anything is taken.
//
// The pool runs on every CONNECT, so its bookkeeping stays small: one timer
// for the whole pool, due at the earliest idle expiry, and no watch on a
// standing connection; a connection the server has ended is found when a
// CONNECT takes it, and passed over.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "host/error.h"
#include "host/transport/stream_dialer.h"

namespace embrix::transport {

// Time since an unspecified start that keeps counting while the machine
// sleeps (CLOCK_BOOTTIME on Linux, mach_continuous_time on macOS), unlike
// steady_clock and Asio's timers, which stop then.
std::chrono::nanoseconds awakeOrAsleepNow();

struct WarmTiming {
  using Duration = std::chrono::nanoseconds;
  Duration demandWindow = std::chrono::seconds(2);
  // While the last CONNECT is this recent, a connection taken or expired is
  // replaced.
  Duration activeWindow = std::chrono::seconds(2);
  // Each connection's idle limit is drawn from [idleShortest, idleLimit].
  Duration idleLimit = std::chrono::seconds(15);
  Duration idleShortest = std::chrono::seconds(5);
  // The cap: a browser keeps at most 32 connections to one proxy at a time,
  // and a page load's burst stays below that (see bench/README.md).
  std::size_t most = 32;
  // The clock ages are counted on; tests inject one to simulate a suspend.
  std::function<Duration()> now = awakeOrAsleepNow;
};

// False in a build made with warm connections switched off (for measuring
// without them); such a build never opens one.
bool warmConnectionsBuilt();

// One executor's pool (the one of the first take()); that executor must not
// run its handlers in parallel. Call stop() while the executor's context
// still exists (WarmPoolStop does it from a scope): it closes everything the
// pool holds.
class WarmPool : public std::enable_shared_from_this<WarmPool> {
 public:
  using Duration = WarmTiming::Duration;

  static std::shared_ptr<WarmPool> create(std::shared_ptr<const StreamDialer> dialer,
                                          WarmTiming timing = {});
  ~WarmPool();
  WarmPool(const WarmPool&) = delete;
  WarmPool& operator=(const WarmPool&) = delete;

  // A warm connection still being made, shared by its slot and the CONNECT
  // waiting on it; whichever goes first leaves it to the other.
  struct Pending {
    explicit Pending(const asio::any_io_executor& executor)
        : wake(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;  // cancelled when done
    bool done = false;
    bool abandoned = false;  // the CONNECT went its own way
    std::optional<asio::ip::tcp::socket> socket;
  };

  // A CONNECT's hold on a warm connection it took while still being made.
  class Claim {
   public:
    Claim() = default;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    bool pending() const { return pending_ != nullptr; }
    // The connection once made; nothing when it failed or the pool stopped.
    asio::awaitable<std::optional<asio::ip::tcp::socket>> wait();
    // Completes only with a connection, so that racing it against a dial of
    // the CONNECT's own lets the first success win; cancelled, with nothing.
    asio::awaitable<std::optional<asio::ip::tcp::socket>> made();
    // The CONNECT no longer waits: once made, the connection stands for others.
    void abandon();
    ~Claim() { abandon(); }

   private:
    friend class WarmPool;
    std::shared_ptr<Pending> pending_;
  };

  // Counts a CONNECT and gives a standing connection to the server that is
  // still healthy (no end, reset or data from the server) and within its
  // idle limit; failing that, lets `claim` wait for one still being made;
  // failing that, nothing, and the caller dials afresh. Tops the pool up
  // afterwards.
  std::optional<asio::ip::tcp::socket> take(const asio::any_io_executor& executor, Claim& claim);

  // How long a CONNECT waits on a warm connection still being made before it
  // dials one of its own: about what its own dial would take, measured from
  // the pool's recent connects.
  Duration patience() const;

  void stop();

  const std::shared_ptr<const StreamDialer>& dialer() const { return dialer_; }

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
    Duration readySince{};
    Duration idleLimit{};
    Duration dialStarted{};
    std::shared_ptr<Pending> pending;  // when claimed
  };

  WarmPool(std::shared_ptr<const StreamDialer> dialer, WarmTiming timing);
  std::size_t wanted(Duration now) const;
  std::size_t learnedBurst() const;
  std::size_t count(Slot::State state) const;
  Slot* oldestReady();
  std::optional<asio::ip::tcp::socket> takeReady(Duration now);
  void claimConnecting(Claim& claim);
  void countArrival(Duration now);
  void refresh(Duration now);
  void open(Duration now);
  static asio::awaitable<void> connectOne(std::shared_ptr<WarmPool> self, std::size_t slot);
  void connected(std::size_t index, Result<asio::ip::tcp::socket> socket);
  void stand(Slot& slot, asio::ip::tcp::socket socket, Duration now);
  void schedule(Duration now, Duration due);
  void release(Slot& slot);
  void emptyAfterSleep(Duration now);

  std::shared_ptr<const StreamDialer> dialer_;
  WarmTiming timing_;
  std::optional<asio::any_io_executor> executor_;
  std::optional<asio::steady_timer> timer_;  // the next idle expiry
  std::optional<Duration> armedFor_;
  std::optional<Duration> lastArrival_;
  std::optional<Duration> lastSeen_;  // the pool's last look at the clock
  std::optional<std::chrono::steady_clock::time_point> lastSeenSteady_;
  std::size_t burst_ = 0;            // CONNECTs in the present burst
  std::vector<std::size_t> bursts_;  // sizes of the latest bursts that ended, a ring
  std::size_t burstsEnded_ = 0;
  std::vector<Slot> slots_;  // only grows; a slot's index names it to its connect
  std::size_t opened_ = 0;
  std::optional<Duration> connectTime_;  // smoothed, of the warm connects that succeeded
  std::minstd_rand random_;
  bool failing_ = false;  // the last connect that ended failed
  bool stopped_ = false;
};

// Stops a pool when it goes out of scope. Declared after the io_context in
// the pool's user, so that it runs before the context's destructor on every
// way out, an exception's included.
class WarmPoolStop {
 public:
  explicit WarmPoolStop(std::shared_ptr<WarmPool> pool) : pool_(std::move(pool)) {}
  ~WarmPoolStop() {
    if (pool_) pool_->stop();
  }
  WarmPoolStop(const WarmPoolStop&) = delete;
  WarmPoolStop& operator=(const WarmPoolStop&) = delete;

 private:
  std::shared_ptr<WarmPool> pool_;
};

// Opens a tunnel connection to `target` over a warm connection when the pool
// gives one, else by a fresh dial; the same result either way. A CONNECT
// that waits on a warm connection still being made dials one of its own
// after the pool's patience and takes whichever connects first. A null pool
// dials afresh.
asio::awaitable<Result<std::unique_ptr<TunnelConnection>>> openTunnel(const StreamDialer& dialer,
                                                                      WarmPool* pool,
                                                                      std::string target);

}  // namespace embrix::transport
