// The X11 capture backend against a real X server, with openbox and without a window manager, and real
// clients: the test X client (known pattern) and xterm.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "capture/capture.h"
#include "capture/capture_session.h"
#include "pattern.h"
#include "test_process.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <unistd.h>
#undef Status

namespace velarin::host {
namespace {

using namespace std::chrono_literals;
using test::TestXClient;

// The test's own connection, for what a user or window manager would do to windows.
struct XDisplay {
  Display* d = XOpenDisplay(nullptr);
  ~XDisplay() {
    if (d) XCloseDisplay(d);
  }
};

const WindowInfo* find_app(const std::vector<WindowInfo>& list, const std::string& app) {
  for (const auto& w : list)
    if (w.app_name == app) return &w;
  return nullptr;
}

// Counts pixels that differ from the pattern (at most a few reported).
int pattern_mismatches(const RgbaImage& image, std::uint8_t alpha = 255) {
  int bad = 0;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const auto* p = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
      const auto rgb = test::pattern_rgb(x, y);
      if (p[0] != rgb[0] || p[1] != rgb[1] || p[2] != rgb[2] || p[3] != alpha) {
        if (bad++ < 3)
          ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << int(p[0]) << "," << int(p[1]) << ","
                        << int(p[2]) << "," << int(p[3]);
      }
    }
  }
  return bad;
}

class X11Capture : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under scripts/with-services)";
    if (GetParam()) {
      wm_ = std::make_unique<test::WindowManager>();
      ASSERT_TRUE(wm_->running()) << "openbox did not start";
    }
  }
  bool with_wm() const { return GetParam(); }

  // Waits until the list holds every app in `apps`.
  std::vector<WindowInfo> listed(const std::vector<std::string>& apps) {
    std::vector<WindowInfo> list;
    test::eventually([&] {
      auto result = enumerate_windows();
      if (!result) return false;
      list = *result;
      for (const auto& a : apps)
        if (!find_app(list, a)) return false;
      return true;
    });
    return list;
  }

  // A window manager sometimes frames a client only after it first drew (openbox while starting up);
  // tests that depend on the final place wait until the window is listed, i.e. managed.
  bool managed(const TestXClient& client) {
    return client.ready() && test::eventually([&] {
             auto list = enumerate_windows();
             return list && std::any_of(list->begin(), list->end(),
                                        [&](const WindowInfo& w) { return w.window_id == client.window(); });
           });
  }

  std::unique_ptr<test::WindowManager> wm_;
};

TEST_P(X11Capture, ListsRealClientsDawFirstWithoutOurOwnWindows) {
  TestXClient zeta({"--class", "Zeta", "--title", "zeta window", "--size", "300x200"});
  TestXClient ardour(
      {"--class", "Ardour", "--title", "ardour session", "--size", "640x480", "--position", "50,60"});
  TestXClient reaper({"--class", "REAPER", "--title", "REAPER v7", "--size", "500x400"});
  TestXClient nopid({"--class", "NoPid", "--no-title", "--no-pid", "--size", "200x150"});
  TestXClient classless({"--no-class", "--title", "no class", "--size", "210x160"});
  TestXClient tiny({"--class", "Tiny", "--size", "99x300"});
  TestXClient dock({"--class", "Panel", "--type", "dock", "--size", "800x120"});
  TestXClient menu({"--class", "Popup", "--type", "popup_menu", "--size", "300x300"});
  for (auto* c : {&zeta, &ardour, &reaper, &nopid, &classless, &tiny, &dock, &menu}) ASSERT_TRUE(c->ready());
  test::ChildProcess xterm({"xterm", "-title", "my xterm"}, false);

  // A window of our own process, as the shell's would be.
  XDisplay own;
  ASSERT_TRUE(own.d);
  Window ours = XCreateSimpleWindow(own.d, DefaultRootWindow(own.d), 0, 0, 400, 400, 0, 0, 0);
  XClassHint hint{const_cast<char*>("own"), const_cast<char*>("OwnWindow")};
  XSetClassHint(own.d, ours, &hint);
  const long pid = getpid();
  XChangeProperty(own.d, ours, XInternAtom(own.d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapWindow(own.d, ours);
  XSync(own.d, False);

  // Without WM_CLASS the process name is the application name (the kernel keeps 15 characters of it).
  const std::string process_name = "velarin-test-xc";
  const auto list = listed({"Zeta", "Ardour", "REAPER", "NoPid", "XTerm", process_name});
  std::vector<std::string> apps;
  for (const auto& w : list) apps.push_back(w.app_name);
  EXPECT_EQ(apps, (std::vector<std::string>{"Ardour", "REAPER", "NoPid", "XTerm", "Zeta", process_name}))
      << "DAWs first, then byte order; too small, dock, menu and our own windows left out";

  const auto* a = find_app(list, "Ardour");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (WindowInfo{ardour.window(), static_cast<std::uint32_t>(ardour.pid()), "ardour session",
                            "Ardour", PermissionLevel::Observe, 640, 480}));
  const auto* n = find_app(list, "NoPid");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->pid, static_cast<std::uint32_t>(nopid.pid())) << "pid from the X-Resource extension";
  EXPECT_EQ(n->title, "NoPid") << "no title: the application name";
  const auto* unnamed = find_app(list, process_name);
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->pid, static_cast<std::uint32_t>(classless.pid()));
  EXPECT_EQ(unnamed->title, "no class");
  const auto* x = find_app(list, "XTerm");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->pid, static_cast<std::uint32_t>(xterm.pid()));
  EXPECT_EQ(x->title, "my xterm");
  EXPECT_GT(x->width, 100u);

  // Bounds also for windows the list leaves out (too small, another layer).
  auto tiny_bounds = get_window_bounds(tiny.window());
  ASSERT_TRUE(tiny_bounds.ok()) << tiny_bounds.message();
  EXPECT_EQ(tiny_bounds->width, 99u);
  auto ours_bounds = get_window_bounds(ours);
  ASSERT_TRUE(ours_bounds.ok()) << ours_bounds.message();
  EXPECT_EQ(ours_bounds->width, 400u);
}

TEST_P(X11Capture, PatternAlsoWhenCoveredOffScreenOrMinimized) {
  TestXClient client({"--class", "Ardour", "--size", "320x240", "--position", "100,100"});
  ASSERT_TRUE(managed(client));
  const auto id = static_cast<std::uint32_t>(client.window());

  // A window that a manager is still framing can be unmapped for a moment.
  auto plain = capture_window(id);
  if (!plain.ok()) test::eventually([&] { return (plain = capture_window(id)).ok(); }, 2s);
  ASSERT_TRUE(plain.ok()) << plain.message();
  EXPECT_EQ(plain->width, 320u);
  EXPECT_EQ(plain->height, 240u);
  EXPECT_EQ(plain->pixels.size(), 320u * 240u * 4u);
  EXPECT_EQ(pattern_mismatches(*plain), 0);

  // Covered by another window at the same place.
  test::ChildProcess cover({"xterm", "-geometry", "120x50+0+0"}, false);
  XDisplay x;
  ASSERT_TRUE(test::eventually([&] {
    auto list = enumerate_windows();
    return list && find_app(*list, "XTerm");
  }));
  auto covered = capture_window(id);
  ASSERT_TRUE(covered.ok()) << covered.message();
  EXPECT_EQ(pattern_mismatches(*covered), 0) << "covered";

  // Partly off screen.
  XMoveWindow(x.d, client.window(), -150, -100);
  XSync(x.d, False);
  std::this_thread::sleep_for(200ms);
  auto offscreen = capture_window(id);
  ASSERT_TRUE(offscreen.ok()) << offscreen.message();
  EXPECT_EQ(pattern_mismatches(*offscreen), 0) << "partly off screen";

  // Minimized: the window manager iconifies it; without one, the client is simply unmapped.
  if (with_wm())
    XIconifyWindow(x.d, client.window(), DefaultScreen(x.d));
  else
    XUnmapWindow(x.d, client.window());
  XSync(x.d, False);
  ASSERT_TRUE(test::eventually([&] {
    XWindowAttributes a;
    return XGetWindowAttributes(x.d, client.window(), &a) && a.map_state != IsViewable;
  }));
  auto minimized = capture_window(id);
  ASSERT_TRUE(minimized.ok()) << minimized.message();
  EXPECT_EQ(pattern_mismatches(*minimized), 0) << "minimized: the last picture";
  auto listed_now = enumerate_windows();
  ASSERT_TRUE(listed_now.ok());
  EXPECT_FALSE(find_app(*listed_now, "Ardour")) << "a minimized window is not on screen";
}

TEST_P(X11Capture, AlphaOfThirtyTwoBitWindowsIsKept) {
  TestXClient client({"--class", "Translucent", "--argb", "--size", "160x120"});
  ASSERT_TRUE(managed(client));
  auto image = capture_window(client.window());
  ASSERT_TRUE(image.ok()) << image.message();
  EXPECT_EQ(pattern_mismatches(*image, test::kPatternAlpha), 0);
}

TEST_P(X11Capture, BoundsAreRootCoordinatesOfTheClientArea) {
  TestXClient client({"--class", "Bounds", "--size", "333x222", "--position", "40,30"});
  ASSERT_TRUE(managed(client));
  auto bounds = get_window_bounds(client.window());
  ASSERT_TRUE(bounds.ok()) << bounds.message();
  EXPECT_EQ(bounds->width, 333u);
  EXPECT_EQ(bounds->height, 222u);
  // Where the server itself puts the window's (0, 0) on the root.
  XDisplay x;
  int rx = 0, ry = 0;
  Window child;
  XTranslateCoordinates(x.d, client.window(), DefaultRootWindow(x.d), 0, 0, &rx, &ry, &child);
  EXPECT_EQ(bounds->x, rx);
  EXPECT_EQ(bounds->y, ry);
  if (with_wm()) {
    EXPECT_GE(bounds->y, 30)
        << "a frame puts the client below its title bar, never above the requested corner";
  } else {
    EXPECT_EQ(*bounds, (WindowBounds{40, 30, 333, 222}));
  }
}

TEST_P(X11Capture, ResizedAndDestroyedWindows) {
  auto client =
      std::make_unique<TestXClient>(std::vector<std::string>{"--class", "Gone", "--size", "200x200"});
  ASSERT_TRUE(managed(*client));
  const auto window = client->window();
  EXPECT_TRUE(test::eventually([&] { return capture_window(window).ok(); }, 2s));

  if (!with_wm()) {  // the client's size hints keep a window manager from resizing it
    XDisplay x;
    XResizeWindow(x.d, window, 260, 180);
    XSync(x.d, False);
    RgbaImage resized;
    EXPECT_TRUE(test::eventually([&] {
      auto image = capture_window(window);
      if (image.ok()) resized = std::move(*image);
      return image.ok() && image->width == 260;
    }));
    EXPECT_EQ(resized.height, 180u);
  }

  client.reset();  // the client exits, its window is destroyed
  XDisplay x;
  ASSERT_TRUE(test::eventually([&] {
    XWindowAttributes a;
    auto handler = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const bool gone = !XGetWindowAttributes(x.d, window, &a);
    XSetErrorHandler(handler);
    return gone;
  }));
  auto capture = capture_window(window);
  ASSERT_FALSE(capture.ok());
  EXPECT_EQ(capture.message(), "Failed to capture window (permission denied?)");
  auto bounds = get_window_bounds(window);
  ASSERT_FALSE(bounds.ok());
  EXPECT_EQ(bounds.message(), "Window " + std::to_string(window) + " not found");
  auto bad = get_window_bounds(std::uint64_t{1} << 40);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "Window 1099511627776 not found");
  EXPECT_FALSE(capture_window(0).ok());
  EXPECT_FALSE(capture_window(0xffffffffu).ok());

  // Later captures of other windows are unaffected.
  TestXClient next({"--class", "Next", "--size", "150x150"});
  ASSERT_TRUE(next.ready());
  auto image = capture_window(next.window());
  ASSERT_TRUE(image.ok()) << image.message();
  EXPECT_EQ(pattern_mismatches(*image), 0);
}

TEST_P(X11Capture, CaptureAndEnumerationFromTwoThreads) {
  TestXClient client({"--class", "Ardour", "--size", "640x360"});
  ASSERT_TRUE(managed(client));
  std::atomic<int> capture_failures{0}, list_failures{0};
  std::string capture_error, list_error;
  std::thread capturer([&] {
    for (int i = 0; i < 150; ++i) {
      auto image = capture_window(client.window());
      if (!image.ok() && capture_failures++ == 0) capture_error = image.message();
    }
  });
  for (int i = 0; i < 100; ++i) {
    auto list = enumerate_windows();
    if (!list || !find_app(*list, "Ardour")) {
      if (list_failures++ == 0) list_error = list ? "Ardour not listed" : list.message();
    }
    auto bounds = get_window_bounds(client.window());
    if (!bounds.ok() && list_failures++ == 0) list_error = bounds.message();
  }
  capturer.join();
  EXPECT_EQ(capture_failures, 0) << capture_error;
  EXPECT_EQ(list_failures, 0) << list_error;
}

INSTANTIATE_TEST_SUITE_P(WindowManager, X11Capture, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "openbox" : "no_wm"; });

// A server that goes away mid-session: calls fail with their texts, the process lives on, and the next
// server is used once it is there.
TEST(X11CaptureLostServer, CallsFailCleanlyAndRecover) {
  const char* main_display = std::getenv("DISPLAY");
  if (!main_display) GTEST_SKIP() << "needs an X server (run under scripts/with-services)";

  test::PrivateXServer server;
  ASSERT_TRUE(server.running());
  test::ScopedDisplay on_private_server(server.display());

  TestXClient client({"--class", "Doomed", "--size", "200x200"});
  ASSERT_TRUE(client.ready());
  ASSERT_TRUE(capture_window(client.window()).ok());
  ASSERT_TRUE(enumerate_windows().ok());

  server.stop();
  auto capture = capture_window(client.window());
  ASSERT_FALSE(capture.ok());
  EXPECT_EQ(capture.message(), "Failed to capture window (permission denied?)");
  auto list = enumerate_windows();
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.message(), "Failed to get window list");
  auto bounds = get_window_bounds(client.window());
  ASSERT_FALSE(bounds.ok());
  EXPECT_EQ(bounds.message(), "Failed to get window list");

  on_private_server.restore();
  TestXClient next({"--class", "Survivor", "--size", "150x150"});
  ASSERT_TRUE(next.ready());
  auto image = capture_window(next.window());
  ASSERT_TRUE(image.ok()) << image.message();
  EXPECT_EQ(pattern_mismatches(*image), 0);
  EXPECT_TRUE(enumerate_windows().ok());
}

}  // namespace
}  // namespace velarin::host

namespace velarin::host {
namespace {

// Waits until the server no longer knows the window.
bool window_gone(unsigned long window) {
  XDisplay x;
  return x.d && test::eventually([&] {
           XWindowAttributes a;
           auto handler = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
           const bool gone = !XGetWindowAttributes(x.d, window, &a);
           XSetErrorHandler(handler);
           return gone;
         });
}

// On a server of its own, so that nobody else takes the freed client slot: the next client then gets
// the same window number as the one that went.
TEST(X11CaptureSession, ADestroyedWindowStaysGoneWhenItsNumberComesBack) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under scripts/with-services)";
  test::PrivateXServer server;
  ASSERT_TRUE(server.running());
  test::ScopedDisplay on_private_server(server.display());

  auto first =
      std::make_unique<TestXClient>(std::vector<std::string>{"--class", "Shared", "--size", "200x150"});
  ASSERT_TRUE(first->ready());
  const auto number = static_cast<std::uint32_t>(first->window());
  auto session = open_capture_session();
  const std::vector<std::uint64_t> shared{number};
  session->retain(shared);
  auto attempt = session->capture(number);
  ASSERT_TRUE(attempt.image.ok()) << attempt.image.message();
  EXPECT_EQ(attempt.loss, CaptureLoss::none);

  first.reset();
  ASSERT_TRUE(window_gone(number));
  attempt = session->capture(number);
  ASSERT_FALSE(attempt.image.ok());
  EXPECT_EQ(attempt.image.message(), "Failed to capture window (permission denied?)");
  EXPECT_EQ(attempt.loss, CaptureLoss::window_destroyed);

  TestXClient other({"--class", "Unrelated", "--size", "120x90"});
  ASSERT_TRUE(other.ready());
  ASSERT_EQ(other.window(), number) << "the server gave the number to the next client's window";
  attempt = session->capture(number);
  EXPECT_FALSE(attempt.image.ok()) << "another program's window is never captured under the old number";
  EXPECT_EQ(attempt.loss, CaptureLoss::window_destroyed);

  // Chosen anew (it left the shared set and came back): it is captured like any window.
  session->retain({});
  session->retain(shared);
  attempt = session->capture(number);
  ASSERT_TRUE(attempt.image.ok()) << attempt.image.message();
  EXPECT_EQ(attempt.image->width, 120u);
}

// Shared-memory segments this process created that still exist.
int own_shm_segments() {
  std::ifstream table("/proc/sysvipc/shm");
  std::string line;
  std::getline(table, line);  // header
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    long key = 0, shmid = 0, perms = 0, size = 0, cpid = 0;
    if (fields >> key >> shmid >> perms >> size >> cpid && cpid == getpid()) ++count;
  }
  return count;
}

// Only a window that somebody redirected off screen has a pixmap to name.
bool redirected(Display* d, unsigned long window) {
  static int error = 0;
  error = 0;
  XSync(d, False);
  auto handler = XSetErrorHandler([](Display*, XErrorEvent* e) {
    error = e->error_code;
    return 0;
  });
  const Pixmap pixmap = XCompositeNameWindowPixmap(d, window);
  XSync(d, False);
  if (!error) XFreePixmap(d, pixmap);
  XSync(d, False);
  XSetErrorHandler(handler);
  return error == 0;
}

TEST(X11CaptureSession, WhatIsKeptForAWindowGoesWhenItIsNoLongerSharedOrTheSessionEnds) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under scripts/with-services)";
  TestXClient first({"--class", "First", "--size", "320x200"});
  TestXClient second({"--class", "Second", "--size", "300x180", "--position", "400,0"});
  ASSERT_TRUE(first.ready() && second.ready());
  XDisplay x;
  ASSERT_TRUE(x.d);
  ASSERT_FALSE(redirected(x.d, first.window()));
  const int segments_before = own_shm_segments();

  auto session = open_capture_session();
  std::vector<std::uint64_t> shared{first.window(), second.window()};
  session->retain(shared);
  for (auto window : shared) {
    auto attempt = session->capture(static_cast<std::uint32_t>(window));
    ASSERT_TRUE(attempt.image.ok()) << attempt.image.message();
  }
  EXPECT_TRUE(redirected(x.d, first.window()));
  EXPECT_TRUE(redirected(x.d, second.window()));
  EXPECT_EQ(own_shm_segments(), segments_before + 2);

  shared = {second.window()};
  session->retain(shared);
  EXPECT_FALSE(redirected(x.d, first.window())) << "no longer shared";
  EXPECT_TRUE(redirected(x.d, second.window()));
  EXPECT_EQ(own_shm_segments(), segments_before + 1);

  session.reset();
  EXPECT_FALSE(redirected(x.d, second.window())) << "the session ended";
  EXPECT_EQ(own_shm_segments(), segments_before);
}

// The server's damage reports: a window nobody draws in reads as unchanged after its capture, drawing in
// it is reported until the next capture, and the picture captured then is the new one.
TEST(X11CaptureSession, ReportsWhetherAWindowWasDrawnInSinceItsLastCapture) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under scripts/with-services)";
  TestXClient client({"--class", "Drawn", "--size", "64x48"});
  ASSERT_TRUE(client.ready());
  const auto window = static_cast<std::uint32_t>(client.window());
  auto session = open_capture_session();
  EXPECT_TRUE(session->changed_since_last_capture(window)) << "never captured";
  // Being redirected off screen makes the client draw itself anew once, later on a busy machine:
  // captured until a quiet spell follows a capture (bounded).
  const auto settles = [&] {
    for (int i = 0; i < 25; ++i) {
      if (!session->capture(window).image.ok()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (!session->changed_since_last_capture(window)) return true;
    }
    return false;
  };
  EXPECT_TRUE(settles()) << "a window nobody draws in reads as unchanged after its capture";

  // The server has the drawing when the client answers; the report may follow a moment later.
  const auto reported = [&] {
    for (int i = 0; i < 100; ++i) {
      if (session->changed_since_last_capture(window)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  client.process().write_line("fill 00ff00");
  ASSERT_TRUE(client.process().wait_for_line("filled 00ff00"));
  EXPECT_TRUE(reported());
  EXPECT_TRUE(session->changed_since_last_capture(window)) << "reported until captured";
  auto attempt = session->capture(window);
  ASSERT_TRUE(attempt.image.ok());
  EXPECT_EQ(attempt.image->pixels[0], 0x00);
  EXPECT_EQ(attempt.image->pixels[1], 0xff);
  EXPECT_EQ(attempt.image->pixels[2], 0x00);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(session->changed_since_last_capture(window)) << "nothing drawn since";
}

// Where the window was drawn in comes with the next picture, on the coarse grid; the first picture
// counts as wholly changed.
TEST(X11CaptureSession, ReportsWhereAWindowWasDrawnInOnTheCoarseGrid) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under scripts/with-services)";
  TestXClient client({"--class", "Regions", "--size", "300x200"});
  ASSERT_TRUE(client.ready());
  const auto window = static_cast<std::uint32_t>(client.window());
  auto session = open_capture_session();
  auto first = session->capture(window);
  ASSERT_TRUE(first.image.ok());
  EXPECT_FALSE(first.changed.has_value()) << "nothing to compare the first picture with";
  // Being redirected makes the client draw itself anew once; after that, nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(session->capture(window).image.ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto still = session->capture(window);
  ASSERT_TRUE(still.image.ok());
  ASSERT_TRUE(still.changed.has_value());
  EXPECT_TRUE(still.changed->empty());

  client.process().write_line("rect 100 70 10 10 ff0000");
  ASSERT_TRUE(client.process().wait_for_line("drew"));
  client.process().write_line("text 5 150 ffffff hello");
  ASSERT_TRUE(client.process().wait_for_line("drew"));
  for (int i = 0; i < 100 && !session->changed_since_last_capture(window); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto drawn = session->capture(window);
  ASSERT_TRUE(drawn.image.ok());
  ASSERT_TRUE(drawn.changed.has_value());
  // On JPEG's 16-px blocks; the two are more than the bridge apart.
  const std::vector<PixelRect> expected = {{96, 64, 16, 16}, {0, 144, 48, 32}};
  EXPECT_EQ(*drawn.changed, expected);
  const std::uint8_t* red = &drawn.image->pixels[(75 * 300 + 105) * 4];
  EXPECT_EQ(red[0], 0xff);
  EXPECT_EQ(red[1], 0x00);
}

// The test client's workstation scene, which the streaming benchmark measures: each pass changes only
// its meters, time display and playhead; scrolling, nearly all of it.
TEST(X11CaptureSession, TheWorkstationSceneChangesLittleAPassUnlessItScrolls) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under scripts/with-services)";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    double at_most, at_least;  // share of the window changed in the largest of a few passes
  };
  const Case cases[] = {
      {"playing", {"--class", "Daw", "--daw"}, 0.25, 0.01},
      {"scrolling", {"--class", "DawScroll", "--daw", "--scroll"}, 1.0, 0.75},
  };
  for (const Case& c : cases) {
    TestXClient client(c.args);
    ASSERT_TRUE(client.ready()) << c.what;
    const auto window = static_cast<std::uint32_t>(client.window());
    auto session = open_capture_session();
    ASSERT_TRUE(session->capture(window).image.ok()) << c.what;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the redraw after being redirected
    ASSERT_TRUE(session->capture(window).image.ok()) << c.what;
    double largest = 0;
    for (int pass = 0; pass < 4; ++pass) {
      for (int i = 0; i < 100 && !session->changed_since_last_capture(window); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the rest of the pass's drawing
      auto attempt = session->capture(window);
      ASSERT_TRUE(attempt.image.ok()) << c.what;
      EXPECT_EQ(attempt.image->width, 1920u);
      EXPECT_EQ(attempt.image->height, 1080u);
      ASSERT_TRUE(attempt.changed.has_value()) << c.what;
      std::uint64_t area = 0;
      for (const PixelRect& r : *attempt.changed) area += r.area();
      largest = std::max(largest, static_cast<double>(area) / (1920.0 * 1080.0));
    }
    EXPECT_LE(largest, c.at_most) << c.what;
    EXPECT_GE(largest, c.at_least) << c.what;
  }
}

TEST(X11CaptureSession, PicturesAreConvertedIntoTheBuffersGivenBack) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under scripts/with-services)";
  TestXClient client({"--class", "Pooled", "--size", "120x90"});
  ASSERT_TRUE(client.ready());
  const auto window = static_cast<std::uint32_t>(client.window());
  auto pool = std::make_shared<PixelPool>();
  auto session = open_capture_session(pool);
  auto first = session->capture(window);
  ASSERT_TRUE(first.image.ok()) << first.image.message();
  const std::uint8_t* bytes = first.image->pixels.data();
  pool->give_back(std::move(first.image->pixels));
  auto second = session->capture(window);
  ASSERT_TRUE(second.image.ok()) << second.image.message();
  EXPECT_EQ(second.image->pixels.data(), bytes);
  EXPECT_EQ(second.image->pixels.size(), 120u * 90u * 4u);
  EXPECT_EQ(pattern_mismatches(*second.image), 0);
}

// Buffers going back named with the picture they hold, as the frame distributor gives them: a capture
// converts only what changed since, and once the scene holds still its picture is byte for byte that
// of a capture converting all of it.
TEST(X11CaptureSession, ABufferGivenBackWithItsPictureIsBroughtUpToDateWithWhatChanged) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under scripts/with-services)";
  TestXClient client({"--class", "PooledScene", "--size", "640x360", "--daw"});
  ASSERT_TRUE(client.ready());
  const auto window = static_cast<std::uint32_t>(client.window());
  auto pool = std::make_shared<PixelPool>();
  auto session = open_capture_session(pool);
  std::optional<RgbaImage> held;  // the distributor's newest picture
  int changes_only = 0;
  const auto capture = [&] {
    auto attempt = session->capture(window);
    ASSERT_TRUE(attempt.image.ok()) << attempt.image.message();
    if (attempt.changed && held) ++changes_only;
    EXPECT_NE(attempt.image->picture, 0u);
    if (held) pool->give_back(std::move(held->pixels), window, held->picture);
    held = std::move(*attempt.image);
  };
  for (int i = 0; i < 20; ++i) {
    capture();
    std::this_thread::sleep_for(33ms);
  }
  client.process().write_line("hold");
  ASSERT_TRUE(client.process().wait_for_line("held"));
  capture();
  capture();
  EXPECT_GE(changes_only, 15) << "captures that knew what changed, and so could convert only that";

  auto whole = open_capture_session()->capture(window);
  ASSERT_TRUE(whole.image.ok()) << whole.image.message();
  ASSERT_TRUE(held);
  ASSERT_EQ(held->pixels.size(), whole.image->pixels.size());
  EXPECT_TRUE(std::equal(held->pixels.begin(), held->pixels.end(), whole.image->pixels.begin()))
      << "the picture brought up to date region by region differs from a whole conversion";
}

// The capture task runs on a pool: the call that finds the server dead and the one that closes the
// connection may come from different threads, which is where Xlib's own close never returns.
TEST(X11CaptureSession, AServerThatDiesEndsTheSessionForGoodAndItClosesFromAnyThread) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under scripts/with-services)";
  auto server = std::make_unique<test::PrivateXServer>();
  ASSERT_TRUE(server->running());
  test::ScopedDisplay on_private_server(server->display());
  TestXClient client({"--class", "Doomed", "--size", "160x120"});
  ASSERT_TRUE(client.ready());
  const auto number = static_cast<std::uint32_t>(client.window());
  std::shared_ptr<CaptureSession> session = open_capture_session();
  ASSERT_TRUE(session->capture(number).image.ok());

  server->stop();
  // The thread that finds the server dead stays alive, as a pool's worker does.
  std::vector<CaptureAttempt> after;
  std::promise<void> captured, released;
  std::thread capturing([&] {
    for (int i = 0; i < 3; ++i) after.push_back(session->capture(number));
    captured.set_value();
    released.get_future().wait_for(30s);
  });
  captured.get_future().wait();
  for (const auto& attempt : after) {
    EXPECT_FALSE(attempt.image.ok());
    EXPECT_EQ(attempt.image.message(), "Failed to capture window (permission denied?)");
    EXPECT_EQ(attempt.loss, CaptureLoss::display_lost);
  }
  on_private_server.restore();
  EXPECT_EQ(session->capture(number).loss, CaptureLoss::display_lost) << "never connects again";

  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  std::thread([session = std::move(session), closed]() mutable {
    session.reset();
    closed->set_value();
  }).detach();
  const bool ended = done.wait_for(20s) == std::future_status::ready;
  released.set_value();
  capturing.join();
  EXPECT_TRUE(ended) << "closing a dead connection hung";
}

TEST(X11CaptureSession, ANumberThatNamesNoWindowIsReportedDestroyed) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under scripts/with-services)";
  auto session = open_capture_session();
  auto attempt = session->capture(0x7ffffff);
  EXPECT_FALSE(attempt.image.ok());
  EXPECT_EQ(attempt.loss, CaptureLoss::window_destroyed);
}

}  // namespace
}  // namespace velarin::host
