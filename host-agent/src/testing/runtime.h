#pragma once
// A runtime for tests and benchmarks: one io_context run by `threads` threads of its own, and run(),
// which waits for an awaitable to end there and hands back its result. A task that does not end in
// time throws "task did not end in time" (a failed test, not a hung one). One of no threads of its own
// runs only when the test steps it (settle(), step_until()), so the test sees the state between steps.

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

  // For a runtime of no threads: runs on the calling thread what is ready, and what that makes ready,
  // until nothing is. A task parked on a queue or a lock stays parked.
  void settle() {
    while (io_.poll() > 0) {
    }
  }

  // For a runtime of no threads: runs it on the calling thread, timers included, until `done()` or
  // `limit` has passed; returns done().
  template <class Predicate>
  bool step_until(Predicate done, std::chrono::milliseconds limit) {
    for (const auto end = std::chrono::steady_clock::now() + limit;
         !done() && std::chrono::steady_clock::now() < end;)
      io_.run_for(std::chrono::milliseconds(1));
    return done();
  }

  // The end of a runtime whose tasks should end on their own (one that ends with its queue, say) rather
  // than be cut off by the destructor's stop: the threads go on until no work is left. False when some
  // is still left after `limit`; the destructor then stops it.
  bool drain(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    work_.reset();
    for (const auto end = std::chrono::steady_clock::now() + limit; !io_.stopped();) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
    return true;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace velarin::host::testing
