#pragma once
// Runs an action once when a time limit passes, unless the deadline is destroyed first. The action
// runs on the given executor, which must be the strand of the code that owns the deadline, so it may
// touch what that code owns.

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace velarin::app::session {

class Deadline {
 public:
  template <class Executor>
  Deadline(const Executor& executor, std::chrono::milliseconds limit, std::function<void()> on_expiry)
      : timer_(executor, limit), state_(std::make_shared<State>()) {
    timer_.async_wait([state = state_, action = std::move(on_expiry)](boost::system::error_code ec) {
      // An expiry already queued when the deadline went away must not touch what it guarded.
      if (ec || state->disarmed) return;
      state->expired = true;
      action();
    });
  }
  ~Deadline() {
    state_->disarmed = true;
    timer_.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool expired = false;
    bool disarmed = false;
  };
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace velarin::app::session
