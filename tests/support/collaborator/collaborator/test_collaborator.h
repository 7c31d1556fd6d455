#pragma once
// A collaborator that speaks the wire exactly as the collaborators' side must: registers as "remote",
// joins a session by its code (and password), answers the host's offers, trickles its own candidates,
// adds the host's, receives and reassembles media, and sends input. It runs on a thread of its own;
// every method is safe from any other thread and nothing blocks longer than its timeout.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collaborator/media_receiver.h"
#include "streaming/packets/frame_reassembler.h"
#include "velarin/shared/ice.h"
#include "velarin/shared/ids.h"
#include "velarin/shared/input_event.h"
#include "velarin/shared/records.h"
#include "velarin/shared/result.h"

namespace velarin::host {
class PeerFactory;
}

namespace velarin::collaborator {

struct CollaboratorOptions {
  std::string server_url;  // wss://host:port/ws
  std::string ca_file;     // PEM trust anchors; empty means the system store
  std::string session_id;  // the session code as given to the collaborator
  std::optional<std::string> password;
  IceConfig ice;
  // Tests only: gather loopback candidates (ignored when a factory is given).
  bool allow_loopback = true;
  std::shared_ptr<host::PeerFactory> factory;  // optional; shared between collaborators of one test
  std::chrono::milliseconds join_timeout{10'000};
};

// What the collaborator has seen so far.
struct CollaboratorState {
  ClientId client_id;
  std::optional<ClientId> host_id;            // learned from the first relay the host sends
  bool joined = false;                        // the server confirmed the join
  bool connection_closed = false;             // the signaling connection ended
  std::optional<PermissionLevel> permission;  // last granted or changed level
  bool denied = false;
  bool is_driver = false;
  bool kicked = false;
  std::optional<std::string> kick_reason;
  std::vector<std::string> notices;  // control payloads, kicks and server errors, in order
  std::uint64_t offers = 0;
  std::uint64_t answers_sent = 0;
  std::uint64_t candidates_sent = 0;
  std::uint64_t candidates_added = 0;
  std::uint64_t candidates_refused = 0;
  std::uint64_t unknown_relays = 0;
  bool channel_open = false;
  MediaCounters media;
  std::shared_ptr<const host::CompleteFrame> last_frame;
  std::map<std::uint64_t, std::uint64_t> frames_by_window;  // complete frames of each window number
  // The sizes each window number's frames came in, one entry per change: "320x240", "200x150", ...
  std::map<std::uint64_t, std::vector<std::string>> sizes_by_window;
  std::string failure;  // why the collaborator stopped working, if it did
};

class TestCollaborator {
 public:
  // Connects, registers and joins; fails with the server's error ("invalid_password - Invalid password")
  // or the connection's.
  static Result<std::unique_ptr<TestCollaborator>> start(CollaboratorOptions options);
  TestCollaborator(const TestCollaborator&) = delete;
  TestCollaborator& operator=(const TestCollaborator&) = delete;
  ~TestCollaborator();

  CollaboratorState state() const;
  // Waits until `condition` holds for the state (checked at each change) or the timeout passes.
  bool wait_until(const std::function<bool(const CollaboratorState&)>& condition,
                  std::chrono::milliseconds timeout) const;

  // {"event":{…},"type":"input"} to the host; fails while the host is not known yet.
  Status send_input(const InputEvent& event);
  // Any text on the host's "input" channel, past the server; fails with "No input channel" while the
  // host has not opened one.
  Status send_direct(std::string text);
  // Any payload to the host, for tests that send what a well-behaved collaborator would not.
  Status send_relay(nlohmann::json payload);
  Status leave_session();
  // Closes the peer connection and the signaling connection; idempotent.
  void stop();

  struct Impl;

 private:
  explicit TestCollaborator(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace velarin::collaborator
