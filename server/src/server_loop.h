#pragma once
// One event loop of the server: a thread (the first loop runs on the caller's), the registry of the
// sessions that live there, the counts of what happened there, and the sweep that expires its sessions.
// Everything in it is touched on its own thread only.

#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "loop_places.h"
#include "password_pool.h"
#include "relay_credentials.h"
#include "server_metrics.h"
#include "session_registry.h"

namespace velarin::signal {

// What one loop reports for /metrics.
struct LoopFigures {
  ServerMetrics metrics;
  std::size_t sessions = 0;
  std::size_t participants = 0;
  std::size_t participants_away = 0;
};

class ServerLoop {
 public:
  // Without `io` the loop makes its own and runs it on a thread of its own from start_thread().
  ServerLoop(boost::asio::io_context* io, const SignalLimits& limits, PasswordPool& passwords,
             const RelayCredentials* relay);
  ~ServerLoop();
  ServerLoop(const ServerLoop&) = delete;
  ServerLoop& operator=(const ServerLoop&) = delete;

  boost::asio::io_context& io() { return *io_; }
  SessionRegistry& registry() { return registry_; }
  ServerMetrics& metrics() { return metrics_; }
  LoopFigures figures() const;

  // With more than one loop: how this one reaches the others.
  void join_places(PlaceId here, LoopDirectory& directory, const std::vector<LoopAddress>& loops,
                   JoinLimiter& limiter);
  void start_thread();
  // On the loop's thread: expires sessions and grace periods every quarter second until stop_sweep().
  boost::asio::awaitable<void> sweep_loop();
  void stop_sweep();
  // Lets the loop's own thread end and waits for it.
  void finish();

 private:
  std::unique_ptr<boost::asio::io_context> own_io_;
  boost::asio::io_context* io_;
  ServerMetrics metrics_;
  PoolPasswordChecker passwords_;
  SessionRegistry registry_;
  boost::asio::steady_timer sweep_timer_;
  bool sweeping_ = true;
  std::optional<LoopPlaces> places_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace velarin::signal
