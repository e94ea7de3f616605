#pragma once

// A long-running child process for tests: started with pipes on its three standard streams or on
// a pseudo-terminal, its output collected by a thread of its own while the test talks to it.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pellora::testing {

struct ChildOptions {
  // Variables to set (over the test's own environment) and to remove.
  std::map<std::string, std::string> env;
  std::vector<std::string> unset;
  // Standard input, output and error on one pseudo-terminal (echo off), so isatty(0) holds.
  bool terminal = false;
};

class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        const ChildOptions& options = {});
  // Kills (SIGKILL) and reaps the child if it still runs.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until `text` appears in the output at or after byte `from`; the failure message holds
  // the output so far.
  ::testing::AssertionResult wait_for(std::string_view text,
                                      std::chrono::seconds timeout = std::chrono::seconds(30),
                                      std::size_t from = 0) const;
  // Standard output (on a terminal: everything the child wrote) and standard error so far.
  std::string output() const;
  std::string errors() const;

  void write(std::string_view text);
  // Pipes: closes standard input. Terminal: sends the end-of-file character (give it at the start
  // of a line).
  void close_input();
  void signal(int number);
  // The exit status (128 + signal number when killed), or nothing while it still runs.
  std::optional<int> wait(std::chrono::seconds timeout = std::chrono::seconds(30));

 private:
  void _read_loop();
  bool _reap(int flags);

  pid_t pid_ = -1;
  bool terminal_ = false;
  int input_ = -1;  // pipe to standard input, or the terminal's master side
  int out_ = -1;    // standard output pipe, or the master side again
  int err_ = -1;    // standard error pipe; -1 on a terminal
  std::optional<int> status_;

  mutable std::mutex mutex_;
  mutable std::condition_variable grew_;
  std::string out_text_;
  std::string err_text_;
  bool stopping_ = false;
  bool drained_ = false;  // every output stream has ended
  std::thread reader_;
};

}  // namespace pellora::testing
