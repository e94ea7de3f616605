/*
 * POSIX answers to the platform questions of the path code: home folders come from the password
 * database, only '/' separates, and no extra variable syntax is expanded. new_file_mode reads the
 * umask from /proc/self/status and otherwise sets and restores it once. file_status turns stat or
 * lstat into a FileStatus; a path that does not exist gives no value, and other failures throw.
 */
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include "actions/actions.h"
#include "actions/paths.h"

namespace pellora::actions {
namespace {

// Example: a time 1.5 seconds before 1970 is stored as tv_sec -2 and tv_nsec 500000000, so the
// result is -1, not -2.
std::int64_t seconds_toward_zero(const struct stat& status) {
#ifdef __APPLE__
  const timespec modified = status.st_mtimespec;
#else
  const timespec modified = status.st_mtim;
#endif
  // tv_sec rounds down; before 1970 that is away from zero.
  return modified.tv_sec < 0 && modified.tv_nsec > 0 ? modified.tv_sec + 1 : modified.tv_sec;
}

FileStatus::Type type_of(mode_t mode) {
  if (S_ISLNK(mode)) return FileStatus::Type::link;
  if (S_ISDIR(mode)) return FileStatus::Type::folder;
  if (S_ISREG(mode)) return FileStatus::Type::file;
  return FileStatus::Type::other;
}

// The umask as /proc reports it, which reads it without changing it under other threads.
std::optional<unsigned> reported_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "Umask:\t0022"; stoul skips the leading whitespace after the
    // six-character prefix and parses base 8, giving 18.
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_of_user(std::string_view user) {
  const std::string name(user);
  // An entry too large for this buffer makes getpwnam_r fail, which is treated like an unknown
  // user.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

std::string expand_platform_variables(std::string text) {
  return text;
}

bool is_separator(char character) {
  return character == '/';
}

unsigned new_file_mode() {
  // Example: umask 022 gives 0666 & ~022 = 0644.
  if (const std::optional<unsigned> reported = reported_umask()) return 0666 & ~*reported;
  // Without /proc the only way is to set it and put it back, so that is done once.
  static const unsigned mask = [] {
    const mode_t old = ::umask(022);
    ::umask(old);
    return static_cast<unsigned>(old);
  }();
  return 0666 & ~mask;
}

std::string path_text(const std::filesystem::path& path) {
  return path.native();
}

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(text);
}

std::optional<FileStatus> file_status(const std::filesystem::path& path, bool follow) {
  struct stat status {};
  if ((follow ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status)) != 0) {
    // A missing path, a part that is not a folder, or too many links count as "does not exist"
    // rather than an error.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
    throw std::filesystem::filesystem_error(follow ? "stat" : "lstat", path,
                                            std::error_code(errno, std::generic_category()));
  }
  return FileStatus{type_of(status.st_mode), static_cast<std::uintmax_t>(status.st_size),
                    seconds_toward_zero(status)};
}

}  // namespace pellora::actions
