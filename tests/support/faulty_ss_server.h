// A Shadowsocks server that misbehaves on demand, for tests and the soak.
// It speaks the real protocol with the key it is given; what it does with a
// connection is chosen by the target host the client asks for: a name
// "<fault>.fault.test" (see faultHost) selects that fault, any other target
// is served properly. It learns the target by peeking at the client's first
// chunk, so even the fault that never reads can be chosen per connection.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/scripted_ss_server.h"

namespace embrix::test {

enum class Fault {
  none,               // served properly
  neverRead,          // accepts, never reads, never answers, ignores the client's end
  stallAfterHeader,   // reads the salt and the target address, then stalls likewise
  closeAfterSalt,     // sends its salt, then closes
  wrongSalt,          // sends a salt other than the one its answer is sealed with
  corruptTag,         // sends a chunk whose payload tag does not authenticate
  halfChunk,          // sends a length block of 16383, half the payload, then closes
  drip,               // sends its answer one byte every 100 ms, then ends
  resetMidChunk,      // resets the connection in the middle of a chunk
  flood,              // sends full chunks for as long as they are taken
  zeroChunk,          // answers with a chunk of length 0, then a normal one
  slowAnswer,         // reads the request, answers only kSlowAnswerPause later, then ends
  closeAfterRequest,  // reads the request, then closes without a byte (an unreachable target)
};

inline constexpr std::array kAllFaults = {
    Fault::neverRead,  Fault::stallAfterHeader, Fault::closeAfterSalt, Fault::wrongSalt,
    Fault::corruptTag, Fault::halfChunk,        Fault::drip,           Fault::resetMidChunk,
    Fault::flood,      Fault::zeroChunk,
};
// Not among kAllFaults: slow-answer ends well, only late, and
// close-after-request is a failure only the target's side knows of.
inline constexpr std::string_view kSlowAnswer = "slow answer";
inline constexpr auto kSlowAnswerPause = std::chrono::seconds(3);

// What the faults that answer properly send.
inline constexpr std::string_view kDripAnswer = "drip";
inline constexpr std::string_view kZeroChunkAnswer = "after an empty chunk";
inline constexpr auto kDripPause = std::chrono::milliseconds(100);

std::string_view faultName(Fault fault);  // "never-read", ...
std::string faultHost(Fault fault);       // "never-read.fault.test"
Fault faultForHost(std::string_view host);

class FaultySsServer {
 public:
  // Proper sessions go to their target (loopback only) or, given
  // `upstreamPort`, pass unread to the Shadowsocks server on that loopback
  // port, which has to use the same key.
  FaultySsServer(std::string method, std::string password,
                 std::optional<std::uint16_t> upstreamPort = std::nullopt);

  std::uint16_t port() const { return server_.port(); }
  std::string transportText() const { return server_.transportText(); }
  void mapHost(std::string name, std::string hostPort) {
    server_.mapHost(std::move(name), std::move(hostPort));
  }

  // Sessions with this fault that began, and that ended: the fault ran its
  // course and, where it waits for the client, the client's side ended (the
  // two stallers wait for a reset, or the server's stop).
  int started(Fault fault);
  int ended(Fault fault);

  // From now on, a connection whose first bytes come more than `idle` after
  // it was accepted is reset once its salt is read, as a server (or a NAT
  // before it) that has dropped the state of an idle connection does.
  void forgetIdleAfter(std::chrono::milliseconds idle);
  int forgotten();
  // Every connection accepted so far, in order.
  std::vector<SessionRecord> sessions();

 private:
  void serve(SsSession& session);
  void act(SsSession& session, Fault fault);
  void count(Fault fault, bool end);

  std::optional<std::uint16_t> upstreamPort_;
  std::mutex mutex_;
  std::optional<std::chrono::milliseconds> forgetIdle_;
  int forgotten_ = 0;
  std::map<Fault, std::pair<int, int>> counts_;  // started, ended
  ScriptedSsServer server_;                      // last: its sessions use the above
};

}  // namespace embrix::test
