/*
 * Checks the queue and the lock one step at a time. Where coroutines are involved, a test spawns
 * them, settles, and inspects what has completed and what still waits. The coroutines append to a
 * trace or set a flag, which tells a suspended operation from a finished one.
 */
#include "concurrency/queues.h"
#include "concurrency/async_shared_mutex.h"
#include "testing/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velarin::host {
namespace {

namespace asio = boost::asio;

// Stepped by the test: settle() runs what is ready, so the state between the steps can be seen.
struct Stepped : testing::Runtime {
  Stepped() : testing::Runtime(0) {}
  void spawn(asio::awaitable<void> task) { asio::co_spawn(executor(), std::move(task), asio::detached); }
};

TEST(BoundedQueue, SenderWaitsWhileFullAndReceiverDrainsBeforeTheEnd) {
  Stepped io;
  auto ends = make_queue<int>(2);
  std::vector<std::string> trace;

  // The sender is moved in, leaving the task as the only sender, so its end is what lets the
  // receiver finish. The lambda captures nothing because its closure is gone after this statement,
  // while the coroutine keeps its parameters.
  io.spawn([](QueueSender<int> tx, std::vector<std::string>& trace) -> asio::awaitable<void> {
    for (int i = 1; i <= 4; ++i) {
      const bool sent = co_await tx.send(i);
      trace.push_back("sent " + std::to_string(i) + (sent ? "" : " failed"));
    }
  }(std::move(ends.sender), trace));
  io.settle();
  EXPECT_EQ(trace, (std::vector<std::string>{"sent 1", "sent 2"})) << "the third send waits for room";
  EXPECT_EQ(ends.queue->size(), 2u);

  // Taking 1 frees a slot, so the queue moves the parked 3 into it and wakes the sender.
  io.spawn([](QueueReceiver<int>& rx, std::vector<std::string>& trace) -> asio::awaitable<void> {
    while (auto value = co_await rx.receive()) trace.push_back("got " + std::to_string(*value));
    trace.push_back("end");
  }(ends.receiver, trace));
  io.settle();
  // How sends and receives interleave is left open; the order is checked among received values
  // only.
  std::vector<std::string> received;
  for (const auto& line : trace)
    if (!line.starts_with("sent")) received.push_back(line);
  EXPECT_EQ(received, (std::vector<std::string>{"got 1", "got 2", "got 3", "got 4", "end"}))
      << "every queued value arrives before the end that the last sender's departure announces";
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "sent 4"), 1);
}

TEST(BoundedQueue, ClosingReleasesWaitingSendersAndReceivers) {
  Stepped io;
  auto ends = make_queue<int>(1);
  std::vector<std::string> trace;
  io.spawn([](QueueSender<int> tx, std::vector<std::string>& trace) -> asio::awaitable<void> {
    trace.push_back(co_await tx.send(1) ? "sent" : "refused");
    trace.push_back(co_await tx.send(2) ? "sent" : "refused");  // waits: full
    trace.push_back(co_await tx.send(3) ? "sent" : "refused");  // closed by now
  }(ends.sender, trace));
  // Value 1 now fills the single slot, and the send of 2 is parked with its value.
  io.settle();
  ASSERT_EQ(trace, std::vector<std::string>{"sent"});
  ends.queue->close();
  io.settle();
  EXPECT_EQ(trace, (std::vector<std::string>{"sent", "refused", "refused"}));
  EXPECT_EQ(ends.queue->size(), 0u) << "queued values are dropped";

  // A receiver waiting on an empty queue with a live sender ends when the queue closes.
  auto other = make_queue<int>(4);
  bool ended = false;
  io.spawn([](QueueReceiver<int>& rx, bool& ended) -> asio::awaitable<void> {
    ended = !(co_await rx.receive());
  }(other.receiver, ended));
  io.settle();
  // other.sender is still alive, so the empty queue parks the receiver instead of ending it at
  // once.
  EXPECT_FALSE(ended);
  other.receiver.close();
  io.settle();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(other.sender.is_closed());
}

// The inner scope destroys the moved-to receiver, whose destructor closes the queue, while the
// sender keeps the queue object alive.
TEST(BoundedQueue, DroppingTheReceiverClosesTheQueueForSenders) {
  auto ends = make_queue<int>(4);
  { QueueReceiver<int> gone = std::move(ends.receiver); }
  EXPECT_TRUE(ends.sender.is_closed());
}

TEST(AsyncSharedMutex, ReadersShareWritersExcludeAndAQueuedWriterIsNotOvertaken) {
  Stepped io;
  AsyncSharedMutex mutex;
  std::vector<std::string> trace;

  ASSERT_TRUE(mutex.try_lock_shared());  // a reader holds it from the start
  // This lambda captures by reference and must stay a named variable, since the spawned coroutines
  // use its captures after the spawn statement. The guard releases the lock when a task finishes.
  auto task = [&](std::string name, bool exclusive) -> asio::awaitable<void> {
    AsyncLockGuard guard = exclusive ? co_await write_lock(mutex) : co_await read_lock(mutex);
    trace.push_back(name);
  };
  io.spawn(task("writer", true));
  io.settle();
  EXPECT_TRUE(trace.empty()) << "the writer waits for the reader";
  io.spawn(task("late reader", false));
  io.settle();
  EXPECT_TRUE(trace.empty()) << "a reader arriving after a waiting writer queues behind it";
  EXPECT_FALSE(mutex.try_lock_shared());

  // Releasing the reader admits the writer, and the writer's guard then admits the late reader, so
  // one settle runs both and leaves the lock free.
  mutex.unlock_shared();
  io.settle();
  EXPECT_EQ(trace, (std::vector<std::string>{"writer", "late reader"}));

  ASSERT_TRUE(mutex.try_lock_shared());
  ASSERT_TRUE(mutex.try_lock_shared()) << "readers share";
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock_shared();
  mutex.unlock_shared();
  EXPECT_TRUE(mutex.try_lock());
  EXPECT_FALSE(mutex.try_lock_shared());
  mutex.unlock();
}

}  // namespace
}  // namespace velarin::host
