// Load generator for the SOCKS5 comparison benchmark
// (bench/daemon_vs_sslocal.py). It runs its own sink on 127.0.0.1:0 and
// reaches it through the SOCKS5 proxy under test, so the proxy (and the
// Shadowsocks server behind it) are all that lies between client and sink.
//
//   embrix-socks-load MODE --socks 127.0.0.1:PORT [options] [--pid PID]...
//
//   download  one connection; the sink sends --bytes (default 1 GiB)
//   upload    one connection; the client sends --bytes
//   connrate  --workers threads open, use and close connections (--up bytes
//             up, --down bytes down) until --count connections in all
//   idle      opens --conns connections and holds them; reads the resident
//             memory of each --pid before, once all are CONNECTed, and again
//             after one --up/--down exchange on each, one at a time
//
// Every mode also stops at --seconds (default 60). The output is one line of
// key=value pairs; cpu<i> is the user+system time the i-th --pid spent while
// the mode ran (from /proc/PID/stat), rss<i>_* its VmRSS in KiB.
//
// The sink's protocol: the client sends a 16-byte head {magic, up (u32), down
// (u64)}, little-endian, then `up` bytes; the sink reads them (or to the end
// of input), answers with `down` bytes whose first eight carry the count it
// read, and then waits for the client to close.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "host/error.h"
#include "host/unique_fd.h"

namespace {

using embrix::Error;
using embrix::makeError;
using embrix::Result;
using embrix::Status;
using embrix::UniqueFd;
using Clock = std::chrono::steady_clock;

// Each mode starts a sink on its own thread, opens blocking client sockets to it through the proxy
// and prints what it measured. Options are parsed once and passed by const reference to the mode
// that main picks. The sink is a set of coroutines that learn from each connection's head how much
// to read and how much to send back, so it needs no knowledge of the mode. Client calls return
// errors as values, which the modes report on standard error, while exceptions end up in main. CPU
// and memory figures come from /proc and belong to the processes named by --pid, not to this
// program.
constexpr std::string_view kName = "embrix-socks-load";
// Written low byte first, the value goes out as 45 42 53 4b, which is the text in ASCII order.
constexpr std::uint32_t kMagic = 0x4b534245;  // "EBSK"
constexpr std::size_t kHeadSize = 16;
// Also the smallest answer the sink can give, since the count always comes first in it.
constexpr std::size_t kCountSize = 8;
constexpr std::size_t kPieceSize = 256 * 1024;
// No single socket call may hang the run: a stalled proxy shows as an error.
constexpr int kSocketTimeoutSeconds = 10;
constexpr auto kDefaultSeconds = std::chrono::seconds(60);

// ---- Options -------------------------------------------------------------------

struct Options {
  std::string mode;
  // Zero stands for "not given"; parseOptions refuses to go on with it, which makes --socks
  // mandatory.
  std::uint16_t socksPort = 0;
  std::uint64_t bytes = 1ull << 30;
  int workers = 20;
  std::uint64_t count = 20000;
  // Includes the 16-byte head, so the default of 64 leaves 48 bytes of payload.
  std::uint32_t up = 64;
  std::uint64_t down = 1024;
  std::size_t conns = 2000;
  int settleMs = 1000;
  Clock::duration limit = kDefaultSeconds;
  // The order on the command line fixes the index i in the cpu<i> and rss<i> keys.
  std::vector<int> pids;
};

int usage() {
  std::cerr << "usage: " << kName
            << " download|upload|connrate|idle --socks 127.0.0.1:PORT\n"
               "  [--bytes N] [--workers N] [--count N] [--up N] [--down N]\n"
               "  [--conns N] [--settle-ms N] [--seconds N] [--pid PID]...\n";
  return 2;
}

// Accepts the text only when the number takes up all of it: "10k", an empty string and a value too
// large for T all fail. A minus sign fails for the unsigned types.
template <class T>
bool parseNumber(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool parsePort(std::string_view text, std::uint16_t& port) {
  // Only loopback: the benchmark never talks to anything else.
  constexpr std::string_view kLoopback = "127.0.0.1:";
  if (!text.starts_with(kLoopback)) return false;
  return parseNumber(text.substr(kLoopback.size()), port) && port != 0;
}

// Stores one name and value pair, returning false for an unknown name or a bad value. A repeated
// option overwrites the earlier value, except --pid, which adds to the list.
bool applyOption(Options& o, std::string_view name, std::string_view value) {
  std::uint64_t seconds = 0;
  int pid = 0;
  if (name == "--socks") return parsePort(value, o.socksPort);
  if (name == "--bytes") return parseNumber(value, o.bytes);
  if (name == "--workers") return parseNumber(value, o.workers) && o.workers > 0;
  if (name == "--count") return parseNumber(value, o.count);
  // exchange() subtracts the head size from this and copies the head into a buffer of this length,
  // so anything below 16 would wrap around and overrun.
  if (name == "--up") return parseNumber(value, o.up) && o.up >= kHeadSize;
  // sinkAnswer() takes the 8 count bytes off this unsigned value, so a smaller one would wrap to a
  // huge length.
  if (name == "--down") return parseNumber(value, o.down) && o.down >= kCountSize;
  if (name == "--conns") return parseNumber(value, o.conns);
  if (name == "--settle-ms") return parseNumber(value, o.settleMs);
  if (name == "--seconds") {
    if (!parseNumber(value, seconds)) return false;
    o.limit = std::chrono::seconds(seconds);
    return true;
  }
  if (name == "--pid") {
    if (!parseNumber(value, pid) || pid <= 0) return false;
    o.pids.push_back(pid);
    return true;
  }
  return false;
}

// The mode is stored unchecked; main rejects an unknown one after the options have parsed.
std::optional<Options> parseOptions(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Options o;
  o.mode = argv[1];
  // Stops before a last name that has no value. With "download --socks ADDR --bytes", argc is 5,
  // so the loop handles one pair and the odd remainder of 3 is caught by the check below.
  for (int i = 2; i + 1 < argc; i += 2)
    if (!applyOption(o, argv[i], argv[i + 1])) return std::nullopt;
  if ((argc - 2) % 2 != 0 || o.socksPort == 0) return std::nullopt;
  return o;
}

// ---- Process figures -------------------------------------------------------------

// User plus system time of the whole process, in seconds.
std::optional<double> cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name may hold blanks and parentheses; fields follow the last ')'.
  const auto close = line.rfind(')');
  // Also the way out for a line without a command name, before the offset below is computed from
  // it.
  if (close == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the blank after it, so the first field read is number 3, the state.
  std::istringstream fields(line.substr(close + 2));
  std::string skip;
  // Eleven fields, 3 to 13, are dropped, which leaves the stream at 14 and 15, the user and system
  // times in clock ticks. With 100 ticks a second, a sum of 250 gives 2.5 seconds.
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  unsigned long long user = 0, system = 0;
  if (!(fields >> user >> system)) return std::nullopt;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Gives nothing when the process is gone or its status has no VmRSS line. The number is read up to
// the unit, so "VmRSS:  5120 kB" yields 5120.
std::optional<long> residentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("VmRSS:")) continue;
    long kib = 0;
    std::istringstream(line.substr(6)) >> kib;
    return kib;
  }
  return std::nullopt;
}

// Takes a reading of each process when constructed and prints the difference when asked, so it
// must be created just before the work to be measured.
class CpuMeter {
 public:
  explicit CpuMeter(const std::vector<int>& pids) : pids_(pids) {
    // The -1 marks a process that could not be read and keeps start_ in step with pids_, so both
    // can be indexed together.
    for (int pid : pids_) start_.push_back(cpuSeconds(pid).value_or(-1));
  }
  void report(std::ostream& out) const {
    for (std::size_t i = 0; i < pids_.size(); ++i) {
      const auto now = cpuSeconds(pids_[i]);
      out << " cpu" << i << "=";
      if (now && start_[i] >= 0) {
        out << (*now - start_[i]);
      } else {
        // The key is still printed, so the output has the same fields when a process ended during
        // the run.
        out << "nan";
      }
    }
  }

 private:
  std::vector<int> pids_;
  std::vector<double> start_;
};

// Uses the steady clock, so a change of the system time during a run does not distort the figure.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- The sink --------------------------------------------------------------------

const std::vector<std::uint8_t>& pattern() {
  // Filled once, on first use, and only read afterwards. That lets the sink's thread and the
  // uploading client share it without a lock. The first bytes are 7, 138 and 13, as 2 * 131 + 7 =
  // 269 is cut to 8 bits.
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(kPieceSize);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return b;
  }();
  return bytes;
}

// Builds the value from single bytes, so neither the machine's byte order nor the alignment of p
// matters. The caller must provide sizeof(T) readable bytes.
template <class T>
T readLittle(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(p[i]) << (8 * i);
  return v;
}

template <class T>
void writeLittle(std::uint8_t* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

using asio::ip::tcp;

// Reads up to `up` bytes and returns how many came. An early end of input is no error here: the
// short count is what upload() relies on when its time runs out.
asio::awaitable<std::uint64_t> sinkConsume(tcp::socket& s, std::uint64_t up) {
  // Sized to the request, between 1 byte and 256 KiB, so thousands of small connections do not
  // each allocate a full piece. A payload of 48 bytes gets a 48-byte buffer.
  std::vector<std::uint8_t> buf(
      std::min<std::uint64_t>(std::max<std::uint64_t>(up, 1), kPieceSize));
  std::uint64_t got = 0;
  while (got < up) {
    std::error_code ec;
    // Never asks for more than is still due, so `got` cannot pass `up`.
    const std::size_t want = std::min<std::uint64_t>(buf.size(), up - got);
    got += co_await s.async_read_some(asio::buffer(buf.data(), want),
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  co_return got;
}

// Sends the count followed by pattern bytes, `down` in all; returns false when a write fails. The
// caller must make sure that `down` is at least 8.
asio::awaitable<bool> sinkAnswer(tcp::socket& s, std::uint64_t down, std::uint64_t got) {
  std::array<std::uint8_t, kCountSize> count{};
  writeLittle(count.data(), got);
  const auto& body = pattern();
  std::uint64_t left = down - kCountSize;
  std::error_code ec;
  // Count and first piece go out in one gathered write, so a small answer is not split. For down =
  // 1024 this writes 8 + 1016 bytes and the loop below has nothing left to do.
  std::array<asio::const_buffer, 2> first{
      asio::buffer(count), asio::buffer(body.data(), std::min<std::uint64_t>(left, body.size()))};
  left -= first[1].size();
  co_await asio::async_write(s, first, asio::redirect_error(asio::use_awaitable, ec));
  while (!ec && left > 0) {
    const std::size_t n = std::min<std::uint64_t>(left, body.size());
    co_await asio::async_write(s, asio::buffer(body.data(), n),
                               asio::redirect_error(asio::use_awaitable, ec));
    left -= n;
  }
  co_return !ec;
}

// Takes the socket by value, so the coroutine owns it and the connection closes on whichever path
// it returns. A short head or a wrong magic number ends the session without an answer.
asio::awaitable<void> sinkSession(tcp::socket s) {
  std::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  std::array<std::uint8_t, kHeadSize> head{};
  co_await asio::async_read(s, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec || readLittle<std::uint32_t>(head.data()) != kMagic) co_return;
  const auto up = readLittle<std::uint32_t>(head.data() + 4);
  const auto down = readLittle<std::uint64_t>(head.data() + 8);
  const std::uint64_t got = co_await sinkConsume(s, up);
  if (down >= kCountSize && !co_await sinkAnswer(s, down, got)) co_return;
  // Held until the client closes, so idle connections stay open end to end.
  std::array<std::uint8_t, 512> drain;
  while (!ec)
    co_await s.async_read_some(asio::buffer(drain), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> sinkAccept(tcp::acceptor& acceptor) {
  for (;;) {
    std::error_code ec;
    tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;  // out of descriptors: the client sees its connection fail
    // Sessions run on the acceptor's executor, and one thread drives it, so they interleave at
    // co_await and never run in parallel.
    asio::co_spawn(acceptor.get_executor(), sinkSession(std::move(s)), asio::detached);
  }
}

// The sink runs on a thread of its own for the life of this object.
class Sink {
 public:
  // Port 0 lets the kernel choose a free port. Listening begins before the thread starts, so a
  // client may connect as soon as the constructor returns; the connection waits in the backlog
  // until it is accepted.
  Sink() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    acceptor_.listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(io_, sinkAccept(acceptor_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping makes run() return even with sessions still open. The join must follow before the
  // members go, because the thread uses io_ and destroying a joinable std::thread terminates the
  // program.
  ~Sink() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Declared first because acceptor_ is built on it; the 1 tells asio that a single thread runs
  // the context.
  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// ---- The client side: blocking sockets with time limits -----------------------------

Error errnoError(std::string_view op) {
  // Reads errno at the time of the call, so it has to come straight after the failed system call.
  return embrix::systemError(op, "", errno);
}

// Loops because send() may take only part of the data. MSG_NOSIGNAL turns a closed peer into an
// EPIPE error instead of a SIGPIPE that would end the program. A send timeout also comes back as
// an error.
Status sendAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(errnoError("send"));
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Succeeds only with exactly `size` bytes; an earlier end of stream is an error of its own, since
// errno says nothing about it. A size of 0 succeeds without touching the socket.
Status recvAll(int fd, void* data, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return makeError("recv: unexpected end of stream");
    if (n < 0) return std::unexpected(errnoError("recv"));
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<UniqueFd> connectLoopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(errnoError("socket"));
  // Without TCP_NODELAY, small writes such as the handshake steps could be held back and distort
  // the latencies.
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Set before connect(), so on Linux the send limit bounds the connection attempt as well.
  const timeval timeout{kSocketTimeoutSeconds, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(errnoError("connect"));
  return fd;
}

// Greeting, then CONNECT 127.0.0.1:sinkPort, each step waiting for its answer
// as a browser does.
Result<UniqueFd> dialThroughProxy(std::uint16_t socksPort, std::uint16_t sinkPort) {
  auto fd = connectLoopback(socksPort);
  if (!fd) return fd;
  const std::array<std::uint8_t, 3> greeting{5, 1, 0};
  // Large enough for the longest reply read here: 4 fixed bytes, a 16-byte IPv6 address and a
  // 2-byte port.
  std::array<std::uint8_t, 22> answer{};
  if (auto s = sendAll(fd->get(), greeting.data(), greeting.size()); !s)
    return std::unexpected(s.error());
  if (auto s = recvAll(fd->get(), answer.data(), 2); !s) return std::unexpected(s.error());
  if (answer[0] != 5 || answer[1] != 0) return makeError("socks: method refused");
  // Version 5, command CONNECT, a reserved zero and address type 1 for IPv4, then address and
  // port. The port goes high byte first, unlike the sink's own head: 8080 becomes 31, 144.
  const std::array<std::uint8_t, 10> request{5,
                                             1,
                                             0,
                                             1,
                                             127,
                                             0,
                                             0,
                                             1,
                                             static_cast<std::uint8_t>(sinkPort >> 8),
                                             static_cast<std::uint8_t>(sinkPort & 0xff)};
  if (auto s = sendAll(fd->get(), request.data(), request.size()); !s)
    return std::unexpected(s.error());
  if (auto s = recvAll(fd->get(), answer.data(), 4); !s) return std::unexpected(s.error());
  if (answer[1] != 0) return makeError("socks: reply " + std::to_string(answer[1]));
  // The bound address is not used but must be read in full, or its bytes would be taken for the
  // start of the sink's answer. Type 4 is IPv6 with 16 + 2 bytes; IPv4 has 4 + 2.
  const std::size_t rest = answer[3] == 4 ? 18 : 6;
  if (auto s = recvAll(fd->get(), answer.data() + 4, rest); !s) return std::unexpected(s.error());
  return fd;
}

std::array<std::uint8_t, kHeadSize> sinkHead(std::uint32_t up, std::uint64_t down) {
  std::array<std::uint8_t, kHeadSize> head{};
  writeLittle(head.data(), kMagic);
  writeLittle(head.data() + 4, up);
  writeLittle(head.data() + 8, down);
  return head;
}

// One request of `up` bytes (head included) answered with `down` bytes.
Status exchange(int fd, std::uint32_t up, std::uint64_t down) {
  // The filler covers the whole request and the head then overwrites its first 16 bytes, so both
  // leave in one buffer. With up = 64 the head announces 48, since the sink counts only what
  // follows it.
  std::vector<std::uint8_t> request(up, 'q');
  const auto head = sinkHead(up - static_cast<std::uint32_t>(kHeadSize), down);
  std::copy(head.begin(), head.end(), request.begin());
  if (auto s = sendAll(fd, request.data(), request.size()); !s) return s;
  std::vector<std::uint8_t> answer(down);
  return recvAll(fd, answer.data(), answer.size());
}

// ---- Modes ---------------------------------------------------------------------------

struct Transfer {
  // For a download, the bytes the client received; for an upload, the count reported by the sink.
  std::uint64_t bytes = 0;
  bool complete = false;
};

// Asks the sink for o.bytes with no upload, then counts what arrives. Running out of time is a
// normal result with complete = false; a closed stream or a socket timeout is an error. The
// deadline is checked between reads, so one blocked read can overrun it by up to the socket
// timeout.
Result<Transfer> download(int fd, const Options& o, Clock::time_point deadline) {
  const auto head = sinkHead(0, o.bytes);
  if (auto s = sendAll(fd, head.data(), head.size()); !s) return std::unexpected(s.error());
  std::vector<std::uint8_t> buf(kPieceSize);
  Transfer t;
  while (t.bytes < o.bytes && Clock::now() < deadline) {
    const ssize_t n =
        ::recv(fd, buf.data(), std::min<std::uint64_t>(buf.size(), o.bytes - t.bytes), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return makeError("recv: unexpected end of stream");
    if (n < 0) return std::unexpected(errnoError("recv"));
    t.bytes += static_cast<std::uint64_t>(n);
  }
  t.complete = t.bytes == o.bytes;
  return t;
}

Result<Transfer> upload(int fd, const Options& o, Clock::time_point deadline) {
  // The length field in the head has 32 bits, so 4294967295 is the largest upload it can announce.
  if (o.bytes > UINT32_MAX) return makeError("upload: --bytes above 4 GiB");
  const auto head = sinkHead(static_cast<std::uint32_t>(o.bytes), kCountSize);
  if (auto s = sendAll(fd, head.data(), head.size()); !s) return std::unexpected(s.error());
  const auto& body = pattern();
  std::uint64_t sent = 0;
  while (sent < o.bytes && Clock::now() < deadline) {
    const std::size_t n = std::min<std::uint64_t>(body.size(), o.bytes - sent);
    if (auto s = sendAll(fd, body.data(), n); !s) return std::unexpected(s.error());
    sent += n;
  }
  // The sink still expects the announced bytes. Ending the sending side makes it stop reading and
  // answer with its count; without that, the read below would wait until it timed out.
  if (sent < o.bytes) ::shutdown(fd, SHUT_WR);
  std::array<std::uint8_t, kCountSize> count{};
  if (auto s = recvAll(fd, count.data(), count.size()); !s) return std::unexpected(s.error());
  // Taking the sink's count rather than `sent` leaves out data still buffered on the way, and
  // waiting for it puts the delivery time into the measurement.
  Transfer t{readLittle<std::uint64_t>(count.data()), false};
  t.complete = t.bytes == o.bytes;
  return t;
}

// The clock starts before the dial, so the reported seconds include the SOCKS handshake and the
// time limit covers it too. A transfer cut off by the limit still exits with 0; the complete field
// tells the two apart.
int runTransfer(const Options& o, bool down) {
  Sink sink;
  CpuMeter meter(o.pids);
  const auto start = Clock::now();
  auto fd = dialThroughProxy(o.socksPort, sink.port());
  if (!fd) {
    std::cerr << kName << ": " << fd.error().message << "\n";
    return 1;
  }
  auto t = down ? download(fd->get(), o, start + o.limit) : upload(fd->get(), o, start + o.limit);
  const double seconds = secondsSince(start);
  if (!t) {
    std::cerr << kName << ": " << t.error().message << "\n";
    return 1;
  }
  std::cout << "mode=" << o.mode << " bytes=" << t->bytes << " complete=" << t->complete
            << " seconds=" << seconds;
  meter.report(std::cout);
  std::cout << "\n";
  return 0;
}

// Each worker writes to its own tally, so no lock is needed; they are merged after the threads
// have been joined.
struct WorkerTally {
  std::vector<double> latencies;  // microseconds
  std::uint64_t errors = 0;
  std::string firstError;
};

void connWorker(const Options& o, std::uint16_t sinkPort, std::atomic<std::uint64_t>& next,
                Clock::time_point deadline, WorkerTally& tally) {
  // fetch_add hands out each connection number once, so the workers together start at most
  // o.count. A failed connection uses up its number and is not retried.
  while (Clock::now() < deadline && next.fetch_add(1) < o.count) {
    const auto start = Clock::now();
    auto fd = dialThroughProxy(o.socksPort, sinkPort);
    Status done = fd ? exchange(fd->get(), o.up, o.down) : Status(std::unexpected(fd.error()));
    if (!done) {
      if (tally.errors++ == 0) tally.firstError = done.error().message;
      continue;
    }
    // Covers dialling, handshake and exchange, but not the close. Failed attempts add no latency.
    tally.latencies.push_back(secondsSince(start) * 1e6);
  }
}

// Picks the nearest rank from values already in ascending order, and gives 0 for none. With 100
// samples, p = 0.99 gives 98.01 + 0.5, cut to index 98.
double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

int runConnRate(const Options& o) {
  Sink sink;
  std::vector<WorkerTally> tallies(static_cast<std::size_t>(o.workers));
  std::atomic<std::uint64_t> next{0};
  CpuMeter meter(o.pids);
  const auto start = Clock::now();
  {
    // The inner block matters: leaving it destroys the jthreads, which joins them. Only then may
    // the elapsed time be taken and the tallies be read.
    std::vector<std::jthread> workers;
    for (auto& tally : tallies)
      workers.emplace_back([&] { connWorker(o, sink.port(), next, start + o.limit, tally); });
  }
  const double seconds = secondsSince(start);
  std::vector<double> all;
  std::uint64_t errors = 0;
  std::string firstError;
  for (auto& t : tallies) {
    all.insert(all.end(), t.latencies.begin(), t.latencies.end());
    // Takes the message from the first worker in list order that had an error, which need not be
    // the earliest in time.
    if (errors == 0 && t.errors != 0) firstError = t.firstError;
    errors += t.errors;
  }
  std::sort(all.begin(), all.end());
  std::cout << "mode=connrate done=" << all.size() << " errors=" << errors << " seconds=" << seconds
            << " p50_us=" << percentile(all, 0.50) << " p99_us=" << percentile(all, 0.99);
  meter.report(std::cout);
  std::cout << "\n";
  if (errors != 0) std::cerr << kName << ": first error: " << firstError << "\n";
  // Errors alone do not fail the run; it fails only when no connection succeeded.
  return all.empty() ? 1 : 0;
}

// Each held connection takes two descriptors in this process, the client's and the sink's, so 2000
// connections need over 4000. Raises the soft limit to the hard one and ignores failure, which
// then shows up as failing connections.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Adds to the line that runIdle has begun, with -1 for a process whose memory cannot be read.
void reportResident(const std::vector<int>& pids, std::string_view stage) {
  for (std::size_t i = 0; i < pids.size(); ++i)
    std::cout << " rss" << i << "_" << stage << "=" << residentKiB(pids[i]).value_or(-1);
}

int runIdle(const Options& o) {
  raiseOpenFileLimit();
  Sink sink;
  // Fixed before the first pause, so the settling times count against the limit.
  const auto deadline = Clock::now() + o.limit;
  const auto settle = std::chrono::milliseconds(o.settleMs);
  std::this_thread::sleep_for(settle);
  std::cout << "mode=idle";
  reportResident(o.pids, "start");
  // Keeps every connection open until the function returns; dropping one would change the memory
  // being measured.
  std::vector<UniqueFd> held;
  held.reserve(o.conns);
  while (held.size() < o.conns && Clock::now() < deadline) {
    auto fd = dialThroughProxy(o.socksPort, sink.port());
    if (!fd) {
      // Ends the partly written result line before the error is reported.
      std::cout << "\n";
      std::cerr << kName << ": connection " << held.size() << ": " << fd.error().message << "\n";
      return 1;
    }
    held.push_back(std::move(*fd));
  }
  std::this_thread::sleep_for(settle);
  reportResident(o.pids, "open");
  std::size_t used = 0;
  // `used` grows only after a successful exchange, so after a failure or at the deadline it holds
  // the number completed. The last memory reading and the summary are printed in either case.
  for (; used < held.size() && Clock::now() < deadline; ++used) {
    if (auto s = exchange(held[used].get(), o.up, o.down); !s) {
      std::cerr << kName << ": exchange " << used << ": " << s.error().message << "\n";
      break;
    }
  }
  std::this_thread::sleep_for(settle);
  reportResident(o.pids, "used");
  std::cout << " conns=" << held.size() << " used=" << used << "\n";
  // Success means that every connection opened was also used. Fewer than --conns may have been
  // opened when time ran out, which the conns field shows.
  return used == held.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parseOptions(argc, argv);
  if (!options) return usage();
  // Catches what is thrown rather than returned, such as asio failing to bind the sink's socket or
  // a thread that cannot be started.
  try {
    if (options->mode == "download") return runTransfer(*options, true);
    if (options->mode == "upload") return runTransfer(*options, false);
    if (options->mode == "connrate") return runConnRate(*options);
    if (options->mode == "idle") return runIdle(*options);
  } catch (const std::exception& e) {
    std::cerr << kName << ": " << e.what() << "\n";
    return 1;
  }
  return usage();
}
