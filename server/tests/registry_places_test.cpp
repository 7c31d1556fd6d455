// Two registries as two places, their notes held in queues the test empties in the order it chooses,
// so that every event of a moving participant can be caught on its way: sent to the old holder after it
// let the participant go, arriving while the origin waits for its marker, or the connection's end
// crossing the move. What the host reads must be what the collaborator sent, in the order it sent it.

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory_link.h"
#include "session_registry.h"

namespace velarin::signal {
namespace {

using namespace std::chrono_literals;

using Link = testing::MemoryLink;

// A link to a connection of another place; one thread here, so deliveries go straight through.
class TestRemoteLink : public RemoteLink {
 public:
  TestRemoteLink(PlaceId origin, std::shared_ptr<ParticipantLink> local)
      : origin_(origin), local_(std::move(local)) {}
  void deliver(std::shared_ptr<const std::string> text) override { local_->deliver(std::move(text)); }
  void close_after_flush(std::string reason) override { local_->close_after_flush(std::move(reason)); }
  const std::string& remote_address() const override { return local_->remote_address(); }
  PlaceId origin() const override { return origin_; }
  LinkKey origin_key() const override { return local_.get(); }

 private:
  PlaceId origin_;
  std::shared_ptr<ParticipantLink> local_;
};

class NoPasswordChecks : public PasswordChecker {
 public:
  bool check(std::string, std::string, std::function<void(bool)>) override { return false; }
};

struct World;

class TestPlaces : public Places {
 public:
  TestPlaces(PlaceId here, World& world) : here_(here), world_(world) {}
  PlaceId here() const override { return here_; }
  std::optional<PlaceId> session_place(SessionId session) const override;
  void session_opened(SessionId session) override;
  void session_closed(SessionId session) override;
  std::optional<PlaceId> token_place(std::uint64_t key) const override;
  void token_kept(std::uint64_t key, bool kept) override;
  std::shared_ptr<RemoteLink> remote_link(std::shared_ptr<ParticipantLink> local) override {
    return std::make_shared<TestRemoteLink>(here_, std::move(local));
  }
  void send(PlaceId to, PlaceNote note) override;

 private:
  PlaceId here_;
  World& world_;
};

struct World {
  World() {
    limits.resume_grace = 60s;
    for (PlaceId p = 0; p < 2; ++p) {
      places.push_back(std::make_unique<TestPlaces>(p, *this));
      registries.push_back(std::make_unique<SessionRegistry>(limits, passwords, metrics));
      registries.back()->join_places(*places.back(), limiter);
    }
  }
  // Delivers what waits for `place`, the notes that causes included, until its queue is empty.
  void pump(PlaceId place) {
    while (!queues[place].empty()) {
      PlaceNote note = std::move(queues[place].front());
      queues[place].pop_front();
      registries[place]->take(std::move(note));
    }
  }
  void settle() {
    for (int i = 0; i < 10 && !(queues[0].empty() && queues[1].empty()); ++i) {
      pump(0);
      pump(1);
    }
  }
  std::shared_ptr<Link> connect(PlaceId place) {
    auto link = std::make_shared<Link>();
    registries[place]->connected(link);
    return link;
  }
  void send(PlaceId place, Link& link, const ClientMessage& message) {
    registries[place]->received(link, to_json(message));
  }

  SignalLimits limits;
  NoPasswordChecks passwords;
  ServerMetrics metrics;
  JoinLimiter limiter{1000, 60s};
  std::map<SessionId, PlaceId> sessions;
  std::map<std::uint64_t, PlaceId> tokens;
  std::deque<PlaceNote> queues[2];
  std::vector<std::unique_ptr<TestPlaces>> places;
  std::vector<std::unique_ptr<SessionRegistry>> registries;
};

std::optional<PlaceId> TestPlaces::session_place(SessionId session) const {
  auto it = world_.sessions.find(session);
  return it == world_.sessions.end() ? std::nullopt : std::optional<PlaceId>(it->second);
}
void TestPlaces::session_opened(SessionId session) {
  world_.sessions[session] = here_;
}
void TestPlaces::session_closed(SessionId session) {
  world_.sessions.erase(session);
}
std::optional<PlaceId> TestPlaces::token_place(std::uint64_t key) const {
  auto it = world_.tokens.find(key);
  return it == world_.tokens.end() ? std::nullopt : std::optional<PlaceId>(it->second);
}
void TestPlaces::token_kept(std::uint64_t key, bool kept) {
  if (kept) {
    world_.tokens[key] = here_;
  } else {
    world_.tokens.erase(key);
  }
}
void TestPlaces::send(PlaceId to, PlaceNote note) {
  world_.queues[to].push_back(std::move(note));
}

struct Member {
  std::shared_ptr<Link> link;
  ClientId id;
  SessionId session;
};

Member host_on(World& w, PlaceId place) {
  Member m{w.connect(place), {}, {}};
  w.send(place, *m.link, client::Register{});
  auto messages = m.link->take();
  EXPECT_EQ(messages.size(), 1u);
  if (auto* r = messages.empty() ? nullptr : std::get_if<server::Registered>(&messages[0])) {
    m.id = r->client_id;
    m.session = r->session_id;
  }
  return m;
}

Member collaborator_on(World& w, PlaceId place) {
  Member m{w.connect(place), {}, {}};
  w.send(place, *m.link, client::Register{ClientType::Remote, std::nullopt, std::nullopt, kProtocolVersion});
  auto messages = m.link->take();
  EXPECT_EQ(messages.size(), 1u);
  if (auto* r = messages.empty() ? nullptr : std::get_if<server::Registered>(&messages[0]))
    m.id = r->client_id;
  return m;
}

client::Relay numbered(ClientId to, int n) {
  return client::Relay{to, {{"n", n}}};
}

// The numbers of the relays among `messages`, in order; -1 for anything else.
std::vector<int> relay_numbers(const std::vector<ServerMessage>& messages) {
  std::vector<int> out;
  for (const auto& m : messages) {
    const auto* relay = std::get_if<server::Relay>(&m);
    out.push_back(relay ? relay->payload.value("n", -2) : -1);
  }
  return out;
}

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

TEST(RegistryPlaces, EventsOfAMovingCollaboratorKeepTheirOrder) {
  World w;
  Member first = host_on(w, 0);
  Member second = host_on(w, 1);
  Member collab = collaborator_on(w, 1);

  // To the first host's place and in: what it sends there arrives in order.
  w.send(1, *collab.link, client::JoinSession{first.session, std::nullopt});
  w.send(1, *collab.link, numbered(first.id, 0));
  w.settle();
  ASSERT_EQ(collab.link->take().size(), 1u);  // session_status
  auto at_first = first.link->take();
  ASSERT_EQ(at_first.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<server::PeerJoined>(at_first[0]));
  EXPECT_EQ(relay_numbers({at_first[1]}), std::vector<int>{0});

  // Leave, then join the session back home with relays right behind, caught at every step of the move.
  w.send(1, *collab.link, client::LeaveSession{});
  w.send(1, *collab.link, client::JoinSession{second.session, std::nullopt});
  for (int i = 0; i < 5; ++i) w.send(1, *collab.link, numbered(second.id, i));
  w.pump(0);  // the leave and the join: the collaborator goes home; the relays come back from here
  for (int i = 5; i < 10; ++i) w.send(1, *collab.link, numbered(second.id, i));  // still sent to place 0
  w.pump(1);  // adopted and moved: the marker is out, new events wait
  for (int i = 10; i < 15; ++i) w.send(1, *collab.link, numbered(second.id, i));
  EXPECT_EQ(w.registries[1]->connection_count(), 2u);
  w.settle();

  auto at_second = second.link->take();
  ASSERT_FALSE(at_second.empty());
  EXPECT_TRUE(std::holds_alternative<server::PeerJoined>(at_second[0]));
  at_second.erase(at_second.begin());
  EXPECT_EQ(relay_numbers(at_second), range(0, 15));
  auto left = first.link->take();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<server::PeerLeft>(left[0]));
  EXPECT_EQ(w.registries[0]->connection_count(), 1u);
  EXPECT_EQ(w.registries[1]->connection_count(), 2u);
}

TEST(RegistryPlaces, AConnectionEndingWhileItsCollaboratorMovesIsHeardWhereItLands) {
  struct Case {
    const char* name;
    Departure how;
    const char* host_hears;  // peer_left, or nothing while the dropped collaborator may come back
  };
  const Case cases[] = {
      {"closed in order: gone", Departure::Orderly, "peer_left"},
      {"dropped: kept for its grace period", Departure::Dropped, "nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    Member host = host_on(w, 0);
    Member collab = collaborator_on(w, 1);
    w.send(1, *collab.link, client::JoinSession{host.session, std::nullopt});
    w.send(1, *collab.link, numbered(host.id, 0));
    w.registries[1]->disconnected(*collab.link, c.how);
    w.settle();
    auto heard = host.link->take();
    ASSERT_GE(heard.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<server::PeerJoined>(heard[0]));
    EXPECT_EQ(relay_numbers({heard[1]}), std::vector<int>{0});
    if (std::string(c.host_hears) == "peer_left") {
      ASSERT_EQ(heard.size(), 3u);
      EXPECT_TRUE(std::holds_alternative<server::PeerLeft>(heard[2]));
      EXPECT_EQ(w.registries[0]->away_count(), 0u);
    } else {
      EXPECT_EQ(heard.size(), 2u);
      EXPECT_EQ(w.registries[0]->away_count(), 1u);
    }
    // Nothing is left of the connection anywhere.
    EXPECT_EQ(w.registries[0]->connection_count(), 1u);
    EXPECT_EQ(w.registries[1]->connection_count(), 0u);
  }
}

TEST(RegistryPlaces, AnEndSentToThePlaceJustLeftFollowsTheCollaboratorHome) {
  World w;
  Member first = host_on(w, 0);
  Member second = host_on(w, 1);
  Member collab = collaborator_on(w, 1);
  w.send(1, *collab.link, client::JoinSession{first.session, std::nullopt});
  w.settle();
  collab.link->take();
  first.link->take();

  w.send(1, *collab.link, client::LeaveSession{});
  w.send(1, *collab.link, client::JoinSession{second.session, std::nullopt});
  w.send(1, *collab.link, numbered(second.id, 0));
  w.registries[1]->disconnected(*collab.link, Departure::Orderly);  // on its way to place 0 too
  w.settle();

  auto heard = second.link->take();
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<server::PeerJoined>(heard[0]));
  EXPECT_EQ(relay_numbers({heard[1]}), std::vector<int>{0});
  EXPECT_TRUE(std::holds_alternative<server::PeerLeft>(heard[2]));
  EXPECT_EQ(w.registries[0]->connection_count(), 1u);
  EXPECT_EQ(w.registries[1]->connection_count(), 1u);
  EXPECT_TRUE(w.queues[0].empty() && w.queues[1].empty());
}

TEST(RegistryPlaces, AnUnregisteredConnectionResumesWhereItsTokenWasIssued) {
  World w;
  Member host = host_on(w, 0);
  Member collab = collaborator_on(w, 0);
  w.send(0, *collab.link, client::JoinSession{host.session, std::nullopt});
  auto status = collab.link->take();
  ASSERT_EQ(status.size(), 1u);
  const auto* s = std::get_if<server::SessionStatus>(&status[0]);
  ASSERT_TRUE(s && s->resume_token);
  host.link->take();
  w.registries[0]->disconnected(*collab.link, Departure::Dropped);
  w.send(0, *host.link, numbered(collab.id, 7));

  auto again = w.connect(1);
  w.send(1, *again, client::ResumeSession{*s->resume_token});
  w.send(1, *again, numbered(host.id, 8));
  w.settle();
  auto got = again->take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<server::Resumed>(got[0]));
  EXPECT_EQ(relay_numbers({got[1]}), std::vector<int>{7});
  EXPECT_EQ(relay_numbers(host.link->take()), std::vector<int>{8});
  EXPECT_EQ(w.registries[0]->away_count(), 0u);
}

}  // namespace
}  // namespace velarin::signal
