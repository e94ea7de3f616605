#pragma once

// The configuration store: one small JSON file in the program's home folder that holds what the
// computer remembers about itself and its account between runs.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace pellora::config {

inline constexpr std::string_view PATH_NAME = "desktop.json";
inline constexpr std::string_view TEMP_NAME = "desktop.tmp";
inline constexpr std::string_view DEFAULT_CLOUD = "https://cloud.pellora.app";

// A configuration file that holds valid JSON other than an object.
class ConfigError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ConfigError"; }
};

// $PELLORA_HOME when set and not empty (used unchanged), else ~/.pellora. Created with its parents
// on every call; throws std::filesystem::filesystem_error when it cannot be.
std::filesystem::path home();
// The configuration file's path in the home folder.
std::filesystem::path config_path();

// Host name up to its first "." (or "Computer"), then " ({system name})".
std::string default_name();

struct Config {
  // A fresh record: a new device id and the default name, drawn now.
  Config();

  std::string cloud_base{DEFAULT_CLOUD};
  std::string api_key;
  std::string account_hint;
  std::string device_id;
  std::string name;
  std::string model;
  bool remote_control = true;
  std::string approvals = "ask";
  std::string language;
  std::string downloads;

  bool signed_in() const { return !api_key.empty(); }
  // `downloads` when set (unchanged), else ~/Downloads/Pellora; created with its parents.
  std::filesystem::path downloads_dir() const;
};

// Reads the file. A missing, unreadable, non-UTF-8 or non-JSON file gives the defaults and is left
// as it is; JSON other than an object throws ConfigError. Keys other than the ten fields are
// ignored, and so is a value whose JSON type is not its field's (the field keeps its default).
Config load();

// Writes the record through "desktop.tmp" (mode 0600 before any byte) and renames it over
// "desktop.json" in one step. Two processes saving at once never mix their bytes.
void save(const Config& config);

// The file's text for a record: ten keys in order, indented by two blanks, non-ASCII as is,
// followed by one newline.
std::string file_text(const Config& config);

}  // namespace pellora::config
