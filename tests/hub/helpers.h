#pragma once

// Shared pieces of the hub tests: a client connected to a fake hub, a record of the states the
// client reported, and a view of the process's threads by name.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hub/fake_hub.h"
#include "hub/hub.h"

namespace pellora::hub::testing {

inline constexpr std::string_view OWN_ID = "pc-0123456789ab";

// Waits short enough that a test of the loop's schedule takes well under a second per attempt.
HubTiming quick_timing();

// The states a client reported, in order; safe to read while the client runs.
class StateLog {
 public:
  StateHandler handler();
  std::vector<std::pair<std::string, std::string>> states() const;
  // The detail of the first report of `state` at or after position `from`; nullopt when none
  // came within PATIENCE.
  std::optional<std::string> wait_for(const std::string& state, std::size_t from = 0) const;
  std::size_t count(const std::string& state) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> states_;
};

// Names of the threads of this process whose name starts with `prefix` (as the OS keeps them).
std::vector<std::string> threads_named(std::string_view prefix);
// How many threads of this process have exactly this name.
std::size_t thread_count(std::string_view name);

// A welcome frame with these devices (and this device's id as "device_id").
json::object welcome(json::array devices = {});

// A client for `hub` connected and welcomed, with the peer that plays the hub for it.
class Session {
 public:
  explicit Session(FakeHub& hub, HubOptions options = {}, HubTiming timing = quick_timing(),
                   std::vector<std::string> actions = {"info", "shell"});
  ~Session();

  HubClient& client() { return *client_; }
  HubPeer& peer() { return *peer_; }
  StateLog& log() { return *log_; }

 private:
  std::shared_ptr<StateLog> log_;
  std::unique_ptr<HubClient> client_;
  std::optional<HubPeer> peer_;
};

}  // namespace pellora::hub::testing
