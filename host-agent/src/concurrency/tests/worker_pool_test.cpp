// The manager's worker pool: other threads may be posting to it while it is destroyed. Under
// scripts/test --tsan the racing posts below also check that none is still inside the pool then.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "concurrency/worker_pool.h"

namespace velarin::host {
namespace {

TEST(WorkerPool, PostsRacingItsDestructionRunBeforeItOrAreLetGo) {
  auto pool = std::make_unique<WorkerPool>(2);
  const boost::asio::any_io_executor executor = pool->executor();
  auto token = std::make_shared<int>(0);  // every queued or dropped function holds a copy
  std::atomic<int> ran = 0;
  std::atomic<bool> go = false, reset = false;
  std::atomic<int> posted_after_reset = 0;
  std::vector<std::thread> posters;
  // Each poster goes on until the pool is gone and it has posted a hundred times since, so posts
  // straddle the destruction whatever the scheduling (bounded by time as well).
  for (int t = 0; t < 3; ++t) {
    posters.emplace_back([&, token] {
      while (!go) std::this_thread::yield();
      int mine_after = 0;
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
           mine_after < 100 && std::chrono::steady_clock::now() < until;) {
        const bool after = reset;
        boost::asio::post(executor, [&ran, token] { ++ran; });
        if (after) ++mine_after;
      }
      posted_after_reset += mine_after;
    });
  }
  go = true;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       ran < 100 && std::chrono::steady_clock::now() < until;)
    std::this_thread::yield();
  pool.reset();  // joins with posters still going
  reset = true;
  for (auto& p : posters) p.join();

  EXPECT_GE(ran, 100);
  EXPECT_EQ(posted_after_reset, 300) << "every poster went on past the destruction";
  EXPECT_EQ(token.use_count(), 1) << "work posted too late is let go, not kept or run";
}

}  // namespace
}  // namespace velarin::host
