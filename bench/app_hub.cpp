// The desktop as a device on the hub, measured end to end with real processes: a local
// pellora-relay, a `pellora-desktop serve` and, as the baseline, a device written in Node with
// `ws` (bench/hub_device.js); the caller is a HubClient in this process.
//
//   bench_app_hub [--idle-seconds N] [--calls N] [--rounds N] [--no-baseline]
//                 [--serve-env NAME=VALUE]...
//
// --serve-env sets a variable for the serve process only, e.g. a GLIBC_TUNABLES experiment.
// Measures: "info" round trips; 8 MiB "file.get" round trips (wall, and the device process's CPU
// from /proc/PID/stat); idle memory and CPU of the connected device; memory two seconds after a
// 16 MiB message. The baseline needs `node` and the npm package `ws` reachable through NODE_PATH
// (else bench/node_modules); without them it is skipped.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "actions/actions.h"
#include "cloud/cloud.h"
#include "config/config.h"
#include "hub/hub.h"
#include "timing.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/thread.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using bench::median;
using bench::time_ms;
using pellora::hub::HubClient;

// The same identifier is used for every sign-in; sign_in reads its code from the relay's output.
constexpr const char* IDENTIFIER = "bench@example.org";
// Sizes the single large file.put further down.
constexpr std::size_t MAX_FRAME = 16 * 1024 * 1024;
// The desktop's keep-alive period: the only activity expected while idle.
constexpr int PING_SECONDS = 25;

// Ends the run: main catches it, and unwinding stops the child processes and removes the folder.
[[noreturn]] void die(const std::string& message) {
  // Throwing rather than exiting lets the Child and TempFolder destructors stop processes and
  // delete the folder.
  throw std::runtime_error(message);
}

// What an interrupt must clean up, since it ends the process without unwinding.
struct Leftovers {
  std::mutex lock;
  std::vector<pid_t> children;
  fs::path folder;
};
Leftovers& leftovers() {
  // Allocated once and never deleted, so the detached signal thread can still lock it while static
  // objects are being destroyed.
  static Leftovers* instance = new Leftovers();
  return *instance;
}

const std::vector<int> STOP_SIGNALS{SIGINT, SIGTERM, SIGHUP};

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : STOP_SIGNALS) sigaddset(&set, signal);
  return set;
}

// Blocks the stop signals in every thread started from now on; one thread waits for them, kills
// the children and removes the folder.
void watch_interrupts() {
  const sigset_t set = stop_signal_set();
  // The mask is set on the calling thread before the watcher starts, and threads inherit it;
  // sigwait only receives these signals reliably when every thread blocks them, so this must run
  // before any other thread starts.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pellora::util::start_thread("bench-signals", [set] {
    int received = 0;
    // The exit status follows the shell convention: SIGINT (2) gives 130.
    sigwait(&set, &received);
    Leftovers& left = leftovers();
    const std::lock_guard guard(left.lock);
    // Each child runs in its own session, so a terminal's interrupt does not reach it and it must
    // be killed here.
    for (pid_t pid : left.children) ::kill(pid, SIGKILL);
    std::error_code ignored;
    if (!left.folder.empty()) fs::remove_all(left.folder, ignored);
    ::_exit(128 + received);
  }).detach();
}

// A child process with its own session, its standard output on a pipe (or in a file) and its
// standard error in a file; stopped with `stop_signal` when destroyed.
class Child {
 public:
  struct Launch {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;  // added to this process's environment
    fs::path stdout_file;                    // empty: a pipe read with next_line
    fs::path stderr_file;
    // SIGTERM unless the launcher asks otherwise; serve is launched with SIGINT.
    int stop_signal = SIGTERM;
  };

  explicit Child(Launch launch) : stop_signal_(launch.stop_signal) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null so no child waits on the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int out[2] = {-1, -1};
    if (launch.stdout_file.empty()) {
      // O_CLOEXEC keeps both pipe ends out of every child except as the duplicated descriptor 1; a
      // stray write end in another child would keep the pipe open and prevent end-of-file.
      if (pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, launch.stdout_file.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, launch.stderr_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Without an empty mask the child would inherit the stop signals this process blocks and
    // ignore the stop signal sent by stop().
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);

    // The pointer vectors point into env_text and launch.argv, which must outlive the spawn call.
    std::vector<std::string> env_text = environment(launch.env);
    std::vector<char*> argv = pointers(launch.argv);
    std::vector<char*> envp = pointers(env_text);
    const int error = posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent closes its write end so that reads see end-of-file once the child exits.
    if (out[1] >= 0) ::close(out[1]);
    // Stays -1 when output goes to a file; next_line is only meant for pipe children.
    out_ = out[0];
    if (error != 0) die("cannot start " + launch.argv[0] + ": " + std::strerror(error));
    const std::lock_guard guard(leftovers().lock);
    // Registered so the interrupt thread can kill it.
    leftovers().children.push_back(pid_);
  }
  // A Child owns a process and a descriptor, so it cannot be copied.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    stop();
    if (out_ >= 0) ::close(out_);
  }

  pid_t pid() const { return pid_; }

  // The next line of its standard output, or nothing at its end or after `timeout`.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout) {
    // One deadline covers every read made for this line.
    const auto deadline = bench::Clock::now() + timeout;
    for (;;) {
      // One read can bring several lines, so buffered lines are returned before reading again.
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - bench::Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{out_, POLLIN, 0};
      // A poll timeout or interruption loops back to the deadline check.
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t count = ::read(out_, chunk, sizeof chunk);
      // End-of-file or a read error ends the output.
      if (count <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(count));
    }
  }

  // The first line that starts with `prefix`, without the prefix.
  std::string wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout) {
    // Each next_line gets a fresh timeout, so a process that keeps printing other lines can be
    // waited on for longer than `timeout` in total; non-matching lines are dropped.
    while (auto line = next_line(timeout)) {
      if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
    }
    // Reached when output ends or one line takes longer than the timeout.
    die("no line \"" + prefix + "...\" from process " + std::to_string(pid_));
  }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    // WNOHANG reaps the child only if it has ended; a death by SIGTERM (15) is recorded as 143.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      forget(pid_);
      pid_ = -1;
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return pid_ > 0;
  }

  // Its exit status once it has ended, or -1 when it is still running after `timeout`.
  int exit_status(std::chrono::milliseconds timeout) {
    const auto deadline = bench::Clock::now() + timeout;
    while (running() && bench::Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return running() ? -1 : exit_status_;
  }

  void stop() {
    // An already reaped child makes this a no-op, so the destructor may follow an explicit stop.
    if (!running()) return;
    ::kill(pid_, stop_signal_);
    // A grace period of up to 100 × 50 ms = 5 s before SIGKILL.
    for (int tries = 0; tries < 100 && running(); ++tries) std::this_thread::sleep_for(50ms);
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      // The blocking waitpid bypasses running(), so the pid must be forgotten here.
      forget(pid_);
    }
    pid_ = -1;
  }

 private:
  // Removes the pid from the interrupt thread's list, under its lock.
  static void forget(pid_t pid) {
    const std::lock_guard guard(leftovers().lock);
    std::erase(leftovers().children, pid);
  }

  // Names given in `extra` replace inherited entries of the same name: those are dropped, then the
  // given pairs are appended.
  static std::vector<std::string> environment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry) {
      const std::string text = *entry;
      if (!extra.contains(text.substr(0, text.find('=')))) result.push_back(text);
    }
    for (const auto& [name, value] : extra) result.push_back(name + "=" + value);
    return result;
  }

  // Returns a null-terminated list for argv or envp that points into `texts`, so `texts` must stay
  // alive and unchanged.
  static std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
  }

  pid_t pid_ = -1;
  int exit_status_ = -1;
  int out_ = -1;
  // Bytes read past the last returned line.
  std::string buffer_;
  int stop_signal_;
};

// What /proc tells about a process.
struct Usage {
  double cpu_ms = 0;  // user + system, from /proc/PID/stat (clock ticks)
  double run_ms = 0;  // time on a CPU of the threads alive now, from schedstat (nanoseconds)
  double rss_mb = 0;
  double hwm_mb = 0;
};

// An unreadable path yields an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

double status_mb(const std::string& status, const std::string& key) {
  // /proc status values are in kB, so "VmRSS:   10240 kB" gives 10.0; a missing key gives 0.
  const auto at = status.find(key + ":");
  return at == std::string::npos ? 0 : std::atof(status.c_str() + at + key.size() + 1) / 1024.0;
}

Usage usage(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  Usage result;
  const std::string stat = read_text(proc / "stat");
  // The command name in parentheses can contain spaces, so parsing starts after the last ')'; +2
  // skips ") ", and the first field left is the state.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // utime and stime are fields 14 and 15 of the stat line, counted from the pid as field 1.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) stime = std::stoull(field);
  }
  // Ticks to milliseconds: 37 ticks at 100 ticks per second is 370 ms.
  result.cpu_ms =
      1000.0 * static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::error_code error;
  // The first number in each thread's schedstat is nanoseconds on a CPU; a missing task folder
  // leaves run_ms at 0.
  for (const auto& task : fs::directory_iterator(proc / "task", error)) {
    result.run_ms += std::atof(read_text(task.path() / "schedstat").c_str()) / 1e6;
  }
  const std::string status = read_text(proc / "status");
  result.rss_mb = status_mb(status, "VmRSS");
  result.hwm_mb = status_mb(status, "VmHWM");
  return result;
}

// Takes the value at index fraction × n, clamped to the last one: with 1000 samples, 0.5 picks
// index 500 and 0.99 picks index 990.
double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()))];
}

// A temporary folder removed with its content at the end of the run.
struct TempFolder {
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "pellora-bench-hub-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place.
    if (!::mkdtemp(pattern.data())) die("mkdtemp failed");
    path = pattern;
    const std::lock_guard guard(leftovers().lock);
    // Recorded so an interrupt also removes it.
    leftovers().folder = path;
  }
  ~TempFolder() {
    // The lock keeps removal from racing with the interrupt thread.
    const std::lock_guard guard(leftovers().lock);
    std::error_code ignored;
    fs::remove_all(path, ignored);
    leftovers().folder.clear();
  }
  fs::path path;
};

// Signs a new key in to the relay with a code read from its output.
std::string sign_in(const pellora::cloud::Cloud& cloud, Child& relay, const std::string& label) {
  // The code must be requested before reading the line the relay prints for it.
  cloud.request_code(IDENTIFIER);
  const std::string code = relay.wait_for_line(std::string("code for ") + IDENTIFIER + ": ", 10s);
  return pellora::util::as_text(cloud.verify(IDENTIFIER, code, label), "api_key");
}

bool device_online(const HubClient& hub, const std::string& id) {
  for (const json::object& device : hub.others()) {
    // A device missing from the list counts as offline.
    if (pellora::util::as_text(device, "id") == id) return pellora::util::truthy(device, "online");
  }
  return false;
}

std::string random_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // A fixed seed gives the same pseudo-random bytes every run; only whole 8-byte words are filled,
  // so a shorter tail stays zero.
  std::mt19937_64 generator(42);
  for (std::size_t index = 0; index + 8 <= size; index += 8) {
    const std::uint64_t value = generator();
    std::memcpy(bytes.data() + index, &value, 8);
  }
  return bytes;
}

// Whether `node` can load `ws` with this NODE_PATH.
bool node_ready(const std::string& node_path, const fs::path& folder) {
  // Output goes to files, so no pipe is needed; status 0 means `require('ws')` succeeded within 10
  // s.
  Child probe({{"node", "-e", "require('ws')"},
               {{"NODE_PATH", node_path}},
               folder / "probe.out",
               folder / "probe.err"});
  return probe.exit_status(10s) == 0;
}

// The CPU fields are sums over rounds, divided by the round count when reported.
struct FileRounds {
  std::vector<double> wall_ms;
  double cpu_ms = 0;    // the device process, per round trip
  double relay_ms = 0;  // the relay process, per round trip
};

void file_round(HubClient& caller, const std::string& device, const std::string& path,
                std::size_t expected, pid_t device_pid, pid_t relay_pid, FileRounds& rounds) {
  // Both CPU figures are deltas of stat ticks around one call, so each is only as fine as a clock
  // tick.
  const Usage device_before = usage(device_pid), relay_before = usage(relay_pid);
  json::object body;
  rounds.wall_ms.push_back(time_ms([&] {
    body = caller.call(device, "file.get", {{"path", path}}, std::chrono::seconds(60));
  }));
  rounds.cpu_ms += usage(device_pid).cpu_ms - device_before.cpu_ms;
  rounds.relay_ms += usage(relay_pid).cpu_ms - relay_before.cpu_ms;
  const auto* data = body.if_contains("data");
  // Checks the reply against the base64 length of the whole file: 8388608 bytes gives 11184812
  // characters.
  if (!data || !data->is_string() || data->as_string().size() != (expected + 2) / 3 * 4) {
    die("file.get came back without the whole file");
  }
}

struct Idle {
  Usage start, end;
  int active_seconds = 0;  // one-second samples in which the process ran at all
  double busiest_ms = 0;
};

// `idle` must be as long as `pids`. Each second reads every process's usage; a second counts as
// active when schedstat run time grew, and the largest one-second growth is kept.
void sample_idle(const std::vector<pid_t>& pids, int seconds, std::vector<Idle>& idle) {
  for (std::size_t index = 0; index < pids.size(); ++index) idle[index].start = usage(pids[index]);
  std::vector<Usage> last(idle.size());
  for (std::size_t index = 0; index < pids.size(); ++index) last[index] = idle[index].start;
  for (int second = 0; second < seconds; ++second) {
    std::this_thread::sleep_for(1s);
    for (std::size_t index = 0; index < pids.size(); ++index) {
      const Usage now = usage(pids[index]);
      const double ran = now.run_ms - last[index].run_ms;
      if (ran > 0) ++idle[index].active_seconds;
      idle[index].busiest_ms = std::max(idle[index].busiest_ms, ran);
      last[index] = now;
    }
  }
  for (std::size_t index = 0; index < pids.size(); ++index) idle[index].end = last[index];
}

// A missing value prints as "-".
std::string cell(std::optional<double> value, const char* format = "%.2f") {
  if (!value) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, *value);
  return text;
}

std::optional<double> ratio(double ours, std::optional<double> theirs) {
  // No ratio without a baseline, or with a zero baseline, so nothing divides by zero.
  if (!theirs || *theirs == 0) return std::nullopt;
  return ours / *theirs;
}

// Prints this device, the node device and ours divided by theirs.
void row(const char* label, double ours, std::optional<double> node, const char* format = "%.2f") {
  const auto share = ratio(ours, node);
  std::printf("%-40s %12s %12s %9s\n", label, cell(ours, format).c_str(),
              cell(node, format).c_str(), share ? cell(share, "%.2fx").c_str() : "-");
}

void goal(const char* text, bool met, const std::string& measured) {
  std::printf("  [%s] %-52s %s\n", met ? "met " : "MISS", text, measured.c_str());
}

struct Arguments {
  int idle_seconds = 60;
  int calls = 1000;
  int rounds = 10;
  bool baseline = true;
  std::map<std::string, std::string> serve_env;
};

// Counts are clamped to at least 1, so a non-number also gives 1; an unknown option or a missing
// value prints usage and exits with 2.
Arguments parse(int argc, char** argv) {
  Arguments arguments;
  for (int index = 1; index < argc; ++index) {
    const std::string argument = argv[index];
    const bool has_value = index + 1 < argc;
    if (argument == "--idle-seconds" && has_value) {
      arguments.idle_seconds = std::max(1, std::atoi(argv[++index]));
    } else if (argument == "--calls" && has_value) {
      arguments.calls = std::max(1, std::atoi(argv[++index]));
    } else if (argument == "--rounds" && has_value) {
      arguments.rounds = std::max(1, std::atoi(argv[++index]));
    } else if (argument == "--no-baseline") {
      arguments.baseline = false;
    } else if (argument == "--serve-env" && has_value &&
               std::strchr(argv[index + 1], '=') != nullptr) {
      const std::string assignment = argv[++index];
      const auto equals = assignment.find('=');
      // Splits at the first '=', so the value may itself contain '='.
      arguments.serve_env[assignment.substr(0, equals)] = assignment.substr(equals + 1);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--idle-seconds N] [--calls N] [--rounds N] [--no-baseline] "
                   "[--serve-env NAME=VALUE]...\n",
                   argv[0]);
      std::exit(2);
    }
  }
  return arguments;
}

int run(const Arguments& arguments) {
  // Declared first, so it is destroyed last, after every Child has been stopped.
  TempFolder temp;
  const fs::path& folder = temp.path;

  // Port 0 lets the system pick a port; the relay's output stays on a pipe so its listening line
  // and sign-in codes can be read.
  Child relay(
      {{PELLORA_RELAY_BIN, "--listen", "127.0.0.1:0", "--data", (folder / "relay").string()},
       {},
       {},
       folder / "relay.log"});
  const std::string base = relay.wait_for_line("pellora-relay listening on ", 20s);
  const pellora::cloud::Cloud signing(base);

  // The device under test: `serve` with a home of its own, signed in with a key of its own.
  pellora::config::Config config;
  config.cloud_base = base;
  config.api_key = sign_in(signing, relay, "serve");
  config.name = "bench serve";
  config.downloads = (folder / "downloads").string();
  fs::create_directories(folder / "serve");
  // serve reads this file from the home that PELLORA_HOME gives it below; that setting replaces
  // any --serve-env value for the same name.
  std::ofstream(folder / "serve" / pellora::config::PATH_NAME)
      << pellora::config::file_text(config);
  std::map<std::string, std::string> serve_env = arguments.serve_env;
  serve_env["PELLORA_HOME"] = (folder / "serve").string();
  // serve's output goes to files, which are shown if it never comes online.
  Child serve({{PELLORA_DESKTOP_BIN, "serve"},
               serve_env,
               folder / "serve.out",
               folder / "serve.err",
               SIGINT});

  // The caller signs in with a key of its own, separate from serve's.
  const pellora::cloud::Cloud cloud(base, sign_in(signing, relay, "caller"));
  HubClient caller(cloud.hub_url(), cloud.api_key(), "pc-" + pellora::util::random_id(12),
                   "bench caller", {});
  caller.start();
  if (!caller.wait_connected(20s)) die("the caller did not connect: " + caller.last_error());

  std::optional<Child> node;
  const std::string node_id = "pc-" + pellora::util::random_id(12);
  if (arguments.baseline) {
    const char* node_path = std::getenv("NODE_PATH");
    // Without NODE_PATH, node_modules next to this source file is used.
    const fs::path here = fs::path(__FILE__).parent_path();
    const std::string modules = node_path ? node_path : (here / "node_modules").string();
    if (node_ready(modules, folder)) {
      node.emplace(Child::Launch{
          {"node", (here / "hub_device.js").string(), cloud.hub_url(), node_id},
          {{"NODE_PATH", modules}, {"PELLORA_BENCH_KEY", sign_in(signing, relay, "node")}},
          {},
          folder / "node.err"});
      // The node device must print a line starting with "ready", or the run ends.
      node->wait_for_line("ready", 20s);
    } else {
      std::printf(
          "Node baseline skipped: `node` or its `ws` package is missing. Get them with\n"
          "  apt-get install nodejs npm && npm install --prefix %s ws\n"
          "(or point NODE_PATH at a node_modules folder that holds ws).\n\n",
          here.string().c_str());
    }
  }
  // Waits until the caller sees serve's configured device id online.
  if (!pellora::hub::wait_for([&] { return device_online(caller, config.device_id); }, 30s)) {
    die("the serve process did not come online:\n" + read_text(folder / "serve.out") +
        read_text(folder / "serve.err"));
  }
  if (node && !pellora::hub::wait_for([&] { return device_online(caller, node_id); }, 10s)) {
    die("the node device did not come online");
  }
  std::printf("relay %s; serve pid %d%s\n", base.c_str(), serve.pid(),
              node ? (", node pid " + std::to_string(node->pid())).c_str() : "");

  // Idle first, before any large message has passed.
  std::this_thread::sleep_for(2s);
  // idle[0] is serve; idle[1] is the node device when there is one.
  std::vector<pid_t> idle_pids{serve.pid()};
  if (node) idle_pids.push_back(node->pid());
  std::vector<Idle> idle(idle_pids.size());
  std::printf("idle for %d s...\n", arguments.idle_seconds);
  // Flushed so the message appears before the long idle wait even when output is piped.
  std::fflush(stdout);
  sample_idle(idle_pids, arguments.idle_seconds, idle);

  // "info" round trips.
  for (int index = 0; index < 20; ++index) caller.call(config.device_id, "info");
  // Twenty unmeasured calls come first; each sample is in microseconds.
  std::vector<double> info_us;
  info_us.reserve(arguments.calls);
  for (int index = 0; index < arguments.calls; ++index) {
    info_us.push_back(1000 * time_ms([&] { caller.call(config.device_id, "info"); }));
  }
  std::vector<double> node_info_us;
  if (node) {
    for (int index = 0; index < 20; ++index) caller.call(node_id, "info");
    for (int index = 0; index < arguments.calls; ++index) {
      node_info_us.push_back(1000 * time_ms([&] { caller.call(node_id, "info"); }));
    }
  }

  // 8 MiB file.get, interleaved between the two devices.
  const std::string file = (folder / "file.bin").string();
  // FILE_LIMIT is the largest file file.get accepts.
  const std::size_t file_size = pellora::actions::FILE_LIMIT;
  std::ofstream(file, std::ios::binary) << random_bytes(file_size);
  FileRounds ours, theirs, warm;
  // Two warm-up rounds per device go into `warm` and are never reported.
  for (int round = 0; round < 2; ++round) {
    file_round(caller, config.device_id, file, file_size, serve.pid(), relay.pid(), warm);
    if (node) file_round(caller, node_id, file, file_size, node->pid(), relay.pid(), warm);
  }
  // Alternating the devices each round exposes both to the same conditions.
  for (int round = 0; round < arguments.rounds; ++round) {
    file_round(caller, config.device_id, file, file_size, serve.pid(), relay.pid(), ours);
    if (node) file_round(caller, node_id, file, file_size, node->pid(), relay.pid(), theirs);
  }
  std::this_thread::sleep_for(2s);
  const Usage after_files = usage(serve.pid());
  const Usage node_after_files = node ? usage(node->pid()) : Usage{};

  // One 16 MiB message: a file.put whose call, as the hub forwards it, is just under the limit.
  const std::size_t encoded = (MAX_FRAME - 4096) / 4 * 4;
  // The length from the line above is a multiple of 4: (16777216 − 4096) / 4 × 4 = 16773120,
  // leaving 4096 bytes for the rest of the message.
  const std::string put_data(encoded, 'A');
  const Usage before_put = usage(serve.pid());
  const double put_ms = time_ms([&] {
    caller.call(config.device_id, "file.put",
                {{"path", (folder / "put.bin").string()}, {"data", put_data}, {"force", true}},
                std::chrono::seconds(60));
  });
  std::this_thread::sleep_for(2s);
  const Usage after_put = usage(serve.pid());

  // The caller stops first, then the devices, then the relay they connect through.
  caller.stop();
  if (node) node->stop();
  serve.stop();
  relay.stop();

  const double rounds = arguments.rounds;
  const double idle_rss = idle[0].end.rss_mb;
  // Calls `pick` only when the node device exists, so lambdas reading idle[1] or `theirs` never
  // run without it.
  const auto node_value = [&](auto pick) -> std::optional<double> {
    if (!node) return std::nullopt;
    return pick();
  };
  const std::optional<double> node_wall = node_value([&] { return median(theirs.wall_ms); });
  const std::optional<double> node_cpu = node_value([&] { return theirs.cpu_ms / rounds; });
  const double our_wall = median(ours.wall_ms);
  const double our_cpu = ours.cpu_ms / rounds;
  const double idle_cpu = idle[0].end.cpu_ms - idle[0].start.cpu_ms;
  const double idle_run = idle[0].end.run_ms - idle[0].start.run_ms;
  // Rounds up: a 60 s window with 25 s pings expects (60 + 24) / 25 = 3 pings.
  const int pings = (arguments.idle_seconds + PING_SECONDS - 1) / PING_SECONDS;

  std::printf("\n%-40s %12s %12s %9s\n", "measure", "serve", "node ws", "ratio");
  row("info round trip p50 (us)", percentile(info_us, 0.5),
      node_value([&] { return percentile(node_info_us, 0.5); }), "%.0f");
  row("info round trip p99 (us)", percentile(info_us, 0.99),
      node_value([&] { return percentile(node_info_us, 0.99); }), "%.0f");
  row("8 MiB file.get wall, median (ms)", our_wall, node_wall);
  row("8 MiB file.get device CPU (ms/trip)", our_cpu, node_cpu);
  row("8 MiB file.get relay CPU (ms/trip)", ours.relay_ms / rounds,
      node_value([&] { return theirs.relay_ms / rounds; }));
  row("idle RSS (MB)", idle_rss, node_value([&] { return idle[1].end.rss_mb; }));
  row("idle CPU over the window (ms, stat)", idle_cpu,
      node_value([&] { return idle[1].end.cpu_ms - idle[1].start.cpu_ms; }));
  row("idle CPU over the window (ms, schedstat)", idle_run,
      node_value([&] { return idle[1].end.run_ms - idle[1].start.run_ms; }), "%.3f");
  row("idle: seconds with any CPU", idle[0].active_seconds,
      node_value([&] { return double(idle[1].active_seconds); }), "%.0f");
  row("RSS 2 s after the 8 MiB rounds (MB)", after_files.rss_mb,
      node_value([&] { return node_after_files.rss_mb; }));
  row("peak RSS so far (MB)", after_files.hwm_mb,
      node_value([&] { return node_after_files.hwm_mb; }));
  std::printf("16 MiB file.put: %.1f ms; RSS %.1f MB before, %.1f MB 2 s after, peak %.1f MB\n",
              put_ms, before_put.rss_mb, after_put.rss_mb, after_put.hwm_mb);
  std::printf("idle window: %d s, pings expected: %d\n\n", arguments.idle_seconds, pings);

  std::printf("goals:\n");
  if (node) {
    goal("8 MiB round trip <= 0.6x the node device's wall time", our_wall <= 0.6 * *node_wall,
         cell(our_wall / *node_wall, "%.2fx"));
    goal("8 MiB round trip <= 0.25x the node device's CPU", our_cpu <= 0.25 * *node_cpu,
         cell(our_cpu / *node_cpu, "%.2fx"));
  }
  goal("idle RSS <= 16 MB", idle_rss <= 16, cell(idle_rss, "%.1f MB"));
  // Allows one active second beyond the expected pings: up to 4 in a 60 s window.
  goal("no measurable CPU between pings", idle[0].active_seconds <= pings + 1,
       std::to_string(idle[0].active_seconds) + " active seconds of " +
           std::to_string(arguments.idle_seconds));
  goal("RSS within 20 MB of idle 2 s after a 16 MiB message", after_put.rss_mb - idle_rss <= 20,
       cell(after_put.rss_mb - idle_rss, "%+.1f MB"));
  // Returns 0 whether or not the goals are met.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments arguments = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  // Must come before run() so every thread started later inherits the blocked stop signals;
  // SIGPIPE is ignored above so writes to closed sockets fail instead of killing the process.
  watch_interrupts();
  try {
    return run(arguments);
  } catch (const std::exception& error) {
    // Failures from die() and other exceptions end up here, after unwinding has stopped the
    // children.
    std::fprintf(stderr, "bench_app_hub: %s\n", error.what());
    return 1;
  }
}
