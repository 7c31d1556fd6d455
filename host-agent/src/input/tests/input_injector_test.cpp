/*
 * Drives the injector against a fake backend that stores each record it accepts, then compares the
 * stored records with expected ones, field by field. The fixture owns the record list and keeps a
 * plain pointer to the fake, so a test can switch posting failures on and off while the injector
 * owns the backend. Table-driven tests build a new injector for each case, because held buttons
 * and keys would otherwise carry over. Between steps the list is cleared so that a check sees only
 * what the latest call posted.
 */
#include "input/input_injector.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "events/events.h"
#include "events/tests/event_recorder.h"

namespace velarin::host {
namespace {

using T = PostedEventType;
using testing::EventRecorder;

// Stands in for the system backend. It writes to a list it does not own, so the records outlive
// the injector that owns this object.
struct Recorder final : InputBackend {
  std::vector<PostedEvent>* posted;
  bool fail = false;
  explicit Recorder(std::vector<PostedEvent>* p) : posted(p) {}
  bool post(const PostedEvent& e) override {
    // Tested before storing, so a refused record never shows up in the list.
    if (fail) return false;
    posted->push_back(e);
    return true;
  }
};

struct Fixture : ::testing::Test {
  std::vector<PostedEvent> posted;
  // Must be declared before injector: members are initialised in declaration order, and make()
  // sets this pointer while injector is being built. Declared later, its own nullptr initialiser
  // would wipe that out.
  Recorder* recorder = nullptr;
  InputInjector injector = make();

  // Each call points recorder at the newest backend. Assigning the result to injector destroys the
  // previous backend, so the pointer has to be replaced along with it.
  InputInjector make() {
    auto r = std::make_unique<Recorder>(&posted);
    recorder = r.get();
    return InputInjector(std::move(r));
  }
};

// The fields a pointer event does not use are set to 0, and PostedEvent compares every field, so a
// stray flag, wheel value or key code fails the test as well.
PostedEvent mouse(T type, double x, double y, int button = 0) {
  return {type, x, y, button, 0, 0, 0};
}
PostedEvent key(T type, std::uint16_t code, std::uint64_t flags) {
  return {type, 0, 0, 0, flags, 0, code};
}
PostedEvent wheel(double x, double y, std::int32_t lines) {
  return {T::ScrollWheel, x, y, 0, 0, lines, 0};
}

using InputInjectorTest = Fixture;

// The events are accepted with an ok status even though nothing is posted, so a caller cannot tell
// from the status that injection is off.
TEST_F(InputInjectorTest, NothingIsPostedBeforeEnable) {
  for (const InputEvent& e : std::vector<InputEvent>{MouseMove{1, 2}, MouseDown{1, 2, MouseButton::Left},
                                                     KeyDown{0, {}}, Scroll{0, 3, 1, 1}}) {
    EXPECT_TRUE(injector.inject(e).ok());
  }
  EXPECT_TRUE(posted.empty());
  EXPECT_FALSE(injector.left_down()) << "a press that was not posted is not held";
}

// Each case lists events and the exact records they must give with the origin at (100, 50).
// MouseMove{10, 20} must land at (110, 70), and the flags 0xC0000 are control 0x40000 plus alt
// 0x80000. Key code 65535 shows that codes pass through without a range check.
TEST_F(InputInjectorTest, PostsRecordsPerVariant) {
  struct Case {
    const char* what;
    std::vector<InputEvent> events;
    std::vector<PostedEvent> expected;
  };
  const Case cases[] = {
      {"origin is added", {MouseMove{10, 20}}, {mouse(T::MouseMoved, 110, 70)}},
      {"left drag",
       {MouseDown{1, 1, MouseButton::Left}, MouseMove{2, 2}, MouseUp{3, 3, MouseButton::Left},
        MouseMove{4, 4}},
       {mouse(T::LeftMouseDown, 101, 51), mouse(T::LeftMouseDragged, 102, 52), mouse(T::LeftMouseUp, 103, 53),
        mouse(T::MouseMoved, 104, 54)}},
      {"right drag",
       {MouseDown{0, 0, MouseButton::Right}, MouseMove{1, 1}, MouseUp{0, 0, MouseButton::Right}},
       {mouse(T::RightMouseDown, 100, 50, 1), mouse(T::RightMouseDragged, 101, 51),
        mouse(T::RightMouseUp, 100, 50, 1)}},
      {"left wins over right",
       {MouseDown{0, 0, MouseButton::Right}, MouseDown{0, 0, MouseButton::Left}, MouseMove{0.5, -0.5}},
       {mouse(T::RightMouseDown, 100, 50, 1), mouse(T::LeftMouseDown, 100, 50),
        mouse(T::LeftMouseDragged, 100.5, 49.5)}},
      {"middle button holds nothing",
       {MouseDown{0, 0, MouseButton::Middle}, MouseMove{1, 1}, MouseUp{0, 0, MouseButton::Middle}},
       {mouse(T::OtherMouseDown, 100, 50, 2), mouse(T::MouseMoved, 101, 51),
        mouse(T::OtherMouseUp, 100, 50, 2)}},
      {"right up without down",
       {MouseUp{0, 0, MouseButton::Right}, MouseMove{0, 0}},
       {mouse(T::RightMouseUp, 100, 50, 1), mouse(T::MouseMoved, 100, 50)}},
      {"scroll wheel is -dy truncated, dx unused",
       {Scroll{5, 2.7, 1, 2}, Scroll{0, -0.4, 0, 0}, Scroll{9, 0, 0, 0}, Scroll{0, -3.9, 0, 0}},
       {wheel(101, 52, -2), wheel(100, 50, 0), wheel(100, 50, 0), wheel(100, 50, 3)}},
      {"key flags",
       {KeyDown{0, {true, false, false, true}}, KeyUp{0, {}}, KeyDown{65535, {false, true, true, false}}},
       {key(T::KeyDown, 0, 0x120000), key(T::KeyUp, 0, 0), key(T::KeyDown, 65535, 0xC0000)}},
  };
  for (const auto& c : cases) {
    posted.clear();
    // A new injector is needed for each case: "left wins over right" ends with both buttons down,
    // which would turn the next case's motion into a drag.
    injector = make();
    injector.enable();
    injector.set_window_origin(100, 50);
    for (const auto& e : c.events) ASSERT_TRUE(injector.inject(e).ok()) << c.what;
    EXPECT_EQ(posted, c.expected) << c.what;
  }
}

// Fixed ids that differ only in the last digit, giving two distinct holders.
const ClientId kAlice = ClientId::parse("0f3e9a1c-0000-4000-8000-000000000001").value();
const ClientId kBob = ClientId::parse("0f3e9a1c-0000-4000-8000-000000000002").value();

// Every case ends with release(kAlice), so the expected records show what counts as hers. In the
// first case she presses key 56, the left button and key 0, then moves to (7, 8). The button comes
// up at (107, 58), then key 0, then key 56.
TEST_F(InputInjectorTest, ReleasingACollaboratorLetsGoOfWhatItHoldsAndNothingElse) {
  struct Step {
    std::optional<ClientId> from;  // empty: injected without a sender
    InputEvent event;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<PostedEvent> released;  // what release(kAlice) posts
    std::vector<std::uint16_t> keys_left;
  };
  const Case cases[] = {
      {"buttons first at the last pointer point, then keys newest first",
       {{kAlice, KeyDown{56, {}}},
        {kAlice, MouseDown{1, 1, MouseButton::Left}},
        {kAlice, KeyDown{0, {}}},
        {kAlice, MouseMove{7, 8}}},
       {mouse(T::LeftMouseUp, 107, 58), key(T::KeyUp, 0, 0), key(T::KeyUp, 56, 0)},
       {}},
      {"another collaborator's keys stay held",
       {{kBob, KeyDown{1, {}}}, {kAlice, KeyDown{2, {}}}, {std::nullopt, KeyDown{3, {}}}},
       {key(T::KeyUp, 2, 0)},
       {1, 3}},
      {"what was let go is not released again; a repeat is released once",
       {{kAlice, KeyDown{4, {}}}, {kAlice, KeyUp{4, {}}}, {kAlice, KeyDown{5, {}}}, {kAlice, KeyDown{5, {}}}},
       {key(T::KeyUp, 5, 0)},
       {}},
      {"the last to press a button holds it; anyone's release frees it",
       {{kAlice, MouseDown{0, 0, MouseButton::Right}},
        {kBob, MouseDown{0, 0, MouseButton::Right}},
        {kAlice, MouseDown{2, 2, MouseButton::Middle}},
        {kBob, MouseUp{2, 2, MouseButton::Middle}}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    injector = make();
    injector.enable();
    injector.set_window_origin(100, 50);
    for (const auto& step : c.steps) {
      // A step without a sender takes the overload that stores an empty holder, which
      // release(kAlice) must not match.
      ASSERT_TRUE((step.from ? injector.inject(*step.from, step.event) : injector.inject(step.event)).ok());
    }
    // Drops the records of the presses, leaving only what release posts.
    posted.clear();
    ASSERT_TRUE(injector.release(kAlice).ok()) << c.what;
    EXPECT_EQ(posted, c.released) << c.what;
    EXPECT_EQ(injector.held_keys(), c.keys_left) << c.what;
    // The second call finds no entries for this holder, so it succeeds and posts nothing.
    posted.clear();
    ASSERT_TRUE(injector.release(kAlice).ok());
    EXPECT_TRUE(posted.empty()) << c.what << ": nothing is released twice";
  }
}

// Mixes two clients and a press without a sender, since release_all must ignore the holder. Key 55
// went down before key 9, so 9 comes up first. No origin is set, so it stays at (0, 0) and the
// button is released at (3, 4).
TEST_F(InputInjectorTest, ReleaseAllEndsDragsAndFreesEveryKey) {
  injector.enable();
  ASSERT_TRUE(injector.inject(kAlice, MouseDown{3, 4, MouseButton::Left}).ok());
  ASSERT_TRUE(injector.inject(kBob, KeyDown{55, {}}).ok());
  ASSERT_TRUE(injector.inject(KeyDown{9, {}}).ok());
  posted.clear();
  ASSERT_TRUE(injector.release_all().ok());
  EXPECT_EQ(posted, (std::vector<PostedEvent>{mouse(T::LeftMouseUp, 3, 4), key(T::KeyUp, 9, 0),
                                              key(T::KeyUp, 55, 0)}));
  EXPECT_FALSE(injector.left_down()) << "motion after the release is no drag";
  // A move after the release shows that the drag flag was cleared along with the list: it has to
  // arrive as MouseMoved.
  ASSERT_TRUE(injector.inject(kAlice, MouseMove{5, 5}).ok());
  EXPECT_EQ(posted.back(), mouse(T::MouseMoved, 5, 5));
  EXPECT_TRUE(injector.held_keys().empty());
  EXPECT_TRUE(injector.held_buttons().empty());
}

// With the backend refusing everything, both the button and the key release fail. The button goes
// first, so its message is the one returned. The key's entry must be gone as well, although its
// post failed too.
TEST_F(InputInjectorTest, AFailedReleaseIsReportedAndTheOthersAreStillPosted) {
  injector.enable();
  ASSERT_TRUE(injector.inject(kAlice, MouseDown{0, 0, MouseButton::Right}).ok());
  ASSERT_TRUE(injector.inject(kAlice, KeyDown{1, {}}).ok());
  recorder->fail = true;
  auto status = injector.release(kAlice);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "Failed to create mouse up event");
  EXPECT_TRUE(injector.held_keys().empty()) << "a release is not tried again";
  EXPECT_FALSE(injector.right_down());
  // Posting works again just long enough to press key 2. The second failing release then has only
  // that key to let go of, so the key message must come back.
  recorder->fail = false;
  ASSERT_TRUE(injector.inject(kAlice, KeyDown{2, {}}).ok());
  recorder->fail = true;
  status = injector.release_all();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "Failed to create key up event");
}

// A press made while disabled must leave no entry, or release_all would post an up event for a key
// that never went down.
TEST_F(InputInjectorTest, NothingIsHeldBeforeEnable) {
  ASSERT_TRUE(injector.inject(kAlice, KeyDown{1, {}}).ok());
  ASSERT_TRUE(injector.release_all().ok());
  EXPECT_TRUE(posted.empty());
}

TEST_F(InputInjectorTest, PointerEventsFollowTheWindowWhereItIsNow) {
  EventRecorder events;
  injector.enable();
  injector.set_window_origin(100, 50);
  // Drops the lines logged by enabling and by the first origin, so that only changes made by
  // following the window are compared.
  events.clear();
  // One answer for each of the four pointer events sent. The second is unknown, so the press
  // reuses (300, 200) and lands at (301, 202). The fourth repeats the third and must not be logged
  // again.
  std::vector<std::optional<ScreenPoint>> origins{ScreenPoint{300, 200}, std::nullopt, ScreenPoint{-20, 5.5},
                                                  ScreenPoint{-20, 5.5}};
  std::size_t asked = 0;
  // at() throws if the source is asked a fifth time, so asking on the key event as well would
  // break the test.
  injector.follow_window([&]() -> std::optional<ScreenPoint> { return origins.at(asked++); });
  const std::vector<InputEvent> sent{MouseMove{1, 2}, KeyDown{0, {}}, MouseDown{1, 2, MouseButton::Left},
                                     Scroll{0, 1, 3, 4}, MouseUp{0, 0, MouseButton::Left}};
  for (const auto& e : sent) ASSERT_TRUE(injector.inject(e).ok());
  EXPECT_EQ(posted, (std::vector<PostedEvent>{mouse(T::MouseMoved, 301, 202), key(T::KeyDown, 0, 0),
                                              mouse(T::LeftMouseDown, 301, 202), wheel(-17, 9.5, -1),
                                              mouse(T::LeftMouseUp, -20, 5.5)}))
      << "moved; unknown for a moment (the last origin stays); moved again";
  EXPECT_EQ(asked, 4u) << "asked before pointer events only";
  EXPECT_EQ(events.lines(),
            (std::vector<std::string>{"DEBUG Input injector window origin set to (300, 200)",
                                      "DEBUG Input injector window origin set to (-20, 5.5)"}))
      << "a change is noted once";
}

// Covers the routes an event can take once a lookup is set: a known window, a key event naming an
// unknown window, no window named, and a pointer event for an unknown window. With window 7 at
// (500, 300), a press at (10, 20) lands at (510, 320).
TEST_F(InputInjectorTest, PointerEventsAimedAtAWindowLandRelativeToThatWindow) {
  injector.enable();
  injector.set_window_origin(100, 50);
  std::vector<std::uint64_t> asked;
  injector.locate_windows([&](std::uint64_t window) -> std::optional<ScreenPoint> {
    asked.push_back(window);
    if (window == 7) return ScreenPoint{500, 300};
    return std::nullopt;
  });
  const ClientId from = ClientId::random();
  ASSERT_TRUE(injector.inject(from, MouseDown{10, 20, MouseButton::Left}, 7).ok());
  ASSERT_TRUE(injector.inject(from, KeyDown{3, {}}, 9).ok()) << "keys go where they always go";
  // Drag state is shared between windows: the press was aimed at window 7, yet this move is a left
  // drag placed by the (100, 50) origin.
  ASSERT_TRUE(injector.inject(from, MouseMove{1, 2}).ok()) << "no window named: the first window";
  EXPECT_EQ(injector.inject(from, MouseUp{10, 20, MouseButton::Left}, 9).message(), "Cannot tell where window 9 is");
  EXPECT_EQ(posted, (std::vector<PostedEvent>{mouse(T::LeftMouseDown, 510, 320), key(T::KeyDown, 3, 0),
                                              mouse(T::LeftMouseDragged, 101, 52)}));
  // Window 9 appears once, for the mouse up; the key event that named it did not cause a lookup.
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{7, 9}));
  EXPECT_EQ(injector.origin_x(), 100) << "the first window's origin stays";
  EXPECT_TRUE(injector.left_down()) << "the refused release changed nothing";
}

// The sign flip swaps the limits: a huge positive dy saturates at the minimum and a huge negative
// one at the maximum.
TEST(WheelLines, SaturatesAndIgnoresNaN) {
  EXPECT_EQ(wheel_lines(1e300), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(wheel_lines(-1e300), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(wheel_lines(std::nan("")), 0);
  EXPECT_EQ(wheel_lines(-0.0), 0);
}

// One injector runs through all the cases, so the state left by the failed left press is still
// there at the end. The mouse up case uses the middle button on purpose: a left one would clear
// the flag checked afterwards.
TEST_F(InputInjectorTest, FailuresCarryTheVariantTextAndKeepTheHeldFlag) {
  injector.enable();
  recorder->fail = true;
  struct Case {
    InputEvent event;
    const char* text;
  };
  const Case cases[] = {
      {MouseMove{0, 0}, "Failed to create mouse move event"},
      {MouseDown{0, 0, MouseButton::Left}, "Failed to create mouse down event"},
      {MouseUp{0, 0, MouseButton::Middle}, "Failed to create mouse up event"},
      {Scroll{0, 1, 0, 0}, "Failed to create scroll event"},
      {KeyDown{1, {}}, "Failed to create key down event"},
      {KeyUp{1, {}}, "Failed to create key up event"},
  };
  for (const auto& c : cases) {
    auto status = injector.inject(c.event);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.message(), c.text);
  }
  EXPECT_TRUE(injector.left_down()) << "the flag set before posting stays set";
  EXPECT_FALSE(injector.right_down());
}

// The origin is set before enabling to show that it takes effect, and is logged, without injection
// being on. The expected text also pins the number format: 12.5 keeps its fraction and -3 has
// none.
TEST_F(InputInjectorTest, LogsEnableAndOrigin) {
  EventRecorder events("velarin_host::input");
  injector.set_window_origin(12.5, -3);
  injector.enable();
  EXPECT_EQ(events.lines(), (std::vector<std::string>{"DEBUG Input injector window origin set to (12.5, -3)",
                                                      "INFO Input injection enabled"}));
  EXPECT_TRUE(injector.enabled());
  EXPECT_EQ(injector.origin_x(), 12.5);
  EXPECT_EQ(injector.origin_y(), -3);
}

}  // namespace
}  // namespace velarin::host
