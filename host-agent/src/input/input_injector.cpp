/*
 * Turns a sender's input event into one posted record: the window origin is added to pointer
 * coordinates, the event type is chosen from the buttons held, and the result goes to the backend.
 * The public inject overloads lead to one shared routine, which also notes presses and releases by
 * holder. The release calls later read those notes, and the last pointer point, to build the
 * matching up events. Nothing is posted or noted until enabled_ is set, so an injector has to be
 * enabled before it has any effect.
 */
#include "input/input_injector.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "events/events.h"

namespace velarin::host {
namespace {

const EventSource log{"velarin_host::input"};

// Bits are OR-ed together, so shift with command gives 0x20000 | 0x100000 = 0x120000, and no
// modifiers gives 0.
std::uint64_t flags_of(const Modifiers& m) {
  std::uint64_t flags = 0;
  if (m.shift) flags |= kShiftFlag;
  if (m.control) flags |= kControlFlag;
  if (m.alt) flags |= kAlternateFlag;
  if (m.command) flags |= kCommandFlag;
  return flags;
}

}  // namespace

// The sign flips because a posted wheel value is positive for scrolling up: dy 2.7 becomes -2 and
// dy -3.9 becomes 3. Anything under one whole line, such as -0.4, truncates to 0 and is still
// posted as a scroll of no lines.
std::int32_t wheel_lines(double dy) {
  // NaN compares false with both limits, so without this test it would reach the cast, which is
  // undefined for it.
  if (std::isnan(dy)) return 0;
  const double v = std::trunc(-dy);
  // Both limits are checked before the cast because converting an out-of-range double to an
  // integer is undefined behaviour.
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

InputInjector::InputInjector() : InputInjector(make_system_input_backend()) {}
InputInjector::InputInjector(std::unique_ptr<InputBackend> backend) : backend_(std::move(backend)) {}
InputInjector::~InputInjector() = default;
// A move takes the backend along but only copies enabled_, so an enabled injector that has been
// moved from reports an error from inject instead of posting.
InputInjector::InputInjector(InputInjector&&) noexcept = default;
InputInjector& InputInjector::operator=(InputInjector&&) noexcept = default;

void InputInjector::set_window_origin(double x, double y) {
  origin_x_ = x;
  origin_y_ = y;
  log.debug("Input injector window origin set to ({}, {})", x, y);
}

// Replaces an earlier source. An empty function turns following off, and the origin then changes
// only through set_window_origin.
void InputInjector::follow_window(WindowOriginSource origin) {
  origin_source_ = std::move(origin);
}

// Until a lookup is given, a pointer event that names a window fails once injection is enabled.
void InputInjector::locate_windows(WindowOriginLookup lookup) {
  window_lookup_ = std::move(lookup);
}

void InputInjector::enable() {
  enabled_ = true;
  log.info("Input injection enabled");
}

// With no sender the holder is empty, which matches no ClientId: release(from) leaves such a press
// alone, while release_all frees it.
Status InputInjector::inject(const InputEvent& event) {
  return inject_for(std::nullopt, event);
}

Status InputInjector::inject(const ClientId& from, const InputEvent& event) {
  return inject_for(from, event);
}

Status InputInjector::inject(const ClientId& from, const InputEvent& event, std::uint64_t window) {
  // Checked before the lookup, so a disabled injector accepts events for unknown windows too and
  // never calls the lookup.
  if (!enabled_) return {};
  // Pointer events are defined as whatever is not a key event, so a new kind of InputEvent would
  // count as one here and in inject_for.
  const bool pointer = !std::holds_alternative<KeyDown>(event) && !std::holds_alternative<KeyUp>(event);
  if (!pointer) return inject_for(from, event);
  std::optional<ScreenPoint> origin = window_lookup_ ? window_lookup_(window) : std::nullopt;
  // Returning before inject_for leaves the drag flags and the held lists as they were: a refused
  // mouse up keeps its button held.
  if (!origin) return make_error(fmt::format("Cannot tell where window {} is", window));
  return inject_for(from, event, origin);
}

// The order matters: refresh the origin, fill in the record, note the press, remember the pointer
// point, then post. Only the last step can fail, and by then the state has already changed.
Status InputInjector::inject_for(const Holder& holder, const InputEvent& event,
                                 std::optional<ScreenPoint> aimed) {
  if (!enabled_) return {};
  const bool pointer = !std::holds_alternative<KeyDown>(event) && !std::holds_alternative<KeyUp>(event);
  if (pointer && !aimed && origin_source_) {
    // The window may have moved since the last event; asking is one round trip to the window system.
    if (std::optional<ScreenPoint> now = origin_source_();
        now && (now->x != origin_x_ || now->y != origin_y_))
      set_window_origin(now->x, now->y);
  }
  // An event aimed at a window is placed by that window alone; the first window's origin stays.
  const double ox = aimed ? aimed->x : origin_x_;
  const double oy = aimed ? aimed->y : origin_y_;
  PostedEvent posted;
  // Each branch sets its own text, which is used only if the post fails.
  const char* failure = "";
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, MouseMove>) {
          // Left is tested first, so motion with both buttons held is a left drag.
          posted.type = left_down_    ? PostedEventType::LeftMouseDragged
                        : right_down_ ? PostedEventType::RightMouseDragged
                                      : PostedEventType::MouseMoved;
          posted.x = e.x + ox;
          posted.y = e.y + oy;
          failure = "Failed to create mouse move event";
        } else if constexpr (std::is_same_v<T, MouseDown>) {
          switch (e.button) {
            case MouseButton::Middle:
              // The middle button has no drag flag, so motion while it is held stays MouseMoved.
              // It is still listed in held_buttons_ and so gets released.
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
          posted.x = e.x + ox;
          posted.y = e.y + oy;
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
          posted.x = e.x + ox;
          posted.y = e.y + oy;
          failure = "Failed to create mouse up event";
        } else if constexpr (std::is_same_v<T, Scroll>) {
          posted.type = PostedEventType::ScrollWheel;
          posted.x = e.x + ox;
          posted.y = e.y + oy;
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
  // A held flag changed above stays changed even when posting fails; so does what is remembered as
  // held: letting go of something that was never pressed is harmless, a key left down is not.
  note_press(holder, event);
  // Key events are left out because their x and y stay 0, which would move a later button release
  // to the screen corner. The origin is already included, so release_where uses the point
  // unchanged.
  if (pointer) {
    pointer_x_ = posted.x;
    pointer_y_ = posted.y;
  }
  if (!backend_ || !backend_->post(posted)) return make_error(failure);
  return {};
}

// Keeps at most one entry per key and per button by dropping the old one before adding the new. If
// one client presses key 5 and another presses it again, only the second holds it. An up event
// drops the entry whoever sent it.
void InputInjector::note_press(const Holder& holder, const InputEvent& event) {
  const auto drop_key = [&](std::uint16_t code) {
    std::erase_if(held_keys_, [&](const HeldKey& k) { return k.key_code == code; });
  };
  const auto drop_button = [&](MouseButton button) {
    std::erase_if(held_buttons_, [&](const HeldButton& b) { return b.button == button; });
  };
  if (const auto* down = std::get_if<KeyDown>(&event)) {
    drop_key(down->key_code);  // a repeat moves the key to the end of the press order
    held_keys_.push_back({down->key_code, holder});
  } else if (const auto* up = std::get_if<KeyUp>(&event)) {
    drop_key(up->key_code);
  } else if (const auto* press = std::get_if<MouseDown>(&event)) {
    drop_button(press->button);
    held_buttons_.push_back({press->button, holder});
  } else if (const auto* release = std::get_if<MouseUp>(&event)) {
    drop_button(release->button);
  }
}

Status InputInjector::release(const ClientId& from) {
  return release_where([&](const Holder& holder) { return holder == from; });
}

Status InputInjector::release_all() {
  return release_where([](const Holder&) { return true; });
}

// Works in two stages: it builds the up events while clearing the held state, then posts them. A
// failed post therefore neither stops the rest nor leaves an entry behind for a later call to
// release again.
Status InputInjector::release_where(const std::function<bool(const Holder&)>& selected) {
  std::vector<PostedEvent> releases;
  for (auto it = held_buttons_.begin(); it != held_buttons_.end();) {
    if (!selected(it->holder)) {
      ++it;
      continue;
    }
    PostedEvent up;
    up.x = pointer_x_;
    up.y = pointer_y_;
    switch (it->button) {
      case MouseButton::Left:
        // The drag flag must go together with the list entry, or the next motion would still be
        // posted as a drag.
        left_down_ = false;
        up.type = PostedEventType::LeftMouseUp;
        break;
      case MouseButton::Right:
        right_down_ = false;
        up.type = PostedEventType::RightMouseUp;
        up.button = 1;
        break;
      case MouseButton::Middle:
        up.type = PostedEventType::OtherMouseUp;
        up.button = 2;
        break;
    }
    releases.push_back(up);
    it = held_buttons_.erase(it);
  }
  // Walked backwards for newest-first order, with the entries erased in a separate pass
  // afterwards. The key ups carry no modifier flags.
  for (auto it = held_keys_.rbegin(); it != held_keys_.rend(); ++it) {
    if (!selected(it->holder)) continue;
    PostedEvent up;
    up.type = PostedEventType::KeyUp;
    up.key_code = it->key_code;
    releases.push_back(up);
  }
  std::erase_if(held_keys_, [&](const HeldKey& k) { return selected(k.holder); });

  Status result;
  for (const PostedEvent& up : releases) {
    if (backend_ && backend_->post(up)) continue;
    // True only while no post has failed, so later failures do not replace the first message.
    if (result) {
      result = make_error(up.type == PostedEventType::KeyUp ? "Failed to create key up event"
                                                            : "Failed to create mouse up event");
    }
  }
  return result;
}

std::vector<std::uint16_t> InputInjector::held_keys() const {
  std::vector<std::uint16_t> keys;
  for (const HeldKey& k : held_keys_) keys.push_back(k.key_code);
  return keys;
}

std::vector<MouseButton> InputInjector::held_buttons() const {
  std::vector<MouseButton> buttons;
  for (const HeldButton& b : held_buttons_) buttons.push_back(b.button);
  return buttons;
}

}  // namespace velarin::host
