#pragma once
// Replays a collaborator's input events as system input on the shared window. Coordinates arrive
// relative to one window; the injector adds that window's screen origin. It remembers which of the left
// and right buttons it pressed, so motion while one is held becomes a drag. It also remembers every key
// and button it holds down and for whom, so a collaborator who goes (or may no longer control) leaves
// nothing pressed in the shared application. One caller at a time.

#include <velarin/shared/ids.h>
#include <velarin/shared/input_event.h>
#include <velarin/shared/result.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "input/posted_event.h"

namespace velarin::host {

struct ScreenPoint {
  double x = 0;
  double y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

// Where the shared window's top-left corner is on screen now; nullopt when that cannot be told (the
// window is minimized or gone), and the last known origin stays.
using WindowOriginSource = std::function<std::optional<ScreenPoint>()>;
// The same for any shared window, by its id.
using WindowOriginLookup = std::function<std::optional<ScreenPoint>(std::uint64_t window)>;

class InputInjector {
 public:
  InputInjector();  // posts through the system's backend
  explicit InputInjector(std::unique_ptr<InputBackend> backend);
  ~InputInjector();
  InputInjector(InputInjector&&) noexcept;
  InputInjector& operator=(InputInjector&&) noexcept;

  void set_window_origin(double x, double y);
  // Reads the origin afresh before every pointer event, so input follows the window when it is moved.
  void follow_window(WindowOriginSource origin);
  // How pointer events aimed at a particular window find where it is now.
  void locate_windows(WindowOriginLookup lookup);
  // There is no way back: a session's injector stays enabled.
  void enable();
  // Before enable() every event is accepted and nothing is posted.
  Status inject(const InputEvent& event);
  // The same, remembering `from` as the holder of what the event presses.
  Status inject(const ClientId& from, const InputEvent& event);
  // A pointer event aimed at `window` lands relative to that window's current origin (key events go where
  // they always go). Fails, posting nothing, when the window's place cannot be told.
  Status inject(const ClientId& from, const InputEvent& event, std::uint64_t window);

  // Lets go of every key and button `from` holds: buttons first (a drag ends where it was), then keys in
  // the reverse order of their presses, so modifiers go last. The pointer stays where the last event
  // put it. Every release is posted even when one fails; the first failure is returned.
  Status release(const ClientId& from);
  // The same for everything held, whoever pressed it.
  Status release_all();

  bool enabled() const { return enabled_; }
  double origin_x() const { return origin_x_; }
  double origin_y() const { return origin_y_; }
  bool left_down() const { return left_down_; }
  bool right_down() const { return right_down_; }
  // Held keys (collaborator key codes, in press order) and buttons.
  std::vector<std::uint16_t> held_keys() const;
  std::vector<MouseButton> held_buttons() const;

 private:
  using Holder = std::optional<ClientId>;  // empty: an event injected without a sender
  struct HeldKey {
    std::uint16_t key_code;
    Holder holder;
  };
  struct HeldButton {
    MouseButton button;
    Holder holder;
  };

  Status inject_for(const Holder& holder, const InputEvent& event,
                    std::optional<ScreenPoint> aimed = std::nullopt);
  void note_press(const Holder& holder, const InputEvent& event);
  Status release_where(const std::function<bool(const Holder&)>& selected);

  std::unique_ptr<InputBackend> backend_;
  WindowOriginSource origin_source_;
  WindowOriginLookup window_lookup_;
  double origin_x_ = 0;
  double origin_y_ = 0;
  bool enabled_ = false;
  bool left_down_ = false;
  bool right_down_ = false;
  // The system has one state per key and button: the last to press one holds it, any release frees it.
  std::vector<HeldKey> held_keys_;
  std::vector<HeldButton> held_buttons_;
  double pointer_x_ = 0;  // screen point of the last pointer event posted
  double pointer_y_ = 0;
};

// The wheel value of a scroll: -dy truncated towards zero, saturated to 32 bits (NaN gives 0).
std::int32_t wheel_lines(double dy);

}  // namespace velarin::host
