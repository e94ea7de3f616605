#pragma once

// The desktop runtime: one object ties a run of the program together. It owns the cloud client,
// the hub client and the agent for the life of a command, tells the terminal what the hub does,
// runs the agent for the person at the keyboard and asks that person the approval questions,
// saves the pictures runs produce, carries the terminal chat, and answers the calls the
// account's other devices make to this computer.
//
// Threads: the main thread runs `ask`, `repl` and the terminal's own agent runs; `on_state` and
// `on_devices` run on the hub thread; `on_call` runs on the hub's workers (up to 8 at once). The
// approval table has its own mutex, held only for the table operation; `terminal_lock` keeps
// one approval question at a time on the terminal, whichever thread asks it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "cloud/cloud.h"
#include "config/config.h"
#include "guard/guard.h"
#include "hub/hub.h"
#include "util/event.h"
#include "util/json.h"

namespace pellora::app {

namespace json = boost::json;

// Seconds a task from another device waits for that device's approval.
inline constexpr int APPROVAL_TIMEOUT_S = 180;
// The conversation of the person at the keyboard, continued by every run of the program.
inline constexpr std::string_view TERMINAL = "terminal";
// The actions announced to the hub: the local catalogue, then "stop".
std::vector<std::string> announced_actions();

// What tests shorten; users never set these.
struct DesktopTiming {
  std::chrono::duration<double> approval_timeout{APPROVAL_TIMEOUT_S};
  hub::HubTiming hub;
};

class Desktop {
 public:
  // Makes the cloud client, the hub client (kind "computer", 8 workers) and the agent; connects
  // nothing. `cfg` is only read, and must outlive the desktop.
  explicit Desktop(const config::Config& cfg, bool quiet = false, DesktopTiming timing = {});
  // Stops the hub client and waits for its threads, so no callback outlives the desktop.
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Starts the hub client, which connects in the background and keeps reconnecting.
  void start();
  // Closes the hub link and fails every outgoing call still waiting.
  void stop();

  const config::Config& cfg() const { return cfg_; }
  bool quiet() const { return quiet_; }
  const cloud::Cloud& cloud() const { return *cloud_; }
  hub::HubClient& hub() { return *hub_; }
  agent::Agent& agent() { return *agent_; }
  // The last state the hub client reported ("starting" before any) and its detail.
  std::string state() const;
  std::string state_detail() const;

  // Unless quiet: the text as one line on standard output, flushed at once.
  void say(std::string_view text) const;

  // The hub client's callbacks (hub thread): connection lines and the other devices' line.
  void on_state(const std::string& state, const std::string& detail);
  void on_devices(const json::array& devices);

  // One agent run for the terminal: progress lines on standard output, approval questions on
  // the terminal. BusyError when the conversation is running; Interrupted on Ctrl-C.
  agent::RunResult ask(std::string_view text, std::string_view conversation = TERMINAL,
                       const std::vector<std::string>& images = {});
  // Asks the person at the keyboard whether a risky operation may go ahead; end of input or
  // Ctrl-C (main thread) answers no. One question at a time, from any thread.
  bool ask_terminal(const std::string& preview, const guard::Risk& risk);
  // The terminal's progress line for one event of a run (pictures are saved first).
  void show_progress(const json::object& event);
  // Saves the picture of an "image" event in the downloads folder as
  // "{source}-{YYYYmmdd-HHMMSS}.{jpg|png}" (a taken name gets "-1", "-2", ...); the path, or
  // nothing when the data is empty, not base64 or cannot be written. A downloads folder that
  // cannot be created throws.
  std::optional<std::string> _save_image(const json::object& event) const;

  // The terminal chat, until "/quit", end of input or Ctrl-C at the prompt. `opener` runs once
  // after the intro line.
  void repl(const std::function<void()>& opener = {});

  // --- Calls from other devices (hub workers) ---

  // Answers one incoming call exactly once: "approve", then the remote-control switch, "task",
  // "stop", the local actions, and "unknown_action" for anything else.
  void on_call(hub::IncomingCall& call);
  // The status line's summary of a call's arguments: the first non-empty of command, path, url,
  // text, line feeds as blanks, at most 100 characters ("…" last when cut).
  static std::string _brief(const json::object& args);
  void _task(hub::IncomingCall& call);
  // Asks the calling device for approval through an "approval" event and waits up to the
  // approval time-out; true when allowed.
  bool _ask_remote(hub::IncomingCall& call, const std::string& preview, const guard::Risk& risk);
  // Delivers a decision to the task waiting for it; an id not pending changes nothing.
  void _decide(const std::string& approval_id, bool allow);

 private:
  struct Approval {
    util::Event decided;
    std::atomic<bool> allow{false};
  };
  void _print_devices() const;
  void _action(hub::IncomingCall& call);
  void _stop_call(hub::IncomingCall& call);

  const config::Config& cfg_;
  const bool quiet_;
  const DesktopTiming timing_;
  std::unique_ptr<cloud::Cloud> cloud_;

  mutable std::mutex state_lock_;
  std::string state_ = "starting";
  std::string state_detail_;

  // Pending approvals of tasks from other devices, by approval id.
  std::mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<Approval>> approvals_;

  std::mutex terminal_lock_;

  // Declared last: destroyed first, so the hub's threads end before what they use.
  std::unique_ptr<agent::Agent> agent_;
  std::unique_ptr<hub::HubClient> hub_;
};

}  // namespace pellora::app
