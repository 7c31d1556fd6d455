// Input posted through XTest arrives at a real client window at the right coordinates with the right
// button and modifier state, with and without a window manager.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "input/input_injector.h"
#include "test_process.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace velarin::host {
namespace {

using namespace std::chrono_literals;

// Searching backwards from position 0 tests only the start of a line, so a line with the word
// further in is kept. The order of the other lines is preserved, which the sequence comparisons
// need.
std::vector<std::string> without_motion(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.rfind("motion", 0) != 0) out.push_back(l);
  return out;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The parameter decides whether a window manager runs, so each TEST_P body must hold both for a
// framed window and for a bare one.
class XTestInput : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under scripts/with-services)";
    if (GetParam()) {
      wm_ = std::make_unique<test::WindowManager>();
      ASSERT_TRUE(wm_->running()) << "openbox did not start";
    }
    client_ = std::make_unique<test::TestXClient>(
        std::vector<std::string>{"--class", "Ardour", "--size", "400x300", "--position", "120,90"});
    ASSERT_TRUE(client_->ready());
    // A window manager frames and lists the window a moment after the client first draws.
    ASSERT_TRUE(test::eventually([&] {
      auto list = enumerate_windows();
      return list && std::any_of(list->begin(), list->end(),
                                 [&](const WindowInfo& w) { return w.window_id == client_->window(); });
    }));
    // The origin is read back instead of assumed to be 120,90, since a manager's frame can shift
    // the client area. With an origin of 120,90, a MouseMove to 10,20 is posted at 130,110 on the
    // screen and reported by the client as 10,20 again.
    auto bounds = get_window_bounds(client_->window());
    ASSERT_TRUE(bounds.ok()) << bounds.message();
    injector_.set_window_origin(bounds->x, bounds->y);
  }

  // Injects the events and returns what the client reports: at least `count` lines (waiting up to 5 s
  // for each), then whatever else arrives while it stays quiet for 150 ms.
  std::vector<std::string> replay(const std::vector<InputEvent>& events, std::size_t count) {
    for (const auto& e : events) {
      auto status = injector_.inject(e);
      EXPECT_TRUE(status.ok()) << status.message();
    }
    std::vector<std::string> lines;
    // A missing line ends the loop, so a lost event shows up as a short list in the caller's
    // comparison and not as a hang.
    while (lines.size() < count) {
      auto line = client_->process().next_line(5s);
      if (!line) break;
      lines.push_back(*line);
    }
    // Surplus lines are kept so that an event posted twice, or one too many, breaks the equality
    // checks.
    for (auto& extra : client_->process().drain(150ms)) lines.push_back(extra);
    return lines;
  }

  // Members are destroyed in reverse order: the injector first, then the client, then the window
  // manager it ran under.
  std::unique_ptr<test::WindowManager> wm_;
  std::unique_ptr<test::TestXClient> client_;
  InputInjector injector_;
};

TEST_P(XTestInput, NothingArrivesBeforeEnable) {
  // Before enable() an event still reports success; the only sign that it was dropped is the
  // client's silence.
  EXPECT_TRUE(injector_.inject(MouseDown{10, 10, MouseButton::Left}).ok());
  EXPECT_TRUE(injector_.inject(KeyDown{0, {}}).ok());
  EXPECT_EQ(client_->process().drain(), std::vector<std::string>{});
}

TEST_P(XTestInput, PointerEventsAtWindowCoordinates) {
  injector_.enable();
  using V = std::vector<std::string>;
  EXPECT_EQ(replay({MouseMove{10, 20}}, 1), V{"motion 10 20 0x0"}) << "origin added";
  // The pointer is moved to each button event's point first; motion to where it already is may be
  // reported again, so button sequences are compared without motion lines.
  auto drag = replay(
      {MouseDown{30, 40, MouseButton::Left}, MouseMove{50, 60}, MouseUp{50, 60, MouseButton::Left}}, 4);
  // X reports the state as it was just before each event: the press shows 0x0 and the release
  // shows 0x100, the mask of button 1.
  EXPECT_EQ(without_motion(drag), (V{"press 1 30 40 0x0", "release 1 50 60 0x100"}));
  EXPECT_TRUE(contains(drag, "motion 50 60 0x100")) << "moved with the left button held";
  // The right button is number 3 in X, with mask 0x400; number 2 is the middle one, with mask
  // 0x200.
  auto right = replay(
      {MouseDown{70, 80, MouseButton::Right}, MouseMove{75, 85}, MouseUp{75, 85, MouseButton::Right}}, 4);
  EXPECT_EQ(without_motion(right), (V{"press 3 70 80 0x0", "release 3 75 85 0x400"}));
  EXPECT_TRUE(contains(right, "motion 75 85 0x400")) << "moved with the right button held";
  EXPECT_EQ(without_motion(
                replay({MouseDown{5.4, 6.6, MouseButton::Middle}, MouseUp{5, 7, MouseButton::Middle}}, 3)),
            (V{"press 2 5 7 0x0", "release 2 5 7 0x200"}))
      << "middle click, fractional points rounded";
  // Five lines are one motion plus a press and release for each of two steps; the fraction of 2.7
  // is dropped. The dx of 9 must add no button events of its own.
  auto scroll = replay({Scroll{9, 2.7, 100, 110}}, 5);
  ASSERT_FALSE(scroll.empty());
  EXPECT_EQ(scroll.front(), "motion 100 110 0x0") << "the pointer moves to the scroll point first";
  EXPECT_EQ(without_motion(scroll), (V{"press 5 100 110 0x0", "release 5 100 110 0x1000",
                                       "press 5 100 110 0x0", "release 5 100 110 0x1000"}))
      << "dy 2.7: two lines down";
  // The pointer already rests at 100,110, so the closing MouseMove supplies the third line and the
  // wait need not run into its timeout.
  EXPECT_EQ(without_motion(replay({Scroll{0, -1, 100, 110}, Scroll{0, 0.4, 100, 110}, MouseMove{1, 1}}, 3)),
            (V{"press 4 100 110 0x0", "release 4 100 110 0x800"}))
      << "dy -1: one line up; dy 0.4: nothing";
}

TEST_P(XTestInput, KeysWithModifiers) {
  injector_.enable();
  // Keys follow the pointer without a manager; the motion itself is not under test here.
  replay({MouseMove{200, 150}}, 0);
  using V = std::vector<std::string>;
  const Modifiers none{}, shift{true, false, false, false}, control{false, true, false, false},
      alt{false, false, true, false}, command{false, false, false, true};
  // Each event is wrapped in its own Shift press and release, hence six lines for two events.
  // Shift is already up again while A is held, so the key up has to press it once more.
  EXPECT_EQ(replay({KeyDown{0, shift}, KeyUp{0, shift}}, 6),
            (V{"key_press Shift_L 0x0", "key_press A 0x1", "key_release Shift_L 0x1", "key_press Shift_L 0x0",
               "key_release A 0x1", "key_release Shift_L 0x1"}))
      << "shift pressed and released around the key";
  EXPECT_EQ(replay({KeyDown{8, command}, KeyUp{8, command}}, 6),
            (V{"key_press Control_L 0x0", "key_press c 0x4", "key_release Control_L 0x4",
               "key_press Control_L 0x0", "key_release c 0x4", "key_release Control_L 0x4"}))
      << "command is Control";
  // Only the key down is sent, so F5 stays held after Alt is let go; the next replay starts by
  // releasing it.
  EXPECT_EQ(replay({KeyDown{96, alt}}, 3),
            (V{"key_press Alt_L 0x0", "key_press F5 0x8", "key_release Alt_L 0x8"}));
  // Left is left held here in the same way and is released first in the following replay.
  EXPECT_EQ(replay({KeyUp{96, none}, KeyDown{123, control}}, 4),
            (V{"key_release F5 0x0", "key_press Control_L 0x0", "key_press Left 0x4",
               "key_release Control_L 0x4"}));
  // Code 56 is the Shift key itself. While it is down, the shift modifier on code 18 adds no
  // wrapping, so five events give exactly five lines, and the key reads as exclam.
  EXPECT_EQ(
      replay({KeyUp{123, none}, KeyDown{56, shift}, KeyDown{18, shift}, KeyUp{18, shift}, KeyUp{56, none}},
             5),
      (V{"key_release Left 0x0", "key_press Shift_L 0x0", "key_press exclam 0x1", "key_release exclam 0x1",
         "key_release Shift_L 0x1"}))
      << "a held Shift key is not pressed again";
  // The state stays 0x0 throughout: no modifier is posted to reach these keysyms.
  EXPECT_EQ(
      replay({KeyDown{83, none}, KeyUp{83, none}, KeyDown{10, none}, KeyUp{10, none}}, 4),
      (V{"key_press KP_1 0x0", "key_release KP_1 0x0", "key_press section 0x0", "key_release section 0x0"}))
      << "keysyms off the first level go through a spare keycode";
  // Codes 63 and 300 still report success, as replay checks each status. The Return pair gives the
  // wait something to end on and shows that later keys still work.
  EXPECT_EQ(replay({KeyDown{63, none}, KeyDown{300, none}, KeyDown{36, none}, KeyUp{36, none}}, 2),
            (V{"key_press Return 0x0", "key_release Return 0x0"}))
      << "keys without a counterpart post nothing";
}

TEST_P(XTestInput, ClicksLandInTheWindowWhereverItWasMoved) {
  injector_.enable();
  const auto window = client_->window();
  // The origin now comes from a lookup of the window's current bounds, so the value stored in
  // SetUp must not decide where clicks land after the move.
  injector_.follow_window([window]() -> std::optional<ScreenPoint> {
    auto bounds = get_window_bounds(window);
    if (!bounds) return std::nullopt;
    return ScreenPoint{bounds->x, bounds->y};
  });
  using V = std::vector<std::string>;
  const V click{"press 1 30 40 0x0", "release 1 30 40 0x100"};
  EXPECT_EQ(
      without_motion(replay({MouseDown{30, 40, MouseButton::Left}, MouseUp{30, 40, MouseButton::Left}}, 2)),
      click);

  auto before = get_window_bounds(window);
  ASSERT_TRUE(before.ok()) << before.message();
  // The move goes through a separate connection, and XSync makes sure the server has processed the
  // request before that connection closes.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  XMoveWindow(d, window, 700, 500);  // with a manager: a request it carries out on the frame
  XSync(d, False);
  XCloseDisplay(d);
  // The exact target is not compared, because a frame may offset the client area from 700,500; it
  // is enough that both coordinates have changed.
  ASSERT_TRUE(test::eventually([&] {
    auto now = get_window_bounds(window);
    return now && now->x != before->x && now->y != before->y;
  }));
  // Lines caused by the move itself are discarded, so the next replay counts only its own.
  client_->process().drain(150ms);
  EXPECT_EQ(
      without_motion(replay({MouseDown{30, 40, MouseButton::Left}, MouseUp{30, 40, MouseButton::Left}}, 2)),
      click)
      << "the same point of the picture is the same point of the window";
}

TEST_P(XTestInput, HeldKeysAndButtonsOfACollaboratorAreLetGo) {
  injector_.enable();
  replay({MouseMove{200, 150}}, 0);
  const ClientId alice = ClientId::random(), bob = ClientId::random();
  using V = std::vector<std::string>;
  // These calls pass a client id, which replay does not; what is held has to be tracked per
  // collaborator for release(alice) to spare Bob's key.
  EXPECT_TRUE(injector_.inject(alice, MouseDown{30, 40, MouseButton::Left}).ok());
  EXPECT_TRUE(injector_.inject(alice, MouseMove{60, 70}).ok());
  EXPECT_TRUE(injector_.inject(alice, KeyDown{56, {}}).ok());  // Shift
  EXPECT_TRUE(injector_.inject(bob, KeyDown{0, {}}).ok());     // A
  // The presses are read away here, so the next drain shows only what release() posts.
  client_->process().drain(150ms);

  // State 0x101 is button 1 (0x100) plus Shift (0x1), which proves the button goes up while Shift
  // is still down. Releasing Shift first would give 0x100.
  ASSERT_TRUE(injector_.release(alice).ok());
  EXPECT_EQ(without_motion(client_->process().drain(300ms)),
            (V{"release 1 60 70 0x101", "key_release Shift_L 0x1"}))
      << "the drag ends where it was, then Shift goes; Bob's A stays down";

  ASSERT_TRUE(injector_.release_all().ok());
  // The key went down as A under Alice's Shift but comes up as a lower-case a, because Shift has
  // been released since.
  EXPECT_EQ(without_motion(client_->process().drain(300ms)), V{"key_release a 0x0"});
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  char keys[32];
  // The server fills 32 bytes with one bit for each of 256 keycodes, so a single nonzero byte
  // means a key is still down.
  XQueryKeymap(d, keys);
  XCloseDisplay(d);
  EXPECT_TRUE(std::all_of(std::begin(keys), std::end(keys), [](char c) { return c == 0; }))
      << "no key of the server stays down";
}

TEST_P(XTestInput, SpareKeycodesAreRestoredWhenTheInjectorGoes) {
  injector_.enable();
  replay({MouseMove{200, 150}}, 0);
  EXPECT_EQ(replay({KeyDown{10, {}}, KeyUp{10, {}}}, 2),
            (std::vector<std::string>{"key_press section 0x0", "key_release section 0x0"}));
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  EXPECT_NE(XKeysymToKeycode(d, XK_section), 0) << "mapped while the injector lives";
  // Assigning a fresh injector ends the old one's hold on the keyboard while the display
  // connection used for checking stays open.
  injector_ = InputInjector();
  XSync(d, False);
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  // The table is fetched from the server again, since XKeysymToKeycode would answer from the
  // mapping Xlib cached for this connection before the injector went.
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  bool section_mapped = false;
  // The table holds `per` keysyms for each keycode; with keycodes 8 to 255 and 7 per code that is
  // 248 * 7 = 1736 entries to search.
  for (int i = 0; i < (max - min + 1) * per; ++i) section_mapped = section_mapped || syms[i] == XK_section;
  XFree(syms);
  XCloseDisplay(d);
  EXPECT_FALSE(section_mapped);
}

INSTANTIATE_TEST_SUITE_P(WindowManager, XTestInput, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "openbox" : "no_wm"; });

// The server goes away: injection reports the variant's error, the process lives on, and a new server
// is used once there.
TEST(XTestInputLostServer, FailsCleanlyAndRecovers) {
  const char* main_display = std::getenv("DISPLAY");
  if (!main_display) GTEST_SKIP() << "needs an X server (run under scripts/with-services)";
  test::PrivateXServer server;
  ASSERT_TRUE(server.running());
  // DISPLAY must point at the private server before the injector is used, so that stopping that
  // server cuts the injector's connection and not the main one.
  test::ScopedDisplay on_private_server(server.display());
  InputInjector injector;
  injector.enable();
  EXPECT_TRUE(injector.inject(MouseMove{5, 5}).ok());
  // Xlib's default handler for a lost connection exits the process, so merely reaching the checks
  // below is part of the test.
  server.stop();
  auto moved = injector.inject(MouseMove{6, 6});
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.message(), "Failed to create mouse move event");
  auto key = injector.inject(KeyDown{0, {}});
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.message(), "Failed to create key down event");

  on_private_server.restore();
  test::TestXClient client({"--class", "After", "--size", "200x200", "--position", "0,0"});
  ASSERT_TRUE(client.ready());
  // The same injector is used without a second enable(). No origin was set and the client sits at
  // 0,0, so the screen point equals the window point.
  EXPECT_TRUE(injector.inject(MouseMove{20, 30}).ok());
  EXPECT_EQ(client.process().wait_for_line("motion 20 30"), "motion 20 30 0x0");
}

}  // namespace
}  // namespace velarin::host
