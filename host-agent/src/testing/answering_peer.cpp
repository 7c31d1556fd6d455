/*
 * Wraps a stack connection that answers an offer, and gathers what its callbacks report into a
 * mutex-guarded Shared, which the public methods read, drain or wait on. create wires the
 * callbacks before the connection exists; remote channels then arrive through on_remote_channel,
 * which sorts them by label. The waiting methods sleep on one condition variable, notified when
 * the channel opens, closes or a message is kept.
 */
#include "testing/answering_peer.h"

#include "network/detail/stack_connection.h"
#include "network/peer_connection.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>

namespace velarin::host {

struct AnsweringPeer::Impl {
  std::unique_ptr<stack::Connection> connection;
  MessageHandler on_message;

  // Held by shared_ptr from Impl and from each callback, so a callback still running while the
  // peer is destroyed finds it alive.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> candidates;
    std::shared_ptr<stack::Channel> channel;
    std::shared_ptr<stack::Channel> input;  // the host's "input" channel, once it came
    // Both flags only go from false to true: open stays true after the channel closes.
    bool open = false;
    bool closed = false;
    std::vector<ReceivedMessage> messages;
    // Also counts messages that went to a handler or were dropped because the kept list was full.
    std::uint64_t received = 0;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

AnsweringPeer::AnsweringPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AnsweringPeer::~AnsweringPeer() {
  // The connection goes first and without the lock, as its callbacks take that same mutex. The
  // channels are then moved into locals declared outside the locked block, so these references are
  // dropped only after the mutex is released.
  impl_->connection.reset();
  std::shared_ptr<stack::Channel> channel, input;
  {
    std::lock_guard lock(impl_->shared->mutex);
    channel = std::move(impl_->shared->channel);
    input = std::move(impl_->shared->input);
  }
}

Result<std::unique_ptr<AnsweringPeer>> AnsweringPeer::create(const IceConfig& config,
                                                             std::shared_ptr<PeerFactory> factory,
                                                             MessageHandler on_message) {
  if (!factory) return make_error("No peer factory given");
  auto impl = std::make_unique<Impl>();
  auto shared = impl->shared;
  auto handler = std::make_shared<MessageHandler>(std::move(on_message));

  stack::ConnectionCallbacks callbacks;
  callbacks.on_candidate = [shared](std::string json) {
    std::lock_guard lock(shared->mutex);
    shared->candidates.push_back(std::move(json));
  };
  callbacks.on_remote_channel = [shared, handler](std::shared_ptr<stack::Channel> channel) {
    if (channel->info().label == "input") {  // for sending; the host sends nothing on it
      std::lock_guard lock(shared->mutex);
      shared->input = std::move(channel);
      return stack::ChannelCallbacks{};
    }
    {
      std::lock_guard lock(shared->mutex);
      // Any label other than "input" lands here, and a later such channel replaces the earlier
      // one.
      shared->channel = std::move(channel);
    }
    stack::ChannelCallbacks channel_callbacks;
    channel_callbacks.on_open = [shared] {
      std::lock_guard lock(shared->mutex);
      shared->open = true;
      shared->changed.notify_all();
    };
    channel_callbacks.on_closed = [shared] {
      std::lock_guard lock(shared->mutex);
      shared->closed = true;
      shared->changed.notify_all();
    };
    channel_callbacks.on_message = [shared, handler](std::span<const std::uint8_t> message, bool binary) {
      // The handler runs without the mutex, so a slow one does not hold up threads reading the
      // state, and its message is counted only once it returns. With a handler nothing is kept, so
      // wait_for_messages with a count above zero runs to its timeout.
      if (*handler) {
        (*handler)(message, binary);
        std::lock_guard lock(shared->mutex);
        ++shared->received;
        return;
      }
      std::lock_guard lock(shared->mutex);
      ++shared->received;
      if (shared->messages.size() < kMaxKeptMessages) {
        shared->messages.push_back({std::vector<std::uint8_t>(message.begin(), message.end()), binary});
      }
      shared->changed.notify_all();
    };
    return channel_callbacks;
  };
  auto connection = stack::Connection::create(std::move(factory), config, std::move(callbacks));
  if (!connection) return connection.error();
  impl->connection = std::move(*connection);
  return std::unique_ptr<AnsweringPeer>(new AnsweringPeer(std::move(impl)));
}

Result<std::string> AnsweringPeer::answer(std::string_view offer_sdp) {
  return impl_->connection->answer_offer(offer_sdp);
}

Status AnsweringPeer::add_ice_candidate(std::string_view candidate_init_json) {
  // With exceptions turned off, bad JSON comes back as a discarded value.
  const auto value = nlohmann::json::parse(candidate_init_json, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return make_error("Candidate is not a JSON object");
  stack::RemoteCandidate candidate;
  candidate.candidate = value.value("candidate", std::string());
  // A null sdpMid, as to_candidate_init writes for a missing one, fails the type test and leaves
  // the field unset.
  if (auto mid = value.find("sdpMid"); mid != value.end() && mid->is_string())
    candidate.sdp_mid = mid->get<std::string>();
  if (auto index = value.find("sdpMLineIndex"); index != value.end() && index->is_number_unsigned()) {
    candidate.sdp_mline_index = index->get<std::uint16_t>();
  }
  // An empty candidate text counts as success and is not passed on to the connection.
  if (candidate.candidate.empty()) return {};
  return impl_->connection->add_candidate(candidate);
}

std::vector<std::string> AnsweringPeer::drain_ice_candidates() {
  std::lock_guard lock(impl_->shared->mutex);
  return std::exchange(impl_->shared->candidates, {});
}

bool AnsweringPeer::wait_for_channel_open(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->shared->mutex);
  // The predicate is checked before sleeping, so a channel already open returns at once and a zero
  // timeout is a plain poll.
  return impl_->shared->changed.wait_for(lock, timeout, [&] { return impl_->shared->open; });
}

bool AnsweringPeer::wait_for_channel_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->shared->mutex);
  return impl_->shared->changed.wait_for(lock, timeout, [&] { return impl_->shared->closed; });
}

std::optional<ReceivedChannelInfo> AnsweringPeer::channel_info() const {
  std::shared_ptr<stack::Channel> channel;
  {
    std::lock_guard lock(impl_->shared->mutex);
    channel = impl_->shared->channel;
  }
  if (!channel) return std::nullopt;
  auto info = channel->info();
  return ReceivedChannelInfo{info.label,      info.protocol,        info.ordered,
                             info.negotiated, info.max_retransmits, info.max_packet_life_time_ms};
}

bool AnsweringPeer::input_channel_open() const {
  std::lock_guard lock(impl_->shared->mutex);
  return impl_->shared->input && impl_->shared->input->is_open();
}

Status AnsweringPeer::send_input(std::string text) {
  // The pointer is copied under the lock and used after it, so the send does not keep callbacks
  // waiting on the mutex, and the copy keeps the channel alive meanwhile.
  std::shared_ptr<stack::Channel> input;
  {
    std::lock_guard lock(impl_->shared->mutex);
    input = impl_->shared->input;
  }
  if (!input) return make_error("No input channel");
  return input->send_text(std::move(text));
}

std::vector<ReceivedMessage> AnsweringPeer::wait_for_messages(std::size_t count,
                                                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->shared->mutex);
  // On timeout the result is whatever was kept, possibly fewer than count or none. A count above
  // kMaxKeptMessages is never reached.
  impl_->shared->changed.wait_for(lock, timeout, [&] { return impl_->shared->messages.size() >= count; });
  return std::exchange(impl_->shared->messages, {});
}

std::vector<ReceivedMessage> AnsweringPeer::take_messages() {
  std::lock_guard lock(impl_->shared->mutex);
  return std::exchange(impl_->shared->messages, {});
}

std::uint64_t AnsweringPeer::messages_received() const {
  std::lock_guard lock(impl_->shared->mutex);
  return impl_->shared->received;
}

Status AnsweringPeer::close() {
  return impl_->connection->close();
}

}  // namespace velarin::host
