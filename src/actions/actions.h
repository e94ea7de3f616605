#pragma once

// This computer's hands. Each local action is a plain function from a few arguments to a result
// object whose keys are in the order the callers write them; file contents and pictures travel as
// standard base64 in a field named "data". Nothing here decides whether an action may run: the
// guard judges commands and the callers ask for approval.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace pellora::actions {

namespace json = boost::json;

// Characters kept of each of the two outputs of a shell command.
inline constexpr std::size_t OUTPUT_LIMIT = 200000;
// Largest file, in bytes, sent as one base64 field over the hub.
inline constexpr std::uintmax_t FILE_LIMIT = 8388608;
// Widest screenshot in pixels when the in-process capture is used.
inline constexpr int SCREEN_MAX_WIDTH = 1600;

// The action names this computer answers, in the order they are reported. "task" and "approve"
// are answered by the desktop runtime, not by `run`.
inline constexpr std::array<std::string_view, 10> ACTIONS = {
    "info", "shell", "files", "file.get", "file.put", "open", "screen", "notify", "task", "approve",
};

// A failure an action reports on purpose: a short code ("usage", "not_found", "forbidden",
// "too_large", "is_dir", "exists", "no_screen", "unknown_action") and a sentence for a person.
// Anything else an action throws is a general failure.
class ActionError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ActionError"; }
};

// ---- paths

// Every path from the user, the model or another device goes through here: empty means "~";
// "~" and "~user" become home folders, then $VAR and ${VAR} (and %VAR% on Windows) are replaced
// when set; the result is absolute, with links resolved and "." and ".." removed. Parts that do
// not exist are kept as written; never fails because of a missing file. A path holding a NUL
// character throws std::invalid_argument.
std::filesystem::path expand(std::string_view path = {});

// A path as text for results and messages, as the platform writes it (UTF-8 on Windows), and
// its inverse for text that results and arguments carry.
std::string path_text(const std::filesystem::path& path);
std::filesystem::path path_from_text(std::string_view text);

// ---- info and shell

// The user's shell as the environment names it ($SHELL, or $COMSPEC on Windows). Only reported.
std::string shell_name();

// The "info" action: name, os, os_version, arch, user, home, cwd, shell, runtime, desktop and
// actions (the catalogue above).
json::object info();

// Output bytes as result text: invalid UTF-8 becomes U+FFFD, then the text is clipped to
// OUTPUT_LIMIT characters with a note of how many more there were.
std::string _text(std::string_view bytes);

// The "shell" action: runs `command` unchanged through the system shell in `cwd` (expanded; the
// current folder when absent or empty), input from the null device, for at most `timeout`
// seconds (0 means 120; clamped to 1..900). Returns exit_code, stdout, stderr, timed_out and
// duration_ms. A command that cannot be started gives exit code 127 with the reason on stderr; a
// time-out kills the whole process group and gives 124. Throws ActionError "usage" for a blank
// command.
json::object shell(std::string_view command, const std::optional<std::string>& cwd = {},
                   double timeout = 120);

// ---- files

// What an entry of "files" needs of a file's status.
struct FileStatus {
  enum class Type { file, folder, link, other };
  Type type = Type::other;
  std::uintmax_t size = 0;
  std::int64_t mtime = 0;  // whole seconds since the Unix epoch, fraction dropped toward zero
};

// The status of the path itself (follow = false) or of what its links lead to; nothing when no
// file is there. Other failures (permission) throw std::filesystem::filesystem_error.
std::optional<FileStatus> file_status(const std::filesystem::path& path, bool follow);

// One entry of a listing: name, type ("link", "dir" or "file"), size and mtime.
json::object _entry(const std::filesystem::path& path, const FileStatus& status);

// The media type for a file name, from its extension in lower case.
std::string _mime(std::string_view name);

// The "files" action: a folder's entries (folders first, then by lower-cased name; at most 2000),
// or the one entry of a file. Throws ActionError "not_found" or "forbidden".
json::object files(std::string_view path = {});

// The "file.get" action: path, name, bytes, mime and data (base64) of one regular file of at most
// FILE_LIMIT bytes. Throws ActionError "not_found" or "too_large".
json::object file_get(std::string_view path);

// The "file.put" action: writes the base64 `data` (characters outside the alphabet skipped) to the
// path in one step through the sibling "<name>.pellora-part", creating missing folders. Returns
// path and bytes. Throws ActionError "is_dir", or "exists" unless `force`; bad base64 is a
// general failure raised before anything is touched.
json::object file_put(std::string_view path, std::string_view data, bool force = false);

// ---- desktop

// The "open" action: a text with "://" is opened as it is; anything else is a path, opened as its
// file URI. Tries the desktop's opener, then the default web browser. Returns ok and url. Throws
// ActionError "usage" or "not_found".
json::object open_target(std::string_view url);

// A screenshot: its bytes and media type ("image/jpeg" or "image/png").
struct Picture {
  std::string bytes;
  std::string mime;
};

// The first monitor captured in process (at most SCREEN_MAX_WIDTH wide, JPEG), else the first
// outside screenshot program that produces a picture; nothing when no way works.
std::optional<Picture> take_screenshot();

// The "screen" action: mime, bytes and data (base64). Throws ActionError "no_screen".
json::object screen();

// The "notify" action: a desktop notification, or the line "[title] text" between empty lines on
// standard output when none can be shown. Returns ok, shown and printed. Throws ActionError
// "usage" for a blank text.
json::object notify(std::string_view text, std::string_view title = "Pellora");

// The text prepared for a double-quoted AppleScript literal (first 400 characters).
std::string _osa(std::string_view text);
// The text prepared for a single-quoted PowerShell literal (first 400 characters).
std::string _ps(std::string_view text);

// ---- dispatch

// Calls the action `action` with the arguments another device sent; keys that do not apply are
// ignored. Throws ActionError "unknown_action" for a name it does not handle ("task" and
// "approve" included), and a general failure for an argument it cannot convert.
json::object run(std::string_view action, const json::object& args);

}  // namespace pellora::actions
