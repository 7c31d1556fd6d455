/*
 * Runs a capture from start to end: start() opens the queue and a monitor session that feeds it,
 * stop() destroys that session, and destruction also ends the queue so the consumer sees eof. The
 * queue, sample counter and running flag sit in a shared context that outlasts a single session,
 * so they carry over a restart. A moved-from capture holds no state, which the methods check for
 * first.
 */
#include "audio/audio_capture.h"

#include <atomic>

#include "audio/capture_context.h"
#include "audio/linux/pulse_session.h"
#include "events/events.h"

namespace velarin::host {
namespace {
const EventSource log{"velarin_host::audio"};
// Read once in start(), so a change leaves a session that is already open in its old mode.
std::atomic<bool> dropping_reader{false};
}  // namespace

struct AudioCapture::State {
  CaptureContext context;
  std::uint32_t sample_rate;
  std::uint16_t channels;
  std::chrono::milliseconds start_timeout = kStartTimeout;
  std::unique_ptr<pulse::Session> session;  // present while capturing
};

AudioCapture::AudioCapture(std::unique_ptr<State> state) : state_(std::move(state)) {}
AudioCapture::AudioCapture(AudioCapture&&) noexcept = default;

// The replaced capture is stopped and its queue ended first, because a consumer may still hold
// that queue and would otherwise keep waiting.
AudioCapture& AudioCapture::operator=(AudioCapture&& other) noexcept {
  if (this != &other) {
    if (state_) {
      stop();
      state_->context.sender->end();
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

AudioCapture::~AudioCapture() {
  if (!state_) return;
  stop();
  state_->context.sender->end();
}

Result<AudioCapture> AudioCapture::create(std::uint32_t sample_rate, std::uint16_t channels) {
  auto state = std::make_unique<State>(
      State{CaptureContext::create(kQueueCapacity), sample_rate, channels, kStartTimeout, nullptr});
  return AudioCapture(std::move(state));
}

Status AudioCapture::start() {
  if (!state_) return make_error("Audio capture was moved from");
  if (state_->session) {
    if (state_->session->alive()) return {};
    stop();  // the server went away under the last stream; start a fresh one
  }
  log.info("Starting PulseAudio audio capture: {}Hz, {} channels", state_->sample_rate, state_->channels);
  // Must come before the session opens: a queue still ended by the last stream would refuse the
  // new one's blocks.
  state_->context.sender->reopen();
  auto session = pulse::open_monitor(state_->context, state_->sample_rate, state_->channels,
                                     state_->start_timeout, dropping_reader.load(std::memory_order_relaxed));
  if (!session) return session.error();
  state_->session = std::move(*session);
  log.info("PulseAudio audio capture initialized");
  return {};
}

void AudioCapture::stop() {
  if (!state_) return;
  // Moving the session out first makes a second call return early. The queue is not ended here, so
  // a consumer can wait through to a later start.
  auto session = std::move(state_->session);
  if (!session) return;
  // Cleared before the teardown so that blocks cut meanwhile are neither counted nor queued.
  state_->context.running->store(false, std::memory_order_release);
  session.reset();
  log.debug("PulseAudio stream stopped");
  log.info("PulseAudio audio capture stopped");
}

bool AudioCapture::is_running() const {
  return state_ && state_->context.running->load(std::memory_order_acquire);
}

std::uint64_t AudioCapture::samples_delivered() const {
  return state_ ? state_->context.samples_delivered->load(std::memory_order_acquire) : 0;
}

std::uint32_t AudioCapture::sample_rate() const {
  return state_ ? state_->sample_rate : 0;
}
std::uint16_t AudioCapture::channels() const {
  return state_ ? state_->channels : 0;
}

std::shared_ptr<AudioBlockQueue> AudioCapture::blocks() const {
  return state_ ? state_->context.sender : nullptr;
}

void AudioCapture::set_start_timeout(std::chrono::milliseconds timeout) {
  if (state_) state_->start_timeout = timeout;
}

void AudioCapture::use_dropping_reader_for_comparison(bool enabled) {
  dropping_reader.store(enabled, std::memory_order_relaxed);
}

}  // namespace velarin::host
