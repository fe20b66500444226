#include "host/socks5/server.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "host/socks5/client_stream.h"
#include "host/socks5/udp_associate.h"

namespace embrix::socks5 {

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
// How long a listener out of descriptors waits before accepting again.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

bool outOfResources(const std::error_code& ec) {
  // Asio reports errno in a category of its own, which maps to no std::errc.
  if (ec.category() != asio::error::get_system_category() &&
      ec.category() != std::system_category())
    return false;
  const int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

// Closing the listener is how the daemon stops accepting; the words are what
// its owner recognises as a deliberate stop.
bool listenerClosed(const std::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

asio::awaitable<Status> sendReply(asio::ip::tcp::socket& client,
                                  const std::vector<std::uint8_t>& reply) {
  co_return co_await writeAll(client, reply);
}

Error replyFailure(std::string_view separator, const Error& e) {
  return Error{std::string("failed to send reply").append(separator).append(e.message)};
}

asio::awaitable<Status> readGreeting(ClientReader& reader, asio::ip::tcp::socket& client,
                                     GreetingParse& greeting) {
  for (;;) {
    greeting = parseGreeting(reader.data());
    if (greeting.status == ParseStatus::done) co_return Status{};
    const std::size_t before = reader.data().size();
    auto ec = co_await reader.fill();
    if (!ec) continue;
    if (ec != asio::error::eof) co_return makeError(streamErrorText(client, "read", ec));
    // A stream that ends inside the two-byte head or inside the method list
    // ends "unexpectedly"; one that ends on a boundary simply ends.
    // A client that leaves without a word is not an error at all.
    if (before == 0) co_return makeError("EOF", ErrorCode::endOfStream);
    co_return makeError(before == 2 ? "EOF" : "unexpected EOF");
  }
}

asio::awaitable<Status> negotiate(ClientReader& reader, asio::ip::tcp::socket& client) {
  GreetingParse greeting;
  if (auto s = co_await readGreeting(reader, client, greeting); !s) co_return s;
  reader.consume(greeting.consumed);
  if (greeting.version != kVersion) co_return makeError("not support version");
  if (!greeting.offersNoAuth) {
    const std::vector<std::uint8_t> refusal{kVersion, kMethodNoAcceptable};
    co_await writeAll(client, refusal);
    co_return makeError("failed to authenticate: no supported authentication mechanism");
  }
  const std::vector<std::uint8_t> choice{kVersion, kMethodNoAuth};
  if (auto s = co_await writeAll(client, choice); !s)
    co_return std::unexpected(wrap("failed to authenticate", s.error()));
  co_return Status{};
}

asio::awaitable<Result<Request>> readRequest(ClientReader& reader, asio::ip::tcp::socket& client) {
  const std::string context = "failed to read destination address, ";
  for (;;) {
    auto parse = parseRequest(reader.data());
    if (parse.status == ParseStatus::done) {
      reader.consume(parse.consumed);
      co_return std::move(parse.request);
    }
    if (parse.status == ParseStatus::failed) {
      if (parse.reply) {
        if (auto s = co_await sendReply(client, encodeReply(*parse.reply)); !s)
          co_return std::unexpected(replyFailure(" ", s.error()));
      }
      co_return makeError(context + parse.error);
    }
    auto ec = co_await reader.fill();
    if (ec) {
      const std::string cause = ec == asio::error::eof ? "" : streamErrorText(client, "read", ec);
      co_return makeError(context + requestReadFailure(parse, cause));
    }
  }
}

// Dials and answers a CONNECT; on success `upstream` is left for the relay.
asio::awaitable<Status> handleConnect(const Settings& settings, asio::ip::tcp::socket& client,
                                      const Request& request, std::unique_ptr<Upstream>& upstream) {
  auto dialed = co_await settings.dial(request);
  if (!dialed) {
    const auto& cause = dialed.error().message;
    if (auto s = co_await sendReply(client, encodeReply(replyCodeForDialError(dialed.error()))); !s)
      co_return std::unexpected(replyFailure(", ", s.error()));
    co_return makeError("connect to " + hostPort(request.destination) + " failed, " + cause);
  }
  const auto bound = (*dialed)->localEndpoint();
  if (auto s = co_await sendReply(client,
                                  encodeReply(ReplyCode::succeeded, bound.address(), bound.port()));
      !s)
    co_return std::unexpected(replyFailure(", ", s.error()));
  upstream = std::move(*dialed);
  co_return Status{};
}

}  // namespace

void Server::logError(std::string_view message) const {
  if (settings_.log) settings_.log(std::string("[E]: ").append(message));
}

asio::awaitable<Error> Server::serve(asio::ip::tcp::acceptor& listener) {
  std::error_code ignored;
  const auto local = listener.local_endpoint(ignored);
  const std::string object = endpointText(local);
  bool starved = false;
  // Where the system passes TCP_NODELAY on from the listener (Linux and the
  // BSDs do), an accepted client needs no call of its own to set it; the
  // first one accepted shows whether it came.
  listener.set_option(asio::ip::tcp::no_delay(true), ignored);
  std::optional<bool> noDelayInherited;
  asio::ip::tcp::endpoint peer;
  for (;;) {
    auto [ec, client] = co_await listener.async_accept(peer, kNoThrow);
    if (!ec) {
      starved = false;
      if (!noDelayInherited) {
        asio::ip::tcp::no_delay option;
        client.get_option(option, ignored);
        noDelayInherited = option.value();
      }
      if (!*noDelayInherited) client.set_option(asio::ip::tcp::no_delay(true), ignored);
      // An exception has already unwound the connection's frames, closing
      // its sockets, by the time it arrives here; what is left is to say so.
      asio::co_spawn(listener.get_executor(), runConnection(std::move(client), peer),
                     [this](std::exception_ptr failure) {
                       if (failure) logError("server: " + exceptionText(failure));
                     });
      continue;
    }
    if (outOfResources(ec) && listener.is_open()) {
      // Descriptors come back as connections end; giving up here would take
      // every healthy connection down with the listener.
      if (!starved) logError(systemError("accept tcp", object, ec).message + "; retrying");
      starved = true;
      asio::steady_timer pause(listener.get_executor(), kAcceptRetryPause);
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    const bool closed = listenerClosed(ec) || !listener.is_open();
    listener.close(ignored);
    if (closed)
      co_return Error{"accept tcp " + object + ": use of closed network connection",
                      ErrorCode::closed};
    co_return systemError("accept tcp", object, ec);
  }
}

// What a CONNECT's handshake leaves for the relay.
struct Server::Relay {
  std::unique_ptr<Upstream> upstream;
  std::vector<std::uint8_t> early;  // bytes the client sent behind its request
};

// The relay runs after the handshake has returned, so an open connection
// keeps only the relay's coroutine frames, not the handshake's.
asio::awaitable<void> Server::runConnection(asio::ip::tcp::socket client,
                                            asio::ip::tcp::endpoint peer) {
  std::optional<Relay> relay;
  Status status = co_await handshake(client, peer, relay);
  // A client that connects and closes without a byte (the supervisor's
  // health check among them) did nothing worth a line in the log.
  if (!status && status.error().code == ErrorCode::endOfStream) co_return;
  if (status && relay) status = co_await relay->upstream->relay(client, std::move(relay->early));
  if (!status) logError("server: " + status.error().message);
}

asio::awaitable<Status> Server::handshake(asio::ip::tcp::socket& client,
                                          const asio::ip::tcp::endpoint& peer,
                                          std::optional<Relay>& relay) {
  ClientReader reader(client);
  if (auto s = co_await negotiate(reader, client); !s) co_return s;
  auto request = co_await readRequest(reader, client);
  if (!request) co_return std::unexpected(request.error());
  if (request->command < 1 || request->command > 3) {
    if (auto s = co_await sendReply(client, encodeReply(ReplyCode::commandNotSupported)); !s)
      co_return std::unexpected(replyFailure(", ", s.error()));
    co_return makeError("unrecognized command[" + std::to_string(request->command) + "]");
  }
  request->remoteAddress = peer;
  auto& destination = request->destination;
  if (!destination.fqdn.empty() && settings_.resolve) {
    if (auto ip = settings_.resolve(destination.fqdn)) destination.ip = toMapped(*ip);
  }
  switch (static_cast<Command>(request->command)) {
    case Command::connect: {
      std::unique_ptr<Upstream> upstream;
      if (auto s = co_await handleConnect(settings_, client, *request, upstream); !s) co_return s;
      relay.emplace(Relay{std::move(upstream), reader.takeRest()});
      co_return Status{};
    }
    case Command::bind:
      if (auto s = co_await sendReply(client, encodeReply(ReplyCode::commandNotSupported)); !s)
        co_return std::unexpected(replyFailure(": ", s.error()));
      co_return Status{};
    case Command::udpAssociate: {
      // Only an association needs this side's address, so a CONNECT does
      // not ask the system for it.
      std::error_code ignored;
      request->localAddress = client.local_endpoint(ignored);
      reader.takeRest();
      co_return co_await serveUdpAssociate(client, *request, settings_.log);
    }
  }
  co_return Status{};
}

}  // namespace embrix::socks5
