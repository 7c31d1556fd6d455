// Work handed to the GTK thread runs there and nowhere else: before the loop runs it waits for it; once
// the loop has ended it is dropped, and what it holds is released on the GTK thread (this test's thread
// plays it and turns the default main context by hand).

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "shell/main_thread.h"

namespace velarin::app::shell {
namespace {

// Where a handed-over closure ran, and where what it captured was released.
struct Trace {
  std::optional<std::thread::id> ran_on;
  std::optional<std::thread::id> released_on;
};

struct Held {
  explicit Held(Trace& t) : trace(t) {}
  ~Held() { trace.released_on = std::this_thread::get_id(); }
  Trace& trace;
};

void hand_over_from_worker(Trace& trace) {
  std::thread worker([&] {
    auto held = std::make_shared<Held>(trace);
    run_on_main([&trace, held] { trace.ran_on = std::this_thread::get_id(); });
  });
  worker.join();
}

void turn_loop() {
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

TEST(MainThread, WorkFromAWorkerWaitsForTheLoopAndRunsOnIt) {
  MainThread gtk;
  Trace trace;
  hand_over_from_worker(trace);
  EXPECT_FALSE(trace.ran_on) << "ran on the worker while the loop was not running";
  turn_loop();
  EXPECT_EQ(trace.ran_on, std::this_thread::get_id());
  EXPECT_EQ(trace.released_on, std::this_thread::get_id());

  bool ran_at_once = false;
  run_on_main([&] { ran_at_once = true; });
  EXPECT_TRUE(ran_at_once) << "on the GTK thread work runs at once";
}

TEST(MainThread, AfterTheLoopEndedWorkIsDroppedAndReleasedOnTheGtkThread) {
  struct Case {
    const char* name;
    bool handed_over_before_close;  // waiting for a loop that then ended
  };
  for (const Case c :
       {Case{"handed over after the loop ended", false}, Case{"waiting when the loop ended", true}}) {
    SCOPED_TRACE(c.name);
    Trace trace;
    {
      MainThread gtk;
      if (c.handed_over_before_close) hand_over_from_worker(trace);
      gtk.close();
      if (!c.handed_over_before_close) {
        hand_over_from_worker(trace);
        EXPECT_FALSE(trace.released_on) << "kept until the GTK thread lets it go";
      }
      turn_loop();
      EXPECT_FALSE(trace.ran_on);
    }
    EXPECT_FALSE(trace.ran_on);
    EXPECT_EQ(trace.released_on, std::this_thread::get_id());
  }
}

}  // namespace
}  // namespace velarin::app::shell
