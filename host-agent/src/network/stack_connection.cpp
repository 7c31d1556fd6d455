/*
 * Puts the WebRTC stack's connection and data channels behind calls that return a Result.
 * Connection operations and channel sends are posted to the signaling thread and waited for
 * through a Completion with a time limit; the stack's observers translate its callbacks into this
 * program's types on that same thread. Open state and buffered amount are mirrored in atomics, so
 * asking for them needs no visit. Posted tasks own what they use because they can outlive a caller
 * that timed out. An observer must stay alive until the stack has let go of it, which is what the
 * destructors wait for.
 */
#include "network/detail/stack_connection.h"

#include "network/detail/completion.h"
#include "network/detail/packet_buffer_access.h"
#include "network/detail/stack_factory.h"
#include "network/peer_connection.h"

#include <api/data_channel_interface.h>
#include <api/jsep.h>
#include <api/make_ref_counted.h>
#include <api/peer_connection_interface.h>
#include <api/set_local_description_observer_interface.h>
#include <api/set_remote_description_observer_interface.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

namespace velarin::host::stack {
namespace {

using SdpPtr = std::unique_ptr<webrtc::SessionDescriptionInterface>;

// Runs `body` on the signaling thread and waits for it to complete its Completion. Stack objects
// are only touched there, so our threads never wait inside a proxy without a time limit.
template <class T, class Body>
Result<T> run_on_signaling(PeerFactory& factory, const std::string& what, Body body) {
  // The posted task could not run while this very thread waits for it, so the call is refused at
  // once instead of using up the whole time limit.
  if (on_signaling_thread(factory)) return make_error("Cannot wait for the WebRTC stack on its own thread");
  // Shared by the task and the waiter, so a result that arrives after the timeout still has
  // somewhere valid to go.
  auto done = Completion<T>::make();
  post_to_signaling(factory, [done, body = std::move(body)]() mutable {
    try {
      // The body may return before the work is finished. It can pass `done` on to a stack observer
      // that completes it later, as create_offer does.
      body(done);
    } catch (const std::exception& e) {
      // An exception must not escape into the stack's thread, and without a result here the caller
      // would wait out the limit.
      done->set(make_error(e.what()));
    }
  });
  // A timeout (10,000 ms) ends the wait, not the task: it stays posted and may still run. Bodies
  // must therefore capture owning handles or copies, never references to the caller's locals.
  return done->wait(kPeerOperationTimeout, what);
}

PeerConnectionState from_stack(webrtc::PeerConnectionInterface::PeerConnectionState state) {
  using S = webrtc::PeerConnectionInterface::PeerConnectionState;
  switch (state) {
    case S::kNew:
      return PeerConnectionState::New;
    case S::kConnecting:
      return PeerConnectionState::Connecting;
    case S::kConnected:
      return PeerConnectionState::Connected;
    case S::kDisconnected:
      return PeerConnectionState::Disconnected;
    case S::kFailed:
      return PeerConnectionState::Failed;
    case S::kClosed:
      return PeerConnectionState::Closed;
  }
  // Covers values outside the cases above, so the observer always has a state to report.
  return PeerConnectionState::Unspecified;
}

IceConnectionState from_stack(webrtc::PeerConnectionInterface::IceConnectionState state) {
  using S = webrtc::PeerConnectionInterface::IceConnectionState;
  switch (state) {
    case S::kIceConnectionNew:
      return IceConnectionState::New;
    case S::kIceConnectionChecking:
      return IceConnectionState::Checking;
    case S::kIceConnectionConnected:
      return IceConnectionState::Connected;
    case S::kIceConnectionCompleted:
      return IceConnectionState::Completed;
    case S::kIceConnectionDisconnected:
      return IceConnectionState::Disconnected;
    case S::kIceConnectionFailed:
      return IceConnectionState::Failed;
    case S::kIceConnectionClosed:
      return IceConnectionState::Closed;
    // The end marker of the stack's enum, not a state. It is listed so that the switch names every
    // enumerator.
    case S::kIceConnectionMax:
      break;
  }
  return IceConnectionState::Unspecified;
}

std::optional<std::string> candidate_init_json(const webrtc::IceCandidateInterface& candidate) {
  std::string text;
  // A candidate that cannot be written as text is skipped by OnIceCandidate; the connection
  // carries on without it.
  if (!candidate.ToString(&text)) return std::nullopt;
  nlohmann::json init = {{"candidate", std::move(text)},
                         {"sdpMid", candidate.sdp_mid()},
                         {"sdpMLineIndex", candidate.sdp_mline_index()},
                         {"usernameFragment", candidate.candidate().username()}};
  try {
    return init.dump();
  } catch (const std::exception&) {
    return std::nullopt;  // text that is not UTF-8 cannot go out as JSON
  }
}

// Adds the offending line when the parser names one: description "D" and line "a=b" give "D (line:
// a=b)".
std::string parse_error_text(const webrtc::SdpParseError& error) {
  if (error.line.empty()) return error.description;
  return error.description + " (line: " + error.line + ")";
}

// Parsing needs no stack object, so it runs on the caller's thread and malformed SDP fails without
// a visit to the signaling thread.
Result<SdpPtr> parse_description(webrtc::SdpType type, std::string_view sdp) {
  webrtc::SdpParseError error;
  SdpPtr description = webrtc::CreateSessionDescription(type, std::string(sdp), &error);
  if (!description) return make_error(parse_error_text(error));
  return description;
}

// Adapts the stack's reference-counted observer to one function that receives either the
// description or the error.
class CreateSdpObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  explicit CreateSdpObserver(std::function<void(Result<SdpPtr>)> done) : done_(std::move(done)) {}
  // The stack hands over ownership of the raw pointer. Wrapping it at once means it is freed on
  // whichever path `done_` takes.
  void OnSuccess(webrtc::SessionDescriptionInterface* description) override { done_(SdpPtr(description)); }
  void OnFailure(webrtc::RTCError error) override { done_(make_error(error.message())); }

 private:
  std::function<void(Result<SdpPtr>)> done_;
};

// Lets a lambda receive the completion of SetLocalDescription. The stack holds a reference to the
// observer until it reports.
class SetLocalObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  explicit SetLocalObserver(std::function<void(webrtc::RTCError)> done) : done_(std::move(done)) {}
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { done_(std::move(error)); }

 private:
  std::function<void(webrtc::RTCError)> done_;
};

// The same for SetRemoteDescription: set_remote_answer completes its wait here, while answer_offer
// goes on to create the answer.
class SetRemoteObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  explicit SetRemoteObserver(std::function<void(webrtc::RTCError)> done) : done_(std::move(done)) {}
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { done_(std::move(error)); }

 private:
  std::function<void(webrtc::RTCError)> done_;
};

Status status_of(const webrtc::RTCError& error) {
  if (error.ok()) return {};
  return make_error(error.message());
}

// On the signaling thread: create an offer or answer, set it as the local description, and
// complete with its SDP text.
void create_local_description(rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc, bool offer,
                              std::shared_ptr<Completion<std::string>> done) {
  // The steps run as a chain of callbacks: create, write as text, set locally, complete. Each
  // failing step completes `done` with its error, and the captured `pc` keeps the connection alive
  // until the chain ends.
  auto observer = rtc::make_ref_counted<CreateSdpObserver>([pc, done](Result<SdpPtr> created) {
    if (!created) return done->set(created.error());
    std::string sdp;
    // Written before the next call, which takes ownership of the description. The text therefore
    // holds no candidates gathered after that call; those arrive through OnIceCandidate.
    if (!(*created)->ToString(&sdp)) return done->set(make_error("Failed to write the session description"));
    pc->SetLocalDescription(std::move(*created),
                            rtc::make_ref_counted<SetLocalObserver>([done, sdp](webrtc::RTCError error) {
                              if (!error.ok()) return done->set(make_error(error.message()));
                              // Completed only now, so a caller holding the SDP knows that the
                              // local description is in place.
                              done->set(sdp);
                            }));
  });
  if (offer) {
    pc->CreateOffer(observer.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  } else {
    pc->CreateAnswer(observer.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  }
}

}  // namespace

// ---- Channel ---------------------------------------------------------------------------------

// What the stack last said about a channel, written on its thread and read from any: the distributors
// ask before every frame and block, and a visit to the stack's thread for each question would cost
// more than the sending.
struct ChannelStatus {
  // Two separate atomics: a reader may see a new `open` beside an old `buffered`, so do not derive
  // one from the other.
  std::atomic<bool> open{false};
  std::atomic<std::uint64_t> buffered{0};

  // Stack thread only.
  void refresh(webrtc::DataChannelInterface& channel) {
    // The release store pairs with the acquire load in Channel::is_open; `buffered` works the same
    // way.
    open.store(channel.state() == webrtc::DataChannelInterface::kOpen, std::memory_order_release);
    buffered.store(channel.buffered_amount(), std::memory_order_release);
  }
};

// Forwards one channel's events to its ChannelCallbacks and keeps ChannelStatus current. The flags
// are plain bools because only the signaling thread touches them.
class ChannelObserver : public webrtc::DataChannelObserver {
 public:
  ChannelObserver(webrtc::DataChannelInterface* channel, std::shared_ptr<ChannelStatus> status,
                  ChannelCallbacks callbacks)
      : channel_(channel), status_(std::move(status)), callbacks_(std::move(callbacks)) {}

  // Signaling thread only, like every callback.
  void OnStateChange() override {
    // Refreshed before any callback, so a handler that asks is_open gets the state it is being
    // told about.
    status_->refresh(*channel_);
    const auto state = channel_->state();
    if (state == webrtc::DataChannelInterface::kOpen) report_open();
    // The flag makes closing a one-time report. An error, if there is one, is delivered before
    // on_closed.
    if (state == webrtc::DataChannelInterface::kClosed && !closed_reported_) {
      closed_reported_ = true;
      const auto error = channel_->error();
      if (!error.ok() && callbacks_.on_error) callbacks_.on_error(error.message());
      if (callbacks_.on_closed) callbacks_.on_closed();
    }
  }
  void OnMessage(const webrtc::DataBuffer& buffer) override {
    // The span points into the stack's buffer and is valid only during the call; a handler that
    // keeps the bytes must copy them.
    if (callbacks_.on_message)
      callbacks_.on_message({buffer.data.cdata(), buffer.data.size()}, buffer.binary);
  }
  // The argument is ignored, since refresh reads the current amount from the channel itself.
  void OnBufferedAmountChange(uint64_t) override { status_->refresh(*channel_); }
  // A channel may already be open when its observer is registered (a remote one).
  void report_open() {
    status_->refresh(*channel_);
    // Both register_observer and OnStateChange can get here for the same opening; the flag lets
    // on_open run once.
    if (open_reported_) return;
    open_reported_ = true;
    if (callbacks_.on_open) callbacks_.on_open();
  }

 private:
  webrtc::DataChannelInterface* channel_;  // owns this observer's registration; outlives it
  std::shared_ptr<ChannelStatus> status_;
  ChannelCallbacks callbacks_;
  bool open_reported_ = false;
  bool closed_reported_ = false;
};

namespace {

// The stack's channel as send_packets sees it; on the stack's thread, where its calls are direct.
struct StackChannel {
  // Plain references, valid because with_stack_channel owns the channel and the status for as long
  // as this object exists.
  webrtc::DataChannelInterface& channel;
  ChannelStatus& status;

  std::uint64_t buffered_amount() const { return channel.buffered_amount(); }
  Status send(const PacketBuffer& packet) {
    // Send answers only true or false, so the reason for a failure is worked out afterwards: first
    // the state, then the space left, then a general message.
    if (channel.Send(webrtc::DataBuffer(PacketBuffer::Access::stack_buffer(packet), /*binary=*/true)))
      return {};
    const auto state = channel.state();
    if (state != webrtc::DataChannelInterface::kOpen) {
      return make_error(std::string("Data channel is not open (") +
                        webrtc::DataChannelInterface::DataStateString(state) + ")");
    }
    // Compares what is queued plus this packet with the stack's limit: with 100 bytes left, a
    // 101-byte packet is reported as a full buffer.
    if (channel.buffered_amount() + packet.size() > webrtc::DataChannelInterface::MaxSendQueueSize()) {
      return make_error("Data channel send buffer is full");
    }
    return make_error("Data channel send failed");
  }
};

}  // namespace

// Members are destroyed in reverse order, so the observer and the channel go while the factory,
// and with it the stack's threads, is still held.
struct Channel::Impl {
  std::shared_ptr<PeerFactory> factory;
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
  std::shared_ptr<ChannelStatus> status = std::make_shared<ChannelStatus>();
  std::unique_ptr<ChannelObserver> observer;

  // Signaling thread only.
  void register_observer(ChannelCallbacks callbacks) {
    // The observer must exist before it is registered, because the stack keeps only its raw
    // pointer.
    observer = std::make_unique<ChannelObserver>(channel.get(), status, std::move(callbacks));
    channel->RegisterObserver(observer.get());
    status->refresh(*channel);
    // A channel that opened before registration sends no further state change for it, so the
    // opening is reported by hand.
    if (channel->state() == webrtc::DataChannelInterface::kOpen) observer->report_open();
  }
};

Channel::Channel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Channel::~Channel() {
  // Without an observer nothing was registered, and there is nothing to take back.
  if (!impl_->observer) return;
  // The posted task needs its own reference, since it may run after a timeout, when this Channel
  // is gone.
  auto channel = impl_->channel;
  // Posting and waiting here would block the thread that has to run the task, so the observer is
  // unregistered directly.
  if (on_signaling_thread(*impl_->factory)) {
    channel->UnregisterObserver();
    return;
  }
  auto done = Completion<bool>::make();
  post_to_signaling(*impl_->factory, [channel, done] {
    channel->UnregisterObserver();
    done->set(true);
  });
  // A stack that did not let go of the observer in time keeps it: better a leak than a callback
  // into freed memory.
  if (!done->wait(kPeerOperationTimeout, "release a data channel")) (void)impl_->observer.release();
}

namespace {

// Runs `body` with the channel on the stack's thread, and leaves the status up to date.
template <class Body>
Result<BatchResult> with_stack_channel(Channel::Impl& impl, Body body) {
  // Captures the channel and the status rather than `impl`, which may be destroyed while the task
  // is still queued. A caller that timed out cannot conclude that nothing was sent.
  auto send_here = [channel = impl.channel, status = impl.status, body = std::move(body)]() mutable {
    StackChannel stack_channel{*channel, *status};
    BatchResult result = body(stack_channel);
    // Refreshed after the sends, so the caller's next buffered_amount already includes them.
    status->refresh(*channel);
    return result;
  };
  // Allows sending from inside a stack callback, where waiting is impossible.
  if (on_signaling_thread(*impl.factory)) return send_here();
  return run_on_signaling<BatchResult>(
      *impl.factory, "send on the data channel",
      [send_here = std::move(send_here)](auto done) mutable { done->set(send_here()); });
}

}  // namespace

// Sends a batch of one through the same path as send_batch, with the largest possible
// `max_buffered`. The lambda holds its own PacketBuffer, so the span stays valid on the other
// thread.
Status Channel::send(const PacketBuffer& packet) {
  auto sent = with_stack_channel(*impl_, [packet](StackChannel& channel) {
    return send_packets(channel, std::span(&packet, 1), std::numeric_limits<std::uint64_t>::max());
  });
  if (!sent) return sent.error();
  // Two levels can fail: the visit itself, for example by timing out, and the stack's refusal
  // inside a visit that succeeded. Callers get one Status for both.
  if (sent->outcome == BatchResult::Outcome::refused) return make_error(std::move(sent->refusal));
  return {};
}

Status Channel::send_text(std::string text) {
  auto send_here = [channel = impl_->channel, status = impl_->status, text = std::move(text)]() -> Status {
    // A DataBuffer built from a string is a text message. StackChannel::send marks its packets as
    // binary, so this method does not go through it.
    const bool sent = channel->Send(webrtc::DataBuffer(text));
    status->refresh(*channel);
    if (sent) return {};
    if (channel->state() != webrtc::DataChannelInterface::kOpen) {
      return make_error(std::string("Data channel is not open (") +
                        webrtc::DataChannelInterface::DataStateString(channel->state()) + ")");
    }
    return make_error("Data channel send failed");
  };
  if (on_signaling_thread(*impl_->factory)) return send_here();
  return run_on_signaling<void>(*impl_->factory, "send on the data channel",
                                [send_here = std::move(send_here)](auto done) { done->set(send_here()); });
}

Result<BatchResult> Channel::send_batch(PacketBatch packets, std::uint64_t max_buffered) {
  // The batch moves into the task, so the packets live until they have been handed to the stack,
  // even after a timeout.
  return with_stack_channel(*impl_, [packets = std::move(packets), max_buffered](StackChannel& channel) {
    return send_packets(channel, *packets, max_buffered);
  });
}

bool Channel::is_open() const {
  // This is the last reported state and can be out of date by the time it is used. A send to a
  // channel that has just closed still returns its own error.
  return impl_->status->open.load(std::memory_order_acquire);
}

std::uint64_t Channel::buffered_amount() const {
  return impl_->status->buffered.load(std::memory_order_acquire);
}

ChannelInfo Channel::info() const {
  const auto& c = *impl_->channel;
  ChannelInfo info;
  info.label = c.label();
  info.protocol = c.protocol();
  info.ordered = c.ordered();
  info.negotiated = c.negotiated();
  // Left at the ChannelInfo default when the stack has no such limit, as on a fully reliable
  // channel.
  if (auto v = c.maxRetransmitsOpt()) info.max_retransmits = *v;
  if (auto v = c.maxPacketLifeTime()) info.max_packet_life_time_ms = *v;
  return info;
}

// ---- Connection ------------------------------------------------------------------------------

namespace {

// Receives the connection's events on the signaling thread and passes them on in this program's
// types. It holds the factory because a channel opened by the other side needs it for its Channel
// wrapper.
class ConnectionObserver : public webrtc::PeerConnectionObserver {
 public:
  ConnectionObserver(std::shared_ptr<PeerFactory> factory, ConnectionCallbacks callbacks)
      : factory_(std::move(factory)), callbacks_(std::move(callbacks)) {}

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}

  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    // Tested first, so no JSON is built when nobody listens.
    if (!candidate || !callbacks_.on_candidate) return;
    if (auto json = candidate_init_json(*candidate)) callbacks_.on_candidate(std::move(*json));
  }
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    if (callbacks_.on_connection_state) callbacks_.on_connection_state(from_stack(state));
  }
  void OnStandardizedIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override {
    if (callbacks_.on_ice_connection_state) callbacks_.on_ice_connection_state(from_stack(state));
  }
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override {
    if (!callbacks_.on_remote_channel) return;  // the host reads nothing a collaborator opens
    auto impl = std::make_unique<Channel::Impl>();
    impl->factory = factory_;
    impl->channel = channel;
    // Ownership moves into `wrapped` on the next line. The raw pointer stays good because
    // `wrapped` lives to the end of this function, even if the handler keeps no copy.
    auto* raw = impl.get();
    auto wrapped = std::make_shared<Channel>(std::move(impl));
    // The handler receives the channel first and returns the callbacks for it, so those can refer
    // to the channel. Registration follows and reports an opening that has already happened.
    raw->register_observer(callbacks_.on_remote_channel(wrapped));
  }

 private:
  std::shared_ptr<PeerFactory> factory_;
  ConnectionCallbacks callbacks_;
};

}  // namespace

// The order of the members matters: `pc` is released first, then the observer it points to, then
// the factory whose threads both rely on.
struct Connection::Impl {
  std::shared_ptr<PeerFactory> factory;
  std::unique_ptr<ConnectionObserver> observer;  // the stack holds it by pointer until Close
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  bool closed = false;
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  // Closes only if no earlier close succeeded; one that failed or timed out is tried again here.
  if (!impl_->closed && !close()) {
    // The stack may still call the observer: keep it rather than free it under the stack.
    (void)impl_->observer.release();
  }
}

Result<std::unique_ptr<Connection>> Connection::create(std::shared_ptr<PeerFactory> factory,
                                                       const IceConfig& config,
                                                       ConnectionCallbacks callbacks) {
  webrtc::PeerConnectionInterface::RTCConfiguration rtc_config;
  for (const auto& server : config.servers) {
    webrtc::PeerConnectionInterface::IceServer entry;
    entry.urls = server.urls;
    // Absent credentials become empty strings, as for a STUN server that needs none.
    entry.username = server.username.value_or("");
    entry.password = server.credential.value_or("");
    rtc_config.servers.push_back(std::move(entry));
  }

  auto impl = std::make_unique<Impl>();
  impl->factory = factory;
  impl->observer = std::make_unique<ConnectionObserver>(factory, std::move(callbacks));
  // The task gets a raw pointer while `impl` keeps ownership here, which is why the timeout path
  // below has to give the observer up.
  auto* observer = impl->observer.get();
  using PcPtr = rtc::scoped_refptr<webrtc::PeerConnectionInterface>;
  // The configuration is captured by value, since the task may run after this function has
  // returned.
  auto created = run_on_signaling<PcPtr>(
      *factory, "create a peer connection", [factory, observer, rtc_config](auto done) {
        auto result = factory_interface(*factory).CreatePeerConnectionOrError(
            rtc_config, webrtc::PeerConnectionDependencies(observer));
        if (!result.ok()) return done->set(make_error(result.error().message()));
        done->set(result.MoveValue());
      });
  // After other errors no connection points at the observer, and it is freed with `impl`. A
  // timeout is recognised by the start of its message, so that wording must stay in step with what
  // the wait returns.
  if (!created) {
    // Timed out: the stack may yet create a connection that points at the observer.
    if (created.message().starts_with("Timed out")) (void)impl->observer.release();
    return created.error();
  }
  impl->pc = std::move(*created);
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

Result<std::shared_ptr<Channel>> Connection::create_channel(const std::string& label,
                                                            ChannelCallbacks callbacks) {
  auto pc = impl_->pc;
  auto factory = impl_->factory;
  // Held through a shared_ptr so that the non-mutable lambda below can still move the callbacks
  // out.
  auto shared_callbacks = std::make_shared<ChannelCallbacks>(std::move(callbacks));
  return run_on_signaling<std::shared_ptr<Channel>>(
      *factory, "create a data channel", [pc, factory, label, shared_callbacks](auto done) {
        webrtc::DataChannelInit init;  // ordered, reliable, in band, stack-chosen id
        auto created = pc->CreateDataChannelOrError(label, &init);
        if (!created.ok()) return done->set(make_error(created.error().message()));
        auto impl = std::make_unique<Channel::Impl>();
        impl->factory = factory;
        impl->channel = created.MoveValue();
        // Registered in the same task that creates the channel. State changes are delivered on
        // this thread too, so none can slip in between.
        impl->register_observer(std::move(*shared_callbacks));
        done->set(std::make_shared<Channel>(std::move(impl)));
      });
}

Result<std::string> Connection::create_offer() {
  auto pc = impl_->pc;
  return run_on_signaling<std::string>(*impl_->factory, "create the offer", [pc](auto done) {
    // Returns at once; the observers complete `done` when the offer has been set locally.
    create_local_description(pc, /*offer=*/true, done);
  });
}

Result<std::string> Connection::answer_offer(std::string_view offer_sdp) {
  auto offer = parse_description(webrtc::SdpType::kOffer, offer_sdp);
  if (!offer) return offer.error();
  auto pc = impl_->pc;
  // post_to_signaling takes a std::function, which must be copyable. The shared_ptr makes a lambda
  // that carries the move-only description copyable.
  auto held = std::make_shared<SdpPtr>(std::move(*offer));
  return run_on_signaling<std::string>(*impl_->factory, "answer the offer", [pc, held](auto done) {
    // The offer has to be applied before an answer can be created, so the answer starts in this
    // step's completion. One time limit covers the whole chain.
    pc->SetRemoteDescription(std::move(*held),
                             rtc::make_ref_counted<SetRemoteObserver>([pc, done](webrtc::RTCError error) {
                               if (!error.ok()) return done->set(make_error(error.message()));
                               create_local_description(pc, /*offer=*/false, done);
                             }));
  });
}

Status Connection::set_remote_answer(std::string_view answer_sdp) {
  auto answer = parse_description(webrtc::SdpType::kAnswer, answer_sdp);
  // Malformed SDP ends here, before the connection is touched.
  if (!answer) return answer.error();
  auto pc = impl_->pc;
  auto held = std::make_shared<SdpPtr>(std::move(*answer));
  return run_on_signaling<void>(*impl_->factory, "apply the answer", [pc, held](auto done) {
    // `done` is completed from the observer, so success means the answer has been applied and not
    // merely handed over.
    pc->SetRemoteDescription(std::move(*held),
                             rtc::make_ref_counted<SetRemoteObserver>(
                                 [done](webrtc::RTCError error) { done->set(status_of(error)); }));
  });
}

Status Connection::add_candidate(const RemoteCandidate& remote) {
  webrtc::SdpParseError error;
  // Missing fields get defaults: a candidate with neither sdpMid nor sdpMLineIndex is added with
  // an empty mid and index 0, the first media section.
  auto candidate =
      std::make_shared<std::unique_ptr<webrtc::IceCandidateInterface>>(webrtc::CreateIceCandidate(
          remote.sdp_mid.value_or(""), remote.sdp_mline_index.value_or(0), remote.candidate, &error));
  if (!*candidate) return make_error(parse_error_text(error));
  auto pc = impl_->pc;
  return run_on_signaling<void>(*impl_->factory, "add the candidate", [pc, candidate](auto done) {
    // The stack's callback form is used so that its verdict on the candidate reaches the caller.
    pc->AddIceCandidate(std::move(*candidate),
                        [done](webrtc::RTCError error) { done->set(status_of(error)); });
  });
}

Status Connection::close() {
  auto pc = impl_->pc;
  auto closed = run_on_signaling<void>(*impl_->factory, "close the peer connection", [pc](auto done) {
    pc->Close();
    done->set(Status{});
  });
  // Set only once the stack has confirmed. Until then the destructor must assume that the observer
  // can still be called.
  if (closed) impl_->closed = true;
  return closed;
}

}  // namespace velarin::host::stack
