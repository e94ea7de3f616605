/*
 * Builds chat reply bodies and serves a scripted HTTP endpoint. Tests queue responses under a
 * mutex, and the server's handler pops one per chat request, falling back to a standing answer
 * once the queue is empty. The account path returns a set body and other paths return 404.
 * Recorded requests are read back by filtering the server's log by path.
 */
#include "support/scripted_cloud.h"

#include "util/json.h"

namespace pellora::testing {

json::object tool_call(std::string_view id, std::string_view name, json::value arguments) {
  return {{"id", id},
          {"type", "function"},
          {"function", json::object{{"name", name}, {"arguments", std::move(arguments)}}}};
}

json::object reply(std::string_view words, json::array calls) {
  json::object message{{"role", "assistant"}, {"content", nullptr}};
  // content stays null unless words is non-empty, and tool_calls appears only with at least one
  // call.
  if (!words.empty()) message["content"] = words;
  if (!calls.empty()) message["tool_calls"] = std::move(calls);
  return {{"id", "chatcmpl-1"},
          {"choices", json::array{json::object{{"index", 0}, {"message", std::move(message)}}}}};
}

// server_ is declared last, so its handler can only run once the queue, fallback and account
// members exist.
ScriptedCloud::ScriptedCloud()
    : always_{.body = util::write_json(reply("(script over)"))},
      account_(util::write_json(json::object{{"models", json::array()}})),
      server_(std::make_unique<HttpServer>(
          [this](const HttpRequest& request) { return _handle(request); })) {}

void ScriptedCloud::answer(const json::object& body) {
  answer_after({}, body);
}

void ScriptedCloud::fail(int status, std::string_view code, std::string_view message) {
  const json::object body{{"error", json::object{{"code", code}, {"message", message}}}};
  const std::lock_guard lock(mutex_);
  queue_.push_back({{}, HttpResponse{.status = status, .body = util::write_json(body)}});
}

void ScriptedCloud::answer_after(std::function<void()> before, const json::object& body) {
  const std::lock_guard lock(mutex_);
  queue_.push_back({std::move(before), HttpResponse{.body = util::write_json(body)}});
}

void ScriptedCloud::answer_always(const json::object& body) {
  const std::lock_guard lock(mutex_);
  always_ = HttpResponse{.body = util::write_json(body)};
}

void ScriptedCloud::set_account(const json::object& me) {
  const std::lock_guard lock(mutex_);
  account_ = util::write_json(me);
}

std::vector<json::object> ScriptedCloud::chats() const {
  std::vector<json::object> bodies;
  for (const HttpRequest& request : server_->requests()) {
    if (request.target == "/v1/chat/completions") {
      bodies.push_back(util::parse_json(request.body).as_object());
    }
  }
  return bodies;
}

std::size_t ScriptedCloud::count(std::string_view target) const {
  std::size_t found = 0;
  // Each matching request adds true, which counts as one.
  for (const HttpRequest& request : server_->requests()) found += request.target == target;
  return found;
}

HttpResponse ScriptedCloud::_handle(const HttpRequest& request) {
  if (request.target == "/v1/me") {
    const std::lock_guard lock(mutex_);
    return HttpResponse{.body = account_};
  }
  if (request.target != "/v1/chat/completions") return HttpResponse{.status = 404};
  Scripted next;
  {
    const std::lock_guard lock(mutex_);
    // The fallback is copied under the lock. The before hook runs after the lock is released, so a
    // blocking hook does not stop tests from queuing more answers.
    if (queue_.empty()) return always_;
    next = std::move(queue_.front());
    queue_.pop_front();
  }
  if (next.before) next.before();
  return next.response;
}

}  // namespace pellora::testing
