// A small Shadowsocks server for tests, speaking the server side with the
// transport's own cipher code on loopback. By default each session reads the
// target address, connects to it (names are looked up in a map set by the
// test; only loopback addresses are dialled) and relays both ways. A script
// can instead drive a session step by step: read the salt and chunks, send a
// salt, chunks or raw bytes, half-close or close at chosen points.
// Everything a session received is recorded for the test to inspect.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/transport/cipher.h"

namespace embrix::test {

using transport::Bytes;

struct TargetAddress {
  std::uint8_t type = 0;  // 0x01 IPv4, 0x03 name, 0x04 IPv6
  std::string host;       // dotted or textual address, or the name
  std::uint16_t port = 0;
};

struct ReceivedChunk {
  Bytes payload;
  std::chrono::steady_clock::duration arrival;  // since the session was accepted
};

// What one session received from the client.
struct SessionRecord {
  Bytes salt;
  std::vector<ReceivedChunk> chunks;
  std::optional<TargetAddress> target;
  std::uint64_t bytesForwarded = 0;  // client → target payload after the header
  bool clientEnded = false;          // the client's stream ended cleanly
  std::string error;                 // why the session stopped reading, if not a clean end
  std::uint16_t clientPort = 0;      // the client's end of the connection
  // From accept to the end of the session's script, once it has ended.
  std::optional<std::chrono::steady_clock::duration> lifetime;
};

class ScriptedSsServer;

// The server side of one connection. Blocking calls; each session runs on a
// thread of its own.
class SsSession {
 public:
  // The client's salt; false when the stream ends or breaks first.
  bool readSalt();
  // The next decrypted chunk; nothing at the end of the stream or on an error
  // (recorded). Reads the salt first if that has not been done.
  std::optional<Bytes> readChunk();
  // Reads chunks until the target address header is whole; payload behind it
  // is kept and handed to forward().
  std::optional<TargetAddress> readTarget();
  // After readTarget, reads on until some payload has come behind the header
  // (the client's first data, which may follow a header sent alone), or the
  // stream ends; for scripts that must misbehave only once the client has
  // nothing more to send.
  void readFirstData();
  // The target address of the client's first chunk, read without taking any
  // bytes off the connection, so the stream can still be read or passed on
  // whole. Needs the header in the first chunk, as the transport sends it.
  std::optional<TargetAddress> peekTarget();
  // Block, reading nothing, until the client has ended its side or reset the
  // connection; or only until a reset (or the server's stop), as a server
  // that ignores the client's end does.
  void waitForClientEnd();
  void waitForReset();

  // This direction's salt; random unless given. Sent once before the first chunk.
  void sendSalt(std::optional<Bytes> salt = std::nullopt);
  // Keys this direction with the salt (random unless given) and gives it
  // without sending it, for scripts that send it themselves, altered or slowly.
  Bytes prepareSalt(std::optional<Bytes> salt = std::nullopt);
  void sendChunk(std::span<const std::uint8_t> payload);
  void sendChunk(std::string_view payload);
  // The chunk as it would go on the wire (salt not included), for scripts
  // that alter bytes; the nonce advances as if it had been sent.
  Bytes sealChunk(std::span<const std::uint8_t> payload);
  // False once the client has gone.
  bool sendRaw(std::span<const std::uint8_t> bytes);
  void shutdownWrite();
  void close();
  // Ends the connection with a reset.
  void reset();

  // Connects to the target read by readTarget() and relays until both sides end.
  void forward();
  // Connects to a loopback "host:port" that the server's end also shuts
  // down; -1 when it cannot.
  int connectTarget(const std::string& hostPort);
  // Passes the connection's bytes unread, both ways, to and from `target`
  // (from connectTarget) until both directions have ended.
  void relayRaw(int target);

  int fd() const { return fd_; }
  // The connection's descriptor and those of its targets.
  std::vector<int> descriptors() const {
    std::vector<int> all = targets_;
    all.push_back(fd_);
    return all;
  }

 private:
  friend class ScriptedSsServer;
  SsSession(ScriptedSsServer& server, int fd, std::size_t index);
  bool readExact(std::uint8_t* out, std::size_t size, bool& cleanEnd);
  bool peekExact(std::uint8_t* out, std::size_t size);
  void record(const std::function<void(SessionRecord&)>& change);
  bool sendAll(const std::uint8_t* data, std::size_t size);

  ScriptedSsServer& server_;
  int fd_;
  std::size_t index_;
  std::chrono::steady_clock::time_point accepted_;
  std::optional<transport::Aead> reader_;
  std::optional<transport::Aead> writer_;
  bool saltRead_ = false;
  Bytes plaintext_;           // payload read past the target address
  std::vector<int> targets_;  // from connectTarget
};

class ScriptedSsServer {
 public:
  using Script = std::function<void(SsSession&)>;

  // `method` is a name from the cipher table. Without a script every session forwards.
  ScriptedSsServer(std::string method, std::string password, Script script = {});
  ~ScriptedSsServer();
  ScriptedSsServer(const ScriptedSsServer&) = delete;
  ScriptedSsServer& operator=(const ScriptedSsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // A SIP002 transport text for this server: ss://<base64url(method:password)>@127.0.0.1:port
  // followed by `query` (e.g. "?prefix=abc").
  std::string transportText(std::string_view query = {}) const;

  // Where forward() connects for a target name ("trace.example" → "127.0.0.1:4433").
  void mapHost(std::string name, std::string hostPort);

  std::size_t sessionCount();
  // Ends session `index`'s connection both ways from the server's side.
  void closeSession(std::size_t index);
  // Sends raw bytes on session `index`'s connection, beside whatever its
  // script does; false when the session has ended or the send fell short.
  bool sendToSession(std::size_t index, std::span<const std::uint8_t> bytes);
  // The record of session `index` once the session has ended, or as it stands after `timeout`.
  SessionRecord waitForSession(std::size_t index,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  friend class SsSession;
  void acceptLoop();

  std::string method_;
  std::string password_;
  const transport::CipherSpec* cipher_;
  transport::SecretBytes masterKey_;
  Script script_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> hosts_;
  std::vector<SessionRecord> records_;
  std::vector<bool> ended_;
  std::set<int> sessionFds_;    // open until their session ends, shut down on stop
  std::vector<int> clientFds_;  // by session index
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // by session index; joined once ended
  std::vector<std::size_t> toJoin_;   // sessions whose threads have finished
  std::thread acceptThread_;
};

}  // namespace embrix::test
