/*
 * Keeps the sessions of a place, their participants and connections, and answers the frames that
 * arrive. received() hands a frame to received_here(), or down a route when the participant lives
 * in another place; a handler then changes the maps and replies through the link. Lookups on other
 * servers and password checks end in callbacks, which carry ids or weak pointers and find their
 * objects anew. A connection's client id and its participant's link refer to each other and change
 * together. There are no locks: calls and callbacks belong on the place's thread, and the registry
 * has to outlive pending callbacks.
 */
#include "session_registry.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include <spdlog/spdlog.h>

#include "velarin/shared/password.h"

namespace velarin::signal {
namespace {

// Joins several lambdas into one visitor for std::visit, which picks the overload by the type of
// the message.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Serialises once into a shared, constant string, so one text can go to many links or wait in a
// held queue without being copied.
std::shared_ptr<const std::string> frame(const ServerMessage& message) {
  return std::make_shared<const std::string>(to_json(message));
}

// Zero stands for "not asked for" and takes the fallback; anything else is cut to the limit. With
// a fallback of 10 and a limit of 50, 0 gives 10, 20 stays 20 and 80 becomes 50. The fallback
// itself is not checked against the limit.
template <class T>
T effective(T requested, T fallback, T limit) {
  if (requested == T{}) return fallback;
  return std::min(requested, limit);
}

}  // namespace

SessionRegistry::SessionRegistry(const SignalLimits& limits, PasswordChecker& passwords,
                                 ServerMetrics& metrics, const RelayCredentials* relay)
    : limits_(limits),
      passwords_(passwords),
      metrics_(metrics),
      relay_(relay),
      own_limiter_(limits.max_failed_joins, limits.failed_join_window) {}

void SessionRegistry::send(ParticipantLink& to, const ServerMessage& message) {
  to.deliver(frame(message));
}

void SessionRegistry::send_error(ParticipantLink& to, ErrorCode code, std::string message) {
  send(to, server::Error{code, std::move(message)});
}

// Counts the refusal under its code before answering. Resumes that are turned down come through
// here as well, so they are part of the same counts.
void SessionRegistry::refuse_join(ParticipantLink& to, ErrorCode code, std::string message) {
  metrics_.join_refused(code);
  send_error(to, code, std::move(message));
}

void SessionRegistry::connected(std::shared_ptr<ParticipantLink> link) {
  // The key is read before the link is moved into the map entry, as the pointer would be null
  // afterwards.
  const auto* key = link.get();
  connections_.emplace(key, Connection{std::move(link), std::nullopt, nullptr, std::nullopt, false});
}

// Takes in a collaborator that already has its id from elsewhere. It starts without a session, so
// a join frame that follows passes the checks in on_join(). If the id or the link is already
// known, the new link is closed and the existing entries stay untouched.
void SessionRegistry::adopt(std::shared_ptr<ParticipantLink> link, ClientId id) {
  ParticipantLink* key = link.get();
  if (participants_.contains(id) || connections_.contains(key)) {
    link->close_after_flush("Duplicate participant");
    return;
  }
  Connection conn;
  conn.link = std::move(link);
  conn.client = id;
  connections_.emplace(key, std::move(conn));
  Participant& me = participants_[id];
  me.id = id;
  me.type = ClientType::Remote;
  me.link = key;
}

// Sent as an event rather than answered directly, so that the refusal keeps its place among the
// frames of the same connection.
void SessionRegistry::refuse(ParticipantLink& link, ErrorCode code, std::string message) {
  dispatch(link, LinkEvent{LinkEvent::Kind::Refused, std::move(message), code});
}

void SessionRegistry::received(ParticipantLink& link, std::string_view text) {
  auto r = routes_.find(&link);
  if (r == routes_.end()) {
    received_here(link, text);  // the participant is here: no copy
    return;
  }
  // The event outlives this call, so it needs its own copy of the text the view points to.
  route(r->second, LinkEvent{LinkEvent::Kind::Text, std::string(text)});
}

void SessionRegistry::disconnected(ParticipantLink& link, Departure how) {
  dispatch(link, LinkEvent{LinkEvent::Kind::Ended, {}, {}, how});
}

// Handles a frame for a participant of this place. The order of the checks matters: a forwarded
// connection's frames belong to the other server and are passed on unparsed, and while a lookup is
// running they are queued, so that none is answered ahead of the frame that started it.
void SessionRegistry::received_here(ParticipantLink& link, std::string_view text) {
  auto conn_it = connections_.find(&link);
  if (conn_it == connections_.end()) return;  // already kicked or closed: nothing more is heard
  Connection& conn = conn_it->second;
  if (conn.forwarded) {
    others_->forward(link, text);
    return;
  }
  if (conn.waiting) {
    conn.waiting->emplace_back(text);
    return;
  }

  auto parsed = parse_client_message(text);
  if (!parsed) {
    send_error(link, ErrorCode::InvalidMessage, parsed.message());
    return;
  }
  const ClientMessage& message = *parsed;

  // Answered ahead of the registration checks, so a connection can ping before it has registered.
  if (std::holds_alternative<client::Ping>(message)) {
    send(link, server::Pong{});
    return;
  }
  if (const auto* reg = std::get_if<client::Register>(&message)) {
    if (conn.client) {
      send_error(link, ErrorCode::InvalidMessage, "Already registered");
      return;
    }
    on_register(conn, *reg);
    return;
  }
  if (const auto* resume = std::get_if<client::ResumeSession>(&message)) {
    if (conn.client) {
      send_error(link, ErrorCode::InvalidMessage, "Already registered");
      return;
    }
    on_resume(conn, *resume);
    return;
  }
  if (!conn.client) {
    send_error(link, ErrorCode::Unauthorized, "Register first");
    return;
  }
  // A client id on a connection implies an entry in participants_; code that erases the
  // participant also clears the id or drops the connection, or at() would throw here.
  Participant& me = participants_.at(*conn.client);
  // std::visit needs an overload for each alternative. Register, Ping and ResumeSession have
  // returned above, so theirs are empty.
  std::visit(Overloaded{
                 [](const client::Register&) {},
                 [](const client::Ping&) {},
                 [&](const client::JoinSession& m) { on_join(me, m); },
                 [&](const client::LeaveSession&) { on_leave(me); },
                 [&](const client::Relay& m) { on_relay(me, m); },
                 [&](const client::KickClient& m) { on_kick(me, m); },
                 [&](const client::WindowList& m) { on_window_list(me, m); },
                 [&](const client::GetSessionStatus&) { on_status(me); },
                 [](const client::ResumeSession&) {},
             },
             message);
}

// Both refusals come before anything is stored, so a client that is turned down stays unregistered
// and may send another Register on the same connection.
void SessionRegistry::on_register(Connection& from, const client::Register& message) {
  ParticipantLink& link = *from.link;
  if (message.protocol_version != kProtocolVersion) {
    send_error(link, ErrorCode::VersionMismatch,
               fmt::format("Protocol version {} is not supported; this server speaks {}",
                           message.protocol_version, kProtocolVersion));
    return;
  }
  if (message.client_type == ClientType::Host && message.config && message.config->password_hash) {
    // A hash the server cannot check would make a session nobody can join, or one any password opens.
    if (auto hash = parse_session_password_hash(*message.config->password_hash); !hash) {
      spdlog::warn("Registration from {} refused: {}", link.remote_address(), hash.message());
      send_error(link, ErrorCode::InvalidInput, fmt::format("Registration refused: {}", hash.message()));
      return;
    }
  }
  const ClientId id = ClientId::random();
  from.client = id;
  Participant& me = participants_[id];
  me.id = id;
  me.type = message.client_type;
  me.link = &link;

  if (message.client_type == ClientType::Remote) {
    // A collaborator is not in any session until it joins one: the nil session id says so.
    spdlog::info("Collaborator {} registered from {}", id, link.remote_address());
    send(link, server::Registered{id, SessionId{}, {}});
    return;
  }

  // A host gets its session together with its registration. It is built as a local value and filed
  // in sessions_ once its limits and expiry are settled.
  Session session;
  session.id = SessionId::random();
  session.host = id;
  std::uint64_t timeout_secs = 0;
  if (message.config) {
    session.password_hash = message.config->password_hash;
    session.max_clients = message.config->max_clients;
    timeout_secs = message.config->timeout_secs;
  }
  // Zero, whether sent by the host or left from a missing config, becomes the server's default;
  // larger wishes are cut to the server's limit. The timeout below follows the same rule.
  session.max_clients =
      effective<std::uint32_t>(session.max_clients, limits_.default_max_clients, limits_.max_clients_limit);
  timeout_secs = effective<std::uint64_t>(timeout_secs, limits_.default_session_timeout.count(),
                                          limits_.max_session_timeout.count());
  session.expires_at = Clock::now() + std::chrono::seconds(timeout_secs);
  me.session = session.id;
  if (others_) others_->session_opened(session.id, std::chrono::seconds(timeout_secs));
  spdlog::info("Host {} registered session {} from {} (password: {}, max clients: {}, expires in {} s)", id,
               session.id, link.remote_address(), session.password_hash ? "yes" : "no", session.max_clients,
               timeout_secs);
  // The id and the relay servers are taken from the session before it is moved into the map; after
  // that the local value must not be read.
  const SessionId sid = session.id;
  auto relay = relay_servers(id, session);
  sessions_.emplace(sid, std::move(session));
  if (places_) places_->session_opened(sid);
  server::Registered registered{id, sid, std::move(relay)};
  // Comes after the session is filed: issue_token() looks it up in sessions_ to tell the other
  // servers how long the token lasts, and would skip that if it were not there yet.
  registered.resume_token = issue_token(id, sid);
  if (registered.resume_token) registered.resume_grace_secs = grace_secs();
  send(link, registered);
}

// Closes an attempt that try_begin() opened. Each path after a successful try_begin() has to end
// here exactly once, and a password check does so in its callback. Failures are also reported to
// the other servers, so that an address is counted across them.
void SessionRegistry::finish_attempt(const std::string& address, Clock::time_point now, bool failed) {
  join_limiter_->finish(address, now, failed);
  if (failed && others_) others_->count_failed_join(address);
}

void SessionRegistry::on_resume(Connection& from, const client::ResumeSession& message) {
  // A token this server never handed out may be another server's.
  if (others_ && tokens_.find(message.resume_token).kind == ResumeTokens::Kind::Unknown) {
    resume_elsewhere(from, message);
    return;
  }
  resume_here(from, message);
}

// Asks the other servers who holds the token and finishes in the callback. Until then the
// connection's later frames collect in its waiting list.
void SessionRegistry::resume_elsewhere(Connection& from, const client::ResumeSession& message) {
  if (!others_->reachable()) {
    spdlog::warn("Resume from {} refused: Redis cannot be reached", from.link->remote_address());
    refuse_join(*from.link, ErrorCode::InternalError, std::string(kOtherServerUnreachable));
    return;
  }
  from.waiting.emplace();
  // The connection may close during the lookup. A weak pointer neither keeps it alive nor dangles,
  // which a captured reference to from would do.
  std::weak_ptr<ParticipantLink> weak = from.link;
  others_->find_token(
      from.link->remote_address(), message.resume_token, [this, weak, message](Result<HomeLookup> found) {
        auto link = weak.lock();
        auto it = link ? connections_.find(link.get()) : connections_.end();
        // Gives up without an answer if the link is gone, its connection has been erased, or it is
        // no longer waiting for this lookup.
        if (it == connections_.end() || it->second.link != link || !it->second.waiting) return;
        Connection& conn = it->second;
        // The queue is taken out and the waiting state cleared before any answer; otherwise
        // received_here() would put the replayed frames straight back into the queue.
        std::vector<std::string> waiting = std::move(*conn.waiting);
        conn.waiting.reset();
        if (!found) {
          spdlog::warn("Resume from {} refused: {}", link->remote_address(), found.message());
          refuse_join(*link, ErrorCode::InternalError, std::string(kOtherServerUnreachable));
        } else if (found->failed_joins >= limits_.max_failed_joins) {
          spdlog::warn("Resume from {} refused: too many failed joins", link->remote_address());
          refuse_join(*link, ErrorCode::RateLimited,
                      "Too many failed joins from this address; try again later");
        } else if (found->home && *found->home != others_->instance()) {
          // Put back because hand_over() collects the queued frames from the connection and sends
          // them after the resume frame.
          conn.waiting = std::move(waiting);
          hand_over(conn, *found->home, std::nullopt, to_json(ClientMessage{message}));
          return;
        } else {
          // Nobody else holds the token, or the directory names this instance, so the answer,
          // including "not found", is given here.
          resume_here(conn, message);
        }
        // Goes by the shared link and not by conn, whose entry may have been erased while the
        // resume was answered.
        replay_waiting(link, std::move(waiting));
      });
}

// Passes a connection to another server, with the frame that caused the move first and the queued
// ones behind it in their order. The entry stays in connections_ marked as forwarded, so later
// frames and the disconnect follow the same way. A caller whose connection has a participant
// erases that participant first, since the client id is cleared here.
void SessionRegistry::hand_over(Connection& conn, const std::string& home, std::optional<ClientId> client,
                                std::string first) {
  std::vector<std::string> frames{std::move(first)};
  if (conn.waiting) {
    for (auto& f : *conn.waiting) frames.push_back(std::move(f));
    conn.waiting.reset();
  }
  conn.forwarded = true;
  conn.client.reset();
  others_->hand_over(conn.link, home, client, std::move(frames));
}

// Goes through received() and not received_here(), because the frame just answered may have moved
// the participant to another place. A replayed frame can also start a new lookup, in which case
// the rest queue up behind it, or close the connection, in which case they are ignored.
void SessionRegistry::replay_waiting(const std::shared_ptr<ParticipantLink>& link,
                                     std::vector<std::string> frames) {
  for (const auto& f : frames) received(*link, f);
}

// Settles a resume in this process: first a token held by another place, then the limit on failed
// joins, then the token itself. On success the participant keeps its id and session and gets a new
// link and a new token.
void SessionRegistry::resume_here(Connection& from, const client::ResumeSession& message) {
  ParticipantLink& link = *from.link;
  if (places_) {
    // A token handed out elsewhere is answered there, limit and all.
    const auto key = ResumeTokens::file_key(message.resume_token);
    if (key && tokens_.find(message.resume_token).kind == ResumeTokens::Kind::Unknown) {
      if (auto place = elsewhere(places_->token_place(*key))) {
        move_to(*place, link, to_json(ClientMessage{message}));
        return;
      }
    }
  }
  const auto now = Clock::now();
  const std::string& address = link.remote_address();
  if (!join_limiter_->try_begin(address, now)) {
    spdlog::warn("Resume from {} refused: too many failed joins", address);
    refuse_join(link, ErrorCode::RateLimited, "Too many failed joins from this address; try again later");
    return;
  }
  const auto found = tokens_.find(message.resume_token);
  auto who = found.kind == ResumeTokens::Kind::Live ? participants_.find(found.owner) : participants_.end();
  // Without a session there is nothing to resume, so an unknown token, a missing owner and an
  // owner outside any session all lead to a null pointer here.
  Session* session = who == participants_.end() ? nullptr : session_of(who->second);
  // These two count as failed guesses against the address. A token that is merely unknown does
  // not, so honest clients are not locked out after a restart.
  if (found.kind == ResumeTokens::Kind::Spent || found.kind == ResumeTokens::Kind::Malformed) {
    finish_attempt(address, now, true);
    spdlog::info("Resume from {} refused: invalid resume token", address);
    refuse_join(link, ErrorCode::Unauthorized, "Invalid resume token");
    return;
  }
  if (!session) {
    // Never handed out here, or forgotten with its session: after a restart every token reads so.
    finish_attempt(address, now, false);
    spdlog::info("Resume from {} refused: session not found", address);
    refuse_join(link, ErrorCode::SessionNotFound, "Session not found");
    return;
  }
  finish_attempt(address, now, false);
  Participant& me = who->second;
  // Only set if the participant is not away. The old connection is erased at once, so when its end
  // is reported later, disconnected_here() finds no entry and leaves the resumed participant
  // alone.
  if (ParticipantLink* old = me.link) {
    // The drop has not been noticed yet: the old connection goes, the place stays.
    connections_.at(old).client.reset();
    old->close_after_flush("Superseded by a resumed connection");
    connections_.erase(old);
  }
  me.link = &link;
  me.away_until.reset();
  away_.erase(me.id);
  // Completes the pair of references: me.link points at the new connection and the connection
  // names the participant.
  from.client = me.id;
  ++metrics_.resumes;
  spdlog::info("{} {} resumed session {}", me.type == ClientType::Host ? "Host" : "Collaborator", me.id,
               session->id);
  server::Resumed resumed{me.id, session->id, issue_token(me.id, session->id).value_or(std::string()),
                          grace_secs().value_or(0), relay_servers(me.id, *session)};
  send(link, resumed);
  // The Resumed answer goes first, then what was held during the absence, oldest first. Swapping
  // the queue out leaves the participant's own one empty for the next drop.
  std::deque<Held> held;
  held.swap(me.held);
  for (auto& h : held) link.deliver(std::move(h.text));
}

// Checks that the sender may join at all, then looks for the session: on this place, in another
// place of the process, then through the other servers if there are any.
void SessionRegistry::on_join(Participant& from, const client::JoinSession& message) {
  ParticipantLink& link = *from.link;
  if (from.type != ClientType::Remote) {
    refuse_join(link, ErrorCode::Unauthorized, "Only collaborators join sessions");
    return;
  }
  if (from.session) {
    refuse_join(link, ErrorCode::InvalidInput, "Already in a session; leave it first");
    return;
  }
  if (from.join_pending) {
    refuse_join(link, ErrorCode::InvalidInput, "A join is already in progress");
    return;
  }
  if (places_ && !sessions_.contains(message.session_id)) {
    // The session's own place answers, limit and all; the collaborator stays there.
    if (auto place = elsewhere(places_->session_place(message.session_id))) {
      move_to(*place, link, to_json(ClientMessage{message}));
      return;
    }
  }
  // Taken even for a session on this place, because the lookup also brings the number of failed
  // joins that the servers have counted for the address.
  if (others_) {
    join_elsewhere(from, message);
    return;
  }
  join_here(from, message);
}

// Looks up the session's home and the address's failed joins, then joins here, refuses, or hands
// the collaborator over. While Redis is out of reach, sessions of this place can still be joined
// and others are refused.
void SessionRegistry::join_elsewhere(Participant& from, const client::JoinSession& message) {
  if (!others_->reachable()) {
    if (sessions_.contains(message.session_id)) {
      join_here(from, message);
      return;
    }
    spdlog::warn("Join by {} refused: Redis cannot be reached to find session {}", from.id,
                 message.session_id);
    refuse_join(*from.link, ErrorCode::InternalError, std::string(kOtherServerUnreachable));
    return;
  }
  from.join_pending = true;
  connections_.at(from.link).waiting.emplace();
  others_->find_session(
      from.link->remote_address(), message.session_id,
      [this, who = from.id, message](Result<HomeLookup> found) {
        auto p = participants_.find(who);
        if (p == participants_.end() || !p->second.link) return;
        Participant& me = p->second;
        me.join_pending = false;
        Connection& conn = connections_.at(me.link);
        auto link = conn.link;
        std::vector<std::string> waiting =
            conn.waiting ? std::move(*conn.waiting) : std::vector<std::string>{};
        conn.waiting.reset();
        // Looked up again rather than remembered from before, since the session may have ended
        // during the lookup. If it is here, a failed lookup does not stop the join.
        const bool here = sessions_.contains(message.session_id);
        if (!found && !here) {
          spdlog::warn("Join by {} refused: {}", who, found.message());
          refuse_join(*link, ErrorCode::InternalError, std::string(kOtherServerUnreachable));
        } else if (found && found->failed_joins >= limits_.max_failed_joins) {
          spdlog::warn("Join by {} from {} refused: too many failed joins", who, link->remote_address());
          refuse_join(*link, ErrorCode::RateLimited,
                      "Too many failed joins from this address; try again later");
        } else if (!here && found->home && *found->home != others_->instance()) {
          spdlog::info("Collaborator {} goes to instance {} for session {}", who, *found->home,
                       message.session_id);
          conn.waiting = std::move(waiting);
          // The participant leaves this server before the hand-over; me refers to the erased entry
          // from here on, so the id is passed separately.
          participants_.erase(p);
          hand_over(conn, *found->home, who, to_json(ClientMessage{message}));
          return;
        } else {
          join_here(me, message);
        }
        replay_waiting(link, std::move(waiting));
      });
}

// Joins a session of this place. The cheap refusals come first and the costly password check last.
// Of the outcomes, an unknown session id and a wrong password count as failed attempts; an expired
// or full session and a missing password do not.
void SessionRegistry::join_here(Participant& from, const client::JoinSession& message) {
  ParticipantLink& link = *from.link;
  const auto now = Clock::now();
  const std::string& address = link.remote_address();
  if (!join_limiter_->try_begin(address, now)) {
    spdlog::warn("Join by {} from {} refused: too many failed joins", from.id, address);
    refuse_join(link, ErrorCode::RateLimited, "Too many failed joins from this address; try again later");
    return;
  }
  auto it = sessions_.find(message.session_id);
  if (it == sessions_.end()) {
    // Counted as a failure, so that trying out session ids runs into the limit just as trying
    // passwords does.
    finish_attempt(address, now, true);
    spdlog::info("Join by {} refused: session {} not found", from.id, message.session_id);
    refuse_join(link, ErrorCode::SessionNotFound, "Session not found");
    return;
  }
  Session& session = it->second;
  // The sweep removes expired sessions at intervals, so one can be past its time and still be in
  // the map.
  if (session.expires_at <= now) {
    finish_attempt(address, now, false);
    refuse_join(link, ErrorCode::SessionExpired, "Session expired");
    return;
  }
  if (session.collaborators.size() >= session.max_clients) {
    finish_attempt(address, now, false);
    spdlog::info("Join by {} refused: session {} is full", from.id, session.id);
    refuse_join(link, ErrorCode::SessionFull,
                fmt::format("Session is full ({} collaborators)", session.max_clients));
    return;
  }
  if (!session.password_hash) {
    finish_attempt(address, now, false);
    admit(from, session);
    return;
  }
  if (!message.password) {
    finish_attempt(address, now, false);
    spdlog::info("Join by {} refused: session {} needs a password", from.id, session.id);
    refuse_join(link, ErrorCode::PasswordRequired, "This session requires a password");
    return;
  }
  // The check finishes later, so the callback carries ids and its own copy of the address. It
  // closes the attempt with the time at which the result arrives, not the time the join began.
  const bool queued = passwords_.check(*message.password, *session.password_hash,
                                       [this, who = from.id, sid = session.id, address](bool ok) {
                                         finish_attempt(address, Clock::now(), !ok);
                                         finish_join(who, sid, ok);
                                       });
  if (!queued) {
    // Refused unheard: not a failed guess, so it does not count against the address.
    finish_attempt(address, now, false);
    spdlog::warn("Join by {} from {} refused: too many password checks waiting", from.id, address);
    refuse_join(link, ErrorCode::RateLimited, "The server is busy checking passwords; try again shortly");
    return;
  }
  // Set after check() has returned, so the callback has to run later and not from inside check();
  // otherwise finish_join() would clear the flag first and it would then stay set, blocking
  // further joins.
  from.join_pending = true;
}

void SessionRegistry::finish_join(ClientId who, SessionId session_id, bool password_ok) {
  // The world may have moved on while the password was being checked.
  auto p = participants_.find(who);
  if (p == participants_.end()) return;
  Participant& me = p->second;
  me.join_pending = false;
  // The link is set: a participant with a join pending has no session, and without a session a
  // lost connection removes the participant instead of marking it away.
  ParticipantLink& link = *me.link;
  if (!password_ok) {
    spdlog::info("Join by {} refused: wrong password for session {}", who, session_id);
    refuse_join(link, ErrorCode::InvalidPassword, "Invalid password");
    return;
  }
  auto s = sessions_.find(session_id);
  if (s == sessions_.end()) {
    refuse_join(link, ErrorCode::SessionNotFound, "Session not found");
    return;
  }
  // Checked again because several passwords can be under way at once. With one place left and two
  // checks running, both passed the test in join_here(); the first to finish is admitted and the
  // second is refused here.
  if (s->second.collaborators.size() >= s->second.max_clients) {
    refuse_join(link, ErrorCode::SessionFull,
                fmt::format("Session is full ({} collaborators)", s->second.max_clients));
    return;
  }
  admit(me, s->second);
}

// Makes the collaborator a member, tells the host, then sends the collaborator its status with
// relay servers and a resume token. The host has to be in participants_, which holds as long as a
// session is ended before its host is forgotten.
void SessionRegistry::admit(Participant& who, Session& session) {
  who.session = session.id;
  session.collaborators.push_back(who.id);
  ++metrics_.joins_admitted;
  spdlog::info("Collaborator {} joined session {} ({} of {})", who.id, session.id,
               session.collaborators.size(), session.max_clients);
  deliver(participants_.at(session.host), frame(server::PeerJoined{who.id}), Held::Kind::PeerJoined, who.id);
  server::SessionStatus status = status_of(session);
  status.ice_servers = relay_servers(who.id, session);
  status.resume_token = issue_token(who.id, session.id);
  if (status.resume_token) {
    status.client_id = who.id;
    status.resume_grace_secs = grace_secs();
  }
  send(*who.link, status);
}

SessionRegistry::Session* SessionRegistry::session_of(const Participant& p) {
  if (!p.session) return nullptr;
  auto it = sessions_.find(*p.session);
  return it == sessions_.end() ? nullptr : &it->second;
}

// Rounds the remaining time up, so 0.2 s is reported as 1 and not as an ended session, and turns a
// time already past into 0 before the cast to unsigned. The relay servers are left empty; admit()
// fills them in.
server::SessionStatus SessionRegistry::status_of(const Session& session) const {
  const auto left = session.expires_at - Clock::now();
  const auto secs = std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::seconds>(left).count());
  return server::SessionStatus{session.id,
                               session.collaborators.size(),
                               session.max_clients,
                               static_cast<std::uint64_t>(secs),
                               session.password_hash.has_value(),
                               {}};
}

// The credentials last as long as the session. Its remaining time is measured on the registry's
// clock and added to the system clock, because the expiry passed on is a wall-clock time. Without
// a relay the list is empty.
std::vector<IceServer> SessionRegistry::relay_servers(ClientId who, const Session& session) const {
  if (!relay_) return {};
  const auto left = std::chrono::ceil<std::chrono::seconds>(session.expires_at - Clock::now());
  return {relay_->issue(who.to_string(), std::chrono::system_clock::now() + left)};
}

// A host that leaves ends the session for everyone in it, whereas a collaborator gives up just its
// own place and, still registered, may join another session.
void SessionRegistry::on_leave(Participant& from) {
  Session* session = session_of(from);
  if (!session) {
    send_error(*from.link, ErrorCode::SessionNotFound, "Not in a session");
    return;
  }
  if (from.type == ClientType::Host) {
    spdlog::info("Host {} left session {}", from.id, session->id);
    end_session(session->id, "Host ended the session");
    return;
  }
  spdlog::info("Collaborator {} left session {}", from.id, session->id);
  remove_collaborator(*session, from.id);
}

// Messages run between the host and its collaborators, not from one collaborator to another. Both
// directions are checked against the session before anything is sent.
void SessionRegistry::on_relay(Participant& from, const client::Relay& message) {
  Session* session = session_of(from);
  if (!session) {
    send_error(*from.link, ErrorCode::SessionNotFound, "Not in a session");
    return;
  }
  if (from.type == ClientType::Remote) {
    if (message.to != session->host) {
      send_error(*from.link, ErrorCode::Unauthorized, "Collaborators relay only to their session's host");
      return;
    }
  } else if (std::find(session->collaborators.begin(), session->collaborators.end(), message.to) ==
             session->collaborators.end()) {
    send_error(*from.link, ErrorCode::InvalidInput,
               fmt::format("Client {} is not in this session", message.to));
    return;
  }
  // A null link means the recipient is away, which is left to deliver() to handle; this refuses a
  // recipient whose link exists but cannot be reached.
  if (const ParticipantLink* to = participants_.at(message.to).link; to && !to->reachable()) {
    send_error(*from.link, ErrorCode::InternalError, std::string(kOtherServerUnreachable));
    return;
  }
  spdlog::debug("Relay in session {} from {} to {}", session->id, from.id, message.to);
  // The sender's id is filled in from the registry, so a client cannot relay under another's id.
  auto text = frame(server::Relay{from.id, message.payload});
  // Read before the text is moved into deliver(), after which the pointer is empty.
  const std::size_t size = text->size();
  // False comes back in one case: the recipient is a host that is away and its queue has no room
  // for another relay.
  if (!deliver(participants_.at(message.to), std::move(text), Held::Kind::Relay, from.id)) {
    send_error(*from.link, ErrorCode::InternalError,
               "The host is reconnecting; the message was not delivered");
    return;
  }
  ++metrics_.relayed_messages;
  metrics_.relayed_bytes += size;
}

void SessionRegistry::on_kick(Participant& from, const client::KickClient& message) {
  Session* session = session_of(from);
  if (!session) {
    send_error(*from.link, ErrorCode::SessionNotFound, "Not in a session");
    return;
  }
  if (from.type != ClientType::Host) {
    send_error(*from.link, ErrorCode::Unauthorized, "Only the host removes collaborators");
    return;
  }
  // The target has to be a member of the host's own session, so a host cannot remove somebody from
  // another one.
  auto& members = session->collaborators;
  if (std::find(members.begin(), members.end(), message.client_id) == members.end()) {
    send_error(*from.link, ErrorCode::InvalidInput,
               fmt::format("Client {} is not in this session", message.client_id));
    return;
  }
  spdlog::info("Host {} removed collaborator {} from session {}", from.id, message.client_id, session->id);
  // An away collaborator has no link to tell. For a connected one the close waits until the Kicked
  // message has been flushed.
  if (ParticipantLink* target_link = participants_.at(message.client_id).link) {
    send(*target_link, server::Kicked{message.reason});
    target_link->close_after_flush("Removed by host");
  }
  remove_collaborator(*session, message.client_id);
  // A removed collaborator is done: it reconnects to try again, and its token no longer opens anything.
  forget_participant(message.client_id);
}

void SessionRegistry::on_window_list(Participant& from, const client::WindowList& message) {
  Session* session = session_of(from);
  if (!session) {
    send_error(*from.link, ErrorCode::SessionNotFound, "Not in a session");
    return;
  }
  if (from.type != ClientType::Host) {
    send_error(*from.link, ErrorCode::Unauthorized, "Only the host sends the window list");
    return;
  }
  auto text = frame(server::WindowList{message.windows});
  // The members share one serialised frame; for those who are away it is held until they resume.
  for (const auto& id : session->collaborators) deliver(participants_.at(id), text);
}

void SessionRegistry::on_status(Participant& from) {
  Session* session = session_of(from);
  if (!session) {
    send_error(*from.link, ErrorCode::SessionNotFound, "Not in a session");
    return;
  }
  send(*from.link, status_of(*session));
}

// Takes a collaborator out of the session and tells the host, but leaves it registered with its
// connection open. Callers that are done with the participant follow up with forget_participant().
void SessionRegistry::remove_collaborator(Session& session, ClientId who) {
  std::erase(session.collaborators, who);
  tokens_.revoke(who);
  if (auto p = participants_.find(who); p != participants_.end()) p->second.session.reset();
  deliver(participants_.at(session.host), frame(server::PeerLeft{who}), Held::Kind::PeerLeft, who);
}

// Ends a session and forgets its collaborators, closing the links of those connected. The host
// stays registered without a session, and telling or dropping it is left to the caller. The id
// comes by value because callers pass the one inside the session that is erased here. An unknown
// id does nothing.
void SessionRegistry::end_session(SessionId id, const std::string& reason) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  // Moved out and erased before the members are dealt with, so the session can no longer be found
  // while it is being taken apart and its member list stays readable.
  Session session = std::move(it->second);
  sessions_.erase(it);
  if (places_) places_->session_closed(id);
  auto kicked = frame(server::Kicked{reason});
  for (const auto& member : session.collaborators) {
    auto p = participants_.find(member);
    if (p == participants_.end()) continue;
    if (ParticipantLink* link = p->second.link) {
      link->deliver(kicked);
      link->close_after_flush(reason);
    }
    forget_participant(member);
  }
  tokens_.forget_session(id);
  if (others_) others_->session_closed(id);
  if (auto host = participants_.find(session.host); host != participants_.end()) host->second.session.reset();
  spdlog::info("Session {} ended: {}", id, reason);
}

// A dropped participant with a session is kept for the grace period, if one is configured; an
// orderly close, a participant without a session or a grace of zero removes it at once. A
// connection no longer in the map has been dealt with already.
void SessionRegistry::disconnected_here(ParticipantLink& link, Departure how) {
  auto it = connections_.find(&link);
  if (it == connections_.end()) return;
  if (it->second.forwarded) {
    others_->forward_gone(link, how == Departure::Orderly);
    connections_.erase(it);
    return;
  }
  if (it->second.client) {
    const ClientId id = *it->second.client;
    Participant& me = participants_.at(id);
    Session* session = session_of(me);
    if (session && how == Departure::Dropped && limits_.resume_grace.count() > 0) {
      go_away(me, *session);
      connections_.erase(it);
      return;
    }
    gone_for_good(id);
  }
  // Erased by key because gone_for_good() has already removed the entry of a registered client,
  // which makes the iterator invalid; a second erase by key does no harm.
  connections_.erase(&link);
}

// Ends the participant's part in its session, then the participant itself. The order matters:
// end_session() and remove_collaborator() still need the entries that forget_participant() erases.
void SessionRegistry::gone_for_good(ClientId id) {
  Participant& me = participants_.at(id);
  if (Session* session = session_of(me)) {
    if (me.type == ClientType::Host) {
      spdlog::info("Host {} disconnected", id);
      end_session(session->id, "Host ended the session");
    } else {
      spdlog::info("Collaborator {} disconnected from session {}", id, session->id);
      remove_collaborator(*session, id);
    }
  }
  forget_participant(id);
}

// Marks a participant as away: a null link, a deadline and an entry in away_ go together. It stays
// a member, so an absent collaborator still takes up one of the session's places, and deliver()
// holds its messages.
void SessionRegistry::go_away(Participant& who, const Session& session) {
  who.link = nullptr;
  who.away_until = Clock::now() + limits_.resume_grace;
  away_.insert(who.id);
  if (who.type == ClientType::Host) {
    spdlog::info("Host {} lost its connection; session {} is kept for {} s", who.id, session.id,
                 limits_.resume_grace.count());
  } else {
    spdlog::info("Collaborator {} lost its connection; its place in session {} is kept for {} s", who.id,
                 session.id, limits_.resume_grace.count());
  }
}

// Removes the participant with its connection, token and away mark, and does nothing for an
// unknown id. The connection entry holds a share in the link, so callers send their last messages
// before this call. The session's member list is not touched here.
void SessionRegistry::forget_participant(ClientId who) {
  auto p = participants_.find(who);
  if (p == participants_.end()) return;
  if (ParticipantLink* link = p->second.link) connections_.erase(link);
  tokens_.revoke(who);
  away_.erase(who);
  participants_.erase(p);
}

// Sends at once over a live link, otherwise holds the text for the resume. A full queue is treated
// by role: a host's refuses further relays and the sender is told, a collaborator's gives up its
// oldest entry.
bool SessionRegistry::deliver(Participant& to, std::shared_ptr<const std::string> text, Held::Kind kind,
                              ClientId about) {
  if (to.link) {
    to.link->deliver(std::move(text));
    return true;
  }
  auto& held = to.held;
  if (to.type == ClientType::Host) {
    if (kind == Held::Kind::PeerLeft) {
      // Came and went while the host was away: it hears of neither, nor of what it sent.
      const auto joined = std::find_if(held.begin(), held.end(), [&](const Held& h) {
        return h.kind == Held::Kind::PeerJoined && h.about == about;
      });
      // Say the host drops, then A joins, relays twice and leaves: the queue holds three entries
      // about A, and they go together. Had A joined before the drop, no arrival would be queued,
      // so its relays stay and the departure is added behind them.
      if (joined != held.end()) {
        std::erase_if(held, [&](const Held& h) { return h.about == about; });
        return true;
      }
    }
    // Arrivals and departures are always kept (there are at most two per collaborator); relays only up
    // to the bound.
    if (kind == Held::Kind::Relay && held.size() >= kMaxHeldMessages) return false;
  } else if (held.size() >= kMaxHeldMessages) {
    held.pop_front();
  }
  held.push_back(Held{std::move(text), kind, about});
  return true;
}

// Gives nothing when there is no grace period or no random bytes; the participant then takes part
// as usual but cannot resume. Other servers are told of the token for the session's remaining
// time, rounded up.
std::optional<std::string> SessionRegistry::issue_token(ClientId who, SessionId session) {
  if (limits_.resume_grace.count() <= 0) return std::nullopt;
  auto token = tokens_.issue(who, session);
  if (!token) spdlog::error("No resume token for {}: the system gave no random bytes", who);
  if (token && others_) {
    if (auto s = sessions_.find(session); s != sessions_.end()) {
      others_->token_issued(*token, session,
                            std::chrono::ceil<std::chrono::seconds>(s->second.expires_at - Clock::now()));
    }
  }
  return token;
}

std::optional<std::uint32_t> SessionRegistry::grace_secs() const {
  if (limits_.resume_grace.count() <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(limits_.resume_grace.count());
}

void SessionRegistry::expire_grace(Clock::time_point now) {
  // The ids are collected first because gone_for_good() erases from away_, and ending a host's
  // session can remove further ids from it.
  std::vector<ClientId> ended;
  for (const auto& id : away_) {
    if (*participants_.at(id).away_until <= now) ended.push_back(id);
  }
  for (const auto& id : ended) {
    auto p = participants_.find(id);
    if (p == participants_.end()) continue;  // went with a session that ended before it
    gone_for_good(id);                       // as a drop without a grace period ends things
  }
}

// Run by the periodic sweep with one time for the whole pass. Sessions go before grace periods, so
// away members of an expired session leave with it and are not handled a second time.
void SessionRegistry::expire_sessions(Clock::time_point now) {
  // Collected first, since end_session() erases from the map being walked.
  std::vector<SessionId> expired;
  for (const auto& [id, session] : sessions_) {
    if (session.expires_at <= now) expired.push_back(id);
  }
  for (const auto& id : expired) {
    // Read before end_session(), which erases the session it comes from.
    const ClientId host = sessions_.at(id).host;
    end_session(id, "Session expired");
    // The host's session is over and it cannot register again on this connection.
    auto p = participants_.find(host);
    if (p == participants_.end()) continue;
    // end_session() does not speak to the host, so it is told here, and its message is flushed
    // before the link closes. An away host has no link and is just forgotten.
    if (ParticipantLink* link = p->second.link) {
      send_error(*link, ErrorCode::SessionExpired, "Session expired");
      link->close_after_flush("Session expired");
    }
    forget_participant(host);
  }
  expire_grace(now);
  join_limiter_->prune(now);
}

// Says goodbye on the place's own connections, takes its sessions out of the shared directory and
// empties the maps without the usual notices to each participant.
void SessionRegistry::shutdown() {
  auto text = frame(server::Error{ErrorCode::ServerShutdown, "Server is shutting down"});
  auto goodbye = [&](ParticipantLink& link) {
    link.deliver(text);
    link.close_after_flush("Server shutting down");
  };
  // Each place says it to its own connections only, so nobody hears it twice.
  for (auto& [key, conn] : connections_) {
    if (!conn.remote) goodbye(*conn.link);
  }
  // These are connections of this place whose participants live in another, so they are not in
  // connections_.
  for (auto& [key, r] : routes_) goodbye(*r.link);
  if (places_) {
    for (const auto& [id, session] : sessions_) places_->session_closed(id);
  }
  // With the maps empty, a lookup or password check that finishes later finds neither connection
  // nor participant and returns without answering.
  connections_.clear();
  routes_.clear();
  bouncing_.clear();
  participants_.clear();
  sessions_.clear();
  away_.clear();
}

}  // namespace velarin::signal
