/*
 * Captures the first monitor of an X11 display and lists the screenshot programs found on the
 * search path. Xlib and XRandR are opened at run time on the first call and kept in one
 * process-wide table; without Xlib the grab returns nothing. The area comes from XRandR's first
 * active monitor, else the whole root window. XGetImage copies that area, and the pixels are kept
 * only when they are 32-bit blue, green, red with the low byte first. Any other case yields
 * nothing, leaving the caller to the programs of screenshot_commands.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <optional>
#include <stdexcept>

#include "actions/desktop.h"
#include "actions/process.h"
#include "util/library.h"

namespace pellora::actions {
namespace {

// A rectangle of the root window in pixels: its top-left corner and its size.
struct Area {
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
};

// Returning 0 tells Xlib the error is handled, so the failed request just yields its null result.
int ignore_error(Display*, XErrorEvent*) {
  return 0;
}

// The functions of Xlib and XRandR that the capture uses. The libraries are loaded at the first
// screenshot, not when the program starts.
struct Xlib {
  decltype(&XOpenDisplay) open_display;
  decltype(&XCloseDisplay) close_display;
  decltype(&XGetWindowAttributes) get_window_attributes;
  decltype(&XGetImage) get_image;
  // Without XRandR the screen counts as one monitor.
  decltype(&XRRQueryExtension) query_randr = nullptr;
  decltype(&XRRGetMonitors) get_monitors = nullptr;
  decltype(&XRRFreeMonitors) free_monitors = nullptr;
};

// A symbol that cannot be resolved throws; clearing query_randr then marks XRandR as absent, and
// the other two pointers are only called after query_randr succeeded.
void load_randr(Xlib& api) {
  try {
    const util::SharedLibrary randr("libXrandr.so.2");
    randr.resolve(api.query_randr, "XRRQueryExtension");
    randr.resolve(api.get_monitors, "XRRGetMonitors");
    randr.resolve(api.free_monitors, "XRRFreeMonitors");
  } catch (const std::runtime_error&) {
    api.query_randr = nullptr;
  }
}

// A missing libX11 or any missing symbol gives nothing, which makes every later grab on this
// platform return nothing.
std::optional<Xlib> load_xlib() {
  try {
    const util::SharedLibrary x11("libX11.so.6");
    Xlib api{};
    decltype(&XInitThreads) init_threads = nullptr;
    decltype(&XSetErrorHandler) set_error_handler = nullptr;
    x11.resolve(init_threads, "XInitThreads");
    x11.resolve(set_error_handler, "XSetErrorHandler");
    x11.resolve(api.open_display, "XOpenDisplay");
    x11.resolve(api.close_display, "XCloseDisplay");
    x11.resolve(api.get_window_attributes, "XGetWindowAttributes");
    x11.resolve(api.get_image, "XGetImage");
    load_randr(api);
    // XInitThreads has to come before any other Xlib call for Xlib to be usable from several
    // threads.
    init_threads();
    // Xlib's default error handler ends the process; with this one a failed request only gives
    // a null result, which sends the screenshot to the outside programs.
    set_error_handler(ignore_error);
    return api;
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

// Loaded once, whichever thread asks first; nothing when Xlib is not installed.
const Xlib* xlib() {
  // A function-local static is initialised exactly once even when several threads call at the same
  // time, so the libraries are loaded a single time.
  static const std::optional<Xlib> api = load_xlib();
  return api ? &*api : nullptr;
}

std::optional<Area> randr_first_monitor(const Xlib& x, Display* display, Window root) {
  int event_base = 0;
  int error_base = 0;
  if (!x.query_randr || !x.query_randr(display, &event_base, &error_base)) return std::nullopt;
  int count = 0;
  // True asks for the active monitors only; the list is freed with XRRFreeMonitors whether or not
  // it held any.
  XRRMonitorInfo* monitors = x.get_monitors(display, root, True, &count);
  if (!monitors) return std::nullopt;
  std::optional<Area> first;
  // An empty list gives nothing, which sends first_monitor to the root window's size.
  if (count > 0) {
    first = Area{monitors[0].x, monitors[0].y, static_cast<unsigned>(monitors[0].width),
                 static_cast<unsigned>(monitors[0].height)};
  }
  x.free_monitors(monitors);
  return first;
}

// Without RandR the screen is a single monitor.
Area first_monitor(const Xlib& x, Display* display, Window root) {
  // RandR's first monitor wins, so with two side-by-side monitors only the left-hand one listed
  // first is captured, not the whole root window.
  if (const std::optional<Area> monitor = randr_first_monitor(x, display, root)) return *monitor;
  XWindowAttributes attributes{};
  x.get_window_attributes(display, root, &attributes);
  return {0, 0, static_cast<unsigned>(attributes.width), static_cast<unsigned>(attributes.height)};
}

// Matches the layout ScreenPixels carries: for a pixel of 0x00336699 in memory order the bytes are
// 99 66 33 00, that is blue, green, red and the unused byte.
bool is_bgrx(const XImage& image) {
  return image.bits_per_pixel == 32 && image.byte_order == LSBFirst && image.red_mask == 0xff0000 &&
         image.green_mask == 0xff00 && image.blue_mask == 0xff;
}

}  // namespace

std::optional<ScreenPixels> grab_first_monitor() {
  const Xlib* x = xlib();
  if (!x) return std::nullopt;
  const std::unique_ptr<Display, int (*)(Display*)> display(x->open_display(nullptr),
                                                            x->close_display);
  if (!display) return std::nullopt;
  const Window root = DefaultRootWindow(display.get());
  const Area area = first_monitor(*x, display.get(), root);
  // A zero size, as when the attributes request failed and left them zeroed, would make XGetImage
  // fail, so it stops here.
  if (area.width == 0 || area.height == 0) return std::nullopt;
  XImage* image = x->get_image(display.get(), root, area.x, area.y, area.width, area.height,
                               AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  // The image is owned before the format check, so the early return below still destroys it.
  const std::shared_ptr<const unsigned char> data(
      reinterpret_cast<const unsigned char*>(image->data),
      [image](const unsigned char*) { XDestroyImage(image); });
  if (!is_bgrx(*image)) return std::nullopt;
  return ScreenPixels{image->width, image->height, static_cast<std::size_t>(image->bytes_per_line),
                      data};
}

std::vector<std::vector<std::string>> screenshot_commands(const std::filesystem::path& file) {
  // Tried in this order by the caller; each takes the output file as its last argument.
  static const std::vector<std::vector<std::string>> tools = {
      {"grim"},
      {"gnome-screenshot", "-f"},
      {"spectacle", "-b", "-n", "-o"},
      {"import", "-window", "root"},
      {"scrot"},
  };
  std::vector<std::vector<std::string>> commands;
  // Taken by value, so rewriting the program name and appending the file leave the static table
  // unchanged.
  for (std::vector<std::string> command : tools) {
    const std::optional<std::filesystem::path> program = find_program(command.front());
    // Programs not on the search path are left out, so the list can be empty.
    if (!program) continue;
    command.front() = program->string();
    command.push_back(file.string());
    commands.push_back(std::move(command));
  }
  return commands;
}

}  // namespace pellora::actions
