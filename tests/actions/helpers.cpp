#include "helpers.h"

#include "actions/actions.h"

#include <gtest/gtest.h>
// After gtest: Xlib defines macros such as None that gtest uses as names.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "util/thread.h"

extern char** environ;

namespace pellora::actions::testing {
namespace {

struct ProcessFacts {
  pid_t pid;
  char state;
  pid_t parent;
  pid_t group;
};

// Fields of /proc/<pid>/stat after the command name, which may itself hold blanks.
std::optional<ProcessFacts> process_facts(const std::filesystem::path& folder) {
  std::ifstream stat(folder / "stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(name_end + 2));
  ProcessFacts facts{};
  facts.pid = std::stoi(line);
  fields >> facts.state >> facts.parent >> facts.group;
  return facts;
}

std::vector<ProcessFacts> process_table() {
  std::vector<ProcessFacts> table;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (const auto facts = process_facts(entry.path())) table.push_back(*facts);
  }
  return table;
}

// Processes that are alive (not zombies) in the process group `group`.
std::vector<pid_t> live_members(pid_t group) {
  std::vector<pid_t> members;
  for (const ProcessFacts& facts : process_table()) {
    if (facts.group == group && facts.state != 'Z' && facts.state != 'X') {
      members.push_back(facts.pid);
    }
  }
  return members;
}

}  // namespace

void write_script(const std::filesystem::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool wait_for_file(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < 600; ++attempt) {
    std::error_code error;
    if (std::filesystem::file_size(path, error) > 0 && !error) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool group_ends(pid_t group) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (live_members(group).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> children;
  for (const ProcessFacts& facts : process_table()) {
    if (facts.parent == ::getpid()) children.push_back(facts.pid);
  }
  return children;
}

void run_bound_by_permissions(const std::function<void()>& body) {
  std::exception_ptr failure;
  std::thread worker = util::start_thread("unprivileged", [&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) == 0) {
      data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
      ::syscall(SYS_capset, &header, data);
    }
    try {
      body();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Xvfb writes the display number it picked to the descriptor named by -displayfd.
Xvfb::Xvfb(int width, int height) : width_(width), height_(height) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // -noreset: the server would otherwise wipe the screen when the painting client leaves.
  std::vector<std::string> argv = {"Xvfb", "-displayfd", "3",   "-screen", "0",
                                   screen, "-nolisten",  "tcp", "-noreset"};
  std::vector<char*> arguments;
  for (std::string& argument : argv) arguments.push_back(argument.data());
  arguments.push_back(nullptr);
  // Tests narrow PATH to their own stand-ins, so the server is looked for where Debian puts it.
  const int failed =
      ::posix_spawn(&pid_, "/usr/bin/Xvfb", &actions, nullptr, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (failed) {
    pid_ = -1;
    ::close(ends[0]);
    return;
  }
  std::string number;
  pollfd ready{ends[0], POLLIN, 0};
  char character = 0;
  while (::poll(&ready, 1, 30000) > 0 && ::read(ends[0], &character, 1) == 1 && character != '\n') {
    number.push_back(character);
  }
  ::close(ends[0]);
  if (!number.empty()) display_ = ":" + number;
}

bool Xvfb::paint_left_half_red() const {
  Display* display = XOpenDisplay(display_.c_str());
  if (!display) return false;
  const Window root = DefaultRootWindow(display);
  GC context = XCreateGC(display, root, 0, nullptr);
  XSetForeground(display, context, 0xff0000);
  XFillRectangle(display, root, context, 0, 0, width_ / 2, height_);
  XFreeGC(display, context);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

void expect_action_error(const std::function<void()>& call, std::string_view code,
                         std::string_view message) {
  try {
    call();
    ADD_FAILURE() << "no error, expected " << code;
  } catch (const ActionError& error) {
    EXPECT_EQ(error.code(), code);
    EXPECT_EQ(error.message(), message);
  }
}

}  // namespace pellora::actions::testing
