/*
 * Finds the program's home folder and reads and writes the configuration record there. load starts
 * from a fresh Config, with a new random device id and the default name, and overlays each key it
 * recognises from the file. With no file, the fresh id lasts only until save writes it. file_text
 * serialises the ten fields in a fixed order, and save hands that text to replace_file with a
 * temporary path in the same folder. Because home creates the folder on each call, every path
 * function here may touch the disk.
 */
#include "config/config.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "util/files.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/platform.h"
#include "util/text.h"

namespace pellora::config {
namespace json = util::json;
namespace fs = std::filesystem;

fs::path home() {
  const char* chosen = std::getenv("PELLORA_HOME");
  const fs::path folder = chosen && *chosen ? fs::path(chosen) : util::user_home() / ".pellora";
  fs::create_directories(folder);
  return folder;
}

fs::path config_path() { return home() / PATH_NAME; }

std::string default_name() {
  std::string host = util::host_name();
  // Example: host "laptop.local" gives "laptop". A name that starts with "." leaves nothing, so
  // "Computer" is used.
  host = host.substr(0, host.find('.'));
  if (host.empty()) host = "Computer";
  return host + " (" + util::system_name() + ")";
}

// Every default-built Config draws a new id, including the one load starts from; a device_id
// string in the file replaces it.
Config::Config() : device_id("pc-" + util::random_id(12)), name(default_name()) {}

fs::path Config::downloads_dir() const {
  const fs::path folder =
      downloads.empty() ? util::user_home() / "Downloads" / "Pellora" : fs::path(downloads);
  fs::create_directories(folder);
  return folder;
}

namespace {

// A value of another JSON type is skipped, so the field keeps its default; "remote_control": "yes"
// leaves it true.
void take_string(std::string& field, const json::value& value) {
  if (value.is_string()) field = value.get_string();
}

void take_bool(bool& field, const json::value& value) {
  if (value.is_bool()) field = value.get_bool();
}

// A key outside the ten matches no branch and is ignored.
void apply(Config& config, std::string_view key, const json::value& value) {
  if (key == "cloud_base") take_string(config.cloud_base, value);
  else if (key == "api_key") take_string(config.api_key, value);
  else if (key == "account_hint") take_string(config.account_hint, value);
  else if (key == "device_id") take_string(config.device_id, value);
  else if (key == "name") take_string(config.name, value);
  else if (key == "model") take_string(config.model, value);
  else if (key == "remote_control") take_bool(config.remote_control, value);
  else if (key == "approvals") take_string(config.approvals, value);
  else if (key == "language") take_string(config.language, value);
  else if (key == "downloads") take_string(config.downloads, value);
}

// The file's JSON, or nothing when it is missing, unreadable, not UTF-8 or not JSON.
std::optional<json::value> read_document(const fs::path& path) {
  std::string text;
  try {
    text = util::read_file(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (!util::is_valid_utf8(text)) return std::nullopt;
  try {
    return util::parse_json(text);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace

Config load() {
  const fs::path path = config_path();
  Config config;
  const std::optional<json::value> document = read_document(path);
  // No usable file gives the defaults, and nothing is written back.
  if (!document) return config;
  if (!document->is_object()) {
    throw ConfigError("bad_config", path.string() + " does not hold a JSON object");
  }
  for (const auto& member : document->get_object()) apply(config, member.key(), member.value());
  return config;
}

std::string file_text(const Config& config) {
  const json::object record{
      {"cloud_base", config.cloud_base},     {"api_key", config.api_key},
      {"account_hint", config.account_hint}, {"device_id", config.device_id},
      {"name", config.name},                 {"model", config.model},
      {"remote_control", config.remote_control}, {"approvals", config.approvals},
      {"language", config.language},         {"downloads", config.downloads},
  };
  std::string text = util::write_json(record, {util::JsonStyle::indented, false});
  text.push_back('\n');
  return text;
}

void save(const Config& config) {
  const fs::path folder = home();
  // The temporary and final names share one folder, so the rename stays within one file system.
  util::replace_file(folder / PATH_NAME, folder / TEMP_NAME, file_text(config), 0600);
}

}  // namespace pellora::config
