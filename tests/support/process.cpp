/*
 * Runs a program with all three standard streams on pipes, feeds it the configured input, collects
 * its output and error text, and returns its exit status. posix_spawn's dup2 actions put the
 * child's pipe ends on descriptors 0, 1 and 2. One poll loop then reads both outputs, writes input
 * without blocking, enforces the time limit and may send SIGINT. The loop ends when both outputs
 * reach end of file or the time runs out, and the child is then reaped.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "support/spawn.h"

namespace pellora::testing {
namespace {

// O_CLOEXEC keeps every pipe end out of the child except the copies dup2 places on 0, 1 and 2, so
// the child holds no stray write ends that would delay end of file.
void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argv_words{program};
  argv_words.insert(argv_words.end(), args.begin(), args.end());
  std::vector<std::string> env_words = child_environment(options.env, options.unset);
  auto argv = word_pointers(argv_words);
  auto envp = word_pointers(env_words);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent closes the child's ends at once. Otherwise its own copies of the write ends would
  // keep out and err open, and the reads below would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::system_error(spawned, std::generic_category(), "posix_spawn " + program);
  }

  if (options.on_started) options.on_started(pid);
  ProcessResult result;
  // pending_input is a view that shrinks as writes succeed. SIGPIPE is ignored so that a child
  // exiting without reading makes write fail rather than killing the test. The non-blocking input
  // end keeps a full pipe from stalling the loop.
  std::string_view pending_input = options.input;
  ::signal(SIGPIPE, SIG_IGN);
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  if (pending_input.empty() && !options.keep_input_open) {
    ::close(in[1]);
    in[1] = -1;
  }
  bool interrupted = false;
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  int open_outputs = 2;
  while (open_outputs > 0) {
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // On timeout the child is killed and the loop is left; the reap below then reports 128 + 9 =
    // 137.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    // A negative descriptor makes poll skip the input slot while input is held open with nothing
    // left to write.
    if (in[1] >= 0 && pending_input.empty()) fds[2].fd = -1;
    if (::poll(fds, in[1] >= 0 ? 3 : 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
      break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also lead to a read, which then returns 0 or fails and closes that
      // output.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
        --open_outputs;
      }
    }
    // The marker is searched in all output so far after every round, so it is found even when
    // split across reads; SIGINT is sent only once.
    if (!interrupted && !options.interrupt_at.empty() &&
        result.out.find(options.interrupt_at) != std::string::npos) {
      ::kill(pid, SIGINT);
      interrupted = true;
    }
    // A partial write only advances the view. A write error other than EAGAIN, such as EPIPE after
    // the child closed its input, closes the input end.
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t put = ::write(in[1], pending_input.data(), pending_input.size());
      if (put > 0) pending_input.remove_prefix(static_cast<std::size_t>(put));
      if ((pending_input.empty() && !options.keep_input_open) || (put < 0 && errno != EAGAIN)) {
        ::close(in[1]);
        in[1] = -1;
      }
    }
  }
  for (int fd : {in[1], out[0], err[0]}) {
    if (fd >= 0) ::close(fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit code of 3 gives 3; death by SIGINT (2) gives 130.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace pellora::testing
