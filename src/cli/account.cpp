// The account commands and the sign-in dialogue.

#include <cstdio>
#include <set>

#include "actions/actions.h"
#include "app/console.h"
#include "cli/main.h"
#include "cloud/cloud.h"
#include "util/interrupt.h"
#include "util/platform.h"
#include "util/text.h"
#include "util/version.h"

namespace pellora::cli {
namespace json = util::json;
using app::say;

namespace {

// A prompt's answer; nothing at end of input or Ctrl-C, after an empty line.
std::optional<std::string> prompt(std::string_view question) {
  std::optional<std::string> answer = util::read_line(question);
  // After an unanswered prompt, an empty line makes the next output start on a fresh line.
  if (!answer) say("");
  return answer;
}

// Removes ASCII blanks anywhere in the text, so a code typed as "123 456" is sent as "123456".
std::string without_white_space(std::string_view text) {
  std::string kept;
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f')
      kept.push_back(c);
  }
  return kept;
}

// Step 1 of the dialogue: false when the input ended.
bool choose_server(config::Config& config, const std::optional<std::string>& cloud_base) {
  // A non-empty server given on the command line wins without a prompt, and its trailing slashes
  // are dropped.
  if (cloud_base && !cloud_base->empty()) {
    config.cloud_base = util::strip_trailing_slashes(*cloud_base);
    return true;
  }
  const auto answer = prompt("Pellora Cloud server [" + config.cloud_base + "]: ");
  if (!answer) return false;
  const std::string typed(util::trim(*answer));
  if (!typed.empty()) {
    const bool has_scheme = typed.find("://") != std::string::npos;
    config.cloud_base = util::strip_trailing_slashes(has_scheme ? typed : "https://" + typed);
  }
  return true;
}

std::string device_label(const config::Config& config) {
  return config.name + " · " + std::string(PRODUCT) + " " + std::string(VERSION) + " (" +
         util::system_name() + ")";
}

// Missing members resolve to this object by reference, so it must live at namespace scope rather
// than in a function's stack frame.
const json::object EMPTY_OBJECT;

const json::object& object_member(const json::object& object, std::string_view key) {
  const json::object* member = util::find_object(object, key);
  return member ? *member : EMPTY_OBJECT;
}

void take_sign_in(config::Config& config, const json::object& answer) {
  config.api_key = util::as_text(answer, "api_key");
  config.account_hint = util::as_text(object_member(answer, "account"), "hint");
  // A model is only chosen when none is set, so one set with `set model` survives a new sign-in.
  if (config.model.empty()) {
    config.model = cloud::Cloud(config.cloud_base, config.api_key).recommended_model(answer);
  }
  // The key is saved before the welcome line is printed.
  config::save(config);
  say("Signed in as " + config.account_hint + "; " + allowance(object_member(answer, "tokens")) +
      ". This computer is “" + config.name + "”.");
}

// These end the dialogue at once; a wrong code may be typed again.
bool ends_sign_in(const cloud::CloudError& error) {
  static const std::set<std::string, std::less<>> final_codes = {"code_expired", "code_too_often",
                                                                 "send_failed", "offline"};
  // Other error codes keep the code loop going for another attempt.
  return final_codes.contains(error.code());
}

std::string count(const json::object& tokens, std::string_view key) {
  const json::value* value = tokens.if_contains(key);
  // A missing or null count shows as "0".
  return value && !value->is_null() ? util::as_text(value) : "0";
}

std::string padded(std::string text, std::size_t width) {
  const std::size_t length = util::utf8_length(text);
  // Pads by characters rather than bytes, so columns line up with non-ASCII names. A longer text
  // is left whole.
  if (length < width) text.append(width - length, ' ');
  return text;
}

}  // namespace

bool sign_in(config::Config& config, const std::optional<std::string>& cloud_base) {
  if (!choose_server(config, cloud_base)) return false;
  const cloud::Cloud cloud(config.cloud_base);
  const auto identifier_answer = prompt("Phone number or e-mail address: ");
  if (!identifier_answer) return false;
  const std::string identifier(util::trim(*identifier_answer));
  // A blank identifier ends the dialogue without a message.
  if (identifier.empty()) return false;
  try {
    // A failed code request ends the dialogue with the reason printed.
    cloud.request_code(identifier);
  } catch (const cloud::CloudError& error) {
    say("! " + cloud::describe(error));
    return false;
  }
  say("A six-digit code is on its way.");
  // Three code attempts in all. After the third wrong code the dialogue returns false.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto code_answer = prompt("Code: ");
    if (!code_answer) return false;
    try {
      const json::object answer =
          cloud.verify(identifier, without_white_space(*code_answer), device_label(config));
      take_sign_in(config, answer);
      return true;
    } catch (const cloud::CloudError& error) {
      say("! " + cloud::describe(error));
      if (ends_sign_in(error)) return false;
    }
  }
  return false;
}

bool need_sign_in(config::Config& config) {
  // An already signed-in computer passes at once, with no dialogue.
  if (config.signed_in()) return true;
  say("This computer is not signed in to Pellora Cloud yet.");
  return sign_in(config, std::nullopt);
}

std::string console_url(const config::Config& config) {
  return util::strip_trailing_slashes(config.cloud_base) + "/app/?device=" + config.device_id;
}

std::string allowance(const json::object& tokens) {
  if (util::truthy(tokens, "unlimited")) {
    return "no limit on this account; " + count(tokens, "used") + " tokens used so far, " +
           count(tokens, "used_today") + " today";
  }
  // With remaining 500, granted 1000, used_today 20 and a daily cap of 100, this reads "500 of
  // 1000 tokens left, 20 used today (cap 100)".
  std::string phrase = count(tokens, "remaining") + " of " + count(tokens, "granted") +
                       " tokens left, " + count(tokens, "used_today") + " used today";
  if (util::truthy(tokens, "daily_cap")) phrase += " (cap " + count(tokens, "daily_cap") + ")";
  return phrase;
}

int cmd_status(const config::Config& config) {
  say(std::string(PRODUCT) + " " + std::string(VERSION) + " on " + util::system_name() + " " +
      util::system_release());
  say("  config:   " + config::config_path().string());
  say("  cloud:    " + config.cloud_base);
  say("  device:   " + config.name + "  (" + config.device_id + ")");
  say(std::string("  remote control: ") + (config.remote_control ? "on" : "off") +
      "   approvals: " + config.approvals +
      "   model: " + (config.model.empty() ? "(recommended)" : config.model));
  // Not being signed in still returns 0. Only a failed account lookup returns 1.
  if (!config.signed_in()) {
    say("  account:  not signed in");
    return 0;
  }
  try {
    const json::object answer = cloud::Cloud(config.cloud_base, config.api_key).me();
    say("  account:  " + util::as_text(object_member(answer, "account"), "hint") + "  " +
        allowance(object_member(answer, "tokens")));
    return 0;
  } catch (const cloud::CloudError& error) {
    const std::string hint = config.account_hint.empty() ? "?" : config.account_hint;
    say("  account:  " + hint + " — " + cloud::describe(error));
    return 1;
  }
}

int cmd_devices(const config::Config& config) {
  if (!config.signed_in()) {
    say("not signed in");
    return 1;
  }
  json::array devices;
  try {
    devices = cloud::Cloud(config.cloud_base, config.api_key).devices();
  } catch (const cloud::CloudError& error) {
    say("! " + cloud::describe(error));
    return 1;
  }
  if (devices.empty()) say("no device has connected to the hub yet");
  for (const json::value& entry : devices) {
    // An entry that is not an object is still printed as a row with empty fields.
    const json::object& device = entry.is_object() ? entry.get_object() : EMPTY_OBJECT;
    std::string line = std::string("  ") + (util::truthy(device, "online") ? "●" : "○") + " " +
                       padded(util::as_text(device, "name"), 28) + " " +
                       padded(util::as_text(device, "kind"), 9) + " " +
                       padded(util::as_text(device, "os"), 18);
    if (util::as_text(device, "id") == config.device_id) line += " (this computer)";
    say(line);
  }
  return 0;
}

int cmd_sign_out(config::Config& config) {
  if (config.signed_in()) {
    try {
      cloud::Cloud(config.cloud_base, config.api_key).sign_out();
    } catch (const cloud::CloudError&) {
      // The key is forgotten here whatever the service says.
    }
  }
  // The local key is cleared even when the service call above failed.
  config.api_key.clear();
  config.account_hint.clear();
  config::save(config);
  say("signed out");
  return 0;
}

int cmd_set(config::Config& config, const std::string& key, const std::string& value) {
  std::string shown = value;
  if (key == "remote_control") {
    static const std::set<std::string, std::less<>> yes = {"on", "true", "1", "yes"};
    // The value is lowercased first, so "On" turns it on. Any value outside the set, such as
    // "enabled", turns it off.
    config.remote_control = yes.contains(util::lower(value));
    shown = config.remote_control ? "True" : "False";
  } else if (key == "approvals") {
    if (value != "ask" && value != "allow") {
      say("approvals: ask | allow");
      // Returns 2 without saving when approvals is neither "ask" nor "allow".
      return 2;
    }
    config.approvals = value;
  } else if (key == "cloud_base") {
    config.cloud_base = shown = util::strip_trailing_slashes(value);
  } else if (key == "model") {
    config.model = value;
  } else if (key == "language") {
    config.language = value;
  } else if (key == "downloads") {
    config.downloads = value;
  }
  config::save(config);
  say(key + " = " + shown);
  return 0;
}

int cmd_console(const config::Config& config) {
  const std::string url = console_url(config);
  // The address is printed before the opening attempt, so it can still be used by hand if opening
  // fails.
  say(url);
  actions::open_target(url);
  return 0;
}

}  // namespace pellora::cli
