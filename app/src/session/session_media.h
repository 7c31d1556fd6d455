#pragma once
// What the session needs of its media side: the streaming manager's peer operations, the capture
// start and its window list, the per-peer drain of local ICE candidates, shutdown, and the input
// injector. The streaming engine provides the real implementation; the session and the shell's
// commands reach it only through here.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velarin/shared/ice.h"
#include "velarin/shared/ids.h"
#include "velarin/shared/input_event.h"
#include "velarin/shared/relay_payloads.h"
#include "velarin/shared/result.h"

namespace velarin::app::session {

// A local candidate as the WebRTC stack produced it, in the form it is relayed to the collaborator.
using LocalIceCandidate = relay::IceCandidate;

// What a collaborator sent on its "input" channel (other than frame acknowledgements), as it came.
// Called on the WebRTC stack's thread: take the message and return.
using DirectInputSink = std::function<void(ClientId from, std::string message)>;
// A collaborator's peer connection failed. Called on the WebRTC stack's thread: take it and return.
using PeerFailedSink = std::function<void(ClientId peer)>;

class SessionMedia {
 public:
  virtual ~SessionMedia() = default;

  // Creates the collaborator's peer connection, its "frames" channel and its "input" channel (replacing
  // an older one).
  virtual boost::asio::awaitable<Status> add_peer(ClientId peer) = 0;
  virtual boost::asio::awaitable<Status> remove_peer(ClientId peer) = 0;
  // The three below fail with "Peer not found" for a collaborator without a connection.
  virtual boost::asio::awaitable<Result<std::string>> create_offer(ClientId peer) = 0;
  virtual boost::asio::awaitable<Status> set_remote_answer(ClientId peer, relay::Answer answer) = 0;
  virtual boost::asio::awaitable<Status> add_ice_candidate(ClientId peer,
                                                           std::string candidate_init_json) = 0;
  virtual boost::asio::awaitable<std::size_t> peer_count() = 0;
  // Fails with "No windows configured for capture" when the capture-window list is empty.
  virtual boost::asio::awaitable<Status> start_capture_loop() = 0;
  // Takes every local candidate the collaborator's connection has gathered so far; empty when it has
  // no connection.
  virtual boost::asio::awaitable<std::vector<LocalIceCandidate>> drain_ice_candidates(ClientId peer) = 0;

  // The windows captured each pass, in list order. Adding a number already listed changes nothing
  // (false); removing takes out every occurrence (true when the list became shorter).
  virtual boost::asio::awaitable<std::vector<std::uint64_t>> capture_windows() = 0;
  virtual boost::asio::awaitable<bool> add_capture_window(std::uint64_t window_id) = 0;
  virtual boost::asio::awaitable<bool> remove_capture_window(std::uint64_t window_id) = 0;
  // Closes every peer connection; its own failures are not reported.
  virtual boost::asio::awaitable<void> shutdown() = 0;
  // Where collaborators' direct input goes from now on; none: dropped.
  virtual void set_direct_input_sink(DirectInputSink sink) = 0;
  // Who hears of failed peer connections from now on; none: nobody.
  virtual void set_peer_failed_sink(PeerFailedSink sink) = 0;
};

// Remote input, one collaborator's event at a time. What a collaborator presses stays theirs until
// released, so that it can be let go when they leave or lose control.
class SessionInput {
 public:
  virtual ~SessionInput() = default;
  virtual Status inject(const ClientId& from, const InputEvent& event) = 0;
  // The same for a pointer event aimed at one of the shared windows: it lands relative to that window.
  virtual Status inject_into(const ClientId& from, const InputEvent& event, std::uint64_t window) = 0;
  // Lets go of every key and button `from` holds down.
  virtual Status release(const ClientId& from) = 0;
  // Lets go of everything held, whoever pressed it.
  virtual Status release_all() = 0;
};

// The media and input sides of one session, built between registration and the start of the loop.
struct SessionIo {
  std::shared_ptr<SessionMedia> media;
  std::shared_ptr<SessionInput> input;
};

// Builds the media side for the selected windows, or fails with the text start_host reports.
// `relay_servers` are what the signaling server handed out at registration for this session (often none):
// they go after the session's own ICE list.
using AssembleSessionMedia = std::function<boost::asio::awaitable<Result<SessionIo>>(
    std::vector<std::uint64_t> window_ids, std::vector<IceServer> relay_servers)>;

}  // namespace velarin::app::session
