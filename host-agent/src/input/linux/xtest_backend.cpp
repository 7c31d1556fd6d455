// Posts input through the XTEST extension. Every fake event is followed by XSync: otherwise the server
// may apply a button event at a later pointer position. Keys whose keysym is not on the first level of
// any keycode (keypad digits without NumLock, symbols of other layouts) go through a spare keycode that
// we map for them and restore when the backend goes.

#include <algorithm>
#include <climits>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "display_access/linux/x11_connection.h"
#include "input/linux/mac_keymap.h"
#include "input/posted_event.h"

#include "display_access/linux/x11_headers.h"

namespace velarin::host {
namespace {

// A wheel value is lines; each line is one click of the X wheel buttons. Bounded so that an absurd
// scroll amount cannot keep the session busy.
constexpr std::int32_t kMaxWheelClicks = 100;

// X coordinates are 16-bit.
int screen_coordinate(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::lround(std::clamp(v, -32768.0, 32767.0)));
}

unsigned int x_button(int button) {
  switch (button) {
    case 1:
      return 3;  // right
    case 2:
      return 2;  // centre
    default:
      return 1;
  }
}

class XTestBackend final : public InputBackend {
 public:
  ~XTestBackend() override { restore_spare_keys(); }

  bool post(const PostedEvent& e) override {
    if (!connect()) return false;
    x11::ErrorTrap trap(*connection_);
    bool ok = true;
    switch (e.type) {
      case PostedEventType::MouseMoved:
      case PostedEventType::LeftMouseDragged:
      case PostedEventType::RightMouseDragged:
        ok = move(e.x, e.y);
        break;
      case PostedEventType::LeftMouseDown:
      case PostedEventType::RightMouseDown:
      case PostedEventType::OtherMouseDown:
        ok = move(e.x, e.y) && button(x_button(e.button), true);
        break;
      case PostedEventType::LeftMouseUp:
      case PostedEventType::RightMouseUp:
      case PostedEventType::OtherMouseUp:
        ok = move(e.x, e.y) && button(x_button(e.button), false);
        break;
      case PostedEventType::ScrollWheel:
        ok = scroll(e);
        break;
      case PostedEventType::KeyDown:
        ok = key(e.key_code, e.flags, true);
        break;
      case PostedEventType::KeyUp:
        ok = key(e.key_code, e.flags, false);
        break;
    }
    return ok && !trap.sync_failed();
  }

 private:
  Display* d() const { return connection_->display(); }

  bool connect() {
    if (connection_ && connection_->lost()) {
      connection_.reset();
      spare_for_.clear();
    }
    if (connection_) return true;
    connection_ = x11::Connection::open();
    if (!connection_) return false;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d(), &event_base, &error_base, &major, &minor)) {
      connection_.reset();
      return false;
    }
    // Fake events must not be held back by another client's grab of the server.
    XTestGrabControl(d(), True);
    load_keymap();
    return true;
  }

  bool synced(int status) {
    XSync(d(), False);
    return status != 0 && !connection_->lost();
  }

  bool move(double x, double y) {
    return synced(XTestFakeMotionEvent(d(), -1, screen_coordinate(x), screen_coordinate(y), CurrentTime));
  }

  bool button(unsigned int b, bool press) { return synced(XTestFakeButtonEvent(d(), b, press, CurrentTime)); }

  bool scroll(const PostedEvent& e) {
    if (!move(e.x, e.y)) return false;
    const unsigned int b = e.wheel > 0 ? 4 : 5;  // positive lines scroll up
    const std::int64_t clicks = std::min<std::int64_t>(std::llabs(std::int64_t{e.wheel}), kMaxWheelClicks);
    for (std::int64_t i = 0; i < clicks; ++i) {
      if (!button(b, true) || !button(b, false)) return false;
    }
    return true;
  }

  // Modifiers the event carries are pressed before the key and released after it, unless they are already
  // held by an earlier modifier key event (or are the key itself).
  bool key(std::uint16_t key_code, std::uint64_t flags, bool press) {
    refresh_keymap_if_changed();
    const KeySym sym = x11::keysym_for_mac_key(key_code);
    if (sym == NoSymbol) return true;  // nothing to post for keys without a counterpart
    const KeyCode code = keycode_for(sym);
    if (code == 0) return false;

    std::vector<KeyCode> wrap;
    auto want = [&](std::uint64_t flag, KeySym modifier) {
      if (!(flags & flag)) return;
      const KeyCode m = keycode_for(modifier);
      if (m == 0 || m == code || held_.contains(m) || std::find(wrap.begin(), wrap.end(), m) != wrap.end())
        return;
      wrap.push_back(m);
    };
    want(kShiftFlag, XK_Shift_L);
    want(kControlFlag, XK_Control_L);
    want(kAlternateFlag, XK_Alt_L);
    want(kCommandFlag, XK_Control_L);  // see mac_keymap.h

    bool ok = true;
    for (KeyCode m : wrap) ok = ok && synced(XTestFakeKeyEvent(d(), m, True, CurrentTime));
    ok = ok && synced(XTestFakeKeyEvent(d(), code, press, CurrentTime));
    for (auto it = wrap.rbegin(); it != wrap.rend(); ++it)
      ok = synced(XTestFakeKeyEvent(d(), *it, False, CurrentTime)) && ok;
    if (ok) {
      if (press)
        held_.insert(code);
      else
        held_.erase(code);
    }
    return ok;
  }

  void load_keymap() {
    XDisplayKeycodes(d(), &min_keycode_, &max_keycode_);
    int per = 0;
    KeySym* syms =
        XGetKeyboardMapping(d(), static_cast<KeyCode>(min_keycode_), max_keycode_ - min_keycode_ + 1, &per);
    keymap_.clear();
    per_keycode_ = 0;
    if (!syms) return;
    keymap_.assign(syms, syms + static_cast<std::size_t>(per) * (max_keycode_ - min_keycode_ + 1));
    per_keycode_ = per;
    XFree(syms);
  }

  // The keyboard mapping changes under us when a layout is switched (or when we map a spare key).
  void refresh_keymap_if_changed() {
    bool changed = false;
    while (XPending(d()) > 0) {
      XEvent event;
      XNextEvent(d(), &event);
      if (event.type == MappingNotify && event.xmapping.request != MappingPointer) {
        XRefreshKeyboardMapping(&event.xmapping);
        changed = true;
      }
    }
    if (changed) load_keymap();
  }

  KeySym level0(int keycode) const {
    if (per_keycode_ == 0) return NoSymbol;
    return keymap_[static_cast<std::size_t>(keycode - min_keycode_) * per_keycode_];
  }

  bool unmapped(int keycode) const {
    for (int i = 0; i < per_keycode_; ++i) {
      if (keymap_[static_cast<std::size_t>(keycode - min_keycode_) * per_keycode_ + i] != NoSymbol)
        return false;
    }
    return true;
  }

  KeyCode keycode_for(KeySym sym) {
    for (int k = min_keycode_; k <= max_keycode_; ++k) {
      if (level0(k) == sym) return static_cast<KeyCode>(k);
    }
    return map_spare(sym);
  }

  KeyCode map_spare(KeySym sym) {
    if (per_keycode_ == 0) return 0;
    // Spare keycodes are the unmapped ones at the top of the range; reuse them in turn.
    if (spare_codes_.empty()) {
      for (int k = max_keycode_; k >= min_keycode_ && spare_codes_.size() < 8; --k) {
        if (unmapped(k)) spare_codes_.push_back(static_cast<KeyCode>(k));
      }
    }
    if (spare_codes_.empty()) return 0;
    const KeyCode code = spare_codes_[next_spare_++ % spare_codes_.size()];
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(d(), code, 2, syms, 1);
    XSync(d(), False);
    spare_for_[sym] = code;
    load_keymap();
    return code;
  }

  void restore_spare_keys() {
    if (!connection_ || connection_->lost()) return;
    x11::ErrorTrap trap(*connection_);
    for (const auto& [sym, code] : spare_for_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(d(), code, 2, none, 1);
    }
    trap.sync_failed();
  }

  std::unique_ptr<x11::Connection> connection_;
  int min_keycode_ = 0;
  int max_keycode_ = 0;
  int per_keycode_ = 0;
  std::vector<KeySym> keymap_;
  std::vector<KeyCode> spare_codes_;
  std::size_t next_spare_ = 0;
  std::unordered_map<KeySym, KeyCode> spare_for_;
  std::unordered_set<KeyCode> held_;
};

}  // namespace

std::unique_ptr<InputBackend> make_system_input_backend() {
  return std::make_unique<XTestBackend>();
}

}  // namespace velarin::host
