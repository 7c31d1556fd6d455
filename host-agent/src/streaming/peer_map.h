#pragma once
// The collaborators of one streaming session and their peer connections, shared by the manager,
// the frame distributor and the audio distributor.
//
// Lock discipline: the distributors and create_offer / set_remote_answer / add_ice_candidate read;
// add_peer, remove_peer, shutdown and the candidate drain write. Readers may call any
// PeerConnection method on the entries (the connections are thread-safe); only writers change the
// map. Never call into a PeerConnection from one of the WebRTC stack's callbacks.

#include "concurrency/async_shared_mutex.h"
#include "network/peer_connection.h"
#include "streaming/peer_link.h"
#include "velarin/shared/ids.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <unordered_map>
#include <utility>

namespace velarin::host {

// The value kept per collaborator: its peer connection and what it asked for and acknowledged (shared
// with the handler of its "input" channel, which may outlive the entry).
struct PeerState {
  std::unique_ptr<PeerConnection> connection;
  std::shared_ptr<PeerLink> link;
  // Which of a collaborator's connections this is: each entry a number of its own, so a connection
  // renewed under the same client (removed, then added again) is told apart from the one before even
  // where the new one takes the old one's memory.
  std::uint64_t serial = next_serial();

  static std::uint64_t next_serial() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
  }
};

using PeerEntries = std::unordered_map<ClientId, PeerState>;

class PeerMap {
 public:
  // Read access: the map's shape is fixed while it is held; the connections themselves may be used.
  class ReadAccess {
   public:
    const PeerEntries& entries() const { return *entries_; }
    const PeerEntries* operator->() const { return entries_; }
    // Ends the hold early (before the guard's destruction).
    void release() { guard_.release(); }

   private:
    friend class PeerMap;
    ReadAccess(AsyncLockGuard guard, const PeerEntries* entries)
        : guard_(std::move(guard)), entries_(entries) {}
    AsyncLockGuard guard_;
    const PeerEntries* entries_;
  };

  class WriteAccess {
   public:
    PeerEntries& entries() const { return *entries_; }
    PeerEntries* operator->() const { return entries_; }
    void release() { guard_.release(); }

   private:
    friend class PeerMap;
    WriteAccess(AsyncLockGuard guard, PeerEntries* entries) : guard_(std::move(guard)), entries_(entries) {}
    AsyncLockGuard guard_;
    PeerEntries* entries_;
  };

  PeerMap() = default;
  PeerMap(const PeerMap&) = delete;
  PeerMap& operator=(const PeerMap&) = delete;

  boost::asio::awaitable<ReadAccess> read() {
    AsyncLockGuard guard = co_await read_lock(mutex_);
    co_return ReadAccess(std::move(guard), &entries_);
  }
  boost::asio::awaitable<WriteAccess> write() {
    AsyncLockGuard guard = co_await write_lock(mutex_);
    co_return WriteAccess(std::move(guard), &entries_);
  }

 private:
  AsyncSharedMutex mutex_;
  PeerEntries entries_;
};

}  // namespace velarin::host
