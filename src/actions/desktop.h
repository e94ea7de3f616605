#pragma once

// What the desktop actions need of the platform, one small seam per facility:
// open_*.cpp, notify_*.cpp and screen_*.cpp for Linux desktops (x11), macOS and Windows.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/image.h"

namespace pellora::actions {

// Hands a URL to the desktop's opener; true when it accepted it in time.
bool open_with_desktop(const std::string& url);
// Starts the default web browser on a URL; true when a browser was started.
bool open_in_browser(const std::string& url);

// Shows a desktop notification; true when it was shown.
bool show_notification(std::string_view title, std::string_view text);

// The first monitor (not the area of all monitors together); nothing when there is no display or
// the facility is missing.
std::optional<ScreenPixels> grab_first_monitor();
// The outside screenshot commands to try, in order, each ending with the picture file's path.
std::vector<std::vector<std::string>> screenshot_commands(const std::filesystem::path& file);

}  // namespace pellora::actions
