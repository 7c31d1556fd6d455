// The registry's side of other places: connections whose participant lives elsewhere, participants whose
// connection does, and moving one between places with its events kept in order (see session_places.h).

#include <utility>

#include <spdlog/spdlog.h>

#include "session_registry.h"

namespace velarin::signal {

void SessionRegistry::join_places(Places& places, JoinLimiter& limiter) {
  places_ = &places;
  join_limiter_ = &limiter;
  tokens_.watch([&places](std::uint64_t key, bool kept) { places.token_kept(key, kept); });
}

std::size_t SessionRegistry::connection_count() const {
  std::size_t count = 0;
  for (const auto& [key, conn] : connections_) count += conn.remote ? 0 : 1;
  // A participant back home but not settled yet has both.
  for (const auto& [key, r] : routes_) count += r.ended || connections_.contains(key) ? 0 : 1;
  return count;
}

std::optional<PlaceId> SessionRegistry::elsewhere(std::optional<PlaceId> place) const {
  if (!place || *place == places_->here()) return std::nullopt;
  return place;
}

void SessionRegistry::dispatch(ParticipantLink& link, LinkEvent event) {
  if (auto r = routes_.find(&link); r != routes_.end()) {
    route(r->second, std::move(event));
    return;
  }
  switch (event.kind) {
    case LinkEvent::Kind::Text:
      received_here(link, event.text);
      break;
    case LinkEvent::Kind::Refused:
      if (connections_.contains(&link)) send_error(link, event.code, std::move(event.text));
      break;
    case LinkEvent::Kind::Ended:
      disconnected_here(link, event.how);
      break;
  }
}

void SessionRegistry::route(Route& r, LinkEvent event) {
  if (event.kind == LinkEvent::Kind::Ended) r.ended = true;
  if (r.settling) {
    r.held.push_back(std::move(event));
    return;
  }
  places_->send(r.at, note::Event{r.remote, std::move(event)});
}

void SessionRegistry::move_to(PlaceId to, ParticipantLink& link, std::string frame) {
  auto it = connections_.find(&link);
  if (it == connections_.end()) return;
  Connection conn = std::move(it->second);
  connections_.erase(it);
  if (conn.client) participants_.erase(*conn.client);
  if (conn.client) {
    spdlog::debug("Collaborator {} moves to loop {}", *conn.client, to);
  } else {
    spdlog::debug("Connection from {} moves to loop {}", link.remote_address(), to);
  }
  if (conn.remote) {
    // Events already on their way here come back to the origin, which sends them on.
    bouncing_.emplace(&link, conn.remote);
    places_->send(to, note::Adopt{conn.remote, conn.client, std::move(frame)});
    places_->send(conn.remote->origin(), note::Moved{conn.remote->origin_key(), places_->here(), to});
    return;
  }
  // The connection is here and so was its participant: nothing is on its way anywhere.
  auto remote = places_->remote_link(conn.link);
  places_->send(to, note::Adopt{remote, conn.client, std::move(frame)});
  Route route;
  route.link = std::move(conn.link);
  route.remote = std::move(remote);
  route.at = to;
  routes_.emplace(&link, std::move(route));
}

void SessionRegistry::take(PlaceNote n) {
  std::visit([this](auto& concrete) { take(concrete); }, n);
}

void SessionRegistry::take(note::Adopt& n) {
  std::shared_ptr<ParticipantLink> link = n.link;
  std::shared_ptr<RemoteLink> remote = n.link;
  if (n.link->origin() == places_->here()) {
    // Back in its own place: the connection's events are answered here again once settled.
    auto r = routes_.find(n.link->origin_key());
    if (r == routes_.end()) return;
    link = r->second.link;
    remote.reset();
  }
  ParticipantLink& here = *link;
  connections_.insert_or_assign(&here, Connection{link, n.who, std::move(remote), std::nullopt, false});
  if (n.who) {
    Participant& me = participants_[*n.who];
    me.id = *n.who;
    me.type = ClientType::Remote;
    me.link = &here;
  }
  received_here(here, n.frame);
}

void SessionRegistry::take(note::Event& n) {
  const LinkKey key = n.link.get();
  const bool ended = n.event.kind == LinkEvent::Kind::Ended;
  if (connections_.contains(key)) {
    dispatch(*n.link, std::move(n.event));
  } else if (auto b = bouncing_.find(key); b != bouncing_.end()) {
    places_->send(n.link->origin(), note::Bounced{n.link->origin_key(), std::move(n.event)});
    return;
  }
  // Heard or not (a removed participant's connection is no longer heard), its end is told back.
  if (ended) places_->send(n.link->origin(), note::Ended{n.link->origin_key()});
}

void SessionRegistry::take(note::Moved& n) {
  auto r = routes_.find(n.key);
  if (r == routes_.end()) return;
  r->second.at = n.to;
  r->second.settling = true;
  places_->send(n.from, note::Marker{r->second.remote});
}

void SessionRegistry::take(note::Bounced& n) {
  if (auto r = routes_.find(n.key); r != routes_.end()) r->second.bounced.push_back(std::move(n.event));
}

void SessionRegistry::take(note::Marker& n) {
  bouncing_.erase(n.link.get());
  places_->send(n.link->origin(), note::MarkerBack{n.link->origin_key()});
}

void SessionRegistry::take(note::MarkerBack& n) {
  auto r = routes_.find(n.key);
  if (r == routes_.end()) return;
  std::deque<LinkEvent> events = std::move(r->second.bounced);
  for (auto& e : r->second.held) events.push_back(std::move(e));
  r->second.held.clear();
  r->second.bounced.clear();
  std::shared_ptr<ParticipantLink> link = r->second.link;
  if (r->second.at == places_->here()) {
    routes_.erase(r);
  } else {
    r->second.settling = false;
  }
  // Each event finds its way afresh: one of them may move the participant again.
  for (auto& e : events) dispatch(*link, std::move(e));
}

void SessionRegistry::take(note::Ended& n) {
  if (auto r = routes_.find(n.key); r != routes_.end() && r->second.ended && !r->second.settling) {
    routes_.erase(r);
  }
}

}  // namespace velarin::signal
