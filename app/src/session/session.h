#pragma once
// One running session's loop state and handlers (private to the host session module). The loop
// itself, the admission handlers, the negotiation and the input intake live in their own files.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <random>
#include <string>
#include <unordered_map>

#include "session/direct_input.h"
#include "session/frame_reader.h"
#include "session/session_log.h"
#include "session/session_loop.h"
#include "velarin/shared/messages.h"
#include "velarin/shared/relay_payloads.h"

namespace velarin::app::session {

class Session {
 public:
  explicit Session(SessionResources resources) : r_(std::move(resources)) {}

  boost::asio::awaitable<SessionEnd> run();

  struct Ticker;

 private:
  boost::asio::awaitable<SessionEnd> serve(DirectInputChannel& direct);
  // Returns true when the session has ended.
  boost::asio::awaitable<bool> handle_command(std::optional<HostCommand> command);
  // Each returns how the session ended, if it did.
  boost::asio::awaitable<std::optional<SessionEnd>> handle_frame(IncomingFrame frame);
  boost::asio::awaitable<std::optional<SessionEnd>> handle_silence();

  // The signaling connection: reading it, riding out its drop, taking up the resumed one.
  void read_from(std::shared_ptr<SignalingConnection> connection);
  boost::asio::awaitable<std::optional<SessionEnd>> connection_dropped();
  boost::asio::awaitable<std::optional<SessionEnd>> resume_finished(ResumeOutcome outcome);
  void emit(std::string_view event, const std::string& payload);
  boost::asio::awaitable<void> handle_server_message(ServerMessage message);

  boost::asio::awaitable<void> kick(Kick command);
  boost::asio::awaitable<void> shutdown();

  // Admission and removal of collaborators, and what the host tells them of their level and who drives.
  boost::asio::awaitable<void> peer_joined(ClientId peer);
  boost::asio::awaitable<void> peer_left(ClientId peer);
  boost::asio::awaitable<void> admit(Admit command);
  boost::asio::awaitable<void> change_level(ChangeLevel command);
  boost::asio::awaitable<void> refuse(Refuse command);
  boost::asio::awaitable<void> set_driver(SetDriver command);
  // Logs the relay about to go out and parses its addressee; none when the id is not one.
  std::optional<ClientId> addressee(const std::string& to, const relay::FromHost& payload);
  boost::asio::awaitable<void> send_to(ClientId to, relay::FromHost payload);

  // Relay payloads and negotiation.
  boost::asio::awaitable<void> relay_from(ClientId from, const nlohmann::json& payload);
  boost::asio::awaitable<void> offer(ClientId peer);
  // A collaborator whose peer connection died asks for a fresh one at the level it has.
  boost::asio::awaitable<void> offer_again(ClientId peer);
  boost::asio::awaitable<void> answer(ClientId from, const relay::Answer& payload);
  boost::asio::awaitable<void> remote_candidate(ClientId from, const relay::IceCandidate& payload);
  void start_candidate_polling(ClientId peer);

  // Remote input, from a relay payload or from the collaborator's own "input" channel.
  boost::asio::awaitable<void> input(ClientId from, const relay::Input& payload);
  boost::asio::awaitable<void> direct_input(DirectInput message);
  // Records the level the host last told `peer` (none: refused or gone). A collaborator whose control
  // is narrowed lets go of whatever it holds down, so nothing stays pressed in the shared application.
  void set_level(const ClientId& peer, std::optional<PermissionLevel> level);
  void release_input(const ClientId& peer);
  void release_all_input();

  SessionResources r_;
  std::shared_ptr<FrameChannel> frames_;
  std::shared_ptr<Ticker> ticker_;
  struct Reconnecting {
    std::shared_ptr<ResumeControl> control;
    std::shared_ptr<ResumeChannel> outcome;
  };
  std::optional<Reconnecting> reconnecting_;
  std::unordered_map<ClientId, PermissionLevel> granted_levels_;
  std::optional<ClientId> driver_;  // the collaborator last told they drive
  bool capture_started_ = false;
  // Set when the loop ends, so candidate polling lets go of the media at once rather than after
  // its window. Read and written on the connection's strand only.
  std::shared_ptr<bool> ended_ = std::make_shared<bool>(false);
  std::mt19937 random_{std::random_device{}()};
};

// The keep-alive timer: marks a ping as due at once and then every period, and wakes the loop. Ticks
// the loop has not taken yet merge into one. While a connection is attached it also watches for a
// server that has said nothing (not even a pong) for the silence limit. Lives on the strand.
struct Session::Ticker {
  explicit Ticker(const Strand& strand) : timer(strand) {}
  boost::asio::steady_timer timer;
  bool due = false;
  bool stopped = false;
  bool watching = true;
  bool silent = false;
  std::chrono::steady_clock::time_point heard = std::chrono::steady_clock::now();
};

}  // namespace velarin::app::session
