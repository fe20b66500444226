// The relay between a client stream and a tunnel connection: each direction
// copies until its source ends and then half-closes its destination (the
// tunnel with closeWrite, the client with shutdown(send)); any error ends
// both directions and is returned.
#pragma once

#include <sys/socket.h>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>

#include "host/error.h"
#include "host/transport/tunnel_connection.h"

namespace embrix::transport {

struct RelayCounts {
  std::uint64_t toTunnel = 0;  // client → server, early bytes included
  std::uint64_t toClient = 0;  // server → client
};

namespace detail {

template <class Socket>
void abortRelay(Socket& client, TunnelConnection& tunnel) {
  std::error_code ignored;
  client.cancel(ignored);
  client.shutdown(asio::socket_base::shutdown_both, ignored);
  tunnel.close();
}

// Ends the upload once the copy has returned: passes the end on to the
// server, or on an error ends both directions.
template <class Socket>
void finishUp(const Result<std::uint64_t>& copied, Socket& client, TunnelConnection& tunnel,
              std::optional<Error>& failure) {
  if (!copied) {
    if (!failure) failure = copied.error();
    abortRelay(client, tunnel);
    return;
  }
  if (!failure) {
    Status closed = tunnel.closeWrite();
    if (!closed) {
      failure = closed.error();
      abortRelay(client, tunnel);
    }
  }
}

// Ends the download once the copy has returned: passes the end on to the
// client, or on an error ends both directions. A plain function, so that its
// temporaries stay out of the waiting relay's coroutine frame.
template <class Socket>
Result<std::uint64_t> finishDown(Result<std::uint64_t> copied, Socket& client,
                                 TunnelConnection& tunnel, std::optional<Error>& failure) {
  if (!copied) {
    if (!failure) failure = copied.error();
    abortRelay(client, tunnel);
    return copied;
  }
  if (!failure) {
    std::error_code ec;
    client.shutdown(asio::socket_base::shutdown_send, ec);
    // A client that has gone away already is no failure of the copy.
    if (ec && ec != asio::error::not_connected) {
      failure = systemError("shutdown", "", ec);
      abortRelay(client, tunnel);
    }
  }
  return copied;
}

// Where the upload task leaves its outcome for the relay to collect. The
// timer that wakes the relay lives in the wait's own frame, and only when the
// upload is still running then, so an open connection does not carry one.
struct UploadJoin {
  void finish(std::exception_ptr e, Result<std::uint64_t> result) {
    thrown = std::move(e);
    up = std::move(result);
    if (waiting != nullptr) waiting->cancel();
  }

  asio::awaitable<void> wait(const asio::any_io_executor& executor) {
    if (up) co_return;
    asio::steady_timer done(executor, std::chrono::steady_clock::time_point::max());
    waiting = &done;
    while (!up) {
      std::error_code ignored;
      co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    waiting = nullptr;
  }

  asio::steady_timer* waiting = nullptr;
  std::optional<Result<std::uint64_t>> up;
  std::exception_ptr thrown;
  bool downloadDone = false;
  bool watching = false;                      // the client's socket, for its end; see watchClient
  std::unique_ptr<asio::steady_timer> watch;  // only while watching
  std::optional<Result<std::uint64_t>> watchedUp;
};

// Whether a socket has met a reset or given up on its peer (keep-alive):
// its pending error, which the system keeps until it is read, on every
// platform. Checked by the clock rather than waited for: after the peer's
// end a socket reads as readable for good, so a readability wait would
// complete at once again and again (kqueue re-arms a read filter at EOF as
// active), and Asio's error wait completes on kqueue only for out-of-band data.
inline int pendingSocketError(int fd) {
  int err = 0;
  socklen_t size = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) return errno;
  return err;
}

// Often enough to let go soon after the keep-alive's probe, which comes every
// 15 s, has found the client gone; seldom enough to cost nothing.
inline constexpr auto kClientCheckInterval = std::chrono::seconds(5);

// After the client has ended its side, nothing reads its socket while the
// download waits for the server, so a client that has gone for good (its
// keep-alive probe met a reset) would never be noticed while the server says
// nothing: the relay, and its connection to the server, would stay forever.
// Checking the socket's error now and then ends the relay then. The upload
// counts as finished only when the watch has ended.
template <class Socket>
void checkClientLater(Socket& client, TunnelConnection& tunnel, std::optional<Error>& failure,
                      UploadJoin& join) {
  join.watch->expires_after(kClientCheckInterval);
  join.watch->async_wait([&client, &tunnel, &failure, &join](std::error_code ec) {
    if (!ec && !join.downloadDone && !failure) {
      const int err = pendingSocketError(client.native_handle());
      if (err == 0) {
        checkClientLater(client, tunnel, failure, join);
        return;
      }
      failure =
          TunnelConnection::sourceError(std::error_code(err, asio::error::get_system_category()));
      abortRelay(client, tunnel);
    }
    join.watching = false;
    Result<std::uint64_t> up = std::move(*join.watchedUp);
    join.finish(nullptr, std::move(up));
  });
}

template <class Socket>
void watchClient(Socket& client, TunnelConnection& tunnel, std::optional<Error>& failure,
                 UploadJoin& join, Result<std::uint64_t> up) {
  join.watching = true;
  join.watchedUp = std::move(up);
  join.watch = std::make_unique<asio::steady_timer>(client.get_executor());
  checkClientLater(client, tunnel, failure, join);
}

}  // namespace detail

// `early` holds bytes already read from the client; they go first and may
// ride with the held-back target address. `Socket` is any Asio stream socket
// (tcp::socket, local::stream_protocol::socket). The caller keeps both ends
// alive until the returned awaitable completes and closes them afterwards.
// `counts`, when given, gets the bytes moved each way, also by a copy that
// failed, once both have ended.
//
// The early bytes go first; then the upload runs as a task of its own (the
// copy loop itself, its end handled on completion) and the download in this
// one; this costs an idle connection one task instead of the three (and a
// shared group state) that a generic parallel wait would hold for its life.
template <class Socket>
asio::awaitable<Status> relay(Socket& client, TunnelConnection& tunnel,
                              std::span<const std::uint8_t> early = {},
                              RelayCounts* counts = nullptr) {
  std::uint64_t earlyCount = 0;
  if (!early.empty()) {
    Result<std::size_t> n = co_await tunnel.write(asio::buffer(early.data(), early.size()));
    if (!n) {
      detail::abortRelay(client, tunnel);
      co_return std::unexpected(n.error());
    }
    earlyCount = *n;
  }
  std::optional<Error> failure;
  detail::UploadJoin join;
  // Only a relay asked for its counts pays for keeping them.
  std::uint64_t uploaded = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t* const upCount = counts != nullptr ? &uploaded : nullptr;
  std::uint64_t* const downCount = counts != nullptr ? &downloaded : nullptr;
  // The task refers to this frame, so every way out below waits for it first.
  asio::co_spawn(
      client.get_executor(), tunnel.readFrom(client, upCount),
      [&join, &client, &tunnel, &failure](std::exception_ptr thrown, Result<std::uint64_t> up) {
        if (thrown)
          detail::abortRelay(client, tunnel);  // ends the download too
        else
          detail::finishUp(up, client, tunnel, failure);
        if (!thrown && up && !failure && !join.downloadDone)
          detail::watchClient(client, tunnel, failure, join, std::move(up));
        else
          join.finish(std::move(thrown), std::move(up));
      });
  std::exception_ptr thrown;
  try {
    (void)detail::finishDown(co_await tunnel.writeTo(client, downCount), client, tunnel, failure);
  } catch (...) {
    thrown = std::current_exception();
    detail::abortRelay(client, tunnel);
  }
  join.downloadDone = true;
  if (join.watching) join.watch->cancel();
  co_await join.wait(client.get_executor());
  if (thrown) std::rethrow_exception(thrown);
  if (join.thrown) std::rethrow_exception(join.thrown);
  if (counts != nullptr) *counts = RelayCounts{earlyCount + uploaded, downloaded};
  if (failure) co_return std::unexpected(*failure);
  co_return Status{};
}

}  // namespace embrix::transport
