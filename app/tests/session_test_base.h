/*
 * Starts a host session whose surroundings all belong to the fixture, so a test can read back what
 * the session did. start() passes the recording events, one window id and an assembler that hands
 * over the fixture's own media and input. Coroutines go through runtime.run, which returns their
 * result to the test. Commands then enter through tell() and stop(), and `end` receives the reason
 * when the session finishes.
 */
#pragma once
// Shared set-up of the session suites: a throwaway CA, the host runtime, log capture, a recording UI
// sink and a fake media side.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/log_capture.h"
#include "session/start_host.h"
#include "support/host_fixtures.h"
#include "support/test_certs.h"

namespace velarin::app::testing {

// The session the scripted server registers and the collaborator it announces.
inline const std::string kSession = "6f1c2d3e-4a5b-4c6d-8e9f-a0b1c2d3e4f5";
// Parsed during static initialisation and dereferenced unchecked, so the literal must stay a valid
// id.
inline const ClientId kPeer = *ClientId::parse("0f3e9a1c-2b4d-4e6f-8a0b-1c2d3e4f5a6b");

// Short enough for tests to sit through: reconnect pauses run from 100 to 400 ms, and a 300 ms
// window with a 20 ms period leaves room for about 15 candidate polls.
inline session::SessionTiming fast_timing() {
  session::SessionTiming t;
  t.connect_limit = std::chrono::seconds(5);
  t.registration_limit = std::chrono::seconds(5);
  t.keepalive_period = std::chrono::seconds(30);
  t.ice_polling_window = std::chrono::milliseconds(300);
  t.ice_polling_period = std::chrono::milliseconds(20);
  t.reconnect_first_pause = std::chrono::milliseconds(100);
  t.reconnect_longest_pause = std::chrono::milliseconds(400);
  return t;
}

// Takes the pointers by value so that the coroutine frame holds its own share of both fakes;
// references could dangle once the caller's lambda is gone.
boost::asio::awaitable<Result<session::SessionIo>> assemble_fake(std::shared_ptr<FakeMedia> media,
                                                                 std::shared_ptr<FakeInput> input);

class SessionTest : public ::testing::Test {
 protected:
  session::StartOptions options(const std::string& endpoint, session::SessionTiming timing = fast_timing()) {
    session::StartOptions o;
    o.endpoint = endpoint;
    // The same CA issues the `localhost` certificate below, so a server presenting that one is
    // accepted.
    o.trust.extra_ca_pem = ca.pem();
    o.timing = timing;
    o.on_session_end = end.callback();
    return o;
  }
  session::AssembleSessionMedia assembler() {
    // Ignores the window ids and ICE servers and gives out the same two fakes on each call. The
    // lambda calls a coroutine instead of being one, so its captures need not outlive the call.
    return [media = media, input = input](std::vector<std::uint64_t>, std::vector<IceServer>) {
      return assemble_fake(media, input);
    };
  }
  Result<session::HostHandle> start(const std::string& endpoint,
                                    std::optional<std::string> password = std::nullopt,
                                    session::SessionTiming timing = fast_timing()) {
    return runtime.run(
        session::start_host(events, {4711}, std::move(password), assembler(), options(endpoint, timing)));
  }
  // Queues one level or driver command as the shell's commands do.
  Status tell(const session::HostHandle& h, const session::HostCommand& command) {
    // Maps each handled command to its method on the handle. Any other kind gives an error without
    // reaching the session.
    if (auto* a = std::get_if<session::Admit>(&command)) return runtime.run(h.admit(a->to, a->level));
    if (auto* c = std::get_if<session::ChangeLevel>(&command))
      return runtime.run(h.change_level(c->to, c->level));
    if (auto* r = std::get_if<session::Refuse>(&command)) return runtime.run(h.refuse(r->to));
    if (auto* d = std::get_if<session::SetDriver>(&command)) return runtime.run(h.set_driver(d->client_id));
    return make_error("not a level or driver command");
  }
  void stop(const session::HostHandle& h) { runtime.run(h.stop()); }
  // Host-target lines above debug level.
  std::vector<std::string> host_lines() const {
    std::vector<std::string> out;
    // rfind with position 0 matches only at the start of the line, so a line that mentions the
    // target further on is left out.
    for (auto& l : logs.lines_above_debug())
      if (l.rfind("[app_lib::host]", 0) == 0) out.push_back(l);
    return out;
  }

  // Members are built in this order and destroyed in reverse. The capture comes first to cover the
  // others, `ca` must precede the certificate it issues, and `runtime` must precede the media that
  // uses its executor.
  LogCapture logs;
  TestCa ca;
  ServerCertificate localhost = ca.issue({"DNS:localhost", "IP:127.0.0.1"});
  Runtime runtime;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<FakeMedia> media = std::make_shared<FakeMedia>(runtime.context().get_executor());
  std::shared_ptr<FakeInput> input = std::make_shared<FakeInput>();
  EndProbe end;
};

}  // namespace velarin::app::testing
