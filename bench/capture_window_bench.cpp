// capture_window (Composite pixmap + shared-memory image + BGRA->RGBA) on a 1920x1080 window, against
// a plain XGetImage of the same window. Prints ms per frame, our process's CPU ms per frame and the ratio.
// Needs an X server: scripts/with-services build/bench/capture_window_bench [frames]

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/rgba_image.h"
#include "test_process.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace {

struct Cost {
  double wall_ms = 0;
  double cpu_ms = 0;
};

// CPU time of the whole process, summed over its threads. The X server is a separate process, so
// its work shows up in wall time but not here.
double cpu_now_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Calls `frame` five times untimed, then `frames` times under both clocks, and returns the
// averages. `frames` must be above zero because it divides both totals.
template <class F>
Cost per_frame(int frames, F&& frame) {
  for (int i = 0; i < 5; ++i) frame();  // warm-up: first naming of the pixmap, page faults
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_now_ms();
  for (int i = 0; i < frames; ++i) frame();
  const double wall =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return {wall / frames, (cpu_now_ms() - cpu_start) / frames};
}

void print(const char* name, const Cost& c) {
  std::printf("%-40s %8.3f ms/frame %8.3f CPU ms/frame\n", name, c.wall_ms, c.cpu_ms);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number parses as 0 and is raised to 1, which keeps the averages defined.
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "capture_window_bench: needs an X server (run under scripts/with-services)\n");
    return 1;
  }
  velarin::test::TestXClient client({"--class", "Bench", "--size", "1920x1080", "--position", "0,0"});
  if (!client.ready()) {
    std::fprintf(stderr, "capture_window_bench: test client did not start\n");
    return 1;
  }
  const auto window = static_cast<std::uint32_t>(client.window());
  // Shared by the three measured lambdas and, once false, stays false. A failure in a warm-up call
  // counts too.
  bool ok = true;

  const Cost capture = per_frame(frames, [&] {
    auto image = velarin::host::capture_window(window);
    // The order matters: `image` is dereferenced only after `image.ok()` has held.
    ok = ok && image.ok() && image->width == 1920 && image->height == 1080;
  });

  Display* d = XOpenDisplay(nullptr);
  const Cost reference = per_frame(frames, [&] {
    XImage* image = XGetImage(d, window, 0, 0, 1920, 1080, AllPlanes, ZPixmap);
    ok = ok && image;
    // Xlib allocates a new image per call, so freeing it belongs to the reference's measured cost.
    if (image) XDestroyImage(image);
  });
  // Fetched once, outside the timing, so the next measurement covers conversion alone. The span
  // below points into this image's data, so it must outlive the loop.
  XImage* source = XGetImage(d, window, 0, 0, 1920, 1080, AllPlanes, ZPixmap);
  const Cost conversion = per_frame(frames, [&] {
    auto rgba = velarin::host::convert_bgra_to_rgba(
        velarin::host::RawImage{1920, 1080, static_cast<std::size_t>(source->bytes_per_line),
                                std::span(reinterpret_cast<const std::uint8_t*>(source->data),
                                          static_cast<std::size_t>(source->bytes_per_line) * 1080),
                                false});
    // Four bytes per pixel without row padding: 1920 * 1080 * 4 = 8,294,400.
    ok = ok && rgba.pixels.size() == 1920u * 1080u * 4u;
  });
  XDestroyImage(source);
  XCloseDisplay(d);
  if (!ok) {
    std::fprintf(stderr, "capture_window_bench: a capture failed\n");
    return 1;
  }

  std::printf("1920x1080 window, %d frames\n", frames);
  print("capture_window (incl. conversion)", capture);
  // Timed separately on one fixed image, not taken out of the capture figure.
  print("  of which BGRA->RGBA conversion", conversion);
  print("XGetImage (reference, no conversion)", reference);
  // Above 1 means slower than XGetImage: 3 ms against 2 ms prints 1.50.
  std::printf("ratio capture_window / XGetImage: %.2f wall, %.2f CPU\n", capture.wall_ms / reference.wall_ms,
              capture.cpu_ms / reference.cpu_ms);
  return 0;
}
