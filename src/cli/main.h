#pragma once

// The command line: the entry point, the parser, the account commands and the sign-in dialogue.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "util/json.h"

namespace pellora::app {
class Desktop;
}

namespace pellora::cli {

// The executable's entry point: `main` inside the last-resort handler, which turns an interrupt
// into status 130 and any other failure into one "! {kind}: {message}" line and status 1.
int launch(int argc, char** argv);

// Parses the words after the program name, sets up logging, loads the configuration and runs
// exactly one command; returns the exit status (0 done, 1 failed, 2 wrong arguments).
int main(const std::vector<std::string>& args);

// The sign-in dialogue on standard input and output; true when the computer is now signed in.
bool sign_in(config::Config& config, const std::optional<std::string>& cloud_base);
// True at once when signed in; otherwise says so and runs the dialogue.
bool need_sign_in(config::Config& config);

// "{cloud_base}/app/?device={device_id}".
std::string console_url(const config::Config& config);
// The phrase on an account's token allowance.
std::string allowance(const util::json::object& tokens);

int cmd_status(const config::Config& config);
int cmd_devices(const config::Config& config);
int cmd_sign_out(config::Config& config);
int cmd_set(config::Config& config, const std::string& key, const std::string& value);
int cmd_console(const config::Config& config);

// ---- the commands that connect to the hub (after need_sign_in succeeded)

// How long `run`, `serve`, `ask` and `call` wait for the hub's welcome.
inline constexpr std::chrono::seconds HUB_WAIT{20};

// `run` (the terminal chat; serves instead when standard input is not a terminal) and `serve`:
// 0 once the user ends it, 1 when sign-in failed. Ctrl-C while waiting for the hub reaches the
// last-resort handler; the desktop is stopped however the command ends.
int cmd_run(config::Config& config, bool serve, bool open_console);

// A started desktop whose hub welcomed it within HUB_WAIT; otherwise says why, stops it and
// gives nothing.
std::unique_ptr<app::Desktop> with_hub(const config::Config& config, bool quiet = true);
// Why the hub has not welcomed the desktop: the last connection error, else the state's detail.
std::string hub_failure(app::Desktop& desktop);

// One question to this computer's agent, or with `on` a task for another device's agent whose
// progress and approval questions show here. 0 when answered, 1 otherwise.
int cmd_ask(const config::Config& config, std::string_view text,
            const std::optional<std::string>& on);
// One action of another device with JSON object arguments; prints the result as indented JSON.
// 0 when answered, 1 when it failed, 2 when the arguments are not a JSON object.
int cmd_call(const config::Config& config, std::string_view device, std::string_view action,
             const std::optional<std::string>& raw_args);

}  // namespace pellora::cli
