#pragma once

// The agent: this computer's Tovra. One `run` carries one user turn (a message, optionally with
// pictures) through a tool-calling exchange with a chat model of Pellora Cloud and returns the
// answer in words. It sends the conversation so far, the system prompt and the tool declarations
// to the chat endpoint, carries out the tool calls of the reply, adds their results and asks
// again, until the model answers without tool calls, a limit is reached, the run is stopped or
// the cloud fails.
//
// The agent knows nothing of terminals or of the devices that give it tasks: every run gets an
// `Emit`, which receives its progress events, and an `Approve`, which the tools ask before an
// operation that needs the user's consent. The desktop runtime supplies both, per run.
//
// Between runs the agent keeps, under config::home() / "desktop":
//   conversations/{name}.json  one per conversation, its last HISTORY_KEEP messages on one line
//   memory.md                  the notes the model keeps with `remember`, one "- {date} {note}"
//                              line each, only ever appended to
//
// Threads: one Agent serves every caller of its desktop at once (the terminal and the hub's
// workers); runs of different conversations go side by side, a second run of a running
// conversation fails with BusyError. The table of running conversations and the current model
// share one mutex, held only for the table operation, never across a chat request, a tool or a
// callback.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud.h"
#include "config/config.h"
#include "guard/guard.h"
#include "util/error.h"
#include "util/event.h"
#include "util/json.h"

namespace pellora::hub {
class HubClient;
}

namespace pellora::agent {

namespace json = boost::json;

// Most steps in one run; a step is one model reply that asked for tools, all its calls done.
inline constexpr int MAX_STEPS = 30;
// Seconds after the start of a run's loop after which no further chat request is made.
inline constexpr int RUN_TIMEOUT_S = 900;
// Most messages kept in a conversation file.
inline constexpr std::size_t HISTORY_KEEP = 40;
// Characters of the notes file shown to the model.
inline constexpr std::size_t MEMORY_LIMIT = 4000;
// Characters of one tool result sent to the model.
inline constexpr std::size_t TOOL_RESULT_LIMIT = 24000;
// Bytes of a file that `read_file` reads.
inline constexpr std::size_t READ_LIMIT = 100000;

// Final texts of the runs that do not end with the model's words.
inline constexpr std::string_view STOPPED_TEXT = "Stopped.";
inline constexpr std::string_view NO_ANSWER_TEXT = "(no answer)";
inline constexpr std::string_view LIMIT_TEXT =
    "I stopped here: this took too many steps. Tell me how to narrow it down and I will "
    "continue.";
inline constexpr std::string_view BUSY_TEXT = "this conversation is already busy";

// Progress events, each a JSON object whose first key is "stage", the others in this order:
//   "thinking"     step                         before every chat request
//   "text"         text, interim (true)         a reply with words and tool calls, before its tools
//   "tool"         name, summary                before each tool call (summary: _preview)
//   "tool_result"  name, ok, summary            after each tool call; ok is false exactly when the
//                                               result begins with {"error"; summary: _summ(, 200)
//   "image"        mime, data, from             a picture a tool obtained (base64 data)
//   "delegate"     device, task                 before a task is handed to another device
//   "remote"       device, body                 an event of that task: thinking/text/tool/
//                                               tool_result, as received
//   "error"        code, message                a chat request failed and ends the run
//   "text"         text                         the final text, after the conversation is saved
//   "done"         steps                        the last event of every run that ends normally
// ("approval" belongs to the desktop runtime, which asks other devices.) Order within a run:
// "thinking"; the interim "text"; per call "tool", the events the tool raises, "tool_result";
// the next "thinking"; at the end "error" when the cloud failed, then "text" and "done".
//
// Called on the run's thread, and on a hub pump thread while `delegate` relays another device's
// events (the run's thread then waits), so it must accept calls from another thread. What it
// throws outside a tool ends the run and reaches the caller of `run`; inside a tool it becomes
// that tool's error result. An empty Emit drops the events.
using Emit = std::function<void(const json::object& event)>;

// Asked before an operation that needs consent: the preview of what is about to run (for a
// command "on {computer}: {command}") and its judged Risk; true allows it. May block for as long
// as the user takes; same threads as Emit. An empty Approve declines every question.
using Approve = std::function<bool(const std::string& preview, const guard::Risk& risk)>;

// A second run of a conversation that is running. Code "busy", message BUSY_TEXT.
class BusyError : public Error {
 public:
  BusyError() : Error("busy", std::string(BUSY_TEXT)) {}
  const char* kind() const noexcept override { return "BusyError"; }
};

// The outcome of one run.
struct RunResult {
  std::string text;          // the model's words, or one of the final texts above
  int steps = 0;             // steps taken
  std::string conversation;  // the conversation's name as given
};

// A picture a tool hands the model after its step: a label ("screenshot",
// "device_screen({device name})") and "data:{mime};base64,{data}".
struct ToolPicture {
  std::string tool;
  std::string data_uri;
};

// What a tool hands the model: one JSON object written as text with ", " and ": " separators
// (an error object has "error" then "message" first, so its text begins with {"error"), and
// optionally a picture.
struct ToolResult {
  std::string text;
  std::optional<ToolPicture> picture;
};

// The notes file. Safe to use from many threads and processes at once.
class Memory {
 public:
  explicit Memory(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }
  // The last MEMORY_LIMIT characters of the file (invalid UTF-8 shown as U+FFFD); "" when it is
  // missing or cannot be read.
  std::string read() const;
  // Appends "- {local date YYYY-MM-DD} {note, trimmed}\n" in one write, so notes added at the same
  // time never interleave. Throws std::system_error when it cannot.
  void add(std::string_view note) const;

 private:
  std::filesystem::path path_;
};

class Agent {
 public:
  // `cfg` and `cloud` are shared with the desktop and must outlive the agent; the agent reads the
  // name, model, approvals, language and downloads folder and changes nothing. Without `hub` only
  // the local tools are declared. The home folder is created when missing.
  Agent(const config::Config& cfg, const cloud::Cloud& cloud, hub::HubClient* hub = nullptr);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // One user turn in `conversation` ("terminal", "from-{device id}", ...). `images` are picture
  // URLs or data URIs shown with the message; the first 4 are used. Blocks until the run ends.
  // Before anything else the model is chosen once for the agent's life (cfg.model, else the
  // cloud's recommended model; that request's CloudError fails the run). Then throws BusyError
  // when the conversation is running. A failed chat request ends the run normally with
  // "Pellora Cloud: {description}"; a failure to save the conversation, an error thrown by
  // `emit` outside a tool, a failed model switch and Ctrl-C on the main thread (Interrupted) reach
  // the caller, and the conversation is then not saved.
  RunResult run(std::string_view text, std::string_view conversation, const Emit& emit,
                const Approve& approve, const std::vector<std::string>& images = {});
  // Tells the run of that conversation to stop at the start of its next pass (a chat request or
  // tool in progress is not interrupted); false when none is running.
  bool stop(std::string_view conversation);
  bool is_running(std::string_view conversation) const;
  // The model of the chat requests: cfg.model at first (possibly empty), chosen by the first run,
  // changed only when the cloud refuses it with "model_not_offered".
  std::string model() const;

  // The system prompt as of now: who and where, how to work, the devices, the notes, the
  // language and the local date. Lines joined by "\n", no line break at the end.
  std::string system_prompt() const;
  // The eight local tool declarations, then the nine remote ones when there is a hub client.
  json::array tools() const;

  // Deletes the conversation's file; a missing file or a failed deletion is ignored.
  void forget_conversation(std::string_view conversation) const;

  const Memory& memory() const { return memory_; }
  const std::filesystem::path& conv_dir() const { return conv_dir_; }

  // --- Internals, exposed for the tests ---

  // The router: "devices", "delegate" and names beginning with "device_" go to the remote tools,
  // every other name to the local ones. Never throws but for Interrupted: ActionError and
  // HubError become {"error": code, "message": message}, anything else {"error": "failed",
  // "message": "{kind}: {text}"}, non-ASCII escaped.
  ToolResult _tool(std::string_view name, const json::object& args, const Emit& emit,
                   const Approve& approve);
  // The summary of a tool call carried by the "tool" event.
  static std::string _preview(std::string_view name, const json::object& args);
  static std::string _summ(std::string_view text, std::size_t limit = 160);
  static std::string _clip(std::string_view text, std::size_t limit = TOOL_RESULT_LIMIT);

  // The approval gate: nothing when the operation may go ahead, else the refusal text the tool
  // returns. Money is refused without asking; destructive, outbound and system ask `approve`
  // unless cfg.approvals is "allow"; safe and install go ahead.
  std::optional<std::string> _gate(const guard::Risk& risk, const std::string& preview,
                                   const Approve& approve) const;
  // The eight local tools; throw what the router turns into error objects.
  ToolResult _local(std::string_view name, const json::object& args, const Emit& emit,
                    const Approve& approve);
  // The nine remote tools through the hub client; likewise.
  ToolResult _remote(std::string_view name, const json::object& args, const Emit& emit,
                     const Approve& approve);
  // The online device record a loose name gives; HubError "no_device" or "device_offline".
  json::object _device(std::string_view query) const;

  // The saved messages of a conversation (only JSON objects kept); empty when the file is
  // missing, unreadable, not UTF-8, not JSON or not a list.
  json::array _load(std::string_view conversation) const;
  // Replaces the conversation's file in one step with the messages other than system ones, the
  // oldest dropped beyond HISTORY_KEEP (and the tool messages that then lead), list contents
  // flattened to text with "[image]" for pictures.
  void _save(std::string_view conversation, const json::array& messages) const;
  std::filesystem::path _conversation_path(std::string_view conversation) const;

 private:
  void _choose_model();
  void _set_model(std::string model);
  std::shared_ptr<util::Event> _enter(std::string_view conversation);
  void _leave(std::string_view conversation);
  RunResult _run(std::string_view text, std::string_view conversation, const Emit& emit,
                 const Approve& approve, const std::vector<std::string>& images,
                 const util::Event& stop);

  const config::Config& cfg_;
  const cloud::Cloud& cloud_;
  hub::HubClient* const hub_;
  const Memory memory_;
  const std::filesystem::path conv_dir_;

  // Guards `active_` and `model_`.
  mutable std::mutex lock_;
  // Running conversations → that run's stop signal.
  std::map<std::string, std::shared_ptr<util::Event>, std::less<>> active_;
  std::string model_;
};

}  // namespace pellora::agent
