#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pellora::util {

// Replaces `target` in one step: the bytes go to `temporary` (created with `mode` before any
// byte is written, truncated, flushed and fsynced), which is then renamed over the target, and
// the folder is fsynced. While writing, the temporary file holds an exclusive advisory lock, so
// two processes replacing the same file never mix their bytes. Throws std::system_error.
void replace_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                  std::string_view bytes, unsigned mode = 0600);

// Reads a whole file; throws std::system_error.
std::string read_file(const std::filesystem::path& path);

// Creates the file and writes the bytes, only when nothing is at `path` yet: false when something
// is, so an existing file is never overwritten, even by another process at the same moment.
// Throws std::system_error for any other failure (and leaves no partial file behind).
bool create_new(const std::filesystem::path& path, std::string_view bytes);

// Appends the bytes in one write, creating the file (0600) when missing, so that appends made at
// the same time by threads or processes never interleave. Throws std::system_error.
void append_once(const std::filesystem::path& path, std::string_view bytes);

// Writes the bytes into `folder` under `name`, or, when that is taken, under the first free name
// of the chain photo.jpg → photo-1.jpg → photo-1-2.jpg → ...; returns the path written. An
// existing file is never replaced. Throws std::system_error.
std::filesystem::path save_new(const std::filesystem::path& folder, std::string name,
                               std::string_view bytes);

}  // namespace pellora::util
