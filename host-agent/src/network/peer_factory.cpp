#include "network/peer_factory.h"

#include "network/detail/stack_factory.h"

#include <api/create_peerconnection_factory.h>
#include <api/peer_connection_interface.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <rtc_base/logging.h>
#include <rtc_base/ssl_adapter.h>
#include <rtc_base/thread.h>

#include <mutex>
#include <thread>

namespace velarin::host {

struct PeerFactory::Impl {
  // The network thread is the signaling thread too. Every data channel message the stack sends
  // goes from the signaling thread to the network thread and waits there; on one thread that hop
  // is a plain call, and a frame's chunks go out in one visit from our side (Channel::send_batch).
  std::unique_ptr<rtc::Thread> network;
  std::unique_ptr<rtc::Thread> worker;
  rtc::Thread* signaling = nullptr;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;

  ~Impl() {
    factory = nullptr;  // its proxy tears down on the signaling thread, before the threads stop
    if (worker) worker->Stop();
    if (network) network->Stop();
  }
};

PeerFactory::PeerFactory(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PeerFactory::~PeerFactory() = default;

Result<std::shared_ptr<PeerFactory>> PeerFactory::create(const PeerFactoryOptions& options) {
  static std::once_flag process_setup;
  std::call_once(process_setup, [] {
    // The stack would otherwise write its own diagnostics to stderr.
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::InitializeSSL();
  });

  auto impl = std::make_unique<Impl>();
  impl->network = rtc::Thread::CreateWithSocketServer();
  impl->worker = rtc::Thread::Create();
  impl->signaling = impl->network.get();
  impl->network->SetName("peer-network", nullptr);
  impl->worker->SetName("peer-worker", nullptr);
  if (!impl->network->Start() || !impl->worker->Start()) {
    return make_error("Failed to start the WebRTC threads");
  }

  webrtc::PeerConnectionFactoryDependencies deps;
  deps.network_thread = impl->network.get();
  deps.worker_thread = impl->worker.get();
  deps.signaling_thread = impl->signaling;
  deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
  impl->factory = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
  if (!impl->factory) return make_error("Failed to create the WebRTC peer connection factory");

  if (options.allow_loopback) {
    webrtc::PeerConnectionFactoryInterface::Options stack_options;
    stack_options.network_ignore_mask = 0;
    impl->factory->SetOptions(stack_options);
  }
  // Stack tasks may hold the last reference; a thread cannot stop itself, so a factory released
  // on one of its own threads is torn down from a thread of its own.
  return std::shared_ptr<PeerFactory>(new PeerFactory(std::move(impl)), [](PeerFactory* factory) {
    const auto& threads = factory->impl();
    if (threads.network->IsCurrent() || threads.worker->IsCurrent()) {
      std::thread([factory] { delete factory; }).detach();
    } else {
      delete factory;
    }
  });
}

Result<std::shared_ptr<PeerFactory>> PeerFactory::shared_default() {
  static std::mutex mutex;
  static std::weak_ptr<PeerFactory> current;
  std::lock_guard lock(mutex);
  if (auto existing = current.lock()) return existing;
  auto created = create();
  if (created) current = *created;
  return created;
}

namespace stack {

webrtc::PeerConnectionFactoryInterface& factory_interface(PeerFactory& factory) {
  return *factory.impl().factory;
}

void post_to_signaling(PeerFactory& factory, std::function<void()> task) {
  factory.impl().signaling->PostTask([task = std::move(task)] { task(); });
}

bool on_signaling_thread(PeerFactory& factory) {
  return factory.impl().signaling->IsCurrent();
}

}  // namespace stack
}  // namespace velarin::host
