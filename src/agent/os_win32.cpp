/*
 * Reads the local time with localtime_s, and appends bytes to a file. The file is opened for
 * appending, created when absent and shared for reading and writing, then written in full. It is
 * closed before a write failure is thrown as a std::system_error carrying the Windows error code,
 * a verb and the path.
 */
#include <windows.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <system_error>

#include "agent/os.h"

namespace pellora::agent::os {
namespace {

[[noreturn]] void fail(DWORD error, const std::filesystem::path& path, const char* what) {
  const std::u8string name = path.u8string();
  throw std::system_error(static_cast<int>(error), std::system_category(),
                          std::string(what) + " " + std::string(name.begin(), name.end()));
}

// Writes everything; false with the system's last error set when a write fails.
bool write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    // Each WriteFile takes at most 1 GiB so the count fits a DWORD; a 3 GiB buffer needs at least
    // three writes.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

LocalTime local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_s(&parts, &now);
  return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
          parts.tm_wday,        parts.tm_hour,    parts.tm_min};
}

void append_once(const std::filesystem::path& path, std::string_view bytes) {
  const HANDLE file =
      CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail(GetLastError(), path, "cannot open");
  const bool written = write_all(file, bytes);
  // Taken before CloseHandle, which may reset the last error.
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (!written) fail(error, path, "cannot append to");
}

}  // namespace pellora::agent::os
