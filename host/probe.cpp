#include "host/probe.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "host/access_key.h"
#include "host/curl_handle.h"
#include "host/transport/relay.h"
#include "host/transport/stream_dialer.h"
#include "host/unicode.h"
#include "host/unique_fd.h"

namespace embrix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using transport::StreamDialer;

Error cancelledError() {
  return Error{"context deadline exceeded", ErrorCode::cancelled};
}

// Why time ran out: the caller's deadline, or the exchange's own limit.
Error timeUpError(Deadline deadline) {
  if (Clock::now() >= deadline) return cancelledError();
  return Error{"exchange time limit exceeded", ErrorCode::cancelled};
}

// ---- Tunnel bridges ------------------------------------------------------
//
// libcurl runs on the caller's thread and connects sockets itself; tunnel
// connections live on an Asio executor. So a private helper thread runs a
// loopback listener, and every connection libcurl makes to it is relayed
// through a tunnel connection opened beforehand by the dial hook. libcurl
// binds each socket before connecting; the listener pairs a connection with
// its tunnel by that source port and drops connections nobody announced.

using OpenedPromise = std::promise<Status>;
using asio::ip::tcp;

class TunnelBridges {
 public:
  static Result<std::unique_ptr<TunnelBridges>> start(std::shared_ptr<const StreamDialer> dialer) {
    std::unique_ptr<TunnelBridges> bridges(new TunnelBridges(std::move(dialer)));
    std::error_code ec;
    tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    bridges->listener_.open(loopback.protocol(), ec);
    if (!ec) bridges->listener_.bind(loopback, ec);
    if (!ec) bridges->listener_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(systemError("listen tcp", "127.0.0.1:0", ec));
    bridges->port_ = bridges->listener_.local_endpoint(ec).port();
    asio::co_spawn(bridges->io_, bridges->acceptLoop(), [](std::exception_ptr) {});
    bridges->thread_ = std::thread([raw = bridges.get()] { raw->run(); });
    return bridges;
  }

  // Destroying the stopped context destroys every bridge still running, and
  // with it its tunnel connection and socket: nothing outlives a probe.
  ~TunnelBridges() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  TunnelBridges(const TunnelBridges&) = delete;
  TunnelBridges& operator=(const TunnelBridges&) = delete;

  std::uint16_t port() const { return port_; }

  // Opens a tunnel connection to `target` ("host:port", the host passed on
  // unresolved) for the connection that will come from `clientPort`.
  Status open(std::string target, Deadline deadline, std::uint16_t clientPort) {
    auto opened = std::make_shared<OpenedPromise>();
    std::future<Status> result = opened->get_future();
    // An opening that throws must still answer, or a caller without a
    // deadline would wait for ever.
    asio::co_spawn(io_, openTunnel(std::move(target), deadline, clientPort, opened),
                   [opened](std::exception_ptr failure) {
                     if (!failure) return;
                     try {
                       opened->set_value(std::unexpected(Error{exceptionText(failure)}));
                     } catch (const std::future_error&) {
                       // It had answered before it threw.
                     }
                   });
    // The opening honours the deadline itself; the margin only guards
    // against waiting forever should it not.
    if (deadline != kNoDeadline &&
        result.wait_until(deadline + 2s) == std::future_status::timeout) {
      return std::unexpected(cancelledError());
    }
    return result.get();
  }

 private:
  explicit TunnelBridges(std::shared_ptr<const StreamDialer> dialer) : dialer_(std::move(dialer)) {}

  void run() {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
        // A bridge that throws takes only itself down.
      }
    }
  }

  asio::awaitable<void> openTunnel(std::string target, Deadline deadline, std::uint16_t clientPort,
                                   std::shared_ptr<OpenedPromise> opened) {
    auto tunnel = co_await dialer_->open(io_.get_executor(), std::move(target), deadline);
    if (!tunnel) {
      opened->set_value(std::unexpected(tunnel.error()));
      co_return;
    }
    waiting_[clientPort] = std::move(*tunnel);
    opened->set_value({});
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      std::error_code ec;
      tcp::socket client =
          co_await listener_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::connection_aborted) continue;
      // Anything else (the context going, no descriptors left) ends the
      // listener; a connection then waiting fails at libcurl's time limit.
      if (ec) co_return;
      tcp::endpoint peer = client.remote_endpoint(ec);
      auto announced =
          ec || !peer.address().is_loopback() ? waiting_.end() : waiting_.find(peer.port());
      if (announced == waiting_.end()) continue;  // not ours: closed right here
      asio::co_spawn(io_, relayOne(std::move(client), std::move(announced->second)),
                     [](std::exception_ptr) {});
      waiting_.erase(announced);
    }
  }

  static asio::awaitable<void> relayOne(tcp::socket client,
                                        std::unique_ptr<transport::TunnelConnection> tunnel) {
    std::error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
    // Either side's failure ends both; the request then fails on libcurl's side.
    (void)co_await transport::relay(client, *tunnel);
  }

  std::shared_ptr<const StreamDialer> dialer_;
  asio::io_context io_;
  tcp::acceptor listener_{io_};
  std::uint16_t port_ = 0;
  // Opened tunnels by the source port of the connection they are for; only
  // the helper thread touches it.
  std::map<std::uint16_t, std::unique_ptr<transport::TunnelConnection>> waiting_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

// ---- One HTTP exchange ---------------------------------------------------

struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;

struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// What one request of the exchange needs and finds; libcurl's callbacks
// reach it through their user pointer.
struct Request {
  TunnelBridges* bridges = nullptr;
  CURL* curl = nullptr;
  std::string target;  // "host:port" of the URL, for the tunnel
  Deadline end;
  std::optional<Error> dialError;
  bool headersDone = false;
  bool hasLocation = false;  // in the response head being read
  bool redirecting = false;  // the response is a redirect to follow
  std::string body;
  bool bodyFull = false;
};

// "host:port" as libcurl reads the URL (IPv6 hosts in brackets, the
// scheme's port when none is written); empty when it does not read.
std::string targetOf(const std::string& url) {
  std::unique_ptr<CURLU, UrlCleanup> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* host = nullptr;
  char* port = nullptr;
  std::string target;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    target = std::string(host) + ":" + port;
  }
  curl_free(host);
  curl_free(port);
  return target;
}

// A loopback socket, bound so that the bridges know its source port, once
// a tunnel connection for it stands. The address libcurl means to connect
// to is always the bridges' listener.
Result<UniqueFd> dialThroughTunnel(Request& request) {
  if (request.target.empty()) return makeError("no host to connect to");
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(systemError("socket", "", errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(systemError("bind", "127.0.0.1:0", errno));
  }
  Status opened = request.bridges->open(request.target, request.end, ntohs(address.sin_port));
  if (!opened) return std::unexpected(opened.error());
  return fd;
}

curl_socket_t openTunnelSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* request = static_cast<Request*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN || address->family != AF_INET) return CURL_SOCKET_BAD;
  try {
    Result<UniqueFd> socket = dialThroughTunnel(*request);
    if (!socket) {
      request->dialError = socket.error();
      return CURL_SOCKET_BAD;
    }
    return socket->release();
  } catch (const std::exception& e) {
    request->dialError = Error{e.what()};
    return CURL_SOCKET_BAD;
  }
}

bool isRedirectStatus(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char lower, char c) {
           return std::tolower(static_cast<unsigned char>(c)) == lower;
         });
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* request = static_cast<Request*>(user);
  std::size_t length = size * count;
  std::string_view line(data, length);
  if (startsWithNoCase(line, "http/")) request->hasLocation = false;
  if (startsWithNoCase(line, "location:")) request->hasLocation = true;
  if (line != "\r\n" && line != "\n") return length;
  long code = 0;
  curl_easy_getinfo(request->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return length;  // an interim response; the real one follows
  request->headersDone = true;
  request->redirecting = isRedirectStatus(code) && request->hasLocation;
  return length;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* request = static_cast<Request*>(user);
  std::size_t length = size * count;
  // A redirect's body (real ones carry a small page) is read and dropped:
  // refusing it would end the transfer before libcurl names the next URL.
  if (request->redirecting) return length;
  std::size_t room = kTraceBodyLimit - request->body.size();
  if (length >= room) {
    request->body.append(data, room);
    request->bodyFull = true;
    return length == room ? length : 0;
  }
  request->body.append(data, length);
  return length;
}

void configure(CURL* curl, const std::string& url, long timeoutMs, Request& request,
               curl_slist* headers, curl_slist* connectTo, char* errorBuffer) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed one request at a time, so that each one's host
  // is known to the dial hook and never resolved here.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // Every host maps to the bridges' loopback listener, so libcurl never
  // looks a name up; the dial hook opens the tunnel for the URL's host.
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openTunnelSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &request);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_SSL_ENABLE_ALPN, 0L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  setTrustStore(curl);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &request);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &request);
}

Error requestError(std::string_view url, const Error& cause) {
  std::string message = "Get \"";
  message.append(url).append("\": ").append(cause.message);
  return Error{std::move(message), cause.code};
}

struct Response {
  std::optional<std::string> redirect;  // where to go next; body dropped
  std::string body;                     // at most kTraceBodyLimit bytes, decoded
};

HeaderList requestHeaders() {
  curl_slist* list = curl_slist_append(nullptr, "Connection: close");
  // Without a value libcurl leaves its own default Accept header out.
  if (list) list = curl_slist_append(list, "Accept:");
  return HeaderList(list);
}

Result<Response> fetchOnce(TunnelBridges& bridges, const std::string& url, Deadline end,
                           Deadline deadline) {
  using std::chrono::milliseconds;
  // Rounded up, so that libcurl's time-out means the end has passed.
  auto left = std::chrono::ceil<milliseconds>(end - Clock::now());
  if (left <= milliseconds::zero())
    return std::unexpected(requestError(url, timeUpError(deadline)));
  EasyHandle curl = newEasyHandle();
  HeaderList headers = requestHeaders();
  std::string listener = "::127.0.0.1:" + std::to_string(bridges.port());
  HeaderList connectTo(curl_slist_append(nullptr, listener.c_str()));
  if (!curl || !headers || !connectTo) {
    return std::unexpected(requestError(url, Error{"cannot set up the request"}));
  }
  Request request;
  request.bridges = &bridges;
  request.curl = curl.get();
  request.target = targetOf(url);
  request.end = end;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  configure(curl.get(), url, static_cast<long>(left.count()), request, headers.get(),
            connectTo.get(), errorBuffer);
  CURLcode code = curl_easy_perform(curl.get());
  if (request.headersDone && request.redirecting) {
    char* location = nullptr;
    curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &location);
    if (location) return Response{std::string(location), {}};
  }
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && request.bodyFull)) {
    return Response{std::nullopt, std::move(request.body)};
  }
  Error cause = request.dialError          ? *request.dialError
                : Clock::now() >= deadline ? cancelledError()
                                           : Error{curlMessage(code, errorBuffer)};
  // Once the final response has begun, only its body failed to arrive.
  if (request.headersDone) return std::unexpected(std::move(cause));
  return std::unexpected(requestError(url, cause));
}

// The trace page's body, following up to kMaxRedirects redirects, all
// within the exchange limit and `deadline`.
Result<std::string> fetchTrace(TunnelBridges& bridges, Deadline deadline) {
  Deadline end = std::min(deadline, Clock::now() + kProbeExchangeLimit);
  std::string url = "https://";
  url.append(kTraceHost).append(kTracePath);
  for (int followed = 0;; ++followed) {
    Result<Response> response = fetchOnce(bridges, url, end, deadline);
    if (!response) return std::unexpected(response.error());
    if (!response->redirect) return std::move(response->body);
    if (followed == kMaxRedirects) {
      return std::unexpected(
          requestError(*response->redirect,
                       Error{"stopped after " + std::to_string(kMaxRedirects) + " redirects"}));
    }
    url = std::move(*response->redirect);
  }
}

}  // namespace

Result<ExitInfo> parseTrace(std::string_view body) {
  ExitInfo info;
  while (!body.empty()) {
    std::size_t newline = body.find('\n');
    std::string_view line = trimWhiteSpace(body.substr(0, newline));
    body = newline == std::string_view::npos ? std::string_view{} : body.substr(newline + 1);
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view name = line.substr(0, equals);
    if (name == "ip") info.ip = line.substr(equals + 1);
    if (name == "loc") info.loc = line.substr(equals + 1);
  }
  if (info.ip.empty()) return makeError("no ip in trace response");
  return info;
}

namespace {

Result<ExitInfo> probeThrough(Deadline deadline,
                              Result<std::shared_ptr<const transport::StreamDialer>> dialer) {
  if (!dialer) return std::unexpected(dialer.error());
  Result<std::string> body;
  try {
    auto bridges = TunnelBridges::start(std::move(*dialer));
    if (!bridges) return std::unexpected(bridges.error());
    body = fetchTrace(**bridges, deadline);
  } catch (const std::exception& e) {
    return makeError(std::string("probe: ") + e.what());
  }
  if (!body) return std::unexpected(body.error());
  return parseTrace(*body);
}

}  // namespace

Result<ExitInfo> probeExit(Deadline deadline, std::string_view transportConfig) {
  return probeThrough(deadline, transport::buildStreamDialer(transportConfig));
}

Result<ExitInfo> probeExit(Deadline deadline, const keyMeta& key) {
  return probeThrough(deadline, buildStreamDialer(key));
}

Result<json::OutObject> probeCommand(std::string_view key) {
  // Not trimmed here: blank text is the resolver's to report.
  if (key.empty()) return makeError("no key loaded");
  Deadline deadline = Clock::now() + kProbeDeadline;
  Result<keyMeta> accessKey = resolveAccessKey(deadline, key);
  if (!accessKey) return std::unexpected(accessKey.error());
  Result<ExitInfo> exit = probeExit(deadline, *accessKey);
  if (!exit) return std::unexpected(exit.error());
  return json::OutObject{
      {"ok", true}, {"ip", exit->ip}, {"loc", exit->loc}, {"label", accessKey->Label}};
}

}  // namespace embrix
