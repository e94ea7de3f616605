// The first chat request of a run: its envelope, the system prompt line by line and the tool
// declarations, for an agent without a hub, with a hub that knows no device, and with devices.

#include <chrono>
#include <clocale>
#include <fstream>
#include <regex>

#include "actions/actions.h"
#include "agent/fixture.h"
#include "hub/hub.h"
#include "util/json.h"
#include "util/platform.h"

namespace pellora::agent::testing {
namespace {

// The local tool declarations every agent sends, first and in this order. tools_text re-serialises
// them compactly, so the comparison checks names, descriptions, schemas and key order, but not the
// whitespace here.
constexpr std::string_view LOCAL_TOOLS = R"json([
 {"type": "function", "function": {"name": "shell",
  "description": "Run a shell command on this computer and get exit code, stdout and stderr.",
  "parameters": {"type": "object", "properties": {
    "command": {"type": "string"},
    "cwd": {"type": "string", "description": "working directory (optional)"},
    "timeout": {"type": "integer", "description": "seconds, default 120, max 900"}},
   "required": ["command"]}}},
 {"type": "function", "function": {"name": "read_file",
  "description": "Read a text file on this computer (first 100 KB).",
  "parameters": {"type": "object", "properties": {"path": {"type": "string"}},
   "required": ["path"]}}},
 {"type": "function", "function": {"name": "write_file",
  "description": "Write a text file on this computer; existing files need overwrite=true.",
  "parameters": {"type": "object", "properties": {"path": {"type": "string"},
    "content": {"type": "string"}, "overwrite": {"type": "boolean"}},
   "required": ["path", "content"]}}},
 {"type": "function", "function": {"name": "list_dir",
  "description": "List a folder on this computer.",
  "parameters": {"type": "object", "properties": {
    "path": {"type": "string", "description": "default: the home folder"}},
   "required": []}}},
 {"type": "function", "function": {"name": "open",
  "description": "Open a URL, file or folder on this computer with the default app.",
  "parameters": {"type": "object", "properties": {"url": {"type": "string"}},
   "required": ["url"]}}},
 {"type": "function", "function": {"name": "screenshot",
  "description": "Look at this computer's screen (a picture is returned to you).",
  "parameters": {"type": "object", "properties": {}, "required": []}}},
 {"type": "function", "function": {"name": "notify",
  "description": "Show a desktop notification here.",
  "parameters": {"type": "object", "properties": {"text": {"type": "string"},
    "title": {"type": "string"}},
   "required": ["text"]}}},
 {"type": "function", "function": {"name": "remember",
  "description": "Keep a short note for future conversations.",
  "parameters": {"type": "object", "properties": {"note": {"type": "string"}},
   "required": ["note"]}}}
])json";

// Sent after the local tools only when the agent has a hub client. Every tool here except
// `devices` requires `device`, whose description ties the value to the names that `devices` lists.
constexpr std::string_view REMOTE_TOOLS = R"json([
 {"type": "function", "function": {"name": "devices",
  "description": "The user's other devices (phone, computers) and whether each is online.",
  "parameters": {"type": "object", "properties": {}, "required": []}}},
 {"type": "function", "function": {"name": "device_shell",
  "description": "Run a shell command on another device (on a phone: inside the app's Linux sandbox).",
  "parameters": {"type": "object", "properties": {
    "device": {"type": "string", "description": "the other device's name as listed by `devices`"},
    "command": {"type": "string"}, "cwd": {"type": "string"}, "timeout": {"type": "integer"}},
   "required": ["device", "command"]}}},
 {"type": "function", "function": {"name": "device_files",
  "description": "List a folder on another device.",
  "parameters": {"type": "object", "properties": {
    "device": {"type": "string", "description": "the other device's name as listed by `devices`"},
    "path": {"type": "string"}},
   "required": ["device"]}}},
 {"type": "function", "function": {"name": "device_get",
  "description": "Copy a file from another device to this computer (into the Pellora downloads folder).",
  "parameters": {"type": "object", "properties": {
    "device": {"type": "string", "description": "the other device's name as listed by `devices`"},
    "path": {"type": "string", "description": "path on the other device"}},
   "required": ["device", "path"]}}},
 {"type": "function", "function": {"name": "device_put",
  "description": "Copy a file from this computer to another device.",
  "parameters": {"type": "object", "properties": {
    "device": {"type": "string", "description": "the other device's name as listed by `devices`"},
    "local_path": {"type": "string"}, "remote_path": {"type": "string"},
    "force": {"type": "boolean", "description": "replace if it exists"}},
   "required": ["device", "local_path", "remote_path"]}}},
 {"type": "function", "function": {"name": "device_open",
  "description": "Open a URL on another device (its browser / matching app).",
  "parameters": {"type": "object", "properties": {
    "device": {"type": "string", "description": "the other device's name as listed by `devices`"},
    "url": {"type": "string"}},
   "required": ["device", "url"]}}},
 {"type": "function", "function": {"name": "device_screen",
  "description": "Look at another device's screen (a picture is returned to you).",
  "parameters": {"type": "object", "properties": {
    "device": {"type": "string", "description": "the other device's name as listed by `devices`"}},
   "required": ["device"]}}},
 {"type": "function", "function": {"name": "device_notify",
  "description": "Show a notification on another device.",
  "parameters": {"type": "object", "properties": {
    "device": {"type": "string", "description": "the other device's name as listed by `devices`"},
    "text": {"type": "string"}, "title": {"type": "string"}},
   "required": ["device", "text"]}}},
 {"type": "function", "function": {"name": "delegate",
  "description": "Hand a whole task, in plain words, to the Tovra running on another device and wait for its answer (up to ten minutes). Give every detail it needs.",
  "parameters": {"type": "object", "properties": {
    "device": {"type": "string", "description": "the other device's name as listed by `devices`"},
    "task": {"type": "string"}},
   "required": ["device", "task"]}}}
])json";

// The devices line for an agent built with no hub client at all.
const char* const NO_HUB_LINE =
    "The hub is not connected right now: only this computer's own tools work.";
// The devices line when a hub client is present but lists no other device.
const char* const NO_DEVICE_LINE =
    "No other device of the user is known to the hub yet; they can sign in on their phone or "
    "another computer with the same account.";

// Every line before the date line, for the computer "Studio PC" and this user.
std::string expected_head(const std::string& devices_line, const std::string& sections = {}) {
  // The host facts are read at test time from the util and actions helpers, so the expected intro
  // matches whatever machine runs the test. The computer name comes from cfg_.name.
  const std::string intro =
      "You are Pellora, the user's personal agent, running on their computer “Studio PC” (" +
      util::system_name() + " " + util::system_release() + ", " + util::machine() + "; user " +
      util::user_name() + "; home " + actions::path_text(util::user_home()) + "; shell " +
      actions::shell_name() +
      "). The same person has Tovras on their other devices — a phone, other computers — and all "
      "of you meet through the Pellora hub, so you can act here and also ask their other devices "
      "to act. You are warm, brief and concrete; you answer in the user's language (the language "
      "of their message), and you never pretend something happened that did not.";
  // The fixed guidance is followed by the devices line, then any sections such as notes and
  // language, and then two newlines before the date line that expect_prompt checks.
  return intro +
         "\n\n"
         "How to work:\n"
         "- Use `shell`, `read_file`, `write_file`, `list_dir`, `open`, `screenshot` and `notify` "
         "for this computer. Prefer one well-chosen command over many; quote paths.\n"
         "- `devices` lists the user's other devices and whether each is online. Use the device's "
         "name as given there.\n"
         "- `device_shell`, `device_files`, `device_get`, `device_put`, `device_open`, "
         "`device_screen`, `device_notify` act on another device directly. On a phone, "
         "`device_shell` runs inside the phone app's Linux sandbox (Alpine), not on Android "
         "itself; the phone's own apps are reached through `delegate`.\n"
         "- `delegate` hands a whole task, in plain words, to the Tovra running on that device — "
         "use it when the job needs that device's apps, screen, context or judgement (e.g. “open "
         "the calendar and tell me tomorrow's first meeting” on the phone, or “find the PDF I "
         "downloaded yesterday and send it here”). Pass on its answer faithfully.\n"
         "- If a device is offline, say so plainly; do not guess what it would have said.\n"
         "- Before anything that removes files, sends something out, changes the system or "
         "installs software, say in one line what you are about to run; the user may be asked to "
         "approve it. If they say no, stop and say so in one line — do not try another way. Never "
         "make a payment or anything that looks like one.\n"
         "- Say what you did with the result in two or three sentences; include the concrete "
         "output the user needs (paths, numbers, the text they asked for). Use Markdown "
         "sparingly.\n"
         "- `remember` keeps a short note for future conversations (preferences, names of things, "
         "where files live); use it when the user tells you something worth keeping.\n"
         "\n" +
         devices_line + sections + "\n\n";
}

// The prompt is the expected head and one date line in the fixed English form.
void expect_prompt(const std::string& prompt, const std::string& head) {
  ASSERT_TRUE(prompt.starts_with(head)) << prompt;
  // What follows the head must be exactly the date line, with nothing after it.
  const std::string last = prompt.substr(head.size());
  // The pattern requires a zero-padded date, a weekday written as a word, a 24-hour time from
  // 00:00 to 23:59, and the fixed version sentence as the prompt's last words.
  const std::regex date_line(
      R"(Today is (\d{4})-(\d{2})-(\d{2}) (\w+) ([01]\d|2[0-3]):[0-5]\d \(local time\)\. )"
      R"(Pellora Desktop 0\.1\.24\.)");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(last, parts, date_line)) << last;
  // The weekday is recomputed from the printed date, so a wrong or translated name fails even when
  // the date itself matches.
  const std::chrono::year_month_day date{std::chrono::year(std::stoi(parts[1])),
                                         std::chrono::month(std::stoul(parts[2])),
                                         std::chrono::day(std::stoul(parts[3]))};
  // c_encoding() counts from Sunday as 0, which is why the list starts with Sunday.
  static const char* const names[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
  EXPECT_EQ(parts[4], names[std::chrono::weekday(std::chrono::sys_days(date)).c_encoding()]);
}

std::string tools_text(std::initializer_list<std::string_view> parts) {
  // Merges one or more declaration arrays into a single array, in the order given, and writes it
  // compactly. This is the form in which the request's tools are compared.
  json::array all;
  for (std::string_view part : parts) {
    const json::value tools = util::parse_json(part);
    for (const json::value& tool : tools.as_array()) all.push_back(tool);
  }
  return util::write_json(all);
}

class PromptTest : public AgentTest {
 protected:
  // The body of the first chat request of a run of "hi".
  json::object first_request(Agent& agent) {
    // Queues one plain reply, so the run makes a single chat request, and returns that first
    // request body.
    chat_.answer(reply("hello"));
    agent.run("hi", "prompt", {}, {});
    return chat_.chats().front();
  }

  void write_notes(std::string_view text) {
    // Writes the notes file under the PELLORA_HOME that the fixture set, home_/pellora, at
    // desktop/memory.md.
    std::filesystem::create_directories(home_ / "pellora" / "desktop");
    std::ofstream(home_ / "pellora" / "desktop" / "memory.md", std::ios::binary) << text;
  }
};

TEST_F(PromptTest, WithoutHubTheRequestCarriesTheLocalToolsAndTheHubLine) {
  write_notes("  \n\n \t\n");  // blank notes add no section
  Agent agent(cfg_, cloud_);
  const json::object body = first_request(agent);

  // Collects the body's keys in order, because the envelope's key order is part of what is
  // checked.
  std::vector<std::string> keys;
  for (const auto& member : body) keys.emplace_back(member.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"model", "messages", "stream", "tools", "tool_choice"}));
  EXPECT_EQ(body.at("model"), "m1");
  // The request asks for a whole answer, not a stream, and leaves the choice of tool to the model.
  EXPECT_EQ(body.at("stream"), false);
  EXPECT_EQ(body.at("tool_choice"), "auto");
  EXPECT_EQ(util::write_json(body.at("tools")), tools_text({LOCAL_TOOLS}));

  const json::array& messages = body.at("messages").as_array();
  // A new conversation sends only the system prompt and the user's "hi".
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(util::write_json(messages[1]), R"({"role":"user","content":"hi"})");
  const json::object& system = messages[0].as_object();
  // role must be the system message's first key.
  EXPECT_EQ(system.begin()->key(), "role");
  EXPECT_EQ(system.at("role"), "system");
  expect_prompt(std::string(system.at("content").as_string()), expected_head(NO_HUB_LINE));
}

TEST_F(PromptTest, HubWithoutDevicesNotesAndLanguage) {
  // Trailing spaces and blank lines are trimmed from the notes, as the expected section below
  // shows, with "/srv" closing the notes.
  write_notes("- 2025-06-01 tea, no sugar\n- 2025-06-02 backups live on /srv  \n\n");
  cfg_.language = "Deutsch";
  // This client is never started, so it knows no devices. Its mere presence still adds the remote
  // tools and switches the devices line to NO_DEVICE_LINE.
  hub::HubClient client("ws://127.0.0.1:9/v1/hub", "key", "pc-own", "Studio PC", {"info"});
  Agent agent(cfg_, cloud_, &client);
  const json::object body = first_request(agent);

  EXPECT_EQ(util::write_json(body.at("tools")), tools_text({LOCAL_TOOLS, REMOTE_TOOLS}));
  // The notes section comes before the language line, and both sit after the devices line.
  const std::string sections =
      "\n\nNotes you kept earlier:\n"
      "- 2025-06-01 tea, no sugar\n- 2025-06-02 backups live on /srv"
      "\n\nThe user prefers answers in: Deutsch.";
  expect_prompt(std::string(body.at("messages").as_array()[0].at("content").as_string()),
                expected_head(NO_DEVICE_LINE, sections));
}

TEST_F(PromptTest, DevicesAreListedWithTheirStateInHubOrder) {
  // The hub starts out knowing an offline laptop. The phone that connects is listed before it.
  RoutingHub hub(json::array{
      json::object{{"id", "lt-1"}, {"name", "Laptop"}, {"kind", "computer"}, {"online", false}}});
  hub::HubClient phone(hub.url(), "key", "ph-1", "Phone", {"shell"}, {.kind = "phone"});
  hub::HubClient own(hub.url(), "key", "pc-own", "Studio PC", {"info"});
  phone.start();
  // Each wait is limited to 15 seconds. A client that never connects stops the test here, before
  // stop() has a chance to run.
  ASSERT_TRUE(phone.wait_connected(hub::Seconds(15)));
  own.start();
  ASSERT_TRUE(own.wait_connected(hub::Seconds(15)));
  Agent agent(cfg_, cloud_, &own);

  // Each entry reads name (kind, online or offline), joined with "; ". The agent's own device,
  // pc-own, is left out.
  expect_prompt(agent.system_prompt(),
                expected_head("Devices right now: Phone (phone, online); Laptop (computer, "
                              "offline)."));
  own.stop();
  phone.stop();
}

TEST_F(PromptTest, WeekdayIsEnglishWhateverTheLocale) {
  // Saves the current locale, then switches to the first listed locale the system has. If none
  // exists, the test runs under the old locale.
  const std::string before = std::setlocale(LC_ALL, nullptr);
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "zh_CN.UTF-8", "C.UTF-8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr) break;
  }
  Agent agent(cfg_, cloud_);
  const std::string prompt = agent.system_prompt();
  // The locale is restored before any assertion, so a failing ASSERT cannot leave it changed for
  // later tests.
  std::setlocale(LC_ALL, before.c_str());
  expect_prompt(prompt, expected_head(NO_HUB_LINE));
  // The prompt ends with the version sentence, with no newline after it.
  EXPECT_NE(prompt.back(), '\n');
}

}  // namespace
}  // namespace pellora::agent::testing
