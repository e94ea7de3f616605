// The commands that keep the computer connected: `run` (the terminal chat) and `serve`.

#include "actions/actions.h"
#include "app/console.h"
#include "app/desktop.h"
#include "cli/main.h"
#include "util/error.h"
#include "util/event.h"
#include "util/interrupt.h"
#include "util/version.h"

namespace pellora::cli {
namespace {

std::string banner(const config::Config& config) {
  // "?" stands in when the configuration has no account hint.
  const std::string account = config.account_hint.empty() ? "?" : config.account_hint;
  return std::string(PRODUCT) + " " + std::string(VERSION) + " — “" + config.name + "” · account " +
         account + " · console: " + console_url(config);
}

// Blocks until Ctrl-C, which arrives as Interrupted.
[[noreturn]] void serve_until_interrupted() {
  // The event is never set, so each wait simply times out after 24 hours and the loop waits again.
  // Only the interrupt ends it.
  const util::Event never;
  for (;;) never.wait_for_interruptible(std::chrono::hours(24));
}

std::function<void()> console_opener(const config::Config& config, bool open_console) {
  // An empty function tells the REPL there is nothing to open.
  if (!open_console) return {};
  // The URL is worked out once, now, and captured by value.
  return [url = console_url(config)] {
    try {
      actions::open_target(url);
    } catch (const actions::ActionError& error) {
      // A failure to open the browser is printed and the chat carries on.
      app::say("  ! " + error.message());
    }
  };
}

}  // namespace

std::string hub_failure(app::Desktop& desktop) {
  const std::string error = desktop.hub().last_error();
  return error.empty() ? desktop.state_detail() : error;
}

int cmd_run(config::Config& config, bool serve, bool open_console) {
  // Sign-in runs before the desktop is built, so a failed sign-in never starts it.
  if (!need_sign_in(config)) return 1;
  // The desktop's destructor stops it, however this function is left.
  app::Desktop desktop(config);
  desktop.start();
  app::say(banner(config));
  // A missed welcome does not end the command; the desktop keeps connecting while the chat or
  // serving goes on.
  if (!desktop.hub().wait_connected(HUB_WAIT)) {
    app::say("· not connected yet (" + hub_failure(desktop) + "); retrying in the background");
  }
  try {
    // Without a terminal on standard input there is nothing to chat with, so the command serves
    // instead.
    if (serve || !util::stdin_is_terminal()) {
      app::say("· serving; Ctrl-C to stop");
      serve_until_interrupted();
    }
    desktop.repl(console_opener(config, open_console));
  } catch (const Interrupted&) {
    // Ctrl-C ends either mode with a fresh line and status 0.
    app::say("");
  }
  return 0;
}

}  // namespace pellora::cli
