#pragma once
// Runs a blocking call on the manager's worker pool and resumes the awaiting coroutine on its own
// executor with the call's result, so runtime threads never block on the WebRTC stack or the encoder.
// Pass the call as a named variable (std::move(call)), not as a lambda written inside the co_await
// expression: GCC 12 destroys such a temporary twice. `pool` must outlive the call (the manager's).

#include "concurrency/queues.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace velarin::host {

template <class F, class R = std::invoke_result_t<F&>>
requires(!std::is_void_v<R>) boost::asio::awaitable<R> run_blocking(const boost::asio::any_io_executor& pool,
                                                                    F call) {
  namespace asio = boost::asio;
  auto fallback = co_await asio::this_coro::executor;
  auto initiation = [pool, fallback](auto handler, F call) {
    auto parked = detail::park<void(std::exception_ptr, std::optional<R>)>(std::move(handler), fallback);
    asio::post(pool, [parked = std::move(parked), call = std::move(call)]() mutable {
      std::optional<R> value;
      std::exception_ptr error;
      try {
        value.emplace(call());
      } catch (...) {
        error = std::current_exception();
      }
      std::move(parked).resume(error, std::move(value));
    });
  };
  std::optional<R> result = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                          void(std::exception_ptr, std::optional<R>)>(
      std::move(initiation), asio::use_awaitable, std::move(call));
  co_return std::move(*result);
}

}  // namespace velarin::host
