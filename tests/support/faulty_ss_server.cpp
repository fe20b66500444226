/*
 * Each accepted connection runs through serve, which peeks at the target without consuming it,
 * resets the connection if its first bytes came too late, and otherwise turns the host name into a
 * fault for act to play out. One count before act and one after it show which faults began and
 * which ran their course. The counts and the idle limit are shared between sessions and outside
 * callers, so mutex_ guards them, and it is not held while act runs.
 */
#include "support/faulty_ss_server.h"

#include <thread>

namespace embrix::test {

namespace {

constexpr std::string_view kFaultSuffix = ".fault.test";
constexpr std::size_t kFullChunk = 0x3FFF;
constexpr std::size_t kLengthBlock = 2 + transport::kTagSize;

// Both directions of the name mapping read this table. A fault without an entry would be named
// "none", and its host would then select proper service.
constexpr std::array<std::pair<Fault, std::string_view>, 12> kNames{{
    {Fault::neverRead, "never-read"},
    {Fault::stallAfterHeader, "stall-after-header"},
    {Fault::closeAfterSalt, "close-after-salt"},
    {Fault::wrongSalt, "wrong-salt"},
    {Fault::corruptTag, "corrupt-tag"},
    {Fault::halfChunk, "half-chunk"},
    {Fault::drip, "drip"},
    {Fault::resetMidChunk, "reset-mid-chunk"},
    {Fault::flood, "flood"},
    {Fault::zeroChunk, "zero-chunk"},
    {Fault::slowAnswer, "slow-answer"},
    {Fault::closeAfterRequest, "close-after-request"},
}};

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string_view faultName(Fault fault) {
  for (const auto& [f, name] : kNames)
    if (f == fault) return name;
  return "none";
}

std::string faultHost(Fault fault) {
  return std::string(faultName(fault)).append(kFaultSuffix);
}

Fault faultForHost(std::string_view host) {
  if (!host.ends_with(kFaultSuffix)) return Fault::none;
  host.remove_suffix(kFaultSuffix.size());
  for (const auto& [f, name] : kNames)
    if (name == host) return f;
  return Fault::none;
}

FaultySsServer::FaultySsServer(std::string method, std::string password,
                               std::optional<std::uint16_t> upstreamPort)
    : upstreamPort_(upstreamPort),
      server_(std::move(method), std::move(password), [this](SsSession& s) { serve(s); }) {}

void FaultySsServer::count(Fault fault, bool end) {
  std::lock_guard lock(mutex_);
  auto& [started, ended] = counts_[fault];
  ++(end ? ended : started);
}

int FaultySsServer::started(Fault fault) {
  std::lock_guard lock(mutex_);
  return counts_[fault].first;
}

int FaultySsServer::ended(Fault fault) {
  std::lock_guard lock(mutex_);
  return counts_[fault].second;
}

void FaultySsServer::forgetIdleAfter(std::chrono::milliseconds idle) {
  std::lock_guard lock(mutex_);
  forgetIdle_ = idle;
}

int FaultySsServer::forgotten() {
  std::lock_guard lock(mutex_);
  return forgotten_;
}

std::vector<SessionRecord> FaultySsServer::sessions() {
  std::vector<SessionRecord> out;
  // The zero wait takes each record as it stands, so open sessions do not block the call;
  // connections accepted after n is read are left out.
  for (std::size_t i = 0, n = server_.sessionCount(); i < n; ++i)
    out.push_back(server_.waitForSession(i, std::chrono::milliseconds(0)));
  return out;
}

void FaultySsServer::serve(SsSession& session) {
  const auto accepted = std::chrono::steady_clock::now();
  std::optional<TargetAddress> target = session.peekTarget();
  if (!target) return;
  {
    std::unique_lock lock(mutex_);
    // The limit is read after the peek, so one set while a connection is still silent applies to
    // it too. With 200 ms, first bytes at 250 ms lead to a reset. Such a session returns before
    // count and appears only in forgotten_.
    if (forgetIdle_ && std::chrono::steady_clock::now() - accepted > *forgetIdle_) {
      ++forgotten_;
      // Released first, so that socket work does not hold up other sessions or callers.
      lock.unlock();
      session.readSalt();
      return session.reset();
    }
  }
  const Fault fault = faultForHost(target->host);
  count(fault, false);
  act(session, fault);
  count(fault, true);
}

void FaultySsServer::act(SsSession& s, Fault fault) {
  if (fault == Fault::none) {
    if (upstreamPort_) {
      int upstream = s.connectTarget("127.0.0.1:" + std::to_string(*upstreamPort_));
      // The target was only peeked at, so the upstream server still receives the stream from its
      // salt on.
      if (upstream >= 0) s.relayRaw(upstream);
    } else if (s.readTarget()) {
      s.forward();
    }
    return;
  }
  // The two stallers ignore the client's end, as a hung server would.
  if (fault == Fault::neverRead) return s.waitForReset();
  if (!s.readTarget()) return;
  // The faults that end the connection wait for the client's request, which
  // comes behind the header when that went alone: ended before it, the
  // daemon's write of it would meet the end first and report that instead.
  if (fault == Fault::closeAfterSalt || fault == Fault::halfChunk ||
      fault == Fault::resetMidChunk || fault == Fault::closeAfterRequest)
    s.readFirstData();
  switch (fault) {
    case Fault::stallAfterHeader:
      return s.waitForReset();
    case Fault::closeAfterSalt:
      s.sendSalt();
      return s.close();
    case Fault::wrongSalt: {
      Bytes salt = s.prepareSalt();
      // Only this copy changes. Flipping every bit of one byte guarantees a different salt, so the
      // client derives another key and the chunk fails to authenticate.
      salt[0] ^= 0xFF;
      s.sendRaw(salt);
      s.sendChunk("sealed under another salt");
      return s.waitForClientEnd();
    }
    case Fault::corruptTag: {
      s.sendSalt();
      Bytes chunk = s.sealChunk(bytesOf("a tag that does not match"));
      // The last byte belongs to the payload's tag, so the length block still authenticates and
      // the failure shows only once the whole chunk is in.
      chunk.back() ^= 0x01;
      s.sendRaw(chunk);
      return s.waitForClientEnd();
    }
    case Fault::halfChunk: {
      s.sendSalt();
      Bytes chunk = s.sealChunk(Bytes(kFullChunk, 'h'));
      // The length block promises 16383 bytes, but 8191 follow before the close.
      s.sendRaw(std::span(chunk.data(), kLengthBlock + kFullChunk / 2));
      return s.close();
    }
    case Fault::drip: {
      // Salt and chunk share one buffer, so the salt drips too. With aes-128-gcm that is 16 + 18 +
      // 4 + 16 = 54 bytes, about 5.4 s.
      Bytes wire = s.prepareSalt();
      Bytes chunk = s.sealChunk(bytesOf(kDripAnswer));
      wire.insert(wire.end(), chunk.begin(), chunk.end());
      for (std::uint8_t b : wire) {
        if (!s.sendRaw(std::span(&b, 1))) return;
        std::this_thread::sleep_for(kDripPause);
      }
      s.shutdownWrite();
      return s.waitForClientEnd();
    }
    case Fault::resetMidChunk: {
      s.sendSalt();
      Bytes chunk = s.sealChunk(Bytes(1000, 'r'));
      s.sendRaw(std::span(chunk.data(), kLengthBlock + 500));
      // Let the half chunk arrive before the reset throws it away.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return s.reset();
    }
    case Fault::flood: {
      const Bytes payload(kFullChunk, 'f');
      while (s.sendRaw(s.sealChunk(payload))) {
      }
      return;
    }
    case Fault::closeAfterRequest:
      return s.close();
    case Fault::slowAnswer:
      std::this_thread::sleep_for(kSlowAnswerPause);
      s.sendChunk(kSlowAnswer);
      s.shutdownWrite();
      return s.waitForClientEnd();
    case Fault::zeroChunk:
      s.sendChunk(std::string_view());
      // A client that took length 0 for the end would miss the answer that follows.
      s.sendChunk(kZeroChunkAnswer);
      s.shutdownWrite();
      return s.waitForClientEnd();
    // Both were handled above; naming them instead of using a default lets the compiler warn about
    // a new fault without a case.
    case Fault::none:
    case Fault::neverRead:
      return;
  }
}

}  // namespace embrix::test
