// velarin-test-xclient: opens one window with the given WM_CLASS, title and size, draws the known
// pattern and prints the input it receives, one line per event, on stdout:
//   window <id>                      once the window is mapped and drawn
//   motion <x> <y> <state>           pointer motion, window coordinates
//   press|release <button> <x> <y> <state>
//   key_press|key_release <keysym name> <state>
// Exits on "quit" or end of input on stdin, or when the window is closed or destroyed. Lines on stdin:
//   fill RRGGBB                  paints the whole window in that colour ("filled RRGGBB" once the
//                                server has it)
//   rect X Y W H RRGGBB          a filled rectangle ("drew" once the server has it)
//   text X Y RRGGBB WORDS...     text in the server's built-in font, top left at X, Y ("drew")
//   hold                         the animation or scene stops where it is ("held" once the server has
//                                its last pass)
// With --animate a square moves across the window 30 times a second. With --daw the window stands for a
// workstation being played (1920x1080 unless --size says otherwise; daw_scene.h), redrawn 30 times a
// second; --scroll makes its arrangement scroll.
//   velarin-test-xclient [--class NAME] [--instance NAME] [--title TEXT | --no-title] [--size WxH]
//                        [--position X,Y] [--type TYPE] [--no-pid] [--no-class] [--argb] [--animate]
//                        [--daw [--scroll]]

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "daw_scene.h"
#include "pattern.h"

namespace {

struct Options {
  std::string class_name = "VelarinTestClient";
  std::string instance = "velarin-test-xclient";
  std::string title = "Velarin test client";
  bool has_title = true;
  unsigned width = 400, height = 300;
  int x = 0, y = 0;
  std::string type;
  bool set_pid = true;
  bool set_class = true;
  bool argb = false;  // a 32-bit window whose pixels carry alpha kPatternAlpha
  bool animate = false;
  bool daw = false;
  bool scroll = false;
  bool sized = false;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--no-title") {
      o.has_title = false;
    } else if (a == "--no-pid") {
      o.set_pid = false;
    } else if (a == "--animate") {
      o.animate = true;
    } else if (a == "--daw") {
      o.daw = true;
    } else if (a == "--scroll") {
      o.scroll = true;
    } else if (a == "--argb") {
      o.argb = true;
    } else if (a == "--no-class") {
      o.set_class = false;
    } else if (!(v = value())) {
      return false;
    } else if (a == "--class") {
      o.class_name = v;
    } else if (a == "--instance") {
      o.instance = v;
    } else if (a == "--title") {
      o.title = v;
    } else if (a == "--size") {
      if (std::sscanf(v, "%ux%u", &o.width, &o.height) != 2 || !o.width || !o.height) return false;
      o.sized = true;
    } else if (a == "--position") {
      if (std::sscanf(v, "%d,%d", &o.x, &o.y) != 2) return false;
    } else if (a == "--type") {
      o.type = v;
    } else {
      return false;
    }
  }
  if (o.scroll && !o.daw) return false;
  if (o.daw && !o.sized) {
    o.width = 1920;
    o.height = 1080;
  }
  return true;
}

std::uint64_t monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
}

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::putchar('\n');
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: velarin-test-xclient [--class NAME] [--instance NAME] [--title TEXT | --no-title] "
                 "[--size WxH] [--position X,Y] [--type TYPE] [--no-pid] [--no-class] [--argb] [--animate] "
                 "[--daw [--scroll]]\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  // A focus request that races a window manager may fail; that must not end the client.
  XSetErrorHandler([](Display*, XErrorEvent* e) {
    std::fprintf(stderr, "velarin-test-xclient: X error %d (request %d)\n", e->error_code, e->request_code);
    return 0;
  });
  if (!d) {
    std::fprintf(stderr, "velarin-test-xclient: cannot open display\n");
    return 1;
  }
  const int screen = DefaultScreen(d);
  Visual* visual = DefaultVisual(d, screen);
  int depth = DefaultDepth(d, screen);
  XVisualInfo argb{};
  if (o.argb) {
    if (!XMatchVisualInfo(d, screen, 32, TrueColor, &argb)) {
      std::fprintf(stderr, "velarin-test-xclient: no 32-bit visual\n");
      return 1;
    }
    visual = argb.visual;
    depth = 32;
  }
  if (depth != 24 && depth != 32) {
    std::fprintf(stderr, "velarin-test-xclient: needs a 24-bit display\n");
    return 1;
  }

  XSetWindowAttributes attributes{};
  attributes.background_pixel = 0;
  attributes.border_pixel = 0;
  attributes.colormap = XCreateColormap(d, RootWindow(d, screen), visual, AllocNone);
  attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                          KeyPressMask | KeyReleaseMask | StructureNotifyMask;
  const Window w = XCreateWindow(d, RootWindow(d, screen), o.x, o.y, o.width, o.height, 0, depth, InputOutput,
                                 visual, CWBackPixel | CWBorderPixel | CWColormap | CWEventMask, &attributes);

  XClassHint hint{o.instance.data(), o.class_name.data()};
  if (o.set_class) XSetClassHint(d, w, &hint);
  if (o.has_title) {
    XStoreName(d, w, o.title.c_str());
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(o.title.data()),
                    static_cast<int>(o.title.size()));
  }
  if (o.set_pid) {
    const long pid = getpid();
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  if (!o.type.empty()) {
    std::string name = "_NET_WM_WINDOW_TYPE_" + o.type;
    for (auto& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const long type = static_cast<long>(XInternAtom(d, name.c_str(), False));
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&type), 1);
  }
  // Ask the window manager to keep our position and size.
  XSizeHints size{};
  size.flags = USPosition | USSize | PMinSize | PMaxSize;
  size.x = o.x;
  size.y = o.y;
  size.width = size.min_width = size.max_width = static_cast<int>(o.width);
  size.height = size.min_height = size.max_height = static_cast<int>(o.height);
  XSetWMNormalHints(d, w, &size);
  Atom delete_window = XInternAtom(d, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(d, w, &delete_window, 1);

  // The pattern, drawn from client memory on every expose.
  std::vector<std::uint32_t> pixels(o.daw ? 0 : static_cast<std::size_t>(o.width) * o.height);
  for (unsigned y = 0; y < o.height && !o.daw; ++y) {
    for (unsigned x = 0; x < o.width; ++x) {
      const auto rgb = velarin::test::pattern_rgb(x, y);
      pixels[static_cast<std::size_t>(y) * o.width + x] =
          (o.argb ? std::uint32_t{velarin::test::kPatternAlpha} << 24 : 0xff000000u) | (rgb[0] << 16) |
          (rgb[1] << 8) | rgb[2];
    }
  }
  XImage* image = o.daw ? nullptr
                        : XCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, 0,
                                       reinterpret_cast<char*>(pixels.data()), o.width, o.height, 32, 0);
  GC gc = XCreateGC(d, w, 0, nullptr);
  std::unique_ptr<velarin::test::DawScene> scene;
  if (o.daw)
    scene =
        std::make_unique<velarin::test::DawScene>(d, w, visual, depth, o.width, o.height, o.scroll, o.argb);
  XMapWindow(d, w);
  XFlush(d);

  bool announced = false;
  bool filled = false;    // painted in one colour (the GC's foreground) since a "fill"
  bool drawn_on = false;  // scripted rectangles or text since: the square stops (a scene goes on)
  bool held = false;      // told to hold: nothing moves any more
  int remaps = 0;
  bool running = true;
  unsigned step = 0;  // of the animation
  int square_x = -1;  // where the square is drawn
  const std::uint64_t start_ms = monotonic_ms();
  std::uint64_t next_pass_ms = start_ms;
  const auto animate = [&] {
    if (scene) {
      scene->step(monotonic_ms() - start_ms);
      return;
    }
    // The pattern back where the square was, the square one step further.
    const unsigned side = std::min(64u, std::min(o.width, o.height));
    const unsigned span = o.width > side ? o.width - side : 1;
    if (square_x >= 0) XPutImage(d, w, gc, image, square_x, 0, square_x, 0, side, side);
    square_x = static_cast<int>((step++ * 16) % span);
    XSetForeground(d, gc, 0xffffffu);
    XFillRectangle(d, w, gc, square_x, 0, side, side);
    XFlush(d);
  };
  const auto colour = [&](unsigned long rgb) { return (o.argb ? 0xff000000ul : 0) | (rgb & 0xffffff); };
  // One line from stdin; false to quit.
  const auto command = [&](const std::string& line) {
    char word[16] = {};
    if (std::sscanf(line.c_str(), "%15s", word) != 1) return true;
    const std::string verb = word;
    if (verb == "quit") return false;
    unsigned long rgb = 0;
    int x = 0, y = 0, n = 0;
    unsigned width = 0, height = 0;
    if (verb == "fill" && std::sscanf(line.c_str(), "fill %lx", &rgb) == 1) {
      XSetForeground(d, gc, colour(rgb));
      XFillRectangle(d, w, gc, 0, 0, o.width, o.height);
      XSync(d, False);
      filled = true;
      say("filled %06lx", rgb & 0xffffff);
    } else if (verb == "rect" &&
               std::sscanf(line.c_str(), "rect %d %d %u %u %lx", &x, &y, &width, &height, &rgb) == 5) {
      XSetForeground(d, gc, colour(rgb));
      XFillRectangle(d, w, gc, x, y, width, height);
      XSync(d, False);
      drawn_on = true;
      say("drew");
    } else if (verb == "hold") {
      XSync(d, False);
      held = true;
      say("held");
    } else if (verb == "text" && std::sscanf(line.c_str(), "text %d %d %lx %n", &x, &y, &rgb, &n) == 3 &&
               n > 0) {
      const std::string words = line.substr(static_cast<std::size_t>(n));
      if (XFontStruct* font = XLoadQueryFont(d, "fixed")) {
        XSetFont(d, gc, font->fid);
        XSetForeground(d, gc, colour(rgb));
        XDrawString(d, w, gc, x, y + font->ascent, words.data(), static_cast<int>(words.size()));
        XFreeFont(d, font);
      }
      XSync(d, False);
      drawn_on = true;
      say("drew");
    }
    return true;
  };
  std::string input;  // stdin up to its next line end
  while (running) {
    while (running && XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      switch (e.type) {
        case Expose:
          if (filled) {
            XFillRectangle(d, w, gc, e.xexpose.x, e.xexpose.y, static_cast<unsigned>(e.xexpose.width),
                           static_cast<unsigned>(e.xexpose.height));
          } else if (scene) {
            if (e.xexpose.count == 0) scene->draw_all();
          } else {
            XPutImage(d, w, gc, image, e.xexpose.x, e.xexpose.y, e.xexpose.x, e.xexpose.y,
                      static_cast<unsigned>(e.xexpose.width), static_cast<unsigned>(e.xexpose.height));
          }
          if (e.xexpose.count == 0 && !announced) {
            // Exposed means viewable: only now can it take the focus (keys are sent to the focus window).
            XSetInputFocus(d, w, RevertToParent, CurrentTime);
            XSync(d, False);
            announced = true;
            next_pass_ms = monotonic_ms() + 33;
            say("window %lu", w);
          }
          break;
        case MotionNotify:
          say("motion %d %d 0x%x", e.xmotion.x, e.xmotion.y, e.xmotion.state);
          break;
        case ButtonPress:
        case ButtonRelease:
          say("%s %u %d %d 0x%x", e.type == ButtonPress ? "press" : "release", e.xbutton.button, e.xbutton.x,
              e.xbutton.y, e.xbutton.state);
          break;
        case KeyPress:
        case KeyRelease: {
          char text[16];
          KeySym sym = NoSymbol;
          XLookupString(&e.xkey, text, sizeof text, &sym, nullptr);
          const char* name = XKeysymToString(sym);
          say("%s %s 0x%x", e.type == KeyPress ? "key_press" : "key_release", name ? name : "NoSymbol",
              e.xkey.state);
          break;
        }
        case MappingNotify:
          XRefreshKeyboardMapping(&e.xmapping);
          break;
        case ClientMessage:
          if (static_cast<Atom>(e.xclient.data.l[0]) == delete_window) running = false;
          break;
        case DestroyNotify:
          running = false;
          break;
        default:
          break;
      }
    }
    if (!running) break;
    // Passes keep their 30-a-second pace whatever else arrives in between.
    const bool ticking = ((o.animate && !drawn_on) || scene) && announced && !filled && !held;
    int timeout_ms = 1000;
    if (ticking) {
      const std::uint64_t now = monotonic_ms();
      timeout_ms = next_pass_ms > now ? static_cast<int>(next_pass_ms - now) : 0;
    }
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int ready = poll(fds, 2, timeout_ms);
    if (ready < 0) continue;
    if (ticking && monotonic_ms() >= next_pass_ms) {
      animate();
      next_pass_ms += 33;
      if (const std::uint64_t now = monotonic_ms(); next_pass_ms + 100 < now) next_pass_ms = now + 33;
    }
    // openbox now and then drops a map request and the window stays unmapped; asking again shows it.
    if (ready == 0 && !announced && remaps < 10) {
      XMapWindow(d, w);
      XFlush(d);
      ++remaps;
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buffer[256];
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) break;
      input.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; running && (end = input.find('\n')) != std::string::npos;) {
        running = command(input.substr(0, end));
        input.erase(0, end + 1);
      }
      if (input.size() > 4096) input.clear();  // no line end in sight: not a command
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) break;
  }
  scene.reset();
  if (image) {
    image->data = nullptr;  // owned by the vector
    XDestroyImage(image);
  }
  XFreeGC(d, gc);
  XCloseDisplay(d);
  return 0;
}
