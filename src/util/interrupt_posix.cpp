#include "util/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

#include "util/error.h"
#include "util/interrupt_watch.h"
#include "util/text.h"
#include "util/thread.h"

namespace pellora::util {
namespace {

std::atomic<bool> pending{false};
std::thread::id main_thread;
int wake_pipe[2] = {-1, -1};

std::mutex waiter_mutex;
const Event* waiter = nullptr;

void on_sigint(int) {
  const int saved_errno = errno;
  // A second Ctrl-C while the first is still untaken means nobody is listening: leave now.
  if (pending.exchange(true)) {
    static const char line[] = "\n";
    (void)!::write(STDOUT_FILENO, line, 1);
    ::_exit(130);
  }
  const char byte = 1;
  (void)!::write(wake_pipe[1], &byte, 1);
  errno = saved_errno;
}

void watch_interrupts() {
  char byte;
  for (;;) {
    const ssize_t got = ::read(wake_pipe[0], &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    InterruptWatch::wake_waiter();
  }
}

bool on_main_thread() { return std::this_thread::get_id() == main_thread; }

}  // namespace

InterruptWatch::InterruptWatch(const Event& event) {
  const std::lock_guard lock(waiter_mutex);
  previous_ = waiter;
  waiter = &event;
}

InterruptWatch::~InterruptWatch() {
  const std::lock_guard lock(waiter_mutex);
  waiter = previous_;
}

void InterruptWatch::wake_waiter() {
  const std::lock_guard lock(waiter_mutex);
  if (waiter) {
    // Taking the event's lock orders the wake-up after the waiter's check of the flag.
    const std::lock_guard event_lock(waiter->mutex_);
    waiter->changed_.notify_all();
  }
}

void install_interrupt_handler() {
  main_thread = std::this_thread::get_id();
  if (::pipe2(wake_pipe, O_CLOEXEC) != 0) return;
  start_thread("interrupts", watch_interrupts).detach();
  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking read on the main thread returns EINTR
  ::sigaction(SIGINT, &action, nullptr);
}

bool interrupt_pending() { return on_main_thread() && pending.load(); }

bool take_interrupt() { return on_main_thread() && pending.exchange(false); }

void throw_if_interrupted() {
  if (take_interrupt()) throw Interrupted();
}

namespace {

// Bytes read past the last line break, kept for the next read_line.
std::string& input_buffer() {
  static std::string buffer;
  return buffer;
}

std::optional<std::string> take_line(bool at_end) {
  std::string& buffer = input_buffer();
  const auto newline = buffer.find('\n');
  if (newline != std::string::npos) {
    std::string line = buffer.substr(0, newline);
    buffer.erase(0, newline + 1);
    return valid_utf8(line);
  }
  if (at_end && !buffer.empty()) {
    std::string line = std::move(buffer);
    buffer.clear();
    return valid_utf8(line);
  }
  return std::nullopt;
}

// Waits for input in short slices so that Ctrl-C is seen even when the signal went to another
// thread of a library.
bool wait_readable() {
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  for (;;) {
    if (interrupt_pending()) return false;
    const int ready = ::poll(&fd, 1, 200);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // let read() report the failure
  }
}

}  // namespace

std::optional<std::string> read_line(std::string_view prompt) {
  std::fwrite(prompt.data(), 1, prompt.size(), stdout);
  std::fflush(stdout);
  for (;;) {
    if (auto line = take_line(false)) return line;
    if (!wait_readable()) break;
    char chunk[4096];
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return take_line(true);
    input_buffer().append(chunk, static_cast<std::size_t>(got));
  }
  take_interrupt();
  return std::nullopt;
}

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

}  // namespace pellora::util
