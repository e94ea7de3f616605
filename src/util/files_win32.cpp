/*
 * Implements create_new and append_once on Windows with file handles. System errors are captured
 * with GetLastError right after the failing call and passed to fail, because later calls such as
 * CloseHandle may overwrite them.
 */
#include <windows.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "util/files.h"

namespace pellora::util {
namespace {

[[noreturn]] void fail(DWORD error, const std::filesystem::path& path, const char* what) {
  const std::u8string name = path.u8string();
  throw std::system_error(static_cast<int>(error), std::system_category(),
                          std::string(what) + " " + std::string(name.begin(), name.end()));
}

// Writes everything; false with the system's last error set when a write fails.
bool write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    // Each write is capped at 1 GiB, so the count always fits a DWORD.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

bool create_new(const std::filesystem::path& path, std::string_view bytes) {
  // CREATE_NEW fails when the file exists, and share mode 0 keeps other openers out while the
  // bytes are written.
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return false;
    fail(error, path, "cannot create");
  }
  const bool written = write_all(file, bytes);
  // The error is read before CloseHandle, which may change the last error; it matters only when a
  // write failed.
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (written) return true;
  // The partial file is deleted before throwing, so a failed create leaves nothing behind.
  DeleteFileW(path.c_str());
  fail(error, path, "cannot write");
}

void append_once(const std::filesystem::path& path, std::string_view bytes) {
  const HANDLE file =
      CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail(GetLastError(), path, "cannot open");
  const bool written = write_all(file, bytes);
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (!written) fail(error, path, "cannot append to");
}

}  // namespace pellora::util
