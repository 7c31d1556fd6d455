// The host session against the real signaling server over TLS, with a test collaborator.

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "session_test_base.h"
#include "signal/signal_server_process.h"
#include "signal/signal_test_client.h"
#include "tcp_forwarder.h"
#include "velarin/shared/messages.h"

namespace velarin::app::testing {
namespace {

using namespace std::chrono_literals;
using velarin::testing::SignalServerProcess;
using velarin::testing::SignalTestClient;

// A file that cannot be opened gives an empty string and no failure here; a wrong CA path would
// first show when the host is given an empty certificate text.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The inner cast is needed because std::toupper is undefined for negative values, which a plain
// char may hold. Digits and hyphens pass through, so 0f3e9a1c-2b4d becomes 0F3E9A1C-2B4D.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Adds a real server process and real clients to the base fixture. The server belongs to this
// derived class, so it is destroyed before the runtime, the fakes and the log capture of
// SessionTest.
class SessionWithSignal : public SessionTest {
 protected:
  void SetUp() override {
    // Ten seconds of grace outlasts the one-second outage in the resume test. A failed assertion
    // in SetUp makes gtest skip the test body, so the tests may use `server` without a null check.
    auto started =
        SignalServerProcess::start({.args = {"--resume-grace-secs", "10"}, .page_dir = std::nullopt});
    ASSERT_TRUE(started.ok()) << started.message();
    server = std::move(*started);
  }
  // Through `forwarder` when given, straight to the server otherwise.
  Result<session::HostHandle> start_real(std::optional<std::string> password = std::nullopt,
                                         const velarin::testing::TcpForwarder* forwarder = nullptr) {
    auto o =
        options(forwarder ? "wss://localhost:" + std::to_string(forwarder->port()) + "/ws" : server->url());
    // options() has filled this with the fixture's own CA. The server process uses its own
    // certificates, so their CA has to replace it or the TLS handshake would not verify.
    o.trust.extra_ca_pem = read_file(server->certificates().ca_file);
    return runtime.run(session::start_host(events, {4711}, std::move(password), assembler(), std::move(o)));
  }
  // A collaborator joined to `session`, and its client id.
  std::pair<std::unique_ptr<SignalTestClient>, ClientId> join(
      const std::string& session, std::optional<std::string> password = std::nullopt) {
    // Checks with EXPECT because gtest's ASSERT macros return void and cannot be used in a
    // function with a result. A failed connect or registration returns a null client, which
    // callers must test before going on.
    auto client = SignalTestClient::connect(*server);
    EXPECT_TRUE(client.ok()) << client.message();
    if (!client) return {};
    auto registered = (*client)->register_remote();
    EXPECT_TRUE(registered.ok()) << registered.message();
    if (!registered) return {};
    auto joined = (*client)->join(*SessionId::parse(session), std::move(password));
    EXPECT_TRUE(joined.ok()) << joined.message();
    // A join that fails or is refused is recorded as a test failure, but the client is still
    // returned. A non-null client therefore does not prove by itself that the join worked.
    if (joined.ok()) {
      EXPECT_TRUE(std::holds_alternative<server::SessionStatus>(*joined)) << debug(*joined);
    }
    return {std::move(*client), registered->client_id};
  }

  // Held by pointer so that the restart test can drop the process and put a new one in its place.
  std::unique_ptr<SignalServerProcess> server;
};

TEST_F(SessionWithSignal, CollaboratorsJoiningAndLeavingReachThePage) {
  auto handle = start_real();
  ASSERT_TRUE(handle.ok()) << handle.message();
  EXPECT_TRUE(SessionId::parse(handle->session_id()).ok());
  // A textual UUID has 32 hex digits and 4 hyphens, in groups of 8-4-4-4-12.
  EXPECT_EQ(handle->session_id().size(), 36u);

  auto [collaborator, id] = join(handle->session_id());
  ASSERT_TRUE(collaborator);
  // Waiting here before closing makes sure the page has heard of the join before the leave begins,
  // which the ordered comparison below depends on.
  ASSERT_TRUE(events->wait_for_count(1));
  ASSERT_TRUE(collaborator->close().ok());
  ASSERT_TRUE(events->wait_for_count(2));

  const auto text = id.to_string();
  // The display name takes the first eight characters of the id: 0f3e9a1c-2b4d-... is announced as
  // "Remote 0f3e9a1c". The payloads are compared as text, so key order and spacing count too.
  EXPECT_EQ(
      events->events(),
      (std::vector<std::pair<std::string, std::string>>{
          {"client_connected", R"({"id":")" + text + R"(","name":"Remote )" + text.substr(0, 8) + R"("})"},
          {"client_disconnected", R"({"client_id":")" + text + R"("})"},
      }));
  // The disconnect event does not prove that the media side has been called, so that is awaited
  // separately. Drain calls are left out because their number depends on polling time.
  ASSERT_TRUE(media->wait_for_call("remove_peer " + text));
  EXPECT_EQ(media->calls_except_drains(),
            (std::vector<std::string>{"add_peer " + text, "remove_peer " + text}));
  // Compares the full list, so an extra host line above debug level, or a changed order, fails the
  // test.
  EXPECT_EQ(host_lines(),
            (std::vector<std::string>{
                "[app_lib::host] [INFO] Connecting to signaling server: " + server->url(),
                "[app_lib::host] [INFO] Successfully registered with session ID: " + handle->session_id(),
                "[app_lib::host] [INFO] Peer joined (pending approval): " + text,
                "[app_lib::host] [INFO] Emitted client_connected event for " + text,
                "[app_lib::host] [INFO] Peer left: " + text,
            }));
}

TEST_F(SessionWithSignal, ARelayToAnUpperCaseIdReachesTheCollaborator) {
  auto handle = start_real();
  ASSERT_TRUE(handle.ok()) << handle.message();
  auto [collaborator, id] = join(handle->session_id());
  ASSERT_TRUE(collaborator);
  ASSERT_TRUE(events->wait_for_count(1));

  // The server handed the id out in the spelling of to_string(). The relay can only arrive if the
  // host or the server matches ids regardless of letter case.
  ASSERT_TRUE(tell(*handle, session::Admit{upper(id.to_string()), PermissionLevel::Observe}).ok());
  auto relay = collaborator->receive_as<server::Relay>();
  ASSERT_TRUE(relay.ok()) << relay.message();
  EXPECT_EQ(relay->payload.dump(), R"({"permission":"observe","type":"PermissionGranted"})");
}

TEST_F(SessionWithSignal, APasswordProtectedSessionAdmitsOnlyThePassword) {
  auto handle = start_real("open sesame");
  ASSERT_TRUE(handle.ok()) << handle.message();
  auto client = SignalTestClient::connect(*server);
  ASSERT_TRUE(client.ok()) << client.message();
  ASSERT_TRUE((*client)->register_remote().ok());
  // A refusal is an answer from the server, not a failed call: the result is ok and holds
  // server::Error instead of SessionStatus.
  auto refused = (*client)->join(*SessionId::parse(handle->session_id()), std::string("wrong"));
  ASSERT_TRUE(refused.ok()) << refused.message();
  ASSERT_TRUE(std::holds_alternative<server::Error>(*refused)) << debug(*refused);
  EXPECT_EQ(std::get<server::Error>(*refused).code, ErrorCode::InvalidPassword);

  // join() opens a second connection with its own client id, so this attempt does not depend on
  // the state of the refused client.
  auto [collaborator, id] = join(handle->session_id(), "open sesame");
  ASSERT_TRUE(collaborator);
  ASSERT_TRUE(events->wait_for_count(1));
}

TEST_F(SessionWithSignal, StopShutsDownAndClosesTheConnection) {
  auto handle = start_real();
  ASSERT_TRUE(handle.ok()) << handle.message();
  auto [collaborator, id] = join(handle->session_id());
  ASSERT_TRUE(collaborator);
  ASSERT_TRUE(events->wait_for_count(1));

  // The collaborator is still connected at this point, which is what lets the test see the Kicked
  // message afterwards.
  stop(*handle);
  EXPECT_EQ(end.wait(), session::SessionEnd::stopped);
  // sequence_of() gives 0 for a call that was not recorded, so any other number proves that
  // shutdown was called.
  EXPECT_NE(media->sequence_of("shutdown"), 0);
  // The server saw the host go and ended the session for its collaborators.
  auto kicked = collaborator->receive_as<server::Kicked>();
  ASSERT_TRUE(kicked.ok()) << kicked.message();
  EXPECT_TRUE(server->wait_for_output("disconnected", 5s)) << server->output();
  EXPECT_EQ(events->events().size(), 1u) << "the page is not told about collaborators at the end";
}

TEST_F(SessionWithSignal, WhenTheServerGoesAwayTheSessionEndsItsMedia) {
  auto handle = start_real();
  ASSERT_TRUE(handle.ok()) << handle.message();
  // Here the session is expected to end as disconnected, while the SIGKILL test further down
  // expects an attempt to reconnect first.
  server->stop();
  EXPECT_EQ(end.wait(), session::SessionEnd::disconnected);
  EXPECT_TRUE(logs.contains("[app_lib::host] [INFO] Connection closed"));
  EXPECT_NE(media->sequence_of("shutdown"), 0);
  // Once the session has ended nobody takes commands any more, and the handle must report that as
  // an error. The stop() after it covers stopping a session that is already over.
  EXPECT_EQ(tell(*handle, session::Refuse{ClientId::random().to_string()}).message(), "channel closed");
  stop(*handle);
}

// Looks events up by name, for tests where reconnect events make the count hard to predict. An
// event recorded before the call counts as well, so a second occurrence cannot be told from the
// first. Gives false once the limit has passed.
bool wait_for_event(const RecordingEvents& events, const std::string& name,
                    std::chrono::milliseconds limit = 10s) {
  // The steady clock keeps the limit right even if the system time is changed meanwhile.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // events() returns a copy, so the recorder's lock is not held while searching or sleeping.
    for (auto& [event, payload] : events.events())
      if (event == name) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(SessionWithSignal, ACutConnectionIsResumedAndTheSessionGoesOn) {
  // Sits between the host and the server only. Cutting it takes the host offline while
  // collaborators can still reach the server.
  velarin::testing::TcpForwarder network(server->port());
  auto handle = start_real(std::nullopt, &network);
  ASSERT_TRUE(handle.ok()) << handle.message();
  network.cut();
  // The host must have noticed the cut before the collaborator joins; otherwise the join could be
  // delivered over the old connection and nothing would be held.
  ASSERT_TRUE(wait_for_event(*events, "server_reconnecting")) << server->output();
  // Admitted while the server is away: held, and delivered once resumed.
  auto [collaborator, id] = join(handle->session_id());
  ASSERT_TRUE(collaborator);
  // One second is longer than the longest reconnect pause of 400 ms, so retries meet a dead
  // network, and well below the server's grace of 10 seconds.
  std::this_thread::sleep_for(1s);
  network.restore();
  ASSERT_TRUE(wait_for_event(*events, "server_reconnected")) << server->output();
  EXPECT_TRUE(server->wait_for_output("resumed session", 5s)) << server->output();
  ASSERT_TRUE(wait_for_event(*events, "client_connected"));  // the join the server held comes after
  ASSERT_TRUE(tell(*handle, session::Admit{id.to_string(), PermissionLevel::Observe}).ok());
  auto relay = collaborator->receive_as<server::Relay>();
  ASSERT_TRUE(relay.ok()) << relay.message();
  EXPECT_EQ(relay->payload.dump(), R"({"permission":"observe","type":"PermissionGranted"})");
  // An empty result means the session has not ended. The limit is short because the test expects
  // the wait to run out.
  EXPECT_FALSE(end.wait(10ms).has_value());
  EXPECT_EQ(media->sequence_of("shutdown"), 0);
}

TEST_F(SessionWithSignal, AServerRestartedOnTheSamePortEndsTheSessionAtOnce) {
  auto handle = start_real();
  ASSERT_TRUE(handle.ok()) << handle.message();
  // The port must be read before reset() destroys the object. The new server has to listen on the
  // same one, because the host keeps retrying the endpoint it was started with. SIGKILL cannot be
  // caught, so the old process gets no chance to say goodbye to its clients.
  const auto port = server->port();
  ::kill(server->pid(), SIGKILL);
  server.reset();
  // Makes sure the host has seen the loss before a new server answers on the port.
  ASSERT_TRUE(wait_for_event(*events, "server_reconnecting"));
  auto again = SignalServerProcess::start(
      {.args = {"--resume-grace-secs", "10", "--listen", "127.0.0.1:" + std::to_string(port)},
       .page_dir = std::nullopt});
  ASSERT_TRUE(again.ok()) << again.message();
  server = std::move(*again);
  // The limit is below the grace of 10 seconds given to the server, so an end that took the whole
  // grace from here would fail.
  EXPECT_EQ(end.wait(8s), session::SessionEnd::server_restarted);
  // back() is valid because server_reconnecting was already seen. Reading it straight after the
  // wait requires the page to be told before the end callback runs.
  EXPECT_EQ(
      events->events().back(),
      (std::pair<std::string, std::string>{
          "session_ended", R"({"reason":"The session ended because the signaling server restarted"})"}));
  EXPECT_NE(media->sequence_of("shutdown"), 0);
}

}  // namespace
}  // namespace velarin::app::testing
