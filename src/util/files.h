#pragma once

#include <filesystem>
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

}  // namespace pellora::util
