/*
 * Drives the host's side of one WebRTC connection by handing its operations to a stack::Connection
 * and gathering what the stack reports in a PeerEventQueue. with_ice_config wires the callbacks
 * and builds the connection; channels are then added, the offer made and the answer applied, while
 * candidates go in through add_ice_candidate and come out through drain_ice_candidates. Callbacks
 * run on the stack's thread and touch the shared queue or the caller's handlers, not this object.
 * Callers' threads share the two channel handles under channel_mutex and copy a handle out before
 * using it.
 */
#include "network/peer_connection.h"

#include "events/events.h"
#include "network/detail/peer_callbacks.h"
#include "network/detail/stack_connection.h"
#include "network/peer_event_queue.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

namespace velarin::host {
namespace {

const EventSource log{"velarin_host::network::peer"};

constexpr const char* kChannelLabel = "frames";
constexpr const char* kInputChannelLabel = "input";

// Reads the collaborator's candidate-init JSON. An empty "candidate" is the end-of-candidates
// marker browsers send; the stack has nothing to add for it.
Result<std::optional<stack::RemoteCandidate>> read_candidate_init(std::string_view text) {
  // Three outcomes: an error for malformed input, an empty optional for the end marker, or a
  // filled candidate. A null sdpMid or sdpMLineIndex counts as absent, since browsers may send
  // null there.
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return make_error(e.what());
  }
  if (!value.is_object()) return make_error("ICE candidate is not a JSON object");
  stack::RemoteCandidate candidate;
  auto field = value.find("candidate");
  if (field == value.end()) return make_error("ICE candidate has no \"candidate\" field");
  if (!field->is_string()) return make_error("ICE candidate field \"candidate\" is not a string");
  candidate.candidate = field->get<std::string>();
  if (auto mid = value.find("sdpMid"); mid != value.end() && !mid->is_null()) {
    if (!mid->is_string()) return make_error("ICE candidate field \"sdpMid\" is not a string");
    candidate.sdp_mid = mid->get<std::string>();
  }
  if (auto index = value.find("sdpMLineIndex"); index != value.end() && !index->is_null()) {
    // The range is checked before the cast so that nothing wraps: 65535 is accepted, while 65536,
    // -1 and 1.0 are errors. The local-candidate reader parse_candidate_init reduces large values
    // instead.
    if (!index->is_number_unsigned() || index->get<std::uint64_t>() > 0xFFFF) {
      return make_error("ICE candidate field \"sdpMLineIndex\" is not an unsigned 16-bit integer");
    }
    candidate.sdp_mline_index = static_cast<std::uint16_t>(index->get<std::uint64_t>());
  }
  // Checked for type only; the value is not copied into the RemoteCandidate.
  if (auto fragment = value.find("usernameFragment");
      fragment != value.end() && !fragment->is_null() && !fragment->is_string()) {
    return make_error("ICE candidate field \"usernameFragment\" is not a string");
  }
  // Tested last, so an end marker with a badly typed field is still an error.
  if (candidate.candidate.empty()) return std::optional<stack::RemoteCandidate>{};
  return std::optional<stack::RemoteCandidate>{std::move(candidate)};
}

}  // namespace

struct PeerConnection::Impl {
  // Shared because the stack's callbacks keep the queue alive on their own, even when they run
  // after this Impl is gone.
  std::shared_ptr<PeerEventQueue> events = std::make_shared<PeerEventQueue>();
  std::unique_ptr<stack::Connection> connection;
  // Guards the handle only; never held while calling into the stack.
  mutable std::mutex channel_mutex;
  std::shared_ptr<stack::Channel> channel;
  std::shared_ptr<stack::Channel> input_channel;  // guarded by channel_mutex

  // Returns a counted copy, so a caller can go on using the channel after the lock is released,
  // even if create_data_channel replaces it meanwhile.
  std::shared_ptr<stack::Channel> current_channel() const {
    std::lock_guard lock(channel_mutex);
    return channel;
  }
};

PeerConnection::PeerConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PeerConnection::~PeerConnection() {
  {
    std::lock_guard lock(impl_->channel_mutex);
    impl_->channel.reset();
    impl_->input_channel.reset();
  }
  // The connection goes before the queue is closed, so events reported while it shuts down still
  // find an open queue. Callbacks that come later push into a closed queue, which ignores them.
  impl_->connection.reset();
  impl_->events->close();
}

Result<std::unique_ptr<PeerConnection>> PeerConnection::with_ice_config(const IceConfig& config,
                                                                        std::shared_ptr<PeerFactory> factory,
                                                                        FailedHandler on_failed) {
  if (config.servers.empty()) return make_error("No ICE servers configured");
  if (!factory) {
    // shared_default remembers its factory weakly. It is the reference passed on to the connection
    // that keeps the factory and its threads running.
    auto shared = PeerFactory::shared_default();
    if (!shared) return shared.error();
    factory = std::move(*shared);
  }
  log.info("Configuring {} ICE server(s)", config.servers.size());

  auto impl = std::make_unique<Impl>();
  // Each callback holds its own reference to the queue, never to the PeerConnection.
  stack::ConnectionCallbacks callbacks;
  callbacks.on_candidate = [events = impl->events](std::string json) {
    report_local_candidate(*events, std::move(json));
  };
  // Only a link that once connected is reported: one that never did is the collaborator's to retry (it
  // asks for a fresh offer), and renewing it here would restart its attempt before it could see it fail.
  callbacks.on_connection_state = [events = impl->events, on_failed = std::move(on_failed),
                                   was_connected = std::make_shared<std::atomic<bool>>(false)](
                                      PeerConnectionState state) {
    // The event is queued before on_failed runs. The flag is never cleared: Connecting then Failed
    // stays silent, while Connected, Disconnected, Failed calls the handler.
    report_connection_state(*events, state);
    if (state == PeerConnectionState::Connected) was_connected->store(true);
    if (state == PeerConnectionState::Failed && on_failed && was_connected->load()) on_failed();
  };
  callbacks.on_ice_connection_state = [events = impl->events](IceConnectionState state) {
    report_ice_connection_state(*events, state);
  };
  auto connection = stack::Connection::create(std::move(factory), config, std::move(callbacks));
  if (!connection) return connection.error();
  impl->connection = std::move(*connection);
  // The constructor is private, so std::make_unique cannot be used here.
  return std::unique_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
}

Status PeerConnection::create_data_channel() {
  stack::ChannelCallbacks callbacks;
  // Opening is queued as an event, whereas an error is only reported and leaves no event in the
  // queue.
  callbacks.on_open = [events = impl_->events] { report_channel_open(*events); };
  callbacks.on_error = [](const std::string& error) { report_channel_error(error); };
  auto channel = impl_->connection->create_channel(kChannelLabel, std::move(callbacks));
  if (!channel) return channel.error();
  std::shared_ptr<stack::Channel> replaced;
  {
    std::lock_guard lock(impl_->channel_mutex);
    // The old handle is swapped out rather than overwritten, because destroying a channel may wait
    // for the stack's thread and must not happen under the lock.
    replaced = std::exchange(impl_->channel, std::move(*channel));
  }
  return {};  // `replaced` lets go of its observer here, outside the lock
}

Status PeerConnection::create_input_channel(InputHandler handler) {
  stack::ChannelCallbacks callbacks;
  callbacks.on_error = [](const std::string& error) { report_channel_error(error); };
  // The span belongs to the stack and is copied into a string before the handler gets it, so the
  // handler may keep the message. An empty handler means messages are discarded.
  callbacks.on_message = [handler = std::move(handler)](std::span<const std::uint8_t> message, bool binary) {
    if (handler) handler(std::string(message.begin(), message.end()), binary);
  };
  auto channel = impl_->connection->create_channel(kInputChannelLabel, std::move(callbacks));
  if (!channel) return channel.error();
  std::shared_ptr<stack::Channel> replaced;
  {
    std::lock_guard lock(impl_->channel_mutex);
    // Same swap as in create_data_channel: the old input channel is released after the lock.
    replaced = std::exchange(impl_->input_channel, std::move(*channel));
  }
  return {};
}

Result<std::string> PeerConnection::create_offer() {
  return impl_->connection->create_offer();
}

Status PeerConnection::set_remote_answer(std::string_view sdp) {
  return impl_->connection->set_remote_answer(sdp);
}

Status PeerConnection::add_ice_candidate(std::string_view candidate_init_json) {
  auto candidate = read_candidate_init(candidate_init_json);
  if (!candidate) return candidate.error();
  // The outer test was for a parse error; this one is for the end marker, which succeeds without a
  // visit to the stack.
  if (!*candidate) return {};
  return impl_->connection->add_candidate(**candidate);
}

Status PeerConnection::send_data(const PacketBuffer& packet) {
  // The local handle keeps the channel alive for the whole send.
  auto channel = impl_->current_channel();
  if (!channel) return make_error("Data channel not created");
  return channel->send(packet);
}

Result<BatchResult> PeerConnection::send_batch(PacketBatch packets, std::uint64_t max_buffered) {
  auto channel = impl_->current_channel();
  if (!channel) return make_error("Data channel not created");
  return channel->send_batch(std::move(packets), max_buffered);
}

std::vector<IceCandidateData> PeerConnection::drain_ice_candidates() {
  return drain_candidates(*impl_->events);
}

bool PeerConnection::is_data_channel_ready() const {
  auto channel = impl_->current_channel();
  // No channel and a channel that is not open both read as not ready.
  return channel && channel->is_open();
}

std::uint64_t PeerConnection::buffered_amount() const {
  auto channel = impl_->current_channel();
  return channel ? channel->buffered_amount() : 0;
}

Status PeerConnection::close() {
  // Channel handles and the event queue are left as they are, so candidates already queued can
  // still be drained afterwards. The destructor releases the rest.
  return impl_->connection->close();
}

std::uint64_t PeerConnection::dropped_events() const {
  return impl_->events->dropped_events();
}

}  // namespace velarin::host
