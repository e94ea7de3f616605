#pragma once

// The link to the hub, the cloud's relay between the devices of one account: one WebSocket kept
// up by a reconnect loop with back-off, the hello that announces this computer, the device list
// as the hub reports it, and calls in both directions.
//
// Every hub message is one text message holding one JSON object with a string "type". What the
// client sends is compact JSON with non-ASCII characters as they are, except the hello, which has
// a blank after each comma and colon. Whatever the hub sends is read defensively: a message that
// is not a JSON object is ignored, and a field of the wrong type counts as absent.
//
// Threads: "hub" connects, reads and dispatches every frame and never runs a call handler or an
// event callback; "hub-ping" (one per session) sends the keep-alive; "hub-call-N" (at most
// `workers`) run the handlers of incoming calls; "hub-events-" plus the first six characters of a
// call id delivers the progress events of one outgoing call in order.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/error.h"
#include "util/event.h"
#include "util/json.h"

namespace pellora::wsclient {
class WebSocket;
}

namespace pellora::hub {

namespace json = boost::json;

using Seconds = std::chrono::duration<double>;

// The failure of a call: "disconnected", "closed", "timeout", or a code the hub or the other
// device sent. The message is the error's text.
class HubError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "HubError"; }
};

class HubClient;

// One call another device made to this one, answered exactly once: the first `result` or `fail`
// sends the answer, every later one sends nothing, and events after the answer are dropped.
class IncomingCall {
 public:
  IncomingCall(HubClient& client, std::string id, json::object sender, std::string action,
               json::object args);
  IncomingCall(const IncomingCall&) = delete;
  IncomingCall& operator=(const IncomingCall&) = delete;

  // The call id ("" when the frame had none).
  const std::string& id() const { return id_; }
  // The calling device as the frame's "from" describes it (empty when it was not an object).
  const json::object& sender() const { return sender_; }
  const std::string& action() const { return action_; }
  // The frame's "args" (empty when it was not an object).
  const json::object& args() const { return args_; }
  // The sender's "name", else its "id", else "a device".
  std::string sender_name() const;
  bool answered() const { return answered_.load(); }

  // A progress event for the caller. Throws HubError "disconnected" without a socket.
  void event(json::object body);
  // The answer. The call counts as answered even when the send throws (HubError "disconnected",
  // or wsclient::ConnectionClosed when the write fails).
  void result(json::object body);
  // `extra` becomes the answer's "body".
  void fail(std::string_view code, std::string_view message, json::object extra = {});

 private:
  HubClient* client_;
  std::string id_;
  json::object sender_;
  std::string action_;
  json::object args_;
  std::atomic<bool> answered_{false};
};

using CallHandler = std::function<void(IncomingCall&)>;
using DevicesHandler = std::function<void(const json::array&)>;
// (state, detail); states: "connecting", "connected", "refused", "disconnected".
using StateHandler = std::function<void(const std::string&, const std::string&)>;
using EventHandler = std::function<void(const json::object&)>;

struct HubOptions {
  std::string kind = "computer";
  // Runs on a worker; without one, every incoming call is refused with "not_controllable".
  CallHandler on_call;
  // Run on the hub thread, one frame at a time. An error from on_devices ends the session; one
  // from on_state is logged and goes no further.
  DevicesHandler on_devices;
  StateHandler on_state;
  // Most incoming calls handled at once; the rest wait in arrival order.
  std::size_t workers = 8;
};

// The waits of the reconnect loop and the keep-alive period. Tests shorten them.
struct HubTiming {
  Seconds first_wait{1};
  Seconds longest_wait{30};
  Seconds refused_wait{60};
  Seconds ping_interval{25};
};

class HubClient {
 public:
  // Opens nothing and starts no thread.
  HubClient(std::string url, std::string api_key, std::string device_id, std::string name,
            std::vector<std::string> actions, HubOptions options = {}, HubTiming timing = {});
  // Stops the client and waits for the hub thread (a connection attempt in progress may take up to
  // its 20 s time-out) and for the handlers still running; queued calls are dropped. Destroy the
  // client before whatever its callbacks use.
  ~HubClient();
  HubClient(const HubClient&) = delete;
  HubClient& operator=(const HubClient&) = delete;

  // Starts the hub thread, which connects and reconnects until `stop`. Does nothing while a hub
  // thread is alive (after a `stop`, until that thread has ended).
  void start();
  // Closes the socket (1000, "bye") and fails every waiting call with "closed"; does not wait for
  // the hub thread. A stop during a wait between attempts ends the thread at once.
  void stop();

  // Whether the hub's welcome came and its session is still up.
  bool connected() const;
  // Waits up to `timeout` for the welcome. On the main thread, Ctrl-C ends the wait by throwing
  // Interrupted.
  bool wait_connected(Seconds timeout) const;
  // The text of the error that ended the latest session ("" when none did).
  std::string last_error() const;
  std::string name() const;

  // The account's devices as the hub last reported them (only JSON objects are kept). Replaced
  // whole by every welcome and devices frame; a snapshot never changes.
  std::shared_ptr<const json::array> devices() const;
  // The devices other than this one and the web consoles, in list order.
  std::vector<json::object> others() const;
  // The device a loose query names: a name in any letter case (blanks around ignored) or an exact
  // id, then a unique part of a name, then "phone" / "pc" / "computer" (and their Chinese words)
  // for the only online device of that kind; an empty query means the only online device.
  std::optional<json::object> find(std::string_view query) const;

  // Asks the hub for the device list. Throws HubError "disconnected" without a socket.
  void send_devices_request();
  // Keeps the new name for every later hello, then tells the hub. Throws HubError
  // "disconnected" without a socket (the name is kept all the same).
  void rename(std::string name);

  // Calls an action on another device and blocks until its answer, the time-out or the end of
  // the session; returns the answer's body. Throws HubError, or wsclient::ConnectionClosed when
  // the call frame cannot be written; on the main thread, Ctrl-C ends the wait with Interrupted.
  // With `on_event`, progress events are delivered in order on a thread of the call's own, which
  // may itself make calls through this client; all events that came before the answer are delivered
  // before `call` returns, unless a callback is still busy 5 s after the answer (the thread then
  // finishes alone, so what the callback uses must outlive it).
  json::object call(std::string_view to, std::string_view action, json::object args = {},
                    Seconds timeout = Seconds(120), EventHandler on_event = {});

 private:
  friend class IncomingCall;
  struct Pending;
  class OpenCall;
  class WorkerPool;

  void _state(const std::string& state, const std::string& detail = {});
  void _run(std::shared_ptr<util::Event> stop);
  void _session(const util::Event& stop);
  void _pinger(std::shared_ptr<wsclient::WebSocket> ws, std::shared_ptr<util::Event> ended);
  void _on_frame(json::object frame);
  std::shared_ptr<const json::array> _set_devices(const json::object& frame);
  void _on_answer(const std::string& type, json::object frame);
  void _on_call(json::object frame);
  void _handle(IncomingCall& call);
  void _send(json::object frame);
  void _fail_all(const std::string& code, const std::string& message);
  std::string _hello() const;
  std::shared_ptr<wsclient::WebSocket> _current_socket() const;
  void _set_connected(bool connected);
  void _join_thread();

  const std::string url_;
  const std::string api_key_;
  const std::string device_id_;
  const std::string kind_;
  const std::vector<std::string> actions_;
  const CallHandler on_call_;
  const DevicesHandler on_devices_;
  const StateHandler on_state_;
  const HubTiming timing_;

  // Published values: each read or replaced whole under `published_`, never across I/O.
  mutable std::mutex published_;
  std::string name_;
  std::string last_error_;
  std::shared_ptr<const json::array> devices_;
  std::shared_ptr<wsclient::WebSocket> ws_;
  // One-shot events stand in for resettable flags: clearing replaces a set event with a fresh one,
  // so a waiter keeps waiting on the event that the next welcome (or stop) will set.
  std::shared_ptr<util::Event> connected_;
  std::shared_ptr<util::Event> stop_;

  // Outgoing calls still waiting, by call id.
  std::mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending_;

  // start, and the hub thread with the event it sets on its way out.
  std::mutex thread_lock_;
  std::thread thread_;
  std::shared_ptr<util::Event> thread_ended_;

  std::unique_ptr<WorkerPool> pool_;
};

// Whether a device record is one of the account's other devices: not `own_id`, not a web console.
bool is_other_device(const json::object& device, std::string_view own_id);

// Tests `predicate` every `step` until it holds (true) or `timeout` has passed on the monotonic
// clock; then tests it once more and returns that.
bool wait_for(const std::function<bool()>& predicate, Seconds timeout, Seconds step = Seconds(0.1));

}  // namespace pellora::hub
