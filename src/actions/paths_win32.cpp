/*
 * Windows answers to the same platform questions: the home folders of other users are inferred
 * from our own, both slashes separate, %VAR% is expanded, and path text crosses as UTF-8.
 * file_status uses std::filesystem instead of stat.
 */
#include <windows.h>

#include <cstdlib>

#include "actions/actions.h"
#include "actions/paths.h"
#include "util/platform.h"

namespace pellora::actions {

// Windows keeps no table of other users' folders; like the shells there, take a sibling of ours.
std::optional<std::filesystem::path> home_of_user(std::string_view user) {
  // This always returns a value, so "~name" is expanded even for a user the system does not know.
  return util::user_home().parent_path() / path_from_text(user);
}

// %VAR% replaced when set; "%%" and unknown names stay as written.
std::string expand_platform_variables(std::string text) {
  std::string expanded;
  std::size_t copied = 0;
  // Example: "a%X%b" with X set to "1" copies "a", then "1", then continues after the closing '%',
  // giving "a1b"; with X unset, the copy runs through the closing '%' and the text stays.
  for (std::size_t open = text.find('%'); open != std::string::npos;
       open = text.find('%', copied)) {
    const std::size_t close = text.find('%', open + 1);
    // A lone '%' with no partner ends the scan; the rest is copied unchanged after the loop.
    if (close == std::string::npos) break;
    const std::string name = text.substr(open + 1, close - open - 1);
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    expanded.append(text, copied, (value ? open : close + 1) - copied);
    if (value) expanded.append(value);
    copied = close + 1;
  }
  return expanded + text.substr(copied);
}

bool is_separator(char character) {
  return character == '/' || character == '\\';
}

unsigned new_file_mode() {
  return 0666;
}

std::string path_text(const std::filesystem::path& path) {
  // The UTF-8 bytes are copied into a plain std::string for the shared path code; path_from_text
  // does the reverse.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::optional<FileStatus> file_status(const std::filesystem::path& path, bool follow) {
  std::error_code error;
  const std::filesystem::file_status status =
      follow ? std::filesystem::status(path, error) : std::filesystem::symlink_status(path, error);
  // exists() is false both for a missing path and for a failed query; only a failure other than
  // "not found" throws.
  if (!std::filesystem::exists(status)) {
    if (error && error != std::errc::no_such_file_or_directory) {
      throw std::filesystem::filesystem_error("stat", path, error);
    }
    return std::nullopt;
  }
  FileStatus result;
  if (std::filesystem::is_symlink(status)) {
    result.type = FileStatus::Type::link;
  } else if (std::filesystem::is_directory(status)) {
    result.type = FileStatus::Type::folder;
  } else if (std::filesystem::is_regular_file(status)) {
    result.type = FileStatus::Type::file;
    // Only regular files get a size; links, folders and others keep the default in FileStatus.
    result.size = std::filesystem::file_size(path);
  }
  // last_write_time counts on the file clock; clock_cast moves it to the system clock, so mtime is
  // seconds since 1970, truncated toward zero by duration_cast.
  const auto written =
      std::chrono::clock_cast<std::chrono::system_clock>(std::filesystem::last_write_time(path));
  result.mtime =
      std::chrono::duration_cast<std::chrono::seconds>(written.time_since_epoch()).count();
  return result;
}

}  // namespace pellora::actions
