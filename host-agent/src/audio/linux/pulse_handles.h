#pragma once
// Owning handles for libpulse objects. Contexts and streams must be released with the main
// loop's lock held while its thread runs; the loop itself after that lock is gone.

#include <pulse/pulseaudio.h>

#include <memory>

namespace velarin::host::pulse {

struct MainloopRelease {
  void operator()(pa_threaded_mainloop* loop) const {
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }
};
struct ContextRelease {
  void operator()(pa_context* context) const {
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
};
struct StreamRelease {
  void operator()(pa_stream* stream) const {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    if (pa_stream_get_state(stream) != PA_STREAM_UNCONNECTED) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
};
struct ProplistRelease {
  void operator()(pa_proplist* list) const { pa_proplist_free(list); }
};

using MainloopHandle = std::unique_ptr<pa_threaded_mainloop, MainloopRelease>;
using ContextHandle = std::unique_ptr<pa_context, ContextRelease>;
using StreamHandle = std::unique_ptr<pa_stream, StreamRelease>;
using ProplistHandle = std::unique_ptr<pa_proplist, ProplistRelease>;

class MainloopLock {
 public:
  explicit MainloopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~MainloopLock() { pa_threaded_mainloop_unlock(loop_); }
  MainloopLock(const MainloopLock&) = delete;
  MainloopLock& operator=(const MainloopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

}  // namespace velarin::host::pulse
