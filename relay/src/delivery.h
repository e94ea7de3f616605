#pragma once

// Delivery of sign-in codes: one line on standard output for the operator, or a configured
// command run off the event loop (the identifier and the code as its last two arguments, no
// shell). The outcome comes back on the event loop.

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "options.h"

namespace pellora::relay {

class CodeDelivery {
 public:
  using Done = std::function<void(bool sent)>;

  // An empty command prints the code lines with `print_line`.
  CodeDelivery(boost::asio::io_context& loop, std::vector<std::string> command,
               LinePrinter print_line);
  // Lets the commands already queued finish, then joins the workers.
  ~CodeDelivery();
  CodeDelivery(const CodeDelivery&) = delete;
  CodeDelivery& operator=(const CodeDelivery&) = delete;

  // `done` runs later on the loop, never inside this call.
  void deliver(const std::string& identifier, const std::string& code, Done done);

 private:
  struct Job {
    std::string identifier, code;
    Done done;
  };
  void _work();
  bool _run_command(const Job& job) const;

  boost::asio::io_context& loop_;
  std::vector<std::string> command_;
  LinePrinter print_line_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace pellora::relay
