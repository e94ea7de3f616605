/*
 * Terminal helpers for the desktop runtime and the command line. `say` writes one line straight to
 * standard output, and `apply_name` renames the computer, saves it and tells the hub.
 */
#include "app/console.h"

#include <cstdio>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "app/desktop.h"
#include "util/text.h"

namespace pellora::app {

void utf8_console() {
#ifdef _WIN32
  SetConsoleOutputCP(CP_UTF8);
#endif
}

void say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed at once so each line shows up immediately, even when standard output is not a
  // terminal.
  std::fflush(stdout);
}

void apply_name(config::Config& config, std::string_view name, Desktop* desktop) {
  const std::string_view cut = util::utf8_prefix(util::trim(name), 60);
  if (!cut.empty()) config.name = std::string(cut);
  config::save(config);
  if (desktop && desktop->hub().connected()) desktop->hub().rename(config.name);
  say("this computer is now “" + config.name + "” (takes effect on the next connection)");
}

}  // namespace pellora::app
