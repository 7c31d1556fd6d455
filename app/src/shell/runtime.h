#pragma once
// The multi-threaded asynchronous runtime that carries the commands, the sessions and their tasks.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>
#include <vector>

namespace velarin::app::shell {

class AsyncRuntime {
 public:
  explicit AsyncRuntime(unsigned threads);
  ~AsyncRuntime();  // stops and joins
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }
  void stop();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace velarin::app::shell
