#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pellora::util {

// A one-shot event: once set it stays set, and every wait returns at once.
class Event {
 public:
  void set();
  bool is_set() const;
  // Waits until set; false when the time ran out first.
  bool wait_for(std::chrono::steady_clock::duration timeout) const;
  void wait() const;
  // Waits on the main thread: like wait_for, but Ctrl-C ends the wait by throwing Interrupted.
  bool wait_for_interruptible(std::chrono::steady_clock::duration timeout) const;

 private:
  friend class InterruptWatch;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

}  // namespace pellora::util
