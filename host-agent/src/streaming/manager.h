#pragma once
// The streaming engine of one hosting session: the capture-window list and the capture task, the
// collaborators' peer connections, and the frame distributor that encodes every captured frame
// once and sends its chunks to every collaborator whose channel is open.
//
// Threads. The manager owns a small pool of worker threads for everything that blocks: window
// capture, JPEG encoding, sending, and the calls that wait for the WebRTC stack. The capture task
// and the frame distributor run there; the runtime handed to create() (the session's multi-threaded
// runtime) only ever awaits. The peer operations below are awaitables for the runtime's coroutines:
// they hop to the worker pool for the stack's blocking calls and resume on the caller's executor.
//
// Lifetime. Shared by the host session, the shell's handle and nobody else: the tasks hold only
// the queues and the peer map, never the manager. shutdown() closes the peer connections; dropping
// the last reference closes the frame and audio queues, which ends the capture task and the
// distributors, and waits (bounded: one frame's work, one capture) for the worker threads.
// Never drop the last reference from inside a worker task.
//
// Audio. The manager creates the audio queue (16 blocks) and starts the audio distributor at
// construction; start_capture_loop starts the audio task when audio_enabled is set
// (streaming/audio/audio_pipeline.h).

#include "capture/capture_session.h"
#include "capture/rgba_image.h"
#include "concurrency/queues.h"
#include "network/peer_event.h"
#include "network/peer_factory.h"
#include "streaming/peer_link.h"
#include "streaming/peer_map.h"
#include "streaming/streaming_config.h"
#include "streaming/video/captured_frame.h"
#include "streaming/video/frame_encoder.h"
#include "velarin/shared/ids.h"
#include "velarin/shared/result.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velarin::host {

struct StreamingExecutors {
  boost::asio::any_io_executor runtime;   // the session's runtime: awaiting only, never blocking
  boost::asio::any_io_executor blocking;  // the manager's worker threads
};

// The capture call; the default is the platform's capture_window.
using FrameSource = std::function<Result<RgbaImage>(std::uint32_t window_number)>;
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
// What a collaborator sent on its "input" channel other than frame acknowledgements, as it came.
// Called on the WebRTC stack's thread: take the message and return; never call into the manager.
using DirectInputSink = std::function<void(ClientId from, std::string message)>;
// A collaborator's peer connection failed (its link went silent long enough). Called on the stack's
// thread, under the same rule as DirectInputSink.
using PeerFailedSink = std::function<void(ClientId client)>;

// Seams for tests and benchmarks; the host session passes none.
struct StreamingDependencies {
  FrameSource frame_source;  // empty: capture_session below
  // One per capture task; empty: frame_source if given, else the platform's session.
  std::function<std::unique_ptr<CaptureSession>()> capture_session;
  SteadyClock clock;                                            // empty: std::chrono::steady_clock::now
  std::function<std::unique_ptr<FrameEncoder>()> make_encoder;  // empty: TurboJPEG
  std::shared_ptr<PeerFactory> peer_factory;                    // empty: the process-wide factory
  // Skip a peer for a frame while its channel holds more than this many unsent bytes; 0 lets the
  // distributor estimate it as two frames' worth from the frames it sends.
  std::uint64_t max_buffered_bytes = 0;
  // Picture buffers shared by the capture and the frame distributor; empty: the manager's own. A
  // capture_session given above converts into it only if it was opened with it.
  std::shared_ptr<PixelPool> pixel_pool;
};

class StreamingManager {
 public:
  // Starts the frame distributor and the audio distributor at once. Cannot fail.
  static std::shared_ptr<StreamingManager> create(boost::asio::any_io_executor runtime,
                                                  StreamingConfig config,
                                                  StreamingDependencies dependencies = {});
  StreamingManager(const StreamingManager&) = delete;
  StreamingManager& operator=(const StreamingManager&) = delete;
  ~StreamingManager();

  const StreamingConfig& config() const;
  const StreamingExecutors& executors() const;
  std::shared_ptr<PeerMap> peers() const;

  // Capture windows. start_capture_loop fails with "No windows configured for capture" and then
  // starts nothing; each successful call starts one more capture task (and audio task).
  boost::asio::awaitable<Status> start_capture_loop();
  boost::asio::awaitable<bool> add_capture_window(std::uint64_t window_id);
  boost::asio::awaitable<bool> remove_capture_window(std::uint64_t window_id);
  boost::asio::awaitable<std::vector<std::uint64_t>> capture_windows() const;

  // Where what collaborators send on their "input" channels goes from now on; none: dropped.
  void set_direct_input_sink(DirectInputSink sink);
  // Who hears of failed peer connections from now on; none: nobody.
  void set_peer_failed_sink(PeerFailedSink sink);

  // Peers. Unknown collaborators fail with "Peer not found". Each peer connection carries the
  // "frames" channel and the "input" channel, on which the collaborator may send.
  boost::asio::awaitable<Status> add_peer(ClientId client);
  boost::asio::awaitable<Result<std::string>> create_offer(ClientId client);
  // `wishes`: what the answer asked for beyond the stream every collaborator gets.
  boost::asio::awaitable<Status> set_remote_answer(ClientId client, std::string sdp, PeerWishes wishes = {});
  boost::asio::awaitable<Status> add_ice_candidate(ClientId client, std::string candidate_init_json);
  boost::asio::awaitable<Status> remove_peer(ClientId client);
  boost::asio::awaitable<std::size_t> peer_count() const;
  // Closes and removes every peer connection. The tasks keep running until the manager is dropped.
  boost::asio::awaitable<Status> shutdown();
  // The collaborator's gathered local candidates (taken under the map's writer lock); empty when
  // the collaborator has no entry. Never waits for the stack.
  boost::asio::awaitable<std::vector<IceCandidateData>> drain_ice_candidates(ClientId client);

  struct Impl;

 private:
  explicit StreamingManager(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velarin::host
