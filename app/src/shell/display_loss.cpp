#include "shell/display_loss.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace velarin::app::shell {
namespace {

std::mutex watch_mutex;
std::function<void()> lost_action;  // empty while no watch lives
int lost_status = 1;
XIOErrorHandler previous_handler = nullptr;
std::atomic<bool> ending{false};

int on_io_error(Display* display) {
  std::function<void()> action;
  XIOErrorHandler previous;
  {
    std::lock_guard lock(watch_mutex);
    action = lost_action;
    previous = previous_handler;
  }
  if (!action) return previous ? previous(display) : 0;
  // Every connection to a dead server fails, often on several threads at once: one of them ends the
  // process, the others wait for that.
  if (ending.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  action();
  // Not exit(): the runtime's and the peer stack's threads are still running, and static destructors
  // would pull their state from under them.
  _exit(lost_status);
}

}  // namespace

DisplayLossWatch::DisplayLossWatch(std::function<void()> on_lost, int exit_status) {
  std::lock_guard lock(watch_mutex);
  lost_action = std::move(on_lost);
  lost_status = exit_status;
  if (XIOErrorHandler old = XSetIOErrorHandler(on_io_error); old != on_io_error) previous_handler = old;
}

DisplayLossWatch::~DisplayLossWatch() {
  std::lock_guard lock(watch_mutex);
  lost_action = nullptr;
}

}  // namespace velarin::app::shell
