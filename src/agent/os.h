#pragma once

// What the agent needs of the operating system beyond the standard library.

#include <filesystem>
#include <string_view>

namespace pellora::agent::os {

// The local date and time. weekday: 0 for Sunday to 6 for Saturday.
struct LocalTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int weekday = 0;
  int hour = 0;
  int minute = 0;
};
LocalTime local_now();

// Appends the bytes in one write, creating the file when missing, so that appends made at the
// same time by threads or processes never interleave. Throws std::system_error.
void append_once(const std::filesystem::path& path, std::string_view bytes);

}  // namespace pellora::agent::os
