#include "shell/main_thread.h"

#include <glib.h>

#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velarin::app::shell {

namespace {

struct Gate {
  std::mutex mutex;
  std::optional<std::thread::id> gtk_thread;  // while a MainThread lives
  bool closed = false;
  bool scheduled = false;                      // a run of `waiting` is attached to the loop
  std::deque<std::function<void()>> waiting;   // for the loop
  std::vector<std::function<void()>> dropped;  // handed over after close, to release on the GTK thread

  bool on_gtk_thread() const { return gtk_thread && *gtk_thread == std::this_thread::get_id(); }
};

Gate& gate() {
  static Gate instance;
  return instance;
}

void run_guarded(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception&) {
    // Nothing handed to the GTK thread may end it.
  }
}

// Dispatched by the default main context, so on the thread that runs the loop.
gboolean run_waiting(gpointer) {
  Gate& g = gate();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(g.mutex);
    batch.swap(g.waiting);
    g.scheduled = false;
    if (g.closed) return G_SOURCE_REMOVE;  // released here, unrun
  }
  for (const auto& work : batch) run_guarded(work);
  return G_SOURCE_REMOVE;
}

}  // namespace

void run_on_main(std::function<void()> work) {
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  if (g.closed) {
    if (g.on_gtk_thread()) return;  // `work` is released on return, on this thread
    g.dropped.push_back(std::move(work));
    return;
  }
  if (g.on_gtk_thread()) {
    lock.unlock();
    run_guarded(work);
    return;
  }
  g.waiting.push_back(std::move(work));
  if (!g.scheduled) {
    g.scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, run_waiting, nullptr, nullptr);
  }
}

MainThread::MainThread() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  g.gtk_thread = std::this_thread::get_id();
  g.closed = false;
}

void MainThread::close() {
  Gate& g = gate();
  std::deque<std::function<void()>> unrun;
  {
    std::lock_guard lock(g.mutex);
    g.closed = true;
    unrun.swap(g.waiting);
  }
}

MainThread::~MainThread() {
  Gate& g = gate();
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(g.mutex);
    dropped.swap(g.dropped);
    g.gtk_thread.reset();
    g.closed = false;
  }
}

}  // namespace velarin::app::shell
