// What the model is told at the start of every run: the system prompt and the tool declarations.

#include <array>

#include "actions/actions.h"
#include "agent/agent.h"
#include "agent/detail.h"
#include "hub/hub.h"
#include "util/clock.h"
#include "util/platform.h"
#include "util/text.h"
#include "util/version.h"

namespace pellora::agent {

namespace {

// English whatever the locale: the model reads them.
constexpr std::array<std::string_view, 7> WEEKDAYS = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};

// Each entry becomes one line of the system prompt, placed after the introduction and a blank
// line; the tool names here are the ones declared by add_local_tools and add_remote_tools.
constexpr std::string_view HOW_TO_WORK[] = {
    "How to work:",
    "- Use `shell`, `read_file`, `write_file`, `list_dir`, `open`, `screenshot` and `notify` for "
    "this computer. Prefer one well-chosen command over many; quote paths.",
    "- `devices` lists the user's other devices and whether each is online. Use the device's name "
    "as given there.",
    "- `device_shell`, `device_files`, `device_get`, `device_put`, `device_open`, "
    "`device_screen`, `device_notify` act on another device directly. On a phone, `device_shell` "
    "runs inside the phone app's Linux sandbox (Alpine), not on Android itself; the phone's own "
    "apps are reached through `delegate`.",
    "- `delegate` hands a whole task, in plain words, to the Tovra running on that device — use "
    "it when the job needs that device's apps, screen, context or judgement (e.g. “open the "
    "calendar and tell me tomorrow's first meeting” on the phone, or “find the PDF I downloaded "
    "yesterday and send it here”). Pass on its answer faithfully.",
    "- If a device is offline, say so plainly; do not guess what it would have said.",
    "- Before anything that removes files, sends something out, changes the system or installs "
    "software, say in one line what you are about to run; the user may be asked to approve it. "
    "If they say no, stop and say so in one line — do not try another way. Never make a payment "
    "or anything that looks like one.",
    "- Say what you did with the result in two or three sentences; include the concrete output "
    "the user needs (paths, numbers, the text they asked for). Use Markdown sparingly.",
    "- `remember` keeps a short note for future conversations (preferences, names of things, "
    "where files live); use it when the user tells you something worth keeping.",
};

// The host facts come from util and actions at each call, so every run's prompt names the current
// user, home folder and shell.
std::string introduction(std::string_view computer) {
  return "You are Pellora, the user's personal agent, running on their computer “" +
         std::string(computer) + "” (" + util::system_name() + " " + util::system_release() + ", " +
         util::machine() + "; user " + util::user_name() + "; home " +
         actions::path_text(util::user_home()) + "; shell " + actions::shell_name() +
         "). The same person has Tovras on their other devices — a phone, other computers — and "
         "all of you meet through the Pellora hub, so you can act here and also ask their other "
         "devices to act. You are warm, brief and concrete; you answer in the user's language "
         "(the language of their message), and you never pretend something happened that did "
         "not.";
}

// A null hub stands for no connection, the same test tools() uses to leave out the remote tools.
// With two devices known the result reads like "Devices right now: A (phone, online); B (laptop,
// offline)."
std::string devices_line(const hub::HubClient* hub) {
  if (hub == nullptr)
    return "The hub is not connected right now: only this computer's own tools work.";
  const std::vector<json::object> others = hub->others();
  if (others.empty()) {
    return "No other device of the user is known to the hub yet; they can sign in on their phone "
           "or another computer with the same account.";
  }
  std::string line = "Devices right now: ";
  for (std::size_t index = 0; index < others.size(); ++index) {
    const json::object& device = others[index];
    if (index > 0) line += "; ";
    line += util::as_text(device, "name") + " (" + util::as_text(device, "kind") +
            (util::truthy(device, "online") ? ", online)" : ", offline)");
  }
  return line + ".";
}

// The date text comes from detail::date_text; the weekday is written in English from WEEKDAYS, and
// the product name and version end the line.
std::string date_line() {
  const std::tm now = util::local_time();
  char clock[16];
  // Hour and minute are taken modulo 100 so each prints in at most two digits and "HH:MM" fits the
  // 16-byte buffer; 9:05 gives "09:05".
  std::snprintf(clock, sizeof clock, "%02d:%02d", now.tm_hour % 100, now.tm_min % 100);
  // The weekday index is reduced modulo 7 before indexing, so a tm_wday outside 0..6 still picks a
  // name.
  return "Today is " + detail::date_text(now) + " " +
         std::string(WEEKDAYS[static_cast<std::size_t>(now.tm_wday) % WEEKDAYS.size()]) + " " +
         clock + " (local time). " + std::string(PRODUCT) + " " + std::string(VERSION) + ".";
}

// ---- tool declarations

struct Param {
  // Key of the argument under "properties"; type below is a JSON Schema type name such as "string"
  // or "boolean".
  std::string_view name;
  std::string_view type;
  std::string_view description;  // none when empty
};

// Shared by every device parameter of the remote tools, so the model is pointed at the names
// `devices` returns.
constexpr std::string_view DEVICE_TEXT = "the other device's name as listed by `devices`";

// Builds one entry of the tools array: {"type": "function", "function": {name, description,
// parameters}}, where parameters is a JSON Schema object. A repeated parameter name keeps the last
// one, and the required names are copied as given, without checking them against params.
json::object declaration(std::string_view name, std::string_view description,
                         std::initializer_list<Param> params,
                         std::initializer_list<std::string_view> required) {
  json::object properties;
  for (const Param& param : params) {
    json::object schema{{"type", param.type}};
    if (!param.description.empty()) schema["description"] = param.description;
    properties[param.name] = std::move(schema);
  }
  json::array names(required.begin(), required.end());
  return {
      {"type", "function"},
      {"function", json::object{{"name", name},
                                {"description", description},
                                {"parameters", json::object{{"type", "object"},
                                                            {"properties", std::move(properties)},
                                                            {"required", std::move(names)}}}}}};
}

// Declares the eight tools that act on this computer; the limits written in their descriptions are
// text for the model and are not checked here.
void add_local_tools(json::array& tools) {
  tools.push_back(declaration(
      "shell", "Run a shell command on this computer and get exit code, stdout and stderr.",
      {{"command", "string", {}},
       {"cwd", "string", "working directory (optional)"},
       {"timeout", "integer", "seconds, default 120, max 900"}},
      {"command"}));
  tools.push_back(declaration("read_file", "Read a text file on this computer (first 100 KB).",
                              {{"path", "string", {}}}, {"path"}));
  tools.push_back(declaration(
      "write_file", "Write a text file on this computer; existing files need overwrite=true.",
      {{"path", "string", {}}, {"content", "string", {}}, {"overwrite", "boolean", {}}},
      {"path", "content"}));
  tools.push_back(declaration("list_dir", "List a folder on this computer.",
                              {{"path", "string", "default: the home folder"}}, {}));
  tools.push_back(declaration("open",
                              "Open a URL, file or folder on this computer with the default app.",
                              {{"url", "string", {}}}, {"url"}));
  // No parameters: properties and required both come out empty.
  tools.push_back(declaration(
      "screenshot", "Look at this computer's screen (a picture is returned to you).", {}, {}));
  tools.push_back(declaration("notify", "Show a desktop notification here.",
                              {{"text", "string", {}}, {"title", "string", {}}}, {"text"}));
  tools.push_back(declaration("remember", "Keep a short note for future conversations.",
                              {{"note", "string", {}}}, {"note"}));
}

// Declares the nine hub tools. Their names are all "devices", "delegate" or start with "device_",
// which is how run.cpp's is_remote sends a call to _remote; a tool named outside that pattern
// would be routed to _local.
void add_remote_tools(json::array& tools) {
  // One Param reused first in every device-acting tool, so each sends its target under the key
  // "device" that _remote reads.
  const Param device{"device", "string", DEVICE_TEXT};
  tools.push_back(declaration(
      "devices", "The user's other devices (phone, computers) and whether each is online.", {},
      {}));
  tools.push_back(declaration(
      "device_shell",
      "Run a shell command on another device (on a phone: inside the app's Linux sandbox).",
      {device, {"command", "string", {}}, {"cwd", "string", {}}, {"timeout", "integer", {}}},
      {"device", "command"}));
  tools.push_back(declaration("device_files", "List a folder on another device.",
                              {device, {"path", "string", {}}}, {"device"}));
  tools.push_back(declaration(
      "device_get",
      "Copy a file from another device to this computer (into the Pellora downloads folder).",
      {device, {"path", "string", "path on the other device"}}, {"device", "path"}));
  tools.push_back(declaration("device_put", "Copy a file from this computer to another device.",
                              {device,
                               {"local_path", "string", {}},
                               {"remote_path", "string", {}},
                               {"force", "boolean", "replace if it exists"}},
                              {"device", "local_path", "remote_path"}));
  tools.push_back(declaration("device_open",
                              "Open a URL on another device (its browser / matching app).",
                              {device, {"url", "string", {}}}, {"device", "url"}));
  tools.push_back(declaration("device_screen",
                              "Look at another device's screen (a picture is returned to you).",
                              {device}, {"device"}));
  tools.push_back(declaration("device_notify", "Show a notification on another device.",
                              {device, {"text", "string", {}}, {"title", "string", {}}},
                              {"device", "text"}));
  tools.push_back(declaration(
      "delegate",
      "Hand a whole task, in plain words, to the Tovra running on another device and wait for "
      "its answer (up to ten minutes). Give every detail it needs.",
      {device, {"task", "string", {}}}, {"device", "task"}));
}

}  // namespace

// Lines are joined with "\n" in this order: introduction, the working rules, the devices line,
// kept notes and preferred language when present, then the date line. Each group follows an empty
// entry that becomes a blank line. The prompt is built anew at each call, so devices, notes and
// time are those at the moment _run asks for it.
std::string Agent::system_prompt() const {
  std::vector<std::string> lines;
  lines.push_back(introduction(cfg_.name));
  lines.emplace_back();
  lines.insert(lines.end(), std::begin(HOW_TO_WORK), std::end(HOW_TO_WORK));
  lines.emplace_back();
  lines.push_back(devices_line(hub_));
  // Whitespace-only notes count as none, so neither the heading nor an empty block is added.
  const std::string notes = memory_.read();
  if (const std::string_view kept = util::trim(notes); !kept.empty()) {
    lines.emplace_back();
    lines.emplace_back("Notes you kept earlier:");
    lines.emplace_back(kept);
  }
  // An empty language setting adds nothing; otherwise the preference comes after any notes.
  if (!cfg_.language.empty()) {
    lines.emplace_back();
    lines.push_back("The user prefers answers in: " + cfg_.language + ".");
  }
  lines.emplace_back();
  lines.push_back(date_line());

  // The introduction is always the first entry, so front() has an element and no leading newline
  // is written.
  std::string prompt = lines.front();
  for (std::size_t index = 1; index < lines.size(); ++index) prompt += "\n" + lines[index];
  return prompt;
}

// Local tools always come first; the hub tools are offered only while a hub client is present,
// matching what devices_line tells the model.
json::array Agent::tools() const {
  json::array tools;
  add_local_tools(tools);
  if (hub_ != nullptr) add_remote_tools(tools);
  return tools;
}

}  // namespace pellora::agent
