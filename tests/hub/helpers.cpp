/*
 * Implements the shared test helpers: a fast HubTiming, a StateLog that records state reports
 * under a mutex and polls them, thread look-ups through /proc/self/task, and Session. Session
 * starts a HubClient against a FakeHub and completes the hello and welcome before a test body
 * runs.
 */
#include "hub/helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace pellora::hub::testing {

HubTiming quick_timing() {
  HubTiming timing;
  // With these values the doubling test expects gaps of at least 0.05, 0.1, 0.2 and then 0.4
  // seconds, and the refusal tests expect 0.3 seconds.
  timing.first_wait = Seconds(0.05);
  timing.longest_wait = Seconds(0.4);
  timing.refused_wait = Seconds(0.3);
  return timing;
}

StateHandler StateLog::handler() {
  // Captures this, so the StateLog must outlive any client that reports to it.
  return [this](const std::string& state, const std::string& detail) {
    const std::lock_guard lock(mutex_);
    states_.emplace_back(state, detail);
  };
}

std::vector<std::pair<std::string, std::string>> StateLog::states() const {
  const std::lock_guard lock(mutex_);
  return states_;
}

std::optional<std::string> StateLog::wait_for(const std::string& state, std::size_t from) const {
  std::optional<std::string> detail;
  // Polls every 5 ms for up to PATIENCE. Starting at `from` skips earlier reports: from 2, after
  // "connecting" and "connected", finds the second "connected".
  hub::wait_for(
      [&] {
        const std::lock_guard lock(mutex_);
        for (std::size_t i = from; i < states_.size(); ++i) {
          if (states_[i].first == state) {
            detail = states_[i].second;
            return true;
          }
        }
        return false;
      },
      PATIENCE, Seconds(0.005));
  return detail;
}

std::size_t StateLog::count(const std::string& state) const {
  const std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& entry : states_) count += entry.first == state ? 1 : 0;
  return count;
}

std::vector<std::string> threads_named(std::string_view prefix) {
  std::vector<std::string> names;
  // Each entry under /proc/self/task is one thread of this process, and its comm file holds the
  // thread's name.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream file(task.path() / "comm");
    std::string name;
    std::getline(file, name);
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

std::size_t thread_count(std::string_view name) {
  const std::vector<std::string> names = threads_named(name);
  // Counts exact matches among the names that merely start with `name`.
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

json::object welcome(json::array devices) {
  return {{"type", "welcome"}, {"devices", std::move(devices)}, {"device_id", OWN_ID}};
}

Session::Session(FakeHub& hub, HubOptions options, HubTiming timing,
                 std::vector<std::string> actions)
    : log_(std::make_shared<StateLog>()) {
  // The log is installed only when the test gave no on_state of its own; otherwise it stays empty.
  if (!options.on_state) options.on_state = log_->handler();
  client_ = std::make_unique<HubClient>(hub.url(), "key-1", std::string(OWN_ID), "Desk",
                                        std::move(actions), std::move(options), timing);
  client_->start();
  // next_peer returns only after the hello was read; throwing here fails the test from the
  // constructor.
  peer_ = hub.next_peer();
  if (!peer_) throw std::runtime_error("the client did not connect");
  peer_->send(welcome());
  if (!client_->wait_connected(PATIENCE)) throw std::runtime_error("no welcome");
}

Session::~Session() {
  // The client goes first so its thread has stopped before the peer view is released.
  client_.reset();
  peer_.reset();
}

}  // namespace pellora::hub::testing
