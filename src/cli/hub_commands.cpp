// `ask` and `call`: one job through the hub, then the process ends.

#include <charconv>
#include <stdexcept>

#include "app/console.h"
#include "app/desktop.h"
#include "cli/main.h"
#include "util/json.h"
#include "util/text.h"

namespace pellora::cli {
namespace {

using app::say;
namespace json = boost::json;

// Seconds an `ask --on` waits for the other device's answer, and an approval answer for its
// acknowledgement.
constexpr hub::Seconds TASK_WAIT{600};
constexpr hub::Seconds APPROVE_WAIT{30};
// Seconds `call` waits beyond the time-out the action itself is given (120 s by default).
constexpr double CALL_DEFAULT_TIMEOUT = 120;
constexpr double CALL_MARGIN = 30;
// Characters of a progress event, and of a "data" field, that `call` prints.
constexpr std::size_t CALL_SHOWN = 200;

constexpr std::string_view ARGS_USAGE = R"(! args must be JSON, e.g. '{"command": "uname -a"}')";

// The remote run's progress on this terminal (the call's pump thread).
hub::EventHandler remote_progress(app::Desktop& desktop, const json::object& device) {
  // The device record is captured by copy, so the handler keeps it after the caller's optional is
  // gone. The desktop is captured by reference and must outlive the call.
  return [&desktop, device](const json::object& event) {
    const std::string name = util::as_text(device, "name");
    const std::string stage = util::as_text(event, "stage");
    // Only the stages "tool", "approval" and "image" print or act; events of any other stage are
    // dropped without a word.
    if (stage == "tool") {
      say("  " + name + " ↳ " + util::as_text(event, "name") + " " +
          util::as_text(event, "summary"));
    } else if (stage == "approval") {
      // A missing or falsy "risk" counts as the destructive level, so the terminal question is put
      // at its strictest.
      const std::string level = util::truthy(event, "risk") ? util::as_text(event, "risk")
                                                            : std::string(guard::DESTRUCTIVE);
      const guard::Risk risk(level, util::as_text(event, "reason"));
      // Blocks this thread on the user's answer, while the remote task waits for the approval.
      const bool allow = desktop.ask_terminal(util::as_text(event, "preview"), risk);
      // The id is echoed back as sent, or as JSON null when the event carried none.
      const json::value* id = event.if_contains("approval_id");
      desktop.hub().call(util::as_text(device, "id"), "approve",
                         {{"approval_id", id ? *id : json::value()}, {"allow", allow}},
                         APPROVE_WAIT);
    } else if (stage == "image") {
      // The event is const, so a copy gets the sender's name under "from" before it is saved.
      json::object picture = event;
      picture["from"] = name;
      if (const auto path = desktop._save_image(picture)) say("  ▣ picture saved: " + *path);
    }
  };
}

int ask_on(app::Desktop& desktop, std::string_view text, std::string_view on) {
  const std::optional<json::object> device = desktop.hub().find(on);
  // A device that is found but not marked online is refused the same way as one that is not found.
  if (!device || !util::truthy(*device, "online")) {
    say("! no online device matches “" + std::string(on) + "”");
    return 1;
  }
  const std::string name = util::as_text(*device, "name");
  json::object result;
  try {
    result = desktop.hub().call(util::as_text(*device, "id"), "task",
                                {{"text", text}, {"from", desktop.cfg().name}}, TASK_WAIT,
                                remote_progress(desktop, *device));
  } catch (const hub::HubError& error) {
    say("! " + name + ": " + error.message());
    return 1;
  }
  // The reply's text when it has any; otherwise the whole result object as spaced JSON.
  const std::string answer = util::truthy(result, "text")
                                 ? util::as_text(result, "text")
                                 : util::write_json(result, {util::JsonStyle::spaced});
  say("\n" + name + " › " + answer);
  return 0;
}

std::optional<json::object> call_arguments(const std::optional<std::string>& raw) {
  // No arguments, or an empty string, means an empty object, so `call dev action` works without a
  // third word.
  if (!raw || raw->empty()) return json::object();
  try {
    json::value parsed = util::parse_json(*raw);
    // Valid JSON that is not an object, such as an array or a number, falls through to nullopt, as
    // does a parse failure.
    if (parsed.is_object()) return std::move(parsed.as_object());
  } catch (const std::system_error&) {
  }
  return std::nullopt;
}

// A number of seconds from a number, or from text that holds one.
double seconds_of(const json::value& value) {
  if (value.is_number()) return value.to_number<double>();
  if (value.is_bool()) return value.as_bool() ? 1 : 0;
  // Anything else is read as text and trimmed. For example " 45 " gives 45. "45s" fails, because
  // from_chars stops at the 's' and `end` does not reach the end of the text.
  const std::string text(util::trim(util::as_text(&value)));
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    // `launch` reports this failure as "ValueError".
    throw std::invalid_argument("timeout is not a number: " + util::as_text(&value));
  }
  return seconds;
}

hub::Seconds call_wait(const json::object& args) {
  const json::value* timeout = args.if_contains("timeout");
  // An absent or falsy timeout uses the 120 s default. For example {"timeout": 45} waits 75 s, and
  // no timeout waits 150 s.
  const double seconds = util::truthy(timeout) ? seconds_of(*timeout) : CALL_DEFAULT_TIMEOUT;
  return hub::Seconds(seconds + CALL_MARGIN);
}

void print_event(const json::object& event) {
  const std::string text = util::write_json(event, {util::JsonStyle::spaced});
  // Each progress event prints as one line holding at most CALL_SHOWN characters of its JSON text.
  say("  · " + std::string(util::utf8_prefix(text, CALL_SHOWN)));
}

// Long base64 payloads are shown by their size.
void shorten_data(json::object& result) {
  json::value* data = result.if_contains("data");
  if (!data || !data->is_string()) return;
  const std::size_t length = util::utf8_length(data->as_string());
  // For example, a 5000-character payload becomes "<5000 base64 chars>". Payloads of 200
  // characters or fewer are printed in full.
  if (length > CALL_SHOWN) *data = "<" + std::to_string(length) + " base64 chars>";
}

std::string known_names(app::Desktop& desktop) {
  std::string names;
  // The names are comma-separated; with no other devices the list is empty.
  for (const json::object& device : desktop.hub().others()) {
    if (!names.empty()) names += ", ";
    names += util::as_text(device, "name");
  }
  return names;
}

}  // namespace

std::unique_ptr<app::Desktop> with_hub(const config::Config& config, bool quiet) {
  auto desktop = std::make_unique<app::Desktop>(config, quiet);
  desktop->start();
  if (!desktop->hub().wait_connected(HUB_WAIT)) {
    say("! could not connect to the hub at " + desktop->cloud().hub_url() + ": " +
        hub_failure(*desktop));
    return nullptr;  // the desktop stops as it goes
  }
  return desktop;
}

int cmd_ask(const config::Config& config, std::string_view text,
            const std::optional<std::string>& on) {
  const std::unique_ptr<app::Desktop> desktop = with_hub(config);
  if (!desktop) return 1;
  // An empty `--on` is treated like no `--on`: the question goes to this computer's own agent.
  if (on && !on->empty()) return ask_on(*desktop, text, *on);
  const agent::RunResult run = desktop->ask(text, app::TERMINAL);
  say("\nPellora › " + run.text);
  return 0;
}

int cmd_call(const config::Config& config, std::string_view device, std::string_view action,
             const std::optional<std::string>& raw_args) {
  // The arguments are checked before connecting, so bad JSON ends with status 2 and no network
  // traffic.
  std::optional<json::object> args = call_arguments(raw_args);
  if (!args) {
    say(ARGS_USAGE);
    return 2;
  }
  const std::unique_ptr<app::Desktop> desktop = with_hub(config);
  if (!desktop) return 1;
  // Unlike `ask --on`, the device does not have to be marked online here.
  const std::optional<json::object> target = desktop->hub().find(device);
  if (!target) {
    say("! no device matches “" + std::string(device) + "”; known: " + known_names(*desktop));
    return 1;
  }
  // Computed before `*args` is moved into the call below; swapping the two lines would read a
  // moved-from object.
  const hub::Seconds wait = call_wait(*args);
  json::object result;
  try {
    result = desktop->hub().call(util::as_text(*target, "id"), action, std::move(*args), wait,
                                 print_event);
  } catch (const hub::HubError& error) {
    say("! " + error.code() + ": " + error.message());
    return 1;
  }
  // Shortened only for printing; the result is not used again.
  shorten_data(result);
  say(util::write_json(result, {util::JsonStyle::indented}));
  return 0;
}

}  // namespace pellora::cli
