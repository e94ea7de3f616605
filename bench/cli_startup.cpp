// Start-up cost of commands that do no network work, against /bin/true (the floor) and
// `python3 -c pass` (what an interpreted program cannot beat), measured in one run.
//
//   bench_cli_startup [path/to/pellora-desktop] [runs]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Mean wall time of one run of the command, in milliseconds, output discarded.
double mean_ms(const std::vector<std::string>& command, int runs) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      std::fprintf(stderr, "cannot start %s\n", argv[0]);
      std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
  posix_spawn_file_actions_destroy(&actions);
  return spent.count() / runs;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : "build/pellora-desktop";
  const int runs = argc > 2 ? std::atoi(argv[2]) : 200;
  const auto home = std::filesystem::temp_directory_path() / "pellora-bench-home";
  setenv("PELLORA_HOME", home.c_str(), 1);

  mean_ms({program, "status"}, 5);  // warm the caches and write the first configuration
  const double floor = mean_ms({"/bin/true"}, runs);
  // The system's interpreter, not a version manager's shim in front of it.
  const std::string python3 =
      std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const double python = mean_ms({python3, "-c", "pass"}, runs);
  const double version = mean_ms({program, "--version"}, runs);
  const double status = mean_ms({program, "status"}, runs);

  std::printf("%-28s %8s %10s %10s\n", "command", "ms", "x true", "x python");
  const auto row = [&](const char* name, double ms) {
    std::printf("%-28s %8.2f %10.2f %10.2f\n", name, ms, ms / floor, ms / python);
  };
  row("/bin/true", floor);
  row("python3 -c pass", python);
  row("pellora-desktop --version", version);
  row("pellora-desktop status", status);
  std::filesystem::remove_all(home);
}
