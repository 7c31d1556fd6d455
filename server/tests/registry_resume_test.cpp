// The registry alone, driven frame by frame through in-memory links: what a dropped host or collaborator
// keeps, what it gets back when it resumes, and which tokens are refused. The grace period is run out
// by handing the expiry tick a later time, so nothing here waits.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory_link.h"
#include "resume_tokens.h"
#include "session_registry.h"

namespace velarin::signal {
namespace {

using namespace std::chrono_literals;
using Clock = SessionRegistry::Clock;

using testing::MemoryLink;

class NoPasswordChecks : public PasswordChecker {
 public:
  bool check(std::string, std::string, std::function<void(bool)>) override { return false; }
};

// The one message there must be, of kind T.
template <class T>
std::optional<T> only(const std::vector<ServerMessage>& messages) {
  EXPECT_EQ(messages.size(), 1u);
  if (messages.size() != 1) return std::nullopt;
  const T* wanted = std::get_if<T>(&messages[0]);
  EXPECT_NE(wanted, nullptr) << debug(messages[0]);
  return wanted ? std::optional<T>(*wanted) : std::nullopt;
}

std::string error_code_of(const std::vector<ServerMessage>& messages) {
  auto error = only<server::Error>(messages);
  return error ? std::string(to_string(error->code)) : "no single error";
}

struct Member {
  std::shared_ptr<MemoryLink> link;
  ClientId id;
  SessionId session;
  std::string token;
};

class Registry {
 public:
  explicit Registry(std::chrono::seconds grace = 60s, std::uint32_t max_failed_joins = 5) {
    limits_.resume_grace = grace;
    limits_.max_failed_joins = max_failed_joins;
    registry_ = std::make_unique<SessionRegistry>(limits_, passwords_, metrics_);
  }

  std::shared_ptr<MemoryLink> connect(std::string address = "192.0.2.7") {
    auto link = std::make_shared<MemoryLink>(std::move(address));
    registry_->connected(link);
    return link;
  }
  void send(MemoryLink& link, const ClientMessage& message) { registry_->received(link, to_json(message)); }

  Member host() {
    Member m{connect(), {}, {}, {}};
    send(*m.link, client::Register{});
    if (auto r = only<server::Registered>(m.link->take())) {
      m.id = r->client_id;
      m.session = r->session_id;
      m.token = r->resume_token.value_or("");
    }
    return m;
  }

  // Registered, joined, and the host's peer_joined taken (unless the host is away: no link).
  Member collaborator(Member& host, std::string address = "192.0.2.7") {
    Member m{connect(std::move(address)), {}, host.session, {}};
    send(*m.link, client::Register{ClientType::Remote, std::nullopt, std::nullopt, kProtocolVersion});
    if (auto r = only<server::Registered>(m.link->take())) m.id = r->client_id;
    send(*m.link, client::JoinSession{host.session, std::nullopt});
    if (auto s = only<server::SessionStatus>(m.link->take())) {
      m.token = s->resume_token.value_or("");
      if (s->resume_token) {
        EXPECT_EQ(s->client_id, m.id);
      }
    }
    if (host.link) {
      auto joined = only<server::PeerJoined>(host.link->take());
      EXPECT_TRUE(joined && joined->peer_id == m.id);
    }
    return m;
  }

  void drop(Member& m) { registry_->disconnected(*m.link, Departure::Dropped); }
  void close(Member& m) { registry_->disconnected(*m.link, Departure::Orderly); }

  // A new connection that resumes with `token`; its first answer is left on the link.
  std::shared_ptr<MemoryLink> resume(const std::string& token, std::string address = "192.0.2.7") {
    auto link = connect(std::move(address));
    send(*link, client::ResumeSession{token});
    return link;
  }

  void tick(std::chrono::seconds later) { registry_->expire_sessions(Clock::now() + later); }

  SessionRegistry& operator*() { return *registry_; }
  SessionRegistry* operator->() { return registry_.get(); }
  const ServerMetrics& metrics() const { return metrics_; }

 private:
  SignalLimits limits_;
  NoPasswordChecks passwords_;
  ServerMetrics metrics_;
  std::unique_ptr<SessionRegistry> registry_;
};

nlohmann::json payload(int n) {
  return {{"n", n}, {"type", "IceCandidate"}};
}

TEST(ResumeTokens, FreshBase64urlSecretsLookedUpByDigest) {
  auto a = new_resume_token();
  auto b = new_resume_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 43u);
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(*a, *b);

  ResumeTokens tokens;
  const ClientId owner = ClientId::random();
  const SessionId session = SessionId::random();
  const std::string first = tokens.issue(owner, session).value();
  EXPECT_EQ(tokens.find(first).kind, ResumeTokens::Kind::Live);
  EXPECT_EQ(tokens.find(first).owner, owner);
  const std::string second = tokens.issue(owner, session).value();
  EXPECT_EQ(tokens.find(first).kind, ResumeTokens::Kind::Spent);
  EXPECT_EQ(tokens.find(second).kind, ResumeTokens::Kind::Live);
  std::string altered = second;
  altered[10] = altered[10] == 'A' ? 'B' : 'A';
  EXPECT_EQ(tokens.find(altered).kind, ResumeTokens::Kind::Unknown);
  EXPECT_EQ(tokens.find(second + "=").kind, ResumeTokens::Kind::Malformed);
  EXPECT_EQ(tokens.find(second.substr(1)).kind, ResumeTokens::Kind::Malformed);
  EXPECT_EQ(tokens.find(std::string(42, 'A') + "+").kind, ResumeTokens::Kind::Malformed);
  EXPECT_EQ(tokens.find("").kind, ResumeTokens::Kind::Malformed);
  tokens.revoke(owner);
  EXPECT_EQ(tokens.find(second).kind, ResumeTokens::Kind::Spent);
  tokens.forget_session(session);
  EXPECT_EQ(tokens.find(first).kind, ResumeTokens::Kind::Unknown);
  EXPECT_EQ(tokens.size(), 0u);
}

TEST(RegistryResume, HostDropHoldsEverythingForItInOrderUntilItResumes) {
  Registry r;
  Member host = r.host();
  ASSERT_EQ(host.token.size(), 43u);
  Member collab = r.collaborator(host);
  r.drop(host);
  EXPECT_EQ(r->away_count(), 1u);

  // The session goes on: relays are held, a join is admitted, the collaborator hears nothing amiss.
  for (int i = 0; i < 3; ++i) r.send(*collab.link, client::Relay{host.id, payload(i)});
  host.link = nullptr;
  Member late = r.collaborator(host);
  EXPECT_TRUE(collab.link->take().empty());
  EXPECT_FALSE(late.token.empty());

  auto back = r.resume(host.token);
  auto got = back->take();
  ASSERT_EQ(got.size(), 5u);
  const auto* resumed = std::get_if<server::Resumed>(&got[0]);
  ASSERT_NE(resumed, nullptr) << debug(got[0]);
  EXPECT_EQ(resumed->client_id, host.id);
  EXPECT_EQ(resumed->session_id, host.session);
  EXPECT_EQ(resumed->resume_grace_secs, 60u);
  EXPECT_EQ(resumed->resume_token.size(), 43u);
  EXPECT_NE(resumed->resume_token, host.token);
  for (int i = 0; i < 3; ++i) {
    const auto* relay = std::get_if<server::Relay>(&got[1 + i]);
    ASSERT_NE(relay, nullptr) << debug(got[1 + i]);
    EXPECT_EQ(relay->from, collab.id);
    EXPECT_EQ(relay->payload, payload(i));
  }
  const auto* joined = std::get_if<server::PeerJoined>(&got[4]);
  ASSERT_NE(joined, nullptr) << debug(got[4]);
  EXPECT_EQ(joined->peer_id, late.id);
  EXPECT_EQ(r->away_count(), 0u);
  EXPECT_EQ(r.metrics().resumes, 1u);

  // It is the host again on the new connection; the grace tick no longer touches it.
  r.tick(120s);
  r.send(*back, client::Relay{collab.id, payload(9)});
  auto down = only<server::Relay>(collab.link->take());
  ASSERT_TRUE(down);
  EXPECT_EQ(down->from, host.id);
  EXPECT_EQ(r->session_count(), 1u);
}

TEST(RegistryResume, HostGraceRunningOutEndsTheSessionAsADisconnectDid) {
  Registry r(30s);
  Member host = r.host();
  Member collab = r.collaborator(host);
  r.drop(host);
  r.tick(29s);
  EXPECT_TRUE(collab.link->take().empty());
  EXPECT_EQ(r->session_count(), 1u);

  r.tick(31s);
  auto kicked = only<server::Kicked>(collab.link->take());
  ASSERT_TRUE(kicked);
  EXPECT_EQ(kicked->reason, "Host ended the session");
  EXPECT_TRUE(collab.link->closed());
  EXPECT_EQ(r->session_count(), 0u);
  EXPECT_EQ(r->away_count(), 0u);
  // Both tokens went with the session.
  EXPECT_EQ(error_code_of(r.resume(host.token)->take()), "session_not_found");
  EXPECT_EQ(error_code_of(r.resume(collab.token)->take()), "session_not_found");
}

TEST(RegistryResume, CollaboratorDropKeepsItsPlaceAndWhatTheHostSent) {
  Registry r;
  Member host = r.host();
  Member collab = r.collaborator(host);
  r.drop(collab);
  for (int i = 0; i < 2; ++i) r.send(*host.link, client::Relay{collab.id, payload(i)});
  r.send(*host.link, client::WindowList{{}});
  r.tick(59s);
  EXPECT_TRUE(host.link->take().empty()) << "no peer_left within the grace period";

  auto back = r.resume(collab.token);
  auto got = back->take();
  ASSERT_EQ(got.size(), 4u);
  const auto* resumed = std::get_if<server::Resumed>(&got[0]);
  ASSERT_NE(resumed, nullptr) << debug(got[0]);
  EXPECT_EQ(resumed->client_id, collab.id);
  EXPECT_EQ(resumed->session_id, host.session);
  EXPECT_EQ(std::get<server::Relay>(got[1]).payload, payload(0));
  EXPECT_EQ(std::get<server::Relay>(got[2]).payload, payload(1));
  EXPECT_TRUE(std::holds_alternative<server::WindowList>(got[3]));
  EXPECT_TRUE(host.link->take().empty()) << "the host hears nothing of a resume";

  // Same place: its relays reach the host under the same id.
  r.send(*back, client::Relay{host.id, payload(5)});
  auto up = only<server::Relay>(host.link->take());
  ASSERT_TRUE(up);
  EXPECT_EQ(up->from, collab.id);

  // Dropped again and gone for good: the host is told once the grace runs out.
  Member again{back, collab.id, collab.session, resumed->resume_token};
  r.drop(again);
  r.tick(61s);
  auto left = only<server::PeerLeft>(host.link->take());
  ASSERT_TRUE(left);
  EXPECT_EQ(left->peer_id, collab.id);
  EXPECT_EQ(error_code_of(r.resume(again.token)->take()), "unauthorized");
}

TEST(RegistryResume, OrderlyEndsAndNoGraceActAtOnce) {
  struct Case {
    const char* name;
    std::chrono::seconds grace;
    bool host_goes;
    Departure how;
  };
  const Case cases[] = {
      {"host closes", 60s, true, Departure::Orderly},
      {"collaborator closes", 60s, false, Departure::Orderly},
      {"host drops without grace", 0s, true, Departure::Dropped},
      {"collaborator drops without grace", 0s, false, Departure::Dropped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r(c.grace);
    Member host = r.host();
    Member collab = r.collaborator(host);
    r->disconnected(c.host_goes ? *host.link : *collab.link, c.how);
    if (c.host_goes) {
      auto kicked = only<server::Kicked>(collab.link->take());
      ASSERT_TRUE(kicked);
      EXPECT_EQ(kicked->reason, "Host ended the session");
      EXPECT_EQ(r->session_count(), 0u);
    } else {
      auto left = only<server::PeerLeft>(host.link->take());
      ASSERT_TRUE(left);
      EXPECT_EQ(left->peer_id, collab.id);
    }
    EXPECT_EQ(r->away_count(), 0u);
  }
}

TEST(RegistryResume, WithoutGraceNoTokensAreHandedOut) {
  Registry r(0s);
  auto link = r.connect();
  r.send(*link, client::Register{});
  auto registered = only<server::Registered>(link->take());
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->resume_token, std::nullopt);
  EXPECT_EQ(registered->resume_grace_secs, std::nullopt);
  Member host{link, registered->client_id, registered->session_id, {}};
  Member collab = r.collaborator(host);
  EXPECT_EQ(collab.token, "");
  EXPECT_EQ(error_code_of(r.resume(std::string(43, 'A'))->take()), "session_not_found");
}

TEST(RegistryResume, RefusedTokens) {
  struct Case {
    const char* name;
    const char* code;
  };
  const Case cases[] = {
      {"not a token at all", "unauthorized"},
      {"used once already", "unauthorized"},
      {"of a removed collaborator", "unauthorized"},
      {"of a collaborator that left", "unauthorized"},
      {"of a collaborator whose grace ran out", "unauthorized"},
      {"of a session that ended", "session_not_found"},
      {"never handed out (or by a server before a restart)", "session_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    Member host = r.host();
    Member collab = r.collaborator(host);
    std::string token;
    const std::string name = c.name;
    if (name == "not a token at all") {
      token = "not-a-token";
    } else if (name == "used once already") {
      r.drop(collab);
      ASSERT_TRUE(only<server::Resumed>(r.resume(collab.token)->take()));
      token = collab.token;
    } else if (name == "of a removed collaborator") {
      r.drop(collab);
      r.send(*host.link, client::KickClient{collab.id, std::nullopt});
      EXPECT_TRUE(only<server::PeerLeft>(host.link->take()));
      token = collab.token;
    } else if (name == "of a collaborator that left") {
      r.send(*collab.link, client::LeaveSession{});
      token = collab.token;
    } else if (name == "of a collaborator whose grace ran out") {
      r.drop(collab);
      r.tick(61s);
      token = collab.token;
    } else if (name == "of a session that ended") {
      r.send(*host.link, client::LeaveSession{});
      token = host.token;
    } else {
      token = *new_resume_token();
    }
    auto link = r.resume(token);
    EXPECT_EQ(error_code_of(link->take()), c.code);
    EXPECT_FALSE(link->closed()) << "the connection stays open after a refusal";
    // Refused, the connection is nobody: it may register as usual.
    r.send(*link, client::GetSessionStatus{});
    EXPECT_EQ(error_code_of(link->take()), "unauthorized");
  }
}

TEST(RegistryResume, InvalidTokensCountAsFailedJoinsOfTheAddress) {
  Registry r(60s, 3);
  Member host = r.host();
  Member collab = r.collaborator(host, "198.51.100.9");
  r.drop(collab);
  // Unknown tokens (a restarted server) do not count; invalid ones do, up to the limit.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(error_code_of(r.resume(*new_resume_token(), "198.51.100.9")->take()), "session_not_found");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(error_code_of(r.resume("guess", "198.51.100.9")->take()), "unauthorized");
  EXPECT_EQ(error_code_of(r.resume(collab.token, "198.51.100.9")->take()), "rate_limited");
  auto joiner = r.connect("198.51.100.9");
  r.send(*joiner, client::Register{ClientType::Remote, std::nullopt, std::nullopt, kProtocolVersion});
  joiner->take();
  r.send(*joiner, client::JoinSession{host.session, std::nullopt});
  EXPECT_EQ(error_code_of(joiner->take()), "rate_limited");
  // Another address is not held back, and the place was kept meanwhile.
  EXPECT_TRUE(only<server::Resumed>(r.resume(collab.token, "203.0.113.5")->take()));
}

TEST(RegistryResume, AResumeSupersedesAConnectionNotYetSeenToDrop) {
  Registry r;
  Member host = r.host();
  Member collab = r.collaborator(host);
  auto fresh = r.resume(host.token);
  ASSERT_TRUE(only<server::Resumed>(fresh->take()));
  EXPECT_TRUE(host.link->closed());
  EXPECT_EQ(host.link->close_reason(), "Superseded by a resumed connection");
  // The old connection ending later changes nothing.
  r.drop(host);
  r.close(host);
  EXPECT_TRUE(collab.link->take().empty());
  EXPECT_EQ(r->away_count(), 0u);
  r.send(*collab.link, client::Relay{host.id, payload(1)});
  EXPECT_TRUE(only<server::Relay>(fresh->take()));
}

TEST(RegistryResume, HeldMessagesAreBounded) {
  Registry r;
  Member host = r.host();
  Member collab = r.collaborator(host);

  // To an away collaborator: the newest are kept.
  r.drop(collab);
  for (int i = 0; i < 300; ++i) r.send(*host.link, client::Relay{collab.id, payload(i)});
  EXPECT_TRUE(host.link->take().empty());
  auto got = r.resume(collab.token)->take();
  ASSERT_EQ(got.size(), 1u + kMaxHeldMessages);
  EXPECT_EQ(std::get<server::Relay>(got[1]).payload, payload(300 - static_cast<int>(kMaxHeldMessages)));
  EXPECT_EQ(std::get<server::Relay>(got.back()).payload, payload(299));

  // To an away host: relays past the bound are refused to their sender.
  r.drop(host);
  auto sender = r.resume(std::get<server::Resumed>(got[0]).resume_token);
  ASSERT_TRUE(only<server::Resumed>(sender->take()));
  for (std::size_t i = 0; i < kMaxHeldMessages; ++i) r.send(*sender, client::Relay{host.id, payload(1)});
  EXPECT_TRUE(sender->take().empty());
  r.send(*sender, client::Relay{host.id, payload(2)});
  auto refused = only<server::Error>(sender->take());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, ErrorCode::InternalError);
  EXPECT_EQ(refused->message, "The host is reconnecting; the message was not delivered");

  // Arrivals still get in; one that came and went while the host was away leaves no trace.
  host.link = nullptr;
  Member passing = r.collaborator(host);
  r.send(*passing.link, client::Relay{host.id, payload(3)});
  r.send(*passing.link, client::LeaveSession{});
  Member staying = r.collaborator(host);
  auto back = r.resume(host.token)->take();
  ASSERT_EQ(back.size(), 1u + kMaxHeldMessages + 1u);
  const auto* joined = std::get_if<server::PeerJoined>(&back.back());
  ASSERT_NE(joined, nullptr) << debug(back.back());
  EXPECT_EQ(joined->peer_id, staying.id);
  for (const auto& m : back) {
    if (const auto* relay = std::get_if<server::Relay>(&m)) {
      EXPECT_EQ(relay->from, collab.id);
    }
  }
}

TEST(RegistryResume, RemovingAnAwayCollaboratorTellsTheHostAndEndsItsPlace) {
  Registry r;
  Member host = r.host();
  Member collab = r.collaborator(host);
  r.drop(collab);
  r.send(*host.link, client::KickClient{collab.id, "Connection denied by host"});
  auto left = only<server::PeerLeft>(host.link->take());
  ASSERT_TRUE(left);
  EXPECT_EQ(left->peer_id, collab.id);
  EXPECT_EQ(r->away_count(), 0u);
  r.tick(61s);
  EXPECT_TRUE(host.link->take().empty()) << "no second peer_left when the grace would have run out";
}

}  // namespace
}  // namespace velarin::signal
