#include "actions/desktop.h"
#include "actions/process.h"

namespace pellora::actions {

bool open_with_desktop(const std::string& url) {
  return run_program({"open", url}) == 0;
}

// AppleScript's "open location" hands the URL to the default browser.
bool open_in_browser(const std::string& url) {
  std::string quoted;
  for (const char character : url) {
    if (character == '\\' || character == '"') quoted.push_back('\\');
    quoted.push_back(character);
  }
  return run_program({"osascript", "-e", "open location \"" + quoted + "\""}) == 0;
}

}  // namespace pellora::actions
