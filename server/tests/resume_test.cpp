// Resuming over the real server: a connection cut without a close frame keeps its place for the grace
// period, and a new connection takes it back with the token.

#include <gtest/gtest.h>

#include "flow_helpers.h"

namespace velarin::testing {
namespace {

using namespace std::chrono_literals;

TEST(Resume, HostAndCollaboratorCutOffComeBackOnNewConnections) {
  auto server = start_server({.args = {"--resume-grace-secs", "30"}});
  ASSERT_TRUE(server);
  auto host_client = connect_client(*server);
  ASSERT_TRUE(host_client);
  auto registered = host_client->register_host();
  ASSERT_TRUE(registered) << registered.message();
  ASSERT_TRUE(registered->resume_token);
  EXPECT_EQ(registered->resume_grace_secs, 30u);
  const ClientId host_id = registered->client_id;

  Collaborator collab = registered_collaborator(*server);
  ASSERT_TRUE(collab.client);
  auto answer = collab.client->join(registered->session_id);
  ASSERT_TRUE(answer) << answer.message();
  const auto* status = std::get_if<server::SessionStatus>(&*answer);
  ASSERT_NE(status, nullptr) << debug(*answer);
  EXPECT_EQ(status->client_id, collab.id);
  ASSERT_TRUE(status->resume_token);
  EXPECT_EQ(status->resume_grace_secs, 30u);
  const std::string collab_token = *status->resume_token;
  ASSERT_TRUE(host_client->receive_as<server::PeerJoined>());

  // The host's TCP connection goes without a word; what the collaborator sends meanwhile waits for it.
  host_client.reset();
  ASSERT_TRUE(server->wait_for_output(fmt::format("Host {} lost its connection", host_id), 10s));
  const nlohmann::json payload = {{"candidate", "c"}, {"type", "IceCandidate"}};
  ASSERT_TRUE(collab.client->relay(host_id, payload));
  EXPECT_TRUE(nothing_pending(*collab.client));

  auto host_again = connect_client(*server);
  ASSERT_TRUE(host_again);
  ASSERT_TRUE(host_again->send(client::ResumeSession{*registered->resume_token}));
  auto resumed = host_again->receive_as<server::Resumed>();
  ASSERT_TRUE(resumed) << resumed.message();
  EXPECT_EQ(resumed->client_id, host_id);
  EXPECT_EQ(resumed->session_id, registered->session_id);
  auto held = host_again->receive_as<server::Relay>();
  ASSERT_TRUE(held) << held.message();
  EXPECT_EQ(held->from, collab.id);
  EXPECT_EQ(held->payload, payload);

  // Now the collaborator's connection is cut; it comes back under the same id.
  collab.client.reset();
  ASSERT_TRUE(server->wait_for_output(fmt::format("Collaborator {} lost its connection", collab.id), 10s));
  ASSERT_TRUE(host_again->relay(collab.id, {{"sdp", "v=0"}, {"type", "Offer"}}));
  EXPECT_TRUE(nothing_pending(*host_again)) << "no peer_left, no error";
  auto collab_again = connect_client(*server);
  ASSERT_TRUE(collab_again);
  ASSERT_TRUE(collab_again->send(client::ResumeSession{collab_token}));
  auto collab_resumed = collab_again->receive_as<server::Resumed>();
  ASSERT_TRUE(collab_resumed) << collab_resumed.message();
  EXPECT_EQ(collab_resumed->client_id, collab.id);
  auto offer = collab_again->receive_as<server::Relay>();
  ASSERT_TRUE(offer) << offer.message();
  EXPECT_EQ(offer->from, host_id);

  // A spent token is refused, and the connection stays open.
  auto thief = connect_client(*server);
  ASSERT_TRUE(thief);
  ASSERT_TRUE(thief->send(client::ResumeSession{collab_token}));
  auto refused = thief->receive_error();
  ASSERT_TRUE(refused) << refused.message();
  EXPECT_EQ(refused->code, ErrorCode::Unauthorized);
  EXPECT_EQ(refused->message, "Invalid resume token");
  EXPECT_TRUE(nothing_pending(*thief));

  // An orderly close still ends things at once.
  ASSERT_TRUE(collab_again->close());
  auto left = host_again->receive_as<server::PeerLeft>();
  ASSERT_TRUE(left) << left.message();
  EXPECT_EQ(left->peer_id, collab.id);

  const std::string log = server->output();
  EXPECT_NE(log.find(fmt::format("Host {} resumed session {}", host_id, registered->session_id)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(fmt::format("Collaborator {} resumed session {}", collab.id, registered->session_id)),
            std::string::npos);
  for (const std::string& token : {*registered->resume_token, collab_token, resumed->resume_token}) {
    EXPECT_EQ(log.find(token), std::string::npos) << "a token reached the log";
  }
}

}  // namespace
}  // namespace velarin::testing
