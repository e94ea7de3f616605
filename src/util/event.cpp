/*
 * Implements the one-shot event as a mutex-guarded flag with a condition variable. The
 * interruptible wait registers itself through InterruptWatch, so the Ctrl-C watcher thread can
 * notify the same condition variable.
 */
#include "util/event.h"

#include "util/interrupt.h"
#include "util/interrupt_watch.h"

namespace pellora::util {

void Event::set() {
  {
    const std::lock_guard lock(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

bool Event::is_set() const {
  const std::lock_guard lock(mutex_);
  return set_;
}

bool Event::wait_for(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return set_; });
}

void Event::wait() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return set_; });
}

bool Event::wait_for_interruptible(std::chrono::steady_clock::duration timeout) const {
  bool done = false;
  {
    // The watch is made before the event lock is taken, because wake_waiter locks in the order
    // waiter, then event; the reverse order here could deadlock.
    const InterruptWatch watch(*this);
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return set_ || interrupt_pending(); });
    done = set_;
  }
  // This runs after the scope closes, so the throw happens with no lock held and the watch already
  // unregistered.
  throw_if_interrupted();
  return done;
}

}  // namespace pellora::util
