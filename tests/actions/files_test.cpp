#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "actions/actions.h"
#include "helpers.h"
#include "support/temp_dir.h"
#include "util/base64.h"
#include "util/thread.h"

namespace pellora::actions {
namespace {

using pellora::testing::TempDir;
using testing::ScopedEnv;
namespace fs = std::filesystem;

fs::path real(const fs::path& path) {
  return fs::weakly_canonical(path);
}

std::vector<std::string> names_of(const json::object& listing) {
  std::vector<std::string> names;
  for (const json::value& entry : listing.at("entries").as_array()) {
    names.emplace_back(entry.as_object().at("name").as_string());
  }
  return names;
}

using testing::expect_action_error;

void make_file(const fs::path& path, std::size_t size, char fill = 'x') {
  std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

class Expand : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path home = real(temp.path());
  ScopedEnv home_variable{"HOME", home.string()};
  ScopedEnv unset_variable{"PELLORA_SURELY_UNSET", std::nullopt};
};

TEST_F(Expand, ExpandFollowsTheRules) {
  const ScopedEnv tilde("PELLORA_TILDE", "~");
  const fs::path cwd = fs::current_path();
  const struct {
    std::string path;
    fs::path expected;
  } cases[] = {
      {"", home},
      {"~", home},
      {"~/notes/", home / "notes"},
      {"$HOME/notes", home / "notes"},
      {"${HOME}/a/./b/../c", home / "a" / "c"},
      {"$PELLORA_SURELY_UNSET/x", cwd / "$PELLORA_SURELY_UNSET" / "x"},
      {"${PELLORA_SURELY_UNSET}x", cwd / "${PELLORA_SURELY_UNSET}x"},
      {"$PELLORA_TILDE/a", cwd / "~" / "a"},
      {"~no-such-user-pellora/a", cwd / "~no-such-user-pellora" / "a"},
      {"$$HOME", cwd / ("$" + home.string())},
      {"/", "/"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(expand(path), expected) << path;
}

TEST_F(Expand, ExpandKnowsOtherUsersAndResolvesLinks) {
  if (const passwd* root = ::getpwnam("root")) {
    EXPECT_EQ(expand("~root/x"), real(root->pw_dir) / "x");
  }
  fs::create_directory(home / "real");
  fs::create_directory_symlink(home / "real", home / "link");
  EXPECT_EQ(expand("~/link/missing/../file"), home / "real" / "file");
  EXPECT_EQ(expand(std::string("~/odd\nname\xff")), home / "odd\nname\xff");
}

TEST_F(Expand, NulCannotCutAPathShort) {
  const std::string sneaky("~/harmless\0/../../etc/passwd", 28);
  EXPECT_THROW(expand(sneaky), std::invalid_argument);
  EXPECT_THROW(file_put(sneaky, "", true), std::invalid_argument);
  EXPECT_THROW(files(sneaky), std::invalid_argument);
  EXPECT_FALSE(fs::exists(home / "harmless"));
}

TEST(Mime, ByLowerCaseExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"photo.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"x.png", "image/png"},
      {"notes.md", "text/markdown"},
      {"t.TXT", "text/plain"},
      {"d.json", "application/json"},
      {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {".bashrc", "application/octet-stream"},
      {"notes.", "application/octet-stream"},
      {"book.zip", "application/zip"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(_mime(name), type) << name;
}

class FileActions : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path root = real(temp.path());
};

TEST_F(FileActions, FoldersFirstThenLowerCaseNameWithLinksToFoldersAmongFolders) {
  fs::create_directory(root / "B");
  make_file(root / "a.txt", 3);
  make_file(root / "C.md", 5);
  fs::create_directory_symlink(root / "B", root / "zlink");
  fs::create_symlink(root / "nowhere", root / "broken");
  make_file(root / "Ébc", 1);
  make_file(root / "éa", 1);
  const json::object listing = files(root.string());
  EXPECT_EQ(listing.at("path").as_string(), root.string());
  EXPECT_EQ(names_of(listing),
            (std::vector<std::string>{"B", "zlink", "a.txt", "broken", "C.md", "éa", "Ébc"}));
  const json::array& entries = listing.at("entries").as_array();
  struct stat link {};
  ASSERT_EQ(::lstat((root / "zlink").c_str(), &link), 0);
  const json::object expected_link{
      {"name", "zlink"}, {"type", "link"}, {"size", link.st_size}, {"mtime", link.st_mtim.tv_sec}};
  EXPECT_EQ(entries.at(1).as_object(), expected_link);
  EXPECT_EQ(entries.at(0).as_object().at("type").as_string(), "dir");
  EXPECT_EQ(entries.at(4).as_object().at("type").as_string(), "file");
  EXPECT_EQ(entries.at(4).as_object().at("size").as_int64(), 5);
}

TEST_F(FileActions, FileGivesItsOwnEntryAndMissingPathIsNotFound) {
  make_file(root / "one.txt", 7);
  fs::create_symlink(root / "one.txt", root / "alias");
  const json::object listing = files((root / "alias").string());
  ASSERT_EQ(listing.at("entries").as_array().size(), 1u);
  const json::object& entry = listing.at("entries").as_array().at(0).as_object();
  EXPECT_EQ(entry.at("name").as_string(), "one.txt");
  EXPECT_EQ(entry.at("type").as_string(), "file");
  EXPECT_EQ(entry.at("size").as_int64(), 7);
  expect_action_error([&] { files((root / "missing").string()); }, "not_found",
                      (root / "missing").string() + " does not exist");
  EXPECT_THROW(files("/dev/null"), std::filesystem::filesystem_error);
}

TEST_F(FileActions, NoPathListsHome) {
  make_file(root / "marker", 1);
  const ScopedEnv home("HOME", root.string());
  EXPECT_EQ(names_of(files()), std::vector<std::string>{"marker"});
}

TEST_F(FileActions, ListStopsAtTwoThousandInSortedOrder) {
  for (int index = 2499; index >= 0; --index) {
    char name[16];
    std::snprintf(name, sizeof name, "f%04d", index);
    std::ofstream(root / name).put('x');
  }
  const std::vector<std::string> names = names_of(files(root.string()));
  ASSERT_EQ(names.size(), 2000u);
  EXPECT_EQ(names.front(), "f0000");
  EXPECT_EQ(names.back(), "f1999");
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST_F(FileActions, UnreadableFolderIsForbidden) {
  fs::create_directory(root / "locked");
  fs::create_directory(root / "searchless");
  make_file(root / "searchless" / "inside", 1);
  fs::permissions(root / "locked", fs::perms::none);
  fs::permissions(root / "searchless", fs::perms::owner_read);
  for (const char* name : {"locked", "searchless"}) {
    testing::run_bound_by_permissions([&] {
      expect_action_error([&] { files((root / name).string()); }, "forbidden",
                          "cannot read " + (root / name).string());
    });
  }
  fs::permissions(root / "locked", fs::perms::owner_all);
  fs::permissions(root / "searchless", fs::perms::owner_all);
}

TEST_F(FileActions, GetSendsUpToTheLimitAndRefusesOneByteMore) {
  make_file(root / "limit.bin", FILE_LIMIT, 'z');
  const json::object got = file_get((root / "limit.bin").string());
  std::vector<std::string> keys;
  for (const auto& member : got) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "bytes", "mime", "data"}));
  EXPECT_EQ(got.at("name").as_string(), "limit.bin");
  EXPECT_EQ(got.at("bytes").as_int64(), 8388608);
  EXPECT_EQ(got.at("mime").as_string(), "application/octet-stream");
  EXPECT_EQ(util::base64_decode(std::string(got.at("data").as_string())), std::string(FILE_LIMIT, 'z'));
  make_file(root / "over.bin", FILE_LIMIT + 1);
  expect_action_error([&] { file_get((root / "over.bin").string()); }, "too_large",
                      "over.bin is 8388609 bytes; the limit over the hub is 8388608");
}

TEST_F(FileActions, GetOfFolderOrNothingIsNotFound) {
  for (const fs::path& path : {root, root / "missing", root / "missing" / "deeper"}) {
    expect_action_error([&] { file_get(path.string()); }, "not_found",
                        path.string() + " is not a file");
  }
}

TEST_F(FileActions, PutCreatesFoldersAndRefusesToReplaceWithoutForce) {
  const fs::path target = root / "new" / "deep" / "report.pdf";
  const json::object put = file_put(target.string(), "aGVs\nbG8=");
  EXPECT_EQ(put, (json::object{{"path", target.string()}, {"bytes", 5}}));
  EXPECT_EQ(testing::read_text(target), "hello");
  EXPECT_FALSE(fs::exists(root / "new" / "deep" / "report.pdf.pellora-part"));
  expect_action_error([&] { file_put(target.string(), "eA=="); }, "exists",
                      target.string() + " already exists; force replaces it");
  EXPECT_EQ(testing::read_text(target), "hello");
  EXPECT_EQ(file_put(target.string(), "eA==", true).at("bytes").as_int64(), 1);
  EXPECT_EQ(testing::read_text(target), "x");
}

TEST_F(FileActions, PutRefusesFoldersAndBadDataBeforeTouchingAnything) {
  fs::create_directory(root / "folder");
  expect_action_error([&] { file_put((root / "folder").string(), "", true); }, "is_dir",
                      (root / "folder").string() + " is a folder");
  make_file(root / "kept", 4, 'k');
  EXPECT_THROW(file_put((root / "kept").string(), "not base64!", true), std::invalid_argument);
  EXPECT_THROW(file_put((root / "fresh").string(), "abc"), std::invalid_argument);
  EXPECT_EQ(testing::read_text(root / "kept"), "kkkk");
  EXPECT_FALSE(fs::exists(root / "fresh"));
  fs::create_symlink(root / "nowhere", root / "dangling");
  expect_action_error([&] { file_put((root / "dangling").string(), ""); }, "exists",
                      (root / "dangling").string() + " already exists; force replaces it");
}

TEST_F(FileActions, PutOfNothingMakesAnEmptyFileWithTheDefaultMode) {
  const mode_t old = ::umask(027);
  const json::object put = file_put((root / "empty").string(), "");
  ::umask(old);
  EXPECT_EQ(put.at("bytes").as_int64(), 0);
  struct stat status {};
  ASSERT_EQ(::stat((root / "empty").c_str(), &status), 0);
  EXPECT_EQ(status.st_size, 0);
  EXPECT_EQ(status.st_mode & 0777, 0640u);
}

TEST_F(FileActions, ConcurrentPutsToOnePathEndWithOneWholeFile) {
  const fs::path target = root / "shared.bin";
  constexpr std::size_t size = 3 << 20;
  std::vector<std::string> payloads;
  for (char fill = 'a'; fill < 'a' + 6; ++fill) {
    payloads.emplace_back(util::base64_encode(std::string(size, fill)));
  }
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> writers;
    for (const std::string& payload : payloads) {
      writers.push_back(
          util::start_thread("put", [&] { file_put(target.string(), payload, true); }));
    }
    for (std::thread& writer : writers) writer.join();
    const std::string content = testing::read_text(target);
    ASSERT_EQ(content.size(), size);
    EXPECT_EQ(content.find_first_not_of(content.front()), std::string::npos);
  }
}

}  // namespace
}  // namespace pellora::actions
