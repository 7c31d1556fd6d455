#pragma once
// The application's managed state: at most one hosting session, behind an asynchronous
// first-come-first-served lock held across waits. The commands and the window-close and exit
// handlers share it; nothing else takes the lock.

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>

#include "host/async_lock.h"
#include "host/host_handle.h"

namespace velarin::app {

class AppState {
 public:
  struct Shared {
    explicit Shared(const boost::asio::any_io_executor& executor) : lock(executor) {}
    host::AsyncLock lock;
    std::optional<host::HostHandle> session;  // guarded by `lock`; empty: not hosting
  };

  explicit AppState(const boost::asio::any_io_executor& executor)
      : shared_(std::make_shared<Shared>(executor)) {}

  Shared& shared() const { return *shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace velarin::app
