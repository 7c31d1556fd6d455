// AudioCapture against a real PulseAudio server (scripts/with-services provides one with a
// 48 kHz null sink as the default output; tests that kill a server run their own).
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <cmath>
#include <numbers>
#include <span>
#include <thread>
#include <vector>

#include "audio/audio_capture.h"
#include "events/tests/event_recorder.h"
#include "support/tone.h"

namespace velarin::host {
namespace {

using namespace std::chrono_literals;
using testing::next_frame;

// At 48 kHz stereo float32 one frame is 8 bytes, so a 10 ms block is 480 frames or 3840 bytes. The
// sizes and first_sample steps checked below follow from these two arguments.
AudioCapture make_capture() {
  auto capture = AudioCapture::create(48000, 2);
  EXPECT_TRUE(capture.ok());
  return std::move(*capture);
}

TEST(AudioCapture, PlayedToneArrivesInWholeBlocksOnItsChannels) {
  testing::EventRecorder events;
  auto capture = make_capture();
  ASSERT_TRUE(capture.start().ok());
  EXPECT_TRUE(capture.is_running());
  // The whole list is compared, so an additional, missing or reordered event fails as well as a
  // changed text.
  EXPECT_EQ(events.lines(),
            (std::vector<std::string>{"INFO Starting PulseAudio audio capture: 48000Hz, 2 channels",
                                      "INFO PulseAudio audio capture started successfully",
                                      "INFO PulseAudio audio capture initialized"}));
  auto tone = testing::TonePlayer::start(440, 1000);
  ASSERT_TRUE(tone.ok()) << tone.message();

  auto frames = capture.blocks();
  auto first = next_frame(*frames, 5s);
  ASSERT_FALSE(first.error) << first.error.message();
  // Nothing was read before this block, so a nonzero value would mean that blocks ahead of it were
  // lost.
  EXPECT_EQ(first.frame.first_sample, 0u);
  ASSERT_TRUE(testing::wait_for_sound(*frames, 300, 5s)) << "the tone never reached the monitor";

  // 10 blocks = 100 ms: both tones complete whole cycles, so the detector is exact.
  std::vector<AudioBlock> blocks;
  for (int i = 0; i < 10; ++i) {
    auto next = next_frame(*frames, 5s);
    ASSERT_FALSE(next.error);
    EXPECT_EQ(next.frame.data.size(), 3840u);
    EXPECT_EQ(next.frame.sample_frames, 480u);
    EXPECT_EQ(next.frame.sample_rate, 48000u);
    EXPECT_EQ(next.frame.channels, 2u);
    if (!blocks.empty()) {
      // first_sample counts sample frames, not bytes or floats: consecutive blocks lie 480 apart.
      EXPECT_EQ(next.frame.first_sample, blocks.back().first_sample + 480);
    }
    blocks.push_back(std::move(next.frame));
  }
  const auto samples = testing::samples_of(blocks);
  // 0.5 is TonePlayer's default amplitude. In 100 ms 440 Hz makes 44 cycles and 1000 Hz makes 100,
  // so each detector call sees almost nothing of the other tone and the 0.02 limits below can be
  // strict.
  EXPECT_NEAR(testing::tone_amplitude(samples, 2, 0, 48000, 440), 0.5, 0.05);
  EXPECT_NEAR(testing::tone_amplitude(samples, 2, 1, 48000, 1000), 0.5, 0.05);
  EXPECT_LT(testing::tone_amplitude(samples, 2, 0, 48000, 1000), 0.02) << "right tone leaked into left";
  EXPECT_LT(testing::tone_amplitude(samples, 2, 1, 48000, 440), 0.02) << "left tone leaked into right";
}

// Where one channel of a pure tone stops continuing its own sine: each sample of a sinusoid is
// 2 cos(w) times the one before minus the one before that, so a lost or repeated stretch of sound
// shows as a sample off that line, whatever the counters say.
std::vector<std::size_t> tone_breaks(std::span<const float> interleaved, int channels, int channel,
                                     double hz) {
  const double c = 2 * std::cos(2 * std::numbers::pi * hz / 48000);
  std::vector<std::size_t> breaks;
  const auto at = [&](std::size_t i) { return double(interleaved[i * channels + channel]); };
  // Starts at 2 because each check needs the two samples before it. A single jump is normally
  // reported twice, at the first sample after it and at the next one, as both checks reach back
  // across the jump.
  for (std::size_t i = 2; i < interleaved.size() / channels; ++i)
    if (std::abs(at(i) - c * at(i - 1) + at(i - 2)) > 0.01) breaks.push_back(i);
  return breaks;
}

TEST(AudioCapture, ConsumerThatStopsReadingLosesNothingTheServerCouldHold) {
  auto capture = make_capture();
  ASSERT_TRUE(capture.start().ok());
  // 431 Hz: no whole number of cycles fits in fewer than a hundred blocks, so no lost run of blocks
  // shorter than a second leaves the sine in step.
  constexpr double kHz = 431;
  auto tone = testing::TonePlayer::start(kHz, kHz);
  ASSERT_TRUE(tone.ok());
  auto frames = capture.blocks();
  ASSERT_TRUE(testing::wait_for_sound(*frames, 300, 5s)) << "the tone never reached the monitor";
  ASSERT_FALSE(next_frame(*frames, 5s).error);  // the tone is under way in every block from here
  std::this_thread::sleep_for(700ms);           // ~70 blocks arrive; 32 fit, the rest stay with the server
  // The queue is exactly full, which proves that the reader stopped taking blocks and that the
  // reads below begin with a backlog.
  EXPECT_EQ(frames->size(), 32u);

  std::vector<AudioBlock> queued;
  // 60 reads go well past the 32 queued blocks, so at least 28 must come from what was still with
  // the server or recorded later. The seam between the two is what this test is about.
  for (int i = 0; i < 60; ++i) {
    auto next = next_frame(*frames, 5s);
    ASSERT_FALSE(next.error);
    queued.push_back(std::move(next.frame));
  }
  // This finds gaps the capture counted. tone_breaks below finds sound that went missing without
  // being counted.
  for (int i = 1; i < 60; ++i) EXPECT_EQ(queued[i].first_sample, queued[i - 1].first_sample + 480) << i;
  const auto samples = testing::samples_of(queued);
  // 60 blocks are 0.6 s or 258.6 cycles of 431 Hz. The cycles are not whole, so the result is only
  // close to 0.5.
  EXPECT_NEAR(testing::tone_amplitude(samples, 2, 0, 48000, kHz), 0.5, 0.05);
  EXPECT_EQ(tone_breaks(samples, 2, 0, kHz), std::vector<std::size_t>{})
      << "sample frames where the sound jumps";
}

TEST(AudioCapture, StartAndStopAreIdempotentAndTheCounterContinues) {
  testing::EventRecorder events;
  auto capture = make_capture();
  capture.stop();  // never started: nothing happens
  EXPECT_TRUE(events.lines().empty());

  ASSERT_TRUE(capture.start().ok());
  // Clears the events of the first start, so that whatever the second one emits stands alone.
  events.clear();
  ASSERT_TRUE(capture.start().ok());
  EXPECT_TRUE(events.lines().empty()) << "a second start changes nothing";

  auto frames = capture.blocks();
  ASSERT_FALSE(next_frame(*frames, 5s).error);
  capture.stop();
  EXPECT_FALSE(capture.is_running());
  EXPECT_EQ(events.lines(), (std::vector<std::string>{"DEBUG PulseAudio stream stopped",
                                                      "INFO PulseAudio audio capture stopped"}));
  capture.stop();
  // Still the two lines of the first stop: stopping a stopped capture emits nothing.
  EXPECT_EQ(events.lines().size(), 2u);

  while (frames->size() > 0) (void)next_frame(*frames, 1s);
  // Taken after stop and after the queue is drained, so it can be compared with the first block of
  // the next start.
  const std::uint64_t counted = capture.samples_delivered();
  EXPECT_GT(counted, 0u);
  // The wait times out instead of ending with eof: stop leaves the queue open, so the same queue
  // object serves the next start. Only dropping the capture or losing the server ends it.
  EXPECT_EQ(next_frame(*frames, 100ms).error, boost::asio::error::operation_aborted)
      << "no blocks after stop";

  auto tone = testing::TonePlayer::start(440, 1000);
  ASSERT_TRUE(capture.start().ok());
  auto resumed = next_frame(*frames, 5s);
  ASSERT_FALSE(resumed.error);
  EXPECT_GE(resumed.frame.first_sample, counted) << "a later start continues the count";
}

TEST(AudioCapture, DroppingTheCaptureEndsTheBlockStream) {
  // Declared outside the inner scope so that the queue outlives the capture and can still be read.
  std::shared_ptr<AudioBlockQueue> frames;
  {
    auto capture = make_capture();
    ASSERT_TRUE(capture.start().ok());
    frames = capture.blocks();
  }
  // Up to 32 blocks may be queued ahead of the end, and they are delivered first. 40 reads are
  // enough to get past them.
  for (int i = 0; i < 40; ++i) {
    auto next = next_frame(*frames, 1s);
    if (next.error) {
      EXPECT_EQ(next.error, boost::asio::error::eof);
      return;
    }
  }
  FAIL() << "the block stream never ended";
}

TEST(AudioCapture, NoSoundServerFailsWithItsTextAndStaysRestartable) {
  auto capture = make_capture();
  {
    // Lives only in this inner scope. Its destructor restores PULSE_SERVER, so the second start
    // below reaches the working server.
    testing::ScopedPulseServer none("unix:/nonexistent/velarin/native");
    auto started = capture.start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.message(), "Failed to connect to the sound server: Connection refused");
    EXPECT_FALSE(capture.is_running());
  }
  EXPECT_TRUE(capture.start().ok()) << "a failed start leaves the capture restartable";
}

TEST(AudioCapture, ServerThatAnswersNothingTimesOut) {
  auto daemon = testing::PrivatePulseDaemon::start();
  ASSERT_TRUE(daemon.ok()) << daemon.message();
  // Declared after the daemon and therefore destroyed first: the environment is restored before
  // the daemon is killed.
  testing::ScopedPulseServer use((*daemon)->server());
  (*daemon)->pause(true);
  auto capture = make_capture();
  // The stopped process still has its listening socket, so connecting works but the handshake gets
  // no answer. The start then ends by this timeout and not by a refused connection.
  capture.set_start_timeout(300ms);
  auto started = capture.start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.message(), "Timeout connecting to the sound server");
  (*daemon)->pause(false);
  EXPECT_TRUE(capture.start().ok());
}

TEST(AudioCapture, ServerGoingAwayEndsTheBlockStream) {
  auto daemon = testing::PrivatePulseDaemon::start();
  ASSERT_TRUE(daemon.ok()) << daemon.message();
  testing::ScopedPulseServer use((*daemon)->server());
  auto capture = make_capture();
  ASSERT_TRUE(capture.start().ok());
  auto frames = capture.blocks();
  ASSERT_FALSE(next_frame(*frames, 5s).error);
  (*daemon)->kill();
  bool ended = false;
  // Blocks captured before the kill may still come first, and a read that merely times out does
  // not count as the end. The loop goes on until eof, for at most 100 reads.
  for (int i = 0; i < 100 && !ended; ++i) ended = next_frame(*frames, 2s).error == boost::asio::error::eof;
  EXPECT_TRUE(ended);
  EXPECT_FALSE(capture.is_running());
  auto again = capture.start();
  ASSERT_FALSE(again.ok());
  // rfind with position 0 tests for a prefix. The reason that follows it is left open and only
  // printed on failure.
  EXPECT_EQ(again.message().rfind("Failed to connect to the sound server: ", 0), 0u) << again.message();
}

}  // namespace
}  // namespace velarin::host
