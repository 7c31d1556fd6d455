#pragma once
// Small steps the server tests repeat: a started server, registered hosts and joined collaborators.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "signal/signal_server_process.h"
#include "signal/signal_test_client.h"

namespace velarin::testing {

// Fails the current test (and returns null) when the step does not work.
inline std::unique_ptr<SignalServerProcess> start_server(SignalServerOptions options = {}) {
  auto server = SignalServerProcess::start(std::move(options));
  EXPECT_TRUE(server) << (server ? "" : server.message());
  return server ? std::move(*server) : nullptr;
}

inline std::unique_ptr<SignalTestClient> connect_client(const SignalServerProcess& server,
                                                        SignalTestClient::Options options = {}) {
  auto client = SignalTestClient::connect(server, options);
  EXPECT_TRUE(client) << (client ? "" : client.message());
  return client ? std::move(*client) : nullptr;
}

struct Host {
  std::unique_ptr<SignalTestClient> client;
  ClientId id;
  SessionId session;
};

inline Host registered_host(const SignalServerProcess& server, HostRegistration registration = {}) {
  Host host{connect_client(server), {}, {}};
  if (!host.client) return host;
  auto registered = host.client->register_host(registration);
  EXPECT_TRUE(registered) << (registered ? "" : registered.message());
  if (registered) {
    host.id = registered->client_id;
    host.session = registered->session_id;
  }
  return host;
}

struct Collaborator {
  std::unique_ptr<SignalTestClient> client;
  ClientId id;
};

inline Collaborator registered_collaborator(const SignalServerProcess& server) {
  Collaborator c{connect_client(server), {}};
  if (!c.client) return c;
  auto registered = c.client->register_remote();
  EXPECT_TRUE(registered) << (registered ? "" : registered.message());
  if (registered) c.id = registered->client_id;
  return c;
}

// Registers a collaborator, joins it and consumes the host's peer_joined.
inline Collaborator joined_collaborator(const SignalServerProcess& server, Host& host,
                                        std::optional<std::string> password = std::nullopt) {
  Collaborator c = registered_collaborator(server);
  if (!c.client) return c;
  auto answer = c.client->join(host.session, password);
  EXPECT_TRUE(answer && std::holds_alternative<server::SessionStatus>(*answer))
      << (answer ? debug(*answer) : answer.message());
  auto joined = host.client->receive_as<server::PeerJoined>();
  EXPECT_TRUE(joined) << (joined ? "" : joined.message());
  if (joined) {
    EXPECT_EQ(joined->peer_id, c.id);
  }
  return c;
}

// The error code of the next message, or a text saying what came instead.
inline std::string next_error_code(SignalTestClient& client) {
  auto error = client.receive_error();
  return error ? std::string(to_string(error->code)) : error.message();
}

// Shows that nothing was delivered to this participant: the server answers each connection in order, so
// anything queued for it earlier would arrive before the pong.
inline ::testing::AssertionResult nothing_pending(SignalTestClient& client) {
  if (auto sent = client.send(client::Ping{}); !sent) return ::testing::AssertionFailure() << sent.message();
  auto next = client.receive_message();
  if (!next) return ::testing::AssertionFailure() << next.message();
  if (!std::holds_alternative<server::Pong>(*next))
    return ::testing::AssertionFailure() << "got " << debug(*next);
  return ::testing::AssertionSuccess();
}

inline bool closed_within(SignalTestClient& client, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto frame = client.receive(std::chrono::milliseconds(100));
    if (frame && frame->kind == Frame::Kind::Closed) return true;
  }
  return false;
}

// `count` relays of `kind` from `from` arrive at `to` whole and in order.
inline ::testing::AssertionResult relays_in_order(SignalTestClient& from, ClientId from_id,
                                                  SignalTestClient& to, ClientId to_id,
                                                  const std::string& kind, int count) {
  for (int i = 0; i < count; ++i) {
    if (auto sent = from.relay(to_id, {{"type", kind}, {"seq", i}}); !sent) {
      return ::testing::AssertionFailure() << "relay " << i << ": " << sent.message();
    }
  }
  for (int i = 0; i < count; ++i) {
    auto got = to.receive_as<server::Relay>();
    if (!got) return ::testing::AssertionFailure() << kind << " " << i << ": " << got.message();
    if (got->from != from_id || got->payload.value("type", "") != kind ||
        got->payload.value("seq", -1) != i) {
      return ::testing::AssertionFailure() << kind << " " << i << " came as " << got->payload.dump();
    }
  }
  return ::testing::AssertionSuccess();
}

// The host kicks `who`: it is told why and closed, and the host hears it left.
inline ::testing::AssertionResult kicked_out(Host& host, Collaborator& who, const std::string& reason) {
  if (auto sent = host.client->send(client::KickClient{who.id, reason}); !sent) {
    return ::testing::AssertionFailure() << sent.message();
  }
  auto kicked = who.client->receive_as<server::Kicked>();
  if (!kicked) return ::testing::AssertionFailure() << "kicked: " << kicked.message();
  if (kicked->reason != reason) {
    return ::testing::AssertionFailure() << "kicked for " << kicked->reason.value_or("(no reason)");
  }
  if (!closed_within(*who.client, std::chrono::seconds(5)))
    return ::testing::AssertionFailure() << "not closed";
  auto left = host.client->receive_as<server::PeerLeft>();
  if (!left) return ::testing::AssertionFailure() << "peer_left: " << left.message();
  if (left->peer_id != who.id) return ::testing::AssertionFailure() << "peer_left for another peer";
  return ::testing::AssertionSuccess();
}

}  // namespace velarin::testing
