/*
 * Tests replace_file, which writes content through a temporary path onto a target. It checks the
 * content and mode, that a failed replacement leaves the old target, and that concurrent writers
 * each leave a whole file.
 */
#include "util/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace pellora::util {
namespace {

TEST(ReplaceFile, WritesWithTheModeAndLeavesNoTemporary) {
  testing::TempDir dir;
  replace_file(dir / "target", dir / "target.tmp", "old", 0600);
  replace_file(dir / "target", dir / "target.tmp", "new content", 0600);
  EXPECT_EQ(read_file(dir / "target"), "new content");
  EXPECT_FALSE(std::filesystem::exists(dir / "target.tmp"));
  struct stat info {};
  ASSERT_EQ(::stat((dir / "target").c_str(), &info), 0);
  // Only the permission bits are compared, masked with 0777.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(ReplaceFile, FailureKeepsTheOldTarget) {
  testing::TempDir dir;
  replace_file(dir / "target", dir / "tmp", "old");
  std::filesystem::create_directory(dir / "folder");
  // A directory in the temporary's place, and then one in the target's place, each make the call
  // throw.
  EXPECT_THROW(replace_file(dir / "target", dir / "folder", "new"), std::system_error);
  EXPECT_THROW(replace_file(dir / "folder", dir / "tmp", "new"), std::system_error);
  EXPECT_EQ(read_file(dir / "target"), "old");
}

// Writers racing through one temporary name must each leave a whole file, never a mix.
TEST(ReplaceFile, ConcurrentWritersNeverMixTheirBytes) {
  testing::TempDir dir;
  const std::string a(300000, 'a');
  const std::string b(200000, 'b');
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      // Odd writers write 300000 'a's and even ones 200000 'b's, 100 writes in all; the different
      // sizes make any mix visible.
      for (int i = 0; i < 25; ++i) replace_file(dir / "target", dir / "tmp", w % 2 ? a : b);
    });
  }
  for (auto& writer : writers) writer.join();
  const std::string result = read_file(dir / "target");
  EXPECT_TRUE(result == a || result == b) << result.size();
}

}  // namespace
}  // namespace pellora::util
