#pragma once
// Work that must run on the GTK thread, handed over from any thread. GTK and WebKit are touched on that
// thread only, ever: work handed over before its loop runs waits for the loop; work handed over once the
// loop has ended is dropped, never run anywhere, and what it holds (a page's pending reply, a view) is
// released on the GTK thread too.

#include <functional>

namespace velarin::app::shell {

// Runs `work` on the GTK thread: at once when called there, otherwise when its loop next turns.
// Never throws out of `work`.
void run_on_main(std::function<void()> work);

// The GTK thread's side of run_on_main. Create it on that thread before the loop runs and close it once
// the loop has ended; destroy it there after the other threads have stopped, which releases the work
// dropped meanwhile. One at a time.
class MainThread {
 public:
  MainThread();
  ~MainThread();
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  // From now on work handed over is dropped; what is waiting for the loop is released here.
  void close();
};

}  // namespace velarin::app::shell
