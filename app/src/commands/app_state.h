#pragma once
// The application's managed state: at most one hosting session, behind the write side of an
// asynchronous first-come-first-served lock held across waits. The commands and the window-close and
// exit handlers share it; nothing else takes the lock.

#include <memory>
#include <optional>

#include "concurrency/async_shared_mutex.h"
#include "session/host_handle.h"

namespace velarin::app {

class AppState {
 public:
  struct Shared {
    velarin::host::AsyncSharedMutex lock;     // taken for writing only
    std::optional<session::HostHandle> session;  // guarded by `lock`; empty: not hosting
  };

  AppState() : shared_(std::make_shared<Shared>()) {}

  Shared& shared() const { return *shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace velarin::app
