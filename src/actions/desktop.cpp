#include "actions/desktop.h"

#include <cstdio>

#include "actions/actions.h"
#include "actions/process.h"
#include "util/base64.h"
#include "util/files.h"
#include "util/ids.h"
#include "util/text.h"

namespace pellora::actions {
namespace {

// The notification title and text are cut to this many characters inside scripts.
constexpr std::size_t SCRIPT_TEXT_LIMIT = 400;

bool is_unreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '_' || byte == '.' || byte == '-' || byte == '~' ||
         byte == '/';
}

// Every byte but ASCII letters, digits, "_.-~/" and the characters in `keep` as "%XX".
std::string percent_encode(std::string_view text, std::string_view keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char character : text) {
    const auto byte = static_cast<unsigned char>(character);
    if (is_unreserved(byte) || keep.find(character) != std::string_view::npos) {
      encoded.push_back(character);
    } else {
      encoded += {'%', hex[byte >> 4], hex[byte & 0xf]};
    }
  }
  return encoded;
}

// The RFC 8089 URI of an absolute path.
std::string file_uri(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::u8string generic = path.generic_u8string();
  return "file:///" + percent_encode(std::string(generic.begin(), generic.end()), ":");
#else
  return "file://" + percent_encode(path_text(path), "");
#endif
}

// A folder of its own under the system's temporary folder, removed with everything in it.
class TemporaryFolder {
 public:
  TemporaryFolder()
      : path_(std::filesystem::temp_directory_path() / ("pellora-screen-" + util::random_id(12))) {
    if (!std::filesystem::create_directory(path_)) {
      throw std::filesystem::filesystem_error("cannot create", path_,
                                              std::make_error_code(std::errc::file_exists));
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::optional<Picture> capture_in_process() {
  try {
    const std::optional<ScreenPixels> pixels = grab_first_monitor();
    if (!pixels) return std::nullopt;
    return Picture{encode_screen(*pixels), "image/jpeg"};
  } catch (const std::exception&) {
    // Any failure here leaves the outside programs to try.
    return std::nullopt;
  }
}

std::optional<Picture> capture_with_tools() {
  const TemporaryFolder folder;
  const std::filesystem::path file = folder.path() / "screen.png";
  for (const std::vector<std::string>& command : screenshot_commands(file)) {
    if (!run_program(command)) continue;
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (!error && size > 0) return Picture{util::read_file(file), "image/png"};
  }
  return std::nullopt;
}

void print_notification(std::string_view title, std::string_view text) {
  const std::string lines = "\n[" + std::string(title) + "] " + std::string(text) + "\n\n";
  std::fputs(lines.c_str(), stdout);
  std::fflush(stdout);
}

bool is_single_quote(char32_t code_point) {
  return code_point == U'\'' || (code_point >= 0x2018 && code_point <= 0x201b);
}

}  // namespace

json::object open_target(std::string_view url) {
  std::string target(util::trim(url));
  if (target.empty()) throw ActionError("usage", "a URL or a path is required");
  if (target.find("://") == std::string::npos) {
    const std::filesystem::path path = expand(target);
    if (!file_status(path, true)) {
      throw ActionError("not_found", path_text(path) + " does not exist");
    }
    target = file_uri(path);
  }
  const bool ok = open_with_desktop(target) || open_in_browser(target);
  return {{"ok", ok}, {"url", target}};
}

std::optional<Picture> take_screenshot() {
  if (std::optional<Picture> picture = capture_in_process()) return picture;
  return capture_with_tools();
}

json::object screen() {
  const std::optional<Picture> picture = take_screenshot();
  if (!picture) {
    throw ActionError("no_screen",
                      "this computer cannot take a screenshot (no display, or no tool for it)");
  }
  json::object result{{"mime", picture->mime},
                      {"bytes", static_cast<std::int64_t>(picture->bytes.size())}};
  result.emplace("data", util::base64_encode(picture->bytes));
  return result;
}

json::object notify(std::string_view text, std::string_view title) {
  const std::string_view message = util::trim(text);
  if (message.empty()) throw ActionError("usage", "text is required");
  const bool shown = show_notification(title, message);
  if (!shown) print_notification(title, message);
  return {{"ok", true}, {"shown", shown}, {"printed", !shown}};
}

std::string _osa(std::string_view text) {
  std::string prepared;
  for (const char character : util::utf8_prefix(text, SCRIPT_TEXT_LIMIT)) {
    if (character == '\\' || character == '"') prepared.push_back('\\');
    prepared.push_back(character);
  }
  return prepared;
}

std::string _ps(std::string_view text) {
  const std::string_view kept = util::utf8_prefix(text, SCRIPT_TEXT_LIMIT);
  std::string prepared;
  for (std::size_t offset = 0; offset < kept.size();) {
    const util::Utf8Step step = util::decode_utf8(kept, offset);
    const std::string_view character = kept.substr(offset, step.size);
    prepared.append(character);
    if (step.valid && is_single_quote(step.code_point)) prepared.append(character);
    offset += step.size;
  }
  return prepared;
}

}  // namespace pellora::actions
