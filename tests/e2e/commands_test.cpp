// `ask --on` and `call` run from one computer's home against another computer that serves.

#include <gmock/gmock.h>

#include <fstream>
#include <sstream>

#include "e2e/world.h"
#include "util/json.h"

namespace pellora::e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class HubCommands : public E2eTest {
 protected:
  // Both desktops are added here; each test chooses which ones serve.
  HubCommands() : alpha_(add_desktop({"Alpha"})), beta_(add_desktop({"Beta"})) {}

  // `pellora-desktop call ...` from Alpha's home, to its end: status and output.
  std::pair<int, std::string> call(const std::vector<std::string>& words) {
    std::vector<std::string> args{"call"};
    args.insert(args.end(), words.begin(), words.end());
    const auto child = alpha_.start(args);
    // Closing input gives the child end of input, so it cannot wait on the terminal.
    child->close_input();
    const auto status = child->wait(60s);
    // A child still running after 60 s reports -1 in place of an exit status.
    return {status.value_or(-1), child->output()};
  }

  DesktopHome& alpha_;
  DesktopHome& beta_;
};

TEST_F(HubCommands, AskOnAnotherComputerAsksItsApprovalOnThisTerminal) {
  Child& beta = serve(beta_);
  std::filesystem::create_directories(beta_.home() / "scratch-e2e");
  // Queues two model answers: first a shell tool call for the risky command, then the final text.
  model_.answer(
      reply("", {tool_call("call-1", "shell", R"({"command": "rm -rf ~/scratch-e2e"})")}));
  model_.answer(reply("Beta cleaned up."));

  const auto ask = alpha_.start({"ask", "--on", "Beta", "clean up your scratch folder"}, true);
  // The approval question appears on Alpha's terminal, where the ask was started, and Beta's
  // folder is untouched until it is answered.
  ASSERT_TRUE(ask->wait_for("    allow? [y/N] "));
  EXPECT_THAT(ask->output(), HasSubstr("  Beta ↳ shell rm -rf ~/scratch-e2e\n"));
  EXPECT_THAT(ask->output(), HasSubstr("\n\n  ? destructive: removes a whole folder\n"
                                       "    on Beta: rm -rf ~/scratch-e2e\n    allow? [y/N] "));
  EXPECT_TRUE(std::filesystem::exists(beta_.home() / "scratch-e2e"));
  // Answering "y" allows the command; the run then exits 0, and Beta's log records both the ask
  // and the allowance.
  ask->write("y\n");

  EXPECT_EQ(ask->wait(60s), 0);
  EXPECT_THAT(ask->output(), EndsWith("\nBeta › Beta cleaned up.\n"));
  EXPECT_FALSE(std::filesystem::exists(beta_.home() / "scratch-e2e"));
  EXPECT_TRUE(beta.wait_for("· Alpha asks: clean up your scratch folder\n"));
  EXPECT_TRUE(beta.wait_for("  ✓ allowed\n"));
}

TEST_F(HubCommands, CallPrintsTheResultAsIndentedJson) {
  serve(beta_);
  std::ofstream(beta_.home() / "150.bin") << std::string(150, 'x');
  std::ofstream(beta_.home() / "151.bin") << std::string(151, 'x');

  const auto [info_status, info] = call({"Beta", "info"});
  EXPECT_EQ(info_status, 0) << info;
  EXPECT_THAT(info, StartsWith("{\n  \"name\": "));
  // The result is indented with two spaces per level, and the version is expected to equal
  // "0.1.24".
  EXPECT_THAT(info, HasSubstr(",\n  \"desktop\": \"0.1.24\",\n  \"actions\": [\n    \"info\",\n"));
  EXPECT_THAT(info, EndsWith("\n}\n"));

  // 150 bytes are 200 base64 characters, shown whole; 151 bytes are 204, shown as their count.
  const auto [whole_status, whole] = call({"Beta", "file.get", R"({"path": "~/150.bin"})"});
  EXPECT_EQ(whole_status, 0) << whole;
  EXPECT_THAT(whole, HasSubstr("\"data\": \"" + base64(std::string(150, 'x')) + "\""));
  const auto [counted_status, counted] = call({"Beta", "file.get", R"({"path": "~/151.bin"})"});
  EXPECT_EQ(counted_status, 0) << counted;
  EXPECT_THAT(counted, HasSubstr("\"data\": \"<204 base64 chars>\""));
  EXPECT_THAT(counted, HasSubstr("\"bytes\": 151,"));
}

TEST_F(HubCommands, CallRefusesBadArgumentsAndUnknownDevices) {
  // Bad args fail with status 2 and print only this hint.
  const std::string json_hint = "! args must be JSON, e.g. '{\"command\": \"uname -a\"}'\n";
  // Refused before anything connects, so Beta need not serve yet.
  for (const std::string raw : {"not json", "[1, 2]"}) {
    SCOPED_TRACE(raw);
    // A JSON array is refused just like text that is not JSON.
    EXPECT_EQ(call({"Beta", "shell", raw}), std::make_pair(2, json_hint));
  }

  serve(beta_);
  // An unknown device exits 1 and lists the known names, Beta among them.
  const auto [status, output] = call({"Nobody", "info"});
  EXPECT_EQ(status, 1);
  EXPECT_THAT(output, StartsWith("! no device matches “Nobody”; known: "));
  EXPECT_THAT(output, HasSubstr("Beta"));

  // Errors from the serving computer print as "! code: message" with status 1.
  EXPECT_EQ(
      call({"Beta", "dance"}),
      std::make_pair(1, std::string("! unknown_action: this computer does not do 'dance'\n")));

  // ask --on words its failure differently, speaking of online devices.
  const auto ask = alpha_.start({"ask", "--on", "Nobody", "hello"});
  ask->close_input();
  EXPECT_EQ(ask->wait(60s), 1);
  EXPECT_EQ(ask->output(), "! no online device matches “Nobody”\n");
}

TEST_F(HubCommands, CallOfATaskPrintsItsEventsCut) {
  serve(beta_);
  // 300 'w' characters make the tool event's summary longer than the 200-character cut.
  const std::string long_words(300, 'w');
  model_.answer(reply("", {tool_call("call-1", "shell",
                                     json::string(R"({"command": "echo )" + long_words + "\"}"))}));
  model_.answer(reply("Said it."));

  const auto [status, output] = call({"Beta", "task", R"({"text": "echo a long word"})"});
  EXPECT_EQ(status, 0) << output;
  EXPECT_THAT(output, HasSubstr("  · {\"stage\": \"tool\", \"name\": \"shell\", \"summary\": "));
  // The final result prints as indented JSON; its conversation is "from-" plus Alpha's device id,
  // one step for the one tool call.
  EXPECT_THAT(output, HasSubstr("\n  \"text\": \"Said it.\",\n  \"conversation\": \"from-" +
                                alpha_.device_id() +
                                "\",\n  \"steps\": 1,\n"
                                "  \"device\": \"Beta\"\n}\n"));
  // The events are ASCII here, so characters and bytes agree.
  const std::size_t most = std::string("  · ").size() + 200;
  // At least one event line must reach the limit exactly, so the test shows a cut and not just
  // short lines.
  bool cut = false;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("  · ")) continue;
    EXPECT_LE(line.size(), most) << line;
    cut = cut || line.size() == most;
  }
  EXPECT_TRUE(cut) << output;
}

}  // namespace
}  // namespace pellora::e2e
