#pragma once
// One connection to Redis on the server's own event loop, kept up for as long as the object lives:
// when it cannot connect or loses the connection it tries again with a growing pause, and says so in
// the log. Commands made while it is down fail at once; the caller decides what that means.
//
// A client with subscriptions is a subscriber only (Redis allows nothing else on such a connection);
// it subscribes again after every reconnect.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "redis_url.h"
#include "velarin/shared/result.h"

struct redisAsyncContext;

namespace velarin::signal {

struct RedisReply {
  enum class Type { String, Status, Integer, Nil, Array };
  Type type = Type::Nil;
  std::string text;  // String, Status
  long long integer = 0;
  std::vector<RedisReply> elements;
};

class RedisClient {
 public:
  using Callback = std::function<void(Result<RedisReply>)>;
  using MessageHandler = std::function<void(const std::string& channel, std::string message)>;

  struct Backoff {
    std::chrono::milliseconds first{100};
    std::chrono::milliseconds max{5000};
    std::chrono::milliseconds connect_timeout{3000};
  };

  // `name` says which connection a log line is about ("commands", "relay channel").
  RedisClient(boost::asio::any_io_executor executor, RedisAddress address, std::string name, Backoff backoff);
  RedisClient(boost::asio::any_io_executor executor, RedisAddress address, std::string name)
      : RedisClient(std::move(executor), std::move(address), std::move(name), Backoff{}) {}
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Starts connecting; everything after happens on the executor.
  void start();
  bool connected() const { return ready_; }
  // Called on the executor after each successful (re)connect, and after each loss.
  void on_up(std::function<void()> up) { on_up_ = std::move(up); }
  void on_down(std::function<void()> down) { on_down_ = std::move(down); }

  // Sends one command; `done` gets the reply or an error (Redis's own error text, or the connection's).
  // False, without calling `done`, when not connected.
  bool command(std::vector<std::string> args, Callback done = {});
  template <class Token>
  auto async_command(std::vector<std::string> args, Token&& token) {
    return boost::asio::async_initiate<Token, void(Result<RedisReply>)>(
        [this](auto handler, std::vector<std::string> args) {
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          auto finish = [shared](Result<RedisReply> reply) { (*shared)(std::move(reply)); };
          if (!command(std::move(args), finish)) {
            boost::asio::post(executor_, [finish] { finish(make_error("Redis is not connected")); });
          }
        },
        token, std::move(args));
  }

  // Messages on `channel`, in the order Redis delivers them; subscribed now if connected, and after
  // every reconnect.
  void subscribe(std::string channel, MessageHandler handler);

  const RedisAddress& address() const { return address_; }

 private:
  static void connect_callback(const redisAsyncContext* context, int status);
  static void disconnect_callback(const redisAsyncContext* context, int status);
  static void reply_callback(redisAsyncContext* context, void* reply, void* data);
  static void message_callback(redisAsyncContext* context, void* reply, void* data);

  void connect();
  void connected_now();
  void lost(std::string why);
  void retry_later();
  void send_subscribe(const std::string& channel);

  boost::asio::any_io_executor executor_;
  RedisAddress address_;
  std::string name_;
  Backoff backoff_;
  std::chrono::milliseconds next_pause_;
  redisAsyncContext* context_ = nullptr;
  bool ready_ = false;
  bool closing_ = false;
  bool was_up_ = false;
  int failures_ = 0;
  boost::asio::steady_timer retry_timer_;
  boost::asio::steady_timer connect_timer_;
  std::vector<std::pair<std::string, MessageHandler>> subscriptions_;
  std::function<void()> on_up_;
  std::function<void()> on_down_;
  // Shared with the callbacks in flight, which must not touch a client that has gone.
  std::shared_ptr<RedisClient*> self_;
};

}  // namespace velarin::signal
