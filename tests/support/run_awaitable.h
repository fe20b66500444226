// Drives an io_context until one awaitable finishes, for tests that call the
// tunnel's coroutines from plain code. Bounded: throws when `limit` passes.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace embrix::test {

template <class T>
T runAwaitable(asio::io_context& io, asio::awaitable<T> work, std::chrono::seconds limit) {
  std::optional<T> result;
  // Wrapped so that results which cannot be default-constructed come through.
  auto store = [](asio::awaitable<T> inner, std::optional<T>& out) -> asio::awaitable<void> {
    out.emplace(co_await std::move(inner));
  };
  asio::co_spawn(io, store(std::move(work), result), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!result && std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(100));
  }
  if (!result) throw std::runtime_error("timed out");
  return std::move(*result);
}

// Runs the context's work for `d`, as a program would while nothing else happens.
inline void runFor(asio::io_context& io, std::chrono::milliseconds d) {
  runAwaitable(
      io,
      [](asio::io_context& io, std::chrono::milliseconds d) -> asio::awaitable<bool> {
        asio::steady_timer t(io, d);
        co_await t.async_wait(asio::use_awaitable);
        co_return true;
      }(io, d),
      std::chrono::seconds(20) + std::chrono::duration_cast<std::chrono::seconds>(d));
}

}  // namespace embrix::test
