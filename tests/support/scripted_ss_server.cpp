/*
 * Accepts loopback connections and plays the server end of an encrypted stream on them, keeping a
 * record of what each client sent. The accept loop gives a connection an index and a thread, which
 * runs the test's script, or by default reads the target address and relays to it. Client bytes
 * pass from salt to subkey to length block to payload, and replies are sealed the same way under a
 * salt of their own. Sessions and test calls meet in the server's records and descriptor sets,
 * guarded by one mutex. Stopping shuts sockets down first, to wake blocked threads, and joins
 * those threads before closing what remains.
 */
#include "support/scripted_ss_server.h"

#include "support/process.h"

#include "host/base64.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace embrix::test {

namespace {

// Fourteen bits, 16383 bytes. It masks received lengths and sizes the relay buffers, so one recv
// fits in one chunk.
constexpr std::size_t kMaxPayload = 0x3FFF;
// A length travels as two big-endian bytes followed by their own tag, so it can be authenticated
// before it is used.
constexpr std::size_t kLengthBlock = 2 + transport::kTagSize;

// Connects to a loopback "host:port" (IPv4 or bracketed IPv6); -1 on failure.
int connectLoopback(const std::string& hostPort) {
  // The last colon is the separator because an IPv6 host has colons of its own: "[::1]:443" splits
  // into "[::1]" and "443".
  std::size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = hostPort.substr(0, colon);
  int port = std::stoi(hostPort.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) return -1;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return -1;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *v6;
  } else {
    return -1;
  }
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// How many bytes a whole target address header takes at the start of
// `data`; 0 when more are needed, -1 when it is malformed.
long targetHeaderSize(const Bytes& data) {
  if (data.empty()) return 0;
  std::size_t size = 0;
  switch (data[0]) {
    case 0x01:
      size = 1 + 4 + 2;
      break;
    case 0x04:
      size = 1 + 16 + 2;
      break;
    case 0x03:
      if (data.size() < 2) return 0;
      // The second byte is the name's length, so an 11-byte name makes a header of 1 + 1 + 11 + 2
      // = 15 bytes.
      size = 1 + 1 + data[1] + 2;
      break;
    default:
      return -1;
  }
  // Bytes beyond the header are allowed and not counted; they are payload that came in the same
  // chunk.
  return data.size() < size ? 0 : static_cast<long>(size);
}

// Copies raw bytes until `from` ends, then half-closes `to`.
void copyRaw(int from, int to) {
  std::vector<std::uint8_t> buf(kMaxPayload);
  for (;;) {
    ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::send(to, buf.data() + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      // Once `to` takes no more, reading from `from` has no use, so that side is shut too and the
      // other end of `to` still sees the stream end.
      if (w <= 0) {
        ::shutdown(from, SHUT_RD);
        ::shutdown(to, SHUT_WR);
        return;
      }
      off += w;
    }
  }
  ::shutdown(to, SHUT_WR);
}

// `size` must be a positive result of targetHeaderSize for the same data; nothing is checked again
// here.
TargetAddress decodeTarget(const Bytes& data, std::size_t size) {
  TargetAddress t;
  t.type = data[0];
  char text[INET6_ADDRSTRLEN] = {};
  if (t.type == 0x01) {
    inet_ntop(AF_INET, data.data() + 1, text, sizeof text);
    t.host = text;
  } else if (t.type == 0x04) {
    inet_ntop(AF_INET6, data.data() + 1, text, sizeof text);
    t.host = text;
  } else {
    t.host.assign(reinterpret_cast<const char*>(data.data() + 2), data[1]);
  }
  // The port is the header's last two bytes, high byte first, whatever the address type: 0x01 0xBB
  // gives 443.
  t.port = static_cast<std::uint16_t>((data[size - 2] << 8) | data[size - 1]);
  return t;
}

}  // namespace

// The clock starts when the session object is built on its own thread, and chunk arrival times
// count from there.
SsSession::SsSession(ScriptedSsServer& server, int fd, std::size_t index)
    : server_(server), fd_(fd), index_(index), accepted_(std::chrono::steady_clock::now()) {}

// `change` runs with the server's mutex held, so it must not call anything that takes that mutex
// again. The record is looked up by index each time because accepting another connection can move
// the vector's elements.
void SsSession::record(const std::function<void(SessionRecord&)>& change) {
  std::lock_guard lock(server_.mutex_);
  change(server_.records_[index_]);
  server_.changed_.notify_all();
}

bool SsSession::readExact(std::uint8_t* out, std::size_t size, bool& cleanEnd) {
  std::size_t got = 0;
  cleanEnd = false;
  while (got < size) {
    ssize_t n = ::recv(fd_, out + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The end is clean only if it falls before the first byte of the block; a stream that stops
      // after 5 of 18 bytes was cut short.
      cleanEnd = n == 0 && got == 0;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Waits until `size` bytes have come and copies them, leaving them unread.
bool SsSession::peekExact(std::uint8_t* out, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd_, out, size, MSG_PEEK | MSG_WAITALL);
    if (n < 0 && errno == EINTR) continue;
    if (n == static_cast<ssize_t>(size)) return true;
    if (n <= 0) return false;
    // A peek may come back short even with MSG_WAITALL; the rest is on its way.
    ::usleep(1000);
  }
}

// Works from the salt onwards with a cipher of its own, leaving reader_ and saltRead_ untouched,
// so readSalt() and readChunk() still start from the beginning later. It must come before anything
// has been read off the connection.
std::optional<TargetAddress> SsSession::peekTarget() {
  const std::size_t saltSize = server_.cipher_->keySize;
  Bytes raw(saltSize + kLengthBlock);
  if (!peekExact(raw.data(), raw.size())) return std::nullopt;
  auto subkey = transport::deriveSubkey(server_.masterKey_, std::span(raw.data(), saltSize));
  auto aead = transport::Aead::create(*server_.cipher_, *subkey);
  if (!aead->open(raw.data() + saltSize, 2)) return std::nullopt;
  // Taken before the next peek, which fills the buffer from the salt again and puts the encrypted
  // length back over the opened one. Bytes 0x01 0x2C give 300.
  std::size_t size = ((std::size_t{raw[saltSize]} << 8) | raw[saltSize + 1]) & kMaxPayload;
  raw.resize(saltSize + kLengthBlock + size + transport::kTagSize);
  if (!peekExact(raw.data(), raw.size())) return std::nullopt;
  std::uint8_t* payload = raw.data() + saltSize + kLengthBlock;
  // The same cipher object opens the length and then the payload, in the order they were sealed.
  if (!aead->open(payload, size)) return std::nullopt;
  Bytes plain(payload, payload + size);
  long header = targetHeaderSize(plain);
  if (header <= 0) return std::nullopt;
  return decodeTarget(plain, static_cast<std::size_t>(header));
}

namespace {
void waitFor(int fd, short events) {
  // poll reports POLLHUP and POLLERR even when not asked, which is why waitForReset() can pass no
  // events. Unread data does not end the wait, since POLLIN is not requested.
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}
}  // namespace

void SsSession::waitForClientEnd() {
  waitFor(fd_, POLLRDHUP);
}

// POLLHUP comes only once both directions are shut: after a reset, or when the
// server shuts the connection down itself on its way out.
void SsSession::waitForReset() {
  waitFor(fd_, 0);
}

// Later calls return at once, so scripts may call this themselves or leave it to readChunk().
bool SsSession::readSalt() {
  if (saltRead_) return true;
  Bytes salt(server_.cipher_->keySize);
  bool clean = false;
  if (!readExact(salt.data(), salt.size(), clean)) {
    record([&](SessionRecord& r) {
      // A client that connects and leaves without sending a byte counts as a clean end, not an
      // error.
      if (clean)
        r.clientEnded = true;
      else
        r.error = "salt cut short";
    });
    return false;
  }
  auto subkey = transport::deriveSubkey(server_.masterKey_, salt);
  reader_.emplace(std::move(*transport::Aead::create(*server_.cipher_, *subkey)));
  saltRead_ = true;
  record([&](SessionRecord& r) { r.salt = salt; });
  return true;
}

// An empty chunk comes back as an empty value, which differs from the nothing returned at the end
// of the stream or on an error.
std::optional<Bytes> SsSession::readChunk() {
  if (!readSalt()) return std::nullopt;
  std::uint8_t length[kLengthBlock];
  bool clean = false;
  if (!readExact(length, sizeof length, clean)) {
    record([&](SessionRecord& r) {
      if (clean)
        r.clientEnded = true;
      else
        r.error = "length cut short";
    });
    return std::nullopt;
  }
  // The length is authenticated before it decides how much to read, so a damaged one cannot leave
  // the session waiting for bytes that never come.
  if (!reader_->open(length, 2)) {
    record([](SessionRecord& r) { r.error = "length does not authenticate"; });
    return std::nullopt;
  }
  std::size_t size = ((std::size_t{length[0]} << 8) | length[1]) & kMaxPayload;
  Bytes payload(size + transport::kTagSize);
  // The `clean` result is ignored here: after a length block, even an end with no payload bytes
  // read is a cut stream.
  if (!readExact(payload.data(), payload.size(), clean)) {
    record([](SessionRecord& r) { r.error = "payload cut short"; });
    return std::nullopt;
  }
  if (!reader_->open(payload.data(), size)) {
    record([](SessionRecord& r) { r.error = "payload does not authenticate"; });
    return std::nullopt;
  }
  // Drops the tag, leaving the plaintext that was opened in place.
  payload.resize(size);
  auto arrival = std::chrono::steady_clock::now() - accepted_;
  record([&](SessionRecord& r) { r.chunks.push_back({payload, arrival}); });
  return payload;
}

std::optional<TargetAddress> SsSession::readTarget() {
  for (;;) {
    // The header may be spread over several chunks. With 3 of an IPv4 header's 7 bytes this gives
    // 0, and the loop reads another chunk and tries again.
    long size = targetHeaderSize(plaintext_);
    if (size < 0) {
      record([](SessionRecord& r) { r.error = "bad target address type"; });
      return std::nullopt;
    }
    if (size > 0) {
      TargetAddress target = decodeTarget(plaintext_, static_cast<std::size_t>(size));
      // What stays in plaintext_ is the client's first payload, which forward() sends before
      // reading more.
      plaintext_.erase(plaintext_.begin(), plaintext_.begin() + size);
      record([&](SessionRecord& r) { r.target = target; });
      return target;
    }
    std::optional<Bytes> chunk = readChunk();
    if (!chunk) return std::nullopt;
    plaintext_.insert(plaintext_.end(), chunk->begin(), chunk->end());
  }
}

void SsSession::readFirstData() {
  // Returns at once if readTarget() left payload behind; chunks that decrypt to nothing do not end
  // the loop.
  while (plaintext_.empty()) {
    std::optional<Bytes> chunk = readChunk();
    if (!chunk) return;
    plaintext_.insert(plaintext_.end(), chunk->begin(), chunk->end());
  }
}

bool SsSession::sendAll(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a send to a departed client into an error return; otherwise SIGPIPE could
    // end the whole test program.
    ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Setting writer_ also makes sendSalt() do nothing from then on, so a script that calls this must
// put the salt on the wire itself before its chunks.
Bytes SsSession::prepareSalt(std::optional<Bytes> salt) {
  Bytes s = salt ? *salt : *transport::makeSalt(server_.cipher_->keySize, {});
  auto subkey = transport::deriveSubkey(server_.masterKey_, s);
  writer_.emplace(std::move(*transport::Aead::create(*server_.cipher_, *subkey)));
  return s;
}

void SsSession::sendSalt(std::optional<Bytes> salt) {
  // A keyed writer means the salt has been sent or handed to the script; a second one would be
  // read by the client as chunk data.
  if (writer_) return;
  Bytes s = prepareSalt(std::move(salt));
  sendAll(s.data(), s.size());
}

Bytes SsSession::sealChunk(std::span<const std::uint8_t> payload) {
  // Sealing needs a keyed writer, so the first call sends a random salt unless one was sent or
  // prepared before.
  sendSalt();
  Bytes out(kLengthBlock + payload.size() + transport::kTagSize);
  // High byte first, as readChunk() reads it: 300 bytes give 0x01 0x2C.
  out[0] = static_cast<std::uint8_t>(payload.size() >> 8);
  out[1] = static_cast<std::uint8_t>(payload.size() & 0xff);
  std::copy(payload.begin(), payload.end(), out.begin() + kLengthBlock);  // may be empty
  // The length is sealed before the payload because the other side opens them in that order, with
  // the nonce moving on between.
  if (!writer_->seal(out.data(), 2) || !writer_->seal(out.data() + kLengthBlock, payload.size()))
    throw std::runtime_error("sealing a chunk failed");
  return out;
}

void SsSession::sendChunk(std::span<const std::uint8_t> payload) {
  Bytes sealed = sealChunk(payload);
  sendAll(sealed.data(), sealed.size());
}

void SsSession::sendChunk(std::string_view payload) {
  sendChunk(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

bool SsSession::sendRaw(std::span<const std::uint8_t> bytes) {
  return sendAll(bytes.data(), bytes.size());
}

void SsSession::shutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

// The descriptor stays open until the session ends, so its number cannot be
// reused while the server may still shut it down.
void SsSession::close() {
  ::shutdown(fd_, SHUT_RDWR);
}

// Swaps /dev/null in for the socket: the socket's last descriptor closes with
// a reset, and the number stays taken until the server goes.
void SsSession::reset() {
  // Linger switched on with a zero timeout makes the final close drop unsent data and send a reset
  // in place of the normal end.
  linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, fd_);
  ::close(null);
}

int SsSession::connectTarget(const std::string& hostPort) {
  int target = connectLoopback(hostPort);
  if (target < 0) return -1;
  std::lock_guard lock(server_.mutex_);
  // Listed with the server so that stopping can wake a relay blocked on it, and in targets_ so
  // that the session's thread closes it at the end.
  server_.sessionFds_.insert(target);
  targets_.push_back(target);
  // The server may have begun stopping during the connect, after it went through its descriptors.
  // Without this the relay could block for good and hold up the destructor's join.
  if (server_.stopping_) ::shutdown(target, SHUT_RDWR);
  return target;
}

void SsSession::relayRaw(int target) {
  // One thread per direction, so a quiet side does not hold up the other. The join keeps both
  // descriptors in use no longer than this call.
  std::thread down([this, target] { copyRaw(target, fd_); });
  copyRaw(fd_, target);
  down.join();
}

// readTarget() must have succeeded first, since the recorded target is used without a check.
void SsSession::forward() {
  std::string where;
  {
    std::lock_guard lock(server_.mutex_);
    const TargetAddress& t = *server_.records_[index_].target;
    // A mapping wins over the address itself and replaces the port too. An unmapped name other
    // than "localhost" yields text that connectLoopback() refuses, which is then recorded as an
    // error.
    auto mapped = server_.hosts_.find(t.host);
    if (mapped != server_.hosts_.end())
      where = mapped->second;
    else if (t.type == 0x04)
      where = "[" + t.host + "]:" + std::to_string(t.port);
    else if (t.host == "localhost")
      where = "127.0.0.1:" + std::to_string(t.port);
    else
      where = t.host + ":" + std::to_string(t.port);
  }
  int target = connectTarget(where);
  if (target < 0) {
    record([&](SessionRecord& r) { r.error = "cannot reach " + where; });
    close();
    return;
  }
  // This thread alone uses writer_ while the calling thread alone uses reader_, so the two
  // directions need no lock between them.
  std::thread down([this, target] {
    // Sent before any target data, so the client gets the salt even if the target stays silent.
    sendSalt();
    std::vector<std::uint8_t> buf(kMaxPayload);
    for (;;) {
      ssize_t n = ::recv(target, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sendChunk(std::span(buf.data(), static_cast<std::size_t>(n)));
    }
    // The target's end is passed on as a half-close; the client may go on sending.
    shutdownWrite();
  });
  auto toTarget = [&](const Bytes& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(target, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    // Counted once the whole block has been sent, so a block that fails partway adds nothing.
    record([&](SessionRecord& r) { r.bytesForwarded += data.size(); });
    return true;
  };
  // Payload that came with the address header goes first, to keep the stream in order. If there is
  // none, this sends nothing and succeeds.
  bool ok = toTarget(plaintext_);
  plaintext_.clear();
  while (ok) {
    std::optional<Bytes> chunk = readChunk();
    if (!chunk) break;
    ok = toTarget(*chunk);
  }
  ::shutdown(target, SHUT_WR);
  down.join();
}

ScriptedSsServer::ScriptedSsServer(std::string method, std::string password, Script script)
    : method_(std::move(method)), password_(std::move(password)), script_(std::move(script)) {
  cipher_ = transport::findCipher(method_);
  if (cipher_ == nullptr) throw std::invalid_argument("unknown cipher " + method_);
  // Derived once for the server; sessions combine it with their salts to get a subkey per
  // direction.
  masterKey_ = transport::deriveMasterKey(password_, cipher_->keySize).value();
  int port = 0;
  listenFd_ = listenLoopback(port);
  port_ = static_cast<std::uint16_t>(port);
  // Started last, because the loop and the sessions it starts use the cipher, key and listening
  // socket set up above.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The order matters: mark the stop and wake the sessions, end the accept loop, then join the
// session threads. Joining the accept thread first leaves threads_ with nobody adding to it.
ScriptedSsServer::~ScriptedSsServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shutdown wakes blocked calls but keeps the numbers taken; the session threads still have to
    // close them.
    for (int fd : sessionFds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  ::close(listenFd_);
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  for (int fd : sessionFds_) ::close(fd);
}

void ScriptedSsServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a connection dropped before it was accepted is no reason to stop.
      // Other errors end the loop, including the one caused by shutting the listener down.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::size_t index;
    std::vector<std::size_t> finished;
    {
      std::lock_guard lock(mutex_);
      // A connection accepted just as the server stops missed the destructor's pass over
      // sessionFds_, so it is closed here and gets no session.
      if (stopping_) {
        ::close(fd);
        return;
      }
      finished.swap(toJoin_);
      sessionFds_.insert(fd);
      clientFds_.push_back(fd);
      // The old size is the new index, 0 for the first connection, and it fits records_, ended_,
      // clientFds_ and threads_ alike because they grow together.
      index = records_.size();
      records_.emplace_back();
      ended_.push_back(false);
      sockaddr_storage peer{};
      socklen_t peerLen = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0)
        records_.back().clientPort =
            ntohs(peer.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    }
    // A long run would otherwise keep every finished thread's stack.
    for (std::size_t i : finished) threads_[i].join();
    // Sends small writes at once, so the pieces a script sends slowly are not held back to be
    // merged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    threads_.emplace_back([this, fd, index] {
      const auto accepted = std::chrono::steady_clock::now();
      SsSession session(*this, fd, index);
      if (script_) {
        script_(session);
      } else if (session.readTarget()) {
        session.forward();
      }
      // Ends the connection even if the script returned without doing so.
      session.close();
      std::lock_guard lock(mutex_);
      records_[index].lifetime = std::chrono::steady_clock::now() - accepted;
      // Closed under the lock, so a stopping server never shuts down a
      // number that has been reused.
      for (int done : session.descriptors()) {
        sessionFds_.erase(done);
        ::close(done);
      }
      // Set after the lifetime and under the same lock, so whoever sees the session ended also
      // sees its complete record.
      ended_[index] = true;
      toJoin_.push_back(index);
      changed_.notify_all();
    });
  }
}

std::string ScriptedSsServer::transportText(std::string_view query) const {
  return "ss://" +
         encodeBase64(method_ + ":" + password_, Base64Alphabet::urlSafe, Base64Padding::none) +
         "@127.0.0.1:" + std::to_string(port_) + std::string(query);
}

// forward() looks the name up when it runs, so the mapping must be in place before the client's
// session gets that far. Mapping a name again replaces the earlier entry.
void ScriptedSsServer::mapHost(std::string name, std::string hostPort) {
  std::lock_guard lock(mutex_);
  hosts_[std::move(name)] = std::move(hostPort);
}

std::size_t ScriptedSsServer::sessionCount() {
  // Counts accepted connections, including those that have ended, since records are not removed.
  std::lock_guard lock(mutex_);
  return records_.size();
}

// An ended session's descriptor is closed and its number may be reused, so
// both act under the lock and only on sessions still running.
void ScriptedSsServer::closeSession(std::size_t index) {
  std::lock_guard lock(mutex_);
  if (index < clientFds_.size() && !ended_[index]) ::shutdown(clientFds_[index], SHUT_RDWR);
}

bool ScriptedSsServer::sendToSession(std::size_t index, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (index >= clientFds_.size() || ended_[index]) return false;
  // A single send with no retry, so a partial one gives false although some bytes have gone out.
  return ::send(clientFds_[index], bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

SessionRecord ScriptedSsServer::waitForSession(std::size_t index,
                                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The size check lets a test wait for a session whose client has not connected yet.
  changed_.wait_for(lock, timeout, [&] { return index < ended_.size() && ended_[index]; });
  // If no such session came before the timeout, the result is an empty record with no lifetime.
  return index < records_.size() ? records_[index] : SessionRecord{};
}

}  // namespace embrix::test
