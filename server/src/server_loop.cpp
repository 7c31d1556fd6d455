/*
 * Runs a session registry on one io_context, either the caller's or one made here that gets a
 * thread of its own. sweep_loop() has to be started on the loop and ended with stop_sweep() on the
 * loop's thread, while finish() belongs on another thread because it joins this one.
 */
#include "server_loop.h"

#include <chrono>
#include <exception>

#include <spdlog/spdlog.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velarin::signal {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
asio::io_context* own_or(asio::io_context* io, std::unique_ptr<asio::io_context>& own) {
  if (io) return io;
  own = std::make_unique<asio::io_context>(1);
  return own.get();
}
}  // namespace

// own_io_ has to stay declared ahead of io_: own_or() fills it while io_ is being initialised.
ServerLoop::ServerLoop(asio::io_context* io, const SignalLimits& limits, PasswordPool& passwords,
                       const RelayCredentials* relay)
    : io_(own_or(io, own_io_)),
      passwords_(io_->get_executor(), passwords),
      registry_(limits, passwords_, metrics_, relay),
      sweep_timer_(*io_) {}

ServerLoop::~ServerLoop() {
  finish();
}

LoopFigures ServerLoop::figures() const {
  return LoopFigures{metrics_, registry_.session_count(), registry_.connection_count(),
                     registry_.away_count()};
}

void ServerLoop::join_places(PlaceId here, LoopDirectory& directory, const std::vector<LoopAddress>& loops,
                             JoinLimiter& limiter) {
  places_.emplace(here, directory, loops);
  registry_.join_places(*places_, limiter);
}

void ServerLoop::start_thread() {
  if (!own_io_) return;
  // Without the guard run() would return as soon as the loop had nothing to do.
  work_.emplace(own_io_->get_executor());
  thread_ = std::thread([this] {
    try {
      own_io_->run();
    } catch (const std::exception& ex) {
      spdlog::error("Event loop failed: {}", ex.what());
    }
  });
}

asio::awaitable<void> ServerLoop::sweep_loop() {
  while (sweeping_) {
    sweep_timer_.expires_after(250ms);
    // stop_sweep() cancels the wait; redirect_error puts that into ec instead of throwing, and the
    // flag ends the loop.
    boost::system::error_code ec;
    co_await sweep_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!sweeping_) co_return;
    registry_.expire_sessions(SessionRegistry::Clock::now());
  }
}

void ServerLoop::stop_sweep() {
  sweeping_ = false;
  sweep_timer_.cancel();
}

void ServerLoop::finish() {
  if (!own_io_) return;
  work_.reset();
  own_io_->stop();
  // A second call, such as the destructor's after an explicit finish(), finds nothing to join.
  if (thread_.joinable()) thread_.join();
}

}  // namespace velarin::signal
