#pragma once

// Facts about this computer and its user, as the operating system reports them.

#include <filesystem>
#include <string>

namespace pellora::util {

// The operating system's name: "Linux", "Darwin", "Windows".
std::string system_name();
// Its release (the kernel release on POSIX systems).
std::string system_release();
// The machine architecture ("x86_64", "arm64").
std::string machine();
// The host name as the system gives it (may hold dots).
std::string host_name();
// The login name of the user running the program.
std::string user_name();
// The user's home folder: $HOME, else the password database's entry.
std::filesystem::path user_home();

}  // namespace pellora::util
