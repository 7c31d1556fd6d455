/*
 * Builds the streaming side of a session and connects its parts: capture tasks feed a bounded
 * frame queue, a distributor drains it to the peers, and audio runs the same way over its own
 * queue. The peer map is the state shared by the distributors and the peer operations, and its
 * read and write access decides how long a raw connection pointer may be used. Calls into the
 * stack that can wait are sent to the worker pool, while the calling coroutine stays suspended.
 * Teardown order matters: capture is stopped and the queues closed before the worker threads are
 * joined.
 */
#include "streaming/manager.h"

#include "concurrency/blocking.h"
#include "concurrency/task_end.h"
#include "concurrency/worker_pool.h"
#include "streaming/audio/audio_pipeline.h"
#include "streaming/input_message.h"
#include "streaming/streaming_log.h"
#include "streaming/video/capture_task.h"
#include "streaming/video/frame_distributor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <exception>
#include <thread>

namespace velarin::host {

namespace asio = boost::asio;

namespace {

// Capture, the frame distributor, the audio side and the stack's blocking calls each get a thread,
// so one of them waiting never holds up another.
constexpr std::size_t kWorkerThreads = 4;
// Bounds how many captured pictures can wait for the distributor, and so the memory they hold.
constexpr std::size_t kFrameQueueCapacity = 4;

// Shared by the operations that need a live connection, so an unknown collaborator and an entry
// without a connection give the same error.
Status peer_not_found() {
  return make_error("Peer not found");
}

// Between the stack's threads, where direct input and connection failures arrive, and whoever takes
// them in; set and read under its lock, which is held only to hand one report over.
template <class Sink>
class SinkRoute {
 public:
  // Waits for a delivery in progress, so once this returns the previous sink is no longer running
  // and will not be called again. A sink must therefore not call set on its own route, since the
  // mutex is not recursive.
  void set(Sink sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
  }
  template <class... Args>
  void deliver(Args&&... args) {
    // The sink runs with the lock held, so deliveries over one route come one at a time even when
    // several stack threads report at once. With no sink set the report is dropped.
    std::lock_guard lock(mutex_);
    if (sink_) sink_(std::forward<Args>(args)...);
  }

 private:
  std::mutex mutex_;
  Sink sink_;
};

}  // namespace

// Members that tasks or stack callbacks need are held by shared pointer and handed out singly.
// None of those holders points back here, so a late callback can still use its route or link after
// the manager is gone.
struct StreamingManager::Impl {
  StreamingConfig config;
  std::unique_ptr<WorkerPool> workers;
  StreamingExecutors executors;
  std::function<std::unique_ptr<CaptureSession>()> open_capture;
  SteadyClock clock;
  std::shared_ptr<PeerFactory> peer_factory;

  std::shared_ptr<PeerMap> peers = std::make_shared<PeerMap>();
  std::shared_ptr<CaptureWindowList> windows = std::make_shared<CaptureWindowList>();
  std::shared_ptr<BoundedQueue<CapturedFrame>> frame_queue;
  QueueSender<CapturedFrame> frame_tx;
  std::shared_ptr<BoundedQueue<AudioBlock>> audio_queue;
  QueueSender<AudioBlock> audio_tx;
  std::shared_ptr<QualityControl> quality;
  std::shared_ptr<SinkRoute<DirectInputSink>> direct_input = std::make_shared<SinkRoute<DirectInputSink>>();
  std::shared_ptr<SinkRoute<PeerFailedSink>> peer_failed = std::make_shared<SinkRoute<PeerFailedSink>>();

  // Guards the list below, which start_capture_loop extends and the destructor walks.
  std::mutex controls_mutex;
  // One entry for each capture task started; entries stay until destruction, which stops them all.
  std::vector<std::shared_ptr<CaptureControl>> capture_controls;

  // Closing connections and dropping them waits for the stack: done on the worker pool.
  asio::awaitable<Status> close_connection(std::unique_ptr<PeerConnection> connection) {
    auto close = [connection = std::move(connection)]() mutable {
      // The status is kept before the connection is dropped, and the drop happens here because
      // destroying it can wait for the stack too.
      Status closed = connection->close();
      connection.reset();
      return closed;
    };
    co_return co_await run_blocking(executors.blocking, std::move(close));
  }
};

std::shared_ptr<StreamingManager> StreamingManager::create(asio::any_io_executor runtime,
                                                           StreamingConfig config,
                                                           StreamingDependencies dependencies) {
  auto impl = std::make_unique<Impl>();
  impl->workers = std::make_unique<WorkerPool>(kWorkerThreads);
  impl->executors = {std::move(runtime), impl->workers->executor()};
  auto pixels = dependencies.pixel_pool ? dependencies.pixel_pool : std::make_shared<PixelPool>();
  // A given capture session wins over a given frame source, and the platform's session is used
  // when neither is set.
  if (dependencies.capture_session) {
    impl->open_capture = std::move(dependencies.capture_session);
  } else if (dependencies.frame_source) {
    // The source is copied into each session rather than moved, because this opener is called
    // again for every further capture task.
    impl->open_capture = [source = std::move(dependencies.frame_source)] {
      return capture_session_over(source);
    };
  } else {
    impl->open_capture = [pixels] { return open_capture_session(pixels); };
  }
  impl->clock = dependencies.clock ? std::move(dependencies.clock)
                                   : SteadyClock([] { return std::chrono::steady_clock::now(); });
  impl->peer_factory = std::move(dependencies.peer_factory);
  // start_capture_loop divides by fps, so zero is raised to one frame a second here, before the
  // configuration is stored.
  if (config.fps == 0) config.fps = 1;
  impl->windows->ids = config.window_ids;

  auto frames = make_queue<CapturedFrame>(kFrameQueueCapacity);
  // The queue itself is kept besides its sender so that the destructor can close it while tasks
  // still hold senders of their own.
  impl->frame_queue = frames.queue;
  impl->frame_tx = std::move(frames.sender);
  // Reads the clock chosen above, so quality timing and the distributor follow the same clock,
  // including one supplied by a test.
  impl->quality =
      std::make_shared<QualityControl>(AdaptiveQualityState(config.jpeg_quality.base, impl->clock()));

  FrameDistributorParams distributor;
  distributor.frames = std::move(frames.receiver);
  distributor.peers = impl->peers;
  distributor.quality = impl->quality;
  distributor.adaptive_quality = config.adaptive_quality;
  distributor.jpeg_quality = config.jpeg_quality;
  distributor.encoder = dependencies.make_encoder ? dependencies.make_encoder() : make_jpeg_encoder();
  distributor.clock = impl->clock;
  distributor.max_buffered_bytes = dependencies.max_buffered_bytes;
  // The last use of the pool here; the platform opener above took its own copy, so both ends share
  // the same buffers.
  distributor.pixels = std::move(pixels);
  asio::co_spawn(impl->executors.blocking, run_frame_distributor(std::move(distributor)),
                 [](std::exception_ptr e) { log_task_end(streaming_log, "Frame distributor", e); });

  auto audio = make_queue<AudioBlock>(kAudioQueueCapacity);
  impl->audio_queue = audio.queue;
  impl->audio_tx = std::move(audio.sender);
  start_audio_distributor(impl->executors.blocking, std::move(audio.receiver), impl->peers);

  // Moved last because the steps above still read from it.
  impl->config = std::move(config);
  return std::shared_ptr<StreamingManager>(new StreamingManager(std::move(impl)));
}

StreamingManager::StreamingManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StreamingManager::~StreamingManager() {
  {
    // Capture is told to stop first, so that a task does not go on capturing while the queues
    // close under it.
    std::lock_guard lock(impl_->controls_mutex);
    for (auto& control : impl_->capture_controls) control->stop();
  }
  // Closing the queue ends the capture tasks at their next send and the distributor at its next
  // receive; the pool then runs out of work and its threads end.
  impl_->frame_queue->close();
  // Gives up the manager's own sender; capture tasks may still hold copies, which is why the queue
  // is closed explicitly as well.
  impl_->frame_tx.reset();
  impl_->audio_queue->close();
  impl_->audio_tx.reset();
  if (impl_->workers->running_in_this_thread()) {
    // Dropped from inside a worker task: this thread cannot wait for itself.
    std::thread([workers = std::move(impl_->workers)] { workers->join(); }).detach();
  } else {
    // Waits while the rest of the state is still alive, since members are destroyed only after
    // this body ends.
    impl_->workers->join();
  }
}

// The configuration as adjusted by create: fps is at least 1, and window_ids is the starting list,
// which later additions and removals do not change. The reference is valid while the manager
// lives.
const StreamingConfig& StreamingManager::config() const {
  return impl_->config;
}
const StreamingExecutors& StreamingManager::executors() const {
  return impl_->executors;
}
std::shared_ptr<PeerMap> StreamingManager::peers() const {
  return impl_->peers;
}

asio::awaitable<Status> StreamingManager::start_capture_loop() {
  Impl& impl = *impl_;
  const std::uint32_t fps = impl.config.fps;
  // Whole nanoseconds, rounded down: 30 fps gives 33,333,333 ns. The division needs the nonzero
  // fps that create ensures.
  const std::chrono::nanoseconds interval{1'000'000'000 / fps};
  // A copy used for the log and the empty check; the task below receives the shared list instead,
  // so the lock is not held while it starts.
  std::vector<std::uint64_t> listed = co_await capture_windows();
  streaming_log.info("Starting capture loop: {} window(s), fps={}, audio={}", listed.size(), fps,
                     impl.config.audio_enabled);
  if (listed.empty()) co_return make_error("No windows configured for capture");
  for (std::uint64_t id : listed) streaming_log.info("  - Window ID: {}", id);

  // A strand over the worker pool keeps the task's steps from running at the same time as other
  // work posted to that strand, though they may move between threads.
  auto control = std::make_shared<CaptureControl>(asio::make_strand(impl.executors.blocking));
  {
    std::lock_guard lock(impl.controls_mutex);
    // Registered before the task is spawned, so no running task is missing from the list the
    // destructor stops.
    impl.capture_controls.push_back(control);
  }
  // Each task gets its own session from open_capture but shares the window list and the frame
  // queue with the others.
  CaptureTaskParams params{interval,      std::chrono::seconds(1), impl.windows,
                           impl.frame_tx, impl.open_capture(),     impl.clock,
                           control};
  asio::co_spawn(control->strand, run_capture_task(std::move(params)),
                 [](std::exception_ptr e) { log_task_end(streaming_log, "Capture task", e); });

  if (impl.config.audio_enabled) start_audio_task(impl.executors.blocking, impl.audio_tx);
  co_return Status{};
}

asio::awaitable<bool> StreamingManager::add_capture_window(std::uint64_t window_id) {
  auto windows = impl_->windows;
  // One write lock covers both the search and the insertion, so two concurrent calls with the same
  // id cannot both add it.
  AsyncLockGuard guard = co_await write_lock(windows->mutex);
  if (std::find(windows->ids.begin(), windows->ids.end(), window_id) != windows->ids.end()) co_return false;
  windows->ids.push_back(window_id);
  streaming_log.info("Added window {} to capture (now {} windows)", window_id, windows->ids.size());
  co_return true;
}

asio::awaitable<bool> StreamingManager::remove_capture_window(std::uint64_t window_id) {
  auto windows = impl_->windows;
  AsyncLockGuard guard = co_await write_lock(windows->mutex);
  // Removes every match, because the configured starting list is not checked for duplicates: {7,
  // 7, 9} without 7 becomes {9}.
  const std::size_t removed = std::erase(windows->ids, window_id);
  if (removed == 0) co_return false;
  streaming_log.info("Removed window {} from capture (now {} windows)", window_id, windows->ids.size());
  co_return true;
}

asio::awaitable<std::vector<std::uint64_t>> StreamingManager::capture_windows() const {
  auto windows = impl_->windows;
  AsyncLockGuard guard = co_await read_lock(windows->mutex);
  // The copy is made while the guard is still held, so the caller gets a consistent list that it
  // may keep.
  co_return windows->ids;
}

void StreamingManager::set_direct_input_sink(DirectInputSink sink) {
  impl_->direct_input->set(std::move(sink));
}

void StreamingManager::set_peer_failed_sink(PeerFailedSink sink) {
  impl_->peer_failed->set(std::move(sink));
}

// The new connection is built completely before the map is touched, so if building fails, an
// existing entry for this collaborator stays in use.
asio::awaitable<Status> StreamingManager::add_peer(ClientId client) {
  Impl& impl = *impl_;
  streaming_log.info("Adding peer: {}", client);
  auto link = std::make_shared<PeerLink>();
  // Acknowledgements stay with the link; everything else is the session's to read and check.
  auto on_input = [link, route = impl.direct_input, client, clock = impl.clock](std::string message, bool) {
    // Only a well-formed acknowledgement stops here; a malformed one is passed to the session like
    // any other message. The link is shared with the map entry, which is how an acknowledged
    // number becomes visible to the sending side.
    if (auto acknowledged = read_frame_ack(message)) {
      link->acknowledged(*acknowledged, clock());
      return;
    }
    route->deliver(client, std::move(message));
  };
  auto on_failed = [route = impl.peer_failed, client] { route->deliver(client); };
  auto create = [ice = impl.config.ice_config, factory = impl.peer_factory, on_input = std::move(on_input),
                 on_failed = std::move(on_failed)]() mutable -> Result<std::unique_ptr<PeerConnection>> {
    // Runs on the worker pool. If either channel cannot be created, the half-built connection is
    // destroyed on that same thread as this returns.
    auto connection = PeerConnection::with_ice_config(ice, factory, std::move(on_failed));
    if (!connection) return connection.error();
    if (Status channel = (*connection)->create_data_channel(); !channel) return channel.error();
    if (Status input = (*connection)->create_input_channel(std::move(on_input)); !input) return input.error();
    return connection;
  };
  // Awaited without the map's lock, so a slow stack does not hold up other peers.
  Result<std::unique_ptr<PeerConnection>> created =
      co_await run_blocking(impl.executors.blocking, std::move(create));
  if (!created) co_return created.error();

  std::unique_ptr<PeerConnection> replaced;
  {
    PeerMap::WriteAccess access = co_await impl.peers->write();
    // A fresh entry, serial included: nothing sent over the connection it replaces counts for this one.
    PeerState& entry = access.entries()[client];
    // Taken out before the assignment below, which would otherwise destroy the old connection on
    // this executor with the write lock held. For a new collaborator the entry was just created
    // and this is null. Callbacks of the old connection keep their old link, so a late
    // acknowledgement cannot reach the new one.
    replaced = std::move(entry.connection);
    entry = PeerState{std::move(*created), std::move(link)};
  }
  if (replaced) {
    // Dropped without an explicit close; its destructor still releases the stack's connection.
    auto drop = [replaced = std::move(replaced)]() mutable {
      replaced.reset();
      return true;
    };
    // The write access has ended with its scope, so others can use the map while this waits for
    // the old connection to go.
    co_await run_blocking(impl.executors.blocking, std::move(drop));
  }
  co_return Status{};
}

asio::awaitable<Result<std::string>> StreamingManager::create_offer(ClientId client) {
  Impl& impl = *impl_;
  // Read access is held until the offer is ready. Replacing or removing a peer needs write access,
  // so the raw pointer below stays valid on the worker thread.
  PeerMap::ReadAccess access = co_await impl.peers->read();
  auto found = access->find(client);
  if (found == access->end() || !found->second.connection) co_return peer_not_found().error();
  PeerConnection* connection = found->second.connection.get();
  auto offer = [connection] { return connection->create_offer(); };
  co_return co_await run_blocking(impl.executors.blocking, std::move(offer));
}

asio::awaitable<Status> StreamingManager::set_remote_answer(ClientId client, std::string sdp,
                                                            PeerWishes wishes) {
  Impl& impl = *impl_;
  PeerMap::ReadAccess access = co_await impl.peers->read();
  auto found = access->find(client);
  if (found == access->end() || !found->second.connection) co_return peer_not_found();
  // Recorded before the answer is applied, so the wishes are in place by the time the connection
  // can open; they stay recorded even if the answer is then rejected.
  if (found->second.link) found->second.link->set_wishes(wishes);
  PeerConnection* connection = found->second.connection.get();
  // Capturing sdp by reference works because the parameter lives in this coroutine's frame, which
  // stays suspended until the worker has finished.
  auto apply = [connection, &sdp] { return connection->set_remote_answer(sdp); };
  co_return co_await run_blocking(impl.executors.blocking, std::move(apply));
}

asio::awaitable<Status> StreamingManager::add_ice_candidate(ClientId client,
                                                            std::string candidate_init_json) {
  Impl& impl = *impl_;
  PeerMap::ReadAccess access = co_await impl.peers->read();
  auto found = access->find(client);
  if (found == access->end() || !found->second.connection) co_return peer_not_found();
  PeerConnection* connection = found->second.connection.get();
  // The candidate text and the pointer stay valid as in set_remote_answer: the coroutine frame
  // owns the one, and read access protects the other.
  auto add = [connection, &candidate_init_json] {
    return connection->add_ice_candidate(candidate_init_json);
  };
  co_return co_await run_blocking(impl.executors.blocking, std::move(add));
}

// Removing an unknown collaborator succeeds, so repeated calls do no harm. Write access lasts
// until the close has finished, so adding the same collaborator again waits for it.
asio::awaitable<Status> StreamingManager::remove_peer(ClientId client) {
  Impl& impl = *impl_;
  streaming_log.info("Removing peer: {}", client);
  PeerMap::WriteAccess access = co_await impl.peers->write();
  auto found = access->find(client);
  if (found == access->end()) co_return Status{};
  // Moved out before the erase, which would otherwise destroy the connection here instead of on
  // the worker pool.
  std::unique_ptr<PeerConnection> connection = std::move(found->second.connection);
  access->erase(found);
  if (!connection) co_return Status{};
  co_return co_await impl.close_connection(std::move(connection));
}

// Counts map entries, whether or not their connections have opened.
asio::awaitable<std::size_t> StreamingManager::peer_count() const {
  PeerMap::ReadAccess access = co_await impl_->peers->read();
  co_return access->size();
}

asio::awaitable<Status> StreamingManager::shutdown() {
  Impl& impl = *impl_;
  streaming_log.info("Shutting down streaming manager");
  PeerMap::WriteAccess access = co_await impl.peers->write();
  PeerEntries taken = std::move(access.entries());
  // A moved-from map has no guaranteed contents, so it is emptied explicitly before others can see
  // it.
  access->clear();
  for (auto& [client, peer] : taken) {
    // Connections close one after another, and a failed close is ignored so that the remaining
    // ones are still closed. The write access taken above is held throughout, so no peer can be
    // added meanwhile.
    if (peer.connection) (void)co_await impl.close_connection(std::move(peer.connection));
  }
  co_return Status{};
}

asio::awaitable<std::vector<IceCandidateData>> StreamingManager::drain_ice_candidates(ClientId client) {
  PeerMap::WriteAccess access = co_await impl_->peers->write();
  auto found = access->find(client);
  // An entry without a connection gives the same empty list as an unknown collaborator.
  if (found == access->end() || !found->second.connection) co_return std::vector<IceCandidateData>{};
  co_return found->second.connection->drain_ice_candidates();
}

}  // namespace velarin::host
