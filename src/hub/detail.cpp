/*
 * Helpers shared by both halves of HubClient: waits clamped for the steady clock, exception names
 * for logs and answers, thread bodies that never let an exception escape, and the pool that runs
 * incoming-call jobs. The pool starts threads lazily inside submit, and only while queued jobs
 * outnumber idle threads and fewer than size_ have started. Each thread then loops in _work,
 * taking jobs from the shared deque under lock_. The destructor sets closing_, drops the jobs
 * still queued and joins every thread it started.
 */
#include "hub/detail.h"

#include <algorithm>
#include <boost/core/demangle.hpp>
#include <typeinfo>
#include <utility>

#include "util/error.h"
#include "util/log.h"
#include "util/thread.h"

namespace pellora::hub {

std::chrono::steady_clock::duration to_wait(Seconds seconds) {
  // About a year: longer than any wait the program asks for.
  constexpr Seconds longest(3.2e7);
  // The negated test also catches NaN, so NaN and negative or zero waits become zero; Seconds(0.5)
  // becomes 500 ms, and Seconds(1e9) is first cut to 3.2e7 s.
  if (!(seconds.count() > 0)) return std::chrono::steady_clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::min(seconds, longest));
}

std::string describe(const std::exception& error) {
  const auto* own = dynamic_cast<const Error*>(&error);
  // Own errors report their kind(), giving for example "HubError: no answer…"; any other exception
  // reports its demangled type, such as "std::runtime_error: …".
  const std::string type = own ? own->kind() : boost::core::demangle(typeid(error).name());
  return type + ": " + error.what();
}

void guarded(const char* what, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& error) {
    util::hub_log().error("{}: {}", what, describe(error));
  } catch (...) {
    util::hub_log().error("{}: unknown error", what);
  }
}

// A size of 0 becomes 1, so submitted jobs always have a thread to run them.
HubClient::WorkerPool::WorkerPool(std::size_t size) : size_(std::max<std::size_t>(size, 1)) {}

HubClient::WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    const std::lock_guard lock(lock_);
    closing_ = true;
    queue_.clear();
    // The threads are moved out under the lock because submit appends to threads_ under that same
    // lock.
    threads = std::move(threads_);
  }
  wake_.notify_all();
  for (std::thread& thread : threads) thread.join();
}

void HubClient::WorkerPool::submit(std::function<void()> job) {
  std::size_t number = 0;
  {
    const std::lock_guard lock(lock_);
    queue_.push_back(std::move(job));
    // idle_ counts a new thread before it runs. With an empty pool, the first submit sees 1 > 0
    // and starts thread 1; a second submit before that thread takes its job sees 2 > 1 and starts
    // thread 2.
    if (queue_.size() > idle_ && started_ < size_) {
      number = ++started_;
      ++idle_;
    }
  }
  if (number == 0) {
    wake_.notify_one();
    return;
  }
  // The thread is started outside the lock; when number is 0, an existing idle thread is woken
  // instead.
  std::thread thread =
      util::start_thread("hub-call-" + std::to_string(number), [this] { _work(); });
  const std::lock_guard lock(lock_);
  threads_.push_back(std::move(thread));
}

void HubClient::WorkerPool::_work() {
  std::unique_lock lock(lock_);
  for (;;) {
    wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    // closing_ is checked before the queue, so once the destructor runs no queued job starts,
    // while a job already running finishes first.
    if (closing_) return;
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    // The lock is released while the job runs so other workers and submit are not blocked by it.
    lock.unlock();
    job();
    lock.lock();
    ++idle_;
  }
}

}  // namespace pellora::hub
