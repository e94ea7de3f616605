#include "util/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "util/thread.h"

namespace pellora::util {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto QUIET_BEFORE_RETURN = std::chrono::seconds(1);
// A second return catches what handlers still held at the first.
constexpr auto SECOND_RETURN = std::chrono::seconds(10);

void return_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

// One thread, started at the first large message, that waits for the messages to stop.
class Returner {
 public:
  void note() {
    {
      const std::lock_guard lock(mutex_);
      last_ = Clock::now();
      pending_ = true;
      if (!started_) {
        started_ = true;
        start_thread("memory", [this] { run(); }).detach();
      }
    }
    changed_.notify_one();
  }

 private:
  [[noreturn]] void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return pending_; });
      while (Clock::now() < last_ + QUIET_BEFORE_RETURN) {
        changed_.wait_until(lock, last_ + QUIET_BEFORE_RETURN);
      }
      pending_ = false;
      lock.unlock();
      return_free_memory();
      lock.lock();
      if (!changed_.wait_for(lock, SECOND_RETURN, [this] { return pending_; })) {
        lock.unlock();
        return_free_memory();
        lock.lock();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point last_;
  bool pending_ = false;
  bool started_ = false;
};

}  // namespace

void keep_freed_memory() {
#if defined(__GLIBC__)
  // Large buffers come from the heap rather than from mappings of their own, and the heap's top
  // is not trimmed by itself: both only happen when note_large_message's thread asks. One arena
  // for all threads, since malloc_trim gives back the top of the main arena only; this program's
  // few threads hardly contend for it.
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 512 << 20);
#endif
}

void note_large_message() {
  // Never destroyed: its thread may still wait when the process ends.
  static Returner* const returner = new Returner;
  returner->note();
}

}  // namespace pellora::util
