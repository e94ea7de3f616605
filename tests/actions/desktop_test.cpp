#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "actions/actions.h"
#include "actions/process.h"
#include "helpers.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace pellora::actions {
namespace {

using pellora::testing::TempDir;
using testing::ScopedEnv;
namespace fs = std::filesystem;

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
};

Decoded decode_jpeg(const std::string& jpeg) {
  Decoded decoded;
  tjhandle decoder = tjInitDecompress();
  const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(decoder, bytes, jpeg.size(), &decoded.width, &decoded.height,
                          &subsampling, &colorspace) == 0) {
    decoded.rgb.resize(static_cast<std::size_t>(decoded.width) * decoded.height * 3);
    tjDecompress2(decoder, bytes, jpeg.size(), decoded.rgb.data(), decoded.width, 0, decoded.height,
                  TJPF_RGB, 0);
  }
  tjDestroy(decoder);
  return decoded;
}

// A machine with no display and, on its program path, only what the test puts there.
class DesktopActions : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path bin = temp / "bin";
  ScopedEnv display{"DISPLAY", std::nullopt};
  ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv browser{"BROWSER", std::nullopt};
  ScopedEnv path{"PATH", (temp / "bin").string()};
  ScopedEnv home{"HOME", temp.path().string()};

  void SetUp() override { fs::create_directory(bin); }

  // A stand-in program that appends its arguments, one per line, to <name>.log and then runs
  // `then`.
  fs::path fake(const std::string& name, const std::string& then = "exit 0") {
    const fs::path log = temp / (name + ".log");
    testing::write_script(bin / name, "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                                          log.string() + "'; done\n" + then);
    return log;
  }
};

using testing::expect_action_error;

TEST_F(DesktopActions, OpenNeedsSomethingThatExists) {
  expect_action_error([] { open_target(" \t"); }, "usage", "a URL or a path is required");
  const std::string missing = fs::weakly_canonical(temp.path()).string() + "/missing.txt";
  expect_action_error([] { open_target("~/missing.txt"); }, "not_found",
                      missing + " does not exist");
  expect_action_error([] { open_target("mailto:someone@example.com"); }, "not_found",
                      fs::current_path().string() + "/mailto:someone@example.com does not exist");
}

TEST_F(DesktopActions, OpenPassesFileUriToTheOpener) {
  const fs::path log = fake("xdg-open");
  testing::write_text(temp / "my file ü.txt", "x");
  const json::object opened = open_target("  ~/my file ü.txt ");
  const std::string expected =
      "file://" + fs::weakly_canonical(temp.path()).string() + "/my%20file%20%C3%BC.txt";
  EXPECT_EQ(opened, (json::object{{"ok", true}, {"url", expected}}));
  EXPECT_EQ(testing::read_text(log), expected + "\n");
}

TEST_F(DesktopActions, OpenFallsBackToTheBrowserOnlyWhenTheOpenerFails) {
  const fs::path opener_log = fake("xdg-open", "exit 4");
  const fs::path browser_log = temp / "browser.log";
  testing::write_script(bin / "my-browser",
                        "printf '%s|%s' \"$1\" \"$2\" > '" + browser_log.string() + "'");
  const ScopedEnv chosen("BROWSER", "my-browser --new-tab %s:");
  const json::object opened = open_target("https://example.com/a b");
  EXPECT_EQ(opened, (json::object{{"ok", true}, {"url", "https://example.com/a b"}}));
  EXPECT_EQ(testing::read_text(opener_log), "https://example.com/a b\n");
  ASSERT_TRUE(testing::wait_for_file(browser_log));
  EXPECT_EQ(testing::read_text(browser_log), "--new-tab|https://example.com/a b");
}

TEST_F(DesktopActions, OpenWithNoOpenerAndNoBrowserIsNotOk) {
  const json::object opened = open_target("https://example.com");
  EXPECT_EQ(opened, (json::object{{"ok", false}, {"url", "https://example.com"}}));
}

TEST_F(DesktopActions, NotifyPrintsWhenNothingCanShowIt) {
  expect_action_error([] { notify("  "); }, "usage", "text is required");
  ::testing::internal::CaptureStdout();
  const json::object result = notify(" hello ");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n[Pellora] hello\n\n");
  EXPECT_EQ(result, (json::object{{"ok", true}, {"shown", false}, {"printed", true}}));
}

TEST_F(DesktopActions, NotifyHandsWholeTextToNotifySend) {
  const fs::path log = fake("notify-send");
  const std::string text = std::string(499, 'x') + "\"'\u2019\\";
  ::testing::internal::CaptureStdout();
  const json::object result = notify(text, "-Title");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(result, (json::object{{"ok", true}, {"shown", true}, {"printed", false}}));
  EXPECT_EQ(testing::read_text(log), "-a\nPellora\n-Title\n" + text + "\n");
}

TEST_F(DesktopActions, NotifyPrintsWhenNotifySendFails) {
  fake("notify-send", "exit 1");
  ::testing::internal::CaptureStdout();
  const json::object result = notify("hi", "T");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n[T] hi\n\n");
  EXPECT_FALSE(result.at("shown").as_bool());
}

std::string repeated(std::string_view piece, std::size_t count) {
  std::string text;
  for (std::size_t index = 0; index < count; ++index) text += piece;
  return text;
}

TEST(ScriptText, QuotesAreEscapedAfterCuttingTo400Characters) {
  EXPECT_EQ(_osa(repeated("é", 500)), repeated("é", 400));
  EXPECT_EQ(_ps(repeated("é", 500)), repeated("é", 400));
  EXPECT_EQ(_osa(R"(say "hi" \o/ it's)"), R"(say \"hi\" \\o/ it's)");
  EXPECT_EQ(_ps("it's ‘a’ ‚b‛ \"c\" \\"), "it''s ‘‘a’’ ‚‚b‛‛ \"c\" \\");
  EXPECT_EQ(_osa(std::string(399, 'a') + "\"\""), std::string(399, 'a') + "\\\"");
}

TEST_F(DesktopActions, NoDisplayAndNoToolsIsNoScreen) {
  EXPECT_FALSE(take_screenshot());
  expect_action_error([] { screen(); }, "no_screen",
                      "this computer cannot take a screenshot (no display, or no tool for it)");
}

TEST_F(DesktopActions, OutsideToolsAreTriedInOrderInAFolderThatIsRemoved) {
  const fs::path grim_log = fake("grim");
  const fs::path scrot_log = fake("scrot", "printf 'PNGDATA' > \"$1\"");
  const fs::path import_log = fake("import", "exit 3");
  const json::object shot = screen();
  EXPECT_EQ(shot, (json::object{{"mime", "image/png"}, {"bytes", 7}, {"data", "UE5HREFUQQ=="}}));
  const std::string file = testing::read_text(grim_log);
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(fs::path(file.substr(0, file.size() - 1)).filename(), "screen.png");
  EXPECT_EQ(testing::read_text(import_log), "-window\nroot\n" + file);
  EXPECT_EQ(testing::read_text(scrot_log), file);
  EXPECT_FALSE(fs::exists(fs::path(file.substr(0, file.size() - 1)).parent_path()));
}

TEST_F(DesktopActions, ScreenOfXvfbIsScaledToSixteenHundred) {
  const testing::Xvfb server(2560, 1440);
  if (!server.running()) GTEST_SKIP() << "Xvfb is not available";
  ASSERT_TRUE(server.paint_left_half_red());
  const ScopedEnv display_variable("DISPLAY", server.display());
  const json::object shot = screen();
  EXPECT_EQ(shot.at("mime").as_string(), "image/jpeg");
  const std::string jpeg = util::base64_decode(std::string(shot.at("data").as_string()));
  EXPECT_EQ(shot.at("bytes").as_int64(), static_cast<std::int64_t>(jpeg.size()));
  const Decoded image = decode_jpeg(jpeg);
  EXPECT_EQ(image.width, 1600);
  EXPECT_EQ(image.height, 900);
  ASSERT_FALSE(image.rgb.empty());
  const unsigned char* left = &image.rgb[(450 * 1600 + 400) * 3];
  EXPECT_GT(left[0], 200);
  EXPECT_LT(left[2], 60);
}

TEST_F(DesktopActions, ScreenNarrowerThanTheLimitKeepsItsSize) {
  const testing::Xvfb server(1280, 800);
  if (!server.running()) GTEST_SKIP() << "Xvfb is not available";
  const ScopedEnv display_variable("DISPLAY", server.display());
  const std::optional<Picture> picture = take_screenshot();
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->mime, "image/jpeg");
  const Decoded image = decode_jpeg(picture->bytes);
  EXPECT_EQ(image.width, 1280);
  EXPECT_EQ(image.height, 800);
}

TEST_F(DesktopActions, OutsideProgramPastItsLimitIsKilled) {
  const fs::path pid_file = temp / "pid";
  testing::write_script(bin / "slow",
                        "echo $$ > '" + pid_file.string() + "'; exec /bin/sleep 1000");
  EXPECT_EQ(run_program({"slow"}, std::chrono::seconds(1)), std::nullopt);
  ASSERT_TRUE(testing::wait_for_file(pid_file));
  EXPECT_TRUE(testing::group_ends(std::stoi(testing::read_text(pid_file))));
  EXPECT_EQ(run_program({"no-such-program-here"}), std::nullopt);
  testing::write_script(bin / "seven", "exit 7");
  EXPECT_EQ(run_program({"seven"}), 7);
}

}  // namespace
}  // namespace pellora::actions
