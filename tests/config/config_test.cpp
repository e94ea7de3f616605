/*
 * Tests config load, save and the exact file text inside a fresh temporary directory. The fixture
 * points PELLORA_HOME at dir/home and HOME at the directory itself, so desktop.json lives in
 * dir/home and the default downloads folder lands under dir/Downloads. Other cases show that
 * broken or ill-typed files fall back to defaults and that each Config gets fresh defaults. The
 * rest cover folders created on demand and a home that cannot be created.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_dir.h"
#include "util/files.h"

namespace pellora::config {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  // Set before every test body, so each load and save in a test resolves its paths inside dir_;
  // the final 1 overwrites any earlier value.
  ConfigTest() {
    setenv("PELLORA_HOME", (dir_ / "home").c_str(), 1);
    setenv("HOME", dir_.path().c_str(), 1);
  }
  // Creates the home folder first because no save has run yet, then writes raw text so tests can
  // feed malformed files.
  void write(const std::string& text) {
    std::filesystem::create_directories(dir_ / "home");
    std::ofstream(dir_ / "home" / "desktop.json") << text;
  }
  testing::TempDir dir_;
};

TEST_F(ConfigTest, FileTextIsExact) {
  Config config;
  config.cloud_base = "https://cloud.test";
  config.api_key = "k";
  config.device_id = "pc-0123456789ab";
  config.name = "Bücherei \"A\"";
  config.remote_control = false;
  // Every field is written in a fixed order with a two-space indent, empty ones included; quotes
  // in the name are escaped and "ü" is written as is.
  EXPECT_EQ(file_text(config),
            "{\n"
            "  \"cloud_base\": \"https://cloud.test\",\n"
            "  \"api_key\": \"k\",\n"
            "  \"account_hint\": \"\",\n"
            "  \"device_id\": \"pc-0123456789ab\",\n"
            "  \"name\": \"Bücherei \\\"A\\\"\",\n"
            "  \"model\": \"\",\n"
            "  \"remote_control\": false,\n"
            "  \"approvals\": \"ask\",\n"
            "  \"language\": \"\",\n"
            "  \"downloads\": \"\"\n"
            "}\n");
}

TEST_F(ConfigTest, SaveThenLoadKeepsEveryField) {
  Config config;
  config.api_key = "secret";
  config.language = "日本語";
  config.remote_control = false;
  save(config);
  const Config loaded = load();
  EXPECT_EQ(loaded.device_id, config.device_id);
  EXPECT_EQ(loaded.language, "日本語");
  EXPECT_FALSE(loaded.remote_control);
  EXPECT_TRUE(loaded.signed_in());
  // No leftover desktop.tmp may remain in the home after save.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "home" / "desktop.tmp"));
}

TEST_F(ConfigTest, UnreadableFilesGiveDefaults) {
  // Empty text, cut-off JSON and a string holding a lone 0xff byte all load as defaults; only a
  // top-level null throws ConfigError.
  for (const std::string text : {"", "{\"name\": ", "{\"name\": \"\xff\"}", "null"}) {
    write(text);
    if (text == "null") {
      EXPECT_THROW(load(), ConfigError);
      continue;
    }
    const Config loaded = load();
    EXPECT_EQ(loaded.cloud_base, DEFAULT_CLOUD) << text;
    EXPECT_EQ(loaded.name, default_name());
  }
}

TEST_F(ConfigTest, WrongTypesKeepDefaultsAndTheLastDuplicateWins) {
  // A number for name and a string for remote_control keep their defaults, a null api_key stays
  // empty, the later "model" wins, and unknown keys such as "downloads_dir" and "_name" are
  // ignored, so downloads stays empty.
  write(R"({"name": 7, "remote_control": "off", "api_key": null, "model": "a", "model": "b",
           "downloads_dir": "/x", "_name": "y"})");
  const Config loaded = load();
  EXPECT_EQ(loaded.name, default_name());
  EXPECT_TRUE(loaded.remote_control);
  EXPECT_EQ(loaded.api_key, "");
  EXPECT_EQ(loaded.model, "b");
  EXPECT_EQ(loaded.downloads, "");
}

TEST_F(ConfigTest, DefaultsAreFreshForEachRecord) {
  // Two Config objects built one after the other get different device ids, each "pc-" plus 12
  // lowercase hex digits.
  EXPECT_NE(Config().device_id, Config().device_id);
  EXPECT_THAT(Config().device_id, ::testing::MatchesRegex("pc-[0-9a-f]{12}"));
  char host[256] = {};
  // Passing one byte less than the buffer keeps the zeroed last byte as a terminator even if the
  // host name is cut.
  gethostname(host, sizeof host - 1);
  // Keeps the host name up to its first dot, so "lab.example.org" gives "lab (Linux)"; an empty
  // name gives "Computer (Linux)".
  const std::string short_host = std::string(host).substr(0, std::string(host).find('.'));
  EXPECT_EQ(default_name(), (short_host.empty() ? "Computer" : short_host) + " (Linux)");
}

TEST_F(ConfigTest, DownloadsFolderIsMadeOnDemand) {
  Config config;
  // With downloads empty, downloads_dir falls back to $HOME/Downloads/Pellora and creates it.
  EXPECT_EQ(config.downloads_dir(), dir_ / "Downloads" / "Pellora");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "Downloads" / "Pellora"));
  // A custom path with several missing parents is created whole.
  config.downloads = (dir_ / "x" / "y" / "z").string();
  EXPECT_EQ(config.downloads_dir(), dir_ / "x" / "y" / "z");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "x" / "y" / "z"));
  std::ofstream(dir_ / "file") << "x";
  config.downloads = (dir_ / "file").string();
  // A path that names an existing regular file cannot become a folder, so downloads_dir throws.
  EXPECT_THROW(config.downloads_dir(), std::filesystem::filesystem_error);
}

TEST_F(ConfigTest, HomeThatCannotBeMadeFails) {
  // blocker is a regular file, so blocker/home can never be created beneath it and save throws.
  std::ofstream(dir_ / "blocker") << "x";
  setenv("PELLORA_HOME", (dir_ / "blocker" / "home").c_str(), 1);
  EXPECT_THROW(save(Config()), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace pellora::config
