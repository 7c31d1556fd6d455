#pragma once
// The page's commands reach the AppState lock in the order the page issued them. Each takes a place
// when it is issued (on the thread that delivers the page's calls, so in the page's order), before it
// is handed to the runtime, where tasks start in any order. A place waits until every earlier place
// has been left: by its command once it holds the lock, or by a command that ended without it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace velarin::app {

class ArrivalOrder {
  struct Line;

 public:
  class Place {
   public:
    Place() = default;  // no place in any line: waits for nobody
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    ~Place() { leave(); }

    // Resumes once every earlier place has been left.
    boost::asio::awaitable<void> reached();
    // Lets the next place go; once is enough.
    void leave();

   private:
    friend class ArrivalOrder;
    Place(std::shared_ptr<Line> line, std::uint64_t number) : line_(std::move(line)), number_(number) {}
    std::shared_ptr<Line> line_;
    std::uint64_t number_ = 0;
  };

  ArrivalOrder();
  Place take();  // thread-safe

 private:
  std::shared_ptr<Line> line_;
};

}  // namespace velarin::app
