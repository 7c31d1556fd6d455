#pragma once
// What the application does when its display goes away (the X server died, or dropped us): GDK's own
// handler would end the process on the spot, before the session could say goodbye. While a
// DisplayLossWatch lives, the fatal I/O error of any connection that reaches it (the streaming engine
// takes its own connections' errors first and passes the rest on) runs `on_lost` once, on the thread
// that saw the error, and then ends the process with `exit_status`. `on_lost` must not need the GTK
// main loop: it never runs again. Create it on the main thread after GDK has opened its display.

#include <functional>

namespace velarin::app::shell {

class DisplayLossWatch {
 public:
  DisplayLossWatch(std::function<void()> on_lost, int exit_status);
  ~DisplayLossWatch();  // later errors go to the handler that was there before
  DisplayLossWatch(const DisplayLossWatch&) = delete;
  DisplayLossWatch& operator=(const DisplayLossWatch&) = delete;
};

}  // namespace velarin::app::shell
