#pragma once

// The file-system facts that differ between platforms (paths_posix.cpp, paths_win32.cpp); the
// shared path rules are in paths.cpp.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pellora::actions {

// The home folder of the named user, when the system knows that user.
std::optional<std::filesystem::path> home_of_user(std::string_view user);

// Environment references the platform adds to $VAR and ${VAR} (%VAR% on Windows), replaced when
// set; elsewhere the text unchanged.
std::string expand_platform_variables(std::string text);

// True for the characters that end the "~user" part of a path.
bool is_separator(char character);

// The permission bits a new file gets by default (0666 less the process's umask).
unsigned new_file_mode();

}  // namespace pellora::actions
