#pragma once
// One running session's loop state and handlers (private to the host session module). The loop
// itself, the admission handlers, the negotiation and the input intake live in their own files.

#include <boost/asio/awaitable.hpp>

#include <random>
#include <string>
#include <unordered_map>

#include "host/frame_reader.h"
#include "host/session_loop.h"
#include "lib/logging.h"
#include "velarin/shared/messages.h"

namespace velarin::app::host {

inline const Logger& host_log() {
  static const Logger log{kHostTarget};
  return log;
}

class Session {
 public:
  explicit Session(SessionResources resources) : r_(std::move(resources)) {}

  boost::asio::awaitable<SessionEnd> run();

  struct Ticker;

 private:
  boost::asio::awaitable<SessionEnd> serve(FrameChannel& frames, Ticker& ticker);
  // Each returns true when the session has ended.
  boost::asio::awaitable<bool> handle_command(std::optional<HostCommand> command);
  boost::asio::awaitable<bool> handle_frame(IncomingFrame frame);
  boost::asio::awaitable<void> handle_server_message(ServerMessage message);

  boost::asio::awaitable<void> send_relay(SendRelay command);
  boost::asio::awaitable<void> kick(Kick command);
  boost::asio::awaitable<void> set_driver(SetDriver command);
  boost::asio::awaitable<void> shutdown();

  // Admission and removal of collaborators.
  boost::asio::awaitable<void> peer_joined(ClientId peer);
  boost::asio::awaitable<void> peer_left(ClientId peer);

  // Relay payloads and negotiation.
  boost::asio::awaitable<void> relay_from(ClientId from, const nlohmann::json& payload);
  boost::asio::awaitable<void> offer(ClientId peer);
  boost::asio::awaitable<void> answer(ClientId from, const nlohmann::json& payload);
  boost::asio::awaitable<void> remote_candidate(ClientId from, const nlohmann::json& payload);
  void start_candidate_polling(ClientId peer);

  // Remote input.
  boost::asio::awaitable<void> input(ClientId from, const nlohmann::json& payload);
  // Records the level the host last told `peer` (none: refused or gone). A collaborator whose control
  // is narrowed lets go of whatever it holds down, so nothing stays pressed in the shared application.
  void set_level(const ClientId& peer, std::optional<std::string> level);
  void release_input(const ClientId& peer);
  void release_all_input();
  // Follows the "DriverStatus" notices the host sends, so that naming another driver, or none, tells
  // the one before.
  boost::asio::awaitable<void> note_driver(const ClientId& to, bool is_driver);

  SessionResources r_;
  std::unordered_map<ClientId, std::string> granted_levels_;
  std::optional<ClientId> driver_;  // the collaborator last told they drive
  bool capture_started_ = false;
  // Set when the loop ends, so candidate polling lets go of the media at once rather than after
  // its window. Read and written on the connection's strand only.
  std::shared_ptr<bool> ended_ = std::make_shared<bool>(false);
  std::mt19937 random_{std::random_device{}()};
};

}  // namespace velarin::app::host
