// The Redis client on an asio loop against a real redis-server: commands, ordered subscriptions, and
// coming back after Redis goes away.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "redis/redis_server_process.h"
#include "redis_client.h"
#include "redis_test_loop.h"

namespace velarin::signal {
namespace {

using RedisClientTest = RedisLoopTest;

using namespace std::chrono_literals;

TEST_F(RedisClientTest, CommandsAnswerWithValuesAndRedisErrorsAsText) {
  RedisClient client(io.get_executor(), address_of(*redis), "commands", quick_backoff());
  client.start();
  ASSERT_TRUE(run_until(io, [&] { return client.connected(); }));

  std::vector<Result<RedisReply>> replies;
  auto keep = [&](Result<RedisReply> r) { replies.push_back(std::move(r)); };
  ASSERT_TRUE(client.command({"SET", "k", std::string("a\0b", 3)}, keep));
  ASSERT_TRUE(client.command({"GET", "k"}, keep));
  ASSERT_TRUE(client.command({"GET", "missing"}, keep));
  ASSERT_TRUE(client.command({"INCR", "n"}, keep));
  ASSERT_TRUE(client.command({"INCR", "k"}, keep));
  ASSERT_TRUE(client.command({"MGET", "k", "n"}, keep));
  ASSERT_TRUE(run_until(io, [&] { return replies.size() == 6; }));

  ASSERT_TRUE(replies[0]);
  EXPECT_EQ(replies[0]->type, RedisReply::Type::Status);
  EXPECT_EQ(replies[0]->text, "OK");
  ASSERT_TRUE(replies[1]);
  EXPECT_EQ(replies[1]->text, std::string("a\0b", 3)) << "binary-safe arguments and replies";
  ASSERT_TRUE(replies[2]);
  EXPECT_EQ(replies[2]->type, RedisReply::Type::Nil);
  ASSERT_TRUE(replies[3]);
  EXPECT_EQ(replies[3]->integer, 1);
  ASSERT_FALSE(replies[4]);
  EXPECT_NE(replies[4].message().find("not an integer"), std::string::npos) << replies[4].message();
  ASSERT_TRUE(replies[5]);
  ASSERT_EQ(replies[5]->elements.size(), 2u);
  EXPECT_EQ(replies[5]->elements[1].text, "1");
}

TEST_F(RedisClientTest, AwaitableCommandsReadInOrder) {
  RedisClient client(io.get_executor(), address_of(*redis), "commands", quick_backoff());
  client.start();
  ASSERT_TRUE(run_until(io, [&] { return client.connected(); }));
  std::optional<std::string> seen;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // Named arguments: GCC 12 mishandles temporaries inside co_await expressions.
        std::vector<std::string> set_args = {"SET", "greeting", "hello"};
        auto set = co_await client.async_command(std::move(set_args), boost::asio::use_awaitable);
        if (!set) co_return;
        std::vector<std::string> get_args = {"GET", "greeting"};
        auto got = co_await client.async_command(std::move(get_args), boost::asio::use_awaitable);
        seen = got ? got->text : got.message();
      },
      boost::asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return seen.has_value(); }));
  EXPECT_EQ(*seen, "hello");
}

TEST_F(RedisClientTest, SubscriptionDeliversEveryMessageInOrder) {
  RedisClient publisher(io.get_executor(), address_of(*redis), "commands", quick_backoff());
  RedisClient subscriber(io.get_executor(), address_of(*redis), "channel", quick_backoff());
  std::vector<std::string> got;
  subscriber.subscribe("to:a", [&](const std::string& channel, std::string message) {
    EXPECT_EQ(channel, "to:a");
    got.push_back(std::move(message));
  });
  subscriber.subscribe("to:b", [&](const std::string&, std::string) { ADD_FAILURE() << "wrong channel"; });
  publisher.start();
  subscriber.start();
  ASSERT_TRUE(run_until(io, [&] { return publisher.connected() && subscriber.connected(); }));
  // The subscription is confirmed once a publish reaches one listener.
  long long listeners = 0;
  ASSERT_TRUE(run_until(io, [&] {
    publisher.command({"PUBSUB", "NUMSUB", "to:a"}, [&](Result<RedisReply> r) {
      if (r && r->elements.size() == 2) listeners = r->elements[1].integer;
    });
    return listeners == 1;
  }));
  constexpr int kCount = 500;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(publisher.command({"PUBLISH", "to:a", std::to_string(i)}));
  ASSERT_TRUE(run_until(io, [&] { return got.size() == kCount; })) << got.size();
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], std::to_string(i));
}

TEST_F(RedisClientTest, ComesBackAfterRedisGoesAwaySubscribedAgainAndSaysSo) {
  auto log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", log));

  RedisClient publisher(io.get_executor(), address_of(*redis), "commands", quick_backoff());
  RedisClient subscriber(io.get_executor(), address_of(*redis), "channel", quick_backoff());
  int ups = 0;
  int downs = 0;
  subscriber.on_up([&] { ++ups; });
  subscriber.on_down([&] { ++downs; });
  std::vector<std::string> got;
  subscriber.subscribe("c", [&](const std::string&, std::string m) { got.push_back(std::move(m)); });
  publisher.start();
  subscriber.start();
  ASSERT_TRUE(run_until(io, [&] { return ups == 1 && publisher.connected(); }));

  std::optional<Result<RedisReply>> in_flight;
  redis->stop();
  ASSERT_TRUE(run_until(io, [&] { return !publisher.connected() && downs == 1; }));
  EXPECT_FALSE(publisher.command({"PING"}, [&](Result<RedisReply> r) { in_flight = std::move(r); }))
      << "refused at once while down";
  // Several attempts fail while it is gone, each logged.
  run_until(
      io, [] { return false; }, 600ms);

  ASSERT_TRUE(redis->restart());
  ASSERT_TRUE(run_until(io, [&] { return ups == 2 && publisher.connected(); }));
  ASSERT_TRUE(run_until(io, [&] {
    if (got.empty()) publisher.command({"PUBLISH", "c", "again"});
    return !got.empty();
  }));
  EXPECT_EQ(got.front(), "again");
  EXPECT_FALSE(in_flight.has_value());

  const auto lines = log->last_formatted();
  spdlog::set_default_logger(previous);
  int retries = 0;
  bool back = false;
  for (const auto& line : lines) {
    retries += line.find("trying again in") != std::string::npos;
    back = back || line.find("is back after") != std::string::npos;
  }
  EXPECT_GE(retries, 2);
  EXPECT_TRUE(back);
}

TEST_F(RedisClientTest, ConnectsOnceRedisAppearsLater) {
  const auto address = address_of(*redis);
  redis->stop();
  RedisClient client(io.get_executor(), address, "commands", quick_backoff());
  client.start();
  run_until(
      io, [] { return false; }, 300ms);
  EXPECT_FALSE(client.connected());
  ASSERT_TRUE(redis->restart());
  ASSERT_TRUE(run_until(io, [&] { return client.connected(); }));
}

TEST(RedisUrl, ReadsHostPortAndDatabase) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
    int db;
  };
  const Case cases[] = {
      {"redis://127.0.0.1:6380/2", true, "127.0.0.1", 6380, 2},
      {"redis://cache.internal", true, "cache.internal", 6379, 0},
      {"redis://[::1]:7000/", true, "::1", 7000, 0},
      {"http://127.0.0.1:6379", false, "", 0, 0},
      {"redis://:6379", false, "", 0, 0},
      {"redis://host:0", false, "", 0, 0},
      {"redis://host:65536", false, "", 0, 0},
      {"redis://host:12x", false, "", 0, 0},
      {"redis://host/-1", false, "", 0, 0},
      {"redis://user:secret@host", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_redis_url(c.url);
    ASSERT_EQ(parsed.ok(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_NE(parsed.message().find(c.url), std::string::npos) << "the error names the URL";
      continue;
    }
    EXPECT_EQ(parsed->host, c.host) << c.url;
    EXPECT_EQ(parsed->port, c.port) << c.url;
    EXPECT_EQ(parsed->db, c.db) << c.url;
  }
}

}  // namespace
}  // namespace velarin::signal
