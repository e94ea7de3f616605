// The connection side of HubClient: the reconnect loop, one session from connect to end, the
// keep-alive, the dispatch of frames, and the device list with its look-up.

#include <algorithm>
#include <string>
#include <utility>

#include "hub/detail.h"
#include "hub/hub.h"
#include "util/interrupt.h"
#include "util/log.h"
#include "util/platform.h"
#include "util/text.h"
#include "util/thread.h"
#include "util/version.h"
#include "wsclient/wsclient.h"

namespace pellora::hub {
namespace {

using wsclient::ConnectionClosed;
using wsclient::WebSocket;

// Every socket opened in a session gets this connect time-out, so one attempt can hold the hub
// thread, and the destructor's join, this long.
constexpr Seconds CONNECT_TIMEOUT(20);
constexpr std::string_view PING_FRAME = R"({"type":"ping"})";
// How often a wait on the main thread looks for Ctrl-C.
constexpr Seconds INTERRUPT_CHECK(0.1);

// How a session ended by an error: the error's text, and the state reported with its detail.
struct Ending {
  std::string error;
  std::string state;
  std::string detail;
};

// A close with 4001 or 4002 is reported as "refused", and the next attempt waits refused_wait
// instead of the back-off.
bool is_refusal(int close_code) {
  return close_code == 4001 || close_code == 4002;
}

std::string os_text() {
  return std::string(util::trim(util::system_name() + " " + util::system_release()));
}

// Zero matches and several matches both give nullopt; the single match is copied out of the
// snapshot.
std::optional<json::object> only_one(const std::vector<const json::object*>& devices) {
  if (devices.size() != 1) return std::nullopt;
  return *devices.front();
}

// The device kind a query word stands for, or "" when it names none.
std::string_view kind_word(const std::string& query) {
  if (query == "phone" || query == "手机") return "phone";
  if (query == "pc" || query == "computer" || query == "电脑") return "computer";
  return {};
}

// Ends a session however it ends: wakes and joins the keep-alive thread, closes the socket and
// stops publishing it.
class SessionEnd {
 public:
  // It keeps references to the client's published_ mutex and ws_ member, so it lives only inside
  // _session.
  SessionEnd(std::mutex& published, std::shared_ptr<WebSocket>& current,
             std::shared_ptr<WebSocket> ws)
      : published_(published), current_(current), ws_(std::move(ws)) {}
  ~SessionEnd() {
    // Setting ended first wakes the pinger from its interval wait, so the join below does not last
    // up to ping_interval.
    ended->set();
    ws_->close(1000);
    {
      const std::lock_guard lock(published_);
      // ws_ is cleared only when it still holds this session's socket, so another socket published
      // meanwhile stays.
      if (current_ == ws_) current_.reset();
    }
    if (pinger.joinable()) pinger.join();
  }
  SessionEnd(const SessionEnd&) = delete;
  SessionEnd& operator=(const SessionEnd&) = delete;

  const std::shared_ptr<util::Event> ended = std::make_shared<util::Event>();
  std::thread pinger;

 private:
  std::mutex& published_;
  std::shared_ptr<WebSocket>& current_;
  std::shared_ptr<WebSocket> ws_;
};

}  // namespace

// devices_, connected_ and stop_ start non-null, so readers and stop can dereference them before
// the first start.
HubClient::HubClient(std::string url, std::string api_key, std::string device_id, std::string name,
                     std::vector<std::string> actions, HubOptions options, HubTiming timing)
    : url_(std::move(url)),
      api_key_(std::move(api_key)),
      device_id_(std::move(device_id)),
      kind_(std::move(options.kind)),
      actions_(std::move(actions)),
      on_call_(std::move(options.on_call)),
      on_devices_(std::move(options.on_devices)),
      on_state_(std::move(options.on_state)),
      timing_(timing),
      name_(std::move(name)),
      devices_(std::make_shared<const json::array>()),
      connected_(std::make_shared<util::Event>()),
      stop_(std::make_shared<util::Event>()),
      pool_(std::make_unique<WorkerPool>(options.workers)) {}

HubClient::~HubClient() {
  // The order matters: stop ends the session and the back-off, the join then waits for the hub
  // thread, and only then is the pool destroyed, so _on_call never submits to a pool that is gone.
  stop();
  _join_thread();
  pool_.reset();
}

void HubClient::start() {
  const std::lock_guard guard(thread_lock_);
  if (thread_.joinable()) {
    // A hub thread that has not set its ended event is still running, so start does nothing; a
    // finished one is joined before being replaced.
    if (!thread_ended_->is_set()) return;
    thread_.join();
  }
  // Each run gets a fresh stop event, published before its thread starts, so a stop issued before
  // this start cannot end the new run.
  auto stop = std::make_shared<util::Event>();
  {
    const std::lock_guard lock(published_);
    stop_ = stop;
  }
  auto ended = std::make_shared<util::Event>();
  thread_ended_ = ended;
  thread_ = util::start_thread("hub", [this, stop, ended] {
    // guarded swallows whatever _run throws, so ended is always set and start can tell a finished
    // thread from a live one.
    guarded("hub thread", [&] { _run(stop); });
    ended->set();
  });
}

void HubClient::stop() {
  std::shared_ptr<util::Event> stop;
  std::shared_ptr<WebSocket> ws;
  {
    const std::lock_guard lock(published_);
    stop = stop_;
    ws = ws_;
  }
  // Setting the event first makes _run break out after the session ends instead of waiting and
  // reconnecting.
  stop->set();
  // Before the close: the hub thread wakes from it and fails whatever is left as "disconnected".
  _fail_all("closed", "the hub connection was closed");
  if (ws) ws->close(1000, "bye");
}

void HubClient::_join_thread() {
  const std::lock_guard guard(thread_lock_);
  if (thread_.joinable()) thread_.join();
}

bool HubClient::connected() const {
  const std::lock_guard lock(published_);
  return connected_->is_set();
}

bool HubClient::wait_connected(Seconds timeout) const {
  std::shared_ptr<util::Event> flag;
  {
    const std::lock_guard lock(published_);
    flag = connected_;
  }
  // Only a set flag is ever replaced, so the one taken here is the one the next welcome sets.
  const auto deadline = std::chrono::steady_clock::now() + to_wait(timeout);
  // The wait runs in INTERRUPT_CHECK slices so Ctrl-C is seen within about 0.1 s; a 2 s time-out
  // is about 20 slices, and after the deadline one last is_set decides.
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (flag->wait_for(std::min(left, to_wait(INTERRUPT_CHECK)))) return true;
    util::throw_if_interrupted();
    if (std::chrono::steady_clock::now() >= deadline) return flag->is_set();
  }
}

void HubClient::_set_connected(bool connected) {
  std::shared_ptr<util::Event> flag;
  {
    const std::lock_guard lock(published_);
    // Only a set flag is replaced; an unset one is kept, so waiters already holding it are
    // released by the next welcome. The set itself happens outside the lock.
    if (!connected && connected_->is_set()) connected_ = std::make_shared<util::Event>();
    flag = connected_;
  }
  if (connected) flag->set();
}

std::string HubClient::last_error() const {
  const std::lock_guard lock(published_);
  return last_error_;
}

std::string HubClient::name() const {
  const std::lock_guard lock(published_);
  return name_;
}

std::shared_ptr<const json::array> HubClient::devices() const {
  const std::lock_guard lock(published_);
  return devices_;
}

std::shared_ptr<WebSocket> HubClient::_current_socket() const {
  const std::lock_guard lock(published_);
  return ws_;
}

void HubClient::_state(const std::string& state, const std::string& detail) {
  if (!on_state_) return;
  // Whatever the callback throws is logged and dropped, so on_state cannot end a session.
  guarded("on_state", [&] { on_state_(state, detail); });
}

void HubClient::_run(std::shared_ptr<util::Event> stop) {
  // The back-off doubles after each ended session up to longest_wait; with the default timing the
  // waits run 1, 2, 4, 8, 16, 30, 30 s. After a refusal the wait is 60 s, then min(120, 30) = 30
  // s.
  Seconds wait = timing_.first_wait;
  while (!stop->is_set()) {
    std::optional<Ending> ending;
    try {
      _session(*stop);
      // _session returns normally only once stop is set, so this reset is followed by the break
      // below.
      wait = timing_.first_wait;
    } catch (const ConnectionClosed& error) {
      if (is_refusal(error.close_code())) {
        ending =
            Ending{error.what(), "refused",
                   error.reason().empty() ? std::to_string(error.close_code()) : error.reason()};
        wait = timing_.refused_wait;
      } else {
        ending = Ending{error.what(), "disconnected", error.what()};
      }
    } catch (const wsclient::NetworkError& error) {
      ending = Ending{error.what(), "disconnected", error.what()};
    } catch (const std::exception& error) {
      util::hub_log().error("hub session: {}", describe(error));
      ending = Ending{error.what(), "disconnected", error.what()};
    } catch (...) {
      util::hub_log().error("hub session: unknown error");
      ending = Ending{"unknown error", "disconnected", "unknown error"};
    }
    if (ending) {
      {
        const std::lock_guard lock(published_);
        last_error_ = ending->error;
      }
      _state(ending->state, ending->detail);
    }
    // Every session end, with or without an error, clears connected and fails the calls still
    // waiting before any wait, so no caller blocks through the back-off.
    _set_connected(false);
    _fail_all("disconnected", "the hub connection dropped");
    if (stop->is_set()) break;
    // A stop ends this wait at once.
    stop->wait_for(to_wait(wait));
    wait = std::min(wait * 2, timing_.longest_wait);
  }
}

void HubClient::_session(const util::Event& stop) {
  _state("connecting", url_);
  const wsclient::Headers headers = {
      {"Authorization", "Bearer " + api_key_},
      {"User-Agent", "Pellora-Desktop/" + std::string(VERSION)},
  };
  // Any exception from connect, send_text or recv_text leaves the session and becomes an Ending in
  // _run.
  auto ws = std::make_shared<WebSocket>(url_, headers, CONNECT_TIMEOUT);
  ws->connect();
  {
    const std::lock_guard lock(published_);
    ws_ = ws;
  }
  // The socket is published before SessionEnd takes it over, so from here on every exit closes and
  // unpublishes it. _send on other threads can use it even before the welcome.
  SessionEnd end(published_, ws_, ws);
  ws->send_text(_hello());
  // The thread gets the socket and the ended event by value, so both outlive this frame until the
  // join in SessionEnd.
  end.pinger = util::start_thread("hub-ping", [this, ws, ended = end.ended] {
    guarded("hub-ping", [&] { _pinger(ws, ended); });
  });
  while (!stop.is_set()) {
    const std::string text = ws->recv_text();
    json::value message;
    try {
      message = util::parse_json(text);
    } catch (const std::system_error&) {
      // Text that parses but is not an object is dropped by if_object below, as is any unknown
      // type in _on_frame.
      continue;  // not JSON: ignored
    }
    if (json::object* frame = message.if_object()) _on_frame(std::move(*frame));
  }
}

std::string HubClient::_hello() const {
  json::array actions;
  for (const std::string& action : actions_) actions.emplace_back(action);
  json::object device;
  device["id"] = device_id_;
  // name() is read at every connect, so a rename carries into each later hello.
  device["name"] = name();
  device["kind"] = kind_;
  device["os"] = os_text();
  device["version"] = VERSION;
  device["actions"] = std::move(actions);
  json::object hello;
  hello["type"] = "hello";
  hello["device"] = std::move(device);
  return util::write_json(hello, util::JsonForm{util::JsonStyle::spaced, false});
}

void HubClient::_pinger(std::shared_ptr<WebSocket> ws, std::shared_ptr<util::Event> ended) {
  // The loop stops once the socket closes or another socket is published. A ConnectionClosed from
  // a ping ends the thread quietly; anything else reaches guarded and is logged.
  while (!ws->closed() && _current_socket() == ws) {
    if (ended->wait_for(to_wait(timing_.ping_interval))) return;
    try {
      ws->send_text(PING_FRAME);
    } catch (const ConnectionClosed&) {
      return;
    }
  }
}

void HubClient::_on_frame(json::object frame) {
  const std::string type = util::as_text(frame, "type");
  if (type == "welcome") {
    // The list is published before connected is set, so a caller released by wait_connected
    // already sees these devices.
    auto devices = _set_devices(frame);
    _set_connected(true);
    const std::string id = util::as_text(frame, "device_id");
    // The state detail falls back to this device's own id when the welcome carries none.
    _state("connected", id.empty() ? device_id_ : id);
    if (on_devices_) on_devices_(*devices);
  } else if (type == "devices") {
    auto devices = _set_devices(frame);
    if (on_devices_) on_devices_(*devices);
  } else if (type == "call") {
    _on_call(std::move(frame));
  } else if (type == "result" || type == "event" || type == "error") {
    _on_answer(type, std::move(frame));
  }
}

std::shared_ptr<const json::array> HubClient::_set_devices(const json::object& frame) {
  // A fresh array replaces the pointer. Entries that are not objects are dropped, and a missing or
  // non-array "devices" publishes an empty list.
  auto devices = std::make_shared<json::array>();
  const json::value* list = frame.if_contains("devices");
  if (list != nullptr && list->is_array()) {
    for (const json::value& device : list->get_array()) {
      if (device.is_object()) devices->push_back(device);
    }
  }
  const std::lock_guard lock(published_);
  devices_ = devices;
  return devices;
}

bool is_other_device(const json::object& device, std::string_view own_id) {
  return util::as_text(device, "id") != own_id && util::as_text(device, "kind") != "web";
}

std::vector<json::object> HubClient::others() const {
  const auto snapshot = devices();
  std::vector<json::object> others;
  for (const json::value& device : *snapshot) {
    // get_object cannot fail here, because _set_devices keeps only objects and the first list is
    // empty.
    if (is_other_device(device.get_object(), device_id_)) others.push_back(device.get_object());
  }
  return others;
}

std::optional<json::object> HubClient::find(std::string_view query) const {
  const auto snapshot = devices();
  std::vector<const json::object*> candidates;
  for (const json::value& device : *snapshot) {
    if (is_other_device(device.get_object(), device_id_))
      candidates.push_back(&device.get_object());
  }
  const auto online_of_kind = [&](std::string_view kind) {
    std::vector<const json::object*> found;
    for (const json::object* device : candidates) {
      if (util::truthy(*device, "online") &&
          (kind.empty() || util::as_text(*device, "kind") == kind)) {
        found.push_back(device);
      }
    }
    return found;
  };
  // Names are compared trimmed and lower-cased: "  Laptop " matches a device named "LAPTOP". Ids
  // are compared with the raw query, case and blanks kept.
  const std::string q = util::lower(util::trim(query));
  if (q.empty()) return only_one(online_of_kind({}));

  for (const json::object* device : candidates) {
    if (util::lower(util::as_text(*device, "name")) == q || util::as_text(*device, "id") == query) {
      return *device;
    }
  }
  std::vector<const json::object*> containing;
  for (const json::object* device : candidates) {
    // A part of a name counts only when exactly one device contains it: "lap" against "Laptop" and
    // "Lab laptop" matches both and falls through.
    if (util::lower(util::as_text(*device, "name")).find(q) != std::string::npos) {
      containing.push_back(device);
    }
  }
  if (containing.size() == 1) return *containing.front();
  // Kind words are tried last, so a device whose name matches the word itself wins over the kind
  // rule.
  const std::string_view kind = kind_word(q);
  if (kind.empty()) return std::nullopt;
  return only_one(online_of_kind(kind));
}

void HubClient::send_devices_request() {
  _send(json::object{{"type", "devices"}});
}

void HubClient::rename(std::string name) {
  {
    const std::lock_guard lock(published_);
    // The name is stored before the send, so a send that throws still leaves it for the next
    // hello.
    name_ = name;
  }
  _send(json::object{{"type", "rename"}, {"name", std::move(name)}});
}

}  // namespace pellora::hub
