#pragma once
// What the injector asks the system to post: one record per system input event, in the numbering of the
// collaborator's platform (event type codes, button numbers, flag bits), which backends translate.

#include <cstdint>
#include <memory>
#include <ostream>

namespace velarin::host {

enum class PostedEventType : int {
  LeftMouseDown = 1,
  LeftMouseUp = 2,
  RightMouseDown = 3,
  RightMouseUp = 4,
  MouseMoved = 5,
  LeftMouseDragged = 6,
  RightMouseDragged = 7,
  KeyDown = 10,
  KeyUp = 11,
  ScrollWheel = 22,
  OtherMouseDown = 25,
  OtherMouseUp = 26,
};

// Modifier flag bits carried by key events.
inline constexpr std::uint64_t kShiftFlag = 0x20000;
inline constexpr std::uint64_t kControlFlag = 0x40000;
inline constexpr std::uint64_t kAlternateFlag = 0x80000;
inline constexpr std::uint64_t kCommandFlag = 0x100000;

struct PostedEvent {
  PostedEventType type = PostedEventType::MouseMoved;
  double x = 0;  // screen point of pointer events; for ScrollWheel the point the pointer is moved to first
  double y = 0;
  int button = 0;  // 0 left, 1 right, 2 centre
  std::uint64_t flags = 0;
  std::int32_t wheel = 0;  // lines; positive scrolls up
  std::uint16_t key_code = 0;
  bool operator==(const PostedEvent&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const PostedEvent& e) {
  return os << "{type " << static_cast<int>(e.type) << ", (" << e.x << ", " << e.y << "), button " << e.button
            << ", flags 0x" << std::hex << e.flags << std::dec << ", wheel " << e.wheel << ", key "
            << e.key_code << "}";
}

// Posts records to the system. False when the system could not create the event.
class InputBackend {
 public:
  virtual ~InputBackend() = default;
  virtual bool post(const PostedEvent& event) = 0;
};

// The system's backend (XTest); it connects on first use, so creating it never fails.
std::unique_ptr<InputBackend> make_system_input_backend();

}  // namespace velarin::host
