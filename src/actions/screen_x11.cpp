#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <mutex>

#include "actions/desktop.h"
#include "actions/process.h"

namespace pellora::actions {
namespace {

struct Area {
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
};

int ignore_error(Display*, XErrorEvent*) {
  return 0;
}

// Xlib's default error handler ends the process; with this one a failed request only gives a
// null result, which sends the screenshot to the outside programs.
void prepare_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(ignore_error);
  });
}

std::optional<Area> randr_first_monitor(Display* display, Window root) {
  int event_base = 0;
  int error_base = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base)) return std::nullopt;
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
  if (!monitors) return std::nullopt;
  std::optional<Area> first;
  if (count > 0) {
    first = Area{monitors[0].x, monitors[0].y, static_cast<unsigned>(monitors[0].width),
                 static_cast<unsigned>(monitors[0].height)};
  }
  XRRFreeMonitors(monitors);
  return first;
}

// Without RandR the screen is a single monitor.
Area first_monitor(Display* display, Window root) {
  if (const std::optional<Area> monitor = randr_first_monitor(display, root)) return *monitor;
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, root, &attributes);
  return {0, 0, static_cast<unsigned>(attributes.width), static_cast<unsigned>(attributes.height)};
}

bool is_bgrx(const XImage& image) {
  return image.bits_per_pixel == 32 && image.byte_order == LSBFirst && image.red_mask == 0xff0000 &&
         image.green_mask == 0xff00 && image.blue_mask == 0xff;
}

}  // namespace

std::optional<ScreenPixels> grab_first_monitor() {
  prepare_xlib();
  const std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  if (!display) return std::nullopt;
  const Window root = DefaultRootWindow(display.get());
  const Area area = first_monitor(display.get(), root);
  if (area.width == 0 || area.height == 0) return std::nullopt;
  XImage* image =
      XGetImage(display.get(), root, area.x, area.y, area.width, area.height, AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  const std::shared_ptr<const unsigned char> data(
      reinterpret_cast<const unsigned char*>(image->data),
      [image](const unsigned char*) { XDestroyImage(image); });
  if (!is_bgrx(*image)) return std::nullopt;
  return ScreenPixels{image->width, image->height, static_cast<std::size_t>(image->bytes_per_line),
                      data};
}

std::vector<std::vector<std::string>> screenshot_commands(const std::filesystem::path& file) {
  static const std::vector<std::vector<std::string>> tools = {
      {"grim"},
      {"gnome-screenshot", "-f"},
      {"spectacle", "-b", "-n", "-o"},
      {"import", "-window", "root"},
      {"scrot"},
  };
  std::vector<std::vector<std::string>> commands;
  for (std::vector<std::string> command : tools) {
    const std::optional<std::filesystem::path> program = find_program(command.front());
    if (!program) continue;
    command.front() = program->string();
    command.push_back(file.string());
    commands.push_back(std::move(command));
  }
  return commands;
}

}  // namespace pellora::actions
