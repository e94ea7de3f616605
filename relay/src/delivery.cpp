/*
 * Delivers sign-in codes either by printing a code line or by running a command. With no command,
 * deliver prints the line at once. Otherwise jobs go to a queue of at most 64 that two worker
 * threads take in order, each running the command with the identifier and code appended. Every
 * outcome, including a refusal, reaches the caller's done on the io_context loop, never inside
 * deliver. The destructor lets the workers finish the queued jobs before joining them.
 */
#include "delivery.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <cstring>
#include <iostream>

#include "log.h"
#include "util/thread.h"

extern char** environ;

namespace pellora::relay {
namespace {

constexpr std::size_t WORKERS = 2;
// More waiting deliveries than this means a flood: further codes are refused as not sent.
constexpr std::size_t MAX_QUEUED = 64;
constexpr auto COMMAND_LIMIT = std::chrono::seconds(30);

void print_to_stdout(std::string_view line) {
  std::cout << line << '\n' << std::flush;
}

// Waits for the child up to the limit; kills its whole session after that.
int wait_for_child(pid_t pid) {
  // Polls every 20 ms instead of blocking, so the 30 s limit can be enforced.
  const auto deadline = std::chrono::steady_clock::now() + COMMAND_LIMIT;
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    // An interrupted waitpid is simply retried; any other error gives up with -1.
    if (done < 0 && errno != EINTR) return -1;
    // Past the limit, kill(-pid) signals the child's process group, whose id is the child's pid
    // because the child leads its own session; the blocking waitpid then reaps it.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      relay_log().warn("the code command did not finish within {} s",
                       std::chrono::seconds(COMMAND_LIMIT).count());
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

CodeDelivery::CodeDelivery(boost::asio::io_context& loop, std::vector<std::string> command,
                           LinePrinter print_line)
    : loop_(loop),
      command_(std::move(command)),
      print_line_(print_line ? std::move(print_line) : LinePrinter(print_to_stdout)) {
  // With no command no worker threads start, and deliver prints instead.
  if (command_.empty()) return;
  for (std::size_t i = 0; i < WORKERS; ++i) {
    workers_.push_back(util::start_thread("relay-code-" + std::to_string(i), [this] { _work(); }));
  }
}

CodeDelivery::~CodeDelivery() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void CodeDelivery::deliver(const std::string& identifier, const std::string& code, Done done) {
  if (command_.empty()) {
    print_line_(code_line(identifier, code));
    // done is posted rather than called, so it always runs on the loop, the same as after a
    // command.
    boost::asio::post(loop_, [done = std::move(done)] { done(true); });
    return;
  }
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    if (jobs_.size() < MAX_QUEUED) {
      jobs_.push_back(Job{identifier, code, done});
      queued = true;
    }
  }
  if (!queued) {
    relay_log().warn("too many codes waiting for delivery; refused one for {}", identifier);
    boost::asio::post(loop_, [done = std::move(done)] { done(false); });
    return;
  }
  wake_.notify_one();
}

void CodeDelivery::_work() {
  while (true) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // A worker exits only when stopping with an empty queue, so jobs queued before destruction
      // still run, each for up to the command limit.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    const bool sent = _run_command(job);
    boost::asio::post(loop_, [done = std::move(job.done), sent] { done(sent); });
  }
}

bool CodeDelivery::_run_command(const Job& job) const {
  // argv points into this copy, which lives until posix_spawnp returns. A command ["send-code"]
  // runs as send-code ID CODE.
  std::vector<std::string> words = command_;
  words.push_back(job.identifier);
  words.push_back(job.code);
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  // Standard output is the operator's channel for code lines: the command writes to stderr.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The child's standard output becomes a copy of stderr, so nothing it prints mixes with the code
  // lines.
  posix_spawn_file_actions_adddup2(&files, STDERR_FILENO, STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own session, so a command that hangs is killed with everything it started.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // posix_spawnp looks argv[0] up in PATH and passes the relay's environment on.
  const int error = ::posix_spawnp(&pid, argv[0], &files, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    relay_log().warn("cannot run the code command {}: {}", command_[0], std::strerror(error));
    return false;
  }
  const int status = wait_for_child(pid);
  // Only a normal exit with status 0 counts as sent. A command killed by a signal or by the limit
  // is logged with status -1.
  if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  relay_log().warn("the code command failed for {} (status {})", job.identifier,
                   status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return false;
}

}  // namespace pellora::relay
