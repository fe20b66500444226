#include "host/socks.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <limits.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>

#include "host/access_key.h"
#include "host/deadline.h"
#include "host/fileio.h"
#include "host/health.h"
#include "host/host_port.h"
#include "host/log.h"
#include "host/paths.h"
#include "host/secret_memory.h"
#include "host/socks5/client_stream.h"
#include "host/transport/connector.h"
#include "host/transport/relay.h"
#include "host/transport/warm_pool.h"
#include "host/version.h"

namespace embrix {

namespace {

using asio::ip::tcp;

// ---- Options ---------------------------------------------------------------

struct OptionDef {
  std::string_view name;
  std::string_view usage;
  std::string ServeOptions::*field;
};

// In name order, the order the usage listing shows them in.
constexpr std::array<OptionDef, 3> kOptions{{
    {"key-file", "file containing ss:// transport", &ServeOptions::keyFile},
    {"listen", "local SOCKS5 listen address", &ServeOptions::listen},
    {"state-file", "per-tunnel state json", &ServeOptions::stateFile},
}};

const OptionDef* findOption(std::string_view name) {
  for (const auto& o : kOptions)
    if (o.name == name) return &o;
  return nullptr;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out.append("\"");
}

// ---- Tunnel side of a CONNECT ------------------------------------------------

class TunnelUpstream final : public socks5::Upstream {
 public:
  TunnelUpstream(std::unique_ptr<transport::TunnelConnection> tunnel, HealthMonitor* health)
      : tunnel_(std::move(tunnel)), health_(health) {}

  // The relay has ended (or never ran) by now; what it moved is what the
  // connection tells about the server.
  ~TunnelUpstream() override {
    if (health_ != nullptr) health_->connectionEnded(counts_.toTunnel, counts_.toClient);
  }

  tcp::endpoint localEndpoint() const override {
    auto local = tunnel_->localEndpoint();
    return local ? *local : tcp::endpoint();
  }

  // Not a coroutine of its own, so an open connection holds one frame less;
  // the tunnel closes when the server drops this upstream after the relay.
  asio::awaitable<Status> relay(tcp::socket& client, std::vector<std::uint8_t> early) override {
    early_ = std::move(early);
    return transport::relay(client, *tunnel_, early_, health_ != nullptr ? &counts_ : nullptr);
  }

 private:
  std::unique_ptr<transport::TunnelConnection> tunnel_;
  std::vector<std::uint8_t> early_;
  HealthMonitor* health_;
  transport::RelayCounts counts_;
};

// ---- Listening ---------------------------------------------------------------

Result<std::pair<std::string, std::uint16_t>> splitListenAddress(const std::string& address) {
  auto fail = [&](std::string_view why) {
    return makeError("listen tcp " + address + ": address " + address + ": " + std::string(why));
  };
  auto split = splitHostPort(address);
  if (!split) return fail(split.error());
  const std::string_view rest = split->port;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size() || port > 65535)
    return makeError("listen tcp " + address + ": lookup tcp/" + std::string(rest) +
                     ": unknown port");
  return std::pair{std::string(split->host), static_cast<std::uint16_t>(port)};
}

Result<asio::ip::address> listenHost(asio::io_context& io, const std::string& address,
                                     const std::string& host) {
  if (host.empty()) return asio::ip::address(asio::ip::address_v6::any());
  std::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) return literal;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, "", ec);
  if (ec || results.empty())
    return std::unexpected(systemError("listen tcp " + address + ": lookup", host, ec));
  // Like other listeners, prefer the IPv4 address of a dual-family name.
  for (const auto& r : results)
    if (r.endpoint().address().is_v4()) return r.endpoint().address();
  return results.begin()->endpoint().address();
}

Result<tcp::acceptor> listenTcp(asio::io_context& io, const std::string& address) {
  auto parts = splitListenAddress(address);
  if (!parts) return std::unexpected(parts.error());
  auto ip = listenHost(io, address, parts->first);
  if (!ip) return std::unexpected(ip.error());
  const tcp::endpoint endpoint(*ip, parts->second);
  tcp::acceptor acceptor(io);
  std::error_code ec;
  auto fail = [&](std::string_view op) {
    return std::unexpected(systemError("listen tcp " + address + ": " + std::string(op), "", ec));
  };
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail("socket");
  if (parts->first.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // A client that closes while its server says nothing reads the same as one
  // that only half-closed and still waits for the answer; once the client's
  // side is gone for good, a probe meets a reset and the relay lets go of
  // the server too. Accepted connections inherit this from the listener.
  transport::enableKeepAlive(acceptor.native_handle());
  if (acceptor.bind(endpoint, ec); ec) return fail("bind");
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");
  return acceptor;
}

// ---- Serve loop ----------------------------------------------------------------

socks5::Settings frontEndSettings(std::shared_ptr<const transport::StreamDialer> dialer,
                                  std::shared_ptr<transport::WarmPool> pool,
                                  std::shared_ptr<HealthMonitor> health) {
  socks5::Settings settings;
  settings.log = [](std::string_view line) { logLine(line); };
  settings.resolve = [](std::string_view name) { return passthroughResolver{}.resolve(name); };
  settings.dial = [dialer = std::move(dialer), pool = std::move(pool),
                   health = std::move(health)](const socks5::Request& request) {
    return dialViaTunnel(dialer, request, pool.get(), health.get());
  };
  return settings;
}

const char* signalName(int signo) {
  return signo == SIGINT ? "interrupt" : "terminated";
}

// Serves until a signal or the end of the accept loop; returns how it ended.
Status serveUntilStopped(asio::io_context& io, socks5::Server& server, tcp::acceptor& listener,
                         asio::signal_set& signals) {
  std::optional<Status> outcome;
  signals.async_wait([&](std::error_code ec, int signo) {
    if (ec || outcome) return;
    logLine(std::string("signal ") + signalName(signo) + ", shutting down");
    std::error_code ignored;
    listener.close(ignored);
    outcome = Status{};
    io.stop();
  });
  asio::co_spawn(io, server.serve(listener), [&](std::exception_ptr failure, Error error) {
    if (outcome) return;
    if (failure) error = Error{"accept loop failed: " + exceptionText(failure)};
    if (error.code == ErrorCode::closed) {
      outcome = Status{};
    } else {
      outcome = std::unexpected(std::move(error));
    }
    io.stop();
  });
  io.run();
  return outcome.value_or(Status{});
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t want = limit.rlim_max;
#if defined(__APPLE__)
  // The kernel refuses an unlimited soft limit even when the hard one is.
  if (want == RLIM_INFINITY || want > OPEN_MAX) want = OPEN_MAX;
#endif
  if (limit.rlim_cur >= want) return;
  limit.rlim_cur = want;
  setrlimit(RLIMIT_NOFILE, &limit);
}

struct ServedKey {
  keyMeta key;  // its transport text already wiped
  std::shared_ptr<const transport::StreamDialer> dialer;
};

// Once the dialer's settings are built nothing is left of the key's text:
// neither the file's contents nor any copy a reader made on the way (freed
// memory is wiped meanwhile, and the stack the reading used afterwards), so
// the daemon holds the password only as its master key.
Result<ServedKey> readServedKey(const std::string& keyFile) {
  auto read = [&]() -> Result<ServedKey> {
    FreedMemoryWiping wiping;
    auto contents = readFileWhole(keyFile, kMaxKeyFileSize);
    if (!contents) return std::unexpected(wrap("read key", contents.error()));
    auto key = resolveAccessKey(std::chrono::steady_clock::now() + kResolveBudget, *contents);
    wipeText(*contents);
    if (!key) return std::unexpected(key.error());
    if (auto warning = saltWarning(*key)) logLine(*warning);
    auto dialer = buildStreamDialer(*key);
    if (!dialer) return std::unexpected(wrap("embrix dialer", dialer.error()));
    { SecretText spent = std::move(key->Transport); }
    return ServedKey{std::move(*key), std::move(*dialer)};
  };
  Result<ServedKey> served = read();
  wipeStackBelow();
  return served;
}

}  // namespace

ServeOptionsParse parseServeOptions(const std::vector<std::string>& args) {
  ServeOptionsParse out;
  auto fail = [&](std::string message) {
    out.outcome = ServeOptionsParse::Outcome::error;
    out.error = std::move(message);
    return out;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail("bad flag syntax: " + std::string(arg));
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionDef* def = findOption(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") {
        out.outcome = ServeOptionsParse::Outcome::help;
        return out;
      }
      if (name == "version" && !value) {
        out.outcome = ServeOptionsParse::Outcome::version;
        return out;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    out.options.*(def->field) = std::string(*value);
  }
  return out;
}

std::string serveUsage() {
  const ServeOptions defaults;
  std::string out = "Usage of serve:\n";
  for (const auto& o : kOptions) {
    out.append("  -").append(o.name).append(" string\n    \t").append(o.usage);
    const std::string& value = defaults.*(o.field);
    if (!value.empty()) out.append(" (default ").append(quoted(value)).append(")");
    out.append("\n");
  }
  return out;
}

bool loopbackOnly(const asio::ip::address& listening) {
  if (listening.is_v6() && listening.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, listening.to_v6()).is_loopback();
  return listening.is_loopback();
}

asio::awaitable<Result<std::unique_ptr<socks5::Upstream>>> dialViaTunnel(
    std::shared_ptr<const transport::StreamDialer> dialer, const socks5::Request& request,
    transport::WarmPool* pool, HealthMonitor* health) {
  auto tunnel =
      co_await transport::openTunnel(*dialer, pool, socks5::hostPort(request.destination));
  if (!tunnel) {
    if (health != nullptr) health->dialFailed(tunnel.error());
    co_return std::unexpected(tunnel.error());
  }
  co_return std::make_unique<TunnelUpstream>(std::move(*tunnel), health);
}

Status runServe(const std::string& listen, const std::string& keyFile,
                const std::string& stateFile) {
  auto served = readServedKey(keyFile);
  if (!served) return std::unexpected(served.error());
  const keyMeta& key = served->key;
  auto& dialer = served->dialer;

  // Connections made ahead of the CONNECTs that take them; the probe, which
  // measures dials, never uses them. Declared before the context, as the
  // server is, so a CONNECT still waiting on it at the end never outlives it.
  std::shared_ptr<transport::WarmPool> pool;
  if (transport::warmConnectionsBuilt()) pool = transport::WarmPool::create(dialer);
  auto health = std::make_shared<HealthMonitor>(getpid());
  // Declared before the context so that connections it still holds at the
  // end never outlive the server they refer to.
  socks5::Server server(frontEndSettings(dialer, pool, health));
  asio::io_context io(1);
  // Its connections must close while their context still exists, on every
  // way out of here.
  const transport::WarmPoolStop poolStop(pool);
  auto listener = listenTcp(io, listen);
  if (!listener) return std::unexpected(wrap("listen " + listen, listener.error()));

  std::error_code ignored;
  const auto bound = listener->local_endpoint(ignored);
  const daemonState record{getpid(),        bound.port(),   socks5::endpointText(bound),
                           key.Fingerprint, key.ServerHost, key.Label};
  std::string path = stateFile;
  if (path.empty()) {
    auto computed = tunnelStatePath(key.Fingerprint);
    if (!computed) return std::unexpected(computed.error());
    path = *computed;
  }
  health->reportBeside(path);
  // Subscribed before the record exists, so a stop request that comes right
  // after the record appears still removes it.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  if (auto written = writeTunnelState(path, record); !written)
    return std::unexpected(written.error());
  logLine("SOCKS5 listening on " + record.Listen + " via " + record.Label);
  // The proxy asks no one for a password: on any other address it is open
  // to whoever can reach it.
  if (!loopbackOnly(bound.address()))
    logLine("warning: " + record.Listen +
            " is not a loopback address: anyone who can reach it can use this tunnel and its "
            "server, without a password");

  auto outcome = serveUntilStopped(io, server, *listener, signals);
  removeTunnelState(path);
  return outcome;
}

int serveMain(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = parseServeOptions(args);
  // Asked for, help and the version go to standard output, where a person
  // (or `| less`) reads them; after a mistake the listing goes with the error.
  if (parsed.outcome == ServeOptionsParse::Outcome::help) {
    std::fputs(serveUsage().c_str(), stdout);
    return 0;
  }
  if (parsed.outcome == ServeOptionsParse::Outcome::version) {
    std::printf("embrix-host %.*s\n", static_cast<int>(programVersion().size()),
                programVersion().data());
    return 0;
  }
  if (parsed.outcome == ServeOptionsParse::Outcome::error) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), serveUsage().c_str());
    return 2;
  }
  const auto& options = parsed.options;
  if (options.keyFile.empty()) fatal(Error{"serve requires --key-file"});
  disableCoreDumps();
  raiseOpenFileLimit();
  if (auto path = logPath()) (void)openSharedLog(*path);
  auto status = runServe(options.listen, options.keyFile, options.stateFile);
  if (!status) fatal(status.error());
  closeSharedLog();
  return 0;
}

}  // namespace embrix
