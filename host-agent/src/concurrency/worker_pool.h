#pragma once
// The manager's worker threads, with an executor that is safe to post to from any thread up to the
// moment the pool is destroyed.
//
// A thread outside the pool that posts to it returns from the post only after waking a worker, and
// that worker may already have run the work, resumed a coroutine elsewhere and let the manager be
// dropped: the pool's wake-up condition would then be destroyed under the poster. So every post from
// outside holds the pool's gate (a shared lock) until it has returned, and the pool is destroyed only
// after its threads are joined and the gate is closed (the exclusive lock). Work posted after that is
// dropped. Posts from the pool's own threads need no gate: they are joined first.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <utility>

namespace velarin::host {

struct PostGate {
  std::shared_mutex mutex;
  bool open = true;  // under the exclusive lock
};

template <class Inner>
class GatedExecutor {
 public:
  GatedExecutor(Inner inner, std::shared_ptr<PostGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}

  template <class F>
  void execute(F&& f) const {
    {
      std::shared_lock lock(gate_->mutex);
      if (!gate_->open) return;  // the pool is gone or going: even asking it about threads is too late
      if (!inner_.running_in_this_thread()) {
        inner_.execute(std::forward<F>(f));
        return;
      }
    }
    // One of the pool's own threads: joined before the pool goes, and f may run here at once.
    inner_.execute(std::forward<F>(f));
  }

  template <class Property>
  auto query(const Property& property) const
      -> decltype(boost::asio::query(std::declval<const Inner&>(), property)) {
    return boost::asio::query(inner_, property);
  }
  template <class Property>
  auto require(const Property& property) const
      -> GatedExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), property))>> {
    return {boost::asio::require(inner_, property), gate_};
  }
  template <class Property>
  auto prefer(const Property& property) const
      -> GatedExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), property))>> {
    return {boost::asio::prefer(inner_, property), gate_};
  }

  bool running_in_this_thread() const noexcept { return inner_.running_in_this_thread(); }

  friend bool operator==(const GatedExecutor& a, const GatedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.gate_ == b.gate_;
  }
  friend bool operator!=(const GatedExecutor& a, const GatedExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  std::shared_ptr<PostGate> gate_;
};

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();  // join()

  boost::asio::any_io_executor executor() const;
  bool running_in_this_thread() const;
  // Waits for the pool's work to run out and its threads to end, then closes the gate. Never call it
  // from one of the pool's threads.
  void join();

 private:
  std::shared_ptr<PostGate> gate_ = std::make_shared<PostGate>();
  mutable boost::asio::thread_pool pool_;  // handing out executors changes nothing
};

}  // namespace velarin::host
