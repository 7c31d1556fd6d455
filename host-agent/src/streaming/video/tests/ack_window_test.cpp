/*
 * Plays short scripts of sends, acknowledgements and questions against an AckWindow, and checks
 * its answers and what it still counts as in flight. Time is a number in each step, turned into a
 * time point and passed in, so nothing waits and a limit can be tested to the millisecond. The
 * steps of a script share one window, so what an early step measures decides the answers to later
 * ones.
 */
#include "streaming/video/ack_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velarin::host {
namespace {

using namespace std::chrono_literals;

// One step of a scripted exchange; `expect` is what may_send or acknowledged answer.
struct Step {
  // send uses the sequence and the bytes, ack the sequence alone, may the bytes alone; a field the
  // operation does not use is written as 0.
  enum Op { send, ack, may } op;
  std::uint32_t sequence;
  std::uint64_t bytes;
  // Milliseconds from the script's start, not from the step before.
  int at_ms;
  // Not checked for send; with this default only refusals need writing out.
  bool expect = true;
};

struct Script {
  const char* what;
  std::vector<Step> steps;
  std::size_t frames_after;
  std::uint64_t bytes_after;
};

TEST(AckWindow, Scripts) {
  // The wait at 1 Mbit/s, worked out: 300 kB and 200 kB are 4 Mbit together, 4 s on such a link,
  // so they are given up 8 s after the first was sent. That is why 7999 ms is still refused and
  // 8000 ms is not.
  const Script scripts[] = {
      {"nothing in flight: any frame may go", {{Step::may, 0, 50'000'000, 0}}, 0, 0},
      {"two unacknowledged frames hold the third",
       {{Step::send, 1, 1000, 0}, {Step::send, 2, 1000, 1}, {Step::may, 0, 10, 2, false}},
       2,
       2000},
      {"an acknowledgement makes room",
       {{Step::send, 1, 1000, 0}, {Step::send, 2, 1000, 1}, {Step::ack, 1, 0, 5}, {Step::may, 0, 1000, 6}},
       1,
       1000},
      {"a later frame's acknowledgement covers the earlier ones",
       {{Step::send, 1, 1000, 0}, {Step::send, 2, 500, 1}, {Step::ack, 2, 0, 5}},
       0,
       0},
      {"acknowledgements of frames not in flight change nothing",
       {{Step::send, 7, 1000, 0},
        {Step::ack, 6, 0, 1, false},
        {Step::ack, 8, 0, 1, false},
        {Step::ack, 7, 0, 2},
        {Step::ack, 7, 0, 3, false}},
       0,
       0},
      {"the measured rate bounds bytes in flight to 150 ms of it",
       // 100 kB taken in 100 ms: 1 MB/s, so 150 kB may be unacknowledged.
       {{Step::send, 1, 100'000, 0},
        {Step::ack, 1, 0, 100},
        {Step::send, 2, 100'000, 200},
        {Step::may, 0, 49'900, 201},
        {Step::may, 0, 50'100, 201, false}},
       1,
       100'000},
      {"a frame that waited behind another is timed from that one's acknowledgement",
       // Both sent at once; the second's 100 kB took the 100 ms after the first's acknowledgement,
       // 1 MB/s (not 0.5 MB/s over 200 ms).
       {{Step::send, 1, 100'000, 0},
        {Step::send, 2, 100'000, 0},
        {Step::ack, 1, 0, 100},
        {Step::ack, 2, 0, 200},
        {Step::send, 3, 100'000, 300},
        {Step::may, 0, 49'900, 301},
        {Step::may, 0, 50'100, 301, false}},
       1,
       100'000},
      {"an old rate is forgotten: back to the frame count alone",
       {{Step::send, 1, 100'000, 0},
        {Step::ack, 1, 0, 100},
        {Step::send, 2, 100'000, 3000},
        {Step::may, 0, 1'000'000, 3001}},
       1,
       100'000},
      {"video is held at most a second without acknowledgements",
       {{Step::send, 1, 1000, 0},
        {Step::send, 2, 1000, 10},
        {Step::may, 0, 1000, 999, false},
        {Step::may, 0, 1000, 1000},
        {Step::ack, 2, 0, 1001, false}},
       0,
       0},
      {"frames that cannot have arrived yet are waited for: twice their time at 1 Mbit/s",
       {{Step::send, 1, 300'000, 0},
        {Step::send, 2, 200'000, 1},
        {Step::may, 0, 1000, 1000, false},
        {Step::may, 0, 1000, 7999, false},
        {Step::may, 0, 1000, 8000}},
       0,
       0},
      {"a link measured slower than 1 Mbit/s is waited for at its own rate, however long ago measured",
       // 10 kB in 200 ms: 50 kB/s, so 101 kB takes 2.02 s and is given up on after 4.04 s, not 1.6 s.
       {{Step::send, 1, 10'000, 0},
        {Step::ack, 1, 0, 200},
        {Step::send, 2, 100'000, 300},
        {Step::send, 3, 1'000, 300},
        {Step::may, 0, 1000, 2000, false},
        {Step::may, 0, 1000, 4339, false},
        {Step::may, 0, 1000, 4340}},
       0,
       0},
      {"a frame acknowledged far later than the quickest holds the next one for that long, one at a time",
       // Quickest 20 ms; then 520 ms: 500 ms queued ahead of the video, waited out from that acknowledgement.
       {{Step::send, 1, 1000, 0},
        {Step::ack, 1, 0, 20},
        {Step::send, 2, 1000, 100},
        {Step::ack, 2, 0, 620},
        {Step::may, 0, 1000, 1119, false},
        {Step::may, 0, 1000, 1120},
        {Step::send, 3, 1000, 1120},
        {Step::may, 0, 1000, 1121, false},
        {Step::ack, 3, 0, 1150},
        {Step::may, 0, 1000, 1151},
        {Step::send, 4, 1000, 1151},
        {Step::may, 0, 1000, 1152}},
       1,
       1000},
      {"sequence numbers wrap",
       {{Step::send, 0xFFFFFFFF, 1000, 0}, {Step::send, 0, 1000, 1}, {Step::ack, 0, 0, 2}},
       0,
       0},
  };
  for (const Script& script : scripts) {
    // A fresh window for each script: a rate or a quickest acknowledgement measured in one would
    // otherwise shift the limits of the next.
    AckWindow window;
    const AckWindow::Clock::time_point start{};
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
      const Step& step = script.steps[i];
      const auto now = start + std::chrono::milliseconds(step.at_ms);
      const std::string where = std::string(script.what) + ", step " + std::to_string(i);
      switch (step.op) {
        case Step::send:
          window.sent(step.sequence, step.bytes, now);
          break;
        case Step::ack:
          EXPECT_EQ(window.acknowledged(step.sequence, now), step.expect) << where;
          break;
        // Asking can change the window: once the wait is over, may_send also drops the frames it
        // gave up on, so a later acknowledgement of them is answered false.
        case Step::may:
          EXPECT_EQ(window.may_send(step.bytes, now), step.expect) << where;
          break;
      }
    }
    // Neither call takes a time, so they show what the last step left behind, such as an empty
    // window after a may that gave up.
    EXPECT_EQ(window.frames_in_flight(), script.frames_after) << script.what;
    EXPECT_EQ(window.bytes_in_flight(), script.bytes_after) << script.what;
  }
}

}  // namespace
}  // namespace velarin::host
