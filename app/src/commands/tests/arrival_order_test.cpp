// Places in the page's order are reached in the order they were taken, whatever order their tasks start
// in, and a place given up never holds up the ones behind it.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "commands/arrival_order.h"
#include "testing/runtime.h"

namespace velarin::app {
namespace {

namespace asio = boost::asio;

struct Reached {
  std::mutex mutex;
  std::vector<int> order;
};

asio::awaitable<void> reach(ArrivalOrder::Place place, int number, Reached& reached) {
  co_await place.reached();
  {
    std::lock_guard lock(reached.mutex);
    reached.order.push_back(number);
  }
  place.leave();
}

TEST(ArrivalOrder, PlacesAreReachedInTheOrderTaken) {
  struct Case {
    const char* name;
    std::vector<int> started;   // the order the tasks start in
    std::vector<int> given_up;  // places dropped before their task ran
    std::vector<int> reached;
  };
  const Case cases[] = {
      {"started in reverse", {3, 2, 1, 0}, {}, {0, 1, 2, 3}},
      {"started shuffled", {2, 0, 3, 1}, {}, {0, 1, 2, 3}},
      {"a place given up in the middle", {3, 1, 0}, {2}, {0, 1, 3}},
      {"the first place given up", {2, 1}, {0}, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArrivalOrder order;
    std::vector<ArrivalOrder::Place> places;
    for (int i = 0; i < 4; ++i) places.push_back(order.take());
    for (int i : c.given_up) places[i] = ArrivalOrder::Place{};
    Reached reached;
    velarin::host::testing::Runtime runtime(2);
    std::vector<std::future<void>> done;
    for (int i : c.started)
      done.push_back(asio::co_spawn(runtime.executor(), reach(std::move(places[i]), i, reached), asio::use_future));
    for (auto& d : done) ASSERT_EQ(d.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(reached.order, c.reached);
  }
}

}  // namespace
}  // namespace velarin::app
