#pragma once
// Sessions and participants: who is registered, which session each belongs to, and every routing rule.
// Runs on one thread, its place's; connections feed it frames and it answers through ParticipantLink.
// With other places (see session_places.h) a connection here may have its participant elsewhere, and a
// participant here its connection elsewhere.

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
#include "session_places.h"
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

  // Joins this registry to the others of the process: sessions and tokens elsewhere are reached through
  // `places`, and failed joins count in `limiter`, which every place shares. Before the first connection.
  void join_places(Places& places, JoinLimiter& limiter);
  // A note from another place.
  void take(PlaceNote note);

  // Ends sessions past their lifetime and the places of participants whose grace has run out.
  void expire_sessions(Clock::time_point now);
  // Tells everyone the server is going away and closes their connections.
  void shutdown();

  // Connections of this place, wherever their participants are.
  std::size_t connection_count() const;
  std::size_t session_count() const { return sessions_.size(); }
  // Participants whose connection dropped and who may still resume.
  std::size_t away_count() const { return away_.size(); }

 private:
  struct Connection {
    std::shared_ptr<ParticipantLink> link;
    std::optional<ClientId> client;
    std::shared_ptr<RemoteLink> remote;  // the same link, when the connection is in another place
    // Frames that came while the other servers were being asked where a session lives; handled after.
    std::optional<std::vector<std::string>> waiting{};
    // The session lives on another server: every frame goes there.
    bool forwarded = false;
  };
  // A connection of this place whose participant is in another.
  struct Route {
    std::shared_ptr<ParticipantLink> link;
    std::shared_ptr<RemoteLink> remote;
    PlaceId at = 0;
    bool settling = false;  // a marker is out: new events wait in `held`
    bool ended = false;     // its end has been sent on or is held
    std::deque<LinkEvent> bounced;
    std::deque<LinkEvent> held;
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

  // An event of a connection of this place, to its participant here or where it is.
  void dispatch(ParticipantLink& link, LinkEvent event);
  void route(Route& route, LinkEvent event);
  void received_here(ParticipantLink& link, std::string_view text);
  void disconnected_here(ParticipantLink& link, Departure how);
  // The place holding a session or token, when it is not this one.
  std::optional<PlaceId> elsewhere(std::optional<PlaceId> place) const;
  // Hands the connection and its participant to `to`, which answers `frame` there.
  void move_to(PlaceId to, ParticipantLink& link, std::string frame);
  void take(note::Adopt& n);
  void take(note::Event& n);
  void take(note::Moved& n);
  void take(note::Bounced& n);
  void take(note::Marker& n);
  void take(note::MarkerBack& n);
  void take(note::Ended& n);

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
  JoinLimiter own_limiter_;
  JoinLimiter* join_limiter_ = &own_limiter_;
  Places* places_ = nullptr;
  std::unordered_map<LinkKey, Route> routes_;
  // Connections whose participant moved on from here, until the origin's marker comes by.
  std::unordered_map<LinkKey, std::shared_ptr<RemoteLink>> bouncing_;
  std::unordered_map<const ParticipantLink*, Connection> connections_;
  std::unordered_map<ClientId, Participant> participants_;
  std::unordered_map<SessionId, Session> sessions_;
  std::unordered_set<ClientId> away_;
  ResumeTokens tokens_;
  OtherInstances* others_ = nullptr;
};

}  // namespace velarin::signal
