#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "actions/process.h"
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "actions/actions.h"
#include "util/thread.h"

extern char** environ;

namespace pellora::actions {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

void check(int error, const char* what) {
  if (error != 0) fail(error, what);
}

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Descriptor read;
  Descriptor write;
};

// Both ends close on exec, so a child that another thread starts meanwhile inherits neither.
Pipe make_pipe() {
  int ends[2];
#ifdef __linux__
  if (::pipe2(ends, O_CLOEXEC) != 0) fail(errno, "pipe2");
#else
  if (::pipe(ends) != 0) fail(errno, "pipe");
  ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
#endif
  return {Descriptor(ends[0]), Descriptor(ends[1])};
}

// A descriptor that becomes readable when the process ends; none where the system has no such
// thing (the wait then falls back to short polls).
Descriptor exit_descriptor([[maybe_unused]] pid_t pid) {
#ifdef __linux__
  // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks the C linkage block for C++.
  return Descriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  return Descriptor();
#endif
}

class SpawnFileActions {
 public:
  SpawnFileActions() { check(posix_spawn_file_actions_init(&actions_), "posix_spawn"); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  // `from` is a descriptor of ours, or -1 for the null device.
  void redirect(int target, int from, int null_flags) {
    if (from >= 0) {
      check(posix_spawn_file_actions_adddup2(&actions_, from, target), "posix_spawn");
    } else {
      check(posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", null_flags, 0),
            "posix_spawn");
    }
  }
  // Descriptors above the standard three that someone opened without close-on-exec (a library,
  // or the program that started us) stay out of the child as well.
  void close_the_rest() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
    check(posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1), "posix_spawn");
#endif
  }
  void change_folder(const std::filesystem::path& folder) {
    check(posix_spawn_file_actions_addchdir_np(&actions_, folder.c_str()), "posix_spawn");
  }
  const posix_spawn_file_actions_t* get() const {
    return &actions_;
  }

 private:
  posix_spawn_file_actions_t actions_;
};

// A new session, so the child leads its own process group (and Ctrl-C on our terminal does not
// reach it), with no blocked signals and default handlers: our threads block SIGINT, and ignored
// signals would otherwise survive the exec.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    check(posix_spawnattr_init(&attributes_), "posix_spawn");
    short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    check(posix_spawnattr_setflags(&attributes_, flags), "posix_spawn");
    sigset_t signals;
    sigemptyset(&signals);
    check(posix_spawnattr_setsigmask(&attributes_, &signals), "posix_spawn");
    sigfillset(&signals);
    check(posix_spawnattr_setsigdefault(&attributes_, &signals), "posix_spawn");
  }
  ~SpawnAttributes() {
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const {
    return &attributes_;
  }

 private:
  posix_spawnattr_t attributes_;
};

// Where the child's standard output and error go: our pipe ends, or -1 for the null device.
struct ChildOutput {
  int out = -1;
  int err = -1;
};

bool holds_nul(const std::vector<std::string>& argv) {
  for (const std::string& argument : argv) {
    if (argument.find('\0') != std::string::npos) return true;
  }
  return false;
}

// Starts argv[0] (searched on the program path when `search`); 0 or the error number.
int spawn(const std::vector<std::string>& argv, ChildOutput output,
          const std::filesystem::path& folder, bool search, pid_t& pid) {
  SpawnFileActions actions;
  actions.redirect(STDIN_FILENO, -1, O_RDONLY);
  actions.redirect(STDOUT_FILENO, output.out, O_WRONLY);
  actions.redirect(STDERR_FILENO, output.err, O_WRONLY);
  actions.close_the_rest();
  if (!folder.empty()) actions.change_folder(folder);
  const SpawnAttributes attributes;
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  const auto start = search ? ::posix_spawnp : ::posix_spawn;
  return start(&pid, arguments[0], actions.get(), attributes.get(), arguments.data(), environ);
}

// The child leads its own group: kill the group, and when that is refused or the group is gone,
// the child alone. Only called before the child is reaped, so its id cannot have been reused.
void _kill_tree(pid_t pid) {
  if (::killpg(pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

// A started child that leads its own process group. Its end is noticed without reaping it, so
// its id stays ours until the kill is done; it is always reaped, also when collecting throws.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid), exit_fd_(exit_descriptor(pid)) {}
  ~Child() {
    if (reaped_) return;
    _kill_tree(pid_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Readable when the child ends; -1 once it has, or where the system offers none.
  int exit_fd() const { return ended_ ? -1 : exit_fd_.get(); }
  bool has_exit_fd() const { return static_cast<bool>(exit_fd_); }

  bool ended() {
    if (ended_) return true;
    siginfo_t info{};
    info.si_pid = 0;
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR) fail(errno, "waitid");
    }
    ended_ = info.si_pid == pid_;
    return ended_;
  }

  void kill() { _kill_tree(pid_); }

  // Waits for the child and returns its exit status, or the negative signal number.
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) fail(errno, "waitpid");
    }
    reaped_ = true;
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
  }

 private:
  pid_t pid_;
  Descriptor exit_fd_;
  bool ended_ = false;
  bool reaped_ = false;
};

// A child's two output pipes and what has come through them.
class Outputs {
 public:
  Outputs() = default;
  Outputs(Descriptor out, Descriptor err) : pipes_{std::move(out), std::move(err)} {}

  bool open() const { return pipes_[0] || pipes_[1]; }
  int fd(std::size_t index) const { return pipes_[index].get(); }
  std::string take(std::size_t index) { return std::move(text_[index]); }

  void read(std::size_t index) {
    char buffer[65536];
    const ssize_t got = ::read(pipes_[index].get(), buffer, sizeof buffer);
    if (got > 0) {
      text_[index].append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      pipes_[index].reset();
    }
  }

 private:
  std::array<Descriptor, 2> pipes_;
  std::array<std::string, 2> text_;
};

int poll_timeout(Clock::duration left, const Child& child) {
  auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  if (!child.has_exit_fd()) milliseconds = std::min<decltype(milliseconds)>(milliseconds, 10);
  return static_cast<int>(std::min<decltype(milliseconds)>(milliseconds, INT_MAX));
}

// Reads both pipes together, so that neither can block the other, and watches for the child's
// end. True when both pipes reached their end and the child ended before the deadline.
bool collect(Child& child, Outputs& outputs, Clock::time_point deadline) {
  for (;;) {
    if (!outputs.open() && child.ended()) return true;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    std::array<pollfd, 3> watched{
        {{outputs.fd(0), POLLIN, 0}, {outputs.fd(1), POLLIN, 0}, {child.exit_fd(), POLLIN, 0}}};
    if (::poll(watched.data(), watched.size(), poll_timeout(deadline - now, child)) < 0) {
      if (errno == EINTR) continue;
      fail(errno, "poll");
    }
    for (std::size_t index = 0; index < 2; ++index) {
      if (watched[index].revents != 0) outputs.read(index);
    }
    if (watched[2].revents != 0) child.ended();
  }
}

ShellRun not_started(std::string reason) {
  ShellRun run;
  run.exit_code = 127;
  run.err = std::move(reason);
  return run;
}

std::string start_error(int error, const std::filesystem::path& folder) {
  std::string reason = "cannot start /bin/sh";
  if (!folder.empty()) reason += " in " + folder.string();
  return reason + ": " + std::generic_category().message(error);
}

Clock::duration to_clock(std::chrono::duration<double> duration) {
  return std::chrono::duration_cast<Clock::duration>(duration);
}

}  // namespace

ShellRun run_shell(const std::string& command, const std::filesystem::path& cwd,
                   std::chrono::duration<double> limit) {
  const Clock::time_point deadline = Clock::now() + to_clock(limit);
  const std::vector<std::string> argv = {"/bin/sh", "-c", command};
  if (holds_nul(argv))
    return not_started("cannot start /bin/sh: the command holds a NUL character");
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  pid_t pid = 0;
  if (const int error = spawn(argv, {out.write.get(), err.write.get()}, cwd, false, pid)) {
    return not_started(start_error(error, cwd));
  }
  out.write.reset();
  err.write.reset();
  Child child(pid);
  Outputs outputs(std::move(out.read), std::move(err.read));
  ShellRun run;
  run.started = true;
  if (collect(child, outputs, deadline)) {
    run.exit_code = child.reap();
  } else {
    run.timed_out = true;
    run.exit_code = 124;
    child.kill();
    collect(child, outputs, Clock::now() + DRAIN_LIMIT);
    child.reap();
    // Still open: a process outside the killed group holds the pipes, and what came through
    // them is not the command's whole output.
    if (outputs.open()) return run;
  }
  run.out = outputs.take(0);
  run.err = outputs.take(1);
  return run;
}

std::optional<int> run_program(const std::vector<std::string>& argv,
                               std::chrono::duration<double> limit) {
  const Clock::time_point deadline = Clock::now() + to_clock(limit);
  pid_t pid = 0;
  if (argv.empty() || holds_nul(argv) || spawn(argv, {}, {}, true, pid) != 0) return std::nullopt;
  Child child(pid);
  Outputs none;
  if (!collect(child, none, deadline)) {
    child.kill();
    child.reap();
    return std::nullopt;
  }
  return child.reap();
}

bool start_program(const std::vector<std::string>& argv) {
  pid_t pid = 0;
  if (argv.empty() || holds_nul(argv) || spawn(argv, {}, {}, true, pid) != 0) return false;
  // Reaped whenever it ends, so a browser closed hours later leaves no zombie behind.
  util::start_thread("reaper", [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

std::string shell_name() {
  const char* shell = std::getenv("SHELL");
  return shell ? shell : "/bin/sh";
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  const auto runnable = [](const std::filesystem::path& candidate) {
    struct stat status {};
    return ::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           ::access(candidate.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    return runnable(name) ? std::optional<std::filesystem::path>(name) : std::nullopt;
  }
  const char* search = std::getenv("PATH");
  const std::string_view folders = search ? search : "/bin:/usr/bin";
  if (folders.empty()) return std::nullopt;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = std::min(folders.find(':', begin), folders.size());
    // An empty entry is the current folder.
    const std::string_view folder = folders.substr(begin, end - begin);
    const std::filesystem::path candidate =
        std::filesystem::path(folder.empty() ? "." : folder) / name;
    if (runnable(candidate)) return candidate;
    if (end == folders.size()) return std::nullopt;
    begin = end + 1;
  }
}

}  // namespace pellora::actions
