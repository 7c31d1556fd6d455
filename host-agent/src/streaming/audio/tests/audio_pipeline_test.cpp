// The audio task and the audio distributor: real capture from PulseAudio, real peer connections on
// loopback, schedules run through a test sleep that records each wait and takes a thousandth of it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "events/tests/event_recorder.h"
#include "network/peer_connection.h"
#include "streaming/audio/audio_distributor.h"
#include "streaming/audio/audio_pipeline.h"
#include "streaming/audio/audio_task.h"
#include "streaming/packets/audio_samples.h"
#include "streaming/packets/packet_reader.h"
#include "streaming/peer_link.h"
#include "support/tone.h"
#include "testing/answering_peer.h"
#include "testing/loopback_peers.h"
#include "testing/runtime.h"

namespace velarin::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::loopback_ice;
using testing::to_candidate_init;
using Lines = std::vector<std::string>;

// Polls on the calling thread every 5 ms, so a predicate that reads state shared with the runtime
// must do its own locking or use atomics. The check after the loop catches a condition that came
// true during the last sleep.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// A received audio packet, read by the streaming room's reader.
AudioPacket read_audio_block(std::span<const std::uint8_t> bytes) {
  const MediaPacket packet = read_media_packet(bytes);
  const auto* block = std::get_if<AudioPacket>(&packet);
  EXPECT_NE(block, nullptr) << "not an audio block";
  // An empty packet in place of a null dereference lets the test go on and report its field
  // mismatches after the failure above.
  return block ? *block : AudioPacket{};
}

// The block's samples as the frame the audio stages pass on.
AudioBlock as_frame(const AudioPacket& block) {
  // The block gets its own copy of the payload, so it can be kept after the received message is
  // gone.
  auto copy = std::make_shared<std::uint8_t[]>(block.payload.size());
  std::memcpy(copy.get(), block.payload.data(), block.payload.size());
  return AudioBlock{AudioBytes(copy, block.payload.size()), block.first_sample, block.frames,
                    block.sample_rate, block.channels};
}

// A host connection with its "frames" channel open to an answering collaborator on loopback.
struct ConnectedPeer {
  // Tests move this into the peer map for the distributor to use, which leaves it null here; the
  // remote end stays with the test to read what arrives.
  std::unique_ptr<PeerConnection> host;
  std::unique_ptr<AnsweringPeer> remote;
};

// Runs the whole offer and answer exchange in process. A step that fails records a test failure
// and returns what exists so far, possibly with null members, so callers must check `host` before
// using it.
ConnectedPeer connect_peer(const std::shared_ptr<PeerFactory>& factory) {
  ConnectedPeer peer;
  auto host = PeerConnection::with_ice_config(loopback_ice(), factory);
  auto remote = AnsweringPeer::create(loopback_ice(), factory);
  EXPECT_TRUE(host && remote);
  if (!host || !remote) return peer;
  peer.host = std::move(*host);
  peer.remote = std::move(*remote);
  // The channel has to exist before the offer is made, because an offer describes only what the
  // connection already carries.
  EXPECT_TRUE(peer.host->create_data_channel());
  auto offer = peer.host->create_offer();
  auto answer = offer ? peer.remote->answer(*offer) : Result<std::string>(make_error("no offer"));
  EXPECT_TRUE(answer) << answer.message();
  if (!answer) return peer;
  EXPECT_TRUE(peer.host->set_remote_answer(*answer));
  // Candidates turn up over time on both sides, so each round passes on whatever is new until both
  // ends see the channel open or 10 s are up.
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    for (auto& c : peer.host->drain_ice_candidates())
      (void)peer.remote->add_ice_candidate(to_candidate_init(c));
    for (auto& json : peer.remote->drain_ice_candidates()) (void)peer.host->add_ice_candidate(json);
    if (peer.host->is_data_channel_ready() && peer.remote->wait_for_channel_open(10ms)) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(peer.host->is_data_channel_ready());
  return peer;
}

// The manager's blocking pool, destroyed last: stopping it abandons what a failed test left behind.
struct BlockingPool {
  // Two threads, so coroutines spawned here can run in parallel; that is why the audio task below
  // gets a strand of its own.
  asio::thread_pool pool{2};
};

// The session's runtime (one thread here) and the manager's blocking pool.
struct Runtime : BlockingPool, testing::Runtime {
  asio::io_context& io = context();
};

// One 10 ms block: 480 frames x 2 channels x 4 bytes = 3840 bytes. The fill byte is a marker for
// telling blocks apart on arrival, not a meaningful sample value.
AudioBlock block_with(std::uint64_t first_sample, std::uint8_t fill) {
  auto bytes = std::make_shared<std::uint8_t[]>(3840);
  std::memset(bytes.get(), fill, 3840);
  return AudioBlock{AudioBytes(bytes, 3840), first_sample, 480, 48000, 2};
}

// Covers three situations in one run: blocks with no peer at all, blocks with one ready and one
// unopened peer, and the end of the distributor once its last sender is gone. The statistics must
// count only the blocks of the second.
TEST(AudioDistributor, SendsOnePacketPerBlockToReadyPeersAndCountsOnlyWhatItSent) {
  testing::EventRecorder events;
  auto factory = PeerFactory::create(PeerFactoryOptions{.allow_loopback = true});
  ASSERT_TRUE(factory) << factory.message();
  Runtime runtime;
  auto peers = std::make_shared<PeerMap>();
  auto queue = make_queue<AudioBlock>(kAudioQueueCapacity);
  // The distributor reads the clock when it starts and after each block it sent: the start at 0 s, the
  // first five blocks sent at 20 s, the sixth at 30 s. Scripted by reads, not moved by the test, so it
  // never races the distributor.
  std::atomic<int> clock_reads{0};
  // Read 0 gives 0 s, reads 1 to 5 give 20 s and read 6 gives 30 s. An additional clock read in
  // the distributor would shift this script and change the expected rates.
  auto clock = [&] {
    const int read = clock_reads++;
    return std::chrono::steady_clock::time_point(std::chrono::seconds(read == 0 ? 0 : read <= 5 ? 20 : 30));
  };
  // Set only when the coroutine finishes without an exception, so a distributor that throws makes
  // the final wait time out.
  std::atomic<bool> ended = false;
  asio::co_spawn(runtime.pool, run_audio_distributor({std::move(queue.receiver), peers, clock}),
                 [&](std::exception_ptr e) { ended = !e; });

  // Nobody ready: blocks are consumed and dropped, and counted nowhere.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(runtime.run(queue.sender.send(block_with(i * 480, 1))));
  // The queue must be empty before a peer joins the map; a block still waiting in it would then be
  // sent, and both the message count and the rates would be off.
  ASSERT_TRUE(wait_until([&] { return queue.queue->size() == 0; }, 5s));

  // The handshake is completed before the peer enters the map, so the distributor finds it ready
  // from the first block on.
  ConnectedPeer ready = connect_peer(*factory);
  ASSERT_TRUE(ready.host && ready.host->is_data_channel_ready());
  auto idle = PeerConnection::with_ice_config(loopback_ice(), *factory);  // channel never opened
  ASSERT_TRUE(idle);
  ASSERT_TRUE((*idle)->create_data_channel());
  const ClientId ready_id = ClientId::random(), idle_id = ClientId::random();
  runtime.run([&]() -> asio::awaitable<bool> {
    auto access = co_await peers->write();
    // The null second member is the peer's link, which would carry its format wishes; without one
    // the peer gets float32 packets.
    access->emplace(ready_id, PeerState{std::move(ready.host), nullptr});
    access->emplace(idle_id, PeerState{std::move(*idle), nullptr});
    co_return true;
  }());

  // First sent block closes the 20 s period: 1 block / 20 s. Then 5 blocks in the next 10 s.
  ASSERT_TRUE(runtime.run(queue.sender.send(block_with(4800, 10))));
  // The log line is the visible sign that the distributor has finished with the block, as the send
  // itself only proves that it was queued.
  ASSERT_TRUE(wait_until([&] { return events.matching("INFO Audio streaming").size() == 1; }, 5s));
  for (int i = 1; i <= 4; ++i)
    ASSERT_TRUE(runtime.run(queue.sender.send(block_with(4800 + i * 480, 10 + i))));
  // The sixth sent block takes clock read 6, which moves the time to 30 s and closes the second
  // period. Blocks two to five all read 20 s, so no time passes for them and they log nothing.
  ASSERT_TRUE(runtime.run(queue.sender.send(block_with(4800 + 5 * 480, 15))));
  ASSERT_TRUE(wait_until([&] { return events.matching("INFO Audio streaming").size() == 2; }, 5s));
  // One block in 20 s is 0.05, printed with one decimal as 0.1; five blocks in the following 10 s
  // are 0.5. The three unsent blocks would have raised the first figure to 0.2.
  EXPECT_EQ(events.matching("INFO Audio streaming"),
            (Lines{"INFO Audio streaming: 0.1 frames/sec, 3840 bytes/frame",
                   "INFO Audio streaming: 0.5 frames/sec, 3840 bytes/frame"}));

  auto messages = ready.remote->wait_for_messages(6, 10s);
  ASSERT_EQ(messages.size(), 6u) << "only blocks sent while a peer was ready arrive";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& bytes = messages[i].bytes;
    // 23 header bytes and 3840 sample bytes.
    ASSERT_EQ(bytes.size(), 3863u);
    EXPECT_TRUE(messages[i].binary);
    const AudioPacket packet = read_audio_block(bytes);
    // Numbering from 4800 also shows that none of the three early blocks got through, since those
    // started at 0, 480 and 960.
    EXPECT_EQ(packet.first_sample, 4800 + i * 480);
    EXPECT_EQ(packet.frames, 480u);
    EXPECT_EQ(packet.sample_rate, 48000u);
    EXPECT_EQ(packet.channels, 2u);
    EXPECT_EQ(packet.payload.size(), 3840u);
    // Skips the 23-byte header; message i must carry the fill 10 + i in its whole payload, so a
    // mixed-up or damaged block shows.
    EXPECT_TRUE(std::all_of(bytes.begin() + 23, bytes.end(), [&](std::uint8_t b) { return b == 10 + i; }));
  }
  EXPECT_TRUE(events.matching("DEBUG Failed to send audio").empty())
      << "the idle peer is skipped, not failed";

  queue.sender.reset();  // no sender left: the distributor ends
  EXPECT_TRUE(wait_until([&] { return ended.load(); }, 5s));
  // The distributor has ended by now, so the connections are released here at a known point and
  // not by whichever holder drops the map last.
  runtime.run([&]() -> asio::awaitable<bool> {
    auto access = co_await peers->write();
    access->clear();
    co_return true;
  }());
}

// A collaborator that asks for 16-bit sound gets type 4 of every block; one that does not gets exactly
// today's float32 packets, from the same blocks.
TEST(AudioDistributor, EachCollaboratorGetsTheSampleFormatItAskedFor) {
  auto factory = PeerFactory::create(PeerFactoryOptions{.allow_loopback = true});
  ASSERT_TRUE(factory) << factory.message();
  Runtime runtime;
  auto peers = std::make_shared<PeerMap>();
  auto queue = make_queue<AudioBlock>(kAudioQueueCapacity);
  std::atomic<bool> ended = false;
  asio::co_spawn(runtime.pool, run_audio_distributor({std::move(queue.receiver), peers, {}}),
                 [&](std::exception_ptr e) { ended = !e; });

  // Two separate connections fed from one queue, so any difference between what they receive comes
  // from the wishes on the link.
  ConnectedPeer plain = connect_peer(*factory);
  ConnectedPeer narrow = connect_peer(*factory);
  ASSERT_TRUE(plain.host && narrow.host);
  auto link = std::make_shared<PeerLink>();
  // The wish is set before the peer enters the map, so it already applies to the first block.
  link->set_wishes(wishes_from(std::vector<std::string>{"pcm16"}));
  runtime.run([&]() -> asio::awaitable<bool> {
    // Both peers join under one write access and before the first send, so each of them must
    // receive all three blocks.
    auto access = co_await peers->write();
    access->emplace(ClientId::random(), PeerState{std::move(plain.host), nullptr});
    access->emplace(ClientId::random(), PeerState{std::move(narrow.host), link});
    co_return true;
  }());

  // 480 stereo frames of a ramp from -1 to nearly 1.
  std::vector<float> ramp(960);
  // Sample 0 is -1, sample 480 is 0 and sample 959 is about 0.998. The ramp covers both signs and
  // gives every position its own value, so swapped or shifted samples are noticed.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 480.0f - 1.0f;
  for (std::uint64_t b = 0; b < 3; ++b) {
    auto bytes = std::make_shared<std::uint8_t[]>(3840);
    std::memcpy(bytes.get(), ramp.data(), 3840);
    ASSERT_TRUE(runtime.run(queue.sender.send(AudioBlock{AudioBytes(bytes, 3840), b * 480, 480, 48000, 2})));
  }

  // The plain peer is compared byte by byte and not as floats, so even a conversion there and back
  // that changed one bit would fail.
  const auto as_floats = reinterpret_cast<const std::uint8_t*>(ramp.data());
  auto today = plain.remote->wait_for_messages(3, 10s);
  ASSERT_EQ(today.size(), 3u);
  for (std::size_t i = 0; i < today.size(); ++i) {
    const auto& bytes = today[i].bytes;
    ASSERT_EQ(bytes.size(), 3863u);
    EXPECT_EQ(bytes[0], kAudioPacketType);
    EXPECT_EQ(read_audio_block(bytes).first_sample, i * 480);
    EXPECT_TRUE(std::equal(bytes.begin() + 23, bytes.end(), as_floats)) << "the captured bytes, as they were";
  }
  auto asked = narrow.remote->wait_for_messages(3, 10s);
  ASSERT_EQ(asked.size(), 3u);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const auto& bytes = asked[i].bytes;
    // The same 960 samples at 2 bytes each make 1920 bytes, half the float payload, behind a
    // header of the same 23 bytes.
    ASSERT_EQ(bytes.size(), 23u + 1920u);
    EXPECT_EQ(bytes[0], kAudio16PacketType);
    const AudioPacket block = read_audio_block(bytes);
    EXPECT_EQ(block.first_sample, i * 480);
    std::vector<float> samples;
    ASSERT_TRUE(audio_samples(block, samples));
    ASSERT_EQ(samples.size(), ramp.size());
    // Going through 16 bits loses precision, so a sample may differ by one step of 1/32767, about
    // 0.00003.
    for (std::size_t s = 0; s < ramp.size(); ++s) ASSERT_NEAR(samples[s], ramp[s], 1.0f / 32767) << s;
  }

  // Dropping the only sender ends the distributor, which must happen before the peers are cleared.
  queue.sender.reset();
  EXPECT_TRUE(wait_until([&] { return ended.load(); }, 5s));
  runtime.run([&]() -> asio::awaitable<bool> {
    auto access = co_await peers->write();
    access->clear();
    co_return true;
  }());
}

// Drives one audio task and collects what it forwards.
class TaskRun {
 public:
  // Called on the runtime after each completed (not cancelled) wait, with its nominal duration.
  std::function<void(std::chrono::nanoseconds)> after_sleep;

  // Call it once per object, since it moves the queue's only sender into the task. Set
  // `after_sleep` beforehand, because the task may reach its first wait at any time after this.
  void start(std::chrono::nanoseconds stall_timeout) {
    AudioTaskParams params;
    params.audio = std::move(queue_.sender);
    params.blocking = runtime_.pool.get_executor();
    // The task's waits go through this function, so the stall timeout is shortened a thousandfold
    // just like the retry delays.
    params.sleep = [this](std::chrono::nanoseconds d) { return test_sleep(this, d); };
    params.stall_timeout = stall_timeout;
    // Where the manager runs it: a strand of a multi-threaded pool.
    asio::co_spawn(asio::make_strand(runtime_.pool), run_audio_task(std::move(params)),
                   [this](std::exception_ptr e) {
                     // This handler runs on a pool thread while the test thread polls the same
                     // fields.
                     std::lock_guard lock(mutex_);
                     task_error_ = static_cast<bool>(e);
                     task_done_ = true;
                   });
    // The consumer keeps emptying the queue, so a full queue does not hold the task back. It runs
    // on the runtime's own thread, apart from the pool.
    asio::co_spawn(runtime_.io, consume(this), asio::detached);
  }
  bool wait_for_blocks(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    // Each poll works on a copy made under the lock, so the consumer is held up only for the time
    // of the copy.
    return wait_until([&] { return blocks().size() >= n; }, timeout);
  }
  bool wait_done(std::chrono::milliseconds timeout = 20s) {
    return wait_until(
        [&] {
          std::lock_guard lock(mutex_);
          return task_done_;
        },
        timeout);
  }
  // Tells something only after `wait_done` returned true; before that, false just means that the
  // task is still running.
  bool failed_with_exception() {
    std::lock_guard lock(mutex_);
    return task_error_;
  }
  std::vector<AudioBlock> blocks() {
    std::lock_guard lock(mutex_);
    return blocks_;
  }
  std::vector<std::chrono::nanoseconds> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  // Closes the queue under the running task. The task finds out when it next forwards a block,
  // then stops its capture and ends.
  void close_queue() { queue_.queue->close(); }

 private:
  // Waits a thousandth of the nominal time: a 1 s retry delay takes 1 ms and a 3000 s stall
  // timeout 3 s.
  static asio::awaitable<void> test_sleep(TaskRun* self, std::chrono::nanoseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d / 1000);
    // A cancelled wait throws here, so it is neither recorded nor reported to the hook. Stall
    // timers that a block arriving in time cancels therefore leave no trace in `sleeps_`.
    co_await timer.async_wait(asio::use_awaitable);
    {
      std::lock_guard lock(self->mutex_);
      self->sleeps_.push_back(d);
    }
    // Called after the lock is released, so the hook may use the locking accessors. The task
    // resumes only once the hook returns, so a server that the hook starts or unpauses is in place
    // before the next attempt.
    if (self->after_sleep) self->after_sleep(d);
  }
  static asio::awaitable<void> consume(TaskRun* self) {
    // The loop ends when the queue gives no further block. The lock is taken only after the wait,
    // so it is not held while the coroutine is suspended.
    while (auto block = co_await self->queue_.receiver.receive()) {
      std::lock_guard lock(self->mutex_);
      self->blocks_.push_back(std::move(*block));
    }
  }

  QueueEnds<AudioBlock> queue_ = make_queue<AudioBlock>(kAudioQueueCapacity);
  std::mutex mutex_;
  std::vector<AudioBlock> blocks_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  bool task_done_ = false;
  bool task_error_ = false;
  Runtime runtime_;  // last: stopped first, before what its tasks use
};

// For tests about failed starts and ended streams, where a stall restart would add log lines and
// waits of its own.
constexpr auto kNeverStalls = std::chrono::seconds(10'000);  // 10 s under the test sleep

// Entry i is the line logged after failed attempt i + 1. There is no fifth entry, since the fifth
// failure gives up without another wait.
const Lines kRetries{"WARN Will retry audio capture in 1s", "WARN Will retry audio capture in 2s",
                     "WARN Will retry audio capture in 4s", "WARN Will retry audio capture in 8s"};

// The server address names a socket that does not exist, so each start fails at the connection and
// no capture ever runs.
TEST(AudioTask, FiveFailedStartsRetryAfter1s2s4s8sThenGiveUp) {
  testing::EventRecorder events;
  testing::ScopedPulseServer none("unix:/nonexistent/velarin/native");
  TaskRun run;
  run.start(kNeverStalls);
  ASSERT_TRUE(run.wait_done());
  EXPECT_FALSE(run.failed_with_exception());
  EXPECT_EQ(events.matching("WARN Will retry"), kRetries);
  EXPECT_EQ(events.matching("ERROR Failed to start audio capture: ").size(), 5u);
  // The same five lines are matched again with their full reason, which shows that none of the
  // starts failed for a different cause.
  EXPECT_EQ(events
                .matching("ERROR Failed to start audio capture: Failed to connect to the sound server: "
                          "Connection refused")
                .size(),
            5u);
  EXPECT_EQ(events.matching("ERROR Audio capture failed"),
            Lines{"ERROR Audio capture failed 5 times, giving up"});
  // Five attempts have four waits between them. No stall wait appears, because that timer belongs
  // to a running capture.
  EXPECT_EQ(run.sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s}));
  EXPECT_TRUE(run.blocks().empty());
}

TEST(AudioTask, RetriesUntilAServerAppearsThenForwardsUntilTheQueueCloses) {
  testing::EventRecorder events;
  // The server objects are declared before `run`, so they outlive the task that connects through
  // them. `use` is also destroyed before `none`, which undoes the two overrides in reverse order.
  auto none = std::make_unique<testing::ScopedPulseServer>("unix:/nonexistent/velarin/native");
  std::unique_ptr<testing::PrivatePulseDaemon> daemon;
  std::unique_ptr<testing::ScopedPulseServer> use;
  TaskRun run;
  run.after_sleep = [&](std::chrono::nanoseconds d) {
    // Acts only after the second retry wait: attempts one and two fail, and attempt three finds
    // the daemon running.
    if (d != 2s) return;
    auto started = testing::PrivatePulseDaemon::start();
    // A failed assertion returns from this lambda only, not from the test; the wait for blocks
    // further down then fails as well.
    ASSERT_TRUE(started.ok()) << started.message();
    daemon = std::move(*started);
    use = std::make_unique<testing::ScopedPulseServer>(daemon->server());
  };
  run.start(kNeverStalls);
  ASSERT_TRUE(run.wait_for_blocks(20));
  // Exactly two retry lines prove that the third attempt succeeded.
  EXPECT_EQ(events.matching("WARN Will retry"), (Lines{kRetries[0], kRetries[1]}));
  EXPECT_EQ(events.matching("INFO Audio capture started"), Lines{"INFO Audio capture started"});
  const auto blocks = run.blocks();
  EXPECT_EQ(blocks[0].first_sample, 0u);
  // Each block continues where the one before ended, 480 frames on, so nothing was lost or
  // repeated between capture and queue.
  for (std::size_t i = 1; i < blocks.size(); ++i)
    EXPECT_EQ(blocks[i].first_sample, blocks[i - 1].first_sample + 480);

  run.close_queue();
  ASSERT_TRUE(run.wait_done());
  // Closing the queue counts as a normal end: one warning and one stopped capture, with no
  // restart.
  EXPECT_EQ(events.matching("WARN Audio channel closed"),
            Lines{"WARN Audio channel closed, stopping audio capture"});
  EXPECT_EQ(events.matching("INFO PulseAudio audio capture stopped").size(), 1u);
}

// Shows that an ended stream and the failed starts after it share one failure count, so the loss
// of a running capture uses up the first of the five attempts.
TEST(AudioTask, ServerKilledMidStreamRestartsThenGivesUpAfterTheFifthFailure) {
  testing::EventRecorder events;
  auto daemon = testing::PrivatePulseDaemon::start();
  ASSERT_TRUE(daemon.ok()) << daemon.message();
  testing::ScopedPulseServer use((*daemon)->server());
  TaskRun run;
  run.start(kNeverStalls);
  ASSERT_TRUE(run.wait_for_blocks(5));
  (*daemon)->kill();
  ASSERT_TRUE(run.wait_done());
  EXPECT_FALSE(run.failed_with_exception());

  Lines task_lines;
  // Lines that mention PulseAudio are left out, so that the task's own lines can be checked by
  // position.
  for (auto& line : events.lines()) {
    if (line.find("PulseAudio") == std::string::npos) task_lines.push_back(line);
  }
  const std::string refused = "ERROR Failed to start audio capture: Failed to connect to the sound server: ";
  // Two lines for the start and the end of the stream, four failed starts, three retry lines
  // between them and the final one make ten. It has to be an assertion, because the checks below
  // index up to 9.
  ASSERT_EQ(task_lines.size(), 10u) << ::testing::PrintToString(task_lines);
  EXPECT_EQ(task_lines[0], "INFO Audio capture started");
  EXPECT_EQ(task_lines[1], "WARN Audio capture ended, attempting restart");
  // The ended stream was attempt 1 (its 1 s wait is not logged); four failed starts follow.
  for (int i : {2, 4, 6, 8}) EXPECT_EQ(task_lines[i].rfind(refused, 0), 0u) << task_lines[i];
  EXPECT_EQ((Lines{task_lines[3], task_lines[5], task_lines[7]}),
            (Lines{kRetries[1], kRetries[2], kRetries[3]}));
  EXPECT_EQ(task_lines[9], "ERROR Audio capture failed 5 times, giving up");
  // The 1 s wait after the ended stream shows up here although no log line announces it.
  EXPECT_EQ(run.sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s}));
}

// Pausing the daemon silences the stream without closing it, so only the stall timer can notice.
// The test then checks for a single restart that delivers audio again.
TEST(AudioTask, StalledCaptureIsRestartedAndCountsFromZeroAgain) {
  testing::EventRecorder events;
  auto daemon = testing::PrivatePulseDaemon::start();
  ASSERT_TRUE(daemon.ok()) << daemon.message();
  testing::ScopedPulseServer use((*daemon)->server());
  TaskRun run;
  run.after_sleep = [&](std::chrono::nanoseconds d) {
    // The expired stall wait also reaches this hook, with 3000 s, and is ignored; the 1 s retry
    // wait is the one just before the restart.
    if (d == 1s) (*daemon)->pause(false);  // the server answers again before the restart
  };
  run.start(std::chrono::seconds(3000));  // 3 s under the test sleep: above the monitor's first-data delay
  ASSERT_TRUE(run.wait_for_blocks(5));
  (*daemon)->pause(true);
  ASSERT_TRUE(wait_until(
      [&] {
        // The second start line marks the replacement capture; the first came from the original
        // one.
        return !events.matching("INFO Audio capture started").empty() &&
               events.matching("INFO Audio capture started").size() == 2;
      },
      15s));
  const std::size_t before = run.blocks().size();
  ASSERT_TRUE(run.wait_for_blocks(before + 3));
  EXPECT_EQ(events.matching("WARN Audio capture stalled"), Lines{"WARN Audio capture stalled, restarting"});
  EXPECT_TRUE(events.matching("WARN Will retry").empty()) << "a stall takes the ended-stream path";
  const auto blocks = run.blocks();
  EXPECT_EQ(blocks[before].first_sample, 0u) << "a new capture counts from zero";
  run.close_queue();
  ASSERT_TRUE(run.wait_done());
}

// Runs the stages end to end: a tone played into the sound server, captured, queued, distributed,
// sent over a real channel and measured from the received packets.
TEST(AudioPipeline, CapturedToneReachesTheCollaboratorInWholePackets) {
  testing::EventRecorder events;
  auto factory = PeerFactory::create(PeerFactoryOptions{.allow_loopback = true});
  ASSERT_TRUE(factory) << factory.message();
  Runtime runtime;
  auto peers = std::make_shared<PeerMap>();
  ConnectedPeer ready = connect_peer(*factory);
  ASSERT_TRUE(ready.host && ready.host->is_data_channel_ready());
  runtime.run([&]() -> asio::awaitable<bool> {
    auto access = co_await peers->write();
    access->emplace(ClientId::random(), PeerState{std::move(ready.host), nullptr});
    co_return true;
  }());
  // A different tone on each side, 440 Hz left and 1000 Hz right, so swapped or mixed channels can
  // be told apart.
  auto tone = testing::TonePlayer::start(440, 1000);
  ASSERT_TRUE(tone.ok()) << tone.message();

  auto queue = make_queue<AudioBlock>(kAudioQueueCapacity);
  // Both stages are launched through their start functions, which give the test nothing to wait
  // on; that is why the shutdown below is followed through the log.
  start_audio_distributor(runtime.pool.get_executor(), std::move(queue.receiver), peers);
  start_audio_task(runtime.pool.get_executor(), std::move(queue.sender));

  // Skip what the monitor carried before the tone, then take 10 consecutive packets (100 ms).
  std::vector<AudioBlock> blocks;
  for (auto end = std::chrono::steady_clock::now() + 15s;
       blocks.size() < 10 && std::chrono::steady_clock::now() < end;) {
    for (auto& message : ready.remote->wait_for_messages(1, 1s)) {
      ASSERT_EQ(message.bytes.size(), 3863u);
      const AudioPacket packet = read_audio_block(message.bytes);
      EXPECT_EQ(packet.payload.size(), 3840u);
      EXPECT_EQ(packet.frames, 480u);
      AudioBlock block = as_frame(packet);
      const auto samples = testing::samples_of(std::span(&block, 1));
      const bool sound =
          std::any_of(samples.begin(), samples.end(), [](float s) { return std::fabs(s) > 0.05f; });
      // Silence is skipped only until the first block with sound. Later quiet blocks are kept, as
      // leaving one out would break the run of consecutive blocks checked below.
      if (!sound && blocks.empty()) continue;
      // One wait may return several messages, so the limit is checked here as well as in the outer
      // loop.
      if (blocks.size() < 10) blocks.push_back(std::move(block));
    }
  }
  ASSERT_EQ(blocks.size(), 10u);
  for (std::size_t i = 1; i < blocks.size(); ++i)
    EXPECT_EQ(blocks[i].first_sample, blocks[i - 1].first_sample + 480);
  const auto samples = testing::samples_of(blocks);
  // Ten blocks are 4800 frames, or 100 ms, which hold 44 whole cycles of 440 Hz and 100 of 1000
  // Hz, so neither tone leaks noticeably into the other's measurement.
  EXPECT_NEAR(testing::tone_amplitude(samples, 2, 0, 48000, 440), 0.5, 0.05);
  EXPECT_NEAR(testing::tone_amplitude(samples, 2, 1, 48000, 1000), 0.5, 0.05);
  // The opposite tone must be almost absent on each side, which fails if the channels are swapped
  // or mixed together.
  EXPECT_LT(testing::tone_amplitude(samples, 2, 0, 48000, 1000), 0.02);
  EXPECT_LT(testing::tone_amplitude(samples, 2, 1, 48000, 440), 0.02);

  // Shutting down: the audio queue's owner closes it; the task stops its capture and ends.
  queue.queue->close();
  // The closing warning and the stopped line are awaited in turn, so the capture has stopped
  // before the peers are removed.
  ASSERT_TRUE(wait_until([&] { return !events.matching("WARN Audio channel closed").empty(); }, 10s));
  ASSERT_TRUE(
      wait_until([&] { return !events.matching("INFO PulseAudio audio capture stopped").empty(); }, 10s));
  runtime.run([&]() -> asio::awaitable<bool> {
    auto access = co_await peers->write();
    access->clear();
    co_return true;
  }());
}

}  // namespace
}  // namespace velarin::host
