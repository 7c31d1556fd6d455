// Collaborators end to end: admission and levels decided the way the shell decides them, the shared
// window's frames at the collaborator, and the collaborator's input landing in that window.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <unistd.h>

#include "collaborator/key_strokes.h"
#include "e2e_session.h"
#include "signal/signal_test_client.h"

namespace velarin::e2e {
namespace {

using namespace std::chrono_literals;
using collaborator::CollaboratorState;

// The window's input lines without the modifier state, and without motions to where the pointer
// already is (each button event moves the pointer to its own coordinates first).
std::vector<std::string> without_state(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  std::string pointer_at;
  for (const auto& line : lines) {
    const auto cut = line.rfind(" 0x");
    std::string shown = cut == std::string::npos ? line : line.substr(0, cut);
    if (shown.rfind("motion ", 0) == 0) {
      if (shown == pointer_at) continue;
      pointer_at = shown;
    }
    out.push_back(shown);
  }
  return out;
}

// Clicks at (x, y) of the window, then types "a"; returns what the window saw of each. The window
// manager holds a click until it has focused the window, so typing waits for the click to land.
std::vector<std::string> click_and_type(E2eSession& session, collaborator::TestCollaborator& c, double x,
                                        double y, std::chrono::milliseconds quiet = 500ms) {
  EXPECT_TRUE(c.send_input(MouseMove{x, y}).ok());
  EXPECT_TRUE(c.send_input(MouseDown{x, y, MouseButton::Left}).ok());
  EXPECT_TRUE(c.send_input(MouseUp{x, y, MouseButton::Left}).ok());
  auto seen = without_state(session.window_input(quiet));
  for (const auto& e : collaborator::key_events_for_text("a")) EXPECT_TRUE(c.send_input(e).ok());
  for (auto& line : without_state(session.window_input(quiet))) seen.push_back(std::move(line));
  return seen;
}

std::vector<std::string> clicked_and_typed(int x, int y) {
  const std::string at = std::to_string(x) + " " + std::to_string(y);
  return {"motion " + at, "press 1 " + at, "release 1 " + at, "key_press a", "key_release a"};
}

using Collaborators = E2eSession;

TEST_F(Collaborators, AnAdmittedCollaboratorSeesTheWindowHearsTheHostAndControlsTheWindow) {
  auto c = join();
  ASSERT_TRUE(c);
  const ClientId id = c->state().client_id;

  // Pending: the UI hears of it and its peer connection exists, but nothing is offered yet.
  ASSERT_TRUE(wait_for_event("client_connected", id));
  EXPECT_TRUE(velarin::test::eventually([&] { return peer_count() == 1; }, 5s));
  EXPECT_EQ(c->state().offers, 0u);

  grant(id, PermissionLevel::Interact);
  ASSERT_TRUE(c->wait_until(
      [](const CollaboratorState& s) { return s.channel_open && s.media.frames_complete >= 3; }, 20s))
      << c->state().failure;
  auto seen = c->state();
  EXPECT_EQ(seen.permission, PermissionLevel::Interact);
  ASSERT_TRUE(seen.last_frame);
  EXPECT_EQ(seen.last_frame->window_id, window->window());
  EXPECT_EQ(seen.last_frame->width, kWindowWidth);
  EXPECT_EQ(seen.last_frame->height, kWindowHeight);
  auto decoded = decode_jpeg(seen.last_frame->jpeg);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, int(kWindowWidth));
  EXPECT_EQ(decoded->height, int(kWindowHeight));
  EXPECT_EQ(pattern_mismatches(*decoded, 24), 0);

  // Keys and clicks land in the shared window at the collaborator's coordinates.
  window_input(300ms);
  EXPECT_EQ(click_and_type(*this, *c, 40, 30), clicked_and_typed(40, 30));

  // A second offer to the same collaborator renegotiates, and frames keep coming.
  const auto frames = seen.media.frames_complete;
  ASSERT_TRUE(runtime.run(handle->start_webrtc(id.to_string())).ok());
  ASSERT_TRUE(c->wait_until(
      [&](const CollaboratorState& s) {
        return s.offers == 2 && s.answers_sent == 2 && s.media.frames_complete > frames + 5;
      },
      15s))
      << c->state().failure;
  EXPECT_TRUE(logs.wait_for("[app_lib::host] [INFO] Received SDP answer from " + id.to_string()));
  EXPECT_FALSE(logs.contains("[app_lib::host] [ERROR] Failed to set remote answer: Peer not found"));

  // The host's sound reaches the collaborator while something plays.
  const auto tone = write_tone(3);
  velarin::test::ChildProcess player({"paplay", tone.string()}, false);
  ASSERT_TRUE(player.started());
  EXPECT_TRUE(c->wait_until([](const CollaboratorState& s) { return s.media.audio_blocks >= 5; }, 10s))
      << "audio blocks: " << c->state().media.audio_blocks;
  player.stop();
  std::filesystem::remove(tone);
}

// Sound in 16-bit samples goes only to a collaborator that asked for it, and plays as the same tone.
TEST_F(Collaborators, SixteenBitSoundOnlyForTheCollaboratorThatAsked) {
  auto plain = join();
  auto narrow = join({"pcm16"});
  ASSERT_TRUE(plain && narrow);
  for (auto* c : {plain.get(), narrow.get()}) {
    const ClientId id = c->state().client_id;
    ASSERT_TRUE(wait_for_event("client_connected", id));
    grant(id, PermissionLevel::Observe);
  }
  const auto tone = write_tone(3);
  velarin::test::ChildProcess player({"paplay", tone.string()}, false);
  ASSERT_TRUE(player.started());
  const auto heard = [](const CollaboratorState& s) {
    return s.media.audio_blocks >= 20 && s.media.audio_peak > 0.05f;
  };
  EXPECT_TRUE(plain->wait_until(heard, 15s)) << "audio blocks: " << plain->state().media.audio_blocks;
  EXPECT_TRUE(narrow->wait_until(heard, 15s)) << "audio blocks: " << narrow->state().media.audio_blocks;
  player.stop();
  std::filesystem::remove(tone);

  const auto today = plain->state().media, asked = narrow->state().media;
  EXPECT_EQ(today.audio_pcm16_blocks, 0u);
  EXPECT_EQ(asked.audio_pcm16_blocks, asked.audio_blocks);
  EXPECT_EQ(today.audio_unreadable + asked.audio_unreadable, 0u);
  // 10 ms stereo blocks at 48 kHz: 4 bytes a sample as captured, 2 for the one that asked.
  EXPECT_EQ(today.audio_bytes, today.audio_blocks * 3840);
  EXPECT_EQ(asked.audio_bytes, asked.audio_blocks * 1920);
}

// Peak signal to noise over the pixels of two pictures of one size, in dB (colour channels only).
double psnr(const collaborator::Picture& a, const collaborator::Picture& b) {
  double squared = 0;
  std::size_t samples = 0;
  for (std::size_t i = 0; i < a.rgba.size(); i += 4) {
    for (std::size_t c = 0; c < 3; ++c, ++samples) {
      const double d = double(a.rgba[i + c]) - double(b.rgba[i + c]);
      squared += d * d;
    }
  }
  if (squared == 0) return 99.0;
  return 10 * std::log10(255.0 * 255.0 / (squared / double(samples)));
}

// A collaborator that takes regions and acknowledges what it draws ends up, update by update, with the
// picture a collaborator taking whole frames decodes from the same capture: within the rough quality's
// error while the meters, the clock and the playhead keep changing, and within full quality's once the
// scene holds still and what was sent rough has come again in full.
TEST_F(Collaborators, RegionsComposeTheSamePictureAsWholeFrames) {
  velarin::test::TestXClient daw({"--class", "VelarinE2eDaw", "--title", "Arrangement", "--size", "640x360",
                                  "--position", "420,300", "--daw"});
  ASSERT_TRUE(daw.ready());
  ASSERT_TRUE(runtime.run(handle->streaming_manager()->add_capture_window(daw.window())));

  auto whole = join({}, true);
  auto regions = join({"regions", "acks"});
  ASSERT_TRUE(whole && regions);
  for (auto* c : {whole.get(), regions.get()}) {
    const ClientId id = c->state().client_id;
    ASSERT_TRUE(wait_for_event("client_connected", id));
    grant(id, PermissionLevel::Observe);
  }
  ASSERT_TRUE(regions->wait_until([](const CollaboratorState& s) { return s.passes_applied >= 30; }, 30s))
      << "passes applied: " << regions->state().passes_applied << ", refused "
      << regions->state().passes_refused;

  // Pictures of the same capture carry the same number: compare those both hold, until enough of them
  // were put together from regions (a picture from a whole frame is the same JPEG on both sides).
  constexpr double kFullBound = 35.0, kRoughBound = 30.0;
  std::set<std::uint32_t> compared;
  int composed = 0;
  double worst = 99.0;
  for (int round = 0; round < 40 && composed < 20; ++round) {
    const auto mine = regions->pictures(daw.window());
    const auto theirs = whole->pictures(daw.window());
    for (const auto& m : mine) {
      for (const auto& t : theirs) {
        if (m.sequence != t.sequence || !compared.insert(m.sequence).second) continue;
        ASSERT_EQ(m.width, t.width);
        ASSERT_EQ(m.height, t.height);
        const double db = psnr(m, t);
        worst = std::min(worst, db);
        EXPECT_GE(db, kRoughBound) << "picture " << m.sequence;
        if (m.rgba != t.rgba) ++composed;
      }
    }
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_GE(composed, 20) << "pictures put together from regions and compared, of " << compared.size();

  // Held still: the last capture is the whole-frame collaborator's last picture, and the regions sent
  // rough come once more in full, as a pass of their own.
  const std::uint64_t passes_before_hold = regions->state().passes_applied;
  daw.process().write_line("hold");
  ASSERT_TRUE(daw.process().wait_for_line("held"));
  double settled = 0;
  std::uint32_t settled_sequence = 0;
  for (int round = 0; round < 40 && settled < kFullBound; ++round) {
    std::this_thread::sleep_for(150ms);
    const auto mine = regions->pictures(daw.window());
    const auto theirs = whole->pictures(daw.window());
    if (mine.empty() || theirs.empty()) continue;
    settled = psnr(mine.back(), theirs.back());
    settled_sequence = mine.back().sequence;
  }
  EXPECT_GE(settled, kFullBound) << "the regions collaborator's last picture, " << settled_sequence;
  EXPECT_GT(regions->state().passes_applied, passes_before_hold);
  std::printf("compared %zu pictures, %d from regions, worst PSNR %.1f dB; held still: %.1f dB\n",
              compared.size(), composed, worst, settled);
  const auto seen = regions->state();
  EXPECT_EQ(seen.passes_refused, 0u);
  EXPECT_GT(seen.acks_sent, 0u);
}

TEST_F(Collaborators, LevelsDecideWhoseInputLandsAndRefusalRemovesTheCollaborator) {
  auto watcher = join();
  auto refused = join();
  ASSERT_TRUE(watcher && refused);
  const ClientId watcher_id = watcher->state().client_id;
  const ClientId refused_id = refused->state().client_id;
  ASSERT_TRUE(wait_for_event("client_connected", watcher_id));
  ASSERT_TRUE(wait_for_event("client_connected", refused_id));
  EXPECT_TRUE(velarin::test::eventually([&] { return peer_count() == 2; }, 5s));

  // An observer sees the window but its input is not injected.
  grant(watcher_id, PermissionLevel::Observe);
  ASSERT_TRUE(watcher->wait_until(
      [](const CollaboratorState& s) { return s.channel_open && s.media.frames_complete >= 1; }, 20s))
      << watcher->state().failure;
  window_input(300ms);
  EXPECT_EQ(click_and_type(*this, *watcher, 60, 50, 800ms), std::vector<std::string>{});

  // The other pending collaborator is refused: told so, kicked, and gone from the session.
  refuse(refused_id);
  ASSERT_TRUE(refused->wait_until([](const CollaboratorState& s) { return s.denied && s.kicked; }, 10s));
  EXPECT_EQ(refused->state().kick_reason, "Connection denied by host");
  ASSERT_TRUE(wait_for_event("client_disconnected", refused_id));
  EXPECT_TRUE(velarin::test::eventually([&] { return peer_count() == 1; }, 5s));
  EXPECT_EQ(refused->state().offers, 0u);

  // Raised to mix_control, the same collaborator's input now lands.
  change(watcher_id, PermissionLevel::MixControl);
  ASSERT_TRUE(watcher->wait_until(
      [](const CollaboratorState& s) { return s.permission == PermissionLevel::MixControl; }, 5s));
  EXPECT_EQ(click_and_type(*this, *watcher, 60, 50), clicked_and_typed(60, 50));
}

// A click at (x, y) of `window`, as the page aims pointer events at the window it shows.
void aimed_click(collaborator::TestCollaborator& c, double x, double y, unsigned long window) {
  for (const char* type : {"mouse_down", "mouse_up"}) {
    nlohmann::json event = {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"window_id", window}};
    EXPECT_TRUE(c.send_relay({{"type", "input"}, {"event", event}}).ok());
  }
}

std::vector<std::string> clicked(int x, int y) {
  const std::string at = std::to_string(x) + " " + std::to_string(y);
  return {"motion " + at, "press 1 " + at, "release 1 " + at};
}

TEST_F(Collaborators, PointerInputLandsInTheSharedWindowItIsAimedAt) {
  // A second shared window elsewhere on the screen, and a window that is not shared.
  velarin::test::TestXClient second({"--class", "VelarinE2eSecond", "--title", "Second shared window",
                                     "--size", "200x150", "--position", "560,380"});
  velarin::test::TestXClient other(
      {"--class", "VelarinE2eOther", "--title", "Not shared", "--size", "200x150", "--position", "560,90"});
  ASSERT_TRUE(second.ready() && other.ready());
  ASSERT_TRUE(runtime.run(handle->streaming_manager()->add_capture_window(second.window())));

  auto c = join();
  ASSERT_TRUE(c);
  const ClientId id = c->state().client_id;
  ASSERT_TRUE(wait_for_event("client_connected", id));
  ASSERT_TRUE(runtime.run(handle->admit(id.to_string(), PermissionLevel::Interact)).ok());
  ASSERT_TRUE(c->wait_until([](const CollaboratorState& s) { return s.permission.has_value(); }, 5s));
  window_input(300ms);

  const auto drain = [](velarin::test::TestXClient& w) { return without_state(w.process().drain(800ms)); };
  aimed_click(*c, 30, 20, second.window());
  EXPECT_EQ(drain(second), clicked(30, 20));
  aimed_click(*c, 70, 45, window->window());
  EXPECT_EQ(without_state(window_input(800ms)), clicked(70, 45));
  EXPECT_EQ(drain(second), std::vector<std::string>{}) << "the other shared window saw nothing";

  // An id the host does not share moves nothing, anywhere.
  aimed_click(*c, 30, 20, other.window());
  EXPECT_TRUE(logs.wait_for("[app_lib::host] [WARN] Dropped input aimed at window " +
                            std::to_string(other.window()) + ", which is not shared"));
  EXPECT_EQ(drain(other), std::vector<std::string>{});
  EXPECT_EQ(without_state(window_input(500ms)), std::vector<std::string>{});
  EXPECT_EQ(drain(second), std::vector<std::string>{});

  // Without the key, input goes to the first shared window as before.
  EXPECT_EQ(click_and_type(*this, *c, 12, 8), clicked_and_typed(12, 8));
}

// The same events on the collaborator's own "input" channel land the same way, at the same level
// check, and never pass through the server.
TEST_F(Collaborators, InputOnTheCollaboratorsOwnChannelSkipsTheServer) {
  auto c = join();
  ASSERT_TRUE(c);
  const ClientId id = c->state().client_id;
  ASSERT_TRUE(wait_for_event("client_connected", id));
  grant(id, PermissionLevel::Interact);
  ASSERT_TRUE(c->wait_until([](const CollaboratorState& s) { return s.channel_open; }, 20s))
      << c->state().failure;
  window_input(300ms);

  const auto direct_click = [&](int x, int y) {
    for (const char* type : {"mouse_down", "mouse_up"}) {
      nlohmann::json event = {
          {"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"window_id", window->window()}};
      EXPECT_TRUE(c->send_direct(nlohmann::json{{"event", event}, {"type", "input"}}.dump()).ok());
    }
  };
  // The channel opens with the frames channel; give it its own bounded wait.
  ASSERT_TRUE(velarin::test::eventually([&] { return c->send_direct("{}").ok(); }, 10s));
  direct_click(40, 30);
  EXPECT_EQ(without_state(window_input(800ms)), clicked(40, 30));
  for (const auto& line : logs.lines())
    EXPECT_EQ(line.find("Relay from " + id.to_string() + ": {\"event\""), std::string::npos) << line;

  // Lowered to View Only, the same events move nothing.
  change(id, PermissionLevel::Observe);
  ASSERT_TRUE(
      c->wait_until([](const CollaboratorState& s) { return s.permission == PermissionLevel::Observe; }, 5s));
  direct_click(50, 40);
  EXPECT_TRUE(logs.wait_for("[app_lib::host] [DEBUG] Received input event from " + id.to_string() +
                            R"(: {"button":"left","type":"mouse_up","x":50,"y":40})"));
  EXPECT_EQ(without_state(window_input(500ms)), std::vector<std::string>{});
}

TEST_F(Collaborators, TheDriverBadgeFollowsTheDriver) {
  auto a = join();
  auto b = join();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(wait_for_event("client_connected", a->state().client_id));
  ASSERT_TRUE(wait_for_event("client_connected", b->state().client_id));
  const std::optional<std::string> none;
  struct Step {
    std::optional<std::string> driver;
    bool a_drives;
    bool b_drives;
  };
  const Step steps[] = {{a->state().client_id.to_string(), true, false},
                        {b->state().client_id.to_string(), false, true},
                        {none, false, false}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.driver.value_or("none"));
    ASSERT_TRUE(runtime.run(handle->set_driver(step.driver)).ok());
    for (auto [who, drives] : {std::pair{a.get(), step.a_drives}, std::pair{b.get(), step.b_drives}}) {
      EXPECT_TRUE(
          who->wait_until([drives](const CollaboratorState& s) { return s.is_driver == drives; }, 5s));
    }
  }
  // Each was told once that they drive and once that they no longer do, in that order.
  for (auto* who : {a.get(), b.get()}) {
    EXPECT_TRUE(who->wait_until([](const CollaboratorState& s) { return s.notices.size() >= 2; }, 5s));
    EXPECT_EQ(who->state().notices, (std::vector<std::string>{"DriverStatus true", "DriverStatus false"}));
  }
}

TEST_F(Collaborators, LeavingBeforeAnyDecisionAndRejoiningWithTheSameIdIsPendingAgain) {
  // A bare signaling client keeps its connection, and so its id, across leave and join.
  auto remote = testing::SignalTestClient::connect(*server);
  ASSERT_TRUE(remote.ok()) << remote.message();
  auto registered = (*remote)->register_remote();
  ASSERT_TRUE(registered.ok()) << registered.message();
  const ClientId id = registered->client_id;
  auto session = SessionId::parse(handle->session_id());
  ASSERT_TRUE(session.ok());

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto joined = (*remote)->join(*session, std::string(kPassword));
    ASSERT_TRUE(joined.ok()) << joined.message();
    ASSERT_TRUE(std::holds_alternative<server::SessionStatus>(*joined));
    ASSERT_TRUE(
        velarin::test::eventually([&] { return count_events("client_connected", id) == round; }, 10s));
    EXPECT_TRUE(velarin::test::eventually([&] { return peer_count() == 1; }, 5s));
    // Pending: nothing is relayed to it.
    EXPECT_TRUE((*remote)->nothing_within(300ms));

    ASSERT_TRUE((*remote)->send(client::LeaveSession{}).ok());
    ASSERT_TRUE(
        velarin::test::eventually([&] { return count_events("client_disconnected", id) == round; }, 10s));
    EXPECT_TRUE(velarin::test::eventually([&] { return peer_count() == 0; }, 5s));
  }
}

}  // namespace
}  // namespace velarin::e2e
