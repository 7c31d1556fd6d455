/*
 * Records the default output's monitor through libpulse's threaded main loop. open() runs on the
 * caller's thread and sleeps under the loop's lock until state callbacks or a deadline wake it.
 * After that the loop's thread does the work: read callbacks, and a timer while the queue is full,
 * move samples from the stream's record buffer through the block assembler into the capture's
 * queue. If the server drops the context or the stream, the session marks itself dead and ends the
 * queue; a new session is then needed.
 */
#include "audio/linux/pulse_session.h"

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <string>

#include "audio/block_assembler.h"
#include "audio/block_reader.h"
#include "audio/linux/pulse_handles.h"
#include "events/events.h"

namespace velarin::host::pulse {
namespace {

const EventSource log{"velarin_host::audio"};

// The server resolves this name to the monitor of its default sink, so no device has to be looked
// up here.
constexpr const char* kMonitor = "@DEFAULT_MONITOR@";
constexpr const char* kClientName = "Velarin Host";
constexpr std::uint32_t kBlocksPerSecond = 100;  // 10 ms blocks
// While the queue is full: how long the server may hold audio for us, and how often we look for room
// when no new data wakes us (a suspended sink sends none).
constexpr pa_usec_t kMaxBacklog = 2'000'000;
constexpr pa_usec_t kRoomPoll = 10'000;

// The stream's record buffer, as the block reader sees it. Main loop lock held.
struct StreamBuffer {
  pa_stream* stream;
  std::optional<Piece> peek() {
    const void* data = nullptr;
    std::size_t length = 0;
    // A null pointer with a length above zero is passed on as it is, since the block reader takes
    // it for a hole to be counted.
    if (pa_stream_peek(stream, &data, &length) < 0) return std::nullopt;
    return Piece{static_cast<const std::uint8_t*>(data), length};
  }
  void drop() { pa_stream_drop(stream); }
  std::size_t readable() const {
    const std::size_t n = pa_stream_readable_size(stream);
    // libpulse reports an error as the largest size_t. Taken literally it would exceed the backlog
    // limit and make the reader throw audio away; as 0 it means waiting for room.
    return n == static_cast<std::size_t>(-1) ? 0 : n;
  }
};

std::string server_error(pa_context* context) {
  return pa_strerror(pa_context_errno(context));
}

class MonitorSession final : public Session {
 public:
  MonitorSession(CaptureContext context, bool drop_when_full) : context_(std::move(context)) {
    policy_.drop_when_full = drop_when_full;
  }

  // Holding the lock keeps callbacks from running while the timers, the stream and the context are
  // released. The loop goes last and outside the lock, because stopping it waits for its thread,
  // which may need that lock. A session whose open() failed halfway is torn down the same way, as
  // the handles that were not filled are skipped.
  ~MonitorSession() override {
    if (!loop_) return;
    {
      MainloopLock lock(loop_.get());
      cancel_deadline();
      if (room_poll_) pa_threaded_mainloop_get_api(loop_.get())->time_free(room_poll_);
      stream_.reset();
      context_handle_.reset();
    }
    loop_.reset();
  }

  bool alive() const override { return alive_.load(std::memory_order_acquire); }

  Status open(std::uint32_t sample_rate, std::uint16_t channels, std::chrono::milliseconds timeout) {
    pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, sample_rate, static_cast<std::uint8_t>(channels)};
    // The channel count is tested before narrowing matters: 258 channels would become 2 in the
    // 8-bit field and pass as a valid format.
    if (channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sample_format)) {
      return make_error(fmt::format("Unsupported audio format: {}Hz, {} channels", sample_rate, channels));
    }
    loop_.reset(pa_threaded_mainloop_new());
    if (!loop_) return make_error("Failed to create the PulseAudio main loop");
    ProplistHandle props(pa_proplist_new());
    pa_proplist_sets(props.get(), PA_PROP_APPLICATION_NAME, kClientName);
    context_handle_.reset(
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_.get()), kClientName, props.get()));
    if (!context_handle_) return make_error("Failed to create the PulseAudio context");
    pa_context* context = context_handle_.get();
    // Registered before connecting so that no state change is missed. The loop's thread does not
    // run yet, so the calls up to its start need no lock.
    pa_context_set_state_callback(context, &MonitorSession::on_context_state, this);
    // Never spawn a server of our own: no running server is an error the caller retries.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return make_error("Failed to connect to the sound server: " + server_error(context));
    }
    if (pa_threaded_mainloop_start(loop_.get()) < 0)
      return make_error("Failed to start the PulseAudio main loop");

    // Held for the rest of the function. Waiting on the loop gives the lock up while asleep, which
    // is when the callbacks get to run.
    MainloopLock lock(loop_.get());
    // One absolute deadline covers both waits below. With a time-out of 5000 ms, a connection that
    // takes 2 seconds leaves 3 for opening the stream.
    deadline_ = pa_context_rttime_new(context, pa_rtclock_now() + std::chrono::microseconds(timeout).count(),
                                      &MonitorSession::on_deadline, this);
    wait([&] {
      return PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) == 0 ||
             pa_context_get_state(context) == PA_CONTEXT_READY;
    });
    const pa_context_state_t context_state = pa_context_get_state(context);
    if (context_state != PA_CONTEXT_READY) {
      // A state that is still good but not ready means the wait ended through the deadline and not
      // through a failure.
      if (PA_CONTEXT_IS_GOOD(context_state)) return make_error("Timeout connecting to the sound server");
      return make_error("Failed to connect to the sound server: " + server_error(context));
    }

    pa_channel_map map;
    // Unlike the plain initialiser, the extending one also yields a map for channel counts without
    // a standard layout, filling up with auxiliary channels.
    pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_DEFAULT);
    stream_.reset(pa_stream_new(context, "System audio", &sample_format, &map));
    if (!stream_) return make_error("Failed to open the output monitor: " + server_error(context));
    pa_stream* stream = stream_.get();
    pa_stream_set_state_callback(stream, &MonitorSession::on_stream_state, this);
    pa_stream_set_read_callback(stream, &MonitorSession::on_read, this);
    // Ask for 10 ms fragments; the server still hands over smaller pieces, re-cut below.
    pa_buffer_attr attr{};
    // Leaves the buffer's upper limit to the server, so that it can hold a backlog while the queue
    // is full.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // At 48000 Hz with two float channels a frame is 8 bytes, so 480 frames make 3840 bytes.
    attr.fragsize =
        static_cast<std::uint32_t>(pa_frame_size(&sample_format) * (sample_rate / kBlocksPerSecond));
    if (pa_stream_connect_record(stream, kMonitor, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      return make_error("Failed to open the output monitor: " + server_error(context));
    }
    wait([&] {
      return PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) == 0 ||
             pa_stream_get_state(stream) == PA_STREAM_READY;
    });
    const pa_stream_state_t stream_state = pa_stream_get_state(stream);
    if (stream_state != PA_STREAM_READY) {
      if (PA_STREAM_IS_GOOD(stream_state)) return make_error("Timeout opening the output monitor");
      return make_error("Failed to open the output monitor: " + server_error(context));
    }
    // Both waits are over; the timer must not fire into a running session.
    cancel_deadline();

    // Blocks describe what the stream really delivers, which the server may have adjusted.
    const pa_sample_spec* actual = pa_stream_get_sample_spec(stream);
    sample_rate_ = actual->rate;
    channels_ = actual->channels;
    // 48000 Hz gives 480 frames and 44100 Hz gives 441. A rate below 100 would divide to 0, and
    // the assembler ignores input when its block size is 0, hence the minimum of 1.
    assembler_.emplace(std::max<std::uint32_t>(1, actual->rate / kBlocksPerSecond),
                       static_cast<std::uint32_t>(pa_frame_size(actual)));
    // Two seconds in the stream's own format: 768000 bytes at 48000 Hz with two float channels.
    policy_.max_backlog = pa_usec_to_bytes(kMaxBacklog, actual);
    opened_ = true;
    // Set once the assembler and the format are in place, because deliver() discards blocks until
    // this is true.
    context_.running->store(true, std::memory_order_release);
    log.info("PulseAudio audio capture started successfully");
    return {};
  }

 private:
  template <class Done>
  void wait(Done done) {
    while (!done() && !timed_out_) pa_threaded_mainloop_wait(loop_.get());
  }

  // Clearing the pointer lets the destructor call this again after a successful open() without
  // freeing the event twice.
  void cancel_deadline() {
    if (deadline_) {
      pa_threaded_mainloop_get_api(loop_.get())->time_free(deadline_);
      deadline_ = nullptr;
    }
  }

  // The server went away or dropped our stream: that ends the block stream.
  void on_ended() {
    // Before the stream is ready, open() reports a failure itself and the queue stays open for
    // another try. Afterwards the context and stream callbacks may both report the same loss, and
    // the exchange lets the first one through alone.
    if (!opened_ || !alive_.exchange(false, std::memory_order_acq_rel)) return;
    context_.running->store(false, std::memory_order_release);
    log.debug("PulseAudio audio stream ended: {}", server_error(context_handle_.get()));
    context_.sender->end();
  }

  static void on_context_state(pa_context* context, void* self_ptr) {
    auto* self = static_cast<MonitorSession*>(self_ptr);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) self->on_ended();
    pa_threaded_mainloop_signal(self->loop_.get(), 0);
  }

  static void on_stream_state(pa_stream* stream, void* self_ptr) {
    auto* self = static_cast<MonitorSession*>(self_ptr);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) self->on_ended();
    // Wakes open() if it is waiting, so that it tests the state again.
    pa_threaded_mainloop_signal(self->loop_.get(), 0);
  }

  static void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self_ptr) {
    auto* self = static_cast<MonitorSession*>(self_ptr);
    self->timed_out_ = true;
    pa_threaded_mainloop_signal(self->loop_.get(), 0);
  }

  static void on_read(pa_stream*, std::size_t, void* self_ptr) {
    // The byte count is not needed, since read() goes on until the buffer is empty, the queue is
    // full or peeking fails.
    static_cast<MonitorSession*>(self_ptr)->read();
  }

  static void on_room_poll(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self_ptr) {
    static_cast<MonitorSession*>(self_ptr)->read();
  }

  void read() {
    // Data can arrive while open() still waits, before the assembler exists. It is not consumed
    // here, so it stays in the record buffer for a later read.
    if (!assembler_ || !stream_) return;
    StreamBuffer buffer{stream_.get()};
    const ReadOutcome outcome = read_blocks(buffer, *assembler_, context_, sample_rate_, channels_, policy_);
    // A failure is logged and nothing more; the next read callback tries again. A drained buffer
    // needs no timer, as new data triggers that callback.
    if (outcome == ReadOutcome::failed) {
      log.debug("Failed to copy audio data: {}", server_error(context_handle_.get()));
    } else if (outcome == ReadOutcome::queue_full) {
      const pa_usec_t at = pa_rtclock_now() + kRoomPoll;
      // One timer event is reused and fires once per arming. If the queue is still full when it
      // fires, this arms it again; after a drained read it stays idle until needed.
      if (room_poll_) {
        pa_context_rttime_restart(context_handle_.get(), room_poll_, at);
      } else {
        room_poll_ = pa_context_rttime_new(context_handle_.get(), at, &MonitorSession::on_room_poll, this);
      }
    }
  }

  CaptureContext context_;
  MainloopHandle loop_;
  ContextHandle context_handle_;
  StreamHandle stream_;
  pa_time_event* deadline_ = nullptr;
  pa_time_event* room_poll_ = nullptr;  // under the main loop's lock
  ReadPolicy policy_;
  bool timed_out_ = false;  // under the main loop's lock
  bool opened_ = false;     // under the main loop's lock
  std::atomic<bool> alive_{true};
  // Empty until open() knows the format the server settled on.
  std::optional<BlockAssembler> assembler_;
  std::uint32_t sample_rate_ = 0;
  std::uint16_t channels_ = 0;
};

}  // namespace

Result<std::unique_ptr<Session>> open_monitor(const CaptureContext& context, std::uint32_t sample_rate,
                                              std::uint16_t channels, std::chrono::milliseconds timeout,
                                              bool drop_when_full) {
  auto session = std::make_unique<MonitorSession>(context, drop_when_full);
  // On failure the session is destroyed on return, which releases whatever open() had set up; its
  // own lock is already gone by then.
  if (auto opened = session->open(sample_rate, channels, timeout); !opened) return opened.error();
  return std::unique_ptr<Session>(std::move(session));
}

}  // namespace velarin::host::pulse
