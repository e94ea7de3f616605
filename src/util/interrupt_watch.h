#pragma once

#include "util/event.h"

namespace pellora::util {

// While alive, Ctrl-C wakes the main thread's wait on this event (internal to util).
class InterruptWatch {
 public:
  explicit InterruptWatch(const Event& event);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // Called by the interrupt watcher thread: wakes the event being waited on, if any.
  static void wake_waiter();

 private:
  const Event* previous_;
};

}  // namespace pellora::util
