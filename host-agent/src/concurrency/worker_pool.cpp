/*
 * Builds the pool, hands out executors that share its gate, and joins the threads on destruction.
 */
#include "concurrency/worker_pool.h"

#include <mutex>

namespace velarin::host {

WorkerPool::WorkerPool(std::size_t threads) : pool_(threads) {}

WorkerPool::~WorkerPool() {
  join();
}

boost::asio::any_io_executor WorkerPool::executor() const {
  using Inner = boost::asio::thread_pool::executor_type;
  return GatedExecutor<Inner>(pool_.get_executor(), gate_);
}

bool WorkerPool::running_in_this_thread() const {
  return pool_.get_executor().running_in_this_thread();
}

void WorkerPool::join() {
  // Joined while the gate is open, since closing it first would drop work that running functions
  // still post.
  pool_.join();
  std::unique_lock lock(gate_->mutex);  // waits for posts still returning from a wake-up
  gate_->open = false;
}

}  // namespace velarin::host
