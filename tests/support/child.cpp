/*
 * Starts a program with posix_spawn and gives its standard streams either three close-on-exec
 * pipes or one pseudo-terminal, keeping the parent's ends in a Child. The constructor starts the
 * reader thread last. That thread polls the output and error descriptors, appends what arrives to
 * two strings under the mutex, and wakes waiters on the condition variable, which wait_for and
 * wait block on. The exit status comes from waitpid through _reap, either polled by wait or forced
 * by the destructor after SIGKILL. The destructor stops and joins the reader before it closes any
 * descriptor the reader polls.
 */
#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "support/spawn.h"
#include "util/thread.h"

namespace pellora::testing {
namespace {

using namespace std::chrono_literals;

// Reads errno at the moment of the call, so a caller must leave the failure code in errno first,
// as the spawn failure path does by copying posix_spawn's result into it.
[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The child gets its own session, an empty signal mask and default dispositions, whatever the
// spawning thread blocks or the test process ignores.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;

  // The file actions start empty here; Child's constructor adds the stream redirections before
  // posix_spawn reads them, and the destructor releases both objects after the spawn.
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // A signal the parent ignores would stay ignored across exec, and Child's constructor ignores
    // SIGPIPE, so these six are reset to their defaults in the child.
    for (int number : {SIGINT, SIGPIPE, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) {
      sigaddset(&defaults, number);
    }
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // SETSID makes the child lead a new session and process group whose id is its pid, which is
    // what lets the destructor signal -pid_ to reach its descendants too.
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// A pseudo-terminal without echo and without output translation, so the test reads exactly what
// the child wrote. The slave side is held open until the child has opened its own.
struct Terminal {
  int master = -1;
  int slave = -1;
  std::string slave_path;

  Terminal() {
    // Close-on-exec keeps the master out of the child; the child reaches the terminal only by
    // opening the slave path in the file actions.
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) fail("posix_openpt");
    char path[128];
    if (::ptsname_r(master, path, sizeof path) != 0) fail("ptsname_r");
    slave_path = path;
    // This parent-side slave descriptor stays open until after the spawn, so the master does not
    // report a hang-up before the child has opened its own; the modes below are also set through
    // it.
    slave = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) fail("open pty");
    termios modes{};
    ::tcgetattr(slave, &modes);
    // Without echo, text the test writes is not read back as output; without ONLCR, a "\n" is not
    // turned into "\r\n", so output compares byte for byte.
    modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    modes.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    ::tcsetattr(slave, TCSANOW, &modes);
  }
};

void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
}

// Loops because write may take only part of the text, and retries the same bytes after EINTR.
// Because SIGPIPE is ignored, writing to a child that closed its input fails with EPIPE and throws
// instead of killing the test.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = ::write(fd, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) fail("write to child");
    text.remove_prefix(static_cast<std::size_t>(put));
  }
}

}  // namespace

// argv begins with the program path itself and ends with args. The environment vector comes from
// child_environment given options.env and options.unset.
Child::Child(const std::string& program, const std::vector<std::string>& args,
             const ChildOptions& options)
    : terminal_(options.terminal) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> argv_words{program};
  argv_words.insert(argv_words.end(), args.begin(), args.end());
  std::vector<std::string> env_words = child_environment(options.env, options.unset);
  auto argv = word_pointers(argv_words);
  auto envp = word_pointers(env_words);
  SpawnSetup setup;
  int spawned = 0;
  if (terminal_) {
    // Only the slave is closed explicitly; the master becomes both input_ and out_, so err_ stays
    // -1 and everything the child writes to either stream is collected as output.
    Terminal terminal;
    // Opened after setsid without O_NOCTTY, the terminal becomes the child's controlling one.
    posix_spawn_file_actions_addopen(&setup.actions, 0, terminal.slave_path.c_str(), O_RDWR, 0);
    // Output and error are duplicated from descriptor 0 after it is opened, so all three share the
    // one terminal open.
    posix_spawn_file_actions_adddup2(&setup.actions, 0, 1);
    posix_spawn_file_actions_adddup2(&setup.actions, 0, 2);
    spawned =
        posix_spawn(&pid_, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    ::close(terminal.slave);
    input_ = out_ = terminal.master;
  } else {
    int in[2], out[2], err[2];
    make_pipe(in);
    make_pipe(out);
    make_pipe(err);
    posix_spawn_file_actions_adddup2(&setup.actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err[1], 2);
    spawned =
        posix_spawn(&pid_, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    // The parent drops the child's ends, otherwise out and err would never reach end of file and
    // the reader would never drain.
    for (int fd : {in[0], out[1], err[1]}) ::close(fd);
    input_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  // posix_spawn returns its error instead of setting errno. On a terminal out_ equals input_, so
  // it is skipped to close the master only once.
  if (spawned != 0) {
    errno = spawned;
    for (int fd : {input_, terminal_ ? -1 : out_, err_}) {
      if (fd >= 0) ::close(fd);
    }
    fail(("posix_spawn " + program).c_str());
  }
  // Started only after every descriptor is in place, because the reader uses out_ and err_ without
  // the lock.
  reader_ = util::start_thread("child-reader", [this] { _read_loop(); });
}

// Kills the process group and then the pid itself, and reaps with a blocking waitpid, so the
// destructor returns only after the child has exited.
Child::~Child() {
  if (!status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    _reap(0);
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The reader sees stopping_ within one 100 ms poll, and descriptors are closed only after join,
  // so it never polls a closed or reused number.
  reader_.join();
  for (int fd : {input_, out_ == input_ ? -1 : out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Child::_read_loop() {
  // On a terminal err_ is -1, which poll skips, so only the master is watched.
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    // The 100 ms timeout rechecks stopping_ even while the child stays silent.
    if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // Hang-up and error events are read as well, so the read that returns 0 or fails retires
      // that slot instead of poll reporting it again forever.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (got > 0) {
        (i == 0 ? out_text_ : err_text_).append(buffer, static_cast<std::size_t>(got));
      } else {
        // End of file, or EIO once the terminal's last slave descriptor closed.
        fds[i].fd = -1;
      }
      grew_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  drained_ = true;
  grew_.notify_all();
}

::testing::AssertionResult Child::wait_for(std::string_view text, std::chrono::seconds timeout,
                                           std::size_t from) const {
  // Matches only text starting at byte from or later: with from = 10, a match at offset 12 counts,
  // and one only at offset 5 does not.
  std::unique_lock lock(mutex_);
  const auto seen = [&] {
    return out_text_.size() > from && out_text_.find(text, from) != std::string::npos;
  };
  // Stops waiting early once all output has ended; the second seen() tells a real match from a
  // drained or timed-out wait.
  if (grew_.wait_for(lock, timeout, [&] { return seen() || drained_; }) && seen()) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "“" << text << "” did not appear" << (drained_ ? " before the output ended" : "")
         << "; output so far:\n"
         << out_text_ << "\n--- standard error:\n"
         << err_text_;
}

std::string Child::output() const {
  std::lock_guard lock(mutex_);
  return out_text_;
}

std::string Child::errors() const {
  std::lock_guard lock(mutex_);
  return err_text_;
}

void Child::write(std::string_view text) {
  if (input_ < 0) throw std::logic_error("the child's input is closed");
  write_all(input_, text);
}

// On a terminal the master must stay open for reading, so the end-of-file character is sent in
// place of closing; input_ stays valid.
void Child::close_input() {
  if (terminal_) {
    write_all(input_, "\x04");
  } else if (input_ >= 0) {
    ::close(input_);
    input_ = -1;
  }
}

void Child::signal(int number) {
  // Once status_ is set the pid may belong to another process, so no signal is sent after reaping.
  if (!status_) ::kill(pid_, number);
}

bool Child::_reap(int flags) {
  int status = 0;
  pid_t done;
  while ((done = ::waitpid(pid_, &status, flags)) < 0 && errno == EINTR) {
  }
  if (done != pid_) return false;
  // A child exiting with exit(3) gives 3; one killed by SIGKILL (9) gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

std::optional<int> Child::wait(std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls with WNOHANG every 20 ms; after the deadline status_ stays empty and the child keeps
  // running.
  while (!status_ && !_reap(WNOHANG)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  // Let the reader take in the last output before the caller looks at it.
  std::unique_lock lock(mutex_);
  // Waits up to five seconds for the reader to drain, but returns the status whether or not it
  // did.
  grew_.wait_for(lock, 5s, [&] { return drained_; });
  return status_;
}

}  // namespace pellora::testing
