#include "input/input_injector.h"

#include <cmath>
#include <limits>

#include "events/events.h"

namespace velarin::host {
namespace {

const EventSource log{"velarin_host::input"};

std::uint64_t flags_of(const Modifiers& m) {
  std::uint64_t flags = 0;
  if (m.shift) flags |= kShiftFlag;
  if (m.control) flags |= kControlFlag;
  if (m.alt) flags |= kAlternateFlag;
  if (m.command) flags |= kCommandFlag;
  return flags;
}

}  // namespace

std::int32_t wheel_lines(double dy) {
  if (std::isnan(dy)) return 0;
  const double v = std::trunc(-dy);
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

InputInjector::InputInjector() : InputInjector(make_system_input_backend()) {}
InputInjector::InputInjector(std::unique_ptr<InputBackend> backend) : backend_(std::move(backend)) {}
InputInjector::~InputInjector() = default;
InputInjector::InputInjector(InputInjector&&) noexcept = default;
InputInjector& InputInjector::operator=(InputInjector&&) noexcept = default;

void InputInjector::set_window_origin(double x, double y) {
  origin_x_ = x;
  origin_y_ = y;
  log.debug("Input injector window origin set to ({}, {})", x, y);
}

void InputInjector::enable() {
  enabled_ = true;
  log.info("Input injection enabled");
}

Status InputInjector::inject(const InputEvent& event) {
  if (!enabled_) return {};
  PostedEvent posted;
  const char* failure = "";
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, MouseMove>) {
          posted.type = left_down_    ? PostedEventType::LeftMouseDragged
                        : right_down_ ? PostedEventType::RightMouseDragged
                                      : PostedEventType::MouseMoved;
          posted.x = e.x + origin_x_;
          posted.y = e.y + origin_y_;
          failure = "Failed to create mouse move event";
        } else if constexpr (std::is_same_v<T, MouseDown>) {
          switch (e.button) {
            case MouseButton::Middle:
              posted.type = PostedEventType::OtherMouseDown;
              posted.button = 2;
              break;
            case MouseButton::Right:
              right_down_ = true;
              posted.type = PostedEventType::RightMouseDown;
              posted.button = 1;
              break;
            case MouseButton::Left:
              left_down_ = true;
              posted.type = PostedEventType::LeftMouseDown;
              break;
          }
          posted.x = e.x + origin_x_;
          posted.y = e.y + origin_y_;
          failure = "Failed to create mouse down event";
        } else if constexpr (std::is_same_v<T, MouseUp>) {
          switch (e.button) {
            case MouseButton::Middle:
              posted.type = PostedEventType::OtherMouseUp;
              posted.button = 2;
              break;
            case MouseButton::Right:
              right_down_ = false;
              posted.type = PostedEventType::RightMouseUp;
              posted.button = 1;
              break;
            case MouseButton::Left:
              left_down_ = false;
              posted.type = PostedEventType::LeftMouseUp;
              break;
          }
          posted.x = e.x + origin_x_;
          posted.y = e.y + origin_y_;
          failure = "Failed to create mouse up event";
        } else if constexpr (std::is_same_v<T, Scroll>) {
          posted.type = PostedEventType::ScrollWheel;
          posted.x = e.x + origin_x_;
          posted.y = e.y + origin_y_;
          posted.wheel = wheel_lines(e.dy);  // dx is not used
          failure = "Failed to create scroll event";
        } else if constexpr (std::is_same_v<T, KeyDown>) {
          posted.type = PostedEventType::KeyDown;
          posted.key_code = e.key_code;
          posted.flags = flags_of(e.modifiers);
          failure = "Failed to create key down event";
        } else if constexpr (std::is_same_v<T, KeyUp>) {
          posted.type = PostedEventType::KeyUp;
          posted.key_code = e.key_code;
          posted.flags = flags_of(e.modifiers);
          failure = "Failed to create key up event";
        }
      },
      event);
  // A held flag changed above stays changed even when posting fails.
  if (!backend_ || !backend_->post(posted)) return make_error(failure);
  return {};
}

}  // namespace velarin::host
