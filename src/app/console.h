#pragma once

// Terminal helpers of the desktop runtime that the command line uses too.

#include <string_view>

#include "config/config.h"

namespace pellora::app {

// Makes standard output and standard error carry UTF-8 whatever the locale says. POSIX
// terminals take the bytes as they are; a console that cannot be switched stays unchanged.
void utf8_console();

class Desktop;

// Renames the computer: the name trimmed and cut to 60 characters (blank keeps the old name),
// saved, told to the hub when a connected desktop is given, and the line
// "this computer is now “{name}” …" printed.
void apply_name(config::Config& config, std::string_view name, Desktop* desktop = nullptr);

// Prints one line on standard output and flushes it at once.
void say(std::string_view line);

}  // namespace pellora::app
