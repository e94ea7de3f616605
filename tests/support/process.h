#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace pellora::testing {

struct ProcessResult {
  int status = -1;  // exit status; 128 + signal number when killed by a signal
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Variables to set (over the test's own environment); an empty value sets it empty.
  std::map<std::string, std::string> env;
  std::vector<std::string> unset;
  std::string input;  // written to standard input, which is then closed
  std::chrono::seconds limit{60};  // killed after this (a hung program fails the test, not CI)
  // Standard input stays open after `input` (a program waiting at a prompt keeps waiting).
  bool keep_input_open = false;
  // Sends SIGINT once standard output has shown this text.
  std::string interrupt_at;
  // Called with the child's id once it runs, e.g. to start a thread that signals it later.
  std::function<void(pid_t)> on_started;
};

// Runs a program to its end with pipes on all three standard streams.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

}  // namespace pellora::testing
