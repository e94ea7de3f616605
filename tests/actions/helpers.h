#pragma once

// Shared pieces of the actions tests: environment changes undone at the end of a test, small
// executable scripts that stand in for outside programs, a view of the process table, and a
// private X server.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/scoped_env.h"

namespace pellora::actions::testing {

using pellora::testing::ScopedEnv;


// Writes an executable /bin/sh script.
void write_script(const std::filesystem::path& path, const std::string& body);

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

// Waits (up to a minute) until the file exists and is not empty, for programs started detached.
bool wait_for_file(const std::filesystem::path& path);

// Waits (up to ten seconds) for a killed group to finish dying: a killed process closes its
// descriptors a moment before it turns into a zombie. True when no member is left alive.
bool group_ends(pid_t group);
// Children of this process, zombies included.
std::vector<pid_t> children_of_this_process();
// Runs `body` on a thread of its own that has given up the power to bypass file permissions
// (capabilities are per thread on Linux), so permission failures show even when tests run as
// root. Rethrows what `body` throws.
void run_bound_by_permissions(const std::function<void()>& body);

// Number of open descriptors of this process.
std::size_t open_descriptor_count();

// An X server of its own (Xvfb) with one screen of the given size, on a free display number.
class Xvfb {
 public:
  Xvfb(int width, int height);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool running() const { return pid_ > 0 && !display_.empty(); }
  const std::string& display() const { return display_; }
  // Paints the left half of the screen pure red, so that a swap of red and blue shows.
  bool paint_left_half_red() const;

 private:
  int width_;
  int height_;
  pid_t pid_ = -1;
  std::string display_;
};

// Runs `call` and checks that it throws ActionError with this code and message.
void expect_action_error(const std::function<void()>& call, std::string_view code,
                         std::string_view message);

}  // namespace pellora::actions::testing
