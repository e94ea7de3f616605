#pragma once

// Child processes: the system shell of the "shell" action and the outside programs the desktop
// actions start. One implementation per platform (process_posix.cpp, process_win32.cpp).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::actions {

// How long an outside program (opener, notifier, screenshot tool) may run before it is killed.
inline constexpr std::chrono::seconds OUTSIDE_LIMIT{20};
// How long the output of a killed command is still collected.
inline constexpr std::chrono::seconds DRAIN_LIMIT{5};

struct ShellRun {
  bool started = false;  // false: exit_code is 127 and err holds the reason
  int exit_code = 0;     // exit status, the negative signal number, or 124 after a time-out
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs `command` through the system shell in `cwd` (empty: the current folder) as the leader of a
// new process group, input from the null device, both outputs read whole. Past `limit` the whole
// group is killed and what arrives within DRAIN_LIMIT is kept. Returns with the child reaped.
ShellRun run_shell(const std::string& command, const std::filesystem::path& cwd,
                   std::chrono::duration<double> limit);

// Runs a program (looked up on the search path) with its output discarded for at most `limit`:
// its exit status, or nothing when it could not be started or had to be killed.
std::optional<int> run_program(const std::vector<std::string>& argv,
                               std::chrono::duration<double> limit = OUTSIDE_LIMIT);

// Starts a program that outlives the call, such as a web browser, output discarded; true when
// it was started.
bool start_program(const std::vector<std::string>& argv);

// The full path of `name` when it is an executable file on the program search path.
std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace pellora::actions
