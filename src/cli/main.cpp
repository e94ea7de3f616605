/*
 * Turns the words after the program name into exactly one command and its exit status. `parse`
 * binds every option to a field of `Parsed` through CLI11, and returns a status at once for help,
 * version or bad arguments. `main` then sets up logging with the parsed verbosity, loads the
 * configuration and saves it on a first start. `dispatch` routes on the command name. Only `ask`
 * and `call` are put through `need_sign_in` here; `run` and `serve` check sign-in inside
 * `cmd_run`.
 */
#include "cli/main.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "app/console.h"
#include "util/interrupt.h"
#include "util/log.h"
#include "util/version.h"

namespace pellora::cli {
namespace {

// Filled by the parser's bindings and callbacks, then read by `dispatch`; fields of commands that
// were not given keep their defaults.
struct Parsed {
  bool verbose = false;
  std::string command;  // empty: none given
  bool open = false;
  std::optional<std::string> cloud;
  std::string text;
  std::optional<std::string> on;
  std::string device;
  std::string action;
  std::optional<std::string> args;
  std::string name;
  std::string key;
  std::string value;
};

// The IsMember check on `set` rejects any other key at parse time, which ends with status 2.
const std::vector<std::string> SETTABLE_KEYS = {"remote_control", "approvals",  "model",
                                                "language",       "cloud_base", "downloads"};

// The usage of the command being parsed (or of the program), then the error.
std::string usage_and_error(const CLI::App* app, const CLI::Error& error) {
  std::string name = app->get_name();
  const auto entered = app->get_subcommands();
  const CLI::App* shown = app;
  // With a subcommand entered, its usage is shown under the combined name. For example, `set`
  // alone shows the usage named "pellora-desktop set".
  if (!entered.empty()) {
    shown = entered.front();
    name += " " + shown->get_name();
  }
  const auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(shown->get_formatter());
  // A formatter that is not a CLI::Formatter yields no usage text, only the error line.
  const std::string usage = formatter ? formatter->make_usage(shown, name) : "";
  return usage + app->get_name() + ": error: " + error.what() + "\n";
}

void define_commands(CLI::App& app, Parsed& parsed) {
  const auto command = [&](const char* name, const char* help = "") {
    CLI::App* sub = app.add_subcommand(name, help);
    // `name` is a string literal pointer, so copying it into the callback keeps it valid after
    // this lambda returns.
    sub->callback([&parsed, name] { parsed.command = name; });
    return sub;
  };
  command("run", "sign in if needed, connect, chat on the terminal (default)")
      ->add_flag("--open", parsed.open, "also open the web console in the browser");
  command("serve", "connect and stay, without a terminal chat");
  command("sign-in")->add_option(
      "--cloud", parsed.cloud,
      "the cloud's base URL (default " + std::string(config::DEFAULT_CLOUD) + ")");
  command("sign-out");
  command("status");
  command("devices");
  CLI::App* ask = command("ask");
  ask->add_option("text", parsed.text)->required();
  ask->add_option("--on", parsed.on, "delegate to this device instead");
  CLI::App* call = command("call");
  call->add_option("device", parsed.device)->required();
  call->add_option("action", parsed.action)->required();
  call->add_option("args", parsed.args);
  command("rename")->add_option("name", parsed.name)->required();
  CLI::App* set = command("set");
  set->add_option("key", parsed.key)->required()->check(CLI::IsMember(SETTABLE_KEYS));
  set->add_option("value", parsed.value)->required();
  command("console", "open the web console for this computer");
}

// Parses the arguments; a status when the process should end right away (help, version,
// wrong arguments).
std::optional<int> parse(const std::vector<std::string>& args, Parsed& parsed) {
  CLI::App app("Pellora Desktop — the computer's Tovra", "pellora-desktop");
  app.set_version_flag("--version", std::string(PRODUCT) + " " + std::string(VERSION));
  app.add_flag("-v,--verbose", parsed.verbose);
  // Zero or one subcommand. With none, `command` stays empty and `dispatch` runs the terminal
  // chat.
  app.require_subcommand(0, 1);
  app.failure_message(usage_and_error);
  define_commands(app, parsed);
  // CLI11's vector overload of parse consumes its words from the back, so it must be given them in
  // reverse.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    const int code = app.exit(error, std::cout, std::cerr);
    // CLI11 turns help and version into a zero exit; every other parse failure becomes 2.
    return code == 0 ? 0 : 2;
  }
  return std::nullopt;
}

int dispatch(config::Config& config, const Parsed& parsed) {
  const std::string& command = parsed.command;
  if (command.empty() || command == "run") return cmd_run(config, false, parsed.open);
  if (command == "serve") return cmd_run(config, true, false);
  if (command == "sign-in") return sign_in(config, parsed.cloud) ? 0 : 1;
  if (command == "sign-out") return cmd_sign_out(config);
  if (command == "status") return cmd_status(config);
  if (command == "devices") return cmd_devices(config);
  if (command == "rename") {
    app::apply_name(config, parsed.name);
    return 0;
  }
  if (command == "set") return cmd_set(config, parsed.key, parsed.value);
  if (command == "console") return cmd_console(config);
  // Only `ask` and `call` remain at this point, and both need a signed-in account.
  if (!need_sign_in(config)) return 1;
  if (command == "ask") return cmd_ask(config, parsed.text, parsed.on);
  // The only command left is `call`.
  return cmd_call(config, parsed.device, parsed.action, parsed.args);
}

}  // namespace

int main(const std::vector<std::string>& args) {
  // Done before parsing, so help and error text already go out through the UTF-8 console.
  app::utf8_console();
  Parsed parsed;
  if (const std::optional<int> status = parse(args, parsed)) return *status;
  // Logging is set up only after parsing, once the verbose flag is known.
  util::setup_logging(parsed.verbose);
  // Checked before loading, so the save below runs only when no configuration file existed.
  const bool first_start = !std::filesystem::exists(config::config_path());
  config::Config config = config::load();
  // Saving at once keeps the device id drawn on the first start.
  if (first_start) config::save(config);
  return dispatch(config, parsed);
}

}  // namespace pellora::cli
