// Cost of the shell action's spawn path against plain posix_spawn + waitpid of the same command,
// measured in one run with the two sides interleaved: `true` (the fixed overhead) and a command
// writing 250000 characters (reading output), whose baseline reads the pipe straight to its end.
//
//   bench_actions_shell [rounds]

#include <fcntl.h>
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

extern char** environ;

namespace {

using bench::Clock;
using bench::median;
using bench::time_ms;

// /bin/sh -c command, its standard output read to the end when `capture`, then reaped.
std::size_t plain_spawn(const char* command, bool capture) {
  int ends[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (capture) {
    if (pipe2(ends, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  }
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(command),
                  nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&actions);
  std::string out;
  if (capture) {
    close(ends[1]);
    char buffer[65536];
    for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;) out.append(buffer, got);
    close(ends[0]);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return out.size();
}

void compare(const char* label, int rounds, const std::function<void()>& ours,
             const std::function<void()>& baseline) {
  std::vector<double> our_samples, base_samples;
  for (int round = 0; round < rounds; ++round) {
    our_samples.push_back(time_ms(ours));
    base_samples.push_back(time_ms(baseline));
  }
  const double our_ms = median(our_samples);
  const double base_ms = median(base_samples);
  std::printf("%-34s ours %8.3f ms   baseline %8.3f ms   ratio %.2f\n", label, our_ms, base_ms,
              our_ms / base_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const char* big = "head -c 250000 /dev/zero | tr '\\0' a";
  using pellora::actions::shell;
  for (int warm = 0; warm < 10; ++warm) {
    shell("true");
    plain_spawn("true", false);
  }
  compare(
      "shell `true`", rounds, [] { shell("true"); }, [] { plain_spawn("true", false); });
  compare(
      "shell 250000 characters", rounds, [&] { shell(big); }, [&] { plain_spawn(big, true); });
  return 0;
}
