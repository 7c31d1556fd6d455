#pragma once
// An asio loop beside a private redis-server, for the tests of what talks to Redis.

#include <chrono>
#include <memory>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "redis/redis_server_process.h"
#include "redis_client.h"

namespace velarin::signal {

using namespace std::chrono_literals;
using testing::RedisServerProcess;

inline RedisClient::Backoff quick_backoff() {
  return {.first = 50ms, .max = 400ms, .connect_timeout = 2000ms};
}

// Runs the loop until `done` or the time is up; every wait in these tests is bounded by it.
template <class F>
bool run_until(boost::asio::io_context& io, F done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.restart();
    io.run_for(20ms);
  }
  return true;
}

inline RedisAddress address_of(const RedisServerProcess& redis) {
  return *parse_redis_url(redis.url());
}

struct RedisLoopTest : ::testing::Test {
  void SetUp() override {
    auto started = RedisServerProcess::start();
    ASSERT_TRUE(started) << started.message();
    redis = std::move(*started);
  }
  std::unique_ptr<RedisServerProcess> redis;
  boost::asio::io_context io;
};

}  // namespace velarin::signal
