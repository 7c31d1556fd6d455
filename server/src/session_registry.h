#pragma once
// Sessions and participants: who is registered, which session each belongs to, and every routing rule.
// Runs on one thread; connections feed it frames and it answers through ParticipantLink.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "join_limiter.h"
#include "other_instances.h"
#include "participant_link.h"
#include "password_checker.h"
#include "relay_credentials.h"
#include "resume_tokens.h"
#include "server_metrics.h"
#include "signal_limits.h"
#include "velarin/shared/ids.h"
#include "velarin/shared/messages.h"

namespace velarin::signal {

// How a connection ended. Orderly: the participant sent a close frame. Dropped: anything else (end of
// stream or reset without one, a read error, the server's own timeouts); with a grace period the
// participant keeps its place for that long and may take it back with its resume token.
enum class Departure { Orderly, Dropped };

class SessionRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  // With `relay`, hosts and joining collaborators get its credentials, valid until their session ends.
  SessionRegistry(const SignalLimits& limits, PasswordChecker& passwords, ServerMetrics& metrics,
                  const RelayCredentials* relay = nullptr);

  // Sessions shared with other servers from now on; none (the default): this server alone.
  void share_with(OtherInstances* others) { others_ = others; }

  void connected(std::shared_ptr<ParticipantLink> link);
  // A collaborator registered on another server, arriving to join a session that lives here.
  void adopt(std::shared_ptr<ParticipantLink> link, ClientId id);
  // One complete text frame from the connection.
  void received(ParticipantLink& link, std::string_view text);
  // A frame the connection could not hand on (too large, binary): answered, nothing else changes.
  void refuse(ParticipantLink& link, ErrorCode code, std::string message);
  void disconnected(ParticipantLink& link, Departure how);

  // Ends sessions past their lifetime and the places of participants whose grace has run out.
  void expire_sessions(Clock::time_point now);
  // Tells everyone the server is going away and closes their connections.
  void shutdown();

  std::size_t connection_count() const { return connections_.size(); }
  std::size_t session_count() const { return sessions_.size(); }
  // Participants whose connection dropped and who may still resume.
  std::size_t away_count() const { return away_.size(); }

 private:
  struct Connection {
    std::shared_ptr<ParticipantLink> link;
    std::optional<ClientId> client;
    // Frames that came while the other servers were being asked where a session lives; handled after.
    std::optional<std::vector<std::string>> waiting;
    // The session lives on another server: every frame goes there.
    bool forwarded = false;
  };
  // A message kept for a participant that is away, with what it is about so that a collaborator who
  // came and went while the host was away can be taken out of the host's backlog whole.
  struct Held {
    enum class Kind { Relay, PeerJoined, PeerLeft, Other };
    std::shared_ptr<const std::string> text;
    Kind kind = Kind::Other;
    ClientId about;  // the sender of a relay; the peer of peer_joined and peer_left
  };
  struct Participant {
    ClientId id;
    ClientType type = ClientType::Remote;
    ParticipantLink* link = nullptr;  // none while away
    std::optional<SessionId> session;
    bool join_pending = false;
    std::optional<Clock::time_point> away_until;
    std::deque<Held> held;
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
  void on_resume(Connection& from, const client::ResumeSession& message);
  void resume_here(Connection& from, const client::ResumeSession& message);
  void on_join(Participant& from, const client::JoinSession& message);
  void join_here(Participant& from, const client::JoinSession& message);
  // Asks the other servers where the session lives and, for one of theirs, hands the connection over.
  void join_elsewhere(Participant& from, const client::JoinSession& message);
  void resume_elsewhere(Connection& from, const client::ResumeSession& message);
  // The connection goes to `home` with `first` and whatever waited behind it.
  void hand_over(Connection& conn, const std::string& home, std::optional<ClientId> client,
                 std::string first);
  // Handles the frames that waited for an answer from the other servers.
  void replay_waiting(const std::shared_ptr<ParticipantLink>& link, std::vector<std::string> frames);
  void finish_attempt(const std::string& address, Clock::time_point now, bool failed);
  void finish_join(ClientId who, SessionId session_id, bool password_ok);
  void admit(Participant& who, Session& session);
  void on_leave(Participant& from);
  void on_relay(Participant& from, const client::Relay& message);
  void on_kick(Participant& from, const client::KickClient& message);
  void on_window_list(Participant& from, const client::WindowList& message);
  void on_status(Participant& from);

  // Takes a collaborator out of its session and tells the host.
  void remove_collaborator(Session& session, ClientId who);
  // Keeps a dropped participant's place for the grace period.
  void go_away(Participant& who, const Session& session);
  // Forgets a participant for good: its connection entry, its place among the away, its token.
  void forget_participant(ClientId who);
  // A participant that will not come back: a host ends its session, a collaborator leaves its own.
  void gone_for_good(ClientId who);
  void expire_grace(Clock::time_point now);
  // A fresh resume token, none when the server holds nothing over a drop.
  std::optional<std::string> issue_token(ClientId who, SessionId session);
  std::optional<std::uint32_t> grace_secs() const;
  // Kicks and disconnects every collaborator, then forgets the session.
  void end_session(SessionId id, const std::string& reason);

  Session* session_of(const Participant& p);
  server::SessionStatus status_of(const Session& session) const;
  // The relay entry for `who` in `session`; none without a relay.
  std::vector<IceServer> relay_servers(ClientId who, const Session& session) const;

  void send(ParticipantLink& to, const ServerMessage& message);
  // To a participant on its connection, or held for it while it is away. False when a relay to an away
  // host finds its backlog full: the message is not delivered.
  bool deliver(Participant& to, std::shared_ptr<const std::string> text, Held::Kind kind = Held::Kind::Other,
               ClientId about = {});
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
  std::unordered_set<ClientId> away_;
  ResumeTokens tokens_;
  OtherInstances* others_ = nullptr;
};

}  // namespace velarin::signal
