#pragma once

// The command line: the entry point, the parser, the account commands and the sign-in dialogue.

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "util/json.h"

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

}  // namespace pellora::cli
