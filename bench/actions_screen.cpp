// The in-process screenshot on a 2560x1440 Xvfb screen: the whole pipeline (grab, BGRX to RGB,
// bicubic scale to 1600x900, JPEG quality 80) against two baselines in the same run, the grab
// alone and the X dump program `xwd -root` (a plain grab written to /dev/null).
//
//   bench_actions_screen [rounds]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "timing.h"
#include "actions/desktop.h"

extern char** environ;

namespace {

using bench::Clock;
using bench::median;
using bench::time_ms;

// Starts Xvfb on a free display and points DISPLAY at it; the server's id, or -1. Like a real
// desktop, it does not reset when its last client leaves.
pid_t start_xvfb() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("Xvfb"),      const_cast<char*>("-displayfd"),
                  const_cast<char*>("3"),         const_cast<char*>("-screen"),
                  const_cast<char*>("0"),         const_cast<char*>("2560x1440x24"),
                  const_cast<char*>("-nolisten"), const_cast<char*>("tcp"),
                  const_cast<char*>("-noreset"),  nullptr};
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  std::string number;
  pollfd ready{ends[0], POLLIN, 0};
  char character = 0;
  while (!failed && poll(&ready, 1, 30000) > 0 && read(ends[0], &character, 1) == 1 &&
         character != '\n') {
    number.push_back(character);
  }
  close(ends[0]);
  if (failed || number.empty()) return -1;
  setenv("DISPLAY", (":" + number).c_str(), 1);
  return pid;
}

void xwd_root() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("xwd"), const_cast<char*>("-root"),
                  const_cast<char*>("-silent"), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xwd", &actions, nullptr, argv, environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const pid_t server = start_xvfb();
  if (server < 0) {
    std::fprintf(stderr, "cannot start Xvfb\n");
    return 1;
  }
  using namespace pellora::actions;
  std::vector<double> grabs, encodes, wholes, dumps;
  std::size_t jpeg_bytes = 0;
  for (int round = 0; round < rounds + 2; ++round) {
    std::optional<ScreenPixels> pixels;
    const double grab_ms = time_ms([&] { pixels = grab_first_monitor(); });
    if (!pixels) {
      std::fprintf(stderr, "the grab failed\n");
      return 1;
    }
    const double encode_ms = time_ms([&] { jpeg_bytes = encode_screen(*pixels).size(); });
    const double whole_ms = time_ms([] { take_screenshot(); });
    const double dump_ms = time_ms(xwd_root);
    if (round < 2) continue;
    dumps.push_back(dump_ms);
    grabs.push_back(grab_ms);
    encodes.push_back(encode_ms);
    wholes.push_back(whole_ms);
  }
  kill(server, SIGTERM);
  int status = 0;
  waitpid(server, &status, 0);
  std::printf("grab 2560x1440 (baseline)          %8.2f ms\n", median(grabs));
  std::printf("to RGB + scale + JPEG (%zu bytes)  %8.2f ms\n", jpeg_bytes, median(encodes));
  std::printf("xwd -root (baseline)               %8.2f ms\n", median(dumps));
  std::printf("take_screenshot, whole pipeline    %8.2f ms   ratio to grab %.2f, to xwd %.2f\n",
              median(wholes), median(wholes) / median(grabs), median(wholes) / median(dumps));
  return 0;
}
