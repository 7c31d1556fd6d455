/*
 * Paints a mock audio workstation with core Xlib calls, keeping the costly part, the lanes full of
 * clips, in a pixmap drawn once by the constructor. `draw_all` paints the whole window; `step`
 * then repaints just the view, the meters and the clock, so `draw_all` has to come first for the
 * header, the transport bar and the status line to be there. Window contents follow from the size,
 * the pass count and the elapsed time, with no outside randomness. The pass count, elapsed time,
 * scroll offset and last playhead position carry over between calls.
 */
#include "daw_scene.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace velarin::test {
namespace {

constexpr int kTracks = 16;
constexpr int kTransportHeight = 48;
constexpr int kRulerHeight = 24;
constexpr int kHeaderWidth = 240;
constexpr int kBarWidth = 120;             // pixels per bar on the ruler
constexpr int kPlayheadPxPerSecond = 120;  // 4 px a pass at 30 passes/s
constexpr int kScrollPxPerSecond = 240;
// The meters end at x 232, inside the 240 px header, so copying the arrangement to the right of it
// leaves them untouched.
constexpr int kMeterX = 112, kMeterWidth = 120, kMeterHeight = 8;

constexpr const char* kTrackNames[kTracks] = {
    "Kick",  "Snare", "Hats", "Toms", "Overheads", "Bass DI", "Bass Amp", "Gtr L",
    "Gtr R", "Keys",  "Pad",  "Lead", "Vox",       "Vox Dbl", "Bus FX",   "Master"};
constexpr const char* kClipNames[] = {"Intro",  "Verse A", "Chorus", "Verse B",
                                      "Bridge", "Take 3",  "Fill",   "Outro"};
constexpr std::uint32_t kTrackColours[] = {0xd9534f, 0xf0ad4e, 0xe8d44d, 0x5cb85c,
                                           0x4cc2c4, 0x428bca, 0x7a5fc7, 0xc25fb4};

// Shares out what the transport bar, the ruler and 48 px for the status line leave. A height of
// 800 gives 680 / 16 = 42 px a lane. Small windows get 12 px lanes, which may run past the bottom
// edge.
int lane_height(unsigned height) {
  return std::max(12, (static_cast<int>(height) - kTransportHeight - kRulerHeight - 48) / kTracks);
}

// The ruler and the lanes: what scrolls, and what the playhead crosses.
unsigned arrangement_height(unsigned height) {
  // At height 800 this is 24 + 16 * 42 = 696. At height 200 the lanes want 216 but only 152 px lie
  // below the transport bar, so 152 is used. The floor of 1 matters because X rejects a pixmap
  // with a zero dimension.
  const int wanted = kRulerHeight + kTracks * lane_height(height);
  return static_cast<unsigned>(std::max(1, std::min(wanted, static_cast<int>(height) - kTransportHeight)));
}

// A linear congruential step. The low bits of such a generator repeat after short periods, and
// callers take small remainders, so the lowest eight are dropped.
std::uint32_t next_random(std::uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

}  // namespace

DawScene::DawScene(Display* display, Window window, Visual*, int depth, unsigned width, unsigned height,
                   bool scrolling, bool argb)
    : display_(display),
      window_(window),
      depth_(depth),
      width_(width),
      height_(height),
      scrolling_(scrolling),
      argb_(argb) {
  gc_ = XCreateGC(display_, window_, 0, nullptr);
  font_ = XLoadQueryFont(display_, "fixed");  // the server's built-in font; without it, no text
  if (font_) XSetFont(display_, gc_, font_->fid);
  // At least 1, so that a window narrower than the header still gets a valid pixmap and the loops
  // in `draw_arrangement` move forward.
  const int view = std::max<int>(1, static_cast<int>(width_) - kHeaderWidth);
  // Two copies let any scroll offset below `view` be shown with one copy request. With a view of
  // 1000, offset 999 reads columns 999 to 1998 of 2000.
  world_width_ = scrolling_ ? 2 * view : view;
  world_ = XCreatePixmap(display_, window_, static_cast<unsigned>(world_width_), arrangement_height(height_),
                         static_cast<unsigned>(depth_));
  draw_arrangement(world_, view);
}

// Frees just what the constructor made. The display connection and the window belong to the
// caller, and the connection must still be open here.
DawScene::~DawScene() {
  if (world_) XFreePixmap(display_, world_);
  if (font_) XFreeFont(display_, font_);
  XFreeGC(display_, gc_);
}

// In a 32-bit window the top byte is alpha, so it is set to opaque; otherwise the colour would
// count as fully transparent to a compositor.
unsigned long DawScene::pixel(std::uint32_t rgb) const {
  return (argb_ ? 0xff000000ul : 0ul) | rgb;
}

void DawScene::fill(Drawable target, std::uint32_t rgb, int x, int y, unsigned w, unsigned h) {
  XSetForeground(display_, gc_, pixel(rgb));
  XFillRectangle(display_, target, gc_, x, y, w, h);
}

// `y` is the top of the text. XDrawString wants the baseline, hence the added ascent.
void DawScene::text(Drawable target, std::uint32_t rgb, int x, int y, const char* s) {
  if (!font_) return;
  XSetForeground(display_, gc_, pixel(rgb));
  XDrawString(display_, target, gc_, x, y + font_->ascent, s, static_cast<int>(std::strlen(s)));
}

// The ruler and the lanes, in world coordinates (x 0 is the arrangement's left edge, y 0 the ruler's
// top). Content repeats every `view` pixels, so a scrolled view wraps without a seam.
void DawScene::draw_arrangement(Drawable target, int view) {
  const int lane = lane_height(height_);
  fill(target, 0x1e1f24, 0, 0, static_cast<unsigned>(world_width_), arrangement_height(height_));
  fill(target, 0x2b2d33, 0, 0, static_cast<unsigned>(world_width_), kRulerHeight);
  // Runs twice when scrolling and once otherwise, as `world_width_` is either two views or one.
  for (int copy = 0; copy * view < world_width_; ++copy) {
    const int base = copy * view;
    for (int bar = 0; bar * kBarWidth < view; ++bar) {
      const int x = base + bar * kBarWidth;
      fill(target, 0x8a8d96, x, 12, 1, 12);
      char number[16];
      std::snprintf(number, sizeof number, "%d", bar + 1);
      text(target, 0xc8cad0, x + 4, 2, number);
      for (int beat = 1; beat < 4; ++beat) fill(target, 0x5a5d66, x + beat * kBarWidth / 4, 18, 1, 6);
    }
    for (int t = 0; t < kTracks; ++t) {
      const int top = kRulerHeight + t * lane;
      fill(target, t % 2 ? 0x24262c : 0x272930, base, top, static_cast<unsigned>(view),
           static_cast<unsigned>(lane - 1));
      for (int bar = 0; bar * kBarWidth < view; ++bar)
        fill(target, 0x33363e, base + bar * kBarWidth, top, 1, static_cast<unsigned>(lane - 1));
      // Seeded from the track alone and again for each copy, so both copies get the same clips.
      // Drawing more or fewer random numbers on one side would break the match at the wrap.
      std::uint32_t random = 7919u * static_cast<std::uint32_t>(t + 1);
      const std::uint32_t colour = kTrackColours[t % 8];
      // The first clip starts at 0, 60, 120 or 180 px. Each clip is one to four bars long, cut off
      // at the end of the view, and is followed by a gap of 0, 60 or 120 px.
      for (int x = static_cast<int>(next_random(random) % 4) * kBarWidth / 2; x < view;) {
        const int length =
            std::min<int>(view - x, kBarWidth * (1 + static_cast<int>(next_random(random) % 4)));
        fill(target, colour, base + x + 1, top + 2, static_cast<unsigned>(std::max(1, length - 2)),
             static_cast<unsigned>(std::max(1, lane - 5)));
        fill(target, colour ^ 0x303030, base + x + 1, top + 2, static_cast<unsigned>(std::max(1, length - 2)),
             14);
        text(target, 0x101010, base + x + 5, top + 3, kClipNames[next_random(random) % 8]);
        // A waveform's outline, so the clip is not one flat colour.
        for (int wx = 6; wx < length - 6; wx += 3) {
          // For a 42 px lane the bars are 2 to 15 px tall, centred a little below the middle of
          // the lane to make room for the clip's title strip.
          const int amplitude = 2 + static_cast<int>(next_random(random) % std::max(1u, unsigned(lane / 3)));
          fill(target, colour ^ 0x505050, base + x + wx, top + lane / 2 + 6 - amplitude / 2, 2,
               static_cast<unsigned>(amplitude));
        }
        x += length + kBarWidth / 2 * static_cast<int>(next_random(random) % 3);
      }
    }
  }
}

void DawScene::draw_static() {
  const int lane = lane_height(height_);
  fill(window_, 0x35373e, 0, 0, width_, kTransportHeight);
  const char* buttons[] = {"|<", "Play", "Stop", "Rec", "Loop"};
  for (int i = 0; i < 5; ++i) {
    fill(window_, 0x4a4d55, 8 + i * 48, 10, 42, 28);
    text(window_, i == 3 ? 0xff6b6b : 0xe6e6e6, 14 + i * 48, 17, buttons[i]);
  }
  text(window_, 0xc8cad0, 560, 8, "Tempo 120.00   4/4   48 kHz   Session: Velarin test song");
  text(window_, 0x8a8d96, 560, 26, "Snap: Bar   Grid: 1/16   Punch: off");
  fill(window_, 0x2b2d33, 0, kTransportHeight, kHeaderWidth, kRulerHeight);
  text(window_, 0xc8cad0, 8, kTransportHeight + 6, "Tracks");
  for (int t = 0; t < kTracks; ++t) {
    const int top = kTransportHeight + kRulerHeight + t * lane;
    fill(window_, t % 2 ? 0x2e3037 : 0x31333a, 0, top, kHeaderWidth, static_cast<unsigned>(lane - 1));
    fill(window_, kTrackColours[t % 8], 0, top, 4, static_cast<unsigned>(lane - 1));
    char name[32];
    std::snprintf(name, sizeof name, "%2d %s", t + 1, kTrackNames[t]);
    text(window_, 0xe6e6e6, 10, top + 4, name);
    const char* toggles[] = {"M", "S", "R"};
    for (int i = 0; i < 3; ++i) {
      fill(window_, 0x4a4d55, 10 + i * 22, top + 22, 18, 14);
      text(window_, 0xd0d0d0, 16 + i * 22, top + 22, toggles[i]);
    }
  }
  // The lanes' full height, not the clipped one, decides where the status line starts. In a window
  // too short for 16 lanes it falls outside and is left out.
  const int status_top = kTransportHeight + kRulerHeight + kTracks * lane;
  if (status_top < static_cast<int>(height_)) {
    fill(window_, 0x35373e, 0, status_top, width_, height_ - static_cast<unsigned>(status_top));
    text(window_, 0xa0a3ab, 8, status_top + 8,
         "Audio: 48000 Hz, 256 samples   DSP 12%   Disk 3%   16 tracks");
  }
}

void DawScene::draw_meters() {
  const int lane = lane_height(height_);
  for (int t = 0; t < kTracks; ++t) {
    // The level depends on the pass and the track, so a repaint by `draw_all` between two passes
    // shows the same levels again.
    std::uint32_t random = static_cast<std::uint32_t>(pass_ * 131 + t * 7);
    next_random(random);
    const int level = static_cast<int>(next_random(random) % (kMeterWidth + 1));
    const int top = kTransportHeight + kRulerHeight + t * lane + 40;
    if (top + kMeterHeight > static_cast<int>(height_)) continue;
    fill(window_, 0x15161a, kMeterX, top, kMeterWidth, kMeterHeight);
    // Green reaches to 84 px and yellow to 108, with red beyond. A level of 100 gives 84 px of
    // green, 16 of yellow and no red.
    const int green = std::min(level, kMeterWidth * 7 / 10);
    const int yellow = std::min(level, kMeterWidth * 9 / 10);
    if (green > 0) fill(window_, 0x3ccf5a, kMeterX, top, static_cast<unsigned>(green), kMeterHeight);
    if (yellow > green)
      fill(window_, 0xe8d44d, kMeterX + green, top, static_cast<unsigned>(yellow - green), kMeterHeight);
    if (level > yellow)
      fill(window_, 0xe24a4a, kMeterX + yellow, top, static_cast<unsigned>(level - yellow), kMeterHeight);
  }
}

void DawScene::draw_time() {
  // Clears the whole box first, since the strings are drawn without a background and would
  // otherwise pile up on the previous ones.
  fill(window_, 0x101114, 270, 6, 270, 36);
  const std::uint64_t ms = elapsed_ms_;
  char clock[64];
  std::snprintf(clock, sizeof clock, "%02u:%02u:%02u.%03u", static_cast<unsigned>(ms / 3'600'000),
                static_cast<unsigned>(ms / 60'000 % 60), static_cast<unsigned>(ms / 1000 % 60),
                static_cast<unsigned>(ms % 1000));
  // At 120 beats a minute: a beat every 500 ms, 960 ticks a beat.
  char position[64];
  // Bar and beat count from 1, ticks from 0. At 5250 ms the bar is 5250 / 2000 + 1 = 3, the beat
  // 10 % 4 + 1 = 3 and the tick 250 * 960 / 500 = 480, shown as 003.3.480.
  std::snprintf(position, sizeof position, "%03u.%u.%03u", static_cast<unsigned>(ms / 2000 + 1),
                static_cast<unsigned>(ms / 500 % 4 + 1), static_cast<unsigned>(ms % 500 * 960 / 500));
  text(window_, 0x7fffa0, 280, 9, clock);
  text(window_, 0x7fd0ff, 280, 24, position);
}

// The arrangement's visible part, and the playhead on it.
void DawScene::draw_view() {
  const int view = static_cast<int>(width_) - kHeaderWidth;
  if (view <= 0) return;
  const unsigned world_height = arrangement_height(height_);
  const int playhead_height = static_cast<int>(world_height);
  if (scrolling_) {
    // The copy covers the whole view, the old playhead included, so nothing has to be restored in
    // this branch.
    XCopyArea(display_, world_, window_, gc_, scroll_, 0, static_cast<unsigned>(view), world_height,
              kHeaderWidth, kTransportHeight);
    playhead_x_ = kHeaderWidth + view / 3;
  } else {
    if (playhead_x_ >= 0) {  // the arrangement back where the playhead was
      XCopyArea(display_, world_, window_, gc_, playhead_x_ - kHeaderWidth, 0, 2,
                static_cast<unsigned>(playhead_height), playhead_x_, kTransportHeight);
    }
    // Wraps at `view - 2` so that the 2 px playhead stays inside the view. With a view of 1000,
    // 8400 ms gives 1008 % 998 = 10, so it is drawn at x 250.
    playhead_x_ = kHeaderWidth + static_cast<int>(elapsed_ms_ * kPlayheadPxPerSecond / 1000 %
                                                  static_cast<std::uint64_t>(std::max(1, view - 2)));
  }
  fill(window_, 0xff5050, playhead_x_, kTransportHeight, 2, static_cast<unsigned>(playhead_height));
}

void DawScene::draw_all() {
  // The header goes first because its lane backgrounds cover the meters' area; `draw_meters` has
  // to paint over them.
  draw_static();
  const int view = static_cast<int>(width_) - kHeaderWidth;
  if (view > 0) {
    XCopyArea(display_, world_, window_, gc_, scroll_, 0, static_cast<unsigned>(view),
              arrangement_height(height_), kHeaderWidth, kTransportHeight);
  }
  // Without this reset `draw_view` would restore a strip that is already clean.
  playhead_x_ = -1;  // just covered by the copy
  draw_view();
  draw_meters();
  draw_time();
  XFlush(display_);
}

// `elapsed_ms` is a total, not a difference, so a late or skipped pass makes the picture jump
// ahead instead of falling behind. The scroll offset must be set before `draw_view` reads it; with
// a view of 1000, 5000 ms gives 1200 % 1000 = 200.
void DawScene::step(std::uint64_t elapsed_ms) {
  ++pass_;
  elapsed_ms_ = elapsed_ms;
  const int view = static_cast<int>(width_) - kHeaderWidth;
  if (scrolling_ && view > 0)
    scroll_ = static_cast<int>(elapsed_ms * kScrollPxPerSecond / 1000 % static_cast<std::uint64_t>(view));
  draw_view();
  draw_meters();
  draw_time();
  // Xlib queues requests on the client side; the flush sends this pass now instead of when the
  // buffer fills.
  XFlush(display_);
}

}  // namespace velarin::test
