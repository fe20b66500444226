// Whether a tunnel's server answers, told from the traffic the daemon already
// carries: no probes of its own, only bookkeeping when a dial fails and when a
// relayed connection ends. A wrong password, a wrong cipher or a server that
// blocks this client all look the same from here: the server takes the data
// and never says a word, so a run of such connections is what gives it away.
//
// The daemon tells the supervisor through a small file beside its record
// (healthPathFor), written only when the state changes:
//   {"health":"failing","healthReason":"...","pid":123}
// The pid ties the file to the daemon that wrote it; anything else, or no
// file at all, reads as "unknown".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/error.h"

namespace embrix {

struct TunnelHealth {
  std::string health = "unknown";  // "ok", "failing" or "unknown"
  std::string reason;              // why, when failing
};

// What the daemon `pid` left beside the record at `recordPath`.
TunnelHealth readTunnelHealth(const std::string& recordPath, std::int64_t pid);
// The same from the file's text; anything unexpected reads as "unknown".
TunnelHealth decodeTunnelHealth(std::string_view text, std::int64_t pid);

// Consecutive failed connections that make a tunnel failing: one slow or
// broken target must not, a server that never answers soon does.
inline constexpr int kFailuresForFailing = 3;

// One per daemon, used from its connection tasks (one thread).
class HealthMonitor {
 public:
  explicit HealthMonitor(std::int64_t pid) : pid_(pid) {}

  // From now on the state goes to the health file beside this record; what
  // an earlier daemon at the same record left there is removed.
  void reportBeside(const std::string& recordPath);

  void dialFailed(const Error& error);
  // A relayed connection ended having moved these bytes each way.
  void connectionEnded(std::uint64_t sent, std::uint64_t received);

  const TunnelHealth& current() const { return state_; }

 private:
  void failed(std::string reason);
  void become(std::string health, std::string reason);

  std::string healthPath_;
  std::int64_t pid_;
  TunnelHealth state_;
  int failures_ = 0;
};

}  // namespace embrix
