/*
 * Runs the desktop for one command. The constructor connects the hub client's state, device and
 * call callbacks to this object and gives the agent the cloud client and the hub. The hub thread
 * updates the connection state under `state_lock_`. The terminal side goes through `ask`: `repl`
 * reads a line, turns `/ask` into a sentence and runs the agent in the "terminal" conversation.
 * Progress events go to `show_progress`, which saves pictures, and approval questions go to
 * `ask_terminal`.
 */
#include "app/desktop.h"

#include <cstdio>
#include <stdexcept>

#include "actions/actions.h"
#include "app/console.h"
#include "util/base64.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/interrupt.h"
#include "util/log.h"
#include "util/text.h"

namespace pellora::app {
namespace {

// The answers that allow at an approval question; anything else declines.
constexpr std::string_view YES_WORDS[] = {"y", "yes", "是", "好", "允许"};

// Trims and lowercases the answer, then needs an exact match. " Yes " allows, while "yep" and an
// empty answer decline.
bool is_yes(std::string_view answer) {
  const std::string word = util::lower(util::trim(answer));
  for (const std::string_view yes : YES_WORDS) {
    if (word == yes) return true;
  }
  return false;
}

bool is_ascii_space(char character) {
  // The range '\t'..'\r' covers tab, line feed, vertical tab, form feed and carriage return.
  return character == ' ' || (character >= '\t' && character <= '\r');
}

// The picture's source as part of a file name: blanks and path separators become "_", so the
// name never leads out of the downloads folder.
std::string source_name(const json::object& event) {
  std::string source = util::as_text(event, "from");
  if (source.empty()) source = "screen";
  for (char& character : source) {
    // A source such as "a/b c" becomes "a_b_c". Other characters, ':' among them, are kept.
    if (character == '/' || character == '\\' || character == '\0' || is_ascii_space(character)) {
      character = '_';
    }
  }
  return source;
}

std::string device_presence(const json::object& device) {
  return util::as_text(device, "name") + " (" +
         (util::truthy(device, "online") ? "online" : "offline") + ")";
}

}  // namespace

std::vector<std::string> announced_actions() {
  std::vector<std::string> names(actions::ACTIONS.begin(), actions::ACTIONS.end());
  // "stop" is added here because `on_call` handles it itself rather than through the action
  // catalogue.
  names.emplace_back("stop");
  return names;
}

Desktop::Desktop(const config::Config& cfg, bool quiet, DesktopTiming timing)
    : cfg_(cfg),
      quiet_(quiet),
      timing_(timing),
      cloud_(std::make_unique<cloud::Cloud>(cfg.cloud_base, cfg.api_key)) {
  hub::HubOptions options;
  options.kind = "computer";
  // Eight workers means up to eight incoming calls run `on_call` at the same time, so shared
  // tables need their own locks.
  options.workers = 8;
  // The callbacks capture `this`, so the hub's threads must end before the desktop's members go
  // away.
  options.on_call = [this](hub::IncomingCall& call) { on_call(call); };
  options.on_devices = [this](const json::array& devices) { on_devices(devices); };
  options.on_state = [this](const std::string& state, const std::string& detail) {
    on_state(state, detail);
  };
  hub_ = std::make_unique<hub::HubClient>(cloud_->hub_url(), cfg.api_key, cfg.device_id, cfg.name,
                                          announced_actions(), std::move(options), timing.hub);
  // The agent gets a plain pointer to the hub, so `hub_` must already exist here.
  agent_ = std::make_unique<agent::Agent>(cfg_, *cloud_, hub_.get());
}

Desktop::~Desktop() {
  // The hub is reset before the other members. Its threads end while the agent, the cloud client
  // and the approval table still exist.
  hub_.reset();
}

void Desktop::start() {
  hub_->start();
}

void Desktop::stop() {
  hub_->stop();
}

std::string Desktop::state() const {
  const std::lock_guard lock(state_lock_);
  return state_;
}

std::string Desktop::state_detail() const {
  const std::lock_guard lock(state_lock_);
  return state_detail_;
}

void Desktop::say(std::string_view text) const {
  if (!quiet_) app::say(text);
}

void Desktop::on_state(const std::string& state, const std::string& detail) {
  {
    // State and detail are stored together under one lock, so `state()` and `state_detail()` never
    // see a half update. The printing below happens outside the lock.
    const std::lock_guard lock(state_lock_);
    state_ = state;
    state_detail_ = detail;
  }
  if (state == "connected") {
    say("· connected to the hub as “" + cfg_.name + "”");
  } else if (state == "refused") {
    say("· the hub refused this device (" + detail +
        "); sign in again with `pellora-desktop sign-in`");
  } else if (state == "disconnected" && !detail.empty()) {
    util::app_log().info("hub: {}", detail);
  }
}

void Desktop::on_devices(const json::array& devices) {
  if (quiet_) return;
  std::string line;
  for (const json::value& value : devices) {
    const json::object* device = value.if_object();
    // Entries that are not objects, and this device itself, are skipped. When no other device is
    // left, nothing is printed.
    if (!device || !hub::is_other_device(*device, cfg_.device_id)) continue;
    line += line.empty() ? "· devices: " : ", ";
    line += device_presence(*device);
  }
  if (!line.empty()) say(line);
}

agent::RunResult Desktop::ask(std::string_view text, std::string_view conversation,
                              const std::vector<std::string>& images) {
  return agent_->run(
      text, conversation, [this](const json::object& event) { show_progress(event); },
      [this](const std::string& preview, const guard::Risk& risk) {
        return ask_terminal(preview, risk);
      },
      images);
}

bool Desktop::ask_terminal(const std::string& preview, const guard::Risk& risk) {
  // The lock serialises questions, so a remote task's question and the terminal's own question
  // never mix on screen.
  const std::lock_guard lock(terminal_lock_);
  app::say("");
  app::say("  ? " + risk.level() + ": " + risk.reason());
  app::say("    " + preview);
  const std::optional<std::string> answer = util::read_line("    allow? [y/N] ");
  // End of input or Ctrl-C gives no answer, and no answer declines.
  return answer && is_yes(*answer);
}

void Desktop::show_progress(const json::object& event) {
  const std::string stage = util::as_text(event, "stage");
  if (stage == "tool") {
    app::say("  ↳ " + util::as_text(event, "name") + " " + util::as_text(event, "summary"));
  } else if (stage == "delegate") {
    app::say("  ↳ asking " + util::as_text(event, "device") + ": " + util::as_text(event, "task"));
  } else if (stage == "remote") {
    // For a "remote" event only the other device's tool steps are shown. Its other stages are
    // dropped.
    const json::object* body = util::find_object(event, "body");
    if (body && util::as_text(*body, "stage") == "tool") {
      app::say("    " + util::as_text(event, "device") + " ↳ " + util::as_text(*body, "name") +
               " " + util::as_text(*body, "summary"));
    }
  } else if (stage == "image") {
    if (const auto path = _save_image(event)) app::say("  ▣ picture saved: " + *path);
  } else if (stage == "error") {
    app::say("  ! " + util::as_text(event, "message"));
  }
}

std::optional<std::string> Desktop::_save_image(const json::object& event) const {
  const json::value* data = event.if_contains("data");
  // A missing, non-string or empty "data" member saves nothing.
  if (!data || !data->is_string() || data->as_string().empty()) return std::nullopt;
  const std::string extension =
      util::as_text(event, "mime").find("jpeg") != std::string::npos ? "jpg" : "png";
  const std::string name =
      source_name(event) + "-" + util::local_time_text("%Y%m%d-%H%M%S") + "." + extension;
  // This call is outside the try, so whatever it throws reaches the caller.
  const std::filesystem::path folder = cfg_.downloads_dir();
  try {
    const std::string bytes = util::base64_decode(data->as_string());
    return actions::path_text(util::save_new(folder, name, bytes));
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

namespace {

std::string device_line(const json::object& device) {
  const char* mark = util::truthy(device, "online") ? "●" : "○";
  return std::string("  ") + mark + " " + util::as_text(device, "name") + "  " +
         util::as_text(device, "kind") + "  " + util::as_text(device, "os");
}

bool is_quit(std::string_view line) {
  return line == "/quit" || line == "/exit" || line == "/q";
}

// "/ask {device} {task}" as a sentence for the agent; every other line as typed.
std::string chat_message(std::string_view line) {
  // "/ask laptop open mail" gives device "laptop" and task "open mail". "/ask laptop" gives an
  // empty task. "/ask" without a trailing blank goes through unchanged.
  if (!line.starts_with("/ask ")) return std::string(line);
  const std::string_view rest = util::trim(line.substr(5));
  const std::size_t blank = rest.find(' ');
  const std::string_view device = rest.substr(0, blank);
  const std::string_view task = blank == std::string_view::npos ? "" : rest.substr(blank + 1);
  return "Ask the device “" + std::string(device) +
         "” to do this and give me its answer: " + std::string(task);
}

}  // namespace

void Desktop::repl(const std::function<void()>& opener) {
  app::say(
      "Type a message for this computer's Tovra; `/devices`, `/ask <device> <text>`, `/quit`.");
  if (opener) opener();
  for (;;) {
    const std::optional<std::string> read = util::read_line("\nyou › ");
    // End of input prints an empty line so the shell prompt starts on a fresh line.
    if (!read) {
      app::say("");
      return;
    }
    const std::string_view line = util::trim(*read);
    if (line.empty()) continue;
    if (is_quit(line)) return;
    if (line == "/devices") {
      _print_devices();
      continue;
    }
    agent::RunResult result;
    try {
      // Each chat line continues the shared "terminal" conversation. BusyError only reports and
      // keeps the chat going, while other exceptions leave `repl`.
      result = ask(chat_message(line), TERMINAL);
    } catch (const agent::BusyError& error) {
      app::say("  ! " + error.message());
      continue;
    }
    app::say("\nPellora › " + result.text);
  }
}

void Desktop::_print_devices() const {
  const std::vector<json::object> others = hub_->others();
  if (others.empty()) app::say("  no other device yet");
  for (const json::object& device : others) app::say(device_line(device));
}

}  // namespace pellora::app
