// Calls that the account's other devices make to this computer.

#include <algorithm>

#include "actions/actions.h"
#include "app/desktop.h"
#include "util/error.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/text.h"

namespace pellora::app {
namespace {

// The text whole when shorter than `limit` characters, else its first limit-1 and "…".
std::string shorten(std::string_view text, std::size_t limit) {
  // A text of exactly `limit` characters is also cut. With limit 100, a 100-character text keeps
  // 99 characters plus "…", so the result never exceeds `limit`.
  if (util::utf8_length(text) < limit) return std::string(text);
  return std::string(util::utf8_prefix(text, limit - 1)) + "…";
}

// A missing key or a non-array value gives an empty list. Non-string elements are skipped without
// error.
std::vector<std::string> string_items(const json::object& args, std::string_view key) {
  std::vector<std::string> items;
  const json::value* value = args.if_contains(key);
  if (!value || !value->is_array()) return items;
  for (const json::value& item : value->as_array()) {
    if (item.is_string()) items.emplace_back(item.as_string());
  }
  return items;
}

std::string task_conversation(const hub::IncomingCall& call) {
  // Without a usable "conversation" argument, each device gets its own "from-{id}" conversation,
  // and a caller without an id gets "from-unknown".
  if (util::truthy(call.args(), "conversation")) return util::as_text(call.args(), "conversation");
  const std::string sender = util::as_text(call.sender(), "id");
  return "from-" + (sender.empty() ? std::string("unknown") : sender);
}

json::object approval_event(const std::string& id, const std::string& preview,
                            const guard::Risk& risk, const std::string& device, double timeout) {
  json::object event;
  event.reserve(7);
  event.emplace("stage", "approval");
  event.emplace("approval_id", id);
  event.emplace("preview", preview);
  event.emplace("risk", risk.level());
  event.emplace("reason", risk.reason());
  event.emplace("device", device);
  // The integer cast drops the fraction, so 180.0 seconds is sent as 180 and 2.5 as 2.
  event.emplace("timeout", static_cast<std::int64_t>(timeout));
  return event;
}

void forward_event(hub::IncomingCall& call, const json::object& event, std::atomic<bool>& lost) {
  try {
    call.event(event);
  } catch (const Error& error) {  // HubError without a socket, ConnectionClosed on a failed write
    // Setting the flag makes the emit lambda skip every later event. Swallowing the error lets the
    // agent run carry on.
    lost = true;
    util::app_log().info("task of {}: {}; it goes on without its events", call.sender_name(),
                         error.message());
  }
}

}  // namespace

void Desktop::on_call(hub::IncomingCall& call) {
  const std::string& action = call.action();
  // "approve" is checked before the remote-control switch, so a decision is taken even when remote
  // control is off.
  if (action == "approve") {
    _decide(util::as_text(call.args(), "approval_id"), util::truthy(call.args(), "allow"));
    // Answered ok even when the id is not pending, because `_decide` ignores unknown ids.
    call.result({{"ok", true}});
  } else if (!cfg_.remote_control && action != "info") {
    call.fail("not_allowed", cfg_.name + " is set not to be operated from other devices");
  } else if (action == "task") {
    _task(call);
  } else if (action == "stop") {
    _stop_call(call);
  } else if (std::find(actions::ACTIONS.begin(), actions::ACTIONS.end(), action) !=
             actions::ACTIONS.end()) {
    _action(call);
  } else {
    call.fail("unknown_action", "this computer does not do '" + action + "'");
  }
}

void Desktop::_action(hub::IncomingCall& call) {
  say("· " + call.sender_name() + " → " + call.action() + " " + _brief(call.args()));
  json::object result;
  try {
    result = actions::run(call.action(), call.args());
  } catch (const actions::ActionError& error) {
    call.fail(error.code(), error.message());
    return;
  }
  call.result(std::move(result));
}

void Desktop::_stop_call(hub::IncomingCall& call) {
  std::string conversation = util::as_text(call.args(), "conversation");
  // Without a conversation argument, the sender's raw id is used as the conversation name.
  if (conversation.empty()) conversation = util::as_text(call.sender(), "id");
  call.result({{"stopped", agent_->stop(conversation)}});
}

std::string Desktop::_brief(const json::object& args) {
  // The keys are tried in this order, so arguments holding both "path" and "text" are summarised
  // by the path.
  for (const std::string_view key : {"command", "path", "url", "text"}) {
    if (!util::truthy(args, key)) continue;
    std::string text = util::as_text(args, key);
    std::replace(text.begin(), text.end(), '\n', ' ');
    return shorten(text, 100);
  }
  return {};
}

void Desktop::_task(hub::IncomingCall& call) {
  const std::string text(util::trim(util::as_text(call.args(), "text")));
  // The text is trimmed first, so a text of only blanks counts as missing.
  if (text.empty()) {
    call.fail("usage", "text is required");
    return;
  }
  const std::string conversation = task_conversation(call);
  say("· " + call.sender_name() + " asks: " + shorten(text, 120));
  // A task outlives a lost hub link: its events are dropped from then on, and the run finishes
  // and keeps its conversation, though its answer cannot be delivered.
  auto link_lost = std::make_shared<std::atomic<bool>>(false);
  // `call` is captured by reference. This holds only because `agent_->run` returns before `_task`
  // does.
  const agent::Emit emit = [this, &call, link_lost](const json::object& event) {
    if (!link_lost->load()) forward_event(call, event, *link_lost);
    // Tool steps are still printed on this computer after the hub link is lost.
    if (util::as_text(event, "stage") == "tool") {
      say("  ↳ " + util::as_text(event, "name") + " " + util::as_text(event, "summary"));
    }
  };
  const agent::Approve approve = [this, &call](const std::string& preview,
                                               const guard::Risk& risk) {
    return _ask_remote(call, preview, risk);
  };
  agent::RunResult run;
  try {
    run = agent_->run(text, conversation, emit, approve, string_items(call.args(), "images"));
  } catch (const agent::BusyError& error) {
    call.fail("busy", error.message());
    return;
  }
  call.result({{"text", run.text},
               {"conversation", run.conversation},
               {"steps", run.steps},
               {"device", cfg_.name}});
}

bool Desktop::_ask_remote(hub::IncomingCall& call, const std::string& preview,
                          const guard::Risk& risk) {
  // The id is the first 12 hex characters of a random UUID.
  const std::string id = util::random_hex_uuid().substr(0, 12);
  auto approval = std::make_shared<Approval>();
  {
    const std::lock_guard lock(lock_);
    // The approval is registered before the event goes out, so an "approve" that arrives at once
    // still finds it.
    approvals_.emplace(id, approval);
  }
  // The guard erases the entry on every way out, including a throw from `call.event`. It holds
  // `id` by reference, which works because `id` is declared first and so outlives it.
  struct Forget {
    Desktop& desktop;
    const std::string& id;
    ~Forget() {
      const std::lock_guard lock(desktop.lock_);
      desktop.approvals_.erase(id);
    }
  } forget{*this, id};

  // Unlike task progress events, this event goes out directly, so a send error propagates into the
  // agent run.
  call.event(approval_event(id, preview, risk, cfg_.name, timing_.approval_timeout.count()));
  say("  ? waiting for " + call.sender_name() + " to allow: " + preview);
  // The double-second time-out is converted to a steady-clock duration. A false return means the
  // time ran out, which counts as declined.
  if (!approval->decided.wait_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          timing_.approval_timeout))) {
    say("  ✗ no answer; not done");
    return false;
  }
  say(approval->allow ? "  ✓ allowed" : "  ✗ declined");
  return approval->allow;
}

void Desktop::_decide(const std::string& approval_id, bool allow) {
  std::shared_ptr<Approval> approval;
  {
    const std::lock_guard lock(lock_);
    const auto found = approvals_.find(approval_id);
    // The shared pointer is copied under the lock, so the Approval stays alive even if the
    // waiter's guard erases the entry right afterwards.
    if (found != approvals_.end()) approval = found->second;
  }
  if (!approval) return;
  // `allow` is stored before `decided` is set, so the waiter reads the final answer once it wakes.
  approval->allow = allow;
  approval->decided.set();
}

}  // namespace pellora::app
