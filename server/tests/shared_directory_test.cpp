// The keys instances share, read by one instance after another wrote them, in a real redis-server.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "redis_test_loop.h"
#include "shared_directory.h"

namespace velarin::signal {
namespace {

// Runs two directories, each with its own client, against one Redis to show that what instance a
// writes is what instance b reads. The lookup helpers turn callbacks into plain return values by
// driving the event loop until an answer arrives, so the tests read as straight sequences. SetUp
// has to connect both clients before a lookup can succeed, and gives a a heartbeat, since a
// session's home is not reported once its instance's heartbeat has lapsed. Tests that need expiry
// shorten lifetimes and let the loop run past them.
struct SharedDirectoryTest : RedisLoopTest {
  void SetUp() override {
    RedisLoopTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only. Without this check the
    // code below would go on to dereference a redis that may not be there.
    if (HasFatalFailure()) return;
    client_a = std::make_unique<RedisClient>(io.get_executor(), address_of(*redis), "a", quick_backoff());
    client_b = std::make_unique<RedisClient>(io.get_executor(), address_of(*redis), "b", quick_backoff());
    client_a->start();
    client_b->start();
    // start() does not wait for the connection, which comes up while the loop runs. A lookup made
    // before that would fail as not connected.
    ASSERT_TRUE(run_until(io, [&] { return client_a->connected() && client_b->connected(); }));
    a = std::make_unique<SharedDirectory>(*client_a, "instance-a");
    b = std::make_unique<SharedDirectory>(*client_b, "instance-b");
    a->heartbeat(std::chrono::seconds(60));
  }

  // What `b` finds for the session, waiting on the loop.
  Result<SharedDirectory::Lookup> session_seen_by_b(const std::string& address, SessionId id) {
    // The outer optional tells whether the callback has run, the inner Result whether the lookup
    // worked. A timeout becomes the error "no answer", distinct from an error reported by the
    // directory.
    std::optional<Result<SharedDirectory::Lookup>> out;
    b->find_session(address, id, [&](Result<SharedDirectory::Lookup> r) { out = std::move(r); });
    if (!run_until(io, [&] { return out.has_value(); })) return make_error("no answer");
    return std::move(*out);
  }
  Result<SharedDirectory::Lookup> token_seen_by_b(const std::string& address, const std::string& token) {
    std::optional<Result<SharedDirectory::Lookup>> out;
    b->find_token(address, token, [&](Result<SharedDirectory::Lookup> r) { out = std::move(r); });
    if (!run_until(io, [&] { return out.has_value(); })) return make_error("no answer");
    return std::move(*out);
  }
  std::vector<bool> alive(const std::vector<std::string>& instances) {
    std::optional<Result<std::vector<bool>>> out;
    b->alive(instances, [&](Result<std::vector<bool>> r) { out = std::move(r); });
    // A timeout or an error gives an empty vector, which cannot equal the non-empty lists the
    // tests expect.
    if (!run_until(io, [&] { return out.has_value(); }) || !*out) return {};
    return **out;
  }

  // Members are destroyed in reverse order, so the directories go before the clients they were
  // built on. Keep the clients declared first.
  std::unique_ptr<RedisClient> client_a;
  std::unique_ptr<RedisClient> client_b;
  std::unique_ptr<SharedDirectory> a;
  std::unique_ptr<SharedDirectory> b;
};

TEST_F(SharedDirectoryTest, AnotherInstanceFindsTheSessionsHomeUntilItEnds) {
  const SessionId id = SessionId::random();
  auto before = session_seen_by_b("10.0.0.1", id);
  ASSERT_TRUE(before) << before.message();
  // An unknown session is a successful lookup without a home, not an error.
  EXPECT_FALSE(before->home);

  a->own_session(id, std::chrono::seconds(60));
  auto found = session_seen_by_b("10.0.0.1", id);
  ASSERT_TRUE(found) << found.message();
  EXPECT_EQ(found->home, "instance-a");
  auto ttl = redis->cli({"TTL", "velarin:session:" + id.to_string()});
  ASSERT_TRUE(ttl);
  // Redis answers -2 for a missing key and -1 for one without expiry, so both fail here too. The
  // margin of five seconds covers a slow run.
  EXPECT_GE(std::stoi(*ttl), 55) << "the key lives as long as the session";

  a->drop_session(id);
  auto after = session_seen_by_b("10.0.0.1", id);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->home);
}

TEST_F(SharedDirectoryTest, ASessionOfADeadInstanceIsNotFound) {
  const SessionId id = SessionId::random();
  a->own_session(id, std::chrono::seconds(60));
  // This replaces the 60-second heartbeat from SetUp. The session's own key still has about a
  // minute to live, so the missing home below is due to the instance alone.
  a->heartbeat(std::chrono::milliseconds(300));
  // The condition is never true, so this simply keeps the loop running for 600 ms, twice the
  // heartbeat's lifetime.
  run_until(
      io, [] { return false; }, 600ms);
  auto found = session_seen_by_b("10.0.0.1", id);
  ASSERT_TRUE(found) << found.message();
  EXPECT_FALSE(found->home) << *found->home;
}

TEST_F(SharedDirectoryTest, TokensAreFoundByTheirDigestAndGoWithTheirSession) {
  const SessionId session = SessionId::random();
  const std::string token = "c2VjcmV0LXRva2VuLWZvci10ZXN0aW5nLW9ubHktMzJieXRlcw";
  a->own_session(session, std::chrono::seconds(60));
  a->own_token(token, session, std::chrono::seconds(60));

  auto found = token_seen_by_b("10.0.0.1", token);
  ASSERT_TRUE(found) << found.message();
  EXPECT_EQ(found->home, "instance-a");
  auto other = token_seen_by_b("10.0.0.1", token + "x");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->home);
  auto keys = redis->cli({"KEYS", "*"});
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->find(token), std::string::npos) << "the token itself is never stored: " << *keys;

  // No call drops the token itself: ending the session has to take its tokens along.
  a->drop_session(session);
  auto gone = token_seen_by_b("10.0.0.1", token);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->home);
}

TEST_F(SharedDirectoryTest, FailedJoinsAddUpAcrossInstancesPerAddressForTheWindow) {
  a->count_failed_join("10.0.0.7", std::chrono::seconds(60));
  b->count_failed_join("10.0.0.7", std::chrono::seconds(60));
  a->count_failed_join("10.0.0.7", std::chrono::seconds(60));
  b->count_failed_join("10.0.0.8", std::chrono::seconds(60));
  // The failure count comes back with the session lookup, even for a random id that has no home.
  // Address .7 was counted twice by a and once by b, giving 3; .9 was never counted and reads 0.
  auto seven = session_seen_by_b("10.0.0.7", SessionId::random());
  auto eight = session_seen_by_b("10.0.0.8", SessionId::random());
  auto nine = session_seen_by_b("10.0.0.9", SessionId::random());
  ASSERT_TRUE(seven && eight && nine);
  EXPECT_EQ(seven->failed_joins, 3u);
  EXPECT_EQ(eight->failed_joins, 1u);
  EXPECT_EQ(nine->failed_joins, 0u);
  auto ttl = redis->cli({"TTL", "velarin:failed-joins:10.0.0.7"});
  ASSERT_TRUE(ttl);
  EXPECT_GT(std::stoi(*ttl), 0);
  EXPECT_LE(std::stoi(*ttl), 60);

  // A fresh address with a one-second window, so the longer-lived counts above play no part.
  b->count_failed_join("10.0.0.6", std::chrono::seconds(1));
  run_until(
      io, [] { return false; }, 1500ms);
  auto lapsed = session_seen_by_b("10.0.0.6", SessionId::random());
  ASSERT_TRUE(lapsed);
  EXPECT_EQ(lapsed->failed_joins, 0u) << "the count lapses with its window";
}

TEST_F(SharedDirectoryTest, AnInstanceIsAliveWhileItKeepsSayingSo) {
  a->heartbeat(std::chrono::milliseconds(400));
  EXPECT_EQ(alive({"instance-a", "instance-c"}), (std::vector<bool>{true, false}));
  run_until(
      io, [] { return false; }, 700ms);
  EXPECT_EQ(alive({"instance-a"}), (std::vector<bool>{false}));
}

TEST_F(SharedDirectoryTest, OwnedKeysAreWrittenAgainAfterRedisComesBackEmpty) {
  const SessionId live = SessionId::random();
  const SessionId lapsing = SessionId::random();
  a->own_session(live, std::chrono::seconds(60));
  a->own_session(lapsing, std::chrono::seconds(1));
  ASSERT_TRUE(session_seen_by_b("x", live));
  ASSERT_TRUE(redis->cli({"FLUSHALL"}));
  auto emptied = session_seen_by_b("x", live);
  ASSERT_TRUE(emptied);
  ASSERT_FALSE(emptied->home);
  // Waits out the one-second lifetime of lapsing while live keeps most of its minute, so the
  // rewrite has one key to restore and one to leave out.
  run_until(
      io, [] { return false; }, 1200ms);

  // FLUSHALL wiped a's heartbeat as well, so it is renewed along with the owned keys before b
  // looks for a home.
  a->heartbeat(std::chrono::seconds(60));
  a->rewrite();
  auto back = session_seen_by_b("x", live);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->home, "instance-a");
  auto lapsed = session_seen_by_b("x", lapsing);
  ASSERT_TRUE(lapsed);
  EXPECT_FALSE(lapsed->home) << "a key past its lifetime is not brought back";
}

TEST_F(SharedDirectoryTest, LookupsFailPlainlyWhileRedisIsDown) {
  redis->stop();
  // The client learns of the lost connection while the loop runs. Looking up before then would not
  // test the disconnected state.
  ASSERT_TRUE(run_until(io, [&] { return !client_b->connected(); }));
  auto found = session_seen_by_b("x", SessionId::random());
  ASSERT_FALSE(found);
  // The exact text matters: a lookup that hung would come back from the helper as "no answer" and
  // fail here.
  EXPECT_EQ(found.message(), "Redis is not connected");
}

}  // namespace
}  // namespace velarin::signal
