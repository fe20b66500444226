/*
 * Relays UDP datagrams for a SOCKS5 client straight from this host for as long as its TCP
 * connection stays open. serveUdpAssociate binds the client-facing socket, sends its address in
 * the reply, starts relayRequests and then waits in drainClient. Each accepted datagram goes
 * through forwardDatagram to a Pair, and relayAnswers carries that pair's replies back to the
 * client. These coroutines share one Association and change its pairs map without a lock, so they
 * must not run in parallel.
 */
#include "host/socks5/udp_associate.h"

#include <array>
#include <map>
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include "host/buffer_pool.h"
#include "host/socks5/client_stream.h"

namespace embrix::socks5 {

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
using asio::ip::udp;

// Datagram buffers, shared by every association so an idle one holds none;
// enough stay pooled for a burst of traffic without pinning much.
constexpr std::size_t kDatagramBufferSize = 32768;
constexpr std::size_t kIdleDatagramBuffers = 64;

BufferPool& datagramPool() {
  return processPool<kDatagramBufferSize, kIdleDatagramBuffers>();
}

struct Pair {
  udp::socket socket;
  udp::endpoint client;
  // Prefixed to every answer: the destination exactly as the pair's first
  // datagram named it.
  std::vector<std::uint8_t> header;
};

// Held through shared_ptr by the relay coroutines, which can outlast serveUdpAssociate; a Pair has
// no pointer back to it, so no ownership cycle forms.
struct Association {
  explicit Association(asio::any_io_executor executor) : socket(std::move(executor)) {}
  udp::socket socket;
  Destination requested;
  std::function<void(std::string_view)> log;
  // Keyed by client endpoint and destination, so one client port talking to two destinations gets
  // two pairs, each with its own socket and answer header.
  std::map<std::string, std::shared_ptr<Pair>> pairs;

  void logError(std::string_view message) const {
    if (log) log(std::string("[E]: ").append(message));
  }
};

// The open check comes first so that whatever error a socket closed on purpose reports counts as a
// close, not as a failure to log or retry.
bool closedSocket(const udp::socket& socket, const std::error_code& ec) {
  return !socket.is_open() || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor || ec == asio::error::eof;
}

std::string remoteText(const udp::socket& socket) {
  std::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  return ec ? "<nil>" : endpointText(remote);
}

std::string udpErrorText(const udp::socket& socket, std::string_view op, std::error_code ec) {
  std::error_code ignored;
  std::string object = endpointText(socket.local_endpoint(ignored));
  return systemError(std::string(op) + " udp", object.append("->").append(remoteText(socket)), ec)
      .message;
}

// A datagram is the association's only when it comes from the address and
// port the request named, each of which may be left open.
bool acceptsSource(const Destination& requested, const udp::endpoint& source) {
  if (!requested.ip) return false;
  const auto want = *requested.ip;
  const bool anyAddress = unmapped(want).is_unspecified();
  if (!anyAddress && want != toMapped(source.address())) return false;
  return requested.port == 0 || requested.port == source.port();
}

asio::awaitable<Result<udp::socket>> connectRemote(asio::any_io_executor executor,
                                                   const Destination& d) {
  const std::string target = hostPort(d);
  udp::endpoint endpoint;
  if (!d.fqdn.empty() || !d.ip) {
    // The resolver reads a name up to a NUL and would look up a shorter one.
    if (d.fqdn.find('\0') != std::string::npos)
      co_return std::unexpected(
          wrap("dial udp",
               systemError("lookup", d.fqdn, std::make_error_code(std::errc::invalid_argument))));
    udp::resolver resolver(executor);
    auto [ec, results] = co_await resolver.async_resolve(d.fqdn, std::to_string(d.port), kNoThrow);
    if (ec || results.empty())
      co_return std::unexpected(wrap("dial udp", systemError("lookup", d.fqdn, ec)));
    // Only the first address the lookup returns is tried.
    endpoint = results.begin()->endpoint();
  } else {
    endpoint = udp::endpoint(unmapped(*d.ip), d.port);
  }
  udp::socket socket(executor);
  std::error_code ec;
  socket.open(endpoint.protocol(), ec);
  // Connecting a UDP socket sends nothing. It fixes the peer, so the system passes up only
  // datagrams from that destination and the later sends need no address.
  if (!ec) socket.connect(endpoint, ec);
  if (ec) co_return std::unexpected(systemError("dial udp", target, ec));
  co_return std::move(socket);
}

// Runs until the pair's socket fails or is closed, or the client cannot be reached; there is no
// idle timeout. The arguments are taken by value because the coroutine outlives the call that
// spawned it.
asio::awaitable<void> relayAnswers(std::shared_ptr<Association> a, std::string key,
                                   std::shared_ptr<Pair> pair) {
  for (;;) {
    auto [waitError] = co_await pair->socket.async_wait(udp::socket::wait_read, kNoThrow);
    if (waitError) break;
    // Taken only once a datagram is waiting and given back at the end of each turn, so a quiet
    // pair holds no buffer.
    PooledBuffer lease = datagramPool().take();
    std::span<std::uint8_t> buffer(lease.data(), lease.size());
    auto [ec, n] =
        co_await pair->socket.async_receive(asio::buffer(buffer.data(), buffer.size()), kNoThrow);
    if (ec) {
      if (!closedSocket(pair->socket, ec))
        a->logError("read data from remote " + remoteText(pair->socket) + " failed, " +
                    udpErrorText(pair->socket, "read", ec));
      break;
    }
    std::array<asio::const_buffer, 2> datagram{asio::buffer(pair->header),
                                               asio::buffer(buffer.data(), n)};
    auto [sendError, sent] = co_await a->socket.async_send_to(datagram, pair->client, kNoThrow);
    // A failed send to the client ends this pair alone, whereas a failed send to a remote in
    // forwardDatagram ends the whole association.
    if (sendError) {
      a->logError("write data to client " + endpointText(pair->client) + " failed, " +
                  systemError("write udp", endpointText(pair->client), sendError).message);
      break;
    }
  }
  std::error_code ignored;
  pair->socket.close(ignored);
  auto it = a->pairs.find(key);
  // Comparing the pointer as well as the key makes sure a reader removes no pair but its own.
  if (it != a->pairs.end() && it->second == pair) a->pairs.erase(it);
}

std::vector<std::uint8_t> answerHeader(std::span<const std::uint8_t> datagram,
                                       const DatagramParse& parsed) {
  // For an IPv4 destination the header is 10 bytes: 2 reserved, 1 fragment, 1 type, 4 address and
  // 2 port. The reserved bytes are zeroed because the client's values would otherwise be echoed
  // back.
  std::vector<std::uint8_t> header(datagram.begin(), datagram.begin() + parsed.headerSize);
  header[0] = 0;
  header[1] = 0;
  return header;
}

// Returns false when the whole relay must end.
asio::awaitable<bool> forwardDatagram(std::shared_ptr<Association> a, const udp::endpoint& source,
                                      std::span<const std::uint8_t> datagram) {
  const auto parsed = parseDatagram(datagram);
  // Malformed datagrams and those from a foreign sender are dropped without a log line, and the
  // relay goes on.
  if (!parsed.ok || !acceptsSource(a->requested, source)) co_return true;
  const std::string key = endpointText(source) + " " + describeDestination(parsed.destination);
  auto found = a->pairs.find(key);
  std::shared_ptr<Pair> pair;
  if (found != a->pairs.end()) {
    pair = found->second;
  } else {
    // The source and datagram references stay valid across this wait because relayRequests awaits
    // this call and keeps the buffer leased. Handling one datagram at a time also means no second
    // pair for the same key can appear before the emplace below, but a slow name lookup holds up
    // the datagrams behind it.
    auto remote = co_await connectRemote(a->socket.get_executor(), parsed.destination);
    if (!remote) {
      a->logError("connect to " + describeDestination(parsed.destination) + " failed, " +
                  remote.error().message);
      co_return true;
    }
    pair = std::make_shared<Pair>(Pair{std::move(*remote), source, answerHeader(datagram, parsed)});
    a->pairs.emplace(key, pair);
    asio::co_spawn(a->socket.get_executor(), relayAnswers(a, key, pair),
                   [a](std::exception_ptr failure) {
                     if (failure) a->logError(exceptionText(failure));
                   });
  }
  auto payload = datagram.subspan(parsed.headerSize);
  auto [ec, n] =
      co_await pair->socket.async_send(asio::buffer(payload.data(), payload.size()), kNoThrow);
  if (ec) {
    a->logError("write data to remote server " + remoteText(pair->socket) + " failed, " +
                udpErrorText(pair->socket, "write", ec));
    co_return false;
  }
  co_return true;
}

// Closing only cancels the pending waits, whose coroutines resume later, so no reader erases from
// the map while this loop walks it.
void closeAll(Association& a) {
  std::error_code ignored;
  a.socket.close(ignored);
  // Each reader forgets its own pair as it ends.
  for (auto& [key, pair] : a.pairs) pair->socket.close(ignored);
}

asio::awaitable<void> relayRequests(std::shared_ptr<Association> a) {
  for (;;) {
    auto [waitError] = co_await a->socket.async_wait(udp::socket::wait_read, kNoThrow);
    if (waitError) {
      // Errors other than a close are skipped, so one failed wait or receive does not end the
      // association.
      if (closedSocket(a->socket, waitError)) break;
      continue;
    }
    PooledBuffer lease = datagramPool().take();
    std::span<std::uint8_t> buffer(lease.data(), lease.size());
    udp::endpoint source;
    auto [ec, n] = co_await a->socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()),
                                                         source, kNoThrow);
    if (ec) {
      if (closedSocket(a->socket, ec)) break;
      continue;
    }
    if (!co_await forwardDatagram(a, source, buffer.first(n))) break;
  }
  closeAll(*a);
}

// The TCP connection carries nothing more; its end ends the association.
asio::awaitable<Status> drainClient(asio::ip::tcp::socket& client) {
  std::array<std::uint8_t, 512> sink;
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(sink), kNoThrow);
    if (!ec) continue;
    // A client that hangs up, or a socket closed from this side, is the normal end of an
    // association and gives a success status.
    if (ec == asio::error::eof || ec == asio::error::operation_aborted ||
        ec == asio::error::bad_descriptor)
      co_return Status{};
    co_return makeError(streamErrorText(client, "read", ec));
  }
}

}  // namespace

asio::awaitable<Status> serveUdpAssociate(asio::ip::tcp::socket& client, const Request& request,
                                          std::function<void(std::string_view)> log) {
  auto executor = client.get_executor();
  auto a = std::make_shared<Association>(executor);
  a->requested = request.destination;
  a->log = std::move(log);
  const auto localIp = request.localAddress.address();
  std::error_code ec;
  a->socket.open(localIp.is_v4() ? udp::v4() : udp::v6(), ec);
  // Binds to the address the client reached over TCP; port 0 lets the system choose a free port,
  // which is read back below for the reply.
  if (!ec) a->socket.bind(udp::endpoint(localIp, 0), ec);
  if (ec) {
    if (auto s = co_await writeAll(client, encodeReply(ReplyCode::generalFailure)); !s)
      co_return makeError("failed to send reply, " + s.error().message);
    co_return makeError("listen udp failed, " +
                        systemError("listen udp", endpointText(localIp, 0), ec).message);
  }
  const auto bound = a->socket.local_endpoint(ec);
  a->logError("client want to used addr " + hostPort(request.destination) +
              ", listen addr: " + endpointText(bound));
  auto reply = encodeReply(ReplyCode::succeeded, bound.address(), bound.port());
  if (auto s = co_await writeAll(client, reply); !s) {
    closeAll(*a);
    co_return makeError("failed to send reply, " + s.error().message);
  }
  // Started only after the reply has gone out, so the failure path above has no running relay to
  // stop.
  asio::co_spawn(executor, relayRequests(a), [a](std::exception_ptr failure) {
    if (failure) a->logError(exceptionText(failure));
  });
  auto status = co_await drainClient(client);
  std::error_code ignored;
  // This wakes relayRequests with a closed-socket error; it then leaves its loop and closes every
  // pair through closeAll.
  a->socket.close(ignored);
  co_return status;
}

}  // namespace embrix::socks5
