#pragma once
// This server among others sharing sessions through Redis. Each server listens on a channel of its own;
// a connection whose session lives elsewhere has its frames published to that server's channel, and
// the session's server reaches the connection through a link that publishes back. One publishing
// connection per server and Redis's ordered delivery keep each sender's frames in order.
//
// Every server says it is alive with a short-lived key. A server that stops saying so is dead: the
// participants it carried are dropped (their grace period starts, and they may resume through any
// server), and connections here whose session it held are closed.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "other_instances.h"
#include "redis_client.h"
#include "session_registry.h"
#include "shared_directory.h"
#include "signal_limits.h"

namespace velarin::signal {

class InstanceMesh : public OtherInstances {
 public:
  struct Timing {
    std::chrono::milliseconds heartbeat{1000};
    std::chrono::milliseconds liveness{3000};  // silent this long: dead
  };

  InstanceMesh(boost::asio::io_context& io, RedisAddress address, SessionRegistry& registry,
               const SignalLimits& limits, Timing timing);
  InstanceMesh(boost::asio::io_context& io, RedisAddress address, SessionRegistry& registry,
               const SignalLimits& limits)
      : InstanceMesh(io, std::move(address), registry, limits, Timing{}) {}
  ~InstanceMesh() override;

  void start();
  // Tells the sessions' servers that the connections forwarded from here are gone, and stops saying
  // this server is alive.
  void stop();

  const std::string& instance() const override { return directory_.instance(); }
  bool reachable() const override { return commands_.connected(); }
  void session_opened(SessionId id, std::chrono::seconds lifetime) override;
  void session_closed(SessionId id) override;
  void token_issued(std::string_view token, SessionId session, std::chrono::seconds lifetime) override;
  void count_failed_join(const std::string& address) override;
  void find_session(const std::string& address, SessionId id, LookupDone done) override;
  void find_token(const std::string& address, std::string_view token, LookupDone done) override;
  void hand_over(std::shared_ptr<ParticipantLink> link, const std::string& home,
                 std::optional<ClientId> client, std::vector<std::string> frames) override;
  void forward(ParticipantLink& link, std::string_view text) override;
  void forward_gone(ParticipantLink& link, bool orderly) override;

  // For a link to a connection on `instance`.
  bool publish(const std::string& instance, const nlohmann::json& message);

 private:
  class RemoteLink;
  struct Forwarded {
    std::string home;
    std::uint64_t id = 0;
    std::weak_ptr<ParticipantLink> link;
  };
  using RemoteKey = std::pair<std::string, std::uint64_t>;  // the connection's server and its number there

  void on_message(std::string text);
  void from_edge(const nlohmann::json& message);
  void from_home(const nlohmann::json& message);
  void tick();
  void check_liveness();
  void instance_died(const std::string& instance);
  void back_up();

  boost::asio::io_context& io_;
  SessionRegistry& registry_;
  const SignalLimits& limits_;
  Timing timing_;
  RedisClient commands_;
  RedisClient inbox_;
  SharedDirectory directory_;
  boost::asio::steady_timer tick_timer_;
  std::chrono::steady_clock::time_point judge_after_{};
  bool stopped_ = false;
  std::uint64_t next_id_ = 1;
  // Connections here whose session lives elsewhere.
  std::unordered_map<const ParticipantLink*, Forwarded> forwarded_;
  std::unordered_map<std::uint64_t, const ParticipantLink*> forwarded_ids_;
  // Connections elsewhere in sessions here.
  std::map<RemoteKey, std::shared_ptr<RemoteLink>> remote_;
  // Departures that could not be told while Redis was away, told when it is back.
  std::vector<std::pair<std::string, nlohmann::json>> untold_;
};

}  // namespace velarin::signal
