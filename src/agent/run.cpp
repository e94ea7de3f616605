// The run loop, the router of tool calls and the summaries shown to whoever follows a run.

#include <algorithm>
#include <boost/core/demangle.hpp>
#include <chrono>
#include <typeinfo>

#include "actions/actions.h"
#include "agent/agent.h"
#include "agent/detail.h"
#include "hub/hub.h"
#include "util/log.h"
#include "util/text.h"

namespace pellora::agent {

namespace {

using Clock = std::chrono::steady_clock;

// Only the first four images of a user message are attached; a fifth or sixth is dropped without
// notice.
constexpr std::size_t MAX_IMAGES = 4;
// A tool result whose text starts with this prefix is reported to the follower as ok false.
constexpr std::string_view ERROR_START = "{\"error\"";

void send(const Emit& emit, const json::object& event) {
  if (emit) emit(event);
}

// Without images the content is plain text; with images it becomes a list of parts, the text
// first.
json::object user_message(std::string_view text, const std::vector<std::string>& images) {
  if (images.empty()) return {{"role", "user"}, {"content", text}};
  json::array parts;
  parts.push_back(json::object{{"type", "text"}, {"text", text}});
  for (std::size_t index = 0; index < std::min(images.size(), MAX_IMAGES); ++index) {
    parts.push_back(
        json::object{{"type", "image_url"}, {"image_url", json::object{{"url", images[index]}}}});
  }
  return {{"role", "user"}, {"content", std::move(parts)}};
}

// Tool messages here carry only text, so each picture goes to the model as a separate user message
// naming the tool it came from.
json::object picture_message(const ToolPicture& picture) {
  json::array parts;
  parts.push_back(
      json::object{{"type", "text"}, {"text", "(the picture from `" + picture.tool + "`)"}});
  parts.push_back(
      json::object{{"type", "image_url"}, {"image_url", json::object{{"url", picture.data_uri}}}});
  return {{"role", "user"}, {"content", std::move(parts)}};
}

// The model's reply as the loop reads it. Parts of the wrong type read as absent.
struct Reply {
  std::string words;  // empty: no words
  json::array calls;  // the tool calls that are objects, as received
};

// Text as it came; a list of parts gives its texts; other values their JSON text.
std::string words_of(const json::value* content) {
  // Example: parts [{"text": "a"}, {"type": "image_url"}, {"text": "b"}] give "ab"; a part whose
  // text is not a string adds nothing.
  if (content == nullptr || content->is_null()) return {};
  if (const json::string* text = content->if_string()) return std::string(*text);
  if (const json::array* parts = content->if_array()) {
    std::string words;
    for (const json::value& part : *parts) {
      if (const json::object* object = part.if_object()) {
        if (const json::value* text = object->if_contains("text"); text && text->is_string()) {
          words += text->get_string();
        }
      }
    }
    return words;
  }
  return util::as_text(content);
}

// Only the first choice is read. Missing or ill-typed choices or message give an empty reply,
// which _run ends with NO_ANSWER_TEXT. Tool calls that are not objects are dropped.
Reply read_reply(const json::object& answer) {
  Reply reply;
  const json::value* choices = answer.if_contains("choices");
  if (choices == nullptr || !choices->is_array() || choices->get_array().empty()) return reply;
  const json::object* choice = choices->get_array().front().if_object();
  const json::object* message = choice ? util::find_object(*choice, "message") : nullptr;
  if (message == nullptr) return reply;
  reply.words = words_of(message->if_contains("content"));
  if (const json::value* calls = message->if_contains("tool_calls"); calls && calls->is_array()) {
    for (const json::value& call : calls->get_array()) {
      if (call.is_object()) reply.calls.push_back(call);
    }
  }
  return reply;
}

json::object assistant_message(const Reply& reply) {
  // content stays null when the model said nothing, and tool_calls is set only when there are
  // calls; this message precedes the tool messages that answer its calls.
  json::object message{{"role", "assistant"}, {"content", nullptr}};
  if (!reply.words.empty()) message["content"] = reply.words;
  if (!reply.calls.empty()) message["tool_calls"] = reply.calls;
  return message;
}

// The call's arguments: JSON text holding an object (an object as such is taken too); anything
// else gives an empty object, and the tool is called all the same.
json::object arguments_of(const json::object* function) {
  // Example: the text "{\"path\": \"/tmp\"}" gives {path: /tmp}; "[1]", blank text, or text whose
  // parse fails with a std::system_error gives {}.
  const json::value* arguments = function ? function->if_contains("arguments") : nullptr;
  if (arguments == nullptr) return {};
  if (const json::object* object = arguments->if_object()) return *object;
  const json::string* text = arguments->if_string();
  if (text == nullptr || util::trim(*text).empty()) return {};
  try {
    json::value parsed = util::parse_json(*text);
    if (json::object* object = parsed.if_object()) return std::move(*object);
  } catch (const std::system_error&) {
  }
  return {};
}

// Routes by name alone: these are the names add_remote_tools declares, and every other name goes
// to _local.
bool is_remote(std::string_view name) {
  return name == "devices" || name == "delegate" || name.starts_with("device_");
}

// The error's type as a person reads it: our kinds, else the class name without namespaces.
std::string kind_of(const std::exception& error) {
  // Our own Error types give their kind(); others give the demangled name after its last "::", so
  // std::out_of_range reads "out_of_range".
  if (const auto* own = dynamic_cast<const Error*>(&error)) return own->kind();
  const std::string name = boost::core::demangle(typeid(error).name());
  const std::size_t colons = name.rfind("::");
  return colons == std::string::npos ? name : name.substr(colons + 2);
}

}  // namespace

// The model starts as the configured one, possibly empty, and is filled by _choose_model at the
// first run.
Agent::Agent(const config::Config& cfg, const cloud::Cloud& cloud, hub::HubClient* hub)
    : cfg_(cfg),
      cloud_(cloud),
      hub_(hub),
      memory_(config::home() / "desktop" / "memory.md"),
      conv_dir_(config::home() / "desktop" / "conversations"),
      model_(cfg.model) {}

RunResult Agent::run(std::string_view text, std::string_view conversation, const Emit& emit,
                     const Approve& approve, const std::vector<std::string>& images) {
  _choose_model();
  // _enter throws BusyError when the conversation is already running. Leave is built only after it
  // succeeds, so that error never removes the other run's entry. Once built, its destructor clears
  // the entry on every return or exception.
  const std::shared_ptr<util::Event> stop = _enter(conversation);
  // However the run ends, the conversation is no longer running.
  struct Leave {
    Agent& agent;
    std::string_view conversation;
    ~Leave() { agent._leave(conversation); }
  } leave{*this, conversation};
  return _run(text, conversation, emit, approve, images, *stop);
}

// The event is copied out under the lock and set after the lock is released. _run holds its own
// reference, so setting it works even if the entry is erased meanwhile. The loop checks it only
// before each step.
bool Agent::stop(std::string_view conversation) {
  std::shared_ptr<util::Event> signal;
  {
    const std::lock_guard lock(lock_);
    const auto found = active_.find(conversation);
    if (found == active_.end()) return false;
    signal = found->second;
  }
  signal->set();
  return true;
}

bool Agent::is_running(std::string_view conversation) const {
  const std::lock_guard lock(lock_);
  return active_.find(conversation) != active_.end();
}

std::string Agent::model() const {
  const std::lock_guard lock(lock_);
  return model_;
}

void Agent::_choose_model() {
  // Quick return without the lock, then a second check under it, so a model chosen meanwhile by
  // another run or by _set_model is kept; the recommendation is fetched outside the lock.
  if (!model().empty()) return;
  std::string chosen = cfg_.model.empty() ? cloud_.recommended_model() : cfg_.model;
  const std::lock_guard lock(lock_);
  if (model_.empty()) model_ = std::move(chosen);
}

void Agent::_set_model(std::string model) {
  const std::lock_guard lock(lock_);
  model_ = std::move(model);
}

std::shared_ptr<util::Event> Agent::_enter(std::string_view conversation) {
  auto stop = std::make_shared<util::Event>();
  const std::lock_guard lock(lock_);
  if (!active_.emplace(std::string(conversation), stop).second) throw BusyError();
  return stop;
}

void Agent::_leave(std::string_view conversation) {
  const std::lock_guard lock(lock_);
  if (const auto found = active_.find(conversation); found != active_.end()) active_.erase(found);
}

RunResult Agent::_run(std::string_view text, std::string_view conversation, const Emit& emit,
                      const Approve& approve, const std::vector<std::string>& images,
                      const util::Event& stop) {
  // The model receives the fresh system message, the saved history of the conversation, then the
  // new user message.
  json::array messages;
  messages.push_back(json::object{{"role", "system"}, {"content", system_prompt()}});
  for (json::value& message : _load(conversation)) messages.push_back(std::move(message));
  messages.push_back(user_message(text, images));
  const json::array tool_list = tools();

  const Clock::time_point start = Clock::now();
  int steps = 0;
  std::string final;
  for (;;) {
    // A stop ends the run without adding STOPPED_TEXT to the messages, while the limit text below
    // is appended as the assistant's last word before saving.
    if (stop.is_set()) {
      final = STOPPED_TEXT;
      break;
    }
    // steps counts only replies that carried tool calls; a final answer does not add one.
    if (steps >= MAX_STEPS || Clock::now() - start > std::chrono::seconds(RUN_TIMEOUT_S)) {
      final = LIMIT_TEXT;
      messages.push_back(json::object{{"role", "assistant"}, {"content", final}});
      break;
    }
    send(emit, {{"stage", "thinking"}, {"step", steps}});

    json::object answer;
    try {
      answer = cloud_.chat(model(), messages, tool_list);
    } catch (const cloud::CloudError& error) {
      // When a configured model is not offered, the run switches to the cloud's recommended model
      // and retries the same step without counting it; with no configured model the error ends the
      // run.
      if (error.code() == "model_not_offered" && !cfg_.model.empty()) {
        _set_model(cloud_.recommended_model());
        continue;
      }
      final = "Pellora Cloud: " + cloud::describe(error);
      send(emit, {{"stage", "error"}, {"code", error.code()}, {"message", final}});
      break;
    }

    const Reply reply = read_reply(answer);
    messages.push_back(assistant_message(reply));
    // Words sent alongside tool calls are passed on as interim text; the final words are emitted
    // once, after saving.
    if (!reply.words.empty() && !reply.calls.empty()) {
      send(emit, {{"stage", "text"}, {"text", reply.words}, {"interim", true}});
    }
    if (reply.calls.empty()) {
      final = reply.words.empty() ? std::string(NO_ANSWER_TEXT) : reply.words;
      break;
    }

    ++steps;
    std::vector<ToolPicture> pictures;
    // Calls run one after another in the model's order; each tool message answers its call by id,
    // or by null when the call had none.
    for (const json::value& call : reply.calls) {
      const json::object& fields = call.get_object();
      const json::object* function = util::find_object(fields, "function");
      const std::string name = function ? util::as_text(*function, "name") : std::string();
      const json::object args = arguments_of(function);

      send(emit, {{"stage", "tool"}, {"name", name}, {"summary", _preview(name, args)}});
      ToolResult result = _tool(name, args, emit, approve);
      // The follower sees a summary cut at 200, while the model gets the text cut by _clip.
      send(emit, {{"stage", "tool_result"},
                  {"name", name},
                  {"ok", !result.text.starts_with(ERROR_START)},
                  {"summary", _summ(result.text, 200)}});

      const json::value* id = fields.if_contains("id");
      messages.push_back(json::object{{"role", "tool"},
                                      {"tool_call_id", id ? *id : json::value(nullptr)},
                                      {"content", _clip(result.text)}});
      if (result.picture) pictures.push_back(std::move(*result.picture));
    }
    // Pictures are appended only after every tool message of the step, so the tool messages
    // directly follow the assistant message that asked for them.
    for (const ToolPicture& picture : pictures) messages.push_back(picture_message(picture));
  }

  // Saved on every ending, including stop, step or time limit, and cloud error.
  _save(conversation, messages);
  send(emit, {{"stage", "text"}, {"text", final}});
  send(emit, {{"stage", "done"}, {"steps", steps}});
  util::agent_log().debug("run of {} ended after {} steps", conversation, steps);
  return {final, steps, std::string(conversation)};
}

// Tool failures become error text for the model so the run goes on. Interrupted is rethrown
// untouched, and exceptions not derived from std::exception pass through.
ToolResult Agent::_tool(std::string_view name, const json::object& args, const Emit& emit,
                        const Approve& approve) {
  try {
    return is_remote(name) ? _remote(name, args, emit, approve) : _local(name, args, emit, approve);
  } catch (const Interrupted&) {
    throw;
  } catch (const actions::ActionError& error) {
    return {detail::error_text(error.code(), error.message()), {}};
  } catch (const hub::HubError& error) {
    return {detail::error_text(error.code(), error.message()), {}};
  } catch (const std::exception& error) {
    const std::string kind = kind_of(error);
    // Unexpected errors are also logged, with the type name from kind_of.
    util::agent_log().error("tool {}: {}: {}", name, kind, error.what());
    return {detail::error_text("failed", kind + ": " + error.what()), {}};
  }
}

// Example: device_put shows "a.txt → B:/sdcard/a.txt". The path tools fall back to "url" when
// "path" is empty, which covers open and device_open. An unlisted tool shows its arguments as JSON
// cut at 120, and nothing when it has none.
std::string Agent::_preview(std::string_view name, const json::object& args) {
  const auto arg = [&args](std::string_view key) { return detail::text_arg(args, key); };
  constexpr std::size_t limit = 120;
  if (name == "shell") return _summ(arg("command"), limit);
  if (name == "device_shell") return arg("device") + ": " + _summ(arg("command"), limit);
  if (name == "delegate") return arg("device") + ": " + _summ(arg("task"), limit);
  if (name == "read_file" || name == "list_dir" || name == "open" || name == "device_files" ||
      name == "device_get" || name == "device_open") {
    const std::string path = arg("path");
    return _summ(path.empty() ? arg("url") : path, limit);
  }
  if (name == "write_file") return _summ(arg("path"), limit);
  if (name == "notify" || name == "device_notify") return _summ(arg("text"), limit);
  if (name == "device_put") {
    return arg("local_path") + " → " + arg("device") + ":" + arg("remote_path");
  }
  if (args.empty()) return {};
  return _summ(util::write_json(args, {util::JsonStyle::spaced, false}), limit);
}

std::string Agent::_summ(std::string_view text, std::size_t limit) {
  return util::summary(text, limit);
}

std::string Agent::_clip(std::string_view text, std::size_t limit) {
  return util::clip(text, limit);
}

}  // namespace pellora::agent
