#include "actions/actions.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "actions/process.h"
#include "util/platform.h"
#include "util/text.h"
#include "util/version.h"

namespace pellora::actions {
namespace {

constexpr double DEFAULT_TIMEOUT = 120;
constexpr double MIN_TIMEOUT = 1;
constexpr double MAX_TIMEOUT = 900;

// The C++ standard and library the program was built with: the nearest thing it has to a
// language runtime.
std::string runtime_version() {
  std::string version = "C++" + std::to_string(__cplusplus / 100 % 100);
#if defined(_LIBCPP_VERSION)
  version += " (libc++ " + std::to_string(_LIBCPP_VERSION) + ")";
#elif defined(_GLIBCXX_RELEASE)
  version += " (libstdc++ " + std::to_string(_GLIBCXX_RELEASE) + ")";
#elif defined(_MSVC_STL_VERSION)
  version += " (MSVC STL " + std::to_string(_MSVC_STL_VERSION) + ")";
#endif
  return version;
}

double clamp_timeout(double timeout) {
  if (timeout == 0 || std::isnan(timeout)) return DEFAULT_TIMEOUT;
  return std::clamp(timeout, MIN_TIMEOUT, MAX_TIMEOUT);
}

}  // namespace

json::object info() {
  return {
      {"name", util::host_name()},
      {"os", util::system_name()},
      {"os_version", util::system_release()},
      {"arch", util::machine()},
      {"user", util::user_name()},
      {"home", path_text(util::user_home())},
      {"cwd", path_text(std::filesystem::current_path())},
      {"shell", shell_name()},
      {"runtime", runtime_version()},
      {"desktop", VERSION},
      {"actions", json::array(ACTIONS.begin(), ACTIONS.end())},
  };
}

std::string _text(std::string_view bytes) {
  return util::clip(util::valid_utf8(bytes), OUTPUT_LIMIT);
}

json::object shell(std::string_view command, const std::optional<std::string>& cwd,
                   double timeout) {
  if (util::trim(command).empty()) throw ActionError("usage", "a command is required");
  const auto start = std::chrono::steady_clock::now();
  const std::filesystem::path folder =
      cwd && !cwd->empty() ? expand(*cwd) : std::filesystem::path();
  const ShellRun run = run_shell(std::string(command), folder,
                                 std::chrono::duration<double>(clamp_timeout(timeout)));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::int64_t duration_ms =
      run.started ? std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() : 0;
  json::object result;
  result["exit_code"] = run.exit_code;
  result["stdout"] = _text(run.out);
  result["stderr"] = _text(run.err);
  result["timed_out"] = run.timed_out;
  result["duration_ms"] = duration_ms;
  return result;
}

}  // namespace pellora::actions
