// The call side of HubClient: calls to other devices with their table of waiting calls and their
// event threads, and calls from other devices answered exactly once on the worker pool.

#include <fmt/format.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "hub/detail.h"
#include "hub/hub.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/thread.h"
#include "wsclient/wsclient.h"

namespace pellora::hub {

// One outgoing call still waiting for its final frame.
struct HubClient::Pending {
  util::Event done;
  // Written once, by whoever settles the call first, before `done` is set.
  json::object frame;
  EventHandler on_event;

  // The first final frame wins: the hub thread and _fail_all may race for it.
  void settle(json::object final_frame) {
    if (settled_.exchange(true)) return;
    frame = std::move(final_frame);
    done.set();
  }

  // Queues an event body for the pump; nothing ends it.
  void queue_event(json::object body) { _push(std::move(body)); }
  void end_pump() { _push(std::nullopt); }

  // The event thread: delivers the bodies in arrival order until the end marker.
  void pump() {
    for (;;) {
      std::optional<json::object> body = _take();
      if (!body) break;
      guarded("on_event", [&] { on_event(*body); });
    }
    pump_ended.set();
  }

  util::Event pump_ended;

 private:
  void _push(std::optional<json::object> body) {
    {
      const std::lock_guard lock(queue_lock_);
      events_.push_back(std::move(body));
    }
    queue_changed_.notify_one();
  }

  std::optional<json::object> _take() {
    std::unique_lock lock(queue_lock_);
    queue_changed_.wait(lock, [this] { return !events_.empty(); });
    std::optional<json::object> body = std::move(events_.front());
    events_.pop_front();
    return body;
  }

  std::atomic<bool> settled_{false};
  std::mutex queue_lock_;
  std::condition_variable queue_changed_;
  // Event bodies; an empty entry ends the pump.
  std::deque<std::optional<json::object>> events_;
};

namespace {

// How long `call` waits for the event thread after the final frame.
constexpr Seconds PUMP_GRACE(5);

// The value as text when it is truthy, else the fallback.
std::string text_or(const json::object& frame, std::string_view key, std::string_view fallback) {
  const json::value* value = frame.if_contains(key);
  return util::truthy(value) ? util::as_text(value) : std::string(fallback);
}

// The time-out in whole seconds, the fraction cut off.
std::string whole_seconds(Seconds timeout) {
  const double whole = std::trunc(timeout.count());
  return fmt::format("{:.0f}", whole == 0 ? 0.0 : whole);
}

// The member when it is an object, moved out of the frame; else an empty object.
json::object take_object(json::object& frame, std::string_view key) {
  json::value* found = frame.if_contains(key);
  return found && found->is_object() ? std::move(found->get_object()) : json::object();
}

// The result body of a final frame (moved out of it), or the HubError it stands for.
json::object answer_body(json::object& frame) {
  if (util::as_text(frame, "type") == "error") {
    throw HubError(text_or(frame, "code", "error"),
                   text_or(frame, "message", "the hub refused the call"));
  }
  if (!util::truthy(frame, "ok")) {
    throw HubError(text_or(frame, "error", "failed"),
                   text_or(frame, "message", "the device could not do it"));
  }
  return take_object(frame, "body");
}

}  // namespace

// The table entry and the event thread of one call, ended however the call ends.
class HubClient::OpenCall {
 public:
  using Table = std::unordered_map<std::string, std::shared_ptr<Pending>>;

  OpenCall(std::mutex& lock, Table& table, std::string id, std::shared_ptr<Pending> record)
      : lock_(lock), table_(table), id_(std::move(id)), record_(std::move(record)) {
    const std::lock_guard guard(lock_);
    table_[id_] = record_;
  }

  ~OpenCall() {
    {
      const std::lock_guard guard(lock_);
      table_.erase(id_);
    }
    if (!pump_.joinable()) return;
    record_->end_pump();
    // A callback still busy (say, waiting for a person) finishes on its own thread.
    if (record_->pump_ended.wait_for(to_wait(PUMP_GRACE))) {
      pump_.join();
    } else {
      pump_.detach();
    }
  }
  OpenCall(const OpenCall&) = delete;
  OpenCall& operator=(const OpenCall&) = delete;

  void start_pump() {
    pump_ = util::start_thread("hub-events-" + id_.substr(0, 6),
                               [record = record_] { record->pump(); });
  }

 private:
  std::mutex& lock_;
  Table& table_;
  std::string id_;
  std::shared_ptr<Pending> record_;
  std::thread pump_;
};

json::object HubClient::call(std::string_view to, std::string_view action, json::object args,
                             Seconds timeout, EventHandler on_event) {
  const std::string id = util::random_id(16);
  auto record = std::make_shared<Pending>();
  record->on_event = std::move(on_event);
  OpenCall open(lock_, pending_, id, record);
  if (record->on_event) open.start_pump();

  json::object frame;
  frame.reserve(5);
  frame.emplace("type", "call");
  frame.emplace("id", id);
  frame.emplace("to", to);
  frame.emplace("action", action);
  frame.emplace("args", std::move(args));
  _send(std::move(frame));

  if (!record->done.wait_for_interruptible(to_wait(timeout))) {
    throw HubError("timeout", "no answer from the device within " + whole_seconds(timeout) + " s");
  }
  return answer_body(record->frame);
}

void HubClient::_on_answer(const std::string& type, json::object frame) {
  const std::string id = util::as_text(frame, "id");
  std::shared_ptr<Pending> record;
  {
    const std::lock_guard lock(lock_);
    const auto found = pending_.find(id);
    if (found != pending_.end()) record = found->second;
  }
  if (!record) {
    if (type == "error" && id.empty()) {
      util::hub_log().warn("hub error: {} {}", util::as_text(frame, "code"),
                           util::as_text(frame, "message"));
    }
    return;
  }
  if (type == "event") {
    if (record->on_event) record->queue_event(take_object(frame, "body"));
    return;
  }
  record->settle(std::move(frame));
}

void HubClient::_fail_all(const std::string& code, const std::string& message) {
  std::unordered_map<std::string, std::shared_ptr<Pending>> taken;
  {
    const std::lock_guard lock(lock_);
    taken.swap(pending_);
  }
  for (auto& [id, record] : taken) {
    record->settle(json::object{{"type", "error"}, {"code", code}, {"message", message}});
  }
}

void HubClient::_send(json::object frame) {
  const auto ws = _current_socket();
  if (!ws || ws->closed()) throw HubError("disconnected", "not connected to the hub");
  const json::value value(std::move(frame));
  ws->send_text(util::write_json(value));
}

void HubClient::_on_call(json::object frame) {
  auto call =
      std::make_shared<IncomingCall>(*this, util::as_text(frame, "id"), take_object(frame, "from"),
                                     util::as_text(frame, "action"), take_object(frame, "args"));
  if (!on_call_) {
    call->fail("not_controllable", "this device takes no calls");
    return;
  }
  pool_->submit([this, call] { _handle(*call); });
}

void HubClient::_handle(IncomingCall& call) {
  // A failure to send an answer (the socket is gone) ends the job without further notice.
  try {
    try {
      on_call_(call);
    } catch (const std::exception& error) {
      util::hub_log().error("handling {} from {}: {}", call.action(), call.sender_name(),
                            describe(error));
      call.fail("failed", describe(error));
    } catch (...) {
      util::hub_log().error("handling {} from {}: unknown error", call.action(),
                            call.sender_name());
      call.fail("failed", "unknown error");
    }
    if (!call.answered()) call.fail("failed", "the handler did not answer");
  } catch (...) {
    return;
  }
}

IncomingCall::IncomingCall(HubClient& client, std::string id, json::object sender,
                           std::string action, json::object args)
    : client_(&client),
      id_(std::move(id)),
      sender_(std::move(sender)),
      action_(std::move(action)),
      args_(std::move(args)) {}

std::string IncomingCall::sender_name() const {
  for (const std::string_view key : {"name", "id"}) {
    const std::string text = util::as_text(sender_, key);
    if (!text.empty()) return text;
  }
  return "a device";
}

void IncomingCall::event(json::object body) {
  if (answered()) return;
  json::object frame;
  frame.reserve(3);
  frame.emplace("type", "event");
  frame.emplace("id", id_);
  frame.emplace("body", std::move(body));
  client_->_send(std::move(frame));
}

void IncomingCall::result(json::object body) {
  if (answered_.exchange(true)) return;
  json::object frame;
  frame.reserve(4);
  frame.emplace("type", "result");
  frame.emplace("id", id_);
  frame.emplace("ok", true);
  frame.emplace("body", std::move(body));
  client_->_send(std::move(frame));
}

void IncomingCall::fail(std::string_view code, std::string_view message, json::object extra) {
  if (answered_.exchange(true)) return;
  json::object frame;
  frame.reserve(6);
  frame.emplace("type", "result");
  frame.emplace("id", id_);
  frame.emplace("ok", false);
  frame.emplace("error", code);
  frame.emplace("message", message);
  frame.emplace("body", std::move(extra));
  client_->_send(std::move(frame));
}

bool wait_for(const std::function<bool()>& predicate, Seconds timeout, Seconds step) {
  const auto deadline = std::chrono::steady_clock::now() + to_wait(timeout);
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(
        std::min(to_wait(step), deadline - std::chrono::steady_clock::now()));
  }
  return predicate();
}

}  // namespace pellora::hub
