#pragma once
// A runtime for tests and benchmarks: one io_context run by `threads` threads of its own, and run(),
// which waits for an awaitable to end there and hands back its result. A task that does not end in
// time throws "task did not end in time" (a failed test, not a hung one).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace velarin::host::testing {

// co_spawn wants a default-constructible result.
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

class Runtime {
 public:
  explicit Runtime(int threads = 1) : work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if constexpr (std::is_void_v<T>) {
      auto done = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
      if (done.wait_for(limit) != std::future_status::ready)
        throw std::runtime_error("task did not end in time");
      done.get();
    } else {
      auto done = boost::asio::co_spawn(io_, as_optional(std::move(task)), boost::asio::use_future);
      if (done.wait_for(limit) != std::future_status::ready)
        throw std::runtime_error("task did not end in time");
      return std::move(*done.get());
    }
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace velarin::host::testing
