#pragma once
// Session password checks cost a deliberate amount of CPU, so they run on two threads of their own,
// shared by every event loop, and only so many may be running or waiting at once.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "password_checker.h"

namespace velarin::signal {

class PasswordPool {
 public:
  // `max_pending` counts checks running and waiting, over every loop.
  explicit PasswordPool(std::size_t max_pending) : max_pending_(max_pending) {}
  ~PasswordPool() { join(); }
  // Waits for the checks running; none is started after.
  void join() { pool_.join(); }
  std::size_t pending() const { return pending_.load(); }

 private:
  friend class PoolPasswordChecker;
  bool try_reserve();
  void release() { --pending_; }

  std::size_t max_pending_;
  std::atomic<std::size_t> pending_{0};
  boost::asio::thread_pool pool_{2};
};

// One loop's way to the pool: the answer comes back on that loop's thread.
class PoolPasswordChecker : public PasswordChecker {
 public:
  PoolPasswordChecker(boost::asio::any_io_executor home, PasswordPool& pool)
      : home_(std::move(home)), pool_(pool) {}
  bool check(std::string password, std::string encoded_hash, std::function<void(bool)> done) override;

 private:
  boost::asio::any_io_executor home_;
  PasswordPool& pool_;
};

}  // namespace velarin::signal
