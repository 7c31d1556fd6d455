#pragma once
// Sessions and participants: who is registered, which session each belongs to, and every routing rule.
// Runs on one thread; connections feed it frames and it answers through ParticipantLink.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "join_limiter.h"
#include "participant_link.h"
#include "password_checker.h"
#include "relay_credentials.h"
#include "server_metrics.h"
#include "signal_limits.h"
#include "velarin/shared/ids.h"
#include "velarin/shared/messages.h"

namespace velarin::signal {

class SessionRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  // With `relay`, hosts and joining collaborators get its credentials, valid until their session ends.
  SessionRegistry(const SignalLimits& limits, PasswordChecker& passwords, ServerMetrics& metrics,
                  const RelayCredentials* relay = nullptr);

  void connected(std::shared_ptr<ParticipantLink> link);
  // One complete text frame from the connection.
  void received(ParticipantLink& link, std::string_view text);
  // A frame the connection could not hand on (too large, binary): answered, nothing else changes.
  void refuse(ParticipantLink& link, ErrorCode code, std::string message);
  void disconnected(ParticipantLink& link);

  void expire_sessions(Clock::time_point now);
  // Tells everyone the server is going away and closes their connections.
  void shutdown();

  std::size_t connection_count() const { return connections_.size(); }
  std::size_t session_count() const { return sessions_.size(); }

 private:
  struct Connection {
    std::shared_ptr<ParticipantLink> link;
    std::optional<ClientId> client;
  };
  struct Participant {
    ClientId id;
    ClientType type = ClientType::Remote;
    ParticipantLink* link = nullptr;
    std::optional<SessionId> session;
    bool join_pending = false;
  };
  struct Session {
    SessionId id;
    ClientId host;
    std::optional<std::string> password_hash;
    std::uint32_t max_clients = 0;
    Clock::time_point expires_at;
    std::vector<ClientId> collaborators;  // in joining order
  };

  void on_register(Connection& from, const client::Register& message);
  void on_join(Participant& from, const client::JoinSession& message);
  void finish_join(ClientId who, SessionId session_id, bool password_ok);
  void admit(Participant& who, Session& session);
  void on_leave(Participant& from);
  void on_relay(Participant& from, const client::Relay& message);
  void on_kick(Participant& from, const client::KickClient& message);
  void on_window_list(Participant& from, const client::WindowList& message);
  void on_status(Participant& from);

  // Takes a collaborator out of its session and tells the host.
  void remove_collaborator(Session& session, ClientId who);
  // Kicks and disconnects every collaborator, then forgets the session.
  void end_session(SessionId id, const std::string& reason);

  Session* session_of(const Participant& p);
  server::SessionStatus status_of(const Session& session) const;
  // The relay entry for `who` in `session`; none without a relay.
  std::vector<IceServer> relay_servers(ClientId who, const Session& session) const;

  void send(ParticipantLink& to, const ServerMessage& message);
  void send_error(ParticipantLink& to, ErrorCode code, std::string message);
  // A join answered with an error: counted by its code.
  void refuse_join(ParticipantLink& to, ErrorCode code, std::string message);

  SignalLimits limits_;
  PasswordChecker& passwords_;
  ServerMetrics& metrics_;
  const RelayCredentials* relay_;
  JoinLimiter join_limiter_;
  std::unordered_map<const ParticipantLink*, Connection> connections_;
  std::unordered_map<ClientId, Participant> participants_;
  std::unordered_map<SessionId, Session> sessions_;
};

}  // namespace velarin::signal
