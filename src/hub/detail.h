#pragma once

// Pieces shared by the session and the call side of HubClient; not part of the module's contract.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub/hub.h"

namespace pellora::hub {

// A wait as the steady clock takes it: never negative, and long waits capped so that the
// conversion cannot overflow.
std::chrono::steady_clock::duration to_wait(Seconds seconds);

// "{type name}: {text}" for a log line or a "failed" answer.
std::string describe(const std::exception& error);

// Runs a thread's body; whatever it throws is logged on the hub's logger under `what`, so that
// no exception ever leaves a thread of the client.
void guarded(const char* what, const std::function<void()>& body);

// Threads "hub-call-N", made as calls arrive up to `size` and then kept; jobs wait in arrival
// order for a free thread.
class HubClient::WorkerPool {
 public:
  explicit WorkerPool(std::size_t size);
  // Drops the jobs that have not started and waits for the running ones.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // `job` must not throw.
  void submit(std::function<void()> job);

 private:
  void _work();

  const std::size_t size_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t started_ = 0;
  // Threads not running a job, counting those still starting.
  std::size_t idle_ = 0;
  bool closing_ = false;
};

}  // namespace pellora::hub
