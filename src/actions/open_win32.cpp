#include <shellapi.h>
#include <windows.h>

#include "actions/desktop.h"
#include "actions/paths.h"

namespace pellora::actions {
namespace {

bool shell_open(const std::string& url) {
  const std::wstring target = path_from_text(url).native();
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return result > 32;
}

}  // namespace

bool open_with_desktop(const std::string& url) {
  return shell_open(url);
}

// The shell's "open" is also how the default browser is reached.
bool open_in_browser(const std::string& url) {
  return shell_open(url);
}

}  // namespace pellora::actions
