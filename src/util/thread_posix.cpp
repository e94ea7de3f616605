#include "util/thread.h"

#include <pthread.h>
#include <signal.h>

#include <string>

namespace pellora::util {
namespace {

thread_local std::string current_name = "main";

// Blocks SIGINT on the calling thread for its lifetime, restoring the old mask after; a thread
// created meanwhile inherits the blocked mask.
class SigintBlocked {
 public:
  SigintBlocked() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    pthread_sigmask(SIG_BLOCK, &block, &saved_);
  }
  ~SigintBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SigintBlocked(const SigintBlocked&) = delete;
  SigintBlocked& operator=(const SigintBlocked&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace

std::thread start_thread(std::string name, std::function<void()> body) {
  const SigintBlocked blocked;
  // Linux allows 15 characters; the log keeps the full name.
  const std::string os_name = name.substr(0, 15);
  std::thread thread([name = std::move(name), body = std::move(body)] {
    current_name = name;
    body();
  });
  // Named before start_thread returns, so the new thread never shows its parent's name after.
  pthread_setname_np(thread.native_handle(), os_name.c_str());
  return thread;
}

const std::string& thread_name() { return current_name; }

}  // namespace pellora::util
