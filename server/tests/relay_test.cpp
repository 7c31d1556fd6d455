// The TURN relay's shared-secret credentials: the scheme itself against vectors computed with openssl,
// and what hosts and collaborators are handed by a server that has a relay, and by one that has none.

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "flow_helpers.h"
#include "relay_credentials.h"

namespace velarin::testing {
namespace {

using namespace std::chrono_literals;
using signal::relay_credential;

// Compares relay_credential with fixed outputs, then starts real server processes and checks what
// they hand to clients. Secrets are written to files in the fixture's own directory, and their
// paths reach the server on its command line. The host gets its relay entry in the answer to
// registering and the collaborator in the answer to joining; both entries pass through
// expect_credentials, which recomputes the credential from the received user name. The remaining
// tests start a server without relay flags, and try starts that must fail.
TEST(RelayCredential, MatchesOpensslVectors) {
  struct Case {
    const char* name;
    const char* secret;
    const char* user;
    const char* credential;  // printf %s USER | openssl dgst -sha1 -hmac SECRET -binary | base64
  };
  const Case cases[] = {
      {"the well-known HMAC-SHA1 vector", "Jefe", "what do ya want for nothing?",
       "7/zfauXrL6LSdBbV8YTfnCWafHk="},
      {"a user name as the server writes it", "north-studio-relay-secret",
       "1767225600:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "l0iyJr+2lB0pWOCZlOAARDdiJ78="},
  };
  for (const Case& c : cases) EXPECT_EQ(relay_credential(c.secret, c.user), c.credential) << c.name;
}

// The directory name joins the test run's seed and the fixture object's address, to keep runs on
// one machine apart. Paths returned by write are good until TearDown removes the directory with
// its contents.
class RelayFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("velarin-relay-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file. A server given the returned path therefore finds the whole text on disk.
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  std::filesystem::path dir_;
};

// The user name's expiry, checked against the session's end as the participant saw it.
void expect_credentials(const std::vector<IceServer>& servers, const ClientId& who,
                        std::int64_t lifetime_secs, const std::string& secret) {
  // A failed ASSERT leaves this helper but not the calling test. Here it keeps front() from being
  // called on an empty list.
  ASSERT_EQ(servers.size(), 1u);
  const IceServer& relay = servers.front();
  // One entry carries both URLs, in the order of the --relay-url flags.
  EXPECT_EQ(relay.urls,
            (std::vector<std::string>{"turn:10.77.0.1:3478?transport=udp", "turns:relay.example:5349"}));
  ASSERT_TRUE(relay.username && relay.credential);
  // The user name is the expiry in Unix seconds, a colon, then the client id, as in
  // 1767225600:6ba7b810-9dad-11d1-80b4-00c04fd430c8. A UUID has no colon, so the first one found
  // is the separator.
  const auto colon = relay.username->find(':');
  ASSERT_NE(colon, std::string::npos);
  EXPECT_EQ(relay.username->substr(colon + 1), who.to_string());
  const std::int64_t expiry = std::stoll(relay.username->substr(0, colon));
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Three seconds allow for the time between issue and check. Credentials issued at second 1000
  // for 600 seconds expire at 1600; checked at 1002 they have 598 left, which passes.
  EXPECT_NEAR(static_cast<double>(expiry - now), static_cast<double>(lifetime_secs), 3.0);
  EXPECT_EQ(*relay.credential, relay_credential(secret, *relay.username));
}

TEST_F(RelayFiles, HostAndJoiningCollaboratorGetCredentialsForTheSession) {
  const std::string secret = "north-studio-relay-secret";
  // The file holds the secret with two spaces before it and a newline after it, while the checks
  // below use the bare secret. They pass only if the server strips both ends.
  auto server = start_server(
      {.args = {"--relay-url", "turn:10.77.0.1:3478?transport=udp", "--relay-url", "turns:relay.example:5349",
                "--relay-secret-file", write("secret", "  " + secret + "\n")}});
  ASSERT_TRUE(server);

  auto host_client = connect_client(*server);
  ASSERT_TRUE(host_client);
  auto registered =
      host_client->register_host(HostRegistration{.password = "open sesame", .timeout_secs = 600});
  ASSERT_TRUE(registered) << registered.message();
  Host host{std::move(host_client), registered->client_id, registered->session_id};
  expect_credentials(registered->ice_servers, host.id, 600, secret);

  // A collaborator is handed the relay only once it is in a session.
  Collaborator collab = registered_collaborator(*server);
  ASSERT_TRUE(collab.client);
  auto answer = collab.client->join(host.session, "open sesame");
  ASSERT_TRUE(answer) << answer.message();
  auto* status = std::get_if<server::SessionStatus>(&*answer);
  ASSERT_NE(status, nullptr) << debug(*answer);
  // The lifetime expected here is again the host's timeout of 600 seconds, counted from about now.
  // status points into answer, so answer has to outlive its uses down to the log checks.
  expect_credentials(status->ice_servers, collab.id, 600, secret);
  // Asked later, the status does not hand out credentials again.
  ASSERT_TRUE(collab.client->send(client::GetSessionStatus{}));
  auto again = collab.client->receive_as<server::SessionStatus>();
  ASSERT_TRUE(again) << again.message();
  EXPECT_TRUE(again->ice_servers.empty());

  const std::string log = server->output();
  EXPECT_NE(log.find("Offering the relay turn:10.77.0.1:3478?transport=udp turns:relay.example:5349"),
            std::string::npos)
      << log;
  // The log is read after both credentials were issued, so a line written while issuing either
  // would show up here.
  EXPECT_EQ(log.find(secret), std::string::npos);
  EXPECT_EQ(log.find(*registered->ice_servers.front().credential), std::string::npos);
  EXPECT_EQ(log.find(*status->ice_servers.front().credential), std::string::npos);
}

TEST_F(RelayFiles, WithoutARelayNothingIsHandedOut) {
  auto server = start_server();
  ASSERT_TRUE(server);
  Host host = registered_host(*server);
  ASSERT_TRUE(host.client);
  Collaborator collab = registered_collaborator(*server);
  ASSERT_TRUE(collab.client);
  auto answer = collab.client->join(host.session, std::nullopt);
  ASSERT_TRUE(answer) << answer.message();
  auto* status = std::get_if<server::SessionStatus>(&*answer);
  ASSERT_NE(status, nullptr) << debug(*answer);
  EXPECT_TRUE(status->ice_servers.empty());
  // The search covers the whole output and is case-sensitive: a start-up or log line with the word
  // "relay" in it, for whatever reason, fails this test.
  EXPECT_EQ(server->output().find("relay"), std::string::npos);
}

TEST_F(RelayFiles, AnUnusableSecretFileStopsTheStart) {
  struct Case {
    const char* name;
    std::string file;
    const char* error_mentions;
  };
  // The path "absent" is not created, which gives the unreadable case. The blank file does have
  // bytes in it, but is expected to be reported as empty, because white space is stripped before
  // the check.
  const Case cases[] = {
      {"missing file", (dir_ / "absent").string(), "Cannot read the relay secret file"},
      {"empty file", write("empty", ""), "is empty"},
      {"only white space", write("blank", " \t\n"), "is empty"},
  };
  for (const Case& c : cases) {
    // SignalServerProcess::start is called directly because its result carries a message when the
    // process does not come up, and that message is what tells the cases apart.
    auto server = SignalServerProcess::start(
        {.args = {"--relay-url", "turn:10.77.0.1:3478", "--relay-secret-file", c.file}});
    ASSERT_FALSE(server) << c.name;
    EXPECT_NE(server.message().find(c.error_mentions), std::string::npos)
        << c.name << ": " << server.message();
  }
}

}  // namespace
}  // namespace velarin::testing
