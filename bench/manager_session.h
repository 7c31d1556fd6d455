#pragma once
// What the benchmarks that drive a StreamingManager share: a runtime for its awaitables, and
// connecting an in-process collaborator to it over loopback (testing/collaborator_handshake.h).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "streaming/manager.h"
#include "testing/collaborator_handshake.h"

namespace velarin::bench {

// The session's runtime: `threads` threads running one io_context.
struct Runtime {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  explicit Runtime(int thread_count) {
    for (int i = 0; i < thread_count; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T await(boost::asio::awaitable<T> task) {
    auto f = boost::asio::co_spawn(
        io, [&task]() -> boost::asio::awaitable<std::optional<T>> { co_return co_await std::move(task); },
        boost::asio::use_future);
    return std::move(*f.get());
  }
};

}  // namespace velarin::bench
