/*
 * Implements the file helpers on POSIX with raw descriptors. Reads and writes cut short by a
 * signal are retried, and errno becomes std::system_error through fail. replace_file opens the
 * temporary under an exclusive flock and checks, by device and inode, that the name still points
 * at the locked file; it then truncates, writes, fsyncs, renames over the target and fsyncs the
 * folder. create_new relies on O_EXCL, and append_once on O_APPEND.
 */
#include "util/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace pellora::util {
namespace {

// This reads errno, so it must be called right after the failing call, before anything else can
// change errno.
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// Closes the descriptor it owns on destruction; a negative value, as from a failed open, is never
// closed.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool same_file(int fd, const std::filesystem::path& path) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Opens the temporary file and locks it. A writer that held the lock before us may have renamed
// the file away meanwhile; then our descriptor names the target and we start again.
int open_locked(const std::filesystem::path& temporary, unsigned mode) {
  for (;;) {
    // There is no O_TRUNC: the file is emptied only after the lock is held, so opening never
    // erases the bytes of the writer holding the lock. With O_NOFOLLOW, a symlink at the temporary
    // name makes the open fail.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) fail("cannot create", temporary);
    // flock is retried when a signal interrupts it, since SIGINT is installed without SA_RESTART.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd);
        fail("cannot lock", temporary);
      }
    }
    if (same_file(fd, temporary)) return fd;
    ::close(fd);
  }
}

void write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    // A write may take only part of the bytes; the rest is written on the next turn.
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void sync_folder(const std::filesystem::path& folder) {
  // An empty parent path means the current folder.
  const Descriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Failing to open or sync the folder is ignored; the rename has already happened by then.
  if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace

void replace_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                  std::string_view bytes, unsigned mode) {
  const Descriptor file(open_locked(temporary, mode));
  // The mode is set before any byte is written; a platform that refuses it keeps the default.
  ::fchmod(file.get(), mode);
  // Truncation removes any longer content left by an earlier writer before the new bytes go in.
  if (::ftruncate(file.get(), 0) != 0) fail("cannot truncate", temporary);
  write_all(file.get(), bytes, temporary);
  if (::fsync(file.get()) != 0) fail("cannot flush", temporary);
  // The rename happens while the lock is still held, so a writer waiting on the lock finds its
  // descriptor now names the target, and it starts again.
  if (::rename(temporary.c_str(), target.c_str()) != 0) fail("cannot replace", target);
  sync_folder(target.parent_path());
}

std::string read_file(const std::filesystem::path& path) {
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) fail("cannot open", path);
  std::string content;
  struct stat info {};
  // The size only sizes the reservation; reading goes on until read returns 0, so a file that
  // grows or shrinks meanwhile is still read whole.
  if (::fstat(file.get(), &info) == 0 && info.st_size > 0) {
    content.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", path);
    }
    if (got == 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

bool create_new(const std::filesystem::path& path, std::string_view bytes) {
  // O_EXCL makes the existence check and the creation one atomic step, which gives the false
  // return when the file is taken.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    fail("cannot create", path);
  }
  try {
    const Descriptor file(fd);
    write_all(file.get(), bytes, path);
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
  return true;
}

void append_once(const std::filesystem::path& path, std::string_view bytes) {
  const Descriptor file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (file.get() < 0) fail("cannot open", path);
  write_all(file.get(), bytes, path);
}

}  // namespace pellora::util
