// What an operator relies on: health and metrics on the address they choose (and nowhere else), and a
// renewed certificate taken up on SIGHUP without dropping the sessions already running.

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "flow_helpers.h"
#include "http_helpers.h"

namespace velarin::testing {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// Starts the signal server as a child process and checks it from outside, through its log, its
// HTTP answers and real client connections. With port 0 the system picks the metrics port, so
// metrics_port reads it back from the log and gives 0 when the line isn't there; parse_metrics
// then turns the scraped text into a map that tests compare with what they did. The reload tests
// point the server at one live certificate pair, overwrite those files, and only then send SIGHUP.
// The log is cumulative, so a repeated outcome has to be counted, not just found.
std::uint16_t metrics_port(const SignalServerProcess& server) {
  static const std::regex kLine(R"(Health and metrics on http://127\.0\.0\.1:(\d+)/healthz)");
  server.wait_for_output("Health and metrics", 5s);
  std::smatch match;
  const std::string output = server.output();
  return std::regex_search(output, match, kLine) ? static_cast<std::uint16_t>(std::stoi(match[1].str())) : 0;
}

// name{labels} -> value, after checking every line is a comment or one sample.
std::map<std::string, double> parse_metrics(const std::string& text) {
  // Accepts at most one label and a plain, non-negative decimal, so a value such as 1e+06 would be
  // reported as a bad line. Group 1 keeps the label in the key and group 3 is the number:
  // `x_total{reason="session_full"} 0` is stored under `x_total{reason="session_full"}`.
  static const std::regex kSample(R"(^([a-z_]+(\{[a-z_]+="[a-z_]+"\})?) ([0-9]+(\.[0-9]+)?)$)");
  static const std::regex kComment(R"(^# (HELP|TYPE) ([a-z_]+) .+$)");
  std::map<std::string, double> samples;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (std::regex_match(line, match, kSample)) {
      samples[match[1].str()] = std::stod(match[3].str());
    } else {
      // EXPECT rather than ASSERT lets the loop go on and report each bad line. A blank line
      // matches neither pattern and fails too.
      EXPECT_TRUE(std::regex_match(line, kComment)) << "not a Prometheus line: " << line;
    }
  }
  return samples;
}

TEST(Operations, HealthAndMetricsOnTheOperatorsAddressOnly) {
  auto server = start_server({.args = {"--metrics-listen", "127.0.0.1:0"}});
  ASSERT_TRUE(server);
  const std::uint16_t port = metrics_port(*server);
  ASSERT_NE(port, 0) << server->output();

  struct Case {
    http::verb method;
    const char* target;
    unsigned status;
    const char* body;  // null: not checked
  };
  // The query string must not affect the match, a HEAD answer has the status of GET without its
  // body, and a known path with the wrong method gives 405 rather than 404. The body of /metrics
  // isn't compared here since its values vary.
  const Case cases[] = {
      {http::verb::get, "/healthz", 200, "ok\n"},
      {http::verb::head, "/healthz", 200, ""},
      {http::verb::get, "/healthz?probe=1", 200, "ok\n"},
      {http::verb::get, "/metrics", 200, nullptr},
      {http::verb::get, "/", 404, "Not found\n"},
      {http::verb::get, "/ws", 404, "Not found\n"},
      {http::verb::post, "/metrics", 405, "Method not allowed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto answer = http_request(port, c.method, c.target);
    ASSERT_TRUE(answer) << answer.message();
    EXPECT_EQ(answer->status, c.status);
    // Tests the pointer, not the text: the "" of the HEAD case is non-null, so its body is checked
    // to be empty.
    if (c.body) {
      EXPECT_EQ(answer->body, c.body);
    }
  }
  auto metrics = http_request(port, http::verb::get, "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->content_type, "text/plain; version=0.0.4; charset=utf-8");

  // The public port serves neither.
  for (const char* target : {"/healthz", "/metrics"}) {
    auto answer = https_request(server->port(), server->certificates().ca_file, http::verb::get, target);
    ASSERT_TRUE(answer) << answer.message();
    EXPECT_EQ(answer->status, 404u) << target;
  }
}

TEST(Operations, WithoutTheOptionNoMetricsAddressIsOpened) {
  auto server = start_server();
  ASSERT_TRUE(server);
  // Absence can only be shown by waiting, so the test passes when half a second goes by without
  // the line.
  EXPECT_FALSE(server->wait_for_output("Health and metrics", 500ms)) << server->output();
}

TEST(Operations, MetricsCountWhatHappened) {
  // The limit of 100 failed joins keeps the refusals below from turning into rate_limited, which
  // is expected to stay 0. One second of grace keeps the wait for the dropped host at the end
  // short.
  auto server = start_server(
      {.args = {"--metrics-listen", "127.0.0.1:0", "--max-failed-joins", "100", "--resume-grace-secs", "1"}});
  ASSERT_TRUE(server);
  const std::uint16_t port = metrics_port(*server);
  ASSERT_NE(port, 0);

  Host host = registered_host(*server, {.password = "pw"});
  ASSERT_TRUE(host.client);
  Collaborator admitted = joined_collaborator(*server, host, "pw");
  ASSERT_TRUE(admitted.client);
  struct Refusal {
    std::optional<std::string> password;
    bool known_session;
  };
  // Two wrong passwords, one join with no password at all, and one right password for a random
  // session: that is 2 invalid_password, 1 password_required and 1 session_not_found.
  const Refusal refusals[] = {{"wrong", true}, {"wrong again", true}, {std::nullopt, true}, {"pw", false}};
  // Holds the refused clients so that they stay connected. The gauges below count them: 1 host + 1
  // admitted + 4 refused = 6.
  std::vector<Collaborator> refused;
  for (const Refusal& r : refusals) {
    refused.push_back(registered_collaborator(*server));
    ASSERT_TRUE(refused.back().client);
    auto answer =
        refused.back().client->join(r.known_session ? host.session : SessionId::random(), r.password);
    ASSERT_TRUE(answer && std::holds_alternative<server::Error>(*answer));
  }

  // Relays, with the size of each delivered frame as the recipient reads it.
  std::size_t delivered_bytes = 0;
  // Each frame is read before the next is sent, and its size added up, because the byte counter is
  // compared for equality and not just as a lower bound.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(admitted.client->relay(host.id, {{"type", "IceCandidate"}, {"n", i}}));
    auto frame = host.client->receive();
    ASSERT_TRUE(frame && frame->kind == Frame::Kind::Text);
    delivered_bytes += frame->data.size();
  }
  // One relay in the other direction makes 3 + 1 = 4 messages, and its 1000-character payload
  // gives the byte total a frame of a different size.
  ASSERT_TRUE(host.client->relay(admitted.id, {{"type", "Offer"}, {"sdp", std::string(1000, 'v')}}));
  auto frame = admitted.client->receive();
  ASSERT_TRUE(frame && frame->kind == Frame::Kind::Text);
  delivered_bytes += frame->data.size();

  // Scraped only after all four frames have arrived, so none of the relays is still on its way.
  auto answer = http_request(port, http::verb::get, "/metrics");
  ASSERT_TRUE(answer) << answer.message();
  const auto m = parse_metrics(answer->body);
  const std::map<std::string, double> expected = {
      {"velarin_signal_sessions", 1},
      {"velarin_signal_participants", 6},
      {"velarin_signal_connections", 6},
      {"velarin_signal_password_checks_queued", 0},
      {"velarin_signal_joins_admitted_total", 1},
      {R"(velarin_signal_joins_refused_total{reason="invalid_password"})", 2},
      {R"(velarin_signal_joins_refused_total{reason="password_required"})", 1},
      {R"(velarin_signal_joins_refused_total{reason="session_not_found"})", 1},
      {R"(velarin_signal_joins_refused_total{reason="session_full"})", 0},
      {R"(velarin_signal_joins_refused_total{reason="rate_limited"})", 0},
      {"velarin_signal_relayed_messages_total", 4},
      {"velarin_signal_relayed_bytes_total", static_cast<double>(delivered_bytes)},
      {"velarin_signal_certificate_reloads_total", 0},
      {"velarin_signal_participants_away", 0},
      {"velarin_signal_resumes_total", 0},
  };
  for (const auto& [name, value] : expected) {
    // Refusal reasons that never occurred must still be listed with 0. The assertion also comes
    // before at(), which would throw on a missing name.
    ASSERT_TRUE(m.contains(name)) << name << "\n" << answer->body;
    EXPECT_EQ(m.at(name), value) << name;
  }
  EXPECT_GT(m.at("velarin_signal_received_bytes_total"), 0);
  // Only a lower bound, as the server has also sent replies to registrations and joins.
  EXPECT_GE(m.at("velarin_signal_sent_bytes_total"), delivered_bytes);

  // Gauges follow the sessions down (a dropped host's once its second of grace has run out).
  host.client.reset();
  // Losing the host ends the session, and the admitted collaborator is told by a kick.
  ASSERT_TRUE(admitted.client->receive_as<server::Kicked>());
  bool drained = false;
  // Polls for up to 50 x 100 ms, about 5 s. The target is 4 participants, not 0: host and admitted
  // collaborator are gone, while the four refused clients are still connected.
  for (int i = 0; i < 50 && !drained; ++i) {
    auto later = http_request(port, http::verb::get, "/metrics");
    ASSERT_TRUE(later);
    const auto now = parse_metrics(later->body);
    drained = now.at("velarin_signal_sessions") == 0 && now.at("velarin_signal_participants") == 4;
    if (!drained) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(drained);
}

// Certificates made apart from the shared test ones: each set has a CA of its own, so a client that
// trusts only one CA tells which certificate the server presented.
struct CertificateSet {
  fs::path ca, cert, key;
};

CertificateSet make_certificate_set(const fs::path& dir) {
  const auto made =
      velarin::test::run_to_end({std::string(VELARIN_SOURCE_DIR) + "/scripts/make-test-certs", dir.string()});
  // ASSERT can't be used in a function that returns a value, so after a failed script the paths
  // are still returned and the copy in install throws on the missing file.
  EXPECT_TRUE(made) << made.message();
  return {dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

// Keeps two complete certificate sets as sources and a separate live pair that the server is
// started with. Tests damage or replace only the live pair, so a good one can be put back at any
// time.
class CertificateReload : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velarin-reload.XXXXXX").string();
    // mkdtemp replaces the X's in place, which is why it gets the string's own buffer and why dir_
    // is set only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    first_ = make_certificate_set(dir_ / "first");
    renewed_ = make_certificate_set(dir_ / "renewed");
    live_cert_ = dir_ / "live.pem";
    live_key_ = dir_ / "live.key";
    install(first_.cert, first_.key);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Between the two copies the live certificate and key don't match, so the signal must wait until
  // this has returned.
  void install(const fs::path& cert, const fs::path& key) {
    fs::copy_file(cert, live_cert_, fs::copy_options::overwrite_existing);
    fs::copy_file(key, live_key_, fs::copy_options::overwrite_existing);
  }
  // Sends SIGHUP and waits for the outcome's log line (the n-th of its kind).
  bool hang_up(SignalServerProcess& server, const std::string& line, std::size_t nth) {
    kill(server.pid(), SIGHUP);
    // Waits up to 100 x 50 ms, about 5 s. The whole output is counted anew in each round, because
    // a line left by an earlier reload would otherwise pass for the outcome of this one.
    for (int i = 0; i < 100; ++i) {
      const std::string out = server.output();
      std::size_t count = 0;
      for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++count;
      if (count >= nth) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The given CA is the only one the client trusts, so a certificate from the other set makes the
  // connection fail. Registering as well shows that the server answers on it.
  static bool connects_trusting(const SignalServerProcess& server, const fs::path& ca) {
    auto client = SignalTestClient::connect(server.port(), ca);
    return client && (*client)->register_remote().ok();
  }

  fs::path dir_, live_cert_, live_key_;
  CertificateSet first_, renewed_;
};

TEST_F(CertificateReload, NewConnectionsGetTheRenewedCertificateAndSessionsGoOn) {
  auto server = start_server({.args = {"--cert", live_cert_.string(), "--key", live_key_.string()}});
  ASSERT_TRUE(server);
  auto host_client = SignalTestClient::connect(server->port(), first_.ca);
  ASSERT_TRUE(host_client) << host_client.message();
  Host host{std::move(*host_client), {}, {}};
  auto registered = host.client->register_host();
  ASSERT_TRUE(registered) << registered.message();
  host.id = registered->client_id;
  host.session = registered->session_id;
  auto collaborator_client = SignalTestClient::connect(server->port(), first_.ca);
  ASSERT_TRUE(collaborator_client);
  auto& collaborator = *collaborator_client;
  auto collaborator_id = collaborator->register_remote();
  ASSERT_TRUE(collaborator_id);
  ASSERT_TRUE(collaborator->join(host.session));
  // Taken off the host's connection here so that it isn't still waiting when the relays are read.
  ASSERT_TRUE(host.client->receive_as<server::PeerJoined>());

  // An ASSERT in here leaves only the lambda, not the test. The number n ties each received
  // payload to its own round, so a message from an earlier round can't be mistaken for it.
  auto relay_both_ways = [&](int n) {
    ASSERT_TRUE(host.client->relay(collaborator_id->client_id, {{"type", "Offer"}, {"n", n}}));
    auto down = collaborator->receive_as<server::Relay>();
    ASSERT_TRUE(down) << down.message();
    EXPECT_EQ(down->payload["n"], n);
    ASSERT_TRUE(collaborator->relay(host.id, {{"type", "Answer"}, {"n", n}}));
    auto up = host.client->receive_as<server::Relay>();
    ASSERT_TRUE(up) << up.message();
    EXPECT_EQ(up->payload["n"], n);
  };

  install(renewed_.cert, renewed_.key);
  ASSERT_TRUE(hang_up(*server, "Reloaded certificate", 1)) << server->output();
  // Both checks are needed: the new CA must work and the old one must stop working, which shows
  // that the certificate was replaced. The relay after them uses connections opened under the old
  // one.
  EXPECT_TRUE(connects_trusting(*server, renewed_.ca));
  EXPECT_FALSE(connects_trusting(*server, first_.ca));
  relay_both_ways(1);

  // A renewal that cannot be used leaves the renewed pair in force, and the session still runs.
  struct Bad {
    const char* name;
    std::string cert;
    std::string key;
    const char* logged;
  };
  std::ifstream renewed_cert(renewed_.cert);
  const std::string cert_text((std::istreambuf_iterator<char>(renewed_cert)), {});
  // An empty cert or key means that the renewed file stays as it is, so each case breaks one
  // thing. The missing key file can't be told by an empty string and is picked out by its name in
  // the loop.
  const Bad bad[] = {
      {"a key of another certificate", "", first_.key.string(), "does not belong to the certificate"},
      {"a certificate cut short", cert_text.substr(0, cert_text.size() / 2), "", "Cannot load certificate"},
      {"no key file", "", "", "Cannot load key"},
  };
  std::size_t failures = 0;
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    // Starts each round from a good pair, which also brings back a key that was overwritten or
    // removed.
    install(renewed_.cert, renewed_.key);
    if (!b.cert.empty()) std::ofstream(live_cert_, std::ios::trunc) << b.cert;
    if (!b.key.empty()) fs::copy_file(b.key, live_key_, fs::copy_options::overwrite_existing);
    if (std::string(b.name) == "no key file") fs::remove(live_key_);
    // The count goes 1, 2, 3 with the rounds, so each one waits for its own failure line; the
    // relays then use n = 2, 3, 4, after the 1 used above.
    ASSERT_TRUE(hang_up(*server, "Certificate reload failed", ++failures)) << server->output();
    EXPECT_NE(server->output().find(b.logged), std::string::npos) << server->output();
    // The files on disk are unusable at this point, so the certificate presented is the one the
    // server already had loaded.
    EXPECT_TRUE(connects_trusting(*server, renewed_.ca));
    relay_both_ways(static_cast<int>(failures) + 1);
  }
  EXPECT_TRUE(server->running());
}

}  // namespace
}  // namespace velarin::testing
