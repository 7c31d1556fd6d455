#include "capture/linux/x11_capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "display_access/linux/x11_headers.h"

namespace velarin::host::x11 {
namespace {

constexpr const char* kCaptureError = "Failed to capture window (permission denied?)";
constexpr const char* kCopyError = "Failed to copy image data";

// A shared-memory image the server writes into directly; the segment is marked for removal as soon as
// both sides are attached, so nothing leaks if the process dies.
class ShmImage {
 public:
  static std::unique_ptr<ShmImage> create(Connection& c, Visual* visual, int depth, int width, int height) {
    auto image = std::unique_ptr<ShmImage>(new ShmImage(c));
    image->image_ =
        XShmCreateImage(c.display(), visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &image->info_,
                        static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!image->image_) return nullptr;
    const std::size_t bytes = static_cast<std::size_t>(image->image_->bytes_per_line) * image->image_->height;
    image->info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (image->info_.shmid < 0) return nullptr;
    void* address = shmat(image->info_.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(image->info_.shmid, IPC_RMID, nullptr);
      image->info_.shmid = -1;
      return nullptr;
    }
    image->info_.shmaddr = image->image_->data = static_cast<char*>(address);
    image->info_.readOnly = False;
    ErrorTrap trap(c);
    XShmAttach(c.display(), &image->info_);
    const bool failed = trap.sync_failed();
    shmctl(image->info_.shmid, IPC_RMID, nullptr);
    if (failed) return nullptr;
    image->attached_ = true;
    return image;
  }

  ~ShmImage() {
    if (attached_ && !connection_.lost()) XShmDetach(connection_.display(), &info_);
    if (image_) XDestroyImage(image_);  // frees the structure only; the data is the segment
    if (info_.shmaddr) shmdt(info_.shmaddr);
  }

  XImage* image() const { return image_; }

 private:
  explicit ShmImage(Connection& c) : connection_(c) { info_.shmid = -1; }
  Connection& connection_;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
};

struct ImageDeleter {
  void operator()(XImage* image) const {
    if (image) XDestroyImage(image);
  }
};

// Image requests on a pixmap report no colour masks (a pixmap has no visual): take them from the window's.
bool pixel_layout_supported(const XImage* image, const Visual* visual) {
  return image->bits_per_pixel == 32 && image->byte_order == LSBFirst && visual &&
         visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 && visual->blue_mask == 0xff;
}

// All of the picture, or with `regions` only those into a buffer holding the rest.
RgbaImage convert(const XImage* image, int depth, PixelBuffer into,
                  const std::optional<std::vector<PixelRect>>& regions = std::nullopt) {
  const auto width = static_cast<std::uint32_t>(image->width);
  const auto height = static_cast<std::uint32_t>(image->height);
  const auto row = static_cast<std::size_t>(image->bytes_per_line);
  const RawImage raw{
      width,       height, row, std::span(reinterpret_cast<const std::uint8_t*>(image->data), row * height),
      depth == 32,
  };
  if (regions) return convert_bgra_to_rgba_regions(raw, *regions, std::move(into));
  return convert_bgra_to_rgba(raw, std::move(into));
}

// Takes the window's damage and tells where it was, on the coarse grid. A report the server cannot give
// counts as everything changed.
std::optional<std::vector<PixelRect>> damaged_regions(Display* d, Damage damage, int width, int height) {
  const XserverRegion damaged = XFixesCreateRegion(d, nullptr, 0);
  XDamageSubtract(d, damage, None, damaged);
  int count = 0;
  XRectangle* rects = XFixesFetchRegion(d, damaged, &count);
  XFixesDestroyRegion(d, damaged);
  if (!rects) return std::nullopt;
  std::vector<DamageRect> drawn;
  drawn.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) drawn.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
  XFree(rects);
  return coarse_regions(drawn, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
}

}  // namespace

struct WindowCapturer::Entry {
  Window window = 0;
  Pixmap pixmap = 0;
  Visual* visual = nullptr;
  int depth = 0;
  int width = 0;
  int height = 0;
  bool mapped = false;
  bool stale = true;  // the named pixmap no longer matches the window
  Damage damage = 0;  // reports drawing in the window; 0 without the extension
  bool drawn = true;  // drawn in since the last capture (or never captured)
  // The next picture counts as wholly changed: none was taken yet, or the last one's damage report
  // was used up without a picture handed out.
  bool whole = true;
  std::unique_ptr<ShmImage> shm;
  // The newest picture handed out's number. Each entry numbers its pictures in a series of its own,
  // so a kept buffer from an earlier entry (or capturer) never passes for one of this entry's.
  std::uint64_t pictures = next_series.fetch_add(1) << 32;
  static inline std::atomic<std::uint64_t> next_series{1};
  // What changed in each of the last few pictures handed out (absent: all of it), oldest first: a
  // kept buffer holding one of them is brought up to date by converting only what changed since.
  std::deque<std::pair<std::uint64_t, std::optional<std::vector<PixelRect>>>> recent;

  // The regions of picture `pictures + 1` (changed since the last one as `changed` says) that differ from
  // picture `held`; absent when that is not known.
  std::optional<std::vector<PixelRect>> changed_since(
      std::uint64_t held, const std::optional<std::vector<PixelRect>>& changed) const {
    if (!changed || held == 0 || held > pictures) return std::nullopt;
    std::vector<PixelRect> regions = *changed;
    for (const auto& [number, rects] : recent) {
      if (number <= held) continue;
      if (!rects) return std::nullopt;
      regions.insert(regions.end(), rects->begin(), rects->end());
    }
    // Every picture after `held` must be here.
    if (held < pictures && (recent.empty() || recent.front().first > held + 1)) return std::nullopt;
    // What changes on every pass (meters, a clock) comes once per picture: converted once. Of two
    // equal rectangles the later stays.
    std::vector<bool> covered(regions.size(), false);
    for (std::size_t i = 0; i < regions.size(); ++i) {
      const PixelRect& r = regions[i];
      for (std::size_t j = 0; j < regions.size() && !covered[i]; ++j) {
        const PixelRect& o = regions[j];
        const bool inside = j != i && r.x >= o.x && r.y >= o.y && r.x + r.width <= o.x + o.width &&
                            r.y + r.height <= o.y + o.height;
        covered[i] = inside && (o.area() != r.area() || j > i);
      }
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < regions.size(); ++i) {
      if (!covered[i]) regions[kept++] = regions[i];
    }
    regions.resize(kept);
    return regions;
  }
  void handed_out(const std::optional<std::vector<PixelRect>>& changed) {
    recent.emplace_back(++pictures, changed);
    while (recent.size() > kRecent) recent.pop_front();
  }
  static constexpr std::size_t kRecent = 4;
};

WindowCapturer::WindowCapturer(Connection& connection, std::shared_ptr<PixelPool> pool)
    : connection_(connection), pool_(std::move(pool)) {
  int major = 0, minor = 0;
  Bool pixmaps = False;
  shm_usable_ = XShmQueryVersion(connection_.display(), &major, &minor, &pixmaps);
  int damage_error_base = 0;
  if (!XDamageQueryExtension(connection_.display(), &damage_event_base_, &damage_error_base))
    damage_event_base_ = -1;
  int fixes_event_base = 0, fixes_error_base = 0;
  fixes_usable_ = XFixesQueryExtension(connection_.display(), &fixes_event_base, &fixes_error_base) &&
                  XFixesQueryVersion(connection_.display(), &major, &minor) && major >= 2;
}

WindowCapturer::~WindowCapturer() {
  while (!windows_.empty()) drop(windows_.begin()->first, true);
}

// A redirected window costs the server an off-screen copy, and us a pixmap and a shared-memory image
// of its size: let go of them as soon as the window is no longer captured.
void WindowCapturer::drop(XId window, bool unredirect) {
  auto it = windows_.find(window);
  if (it == windows_.end()) return;
  std::unique_ptr<Entry> entry = std::move(it->second);
  windows_.erase(it);
  if (connection_.lost()) return;  // the server let go of all of it with the connection
  ErrorTrap trap(connection_);
  Display* d = connection_.display();
  if (entry->pixmap) XFreePixmap(d, entry->pixmap);
  if (unredirect) {  // a destroyed window has nothing left to undo (its damage object went with it)
    if (entry->damage) XDamageDestroy(d, entry->damage);
    XCompositeUnredirectWindow(d, window, CompositeRedirectAutomatic);
    XSelectInput(d, window, NoEventMask);
  }
  entry->shm.reset();  // its detach goes out with the round trip below
  trap.sync_failed();
}

void WindowCapturer::retain(std::span<const std::uint64_t> shared) {
  const auto is_shared = [&](XId window) {
    return std::find(shared.begin(), shared.end(), window) != shared.end();
  };
  std::vector<XId> released;
  for (const auto& [window, entry] : windows_) {
    if (!is_shared(window)) released.push_back(window);
  }
  for (XId window : released) drop(window, true);
  std::erase_if(destroyed_, [&](XId window) { return !is_shared(window); });
}

void WindowCapturer::mark_destroyed(XId window) {
  drop(window, false);  // the named pixmap outlives the window and is freed here
  destroyed_.insert(window);
}

void WindowCapturer::process_events() {
  Display* d = connection_.display();
  while (!connection_.lost() && XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (damage_event_base_ >= 0 && event.type == damage_event_base_ + XDamageNotify) {
      // The damage stays reported until the next capture subtracts it: one event per capture at most.
      auto it = windows_.find(reinterpret_cast<const XDamageNotifyEvent&>(event).drawable);
      if (it != windows_.end()) it->second->drawn = true;
      continue;
    }
    auto it = windows_.find(event.xany.window);
    if (it == windows_.end()) continue;
    Entry& e = *it->second;
    switch (event.type) {
      case DestroyNotify:
        if (event.xdestroywindow.window == e.window) mark_destroyed(e.window);
        break;
      case ConfigureNotify:
        if (event.xconfigure.width != e.width || event.xconfigure.height != e.height) e.stale = true;
        break;
      case MapNotify:  // a re-mapped window gets a fresh pixmap
        e.mapped = true;
        e.stale = true;
        break;
      case UnmapNotify:
        e.mapped = false;
        break;
      default:
        break;
    }
  }
}

bool WindowCapturer::changed_since_last_capture(std::uint32_t window_number) {
  if (connection_.lost()) return true;
  process_events();
  auto it = windows_.find(window_number);
  if (it == windows_.end()) return true;
  const Entry& e = *it->second;
  return !e.damage || e.drawn || e.stale;
}

CaptureAttempt WindowCapturer::capture(std::uint32_t window_number) {
  const auto failed = [](const char* text, CaptureLoss loss = CaptureLoss::none) {
    return CaptureAttempt{make_error(text), loss};
  };
  if (connection_.lost()) return failed(kCaptureError);
  process_events();
  Display* d = connection_.display();
  const Window w = window_number;
  if (destroyed_.contains(w)) return failed(kCaptureError, CaptureLoss::window_destroyed);

  auto it = windows_.find(w);
  if (it == windows_.end()) {
    ErrorTrap trap(connection_);
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a) || a.c_class == InputOnly) {
      // No such window (any more): whatever later gets this number was never chosen.
      const bool gone = !connection_.lost() && trap.error_code() == BadWindow;
      if (gone) destroyed_.insert(w);
      return failed(kCaptureError, gone ? CaptureLoss::window_destroyed : CaptureLoss::none);
    }
    // Select before reading the state again so no change slips between the two.
    XSelectInput(d, w, StructureNotifyMask);
    XCompositeRedirectWindow(d, w, CompositeRedirectAutomatic);
    if (!XGetWindowAttributes(d, w, &a) || trap.sync_failed()) {
      const bool gone = !connection_.lost() && trap.error_code() == BadWindow;
      if (!connection_.lost()) XSelectInput(d, w, NoEventMask);
      if (gone) destroyed_.insert(w);
      return failed(kCaptureError, gone ? CaptureLoss::window_destroyed : CaptureLoss::none);
    }
    auto entry = std::make_unique<Entry>();
    entry->window = w;
    entry->mapped = a.map_state != IsUnmapped;
    if (damage_event_base_ >= 0) {
      entry->damage = XDamageCreate(d, w, XDamageReportNonEmpty);
      if (trap.sync_failed()) entry->damage = 0;  // then every pass counts as a change
    }
    it = windows_.emplace(w, std::move(entry)).first;
  }
  Entry& e = *it->second;

  if (e.stale && e.mapped) {
    ErrorTrap trap(connection_);
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a)) {
      if (!connection_.lost() && trap.error_code() == BadWindow) {
        mark_destroyed(w);
        return failed(kCaptureError, CaptureLoss::window_destroyed);
      }
      drop(w, true);
      return failed(kCaptureError);
    }
    const Pixmap pixmap = XCompositeNameWindowPixmap(d, w);
    if (trap.sync_failed()) {
      // Unmapped again meanwhile: keep the last picture if there is one.
      if (!e.pixmap || connection_.lost()) return failed(kCaptureError);
    } else {
      if (e.pixmap) XFreePixmap(d, e.pixmap);
      e.pixmap = pixmap;
      e.visual = a.visual;
      e.depth = a.depth;
      e.width = a.width;
      e.height = a.height;
      e.stale = false;
      e.whole = true;  // a new pixmap: nothing to compare with
      if (e.shm && (e.shm->image()->width != e.width || e.shm->image()->height != e.height)) e.shm.reset();
    }
  }
  // Never mapped since we started watching it: there is no picture to give.
  if (!e.pixmap) return failed(kCaptureError);

  if (shm_usable_ && !e.shm) {
    e.shm = ShmImage::create(connection_, e.visual, e.depth, e.width, e.height);
    if (!e.shm) shm_usable_ = false;  // e.g. a server on another machine: plain image requests from now on
  }

  // Cleared before the picture is read: whatever is drawn from here on shows in the next report.
  std::optional<std::vector<PixelRect>> changed;
  if (e.damage) {
    if (fixes_usable_ && !e.whole) {
      changed = damaged_regions(d, e.damage, e.width, e.height);
    } else {
      XDamageSubtract(d, e.damage, None, None);
    }
    e.drawn = false;
  }
  // Until a picture is handed out, the damage just taken is nowhere else.
  e.whole = true;
  const auto taken = [&](RgbaImage picture) {
    e.whole = false;
    e.handed_out(changed);
    picture.picture = e.pictures;
    return CaptureAttempt{std::move(picture), CaptureLoss::none, std::move(changed)};
  };
  // Into a kept buffer; one holding an earlier picture of this window only where it differs.
  const auto convert_kept = [&](const XImage* image) {
    PixelPool::Kept kept = pool_ ? pool_->take(w) : PixelPool::Kept{};
    if (kept.window != w) kept.picture = 0;
    return convert(image, e.depth, std::move(kept.buffer), e.changed_since(kept.picture, changed));
  };
  ErrorTrap trap(connection_);
  if (e.shm) {
    XImage* image = e.shm->image();
    if (!pixel_layout_supported(image, e.visual)) return failed(kCopyError);
    if (!XShmGetImage(d, e.pixmap, image, 0, 0, AllPlanes) || trap.sync_failed()) {
      const bool gone =
          connection_.lost() || trap.error_code() == BadDrawable || trap.error_code() == BadWindow;
      drop(w, true);
      return failed(gone ? kCaptureError : kCopyError);
    }
    return taken(convert_kept(image));
  }
  std::unique_ptr<XImage, ImageDeleter> image(XGetImage(d, e.pixmap, 0, 0, static_cast<unsigned>(e.width),
                                                        static_cast<unsigned>(e.height), AllPlanes, ZPixmap));
  if (!image || trap.sync_failed()) {
    drop(w, true);
    return failed(kCaptureError);
  }
  if (!pixel_layout_supported(image.get(), e.visual)) return failed(kCopyError);
  return taken(convert(image.get(), e.depth, pool_ ? std::move(pool_->take().buffer) : PixelBuffer{}));
}

}  // namespace velarin::host::x11
