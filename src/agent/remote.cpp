// The account's other devices, reached through the hub: the remote tools and delegation.

#include <algorithm>

#include "actions/actions.h"
#include "agent/agent.h"
#include "agent/detail.h"
#include "hub/hub.h"
#include "util/base64.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace pellora::agent {

namespace fs = std::filesystem;

namespace {

using detail::result_text;
using detail::text_arg;

// The waits of the hub calls, in seconds.
constexpr double DEFAULT_WAIT = 120;
// Added to a remote shell's own timeout to make the hub wait, so the device can run the command to
// its limit and still reply: a timeout of 120 s waits 150 s.
constexpr double SHELL_MARGIN = 30;
constexpr double FILE_WAIT = 300;
constexpr double SCREEN_WAIT = 60;
// Ten minutes, the limit the delegate tool's description promises the model.
constexpr double TASK_WAIT = 600;
// Wait for sending an approval decision back to the device that asked for it.
constexpr double APPROVE_WAIT = 30;

// An absent key becomes JSON null, so every object built from it has the same keys whether or not
// the device sent them.
json::value member_or_null(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value ? *value : json::value(nullptr);
}

// {"device": name} followed by the body's members; a body member "device" takes the first place.
json::object device_first(const std::string& device, const json::object& body) {
  json::object result{{"device", device}};
  for (const auto& [key, value] : body) result[key] = value;
  return result;
}

json::object call_device(hub::HubClient& hub, const json::object& device, std::string_view action,
                         json::object args, double wait, hub::EventHandler on_event = {}) {
  util::agent_log().debug("calling {} on {} (wait {} s)", action, util::as_text(device, "name"),
                          wait);
  return hub.call(util::as_text(device, "id"), action, std::move(args), hub::Seconds(wait),
                  std::move(on_event));
}

// A file name from another device, safe to use in the downloads folder.
std::string safe_file_name(const json::object& body) {
  std::string name = util::as_text(body, "name");
  // Both separators become underscores, so "../x" turns into ".._x" and stays one name; an empty
  // name, "." or ".." is replaced by "file".
  std::replace(name.begin(), name.end(), '/', '_');
  std::replace(name.begin(), name.end(), '\\', '_');
  if (name.empty() || name == "." || name == "..") return "file";
  return name;
}

// Relays the progress of a delegated task into this run. Runs on the call's pump thread, which
// may outlive the call, so it holds copies of everything it uses.
hub::EventHandler relay(hub::HubClient& hub, json::object device, Emit emit, Approve approve) {
  return [&hub, device = std::move(device), emit = std::move(emit),
          approve = std::move(approve)](const json::object& body) {
    const std::string name = util::as_text(device, "name");
    const std::string stage = util::as_text(body, "stage");
    // A remote approval request goes to this run's approve callback, with the device name before
    // the preview. A missing "risk" counts as destructive, and with no callback the answer is no.
    // The decision goes back under the request's approval_id, and a HubError while sending it is
    // only logged.
    if (stage == "approval") {
      const std::string level = util::truthy(body, "risk") ? util::as_text(body, "risk")
                                                           : std::string(guard::DESTRUCTIVE);
      const guard::Risk risk(level, util::as_text(body, "reason"));
      const bool allowed =
          approve && approve("on " + name + ": " + util::as_text(body, "preview"), risk);
      try {
        call_device(hub, device, "approve",
                    {{"approval_id", member_or_null(body, "approval_id")}, {"allow", allowed}},
                    APPROVE_WAIT);
      } catch (const hub::HubError& error) {
        util::agent_log().warn("approve to {} failed: {}", name, error.what());
      }
    } else if (stage == "image") {
      if (emit) {
        emit({{"stage", "image"},
              {"mime", member_or_null(body, "mime")},
              {"data", member_or_null(body, "data")},
              {"from", name}});
      }
    } else if (stage == "tool" || stage == "text" || stage == "thinking" ||
               stage == "tool_result") {
      if (emit) emit({{"stage", "remote"}, {"device", name}, {"body", body}});
    }
  };
}

}  // namespace

// Resolves the model's device text through hub_->find. An offline match gives device_offline. No
// match gives no_device with every known device and its state, e.g. "no device matches “tab”;
// known: A (online), B (offline)", so the model can retry with a listed name.
json::object Agent::_device(std::string_view query) const {
  if (hub_ == nullptr) throw hub::HubError("no_hub", "the hub is not connected");
  if (std::optional<json::object> found = hub_->find(query)) {
    if (!util::truthy(*found, "online")) {
      throw hub::HubError("device_offline",
                          util::as_text(*found, "name") + " is offline right now");
    }
    return std::move(*found);
  }
  std::string known;
  for (const json::object& device : hub_->others()) {
    if (!known.empty()) known += ", ";
    known += util::as_text(device, "name") +
             (util::truthy(device, "online") ? " (online)" : " (offline)");
  }
  throw hub::HubError("no_device", "no device matches “" + std::string(query) +
                                       "”; known: " + (known.empty() ? "none" : known));
}

// Dispatches one hub tool by name. Only "devices" works without a target. Every other tool first
// resolves "device" through _device, so a missing, unknown or offline device ends the call with a
// HubError before anything is sent.
ToolResult Agent::_remote(std::string_view name, const json::object& args, const Emit& emit,
                          const Approve& approve) {
  if (hub_ == nullptr) throw hub::HubError("no_hub", "the hub is not connected");
  hub::HubClient& hub = *hub_;

  if (name == "devices") {
    json::array devices;
    for (const json::object& device : hub.others()) {
      devices.push_back(json::object{{"name", member_or_null(device, "name")},
                                     {"kind", member_or_null(device, "kind")},
                                     {"os", member_or_null(device, "os")},
                                     {"online", member_or_null(device, "online")},
                                     {"actions", member_or_null(device, "actions")}});
    }
    return {result_text({{"this", cfg_.name}, {"devices", std::move(devices)}}, false), {}};
  }

  const json::object device = _device(text_arg(args, "device"));
  const std::string device_name = util::as_text(device, "name");

  if (name == "device_shell") {
    const std::string command = text_arg(args, "command");
    // The command is assessed, and if _gate refuses it the refusal is returned as the tool result
    // without contacting the device.
    if (auto refusal =
            _gate(guard::assess(command), "on " + device_name + ": " + command, approve)) {
      return {*refusal, {}};
    }
    // Bounded so that the whole number and the wait stay representable.
    const double seconds =
        std::clamp(detail::seconds_arg(args, "timeout", DEFAULT_WAIT), -1e9, 1e9);
    // The device gets the clamped timeout as an integer and the hub waits SHELL_MARGIN longer: a
    // timeout of 60 sends 60 and waits 90 s.
    const json::object body = call_device(hub, device, "shell",
                                          {{"command", command},
                                           {"cwd", member_or_null(args, "cwd")},
                                           {"timeout", static_cast<std::int64_t>(seconds)}},
                                          seconds + SHELL_MARGIN);
    return {result_text(device_first(device_name, body), false), {}};
  }

  if (name == "device_files") {
    const json::object body =
        call_device(hub, device, "files", {{"path", member_or_null(args, "path")}}, DEFAULT_WAIT);
    return {result_text(device_first(device_name, body), false), {}};
  }

  if (name == "device_get") {
    const json::object body =
        call_device(hub, device, "file.get", {{"path", text_arg(args, "path")}}, FILE_WAIT);
    // The file comes back base64-encoded in "data". It is decoded and saved under the downloads
    // folder with the name from safe_file_name. An image is also shown to the follower, but no
    // picture is handed to the model.
    const std::string bytes = util::base64_decode(util::as_text(body, "data"));
    const fs::path saved = util::save_new(cfg_.downloads_dir(), safe_file_name(body), bytes);
    if (util::as_text(body, "mime").starts_with("image/") && emit) {
      emit({{"stage", "image"},
            {"mime", member_or_null(body, "mime")},
            {"data", member_or_null(body, "data")},
            {"from", device_name}});
    }
    return {result_text({{"device", device_name},
                         {"saved_to", actions::path_text(saved)},
                         {"bytes", member_or_null(body, "bytes")}},
                        false),
            {}};
  }

  if (name == "device_put") {
    const fs::path local = actions::expand(text_arg(args, "local_path"));
    std::error_code ignored;
    // Any error while checking the path is ignored and reads as not a file. The size check refuses
    // an oversized file before it is read; the whole file travels base64-encoded in one hub
    // message.
    if (!fs::is_regular_file(local, ignored)) {
      throw actions::ActionError("not_found", actions::path_text(local) + " is not a file");
    }
    if (fs::file_size(local) > actions::FILE_LIMIT) {
      throw actions::ActionError("too_large",
                                 actions::path_text(local.filename()) + " is over the " +
                                     std::to_string(actions::FILE_LIMIT) + "-byte limit");
    }
    const std::string remote_path = text_arg(args, "remote_path");
    const bool force = util::truthy(args, "force");
    // Only a forced put asks for approval, as a destructive replace of remote_path; without force
    // the device is sent force false.
    if (force) {
      const guard::Risk risk(std::string(guard::DESTRUCTIVE), "replaces a file", remote_path);
      if (auto refusal = _gate(risk, "replace " + remote_path + " on " + device_name, approve)) {
        return {*refusal, {}};
      }
    }
    json::object put_args{{"path", remote_path},
                          {"data", util::base64_encode(util::read_file(local))},
                          {"force", force}};
    const json::object body = call_device(hub, device, "file.put", std::move(put_args), FILE_WAIT);
    return {result_text(device_first(device_name, body), false), {}};
  }

  if (name == "device_open") {
    const json::object body =
        call_device(hub, device, "open", {{"url", text_arg(args, "url")}}, DEFAULT_WAIT);
    return {result_text(device_first(device_name, body), true), {}};
  }

  if (name == "device_screen") {
    const json::object body = call_device(hub, device, "screen", {}, SCREEN_WAIT);
    if (emit) {
      emit({{"stage", "image"},
            {"mime", member_or_null(body, "mime")},
            {"data", member_or_null(body, "data")},
            {"from", device_name}});
    }
    // The picture reaches the follower through emit and the model through ToolPicture as a data
    // URI, e.g. "data:image/jpeg;base64,..."; image/jpeg is assumed when the device sends no mime.
    const std::string mime =
        util::truthy(body, "mime") ? util::as_text(body, "mime") : "image/jpeg";
    return {
        result_text({{"device", device_name}, {"ok", true}, {"note", "the picture follows"}}, true),
        ToolPicture{"device_screen(" + device_name + ")",
                    "data:" + mime + ";base64," + util::as_text(body, "data")}};
  }

  if (name == "device_notify") {
    // A title that is not truthy becomes "Pellora".
    const std::string title = util::truthy(args, "title") ? text_arg(args, "title") : "Pellora";
    const json::object body = call_device(
        hub, device, "notify", {{"text", text_arg(args, "text")}, {"title", title}}, DEFAULT_WAIT);
    return {result_text(device_first(device_name, body), true), {}};
  }

  if (name == "delegate") {
    // The task is trimmed, so a whitespace-only task is refused as a usage error before any event
    // is emitted.
    const std::string task(util::trim(text_arg(args, "task")));
    if (task.empty()) throw actions::ActionError("usage", "task is required");
    if (emit) emit({{"stage", "delegate"}, {"device", device_name}, {"task", task}});
    const json::object body =
        call_device(hub, device, "task", {{"text", task}, {"from", cfg_.name}}, TASK_WAIT,
                    relay(hub, device, emit, approve));
    // The answer is taken from "text", else "answer", else empty; the body's other members follow
    // it in the result.
    const std::string answer = util::truthy(body, "text")     ? util::as_text(body, "text")
                               : util::truthy(body, "answer") ? util::as_text(body, "answer")
                                                              : std::string();
    json::object result{{"device", device_name}, {"answer", answer}};
    for (const auto& [key, value] : body) {
      if (key != "text" && key != "answer") result[key] = value;
    }
    return {result_text(result, false), {}};
  }

  return {detail::error_text("unknown_tool", "no tool named " + std::string(name)), {}};
}

}  // namespace pellora::agent
