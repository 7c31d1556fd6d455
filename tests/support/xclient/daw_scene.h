#pragma once
// What the test X client draws with --daw: a window standing for a digital audio workstation being
// played. A transport bar with a running time display, a ruler, 16 track lanes (names in text, clip
// blocks, a level meter per track), a playhead moving across the arrangement and a status line. The
// arrangement is still; each pass the meters, the time display and the playhead change, as in a
// session being listened to. With scrolling, the arrangement itself scrolls under a fixed playhead
// (nearly every pixel changes each pass).

#include <X11/Xlib.h>

#include <cstdint>

namespace velarin::test {

class DawScene {
 public:
  DawScene(Display* display, Window window, Visual* visual, int depth, unsigned width, unsigned height,
           bool scrolling, bool argb);
  ~DawScene();
  DawScene(const DawScene&) = delete;
  DawScene& operator=(const DawScene&) = delete;

  // Everything, as after an expose.
  void draw_all();
  // One pass: `elapsed_ms` since the scene started.
  void step(std::uint64_t elapsed_ms);

 private:
  unsigned long pixel(std::uint32_t rgb) const;
  void fill(Drawable target, std::uint32_t rgb, int x, int y, unsigned w, unsigned h);
  void text(Drawable target, std::uint32_t rgb, int x, int y, const char* s);
  void draw_arrangement(Drawable target, int world_width);
  void draw_static();
  void draw_meters();
  void draw_time();
  void draw_view();

  Display* display_;
  Window window_;
  int depth_;
  unsigned width_, height_;
  bool scrolling_, argb_;
  GC gc_;
  XFontStruct* font_ = nullptr;
  Pixmap world_ = 0;  // the arrangement, twice as wide as its view when scrolling
  int world_width_ = 0;
  std::uint64_t pass_ = 0;
  std::uint64_t elapsed_ms_ = 0;
  int playhead_x_ = -1;  // where it was last drawn, in window coordinates
  int scroll_ = 0;       // view offset into the world
};

}  // namespace velarin::test
