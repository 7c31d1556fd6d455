// The manager's worker pool: other threads may be posting to it while it is destroyed. Under
// scripts/test --tsan the racing posts below also check that none is still inside the pool then.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "streaming/worker_pool.h"

namespace velarin::host {
namespace {

TEST(WorkerPool, PostsRacingItsDestructionRunBeforeItOrAreLetGo) {
  auto pool = std::make_unique<WorkerPool>(2);
  const boost::asio::any_io_executor executor = pool->executor();
  auto token = std::make_shared<int>(0);  // every queued or dropped function holds a copy
  std::atomic<int> ran = 0;
  std::atomic<bool> go = false;
  std::vector<std::thread> posters;
  for (int t = 0; t < 3; ++t) {
    posters.emplace_back([&, token] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 2000; ++i) boost::asio::post(executor, [&ran, token] { ++ran; });
    });
  }
  go = true;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       ran < 100 && std::chrono::steady_clock::now() < until;)
    std::this_thread::yield();
  pool.reset();  // joins with posters still going
  for (auto& p : posters) p.join();

  EXPECT_GE(ran, 100);
  EXPECT_EQ(token.use_count(), 1) << "work posted too late is let go, not kept or run";
}

}  // namespace
}  // namespace velarin::host
