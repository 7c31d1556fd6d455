#pragma once
// Replays a collaborator's input events as system input on the shared window. Coordinates arrive
// relative to one window; the injector adds that window's screen origin. It remembers which of the left
// and right buttons it pressed, so motion while one is held becomes a drag. One caller at a time.

#include <velarin/shared/input_event.h>
#include <velarin/shared/result.h>

#include <memory>

#include "input/posted_event.h"

namespace velarin::host {

class InputInjector {
 public:
  InputInjector();  // posts through the system's backend
  explicit InputInjector(std::unique_ptr<InputBackend> backend);
  ~InputInjector();
  InputInjector(InputInjector&&) noexcept;
  InputInjector& operator=(InputInjector&&) noexcept;

  void set_window_origin(double x, double y);
  // There is no way back: a session's injector stays enabled.
  void enable();
  // Before enable() every event is accepted and nothing is posted.
  Status inject(const InputEvent& event);

  bool enabled() const { return enabled_; }
  double origin_x() const { return origin_x_; }
  double origin_y() const { return origin_y_; }
  bool left_down() const { return left_down_; }
  bool right_down() const { return right_down_; }

 private:
  std::unique_ptr<InputBackend> backend_;
  double origin_x_ = 0;
  double origin_y_ = 0;
  bool enabled_ = false;
  bool left_down_ = false;
  bool right_down_ = false;
};

// The wheel value of a scroll: -dy truncated towards zero, saturated to 32 bits (NaN gives 0).
std::int32_t wheel_lines(double dy);

}  // namespace velarin::host
