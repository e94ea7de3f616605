#include <cstdlib>

#include "actions/desktop.h"
#include "actions/process.h"

namespace pellora::actions {
namespace {

// Graphical browsers are only worth starting when there is a display to show them on.
bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const char* value = std::getenv(name); value && *value) return true;
  }
  return false;
}

// One entry of $BROWSER: its words, with "%s" replaced by the URL or the URL added at the end;
// nothing for an empty entry.
std::vector<std::string> browser_command(std::string_view entry, const std::string& url) {
  std::vector<std::string> words;
  bool placed = false;
  for (std::size_t begin = entry.find_first_not_of(" \t"); begin != std::string_view::npos;) {
    const std::size_t end = std::min(entry.find_first_of(" \t", begin), entry.size());
    std::string word(entry.substr(begin, end - begin));
    if (const std::size_t mark = word.find("%s"); mark != std::string::npos) {
      word.replace(mark, 2, url);
      placed = true;
    }
    words.push_back(std::move(word));
    begin = entry.find_first_not_of(" \t", end);
  }
  if (!words.empty() && !placed) words.push_back(url);
  return words;
}

// The user's choice in $BROWSER (entries separated by ":") first, then the system's default.
std::vector<std::vector<std::string>> browser_commands(const std::string& url) {
  std::vector<std::vector<std::string>> commands;
  const char* chosen = std::getenv("BROWSER");
  for (std::string_view entries = chosen ? chosen : ""; !entries.empty();) {
    const std::size_t end = std::min(entries.find(':'), entries.size());
    std::vector<std::string> command = browser_command(entries.substr(0, end), url);
    if (!command.empty()) commands.push_back(std::move(command));
    entries.remove_prefix(std::min(end + 1, entries.size()));
  }
  if (has_display()) {
    for (const char* name : {"x-www-browser", "firefox", "chromium"})
      commands.push_back({name, url});
  }
  return commands;
}

}  // namespace

bool open_with_desktop(const std::string& url) {
  const std::optional<std::filesystem::path> opener = find_program("xdg-open");
  return opener && run_program({opener->string(), url}) == 0;
}

bool open_in_browser(const std::string& url) {
  for (const std::vector<std::string>& command : browser_commands(url)) {
    if (find_program(command.front()) && start_program(command)) return true;
  }
  return false;
}

}  // namespace pellora::actions
